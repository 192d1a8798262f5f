// The PrintScreen supervisor: while automatic recovery is on, checks every
// few seconds that PrintScreen is bound and held by the worker, and repairs the
// registration in the background, backing off (2, 4, 8, 16, 30 s) while
// repairs keep failing and reporting each distinct failure once. It only ever
// tries the locks, so it never delays a user action.
#include <algorithm>
#include <cstdio>

#include "app/app_context.h"
#include "capture_diagnostics/app_errors.h"
#include "shortcuts/journal.h"
#include "shortcuts/shortcuts.h"
#include "support/thread_name.h"

namespace tessmark::shortcuts {
namespace {

using print_screen::SupervisorCommand;

// Rebinds PrintScreen alone and leaves the other bindings as they are. The caller holds
// operation_lock and is inside a change. `live` says whether the worker holds the key now, which
// gives the starting set for the registration.
TextResult repair_print_screen_binding(ShortcutRegistry& registry, const ShortcutBinding& binding, bool live, bool expired) {
  if (expired) {
    // The token is cleared only after a successful release, so a failed one leaves the recording
    // expired and the next check tries again.
    if (auto r = release_temporary_shortcut(registry, std::nullopt); !r) return r;
    registry.recording_token = 0;
    registry.recording_deadline_ms = 0;
    // The release may have changed what the worker holds, so the earlier answer is no longer good.
    live = is_shortcut_registered(registry, print_screen_alone());
  }
  ShortcutPlan current;
  if (live) current.push_back(binding);
  auto result = register_shortcut_set(registry, current, ShortcutPlan{binding});
  {
    // Runs on failure too, because `current` then tells what is really registered. Matching by
    // shortcut also removes an entry of another kind: [A, PrintScreen old] with `current`
    // [PrintScreen new] becomes [A, PrintScreen new], and with an empty `current` just [A].
    std::unique_lock write(registry.bindings_lock);
    std::erase_if(registry.bindings, [](const ShortcutBinding& b) { return b.shortcut == print_screen_alone(); });
    registry.bindings.insert(registry.bindings.end(), current.begin(), current.end());
  }
  return result;
}

// Thread body. A timeout runs one check, a stop command or a closed channel ends the loop, and any
// other command resets the interval and the remembered error.
void supervisor_loop(Receiver<SupervisorCommand> commands, Sender<print_screen::Unit> stopped, app::AppContext* app,
                     std::shared_ptr<std::atomic<bool>> auto_recovery, std::shared_ptr<std::atomic<bool>> finished) {
  set_thread_name("tessmark-print-screen-supervisor");
  int interval = 2;
  std::optional<std::string> last_reported;
  for (;;) {
    // With recovery off there is no deadline, so the thread sleeps until a command arrives;
    // switching recovery on must therefore send one.
    RecvResult<SupervisorCommand> got = *auto_recovery
                                            ? commands.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(interval))
                                            : commands.recv();
    if (got.status == RecvStatus::kClosed) break;
    if (got.status == RecvStatus::kValue) {
      if (*got.value == SupervisorCommand::kStop) break;
      interval = 2;
      last_reported.reset();
      continue;
    }
    if (!*auto_recovery) continue;
    CheckResult check = print_screen_supervisor_check(*app);
    // Recovery may have been switched off during the check; its result is then dropped unreported.
    if (!*auto_recovery) continue;
    switch (check.outcome) {
      case CheckOutcome::kNotApplicable:
        interval = 2;
        last_reported.reset();
        break;
      case CheckOutcome::kHealthy:
        interval = 2;
        // Success is journalled only after a reported failure, so ordinary healthy checks stay
        // silent.
        if (last_reported) journal_registration(*app, "shortcut_registration_succeeded", "success", std::nullopt, std::nullopt);
        last_reported.reset();
        break;
      // Keeps the interval and the remembered error: a back-off of 8 s stays 8 s.
      case CheckOutcome::kBusy: break;
      case CheckOutcome::kRepaired:
        journal_registration(*app, "shortcut_registration_succeeded", "success", std::nullopt, std::nullopt);
        interval = 2;
        last_reported.reset();
        break;
      case CheckOutcome::kFailed:
        // An empty `last_reported` differs from every text, so the first failure is always
        // reported and an identical repeat is not.
        if (check.error != last_reported) {
          capture_diagnostics::record_app_error("shortcut_registration", check.error);
          std::fprintf(stderr, "PrintScreen background repair failed: %s\n", check.error.c_str());
          journal_registration(*app, "shortcut_registration_failed", "error", "shortcut_registration_failed", std::nullopt);
        }
        // Capping before doubling gives 2, 4, 8, 16, then min(16, 15) * 2 = 30, where it stays.
        interval = std::min(interval, 15) * 2;
        last_reported = check.error;
        break;
    }
  }
  stopped.send(print_screen::Unit{});
  finished->store(true);
}

}  // namespace

// Takes the update lock before operation_lock, the order the registry prescribes, and holds both
// until it returns, so settings and registrations cannot shift between the check and the repair.
CheckResult print_screen_supervisor_check(app::AppContext& app) {
  auto settings = settings_state(app);
  auto registry_ptr = app.try_state<ShortcutRegistry>();
  if (!settings || !registry_ptr) return {CheckOutcome::kNotApplicable, {}};
  auto& registry = *registry_ptr;
  std::unique_lock update(settings->store.update_lock(), std::try_to_lock);
  if (!update.owns_lock()) return {CheckOutcome::kBusy, {}};
  std::unique_lock operation(registry.operation_lock, std::try_to_lock);
  if (!operation.owns_lock()) return {CheckOutcome::kBusy, {}};
  const bool recording = registry.recording_token.load() != 0;
  const bool expired = recording_expired(registry);
  // A running recording may hold PrintScreen temporarily; repairing now would interfere with it.
  if (recording && !expired) return {CheckOutcome::kBusy, {}};
  auto loaded = settings->store.load();
  if (!loaded) return {CheckOutcome::kFailed, loaded.error()};
  std::optional<ShortcutBinding> binding;
  if (loaded->print_screen_auto_recovery_enabled) {
    auto found = find_print_screen_binding(*loaded);
    // A plan failure, no binding, or a kind that takes no screenshot, such as kToggleWindow,
    // leaves `binding` empty and nothing to supervise.
    if (found && *found && (*found)->kind.is_capture()) binding = **found;
  }
  if (binding) {
    bool in_table = false;
    {
      std::shared_lock read(registry.bindings_lock);
      in_table = has_binding(registry.bindings, *binding);
    }
    // This may wait up to 500 ms for the worker, so it is asked before the change opens and
    // presses are not queued meanwhile.
    const bool live = is_shortcut_registered(registry, print_screen_alone());
    // The table and the worker can disagree, so both must agree on the binding. An expired
    // recording goes on to the repair even then, because its temporary shortcut still has to be
    // released.
    if (!expired && in_table && live) return {CheckOutcome::kHealthy, {}};
    TextResult repaired;
    {
      ChangeBracket change(registry);
      repaired = repair_print_screen_binding(registry, *binding, live, expired);
    }
    if (repaired) return {CheckOutcome::kRepaired, {}};
    {
      std::lock_guard lock(registry.last_error_lock);
      registry.last_error = repaired.error();
    }
    return {CheckOutcome::kFailed, repaired.error()};
  }
  // Only an expired recording gets this far. With no binding to repair, it still has to be ended
  // here.
  if (recording) {
    ChangeBracket change(registry);
    if (auto r = release_temporary_shortcut(registry, std::nullopt); !r) return {CheckOutcome::kFailed, r.error()};
    registry.recording_token = 0;
    registry.recording_deadline_ms = 0;
  }
  return {CheckOutcome::kNotApplicable, {}};
}

void start_print_screen_supervisor(app::AppContext& app) {
  auto registry = app.try_state<ShortcutRegistry>();
  if (!registry || !registry->print_screen) return;
  auto& state = *registry->print_screen;
  // Makes the test and the start one step, so two callers cannot both start a thread.
  std::lock_guard lock(state.supervisor_lock);
  if (state.supervisor || state.shutting_down) return;
  auto [commands, commands_in] = make_channel<SupervisorCommand>();
  auto [stopped, stopped_in] = make_channel<print_screen::Unit>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  try {
    // The thread shares `auto_recovery` and `finished` with the state and the handle, but holds
    // the context by address, so the context must outlive it. If the thread cannot be created,
    // `supervisor` stays empty and a later call may try again.
    std::thread thread(supervisor_loop, std::move(commands_in), std::move(stopped), &app, state.auto_recovery, finished);
    state.supervisor = print_screen::PrintScreenSupervisorHandle{std::move(commands), std::move(stopped_in), std::move(thread), finished};
  } catch (const std::system_error& e) {
    const std::string text = "Failed to start PrintScreen supervision: " + std::string(e.what());
    capture_diagnostics::record_app_error("shortcut_registration", text);
    std::fprintf(stderr, "%s\n", text.c_str());
  }
}

}  // namespace tessmark::shortcuts
