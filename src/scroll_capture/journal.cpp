// The capture journal's view of a scroll capture: one record when it is asked for, one for
// every change of phase or session error, and the final outcome, which the journal must
// not lose to a momentary refusal.
#include <chrono>
#include <thread>

#include "app/app_context.h"
#include "capture_diagnostics/capture_diagnostics.h"
#include "scroll_capture/session_state.h"

namespace tessmark::scroll_capture {
namespace {

namespace cd = capture_diagnostics;
using Phase = ScrollCapturePhase;

// Names as the journal spells them; journal_event parses both into the journal's own values.
struct PhaseRecord {
  const char* stage;
  const char* outcome;
};
// Indexed by the numeric value of ScrollCapturePhase, so the entries must stand in the order of
// that enum, and a new phase needs its entry at the same position.
constexpr PhaseRecord kPhaseRecords[] = {
    {"scroll_selecting", "started"},  {"scroll_ready", "ready"},        {"scroll_capturing", "started"},
    {"scroll_paused", "preserved"},   {"scroll_finalizing", "started"}, {"scroll_saving", "started"},
    {"scroll_completed", "success"},  {"scroll_partial", "degraded"},   {"scroll_error", "failed"},
    {"scroll_cancelled", "cancelled"}};

// There is no default case, which lets a compiler warn about a kind that was added without a name;
// the return below the switch still covers a value outside the list.
const char* journal_error_kind(ScrollErrorKind kind) {
  switch (kind) {
    case ScrollErrorKind::kCapturePermissionDenied: return "scroll_permission_required";
    case ScrollErrorKind::kFrameCaptureFailed: return "scroll_frame_capture_failed";
    case ScrollErrorKind::kFrameSourceLost: return "scroll_frame_source_lost";
    case ScrollErrorKind::kSaveFailed: return "asset_save_failed";
    case ScrollErrorKind::kStitchFailed: return "scroll_stitch_failed";
    case ScrollErrorKind::kWindowClosed: return "scroll_window_failed";
  }
  return "unknown";
}

// Two ids go in: `capture_id` of the event is the one the journal handed out, that of the scroll
// metadata is the session's own. The elapsed time runs from the request on the steady clock, so
// setting the system clock does not disturb it.
cd::CaptureLogEvent journal_event(const ScrollCapturePhaseTracker& t, const std::string& id, const char* stage,
                                  const char* outcome) {
  cd::CaptureLogEvent e;
  e.capture_id = t.journal_id;
  e.stage = cd::capture_stage_parse(stage);
  e.outcome = cd::capture_outcome_parse(outcome);
  e.elapsed_ms = std::uint64_t(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t.requested_at).count());
  cd::CaptureScrollMetadata scroll;
  scroll.capture_id = id;
  scroll.mode = t.automatic ? 1 : 0;
  e.scroll_capture = scroll;
  return e;
}

}  // namespace

// Without a journal the events are dropped. A refused event is dropped too, unless it is a final
// outcome and the journal is enabled; the waiting is then done on a blocking task, not by the
// caller.
void dispatch_scroll_capture_events(app::AppContext& app, std::vector<cd::CaptureLogEvent> events) {
  auto journal = app.try_state<cd::CaptureDiagnostics>();
  for (auto& event : events) {
    if (!journal || cd::record_capture_event(*journal, event)) continue;
    if (event.stage != cd::kStageFinalOutcome || !journal->enabled) continue;
    // A final outcome is what the journal is read for: try again a little later.
    app.runtime().spawn_blocking([journal, event] {
      // The waits add up, so the attempts fall about 50, 200 and 700 ms after the task starts. The
      // first success ends it, and after the third refusal the record is given up.
      for (int wait_ms : {50, 150, 500}) {
        std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
        if (cd::record_capture_event(*journal, event)) return;
      }
    });
  }
}

// Creates the tracker that the other two journal functions look up. With no journal there is no
// tracker, and those functions then return without doing anything.
void begin_scroll_capture_journal(app::AppContext& app, ScrollCaptureManager& m, const std::string& id,
                                  bool automatic) {
  auto journal = app.try_state<cd::CaptureDiagnostics>();
  if (!journal) return;
  ScrollCapturePhaseTracker t;
  t.journal_id = cd::register_handed_off_session(*journal);
  t.requested_at = std::chrono::steady_clock::now();
  t.automatic = automatic;
  // Built before the tracker is moved into the map, because it reads the tracker's id and start
  // time.
  auto requested = journal_event(t, id, "scroll_start_requested", "requested");
  {
    // The lock covers the map alone. Events are sent after it is released, here and in the
    // functions below, so journal work never runs under it.
    std::lock_guard lock(m.trackers_mutex);
    m.trackers[id] = std::move(t);
  }
  dispatch_scroll_capture_events(app, {std::move(requested)});
}

// Writes the failed start and the final outcome together, then drops the tracker, so a late phase
// report for this id adds nothing after the outcome.
void journal_scroll_capture_start_failed(app::AppContext& app, ScrollCaptureManager& m, const std::string& id) {
  std::vector<cd::CaptureLogEvent> events;
  {
    std::lock_guard lock(m.trackers_mutex);
    auto it = m.trackers.find(id);
    if (it == m.trackers.end()) return;
    events.push_back(journal_event(it->second, id, "scroll_start_failed", "failed"));
    events.push_back(journal_event(it->second, id, "final_outcome", "failed"));
    m.trackers.erase(it);
  }
  dispatch_scroll_capture_events(app, std::move(events));
}

// Turns session snapshots into records, skipping those that are stale or change nothing the
// journal tracks.
void journal_scroll_capture_phase(app::AppContext& app, ScrollCaptureManager& m, const ScrollCaptureSession& s) {
  std::vector<cd::CaptureLogEvent> events;
  {
    std::lock_guard lock(m.trackers_mutex);
    auto it = m.trackers.find(s.capture_id);
    if (it == m.trackers.end()) return;
    ScrollCapturePhaseTracker& t = it->second;
    // Snapshots may arrive out of order: after revision 7, another 7 or a 6 is ignored and 8 goes
    // on.
    if (t.last_revision && *t.last_revision >= s.revision) return;
    // Advanced even if nothing is recorded below, so an unchanged snapshot still shuts out older
    // ones.
    t.last_revision = s.revision;
    const std::optional<ScrollErrorKind> kind = s.error ? std::optional(s.error->kind) : std::nullopt;
    const std::optional<bool> recoverable = s.error ? std::optional(s.error->recoverable) : std::nullopt;
    // A change in the error alone is enough for a record, even one from recoverable to not
    // recoverable in the same phase.
    if (t.last_phase == s.phase && t.last_error_kind == kind && t.last_recoverable == recoverable) return;
    t.last_phase = s.phase;
    t.last_error_kind = kind;
    t.last_recoverable = recoverable;
    const PhaseRecord& r = kPhaseRecords[std::size_t(s.phase)];
    events.push_back(journal_event(t, s.capture_id, r.stage, r.outcome));
    if (kind) events.back().error_kind = cd::capture_error_kind_parse(journal_error_kind(*kind));
    // A recoverable error leaves the tracker in place, since the session can go on. An error phase
    // that carries no error details counts as not recoverable and is final.
    const bool final_phase = s.phase == Phase::kCompleted || s.phase == Phase::kPartial ||
                             s.phase == Phase::kCancelled || (s.phase == Phase::kError && !recoverable.value_or(false));
    if (final_phase) {
      // A copy with another stage, so the final outcome has the same result, elapsed time and
      // error kind as the phase record before it.
      auto last = events.back();
      last.stage = cd::kStageFinalOutcome;
      events.push_back(std::move(last));
      // Later snapshots of this session find no tracker, which keeps the final outcome to one. `t`
      // refers into the erased entry and must not be used after this.
      m.trackers.erase(it);
    }
  }
  dispatch_scroll_capture_events(app, std::move(events));
}

}  // namespace tessmark::scroll_capture
