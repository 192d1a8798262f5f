// A content recording driven from the main window of the real application under Xvfb: the
// recording shortcut starts it, three texts another program copies arrive as items in order,
// and the shortcut again finishes it with one clipboard write holding all three.
#include <fstream>

#include "testing/running_app.h"

namespace tessmark {
namespace {

class ContentRecordingDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::filesystem::path data = home / ".pix_hub";
    std::filesystem::create_directories(data);
    std::ofstream(data / "onboarding.json") << R"({"completed":true,"roles":[],"tipsEnabled":false,"dismissedTips":[],"copyCount":0})";
    std::ofstream(data / "settings.json") << R"({"screenshot_merge_shortcut_enabled": true, "screenshot_merge_shortcut": "Ctrl+Alt+R",
      "recording_sources": {"screenshot": false, "paste": false, "path_reference": false, "clipboard": true},
      "clipboard_collection_enabled": true, "language": "zh_CN"})";
    app = std::make_unique<RunningApp>(home);
    ASSERT_TRUE(app->connect()) << app->log();
    ASSERT_TRUE(app->wait_for([&] { return app->window("main")["ready"] == true; })) << app->log();
    x_env = {"DISPLAY=" + app->app_environment("DISPLAY"), "XAUTHORITY=" + app->app_environment("XAUTHORITY")};
  }
  testing::ProcessResult x(const std::vector<std::string>& argv, const std::string& input = "") {
    return testing::run_process(argv, input, x_env);
  }
  // The session as the main window last published it to the HUD.
  Json hud() { return app->eval("main", "return await __TESSMARK_IPC__.invoke('get_screenshot_recording_hud');").value("ok", Json()); }
  void press() { ASSERT_EQ(x({"/usr/bin/xdotool", "key", "ctrl+alt+r"}).exit_code, 0); }
  std::vector<std::string> item_texts(const Json& s) {
    std::vector<std::string> out;
    for (const auto& item : s.value("items", Json::array())) out.push_back(item.value("text", Json("")).is_string() ? item["text"].get<std::string>() : "");
    return out;
  }

  testing::TempDir home;
  std::unique_ptr<RunningApp> app;
  std::vector<std::string> x_env;
};

TEST_F(ContentRecordingDesktop, ThreeCopiesArriveInOrderAndFinishingCopiesThemAsOneBlock) {
  // The shortcut is grabbed once the application has started its services; a press before
  // that is lost, so it is pressed again until the recording runs (a later press would stop it).
  Json s;
  bool started = false;
  for (int attempt = 0; attempt < 4 && !started; ++attempt) {
    press();
    started = app->wait_for([&] { s = hud(); return s.value("phase", "") == "recording"; }, 15s);
  }
  ASSERT_TRUE(started) << s << app->log();
  const Json session = s["sessionId"];
  ASSERT_TRUE(session.is_string());
  EXPECT_TRUE(s["sources"]["clipboard"].get<bool>()) << s;

  const std::vector<std::string> copies = {"first copied line", "second copied line", "third copied line"};
  for (std::size_t i = 0; i < copies.size(); ++i) {
    ASSERT_EQ(x({"/bin/sh", "-c", "xclip -selection clipboard -i >/dev/null 2>&1"}, copies[i]).exit_code, 0);
    ASSERT_TRUE(app->wait_for([&] {
      s = hud();
      return s.value("readyCount", 0) == static_cast<int>(i + 1);
    }, 30s)) << "copy " << i << ": " << s << app->log();
  }
  EXPECT_EQ(item_texts(s), copies);
  EXPECT_EQ(s["sessionId"], session);

  press();
  ASSERT_TRUE(app->wait_for([&] { s = hud(); return s.value("phase", "") == "ready"; }, 30s)) << s << app->log();
  EXPECT_EQ(s["sessionId"], session);
  EXPECT_EQ(s["readyCount"], 3);
  EXPECT_EQ(item_texts(s), copies);
  // One clipboard write with the three texts in the order they were copied.
  std::string held;
  EXPECT_TRUE(app->wait_for([&] {
    held = x({"/usr/bin/xclip", "-o", "-selection", "clipboard"}).out;
    return held == "first copied line\n\nsecond copied line\n\nthird copied line";
  }, 20s)) << held;
}

}  // namespace
}  // namespace tessmark
