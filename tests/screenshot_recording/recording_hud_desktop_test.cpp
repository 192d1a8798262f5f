// The recording HUD in the real application under Xvfb: the main window's page publishes
// snapshots, the back end creates the HUD window hidden, the HUD's page renders the
// snapshot and acknowledges it, and only then is the window shown; it hides while a
// capture is taken when the setting asks for that, and when the recording goes idle. The
// HUD's buttons reach the main window as actions.
#include "testing/running_app.h"

namespace tessmark {
namespace {

constexpr const char* kHud = "screenshot-recording";

class RecordingHudDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    app = std::make_unique<RunningApp>(home);
    ASSERT_TRUE(app->connect()) << app->log();
    ASSERT_TRUE(app->wait_for([&] { return app->window("main")["ready"] == true; })) << app->log();
    // Later than the main page's own epoch, so these snapshots win over its idle ones.
    const Json epoch = app->eval("main", "return Date.now() + 1000000;");
    ASSERT_TRUE(epoch.contains("ok")) << epoch;
    epoch_ = epoch["ok"].get<std::int64_t>();
  }

  Json snapshot(Json extra = Json::object()) {
    Json j{{"epoch", epoch_},         {"revision", ++revision_}, {"sessionId", "hud-test"}, {"sources", Json::object()},
           {"items", Json::array()},   {"phase", "recording"},   {"mode", "ocr_plaintext"}, {"count", 0},
           {"readyCount", 0},          {"pendingCount", 0},      {"capturePending", false},  {"hudVisible", true},
           {"hudExpanded", false},     {"hideOnCapture", true},  {"showTooltips", true},     {"language", "en_US"},
           {"shortcut", ""},           {"theme", "light"}};
    for (const auto& [k, v] : extra.items()) j[k] = v;
    return j;
  }
  void publish(const Json& s) {
    const Json r = app->eval("main", "return await __TESSMARK_IPC__.invoke('update_screenshot_recording_hud', {snapshot: " +
                                         json_compact(s) + "});");
    ASSERT_TRUE(r.contains("ok")) << r << app->log();
  }
  bool hud_visible(bool expected) {
    return app->wait_for([&] { return app->window(kHud)["visible"] == expected; }, 20s);
  }

  testing::TempDir home;
  std::unique_ptr<RunningApp> app;
  std::int64_t epoch_ = 0;
  std::uint64_t revision_ = 0;
};

TEST_F(RecordingHudDesktop, ShownOnlyAfterItsPageRenderedAndHiddenAroundCaptures) {
  // Nothing to show yet: no window is made for it.
  publish(snapshot({{"hudVisible", false}}));
  EXPECT_TRUE(app->window(kHud).is_null());

  publish(snapshot());
  ASSERT_TRUE(app->wait_for([&] { return !app->window(kHud).is_null(); }, 20s)) << app->log();
  ASSERT_TRUE(hud_visible(true)) << json_compact(app->windows()) << app->log();
  const Json card = app->eval(kHud, "const c = document.querySelector('.recording-hud'); return c ? c.dataset.phase : null;");
  EXPECT_EQ(card.value("ok", Json()), "recording") << card;

  // A capture under way with the hide setting on: hidden, then back once it is done.
  publish(snapshot({{"capturePending", true}}));
  EXPECT_TRUE(hud_visible(false)) << json_compact(app->windows());
  publish(snapshot({{"capturePending", false}}));
  EXPECT_TRUE(hud_visible(true)) << json_compact(app->windows());
  // Without the setting a capture leaves it on screen.
  publish(snapshot({{"capturePending", true}, {"hideOnCapture", false}}));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(app->window(kHud)["visible"], true);

  // Idle: hidden, and the window is kept for the next recording.
  publish(snapshot({{"phase", "idle"}}));
  EXPECT_TRUE(hud_visible(false));
  EXPECT_FALSE(app->window(kHud).is_null());
  publish(snapshot({{"hudExpanded", true}}));
  EXPECT_TRUE(hud_visible(true));
}

TEST_F(RecordingHudDesktop, ButtonsReachTheMainWindowAsActions) {
  ASSERT_TRUE(app->eval("main", "window.__hudActions = []; await __TESSMARK_IPC__.listen('screenshot-recording-action',"
                                " (e) => window.__hudActions.push(e.payload)); return true;")
                  .contains("ok"));
  publish(snapshot({{"hudExpanded", true}}));
  ASSERT_TRUE(hud_visible(true)) << app->log();
  // The HUD's own size toggle, as the user presses it.
  const Json clicked = app->eval(kHud, "document.querySelector('[aria-expanded=\"true\"]').click(); return true;");
  ASSERT_TRUE(clicked.contains("ok")) << clicked;
  Json actions;
  ASSERT_TRUE(app->wait_for([&] {
    actions = app->eval("main", "return window.__hudActions;").value("ok", Json());
    return actions.is_array() && !actions.empty();
  }, 20s));
  EXPECT_EQ(actions[0]["action"], "collapse");
  EXPECT_EQ(actions[0]["sessionId"], "hud-test");
  EXPECT_EQ(actions[0].size(), 2u);
  // The main window may not press the HUD's buttons.
  const Json refused = app->eval("main", "try { await __TESSMARK_IPC__.invoke('screenshot_recording_action',"
                                         " {action: 'finish', sessionId: 'hud-test'}); return 'accepted'; }"
                                         " catch (e) { return String(e.message ?? e); }");
  EXPECT_NE(refused.value("ok", Json("")).get<std::string>().find("Unknown recording action"), std::string::npos) << refused;
}

}  // namespace
}  // namespace tessmark
