// Start-up and process lifecycle: the run lock, reopen requests, the panic
// hook, the start-up settings, and the registration of every subsystem's
// managed state in its fixed order. The states belong to their subsystems;
// start-up only creates and registers them.
#pragma once
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_context.h"
#include "settings/settings.h"
#include "startup/names.h"
#include "startup/panic_hook.h"
#include "startup/reopen_channel.h"
#include "startup/run_lock.h"
#include "startup/startup_commands.h"
#include "storage/storage.h"

namespace tessmark::startup {

struct RuntimeProcessLock;

// The settings keys start-up reads. Filled from the loaded settings (defaults until they load).
struct StartupSettings {
  bool hide_to_tray_on_startup = false;
  bool app_diagnostics_enabled = true;
  bool capture_diagnostics_enabled = false;
  std::uint64_t capture_diagnostics_retention_days = 14;
};

// The one call site of the settings load at start-up; an error text means "use the defaults".
std::expected<StartupSettings, std::string> load_startup_settings(settings::SettingsState& settings);

// 0 becomes 1, above 365 becomes 365.
std::uint64_t clamp_retention_days(std::uint64_t days);

// True only when "--startup" is an argument (exact, case-sensitive) and the setting asks for the tray.
bool compute_start_hidden(const std::vector<std::string>& args, const StartupSettings& settings);

struct RuntimeFlags {
  std::atomic<bool> main_window_ready{false};
  std::atomic<bool> shortcut_repair_running{false};
};

struct ExitGuard {
  std::mutex mutex;
  std::uint64_t serial = 0;
  bool pending = false;
  bool dialog_open = false;
};

// What `run` hands to the registration step.
struct StartupInputs {
  StartupSettings settings;
  std::shared_ptr<settings::SettingsState> settings_state;  // null: a new one
  std::shared_ptr<RuntimeProcessLock> run_lock;  // null in the headless harness
  std::shared_ptr<storage::StorageState> store;
  std::vector<std::string> args;
};

// Registers the states in order and returns `start_hidden`. The settings state and
// StorageState are taken from `inputs`; the journals and OCR states are registered
// by the wiring in main/command_registry.cpp.
bool manage_startup_states(app::AppContext& context, const StartupInputs& inputs);

}  // namespace tessmark::startup
