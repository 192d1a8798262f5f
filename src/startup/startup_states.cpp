// Start-up's own managed states and the settings start-up reads.
#include "startup/startup.h"

namespace tessmark::startup {

std::expected<StartupSettings, std::string> load_startup_settings(settings::SettingsState& settings) {
  auto loaded = settings.store.load();
  if (!loaded) return std::unexpected(loaded.error());
  StartupSettings out;
  out.hide_to_tray_on_startup = loaded->hide_to_tray_on_startup;
  out.app_diagnostics_enabled = loaded->app_diagnostics_enabled;
  out.capture_diagnostics_enabled = loaded->capture_diagnostics_enabled;
  out.capture_diagnostics_retention_days = loaded->capture_diagnostics_retention_days;
  return out;
}

std::uint64_t clamp_retention_days(std::uint64_t days) {
  if (days == 0) return 1;
  return days > 365 ? 365 : days;
}

bool compute_start_hidden(const std::vector<std::string>& args, const StartupSettings& settings) {
  for (const auto& arg : args) {
    if (arg == "--startup") return settings.hide_to_tray_on_startup;
  }
  return false;
}

bool manage_startup_states(app::AppContext& context, const StartupInputs& inputs) {
  auto flags = std::make_shared<RuntimeFlags>();
  flags->launch_args = inputs.args;
  app::manage_once(context, flags);
  app::manage_once(context, std::make_shared<ExitGuard>());
  app::manage_once(context, std::make_shared<LifecycleHooks>());
  app::manage_once(context, std::make_shared<StartupModeControl>());
  if (inputs.run_lock) app::manage_once(context, inputs.run_lock);
  return compute_start_hidden(inputs.args, inputs.settings);
}

}  // namespace tessmark::startup
