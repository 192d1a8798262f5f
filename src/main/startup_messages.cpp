// Start-up failure texts, from the message catalogue.
#include "main/startup_messages.h"

#include "settings/ui_language.h"

namespace tessmark::main {

std::string startup_ui_language(const std::string& data_dir) {
  return settings::detect_ui_language(data_dir + "/settings.json");
}

std::string startup_message(StartupMessage key, const std::string& language, const std::string& a0,
                            const std::string& a1) {
  std::string_view name;
  switch (key) {
    case StartupMessage::kLockFailed: name = "startup_lock_failed"; break;
    case StartupMessage::kExistingWindow: name = "startup_existing_window"; break;
    case StartupMessage::kDataFailed: name = "startup_data_failed"; break;
    case StartupMessage::kDatabaseFailed: name = "startup_database_failed"; break;
    case StartupMessage::kWindowFailed: name = "startup_window_failed"; break;
  }
  return settings::resolve_ui_language(language, name, {a0, a1});
}

}  // namespace tessmark::main
