// One member request at the hub: locks, the stop check, dispatch by kind, and the status
// publication after membership changes. Live text updates and polls live here too.
#include <algorithm>
#include <set>

#include "lan_sync/hub/hub.h"
#include "lan_sync/device/trust.h"

namespace tessmark::lan_sync {

// Answers one request at a time against a shared HubState. hub_handle_request takes the locks,
// turns away forgotten devices and a stopped hub, and hands the request to dispatch, which picks a
// handler by the variant's type; file kinds branch off before that. After an exchange it may wait,
// with the hub lock released, until the host has stored what was logged for it. Live text runs on
// its own version counter: an update puts one shared text into each target's inbox, and a poll
// reads that inbox by version. The handlers take no lock themselves and rely on hub_mutex being
// held.
LanResult<Response> hub_live_text_update(HubState& hub, const std::string& sender, std::uint64_t revision,
                                         const std::vector<std::string>& targets, std::string text) {
  hub_expire_stale_peers(hub);
  auto from = hub.members.find(sender);
  if (from == hub.members.end()) return lan_fail(LanFailure::kSessionExpired);
  if (revision == 0 || text.size() > kHubMaxLiveText) return lan_fail(LanFailure::kInvalidData);
  // A repeated or older revision stores nothing and gets the held text back. With revision 5 held,
  // a request stamped 5 or 3 is answered with the text of revision 5, so a sender can repeat an
  // update whose answer it lost.
  if (auto held = hub.live_text_sources.find(sender);
      held != hub.live_text_sources.end() && held->second.revision >= revision) {
    Response r = hub_delivery_new(hub, sender, from->second.acked_cursor, {});
    r.live_texts.push_back(*held->second.text);
    return r;
  }
  // The set exposes duplicates by its size: targets a, a shrink from 2 to 1 and are refused, as
  // are an empty list and the sender itself.
  const std::set<std::string> distinct(targets.begin(), targets.end());
  if (distinct.empty() || distinct.size() < targets.size() || distinct.contains(sender))
    return lan_fail(LanFailure::kTransferInvalidTarget);
  for (const std::string& target : distinct)
    if (!hub.members.contains(target)) return lan_fail(LanFailure::kTransferTargetLeft);
  // Versions have to keep rising, because polls compare them with a cursor; a wrap to 0 would hide
  // later texts. The counter moves only after every check has passed, so a refused update uses up
  // no version.
  if (hub.live_text_version == std::numeric_limits<std::uint64_t>::max()) return lan_fail(LanFailure::kSessionLimit);
  auto live = std::make_shared<const LiveText>(
      LiveText{++hub.live_text_version, std::move(text), sender, from->second.name});
  hub.live_text_sources.insert_or_assign(sender, LiveTextSource{revision, live});
  // Inboxes are keyed by sender, so a newer text replaces that sender's earlier one even if the
  // target never polled for it. Members not named this time keep the older text.
  for (const std::string& target : distinct) hub.live_text_inboxes[target].insert_or_assign(sender, live);
  from->second.last_seen_ms = hub.clock();
  Response r = hub_delivery_new(hub, sender, from->second.acked_cursor, {});
  r.live_texts.push_back(*live);
  return r;
}

// Returns the texts in the member's inbox that are newer than its cursor. Nothing is removed from
// the inbox, so a poll repeated with the same cursor finds the same texts again unless their
// senders have replaced them.
LanResult<Response> lan_live_text_exchange(HubState& hub, const std::string& peer_id, std::uint64_t cursor) {
  hub_expire_stale_peers(hub);
  auto member = hub.members.find(peer_id);
  if (member == hub.members.end()) return lan_fail(LanFailure::kSessionExpired);
  // A cursor can only come from a version this hub has issued, so a higher one is refused before
  // it could be stored as taken.
  if (cursor > hub.live_text_version) return lan_fail(LanFailure::kInvalidSequence);
  member->second.last_seen_ms = hub.clock();
  // A poll names what the member already has: the texts up to its cursor were taken.
  member->second.live_text_cursor = std::max(member->second.live_text_cursor, cursor);
  Response r = hub_delivery_new(hub, peer_id, hub.change_sequence, {});
  // This is the hub-wide version, not the highest one returned. With the hub at 9, inbox texts 4
  // and 7 and a cursor of 5, the reply carries text 7 and live cursor 9.
  r.live_cursor = hub.live_text_version;
  if (auto inbox = hub.live_text_inboxes.find(peer_id); inbox != hub.live_text_inboxes.end()) {
    for (const auto& [source, text] : inbox->second)
      if (text->version > cursor) r.live_texts.push_back(*text);
    // The inbox is ordered by source, if at all, so the texts are sorted to arrive in the order
    // the hub accepted them.
    std::sort(r.live_texts.begin(), r.live_texts.end(),
              [](const LiveText& a, const LiveText& b) { return a.version < b.version; });
  }
  return r;
}

bool request_is_membership(const Request& request) {
  return std::holds_alternative<Join>(request) || std::holds_alternative<ResumeJoin>(request) ||
         std::holds_alternative<JoinApproved>(request) || std::holds_alternative<ExchangePartial>(request) ||
         std::holds_alternative<Exchange>(request) || std::holds_alternative<Transfer>(request) ||
         std::holds_alternative<Leave>(request);
}

// Only a full Exchange can answer true; an ExchangePartial answers false, as does an Exchange
// whose scope is absent.
bool request_carries_scope(const Request& request) {
  const auto* exchange = std::get_if<Exchange>(&request);
  return exchange && exchange->scope.has_value();
}

namespace {

// Lets a known device back in under its earlier peer id. The checks up to the member limit come
// before the first change to the hub, so a refusal there needs no undoing; a refused device
// binding is undone by hand.
LanResult<Response> resume_join(HubState& hub, const ResumeJoin& r) {
  if (auto ok = validate_device_name(r.name); !ok) return std::unexpected(ok.error());
  auto device = parse_peer_id(r.device_id);
  if (!device) return std::unexpected(device.error());
  if (auto peer = parse_peer_id(r.peer_id); !peer) return std::unexpected(peer.error());
  auto trusted = hub.trusted_devices.find(r.device_id);
  // The device id has to be recorded with exactly this peer id. A known device asking for another
  // member's id is refused, and so is a request for the host's id.
  if (r.peer_id == hub.host_peer_id || trusted == hub.trusted_devices.end() || trusted->second != r.peer_id)
    return lan_fail(LanFailure::kAutoConnectUntrusted);
  if (auto ok = hub_validate_known_keys(hub, r.known); !ok) return std::unexpected(ok.error());
  const bool returning = hub.members.contains(r.peer_id);
  // A returning member already has its place, so a full hub still takes it back; only a newcomer
  // is held to the limit.
  if (!returning && hub.members.size() >= hub.max_members) return lan_fail(LanFailure::kSessionLimit);
  std::optional<HubMember> replaced;
  // This is a copy, because the insertion below may overwrite the entry, and both the restored
  // cursor and the undo path need the old values.
  if (returning) replaced = hub.members.at(r.peer_id);
  const bool first_here = !hub.members_here.contains(r.peer_id);
  ++hub.join_generation;
  hub_insert_member(hub, r.peer_id, r.name);
  if (replaced) {
    // A member back before it expired (a restart) has not acknowledged what it was sent
    // last, and may not have applied it: it is served again from its acknowledged cursor,
    // with what it knew. Set before the binding's settle pass, which would drop the entries.
    HubMember& back = hub.members.at(r.peer_id);
    back.acked_cursor = replaced->acked_cursor;
    back.known_keys = replaced->known_keys;
    back.joined_generation = replaced->joined_generation;
  }
  if (auto bound = hub_bind_device(hub, *device, r.peer_id); !bound) {
    // A refused binding must not leave the member it just inserted behind.
    if (replaced)
      hub.members.insert_or_assign(r.peer_id, std::move(*replaced));
    else
      hub.members.erase(r.peer_id);
    // The mark goes only if this call was the first to set it; a member that was here before keeps
    // it.
    if (first_here) hub.members_here.erase(r.peer_id);
    return std::unexpected(bound.error());
  }
  HubMember& member = hub.members.at(r.peer_id);
  // The reported keys are added to those restored from the replaced entry, while a reported kind
  // overwrites the one the hub had. This comes before the backfill calls, so they find the
  // member's knowledge already in place.
  for (const KnownRecord& entry : r.known) {
    member.known_keys.insert(entry.key);
    hub.record_kinds.insert_or_assign(entry.key, entry.kind);
  }
  hub_backfill_member(hub, r.peer_id);
  hub_backfill_own(hub, r.peer_id, r.known);
  hub_backfill_owed(hub, r.peer_id);
  hub_note_host_owed(hub, r.peer_id);
  if (first_here) hub.host_records_again = true;
  return hub_delivery_new(hub, r.peer_id, member.acked_cursor, {});
}

// Takes the request by mutable reference because handlers move texts and changes out of it; the
// caller must not read those fields afterwards.
LanResult<Response> dispatch(HubState& hub, Request& request) {
  const auto host = [&hub](const std::string& id) { return id == hub.host_peer_id; };
  return std::visit(
      [&](auto& r) -> LanResult<Response> {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, SetSendingRule>) {
          if (host(r.peer_id) || !sync_selection_is_valid(r.selection)) return lan_fail(LanFailure::kInvalidData);
          auto m = hub.members.find(r.peer_id);
          if (m == hub.members.end()) return lan_fail(LanFailure::kSessionExpired);
          // Only the selection is set in the patch; its other fields keep their defaults.
          ScopePatch update;
          update.selection = r.selection;
          hub_apply_scope_update(hub, r.peer_id, update);
          return hub_delivery_new(hub, r.peer_id, hub.members.at(r.peer_id).acked_cursor, {});
        } else if constexpr (std::is_same_v<T, LiveTextUpdate>) {
          if (host(r.peer_id)) return lan_fail(LanFailure::kInvalidPeer);
          return hub_live_text_update(hub, r.peer_id, r.revision, r.targets, std::move(r.text));
        } else if constexpr (std::is_same_v<T, LiveTextPoll>) {
          if (host(r.peer_id)) return lan_fail(LanFailure::kInvalidPeer);
          return lan_live_text_exchange(hub, r.peer_id, r.cursor);
        } else if constexpr (std::is_same_v<T, Heartbeat>) {
          hub_expire_stale_peers(hub);
          auto m = hub.members.find(r.peer_id);
          if (m == hub.members.end()) return lan_fail(LanFailure::kSessionExpired);
          m->second.last_seen_ms = hub.clock();
          return hub_delivery_new(hub, r.peer_id, m->second.acked_cursor, {});
        } else if constexpr (std::is_same_v<T, Join>) {
          return hub_join_member(hub, r.name);
        } else if constexpr (std::is_same_v<T, ResumeJoin>) {
          return resume_join(hub, r);
        } else if constexpr (std::is_same_v<T, JoinApproved>) {
          // The approval holds only for the group it was shown with. If a member has joined or
          // left, or the host's scope has changed since then, the join is refused and has to be
          // approved again.
          if (!sync_scope_eq(r.scope, hub.host_scope) || r.members != clone_hub_peer_table(hub))
            return lan_fail(LanFailure::kPairOfferChanged);
          return hub_join_member(hub, r.name);
        } else if constexpr (std::is_same_v<T, ExchangePartial>) {
          if (host(r.peer_id)) return lan_fail(LanFailure::kInvalidPeer);
          auto m = hub.members.find(r.peer_id);
          if (m == hub.members.end()) return lan_fail(LanFailure::kSessionExpired);
          // A partial exchange must not count as a full one, so the scope and exchanged generation
          // are saved here and put back after the handler succeeds.
          const SyncScope scope = m->second.scope;
          const std::uint64_t generation = m->second.exchanged_generation;
          auto reply = hub_handle_exchange(hub, r.peer_id, r.sequence, r.cursor, std::move(r.changes), std::nullopt,
                                           std::nullopt);
          if (!reply) return reply;
          // The handler may have changed the member table, which could leave the old iterator
          // dangling, so the member is looked up again.
          m = hub.members.find(r.peer_id);
          if (m == hub.members.end()) return lan_fail(LanFailure::kSessionExpired);
          m->second.scope = scope;
          m->second.exchanged_generation = generation;
          return reply;
        } else if constexpr (std::is_same_v<T, Exchange>) {
          if (host(r.peer_id)) return lan_fail(LanFailure::kInvalidPeer);
          return hub_handle_exchange(hub, r.peer_id, r.sequence, r.cursor, std::move(r.changes), r.interval_seconds,
                                     r.scope);
        } else if constexpr (std::is_same_v<T, Leave>) {
          if (host(r.peer_id)) return lan_fail(LanFailure::kInvalidPeer);
          // Erasing an id that is not a member does nothing, so a repeated Leave gets an ordinary
          // answer. The reply uses cursor 0 because there is no member entry left to read one
          // from.
          hub.members.erase(r.peer_id);
          hub_settle_deliveries(hub);
          return hub_delivery_new(hub, r.peer_id, 0, {});
        } else if constexpr (std::is_same_v<T, Transfer>) {
          if (host(r.peer_id)) return lan_fail(LanFailure::kInvalidPeer);
          return hub_handle_transfer(hub, r.peer_id, r.targets, std::move(r.change));
        } else if constexpr (std::is_same_v<T, AutoFileReserve>) {
          if (host(r.peer_id)) return lan_fail(LanFailure::kInvalidPeer);
          return hub_auto_file_reservations(hub, r.peer_id, r.changes);
        } else if constexpr (std::is_same_v<T, AutoFileReady>) {
          if (host(r.peer_id)) return lan_fail(LanFailure::kInvalidPeer);
          return hub_accept_auto_file_ready(hub, r.peer_id, std::move(r.change));
        } else if constexpr (std::is_same_v<T, AutoFileFailed>) {
          if (host(r.peer_id)) return lan_fail(LanFailure::kInvalidPeer);
          return hub_auto_file_failed(hub, r.peer_id, r.key, r.selection_generation);
        } else {
          // Every kind without a branch above ends here, so a new request type lands in the file
          // handler unless it gets its own branch.
          return hub_handle_file_request(hub, Request(std::move(r)));
        }
      },
      request);
}

// A device the user forgot is answered so whatever it asks, which tells it it was removed.
bool request_from_removed(const HubState& hub, const Request& request) {
  return std::visit(
      [&](const auto& r) {
        // Decided at compile time for each request type: a kind without a peer_id field cannot be
        // matched to a removed peer and passes.
        if constexpr (requires { r.peer_id; })
          return hub.removed_peers.contains(r.peer_id);
        else
          return false;
      },
      request);
}

}  // namespace

// Takes no lock itself, although hub_handle_request reads the same state under hub_mutex, so the
// caller must hold that mutex. Raising sessions_begun before the notification lets requests
// waiting on the old session see the change and stop waiting.
void hub_context_next_session(HubContext& context) {
  context.hub = hub_state_next_session(context.hub);
  ++context.sessions_begun;
  context.host_applied.notify_all();
}

LanResult<Response> hub_handle_request(HubContext& context, Request request, bool scope_flag, bool membership_flag) {
  if (request_is_file_kind(request)) {
    {
      // The lock covers only the lookup and is released before the file handler runs, since that
      // one is given the whole context rather than a locked hub.
      std::lock_guard hub_lock(context.hub_mutex);
      if (request_from_removed(context.hub, request)) return lan_fail(LanFailure::kAutoConnectUntrusted);
    }
    return hub_handle_file_request_unlocked(context, std::move(request));
  }
  std::unique_lock<std::mutex> session;
  // The session lock is taken before the hub lock and kept until adopt_scope returns, so scopes
  // are adopted in the order the hub accepted them. Taking the two in the opposite order elsewhere
  // could deadlock.
  if (scope_flag) session = std::unique_lock(context.session_mutex);
  std::unique_lock hub_lock(context.hub_mutex);
  if (context.stopped.load()) return lan_fail(LanFailure::kStopped);
  HubState& hub = context.hub;
  if (request_from_removed(hub, request)) return lan_fail(LanFailure::kAutoConnectUntrusted);
  const bool exchange = std::holds_alternative<Exchange>(request) || std::holds_alternative<ExchangePartial>(request);
  const std::uint64_t logged_before = hub.change_sequence;
  auto reply = dispatch(hub, request);
  if (!reply) return reply;
  if (scope_flag) hub_refresh_host_member(hub);
  // Publishing under the hub lock keeps the member lists in the order of the changes, but the
  // callback must not try to take that lock again.
  if (membership_flag && context.publish_members) context.publish_members(clone_hub_peer_table(hub), hub.interval_seconds);
  // Copied now because the hub lock is gone by the time adopt_scope gets it.
  const SyncScope scope = hub.host_scope;
  std::uint64_t for_host = 0;
  const std::uint64_t session_began = context.sessions_begun;
  if (exchange)
    if (auto m = hub.members.find(reply->peer_id); m != hub.members.end()) {
      // The mark moves only if this request logged something. If an exchange raises the sequence
      // from 10 to 13 and then times out, a repeat that logs nothing finds the earlier mark and
      // waits for the same entry.
      if (hub.change_sequence > logged_before)
        m->second.host_store_to = hub_last_entry_for_host(hub, logged_before);
      for_host = m->second.host_store_to;
    }
  hub_lock.unlock();
  if (scope_flag && context.adopt_scope)
    if (auto adopted = context.adopt_scope(scope); !adopted) return std::unexpected(adopted.error());
  // Released before the wait, so other requests that carry a scope are not held up while the host
  // applies its round.
  if (session.owns_lock()) session.unlock();
  // Only a hub with a host's round to wait for (a bare context serves in-process callers).
  if (for_host > 0 && context.wake_host) {
    // Taken means in the host's store: a host killed now loses nothing the member counts sent.
    context.wake_host();
    hub_lock.lock();
    // The condition is tested before the first sleep, so a host that finished before the lock was
    // retaken is not missed. A new session also ends the wait as applied, since the mark belongs
    // to the hub state it replaced; the reply then goes out normally.
    const bool applied = context.host_applied.wait_for(hub_lock, kHostApplyWait, [&] {
      return context.stopped.load() || context.sessions_begun != session_began ||
             hub_host_applied_to(context.hub, for_host);
    });
    // Not taken yet: the member keeps the round and repeats it, which waits again.
    if (context.stopped.load()) return lan_fail(LanFailure::kStopped);
    if (!applied) return lan_fail(LanFailure::kTimeout);
  }
  return reply;
}

}  // namespace tessmark::lan_sync
