// Starting a capture and confirming its region: the refusals that leave nothing behind,
// and the region checks against the frozen frame.
#include "scroll_capture/session_fixture.h"

namespace tessmark::scroll_capture {
namespace {

using P = ScrollCapturePhase;

Json start_options(Json options) { return {{"options", std::move(options)}}; }

// Adds the marker that start_scroll_capture puts on its busy refusal. error_of() does not include
// it, and the exact comparison would fail without it.
Json handled(Json error) {
  error["err"]["diagnosticsHandled"] = true;
  return error;
}

TEST_F(ScrollSessionTest, StartRefusalsLeaveNoSessionOrReservation) {
  // The session stays installed through the first two calls, so both meet a capture already
  // running.
  install(P::kCapturing, 4);
  EXPECT_EQ(call("start_scroll_capture", start_options({{"autoScroll", true}})),
            handled(error_of("busy", "已有滚动截图正在进行", true)));
  EXPECT_EQ(session().phase, P::kCapturing);  // the running capture is untouched

  // The running capture would also be grounds for "busy", yet the answer must be about the speed:
  // a bad option is reported ahead of it. Only the three accepted names are looked for, which
  // leaves the wording free.
  Json bad_speed = call("start_scroll_capture", start_options({{"autoScroll", true}, {"autoScrollSpeed", "turbo"}}));
  const std::string text = bad_speed["err"]["message"].get<std::string>();
  for (const char* name : {"slow", "normal", "fast"}) EXPECT_NE(text.find(name), std::string::npos) << text;

  // Without a window shell there is nowhere to show the selector: the reservation goes again.
  {
    // With the old session still there the next call would be refused as busy and never get as far
    // as the window.
    std::lock_guard l(manager->mutex);
    manager->session.reset();
  }
  Json failed = call("start_scroll_capture", start_options({{"autoScroll", false}}));
  EXPECT_EQ(failed["err"]["kind"], "window_failed");
  EXPECT_EQ(failed["err"]["recoverable"], true);
  std::lock_guard l(manager->mutex);
  // Both have to be empty: a session or reservation left by the failed start would get in the way
  // of the next attempt.
  EXPECT_FALSE(manager->session);
  EXPECT_FALSE(manager->pending_selector_preparation);
}

// A capture replacing this one retries while the selector is being prepared: it reads the
// code, which stays beside the message in either language.
TEST_F(ScrollSessionTest, AReplacementWhileTheSelectorIsPreparedCarriesItsCode) {
  {
    std::lock_guard l(manager->mutex);
    // Set by hand, with no session installed, to hold the moment between reserving the selector
    // and showing it.
    manager->pending_selector_preparation = "scroll-1-1";
  }
  Json want = error_of("invalid_state", "滚动截图正在准备区域选择器，请稍后再开始局部截图", true);
  // The code sits inside "err" next to the message, so a caller can recognise this case without
  // reading translated text.
  want["err"]["code"] = "SCROLL_CAPTURE_SELECTOR_PREPARING";
  EXPECT_EQ(call("cancel_active_scroll_capture_for_replacement"), want);
  std::lock_guard l(manager->mutex);
  manager->pending_selector_preparation.reset();
}

TEST_F(ScrollSessionTest, ConfirmRegionChecksTheRegionAgainstTheFrozenFrame) {
  struct Case {
    const char* name;
    Json args;
    bool selector_ready;
    Json want;
    // True unless a row says otherwise; only the last row turns the frame stream off.
    bool streams = true;
  };
  // The region goes through unchanged, either as an object or as an array of x, y, width and
  // height; the rows use both forms.
  auto args = [](Json region, std::uint64_t revision = 0, const char* id = "scroll-1-1") {
    return Json{{"captureId", id}, {"expectedRevision", revision}, {"region", std::move(region)}};
  };
  // Ends at 310 × 420, inside the 640 × 480 frame and above the minimum size, so the rows using it
  // can be refused only for the other condition they set.
  const Json good{{"x", 10}, {"y", 20}, {"width", 300}, {"height", 400}};
  // The sizes miss by one pixel: 159 against 160, 199 against 200, 341 + 300 = 641 against 640,
  // and 81 + 400 = 481 against 480. In the overflow row, 4294967295 + 300 would wrap to 299 in 32
  // bits and look as if it fitted, so the sum must not wrap.
  const Case cases[] = {
      {"too narrow", args({{"x", 0}, {"y", 0}, {"width", 159}, {"height", 400}}), true,
       error_of("invalid_region", "捕获区域至少需要 160 × 200 像素", true)},
      {"too short", args(Json::array({0, 0, 300, 199})), true,
       error_of("invalid_region", "捕获区域至少需要 160 × 200 像素", true)},
      {"past the right edge", args({{"x", 341}, {"y", 0}, {"width", 300}, {"height", 400}}), true,
       error_of("invalid_region", "捕获区域超出目标显示器边界", true)},
      {"past the bottom", args(Json::array({0, 81, 300, 400})), true,
       error_of("invalid_region", "捕获区域超出目标显示器边界", true)},
      {"offset overflows", args(Json::array({4294967295u, 0, 300, 400})), true,
       error_of("invalid_region", "捕获区域超出目标显示器边界", true)},
      {"stale revision", args(good, 1), true, error_of("invalid_state", "滚动截图区域状态已变化，请重新确认", true)},
      {"other capture", args(good, 0, "scroll-2-2"), true,
       error_of("invalid_session", "滚动截图会话已结束或已被替换", false)},
      {"selector not drawn yet", args(good), false,
       error_of("invalid_state", "冻结画面尚未准备完成，不能确认捕获区域", true)},
      {"a desktop without a frame stream", args(good), true,
       error_of("platform_unavailable", "此桌面（Wayland）暂不支持滚动截图：它不向程序提供连续的屏幕画面", false), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigned on every pass, so one row's setting does not carry over to the next.
    screen->streams = c.streams;
    install(P::kSelecting, 0);
    {
      std::lock_guard l(manager->mutex);
      // Has the display's 640 × 480 size, the bounds the regions are measured against. The pixels
      // are all zero; only the dimensions matter to these checks.
      manager->session->frozen_frame =
          std::make_shared<platform::Image>(platform::Image{640, 480, std::vector<std::uint8_t>(640 * 480 * 4)});
      manager->session->selector_ready = c.selector_ready;
    }
    EXPECT_EQ(call("scroll_capture_confirm_region", c.args), c.want);
    const ScrollCaptureSession s = session();
    EXPECT_EQ(s.phase, P::kSelecting);
    EXPECT_EQ(s.revision, 0u);
    EXPECT_FALSE(s.region);
  }
  // Counted over all rows together: no refusal may publish a state change.
  EXPECT_EQ(event_count(), 0u);
}

}  // namespace
}  // namespace tessmark::scroll_capture
