// Global shortcuts on a real X server: tessmark-ipc on a private Xvfb, keys
// pressed with xdotool, another client grabbing keys. Shows the grammar on the
// keyboard, one event per PrintScreen press, refused changes that keep the old
// key working, the recording mode, and the status and repair commands.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/ipc_session.h"
#include "testing/x_session.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

using namespace std::chrono_literals;

class ShortcutsDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    // Everything off but what a test turns on, so default keys cannot collide.
    std::filesystem::create_directories(home.path() + "/.pix_hub");
    std::ofstream(home.path() + "/.pix_hub/settings.json") << settings_text;
    ipc = std::make_unique<testing::IpcSession>(home.path(), x.env());
  }

  Json call(const std::string& cmd, const Json& args = Json::object()) { return ipc->call(cmd, args); }
  // The answer of a call that must succeed.
  Json ok(const std::string& cmd, const Json& args = Json::object()) {
    const Json reply = call(cmd, args);
    EXPECT_TRUE(reply.contains("ok")) << cmd << " " << args << ": " << reply;
    return reply.contains("ok") ? reply["ok"] : Json("failed");
  }

  std::size_t count(const std::string& name) {
    std::size_t n = 0;
    for (const auto& e : ipc->events()) n += e["event"] == name ? 1 : 0;
    return n;
  }
  // Polls the harness (events arrive between replies) until `n` events of `name` came.
  bool wait_for_events(const std::string& name, std::size_t n, std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      call("get_shortcut_registration_notice");
      if (count(name) >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Lets stragglers arrive, then counts.
  std::size_t settled_count(const std::string& name) {
    std::this_thread::sleep_for(400ms);
    call("get_shortcut_registration_notice");
    return count(name);
  }
  void key(const std::string& keys) { ASSERT_EQ(x.xdotool({"key", keys}), 0) << keys; }
  std::unique_ptr<testing::Child> grab_elsewhere(std::vector<std::string> args) {
    args.insert(args.begin(), testing::build_dir() + "/tests/shortcuts/x_grab_key");
    auto child = std::make_unique<testing::Child>(args, x.env());
    EXPECT_EQ(child->read_line(), "grabbed");
    return child;
  }

  std::string settings_text = R"({"screenshot_shortcut_enabled": false, "text_paste_shortcut_enabled": true,
    "text_paste_shortcut": "Ctrl+Shift+V", "path_ref_shortcut_enabled": true, "path_ref_shortcut": "Alt+Super+L",
    "toggle_window_shortcut_enabled": false, "ocr_engine": "local",
    "local_screenshot_output_shortcuts": {"none": "Ctrl+Alt+F1", "image": "Ctrl+Alt+F2", "image_path": "Ctrl+Alt+F3",
      "ocr_markdown": "", "ocr_plaintext": "Ctrl+Alt+F4"},
    "ollama_screenshot_output_shortcuts": {"none": "Ctrl+Alt+F1", "image": "Ctrl+Alt+F2", "image_path": "Ctrl+Alt+F3",
      "ocr_markdown": "Ctrl+Alt+F5", "ocr_plaintext": "Ctrl+Alt+F4"}})";
  testing::XSession x;
  testing::TempDir home;
  std::unique_ptr<testing::IpcSession> ipc;
};

TEST_F(ShortcutsDesktop, ShortcutTextsReachTheirKeys) {
  ASSERT_EQ(ok("retry_shortcut_registration"), nullptr);
  struct Case {
    std::string text;  // as the settings store it
    std::string keys;  // as xdotool names them
  };
  const Case cases[] = {
      {"Ctrl+Shift+S", "ctrl+shift+s"},
      {"ctrl + alt + 1", "ctrl+alt+1"},
      {"F5", "F5"},
      {"Shift+F12", "shift+F12"},
      {"Ctrl+`", "ctrl+grave"},  // keys X names differently
      {"Ctrl+PageDown", "ctrl+Next"},
      {"Alt+Enter", "alt+Return"},
      {"Ctrl+ArrowUp", "ctrl+Up"},
      {"Super+Escape", "super+Escape"},
      {"AudioVolumeUp", "XF86AudioRaiseVolume"},
  };
  std::size_t pastes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(ok("update_text_paste_shortcut", {{"shortcut", c.text}}), nullptr);
    key(c.keys);
    ASSERT_TRUE(wait_for_events("text-paste-shortcut-triggered", ++pastes));
  }
  // A held key repeats on the server; the shortcut fires once.
  ASSERT_EQ(x.xdotool({"keydown", "XF86AudioRaiseVolume", "sleep", "1", "keyup", "XF86AudioRaiseVolume"}), 0);
  ASSERT_TRUE(wait_for_events("text-paste-shortcut-triggered", ++pastes));
  EXPECT_EQ(settled_count("text-paste-shortcut-triggered"), pastes);
  // CapsLock and NumLock on do not hide the key.
  key("Caps_Lock");
  key("Num_Lock");
  key("XF86AudioRaiseVolume");
  EXPECT_TRUE(wait_for_events("text-paste-shortcut-triggered", ++pastes));
  key("Caps_Lock");
  key("Num_Lock");
  // Other modifiers than the shortcut's are another key.
  key("shift+XF86AudioRaiseVolume");
  EXPECT_EQ(settled_count("text-paste-shortcut-triggered"), pastes);
  // The path reference carries its target and time.
  key("alt+super+l");
  ASSERT_TRUE(wait_for_events("path-reference-shortcut-triggered", 1));
  for (const auto& e : ipc->events()) {
    if (e["event"] != "path-reference-shortcut-triggered") continue;
    EXPECT_TRUE(e["payload"]["target"].is_number_unsigned());
    EXPECT_GT(e["payload"]["capturedAt"].get<std::uint64_t>(), 1'600'000'000'000u);
  }
}

TEST_F(ShortcutsDesktop, PrintScreenGivesOneScreenshotPerPress) {
  ASSERT_EQ(ok("update_global_shortcut", {{"shortcut", "PrintScreen"}}), nullptr);  // disabled: saved unchecked
  ASSERT_EQ(ok("toggle_shortcut_enabled", {{"key", "screenshot"}, {"enabled", true}}), nullptr);
  key("Print");
  ASSERT_TRUE(wait_for_events("screenshot-shortcut-triggered", 1));
  EXPECT_EQ(settled_count("screenshot-shortcut-triggered"), 1u);

  // Held for a second: still one.
  ASSERT_EQ(x.xdotool({"keydown", "Print", "sleep", "1", "keyup", "Print"}), 0);
  ASSERT_TRUE(wait_for_events("screenshot-shortcut-triggered", 2));
  EXPECT_EQ(settled_count("screenshot-shortcut-triggered"), 2u);

  // With a modifier the key is not ours.
  key("ctrl+Print");
  key("alt+Print");
  EXPECT_EQ(settled_count("screenshot-shortcut-triggered"), 2u);

  const Json status = call("get_screenshot_shortcut_registration_status");
  EXPECT_EQ(status["ok"], Json({{"enabled", true}, {"shortcut", "PrintScreen"}, {"registered", true}, {"recording", false},
                                {"repairing", false}, {"conflict", false}}));
  const auto& last = ipc->events().back();
  EXPECT_EQ(last["payload"]["captureMode"], "region");
  EXPECT_FALSE(last["payload"].contains("copyMode"));
}

TEST_F(ShortcutsDesktop, AKeyAnotherClientHoldsIsRefusedAndTheOldOneKeepsWorking) {
  ASSERT_EQ(ok("retry_shortcut_registration"), nullptr);
  auto other = grab_elsewhere({"g", "ctrl", "alt"});
  const Json refused = call("update_text_paste_shortcut", {{"shortcut", "Ctrl+Alt+G"}});
  ASSERT_TRUE(refused.contains("err")) << refused;
  EXPECT_NE(refused["err"].get<std::string>().find("HotKey already registered: control+alt+KeyG"), std::string::npos);
  EXPECT_EQ(ok("load_settings")["text_paste_shortcut"], "Ctrl+Shift+V");
  key("ctrl+shift+v");
  ASSERT_TRUE(wait_for_events("text-paste-shortcut-triggered", 1));

  // Once the other client lets go, the change registers first and is saved after.
  other->stop();
  ASSERT_EQ(ok("update_text_paste_shortcut", {{"shortcut", "Ctrl+Alt+G"}}), nullptr);
  EXPECT_EQ(ok("load_settings")["text_paste_shortcut"], "Ctrl+Alt+G");
  key("ctrl+alt+g");
  ASSERT_TRUE(wait_for_events("text-paste-shortcut-triggered", 2));
  key("ctrl+shift+v");
  EXPECT_EQ(settled_count("text-paste-shortcut-triggered"), 2u);
}

TEST_F(ShortcutsDesktop, RecordingReportsPressesAndActsOnNothing) {
  ASSERT_EQ(ok("update_text_paste_shortcut", {{"shortcut", "Ctrl+Alt+K"}}), nullptr);
  const Json token = call("begin_shortcut_recording", {{"capturePrintScreen", true}});
  ASSERT_EQ(token["ok"], "1") << token;
  key("ctrl+alt+k");
  key("Print");
  ASSERT_TRUE(wait_for_events("shortcut-recording-captured", 4));
  std::vector<std::string> seen;
  for (const auto& e : ipc->events()) {
    if (e["event"] == "shortcut-recording-captured")
      seen.push_back(e["payload"]["shortcut"].get<std::string>() + " " + e["payload"]["state"].get<std::string>() + " " +
                     e["payload"]["token"].get<std::string>());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"control+alt+KeyK pressed 1", "control+alt+KeyK released 1",
                                            "PrintScreen pressed 1", "PrintScreen released 1"}));
  EXPECT_EQ(count("text-paste-shortcut-triggered"), 0u);
  EXPECT_EQ(count("screenshot-shortcut-triggered"), 0u);
  EXPECT_EQ(ok("renew_shortcut_recording", {{"token", "1"}}), true);
  EXPECT_EQ(ok("end_shortcut_recording", {{"token", "1"}}), nullptr);

  key("ctrl+alt+k");
  ASSERT_TRUE(wait_for_events("text-paste-shortcut-triggered", 1));
  key("Print");  // released with the recording: not ours any more
  EXPECT_EQ(settled_count("shortcut-recording-captured"), 4u);
  EXPECT_EQ(count("screenshot-shortcut-triggered"), 0u);
}

class PrintScreenHeldElsewhere : public ShortcutsDesktop {
 protected:
  void SetUp() override {
    settings_text = R"({"screenshot_shortcut_enabled": true, "screenshot_shortcut": "PrintScreen",
      "text_paste_shortcut_enabled": false, "path_ref_shortcut_enabled": false, "toggle_window_shortcut_enabled": false,
      "ocr_engine": "local", "local_screenshot_output_shortcuts": {"none": "Ctrl+Alt+F1", "image": "Ctrl+Alt+F2", "image_path": "Ctrl+Alt+F3",
      "ocr_markdown": "", "ocr_plaintext": "Ctrl+Alt+F4"},
    "ollama_screenshot_output_shortcuts": {"none": "Ctrl+Alt+F1", "image": "Ctrl+Alt+F2", "image_path": "Ctrl+Alt+F3",
      "ocr_markdown": "Ctrl+Alt+F5", "ocr_plaintext": "Ctrl+Alt+F4"}})";
    ShortcutsDesktop::SetUp();
  }
};

TEST_F(PrintScreenHeldElsewhere, StatusNoticeRetryAndRepair) {
  auto other = grab_elsewhere({"Print"});
  const Json notice = call("retry_shortcut_registration");
  EXPECT_EQ(notice["ok"], Json({{"failures", {{{"feature", "screenshot"}, {"shortcut", "PrintScreen"}, {"reason", "conflict"}}}},
                                {"hasActiveShortcuts", true},
                                {"hasOtherErrors", false}}))
      << notice;
  EXPECT_EQ(call("get_shortcut_registration_notice")["ok"], notice["ok"]);
  EXPECT_EQ(call("get_screenshot_shortcut_registration_status")["ok"],
            Json({{"enabled", true}, {"shortcut", "PrintScreen"}, {"registered", false}, {"recording", false},
                  {"repairing", false}, {"conflict", true}}));
  const Json still = call("repair_screenshot_shortcut");
  ASSERT_TRUE(still.contains("err")) << still;
  EXPECT_TRUE(still["err"].get<std::string>().starts_with("Failed to register shortcut PrintScreen: ")) << still;

  other->stop();
  // The X server frees the other client's grab once it has seen that client go, which may
  // come a moment after the client exited: a user would press Repair again.
  Json repaired = call("repair_screenshot_shortcut");
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       !repaired.contains("ok") && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
    repaired = call("repair_screenshot_shortcut");
  }
  ASSERT_TRUE(repaired.contains("ok")) << repaired;
  EXPECT_EQ(repaired["ok"]["registered"], true) << repaired;
  EXPECT_EQ(ok("get_shortcut_registration_notice"), nullptr);
  key("Print");
  ASSERT_TRUE(wait_for_events("screenshot-shortcut-triggered", 1));
  EXPECT_EQ(settled_count("screenshot-shortcut-triggered"), 1u);
}

}  // namespace
}  // namespace tessmark
