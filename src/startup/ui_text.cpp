// The interface texts of the tray menu and the quit confirmation, from the message catalogue.
#include "settings/ui_language.h"
#include "startup/startup.h"

namespace tessmark::startup {

std::string ui_language(std::string_view language) { return settings::normalize_locale_tag(language); }

std::string ui_text(std::string_view key, std::string_view language) {
  return settings::resolve_ui_language(language, key, {});
}

bool is_startup_argument_present(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--startup") return true;
  }
  return false;
}

}  // namespace tessmark::startup
