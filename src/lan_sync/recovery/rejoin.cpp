// rejoin_lan_group: back into the remembered group on the user's request. The members are
// asked on the recovery channel (up to three rounds of up to eight), their hosting views
// ranked, and this device joins through the first host that lets it in. The record's
// generation, read with the room, is the cancellation signal throughout.
#include <algorithm>
#include <set>

#include "lan_sync/discovery/discovery_state.h"
#include "lan_sync/pairing/pairing.h"
#include "lan_sync/recovery/group_recovery.h"
#include "lan_sync/wire/failure_code.h"

namespace tessmark::lan_sync {
namespace {

using Candidates = std::map<std::string, std::vector<std::string>>;

// Copies the room, generation and block list under one lock so that they describe the same moment.
// Unlike group_recovery_active_room it does not look at `left`, so a user can return to a group
// they left.
std::optional<RoomSnapshot> previous_group(GroupRecoveryState& state) {
  std::lock_guard lock(state.mutex);
  if (!group_recovery_usable(state)) return std::nullopt;
  auto room = group_recovery_effective_room(state.record);
  if (!room) return std::nullopt;
  return RoomSnapshot{std::move(*room), state.generation, state.record.blocked};
}

bool record_unchanged(GroupRecoveryState& state, const std::string& room_id, std::uint64_t generation) {
  std::lock_guard lock(state.mutex);
  return group_recovery_room_matches(state, room_id, generation);
}

// Built by positional aggregate initialisation in rejoin_lan_group, so the order of these fields
// matters. The references need the caller's shared pointers to outlive the run.
struct Rejoin {
  LanServiceContext& ctx;
  DiscoveryShared& shared;
  const StopFlag& stop;
  RoomSnapshot previous;
  std::string room_id;
  std::optional<std::string> named;
  RecoveryClock clock = recovery_boot_clock();

  // The answer holds only for the moment of the call, as the lock is released on return.
  // group_recovery_round therefore checks the generation again under the lock when it adopts the
  // host.
  bool still_valid() const {
    return !stop->load() && record_unchanged(*ctx.recovery, room_id_from_secret_hex(previous.room.secret),
                                             previous.generation);
  }

  // Returns the hosting views that answered, best first. Finding none is a success with an empty
  // list, which `run` turns into kRecoveryUnreachable.
  LanResult<std::vector<View>> collect(const View& local) {
    Candidates map;
    LAN_TRY_ASSIGN(map, recovery_candidates(previous.room, local.member.device_id, shared, previous.blocked));
    std::set<std::string> in_room;
    {
      std::lock_guard lock(shared.mutex);
      for (const auto& [key, peer] : shared.peers)
        if (peer.online && peer.room == room_id) in_room.insert(peer.id);
      // A named device must be a candidate and must not be known to be in another room. One that
      // discovery hasn't seen at all may still be tried through the candidate map.
      if (named) {
        auto found = shared.peers.find(*named);
        if (found != shared.peers.end() && found->second.room != room_id) return lan_fail(LanFailure::kAuthFailed);
        if (!map.contains(*named)) return lan_fail(LanFailure::kAuthFailed);
      }
    }
    Key32 secret;
    LAN_TRY_ASSIGN(secret, parse_recovery_secret_hex(previous.room.secret));
    // Starts with the last known leader and grows with each leader that followers name, so the
    // next round asks those devices early.
    std::set<std::string> leaders{previous.room.term.leader};
    // Keyed by device and address together: a member already tried at one address is asked again
    // only at addresses learned since.
    std::set<std::pair<std::string, std::string>> attempted;
    std::vector<View> found;
    for (int round = 0; round < 3; ++round) {
      if (stop->load() || !record_unchanged(*ctx.recovery, room_id, previous.generation))
        return lan_fail(LanFailure::kPairExpired);
      std::vector<std::pair<std::string, std::vector<std::string>>> list;
      for (const auto& [id, addresses] : map) {
        std::vector<std::string> left;
        for (const auto& a : addresses)
          if (!attempted.contains({id, a})) left.push_back(a);
        if (!left.empty()) list.emplace_back(id, std::move(left));
      }
      // False sorts before true, so the order is the named device, then leaders, then peers seen
      // in the room, then id. Past the name, leader b gets (0,1,b), in-room a gets (1,0,a) and
      // plain c gets (1,1,c), giving b, a, c.
      std::stable_sort(list.begin(), list.end(), [&](const auto& x, const auto& y) {
        const auto key = [&](const std::string& id) {
          return std::tuple(id != named.value_or(""), !leaders.contains(id), !in_room.contains(id), id);
        };
        return key(x.first) < key(y.first);
      });
      // A named device gets the first round to itself. Members cut off here are not marked as
      // attempted, so ten unchanged candidates are asked as eight and then two.
      list.resize(std::min<std::size_t>(list.size(), round == 0 && named ? 1 : 8));
      if (list.empty()) break;
      // Marked before the probe, so an address that doesn't answer isn't tried again in a later
      // round.
      for (const auto& [id, addresses] : list)
        for (const auto& a : addresses) attempted.insert({id, a});
      for (ProbeAnswer& answer : recovery_probe_peers(list, local, stop, secret)) {
        const std::string sender = answer.view.member.device_id;
        auto filed = group_recovery_accept_message(*ctx.recovery, answer.view,
                                                   reinterpret_cast<const sockaddr*>(&answer.from), true,
                                                   previous.generation, clock());
        // A blocked sender, or this device answering itself, is skipped; any other refusal ends
        // the search.
        if (!filed && filed.error().is(LanFailure::kAutoConnectUntrusted)) continue;
        if (!filed) {
          secure_zero(secret);
          return std::unexpected(filed.error());
        }
        // The accept call took its view by value, so `answer.view` still holds the sender's own
        // addresses and link. The filed copy has to be fetched for the join to use the rewritten
        // ones.
        View kept;
        {
          // The filed copy names the host where it answered.
          std::lock_guard lock(ctx.recovery->mutex);
          kept = ctx.recovery->views.at(sender).view;
        }
        if (kept.following) leaders.insert(kept.following->leader);
        if (kept.term) found.push_back(std::move(kept));
      }
      // A host with somebody connected ends the search early. An empty host is kept, but the
      // remaining rounds still look for a livelier one.
      if (std::any_of(found.begin(), found.end(), [](const View& v) { return v.connected_count > 0; })) break;
      // Filing answers may have added members or addresses to the stored room, so candidates are
      // rebuilt from it. A changed generation means this run's snapshot is out of date.
      auto reloaded = previous_group(*ctx.recovery);
      if (!reloaded || reloaded->generation != previous.generation) {
        secure_zero(secret);
        return lan_fail(LanFailure::kPairExpired);
      }
      auto rebuilt = recovery_candidates(reloaded->room, local.member.device_id, shared, reloaded->blocked);
      if (!rebuilt) {
        secure_zero(secret);
        return std::unexpected(rebuilt.error());
      }
      map = std::move(*rebuilt);
    }
    secure_zero(secret);
    // Descending order: hosts with anyone connected first, then the higher round, then the greater
    // leader id. A host with 2 connected at round 4 beats an empty one at round 9, while 1 and 6
    // connected count as equal.
    std::stable_sort(found.begin(), found.end(), [](const View& x, const View& y) {
      return std::tuple(x.connected_count > 0, x.term->round, x.term->leader) >
             std::tuple(y.connected_count > 0, y.term->round, y.term->leader);
    });
    return found;
  }

  // Holds `group_operation` from start to finish, network waits included, so other work that takes
  // this mutex waits for the rejoin.
  LanStatus run(LanInvitationTable& invitations) {
    std::lock_guard group(ctx.group_operation);
    if (stop->load() || !record_unchanged(*ctx.recovery, room_id, previous.generation))
      return lan_fail(LanFailure::kPairExpired);
    const LanSyncStatus status = lan_sync_status_locked_copy(*ctx.lan);
    // A session in another room is refused rather than replaced. Within this room, being connected
    // or hosting at least one other device is already success; `peers` includes this device, hence
    // 2. Hosting alone goes on to look for a better host.
    if (status.state == "connected" || status.state == "hosting") {
      if (!status.invitation) return lan_fail(LanFailure::kAlreadyRunning);
      auto joined_room = room_identity(*status.invitation);
      if (!joined_room || *joined_room != room_id) return lan_fail(LanFailure::kAlreadyRunning);
      if (status.state == "connected" || status.peers.size() >= 2) return {};
    }
    cancel_active_invitations(invitations);
    View local;
    {
      GroupRecoveryState& state = *ctx.recovery;
      std::lock_guard lock(state.mutex);
      if (!group_recovery_usable(state)) return lan_fail(LanFailure::kRecoveryLoadFailed);
      LAN_TRY_ASSIGN(local, group_recovery_build_view(state, status, ctx.recovery_port, false, clock()));
    }
    std::vector<View> views;
    LAN_TRY_ASSIGN(views, collect(local));
    // Stays as it is if nobody hosts; otherwise the most recent host's failure is what the user
    // gets.
    LanError last = LanFailure::kRecoveryUnreachable;
    const auto valid = [this] { return still_valid(); };
    for (const View& view : views) {
      if (!still_valid()) return lan_fail(LanFailure::kPairExpired);
      if (!view.invitation) return lan_fail(LanFailure::kRecoveryInvalid);
      InvitationLink link;
      LAN_TRY_ASSIGN(link, parse_invitation_link(*view.invitation));
      // The host must answer before the current session is stopped, so an unreachable first host
      // doesn't cost this device the room it is hosting.
      if (auto alive = lan_recovery_exchange(reinterpret_cast<const sockaddr*>(&link.address), link.secret,
                                             previous.room.local_peer, stop);
          !alive) {
        last = alive.error();
        continue;
      }
      if (!still_valid()) return lan_fail(LanFailure::kPairExpired);
      LAN_TRY(lan_sync_stop_locked(ctx));
      if (!ctx.seams->join_room) return lan_fail(LanFailure::kAutoConnectDisabled);
      // `valid` goes along so that the join can notice a stop or a changed record. A failed join
      // moves on to the next host, with the old session already stopped.
      if (auto joined = ctx.seams->join_room(status.device_name, *view.invitation, previous.room,
                                             local.member.device_id, valid);
          !joined) {
        last = joined.error();
        continue;
      }
      // The record may have changed during the join, so the new session is taken down again
      // instead of being left connected to a group that no longer applies.
      if (!still_valid()) {
        LAN_TRY(lan_sync_stop_locked(ctx));
        return lan_fail(LanFailure::kPairExpired);
      }
      // A successful manual adoption raises the generation, so still_valid() would be false from
      // here on and must not be called after it.
      if (auto adopted = group_recovery_round(*ctx.recovery, view, true, previous.generation, clock()); !adopted) {
        LAN_TRY(lan_sync_stop_locked(ctx));
        return adopted;
      }
      // The adoption already set the state to "connected"; this call also clears the old repair
      // error.
      group_recovery_set_state(*ctx.recovery, "connected", std::nullopt);
      return {};
    }
    return lan_fail(last);
  }
};

}  // namespace

LanStatus rejoin_lan_group(DiscoveryCore& core, const std::optional<std::string>& device_id) {
  std::shared_ptr<LanServiceContext> context;
  std::shared_ptr<DiscoveryShared> shared;
  std::shared_ptr<LanInvitationTable> invitations;
  StopFlag stop;
  {
    // The shared pointers are copied under the lock, which is then released, so a long rejoin
    // neither blocks runtime changes nor loses these objects if the runtime goes away.
    std::lock_guard lock(core.runtime_mutex);
    if (!core.runtime) return lan_fail(LanFailure::kDiscoveryFailed);
    context = core.runtime->context;
    shared = core.runtime->shared;
    invitations = core.runtime->invitations;
    stop = core.runtime->stop;
  }
  if (device_id) LAN_TRY(parse_peer_id(*device_id));
  auto previous = previous_group(*context->recovery);
  if (!previous) return lan_fail(LanFailure::kRecoveryNoGroup);
  // Must be computed before `previous` is moved into the Rejoin below.
  const std::string room_id = room_id_from_secret_hex(previous->room.secret);
  Rejoin rejoin{*context, *shared, stop, std::move(*previous), room_id, device_id};
  return rejoin.run(*invitations);
}

}  // namespace tessmark::lan_sync
