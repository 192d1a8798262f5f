// What the capture windows learn of their capture and report back: the context by window
// label, the frozen preview, the ready reports and their refusals, and a confirmation that
// fails while the selector stays usable.
#include "frozen_capture/fixture.h"
#include "scroll_capture/session_fixture.h"

namespace tessmark::scroll_capture {
namespace {

using P = ScrollCapturePhase;
const std::string kSelector = "scroll-capture-selector-scroll-1-1";

class WindowContextTest : public ScrollSessionTest {
 protected:
  WindowContextTest() {
    host = std::make_shared<frozen_capture::FakeHost>();
    auto frozen = std::make_shared<frozen_capture::FrozenCaptureManager>(
        screen, std::make_shared<frozen_capture::ManualClock>(), [](std::function<void()> job) { job(); });
    frozen->set_window_host(host);
    app.manage(frozen);
  }
  // A selecting session with its frozen frame, and its selector window shown but passive.
  void selecting(bool automatic = false) {
    install(P::kSelecting, 0);
    std::lock_guard l(manager->mutex);
    ScrollCaptureSession& s = *manager->session;
    s.display = {"x11:one", 0, 0, 640, 480, 1.0, "ONE", true};
    s.frozen_frame = std::make_shared<platform::Image>(platform::Image{640, 480, std::vector<std::uint8_t>(640 * 480 * 4)});
    s.preview = std::make_shared<const std::string>("\x89PNG-bytes");
    s.language = "en_US";
    s.signals->keyboard_wanted = s.signals->auto_scroll = automatic;
    host->windows[kSelector].visible = true;
  }
  bool visible(const std::string& label) {
    std::lock_guard l(host->mutex);
    return host->windows.contains(label) && host->windows[label].visible;
  }
  bool interactive(const std::string& label) {
    std::lock_guard l(host->mutex);
    return host->windows.contains(label) && host->windows[label].interactive;
  }
  std::shared_ptr<frozen_capture::FakeHost> host;
};

Json context_of(const std::string& label) { return {{"windowLabel", label}}; }
Json capture() { return {{"captureId", "scroll-1-1"}}; }

TEST_F(WindowContextTest, EachWindowLearnsItsRole) {
  EXPECT_EQ(call("get_scroll_capture_window_context", context_of(kSelector)),
            error_of("invalid_session", "滚动截图会话已结束或已被替换", false));
  selecting();
  Json selector = call("get_scroll_capture_window_context", context_of(kSelector))["ok"];
  EXPECT_EQ(selector["role"], "selector");
  EXPECT_EQ(selector["state"]["phase"], "selecting");
  EXPECT_EQ(selector["displayWidth"], 640);
  EXPECT_EQ(selector["displayHeight"], 480);
  EXPECT_EQ(selector["minRegionWidth"], 160);
  EXPECT_EQ(selector["minRegionHeight"], 200);
  EXPECT_TRUE(selector["initialRegion"].is_null());
  EXPECT_TRUE(selector["automaticCapture"].is_null());
  EXPECT_EQ(selector["language"], "en_US");
  {
    std::lock_guard l(manager->mutex);
    manager->session->window_suffix = "scroll-1-1-3";
    manager->session->signals->keyboard_wanted = true;
  }
  Json frame = call("get_scroll_capture_window_context", context_of("scroll-capture-frame-left-scroll-1-1-3"))["ok"];
  EXPECT_EQ(frame["role"], "frame");
  for (const char* key : {"displayWidth", "displayHeight", "minRegionWidth", "initialRegion", "automaticCapture"})
    EXPECT_TRUE(frame[key].is_null()) << key;
  Json bar = call("get_scroll_capture_window_context", context_of("scroll-capture-hud-scroll-1-1-3"))["ok"];
  EXPECT_EQ(bar["role"], "hud");
  EXPECT_EQ(bar["automaticCapture"], true);
  EXPECT_EQ(bar["displayHeight"], 480);  // the bar keeps region moves on the display
  EXPECT_TRUE(bar["displayWidth"].is_null());
  // A window of an older generation, or no capture window at all.
  for (const char* label : {"scroll-capture-hud-scroll-1-1-2", "main"})
    EXPECT_EQ(call("get_scroll_capture_window_context", context_of(label)),
              error_of("invalid_state", "Unknown scrolling capture window", false))
        << label;
  // Once the confirmation has released the frozen frame, the selector has nothing to show.
  {
    std::lock_guard l(manager->mutex);
    manager->session->frozen_frame.reset();
  }
  EXPECT_EQ(call("get_scroll_capture_window_context", context_of(kSelector)),
            error_of("invalid_state", "The region selector's screen image has been released", false));
}

TEST_F(WindowContextTest, OnlyTheSelectorReadsThePreview) {
  selecting();
  EXPECT_EQ(call("read_scroll_capture_selector_preview_binary", capture(), "main"),
            error_of("invalid_state", "The region selector's screen image is not available", true));
  EXPECT_EQ(call("read_scroll_capture_selector_preview_binary", capture(), kSelector), Json({{"ok", "bytes"}}));
}

TEST_F(WindowContextTest, SelectorReadyShowsTheInputLayerOnce) {
  selecting();
  // Another window reporting for the selector is refused and retired.
  host->windows["scroll-capture-selector-scroll-0-9"];
  EXPECT_EQ(call("scroll_capture_selector_ready", capture(), "scroll-capture-selector-scroll-0-9"),
            error_of("invalid_state", "The scrolling capture region selector was cancelled or is closing", true));
  EXPECT_FALSE(host->has_window("scroll-capture-selector-scroll-0-9"));
  EXPECT_FALSE(session().selector_ready);
  // So is the selector of a capture that has ended.
  host->windows["scroll-capture-selector-scroll-0-8"];
  EXPECT_EQ(call("scroll_capture_selector_ready", {{"captureId", "scroll-0-8"}}, "scroll-capture-selector-scroll-0-8"),
            error_of("invalid_session", "The scrolling capture session has ended or was replaced", false));
  EXPECT_FALSE(host->has_window("scroll-capture-selector-scroll-0-8"));

  EXPECT_EQ(call("scroll_capture_selector_ready", capture(), kSelector), Json({{"ok", nullptr}}));
  EXPECT_TRUE(session().selector_ready);
  EXPECT_TRUE(interactive(kSelector));
  // A repeated report answers the same and shows nothing again.
  {
    std::lock_guard l(host->mutex);
    host->windows[kSelector].interactive = false;
  }
  EXPECT_EQ(call("scroll_capture_selector_ready", capture(), kSelector), Json({{"ok", nullptr}}));
  EXPECT_FALSE(interactive(kSelector));
}

TEST_F(WindowContextTest, ReadyReportsOutOfTurnAreRefused) {
  selecting();
  {
    std::lock_guard l(manager->mutex);
    manager->session->phase = P::kReady;
  }
  EXPECT_EQ(call("scroll_capture_selector_ready", capture(), kSelector),
            error_of("invalid_state", "The region selector is no longer starting", true));
  EXPECT_FALSE(host->has_window(kSelector));

  {
    std::lock_guard l(manager->mutex);
    manager->session->window_suffix = "scroll-1-1-2";
    manager->session->confirming = true;
  }
  EXPECT_EQ(call("scroll_capture_hud_ready", capture(), "scroll-capture-hud-scroll-1-1-1"),
            error_of("invalid_state", "The scrolling capture control bar is no longer valid", true));
  EXPECT_FALSE(session().hud_ready);
  EXPECT_EQ(call("scroll_capture_hud_ready", capture(), "scroll-capture-hud-scroll-1-1-2"), Json({{"ok", nullptr}}));
  EXPECT_TRUE(session().hud_ready);
}

// An automatic capture whose region has no window under it: the confirmation fails, the
// session says so as a recoverable closed window, and the selector is there to try again.
TEST_F(WindowContextTest, AFailedConfirmationKeepsTheSelector) {
  selecting(/*automatic=*/true);
  ASSERT_EQ(call("scroll_capture_selector_ready", capture(), kSelector), Json({{"ok", nullptr}}));
  Json region{{"x", 10}, {"y", 20}, {"width", 300}, {"height", 400}};
  Json failed = call("scroll_capture_confirm_region",
                     {{"captureId", "scroll-1-1"}, {"expectedRevision", 0}, {"region", region}}, kSelector);
  ASSERT_TRUE(failed.contains("err")) << failed;
  const ScrollCaptureSession s = session();
  EXPECT_EQ(s.phase, P::kError);
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->kind, ScrollErrorKind::kWindowClosed);
  EXPECT_TRUE(s.error->recoverable);
  EXPECT_TRUE(s.frozen_frame);
  EXPECT_FALSE(s.confirming);
  EXPECT_TRUE(visible(kSelector));  // hidden while the window under the region was looked for
  EXPECT_TRUE(interactive(kSelector));
  EXPECT_EQ(host->count_prefix("scroll-capture-hud-"), 0u);
  // The selector shows the region it had, and may confirm again.
  Json again = call("get_scroll_capture_window_context", context_of(kSelector))["ok"];
  EXPECT_EQ(again["initialRegion"], region);
  EXPECT_EQ(again["state"]["error"]["kind"], "window_closed");
}

// Closing one of the capture's windows (from the window manager) cancels the capture; a window
// of another capture, or a capture that is making its image, is left alone.
TEST_F(WindowContextTest, ClosingACaptureWindowCancelsIt) {
  install(P::kPaused, 5, 3);
  {
    std::lock_guard l(manager->mutex);
    manager->session->window_suffix = "scroll-1-1-2";
  }
  EXPECT_FALSE(scroll_capture_window_close_requested(app, "scroll-capture-hud-scroll-1-1-1"));
  EXPECT_FALSE(scroll_capture_window_close_requested(app, "scroll-capture-hud-scroll-0-4-1"));
  EXPECT_EQ(session().phase, P::kPaused);
  EXPECT_EQ(event_count(), 0u);

  install(P::kFinalizing, 5, 3);
  {
    std::lock_guard l(manager->mutex);
    manager->session->window_suffix = "scroll-1-1-2";
  }
  EXPECT_TRUE(scroll_capture_window_close_requested(app, "scroll-capture-frame-left-scroll-1-1-2"));
  EXPECT_EQ(session().phase, P::kFinalizing);

  install(P::kPaused, 5, 3);
  {
    std::lock_guard l(manager->mutex);
    manager->session->window_suffix = "scroll-1-1-2";
  }
  EXPECT_TRUE(scroll_capture_window_close_requested(app, "scroll-capture-hud-scroll-1-1-2"));
  const ScrollCaptureSession s = session();
  EXPECT_EQ(s.phase, P::kCancelled);
  EXPECT_EQ(s.revision, 6u);
  ASSERT_EQ(event_count(), 1u);
  EXPECT_EQ(events.back()["phase"], "cancelled");
}

// The window reads a capture's error by these names.
TEST(ScrollErrorKinds, GoToTheWindowUnderTheirNames) {
  const std::pair<ScrollErrorKind, const char*> cases[] = {
      {ScrollErrorKind::kCapturePermissionDenied, "capture_permission_denied"},
      {ScrollErrorKind::kFrameCaptureFailed, "frame_capture_failed"},
      {ScrollErrorKind::kFrameSourceLost, "frame_source_lost"},
      {ScrollErrorKind::kSaveFailed, "save_failed"},
      {ScrollErrorKind::kStitchFailed, "stitch_failed"},
      {ScrollErrorKind::kWindowClosed, "window_closed"}};
  for (const auto& [kind, name] : cases) {
    ScrollCaptureSession s;
    s.error = ScrollCaptureSessionError{kind, false, false, std::nullopt};
    EXPECT_EQ(scroll_capture_state_json(s)["error"]["kind"], name);
  }
}

}  // namespace
}  // namespace tessmark::scroll_capture
