// Scroll capture on a headless Wayland desktop: the frames come from the desktop's screen cast
// (the portal and PipeWire), a window of numbered lines is scrolled with a virtual wheel while
// the real loop stitches, and the stitched image reads as the lines from the first screen to
// beyond it, in order.
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "scroll_capture/session_fixture.h"
#include "scroll_capture/session_state.h"
#include "storage/storage.h"
#include "testing/tesseract.h"
#include "testing/wayland_desktop.h"

namespace tessmark::scroll_capture {
namespace {

using namespace std::chrono_literals;

class WaylandScrollTest : public ScrollSessionTest {
 protected:
  void SetUp() override {
    if (!testing::WaylandDesktop::available()) GTEST_SKIP() << "no root or no sway here";
    ASSERT_TRUE(desktop.ok()) << desktop.failure();
  }
  // The desktop's own portal cannot cast the screen on a machine without a GPU buffer device:
  // the test's portal streams it.
  testing::WaylandDesktop desktop{"", {"screencast"}};
  testing::TempDir home;
};

// The numbers of the "Line N" a reading found, in the order read.
std::vector<int> line_numbers(const std::string& text) {
  std::vector<int> out;
  static const std::regex kLine(R"(Line\s+(\d+))");
  for (std::sregex_iterator it(text.begin(), text.end(), kLine), end; it != end; ++it) out.push_back(std::stoi((*it)[1]));
  return out;
}

TEST_F(WaylandScrollTest, StitchesAWindowScrolledByHandFromTheScreenCast) {
  desktop.start({testing::build_dir() + "/tests/desktop/wayland/scroll_text_window", "90"},
                desktop.runtime_dir() + "/text.log");
  ASSERT_TRUE(desktop.wait_for_window("Tessmark scroll text", 20s)) << desktop.sway_tree();
  std::this_thread::sleep_for(1s);  // its first paint
  ::chmod(home.path().c_str(), 0777);
  const std::string pointer = testing::build_dir() + "/tests/desktop/wayland/wl_pointer_drag";
  // The portal streams only to a process of the desktop's user: the capture runs in one.
  const std::string answer = desktop.in_child_as_user([&]() -> std::string {
    manager->screen = platform::system_screen();
    if (!manager->screen->streams_frames()) return "the portal offers no screen cast";
    app.set_data_dir(home.path());
    auto opened = storage::open_record_store(home.path(), {});
    if (!opened) return "no store";
    app.manage(*opened);
    auto displays = manager->screen->displays();
    if (!displays || displays->empty()) return "no display";
    install(ScrollCapturePhase::kReady, 1);
    {
      std::lock_guard l(manager->mutex);
      ScrollCaptureSession& s = *manager->session;
      s.display = (*displays)[0];
      s.region = ScrollCaptureRegion{0, 80, 520, 600};
      s.window_suffix = "scroll-1-1-1";
      s.signals->auto_scroll = false;
    }
    std::thread loop([this] { scroll_capture_run_session(app, manager, "scroll-1-1"); });
    const bool capturing =
        wait_for([](const ScrollCaptureSession& s) { return s.frame_count >= 1 || s.phase > ScrollCapturePhase::kCapturing; },
                 60s);
    std::string failure;
    if (!capturing || session().phase != ScrollCapturePhase::kCapturing)
      failure = "the capture did not start: " + scroll_capture_state_json(session()).dump();
    // The user's wheel, a notch at a time, as far as a screen and a half.
    if (failure.empty() && std::system((pointer + " 1024 768 wheel 350 380 36 150").c_str()) != 0)
      failure = "the wheel helper failed";
    std::this_thread::sleep_for(1s);
    if (failure.empty() && !call("scroll_capture_finish", control(session().revision)).contains("ok"))
      failure = "finish refused: " + scroll_capture_state_json(session()).dump();
    if (failure.empty() && !wait_for([](const ScrollCaptureSession& s) { return s.phase >= ScrollCapturePhase::kCompleted; }, 60s))
      failure = "the capture did not end";
    if (!failure.empty()) {
      std::lock_guard l(manager->mutex);
      manager->session->signals->cancelled = true;
    }
    loop.join();
    if (!failure.empty()) return failure;
    const ScrollCaptureSession s = session();
    if (s.phase != ScrollCapturePhase::kCompleted || !s.result) return "not completed: " + scroll_capture_state_json(s).dump();
    return "frames " + std::to_string(s.frame_count) + "\n" + testing::tesseract_text(s.result->path);
  });
  ASSERT_TRUE(answer.starts_with("frames ")) << answer << "\n" << desktop.log("portal-wlr.log");
  const std::vector<int> lines = line_numbers(answer);
  ASSERT_GE(lines.size(), 10u) << answer;
  // The region's first screen starts within the first lines; the stitched image goes on well past
  // what one screen shows (about 17 lines), each line once and in order.
  EXPECT_LE(lines.front(), 3) << answer;
  EXPECT_GE(lines.back(), 30) << answer;
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_GT(lines[i], lines[i - 1]) << answer;
}

}  // namespace
}  // namespace tessmark::scroll_capture
