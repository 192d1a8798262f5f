// load_settings / save_settings over the settings store.
#include "app/app_context.h"
#include "settings/settings.h"
#include "settings/settings_store.h"
#include "support/json.h"
#include "support/result.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "commands/commands.h"

namespace tessmark::commands {
// `settingsData` is read by the settings' own readers, whose texts the command road wraps.
template <>
struct Decoder<settings::AppSettings> {
  static std::expected<settings::AppSettings, std::string> decode(const Json& value) {
    return settings::app_settings_read_value(value);
  }
};
}  // namespace tessmark::commands

namespace tessmark::settings {
namespace {

// save_locked overwrites these fields of an incoming save with the stored values, so what the
// front end sends for them has no effect. Each entry must be a field name that
// app_settings_field_from_str knows, because the lookup result is dereferenced without a test. The
// same array backs save_settings_kept_keys.
constexpr std::string_view kKeptKeys[] = {
    "screenshot_shortcut",
    "screenshot_shortcut_enabled",
    "screenshot_shortcut_capture_mode",
    "screenshot_annotate_shortcut",
    "screenshot_annotate_shortcut_enabled",
    "screenshot_merge_shortcut",
    "screenshot_merge_shortcut_enabled",
    "scroll_capture_shortcut",
    "scroll_capture_shortcut_enabled",
    "scroll_capture_shortcut_mode",
    "clipboard_collection_shortcut",
    "clipboard_collection_shortcut_enabled",
    "text_paste_shortcut",
    "text_paste_shortcut_enabled",
    "path_ref_shortcut",
    "path_ref_shortcut_enabled",
    "toggle_window_shortcut",
    "toggle_window_shortcut_enabled",
    "local_screenshot_output_shortcuts",
    "ollama_screenshot_output_shortcuts",
    "launch_at_startup",
    "launch_at_startup_as_administrator",
    "app_diagnostics_enabled",
    "capture_diagnostics_enabled",
    "capture_diagnostics_retention_days",
    "clipboard_collection_enabled",
};

// Seven days in milliseconds: 7 × 86,400,000. elapsed_ms caps longer durations to this value.
constexpr std::uint64_t kMaxReportedDurationMs = 604'800'000;

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // A negative count becomes 0 before the cast, since -1 as an unsigned 64-bit number would be
  // huge and come out as the cap. For example, 1,500 stays 1,500 and 700,000,000 becomes
  // 604,800,000.
  return std::min<std::uint64_t>(static_cast<std::uint64_t>(ms < 0 ? 0 : ms), kMaxReportedDurationMs);
}

// The returned shared pointer keeps the state alive for the whole command. When no state is
// managed the callers return the error without a failure report, because the report functions live
// in that very state.
std::expected<std::shared_ptr<SettingsState>, std::string> state_of(commands::Invocation& inv) {
  auto state = inv.app().try_state<SettingsState>();
  if (!state) return std::unexpected(std::string("settings state is not managed"));
  return state;
}

void report(const SettingsState& state, std::string_view operation, std::string_view text,
            std::chrono::steady_clock::time_point start) {
  state.report_failure(operation, text, elapsed_ms(start));
}

// Steps of a save that run under the settings update lock.
std::expected<void, std::string> save_locked(SettingsState& state, AppSettings next) {
  SettingsStore& store = state.store;
  // Held until the function returns, so loading, merging, writing and publishing form one step for
  // everyone who takes this lock. The mutex is not recursive, so a subscriber called from here
  // must not take it again.
  std::lock_guard update(store.update_lock());
  // The local engine is not stored together with Markdown copying: "local" with "ocr_markdown"
  // becomes "local" with "ocr_plaintext". The reply is null, so the front end sees the adjusted
  // mode only when it loads again.
  if (next.ocr_engine == "local" && next.screenshot_copy_mode == "ocr_markdown") next.screenshot_copy_mode = "ocr_plaintext";
  // The stored value supplies the kept fields and the old engine for the comparison below. If it
  // can't be loaded the save stops here, leaving the file as it is.
  auto stored = store.load();
  if (!stored) return std::unexpected(stored.error());
  for (auto key : kKeptKeys) {
    auto index = app_settings_field_from_str(key);
    app_settings_fields()[*index].copy(next, *stored);
  }
  // Validation happens inside store.save, after the merge, so it covers the kept fields too. A
  // failure returns before any event is published.
  if (auto saved = store.save(next); !saved) return saved;
  // `stored` still holds the value from before the write, which is what makes the change visible.
  // Subscribers get `next`, with the adjusted copy mode and the kept fields merged in.
  if (stored->ocr_engine != next.ocr_engine) state.publish(SettingsEvent::kOcrEngineChanged, next);
  state.publish(SettingsEvent::kSaved, next);
  return {};
}

commands::CommandResult load_settings(commands::Invocation& inv) {
  auto start = std::chrono::steady_clock::now();
  auto state = state_of(inv);
  if (!state) return commands::error_text(state.error());
  // Starts as an error only to avoid building a default AppSettings; either the load or the catch
  // block replaces it.
  std::expected<AppSettings, std::string> loaded = std::unexpected(std::string());
  try {
    loaded = (*state)->store.load();
  } catch (const std::exception& e) {
    loaded = std::unexpected("settings load task failed: " + std::string(e.what()));
  }
  if (!loaded) {
    // The failure goes to the report functions first, then the same text goes back to the front
    // end.
    report(**state, "settings_load", loaded.error(), start);
    return commands::error_text(loaded.error());
  }
  return commands::Reply(app_settings_to_json(*loaded));
}

commands::CommandResult save_settings(commands::Invocation& inv) {
  // Decoding comes before the timer and the state lookup, so a missing or malformed argument is
  // returned directly and isn't reported as a failed save.
  auto next = inv.arg<AppSettings>("settingsData");
  if (!next) return std::unexpected(next.error());
  auto start = std::chrono::steady_clock::now();
  auto state = state_of(inv);
  if (!state) return commands::error_text(state.error());
  std::expected<void, std::string> saved;
  try {
    // `next` is moved from here and must not be read afterwards.
    saved = save_locked(**state, std::move(*next));
  } catch (const std::exception& e) {
    saved = std::unexpected("settings save task failed: " + std::string(e.what()));
  }
  if (!saved) {
    report(**state, "settings_save", saved.error(), start);
    return commands::error_text(saved.error());
  }
  return commands::Reply(Json(nullptr));
}

}  // namespace

void SettingsState::subscribe(SettingsSubscriber subscriber) {
  std::lock_guard lock(mutex_);
  subscribers_.push_back(std::make_shared<const SettingsSubscriber>(std::move(subscriber)));
}

void SettingsState::subscribe_failures(SettingsFailureReport report) {
  std::lock_guard lock(mutex_);
  failure_reports_.push_back(std::move(report));
}

// The list is copied under the mutex and the subscribers run after it is released, so one of them
// may subscribe another without deadlock. A subscriber added meanwhile is first called by a later
// publish. Copying shared pointers avoids copying the event lists and functions.
void SettingsState::publish(SettingsEvent event, const AppSettings& settings) const {
  std::vector<std::shared_ptr<const SettingsSubscriber>> subscribers;
  {
    std::lock_guard lock(mutex_);
    subscribers = subscribers_;
  }
  for (const auto& s : subscribers) {
    // A subscriber with an empty function is skipped, as is one that didn't list this event.
    if (!s->apply || std::find(s->events.begin(), s->events.end(), event) == s->events.end()) continue;
    if (auto error = s->apply(settings)) std::fprintf(stderr, "%s: %s\n", s->failure_label.c_str(), error->c_str());
  }
}

void SettingsState::report_failure(std::string_view operation, std::string_view text, std::uint64_t elapsed_ms) const {
  std::vector<SettingsFailureReport> reports;
  {
    std::lock_guard lock(mutex_);
    reports = failure_reports_;
  }
  // Runs outside the mutex, as in publish. The operation and text are views that need only live
  // for the call, so a report that stores them has to copy them.
  for (const auto& report : reports) report(operation, text, elapsed_ms);
}

std::span<const std::string_view> save_settings_kept_keys() { return kKeptKeys; }

void manage_settings(app::AppContext& context) {
  if (!context.try_state<SettingsState>()) context.manage(std::make_shared<SettingsState>());
}

void manage_settings(app::AppContext& context, std::shared_ptr<SettingsState> state) {
  app::manage_once(context, state ? std::move(state) : std::make_shared<SettingsState>());
}

Result<void> register_settings_commands(commands::Dispatcher& dispatcher, app::AppContext& context) {
  (void)context;
  // The first registration that fails ends the function, so save_settings isn't registered if
  // load_settings could not be.
  if (auto r = commands::register_command(dispatcher, "load_settings", load_settings); !r) return r;
  return commands::register_command(dispatcher, "save_settings", save_settings);
}

}  // namespace tessmark::settings
