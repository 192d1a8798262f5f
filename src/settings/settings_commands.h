// The front end's settings commands `load_settings` and `save_settings`, and
// the managed settings state: the settings store, and what a save applies to
// the running services (filled by those services when they start).
#pragma once
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_context.h"
#include "commands/commands.h"
#include "settings/app_settings.h"
#include "settings/settings_store.h"
#include "support/result.h"

namespace tessmark::settings {

// What a successful save brings in line with the new settings. Each hook is
// optional; an empty one does nothing.
struct SettingsApplyHooks {
  // The shortcut registry's own lock, taken after the settings update lock and
  // held through the load, the save and the hooks below.
  std::mutex* shortcut_registry_mutex = nullptr;
  // Rebuilds the global shortcuts after an OCR engine change; the error text is
  // written to stderr and the save stands.
  std::function<std::optional<std::string>(const AppSettings&)> reregister_shortcuts;
  std::function<void(const AppSettings&)> print_screen_apply;
  std::function<void(const AppSettings&)> clipboard_collection_apply;
  std::function<void(const AppSettings&)> frozen_capture_apply;
  // A failing command's report to the application error journal: operation,
  // error text, duration in whole milliseconds.
  std::function<void(std::string_view, std::string_view, std::uint64_t)> report_failure;
};

class SettingsState {
 public:
  SettingsStore store;

  // Replaces the hooks; services call it once they exist.
  void update_hooks(const std::function<void(SettingsApplyHooks&)>& change);
  SettingsApplyHooks hooks() const;

 private:
  mutable std::mutex mutex_;
  SettingsApplyHooks hooks_;
};

// The 26 members that `save_settings` keeps from the stored settings.
std::span<const std::string_view> save_settings_kept_keys();

// Registers a new settings state unless one is managed already.
void manage_settings(app::AppContext& context);
Result<void> register_settings_commands(commands::Dispatcher& dispatcher, app::AppContext& context);

}  // namespace tessmark::settings
