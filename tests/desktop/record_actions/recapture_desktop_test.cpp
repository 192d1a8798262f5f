// The same screen region captured twice in the real application under Xvfb (frozen screen, the
// built-in recognition): the store keeps the second capture in the first record, and the window
// says so, naming the version the new text became.
#include "testing/overlay_selection.h"
#include "testing/running_app.h"

namespace tessmark {
namespace {

TEST(Recapture, TheSameImageCapturedAgainSaysWhichVersionItBecame) {
  testing::TempDir home;
  std::filesystem::create_directories(home / ".pix_hub");
  std::ofstream(home / ".pix_hub/settings.json")
      << R"({"freeze_on_screenshot": true, "screenshot_copy_mode": "ocr_plaintext", "silent_screenshot": false, "language": "en_US"})";
  AppDisplay display;
  display.screen = "1920x1080x24";
  // The text sits below where the main window opens, so the frozen screen shows it.
  display.prepare = "echo \"DISPLAY=$DISPLAY XAUTHORITY=$XAUTHORITY\" > '" + home / "display" + "' && (" + testing::build_dir() +
                    "/tests/desktop/main_window/x_text_window 100 935 'Quarterly invoice 4711' &) && sleep 1";
  RunningApp app(home, display);
  ASSERT_TRUE(app.connect()) << app.log();
  ASSERT_TRUE(app.wait_for([&] { return app.window("main")["ready"] == true; })) << app.log();
  const std::string vars = slurp(home / "display");
  const std::vector<std::string> x_env = {vars.substr(0, vars.find(' ')), vars.substr(vars.find(' ') + 1, vars.find('\n') - vars.find(' ') - 1)};
  ASSERT_TRUE(app.wait_for([&] {
    const Json status = app.eval("main", "return document.querySelector('.ocr-runtime-selector')?.dataset.status ?? null;")["ok"];
    return status == "ready" || status == "error";
  }, 120s));
  // Every toast the window shows, from now on.
  app.eval("main", "window.__toasts = []; new MutationObserver(() => { for (const n of document.querySelectorAll('.ant-message-notice'))"
                   " if (!window.__toasts.includes(n.innerText)) window.__toasts.push(n.innerText); })"
                   ".observe(document.body, {childList: true, subtree: true, characterData: true}); return true;");
  const auto records = [&] {
    return app.eval("main", "const p = await __TESSMARK_IPC__.invoke('query_active_history', {pinnedFirst: true, includeVersions: true,"
                            " includeArchived: false, onlyFavorites: false, groupsOnly: false, cursor: null, limit: 10});"
                            "return p.items.map((r) => ({id: r.id, result: r.result ?? '', versions: (r.versions ?? []).length}));")["ok"];
  };
  // The region both captures take, in screen pixels: the same each time, so the image is too.
  const std::vector<std::string> corner[2] = {{"90", "925"}, {"800", "1070"}};
  for (int capture = 1; capture <= 2; ++capture) {
    SCOPED_TRACE("capture " + std::to_string(capture));
    ASSERT_EQ(app.eval("main", "await __TESSMARK_IPC__.invoke('request_screenshot_capture'); return true;")["ok"], true);
    std::string overlay;
    ASSERT_TRUE(app.wait_for([&] {
      for (const auto& w : app.windows()) {
        const std::string label = w["label"];
        if (label.starts_with("frozen-capture-") && w["visible"] == true &&
            app.eval(label, "return document.documentElement.dataset.frozenCaptureReady === 'true';")["ok"] == true) {
          overlay = label;
          return true;
        }
      }
      return false;
    }, 30s)) << app.log();
    // The overlay may take the pointer and keys a moment after its page is ready (long under
    // load), and a drag or Enter made before that is lost. So the drag is made again until the
    // overlay shows the whole region, and Enter until the overlay closes. A press inside a drawn
    // region moves it, so a drag is never made over a region already whole, and each drag starts
    // from the corner the last one ended at: a partly drawn region never holds that press.
    const auto region = [&] { return app.eval(overlay, "return document.querySelector('.frozen-capture-size')?.textContent ?? null;")["ok"]; };
    int drags = 0;
    EXPECT_TRUE(testing::select_until_overlay_closes(
        [&] {
          app.wait_for([&] {
            if (region() == "710 × 145") return true;
            const auto& from = corner[drags % 2];
            const auto& to = corner[(drags + 1) % 2];
            ++drags;
            EXPECT_EQ(testing::run_process({"/usr/bin/xdotool", "mousemove", from[0], from[1], "mousedown", "1", "mousemove", "400", "1000",
                                            "mousemove", to[0], to[1], "mouseup", "1"}, "", x_env).exit_code, 0);
            return app.wait_for([&] { return region() == "710 × 145"; }, 5s);
          }, 60s);
          EXPECT_EQ(testing::run_process({"/usr/bin/xdotool", "key", "Return"}, "", x_env).exit_code, 0);
        },
        [&] {
          const Json w = app.window(overlay);
          return !w.is_null() && w["visible"] == true;
        }))
        << "region shown: " << region() << " after " << drags << " drags\n" << app.log();
    ASSERT_TRUE(app.wait_for([&] {
      const Json rows = records();
      return rows.is_array() && rows.size() == 1 && rows[0]["versions"] == capture;
    }, 90s)) << json_compact(records()) << json_compact(app.eval("main", "return window.__toasts;"));
  }
  Json toasts;
  ASSERT_TRUE(app.wait_for([&] {
    toasts = app.eval("main", "return window.__toasts;")["ok"];
    for (const Json& t : toasts) {
      if (t.get<std::string>().find("already in the history") != std::string::npos && t.get<std::string>().find("version 2") != std::string::npos)
        return true;
    }
    return false;
  }, 20s)) << json_compact(toasts);
  // The first capture made its record without such a notice.
  int merged_notices = 0;
  for (const Json& t : toasts) merged_notices += t.get<std::string>().find("already in the history") != std::string::npos;
  EXPECT_EQ(merged_notices, 1) << json_compact(toasts);
}

}  // namespace
}  // namespace tessmark
