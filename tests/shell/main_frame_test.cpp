// The main window's frame in the application: its layout in WebKitGTK in both languages
// (with screenshots), and in headless Chromium through the test bridge its appearance
// tokens, first frame, failure notices and views, and classification-only error reports.
#include <string>

#include "testing/running_app.h"

namespace tessmark {
namespace {

Json page_value(RunningApp& app, const std::string& script) { return app.eval("main", script)["ok"]; }

// Copies a snapshot where a person can look at it, when asked to.
void keep_screenshot(const std::string& path, const std::string& name) {
  if (const char* keep = std::getenv("TESSMARK_SCREENSHOT_DIR")) {
    std::filesystem::copy_file(path, std::string(keep) + "/" + name, std::filesystem::copy_options::overwrite_existing);
  }
}

// Switches the interface language: through the settings when the back end can save them,
// else through the page's test-only settings path (kept in memory only).
void switch_language(RunningApp& app, const std::string& language) {
  const Json saved = app.eval("main", R"(
    try {
      const settings = await __TESSMARK_IPC__.invoke('load_settings');
      await __TESSMARK_IPC__.invoke('save_settings', {settingsData: {...settings, language: )" + json_compact(Json(language)) + R"(}});
      window.dispatchEvent(new CustomEvent('tessmark-test:frame-settings', {detail: {reload: true}}));
      return 'saved';
    } catch (e) {
      if (e !== 'Command load_settings not found' && e !== 'Command save_settings not found') throw e;
      window.dispatchEvent(new CustomEvent('tessmark-test:frame-settings', {detail: {language: )" + json_compact(Json(language)) + R"(}}));
      return 'test path';
    })");
  std::fprintf(stderr, "note: language switched via %s\n", json_compact(saved).c_str());
}

TEST(MainFrame, ShowsTitleBarRegionsAndPanesInBothLanguages) {
  testing::TempDir home;
  RunningApp app(home);
  ASSERT_TRUE(app.connect()) << app.log();
  ASSERT_TRUE(app.wait_for([&] { return app.window("main")["ready"] == true; })) << app.log();
  ASSERT_TRUE(app.wait_for([&] { return page_value(app, "return !!document.querySelector('.app-shell .topbar')") == true; }));

  // Default language and the frame's regions, left to right.
  EXPECT_EQ(page_value(app, "return document.documentElement.lang"), "zh-CN");
  EXPECT_EQ(page_value(app, "return [...document.querySelector('.topbar').children].map(e => e.className.split(' ')[0])"),
            Json({"topbar-title", "topbar-navigation", "topbar-tools", "topbar-drag", "topbar-actions", "window-controls"}));
  EXPECT_EQ(page_value(app, "return document.querySelector('.topbar-title').textContent"), "Tessmark");
  EXPECT_EQ(page_value(app, "return [...document.querySelectorAll('.topbar-navigation .ant-segmented-item-label')].map(e => e.textContent)"),
            Json({"内容工具", "PDF OCR"}));
  EXPECT_EQ(page_value(app, "return [...document.querySelectorAll('[data-topbar-shortcut]')].map(e => e.dataset.topbarAction + e.dataset.topbarShortcut)"),
            Json({"ai1", "stats2", "favorites3", "archive4", "tags5", "sync6", "support7", "settings8"}));
  EXPECT_EQ(page_value(app, "return [...document.querySelectorAll('.window-controls button')].map(e => e.className.match(/window-\\w+/)[0])"),
            Json({"window-pin", "window-minimize", "window-maximize", "window-close"}));
  EXPECT_EQ(page_value(app, "return [...document.querySelectorAll('.workspace-mode-switcher .ant-segmented-item-label')].map(e => e.textContent)"),
            Json({"图片处理", "粘贴内容", "文件引用", "设备传输", "AI 助手"}));
  EXPECT_EQ(page_value(app, "return !!document.getElementById('ocr-tools-panel') && !!document.querySelector('[data-pane=left]') && !!document.querySelector('[data-pane=right]')"), true);
  EXPECT_EQ(page_value(app, "return document.documentElement.dataset.accentColor + ' ' + document.documentElement.dataset.surfaceStyle"), "emerald glass");

  const std::string zh_shot = home / "main-zh_CN.png";
  const Json zh_snap = app.snapshot("main", zh_shot);
  ASSERT_TRUE(zh_snap.contains("ok")) << json_compact(zh_snap);
  EXPECT_EQ(slurp(zh_shot).substr(1, 3), "PNG");
  keep_screenshot(zh_shot, "main-zh_CN.png");

  // English.
  switch_language(app, "en_US");
  ASSERT_TRUE(app.wait_for([&] { return page_value(app, "return document.documentElement.lang") == "en-US"; }, 10s));
  EXPECT_EQ(page_value(app, "return [...document.querySelectorAll('.topbar-navigation .ant-segmented-item-label')].map(e => e.textContent)"),
            Json({"Content tools", "PDF OCR"}));
  EXPECT_EQ(page_value(app, "return [...document.querySelectorAll('.workspace-mode-switcher .ant-segmented-item-label')].map(e => e.textContent)"),
            Json({"Image tools", "Pasted content", "File references", "Device transfer", "AI assistant"}));
  // No tray host runs here, so the close button promises no tray.
  EXPECT_EQ(page_value(app, "return document.querySelector('.topbar .window-close').getAttribute('aria-label')"), "Close");
  const std::string en_shot = home / "main-en_US.png";
  const Json en_snap = app.snapshot("main", en_shot);
  ASSERT_TRUE(en_snap.contains("ok")) << json_compact(en_snap);
  EXPECT_EQ(slurp(en_shot).substr(1, 3), "PNG");
  EXPECT_NE(slurp(en_shot), slurp(zh_shot));
  keep_screenshot(en_shot, "main-en_US.png");

  // Alt+2 opens the statistics drawer over the whole window; Escape closes it. Alt+3 opens the
  // favorites drawer, whose own title bar has minimize, maximize and close.
  auto drawer_open = [&](const std::string& name) {
    return page_value(app, "return !!document.querySelector('.drawer-" + name + ".ant-drawer-open')") == true;
  };
  app.eval("main", "window.dispatchEvent(new KeyboardEvent('keydown', {altKey: true, code: 'Digit2', key: '2', bubbles: true}))");
  EXPECT_TRUE(app.wait_for([&] { return drawer_open("stats"); }, 10s));
  app.eval("main", "window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', code: 'Escape', bubbles: true}))");
  EXPECT_TRUE(app.wait_for([&] { return !drawer_open("stats"); }, 10s));
  app.eval("main", "window.dispatchEvent(new KeyboardEvent('keydown', {altKey: true, shiftKey: true, code: 'Digit3', key: '#', bubbles: true}))");
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(drawer_open("favorites"));
  app.eval("main", "window.dispatchEvent(new KeyboardEvent('keydown', {altKey: true, code: 'Digit3', key: '3', bubbles: true}))");
  EXPECT_TRUE(app.wait_for([&] { return drawer_open("favorites"); }, 10s));
  EXPECT_EQ(page_value(app, "return [...document.querySelectorAll('.drawer-favorites .window-controls button')].map(b => b.getAttribute('aria-label'))"),
            Json({"Minimize", "Maximize", "Close"}));
  app.eval("main", "document.querySelector('.drawer-favorites .window-close').click()");
  EXPECT_TRUE(app.wait_for([&] { return !drawer_open("favorites"); }, 10s));

  // Pin: the window goes on top, or a notice names the action and the back end's error.
  app.eval("main", "document.querySelector('.topbar .window-pin').click()");
  auto pin_notice = [&] { return page_value(app, "return document.querySelector('.failure-notice')?.textContent ?? ''").get<std::string>(); };
  ASSERT_TRUE(app.wait_for([&] {
    return page_value(app, "return document.querySelector('.topbar .window-pin').getAttribute('aria-pressed')") == "true" || !pin_notice().empty();
  }, 10s));
  if (const std::string notice = pin_notice(); !notice.empty()) {
    EXPECT_NE(notice.find("Pin window on top"), std::string::npos) << notice;
    EXPECT_NE(notice.find("set_topmost"), std::string::npos) << notice;
  }

  // Close without a tray host: no tray hint, the application quits through its guard.
  app.eval("main", "document.querySelector('.topbar .window-close').click()");
  ASSERT_TRUE(app.wait_exit(30s)) << app.log();
  EXPECT_EQ(app.exit_code(), 0) << app.log();
}

TEST(MainFrame, ChromiumShowsAppearanceFirstFrameFailuresAndClassifiedReports) {
  testing::TempDir home;
  RunningApp app(home);
  ASSERT_TRUE(app.connect()) << app.log();
  ASSERT_TRUE(app.wait_for([&] { return app.window("main")["ready"] == true; })) << app.log();
  auto browser = run_browser_page(app, "frame_page.mjs");
  expect_page_plan(browser, 16);
}

}  // namespace
}  // namespace tessmark
