// The session loop on a real display: Chromium shows a long page of numbered, colour-coded
// lines on the test's own Xvfb; the capture scrolls it with the wheel to the end, and the
// stored image must hold every line once, in order. Pause, resume and cancel on the same page.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "scroll_capture/chromium_page.h"
#include "scroll_capture/session_fixture.h"
#include "scroll_capture/session_state.h"
#include "testing/x_session.h"
#include "storage/storage.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::scroll_capture {
namespace {

using namespace std::chrono_literals;
using namespace tessmark::testing::scroll_page;

// Counts the grabs, so the frames per second of a capture can be told.
class CountingScreen final : public platform::Screen {
 public:
  explicit CountingScreen(std::shared_ptr<platform::Screen> inner) : inner_(std::move(inner)) {}
  Result<std::vector<platform::Display>> displays() override { return inner_->displays(); }
  Result<platform::Image> grab(const platform::DisplayRegion& r) override {
    ++grabs;
    return inner_->grab(r);
  }
  std::atomic<std::uint64_t> grabs{0};

 private:
  std::shared_ptr<platform::Screen> inner_;
};

class ChromiumScrollTest : public ScrollSessionTest {
 protected:
  // One display and one browser for the suite: the display server connection of the
  // capture layer is made once per process.
  static void SetUpTestSuite() {
    x = new tessmark::testing::XSession();
    if (!x->ok()) return;
    ::setenv("DISPLAY", x->display().c_str(), 1);
    page_dir = new tessmark::testing::TempDir();
    const auto dir = std::filesystem::path(page_dir->path());
    browser = new tessmark::testing::Child(chromium_argv(dir), x->env());
  }
  static void TearDownTestSuite() {
    delete browser;
    delete page_dir;
    delete x;
  }

  void SetUp() override {
    ASSERT_TRUE(x->ok());
    counting = std::make_shared<CountingScreen>(platform::system_screen());
    manager->screen = counting;
    manager->pointer = platform::system_pointer();
    manager->windows = platform::system_windows();
    manager->keys = platform::task_hotkeys();
    app.set_data_dir(home.path());
    auto opened = storage::open_record_store(home.path(), {});
    ASSERT_TRUE(opened.has_value());
    app.manage(*opened);
    // Back to the top of the page, then wait until line 0's bar shows near the top.
    bool shown = false;
    for (auto end = std::chrono::steady_clock::now() + 90s; !shown && std::chrono::steady_clock::now() < end;) {
      x->xdotool({"mousemove", "400", "400", "click", "--repeat", "80", "--delay", "1", "4"});
      auto displays = counting->displays();
      if (displays && !displays->empty()) {
        display = (*displays)[0];
        auto shot = counting->grab({display.id, 0, 0, 1280, 800});
        if (shot) {
          for (std::uint32_t y = 0; y < 60 && !shown; y += 2)
            shown = line_of(&shot->rgba[(std::size_t(y) * 1280 + kBarX) * 4]) == 0;
        }
      }
      if (!shown) std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(shown) << "the page never showed its top";
  }
  void TearDown() override {
    if (loop.joinable()) {
      {
        std::lock_guard l(manager->mutex);
        if (manager->session) manager->session->signals->cancelled = true;
      }
      loop.join();
    }
  }

  // The region reaches down to the screen's bottom edge, where the page ends.
  void confirm_and_run(bool auto_scroll, ScrollCaptureRegion region = {0, 60, 900, 740}) {
    install(ScrollCapturePhase::kReady, 1);
    {
      std::lock_guard l(manager->mutex);
      ScrollCaptureSession& s = *manager->session;
      s.display = display;
      s.region = region;
      s.window_suffix = "scroll-1-1-1";
      s.signals->auto_scroll = auto_scroll;
      s.signals->keyboard_wanted = auto_scroll;
      const auto [interval, wheel] = auto_scroll_parameters("fast");
      s.signals->interval_ms = interval;
      s.signals->wheel_amount = wheel;
    }
    // As the confirmation does: the window under the region becomes the wheel's target.
    if (auto_scroll) {
      ASSERT_TRUE(resolve_automatic_scroll_target(*manager, session()).has_value());
    }
    loop = std::thread([this] { scroll_capture_run_session(app, manager, "scroll-1-1"); });
  }

  // Waits for `done`; a loaded machine can leave the browser's repaint behind the wheel for
  // longer than the capture's settle time, and the capture then pauses on "no motion" as it
  // should. Such a pause before the test's point is resumed, as a user would.
  bool wait_through_stalls(const std::function<bool(const ScrollCaptureSession&)>& done) {
    for (int resumes = 0; resumes < 5; ++resumes) {
      if (!wait_for([&](const ScrollCaptureSession& s) {
            return done(s) || (s.phase == ScrollCapturePhase::kPaused && s.error &&
                               s.error->detail == "automatic_scroll_no_motion");
          }))
        return false;
      if (done(session())) return true;
      std::fprintf(stderr, "no motion before the test's point, resumed: %s\n",
                   scroll_capture_state_json(session()).dump().c_str());
      if (!call("scroll_capture_resume", control(session().revision)).contains("ok")) return false;
    }
    return false;
  }

  static inline tessmark::testing::XSession* x = nullptr;
  static inline tessmark::testing::TempDir* page_dir = nullptr;
  static inline tessmark::testing::Child* browser = nullptr;
  tessmark::testing::TempDir home;
  std::shared_ptr<CountingScreen> counting;
  platform::Display display;
  std::thread loop;
};

TEST_F(ChromiumScrollTest, AutomaticCaptureHoldsEveryLineOnceInOrder) {
  const auto started = std::chrono::steady_clock::now();
  const std::uint64_t grabs_before = counting->grabs;
  confirm_and_run(true);
  {
    // The browser's window, found through the desktop's stacking order, takes the wheel at
    // the region's centre.
    std::lock_guard l(manager->mutex);
    const auto& target = manager->session->signals->target;
    ASSERT_TRUE(target);
    EXPECT_EQ(target->x, 450);
    EXPECT_EQ(target->y, 60 + 740 / 2);
    auto process = manager->windows->window_process(target->window);
    ASSERT_TRUE(process);
    EXPECT_NE(process->exe_path.find("chromium"), std::string::npos) << process->exe_path;
  }
  ASSERT_TRUE(wait_for([](const ScrollCaptureSession& s) {
    return s.phase == ScrollCapturePhase::kPaused && s.error && s.error->detail == "automatic_scroll_no_motion";
  })) << "the capture never reached the end of the page: " << scroll_capture_state_json(session()).dump();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double fps = double(counting->grabs - grabs_before) / seconds;
  std::printf("automatic scrolling: %.1f s, %.1f frames per second\n", seconds, fps);
  RecordProperty("frames_per_second", std::to_string(fps));
  ASSERT_TRUE(call("scroll_capture_finish", control(session().revision)).contains("ok"));
  ASSERT_TRUE(wait_for([](const ScrollCaptureSession& s) { return s.phase >= ScrollCapturePhase::kCompleted; }));
  loop.join();
  const ScrollCaptureSession s = session();
  ASSERT_EQ(s.phase, ScrollCapturePhase::kCompleted);
  const Bars bars = bars_of(s.result->path);
  const auto& lines = bars.lines;
  const auto& heights = bars.heights;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), 1);  // the first line whose bar starts inside the region
  EXPECT_EQ(lines.back(), kLines - 1);
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i], lines[i - 1] + 1) << "after line " << lines[i - 1];
  // Whole lines in the middle keep their height: nothing doubled or cut at a seam.
  for (std::size_t i = 1; i + 1 < heights.size(); ++i) EXPECT_EQ(heights[i], heights[1]) << "line " << lines[i];
}

// Space pauses and resumes, Escape finishes, with the browser keeping the focus.
TEST_F(ChromiumScrollTest, SpaceAndEscape) {
  confirm_and_run(true);
  ASSERT_TRUE(wait_through_stalls([](const ScrollCaptureSession& s) { return s.keyboard_controls && s.frame_count >= 3; }));
  ASSERT_EQ(x->xdotool({"key", "space"}), 0);
  ASSERT_TRUE(wait_for([](const ScrollCaptureSession& s) { return s.phase == ScrollCapturePhase::kPaused; }));
  EXPECT_FALSE(session().error);
  ASSERT_EQ(x->xdotool({"key", "space"}), 0);
  ASSERT_TRUE(wait_for([](const ScrollCaptureSession& s) { return s.phase == ScrollCapturePhase::kCapturing; }));
  const std::uint32_t frames = session().frame_count;
  ASSERT_TRUE(wait_through_stalls([&](const ScrollCaptureSession& s) { return s.frame_count > frames; }));
  ASSERT_EQ(x->xdotool({"key", "Escape"}), 0);
  ASSERT_TRUE(wait_for([](const ScrollCaptureSession& s) { return s.phase >= ScrollCapturePhase::kCompleted; }));
  loop.join();
  const ScrollCaptureSession s = session();
  ASSERT_EQ(s.phase, ScrollCapturePhase::kCompleted);
  EXPECT_FALSE(s.keyboard_controls);
  // What was taken before Escape is stored whole, from the top: the keys never reached the page.
  const Bars bars = bars_of(s.result->path);
  ASSERT_GE(bars.lines.size(), 2u);
  EXPECT_EQ(bars.lines.front(), 1);
  for (std::size_t i = 1; i < bars.lines.size(); ++i) EXPECT_EQ(bars.lines[i], bars.lines[i - 1] + 1);
  // The keys are free again once the capture has ended.
  EXPECT_FALSE(platform::task_hotkeys()->is_grabbed(1));
}

TEST_F(ChromiumScrollTest, PauseResumeAndCancelOnTheRealPage) {
  confirm_and_run(true);
  ASSERT_TRUE(wait_through_stalls([](const ScrollCaptureSession& s) { return s.frame_count >= 3; }));
  ASSERT_EQ(call("scroll_capture_pause", control(session().revision))["ok"]["phase"], "paused");
  ASSERT_TRUE(wait_for([](const ScrollCaptureSession& s) { return s.phase == ScrollCapturePhase::kPaused; }));
  ASSERT_EQ(call("scroll_capture_resume", control(session().revision))["ok"]["phase"], "capturing");
  const std::uint32_t frames = session().frame_count;
  ASSERT_TRUE(wait_through_stalls([&](const ScrollCaptureSession& s) { return s.frame_count > frames; }));
  Json args = control(session().revision);
  args["source"] = "hud";
  ASSERT_TRUE(call("scroll_capture_cancel", args).contains("ok"));
  ASSERT_TRUE(wait_for([](const ScrollCaptureSession& s) { return s.phase == ScrollCapturePhase::kCancelled; }));
  loop.join();
  EXPECT_FALSE(session().result);
  const auto assets = std::filesystem::path(home.path()) / "assets";
  EXPECT_TRUE(!std::filesystem::exists(assets) || std::filesystem::is_empty(assets));
}

// A window put between the pointer and the page (the user went elsewhere) stops the wheel:
// the capture pauses and says its target is gone, and nothing further is scrolled.
TEST_F(ChromiumScrollTest, APointerOffTheTargetWindowPausesTheCapture) {
  confirm_and_run(true);
  ASSERT_TRUE(wait_through_stalls([](const ScrollCaptureSession& s) { return s.frame_count >= 2; }));
  tessmark::testing::Child other({tessmark::testing::build_dir() + "/tests/source_apps/x_test_window", "other", "200",
                                  "200", "1000", "100"},
                                 x->env());
  ASSERT_EQ(other.read_line(), "mapped");
  ASSERT_EQ(x->xdotool({"mousemove", "1100", "200"}), 0);
  ASSERT_TRUE(wait_for([](const ScrollCaptureSession& s) {
    return s.phase == ScrollCapturePhase::kPaused && s.error && s.error->detail == "automatic_scroll_target_unavailable";
  })) << scroll_capture_state_json(session()).dump();
  EXPECT_TRUE(session().error->recoverable);
}

// Dragging the region down the still page, in steps of a third of its height, adds what the
// region passes over below what was taken, each line once.
TEST_F(ChromiumScrollTest, MovingTheRegionDownExtendsTheImage) {
  confirm_and_run(false, {0, 60, 900, 300});
  ASSERT_TRUE(wait_for([](const ScrollCaptureSession& s) { return s.frame_count >= 1; }));
  Json args = control(session().revision);
  args["y"] = 500;  // beyond the lowest top, 800 - 300
  const Json moved = call("scroll_capture_move_region", args, "scroll-capture-hud-scroll-1-1-1");
  ASSERT_EQ(moved["ok"]["phase"], "paused") << moved.dump();
  ASSERT_TRUE(wait_for([](const ScrollCaptureSession& s) { return !s.region_moving; }));
  ScrollCaptureSession s = session();
  ASSERT_FALSE(s.error) << scroll_capture_state_json(s).dump();
  EXPECT_EQ(s.region->y, 500);
  EXPECT_EQ(s.phase, ScrollCapturePhase::kPaused);
  EXPECT_EQ(s.captured_height, 300u + 440u);
  EXPECT_GE(s.frame_count, 5u);  // the first frame and one per step of 100 rows or less
  ASSERT_TRUE(call("scroll_capture_finish", control(s.revision)).contains("ok"));
  ASSERT_TRUE(wait_for([](const ScrollCaptureSession& s) { return s.phase >= ScrollCapturePhase::kCompleted; }));
  loop.join();
  s = session();
  ASSERT_EQ(s.phase, ScrollCapturePhase::kCompleted) << scroll_capture_state_json(s).dump();
  const Bars bars = bars_of(s.result->path);
  ASSERT_FALSE(bars.lines.empty());
  EXPECT_EQ(bars.lines.front(), 1);
  EXPECT_EQ(bars.lines.back(), 18);  // line 18 runs from 792 to 836: its bar shows down to 800
  for (std::size_t i = 1; i < bars.lines.size(); ++i) EXPECT_EQ(bars.lines[i], bars.lines[i - 1] + 1);
  for (std::size_t i = 1; i + 1 < bars.heights.size(); ++i) EXPECT_EQ(bars.heights[i], bars.heights[1]);
}

}  // namespace
}  // namespace tessmark::scroll_capture
