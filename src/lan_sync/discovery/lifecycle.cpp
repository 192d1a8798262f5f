// Discovery's managed state and its start and stop with the application.
#include "lan_sync/discovery/discovery.h"
#include "lan_sync/discovery/discovery_state.h"

namespace tessmark::lan_sync {

// Creates the shared discovery core and ties its run to the life of the application. Start hands
// over to lan_discovery_startup, which checks the setting and starts a run; shutdown and a
// directory move take the run out of the core under runtime_mutex and join its threads after the
// lock is released. Both set the run's stop flag and cancel its invitations before waiting for
// group_operation. Missing managed state makes these calls return early instead of failing.
std::shared_ptr<DiscoveryState> make_discovery_state() {
  auto state = std::make_shared<DiscoveryState>();
  state->core = std::make_shared<DiscoveryCore>();
  return state;
}

void lan_discovery_application_start(app::AppContext& context) {
  auto discovery = context.try_state<DiscoveryState>();
  auto lan = context.try_state<LanSyncState>();
  if (!discovery || !lan) return;
  lan_discovery_startup(*discovery->core, &context, lan, context.data_dir());
}

void lan_discovery_application_shutdown(app::AppContext& context) {
  if (auto lan = context.try_state<LanSyncState>()) {
    std::lock_guard lock(lan->mutex);
    LanChangeTotals& t = lan->totals;
    lan_change_totals_observe(t, t.source, t.live_sent, t.live_received, true);
  }
  auto discovery = context.try_state<DiscoveryState>();
  if (!discovery) return;
  auto& core = *discovery->core;
  // Set before runtime_mutex is taken: a concurrent startup either sees the flag and returns, or
  // has stored its run by the time the lock is obtained here.
  core.shutdown_flag.store(true);
  std::unique_ptr<RunningDiscovery> run;
  {
    std::lock_guard lock(core.runtime_mutex);
    if (core.runtime) {
      core.runtime->stop->store(true);
      cancel_active_invitations(*core.runtime->invitations);
      std::lock_guard wait(core.runtime->context->group_operation);
    }
  }
  {
    std::lock_guard lock(core.runtime_mutex);
    run = std::move(core.runtime);
  }
  // The joins happen outside runtime_mutex, so nothing waiting for that lock is held up by them.
  if (run) stop_lan_discovery_sockets(*run);
}

void lan_discovery_data_dir_moved(app::AppContext& context, const std::string& data_dir) {
  auto discovery = context.try_state<DiscoveryState>();
  auto lan = context.try_state<LanSyncState>();
  if (!discovery || !lan) return;
  {
    std::lock_guard lock(lan->mutex);
    lan_change_totals_relocate(lan->totals, data_dir);
  }
  auto& core = *discovery->core;
  std::unique_ptr<RunningDiscovery> run;
  {
    std::lock_guard settings_lock(core.settings_mutex);
    std::lock_guard runtime_lock(core.runtime_mutex);
    if (!core.runtime || core.shutdown_flag.load()) return;
    // Must come before the move below, because the trust store is reached through the run.
    discovery_identity_refresh(core, *core.runtime->context->trust);
    core.runtime->stop->store(true);
    cancel_active_invitations(*core.runtime->invitations);
    { std::lock_guard wait(core.runtime->context->group_operation); }
    run = std::move(core.runtime);
  }
  stop_lan_discovery_sockets(*run);
  lan_discovery_startup(core, &context, lan, data_dir);
}

}  // namespace tessmark::lan_sync
