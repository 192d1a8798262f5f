// The recovery loop of a discovery run: every 2 s it asks the other members for their
// views, files the answers and carries out the decision, hosting or joining through the
// run's group seams under the group operation lock.
#include <thread>

#include "lan_sync/discovery/discovery_state.h"
#include "lan_sync/pairing/pairing.h"
#include "lan_sync/recovery/group_recovery.h"
#include "lan_sync/wire/failure_code.h"
#include "support/thread_name.h"

namespace tessmark::lan_sync {
namespace {

// Builds the view with the context's lock already held.
LanResult<View> local_view_locked(LanServiceContext& context, std::int64_t now_ms) {
  const LanSyncStatus status = lan_sync_status_locked_copy(*context.lan);
  // The session is captured into the record first, so the view built below already reflects it.
  // This happens before the state's lock is taken.
  LAN_TRY(group_recovery_capture_session(*context.recovery, session_status_facts(status), false));
  GroupRecoveryState& state = *context.recovery;
  std::lock_guard lock(state.mutex);
  // The recovery loop takes this code as the normal condition of a device that left its group and
  // reports nothing.
  if (state.record.left) return lan_fail(LanFailure::kNotRunning);
  return group_recovery_build_view(state, status, context.recovery_port, group_recovery_allowed(state), now_ms);
}

// Reads the flag under the lock and releases it before changing the state. A failure that arrives
// after recovery was switched off or a stop was requested is dropped. Only the error's code is
// passed on, since an error's text may hold parts of a view.
void failure_report(GroupRecoveryState& state, const StopFlag& stop, const LanError& error) {
  bool allowed;
  {
    std::lock_guard lock(state.mutex);
    allowed = group_recovery_allowed(state);
  }
  if (allowed && !stop->load()) group_recovery_set_state(state, "recovering", lan_error_code_of(error));
}

// Outdated invitations are expired first, so one that has run out no longer holds back the
// recovery passes.
bool any_active_invitation(LanInvitationTable& table) {
  bool active = false;
  table.with_entries([&](InvitationEntries& entries, auto now) {
    expire_lan_invitations(entries, now);
    for (const auto& [id, e] : entries)
      if (e.phase == "pending" || e.phase == "sending" || e.phase == "accepted" || e.phase == "connecting")
        active = true;
  });
  return active;
}

// One pass's working set, all by reference, so it must not outlive the loop iteration that creates
// it. The snapshot's generation is the yardstick: once the state has moved past it, what this pass
// learned no longer applies.
struct Pass {
  LanServiceContext& ctx;
  const StopFlag& stop;
  const RecoveryClock& clock;
  const RoomSnapshot& snapshot;
  const std::string& room_id;
  const std::string& own_id;
  RecoveryLoopState& loop;

  bool current() const { return !stop->load() && group_recovery_is_current(*ctx.recovery, room_id, snapshot.generation); }

  // Holds the group operation lock from the first check to the last, so the session it stops and
  // the one it starts are not interleaved with another group operation. The caller answers any
  // failure with a cooldown for this host.
  LanStatus join(const View& host) {
    std::lock_guard group(ctx.group_operation);
    // Read again under the lock: the snapshot dates from before the probes, and the user may have
    // left or changed the group since.
    auto active = group_recovery_active_room(*ctx.recovery);
    if (!active || active->generation != snapshot.generation) return lan_fail(LanFailure::kAutoConnectDisabled);
    if (room_id_from_secret_hex(active->room.secret) != host.group || stop->load())
      return lan_fail(LanFailure::kAutoConnectDisabled);
    if (!host.invitation) return lan_fail(LanFailure::kRecoveryInvalid);
    InvitationLink link;
    LAN_TRY_ASSIGN(link, parse_invitation_link(*host.invitation));
    // The host is asked for a heartbeat while the present session still runs, so a host that is
    // gone does not cost this device its session.
    LAN_TRY(lan_recovery_exchange(reinterpret_cast<const sockaddr*>(&link.address), link.secret,
                                  active->room.local_peer, stop));
    if (!current()) return lan_fail(LanFailure::kAutoConnectDisabled);
    const std::string name = lan_sync_status_locked_copy(*ctx.lan).device_name;
    // Checked before the stop, so that without a way to join the running session is left alone.
    if (!ctx.seams->join_room) return lan_fail(LanFailure::kAutoConnectDisabled);
    LAN_TRY(lan_sync_stop_locked(ctx));
    // The callback gives the seam the same test for whether this pass still applies while it is
    // joining.
    LAN_TRY(ctx.seams->join_room(name, *host.invitation, active->room, own_id, [this] { return current(); }));
    // If the room changed or a stop came during the join, the session just started is taken down
    // again.
    if (!current()) {
      LAN_TRY(lan_sync_stop_locked(ctx));
      return lan_fail(LanFailure::kAutoConnectDisabled);
    }
    LAN_TRY(group_recovery_round(*ctx.recovery, host, false, 0, clock()));
    group_recovery_set_state(*ctx.recovery, "connected", std::nullopt);
    return {};
  }

  // Stops the present session, saves the new term, then starts hosting. The term is stored before
  // the room opens, so a host is not seen under a round its own record does not know.
  LanStatus host(std::uint64_t round) {
    std::lock_guard group(ctx.group_operation);
    auto active = group_recovery_active_room(*ctx.recovery);
    if (!active || active->generation != snapshot.generation || stop->load())
      return lan_fail(LanFailure::kAutoConnectDisabled);
    const std::string name = lan_sync_status_locked_copy(*ctx.lan).device_name;
    if (!ctx.seams->host_room) return lan_fail(LanFailure::kAutoConnectDisabled);
    LAN_TRY(lan_sync_stop_locked(ctx));
    Room room;
    {
      GroupRecoveryState& state = *ctx.recovery;
      std::lock_guard lock(state.mutex);
      // Tested again under the state's lock, because the group may have changed while the session
      // was being stopped.
      if (state.generation != snapshot.generation || !group_recovery_allowed(state))
        return lan_fail(LanFailure::kAutoConnectDisabled);
      // The term is set on a copy, which goes through the save; the room to host is then read back
      // from the state's record.
      GroupRecoveryRecord next = state.record;
      if (!next.room) return lan_fail(LanFailure::kNotRunning);
      // Rounds only go up: with round 7 stored, 7 is refused and 8 is accepted.
      if (round <= next.room->term.round) return lan_fail(LanFailure::kRecoveryInvalid);
      next.room->term = Term{round, next.device_id};
      LAN_TRY(group_recovery_save(state, next));
      room = *group_recovery_effective_room(state.record);
    }
    room.scope = active->room.scope;
    room.interval = active->room.interval;
    LAN_TRY(ctx.seams->host_room(name, room));
    // As in join, a session whose group changed meanwhile is stopped again.
    if (!current()) {
      LAN_TRY(lan_sync_stop_locked(ctx));
      return lan_fail(LanFailure::kAutoConnectDisabled);
    }
    group_recovery_publish_members(ctx);
    group_recovery_set_state(*ctx.recovery, "waiting", std::nullopt);
    return {};
  }

  // Turns the filed views into one action. It takes the group operation lock only inside the calls
  // it makes, since join and host each take it themselves.
  void decide() {
    const std::vector<View> received = recovery_fresh_views(*ctx.recovery, clock());
    const LanSyncStatus status = lan_sync_status_locked_copy(*ctx.lan);
    if (status.state == "connected") {
      // Already connected: if one of the views describes the very invitation this session uses,
      // its term is adopted and no election takes place.
      for (const View& v : received)
        if (v.term && v.invitation == status.invitation) {
          if (auto ok = group_recovery_round(*ctx.recovery, v, false, 0, clock()); !ok)
            failure_report(*ctx.recovery, stop, ok.error());
          return;
        }
    }
    // Built again instead of reusing the view from the start of the pass, because probing took
    // time and the filed answers may have changed the record.
    auto own = group_recovery_local_view(ctx, clock());
    if (!own) return failure_report(*ctx.recovery, stop, own.error());
    const RecoveryDecision d = recovery_decide(loop, *own, received, snapshot.room, own_id, clock());
    using Kind = RecoveryDecision::Kind;
    if (d.kind == Kind::kSettle) {
      // More than one peer reads as connected. Otherwise a room with at least two members or in
      // round 2 or later is waiting for them, and one with a single member in round 1 is idle.
      const std::string text = status.peers.size() > 1 ? "connected"
                               : (snapshot.room.members.size() >= 2 || snapshot.room.term.round >= 2) ? "waiting"
                                                                                                   : "idle";
      group_recovery_set_state(*ctx.recovery, text, std::nullopt);
    } else if (d.kind == Kind::kWait) {
      const bool someone = std::any_of(received.begin(), received.end(), [](const View& v) { return v.enabled; });
      group_recovery_set_state(*ctx.recovery, someone ? "recovering" : "waiting", std::nullopt);
    } else if (d.kind == Kind::kJoin) {
      auto host_view = std::find_if(received.begin(), received.end(),
                                    [&](const View& v) { return v.member.device_id == d.device_id; });
      if (host_view == received.end()) return;
      if (auto ok = join(*host_view); !ok) {
        // For the next 20,000 ms recovery_decide leaves this host out, so a later pass can try
        // another one or go on to an election.
        loop.cooldowns[d.device_id] = clock() + kCooldownMs;
        failure_report(*ctx.recovery, stop, ok.error());
      }
    } else if (auto ok = host(d.round); !ok) {
      // The cooldown falls on this device's own id, which takes it out of the election and lets
      // another member host.
      loop.cooldowns[own_id] = clock() + kCooldownMs;
      failure_report(*ctx.recovery, stop, ok.error());
    }
  }
};

}  // namespace

LanResult<View> group_recovery_local_view(LanServiceContext& context, std::int64_t now_ms) {
  std::lock_guard group(context.group_operation);
  return local_view_locked(context, now_ms);
}

RecoveryServeHooks recovery_serve_hooks(std::shared_ptr<LanServiceContext> context, RecoveryClock clock) {
  RecoveryServeHooks hooks;
  // No room means the connection is closed without a greeting. That is the case once the group was
  // left or while there is no data directory.
  hooks.room = [context]() -> std::optional<Room> {
    GroupRecoveryState& state = *context->recovery;
    std::lock_guard lock(state.mutex);
    if (state.record.left || !state.data_dir) return std::nullopt;
    return group_recovery_effective_room(state.record);
  };
  hooks.local_view = [context, clock] { return group_recovery_local_view(*context, clock()); };
  hooks.accept = [context, clock](View view, const sockaddr* source) -> LanStatus {
    LAN_TRY(group_recovery_accept_message(*context->recovery, std::move(view), source, false, 0, clock()));
    // Reached only when the view was filed; a refused one leaves the hub's member list as it was.
    group_recovery_publish_members(*context);
    return {};
  };
  return hooks;
}

// Copies the room under the state's lock and lets go of it before reading the status and calling
// the seam.
void group_recovery_publish_members(LanServiceContext& context) {
  if (!context.seams->publish_members) return;
  std::optional<Room> room;
  {
    GroupRecoveryState& state = *context.recovery;
    std::lock_guard lock(state.mutex);
    if (!state.record.left && state.data_dir) room = group_recovery_effective_room(state.record);
  }
  const LanSyncStatus status = lan_sync_status_locked_copy(*context.lan);
  if (status.state != "hosting") return;
  std::map<std::string, std::string> members;
  if (room && status.invitation) {
    // The hosted link must belong to the remembered room. If it does not, an empty map is
    // published, so members of one group are not passed to the hub of another.
    auto hosted = room_identity(*status.invitation);
    if (hosted && *hosted == room_id_from_secret_hex(room->secret))
      for (const auto& [id, member] : room->members) members.emplace(id, member.peer_id);
  }
  context.seams->publish_members(members);
}

// Each pass runs in a lambda, so a return from any of its steps ends only that pass and still
// reaches the wait below.
void lan_auto_recovery_loop(StopFlag stop, std::shared_ptr<LanServiceContext> context,
                            std::shared_ptr<DiscoveryShared> shared, std::shared_ptr<LanInvitationTable> invitations,
                            RecoveryClock clock) {
  set_thread_name("tessmark-group-recovery");
  RecoveryLoopState loop;
  LanServiceContext& ctx = *context;
  GroupRecoveryState& state = *ctx.recovery;
  while (!stop->load()) {
    const std::int64_t started = clock();
    [&] {
      auto own = group_recovery_local_view(ctx, clock());
      if (!own) {
        if (!own.error().is(LanFailure::kNotRunning)) failure_report(state, stop, own.error());
        return;
      }
      auto snapshot = group_recovery_active_room(state);
      if (!snapshot) return;
      const std::string room_id = room_id_from_secret_hex(snapshot->room.secret);
      // Cooldowns, rounds and the wait belong to one group, so a switch to another clears them.
      // The rotation is merely a position and carries on.
      if (room_id != loop.last_room) {
        loop.last_room = room_id;
        loop.cooldowns.clear();
        loop.highest_round = 0;
        loop.waiting_since.reset();
      }
      // No probing or deciding while a pairing is under way, since a join or host here would stop
      // the session that pairing may be using.
      if (any_active_invitation(*invitations)) return;
      auto map = recovery_candidates(snapshot->room, own->member.device_id, *shared, snapshot->blocked);
      if (!map) return failure_report(state, stop, map.error());
      const auto candidates = recovery_candidate_list(loop, *map, *own, snapshot->room);
      auto secret = parse_recovery_secret_hex(snapshot->room.secret);
      if (!secret) return failure_report(state, stop, secret.error());
      const auto answers = recovery_probe_peers(candidates, *own, stop, *secret);
      secure_zero(*secret);
      // Each answer is filed on its own, so a refused one does not hold back the rest. The source
      // is the address that was reached.
      for (const ProbeAnswer& answer : answers)
        if (group_recovery_accept_message(state, answer.view, reinterpret_cast<const sockaddr*>(&answer.from), false, 0,
                                          clock()))
          group_recovery_publish_members(ctx);
      // The probes may have taken seconds; a decision for a room that has since changed is
      // dropped.
      if (!group_recovery_is_current(state, room_id, snapshot->generation) || stop->load()) return;
      Pass{ctx, stop, clock, *snapshot, room_id, own->member.device_id, loop}.decide();
    }();
    // The period counts from the start of the pass: after 1,400 ms of work about 600 ms remain,
    // and a pass longer than 2,000 ms is followed by the next at once. A rejoin request ends the
    // wait within about 50 ms and is cleared by being read. It is tested last, so a wait that is
    // already over leaves it set for the following one.
    while (!stop->load() && clock() - started < kRecoveryPassMs && !ctx.lan->rejoin_now.exchange(false))
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace tessmark::lan_sync
