// The front end's settings commands `load_settings` and `save_settings`, and
// the managed settings state: the settings store, and the services that subscribe
// to what a save changes.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_context.h"
#include "commands/commands.h"
#include "settings/app_settings.h"
#include "settings/settings_store.h"
#include "support/result.h"

namespace tessmark::settings {

// When a subscriber of the settings state is called.
enum class SettingsEvent : std::uint8_t {
  kSaved = 0,             // after every successful save_settings
  kOcrEngineChanged = 1,  // after a save that changed `ocr_engine`, before kSaved
  kReloaded = 2,          // the settings read again after the data directory moved
};

// A service that keeps itself in line with the settings. Called under the settings
// update lock, so a subscriber takes its own locks only after that one.
struct SettingsSubscriber {
  std::vector<SettingsEvent> events;
  // An error text is written to stderr as "<failure_label>: <text>"; the save stands.
  std::string failure_label;
  std::function<std::optional<std::string>(const AppSettings&)> apply;
};

// A failing command's report (the application error journal): operation, error
// text, duration in whole milliseconds.
using SettingsFailureReport = std::function<void(std::string_view, std::string_view, std::uint64_t)>;

class SettingsState {
 public:
  SettingsStore store;

  // Subscribers are called in the order they subscribed.
  void subscribe(SettingsSubscriber subscriber);
  void subscribe_failures(SettingsFailureReport report);

  // Calls the subscribers of `event` with `settings`.
  void publish(SettingsEvent event, const AppSettings& settings) const;
  void report_failure(std::string_view operation, std::string_view text, std::uint64_t elapsed_ms) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<const SettingsSubscriber>> subscribers_;
  std::vector<SettingsFailureReport> failure_reports_;
};

// The 26 members that `save_settings` keeps from the stored settings.
std::span<const std::string_view> save_settings_kept_keys();

// Registers a new settings state unless one is managed already.
void manage_settings(app::AppContext& context);
// Registers `state` (a new one when null) at start-up; a second settings state is a programming error.
void manage_settings(app::AppContext& context, std::shared_ptr<SettingsState> state);
Result<void> register_settings_commands(commands::Dispatcher& dispatcher, app::AppContext& context);

}  // namespace tessmark::settings
