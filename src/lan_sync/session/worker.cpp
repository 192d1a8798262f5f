// The member's session threads: the worker (rounds with the coordinator, commands, the
// teardown that parks the session data and sends leave) and the heartbeat.
//
//   waiting --(command / sync-now / interval)--> round --ok--> waiting
//      |                                           |--link lost--> waiting (the unsent rest kept)
//      |                                           \--failed--> hand-off --> teardown
//      \--(stop flag)--> teardown --> thread ends
//
// A round that fails because the coordinator is out of reach for a moment (no route, no
// answer, a cut connection) does not end the session: its unsent requests are kept and sent
// again, with the same sequence numbers, until the coordinator would have dropped this
// member (three intervals and 15 s without an answer). A coordinator whose machine refuses
// the connection is gone, and ends the session at once as before.
#include <cstdio>
#include <deque>
#include <optional>
#include <thread>

#include "lan_sync/device/sending_rule.h"
#include "lan_sync/session/session.h"
#include "lan_sync/wire/failure_code.h"
#include "support/thread_name.h"

namespace tessmark::lan_sync {

namespace {

using namespace std::chrono_literals;

const std::string kStorageChanged = "数据格式错误：SYNC_STORAGE_CHANGED";
const std::string kStorageFull = "SYNC_STORAGE_FULL";

// While received changes are applied on this thread (the record change signal runs on the
// writer's thread, so it can tell these writes from the user's).
thread_local bool t_applying = false;

SyncScope scope_of(const LanSyncStatus& status) {
  if (status.scope.is_null()) return default_sync_scope();
  return sync_scope_from_json(status.scope).value_or(default_sync_scope());
}

bool valid_interval(std::uint32_t s) { return s == 3 || s == 5 || s == 10; }

// One change batch of a round, numbered when the round was collected: a batch sent again
// keeps its number, so a coordinator that took it already answers it once more.
struct PendingBatch {
  std::uint64_t sequence = 0;
  std::vector<SyncChange> changes;
  bool last = false;
  std::optional<ScopeChange> command;
  // The scope command waiting for this batch: answered once the coordinator took it.
  std::optional<Sender<LanStatus>> reply;
};

// What a round still has to send after the collection.
struct PendingRound {
  std::deque<std::vector<SyncChange>> reserves;
  std::deque<PendingBatch> batches;
  std::vector<FileItem> files;
};

struct Loop {
  SteadyClock::time_point last_round = SteadyClock::now();
  std::uint64_t cursor = 0;
  std::uint64_t sequence = 0;
  std::optional<PendingRound> pending;
  // The last answer of the coordinator, and when a round kept for later is tried again.
  SteadyClock::time_point last_heard = SteadyClock::now();
  SteadyClock::time_point retry_at = SteadyClock::now();
  bool link_lost = false;  // the last failure may pass: the coordinator was out of reach
  bool deferred = false;   // the last answer's changes wait for this device's newer ones
  bool busy = false;       // the last answer brought changes: more are likely on their way
  bool storage_full = false;  // the last round found the data folder full
  std::uint64_t collected_generation = 0;  // the store's commits when the round was collected
  std::int64_t collected_at_ms = 0;        // wall clock when the round still to send was collected
  // The round still to send carries the own records sent again whole (own_again_since).
  bool own_again_marked = false;
};

// A record stamped just before a collection may commit just after it.
constexpr std::int64_t kCommitSlackMs = 2'000;

// The coordinator is there and says this member is not in its session (it started its next
// one at the key limit) or cannot take more records in this one: the next session here starts
// fresh. Answered within two intervals of the last answer, it cannot be an expiry.
bool coordinator_renewed(LanFailure code, const Loop& loop, const SessionLink& link, std::uint64_t interval_seconds) {
  if (code != LanFailure::kSessionLimit && code != LanFailure::kSessionExpired) return false;
  // The heartbeat counts too: a round applying a large answer hears nothing for long.
  const SteadyClock::time_point beat{SteadyClock::duration(link.heartbeat_answered->load())};
  return SteadyClock::now() - std::max(loop.last_heard, beat) < std::chrono::seconds(2 * interval_seconds + 5);
}

// From when the next session sends this device's records again: the round that did not go
// through and everything made after it. Its batches the coordinator took go again too.
std::optional<std::int64_t> next_session_since(const Loop& loop) {
  if (loop.collected_at_ms == 0) return std::nullopt;  // nothing collected: the stored mark decides
  if (!loop.pending) return loop.collected_at_ms - kCommitSlackMs;
  std::int64_t since = loop.collected_at_ms - kCommitSlackMs;
  for (const PendingBatch& batch : loop.pending->batches)
    for (const SyncChange& change : batch.changes)
      if (change.created && change.timestamp) since = std::min(since, *change.timestamp);
  return since;
}

// The coordinator's machine answered and refused: nobody serves the group there any more.
// Every other transport failure (no route, no answer, a cut connection) may pass.
bool link_failure_may_pass(const LanError& e, ExchangeFailure failure) {
  if (failure == ExchangeFailure::kRefused) return false;
  return lan_failure_is_transient(e.code);
}

// How long the coordinator keeps a silent member: three intervals and 15 s.
std::chrono::seconds member_expiry(std::uint64_t interval_seconds) {
  return std::chrono::seconds(3 * static_cast<std::int64_t>(interval_seconds) + 15);
}

const sockaddr* address(const SessionLink& link) { return reinterpret_cast<const sockaddr*>(&link.coordinator); }

LanResult<Response> send_to_coordinator(const SessionLink& link, const Request& request,
                                        ExchangeFailure* failure = nullptr) {
  ExchangeOptions options = link.options();
  options.failure = failure;
  return lan_request_exchange(address(link), link.secret, request, options);
}

bool stopped(const SessionLink& link) { return link.stop && link.stop->load(); }

// The coordinator's answer to a round: any check that fails ends the round.
LanStatus check_answer(const LanResult<Response>& answer, const SessionLink& link, std::uint64_t cursor) {
  if (!answer) return std::unexpected(answer.error());
  if (answer->error) return std::unexpected(*answer->error);
  const Response& r = *answer;
  auto listed = [&](const std::string& id) {
    return std::any_of(r.peers.begin(), r.peers.end(), [&](const PeerInfo& p) { return p.id == id; });
  };
  const bool ok = r.peer_id == link.local_peer_id && r.coordinator_peer_id == link.coordinator_peer_id &&
                  !r.peer_id.empty() && !r.coordinator_peer_id.empty() && r.peer_id != r.coordinator_peer_id &&
                  listed(r.peer_id) && listed(r.coordinator_peer_id) && valid_interval(r.interval_seconds) &&
                  r.cursor >= cursor;
  if (!ok) return lan_fail(LanFailure::kInvalidResponse);
  return {};
}

LanStatus unreachable(Loop& loop, const LanError& error, ExchangeFailure failure) {
  loop.link_lost = link_failure_may_pass(error, failure);
  return std::unexpected(error);
}

// Collects the local changes and numbers the round's batches; nothing is sent yet. Behind
// a round kept from a lost link, what was changed here since goes after it (when there is
// anything), so an edit made while the link was down is on its way before the answer that
// brings the others' edits is applied.
LanStatus collect_round(WorkerContext& c, Loop& loop, const std::optional<ScopeChange>& command,
                        std::optional<Sender<LanStatus>>& reply) {
  const LanSyncStatus status = lan_sync_status_locked_copy(*c.state);
  const SyncScope current = scope_of(status);
  SyncScope collection = current;
  if (command) collection = sync_scope_common(current, scope_patch_apply(current, command->patch));

  if (auto ok = lan_session_check_store(*c.shared->store, c.database_path); !ok) return ok;
  if (!loop.pending) loop.collected_at_ms = now_unix_ms();
  // After a failover a history goes again from its oldest record, its slices whole.
  if (std::exchange(c.data.history_again, false)) {
    lan_history_again(c.data);
    c.data.history_again_whole = true;
  }
  LanHistoryProgress progress = status.history;
  const bool first_of_history = c.data.history_before_ms != 0 && !c.data.history_counted;
  if (auto ok = lan_history_begin(*c.shared->store, c.data, progress); !ok) return ok;
  LanResult<std::uint64_t> marked = 0;
  if (!c.data.history_again_whole) marked = lan_history_mark_next(*c.shared->store, c.data);
  if (!marked) return std::unexpected(marked.error());
  // Marked inside the collection, after its edits; kept until a round that carries it is taken.
  WholeAgain again{loop.own_again_marked ? std::nullopt : c.data.own_again_since, c.data.history_again_whole};
  auto collected = collect_local_sync_changes_tx(c.data, *c.shared->store, collection.selection, *c.session_store, again);
  if (!collected) return lan_fail(lan_bookkeeping_failure(collected.error()));
  if (again.since_ms) loop.own_again_marked = true;
  *marked += collected->history_marked;
  if (!lan_history_more(c.data)) c.data.history_again_whole = false;
  lan_history_collected(c.data, *collected, *marked, progress);
  if (first_of_history || *marked > 0)
    lan_sync_status_update(c.app, *c.state, [&](LanSession& s) { s.history = progress; });
  // Every commit of the store raises it: a change after this collection shows against it.
  loop.collected_generation = c.shared->store->write_generation.load();

  const bool behind = loop.pending.has_value();
  if (behind && collected->changes.empty() && collected->files.empty() && !command) return {};
  PendingRound round;
  for (std::size_t i = 0; i < collected->files.size(); i += kBatchChanges) {
    std::vector<SyncChange> reserve;
    for (std::size_t j = i; j < std::min(collected->files.size(), i + kBatchChanges); ++j)
      reserve.push_back(collected->files[j].change);
    round.reserves.push_back(std::move(reserve));
  }
  auto batches =
      chunk_sync_changes(std::move(collected->changes), exchange_batch_limit(c.link.local_peer_id, command));
  if (!batches) return std::unexpected(batches.error());
  for (std::size_t b = 0; b < batches->size(); ++b) {
    PendingBatch batch{++loop.sequence, std::move((*batches)[b]), b + 1 == batches->size(), std::nullopt};
    if (batch.last) {
      batch.command = command;
      batch.reply = std::move(reply);
      reply.reset();
    }
    round.batches.push_back(std::move(batch));
  }
  round.files = std::move(collected->files);
  if (!behind) {
    loop.pending = std::move(round);
    return {};
  }
  PendingRound& kept = *loop.pending;
  for (auto& r : round.reserves) kept.reserves.push_back(std::move(r));
  for (auto& b : round.batches) kept.batches.push_back(std::move(b));
  for (auto& f : round.files) kept.files.push_back(std::move(f));
  return {};
}

// Sends what the round still holds, in order; each part leaves the round once answered.
LanStatus send_round(WorkerContext& c, Loop& loop) {
  PendingRound& round = *loop.pending;
  while (!round.reserves.empty()) {
    ExchangeFailure failure = ExchangeFailure::kNone;
    auto answer = send_to_coordinator(c.link, AutoFileReserve{c.link.local_peer_id, round.reserves.front()}, &failure);
    if (!answer) return unreachable(loop, answer.error(), failure);
    if (answer->error) return std::unexpected(*answer->error);
    round.reserves.pop_front();
  }
  while (!round.batches.empty()) {
    // Only before a batch goes out: one the coordinator answered is taken and noted as
    // delivered, else the next session would send it again after later edits of others.
    if (stopped(c.link)) return lan_fail(LanFailure::kStopped);
    const PendingBatch& batch = round.batches.front();
    const std::uint64_t sent = batch.changes.size();
    const std::uint64_t history = lan_history_count(c.data, batch.changes);
    Request request;
    if (!batch.last) {
      request = ExchangePartial{c.link.local_peer_id, batch.sequence, loop.cursor, batch.changes};
    } else {
      Exchange last{c.link.local_peer_id, batch.sequence, loop.cursor, batch.changes, std::nullopt, std::nullopt};
      if (batch.command) {
        last.interval_seconds = batch.command->interval_seconds;
        last.scope = batch.command->patch;
      }
      request = std::move(last);
    }
    ExchangeFailure failure = ExchangeFailure::kNone;
    auto answer = send_to_coordinator(c.link, request, &failure);
    if (!answer) return unreachable(loop, answer.error(), failure);
    if (answer->error && answer->error->is(LanFailure::kTimeout)) {
      // The coordinator holds the batch but the host's store has not taken it yet: the round
      // stays and goes again (the same sequence), answered once the host's store has it.
      // An answer all the same: the host is not lost.
      loop.last_heard = SteadyClock::now();
      loop.link_lost = true;
      lan_sync_status_update(c.app, *c.state, [](LanSession& s) {
        s.last_sync_at = now_unix_ms();
        s.host_lost = false;
      });
      return std::unexpected(*answer->error);
    }
    if (auto ok = check_answer(answer, c.link, loop.cursor); !ok) return ok;
    loop.last_heard = SteadyClock::now();
    // Logged now: what the coordinator holds at or below this cursor is older than it.
    session_note_sent_changes(c.data, batch.changes, answer->cursor);
    std::optional<Sender<LanStatus>> reply = std::move(round.batches.front().reply);
    round.batches.pop_front();
    const auto fail = [&](const LanError& e) -> LanStatus {
      if (reply) reply->send(std::unexpected(e));
      return std::unexpected(e);
    };
    // A change made here after the round was collected goes out before the others' changes
    // in this answer are applied: applied first, they would meet it as a conflict (decided
    // by the peer ids) and could undo the newer edit; sent first, the coordinator's order
    // decides, as for every other pair of edits. Once in a row, so that steady local writes
    // cannot hold the others' changes back.
    loop.busy = !answer->events.empty();
    const bool defer = round.batches.empty() && !answer->events.empty() && !loop.deferred &&
                       c.shared->store->write_generation.load() != loop.collected_generation;
    loop.deferred = defer;
    auto events = session_filter_delivered_events(*c.shared, defer ? std::vector<SyncEvent>{} : answer->events,
                                                  answer->scope, answer->peers, *c.session_store);
    if (!events) return fail(events.error());
    const auto started = SteadyClock::now();
    LanResult<std::uint64_t> applied;
    {
      // The round's batches still to go carry newer edits made here: the coordinator logs them
      // after everything in this answer, so for those parts the answer's changes are already
      // superseded, as they will be on every other device.
      std::optional<decltype(c.data.sent_parts)> sent_before;
      if (!round.batches.empty() && !events->empty()) {
        std::vector<SyncChange> later;
        for (const PendingBatch& b : round.batches) later.insert(later.end(), b.changes.begin(), b.changes.end());
        sent_before = session_note_changes_still_to_send(c.data, later);
      }
      LanSyncApplyScope applying;
      applied = lan_handle_received_transfer(c.data, *c.shared->store, c.database_path, *events, answer->scope, c.app,
                                             *c.session_store);
      if (sent_before) c.data.sent_parts = std::move(*sent_before);
    }
    if (c.on_cleanup) c.on_cleanup(SteadyClock::now() - started);
    if (!applied) return fail(applied.error());
    if (!defer) {
      loop.cursor = answer->cursor;
      session_forget_sent_changes(c.data, loop.cursor);
    }  // else served again from here next round
    if (auto ok = lan_session_check_store(*c.shared->store, c.database_path); !ok) return fail(ok.error());
    if (auto ok = session_reset_mark_intents_tx(c.data, *c.shared->store, answer->scope.selection); !ok)
      return fail(lan_bookkeeping_failure(ok.error()));
    const Json scope = sync_scope_json(answer->scope);
    const std::uint64_t history_fresh = lan_history_fresh(c.data, history);
    lan_sync_status_update(c.app, *c.state, [&](LanSession& s) {
      s.interval_seconds = answer->interval_seconds;
      s.scope = scope;
      s.file_warnings = c.data.file_warnings;
      s.selection_report = c.data.selection.summary;
      s.peers.clear();
      for (const auto& p : answer->peers) s.peers.push_back({p.id, p.name});
      s.last_sync_at = now_unix_ms();
      s.host_lost = false;
      s.sent_changes += sent;
      s.received_changes += *applied;
      lan_history_taken(s.history, history_fresh);
    });
    if (reply) reply->send(LanStatus());
    if (defer && c.sync_now) c.sync_now->store(true);
  }
  std::vector<FileItem> files = std::move(round.files);
  loop.pending.reset();
  lan_resend_note_delivered(*c.shared->store, c.data, loop.collected_at_ms);
  c.session_store->collection_delivered();
  c.data.history_whole = c.data.history_next;
  LanStatus queued = queue_outgoing_files(*c.shared, std::move(files), c.send_outgoing);
  if (std::exchange(loop.own_again_marked, false)) c.data.own_again_since.reset();
  return queued;
}

// A round kept from a lost link goes out first, then the round asked for now. A scope
// command's reply goes with its batch.
LanStatus run_round(WorkerContext& c, Loop& loop, const std::optional<ScopeChange>& command,
                    std::optional<Sender<LanStatus>>& reply) {
  loop.link_lost = false;
  if (auto ok = collect_round(c, loop, command, reply); !ok) return ok;
  return send_round(c, loop);
}

// The commands still waiting in a round that will not be sent any more.
void answer_kept_commands(Loop& loop, const LanError& error) {
  if (!loop.pending) return;
  for (auto& batch : loop.pending->batches)
    if (batch.reply) {
      batch.reply->send(std::unexpected(error));
      batch.reply.reset();
    }
}

LanResult<std::uint64_t> ready_file_step(WorkerContext& c, const std::string& key) {
  const LanSyncStatus status = lan_sync_status_locked_copy(*c.state);
  auto count = session_process_inbound_queue(*c.shared, key, c.data, c.app, scope_of(status), *c.session_store);
  if (!count) return count;
  lan_sync_status_update(c.app, *c.state, [&](LanSession& s) {
    s.received_changes += *count;
    s.last_sync_at = now_unix_ms();
    s.host_lost = false;
  });
  return count;
}

// A file request: the coordinator's file reply, or the failure.
LanResult<FileReply> lan_file_request(const SessionLink& link, const Request& request) {
  auto answer = send_to_coordinator(link, request);
  if (!answer) return std::unexpected(answer.error());
  if (answer->error) return std::unexpected(*answer->error);
  if (!answer->file_reply) return lan_fail(LanFailure::kInvalidResponse);
  return *answer->file_reply;
}

LanResult<std::vector<std::uint8_t>> read_staged_file_chunk(const std::string& path, std::uint64_t offset,
                                                            std::size_t length) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return lan_fail(LanFailure::kFileUnavailable);
  std::vector<std::uint8_t> out(length);
  const bool ok = ::fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0 &&
                  std::fread(out.data(), 1, length, f) == length;
  std::fclose(f);
  if (!ok) return lan_fail(LanFailure::kFileChanged);
  return out;
}

void set_transfer(LanSessionShared& shared, const std::string& id, const std::function<void(TransferEntry&)>& change) {
  std::lock_guard lock(shared.transfers_mutex);
  change(shared.transfers[id]);
}

// A transfer job: the file (when there is one) goes up to the coordinator from the offset
// it answers, then the change goes to the chosen devices. A failed job is only replied.
LanStatus run_file_job(WorkerContext& c, const FileJob& job) {
  if (auto ok = lan_session_check_store(*c.shared->store, c.database_path); !ok) return ok;
  if (!job.prepare) return lan_fail(LanFailure::kInvalidData);
  auto prepared = job.prepare();
  if (!prepared) return lan_fail(lan_bookkeeping_failure(prepared.error()));
  if (stopped(c.link)) return lan_fail(LanFailure::kStopped);
  const SyncChange& change = prepared->change;
  if (change.file) {
    const SyncFile& file = *change.file;
    set_transfer(*c.shared, job.transfer_id, [&](TransferEntry& e) {
      e.state = "sending";
      e.file_name = file.name;
    });
    auto begun = lan_file_request(c.link, FileBegin{c.link.local_peer_id, file, std::nullopt});
    if (!begun) return std::unexpected(begun.error());
    std::uint64_t offset = begun->offset;
    if (offset > file.size) return lan_fail(LanFailure::kInvalidResponse);
    set_transfer(*c.shared, job.transfer_id, [&](TransferEntry& e) { e.bytes = offset; });
    while (offset < file.size) {
      if (stopped(c.link)) return lan_fail(LanFailure::kStopped);
      const std::uint64_t end = std::min<std::uint64_t>(offset + kUploadChunk, file.size);
      auto chunk = read_staged_file_chunk(prepared->staged_path, offset, static_cast<std::size_t>(end - offset));
      if (!chunk) return std::unexpected(chunk.error());
      auto written = lan_file_request(c.link, FileWrite{c.link.local_peer_id, file.sha256, offset, std::nullopt,
                                                        std::move(*chunk)});
      if (!written) return std::unexpected(written.error());
      if (written->offset != end) return lan_fail(LanFailure::kInvalidResponse);
      offset = end;
      set_transfer(*c.shared, job.transfer_id, [&](TransferEntry& e) { e.bytes = offset; });
    }
  }
  auto answer = send_to_coordinator(c.link, Transfer{c.link.local_peer_id, job.targets, change});
  if (!answer) return std::unexpected(answer.error());
  if (answer->error) return std::unexpected(*answer->error);
  if (answer->peer_id != c.link.local_peer_id) return lan_fail(LanFailure::kInvalidResponse);
  set_transfer(*c.shared, job.transfer_id, [&](TransferEntry& e) {
    e.state = "sent";
    e.targets = job.targets;
    if (change.file) e.file_name = change.file->name;
  });
  lan_sync_status_touch_sent(c.app, *c.state);
  return {};
}

// The coordinator starts its next session once its own round is over, which can take a while
// when it applies much: rejoined before, this member would find the same full session again.
void wait_for_next_session(const SessionLink& link, std::chrono::seconds limit) {
  const auto until = SteadyClock::now() + limit;
  while (!stopped(link) && SteadyClock::now() < until) {
    auto answer = send_to_coordinator(link, Heartbeat{link.local_peer_id});
    if (answer && answer->error && answer->error->is(LanFailure::kSessionExpired)) return;
    if (!answer && !link_failure_may_pass(answer.error(), ExchangeFailure::kNone)) return;
    std::this_thread::sleep_for(250ms);
  }
}

void reply(SessionEvent& event, const LanStatus& result) {
  event.reply.send(result);
  event.reply.reset();
}

ExchangeOptions leave_options() {
  ExchangeOptions brief;
  brief.connect_timeout = std::chrono::milliseconds(1'000);
  brief.deadline = std::chrono::milliseconds(2'000);
  return brief;
}

void teardown(WorkerContext& c, std::optional<std::int64_t> next_session_since) {
  if (lan_session_check_store(*c.shared->store, c.database_path)) (void)drop_lan_session_tables(c.data, *c.shared->store);
  {
    std::lock_guard lock(c.state->paused_mutex);
    auto paused = std::make_shared<PausedLanSession>();
    paused->resume_key = c.resume_key;
    paused->database_path = c.database_path;
    paused->data = std::move(c.data);
    paused->next_session_since = next_session_since;
    paused->coordinator_peer_id = c.link.coordinator_peer_id;
    c.state->paused = std::move(paused);
  }
  // When the coordinator started its next session, the leave went before the session ended:
  // sent now, it could reach the next session after this device rejoined it.
  if (next_session_since) return;
  // Leave goes out even after a stop (the coordinator should not keep a member that is
  // gone), on short deadlines: a stop or a quit waits for it, and a lost coordinator
  // would otherwise hold them for three full connection attempts.
  (void)lan_request_exchange(address(c.link), c.link.secret, Leave{c.link.local_peer_id}, leave_options());
}

}  // namespace

bool lan_sync_applying_on_this_thread() { return t_applying; }
LanSyncApplyScope::LanSyncApplyScope() : previous_(t_applying) { t_applying = true; }
LanSyncApplyScope::~LanSyncApplyScope() { t_applying = previous_; }

ExchangeOptions SessionLink::options() const {
  ExchangeOptions o;
  o.stop = stop;
  return o;
}

void lan_session_worker_loop(WorkerContext c) {
  set_thread_name("lan-session");
  Loop loop;
  loop.cursor = c.initial_cursor;
  // Another session's sends say nothing of this coordinator's log.
  c.data.sent_parts.clear();
  SteadyClock::time_point last_pending_round = SteadyClock::now();
  SteadyClock::time_point last_prompted_round = SteadyClock::now() - 1s;
  std::uint64_t prompted_at_cursor = 0;
  std::optional<std::int64_t> renewed;
  for (;;) {
    if (stopped(c.link)) break;
    SessionEvent event;
    bool have = false;
    auto got = c.commands.recv_for(100ms);
    if (got.status == RecvStatus::kValue && !got.value->cursor_moved) {
      event = std::move(*got.value);
      have = true;
    }
    bool due = c.sync_now && c.sync_now->exchange(false);
    const auto now = SteadyClock::now();
    if (!due) {
      const auto elapsed = now >= loop.last_round ? std::chrono::duration_cast<std::chrono::seconds>(now - loop.last_round)
                                                  : 0s;
      std::uint64_t interval = 0;
      {
        std::lock_guard lock(c.state->mutex);
        interval = c.state->session.interval_seconds;
      }
      due = elapsed.count() >= static_cast<std::int64_t>(interval);
    }
    // A local record change asks for a round at once, at most one such round a second.
    if (!due && now - last_pending_round >= 1s && c.state->local_changes_pending.exchange(false)) {
      due = true;
      last_pending_round = now;
    }
    // The coordinator's log moved past this member's cursor (a file sent here, a change of
    // another device): a round at once, at most one such round a second. Each move asks once:
    // entries for others that the coordinator already let go leave the cursor behind for good.
    if (const std::uint64_t seen = c.shared->coordinator_cursor.load();
        !due && now - last_prompted_round >= 1s && seen > std::max(loop.cursor, prompted_at_cursor)) {
      due = true;
      last_prompted_round = now;
      prompted_at_cursor = seen;
    }
    // While the group is busy, changes are fetched every second, not only at the interval; the
    // history's next slice goes as soon.
    if (!due && (loop.busy || lan_history_more(c.data)) && now - loop.last_round >= 1s) due = true;
    // A round kept from a lost link is tried again every second.
    if (!due && loop.pending && now >= loop.retry_at) due = true;
    if (!due && !have) continue;
    std::optional<ScopeChange> scope_change;
    if (have && event.ready_file_key) {
      auto r = ready_file_step(c, *event.ready_file_key);
      reply(event, r ? LanStatus{} : LanStatus(std::unexpected(r.error())));
      if (!due) continue;
    } else if (have && event.file_job) {
      reply(event, run_file_job(c, *event.file_job));
      if (!due) continue;
    } else if (have) {
      scope_change = event.scope_change;
    }
    LanStatus result;
    std::optional<Sender<LanStatus>> waiting;
    if (have && scope_change) {
      waiting = std::move(event.reply);
      event.reply.reset();
    }
    try {
      result = run_round(c, loop, scope_change, waiting);
    } catch (const std::exception& e) {
      result = lan_fail(LanFailure::kLocalDataError);
    }
    if (waiting) waiting->send(result);
    if (have && !scope_change && !event.ready_file_key && !event.file_job) reply(event, result);
    if (result) {
      loop.last_round = SteadyClock::now();
      if (loop.storage_full) {
        loop.storage_full = false;
        lan_sync_status_update(c.app, *c.state, [](LanSession& s) {
          if (s.error && LanError::parse(*s.error).is(LanFailure::kStorageFull)) s.error.reset();
        });
      }
      continue;
    }
    // A full data folder keeps the session: what was not applied was not acknowledged, so
    // the coordinator sends it again at a later round, applied once there is room.
    if (!stopped(c.link) && result.error().is(LanFailure::kStorageFull)) {
      if (!loop.storage_full) {
        std::fprintf(stderr, "LAN sync: the data folder is full; received changes wait for room\n");
        lan_sync_status_update(c.app, *c.state, [](LanSession& s) {
          s.error = kStorageFull;
          s.warnings.push_back(kStorageFull);
          if (s.warnings.size() > kLanWarningsKept) s.warnings.erase(s.warnings.begin());
        });
      }
      loop.storage_full = true;
      loop.last_round = SteadyClock::now();
      loop.retry_at = loop.last_round + 1s;
      continue;
    }
    if (!stopped(c.link) && loop.link_lost) {
      std::uint64_t interval = 0;
      {
        std::lock_guard lock(c.state->mutex);
        interval = c.state->session.interval_seconds;
      }
      const auto failed_at = SteadyClock::now();
      if (failed_at - loop.last_heard < member_expiry(interval)) {
        loop.last_round = failed_at;
        loop.retry_at = failed_at + 1s;
        continue;
      }
    }
    answer_kept_commands(loop, result.error());
    const LanFailure code = result.error().code;
    // Only a coordinator whose user forgot this device answers a member so.
    if (code == LanFailure::kAutoConnectUntrusted) {
      end_removed_session(c.app, c.state, c.link, result.error());
      break;
    }
    std::uint64_t interval = 0;
    {
      std::lock_guard lock(c.state->mutex);
      interval = c.state->session.interval_seconds;
    }
    if (!stopped(c.link) && coordinator_renewed(code, loop, c.link, interval)) {
      renewed = next_session_since(loop);
      if (!renewed)
        renewed = lan_resend_since(*c.shared->store, c.data.device_id).value_or(now_unix_ms() - kCommitSlackMs);
      // A member the session could not take more from stays in it until it ends, with what it
      // is owed; one the coordinator no longer has leaves, before it can rejoin.
      if (code == LanFailure::kSessionExpired)
        (void)lan_request_exchange(address(c.link), c.link.secret, Leave{c.link.local_peer_id}, leave_options());
      else
        wait_for_next_session(c.link, member_expiry(interval));
    }
    if (!stopped(c.link)) end_failed_session(c.app, c.state, c.link.stop, "disconnected", result.error().text());
    break;
  }
  answer_kept_commands(loop, LanFailure::kStopped);
  teardown(c, renewed);
  // Once the data is parked for the next session, which the rejoin takes up.
  if (renewed) c.state->rejoin_now.store(true);
}

void lan_host_watch_loop(app::AppContext* app, std::weak_ptr<LanSyncState> weak, SessionLink link) {
  set_thread_name("lan-host-watch");
  while (!stopped(link)) {
    std::this_thread::sleep_for(250ms);
    auto state = weak.lock();
    if (!state || stopped(link)) return;
    bool lost = false;
    {
      std::lock_guard lock(state->mutex);
      const LanSession& s = state->session;
      if (s.state != "connected" || s.host_lost || !s.last_sync_at || s.local_peer_id != link.local_peer_id) continue;
      // The window's own reading of the same silence (two intervals and 5 s) agrees with this.
      const std::int64_t limit = (2 * static_cast<std::int64_t>(std::max<std::uint64_t>(s.interval_seconds, 1)) + 5) * 1000;
      lost = now_unix_ms() - *s.last_sync_at > limit;
    }
    if (lost)
      lan_sync_status_update(app, *state, [&](LanSession& s) {
        if (s.local_peer_id == link.local_peer_id) s.host_lost = true;
      });
  }
}

void lan_heartbeat_loop(SessionLink link) {
  set_thread_name("lan-heartbeat");
  auto last = SteadyClock::now();
  while (!stopped(link)) {
    std::this_thread::sleep_for(100ms);
    const auto now = SteadyClock::now();
    if (now < last || now - last < 5s) continue;
    auto answer = send_to_coordinator(link, Heartbeat{link.local_peer_id});
    last = SteadyClock::now();
    if (answer && !answer->error) link.heartbeat_answered->store(last.time_since_epoch().count());
  }
}

}  // namespace tessmark::lan_sync
