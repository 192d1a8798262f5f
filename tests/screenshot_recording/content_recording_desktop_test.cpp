// A content recording driven from the main window of the real application under Xvfb: the
// recording shortcut starts it, three texts another program copies arrive as items in order,
// and the shortcut again finishes it with one clipboard write holding all three. A recording of
// a frozen-screen capture, a copied text and a copied file finishes with the capture's path, the
// text and the file's path in the order they were taken.
#include <fstream>
#include <thread>

#include "testing/running_app.h"

namespace tessmark {
namespace {

class ContentRecordingDesktop : public ::testing::Test {
 protected:
  void start(const std::string& settings, const std::string& prepare = "") {
    const std::filesystem::path data = home / ".pix_hub";
    std::filesystem::create_directories(data);
    std::ofstream(data / "onboarding.json") << R"({"completed":true,"roles":[],"tipsEnabled":false,"dismissedTips":[],"copyCount":0})";
    std::ofstream(data / "settings.json") << settings;
    AppDisplay display;
    display.prepare = prepare;
    app = std::make_unique<RunningApp>(home, display);
    ASSERT_TRUE(app->connect()) << app->log();
    ASSERT_TRUE(app->wait_for([&] { return app->window("main")["ready"] == true; })) << app->log();
    x_env = {"DISPLAY=" + app->app_environment("DISPLAY"), "XAUTHORITY=" + app->app_environment("XAUTHORITY")};
  }
  testing::ProcessResult x(const std::vector<std::string>& argv, const std::string& input = "") {
    return testing::run_process(argv, input, x_env);
  }
  // The session as the main window last published it to the HUD.
  Json hud() { return app->eval("main", "return await __TESSMARK_IPC__.invoke('get_screenshot_recording_hud');").value("ok", Json()); }
  void press(const std::string& keys = "ctrl+alt+r") { ASSERT_EQ(x({"/usr/bin/xdotool", "key", keys}).exit_code, 0); }
  // The shortcut is grabbed once the application has started its services; a press before
  // that is lost, so it is pressed again until the recording runs (a later press would stop it).
  Json start_recording() {
    Json s;
    for (int attempt = 0; attempt < 4; ++attempt) {
      press();
      if (app->wait_for([&] { s = hud(); return s.value("phase", "") == "recording"; }, 15s)) break;
    }
    return s;
  }
  // The toasts the main window shows, for failure messages.
  Json notices() {
    return app->eval("main", "return {notices: [...document.querySelectorAll('.ant-message-notice, .ant-notification-notice')].map((n) => n.textContent), delivered: window.__TESSMARK_IPC__.delivered};");
  }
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
  start(R"({"screenshot_merge_shortcut_enabled": true, "screenshot_merge_shortcut": "Ctrl+Alt+R",
      "recording_sources": {"screenshot": false, "paste": false, "path_reference": false, "clipboard": true},
      "clipboard_collection_enabled": true, "language": "zh_CN"})");
  if (HasFatalFailure()) return;
  Json s = start_recording();
  ASSERT_EQ(s.value("phase", ""), "recording") << s << app->log();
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

TEST_F(ContentRecordingDesktop, ScreenshotAndCopiedTextAndFileAreRecordedAndCopiedTogether) {
  start(R"({"screenshot_merge_shortcut_enabled": true, "screenshot_merge_shortcut": "Ctrl+Alt+R",
      "recording_sources": {"screenshot": true, "paste": false, "path_reference": false, "clipboard": true},
      "clipboard_collection_enabled": true, "screenshot_copy_mode": "image_path", "freeze_on_screenshot": true,
      "language": "en_US"})");
  if (HasFatalFailure()) return;
  Json s = start_recording();
  ASSERT_EQ(s.value("phase", ""), "recording") << s << app->log();
  EXPECT_EQ(s["mode"], "image_path");

  // A region of the frozen screen, dragged and confirmed with Enter.
  ASSERT_EQ(app->eval("main", "await __TESSMARK_IPC__.invoke('request_screenshot_capture'); return true;")["ok"], true);
  std::string selector;
  ASSERT_TRUE(app->wait_for([&] {
    for (const auto& w : app->windows()) {
      const std::string label = w["label"];
      if (label.starts_with("frozen-capture-") && w["visible"] == true &&
          app->eval(label, "return document.documentElement.dataset.frozenCaptureReady === 'true';")["ok"] == true)
        selector = label;
    }
    return !selector.empty();
  }, 30s)) << app->windows() << app->log();
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(x({"/usr/bin/xdotool", "mousemove", "700", "300", "mousedown", "1", "mousemove", "800", "400", "mousemove", "900",
               "500", "mouseup", "1"}).exit_code, 0);
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(x({"/usr/bin/xdotool", "key", "Return"}).exit_code, 0);
  ASSERT_TRUE(app->wait_for([&] { s = hud(); return s.value("readyCount", 0) == 1; }, 60s)) << s << app->log();
  ASSERT_EQ(s["items"].size(), 1u) << s;
  EXPECT_EQ(s["items"][0]["kind"], "region");
  EXPECT_EQ(s["items"][0]["format"], "path");
  const std::string shot = s["items"][0]["text"];
  EXPECT_TRUE(shot.ends_with(".png") && std::filesystem::exists(shot)) << shot;
  // The capture's path went to the recording, not to the clipboard.
  EXPECT_NE(x({"/usr/bin/xclip", "-o", "-selection", "clipboard"}).out, shot);

  // A text and a file another program copied, collected from the clipboard.
  ASSERT_EQ(x({"/bin/sh", "-c", "xclip -selection clipboard -i >/dev/null 2>&1"}, "copied words for the record").exit_code, 0);
  ASSERT_TRUE(app->wait_for([&] { s = hud(); return s.value("readyCount", 0) == 2; }, 30s)) << s << app->log();
  EXPECT_EQ(s["items"][1]["kind"], "clipboard");
  const std::string file = home / "notes for the record.txt";
  std::ofstream(file) << "kept by reference";
  ASSERT_EQ(x({"/bin/sh", "-c", "xclip -selection clipboard -t text/uri-list -i >/dev/null 2>&1"},
              "file://" + home.path() + "/notes%20for%20the%20record.txt\r\n").exit_code, 0);
  ASSERT_TRUE(app->wait_for([&] { s = hud(); return s.value("readyCount", 0) == 3; }, 30s)) << s << app->log();
  EXPECT_EQ(s["items"][2]["kind"], "clipboard");

  press();
  ASSERT_TRUE(app->wait_for([&] { s = hud(); return s.value("phase", "") == "ready"; }, 30s)) << s << app->log();
  std::string held;
  const std::string expected = shot + "\n\ncopied words for the record\n\n" + file;
  EXPECT_TRUE(app->wait_for([&] {
    held = x({"/usr/bin/xclip", "-o", "-selection", "clipboard"}).out;
    return held == expected;
  }, 20s)) << held << "\n" << s;
}

}  // namespace
}  // namespace tessmark
