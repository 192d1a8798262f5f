// The discovery and device commands. Each body runs on the blocking pool, answers its bare
// SYNC_ code on failure, and otherwise the discovery status built after its locks are
// released. The rename answers null and tells the page through "lan-sync-status".
#include <future>
#include <set>
#include <thread>

#include "commands/commands.h"
#include "lan_sync/discovery/discovery.h"
#include "lan_sync/discovery/discovery_state.h"
#include "lan_sync/discovery/session_facts.h"
#include "lan_sync/hub/hub_host.h"
#include "lan_sync/recovery/group_recovery.h"
#include "lan_sync/session/session.h"
#include "support/text.h"
#include "support/thread_name.h"

namespace tessmark::lan_sync {
namespace {

using commands::CommandResult;
using commands::Invocation;

// Command bodies are wrapped by guarded and listed in the table at the end; they take their
// arguments, work under locks in an inner block and answer once it is left. Where locks nest,
// settings_mutex comes first, then runtime_mutex, then group_operation, then the narrower ones for
// peers, recovery or session. The running discovery hangs on core->runtime, and runtime_mutex
// covers starting, replacing and looking it up. Forgetting a device goes through the recovery
// record, the trust store and the live session in turn, and can also be set off by a host that
// removed this device.
CommandResult fail(const LanError& error) { return commands::error_text(error.text()); }

// Bodies that must not leak an exception: any escape is "SYNC_TASK_FAILED".
template <class F>
commands::Body guarded(F body) {
  return [body = std::move(body)](Invocation& inv) -> CommandResult {
    try {
      // An exception has already unwound the body's lock guards when the handler runs, so the
      // failure is answered with none of them held.
      return body(inv);
    } catch (...) {
      return fail(LanFailure::kTaskFailed);
    }
  };
}

CommandResult answer_status(DiscoveryCore& core) { return commands::Reply(lan_discovery_status(core)); }

std::expected<std::shared_ptr<DiscoveryCore>, Json> core_of(Invocation& inv) {
  auto state = inv.state<DiscoveryState>("state");
  if (!state) return std::unexpected(state.error());
  // The shared pointer keeps the core alive for the length of the command.
  return (*state)->core;
}

bool phase_in_progress(const std::string& phase) {
  // The phases in which an invitation is still moving. "connected" is not among them; dismiss
  // looks at that one separately, against the live session.
  return phase == "connecting" || phase == "accepted" || phase == "sending" || phase == "pending";
}

// ---- set_lan_sync_enabled, refresh_lan_discovery ----

CommandResult set_enabled(Invocation& inv) {
  TRY_ARG(core, core_of(inv));
  TRY_ARG(lan, inv.state<LanSyncState>("state"));
  TRY_ARG(enabled, inv.arg<bool>("enabled"));
  TRY_ARG(only_if_unset, inv.optional_arg<bool>("onlyIfUnset"));
  {
    // reset_identity takes these two locks in the same order. Swapping them in one place would let
    // the two commands wait for each other.
    std::lock_guard settings_lock(core->settings_mutex);
    std::lock_guard runtime_lock(core->runtime_mutex);
    if (core->shutdown_flag.load()) return fail(LanFailure::kStopped);
    const std::string data_dir = inv.app().data_dir();
    if (data_dir.empty()) return fail(LanFailure::kNetworkSaveFailed);
    bool write = true;
    // With onlyIfUnset the stored file is read first and a choice found there stands: a stored Off
    // with enabled = true writes nothing.
    if (only_if_unset.value_or(false)) {
      if (auto loaded = lan_network_settings_load(core->settings, data_dir); !loaded) return fail(loaded.error());
      write = core->settings.enabled == Setting::kUnset;
    }
    if (write)
      if (!lan_network_settings_write(core->settings, data_dir, enabled)) return fail(LanFailure::kNetworkSaveFailed);
    {
      // The old error goes before the new attempt, so a start that succeeds does not leave an
      // earlier failure in the status.
      std::lock_guard lock(core->last_error_mutex);
      core->last_error.reset();
    }
    // Decided by the settings and not by `enabled`, as the two differ when onlyIfUnset kept an
    // earlier choice.
    if (core->settings.enabled == Setting::kOn) {
      if (!core->runtime) {
        auto run = lan_discovery_start(*core, &inv.app(), lan, data_dir);
        if (!run) {
          // A failed start does not fail the command, since the setting is already saved. The text
          // is kept for the status and the command still answers.
          std::lock_guard lock(core->last_error_mutex);
          core->last_error = run.error().text();
        } else {
          // Reads the trust store through the new run, so it comes before the run is moved into
          // the core.
          discovery_identity_refresh(*core, *(*run)->context->trust);
          core->runtime = std::move(*run);
        }
      }
    } else {
      if (core->runtime) {
        auto& run = *core->runtime;
        discovery_identity_refresh(*core, *run.context->trust);
        // The flag and the cancelled invitations tell running work to end. The empty lock block
        // that follows then waits until a group operation under way has let go, and only after
        // that are the sockets stopped.
        run.stop->store(true);
        cancel_active_invitations(*run.invitations);
        { std::lock_guard wait(run.context->group_operation); }
        // The core shows no running discovery from here on, while the local pointer keeps the run
        // alive until its sockets are stopped.
        auto taken = std::move(core->runtime);
        stop_lan_discovery_sockets(*taken);
      }
      // Done even when discovery was not running, because a session can be left without it.
      if (auto stopped = lan_sync_stop_session(core->seams, *lan, &inv.app()); !stopped) return fail(stopped.error());
    }
  }
  return answer_status(*core);
}

CommandResult refresh(Invocation& inv) {
  TRY_ARG(core, core_of(inv));
  TRY_ARG(lan, inv.state<LanSyncState>("state"));
  lan_discovery_startup(*core, &inv.app(), lan, inv.app().data_dir());
  // The queued request takes over this pointer, so the promise stays valid for the worker even if
  // the wait below gives up first.
  auto reply = std::make_shared<std::promise<std::optional<std::string>>>();
  auto answer = reply->get_future();
  {
    std::lock_guard lock(core->runtime_mutex);
    // A worker that has ended would leave the request unanswered, so the command fails at once and
    // does not wait out the timeout.
    if (!core->runtime || core->runtime->worker_ended.load()) return fail(LanFailure::kDiscoveryFailed);
    std::lock_guard queue(core->runtime->refresh_mutex);
    core->runtime->refresh_requests.push_back({std::move(reply)});
  }
  // The wait happens with runtime_mutex released, so other commands can go on during these three
  // seconds at most.
  if (answer.wait_for(std::chrono::seconds(3)) != std::future_status::ready) return fail(LanFailure::kDiscoveryFailed);
  try {
    // The promise carries an optional text: a text is the refresh's own error, an empty one means
    // success.
    if (auto error = answer.get()) return commands::error_text(*error);
  } catch (const std::future_error&) {
    // A request dropped without an answer breaks its promise and ends here, with the discovery
    // code and not the general one from guarded.
    return fail(LanFailure::kDiscoveryFailed);
  }
  return answer_status(*core);
}

// ---- invite_lan_device ----

CommandResult invite(Invocation& inv) {
  TRY_ARG(core, core_of(inv));
  TRY_ARG(device_id, inv.arg<std::string>("deviceId"));
  TRY_ARG(device_name_raw, inv.arg<std::string>("deviceName"));
  TRY_ARG(scope_json, inv.arg<Json>("scope"));
  auto scope = sync_scope_from_json(scope_json);
  if (!scope) return commands::error_text(inv.invalid_args_text("scope", scope.error().text()));
  const std::string device_name = trim_unicode_white_space(device_name_raw);
  if (!validate_device_name(device_name)) return fail(LanFailure::kInvalidDeviceName);
  {
    std::lock_guard runtime_lock(core->runtime_mutex);
    if (!core->runtime) return fail(LanFailure::kDiscoveryFailed);
    RunningDiscovery& run = *core->runtime;
    auto ctx = run.context;
    // Held until the invitation thread is started, so the session check, the hosting and the offer
    // are not interleaved with another group operation.
    std::lock_guard group(ctx->group_operation);
    DiscoveredPeer target;
    {
      std::lock_guard lock(run.shared->mutex);
      auto it = run.shared->peers.find(device_id);
      if (it == run.shared->peers.end() || !it->second.online) return fail(LanFailure::kPeerUnreachable);
      if (it->second.availability != "available") return fail(LanFailure::kPairDeviceBusy);
      // Copied out so that the peer table's lock is free again before a group is hosted.
      target = it->second;
    }
    SessionFacts facts = session_facts(*ctx);
    // Only a host can invite. A device connected to another's group is refused, one already
    // hosting keeps its group, and in any other state a group is hosted first.
    if (facts.state == "connected") return fail(LanFailure::kPairHostRequired);
    if (facts.state != "hosting") {
      if (!ctx->seams->host_group) return fail(LanFailure::kPairHostRequired);
      if (auto hosted = ctx->seams->host_group(device_name, 5, *scope); !hosted) return fail(hosted.error());
    }
    HostedGroupStatus hosted = hosted_group_status(*ctx->lan, *ctx->seams);
    // Only the outcome is used: a group that cannot make an offer fails the command here, before
    // an invitation is entered.
    if (auto offer = pairing_build_offer(hosted); !offer) return fail(offer.error());
    {
      SessionStatusFacts capture;
      capture.state = hosted.state;
      capture.invitation = hosted.invitation;
      capture.device_name = hosted.device_name;
      capture.scope = hosted.scope;
      // Taken from fresh session facts, as the group may have been hosted only a few lines above
      // and `facts` is older than that.
      capture.local_peer_id = session_facts(*ctx).local_peer_id;
      capture.peer_count = hosted.peers.size();
      (void)group_recovery_capture_session(*ctx->recovery, capture, true);
    }
    // Id and name are what discovery holds for the peer, so they are checked before they enter the
    // invitation table.
    if (!parse_peer_id(target.id)) return fail(LanFailure::kInvalidPeer);
    if (!validate_device_name(target.name)) return fail(LanFailure::kInvalidDeviceName);
    auto id = random_hex_id();
    if (!id) return fail(id.error());
    // The entry exists before the thread starts, so the job can update it and
    // cancel_lan_invitation can find it by id.
    if (auto inserted = invitation_table_insert(*run.invitations, *id, target.id, target.name, "outgoing", "sending");
        !inserted)
      return fail(inserted.error());
    InviteJob job;
    job.invited_device_id = target.id;
    job.addresses = target.addresses;
    job.invitation_id = *id;
    job.inviting_device_id = run.local_device_id;
    // The same flag that set_enabled and reset_identity raise, which is how ending discovery
    // reaches this detached job.
    job.stop = run.stop;
    // This pointer and the next two own nothing. The thread's captures of `sockets`, `invitations`
    // and `ctx` keep the objects alive.
    job.connections = run.open_sockets.get();
    job.invitations = run.invitations.get();
    job.trust = ctx->trust.get();
    // Asked anew at each call, so the job sees the group as it is then and not the `hosted` copy
    // made above.
    job.group_status = [ctx] { return hosted_group_status(*ctx->lan, *ctx->seams); };
    job.admit = [ctx](const std::string& device, const std::string& peer, const std::string& room) -> LanStatus {
      // Without an admit hook the device counts as admitted.
      if (!ctx->seams->admit) return {};
      return ctx->seams->admit(device, peer, room);
    };
    job.unblock = [ctx](const std::string& device, std::uint64_t generation) {
      recovery_unblock_peer(*ctx->recovery, *ctx->trust, device, generation);
    };
    job.errors = ctx->lan->connection_errors;
    try {
      // Holds what the job points at for as long as it runs; nothing joins it.
      std::thread([job = std::move(job), ctx, invitations = run.invitations, sockets = run.open_sockets]() {
        set_thread_name("tessmark-lan-invite");
        pairing_invite_session(job);
      }).detach();
    } catch (...) {
      // The thread never started, so nothing else would move the entry on from "sending".
      invitation_set_phase(*run.invitations, *id, "failed", std::string(lan_failure_text(LanFailure::kWorkerFailed)), std::nullopt);
      return fail(LanFailure::kWorkerFailed);
    }
  }
  return answer_status(*core);
}

// ---- answer_lan_invitation, cancel_lan_invitation ----

// The sending rule the session holds now: an unreadable stored rule is a load failure.
LanResult<SelectionRule> current_sending_rule(LanSyncState& lan) {
  Json stored;
  {
    // The rule is copied under the lock and parsed after it, so the session is not held up by the
    // parsing.
    std::lock_guard lock(lan.mutex);
    stored = lan.session.sending_selection;
  }
  // Null and an empty object both mean that no rule was stored, which is not an error.
  if (stored.is_null() || (stored.is_object() && stored.empty())) return default_selection_rule();
  auto rule = selection_rule_from_json(stored);
  if (!rule) return lan_fail(LanFailure::kSendingLoadFailed);
  return *rule;
}

CommandResult answer(Invocation& inv) {
  TRY_ARG(core, core_of(inv));
  TRY_ARG(id, inv.arg<std::string>("id"));
  TRY_ARG(accept, inv.arg<bool>("accept"));
  TRY_ARG(revision, inv.arg<std::uint64_t>("revision"));
  TRY_ARG(code, inv.arg<std::string>("pairingCode"));
  TRY_ARG(local_sending, inv.optional_arg<Json>("localSending"));
  std::optional<SelectionRule> given;
  if (local_sending) {
    // Parsed before any lock is taken, so a malformed rule is answered as an argument error
    // whatever the state of discovery.
    auto rule = selection_rule_from_json(*local_sending);
    if (!rule) return commands::error_text(inv.invalid_args_text("localSending", rule.error().text()));
    given = *rule;
  }
  {
    std::lock_guard runtime_lock(core->runtime_mutex);
    if (!core->runtime) return fail(LanFailure::kDiscoveryFailed);
    RunningDiscovery& run = *core->runtime;
    // The inviting user's check of the code: the grant leaves only after it.
    std::string direction;
    // An id that is not in the table leaves `direction` empty and is handled like an incoming
    // invitation, where invitation_answer decides on it.
    run.invitations->with_entries([&](InvitationEntries& entries, auto) {
      if (auto it = entries.find(id); it != entries.end()) direction = it->second.direction;
    });
    if (direction == "outgoing") {
      // An outgoing invitation can only be confirmed here. Withdrawing it is the work of
      // cancel_lan_invitation.
      if (!accept) return fail(LanFailure::kPairExpired);
      if (auto confirmed = invitation_confirm(*run.invitations, id, code); !confirmed) return fail(confirmed.error());
    } else if (accept) {
      auto& lan = *run.context->lan;
      {
        SessionFacts facts = session_facts(*run.context);
        // A device already in a group, as host or member, cannot accept an invitation to another.
        if (facts.state == "connected" || facts.state == "hosting") return fail(LanFailure::kPairDeviceBusy);
      }
      auto rule = current_sending_rule(lan);
      if (!rule) return fail(rule.error());
      // The accepting side sends along the rule its user saw. If that was rule A and the session
      // holds B by now, or no rule was sent, the accept is refused and nothing is answered to the
      // inviter. The fingerprints are compared, not the JSON texts.
      if (!given || selection_rule_fingerprint(*given) != selection_rule_fingerprint(*rule))
        return fail(LanFailure::kLocalSendingChanged);
      if (auto answered = invitation_answer(*run.invitations, id, true, revision, code); !answered)
        return fail(answered.error());
    } else {
      // Declining needs neither the session check nor the rule, so a busy device can still say no.
      if (auto answered = invitation_answer(*run.invitations, id, false, revision, code); !answered)
        return fail(answered.error());
    }
  }
  return answer_status(*core);
}

CommandResult cancel(Invocation& inv) {
  TRY_ARG(core, core_of(inv));
  TRY_ARG(id, inv.arg<std::string>("id"));
  {
    std::lock_guard runtime_lock(core->runtime_mutex);
    if (!core->runtime) return fail(LanFailure::kDiscoveryFailed);
    std::optional<LanFailure> error;
    // The callback reports its refusal through `error`, while the returned bool tells whether the
    // table could be used at all. The two lead to different codes below.
    bool ok = core->runtime->invitations->with_entries([&](InvitationEntries& entries, auto) {
      auto it = entries.find(id);
      // The cast to void lets the lambda set the error and leave in one statement.
      if (it == entries.end()) return void(error = LanFailure::kPairExpired);
      auto& e = it->second;
      // Only the inviting side cancels; an incoming invitation is declined through
      // answer_lan_invitation.
      if (e.direction != "outgoing") return void(error = LanFailure::kInvalidPeer);
      // From "connecting" on the invitation can no longer be withdrawn.
      if (e.phase == "connecting" || e.phase == "connected") return void(error = LanFailure::kPairAlreadyAccepted);
      // An answer the far user gave, or an expiry, stays as it is.
      if (e.phase == "declined" || e.phase == "expired" || e.phase == "cancelled") return;
      e.phase = "cancelled";
      // The code goes with the phase, so a cancelled entry no longer carries one.
      e.pairing_code.reset();
    });
    if (!ok) return fail(LanFailure::kStateUnavailable);
    if (error) return fail(*error);
  }
  return answer_status(*core);
}

// ---- dismiss, forget one, forget all, forget the group ----

CommandResult dismiss(Invocation& inv) {
  TRY_ARG(core, core_of(inv));
  TRY_ARG(device_id, inv.arg<std::string>("deviceId"));
  {
    std::lock_guard runtime_lock(core->runtime_mutex);
    if (!core->runtime) return fail(LanFailure::kDiscoveryFailed);
    RunningDiscovery& run = *core->runtime;
    std::lock_guard group(run.context->group_operation);
    std::lock_guard shared(run.shared->mutex);
    // If the table cannot be read, the checks below run as though there were no invitations.
    auto views = lan_invitations_snapshot(*run.invitations).value_or(std::vector<LanInvitation>{});
    SessionFacts facts = session_facts(*run.context);
    if (!parse_peer_id(device_id)) return fail(LanFailure::kInvalidPeer);
    auto it = run.shared->peers.find(device_id);
    // A device that is not listed is no error: the command simply answers the status.
    if (it != run.shared->peers.end()) {
      const auto& p = it->second;
      // Only a device that is offline can be taken off the list.
      if (p.online) return fail(LanFailure::kDiscoveryDeviceOnline);
      for (const auto& v : views)
        if (v.device_id == device_id && phase_in_progress(v.phase)) return fail(LanFailure::kPairAlreadyPending);
      // The session matters only while there is one; in other states an old "connected" invitation
      // does not hold the entry.
      if (facts.state == "hosting" || facts.state == "connected") {
        auto in_session = [&](const std::string& peer) {
          return std::any_of(facts.peers.begin(), facts.peers.end(), [&](const LanPeer& s) { return s.id == peer; });
        };
        const std::string room = facts.invitation ? room_identity(*facts.invitation).value_or("") : std::string();
        // The announced peer id counts only together with the session's own room. A device that
        // announces a member's peer id but another room is not taken for that member here.
        if (facts.invitation && p.room == room && in_session(p.peer_id)) return fail(LanFailure::kPairDeviceBusy);
        // Second way to recognise a member: an invitation to this device that ended "connected",
        // with a peer id the session still lists.
        for (const auto& v : views)
          if (v.device_id == device_id && v.phase == "connected" && v.peer_id && in_session(*v.peer_id))
            return fail(LanFailure::kPairDeviceBusy);
      }
      // Only the discovery entry goes. Trust and the recovery record stay, unlike in
      // forget_device_locked.
      run.shared->peers.erase(it);
    }
  }
  return answer_status(*core);
}

// The peer id the remembered room knows the device under (the hub adds its binding and trust).
// Never the announced one: any host can announce a device id with another member's peer id.
std::set<std::string> device_peer_ids(RunningDiscovery& run, const std::string& device_id) {
  std::set<std::string> peers;
  auto& r = *run.context->recovery;
  std::lock_guard lock(r.mutex);
  if (r.record.room)
    if (auto it = r.record.room->members.find(device_id); it != r.record.room->members.end())
      peers.insert(it->second.peer_id);
  // A member recorded without a peer id must not lead to a match on the empty id.
  peers.erase("");
  return peers;
}

// The session's part of a forget: a hosted group stops serving the device at once, and a
// group the device hosts is left. Another host's group keeps it; only that host can drop it.
LanStatus forget_in_session(LanServiceContext& ctx, const std::string& device_id, const std::set<std::string>& peers) {
  std::shared_ptr<HubHost> hosted;
  std::optional<std::string> coordinator;
  {
    // Both facts are copied under the session's lock, which is released before hub_mutex is taken.
    // The shared pointer keeps the host alive in between.
    std::lock_guard lock(ctx.lan->mutex);
    hosted = ctx.lan->hosted;
    if (ctx.lan->session.state == "connected") coordinator = ctx.lan->session.coordinator_peer_id;
  }
  if (hosted && !hosted->is_stopping()) {
    auto hub = hosted->context();
    std::vector<PeerInfo> members;
    std::uint32_t interval = 5;
    {
      std::lock_guard lock(hub->hub_mutex);
      // Where the hub had nothing to remove, the member list is unchanged and is not published
      // again.
      if (!hub_remove_device(hub->hub, device_id, peers)) return {};
      members = clone_hub_peer_table(hub->hub);
      interval = hub->hub.interval_seconds;
    }
    // Sent from the copied table after hub_mutex is released, so publishing does not hold up the
    // hub.
    if (hub->publish_members) hub->publish_members(members, interval);
    return {};
  }
  // `coordinator` is set only while connected, so the session is stopped just when the forgotten
  // device is the one hosting it.
  if (coordinator && peers.contains(*coordinator)) return lan_sync_stop_locked(ctx);
  return {};
}

// Under r.mutex: no repair under way nor any view of the group kept.
void group_recovery_at_rest(GroupRecoveryState& r) {
  r.repair_error.reset();
  // Whoever noted the generation earlier no longer finds it equal, and can tell that the recovery
  // state has changed since.
  ++r.generation;
  r.repair_state = "idle";
  r.connected_at.reset();
  r.views.clear();
}

// Leaving the group: a device its user forgot stays out of recovery where `keep_blocked`.
LanStatus group_recovery_forget(GroupRecoveryState& r, bool keep_blocked = false) {
  std::lock_guard lock(r.mutex);
  group_recovery_at_rest(r);
  // Version, device id and the two flags carry over and `left` becomes true. The blocked list and
  // the room start out empty.
  GroupRecoveryRecord next{r.record.version, r.record.device_id, r.record.enabled, r.record.startup, true, {}, {}};
  if (keep_blocked) next.blocked = r.record.blocked;
  // Set before the save, so the group is left in memory even when the returned status reports that
  // the file could not be written.
  r.record = next;
  return group_recovery_save(r, next);
}

// Both callers hold runtime_mutex and group_operation. The device is blocked in the recovery
// record first, then dropped from the trust store, then removed from the session, and an error on
// the way ends the function with the earlier steps kept.
LanStatus forget_device_locked(RunningDiscovery& run, const std::string& device_id) {
  auto& ctx = *run.context;
  if (!parse_peer_id(device_id)) return lan_fail(LanFailure::kInvalidPeer);
  // This device's own id is refused, since blocking it would set the record against itself.
  if (device_id == ctx.trust->document().id) return lan_fail(LanFailure::kInvalidPeer);
  const std::set<std::string> peers = device_peer_ids(run, device_id);
  {
    auto& r = *ctx.recovery;
    std::lock_guard lock(r.mutex);
    ++r.generation;
    auto blocked = r.record.blocked;
    // A device already blocked is not added twice and does not count against the limit, so
    // forgetting it again works even with a full list.
    if (std::find(blocked.begin(), blocked.end(), device_id) == blocked.end()) {
      if (blocked.size() >= kMaxBlocked) return lan_fail(LanFailure::kRecoveryLimit);
      blocked.push_back(device_id);
    }
    r.record.blocked = blocked;  // in memory at once, whatever the save gives
    r.views.erase(device_id);
    LAN_TRY(group_recovery_save(r, r.record));
  }
  LAN_TRY(ctx.trust->forget(device_id));
  group_recovery_publish_members(ctx);
  return forget_in_session(ctx, device_id, peers);
}

CommandResult forget_device(Invocation& inv) {
  TRY_ARG(core, core_of(inv));
  TRY_ARG(device_id, inv.arg<std::string>("deviceId"));
  {
    std::lock_guard runtime_lock(core->runtime_mutex);
    if (!core->runtime) return fail(LanFailure::kDiscoveryFailed);
    // Taken after runtime_mutex, and both stay held for the whole call of forget_device_locked.
    std::lock_guard group(core->runtime->context->group_operation);
    if (auto forgotten = forget_device_locked(*core->runtime, device_id); !forgotten) return fail(forgotten.error());
  }
  return answer_status(*core);
}

// The host whose session this device was in refused it as a device its user forgot: this
// side forgets that host too, so neither lists the other, and the drawer says who did it.
void forget_removing_host(DiscoveryCore& core, const std::string& coordinator_peer_id) {
  // Called from the detached thread that lan_discovery_connect_forget starts, so it takes its own
  // locks and may find discovery already stopped; then there is nothing to do.
  std::lock_guard runtime_lock(core.runtime_mutex);
  if (!core.runtime) return;
  RunningDiscovery& run = *core.runtime;
  std::lock_guard group(run.context->group_operation);
  std::optional<Peer> host;
  bool in_room = false;
  {
    auto& r = *run.context->recovery;
    std::lock_guard lock(r.mutex);
    // The remembered room is searched first because its peer ids are firmer than announced ones.
    // The discovered peers are asked only if it has no match.
    if (r.record.room)
      for (const auto& [id, member] : r.record.room->members)
        if (member.peer_id == coordinator_peer_id) host = Peer{id, member.name};
    in_room = host.has_value();
  }
  if (!host) {
    std::lock_guard lock(run.shared->mutex);
    for (const auto& [id, p] : run.shared->peers)
      if (p.peer_id == coordinator_peer_id) host = Peer{id, p.name};
  }
  if (!host) return;
  // The trust store's name replaces the one found above. It has to be read now, because the forget
  // that follows drops the device from that store.
  for (const Peer& p : identity_snapshot_of(*run.context->trust).remembered)
    if (p.id == host->id) host->name = p.name;
  (void)forget_device_locked(run, host->id);
  // The group was that host's: this device leaves it, as its own "leave" would, so it neither
  // hosts the room alone beside the live host nor offers a rejoin that host refuses.
  // The ended session keeps its error for the window; only a hosting begun meanwhile is stopped.
  if (in_room) {
    (void)group_recovery_forget(*run.context->recovery, /*keep_blocked=*/true);
    if (session_facts(*run.context).state == "hosting") (void)lan_sync_stop_locked(*run.context);
  }
  std::lock_guard lock(core.unpaired_mutex);
  // One entry for each host: an older one is removed and the new one goes to the end, so a
  // repeated refusal is not listed twice.
  std::erase_if(core.unpaired_by, [&](const Peer& p) { return p.id == host->id; });
  core.unpaired_by.push_back(*host);
}

}  // namespace

LanStatus group_recovery_mark_left(GroupRecoveryState& r) {
  std::lock_guard lock(r.mutex);
  group_recovery_at_rest(r);
  // Unlike group_recovery_forget this keeps the room and the blocked list in the record and only
  // marks the group as left.
  r.record.left = true;
  GroupRecoveryRecord copy = r.record;
  return group_recovery_save(r, copy);
}

namespace {


CommandResult forget_devices(Invocation& inv) {
  TRY_ARG(core, core_of(inv));
  {
    std::lock_guard runtime_lock(core->runtime_mutex);
    if (!core->runtime) return fail(LanFailure::kDiscoveryFailed);
    auto& ctx = *core->runtime->context;
    std::lock_guard group(ctx.group_operation);
    // Saved before any trust is dropped. If this fails, the command ends with the known devices
    // still in place.
    if (auto left = group_recovery_mark_left(*ctx.recovery); !left) return fail(left.error());
    if (auto dropped = ctx.trust->forget_all(); !dropped) return fail(dropped.error());
  }
  return answer_status(*core);
}

CommandResult forget_group(Invocation& inv) {
  TRY_ARG(core, core_of(inv));
  // Copies of the shared pointers, since runtime_mutex is released below and discovery may be
  // stopped while this command goes on.
  std::shared_ptr<LanServiceContext> ctx;
  std::shared_ptr<LanInvitationTable> invitations;
  {
    std::lock_guard runtime_lock(core->runtime_mutex);
    if (!core->runtime) return fail(LanFailure::kDiscoveryFailed);
    ctx = core->runtime->context;
    invitations = core->runtime->invitations;
  }
  // This first pass does not wait for group_operation, so the record is cleared and a repair set
  // to rest even while another operation holds that lock.
  auto first = group_recovery_forget(*ctx->recovery);
  cancel_active_invitations(*invitations);
  LanStatus second, stopped;
  {
    std::lock_guard group(ctx->group_operation);
    // Repeated under group_operation, because an operation that ran in between may have recorded
    // the group again.
    second = group_recovery_forget(*ctx->recovery);
    stopped = lan_sync_stop_locked(*ctx);
  }
  // No group is left for the edits made here to meet; while it is still remembered they stay.
  if (second)
    if (auto store = inv.app().try_state<storage::StorageState>()) lan_edits_forget_all(*store);
  // All steps have run by now, so a failed save does not keep the session from being stopped. The
  // first failure in this order is the one answered.
  for (const auto* r : {&first, &second, &stopped})
    if (!*r) return fail(r->error());
  return answer_status(*core);
}

// ---- auto-repair, auto-connect ----

CommandResult set_flag(Invocation& inv, bool GroupRecoveryRecord::* flag) {
  TRY_ARG(core, core_of(inv));
  TRY_ARG(enabled, inv.arg<bool>("enabled"));
  {
    std::lock_guard runtime_lock(core->runtime_mutex);
    if (!core->runtime) return fail(LanFailure::kDiscoveryFailed);
    auto& r = *core->runtime->context->recovery;
    std::lock_guard lock(r.mutex);
    r.repair_error.reset();
    ++r.generation;
    GroupRecoveryRecord next = r.record;
    // `flag` names the member to change: `enabled` for set_lan_auto_repair, `startup` for
    // set_lan_auto_connect.
    next.*flag = enabled;
    // Off takes effect at once; on only with a saved file.
    if (!enabled) r.record.*flag = false;
    if (auto saved = group_recovery_save(r, next); !saved) return fail(saved.error());
  }
  return answer_status(*core);
}

// ---- reset_lan_device_identity ----

CommandResult reset_identity(Invocation& inv) {
  TRY_ARG(core, core_of(inv));
  TRY_ARG(lan, inv.state<LanSyncState>("state"));
  {
    std::lock_guard settings_lock(core->settings_mutex);
    std::lock_guard runtime_lock(core->runtime_mutex);
    // Holds on to the trust store after the run that used it has been taken down.
    std::shared_ptr<TrustStore> kept;
    if (core->runtime) {
      auto& run = *core->runtime;
      kept = run.context->trust;
      // The same order as in set_enabled: raise the flag, cancel, wait for the group operation,
      // then stop the sockets.
      run.stop->store(true);
      cancel_active_invitations(*run.invitations);
      { std::lock_guard wait(run.context->group_operation); }
      auto taken = std::move(core->runtime);
      stop_lan_discovery_sockets(*taken);
    }
    // The session ends before the identity changes, so it does not go on under the old id.
    if (auto stopped = lan_sync_stop_session(core->seams, *lan, &inv.app()); !stopped) return fail(stopped.error());
    const std::string data_dir = inv.app().data_dir();
    if (data_dir.empty()) return fail(LanFailure::kTrustSaveFailed);
    if (kept) {
      // A store already in use is reset in place and not replaced, so whoever shares the pointer
      // sees the new id too.
      if (auto reset = kept->reset(); !reset) return fail(reset.error());
    } else {
      auto id = random_hex_id();
      if (!id) return fail(id.error());
      DeviceIdentityFile fresh{1, *id, {}};
      // Without a store in memory a new identity is written first and then loaded, so the store
      // used from here on comes from the saved file.
      if (!write_state_file(data_dir, kIdentityFileName, ".lan-device-identity-", trust_store_serialize(fresh),
                            LanFailure::kTrustSaveFailed))
        return fail(LanFailure::kTrustSaveFailed);
      auto loaded = TrustStore::load(data_dir);
      if (!loaded) return fail(loaded.error());
      kept = std::shared_ptr<TrustStore>(std::move(*loaded));
    }
    discovery_identity_refresh(*core, *kept);
    const std::string new_id = kept->local_id_text();
    if (auto parsed = parse_peer_id(new_id); !parsed) return fail(parsed.error());
    bool enabled_flag, startup_flag;
    {
      // The user's two recovery choices outlive the reset, so they are read before the new record
      // is built.
      std::lock_guard lock(core->recovery->mutex);
      enabled_flag = core->recovery->record.enabled;
      startup_flag = core->recovery->record.startup;
    }
    // Besides those flags nothing carries over: the group is not marked as left, the blocked list
    // is empty and there is no room.
    GroupRecoveryRecord fresh{1, new_id, enabled_flag, startup_flag, false, {}, std::nullopt};
    if (auto written = group_recovery_write_file(data_dir, fresh); !written) return fail(written.error());
    // The new identity is in no group: nothing made here under the old one meets a group's state.
    if (auto store = inv.app().try_state<storage::StorageState>()) lan_edits_forget_all(*store);
    // Read back after the write, so the recovery state in memory takes over the record stored
    // under the new id.
    if (auto read = group_recovery_read_file(*core->recovery, data_dir, new_id); !read) return fail(read.error());
    std::optional<std::string> outcome;
    // The on/off setting is not touched by a reset, so discovery starts again only if it was on.
    if (core->settings.enabled == Setting::kOn) {
      if (core->shutdown_flag.load()) {
        outcome = std::string(lan_failure_text(LanFailure::kStopped));
      } else if (auto run = lan_discovery_start(*core, &inv.app(), lan, data_dir); !run) {
        outcome = run.error().text();
      } else {
        core->runtime = std::move(*run);
      }
    }
    std::lock_guard lock(core->last_error_mutex);
    // Written in every case: a successful start, or discovery switched off, clears an older error.
    core->last_error = outcome;
  }
  return answer_status(*core);
}

// ---- rename_lan_device ----

CommandResult rename(Invocation& inv) {
  TRY_ARG(lan, inv.state<LanSyncState>("state"));
  TRY_ARG(raw, inv.arg<std::string>("deviceName"));
  const std::string name = trim_unicode_white_space(raw);
  if (!validate_device_name(name)) return fail(LanFailure::kInvalidDeviceName);
  auto discovery = inv.app().try_state<DiscoveryState>();
  // Without a managed discovery state an empty set of hooks stands in, so the session can still be
  // looked at.
  const auto seams = discovery ? discovery->core->seams : std::make_shared<GroupSeams>();
  {
    const SessionFacts before = session_facts(*lan, *seams);
    // The name is fixed for as long as a session runs, so the user has to leave the group before
    // renaming.
    if (before.state == "hosting" || before.state == "connected") return fail(LanFailure::kAlreadyRunning);
  }
  const std::string data_dir = inv.app().data_dir();
  if (data_dir.empty()) return fail(LanFailure::kDeviceNameSaveFailed);
  // The file comes before the memory: a failed save leaves the old name in both the session and
  // the answers to the page.
  if (auto saved = lan_device_name_save(data_dir, name); !saved) return fail(saved.error());
  {
    std::lock_guard lock(lan->mutex);
    lan->session.device_name = name;
  }
  // The whole status, as every other "lan-sync-status" carries it: the page replaces its copy.
  emit_lan_sync_status(&inv.app(), *lan);
  return commands::Reply(Json());
}

}  // namespace

LanStatus lan_sync_stop_session(const std::shared_ptr<GroupSeams>& seams, LanSyncState& lan, app::AppContext* app) {
  // Where a stop hook is set it does the whole stop and its result is returned. The lines below
  // serve only when there is none.
  if (seams && seams->stop_session) return seams->stop_session();
  {
    std::lock_guard lock(lan.mutex);
    lan.session.state = "stopped";
    lan.session.local_peer_id.reset();
    lan.session.peers.clear();
  }
  // Sent after the lock block has ended, so the status is not built with this function still
  // holding lan.mutex.
  emit_lan_sync_status(app, lan);
  return {};
}

void lan_discovery_connect_forget(const std::shared_ptr<DiscoveryCore>& core, LanSyncState& lan) {
  // The callback is stored in the LAN state, and a strong pointer there would keep the core alive.
  // If the core is gone by the time a host refuses this device, the thread does nothing.
  std::weak_ptr<DiscoveryCore> weak = core;
  std::lock_guard lock(lan.mutex);
  // On a thread of its own: the session's threads are joined under the locks it takes.
  lan.removed_by_host = [weak](const std::string& coordinator_peer_id) {
    // The detached thread can outlive this call, so it takes its own copy of the id and not the
    // reference.
    std::thread([weak, coordinator_peer_id] {
      set_thread_name("lan-forget-host");
      if (auto held = weak.lock()) forget_removing_host(*held, coordinator_peer_id);
    }).detach();
  };
}

LanStatus lan_sync_stop_locked(LanServiceContext& context) {
  // The callers in this file hold group_operation at this point, and the function does not take it
  // itself.
  return lan_sync_stop_session(context.seams, *context.lan, context.app);
}

Result<void> register_lan_discovery_commands(commands::Dispatcher& dispatcher) {
  const std::pair<const char*, commands::Body> bodies[] = {
      {"get_lan_discovery_status", guarded([](Invocation& inv) -> CommandResult {
         TRY_ARG(core, core_of(inv));
         return answer_status(*core);
       })},
      {"set_lan_sync_enabled", guarded(set_enabled)},
      {"refresh_lan_discovery", guarded(refresh)},
      {"invite_lan_device", guarded(invite)},
      {"answer_lan_invitation", guarded(answer)},
      {"cancel_lan_invitation", guarded(cancel)},
      {"dismiss_lan_device", guarded(dismiss)},
      {"forget_lan_device", guarded(forget_device)},
      {"forget_lan_devices", guarded(forget_devices)},
      {"forget_lan_group", guarded(forget_group)},
      {"rejoin_lan_group", guarded([](Invocation& inv) -> CommandResult {
         TRY_ARG(core, core_of(inv));
         TRY_ARG(device, inv.optional_arg<Json>("deviceId"));
         std::optional<std::string> device_id;
         // A text names one device, and null or a missing value names none. Any other type is
         // answered as an argument error.
         if (device && device->is_string()) device_id = device->get<std::string>();
         else if (device && !device->is_null()) return std::unexpected(inv.invalid_args_text("deviceId", "a text"));
         if (auto ok = rejoin_lan_group(*core, device_id); !ok) return fail(ok.error());
         return answer_status(*core);
       })},
      {"set_lan_auto_repair",
       guarded([](Invocation& inv) { return set_flag(inv, &GroupRecoveryRecord::enabled); })},
      {"set_lan_auto_connect",
       guarded([](Invocation& inv) { return set_flag(inv, &GroupRecoveryRecord::startup); })},
      {"reset_lan_device_identity", guarded(reset_identity)},
      {"rename_lan_device", guarded(rename)},
  };
  // Registration stops at the first failure and returns it; the commands entered before that are
  // not taken back.
  for (const auto& [name, body] : bodies)
    if (auto r = commands::register_command(dispatcher, name, body); !r) return r;
  return {};
}

}  // namespace tessmark::lan_sync
