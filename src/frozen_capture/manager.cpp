// The held frozen capture: its session's state machine, release, lookup by
// window and the 30-second expiry. The manager's locks are never held together
// with a session's lock.
#include <asio/steady_timer.hpp>

#include <cstdio>

#include "app/app_context.h"
#include "capture_diagnostics/capture_diagnostics.h"
#include "frozen_capture/frozen_capture.h"

namespace tessmark::frozen_capture {

// ---- session ----

void FrozenCaptureSession::finish(Outcome result, bool keep_confirmed) {
  std::lock_guard lock(mutex);
  // The first outcome wins: a finished session ignores later calls, so its waiters cannot see the
  // result change. With keep_confirmed a confirmed session is also left as it is, images included,
  // for whoever is still using them.
  if (status == SessionStatus::kFinished || (status == SessionStatus::kConfirmed && keep_confirmed)) return;
  status = SessionStatus::kFinished;
  displays.clear();  // the images of an ended capture are not kept for its last holder
  outcome = std::move(result);
  waiters.notify_all();
}

// The label is inserted under the lock but waiters are notified after it is released, so a woken
// thread need not block on the mutex at once. Reporting the same window twice changes nothing in
// the set if labels repeat.
void FrozenCaptureSession::mark_window_ready(const std::string& label) {
  {
    std::lock_guard lock(mutex);
    ready_windows.insert(label);
  }
  waiters.notify_all();
}

SessionStatus FrozenCaptureSession::current_status() {
  std::lock_guard lock(mutex);
  return status;
}

// The caller passes the session's own mutex already locked, and done runs with it held. Returns
// what done says at the end, so a condition met just as the limit lapses still counts as success.
bool FrozenCaptureSession::wait_for(std::unique_lock<std::mutex>& lock, Clock& clock, Millis limit,
                                    const std::function<bool()>& done) {
  if (done()) return true;
  // The timer flips the flag under the session's lock, so its wake-up cannot
  // fall between our check and our sleep.
  auto lapsed = std::make_shared<bool>(false);
  // The timer is not cancelled when done comes true early, so its job may run after this call has
  // returned. The weak pointer keeps that job from prolonging the session's life, and the shared
  // flag keeps its write valid.
  std::weak_ptr<FrozenCaptureSession> self = weak_from_this();
  // schedule must not run the job inline: the job locks the session's mutex, which this thread
  // already holds.
  clock.schedule(limit, [self, lapsed] {
    auto session = self.lock();
    if (!session) return;
    std::lock_guard guard(session->mutex);
    *lapsed = true;
    session->waiters.notify_all();
  });
  waiters.wait(lock, [&] { return done() || *lapsed; });
  return done();
}

// ---- manager ----

FrozenCaptureManager::FrozenCaptureManager(std::shared_ptr<platform::Screen> screen, std::shared_ptr<Clock> clock,
                                           std::function<void(std::function<void()>)> spawn)
    : screen_(std::move(screen)), clock_(std::move(clock)), spawn_(std::move(spawn)) {}

std::shared_ptr<WindowHost> FrozenCaptureManager::window_host() const {
  std::lock_guard lock(host_mutex_);
  return host_;
}
void FrozenCaptureManager::set_window_host(std::shared_ptr<WindowHost> host) {
  std::lock_guard lock(host_mutex_);
  host_ = std::move(host);
}

// With freezing off options_ becomes empty, and handle_screenshot_press then installs no session.
// The clipboard options are set either way. Both change under one lock, so no reader gets in
// between the two assignments.
void FrozenCaptureManager::apply_settings(const FreezeSettings& settings) {
  std::optional<FrozenCaptureOptions> options;
  if (settings.freeze_on_screenshot)
    options = FrozenCaptureOptions{settings.language, settings.hide_on_screenshot, settings.recording_hud_hide_on_capture};
  std::lock_guard lock(options_mutex_);
  options_ = std::move(options);
  clipboard_options_ = FrozenCaptureOptions{settings.language, false, settings.recording_hud_hide_on_capture, false};
}
FrozenCaptureOptions FrozenCaptureManager::clipboard_selector_options() const {
  std::lock_guard lock(options_mutex_);
  return clipboard_options_;
}
std::optional<FrozenCaptureOptions> FrozenCaptureManager::options() const {
  std::lock_guard lock(options_mutex_);
  return options_;
}

// False as well when no capture has been made current yet.
bool FrozenCaptureManager::is_current_capture(const std::string& capture_id) const {
  std::lock_guard lock(current_mutex_);
  return current_capture_id_ && *current_capture_id_ == capture_id;
}
void FrozenCaptureManager::set_current_capture(std::string capture_id) {
  std::lock_guard lock(current_mutex_);
  current_capture_id_ = std::move(capture_id);
}

std::expected<SessionPtr, std::string> FrozenCaptureManager::held_session_for(const std::string& capture_id) const {
  std::lock_guard lock(held_mutex_);
  if (held_ && held_->capture_id == capture_id) return held_;
  return std::unexpected(kExpired);
}
// The returned pointer shares ownership, so the session stays valid for the caller even if another
// thread takes or replaces the held one. Its status may have changed by then and has to be read
// under the session's lock.
SessionPtr FrozenCaptureManager::held_session() const {
  std::lock_guard lock(held_mutex_);
  return held_;
}
void FrozenCaptureManager::install(SessionPtr session) {
  std::lock_guard lock(held_mutex_);
  held_ = std::move(session);
}
// Without an id it takes whatever is held; with one it takes only that capture, so a late call for
// "cap-1" leaves a held "cap-2" alone. The check and the exchange share one lock, so of several
// concurrent callers just one receives the session.
SessionPtr FrozenCaptureManager::take_held(const std::optional<std::string>& capture_id) {
  std::lock_guard lock(held_mutex_);
  if (!held_ || (capture_id && held_->capture_id != *capture_id)) return nullptr;
  return std::exchange(held_, nullptr);
}

// ---- operations ----

void frozen_capture_release(FrozenCaptureManager& manager, const std::optional<std::string>& capture_id, Outcome outcome) {
  // Taking the session first makes release safe to repeat: a second call finds nothing and
  // returns. The caller that got it finishes it before closing its windows, so waiters learn the
  // outcome without waiting for the host.
  SessionPtr session = manager.take_held(capture_id);
  if (!session) return;
  session->finish(std::move(outcome), /*keep_confirmed=*/true);
  frozen_capture_close_windows(manager, session->capture_id);
}

// Ends a held capture that belongs to a renderer other than the given one. A session with no
// renderer recorded has no owner to compare and is left alone.
void frozen_capture_abandon_foreign(app::AppContext& app, FrozenCaptureManager& manager, const std::string& renderer) {
  SessionPtr held = manager.held_session();
  if (!held) return;
  {
    // This scope ends before take_held, so the session's lock is released before the manager's is
    // acquired.
    std::lock_guard lock(held->mutex);
    if (!held->renderer_instance_id || *held->renderer_instance_id == renderer) return;
  }
  // Takes by the id that was examined, since a new press may have installed another session after
  // the check above.
  SessionPtr session = manager.take_held(held->capture_id);
  if (!session) return;  // ended or replaced meanwhile
  // Unlike a release, this ends a confirmed session too, because the renderer it was confirmed for
  // is not the one now calling.
  session->finish(Outcome::failure(kExpired), /*keep_confirmed=*/false);
  if (auto diagnostics = app.try_state<capture_diagnostics::CaptureDiagnostics>()) {
    capture_diagnostics::CaptureLogEvent ended;
    ended.stage = capture_diagnostics::capture_stage_parse("final_outcome");
    ended.capture_id = session->capture_id;
    ended.outcome = capture_diagnostics::capture_outcome_parse("failed");
    ended.error_kind = capture_diagnostics::capture_error_kind_parse("renderer_lease_expired");
    capture_diagnostics::record_capture_event(*diagnostics, std::move(ended));
  }
  frozen_capture_close_windows(manager, session->capture_id);
  if (auto host = manager.window_host()) {
    if (auto r = restore_main_window(app, *host); !r)
      std::fprintf(stderr, "Failed to restore the main window after an abandoned capture: %s\n", r.error().c_str());
  }
}

// Matches windows by label alone, so it works after the session has left the manager. Without a
// window host there is nothing to close.
void frozen_capture_close_windows(FrozenCaptureManager& manager, const std::string& capture_id) {
  auto host = manager.window_host();
  if (!host) return;
  // The trailing hyphen keeps "cap-1" from closing the windows of "cap-12".
  const std::string prefix = "frozen-capture-" + capture_id + "-";
  for (const auto& label : host->window_labels()) {
    if (label.starts_with(prefix)) host->destroy(label);
  }
}

// Answers only while the session is presenting. No session, another status and an unknown label
// all give the same expired error, so callers need to handle a single case.
std::expected<WindowCapture, std::string> frozen_capture_find_for_window(FrozenCaptureManager& manager,
                                                                         const std::string& label) {
  SessionPtr session = manager.held_session();
  if (!session) return std::unexpected(kExpired);
  std::lock_guard lock(session->mutex);
  if (session->status != SessionStatus::kPresenting) return std::unexpected(kExpired);
  for (const auto& d : session->displays) {
    if (d.window_label == label) return WindowCapture{session, d};
  }
  return std::unexpected(kExpired);
}

void start_frozen_capture_expiry(FrozenCaptureManager& manager, const SessionPtr& session) {
  // A lapsed session stays held (answering "expired" to every lookup) until the next press replaces it.
  manager.clock().schedule(kExpiry, [session] {
    std::lock_guard lock(session->mutex);
    // Only a session still pending lapses; one that has moved on is left to its own course.
    // Calling finish here would not do, as it would also end a session that is being presented.
    // The job shares ownership of the session, which therefore lives at least until the timer
    // fires.
    if (session->status != SessionStatus::kPending) return;
    session->status = SessionStatus::kFinished;
    session->displays.clear();
    session->outcome = Outcome::failure(kExpired);
    session->waiters.notify_all();
  });
}

// ---- the runtime's clock ----

namespace {
// Runs jobs on whichever thread drives the runtime's io context. It keeps a plain reference, so
// the runtime must outlive the clock.
class RuntimeClock : public Clock {
 public:
  explicit RuntimeClock(app::Runtime& runtime) : runtime_(runtime) {}
  void schedule(Millis delay, std::function<void()> job) override {
    auto timer = std::make_shared<asio::steady_timer>(runtime_.io(), delay);
    // The handler holds the timer's own shared pointer; otherwise the timer would be destroyed
    // when schedule returns, and that cancels the wait. A cancelled wait arrives as an error and
    // the job is skipped.
    timer->async_wait([timer, job = std::move(job)](const std::error_code& error) {
      if (!error) job();
    });
  }

 private:
  app::Runtime& runtime_;
};
}  // namespace

std::shared_ptr<Clock> make_runtime_clock(app::Runtime& runtime) { return std::make_shared<RuntimeClock>(runtime); }

}  // namespace tessmark::frozen_capture
