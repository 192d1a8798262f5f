// The capture diagnostics state: identity, writer start and stop, session
// registration and the recorder that turns events into journal lines.
#include "capture_diagnostics/capture_diagnostics.h"
#include "support/json.h"
#include "support/run_names.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <thread>

#include "capture_diagnostics/capture_line.h"
#include "capture_diagnostics/capture_record.h"
#include "capture_diagnostics/capture_sessions.h"
#include "capture_diagnostics/capture_writer.h"

namespace tessmark::capture_diagnostics {

// ---- identity ----

std::int64_t wall_clock_ms() {
  // Whole seconds and nanoseconds are scaled separately: 1 s and 500,000,000 ns give 1000 + 500 =
  // 1500. A clock set before 1970 gives 0, so callers do not see a negative time.
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::int64_t ms = static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
  return ms < 0 ? 0 : ms;
}

// The limits are spelled out in this text while the check in save() uses kRetentionDaysMin and
// kRetentionDaysMax, so change them together.
std::string retention_range_message() { return "诊断日志保留天数必须在 1 到 365 天之间"; }

std::expected<DiagnosticsSettings, std::string> InMemoryDiagnosticsSettings::load() {
  std::lock_guard guard(mutex_);
  return values_;
}

std::expected<void, std::string> InMemoryDiagnosticsSettings::save(const DiagnosticsSettings& settings) {
  // The range is tested before anything is stored, so a refused save leaves the earlier settings
  // in place.
  if (settings.capture_diagnostics_retention_days < kRetentionDaysMin ||
      settings.capture_diagnostics_retention_days > kRetentionDaysMax)
    return std::unexpected(retention_range_message());
  std::lock_guard guard(mutex_);
  values_ = settings;
  return {};
}

// ---- state ----

CaptureDiagnostics::CaptureDiagnostics()
    : run_id_("run-" + std::to_string(next_run_ms()) + "-" + std::to_string(::getpid())),
      run_file_name_(unique_timestamp_name("screenshot-capture")),
      start_(std::chrono::steady_clock::now()) {}

// shutdown() returns early on a second call, so an explicit shutdown followed by destruction does
// the work once.
CaptureDiagnostics::~CaptureDiagnostics() { shutdown(); }

// Hands out a shared reference taken under the lock. The caller can go on using the queue after
// the lock is gone, but must handle null, which is the value before start_writer succeeds.
std::shared_ptr<CaptureDiagnosticsQueue> CaptureDiagnostics::writer() const {
  std::lock_guard guard(writer_mutex_);
  return queue_;
}

std::optional<std::string> CaptureDiagnostics::journal_directory() const {
  std::lock_guard guard(writer_mutex_);
  return directory_;
}

// Signals that what a snapshot would show has changed: the overview passes this number when it
// looks for a reusable snapshot. Without a writer there is no counter and the call does nothing.
// It takes the writer mutex, so do not call it with that mutex held.
void CaptureDiagnostics::bump_revision() const {
  if (auto q = writer()) q->revision.fetch_add(1);
}

namespace {
using StringHook = std::function<void(const std::string&)>;
// Calls a copy of the hooks, so a hook may add another without deadlocking.
void run_hooks(std::mutex& mutex, const std::vector<StringHook>& list, const std::string& argument) {
  // A hook added while the list is running is not in this copy and is first called on the next
  // run.
  std::vector<StringHook> hooks;
  {
    std::lock_guard guard(mutex);
    hooks = list;
  }
  for (const auto& h : hooks) h(argument);
}
}  // namespace

void CaptureDiagnostics::add_session_closed_hook(std::function<void(const std::string&)> hook) {
  std::lock_guard guard(hooks_mutex_);
  closed_hooks_.push_back(std::move(hook));
}

void CaptureDiagnostics::run_session_closed_hooks(const std::string& capture_id) const {
  run_hooks(hooks_mutex_, closed_hooks_, capture_id);
}

void CaptureDiagnostics::add_renderer_registered_hook(std::function<void(const std::string&)> hook) {
  std::lock_guard guard(hooks_mutex_);
  registered_hooks_.push_back(std::move(hook));
}

void CaptureDiagnostics::run_renderer_registered_hooks(const std::string& renderer) const {
  run_hooks(hooks_mutex_, registered_hooks_, renderer);
}

// Starting again with the same directory succeeds without doing anything; a different directory is
// an error. The mutex is held throughout, so two callers cannot both spawn a writer.
std::expected<void, std::string> CaptureDiagnostics::start_writer(const std::string& directory) {
  std::lock_guard guard(writer_mutex_);
  if (directory_) {
    if (*directory_ == directory) return {};
    return std::unexpected(std::string("capture diagnostic writer already initialized"));
  }
  auto queue = std::make_shared<CaptureDiagnosticsQueue>();
  auto control = std::make_shared<CaptureWriterControl>();
  std::uint64_t days = retention_days.load();
  // Converts days to seconds, for example 30 days to 2,592,000. A value too large to multiply is
  // held at UINT64_MAX instead of wrapping to a short retention.
  std::uint64_t seconds = days > UINT64_MAX / 86'400 ? UINT64_MAX : days * 86'400;
  auto started = capture_diagnostics_writer_spawn(
      CaptureWriterConfig{directory, run_file_name_, seconds, kCaptureRunFileLimit}, queue, control);
  // The members are set after this test, so a failed start leaves directory_ empty and a later
  // call can try again.
  if (!started) return started;
  queue_ = std::move(queue);
  control_ = std::move(control);
  directory_ = directory;
  lifecycle = WriterLifecycle::kRunning;
  return {};
}

// Closes the queue and gives the writer thread up to 2 seconds to finish. The first caller does
// the work; later callers return at once, possibly before the first has finished.
void CaptureDiagnostics::shutdown() {
  std::shared_ptr<CaptureDiagnosticsQueue> queue;
  std::shared_ptr<CaptureWriterControl> control;
  {
    std::lock_guard guard(writer_mutex_);
    if (shut_down_) return;
    shut_down_ = true;
    // The pointers are copied and the writer mutex released before the wait, so writer() and
    // journal_directory() do not block other threads for those 2 seconds.
    queue = queue_;
    control = control_;
  }
  // A state that was never started keeps kNotStarted, so it is not reported as shutting down.
  if (lifecycle.load() != WriterLifecycle::kNotStarted) lifecycle = WriterLifecycle::kStopping;
  if (!queue || !control) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  queue->close();
  std::unique_lock guard(control->mutex);
  // The predicate is checked under the control mutex before the wait begins, so a writer that
  // finished earlier is noticed without a further notification.
  bool finished = control->exit_posted.wait_until(guard, deadline, [&] { return control->finished; });
  if (!finished) {
    std::fputs("capture diagnostic writer shutdown timed out\n", stderr);
    // Destroying a std::thread that is still joinable ends the process, so an overdue thread is
    // detached.
    if (control->thread.joinable()) control->thread.detach();  // it holds its own references
    return;
  }
  // The exit record is copied and the thread handle moved out while the lock is held. The join
  // comes after the unlock, so the thread can still take this mutex on its way out.
  CaptureWriterExit exit = *control->exit;
  std::thread t = std::move(control->thread);
  guard.unlock();
  if (t.joinable()) t.join();
  if (exit.failure_count != 0 || !exit.completed || exit.panicked)
    std::fputs("capture diagnostic writer shutdown completed with errors\n", stderr);
}

// ---- sessions ----

namespace {

// Numbers a new session and records it as known under the session locks; `note`
// then records what kind of session it is.
template <class Note>
std::string register_session(CaptureDiagnostics& state, std::int64_t created, Note&& note) {
  // The lifecycle lock is taken before the session lock, as in begin and finish. It also makes
  // registration wait while an export, clear or folder command does its checks under the same
  // lock.
  std::lock_guard life(state.lifecycle_lock);
  std::string id;
  {
    std::lock_guard guard(state.session_lock);
    std::uint64_t number = state.session_counter.fetch_add(1) + 1;
    // An id has the form cap-<created ms>-<pid>-<number>, for example cap-1700000000000-4321-7.
    // The number tells apart sessions created in the same millisecond.
    id = "cap-" + std::to_string(created) + "-" + std::to_string(::getpid()) + "-" + std::to_string(number);
    capture_session_add_known(state.sessions, id, number);
    // The order matters: the id is made known first, then note stores its kind, and then the
    // refresh and the trim run, so both see the complete entry for the new session.
    note(state.sessions, id);
    capture_sessions_refresh_current(state.sessions);
    capture_session_history_trim(state.sessions);
  }
  // Done after the session lock is released, so the writer mutex is not taken inside it.
  state.bump_revision();
  return id;
}

}  // namespace

// Registers a shortcut capture that waits for a renderer. The session becomes the current capture
// and its payload is queued as a pending delivery, which capture_session_begin later consumes.
// Returns the id with its creation time.
std::pair<std::string, std::int64_t> register_capture_session(CaptureDiagnostics& state, Json shortcut_payload) {
  std::int64_t created = wall_clock_ms();
  std::string id = register_session(state, created, [&](CaptureSessionStore& s, const std::string& new_id) {
    s.current_capture = new_id;
    // The queue is bounded: when full, the delivery at the front, which was added first, is
    // discarded to make room. A begin for that id then finds no delivery.
    if (s.pending_deliveries.size() >= kMaxPendingDeliveries) s.pending_deliveries.pop_front();
    s.pending_deliveries.push_back(
        PendingDelivery{new_id, std::move(shortcut_payload), std::chrono::steady_clock::now() + kLeaseDuration});
  });
  return {id, created};
}

// The renderer asked for this session itself, so it gets a lease straight away and no pending
// delivery. Its capture_session_begin therefore takes the lease branch.
std::string register_renderer_capture_session(CaptureDiagnostics& state, const std::string& renderer_instance_id) {
  return register_session(state, wall_clock_ms(), [&](CaptureSessionStore& s, const std::string& id) {
    s.leases[id] = RendererLease{renderer_instance_id, std::chrono::steady_clock::now() + kLeaseDuration};
  });
}

// Puts the id in handed_off, which makes capture_session_begin reject it for every renderer.
std::string register_handed_off_session(CaptureDiagnostics& state) {
  return register_session(state, wall_clock_ms(),
                          [](CaptureSessionStore& s, const std::string& id) { s.handed_off.insert(id); });
}

// Replaces the payload of a delivery that is still waiting. If it has already been claimed or
// dropped, nothing matches and the call has no effect.
void capture_session_set_delivery_payload(CaptureDiagnostics& state, const std::string& capture_id, Json payload) {
  std::lock_guard guard(state.session_lock);
  for (auto& p : state.sessions.pending_deliveries)
    if (p.capture_id == capture_id) p.payload = payload;
}

// Lets a renderer claim a session. kAccepted means a claim on a lease not currently claimed or on
// a pending delivery; kRenewed means the same renderer already held the claim; kRejected means it
// may not have it. Rejections return before the revision is raised.
SessionBegin capture_session_begin(CaptureDiagnostics& state, const std::string& renderer, const std::string& capture_id) {
  if (!identifier_is_valid(renderer) || !identifier_is_valid(capture_id)) return SessionBegin::kRejected;
  std::lock_guard life(state.lifecycle_lock);
  SessionBegin answer = SessionBegin::kRejected;
  {
    std::lock_guard guard(state.session_lock);
    auto& s = state.sessions;
    const auto now = std::chrono::steady_clock::now();
    // A session with a recorded final outcome, one handed off, and one already closed cannot be
    // claimed again, even if a lease entry is still there.
    if (s.final_outcomes.contains(capture_id) || s.handed_off.contains(capture_id) || s.closed_ids.contains(capture_id))
      return SessionBegin::kRejected;
    if (auto lease = s.leases.find(capture_id); lease != s.leases.end()) {
      if (lease->second.renderer_instance_id != renderer) return SessionBegin::kRejected;
      // The deadline is extended on each call by the owner. The answer must be worked out before
      // claimed is set on the line after it, or a first claim would be reported as a renewal.
      lease->second.deadline = now + kLeaseDuration;
      answer = lease->second.claimed ? SessionBegin::kRenewed : SessionBegin::kAccepted;
      lease->second.claimed = true;
    } else {
      auto pending = std::find_if(s.pending_deliveries.begin(), s.pending_deliveries.end(),
                                  [&](const PendingDelivery& p) { return p.capture_id == capture_id; });
      if (pending == s.pending_deliveries.end() || !s.session_numbers.contains(capture_id)) return SessionBegin::kRejected;
      // Removing the delivery as the lease is created means one delivery gives one claim: a second
      // renderer then finds a lease that belongs to another.
      s.pending_deliveries.erase(pending);
      s.current_renderer = renderer;
      s.leases[capture_id] = RendererLease{renderer, now + kLeaseDuration, true};
      // Past the limit the oldest leases (lowest session number) go first.
      while (s.leases.size() > kMaxLeases) {
        // Finds the lowest session number by a full scan. With leases numbered 4, 9 and 7, number
        // 4 is erased. The loop repeats until the count is back at kMaxLeases.
        auto oldest = s.leases.end();
        for (auto it = s.leases.begin(); it != s.leases.end(); ++it) {
          if (oldest == s.leases.end() || s.session_numbers[it->first] < s.session_numbers[oldest->first]) oldest = it;
        }
        s.leases.erase(oldest);
      }
      capture_sessions_refresh_current(s);
      capture_session_history_trim(s);
      answer = SessionBegin::kAccepted;
    }
  }
  state.bump_revision();
  return answer;
}

// Takes back a claim without giving up the lease: the renderer stays the owner and gets a fresh
// deadline, and its next begin returns kAccepted again. A call from another renderer changes
// nothing.
void capture_session_unclaim(CaptureDiagnostics& state, const std::string& renderer, const std::string& capture_id) {
  {
    std::lock_guard guard(state.session_lock);
    auto lease = state.sessions.leases.find(capture_id);
    if (lease == state.sessions.leases.end() || lease->second.renderer_instance_id != renderer) return;
    lease->second.claimed = false;
    lease->second.deadline = std::chrono::steady_clock::now() + kLeaseDuration;
  }
  state.bump_revision();
}

// Chooses the session an event belongs to. A well-formed id is used if known and becomes
// "unknown-session" if not. With no id, or a malformed one, the current capture is used, and if
// there is none a new session is registered.
std::string capture_diagnostics_session_for(CaptureDiagnostics* state, const std::optional<std::string>& capture_id) {
  if (!state) return "unknown-session";
  {
    std::lock_guard guard(state->session_lock);
    if (capture_id && identifier_is_valid(*capture_id))
      return state->sessions.known_ids.contains(*capture_id) ? *capture_id : "unknown-session";
    if (state->sessions.current_capture) return *state->sessions.current_capture;
  }
  // Must run outside the block above: registration takes the lifecycle lock and then the session
  // lock, so calling it with the session lock held would deadlock.
  return register_capture_session(*state, Json()).first;
}

// Three answers: empty for malformed ids, false when the session is unknown or not owned by this
// renderer, and true when this call closed it.
std::optional<bool> capture_session_finish(CaptureDiagnostics& state, const std::string& renderer,
                                           const std::string& capture_id) {
  if (!identifier_is_valid(renderer) || !identifier_is_valid(capture_id)) return std::nullopt;
  std::lock_guard life(state.lifecycle_lock);
  bool closed = false;
  {
    std::lock_guard guard(state.session_lock);
    auto& s = state.sessions;
    if (s.known_ids.contains(capture_id) && capture_session_owned_by(s, renderer, capture_id)) {
      capture_session_remove(s, capture_id);
      // The id is remembered after its removal so that a late begin or a new command lease for it
      // is refused.
      s.closed_ids.insert(capture_id);
      capture_sessions_refresh_current(s);
      capture_session_history_trim(s);
      closed = true;
    }
  }
  if (closed) state.bump_revision();
  return closed;
}

// Ends a session without asking who owns it, unlike capture_session_finish, and does not add it to
// closed_ids here. Releasing an id that is not there leaves the revision alone.
void capture_session_release(CaptureDiagnostics& state, const std::string& capture_id) {
  bool removed;
  {
    std::lock_guard guard(state.session_lock);
    removed = capture_session_remove(state.sessions, capture_id);
    capture_sessions_refresh_current(state.sessions);
    capture_session_history_trim(state.sessions);
  }
  if (removed) state.bump_revision();
}

// Marks a final outcome as written once its line is queued. An entry in another state is left as
// it is, so a late call cannot overwrite it.
void capture_session_final_written(CaptureDiagnostics& state, const std::string& capture_id) {
  std::lock_guard guard(state.session_lock);
  auto it = state.sessions.final_outcomes.find(capture_id);
  if (it != state.sessions.final_outcomes.end() && it->second.second == FinalOutcomeState::kPending)
    it->second.second = FinalOutcomeState::kWritten;
}

// The counterpart for a line that could not be queued: the pending outcome goes back to kOpen.
void capture_session_final_reopen(CaptureDiagnostics& state, const std::string& capture_id) {
  std::lock_guard guard(state.session_lock);
  auto it = state.sessions.final_outcomes.find(capture_id);
  if (it != state.sessions.final_outcomes.end() && it->second.second == FinalOutcomeState::kPending)
    it->second.second = FinalOutcomeState::kOpen;
}

// ---- recorder ----

namespace {

// The names are parsed to indexes once, on the first call. A match here sets the keep flag passed
// along with the queued line.
bool stage_keeps(EnumIndex stage) {
  static const EnumIndex kKeep[] = {
      capture_stage_parse("wait_cancelled"), capture_stage_parse("wait_timeout"),
      capture_stage_parse("scroll_partial"), capture_stage_parse("scroll_cancelled"),
      capture_stage_parse("scroll_error"),   kStageFinalOutcome};
  for (EnumIndex k : kKeep)
    if (k == stage) return true;
  return false;
}

bool outcome_keeps(EnumIndex outcome) {
  static const EnumIndex kKeep[] = {capture_outcome_parse("failed"), capture_outcome_parse("error"),
                                    capture_outcome_parse("cancelled"), capture_outcome_parse("timeout"),
                                    capture_outcome_parse("superseded")};
  for (EnumIndex k : kKeep)
    if (k == outcome) return true;
  return false;
}

// Milliseconds since start, rounded down: 2.3456 s splits into 2 s and 345,600,000 ns and gives
// 2345.
std::uint64_t monotonic_ms_since(std::chrono::steady_clock::time_point start) {
  auto now = std::chrono::steady_clock::now();
  if (now < start) return 0;
  auto d = now - start;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - std::chrono::seconds(secs)).count();
  auto s = static_cast<std::uint64_t>(secs);
  if (s > UINT64_MAX / 1000) return UINT64_MAX;
  return s * 1000 + static_cast<std::uint64_t>(nanos) / 1'000'000;
}

}  // namespace

// Turns an event into a journal line and, for a final outcome, also closes its session. Returns
// true when the line was queued, with two exceptions: some finals return early with an answer of
// their own, and with recording disabled the result tells whether a final was accepted. With
// try_only set, a non-final event is dropped instead of waiting for the session lock.
bool capture_diagnostics_record_event(CaptureDiagnostics& state, EnumIndex source, CaptureLogEvent event,
                                      const std::optional<std::string>& renderer_instance_id, bool try_only) {
  const bool is_final = event.stage == kStageFinalOutcome;
  // 1. Disabled: only final outcomes act, on the session tables.
  if (!state.enabled.load(std::memory_order_relaxed)) {
    // Sessions have to end even when nothing is recorded, or they would go on counting as active.
    // A backend final releases the session; a renderer final must come from its owner.
    if (!is_final) return false;
    if (source == kSourceBackend) {
      capture_session_release(state, event.capture_id);
      return true;
    }
    if (!renderer_instance_id) return false;
    return capture_session_finish(state, *renderer_instance_id, event.capture_id).value_or(false);
  }
  // 2.
  auto writer = state.writer();
  // An ordinary event has no effect without a writer. A final goes on, because it still has
  // session tables to update.
  if (!is_final && !writer) return false;
  // 3. Closer.
  std::optional<CaptureSessionCloser> closer;
  bool defer = false;
  if (is_final) {
    if (source == kSourceBackend) {
      static const EnumIndex kDeliveryExpired = capture_error_kind_parse("shortcut_delivery_expired");
      static const EnumIndex kLeaseExpired = capture_error_kind_parse("renderer_lease_expired");
      bool expiry = event.error_kind && (*event.error_kind == kDeliveryExpired || *event.error_kind == kLeaseExpired);
      // Two error kinds mark a final caused by a deadline that ran out; other backend finals close
      // the session as kBackend.
      closer = CaptureSessionCloser{expiry ? CaptureSessionCloser::Kind::kExpiry : CaptureSessionCloser::Kind::kBackend, {}};
    } else {
      if (!renderer_instance_id) return false;
      closer = CaptureSessionCloser{CaptureSessionCloser::Kind::kRenderer, *renderer_instance_id};
    }
    // An expired session is removed after its line is queued, not while it is tracked. Without a
    // writer no line will follow, so there is nothing to wait for.
    defer = closer->kind == CaptureSessionCloser::Kind::kExpiry && writer != nullptr;
  }
  // 4-6. Capture id and session check.
  CaptureLogRecord r;
  const bool reported_id = !event.capture_id.empty();
  bool remembered_final = false;
  if (!reported_id) {
    // An event without an id concerns the application, not a capture. It is filed under a fixed
    // name and skips the session lock.
    r.capture_id = "lifecycle";
    r.session_known = false;
    if (!writer) return false;
  } else {
    std::unique_lock guard(state.session_lock, std::defer_lock);
    if (try_only && !is_final) {
      // A try_only caller must not block here, so a contended lock costs the event, and the loss
      // is counted where the overview reads it.
      if (!guard.try_lock()) {
        if (writer) writer->count_drop();
        return false;
      }
    } else {
      guard.lock();
    }
    auto& s = state.sessions;
    TrackResult track;
    bool tracked = false;
    // The reported id is not copied into the record unless it is well formed and known, so
    // arbitrary text from a caller does not reach the journal as an id.
    if (!identifier_is_valid(event.capture_id) || !s.known_ids.contains(event.capture_id)) {
      r.capture_id = "unknown-session";
      r.session_known = false;
    } else {
      r.capture_id = event.capture_id;
      r.session_known = true;
      if (is_final) {
        // closer is set whenever is_final is true, so it can be dereferenced. Tracking happens
        // under the same lock as the known-id test, so the session cannot vanish between the two.
        track = capture_sessions_track(s, event.capture_id, *closer, defer);
        tracked = true;
      }
    }
    // The lock is dropped before queueing, which may wait, and because the written, reopen and
    // release calls at the end take the same lock again.
    guard.unlock();
    if (tracked) {
      if (track.removed && writer) writer->revision.fetch_add(1);
      // Codes 2, 3 and 4 end here without a line: 2 and 4 report false, and 3 reports whether the
      // writer is running. Other codes go on, and the final must then be marked written or
      // reopened.
      if (track.code == 2 || track.code == 4) return false;
      if (track.code == 3) return writer && writer->running.load();
      remembered_final = true;
    }
    if (!writer) {
      // The final was noted but cannot be written without a writer, so it is reopened and does not
      // stay pending.
      if (remembered_final) capture_session_final_reopen(state, event.capture_id);
      return false;
    }
  }
  // 7. Unknown sessions are marked.
  if (reported_id && !r.session_known && !event.error_kind) event.error_kind = kErrorUnknownSession;
  // 8.
  bool keep = stage_keeps(event.stage) || event.error_kind.has_value() ||
              (event.outcome && outcome_keeps(*event.outcome));
  // 9. Identity, clocks and counters.
  r.timestamp_ms = wall_clock_ms();
  // Clamped before the text form is made, so timestamp and timestamp_ms describe the same instant.
  if (r.timestamp_ms > kMaxTimestampMs) r.timestamp_ms = kMaxTimestampMs;
  r.timestamp = capture_log_timestamp_rfc3339(r.timestamp_ms);
  r.monotonic_ms = monotonic_ms_since(state.start_instant());
  // Numbers are claimed before queueing, so an event that is then refused leaves a gap in the
  // sequence.
  r.event_sequence = state.event_counter.fetch_add(1) + 1;
  r.run_id = state.run_id();
  r.app_version = std::string(kAppVersion);
  static const auto kPid = static_cast<std::uint32_t>(::getpid());
  r.process_id = kPid;
  r.source = source;
  // The field is left unset while nothing has been lost; afterwards lines carry the running total
  // at the time they were made.
  if (std::uint64_t dropped = writer->dropped_events.load(); dropped != 0) r.dropped_events = dropped;
  r.schema_version = 1;
  r.stage = event.stage;
  r.outcome = event.outcome;
  r.elapsed_ms = event.elapsed_ms;
  r.shortcut_to_frontend_ms = event.shortcut_to_frontend_ms;
  r.timeout_ms = event.timeout_ms;
  r.byte_length = event.byte_length;
  r.asset_file_pk = event.asset_file_pk;
  r.clipboard_sequence = event.clipboard_sequence;
  r.clipboard_formats = std::move(event.clipboard_formats);
  r.error_kind = event.error_kind;
  r.os_error_code = event.os_error_code;
  r.native_result = event.native_result;
  r.session_generation = event.session_generation;
  r.main_view = event.main_view;
  r.left_pane_mode = event.left_pane_mode;
  r.history_search_active = event.history_search_active;
  r.viewing_history_active = event.viewing_history_active;
  r.window_visible = event.window_visible;
  r.window_minimized = event.window_minimized;
  r.window_focused = event.window_focused;
  r.screenshot_shortcut_enabled = event.screenshot_shortcut_enabled;
  r.queue_depth = event.queue_depth;
  r.record_id = std::move(event.record_id);
  r.ocr_engine = event.ocr_engine;
  r.copy_mode = event.copy_mode;
  r.scroll_capture = std::move(event.scroll_capture);
  // 10-11.
  capture_log_record_normalize(r);
  // The text must be made before the record is moved into the shared pointer further down, and
  // after normalizing, so that line and record hold the same values.
  std::string line;
  line.reserve(128);
  capture_log_record_serialize(r, line);
  line += '\n';
  auto record = std::make_shared<const CaptureLogRecord>(std::move(r));
  bool queued = try_only ? capture_journal_enqueue_try(*writer, std::move(line), keep, std::move(record))
                         : capture_journal_enqueue_wait(*writer, std::move(line), keep, std::move(record));
  // 12.
  if (remembered_final) {
    // Settles the pending final: written if the line was queued, reopened if not. For an expiry
    // the release follows here, completing the removal that was deferred above.
    if (queued) {
      capture_session_final_written(state, event.capture_id);
      if (closer->kind == CaptureSessionCloser::Kind::kExpiry) capture_session_release(state, event.capture_id);
    } else {
      capture_session_final_reopen(state, event.capture_id);
    }
  }
  return queued;
}

// Shorthand for backend code: there is no renderer id, and it may wait for the session lock and
// for room in the queue.
bool record_capture_event(CaptureDiagnostics& state, CaptureLogEvent event) {
  return capture_diagnostics_record_event(state, kSourceBackend, std::move(event), std::nullopt, false);
}

// ---- command leases ----

bool capture_session_lease_acquire(CaptureDiagnostics& state, const std::string& capture_id) {
  std::lock_guard guard(state.session_lock);
  auto& sessions = state.sessions;
  // A lease needs a session that is still active and not closed; a false result means the command
  // has no hold on it.
  if (sessions.closed_ids.contains(capture_id) || !sessions.is_active(capture_id)) return false;
  auto& count = sessions.command_leases[capture_id];
  // The count stops at the maximum instead of wrapping to 0, which would look like no lease at
  // all. Every acquire also pushes a new expiry one lease duration ahead.
  if (count != UINT64_MAX) ++count;
  sessions.push_expiry(capture_id, std::chrono::steady_clock::now() + kLeaseDuration);
  return true;
}

void capture_session_lease_release(CaptureDiagnostics& state, const std::string& capture_id) {
  std::lock_guard guard(state.session_lock);
  auto& sessions = state.sessions;
  // The session ended while commands still held leases, so the whole count is discarded and no new
  // expiry is pushed.
  if (!sessions.is_active(capture_id)) {
    sessions.command_leases.erase(capture_id);
    return;
  }
  auto it = sessions.command_leases.find(capture_id);
  const std::uint64_t before = it == sessions.command_leases.end() ? 0 : it->second;
  // With a count of 3 the release leaves 2 and stops. With 1 the entry is erased and a fresh
  // expiry is pushed, so the session gets a full lease duration after its last command.
  if (before > 1) {
    --it->second;
    return;
  }
  if (it != sessions.command_leases.end()) sessions.command_leases.erase(it);
  sessions.push_expiry(capture_id, std::chrono::steady_clock::now() + kLeaseDuration);
}

// Absence from the table means 0, since a count that would reach 0 is erased instead of stored.
std::uint64_t capture_session_lease_count(CaptureDiagnostics& state, const std::string& capture_id) {
  std::lock_guard guard(state.session_lock);
  auto it = state.sessions.command_leases.find(capture_id);
  return it == state.sessions.command_leases.end() ? 0 : it->second;
}

}  // namespace tessmark::capture_diagnostics
