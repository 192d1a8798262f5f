// The desktop application registers the shortcuts of its settings at start-up:
// PrintScreen reaches the main page as one capture's "screenshot-shortcut-triggered",
// and the toggle-window shortcut hides and brings back the main window.
#include <filesystem>
#include <fstream>

#include "testing/running_app.h"
#include "testing/process.h"

namespace tessmark {
namespace {

// Runs the whole application on its own home directory and display, and presses real keys there
// with xdotool. Page counters and window states are the only things the test can watch, so it
// polls for them.
class ShortcutsApp : public ::testing::Test {
 protected:
  void SetUp() override {
    // The settings must exist before the application starts, because the shortcuts are registered
    // at start-up.
    std::filesystem::create_directories(home / ".pix_hub");
    std::ofstream(home / ".pix_hub/settings.json") << R"({"screenshot_shortcut_enabled": true,
      "screenshot_shortcut": "PrintScreen", "print_screen_auto_recovery_enabled": true,
      "toggle_window_shortcut_enabled": true, "toggle_window_shortcut": "Ctrl+Alt+W", "language": "en_US"})";
    AppDisplay display;
    // The test process is outside the application's display, so the display's own shell writes
    // down the two variables xdotool needs to reach it.
    display.prepare = "echo \"DISPLAY=$DISPLAY XAUTHORITY=$XAUTHORITY\" > '" + home / "display" + "'";
    app = std::make_unique<RunningApp>(home, display);
    ASSERT_TRUE(app->connect()) << app->log();
    ASSERT_TRUE(app->wait_for([&] { return app->window("main")["ready"] == true; })) << app->log();
    const std::string vars = slurp(home / "display");
    // Splits the line at its first space. With "DISPLAY=:5 XAUTHORITY=/tmp/a" the space is at 10
    // and the newline at 28, so the second part starts at 11 and is 28 - 10 - 1 = 17 characters
    // long.
    x_env = {vars.substr(0, vars.find(' ')), vars.substr(vars.find(' ') + 1, vars.find('\n') - vars.find(' ') - 1)};
    // Both listeners are in place before the call returns, so no key pressed by a test can come
    // too early to be counted.
    const Json listening = app->eval("main", R"(
      window.__keys = {shots: 0, restoring: 0};
      // A press is one capture id; a delivery the page had not yet listed when its leases were
      // renewed comes again with the same id, and the page handles it once.
      const ids = new Set();
      await __TESSMARK_IPC__.listen('screenshot-shortcut-triggered', (e) => { ids.add(e.payload.captureId); window.__keys.shots = ids.size; });
      await __TESSMARK_IPC__.listen('main-window-restoring', () => { window.__keys.restoring += 1; });
      return true;)");
    ASSERT_EQ(listening["ok"], true) << listening;
  }
  // Exit code 0 only says that xdotool sent the key, not that the application has acted on it.
  int key(const std::string& keys) { return testing::run_process({"/usr/bin/xdotool", "key", keys}, "", x_env).exit_code; }
  Json seen() { return app->eval("main", "return window.__keys;")["ok"]; }

  // Declared before app and so destroyed after it: the directory outlives the application that
  // uses it.
  testing::TempDir home;
  std::unique_ptr<RunningApp> app;
  std::vector<std::string> x_env;
};

TEST_F(ShortcutsApp, StartUpRegistersPrintScreenAndTheWindowToggle) {
  const Json status = app->eval("main", "return await __TESSMARK_IPC__.invoke('get_screenshot_shortcut_registration_status');");
  EXPECT_EQ(status["ok"]["registered"], true) << status << app->log();

  ASSERT_EQ(key("Print"), 0);
  ASSERT_TRUE(app->wait_for([&] { return seen()["shots"] == 1; }, 10s)) << seen() << app->log();
  // Gives a second capture time to arrive; checking at once would miss it.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(seen()["shots"], 1);

  // Shown and focused: the shortcut hides it; hidden: it comes back.
  const bool was_visible = app->window("main")["visible"] == true;
  ASSERT_EQ(key("ctrl+alt+w"), 0);
  // A visible window needs two presses, one to hide it and one to bring it back. If the first
  // press did not hide it, a second is not sent. A window hidden from the start is restored by the
  // first press alone.
  if (was_visible) {
    const bool hid = app->wait_for([&] { return app->window("main")["visible"] == false; }, 10s);
    if (hid) {
      ASSERT_EQ(key("ctrl+alt+w"), 0);
    }
  }
  // Being visible is not enough, since a window that ignored the key would be visible too. The
  // restoring event proves that the shortcut acted.
  EXPECT_TRUE(app->wait_for([&] { return seen()["restoring"].get<int>() >= 1 && app->window("main")["visible"] == true; }, 10s))
      << seen() << app->log();
}

}  // namespace
}  // namespace tessmark
