// Moving the region of a running capture: which windows and phases may, how a drag's
// positions collapse into queued targets, and the clamping to the display.
#include "scroll_capture/session_fixture.h"

namespace tessmark::scroll_capture {
namespace {

using P = ScrollCapturePhase;
constexpr const char* kBar = "scroll-capture-hud-scroll-1-1-1";

class RegionMoveTest : public ScrollSessionTest {
 protected:
  // A paused capture of a 300-row region whose top is 80, on a 640 × 480 display.
  void running(P phase = P::kPaused, std::uint32_t frames = 2) {
    install(phase, 5, frames);
    std::lock_guard l(manager->mutex);
    ScrollCaptureSession& s = *manager->session;
    s.display = screen->display_list[0];
    s.region = ScrollCaptureRegion{10, 80, 200, 300};
    s.window_suffix = "scroll-1-1-1";
  }
  Json move(std::int32_t y, const char* window = kBar, std::uint64_t revision = 5) {
    Json args = control(revision);
    args["y"] = y;
    return call("scroll_capture_move_region", args, window);
  }
  std::vector<std::uint32_t> queue() {
    std::lock_guard l(manager->mutex);
    std::lock_guard moves(manager->session->signals->move_mutex);
    const auto& q = manager->session->signals->move_queue;
    return {q.begin(), q.end()};
  }
};

TEST_F(RegionMoveTest, ADragCollapsesIntoItsTurningPoints) {
  running();
  for (int y : {100, 120, 140}) ASSERT_TRUE(move(y).contains("ok"));
  EXPECT_EQ(queue(), std::vector<std::uint32_t>{140});
  ASSERT_TRUE(move(130).contains("ok"));  // turning back adds a target
  EXPECT_EQ(queue(), (std::vector<std::uint32_t>{140, 130}));
  ASSERT_TRUE(move(130).contains("ok"));  // the same position again changes nothing
  EXPECT_EQ(queue(), (std::vector<std::uint32_t>{140, 130}));
  // Zigzag up to 64 targets; a 65th turning point is refused, a straight run still goes.
  for (std::uint32_t i = 2; i < 64; ++i) ASSERT_TRUE(move(i % 2 ? 130 : 150).contains("ok")) << i;
  ASSERT_EQ(queue().size(), 64u);
  const std::uint32_t last = queue().back();
  const std::int32_t turn = last == 150 ? 120 : 160;
  EXPECT_EQ(move(turn), error_of("invalid_state", "选框正在补帧，请稍候再移动", true));
  EXPECT_EQ(move(last == 150 ? 160 : 100)["ok"]["phase"], "paused");
  EXPECT_EQ(queue().size(), 64u);
}

TEST_F(RegionMoveTest, TargetsStayOnTheDisplay) {
  struct Case {
    std::int32_t y;
    std::vector<std::uint32_t> queued;
  };
  for (const Case& c : {Case{-5, {0}}, Case{400, {180}}, Case{180, {180}}, Case{80, {}}}) {
    SCOPED_TRACE(c.y);
    running(P::kCapturing);
    const std::size_t before = event_count();
    const Json s = move(c.y);
    EXPECT_EQ(queue(), c.queued);
    // Even a move to where the region is pauses the capture and publishes it.
    EXPECT_EQ(s["ok"]["phase"], "paused");
    EXPECT_EQ(s["ok"]["regionMoving"], true);
    EXPECT_EQ(s["ok"]["revision"], 6);
    EXPECT_EQ(event_count(), before + 1);
    std::lock_guard l(manager->mutex);
    std::lock_guard flags(manager->session->signals->mutex);
    EXPECT_TRUE(manager->session->signals->pause_requested);
  }
}

TEST_F(RegionMoveTest, Refusals) {
  struct Case {
    const char* name;
    P phase;
    std::uint32_t frames;
    const char* window;
    std::uint64_t revision;
    Json want;
  };
  const Json gone = error_of("invalid_session", "滚动截图会话已结束或已被替换", false);
  const Case cases[] = {
      {"selector window", P::kPaused, 2, "scroll-capture-selector-scroll-1-1", 5, gone},
      {"main window", P::kPaused, 2, "main", 5, gone},
      {"older generation's bar", P::kPaused, 2, "scroll-capture-hud-scroll-1-1-0", 5, gone},
      {"window ahead", P::kPaused, 2, kBar, 6, error_of("invalid_state", "滚动截图窗口状态超前，请重新打开", true)},
      {"nothing taken yet", P::kCapturing, 0, kBar, 5, error_of("invalid_state", "当前状态不能移动选框", true)},
      {"finalizing", P::kFinalizing, 2, kBar, 5, error_of("invalid_state", "当前状态不能移动选框", true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    running(c.phase, c.frames);
    EXPECT_EQ(move(200, c.window, c.revision), c.want);
    EXPECT_EQ(session().revision, 5u);
    EXPECT_TRUE(queue().empty());
  }
  // A window that saw an older revision may still move; a frame window may too.
  running();
  EXPECT_TRUE(move(200, "scroll-capture-frame-left-scroll-1-1-1", 1).contains("ok"));
}

}  // namespace
}  // namespace tessmark::scroll_capture
