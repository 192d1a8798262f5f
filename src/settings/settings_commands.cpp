// load_settings / save_settings over the settings store.
#include "settings/settings_commands.h"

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

constexpr std::uint64_t kMaxReportedDurationMs = 604'800'000;

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return std::min<std::uint64_t>(static_cast<std::uint64_t>(ms < 0 ? 0 : ms), kMaxReportedDurationMs);
}

std::expected<std::shared_ptr<SettingsState>, std::string> state_of(commands::Invocation& inv) {
  auto state = inv.app().try_state<SettingsState>();
  if (!state) return std::unexpected(std::string("settings state is not managed"));
  return state;
}

void report(const SettingsApplyHooks& hooks, std::string_view operation, std::string_view text,
            std::chrono::steady_clock::time_point start) {
  if (hooks.report_failure) hooks.report_failure(operation, text, elapsed_ms(start));
}

// Steps of a save that run under the settings update lock.
std::expected<void, std::string> save_locked(SettingsStore& store, AppSettings next, const SettingsApplyHooks& hooks) {
  std::lock_guard update(store.update_lock());
  if (next.ocr_engine == "local" && next.screenshot_copy_mode == "ocr_markdown") next.screenshot_copy_mode = "ocr_plaintext";
  std::unique_lock<std::mutex> shortcuts;
  if (hooks.shortcut_registry_mutex) shortcuts = std::unique_lock(*hooks.shortcut_registry_mutex);
  auto stored = store.load();
  if (!stored) return std::unexpected(stored.error());
  for (auto key : kKeptKeys) {
    auto index = app_settings_field_from_str(key);
    app_settings_fields()[*index].copy(next, *stored);
  }
  if (auto saved = store.save(next); !saved) return saved;
  if (stored->ocr_engine != next.ocr_engine && hooks.reregister_shortcuts) {
    if (auto error = hooks.reregister_shortcuts(next))
      std::fprintf(stderr, "Shortcut registration after OCR engine change: %s\n", error->c_str());
  }
  if (hooks.print_screen_apply) hooks.print_screen_apply(next);
  if (hooks.clipboard_collection_apply) hooks.clipboard_collection_apply(next);
  if (hooks.frozen_capture_apply) hooks.frozen_capture_apply(next);
  return {};
}

commands::CommandResult load_settings(commands::Invocation& inv) {
  auto start = std::chrono::steady_clock::now();
  auto state = state_of(inv);
  if (!state) return commands::error_text(state.error());
  auto hooks = (*state)->hooks();
  std::expected<AppSettings, std::string> loaded = std::unexpected(std::string());
  try {
    loaded = (*state)->store.load();
  } catch (const std::exception& e) {
    loaded = std::unexpected("settings load task failed: " + std::string(e.what()));
  }
  if (!loaded) {
    report(hooks, "settings_load", loaded.error(), start);
    return commands::error_text(loaded.error());
  }
  return commands::Reply(app_settings_to_json(*loaded));
}

commands::CommandResult save_settings(commands::Invocation& inv) {
  auto next = inv.arg<AppSettings>("settingsData");
  if (!next) return std::unexpected(next.error());
  auto start = std::chrono::steady_clock::now();
  auto state = state_of(inv);
  if (!state) return commands::error_text(state.error());
  auto hooks = (*state)->hooks();
  std::expected<void, std::string> saved;
  try {
    saved = save_locked((*state)->store, std::move(*next), hooks);
  } catch (const std::exception& e) {
    saved = std::unexpected("settings save task failed: " + std::string(e.what()));
  }
  if (!saved) {
    report(hooks, "settings_save", saved.error(), start);
    return commands::error_text(saved.error());
  }
  return commands::Reply(Json(nullptr));
}

}  // namespace

void SettingsState::update_hooks(const std::function<void(SettingsApplyHooks&)>& change) {
  std::lock_guard lock(mutex_);
  change(hooks_);
}

SettingsApplyHooks SettingsState::hooks() const {
  std::lock_guard lock(mutex_);
  return hooks_;
}

std::span<const std::string_view> save_settings_kept_keys() { return kKeptKeys; }

void manage_settings(app::AppContext& context) {
  if (!context.try_state<SettingsState>()) context.manage(std::make_shared<SettingsState>());
}

Result<void> register_settings_commands(commands::Dispatcher& dispatcher, app::AppContext& context) {
  (void)context;
  if (auto r = commands::register_async(dispatcher, "load_settings", load_settings); !r) return r;
  return commands::register_async(dispatcher, "save_settings", save_settings);
}

}  // namespace tessmark::settings
