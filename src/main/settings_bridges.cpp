#include "main/settings_bridges.h"

#include "app/app_context.h"
#include "capture_diagnostics/capture_diagnostics.h"
#include "frozen_capture/frozen_capture.h"
#include "ocr_service/ocr_service.h"
#include "platform/screen.h"
#include "settings/settings.h"
#include "storage/storage.h"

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

}  // namespace tessmark::main

namespace tessmark::main {

namespace {
frozen_capture::FreezeSettings freeze_settings(const settings::AppSettings& s) {
  return {s.freeze_on_screenshot, s.language, s.hide_on_screenshot, s.recording_hud_hide_on_capture};
}
}  // namespace

void manage_frozen_capture(app::AppContext& context) {
  auto state = context.try_state<settings::SettingsState>();
  std::expected<settings::AppSettings, std::string> loaded = std::unexpected(std::string("no settings state"));
  if (state) loaded = state->store.load();
  const auto options = loaded ? freeze_settings(*loaded) : freeze_settings(settings::AppSettings{});
  auto manager = frozen_capture::manage_frozen_capture(context, platform::system_screen(), options);
  if (state) {
    state->update_hooks([manager](settings::SettingsApplyHooks& hooks) {
      hooks.frozen_capture_apply = [manager](const settings::AppSettings& s) { manager->apply_settings(freeze_settings(s)); };
    });
  }
}

}  // namespace tessmark::main

namespace tessmark::main {

void connect_settings_hooks(app::AppContext& context) {
  auto settings = context.try_state<settings::SettingsState>();
  if (!settings) return;
  settings->update_hooks([](settings::SettingsApplyHooks& hooks) {
    hooks.report_failure = [](std::string_view operation, std::string_view text, std::uint64_t elapsed_ms) {
      capture_diagnostics::record_app_error(operation, text, elapsed_ms);
    };
  });
}

}  // namespace tessmark::main
