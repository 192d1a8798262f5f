// The set-up the screen-capture desktop tests share: the real application under Xvfb with the
// test pattern on its monitors (x_test_screen), in English, its recognition engine settled,
// and the main window's page recording the screenshot presses it receives.
#pragma once
#include <gtest/gtest.h>

#include "testing/running_app.h"
#include "testing/process.h"

namespace tessmark {

class PatternDesktopTest : public ::testing::Test {
 protected:
  // `screen` is the Xvfb screen, `monitors` x_test_screen's geometries ("1920x1080+0+0 ...").
  // `adjust` runs in the main window before the settings are saved: it may change `settings`
  // (a copy of `loaded` in English) or throw to fail the set-up. `also` is a shell command run
  // on the display before the application starts (a window manager, say).
  void start(const std::string& screen, const std::string& monitors, const std::string& adjust,
             const std::string& also = "") {
    AppDisplay display;
    display.screen = screen;
    display.prepare = "echo \"DISPLAY=$DISPLAY XAUTHORITY=$XAUTHORITY\" > '" + home / "display" + "' && " +
                      testing::build_dir() + "/tests/frozen_capture/x_test_screen " + monitors;
    if (!also.empty()) display.prepare += " && " + also;
    app = std::make_unique<RunningApp>(home, display);
    ASSERT_TRUE(app->connect()) << app->log();
    ASSERT_TRUE(app->wait_for([&] { return app->window("main")["ready"] == true; })) << app->log();
    const std::string vars = slurp(home / "display");
    x_env = {vars.substr(0, vars.find(' ')), vars.substr(vars.find(' ') + 1, vars.find('\n') - vars.find(' ') - 1)};
    const Json listening = app->eval("main", R"(
      window.__shots = {events: []};
      await __TESSMARK_IPC__.listen('screenshot-shortcut-triggered', (e) => window.__shots.events.push(e.payload));
      return true;)");
    ASSERT_EQ(listening["ok"], true) << listening;
    // The page may still be saving its own first changes, which carry the language it
    // loaded: the test's settings are saved again until the page shows them.
    bool english = false;
    for (int attempt = 0; attempt < 4 && !english; ++attempt) {
      const Json saved = app->eval("main", R"(
        const loaded = await __TESSMARK_IPC__.invoke('load_settings');
        const settings = {...loaded, language: 'en_US'};
        )" + adjust + R"(
        await __TESSMARK_IPC__.invoke('save_settings', {settingsData: settings});
        window.dispatchEvent(new CustomEvent('tessmark-test:frame-settings', {detail: {reload: true}}));
        return true;)");
      ASSERT_EQ(saved["ok"], true) << saved;
      english = app->wait_for([&] { return app->eval("main", "return document.documentElement.lang;")["ok"] == "en-US"; }, 20s);
    }
    ASSERT_TRUE(english) << app->eval(
        "main", "return [document.documentElement.lang, (await __TESSMARK_IPC__.invoke('load_settings')).language];");
    // The window loads its recognition engine as it opens; captures start once that has settled,
    // so a loaded machine does not starve the selector windows.
    ASSERT_TRUE(app->wait_for([&] {
      const Json status = app->eval("main", "return document.querySelector('.ocr-runtime-selector')?.dataset.status ?? null;")["ok"];
      return status == "ready" || status == "error";
    }, 120s));
  }

  // Starts a capture as the screenshot shortcut does; answers the capture id the page received
  // (`last_press` keeps the whole press).
  std::string start_capture() {
    const Json started = app->eval("main", R"(
      const s = window.__shots;
      const before = s.events.length;
      await __TESSMARK_IPC__.invoke('request_screenshot_capture');
      for (let i = 0; i < 200 && s.events.length === before; ++i) await new Promise((r) => setTimeout(r, 10));
      return s.events[s.events.length - 1];)");
    last_press = started["ok"];
    EXPECT_TRUE(last_press.is_object() && last_press["captureId"].is_string()) << started << app->log();
    return last_press.is_object() && last_press["captureId"].is_string() ? last_press["captureId"].get<std::string>()
                                                                         : std::string();
  }

  // The main window's notices (toasts) as text.
  std::string notices() {
    const Json text = app->eval("main", "return Array.from(document.querySelectorAll('.ant-message-notice')).map((n) => n.textContent).join('\\n');");
    return text["ok"].is_string() ? text["ok"].get<std::string>() : std::string();
  }

  // A program run on the application's display.
  testing::ProcessResult x(const std::vector<std::string>& argv, const std::string& input = "") {
    return testing::run_process(argv, input, x_env);
  }

  testing::TempDir home;
  std::unique_ptr<RunningApp> app;
  std::vector<std::string> x_env;  // DISPLAY and XAUTHORITY of the application's server
  Json last_press;
};

}  // namespace tessmark
