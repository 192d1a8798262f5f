// The scroll-capture session as every window sees it: the snapshot and its revision, the
// command error object, the control commands (pause, resume, finish, cancel), the
// replacement request of a region screenshot, and the permission answers X11 allows.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "scroll_capture/session_state.h"

namespace tessmark::scroll_capture {
namespace {

using Kind = ScrollCaptureCommandErrorKind;
using Phase = ScrollCapturePhase;

// Indexed by the numeric value of the phase in scroll_capture_state_json, with no range check, so
// the order has to follow the enum. A phase added there needs its name at the same position here.
constexpr const char* kPhaseNames[] = {"selecting", "ready",   "capturing", "paused", "finalizing",
                                       "saving",    "completed", "partial", "error",  "cancelled"};
// Indexed by the numeric value of the command error kind, under the same rule of matching order.
constexpr const char* kKindNames[] = {"busy",           "invalid_session",     "invalid_state",  "invalid_region",
                                      "permission_denied", "permission_required", "platform_unavailable",
                                      "capture_failed", "window_failed",       "save_failed",    "internal"};

// Names for the session's own errors, which travel inside the snapshot, while kKindNames serves
// errors returned by a command.
constexpr const char* kErrorKindNames[] = {"capture_permission_denied", "frame_capture_failed", "frame_source_lost",
                                           "save_failed",               "stitch_failed",        "window_closed"};

constexpr const char* kSessionGone = "滚动截图会话已结束或已被替换";
constexpr const char* kWindowAhead = "滚动截图窗口状态超前，请重新打开";

// Wrapped as an unexpected value so that functions with different success types can return it
// directly. An empty code leaves the "code" key out of the JSON.
std::unexpected<Json> fail(Kind kind, std::string message, bool recoverable, std::string_view code = {}) {
  return std::unexpected(scroll_capture_command_error({std::move(message), recoverable, false, kind, code}));
}

// What the calling window believes: which capture it belongs to and the newest revision it has
// seen.
struct ControlArgs {
  std::string capture_id;
  std::uint64_t expected_revision = 0;
};

std::expected<ControlArgs, Json> control_args(commands::Invocation& call) {
  TRY_ARG(id, call.arg<std::string>("captureId"));
  TRY_ARG(revision, call.arg<std::uint64_t>("expectedRevision"));
  return ControlArgs{std::move(id), revision};
}

// Checks shared by the controls; on success the caller holds the lock through `lock`.
std::expected<ScrollCaptureSession*, Json> current(ScrollCaptureManager& m, const ControlArgs& args) {
  // The id has to match the stored session, so a late command from a window of an earlier capture
  // cannot change the present one.
  if (!m.session || m.session->capture_id != args.capture_id) return fail(Kind::kInvalidSession, kSessionGone, false);
  // Only a revision newer than the session's is refused. With the session at 7, a window sending 5
  // or 7 passes and one sending 8 fails. A window that lags is let through because the change
  // functions test the phase themselves.
  if (args.expected_revision > m.session->revision) return fail(Kind::kInvalidState, kWindowAhead, true);
  // The pointer leads into the manager's stored session, so it may be used only while the
  // manager's mutex is held.
  return &*m.session;
}

using Change = std::function<std::expected<void, Json>(ScrollCaptureSession&)>;

// One control: decode, check and change under the lock, then emit after unlocking.
commands::CommandResult control(commands::Invocation& call, const Change& change) {
  TRY_ARG(args, control_args(call));
  TRY_ARG(manager, call.state<ScrollCaptureManager>("state"));
  ScrollCaptureSession snapshot;
  {
    std::lock_guard lock(manager->mutex);
    TRY_ARG(session, current(*manager, args));
    // A refused change returns before the copy, so no event goes out and the windows keep the
    // state they have.
    if (auto r = change(*session); !r) return std::unexpected(r.error());
    // The event and the command's answer are both built from this one copy, so they agree even if
    // the loop changes the session right after the unlock.
    snapshot = *session;
  }
  emit_scroll_capture_state(call.app(), snapshot);
  return scroll_capture_state_json(snapshot);
}

commands::CommandResult pause(commands::Invocation& call) { return control(call, apply_pause); }

commands::CommandResult resume(commands::Invocation& call) { return control(call, apply_resume); }

commands::CommandResult finish(commands::Invocation& call) {
  return control(call, [](ScrollCaptureSession& s) -> std::expected<void, Json> {
    const bool running = s.phase == Phase::kCapturing || s.phase == Phase::kPaused;
    // An image needs at least one frame, and a queued region move must be over first because it
    // may still add rows.
    if (!running || s.frame_count == 0 || s.region_moving) {
      return fail(Kind::kInvalidState, "当前没有可完成的滚动截图", true);
    }
    // This only sets flags and the phase. The session loop sees finish_requested at its next pass
    // and stages the image.
    apply_finish(s);
    return {};
  });
}

// The cancellation teardown shared by the cancel command and a window's close request.
std::expected<void, Json> apply_cancel(ScrollCaptureSession& s) {
  if (s.phase == Phase::kFinalizing || s.phase == Phase::kSaving) {
    return fail(Kind::kInvalidState, "正在生成图片，暂时不能取消", true);
  }
  // Cancelling an ended capture succeeds without a change, so a second cancel does not raise the
  // revision. The error phase is not listed and goes on to be cancelled.
  if (s.phase == Phase::kCompleted || s.phase == Phase::kPartial || s.phase == Phase::kCancelled) return {};
  bool loop_running;
  {
    // Setting cancelled and reading running share one critical section, as do the loop's test of
    // cancelled and its setting of running. So either the loop sees the cancel and does not start,
    // or this code sees it running and leaves the ending to it.
    std::lock_guard flags(s.signals->mutex);
    s.signals->cancelled = true;
    s.signals->auto_scroll = false;
    loop_running = s.signals->running;
  }
  // A running loop ends the capture itself at its next frame boundary.
  if (!loop_running) end_as_cancelled(s);
  return {};
}

commands::CommandResult cancel(commands::Invocation& call) {
  // The source is only checked against the three known names and then dropped. A wrong one gets a
  // plain string as its error, not the error object that fail builds.
  TRY_ARG(source, call.arg<std::string>("source"));
  if (source != "selector" && source != "hud" && source != "frame") {
    return std::unexpected(Json("invalid args `source` for command `scroll_capture_cancel`: unknown variant `" +
                                source + "`, expected one of `selector`, `hud`, `frame`"));
  }
  return control(call, apply_cancel);
}

// Records a wanted region top; the session loop replays the queue (straight runs of one
// drag collapse into their newest position) and keeps the capture paused meanwhile.
std::expected<void, Json> queue_region_move(ScrollCaptureSession& s, std::int32_t wanted,
                                            std::chrono::steady_clock::time_point now) {
  if ((s.phase != Phase::kCapturing && s.phase != Phase::kPaused) || s.frame_count == 0 || !s.region) {
    return fail(Kind::kInvalidState, "当前状态不能移动选框", true);
  }
  if (s.display.id.empty()) return fail(Kind::kInvalidSession, kSessionGone, false);
  // The lowest top at which the region still fits the display, worked out in 64 bits so that it
  // can go negative. With a display of 1080 rows and a region of 400 it is 680, so a wanted 900
  // becomes 680 and -20 becomes 0. A region taller than the display stays at 0.
  const std::int64_t bottom = std::int64_t(s.display.height) - s.region->height;
  const auto y = std::uint32_t(std::clamp<std::int64_t>(wanted, 0, std::max<std::int64_t>(bottom, 0)));
  ScrollCaptureSignals& sig = *s.signals;
  // Locks nest here as manager, then move mutex, then flags mutex. The loop's publish callbacks
  // also take the manager's lock first, and turning the order round could deadlock.
  std::lock_guard moves(sig.move_mutex);
  auto& q = sig.move_queue;
  const auto top = std::uint32_t(s.region->y);
  if (!q.empty() || y != top) {
    if (q.empty()) {
      q.push_back(y);
    } else if (const std::uint32_t last = q.back(); y != last) {
      // The point the drag came from before its last target: the second newest entry, or the
      // region's present top when only one is queued.
      const std::uint32_t prev = q.size() > 1 ? q[q.size() - 2] : top;
      // Going on in the same direction replaces the newest target, while a turn adds one. From top
      // 100 with 200 queued, 300 turns the queue into [300], but 150 makes it [200, 150], so the
      // rows down to the turning point are still visited.
      if ((y > last && last >= prev) || (y < last && last <= prev)) {
        // The limit counts turns only, so a full queue still accepts a longer run in the same
        // direction. Refusing returns before the phase or revision is touched.
        q.back() = y;
      } else if (q.size() >= 64) {
        return fail(Kind::kInvalidState, "选框正在补帧，请稍候再移动", true);
      } else {
        q.push_back(y);
      }
    }
    if (!sig.last_move_input) {
      sig.last_move_y = y;
      sig.last_move_input = now;
    } else if (y != sig.last_move_y) {
      // The elapsed time is floored at one millisecond in the division, so two inputs at the same
      // instant cannot divide by zero.
      const double elapsed = std::max(0.0, std::chrono::duration<double>(now - *sig.last_move_input).count());
      const double speed = std::abs(double(y) - double(sig.last_move_y)) / std::max(elapsed, 0.001);
      // Inputs less than 0.12 s apart are smoothed: an old speed of 1000 and a new one of 2000
      // give 350 + 650 = 1000 + 350 = 1350 only after weighting 2000 by 0.35 and 1000 by 0.65.
      // After a longer gap the new speed counts alone.
      sig.move_speed = elapsed < 0.12 ? 0.35 * speed + 0.65 * sig.move_speed : speed;
      sig.last_move_y = y;
      sig.last_move_input = now;
    }
  }
  {
    std::lock_guard flags(sig.mutex);
    // The move takes over from a search for lost alignment, and a Resume still waiting on that
    // search is dropped with it.
    sig.awaiting_recovery = sig.resume_requested = false;
    sig.pause_requested = true;
  }
  s.phase = Phase::kPaused;
  // Blocks resume and finish until the loop has worked through the queue and publishes the flag as
  // false.
  s.region_moving = true;
  s.error.reset();
  s.alignment.reset();
  raise_revision(s);
  return {};
}

commands::CommandResult move_region(commands::Invocation& call) {
  TRY_ARG(y, call.arg<std::int32_t>("y"));
  const std::string window = call.window();
  return control(call, [&](ScrollCaptureSession& s) -> std::expected<void, Json> {
    // Only this generation's control bar and frame windows may move the region.
    bool own = false;
    // Without a window suffix no label can match, so the move is refused whoever sends it.
    if (s.window_suffix) {
      for (const char* prefix : {"scroll-capture-hud-", "scroll-capture-frame-top-", "scroll-capture-frame-right-",
                                 "scroll-capture-frame-bottom-", "scroll-capture-frame-left-"}) {
        own = own || window == prefix + *s.window_suffix;
      }
    }
    if (!own) return fail(Kind::kInvalidSession, kSessionGone, false);
    return queue_region_move(s, y, std::chrono::steady_clock::now());
  });
}

// Answers true when a capture had to be cancelled, and false when there was no session or only a
// finished one to drop. Unlike the cancel command it removes the session at once and does not wait
// for a running loop.
commands::CommandResult cancel_for_replacement(commands::Invocation& call) {
  TRY_ARG(manager, call.state<ScrollCaptureManager>("state"));
  ScrollCaptureSession snapshot;
  {
    std::lock_guard lock(manager->mutex);
    if (manager->pending_selector_preparation) {
      // The replacing capture retries on this code until the selector is up.
      return fail(Kind::kInvalidState, "滚动截图正在准备区域选择器，请稍后再开始局部截图", true,
                  "SCROLL_CAPTURE_SELECTOR_PREPARING");
    }
    if (!manager->session) return Json(false);
    ScrollCaptureSession& s = *manager->session;
    if (s.phase == Phase::kFinalizing || s.phase == Phase::kSaving) {
      return fail(Kind::kInvalidState, "滚动截图正在生成图片，请稍后再开始局部截图", true);
    }
    // A recoverable error still counts as a live capture and is cancelled with an event. An error
    // phase without details, or with an unrecoverable error, is treated as finished.
    const bool final_error = s.phase == Phase::kError && (!s.error || !s.error->recoverable);
    if (s.phase == Phase::kCompleted || s.phase == Phase::kPartial || final_error) {
      manager->session.reset();
      return Json(false);
    }
    {
      // The loop shares ownership of the signals, so the flag still reaches it after the session
      // is gone. Its later publishes find no session with its id and change nothing.
      std::lock_guard flags(s.signals->mutex);
      s.signals->cancelled = true;
      s.signals->auto_scroll = false;
    }
    end_as_cancelled(s);
    // The copy has to come before the reset, which destroys the object that s refers to.
    snapshot = s;
    manager->session.reset();
  }
  emit_scroll_capture_state(call.app(), snapshot);
  return Json(true);
}

// X11 asks nobody for permission: capture is possible wherever a display answers.
enum class Permission { kGranted, kUnsupported, kFailed };

std::pair<Permission, std::string> screen_permission(ScrollCaptureManager& m) {
  if (!m.screen) return {Permission::kUnsupported, "no display server"};
  // Listing the displays serves purely as a probe: the list is dropped and only success or the
  // error code matters.
  auto displays = m.screen->displays();
  if (displays) return {Permission::kGranted, {}};
  if (displays.error().code == ErrorCode::kUnsupported) return {Permission::kUnsupported, displays.error().detail};
  return {Permission::kFailed, displays.error().detail};
}

commands::CommandResult permission_state(commands::Invocation& call) {
  TRY_ARG(manager, call.state<ScrollCaptureManager>("state"));
  switch (screen_permission(*manager).first) {
    case Permission::kGranted: return Json("granted");
    case Permission::kUnsupported: return Json("unsupported");
    case Permission::kFailed: break;
  }
  // A failed probe becomes the state "restricted" here, while request_permission returns the same
  // failure as an error with its detail.
  return Json("restricted");
}

commands::CommandResult request_permission(commands::Invocation& call) {
  TRY_ARG(manager, call.state<ScrollCaptureManager>("state"));
  auto [answer, detail] = screen_permission(*manager);
  if (answer == Permission::kGranted) return Json("granted");
  if (answer == Permission::kUnsupported) return Json("unsupported");
  return fail(Kind::kCaptureFailed, detail, true);
}

commands::CommandResult open_permission_settings(commands::Invocation&) {
  return fail(Kind::kPlatformUnavailable,
              "当前平台不支持：X11 has no per-application permission settings page for screen capture", false);
}

commands::CommandResult open_input_permission_settings(commands::Invocation&) {
  return commands::error_text("unsupported platform capability: Accessibility settings");
}

}  // namespace

// Compares enum positions: phases before kCompleted are active, and kCompleted and those after it
// are not. Moving a phase across that point changes the answer here.
bool is_active(ScrollCapturePhase phase) { return std::uint8_t(phase) < std::uint8_t(Phase::kCompleted); }

std::string_view scroll_error_kind_name(ScrollErrorKind kind) { return kErrorKindNames[std::uint8_t(kind)]; }

void manage_scroll_capture(app::AppContext& context) {
  auto manager = std::make_shared<ScrollCaptureManager>();
  manager->screen = platform::system_screen();
  manager->pointer = platform::system_pointer();
  manager->windows = platform::system_windows();
  manager->keys = platform::task_hotkeys();
  app::manage_once(context, std::move(manager));
}

Json scroll_capture_command_error(const ScrollCaptureCommandError& e) {
  Json j = Json::object();
  j["kind"] = kKindNames[std::uint8_t(e.kind)];
  j["message"] = e.message;
  j["recoverable"] = e.recoverable;
  // Written only when true, so a reader has to take a missing key as false.
  if (e.diagnostics_handled) j["diagnosticsHandled"] = true;
  if (!e.code.empty()) j["code"] = e.code;
  return j;
}

Json scroll_capture_state_json(const ScrollCaptureSession& s) {
  // Turns an empty optional into an explicit null. Region, revisit hint and alignment work
  // differently: their keys are left out altogether when unset.
  auto opt = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
  Json j = Json::object();
  j["captureId"] = s.capture_id;
  j["revision"] = s.revision;
  j["phase"] = kPhaseNames[std::uint8_t(s.phase)];
  j["keyboardControls"] = s.keyboard_controls;
  if (s.region) {
    j["region"] = {{"x", s.region->x}, {"y", s.region->y}, {"width", s.region->width}, {"height", s.region->height}};
  }
  j["regionMoving"] = s.region_moving;
  if (s.region_revisit_hint) j["regionRevisitHint"] = *s.region_revisit_hint;
  if (s.alignment) {
    const auto& a = *s.alignment;
    Json al = Json::object();
    al["kind"] = a.kind;
    al["referenceFrame"] = a.reference_frame;
    al["overlapPercent"] = opt(a.overlap_percent);
    al["distancePx"] = opt(a.distance_px);
    al["resumeRequested"] = a.resume_requested;
    j["alignment"] = al;
  }
  j["frameCount"] = s.frame_count;
  j["capturedHeight"] = opt(s.captured_height);
  if (s.result) {
    const auto& r = *s.result;
    Json rj = Json::object();
    rj["path"] = r.path;
    rj["assetFilePk"] = r.asset_file_pk;
    rj["width"] = r.width;
    rj["height"] = r.height;
    rj["frameCount"] = r.frame_count;
    // The status comes from the partial reason alone, so the two fields cannot contradict each
    // other.
    rj["status"] = r.partial_reason ? "partial" : "complete";
    rj["partialReason"] = opt(r.partial_reason);
    j["result"] = rj;
  } else {
    j["result"] = nullptr;
  }
  if (s.error) {
    const auto& e = *s.error;
    Json ej = Json::object();
    ej["kind"] = scroll_error_kind_name(e.kind);
    ej["recoverable"] = e.recoverable;
    ej["canSavePartial"] = e.can_save_partial;
    ej["detail"] = opt(e.detail);
    j["error"] = ej;
  } else {
    j["error"] = nullptr;
  }
  return j;
}

std::expected<void, Json> apply_pause(ScrollCaptureSession& s) {
  if (s.phase != Phase::kCapturing) return fail(Kind::kInvalidState, "当前状态不能暂停", true);
  {
    std::lock_guard flags(s.signals->mutex);
    // The loop polls this flag between frames, so one frame already being waited for may still be
    // processed after the pause.
    s.signals->pause_requested = true;
  }
  s.phase = Phase::kPaused;
  s.error.reset();
  raise_revision(s);
  return {};
}

std::expected<void, Json> apply_resume(ScrollCaptureSession& s) {
  // While a region move is under way the loop has to stay paused, so resuming is refused until the
  // queue is done.
  if (s.phase != Phase::kPaused || s.region_moving) return fail(Kind::kInvalidState, "当前状态不能继续", true);
  s.region_revisit_hint.reset();
  ScrollCaptureSignals& sig = *s.signals;
  {
    std::lock_guard flags(sig.mutex);
    // With alignment lost, Resume is only noted. The phase stays paused and pause_requested stays
    // set until paused_pass finds a frame that lines up and calls recovered.
    if (sig.awaiting_recovery) {
      sig.resume_requested = true;
      if (!s.alignment) {
        s.alignment = ScrollCaptureAlignment{"seeking_overlap", std::max<std::uint32_t>(s.frame_count, 1), std::nullopt,
                                             std::nullopt, false};
      }
      s.alignment->resume_requested = true;
    } else {
      if (sig.pause_requested) {
        sig.reset_counters = true;
        if (sig.auto_scroll) {
          // Clears the causes of an earlier automatic stop. Left set, they would be reported again
          // by enter_paused at the next pause.
          sig.target_unavailable = sig.no_motion = sig.input_permission_required = false;
          // The restart flag has the loop set up its step timing anew, and activate_target lets
          // the next wheel step bring the chosen window to the front instead of failing because
          // another one is there.
          sig.auto_scroll_restart = sig.activate_target = true;
        }
      }
      sig.pause_requested = false;
      s.phase = Phase::kCapturing;
      s.error.reset();
      s.alignment.reset();
    }
  }
  raise_revision(s);
  return {};
}

// Does not test the phase or frame count, so callers have to do that first, as the finish command
// does.
void apply_finish(ScrollCaptureSession& s) {
  {
    std::lock_guard flags(s.signals->mutex);
    s.signals->auto_scroll = false;
    s.signals->finish_requested = true;
    s.signals->pause_requested = false;
  }
  s.phase = Phase::kFinalizing;
  s.error.reset();
  raise_revision(s);
}

void raise_revision(ScrollCaptureSession& s) {
  // Stays at the maximum instead of wrapping. After a wrap to 0, windows holding a higher revision
  // would be refused by current as being ahead.
  if (s.revision != std::numeric_limits<std::uint64_t>::max()) ++s.revision;
}

void end_as_cancelled(ScrollCaptureSession& s) {
  // A cancel can arrive here twice, from a command and from the loop, and only the first one
  // counts as a new revision.
  const bool was_cancelled = s.phase == Phase::kCancelled;
  s.phase = Phase::kCancelled;
  s.result.reset();
  s.error.reset();
  s.keyboard_controls = false;
  s.frozen_frame.reset();
  s.preview.reset();
  if (!was_cancelled) raise_revision(s);
}

bool cancel_scroll_capture_if_current(app::AppContext& app, ScrollCaptureManager& m, const std::string& id) {
  ScrollCaptureSession snapshot;
  {
    std::lock_guard lock(m.mutex);
    // A loop may outlive its session, so a different id means there is nothing to change and no
    // event to send.
    if (!m.session || m.session->capture_id != id) return false;
    end_as_cancelled(*m.session);
    snapshot = *m.session;
  }
  emit_scroll_capture_state(app, snapshot);
  return true;
}

bool fail_scroll_capture_if_current(app::AppContext& app, ScrollCaptureManager& m, const std::string& id,
                                    ScrollCaptureSessionError error) {
  ScrollCaptureSession snapshot;
  {
    std::lock_guard lock(m.mutex);
    if (!m.session || m.session->capture_id != id) return false;
    ScrollCaptureSession& s = *m.session;
    s.result.reset();
    bool cancelled;
    {
      std::lock_guard flags(s.signals->mutex);
      cancelled = s.signals->cancelled;
    }
    // A cancel that was already requested wins over the failure, so the user sees a cancelled
    // capture and not an error.
    if (cancelled) {
      end_as_cancelled(s);
    } else {
      s.phase = Phase::kError;
      s.error = std::move(error);
      s.keyboard_controls = false;
      raise_revision(s);
    }
    snapshot = s;
  }
  emit_scroll_capture_state(app, snapshot);
  return true;
}

std::pair<std::uint32_t, std::int32_t> auto_scroll_parameters(std::string_view speed) {
  if (speed == "slow") return {1200, 120};
  if (speed == "fast") return {450, 480};
  // Names other than "slow" and "fast" get this middle pair instead of an error.
  return {800, 240};
}

// True means the label belongs to the current capture and the close was dealt with here, even when
// cancelling was refused. False means the window is not one of its own.
bool scroll_capture_window_close_requested(app::AppContext& app, const std::string& label) {
  auto manager = app.try_state<ScrollCaptureManager>();
  if (!manager) return false;
  ScrollCaptureSession snapshot;
  {
    std::lock_guard lock(manager->mutex);
    if (!manager->session) return false;
    ScrollCaptureSession& s = *manager->session;
    const bool ours =
        label == "scroll-capture-selector-" + s.capture_id ||
        (s.window_suffix && (label == "scroll-capture-hud-" + *s.window_suffix ||
                             std::ranges::any_of(kFramePrefixes, [&](const char* p) { return label == p + *s.window_suffix; })));
    if (!ours) return false;
    if (!apply_cancel(s)) return true;  // the image is being made: the window stays until it is stored
    // With a loop running, this copy still shows the old phase, because apply_cancel only set
    // flags. The loop emits the cancelled state itself when it stops.
    snapshot = s;
  }
  emit_scroll_capture_state(app, snapshot);
  return true;
}

void emit_scroll_capture_state(app::AppContext& app, const ScrollCaptureSession& snapshot) {
  if (auto manager = app.try_state<ScrollCaptureManager>()) journal_scroll_capture_phase(app, *manager, snapshot);
  // The event goes out before the windows are closed, so one that is about to close can still
  // receive the final state.
  app.emit("scroll-capture-state-changed", scroll_capture_state_json(snapshot));
  close_scroll_capture_windows(app, snapshot);
}

Result<void> register_scroll_capture_commands(commands::Dispatcher& d) {
  for (auto [name, body] : std::initializer_list<std::pair<const char*, commands::Body>>{
           {"scroll_capture_pause", pause},
           {"scroll_capture_resume", resume},
           {"scroll_capture_finish", finish},
           {"scroll_capture_cancel", cancel},
           {"scroll_capture_move_region", move_region},
           {"cancel_active_scroll_capture_for_replacement", cancel_for_replacement},
           {"get_scroll_capture_permission_state", permission_state},
           {"request_scroll_capture_permission", request_permission},
           {"open_scroll_capture_permission_settings", open_permission_settings},
           {"open_scroll_capture_input_permission_settings", open_input_permission_settings}}) {
    // Stops at the first failure and returns it. Commands registered before that point stay
    // registered.
    if (auto r = commands::register_command(d, name, with_localized_errors(body)); !r) return r;
  }
  if (auto r = register_scroll_capture_start(d); !r) return r;
  return register_scroll_capture_window_commands(d);
}

}  // namespace tessmark::scroll_capture
