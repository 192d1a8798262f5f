// The recording HUD's commands through tessmark-ipc, called from the windows that may and
// may not call them: publication order, the acknowledgement, the read, and the actions
// the HUD sends back to the main window.
#include <gtest/gtest.h>

#include "testing/ipc_session.h"
#include "testing/ipc_replies.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

using testing::IpcSession;

constexpr const char* kHud = "screenshot-recording";

// A complete publishable snapshot. `sources` is left empty so a test can see which defaults the
// back end fills in, and `extra` is applied last so it wins over the values here.
Json snapshot(std::uint64_t epoch, std::uint64_t revision, Json extra = Json::object()) {
  Json j{{"epoch", epoch},        {"revision", revision},  {"sessionId", "s-1"},    {"sources", Json::object()},
         {"items", Json::array()}, {"phase", "recording"},  {"mode", nullptr},       {"count", 0},
         {"readyCount", 0},        {"pendingCount", 0},     {"capturePending", false}, {"hudVisible", true},
         {"hudExpanded", false},   {"hideOnCapture", false}, {"showTooltips", true},  {"language", "en_US"},
         {"shortcut", ""},         {"theme", "light"}};
  // Assignment replaces a key's whole value and does not merge, so an `extra` holding `sources`
  // must spell out the entire object.
  for (const auto& [k, v] : extra.items()) j[k] = v;
  return j;
}

// Each test gets its own home and IPC session, so it starts with no snapshot stored and no events
// recorded.
class RecordingHudHarness : public ::testing::Test {
 protected:
  // Declared before `ipc`, which is constructed from its path; members are destroyed in reverse,
  // so the directory outlives the session.
  testing::TempDir home;
  IpcSession ipc{home.path()};

  // Counts over the whole session, not since the last call: a refused publication shows as an
  // unchanged total.
  std::size_t events(const std::string& name) const {
    std::size_t n = 0;
    for (const auto& e : ipc.events()) n += e["event"] == name ? 1 : 0;
    return n;
  }
  std::string err(const Json& reply) { return testing::err_text(reply); }
};

TEST_F(RecordingHudHarness, MainWindowPublishesAndNewerSnapshotsWin) {
  EXPECT_TRUE(ipc.call_as("main", "get_screenshot_recording_hud")["ok"].is_null());
  EXPECT_TRUE(ipc.call_as(kHud, "get_screenshot_recording_hud")["ok"].is_null());
  EXPECT_EQ(err(ipc.call_as("frozen-capture-x-0", "get_screenshot_recording_hud")), "Unknown recording window");

  // The snapshot itself is valid, so only the caller can be the cause of the refusal; the null
  // read after it proves nothing was stored.
  EXPECT_EQ(err(ipc.call_as(kHud, "update_screenshot_recording_hud", {{"snapshot", snapshot(1, 3)}})),
            "Only the main window can update recording state");
  EXPECT_TRUE(ipc.call_as("main", "get_screenshot_recording_hud")["ok"].is_null());

  // Starting at revision 3 leaves room for an older one, 2, within the same epoch.
  EXPECT_TRUE(ipc.call_as("main", "update_screenshot_recording_hud", {{"snapshot", snapshot(1, 3)}})["ok"].is_null());
  EXPECT_EQ(events("screenshot-recording-state"), 1u);
  // An older revision is refused quietly: no event, the stored one stays.
  EXPECT_TRUE(ipc.call_as("main", "update_screenshot_recording_hud", {{"snapshot", snapshot(1, 2)}})["ok"].is_null());
  EXPECT_EQ(events("screenshot-recording-state"), 1u);
  // Written whole, the sources with their defaults.
  Json stored = ipc.call_as(kHud, "get_screenshot_recording_hud")["ok"];
  // Compares the entire object, so a field dropped, added or altered on the way through the back
  // end fails here.
  EXPECT_EQ(stored, snapshot(1, 3, {{"sources", {{"screenshot", true}, {"paste", false}, {"path_reference", false},
                                                  {"clipboard", false}}}}));
  // A reloaded main page publishes under a later epoch and wins from revision 0.
  ipc.call_as("main", "update_screenshot_recording_hud", {{"snapshot", snapshot(2, 0, {{"phase", "idle"}})}});
  // Epoch outranks revision: (2, 0) replaces (1, 3) although its revision is lower.
  EXPECT_EQ(ipc.call_as("main", "get_screenshot_recording_hud")["ok"]["phase"], "idle");

  // The argument is checked before the caller, and a key given twice fails the read.
  EXPECT_NE(err(ipc.call_as(kHud, "update_screenshot_recording_hud", Json::object())).find("snapshot"), std::string::npos);
  // Built as text because a Json object cannot hold the same key twice; inserting at `size() - 1`
  // puts the second `phase` just before the closing brace.
  std::string text = snapshot(3, 0).dump();
  text.insert(text.size() - 1, R"(,"phase":"recording")");
  EXPECT_NE(err(ipc.call_raw("update_screenshot_recording_hud", "{\"snapshot\":" + text + "}", "main")).find("phase"),
            std::string::npos);
  // Epoch 3 would have won had it been read, so still finding 2 shows the failed call left the
  // stored snapshot alone.
  EXPECT_EQ(ipc.call_as("main", "get_screenshot_recording_hud")["ok"]["epoch"], 2);
}

TEST_F(RecordingHudHarness, OnlyTheHudAcknowledgesItsRender) {
  EXPECT_EQ(err(ipc.call_as("main", "show_screenshot_recording_hud", {{"epoch", 1}, {"revision", 1}})),
            "Only the recording window can acknowledge rendered content");
  // An acknowledgement with nothing published yet is answered with null and no error, the same
  // reply as the matching one below.
  EXPECT_TRUE(ipc.call_as(kHud, "show_screenshot_recording_hud", {{"epoch", 1}, {"revision", 1}})["ok"].is_null());
  ipc.call_as("main", "update_screenshot_recording_hud", {{"snapshot", snapshot(1, 1)}});
  EXPECT_TRUE(ipc.call_as(kHud, "show_screenshot_recording_hud", {{"epoch", 1}, {"revision", 1}})["ok"].is_null());
  // A negative epoch fails while the argument is read, with an error that names it.
  EXPECT_NE(err(ipc.call_as(kHud, "show_screenshot_recording_hud", {{"epoch", -1}, {"revision", 1}})).find("epoch"),
            std::string::npos);
}

TEST_F(RecordingHudHarness, ActionsGoBackToTheMainWindow) {
  // Nothing has been published here, yet session `other` is accepted: the id is passed along for
  // the main window to judge.
  for (const char* action : {"finish", "dismiss", "clear", "expand", "collapse", "settings"}) {
    SCOPED_TRACE(action);
    EXPECT_TRUE(ipc.call_as(kHud, "screenshot_recording_action", {{"action", action}, {"sessionId", "other"}})["ok"].is_null());
  }
  // Names match exactly: a different case, an empty string or a longer word starting with `finish`
  // is refused.
  for (const char* action : {"Finish", "close", "", "finishing"}) {
    SCOPED_TRACE(action);
    EXPECT_EQ(err(ipc.call_as(kHud, "screenshot_recording_action", {{"action", action}, {"sessionId", "s-1"}})),
              "Unknown recording action");
  }
  // A valid action from the wrong window gets the same message as an unknown one.
  EXPECT_EQ(err(ipc.call_as("main", "screenshot_recording_action", {{"action", "finish"}, {"sessionId", "s-1"}})),
            "Unknown recording action");
  EXPECT_NE(err(ipc.call_as(kHud, "screenshot_recording_action", {{"action", "finish"}})).find("sessionId"),
            std::string::npos);

  std::vector<Json> sent;
  for (const auto& e : ipc.events())
    if (e["event"] == "screenshot-recording-action") sent.push_back(e["payload"]);
  // Only the six accepted calls emit; the four bad names, the main window's call and the one
  // lacking `sessionId` leave no event.
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[0].dump(), R"({"action":"finish","sessionId":"other"})");
  EXPECT_EQ(sent[5]["action"], "settings");
}

}  // namespace
}  // namespace tessmark
