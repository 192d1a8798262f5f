// The procedures that bring registrations in line with the settings: the
// shortcut settings change (register first, save second), the reconciliation,
// the repair and status, the PrintScreen recovery policy and its supervisor.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/app_context.h"
#include "settings/settings.h"
#include "shortcuts/registry.h"

namespace tessmark::shortcuts {

// The failure entry of a binding whose registration failed with `error`.
ShortcutRegistrationFailure build_shortcut_registration_failure(const settings::AppSettings& settings,
                                                                const ShortcutBinding& binding, std::string_view error);

// The caller is inside a change. A temporary recording shortcut still held and
// among the targets is handed over; any other is released.
std::expected<std::optional<ShortcutBinding>, std::string> release_temporary_shortcut_after_update(
    ShortcutRegistry& registry, const ShortcutPlan& targets);

// Registers the targets in place of what is registered (a change of its own);
// stores the outcome in bindings, last_error and notice.
TextResult apply_shortcut_targets(ShortcutRegistry& registry, const std::expected<ShortcutPlan, std::string>& targets,
                                  const std::optional<ShortcutBinding>& handed_over);

// Edits a copy of the settings, validates both engine profiles, registers the
// target bindings and saves; a failed save puts the previous registrations back.
using SettingsEdit = std::function<TextResult(settings::AppSettings&)>;
TextResult apply_shortcut_settings_change(app::AppContext& app, const SettingsEdit& edit,
                                          const std::vector<std::string>& changed_keys);

// Caller holds operation_lock. Brings bindings in line with the settings' plan.
TextResult reconcile_shortcut_registrations(ShortcutRegistry& registry, const settings::AppSettings& settings,
                                            bool leave_print_screen);

// Recomputes PrintScreen automatic recovery; when it changes, tells the
// supervisor and wakes the worker. Answers the wake's failure, if any.
TextResult print_screen_hotkey_apply_settings(ShortcutRegistry& registry, const settings::AppSettings& settings);

// The registration notice for the live state; none when there is nothing to report.
std::expected<std::optional<ShortcutRegistrationNotice>, std::string> current_registration_notice(app::AppContext& app);

// True when the plan was applied, false while a recording is active.
std::expected<bool, std::string> repair_shortcut_registrations(app::AppContext& app, bool automatic);

struct ScreenshotShortcutStatus {
  bool enabled = false;
  std::string shortcut;
  bool registered = false;
  bool recording = false;
  bool repairing = false;
  bool conflict = false;
  Json to_json() const;
};
std::expected<ScreenshotShortcutStatus, std::string> screenshot_shortcut_status(app::AppContext& app);

// Starts the background repair unless one is pending: with retries after 250,
// 1000, 3000, 10000 and 30000 ms, else once at once.
void schedule_shortcut_repair(app::AppContext& app, bool with_retries);

// ---- the PrintScreen supervisor ----
enum class CheckOutcome : std::uint8_t { kNotApplicable = 0, kHealthy = 1, kBusy = 2, kRepaired = 3, kFailed = 4 };
struct CheckResult {
  CheckOutcome outcome = CheckOutcome::kNotApplicable;
  std::string error;
};
// One check: skipped (busy) whenever a settings change or registry operation holds its lock.
CheckResult print_screen_supervisor_check(app::AppContext& app);
// Starts the thread once; its failure is reported and the application goes on without it.
void start_print_screen_supervisor(app::AppContext& app);

// The settings of the running application (load, save, the update lock).
std::shared_ptr<settings::SettingsState> settings_state(app::AppContext& app);

}  // namespace tessmark::shortcuts
