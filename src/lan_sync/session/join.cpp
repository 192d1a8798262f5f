// Joining a group by its link and starting the member's session: the hub's answers are
// checked, the sending rule agreed, the session data prepared (fresh or resumed), the
// status set to "connected" and the threads started. A failure after the hub admitted
// this device sends leave first, so the hub keeps no member that never started.
#include <thread>

#include "lan_sync/files/drop_files.h"
#include "lan_sync/session/transfer_service.h"
#include "lan_sync/pairing/pairing.h"
#include "lan_sync/device/sending_rule.h"
#include "lan_sync/session/session.h"
#include "lan_sync/device/trust.h"

namespace tessmark::lan_sync {

namespace {

std::atomic<std::uint64_t> g_instances{0};

bool valid_interval(std::uint32_t s) { return s == 3 || s == 5 || s == 10; }

std::vector<LanPeer> lan_peers(const std::vector<PeerInfo>& peers) {
  std::vector<LanPeer> out;
  for (const auto& p : peers) out.push_back({p.id, p.name});
  return out;
}

// The sending rule of a member that joined: the answer is the join answer again, with
// this member's rule in its scope, no events and the same cursor.
LanResult<Response> send_sending_rule(const SessionLink& link, const Response& joined, const SelectionRule& rule,
                                      const std::function<bool()>& still_wanted) {
  ExchangeOptions once = link.options();
  auto answer = lan_request_exchange(reinterpret_cast<const sockaddr*>(&link.coordinator), link.secret,
                                     SetSendingRule{link.local_peer_id, rule}, once);
  if (!answer) return answer;
  if (answer->error) return std::unexpected(*answer->error);
  SyncScope expected = joined.scope;
  expected.selection = rule;
  const Response& r = *answer;
  if (r.peer_id != link.local_peer_id || r.coordinator_peer_id != link.coordinator_peer_id ||
      !(r.scope == expected) || !r.events.empty() || !join_answer_identity_valid(r) ||
      !valid_interval(r.interval_seconds) || r.cursor != joined.cursor)
    return lan_fail(LanFailure::kInvalidResponse);
  if (still_wanted && !still_wanted()) return lan_fail(LanFailure::kPairExpired);
  return answer;
}

// A record stamped just before the session was parked may commit just after.
constexpr std::int64_t kJoinCommitSlackMs = 2'000;

// Fresh data, or the parked data of the same group, peer id and database.
LanResult<std::pair<LanSessionData, std::string>> prepare_data(LanSyncState& state, storage::StorageState& store,
                                                               const std::string& resume_key,
                                                               const std::string& device_id, bool include_existing) {
  std::shared_ptr<PausedLanSession> paused;
  {
    std::lock_guard lock(state.paused_mutex);
    paused = std::move(state.paused);
  }
  const bool same = paused && paused->resume_key == resume_key && paused->data.device_id == device_id &&
                    store.database_file() == paused->database_path && !paused->database_path.empty();
  if (same && paused->next_session_since) return lan_next_session_tables(store, paused->data, *paused->next_session_since);
  if (same) {
    if (auto ok = resume_lan_session_tables(paused->data, store); !ok) return std::unexpected(ok.error());
    return std::pair{std::move(paused->data), paused->database_path};
  }
  return create_lan_session_tables(store, device_id, std::nullopt, include_existing);
}

}  // namespace

LanResult<std::pair<LanSessionData, std::string>> lan_next_session_tables(storage::StorageState& store,
                                                                           const LanSessionData& ended,
                                                                           std::int64_t since) {
  const std::int64_t before = ended.history_before_ms;
  // A history the failover sends again whole, not yet gone: from its oldest record.
  if (before != 0 && (ended.history_again || ended.history_again_whole)) since = 0;
  // What this launch made in the group, which a failover was to send again and had not yet.
  if (ended.own_again_since) since = std::min(since, *ended.own_again_since);
  // What was made since joining goes as before.
  auto made = create_lan_session_tables(store, ended.device_id, before != 0 ? std::max(since, before) : since);
  if (made && ended.own_sent_since_ms != 0)
    made->first.own_sent_since_ms = std::min(made->first.own_sent_since_ms, ended.own_sent_since_ms);
  if (made && before != 0) {
    LanSessionData& next = made->first;
    next.history_before_ms = before;
    if (since < before && (ended.history_all_marked || since <= ended.history_next.time)) {
      next.history_next = records::LanOwnRecordMark{since, "", ""};  // from the first not taken
    } else {
      next.history_next = ended.history_next;
      next.history_all_marked = ended.history_all_marked;
    }
    next.history_whole = next.history_next;
  }
  return made;
}

std::shared_ptr<LanSessionShared> lan_session_shared_new() {
  auto shared = std::make_shared<LanSessionShared>();
  shared->instance = ++g_instances;
  return shared;
}

SessionRuntime::~SessionRuntime() {
  if (stop) stop->store(true);
  for (auto& t : threads) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
}

void lan_sync_runtime_shutdown(std::shared_ptr<SessionRuntime> runtime) {
  if (!runtime) return;
  if (runtime->stop) runtime->stop->store(true);
  std::vector<std::thread> extra;
  if (runtime->shared) {
    if (runtime->shared->stop_flag) runtime->shared->stop_flag->store(true);
    std::lock_guard lock(runtime->shared->handles_mutex);
    extra.swap(runtime->shared->worker_handles);
  }
  for (auto& t : extra)
    if (t.joinable()) t.get_id() == std::this_thread::get_id() ? t.detach() : t.join();
  runtime.reset();  // joins the session's own threads
}

bool join_answer_identity_valid(const Response& r) {
  auto listed = [&](const std::string& id) {
    return std::any_of(r.peers.begin(), r.peers.end(), [&](const PeerInfo& p) { return p.id == id; });
  };
  return !r.peer_id.empty() && !r.coordinator_peer_id.empty() && r.peer_id != r.coordinator_peer_id &&
         !r.peers.empty() && listed(r.peer_id) && listed(r.coordinator_peer_id);
}

bool join_group_differs_from_offer(const std::string& local_peer_id, const Response& answer, const Offer& offer) {
  if (!(sync_scope_without_selection(answer.scope) == sync_scope_without_selection(offer.scope))) return true;
  std::vector<PeerInfo> others;
  for (const auto& p : answer.peers)
    if (p.id != local_peer_id) others.push_back(p);
  return others != offer.members;
}

LanResult<LanSyncStatus> lan_sync_join_group(app::AppContext* app, const std::shared_ptr<LanSyncState>& state,
                                             const std::shared_ptr<storage::StorageState>& store,
                                             const std::string& device_name, const std::string& invitation,
                                             JoinOptions options) {
  if (auto ok = validate_device_name(device_name); !ok) return std::unexpected(ok.error());
  auto link_parts = parse_invitation_link(invitation);
  if (!link_parts) return std::unexpected(link_parts.error());
  if (!store) return lan_fail(LanFailure::kStorageUnavailable);
  if (!options.session_store) return lan_fail(LanFailure::kWorkerFailed);
  std::lock_guard control(state->operation_mutex);

  const LanSyncStatus before = lan_sync_status_locked_copy(*state);
  if (before.state == "connected" || before.state == "hosting") return lan_fail(LanFailure::kAlreadyRunning);
  std::shared_ptr<SessionRuntime> old;
  {
    std::lock_guard lock(state->mutex);
    old = std::move(state->runtime);
  }
  lan_sync_runtime_shutdown(std::move(old));
  lan_drops_discard_all(*state);  // a new session: drops of an earlier one are stale
  if (options.still_wanted && !options.still_wanted()) return lan_fail(LanFailure::kPairExpired);
  auto room = room_identity(invitation);
  if (!room) return std::unexpected(room.error());

  SessionLink link;
  std::memcpy(&link.coordinator, &link_parts->address, sizeof link.coordinator);
  link.secret = link_parts->secret;
  link.stop = std::make_shared<std::atomic<bool>>(false);

  Request request = Join{device_name};
  if (options.resume) {
    const auto& [remembered, device_id] = *options.resume;
    if (room_id_from_secret_hex(remembered.secret) != *room) return lan_fail(LanFailure::kAuthFailed);
    std::vector<KnownRecord> known;
    {
      std::lock_guard lock(state->paused_mutex);
      if (state->paused && state->paused->resume_key == *room &&
          state->paused->data.device_id == remembered.local_peer &&
          state->paused->database_path == store->database_file() && !state->paused->next_session_since)
        known = lan_session_known_records(state->paused->data);
    }
    request = ResumeJoin{device_name, device_id, remembered.local_peer, std::move(known)};
  } else if (options.offer) {
    request = JoinApproved{device_name, options.offer->scope, options.offer->members};
  }

  ExchangeOptions exchange_options;
  auto joined = lan_request_exchange(reinterpret_cast<const sockaddr*>(&link.coordinator), link.secret, request,
                                     exchange_options);
  // The parked session's keys do not fit the host's session (it reached its key limit while
  // this device was away, or its next one holds records of its own by now): this device comes
  // back as into the next session, sending again what the group has not had from it.
  if (auto* resume = std::get_if<ResumeJoin>(&request);
      resume && !resume->known.empty() && joined && joined->error && joined->error->is(LanFailure::kSessionLimit)) {
    {
      std::lock_guard lock(state->paused_mutex);
      if (state->paused && state->paused->resume_key == *room && !state->paused->next_session_since) {
        const LanSessionData& ended = state->paused->data;
        std::int64_t since = lan_resend_since(*store, ended.device_id).value_or(now_unix_ms() - kJoinCommitSlackMs);
        // A history slice the coordinator did not take whole goes again from its start.
        if (ended.history_before_ms != 0 && ended.history_whole != ended.history_next)
          since = std::min(since, ended.history_whole.time);
        state->paused->next_session_since = since;
      }
    }
    resume->known.clear();
    joined = lan_request_exchange(reinterpret_cast<const sockaddr*>(&link.coordinator), link.secret, request,
                                  exchange_options);
  }
  if (!joined) return lan_fail(lan_stage_error(LanFailure::kJoinConnectFailed, joined.error()));
  if (joined->error) return std::unexpected(*joined->error);
  if (!join_answer_identity_valid(*joined) || !valid_interval(joined->interval_seconds) ||
      (options.resume && joined->peer_id != options.resume->first.local_peer))
    return lan_fail(LanFailure::kInvalidResponse);
  link.local_peer_id = joined->peer_id;
  link.coordinator_peer_id = joined->coordinator_peer_id;
  // Another host than before (a failover): the old hub may have died before relaying all it
  // took of this device's records and edits to the others, and nobody can name what is
  // missing. The store side stays: the edits of the rounds it took last go out again as edits,
  // and the device sends its records again whole (after each collection's edits): a history
  // from its oldest record, a slice a round; without one, what this launch made in the group.
  // A store holding one of them takes it as the copy it has, and the progress never goes back.
  // Coming back into the host's next session (the key limit) starts a new store side anyway,
  // and a history then goes from its oldest record there.
  if (options.resume) {
    std::lock_guard lock(state->paused_mutex);
    if (auto& paused = state->paused; paused && paused->resume_key == *room && !paused->coordinator_peer_id.empty() &&
                                      paused->coordinator_peer_id != link.coordinator_peer_id) {
      if (paused->next_session_since) {
        if (paused->data.history_before_ms != 0) paused->next_session_since = 0;
        else if (paused->data.own_sent_since_ms != 0)
          paused->next_session_since = std::min(*paused->next_session_since, paused->data.own_sent_since_ms);
      } else {
        paused->data.delivered_again = true;
        if (paused->data.history_before_ms != 0)
          paused->data.history_again = true;
        else if (paused->data.own_sent_since_ms != 0)
          paused->data.own_again_since = paused->data.own_sent_since_ms;
      }
    }
  }

  auto leave_with = [&](LanError error) -> LanResult<LanSyncStatus> {
    (void)lan_request_exchange(reinterpret_cast<const sockaddr*>(&link.coordinator), link.secret,
                               Leave{link.local_peer_id}, exchange_options);
    return std::unexpected(std::move(error));
  };
  if (options.still_wanted && !options.still_wanted()) return leave_with(LanFailure::kPairExpired);
  if (options.offer && join_group_differs_from_offer(link.local_peer_id, *joined, *options.offer))
    return leave_with(LanFailure::kPairOfferChanged);
  SelectionRule rule = default_selection_rule();
  if (!before.scope.is_null())
    if (auto s = sync_scope_from_json(before.scope)) rule = s->selection;
  auto agreed = send_sending_rule(link, *joined, rule, options.still_wanted);
  if (!agreed) return leave_with(agreed.error());
  auto data = prepare_data(*state, *store, *room, link.local_peer_id, rule.include_existing);
  if (!data) return leave_with(data.error());
  if (auto ok = lan_session_check_store(*store, data->second); !ok) return std::unexpected(ok.error());
  if (auto ok = options.session_store->begin_session(data->first); !ok) return leave_with(ok.error());

  auto shared = lan_session_shared_new();
  shared->stop_flag = std::make_shared<std::atomic<bool>>(false);
  shared->store = store;
  shared->database_path = data->second;
  auto [sender, receiver] = make_channel<SessionEvent>();
  shared->commands = sender;

  auto runtime = std::make_shared<SessionRuntime>();
  runtime->stop = link.stop;
  runtime->link = link;
  runtime->sync_now = std::make_shared<std::atomic<bool>>(false);
  runtime->shared = shared;
  state->local_changes_pending.store(false);
  lan_sync_status_update(app, *state, [&](LanSession& s) {
    s.state = "connected";
    s.last_sync_at = now_unix_ms();
    s.device_name = device_name;
    s.scope = sync_scope_json(agreed->scope);
    s.peers = lan_peers(agreed->peers);
    state->invitation = invitation;  // under the state's lock, as the change runs
    s.interval_seconds = agreed->interval_seconds;
    s.local_peer_id = link.local_peer_id;
    s.coordinator_peer_id = link.coordinator_peer_id;
    s.error.reset();
    s.host_lost = false;
    s.sent_changes = 0;
    s.received_changes = 0;
    s.file_warnings.clear();
    s.selection_report.reset();
    // A session that carries on the group's last one carries on its history too.
    if (data->first.history_before_ms == 0 || data->first.history_new) s.history = {};
  });

  if (!options.extra_threads && app) options.extra_threads = lan_member_live_text_parts(app, state);
  if (options.extra_threads)
    for (auto& t : options.extra_threads(link, shared)) runtime->threads.push_back(std::move(t));
  runtime->threads.emplace_back(lan_heartbeat_loop, link);
  runtime->threads.emplace_back(lan_host_watch_loop, app, std::weak_ptr<LanSyncState>(state), link);
  WorkerContext context;
  context.commands = std::move(receiver);
  context.app = app;
  context.state = state;
  context.link = link;
  context.data = std::move(data->first);
  context.database_path = data->second;
  context.resume_key = *room;
  context.sync_now = runtime->sync_now;
  // Back in the group: what the hub kept for this member comes with the first round, at once.
  if (options.resume) runtime->sync_now->store(true);
  context.shared = shared;
  context.initial_cursor = joined->cursor;
  context.session_store = std::move(options.session_store);
  if (auto data_dir = store->data_dir())
    lan_wire_member_files(*context.session_store, shared, state, link.local_peer_id, *data_dir);
  context.send_outgoing = lan_member_outgoing_sender(state, link.local_peer_id);
  context.on_cleanup = std::move(options.on_cleanup);
  runtime->threads.emplace_back(lan_session_worker_loop, std::move(context));
  {
    std::lock_guard lock(state->mutex);
    old = std::move(state->runtime);
    state->runtime = runtime;
    state->incoming_files = lan_incoming_files_reader(shared);
  }
  lan_sync_runtime_shutdown(std::move(old));
  return lan_sync_status_locked_copy(*state);
}

void lan_sync_stop_session(app::AppContext* app, const std::shared_ptr<LanSyncState>& state) {
  std::lock_guard control(state->operation_mutex);
  std::shared_ptr<SessionRuntime> runtime;
  {
    std::lock_guard lock(state->mutex);
    runtime = std::move(state->runtime);
  }
  lan_sync_runtime_shutdown(std::move(runtime));
  lan_drops_discard_all(*state);
  lan_sync_status_update(app, *state, [&](LanSession& s) {
    s.state = "stopped";
    s.peers.clear();
    s.coordinator_peer_id.reset();
    state->invitation.reset();
  });
}

}  // namespace tessmark::lan_sync
