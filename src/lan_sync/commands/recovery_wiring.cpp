// Group recovery wired to discovery and the sync session: the recovery threads of each
// discovery run, hosting the remembered room again, joining a member's group as this device
// of the room, and the room's members for the hub of the hosted session.
#include "lan_sync/discovery/discovery_state.h"
#include "lan_sync/hub/hub_host.h"
#include "lan_sync/recovery/group_recovery.h"
#include "lan_sync/commands/sync_hosting.h"
#include "lan_sync/session/session.h"
#include "lan_sync/session/store_side.h"
#include "storage/storage.h"

namespace tessmark::lan_sync {

// Fills the seams that recovery uses to reach the session. The closures hold the session state
// weakly, so they do not keep it alive, and each one checks that it still exists. The app context
// is held as a plain pointer and must outlive the seams.
void lan_discovery_connect_recovery(DiscoveryCore& core, app::AppContext& app,
                                    const std::shared_ptr<LanSyncState>& lan) {
  std::weak_ptr<LanSyncState> weak = lan;
  app::AppContext* context = &app;
  core.start_recovery = start_group_recovery_threads;
  GroupSeams& seams = *core.seams;
  seams.host_room = [context, weak](const std::string& name, const Room& room) -> LanStatus {
    auto held = weak.lock();
    if (!held) return lan_fail(LanFailure::kStopped);
    HostResume resume;
    resume.secret_hex = room.secret;
    resume.local_peer_id = room.local_peer;
    // Keeps only the peer id of each member under the member's own key: a member "d1" with peer
    // "p7" becomes "d1" to "p7".
    for (const auto& [id, member] : room.members) resume.members.emplace(id, member.peer_id);
    auto hosted = lan_sync_host_resumed_group(*context, held, name, room.interval, room.scope, std::move(resume));
    if (!hosted) return std::unexpected(hosted.error());
    return {};
  };
  seams.join_room = [context, weak](const std::string& name, const std::string& link, const Room& room,
                                    const std::string& own_device_id,
                                    const std::function<bool()>& still_wanted) -> LanStatus {
    auto held = weak.lock();
    if (!held) return lan_fail(LanFailure::kStopped);
    auto store = context->try_state<storage::StorageState>();
    JoinOptions options;
    options.still_wanted = still_wanted;
    // The pair copies the room and device id, so the options do not depend on the caller's
    // references.
    options.resume = std::pair{room, own_device_id};
    options.session_store = std::make_shared<RecordSessionStore>(store, held);
    auto joined = lan_sync_join_group(context, held, store, name, link, std::move(options));
    if (!joined) return std::unexpected(joined.error());
    return {};
  };
  seams.publish_members = [weak](const std::map<std::string, std::string>& members) {
    auto held = weak.lock();
    // This seam has no result to return, so a session that is gone, or a hub that is absent or
    // stopping, simply means there is nothing to update.
    if (!held) return;
    std::shared_ptr<HubHost> hosted;
    {
      // The shared pointer is copied under the session mutex and keeps the host alive after the
      // lock is released. The hub mutex is taken only afterwards, so this closure never holds
      // both.
      std::lock_guard lock(held->mutex);
      hosted = held->hosted;
    }
    if (!hosted || hosted->is_stopping()) return;
    auto hub = hosted->context();
    std::lock_guard lock(hub->hub_mutex);
    hub_set_trusted_devices(hub->hub, members);
  };
}

}  // namespace tessmark::lan_sync
