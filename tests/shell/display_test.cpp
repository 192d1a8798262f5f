// The desktop application under Xvfb: start-up, the embedded page in WebKitGTK,
// calls and events through the real shell, a second launch, and the same page in
// headless Chromium through the test bridge.
#include <algorithm>

#include "testing/running_app.h"

namespace tessmark {
namespace {

TEST(Desktop, BootsCallsCommandsDeliversEventsAndHandsOverASecondLaunch) {
  testing::TempDir home;
  RunningApp app(home);
  ASSERT_TRUE(app.connect()) << app.log();

  // An event emitted now, while the page is still loading, waits for it.
  const Json early = app.post("/__test/emit", {{"event", "early-event"}, {"payload", {{"n", 1}}}});
  ASSERT_TRUE(app.wait_for([&] { return app.window("main")["ready"] == true; })) << app.log();

  // Start-up: the run lock, the store, the window `main`, shown and routed as the main view.
  EXPECT_NE(slurp(home / "data/com.pix-hub.desktop/runtime.lock").find("pid="), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(home / ".pix_hub/pix_hub.sqlite3"));
  EXPECT_EQ(app.window("main"), Json({{"label", "main"}, {"visible", true}, {"ready", true}, {"role", "main"}}));
  const std::string shot = home / "main.png";
  const Json snapshot = app.post("/__test/snapshot", {{"window", "main"}, {"path", shot}});
  ASSERT_TRUE(snapshot.contains("ok")) << snapshot;
  EXPECT_EQ(snapshot["ok"], Json({{"width", 1100}, {"height", 750}}));
  EXPECT_EQ(slurp(shot).substr(1, 3), "PNG");
  if (const char* keep = std::getenv("TESSMARK_SCREENSHOT_DIR")) std::filesystem::copy_file(shot, std::string(keep) + "/main.png", std::filesystem::copy_options::overwrite_existing);
  EXPECT_EQ(app.eval("main", "return document.title"), Json({{"ok", "Tessmark"}}));

  // The early event: queued for the page before it was ready, then delivered.
  const Json& queued = early["ok"]["queued"];
  if (std::find(queued.begin(), queued.end(), Json("window:main")) != queued.end()) {
    // Start-up's own events (the clipboard collection's first status) may come with it.
    EXPECT_EQ(app.eval("main", "return __TESSMARK_IPC__.delivered.map(e => e.event).filter(n => n === 'early-event')"),
              Json({{"ok", {"early-event"}}}));
  } else {
    std::fprintf(stderr, "note: the page was ready before the first event; the held-event path is shown below\n");
  }

  // Calls from the page through the plumbing: an answer, an unknown command, a refused operation.
  EXPECT_TRUE(app.wait_for([&] { return app.eval("main", "return !!document.querySelector('.app-shell')")["ok"] == true; }));
  EXPECT_EQ(app.eval("main", "return await __TESSMARK_IPC__.invoke('get_administrator_status')"),
            Json({{"ok", ::geteuid() == 0}}));
  const char* catch_text = "try { await __TESSMARK_IPC__.invoke(%s); return 'resolved'; } catch (e) { return e; }";
  auto rejected = [&](const std::string& label, const std::string& command) {
    char script[512];
    std::snprintf(script, sizeof script, catch_text, json_compact(Json(command)).c_str());
    return app.eval(label, script)["ok"];
  };
  EXPECT_EQ(rejected("main", "no_such_command"), "Command no_such_command not found");
  EXPECT_EQ(rejected("main", "shell:webview.toggle_devtools"), "webview.toggle_devtools not allowed on window \"main\"");
  EXPECT_EQ(app.eval("main", "const r = await fetch('/__ipc/raw/missing_raw', {method: 'POST', body: new Uint8Array([1, 2]), "
                             "headers: {'x-kind': 'a'}}); return await r.json()"),
            Json({{"ok", {{"err", "Command missing_raw not found"}}}}));

  // A second window routed by its label; an event sent before its page exists arrives once it is ready;
  // the main window's extras are refused there.
  const Json opened = app.post("/__test/open_window",
                               {{"label", "frozen-capture-t1"}, {"emit", {{"event", "queued-event"}, {"payload", 7}}}});
  ASSERT_TRUE(opened.contains("ok")) << opened;
  const Json& held = opened["ok"]["queued"];
  EXPECT_NE(std::find(held.begin(), held.end(), Json("window:frozen-capture-t1")), held.end()) << held;
  ASSERT_TRUE(app.wait_for([&] { return app.window("frozen-capture-t1")["ready"] == true; }));
  EXPECT_EQ(app.window("frozen-capture-t1")["role"], "frozen-capture");
  EXPECT_EQ(app.eval("frozen-capture-t1", "return __TESSMARK_IPC__.delivered.filter(e => e.event === 'queued-event').length"),
            Json({{"ok", 1}}));
  EXPECT_EQ(app.eval("frozen-capture-t1", "return document.documentElement.dataset.scrollCaptureWindow"),
            Json({{"ok", "frozen-capture-t1"}}));
  EXPECT_EQ(rejected("frozen-capture-t1", "shell:window.show"), "window.show not allowed on window \"frozen-capture-t1\"");
  EXPECT_EQ(app.eval("frozen-capture-t1", "return await __TESSMARK_IPC__.invoke('get_administrator_status')"),
            Json({{"ok", ::geteuid() == 0}}));

  // Second launch while the main window is hidden: it hands over and the window comes back.
  EXPECT_EQ(app.eval("main", "return await __TESSMARK_IPC__.invoke('shell:window.hide')"), Json({{"ok", nullptr}}));
  ASSERT_TRUE(app.wait_for([&] { return app.window("main")["visible"] == false; }));
  auto second = testing::run_process({testing::build_dir() + "/src/main/tessmark"}, "", app.env());
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.err, "");
  EXPECT_TRUE(app.wait_for([&] { return app.window("main")["visible"] == true; }, 20s));
  // A start at login while an instance runs ends at once and changes nothing.
  EXPECT_EQ(app.eval("main", "return await __TESSMARK_IPC__.invoke('shell:window.hide')"), Json({{"ok", nullptr}}));
  ASSERT_TRUE(app.wait_for([&] { return app.window("main")["visible"] == false; }));
  auto login = testing::run_process({testing::build_dir() + "/src/main/tessmark", "--startup"}, "", app.env());
  EXPECT_EQ(login.exit_code, 0);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(app.window("main")["visible"], false);

  // The same entry page in headless Chromium through the bridge: it calls a command and hears an event.
  const std::string url = app.bridge_url();
  std::thread emitter([&] {
    std::this_thread::sleep_for(1500ms);
    app.post("/__test/emit", {{"event", "bridge-event"}, {"payload", "hello"}});
  });
  auto browser = testing::run_process(
      {"/usr/bin/node", source_dir() + "/frontend/tests/browser/bridge_page.mjs", url}, "",
      {"NODE_PATH=" + source_dir() + "/frontend/node_modules"});
  emitter.join();
  EXPECT_EQ(browser.exit_code, 0) << browser.out << browser.err;
  EXPECT_NE(browser.out.find("command answered"), std::string::npos) << browser.out;
  EXPECT_NE(browser.out.find("event received"), std::string::npos) << browser.out;
}

TEST(Desktop, ElevationHandOffIsUnsupported) {
  testing::TempDir home;
  auto r = testing::run_process({testing::build_dir() + "/src/main/tessmark", "--tessmark-elevation-relaunch=1:2:ab"}, "",
                                {"HOME=" + home.path(), "XDG_DATA_HOME=" + home / "data"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "administrator relaunch is not supported on Linux\n");
  EXPECT_FALSE(std::filesystem::exists(home / "data/com.pix-hub.desktop/runtime.lock"));
}

}  // namespace
}  // namespace tessmark
