// Two monitors side by side on one X screen: a dummy-driver X server, since Xvfb reports one
// monitor whatever RandR is told. The capture takes the display under the pointer, and its
// frames come from that display's part of the screen.
#include <filesystem>
#include <fstream>

#include "scroll_capture/session_fixture.h"
#include "scroll_capture/session_state.h"
#include "testing/x_session.h"

namespace tessmark::scroll_capture {
namespace {

// An X server with the dummy video driver, one 1600 × 600 screen split into the monitors
// "left" (primary, 0..799) and "right" (800..1599); the root is black.
class TwoMonitorServer {
 public:
  TwoMonitorServer()
      : conf_(write_conf()),
        server_({"/usr/bin/Xorg", "-displayfd", "1", "-noreset", "-nolisten", "tcp", "-br", "-config", conf_,
                 "-logfile", dir_.path() + "/xorg.log"},
                {}) {
    const std::string number = server_.read_line(30000);
    if (number.empty()) return;
    display_ = ":" + number;
    const std::vector<std::string> env = {"DISPLAY=" + display_};
    ok_ = testing::run_process({"/usr/bin/xrandr", "--setmonitor", "*left", "800/200x600/150+0+0", "DUMMY0"}, "", env)
                  .exit_code == 0 &&
          testing::run_process({"/usr/bin/xrandr", "--setmonitor", "right", "800/200x600/150+800+0", "none"}, "", env)
                  .exit_code == 0;
  }
  bool ok() const { return ok_; }
  const std::string& display() const { return display_; }
  std::vector<std::string> env() const { return {"DISPLAY=" + display_}; }
  std::string log() const { return slurp(dir_.path() + "/xorg.log"); }

 private:
  std::string write_conf() {
    const std::string path = dir_.path() + "/dummy.conf";
    std::ofstream(path) << "Section \"Device\"\n Identifier \"d\"\n Driver \"dummy\"\n VideoRam 16000\nEndSection\n"
                           "Section \"Monitor\"\n Identifier \"m\"\n HorizSync 5.0-1000.0\n VertRefresh 5.0-200.0\n"
                           " Modeline \"1600x600\" 80.0 1600 1700 1800 1900 600 610 620 630\nEndSection\n"
                           "Section \"Screen\"\n Identifier \"s\"\n Device \"d\"\n Monitor \"m\"\n DefaultDepth 24\n"
                           " SubSection \"Display\"\n  Depth 24\n  Modes \"1600x600\"\n  Virtual 1600 600\n EndSubSection\n"
                           "EndSection\n";
    return path;
  }
  static std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  testing::TempDir dir_;
  std::string conf_;
  testing::Child server_;
  std::string display_;
  bool ok_ = false;
};

class TwoMonitorsTest : public ScrollSessionTest {
 protected:
  // One server for the suite: the capture layer connects to the display once per process.
  static void SetUpTestSuite() {
    server = new TwoMonitorServer();
    if (server->ok()) ::setenv("DISPLAY", server->display().c_str(), 1);
  }
  static void TearDownTestSuite() { delete server; }
  void SetUp() override {
    ASSERT_TRUE(server->ok()) << server->log();
    manager->screen = platform::system_screen();
    manager->pointer = platform::system_pointer();
  }
  static inline TwoMonitorServer* server = nullptr;
};

TEST_F(TwoMonitorsTest, TheDisplayUnderThePointerIsCapturedFromItsOwnPart) {
  // A white window on the right monitor, 100 pixels in from its left edge; the rest is black.
  testing::Child white({testing::build_dir() + "/tests/source_apps/x_test_window", "white", "100", "100", "900", "100"},
                       server->env());
  ASSERT_EQ(white.read_line(), "mapped");
  struct Case {
    int pointer_x, pointer_y;
    const char* name;
    std::int32_t origin_x;
    bool white_at_100;  // the display's own (100, 100) shows the window
  };
  for (const Case& c : {Case{1200, 300, "right", 800, true}, Case{100, 100, "left", 0, false},
                        Case{799, 599, "left", 0, false}, Case{800, 0, "right", 800, true}}) {
    SCOPED_TRACE(std::to_string(c.pointer_x) + "," + std::to_string(c.pointer_y));
    ASSERT_EQ(testing::run_process({"/usr/bin/xdotool", "mousemove", std::to_string(c.pointer_x), std::to_string(c.pointer_y)},
                                   "", server->env())
                  .exit_code,
              0);
    auto display = display_under_pointer(*manager);
    ASSERT_TRUE(display.has_value()) << display.error().dump();
    EXPECT_EQ(display->name, c.name);
    EXPECT_EQ(display->origin_x, c.origin_x);
    EXPECT_EQ(display->width, 800u);
    EXPECT_EQ(display->primary, std::string(c.name) == "left");
    // A frame of the display's (100, 100) .. (150, 150) through the capture worker.
    auto worker = screen_capture::spawn_capture_worker(*manager->screen, {display->id, 100, 100, 50, 50});
    ASSERT_TRUE(worker.has_value());
    auto frame = (*worker)->wait_frame(std::chrono::seconds(10));
    (void)(*worker)->stop();
    ASSERT_TRUE(frame.has_value() && frame->has_value());
    const auto& px = (*frame)->pixels;
    EXPECT_EQ(px[0], c.white_at_100 ? 255 : 0);
    EXPECT_EQ(px[(49 * 50 + 49) * 4 + 1], c.white_at_100 ? 255 : 0);
  }
}

}  // namespace
}  // namespace tessmark::scroll_capture
