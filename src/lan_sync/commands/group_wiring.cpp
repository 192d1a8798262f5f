// Discovery's group seams filled with the sync session itself: hosting a group through the
// hub, the invited device's join after the grant, the binding of an admitted member to
// its device in the hub, and the stop. Discovery reaches the session only through these.
#include "lan_sync/discovery/discovery_state.h"
#include "lan_sync/hub/hub_host.h"
#include "lan_sync/session/session.h"
#include "lan_sync/session/store_side.h"
#include "lan_sync/commands/sync_hosting.h"
#include "storage/storage.h"

namespace tessmark::lan_sync {

namespace {

// The joined or hosted group as the recovery record keeps it; a failure is not the join's.
void capture_for_recovery(GroupRecoveryState& recovery, const LanSyncStatus& status) {
  SessionStatusFacts facts = session_status_facts(status);
  (void)group_recovery_capture_session(recovery, facts, true);
  if (facts.invitation) secure_zero(std::span(reinterpret_cast<std::uint8_t*>(facts.invitation->data()),
                                              facts.invitation->size()));
}

// The inviting device admits the member that joined: only into the group it hosts now,
// for the room the grant named, bound to the invited device (which a later resumed join
// of that device is checked against); the members' list then goes out with the status.
LanStatus admit_member(LanSyncState& lan, const std::string& device_hex, const std::string& peer_id,
                       const std::string& room_id) {
  auto device = parse_peer_id(device_hex);
  if (!device) return lan_fail(LanFailure::kInvalidPeer);
  std::shared_ptr<HubHost> hosted;
  std::optional<std::string> link;
  {
    std::lock_guard lock(lan.mutex);
    if (lan.session.state == "connected") return lan_fail(LanFailure::kPairHostRequired);
    hosted = lan.hosted;
    link = lan.invitation;
  }
  if (!hosted || hosted->is_stopping()) return lan_fail(LanFailure::kNotRunning);
  if (!link) return lan_fail(LanFailure::kPairExpired);
  auto room = room_identity(*link);
  secure_zero(std::span(reinterpret_cast<std::uint8_t*>(link->data()), link->size()));
  if (!room || *room != room_id) return lan_fail(LanFailure::kPairExpired);
  auto context = hosted->context();
  std::vector<PeerInfo> peers;
  std::uint32_t interval = 5;
  {
    std::lock_guard lock(context->hub_mutex);
    if (auto bound = hub_bind_device(context->hub, *device, peer_id); !bound) return bound;
    peers = clone_hub_peer_table(context->hub);
    interval = context->hub.interval_seconds;
  }
  if (context->publish_members) context->publish_members(peers, interval);
  return {};
}

}  // namespace

void lan_discovery_connect_group(DiscoveryCore& core, app::AppContext& app, const std::shared_ptr<LanSyncState>& lan) {
  std::weak_ptr<LanSyncState> weak = lan;
  app::AppContext* context = &app;
  std::shared_ptr<GroupRecoveryState> recovery = core.recovery;
  GroupSeams& seams = *core.seams;
  seams.host_group = [context, weak](const std::string& name, std::uint32_t interval,
                                     const SyncScope& scope) -> LanStatus {
    auto held = weak.lock();
    if (!held) return lan_fail(LanFailure::kStopped);
    auto hosted = lan_sync_host_group(*context, held, name, interval, scope);
    if (!hosted) return std::unexpected(hosted.error());
    return {};
  };
  seams.stop_session = [context, weak]() -> LanStatus {
    auto held = weak.lock();
    if (!held) return {};
    std::lock_guard operation(held->operation_mutex);
    (void)lan_sync_stop_holding_operation(*context, *held);
    return {};
  };
  seams.join = [context, weak, recovery](const std::string& link, const Offer& offer,
                                         const std::function<bool()>& still_wanted) -> LanResult<std::string> {
    auto held = weak.lock();
    if (!held) return lan_fail(LanFailure::kStopped);
    std::string name;
    {
      std::lock_guard lock(held->mutex);
      name = held->session.device_name;
    }
    auto store = context->try_state<storage::StorageState>();
    JoinOptions options;
    options.offer = offer;
    options.still_wanted = still_wanted;
    options.session_store = std::make_shared<RecordSessionStore>(store, held);
    auto joined = lan_sync_join_group(context, held, store, name, link, std::move(options));
    if (!joined) return std::unexpected(joined.error());
    if (!joined->local_peer_id) return lan_fail(LanFailure::kInvalidResponse);
    capture_for_recovery(*recovery, *joined);
    return *joined->local_peer_id;
  };
  seams.admit = [weak](const std::string& device, const std::string& peer, const std::string& room) -> LanStatus {
    auto held = weak.lock();
    if (!held) return lan_fail(LanFailure::kNotRunning);
    return admit_member(*held, device, peer, room);
  };
}

}  // namespace tessmark::lan_sync
