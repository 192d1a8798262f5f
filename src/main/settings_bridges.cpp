#include "main/settings_bridges.h"

#include "settings/settings_store.h"

namespace tessmark::main {
namespace {

class SettingsBackedDiagnostics final : public capture_diagnostics::DiagnosticsSettingsStore {
 public:
  std::expected<capture_diagnostics::DiagnosticsSettings, std::string> load() override {
    auto loaded = settings::load_app_settings();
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
    auto loaded = settings::load_app_settings();
    if (!loaded) return std::unexpected(loaded.error());
    loaded->app_diagnostics_enabled = values.app_diagnostics_enabled;
    loaded->capture_diagnostics_enabled = values.capture_diagnostics_enabled;
    loaded->capture_diagnostics_retention_days = values.capture_diagnostics_retention_days;
    return settings::save_app_settings(*loaded);
  }

  // The settings model's own update lock, so these three keys never race a save_settings.
  std::mutex& update_lock() override { return settings::settings_update_lock(); }
};

}  // namespace

std::shared_ptr<capture_diagnostics::DiagnosticsSettingsStore> settings_backed_diagnostics_store() {
  return std::make_shared<SettingsBackedDiagnostics>();
}

}  // namespace tessmark::main
