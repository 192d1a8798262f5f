#include "main/settings_bridges.h"

#include "app/app_context.h"
#include "capture_diagnostics/capture_diagnostics.h"
#include "clipboard_collection/clipboard_collection.h"
#include "frozen_capture/frozen_capture.h"
#include "ocr_service/ocr_service.h"
#include "pdf_projects/pdf_projects.h"
#include "platform/clipboard.h"
#include "platform/screen.h"
#include "platform/windows.h"
#include "screen_capture/screen_capture.h"
#include "settings/settings_store.h"
#include "shortcuts/shortcuts.h"
#include "startup/startup.h"
#include "storage/assets.h"
#include "storage/storage.h"
#include "support/json.h"

namespace tessmark::main {
namespace {

class SettingsBackedDiagnostics final : public capture_diagnostics::DiagnosticsSettingsStore {
 public:
  explicit SettingsBackedDiagnostics(std::shared_ptr<settings::SettingsState> settings)
      : settings_(std::move(settings)) {}

  std::expected<capture_diagnostics::DiagnosticsSettings, std::string> load() override {
    auto loaded = settings_->store.load();
    if (!loaded) return std::unexpected(loaded.error());
    return capture_diagnostics::DiagnosticsSettings{loaded->app_diagnostics_enabled,
                                                    loaded->capture_diagnostics_enabled,
                                                    loaded->capture_diagnostics_retention_days};
  }

  std::expected<void, std::string> save(const capture_diagnostics::DiagnosticsSettings& values) override {
    if (values.capture_diagnostics_retention_days < capture_diagnostics::kRetentionDaysMin ||
        values.capture_diagnostics_retention_days > capture_diagnostics::kRetentionDaysMax) {
      return std::unexpected(capture_diagnostics::retention_range_message());
    }
    auto loaded = settings_->store.load();
    if (!loaded) return std::unexpected(loaded.error());
    loaded->app_diagnostics_enabled = values.app_diagnostics_enabled;
    loaded->capture_diagnostics_enabled = values.capture_diagnostics_enabled;
    loaded->capture_diagnostics_retention_days = values.capture_diagnostics_retention_days;
    return settings_->store.save(*loaded);
  }

  // The settings model's own update lock, so these three keys never race a save_settings.
  std::mutex& update_lock() override { return settings_->store.update_lock(); }

 private:
  std::shared_ptr<settings::SettingsState> settings_;
};

}  // namespace

std::shared_ptr<capture_diagnostics::DiagnosticsSettingsStore> settings_backed_diagnostics_store(
    std::shared_ptr<settings::SettingsState> settings) {
  return std::make_shared<SettingsBackedDiagnostics>(std::move(settings));
}

}  // namespace tessmark::main

namespace tessmark::main {

void manage_asset_file_resolver(app::AppContext& context) {
  auto hook = std::make_shared<ocr_service::AssetFileResolverHook>();
  app::AppContext* ctx = &context;
  hook->resolve = [ctx](std::int64_t asset_file_pk) -> std::expected<std::optional<std::string>, std::string> {
    auto store = ctx->try_state<storage::StorageState>();
    if (!store) return std::unexpected(std::string("record store is not open"));
    auto resolved = storage::asset_file_resolve_verified(*store, asset_file_pk);
    if (!resolved) return std::unexpected(storage::storage_error_into_string(resolved.error()));
    return *resolved;
  };
  context.manage(hook);
}


void manage_drawn_page_pixels_hook(app::AppContext& context) {
  auto hook = std::make_shared<ocr_service::DecodedImageHook>();
  app::AppContext* ctx = &context;
  hook->take = [ctx](std::string_view image_bytes) -> std::optional<ocr_service::LocalOcrPixels> {
    auto pixels = pdf_projects::take_drawn_page_pixels(*ctx, image_bytes);
    if (!pixels) return std::nullopt;
    return ocr_service::LocalOcrPixels{pixels->width, pixels->height, std::move(pixels->bgr)};
  };
  context.manage(hook);
}

}  // namespace tessmark::main

namespace tessmark::main {

namespace {

frozen_capture::ScreenshotPress press_of(const shortcuts::ScreenshotRequest& request) {
  frozen_capture::ScreenshotPress press;
  press.mode = static_cast<frozen_capture::CaptureMode>(request.capture_mode);
  if (request.copy_mode) press.copy_mode = static_cast<frozen_capture::CopyMode>(*request.copy_mode);
  if (request.ocr_engine) press.ocr_engine = static_cast<frozen_capture::OcrEngine>(*request.ocr_engine);
  press.annotate = request.annotate;
  return press;
}

// Brings the main window to the front, or hides it when it is in front already.
void toggle_main_window(app::AppContext& context) {
  auto flags = context.try_state<startup::RuntimeFlags>();
  if (!flags || !flags->main_window_ready.load()) return;
  auto manager = context.try_state<frozen_capture::FrozenCaptureManager>();
  auto host = manager ? manager->window_host() : nullptr;
  if (!host || !host->has_window("main")) return;
  const bool visible = host->is_visible("main").value_or(false);
  const bool minimized = host->is_minimized("main").value_or(false);
  const auto focused = host->is_focused("main");
  if (!focused || !visible || minimized || !*focused) {
    if (auto r = frozen_capture::restore_main_window(context, *host); !r)
      std::fprintf(stderr, "Failed to restore the main window from its shortcut: %s\n", r.error().c_str());
  } else if (auto r = frozen_capture::hide_main_window_verified(*host, "main"); !r) {
    std::fprintf(stderr, "Failed to hide the main window from its shortcut: %s\n", r.error().c_str());
  }
}

}  // namespace

void manage_shortcut_actions(app::AppContext& context) {
  app::AppContext* app = &context;
  shortcuts::ShortcutActions actions;
  actions.screenshot = [app](const shortcuts::ScreenshotRequest& request) {
    auto manager = app->try_state<frozen_capture::FrozenCaptureManager>();
    if (!manager) return;
    const std::string capture_id = frozen_capture::handle_screenshot_press(*app, *manager, press_of(request));
    if (request.capture_mode != shortcuts::CaptureMode::kRegion) return;
    if (auto intent = app->try_state<screen_capture::ScreenshotClipboardIntent>()) {
      std::lock_guard lock(intent->mutex);
      intent->pending = Json(capture_id);
    }
  };
  if (auto hooks = context.try_state<startup::LifecycleHooks>()) {
    std::lock_guard lock(hooks->mutex);
    hooks->take_screenshot = [screenshot = actions.screenshot] {
      screenshot(shortcuts::ScreenshotRequest{shortcuts::CaptureMode::kRegion, std::nullopt, std::nullopt, false});
    };
  }
  actions.toggle_main_window = [app] { toggle_main_window(*app); };
  // The window that had the focus when a paste shortcut fired: where the text goes back to.
  actions.foreground_window = [] {
    auto focused = platform::system_windows()->foreground();
    return focused ? focused->id : std::uint64_t{0};
  };
  actions.toggle_clipboard_collection = [app] { clipboard_collection::clipboard_collection_toggle_task(*app); };
  shortcuts::manage_shortcuts(context, platform::system_hotkeys(), platform::open_print_screen_keyboard, std::move(actions));
}

}  // namespace tessmark::main

namespace tessmark::main {

void manage_clipboard_collection(app::AppContext& context) {
  app::AppContext* app = &context;
  auto mark = std::make_shared<clipboard_collection::CollectionSwitchMark>();
  mark->show = [app](bool enabled) { startup::tray_item_set_checked(*app, "clipboard_collection", enabled); };
  context.manage(mark);
  if (auto hooks = context.try_state<startup::LifecycleHooks>()) {
    std::lock_guard lock(hooks->mutex);
    hooks->start_clipboard_collection = [app] { clipboard_collection::clipboard_collection_start(*app); };
    hooks->set_clipboard_collection_enabled = [app](bool on) -> std::expected<void, std::string> {
      auto result = clipboard_collection::clipboard_collection_set_enabled(
          *app, on ? clipboard_collection::CollectionSwitch::kOn : clipboard_collection::CollectionSwitch::kOff);
      if (!result) return std::unexpected(result.error().text);
      return {};
    };
    hooks->stop_services.emplace_back("clipboard collection",
                                      [app] { clipboard_collection::clipboard_collection_stop(*app); });
  }
  clipboard_collection::manage_clipboard_collection(context);
}

}  // namespace tessmark::main
