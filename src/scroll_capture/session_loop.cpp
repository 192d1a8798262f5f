// The session loop of one confirmed scroll capture: it takes frames of the region, hands
// them to the stitcher, paces automatic wheel steps, reacts to the controls' flags between
// frames, pauses by itself when content stops matching or moving, and ends by staging the
// image. It never holds the manager's lock while it waits for frames.
#include <chrono>
#include <cstdio>
#include <thread>

#include "scroll_capture/session_state.h"
#include "screen_capture/screen_capture.h"

namespace tessmark::scroll_capture {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Phase = ScrollCapturePhase;
using Flag = bool ScrollCaptureSignals::*;

// Means "no reason" wherever a partial reason is kept as a byte. Passed to leave, it stands for an
// ordinary finish.
constexpr std::uint8_t kNoReason = 255;
// The value of last_kind_ before any frame has been judged. It is cast to StitchKind in switches,
// where it lands in the default branch.
constexpr std::uint8_t kNoOutcome = 255;
// Bounds the time a pass can spend waiting for a frame, and so how long a flag raised by a control
// goes unnoticed there.
constexpr milliseconds kFrameWait{250};
constexpr milliseconds kPausedSleep{80};
// How long frames are still accepted before a region move or a finish, so that content already in
// motion can arrive.
constexpr milliseconds kDrain{420};
constexpr milliseconds kMinSettle{900};
// How long the screen under a moved region must hold still before its frame is placed: the rows
// the move reveals lay under a frame window a moment earlier, and the page below repaints them.
constexpr milliseconds kRevealSettle{200};

std::uint8_t reason(PartialReason r) { return std::uint8_t(r); }

ScrollErrorKind session_error_kind(const screen_capture::ScreenCaptureError& e) {
  using K = screen_capture::ScreenCaptureError::Kind;
  if (e.kind() == K::kPermissionDenied) return ScrollErrorKind::kCapturePermissionDenied;
  // A worker that stopped and one that was terminated both mean that no more frames will come, so
  // they share one kind.
  if (e.kind() == K::kStopped || e.kind() == K::kWorkerTerminated) return ScrollErrorKind::kFrameSourceLost;
  return ScrollErrorKind::kFrameCaptureFailed;
}

// kSkipped means a flag forbade the wheel step, which is no error. kFailed means the step was
// tried or checked and the pause flag has been raised.
enum class Step { kDone, kSkipped, kFailed };

// Runs one capture from start to end on the calling thread. Its own fields are used by that thread
// without a lock. Shared state lies in two places: the flags behind sig_, with their own mutex,
// and the session in the manager, which is changed through publish and the id-checked helpers.
class SessionLoop {
 public:
  SessionLoop(app::AppContext& app, std::shared_ptr<ScrollCaptureManager> m, std::string id)
      : app_(app), m_(std::move(m)), id_(std::move(id)) {}

  void run() {
    if (!begin()) return;
    // Where the desktop streams its frames (Wayland's screen cast), the stream stays open for
    // the whole capture, and every worker's grabs read it.
    auto held = m_->screen->hold_frames(display_.id);
    if (!held) {
      set(&ScrollCaptureSignals::running, false);
      // This helper also covers a cancel that came in while the stream was being opened: the
      // session then ends as cancelled instead of failed.
      fail_or_cancel(session_error_kind(
          held.error().code == ErrorCode::kNotFound
              ? screen_capture::ScreenCaptureError::display_unavailable(display_.id)
              : screen_capture::ScreenCaptureError::platform_failure("open the desktop's screen stream", held.error().detail)));
      return;
    }
    frames_ = std::move(*held);
    auto worker = screen_capture::spawn_capture_worker(
        *m_->screen, {display_.id, std::uint32_t(region_.x), std::uint32_t(region_.y), region_.width, region_.height});
    if (!worker) {
      set(&ScrollCaptureSignals::running, false);
      fail_or_cancel(session_error_kind(worker.error()));
      return;
    }
    // Stored before start_keys runs, because the failure paths there stop the worker through this
    // field.
    worker_ = std::move(*worker);
    if (!start_keys()) return;
    stitcher_ = stitcher_new(default_stitch_settings(region_.width, region_.height));
    for (;;) {
      // The order sets the priority: cancel beats finish, finish beats region moves, and moves
      // beat both capturing and pausing.
      if (get(&ScrollCaptureSignals::cancelled)) return stop_cancelled();
      if (get(&ScrollCaptureSignals::finish_requested)) return leave(kNoReason);
      // Going round again after each move step lets a cancel be noticed between the steps of a
      // long drag.
      if (move_pass()) continue;
      const auto left = get(&ScrollCaptureSignals::pause_requested) ? paused_pass() : capture_pass();
      // A value means leaving with an image and that reason. ended_ is the other way out, when
      // capture_pass has already reported a failure and there is nothing to save.
      if (left) return leave(*left);
      if (ended_) return;
    }
  }

 private:
  // ---- flags and timing ----
  bool get(Flag f) {
    // These helpers take the flags mutex themselves, so code that already holds it, such as
    // perform_step, reads the fields directly.
    std::lock_guard l(sig_->mutex);
    return sig_.get()->*f;
  }
  void set(Flag f, bool v) {
    std::lock_guard l(sig_->mutex);
    sig_.get()->*f = v;
  }
  bool take(Flag f) {
    std::lock_guard l(sig_->mutex);
    // Reads and clears under one lock, so a request raised at the same moment is either taken now
    // or kept for the next pass.
    return std::exchange(sig_.get()->*f, false);
  }
  // The longer of the step interval and 900 ms: an interval of 450 gives 900, and one of 1200
  // stays 1200.
  milliseconds settle_time() const { return std::max(milliseconds(sig_->interval_ms), kMinSettle); }
  bool settled() {
    // Tells whether a bad match may be believed. Manual scrolling has no wait. In automatic
    // scrolling the page may still be moving, so the answer is no until the due time has come, or
    // until the settle time after the last wheel step has passed.
    if (!get(&ScrollCaptureSignals::auto_scroll)) return true;
    const auto now = SteadyClock::now();
    if (!step_time_) return !deadline_ || now >= *deadline_;
    return now - *step_time_ >= settle_time();
  }
  void schedule_next_step() {
    // New content has answered the last wheel step, so its timer and the retry count start over.
    step_time_.reset();
    retries_ = 0;
    std::lock_guard l(sig_->mutex);
    if (sig_->auto_scroll && !sig_->finish_requested && !sig_->cancelled) {
      // The interval counts from the arrival of the new content and not from the previous step, so
      // a slow page is not scrolled ahead of its frames.
      deadline_ = SteadyClock::now() + milliseconds(sig_->interval_ms);
    } else {
      deadline_.reset();
    }
  }
  void zero_streaks() { rejected_streak_ = backward_streak_ = 0; }
  void record_reason(std::uint8_t r) {
    std::lock_guard l(sig_->mutex);
    // The first reason is kept, since later troubles often follow from it.
    if (sig_->partial_reason == kNoReason) sig_->partial_reason = r;
  }
  // Content lines up again: an alignment loss no longer explains an early end.
  void forget_alignment_reason() {
    std::lock_guard l(sig_->mutex);
    const auto r = sig_->partial_reason;
    if (r == reason(PartialReason::kContentChanged) || r == reason(PartialReason::kLowMatchConfidence)) {
      sig_->partial_reason = kNoReason;
    }
  }

  // ---- session changes ----
  template <class F>
  void publish(F change) {
    ScrollCaptureSession snapshot;
    {
      std::lock_guard lock(m_->mutex);
      if (!m_->session || m_->session->capture_id != id_) return;
      // A change that returns false gives neither a new revision nor an event. It runs under the
      // manager's lock, so it must not call publish again.
      if (!change(*m_->session)) return;
      raise_revision(*m_->session);
      snapshot = *m_->session;
    }
    emit_scroll_capture_state(app_, snapshot);
  }

  bool begin() {
    ScrollCaptureSession snapshot;
    {
      std::lock_guard lock(m_->mutex);
      if (!m_->session || m_->session->capture_id != id_) return false;
      ScrollCaptureSession& s = *m_->session;
      // A shared copy, so the flags stay valid for this loop even after the session is removed or
      // replaced.
      sig_ = s.signals;
      {
        std::lock_guard flags(sig_->mutex);
        // The running flag keeps a second loop from starting on the same signals. It is tested and
        // set under the same lock as cancelled, which apply_cancel relies on.
        if (s.phase != Phase::kReady || sig_->cancelled || !s.region || sig_->running) return false;
        sig_->running = true;
      }
      // Display and region are copied so that the passes can use them without the manager's lock.
      display_ = s.display;
      region_ = *s.region;
      suffix_ = s.window_suffix.value_or("");
      s.phase = Phase::kCapturing;
      s.error.reset();
      raise_revision(s);
      snapshot = s;
    }
    // A cancel may arrive between the unlock and this line. It then found running set and left the
    // ending to this loop, so the session has to be ended here.
    if (get(&ScrollCaptureSignals::cancelled)) {
      set(&ScrollCaptureSignals::running, false);
      cancel_scroll_capture_if_current(app_, *m_, id_);
      return false;
    }
    emit_scroll_capture_state(app_, snapshot);
    return true;
  }

  // Keyboard controls are a convenience: a capture goes on without them.
  bool start_keys() {
    if (get(&ScrollCaptureSignals::keyboard_wanted)) {
      keys_.emplace(app_, m_, id_, sig_);
      if (auto r = keys_->start(); !r) {
        std::fprintf(stderr, "Failed to install scrolling-capture keyboard controls: %s\n", r.error().detail.c_str());
        keys_.reset();
      } else if (!get(&ScrollCaptureSignals::cancelled)) {
        // Installing the keys and arming them are separate steps, so a cancel that arrives during
        // the installation leaves them unarmed.
        keys_->arm();
      }
    }
    if (get(&ScrollCaptureSignals::cancelled)) {
      stop_cancelled();
      return false;
    }
    bool current = false;
    publish([&](ScrollCaptureSession& s) {
      // The user may have paused or finished while the keys were being installed, so all three
      // phases are accepted here.
      const bool running_phase =
          s.phase == Phase::kCapturing || s.phase == Phase::kPaused || s.phase == Phase::kFinalizing;
      if (s.signals != sig_ || !running_phase || !get(&ScrollCaptureSignals::running)) return false;
      s.keyboard_controls = keys_.has_value();
      current = true;
      return true;
    });
    // Also reached when publish found another session or none. The keys and the worker started for
    // this loop then have to be taken down here.
    if (!current) {
      keys_.reset();
      (void)worker_->stop();
      set(&ScrollCaptureSignals::running, false);
      if (get(&ScrollCaptureSignals::cancelled)) cancel_scroll_capture_if_current(app_, *m_, id_);
    }
    return current;
  }

  void fail_or_cancel(ScrollErrorKind kind) {
    fail_scroll_capture_if_current(app_, *m_, id_, {kind, false, false, "native frame capture failed"});
  }

  void stop_cancelled() {
    // Keys and worker go first. Once running is false, apply_cancel takes it that no loop is left
    // and ends the session itself.
    keys_.reset();
    if (worker_) (void)worker_->stop();
    set(&ScrollCaptureSignals::running, false);
    cancel_scroll_capture_if_current(app_, *m_, id_);
  }

  void publish_progress() {
    const bool pause_requested = get(&ScrollCaptureSignals::pause_requested);
    publish([&](ScrollCaptureSession& s) {
      // A finish command may already have moved the phase on to finalizing, and progress must not
      // turn it back.
      if (s.phase != Phase::kCapturing && s.phase != Phase::kPaused) return false;
      s.frame_count = stitcher_.frame_count;
      s.captured_height = stitcher_.canvas_height;
      s.result.reset();
      s.error.reset();
      // A pause that came in while the frame was being stitched is kept, although the new frame is
      // still counted.
      s.phase = pause_requested || s.phase == Phase::kPaused ? Phase::kPaused : Phase::kCapturing;
      return true;
    });
  }

  void enter_paused() {
    ScrollCaptureSessionError error;
    bool has_error = true, awaiting;
    {
      std::lock_guard l(sig_->mutex);
      awaiting = sig_->awaiting_recovery;
      const auto r = sig_->partial_reason;
      // Several causes can be set at once, and the order of these tests picks the one shown: input
      // permission, then no motion, then the target, then lost alignment.
      if (sig_->input_permission_required) {
        error = {ScrollErrorKind::kCapturePermissionDenied, true, false, "automatic_scroll_input_permission_required"};
      } else if (sig_->no_motion) {
        error = {ScrollErrorKind::kFrameCaptureFailed, true, false, "automatic_scroll_no_motion"};
      } else if (sig_->target_unavailable) {
        error = {ScrollErrorKind::kFrameCaptureFailed, true, false, "automatic_scroll_target_unavailable"};
      } else if (r == reason(PartialReason::kContentChanged) || r == reason(PartialReason::kLowMatchConfidence)) {
        error = {ScrollErrorKind::kStitchFailed, true, false, "scroll_alignment_lost"};
      } else {
        has_error = false;
      }
    }
    const bool pause_requested = get(&ScrollCaptureSignals::pause_requested);
    publish([&](ScrollCaptureSession& s) {
      // A session already paused is updated only while the pause flag is still set. If the user
      // has resumed in between, the late error must not appear.
      if (s.phase != Phase::kCapturing && !(s.phase == Phase::kPaused && pause_requested)) return false;
      s.phase = Phase::kPaused;
      s.error.reset();
      if (has_error) {
        // Only decided here, under the manager's lock, because it depends on the session's frame
        // count.
        error.can_save_partial = s.frame_count > 0;
        s.error = error;
      }
      if (awaiting) {
        s.alignment = ScrollCaptureAlignment{"seeking_overlap", std::max<std::uint32_t>(s.frame_count, 1),
                                             std::nullopt, std::nullopt, false};
      }
      return true;
    });
  }

  void auto_pause(PartialReason r) {
    record_reason(reason(r));
    {
      std::lock_guard l(sig_->mutex);
      sig_->resume_requested = false;
      // This flag separates a loss of alignment from a pause by the user: with it paused_pass
      // keeps looking at frames, and Resume waits for a match.
      sig_->awaiting_recovery = true;
      sig_->pause_requested = true;
    }
    // Each new search commits the pending frame once and starts without an old held frame.
    recovery_started_ = false;
    held_.reset();
    // Called after the flags and the reason are set, since it reads them to choose the error and
    // the alignment hint.
    enter_paused();
  }

  // ---- automatic scrolling ----
  // The checks before a wheel step: the target is still the window under the region, and
  // the user has not taken the pointer elsewhere. Called under the flags lock.
  std::optional<std::string> check_target() {
    if (!m_->windows) return std::nullopt;  // nothing to check against: the wheel goes to the region
    if (!sig_->target) return "the automatic scrolling target was not initialized";
    ScrollTarget& t = *sig_->target;
    if (sig_->region_moved) {
      auto again = resolve_scroll_target(*m_, display_.id, region_, std::nullopt);
      if (!again) return again.error();
      // A moved region may lie over something else. Scrolling goes on only if the window and
      // process are still the same, and then the new anchor point replaces the old one.
      if (again->window != t.window || again->pid != t.pid) return "the moved region belongs to a different window";
      t = *again;
      sig_->region_moved = false;
    }
    auto foreground = m_->windows->foreground();
    // After a resume the pointer may be over a control and another window in front, so the target
    // may be activated. On later steps a pointer or focus elsewhere is taken as the user's doing,
    // and the step fails.
    if (!sig_->activate_target) {
      auto at = m_->pointer ? m_->pointer->position() : fail(ErrorCode::kUnsupported, "no pointer");
      if (!at) return "read automatic scrolling pointer: " + at.error().detail;
      auto under = m_->windows->window_at(at->first, at->second);
      if (!under || under->id != t.window) return "the pointer left the window selected for automatic scrolling";
      // Without a window manager nothing is ever active, and nothing can be activated.
      if (foreground && foreground->id != t.window) return "the selected window is no longer in the foreground";
    } else if (foreground && foreground->id != t.window && !m_->windows->activate(t.window)) {
      return "the window manager did not allow the selected window to become active";
    }
    auto under = m_->windows->window_at(t.x, t.y);
    if (!under) return "the automatic scrolling anchor is no longer over a window";
    if (under->id != t.window) return "another window now covers the automatic scrolling anchor";
    return std::nullopt;
  }

  Step perform_step() {
    // The lock is held through the wheel event, so a pause or cancel cannot slip in between the
    // test of the flags and the scroll.
    std::lock_guard l(sig_->mutex);
    if (sig_->finish_requested || sig_->cancelled || sig_->pause_requested || !sig_->auto_scroll) return Step::kSkipped;
    if (sig_->wheel_amount <= 0) return Step::kDone;
    auto failed = check_target();
    // The centre of the region in desktop coordinates: a display starting at 1920 with a region at
    // x 100 and width 600 gives 1920 + 100 + 300 = 2320. A resolved target's own point replaces
    // it.
    std::int32_t x = display_.origin_x + region_.x + std::int32_t(region_.width / 2);
    std::int32_t y = display_.origin_y + region_.y + std::int32_t(region_.height / 2);
    if (sig_->target) std::tie(x, y) = std::pair{sig_->target->x, sig_->target->y};
    // One notch per step at most; the speeds differ in the interval.
    if (!failed) {
      auto r = m_->pointer ? m_->pointer->wheel_down(x, y, 1) : fail(ErrorCode::kUnsupported, "no pointer");
      if (!r) failed = r.error().detail;
    }
    if (failed) {
      std::fprintf(stderr, "inject automatic scroll failed: %s\n", failed->c_str());
      // enter_paused turns this flag into the error text, and the pause flag sends the next pass
      // to paused_pass.
      sig_->target_unavailable = true;
      sig_->pause_requested = true;
      return Step::kFailed;
    }
    // Cleared only after a successful step, so a failed first step does not use up the right to
    // activate the window.
    sig_->activate_target = false;
    return Step::kDone;
  }

  // True when the capture must pause: steps keep showing nothing new.
  bool motion_failed() {
    // No step time means that no wheel step is waiting for an answer, so a still screen is normal.
    if (!get(&ScrollCaptureSignals::auto_scroll) || !step_time_) return false;
    if (SteadyClock::now() - *step_time_ < settle_time()) return false;
    ++retries_;
    // The step is repeated after the first, second and third fruitless wait, and the fourth wait
    // ends in a pause. With a settle time of 900 ms that takes at least 3.6 s from the first step.
    if (retries_ < 4) {
      switch (perform_step()) {
        case Step::kDone: step_time_ = SteadyClock::now(); return false;
        case Step::kSkipped: step_time_.reset(); return false;
        case Step::kFailed: return true;
      }
    }
    {
      std::lock_guard l(sig_->mutex);
      sig_->no_motion = true;
      sig_->pause_requested = true;
    }
    step_time_.reset();
    return true;
  }

  // Does not set awaiting_recovery: the content still matches, it just did not move, so Resume can
  // go straight back to capturing.
  void pause_for_motion() {
    deadline_.reset();
    enter_paused();
  }

  // ---- passes ----
  // A committed or ingested outcome, as the frame path acts on it; a value leaves the loop.
  std::optional<std::uint8_t> act(const StitchOutcome& o) {
    // Remembered because no_frame and step_check have to decide later without a new outcome at
    // hand.
    last_kind_ = std::uint8_t(o.kind);
    switch (o.kind) {
      case StitchKind::kAppended:
        forget_alignment_reason();
        [[fallthrough]];
      case StitchKind::kStarted:
        schedule_next_step();
        zero_streaks();
        break;
      case StitchKind::kUnchanged:
        // The screen is the same as before. That is fine unless a wheel step should have changed
        // it by now.
        if (motion_failed()) pause_for_motion();
        zero_streaks();
        break;
      case StitchKind::kPending:
        // While frames keep arriving undecided, the due time is pushed back so that the page is
        // not scrolled in the middle of a change.
        if (deadline_) deadline_ = SteadyClock::now() + milliseconds(sig_->interval_ms);
        if (o.progress) {
          schedule_next_step();
          zero_streaks();
        } else if (motion_failed()) {
          pause_for_motion();
        }
        break;
      case StitchKind::kBackwardAtStart:
      case StitchKind::kBackward:
        // Two in a row are needed, so a single odd frame does not pause the capture. The streak
        // also grows while the page is still settling, and the pause then comes at the first such
        // frame after that.
        if (++backward_streak_ >= 2 && settled()) auto_pause(PartialReason::kContentChanged);
        break;
      case StitchKind::kRejected:
        // Rejections are given more patience, eight in a row, and an unchanged or accepted frame
        // starts the count again.
        if (++rejected_streak_ >= 8 && settled()) auto_pause(PartialReason::kLowMatchConfidence);
        break;
      case StitchKind::kSizeChanged:
        auto_pause(PartialReason::kContentChanged);
        break;
      case StitchKind::kLimitReached:
        return reason(PartialReason::kCaptureLimitReached);
    }
    return std::nullopt;
  }

  std::optional<std::uint8_t> ingest(screen_capture::CapturedFrame&& frame) {
    auto f = std::make_shared<StitchFrame>();
    f->width = frame.width;
    f->height = frame.height;
    f->rgba = std::move(frame.pixels);
    // Shares the buffer with the stitcher instead of copying the pixels, so the frame must not be
    // altered after this.
    last_seen_ = f;
    const std::uint32_t before = stitcher_.frame_count;
    const StitchOutcome o = stitcher_ingest_frame(stitcher_, std::move(f));
    // Published before act runs, so that a pause decided there already finds the new frame count
    // in the session.
    if (stitcher_.frame_count > before) publish_progress();
    return act(o);
  }

  // A commit made outside the frame path (no frame came, or a step is due).
  std::optional<std::uint8_t> after_commit(const StitchOutcome& o) {
    // Leaves the step timing alone: step_check has cleared the due time itself and goes on to the
    // wheel step.
    last_kind_ = std::uint8_t(o.kind);
    if (o.kind == StitchKind::kLimitReached) return reason(PartialReason::kCaptureLimitReached);
    forget_alignment_reason();
    publish_progress();
    zero_streaks();
    return std::nullopt;
  }

  std::optional<std::uint8_t> capture_pass() {
    // New frames are about to change what the stitcher knows, so the held frame and the
    // preparation for a region move are out of date.
    held_.reset();
    move_prepared_ = false;
    if (take(&ScrollCaptureSignals::reset_counters)) zero_streaks();
    bool restarted = false;
    if (take(&ScrollCaptureSignals::auto_scroll_restart) && get(&ScrollCaptureSignals::auto_scroll)) {
      // If a wheel step was still unanswered at the pause, it gets a full new settle time.
      // Otherwise a step is due at once, provided a first frame exists to compare with.
      if (step_time_) {
        step_time_ = SteadyClock::now();
        deadline_.reset();
      } else {
        deadline_ = stitcher_.first_frame ? std::optional(SteadyClock::now()) : std::nullopt;
      }
      retries_ = 0;
      // The step check is left out in this pass, so the loop gets a chance to look at a frame
      // before it scrolls again.
      restarted = true;
    }
    milliseconds timeout = kFrameWait;
    if (deadline_) {
      const auto left = std::chrono::duration_cast<milliseconds>(*deadline_ - SteadyClock::now());
      // Wakes up in time for the next step: due in 90 ms it waits 90, due in 700 ms it waits 250,
      // and overdue it does not wait.
      timeout = std::clamp(left, milliseconds(0), kFrameWait);
    }
    auto frame = worker_->wait_frame(timeout);
    if (!frame) {
      // Once a first frame exists, the image made so far is kept and marked with the reason.
      // Without one there is nothing to save, and the session fails.
      if (stitcher_.first_frame) return reason(PartialReason::kFrameSourceLost);
      keys_.reset();
      (void)worker_->stop();
      set(&ScrollCaptureSignals::running, false);
      fail_or_cancel(session_error_kind(frame.error()));
      ended_ = true;
      return std::nullopt;
    }
    if (*frame) {
      if (auto left = ingest(std::move(**frame))) return left;
    } else if (auto left = no_frame()) {
      return left;
    }
    if (!restarted) return step_check();
    return std::nullopt;
  }

  std::optional<std::uint8_t> no_frame() {
    const bool auto_scroll = get(&ScrollCaptureSignals::auto_scroll);
    // No new frame means that the screen is still, so with manual scrolling the pending frame can
    // be taken as final.
    if (!auto_scroll && last_kind_ == std::uint8_t(StitchKind::kPending)) {
      if (auto committed = stitcher_commit_pending(stitcher_, false)) return after_commit(*committed);
    }
    std::optional<PartialReason> r;
    switch (StitchKind(last_kind_)) {
      case StitchKind::kBackward:
      case StitchKind::kBackwardAtStart:
      case StitchKind::kSizeChanged: r = PartialReason::kContentChanged; break;
      case StitchKind::kRejected: r = PartialReason::kLowMatchConfidence; break;
      default: break;
    }
    if (last_kind_ == kNoOutcome) r.reset();
    // In automatic scrolling a bad match may come from a page still in motion, so it does not
    // count until the settle time is over.
    if (r && auto_scroll && !settled()) r.reset();
    if (r) {
      auto_pause(*r);
    } else if (motion_failed()) {
      pause_for_motion();
    }
    return std::nullopt;
  }

  std::optional<std::uint8_t> step_check() {
    if (!get(&ScrollCaptureSignals::auto_scroll) || get(&ScrollCaptureSignals::pause_requested) || !deadline_ ||
        SteadyClock::now() < *deadline_) {
      return std::nullopt;
    }
    // The due time is used up here. A new one is set when content arrives, so one due time cannot
    // trigger two steps.
    deadline_.reset();
    switch (StitchKind(last_kind_)) {
      case StitchKind::kPending:
        // The pending frame is settled before the wheel moves the page on, as its content may not
        // be on the screen afterwards.
        if (auto committed = stitcher_commit_pending(stitcher_, false)) {
          if (committed->kind == StitchKind::kAppended || committed->kind == StitchKind::kLimitReached) {
            if (auto left = after_commit(*committed)) return left;
          } else {
            last_kind_ = std::uint8_t(committed->kind);
            // auto_pause raises the pause flag, so perform_step below answers kSkipped and the
            // page stays where the match was lost. The other pausing branches rely on this too.
            auto_pause(PartialReason::kLowMatchConfidence);
          }
        }
        break;
      case StitchKind::kStarted:
      case StitchKind::kAppended:
      case StitchKind::kUnchanged: break;
      case StitchKind::kBackward:
      case StitchKind::kBackwardAtStart:
      case StitchKind::kSizeChanged: auto_pause(PartialReason::kContentChanged); break;
      default: auto_pause(PartialReason::kLowMatchConfidence); break;
    }
    switch (perform_step()) {
      case Step::kFailed:
        step_time_.reset();
        enter_paused();
        break;
      case Step::kSkipped: break;
      // Starts the wait after which motion_failed expects to have seen something new.
      case Step::kDone: step_time_ = SteadyClock::now(); break;
    }
    return std::nullopt;
  }

  std::optional<std::uint8_t> paused_pass() {
    ++sig_->paused_passes;
    // An ordinary pause looks at no frames and just sleeps briefly before the flags are read
    // again.
    if (!get(&ScrollCaptureSignals::awaiting_recovery)) {
      std::this_thread::sleep_for(kPausedSleep);
      return std::nullopt;
    }
    if (!recovery_started_) {
      recovery_started_ = true;
      // Done once per search, so that frames are located against everything the stitcher had
      // accepted up to the pause.
      if (auto committed = stitcher_commit_pending(stitcher_, false);
          committed && committed->kind == StitchKind::kLimitReached) {
        return reason(PartialReason::kCaptureLimitReached);
      }
    }
    auto frame = worker_->wait_frame(kFrameWait);
    if (!frame) return reason(PartialReason::kFrameSourceLost);
    // A frame equal to the held one is not located again, since the earlier location still
    // applies.
    if (*frame && (!held_ || held_->width != (*frame)->width || held_->height != (*frame)->height ||
                   held_->rgba != (*frame)->pixels)) {
      auto f = std::make_shared<StitchFrame>();
      f->width = (*frame)->width;
      f->height = (*frame)->height;
      f->rgba = std::move((*frame)->pixels);
      held_ = last_seen_ = f;
      location_ = stitcher_locate_frame(stitcher_, *f);
    }
    if (!held_ || !location_) return std::nullopt;
    bool resume_requested;
    {
      std::lock_guard l(sig_->mutex);
      // Waiting and locating take time, so the flags are read once more before acting on them.
      if (sig_->cancelled || sig_->finish_requested || !sig_->awaiting_recovery) return std::nullopt;
      resume_requested = sig_->resume_requested;
    }
    // The same condition under which publish_alignment reports "ready", so Resume takes effect
    // exactly when the window says it can.
    if (resume_requested && location_->source == 1 && location_->offset >= 0) {
      const StitchOutcome o = stitcher_ingest_frame(stitcher_, held_);
      if (o.kind == StitchKind::kLimitReached) return reason(PartialReason::kCaptureLimitReached);
      // The screen lines up with the last confirmed frame, so capturing goes on from there even
      // when this frame adds nothing the stitcher takes: waiting would hold Resume until the
      // user scrolled by hand. The next frames are matched as usual.
      const bool took = o.kind == StitchKind::kAppended || o.kind == StitchKind::kUnchanged || o.kind == StitchKind::kPending;
      // A refused frame is recorded as unchanged. With the real outcome, no_frame could pause the
      // capture again straight after it resumed.
      last_kind_ = std::uint8_t(took ? o.kind : StitchKind::kUnchanged);
      recovered();
      return std::nullopt;
    }
    publish_alignment(resume_requested);
    return std::nullopt;
  }

  void recovered() {
    {
      std::lock_guard l(sig_->mutex);
      sig_->awaiting_recovery = sig_->resume_requested = false;
      // Does the same as the direct branch of apply_resume, but from the loop, once the match the
      // user was waiting for is there.
      if (std::exchange(sig_->pause_requested, false)) {
        sig_->reset_counters = true;
        if (sig_->auto_scroll) {
          sig_->target_unavailable = sig_->no_motion = sig_->input_permission_required = false;
          sig_->auto_scroll_restart = sig_->activate_target = true;
        }
      }
    }
    forget_alignment_reason();
    zero_streaks();
    held_.reset();
    location_.reset();
    publish([&](ScrollCaptureSession& s) {
      // If the user has finished or cancelled meanwhile, the phase is no longer paused and must
      // not go back to capturing.
      if (s.phase != Phase::kPaused) return false;
      s.phase = Phase::kCapturing;
      s.frame_count = stitcher_.frame_count;
      s.captured_height = stitcher_.canvas_height;
      s.error.reset();
      s.alignment.reset();
      return true;
    });
  }

  void publish_alignment(bool resume_requested) {
    const FrameLocation& at = *location_;
    const std::uint32_t frames = std::max<std::uint32_t>(stitcher_.frame_count, 1);
    ScrollCaptureAlignment a{"seeking_overlap", frames, std::nullopt, std::nullopt, resume_requested};
    // A negative offset means that the screen is above the place where capturing can go on. With
    // -120 the user is told to scroll down 120 pixels.
    if (at.source != 2 && at.offset < 0) {
      a = {"scroll_down", at.frame_count, at.overlap_percent, std::uint32_t(-at.offset), resume_requested};
    } else if (at.source == 1) {
      a = {"ready", at.frame_count, at.overlap_percent, std::nullopt, resume_requested};
    }
    publish([&](ScrollCaptureSession& s) {
      const auto& o = s.alignment;
      // This runs for each pass of the search, so an equal hint is dropped to keep a still screen
      // from raising the revision again and again.
      if (o && o->kind == a.kind && o->reference_frame == a.reference_frame && o->overlap_percent == a.overlap_percent &&
          o->distance_px == a.distance_px && o->resume_requested == a.resume_requested) {
        return false;
      }
      s.alignment = a;
      s.frame_count = stitcher_.frame_count;
      s.captured_height = stitcher_.canvas_height;
      return true;
    });
  }

  // ---- region moves ----
  // One pass of a queued region move; false when there is none (the pass is a capture pass).
  bool move_pass() {
    std::optional<std::uint32_t> target;
    double wait = 0;
    {
      std::lock_guard moves(sig_->move_mutex);
      const auto& q = sig_->move_queue;
      if (!q.empty()) {
        target = q.front();
        const auto now = SteadyClock::now();
        const std::uint32_t y = std::uint32_t(region_.y), h = region_.height;
        auto since = [&](const std::optional<SteadyClock::time_point>& t) {
          // A time that was never recorded counts as long ago, which leaves nothing to wait for.
          return t ? std::chrono::duration<double>(now - *t).count() : 1e9;
        };
        // A short drag still in progress: let it settle before the region follows.
        const double settle = std::clamp(h / 6.0 / std::max(sig_->move_speed, 1.0), 0.08, 0.4);
        const double input_age = since(sig_->last_move_input);
        const double quiet = input_age < 0 ? 0.12 : std::max(0.0, 0.12 - input_age);
        const double remaining = std::max(0.0, settle - since(sig_->last_move_step));
        const std::uint32_t distance = *target > y ? *target - y : y - *target;
        // Waits only for a lone target less than a third of the height away, with input still
        // fresh and the last step recent. Longer moves and queued turns go ahead at once.
        if (q.size() == 1 && *target != y && distance < h / 3 && quiet > 0 && remaining > 0) {
          // Sleeps 40 ms at most, so that a newer target or a cancel is picked up quickly.
          wait = std::min({remaining, quiet, 0.04});
        } else if (*target != y) {
          sig_->last_move_step = now;
        }
      }
    }
    if (!target) {
      // A move to where the region already is queues nothing but still shows as moving.
      publish([&](ScrollCaptureSession& s) {
        std::lock_guard moves(sig_->move_mutex);
        return sig_->move_queue.empty() && std::exchange(s.region_moving, false);
      });
      return false;
    }
    if (wait > 0) {
      std::this_thread::sleep_for(std::chrono::duration<double>(wait));
      return true;
    }
    const auto before = stitcher_.canvas_height;
    const std::int32_t old_top = region_.y;
    const auto failed = move_step(*target);
    publish_move(failed, old_top, before);
    return true;
  }

  // Leaves the step with `r` after putting the frame windows back over the current region.
  std::optional<std::uint8_t> undo_move(std::uint8_t r, std::unique_ptr<screen_capture::CaptureWorker>& second) {
    // Only the trial worker is stopped. worker_ and region_ have not been changed yet, so the
    // capture can go on at the old place.
    if (second) (void)second->stop();
    place_scroll_capture_frames(app_, suffix_, display_, region_);
    return r;
  }

  // Whether `c` shows the anchor's content `dist` rows further on, on a sample grid of
  // about 160 rows by 96 columns.
  static bool matches_anchor(const StitchFrame& a, const StitchFrame& c, std::int64_t dist, std::uint32_t min_rows) {
    if (c.width != a.width || c.height != a.height) return false;
    // Rows visible in both frames. For a height of 600 and dist 200 there are 400, compared as
    // candidate row 0 with anchor row 200. For dist -200 the candidate starts at row 200 and the
    // anchor at row 0.
    const std::int64_t shared = std::int64_t(a.height) - std::abs(dist);
    if (shared < std::int64_t(min_rows) || shared <= 0) return false;
    const std::int64_t row_step = std::max<std::int64_t>(1, shared / 160);
    const std::uint32_t col_step = std::max<std::uint32_t>(1, a.width / 96);
    const std::int64_t first = dist < 0 ? -dist : 0;
    std::uint64_t bytes = 0, sum = 0, large = 0;
    for (std::int64_t r = first; r < first + shared; r += row_step) {
      const std::uint8_t* cr = &c.rgba[std::size_t(r) * c.width * 4];
      const std::uint8_t* ar = &a.rgba[std::size_t(r + dist) * a.width * 4];
      for (std::uint32_t x = 0; x < a.width; x += col_step) {
        // Compares the first three bytes of each pixel and leaves out the fourth.
        for (int k = 0; k < 3; ++k) {
          const int d = std::abs(int(cr[x * 4 + k]) - int(ar[x * 4 + k]));
          sum += d;
          large += d > 12;
          ++bytes;
        }
      }
    }
    // Passes when the mean difference is at most 5 and no more than a tenth of the samples differ
    // by over 12. For 160 rows by 96 columns that is 46080 samples, so a sum of up to 230400 and
    // up to 4608 large ones. Small repaints are thus tolerated.
    return bytes > 0 && sum <= 5 * bytes && large * 10 <= bytes;
  }

  StitchFrame take_frame(screen_capture::CapturedFrame&& frame) {
    return {frame.width, frame.height, std::move(frame.pixels), 0};
  }

  // Settles what was seen before the move and fixes the frame new frames are matched with.
  std::optional<std::uint8_t> prepare_move() {
    // A frame held by the search for alignment has not been ingested yet, so it goes in before
    // newer ones.
    if (held_) {
      if (stitcher_ingest_frame(stitcher_, held_).kind == StitchKind::kLimitReached) {
        return reason(PartialReason::kCaptureLimitReached);
      }
      held_.reset();
    }
    // After a wheel step the page may still be moving, so the settle time is added: 900 + 420 =
    // 1320 ms instead of 420.
    const auto until = SteadyClock::now() + (step_time_ ? settle_time() + kDrain : kDrain);
    FramePtr latest;
    while (SteadyClock::now() < until) {
      // The reason returned here only ends the move. The main loop then sees the cancel flag and
      // stops.
      if (get(&ScrollCaptureSignals::cancelled)) return reason(PartialReason::kLowMatchConfidence);
      const auto left = std::chrono::duration_cast<milliseconds>(until - SteadyClock::now());
      auto frame = worker_->wait_frame(std::clamp(left, milliseconds(1), milliseconds(80)));
      if (!frame) return reason(PartialReason::kFrameSourceLost);
      if (!*frame) continue;
      latest = std::make_shared<StitchFrame>(take_frame(std::move(**frame)));
      if (stitcher_ingest_frame(stitcher_, latest).kind == StitchKind::kLimitReached) {
        return reason(PartialReason::kCaptureLimitReached);
      }
    }
    if (auto c = stitcher_commit_pending(stitcher_, false); c && c->kind == StitchKind::kLimitReached) {
      return reason(PartialReason::kCaptureLimitReached);
    }
    if (latest) {
      const FrameLocation at = stitcher_locate_frame(stitcher_, *latest);
      // The newest frame has to lie wholly inside the image: with a canvas of 3000 rows and a
      // frame of 600, the value must be between 0 and 2400. The offset is also checked for 32 bits
      // because it is narrowed when parked.
      const std::int64_t rows = std::int64_t(stitcher_.anchor_rows) - at.offset;
      if (at.source == 2 || rows < 0 || rows > std::int64_t(stitcher_.canvas_height) - latest->height ||
          at.offset < INT32_MIN || at.offset > INT32_MAX) {
        return reason(PartialReason::kLowMatchConfidence);
      }
      stitcher_.parked_reference.emplace(latest, std::int32_t(at.offset));
    }
    // Stays set through the further steps of a drag, so only the first one pays for the wait
    // above. A capture pass or a failed move clears it.
    move_prepared_ = true;
    return std::nullopt;
  }

  // One step of at most a third of the region's height toward `target`; a reason when it failed.
  std::optional<std::uint8_t> move_step(std::uint32_t target) {
    if (!move_prepared_) {
      if (auto r = prepare_move()) return r;
    }
    // Moving a third at a time leaves two thirds of the old view for comparison. With a height of
    // 600, a move from 100 to 650 goes through 300 and 500.
    const std::uint32_t y = std::uint32_t(region_.y), step = std::max<std::uint32_t>(1, region_.height / 3);
    // The test of y against step keeps the unsigned subtraction from wrapping near the top of the
    // display.
    const std::uint32_t top = target > y ? std::min(target, y + step) : std::max(target, y > step ? y - step : 0);
    if (top == y) {
      std::lock_guard moves(sig_->move_mutex);
      // The front is compared again because a control may have replaced the target since it was
      // read.
      if (!sig_->move_queue.empty() && sig_->move_queue.front() == y) sig_->move_queue.pop_front();
      return std::nullopt;
    }
    ScrollCaptureRegion next = region_;
    next.y = std::int32_t(top);
    std::unique_ptr<screen_capture::CaptureWorker> second;
    // The frame windows move before the new worker starts, so that they no longer cover rows it is
    // going to capture.
    if (!place_scroll_capture_frames(app_, suffix_, display_, next)) {
      return undo_move(reason(PartialReason::kFrameSourceLost), second);
    }
    auto spawned = screen_capture::spawn_capture_worker(
        *m_->screen, {display_.id, std::uint32_t(next.x), top, next.width, next.height});
    if (!spawned) return undo_move(reason(PartialReason::kFrameSourceLost), second);
    second = std::move(*spawned);
    // Without a parked frame the stitcher's latest frame is the anchor, at the canvas end.
    std::pair<FramePtr, std::int32_t> anchor{stitcher_.latest_frame, 0};
    if (stitcher_.parked_reference) anchor = *stitcher_.parked_reference;
    const std::int64_t dist = std::int64_t(top) - y;
    std::optional<StitchFrame> previous;
    // A matching candidate and when it was taken; it is placed once later frames show it unchanged.
    std::shared_ptr<const StitchFrame> matched;
    SteadyClock::time_point matched_at;
    for (auto end = SteadyClock::now() + std::chrono::seconds(3);;) {
      // Without a match within three seconds the move is given up and undone.
      if (get(&ScrollCaptureSignals::cancelled) || SteadyClock::now() >= end) {
        return undo_move(reason(PartialReason::kLowMatchConfidence), second);
      }
      auto frame = second->wait_frame(kFrameWait);
      if (!frame) return undo_move(reason(PartialReason::kFrameSourceLost), second);
      if (!*frame) continue;
      StitchFrame candidate = take_frame(std::move(**frame));
      const bool unchanged = previous && previous->width == candidate.width && previous->height == candidate.height &&
                             previous->rgba == candidate.rgba;
      StitchOutcome o;
      // With nothing captured yet there is no anchor, so the frame goes to the stitcher as an
      // ordinary one.
      if (!anchor.first) {
        if (unchanged) continue;
        previous = candidate;
        o = stitcher_ingest_frame(stitcher_, std::make_shared<const StitchFrame>(std::move(candidate)));
      } else if (!unchanged) {
        previous = candidate;
        auto shared = std::make_shared<const StitchFrame>(std::move(candidate));
        // A changed screen discards the earlier match, so the 200 ms of stillness always count
        // from the newest content.
        matched.reset();
        if (matches_anchor(*anchor.first, *shared, dist, stitcher_.settings.min_overlap_rows)) {
          matched = std::move(shared);
          matched_at = SteadyClock::now();
        }
        continue;
      } else if (matched && SteadyClock::now() - matched_at >= kRevealSettle) {
        // The place follows from the known distance and is not searched for: an anchor offset of 0
        // and a move of 200 rows give 200.
        o = stitcher_append_at_offset(stitcher_, matched, std::int32_t(anchor.second + dist));
      } else {
        continue;
      }
      if (o.kind == StitchKind::kLimitReached) return undo_move(reason(PartialReason::kCaptureLimitReached), second);
      // Other outcomes keep the loop trying until the time limit.
      if (o.kind != StitchKind::kAppended && o.kind != StitchKind::kStarted) continue;
      (void)worker_->stop();
      // The new worker and region are adopted only now, after the frame was placed, so the failure
      // paths above still find the old ones.
      worker_ = std::move(second);
      region_ = next;
      set(&ScrollCaptureSignals::region_moved, true);
      std::lock_guard moves(sig_->move_mutex);
      // An intermediate step leaves the target queued, and the next pass carries on towards it.
      if (!sig_->move_queue.empty() && sig_->move_queue.front() == top) sig_->move_queue.pop_front();
      return std::nullopt;
    }
  }

  void publish_move(std::optional<std::uint8_t> failed, std::int32_t old_top, std::uint32_t old_height) {
    if (failed) {
      {
        std::lock_guard moves(sig_->move_mutex);
        // One failed step drops the rest of the drag as well, since the later targets were planned
        // from a place that was not reached.
        sig_->move_queue.clear();
        sig_->last_move_input.reset();
        sig_->last_move_step.reset();
        sig_->move_speed = 0;
      }
      record_reason(*failed);
      move_prepared_ = false;
    } else {
      held_.reset();
      forget_alignment_reason();
      set(&ScrollCaptureSignals::no_motion, false);
      // The move ended in an accepted frame, so the outcome from before it must not trigger a
      // pause after the user resumes.
      last_kind_ = std::uint8_t(StitchKind::kAppended);
      zero_streaks();
    }
    bool queued;
    {
      std::lock_guard moves(sig_->move_mutex);
      queued = !sig_->move_queue.empty();
    }
    publish([&](ScrollCaptureSession& s) {
      if (failed) {
        const char* detail = *failed == reason(PartialReason::kCaptureLimitReached) ? "scroll_capture_limit_reached"
                                                                                      : "scroll_region_move_unaligned";
        s.error = ScrollCaptureSessionError{ScrollErrorKind::kStitchFailed, true, true, detail};
        s.region_revisit_hint.reset();
      } else {
        s.error.reset();
        // Growth of the image needs no hint. If the region moved without adding rows, the hint
        // tells the user whether to go further down or that this part is already captured.
        if (stitcher_.canvas_height > old_height) {
          s.region_revisit_hint.reset();
        } else if (region_.y != old_top) {
          s.region_revisit_hint = stitcher_.anchor_rows != 0 ? "move_down" : "already_captured";
        }
      }
      // A move ends in the paused phase whether it worked or not, and capturing goes on only after
      // a Resume.
      s.phase = Phase::kPaused;
      s.region = region_;
      s.region_moving = queued;
      s.frame_count = stitcher_.frame_count;
      s.captured_height = stitcher_.canvas_height;
      return true;
    });
  }

  void leave(std::uint8_t c) {
    // Only an ordinary finish collects late frames. Leaving for a reason such as a lost source
    // skips the wait.
    if (get(&ScrollCaptureSignals::finish_requested) && c == kNoReason && !get(&ScrollCaptureSignals::cancelled)) {
      const auto until = SteadyClock::now() + (step_time_ ? settle_time() + kDrain : kDrain);
      while (SteadyClock::now() < until && !get(&ScrollCaptureSignals::cancelled)) {
        const auto left = std::chrono::duration_cast<milliseconds>(until - SteadyClock::now());
        auto frame = worker_->wait_frame(std::clamp(left, milliseconds(1), kPausedSleep));
        if (!frame) {
          c = reason(PartialReason::kFrameSourceLost);
          break;
        }
        if (!*frame) continue;
        auto f = std::make_shared<StitchFrame>();
        f->width = (*frame)->width;
        f->height = (*frame)->height;
        f->rgba = std::move((*frame)->pixels);
        last_seen_ = f;
        if (stitcher_ingest_frame(stitcher_, f).kind == StitchKind::kLimitReached) {
          c = reason(PartialReason::kCaptureLimitReached);
          break;
        }
      }
    }
    keys_.reset();
    // Read once after the wait, so a cancel during it still prevents the image from being staged.
    const bool cancelled = get(&ScrollCaptureSignals::cancelled);
    if (!cancelled) {
      if (auto committed = stitcher_commit_pending(stitcher_, false);
          committed && committed->kind == StitchKind::kLimitReached) {
        // The frame still pending is taken into the image here, and reaching the limit with it
        // marks the result as partial.
        c = reason(PartialReason::kCaptureLimitReached);
      }
    }
    (void)worker_->stop();
    set(&ScrollCaptureSignals::running, false);
    if (cancelled) {
      cancel_scroll_capture_if_current(app_, *m_, id_);
      return;
    }
    if (c == kNoReason) {
      std::lock_guard l(sig_->mutex);
      // A reason recorded earlier and not forgotten since, such as a failed move, still marks the
      // result as partial after an ordinary finish.
      c = sig_->partial_reason;
    }
    // The last frame on the screen lines up with nothing in the image: the content the user
    // scrolled to is not in it. What was matched is kept, and the result says it was cut short.
    if (c == kNoReason && last_seen_ && stitcher_.latest_frame && last_seen_->rgba != stitcher_.latest_frame->rgba &&
        (last_seen_->width != stitcher_.latest_frame->width || last_seen_->height != stitcher_.latest_frame->height ||
         stitcher_locate_frame(stitcher_, *last_seen_).source == 2)) {
      c = reason(PartialReason::kLowMatchConfidence);
    }
    stage_scroll_capture_png(app_, *m_, id_, stitcher_, c);
  }

  app::AppContext& app_;
  std::shared_ptr<ScrollCaptureManager> m_;
  std::string id_;
  std::shared_ptr<ScrollCaptureSignals> sig_;
  platform::Display display_;
  // The region being captured now. It changes only when move_step succeeds, and publish_move then
  // copies it into the session.
  ScrollCaptureRegion region_;
  std::shared_ptr<void> frames_;  // outlives the workers that read it
  // Members are destroyed in reverse order, so standing below frames_ makes the worker go before
  // the stream it reads.
  std::unique_ptr<screen_capture::CaptureWorker> worker_;
  std::optional<KeyboardControls> keys_;
  ScrollStitcher stitcher_;
  // The first is the time of a wheel step still waiting for an answer, the second the time when
  // the next step is due. Empty means that there is none.
  std::optional<SteadyClock::time_point> step_time_, deadline_;
  std::uint32_t retries_ = 0;
  std::uint32_t rejected_streak_ = 0, backward_streak_ = 0;
  std::uint8_t last_kind_ = kNoOutcome;
  // The frame the search for alignment is judging, with its place in location_. It is not part of
  // the image until it is ingested.
  FramePtr held_;
  FramePtr last_seen_;  // the newest frame the screen gave, taken or not
  std::optional<FrameLocation> location_;
  bool recovery_started_ = false;
  bool ended_ = false;
  std::string suffix_;  // names this confirmation's frame windows
  bool move_prepared_ = false;
};

}  // namespace

void scroll_capture_run_session(app::AppContext& app, std::shared_ptr<ScrollCaptureManager> manager,
                                const std::string& capture_id) {
  // Blocks until the capture has ended. The loop object keeps a reference to app, which therefore
  // has to outlive this call.
  SessionLoop(app, std::move(manager), capture_id).run();
}

}  // namespace tessmark::scroll_capture
