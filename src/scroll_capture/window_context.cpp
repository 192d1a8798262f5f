// What the capture windows ask of the back end: who they are in the current capture, the
// frozen display to draw under the selection, and their ready reports. All run on the
// thread that received the call and hold the state lock only for their checks.
#include <cmath>

#include "frozen_capture/frozen_capture.h"
#include "scroll_capture/session_state.h"

namespace tessmark::scroll_capture {
namespace {

using Kind = ScrollCaptureCommandErrorKind;
using Phase = ScrollCapturePhase;


// Builds the error in the form the commands return. Messages are given in the default language,
// because with_localized_errors matches them by their text.
std::unexpected<Json> context_fail(Kind kind, std::string message, bool recoverable) {
  return std::unexpected(scroll_capture_command_error({std::move(message), recoverable, false, kind, {}}));
}

// Null when the frozen-capture manager is not registered, so callers have to test the result
// before using it.
std::shared_ptr<frozen_capture::WindowHost> context_window_host(app::AppContext& app) {
  auto frozen = app.try_state<frozen_capture::FrozenCaptureManager>();
  return frozen ? frozen->window_host() : nullptr;
}

// The phases in which the selector may still fetch its preview or report ready. The first ready
// report is held to a narrower rule and must arrive while selecting.
bool selector_usable(Phase phase) {
  return phase == Phase::kSelecting || phase == Phase::kReady || phase == Phase::kError;
}

// JSON has no notation for infinity or NaN, so such a scale factor is sent as null.
Json scale_json(const platform::Display& d) {
  return std::isfinite(d.scale_factor) ? Json(d.scale_factor) : Json(nullptr);
}

Json region_json(const std::optional<ScrollCaptureRegion>& r) {
  if (!r) return nullptr;
  return Json{{"x", r->x}, {"y", r->y}, {"width", r->width}, {"height", r->height}};
}

// The caller must hold the manager's mutex, as the session is read by reference. The role follows
// from an exact match of the label with the current capture id or window suffix, so a window left
// from another capture is refused.
std::expected<Json, Json> window_context_of(const std::optional<ScrollCaptureSession>& session,
                                            const std::string& label) {
  if (!session) return context_fail(Kind::kInvalidSession, "滚动截图会话已结束或已被替换", false);
  const ScrollCaptureSession& s = *session;
  std::string role;
  if (label == "scroll-capture-selector-" + s.capture_id) {
    if (!s.frozen_frame) return context_fail(Kind::kInvalidState, "区域选择画面已释放", false);
    role = "selector";
  } else if (s.window_suffix && label == "scroll-capture-hud-" + *s.window_suffix) {
    role = "hud";
  } else if (s.window_suffix && std::ranges::any_of(kFramePrefixes, [&](const char* p) { return label == p + *s.window_suffix; })) {
    role = "frame";
  } else {
    return context_fail(Kind::kInvalidState, "未知的滚动截图窗口", false);
  }
  const bool selector = role == "selector";
  Json automatic = nullptr;
  // Taken while the manager's mutex is held, the same order as in the ready handlers; locking the
  // two the other way round elsewhere could deadlock.
  if (role == "hud") {
    std::lock_guard flags(s.signals->mutex);
    automatic = s.signals->keyboard_wanted;  // set with automatic scrolling, kept past finishing
  }
  Json context = Json::object();
  context["role"] = role;
  context["state"] = scroll_capture_state_json(s);
  context["scaleFactor"] = scale_json(s.display);
  context["displayWidth"] = selector ? Json(s.display.width) : Json(nullptr);
  // The control bar bounds region moves by the display's height.
  context["displayHeight"] = role != "frame" ? Json(s.display.height) : Json(nullptr);
  // Fields that do not concern a role are sent as null instead of being left out, so every window
  // receives the same set of keys.
  context["minRegionWidth"] = selector ? Json(kMinRegionWidth) : Json(nullptr);
  context["minRegionHeight"] = selector ? Json(kMinRegionHeight) : Json(nullptr);
  context["initialRegion"] = selector ? region_json(s.initial_region) : Json(nullptr);
  context["language"] = s.language.empty() ? Json(nullptr) : Json(s.language);
  context["automaticCapture"] = automatic;
  return context;
}

commands::CommandResult window_context(commands::Invocation& call) {
  TRY_ARG(label, call.arg<std::string>("windowLabel"));
  TRY_ARG(manager, call.state<ScrollCaptureManager>("state"));
  std::lock_guard lock(manager->mutex);
  auto context = window_context_of(manager->session, label);
  if (!context) return std::unexpected(context.error());
  return *context;
}

commands::CommandResult selector_preview(commands::Invocation& call) {
  TRY_ARG(id, call.arg<std::string>("captureId"));
  TRY_ARG(manager, call.state<ScrollCaptureManager>("state"));
  // Only the shared pointer is copied under the lock. It keeps the image alive if the session
  // ends, and the bytes are copied after the lock is released.
  std::shared_ptr<const std::string> preview;
  {
    std::lock_guard lock(manager->mutex);
    if (!manager->session || manager->session->capture_id != id)
      return context_fail(Kind::kInvalidSession, "滚动截图会话已结束或已被替换", false);
    const ScrollCaptureSession& s = *manager->session;
    // The calling window itself must be this capture's selector; knowing the capture id is not
    // enough.
    if (call.window() != "scroll-capture-selector-" + id || !selector_usable(s.phase))
      return context_fail(Kind::kInvalidState, "区域选择画面不可用", true);
    if (!s.frozen_frame || !s.preview) return context_fail(Kind::kInvalidState, "区域选择画面已释放", false);
    preview = s.preview;
  }
  return commands::Bytes{*preview};
}

// The selector has drawn the frozen frame: it becomes the input layer before the start may
// answer, so the user's first press lands on it. A report for a capture that moved on
// retires the window, so no stale selector stays on the screen.
commands::CommandResult selector_ready(commands::Invocation& call) {
  TRY_ARG(id, call.arg<std::string>("captureId"));
  TRY_ARG(manager, call.state<ScrollCaptureManager>("state"));
  auto host = context_window_host(call.app());
  const std::string label = "scroll-capture-selector-" + id;
  // A refusal is kept here instead of returned at once, so that the window is destroyed after the
  // mutex has been released.
  std::optional<std::unexpected<Json>> refused;
  {
    std::lock_guard lock(manager->mutex);
    ScrollCaptureSession* current =
        manager->session && manager->session->capture_id == id ? &*manager->session : nullptr;
    bool cancelled = false;
    if (current) {
      std::lock_guard flags(current->signals->mutex);
      cancelled = current->signals->cancelled;
    }
    if (!current) {
      // Cancellation is tested along with the phase because it is signalled separately and may be
      // set while the phase still looks usable.
      refused = context_fail(Kind::kInvalidSession, "滚动截图会话已结束或已被替换", false);
    } else if (ScrollCaptureSession& s = *current; call.window() != label || cancelled || !selector_usable(s.phase)) {
      refused = context_fail(Kind::kInvalidState, "滚动截图区域选择器已取消或正在关闭", true);
    } else if (!s.selector_ready) {
      if (s.phase != Phase::kSelecting) {
        refused = context_fail(Kind::kInvalidState, "区域选择器已不在初始化阶段", true);
      } else if (!host) {
        // Called with the mutex held, so the session cannot be replaced between the checks above
        // and the setting of selector_ready. If it fails, the flag stays false.
        refused = context_fail(Kind::kWindowFailed, "window shell is not running", true);
      } else if (auto shown = host->make_interactive(label); !shown) {
        refused = context_fail(Kind::kWindowFailed, "显示滚动截图区域选择器失败：" + shown.error().detail, true);
      } else {
        s.selector_ready = true;
      }
    }
  }
  if (refused) {
    // Destroys the window that made the call, not the one named by the capture id, so a stale
    // report cannot close the current capture's selector. The prefix test spares windows of other
    // kinds.
    if (host && call.window().starts_with("scroll-capture-selector-")) host->destroy(call.window());
    return *refused;
  }
  // A failure to take the focus is ignored, since the selector is already interactive and counts
  // as ready.
  if (host) (void)host->focus(label);
  return Json(nullptr);
}

// The control bar of the current window generation has rendered; the confirmation waits for it.
commands::CommandResult hud_ready(commands::Invocation& call) {
  TRY_ARG(id, call.arg<std::string>("captureId"));
  TRY_ARG(manager, call.state<ScrollCaptureManager>("state"));
  std::lock_guard lock(manager->mutex);
  if (!manager->session || manager->session->capture_id != id)
    return context_fail(Kind::kInvalidSession, "滚动截图会话已结束或已被替换", false);
  ScrollCaptureSession& s = *manager->session;
  bool cancelled = false;
  {
    std::lock_guard flags(s.signals->mutex);
    cancelled = s.signals->cancelled;
  }
  // Accepted only while a confirmation is under way and from the control bar with the current
  // suffix, so a bar of an earlier window generation cannot release the wait. The suffix is tested
  // before it is read.
  if (s.phase != Phase::kReady || cancelled || !s.window_suffix || !s.confirming ||
      call.window() != "scroll-capture-hud-" + *s.window_suffix)
    return context_fail(Kind::kInvalidState, "滚动截图控制条已失效", true);
  s.hud_ready = true;
  return Json(nullptr);
}

}  // namespace

// Wraps each command so that its errors leave in the user's language. It stops at the first name
// that cannot be registered and returns that error; the commands before it stay registered.
Result<void> register_scroll_capture_window_commands(commands::Dispatcher& d) {
  for (auto [name, body] : std::initializer_list<std::pair<const char*, commands::Body>>{
           {"get_scroll_capture_window_context", window_context},
           {"read_scroll_capture_selector_preview_binary", selector_preview},
           {"scroll_capture_selector_ready", selector_ready},
           {"scroll_capture_hud_ready", hud_ready}}) {
    if (auto r = commands::register_command(d, name, with_localized_errors(body)); !r) return r;
  }
  return {};
}

}  // namespace tessmark::scroll_capture
