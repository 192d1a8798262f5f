// The lifecycle in the running application: the window commands of the title bar,
// the tray read over D-Bus from a StatusNotifier watcher on the private session bus
// (its five items, labels in both languages, check marks, clicks), and the guarded
// quit ending the process cleanly. Without a tray host the application still starts, and
// closing its window (Alt+F4 under a window manager, or the close button) quits through the
// guard; with an XEmbed system tray instead of a watcher the close hides the window again.
#include <signal.h>

#include <regex>

#include "testing/running_app.h"
#include "testing/process.h"

namespace tessmark {
namespace {

Json invoke(RunningApp& app, const std::string& command, const Json& args = Json::object()) {
  return app.eval("main", "try { return {ok: await __TESSMARK_IPC__.invoke(" + json_compact(Json(command)) + ", " +
                              json_compact(args) + ")}; } catch (e) { return {err: String(e)}; }")["ok"];
}

TEST(LifecycleDesktop, WithoutATrayHostTheAppStartsAndTheWindowCommandsWork) {
  testing::TempDir home;
  RunningApp app(home);
  ASSERT_TRUE(app.connect()) << app.log();
  ASSERT_TRUE(app.wait_for([&] { return app.window("main")["ready"] == true; })) << app.log();
  EXPECT_EQ(invoke(app, "is_tray_shown"), (Json{{"ok", false}}));

  EXPECT_EQ(invoke(app, "set_topmost", {{"topmost", true}}), (Json{{"ok", nullptr}}));
  EXPECT_EQ(invoke(app, "set_topmost", {{"topmost", false}}), (Json{{"ok", nullptr}}));
  EXPECT_EQ(invoke(app, "show_main_window"), (Json{{"ok", nullptr}}));
  EXPECT_EQ(app.window("main")["visible"], true);
  EXPECT_EQ(invoke(app, "set_capture_background_visibility", {{"visible", true}}), (Json{{"ok", nullptr}}));
  EXPECT_EQ(invoke(app, "is_startup_launch"), (Json{{"ok", false}}));
  EXPECT_EQ(invoke(app, "set_topmost", {{"topmost", "yes"}})["err"].get<std::string>().find("invalid args `topmost`"), 0u);
  // The tray commands do nothing while no host shows the tray, and say nothing is wrong.
  EXPECT_EQ(invoke(app, "update_tray_language", {{"language", "en_US"}}), (Json{{"ok", nullptr}}));

  // A watcher that starts later takes the tray; once it is gone again, no host shows it.
  const auto started = testing::run_process(
      {"/bin/sh", "-c", testing::build_dir() + "/tests/shell/sni_watcher " + home / "late" + " >/dev/null 2>&1 & echo $!"}, "",
      {"DBUS_SESSION_BUS_ADDRESS=" + app.app_environment("DBUS_SESSION_BUS_ADDRESS")});
  const pid_t watcher = std::stoi(started.out);
  EXPECT_TRUE(app.wait_for([&] { return invoke(app, "is_tray_shown") == Json{{"ok", true}}; }, std::chrono::seconds(20)));
  EXPECT_TRUE(app.wait_for([&] { return !slurp(home / "late").empty(); }, std::chrono::seconds(20))) << "the icon registered with it";
  ::kill(watcher, SIGTERM);
  EXPECT_TRUE(app.wait_for([&] { return invoke(app, "is_tray_shown") == Json{{"ok", false}}; }, std::chrono::seconds(20)));
}

// The application on a display prepared with what the test asks for: openbox, a StatusNotifier
// watcher on the private session bus, an XEmbed system tray. Each helper is waited for (up to
// 20 s: on a busy machine they can take longer than the app to come up).
struct DesktopApp {
  testing::TempDir home;
  std::unique_ptr<RunningApp> app;

  struct Hosts {
    bool window_manager = false;
    bool watcher = false;
    bool xembed_tray = false;
  };
  explicit DesktopApp(Hosts hosts) {
    const auto wait_file = [&](const std::string& file) {
      return " && for i in $(seq 400); do [ -e " + file + " ] && break; sleep 0.05; done";
    };
    AppDisplay display;
    display.prepare = "echo \"$DBUS_SESSION_BUS_ADDRESS\" > " + home / "bus";
    if (hosts.window_manager) {
      display.prepare += " && (openbox >/dev/null 2>&1 &) && for i in $(seq 400); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null"
                         " | grep -q 'window id' && break; sleep 0.05; done";
    }
    if (hosts.watcher) {
      display.prepare += " && (" + testing::build_dir() + "/tests/shell/sni_watcher " + home / "items" + " &)" + wait_file(home / "items.ready");
    }
    if (hosts.xembed_tray) {
      display.prepare += " && (" + testing::build_dir() + "/tests/shell/xembed_tray " + home / "docked" + " &)" + wait_file(home / "docked.ready");
    }
    app = std::make_unique<RunningApp>(home, display);
  }
  bool started() {
    return app->connect() && app->wait_for([&] { return app->window("main")["ready"] == true && app->window("main")["visible"] == true; });
  }
  // A command line against the application's display, as the user's own tools would run.
  testing::ProcessResult x(const std::vector<std::string>& argv) {
    return testing::run_process(argv, "", {"DISPLAY=" + app->app_environment("DISPLAY"), "XAUTHORITY=" + app->app_environment("XAUTHORITY")});
  }
  // Clicks the title bar's close button with the pointer.
  bool click_close_button() {
    const Json box = app->eval("main", "const r = document.querySelector('.window-close').getBoundingClientRect();"
                                       " return {x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2)};")["ok"];
    const auto geometry = x({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Tessmark$", "getwindowgeometry"}).out;
    std::smatch m;
    if (!box.is_object() || !std::regex_search(geometry, m, std::regex(R"(Position: (-?\d+),(-?\d+))"))) return false;
    const int cx = std::stoi(m[1]) + box["x"].get<int>(), cy = std::stoi(m[2]) + box["y"].get<int>();
    if (x({"/usr/bin/xdotool", "mousemove", std::to_string(cx), std::to_string(cy), "click", "1"}).exit_code == 0) return true;
    // A click that quits the app can end its display before xdotool has closed its connection.
    return app->wait_exit(std::chrono::seconds(5));
  }
};

TEST(LifecycleDesktop, WithoutATrayHostAltF4QuitsThroughTheGuard) {
  DesktopApp d({.window_manager = true});
  RunningApp& app = *d.app;
  ASSERT_TRUE(d.started()) << app.log();
  EXPECT_EQ(invoke(app, "is_tray_shown"), (Json{{"ok", false}}));
  // The page itself answers the guard's question; nothing is unsaved, so the process ends cleanly.
  ASSERT_EQ(d.x({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Tessmark$", "windowactivate", "--sync"}).exit_code, 0);
  ASSERT_EQ(d.x({"/usr/bin/xdotool", "key", "alt+F4"}).exit_code, 0);
  EXPECT_TRUE(app.wait_exit(std::chrono::seconds(20))) << app.log();
  EXPECT_EQ(app.exit_code(), 0) << app.log();
}

TEST(LifecycleDesktop, WithoutATrayHostTheCloseButtonQuitsWithoutATrayHint) {
  DesktopApp d({});
  RunningApp& app = *d.app;
  ASSERT_TRUE(d.started()) << app.log();
  // The close button does not promise a tray that does not exist.
  ASSERT_TRUE(app.wait_for([&] {
    return app.eval("main", "return document.querySelector('.window-close')?.getAttribute('aria-label');")["ok"] == "关闭";
  })) << app.log();
  ASSERT_TRUE(d.click_close_button()) << app.log();
  EXPECT_TRUE(app.wait_exit(std::chrono::seconds(20))) << app.log();
  EXPECT_EQ(app.exit_code(), 0) << app.log();
}

TEST(LifecycleDesktop, AnXEmbedTrayTakesTheIconWhenNoWatcherRuns) {
  DesktopApp d({.window_manager = true, .xembed_tray = true});
  RunningApp& app = *d.app;
  ASSERT_TRUE(d.started()) << app.log();
  ASSERT_TRUE(app.wait_for([&] { return !slurp(d.home / "docked").empty(); }, std::chrono::seconds(20))) << app.log();
  ASSERT_TRUE(app.wait_for([&] { return invoke(app, "is_tray_shown") == Json{{"ok", true}}; })) << app.log();
  // Alt+F4 hides the window to that tray; the process lives on.
  ASSERT_EQ(d.x({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Tessmark$", "windowactivate", "--sync"}).exit_code, 0);
  ASSERT_EQ(d.x({"/usr/bin/xdotool", "key", "alt+F4"}).exit_code, 0);
  EXPECT_TRUE(app.wait_for([&] { return app.window("main")["visible"] == false; }, std::chrono::seconds(20))) << app.log();
  EXPECT_FALSE(app.wait_exit(std::chrono::seconds(1)));
  // A left click on the docked icon brings the window back.
  // The icon docks again whenever it is re-created; the newest dock request is the live one.
  std::string icon, line;
  for (std::istringstream lines(slurp(d.home / "docked")); std::getline(lines, line);)
    if (!line.empty()) icon = line;
  const auto geometry = d.x({"/usr/bin/xdotool", "getwindowgeometry", icon});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(geometry.out, m, std::regex(R"(Position: (-?\d+),(-?\d+))"))) << geometry.out << geometry.err;
  const auto click = d.x({"/usr/bin/xdotool", "mousemove", std::to_string(std::stoi(m[1]) + 4), std::to_string(std::stoi(m[2]) + 4),
                          "click", "1"});
  ASSERT_EQ(click.exit_code, 0) << click.out << click.err;
  EXPECT_TRUE(app.wait_for([&] { return app.window("main")["visible"] == true; }, std::chrono::seconds(20))) << app.log();
  // Ctrl+Q in the window quits, tray or not, through the guarded quit (nothing is unsaved here).
  ASSERT_EQ(d.x({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Tessmark$", "windowactivate", "--sync"}).exit_code, 0);
  ASSERT_EQ(d.x({"/usr/bin/xdotool", "key", "ctrl+q"}).exit_code, 0);
  EXPECT_TRUE(app.wait_exit(std::chrono::seconds(20))) << app.log();
  EXPECT_EQ(app.exit_code(), 0) << app.log();
}

// The application with a StatusNotifier watcher started on its session bus first (waited for
// up to 20 s: on a busy machine the watcher can take longer than the app to come up).
struct TrayApp {
  testing::TempDir home;
  std::unique_ptr<RunningApp> app;
  std::string bus, sender, item, menu;

  TrayApp() {
    AppDisplay display;
    display.prepare = "echo \"$DBUS_SESSION_BUS_ADDRESS\" > " + home / "bus" + " && (" + testing::build_dir() +
                      "/tests/shell/sni_watcher " + home / "items" + " &) && for i in $(seq 400); do [ -e " +
                      home / "items.ready" + " ] && break; sleep 0.05; done";
    app = std::make_unique<RunningApp>(home, display);
  }
  testing::ProcessResult gdbus(std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/gdbus", "call", "--session"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::run_process(argv, "", {"DBUS_SESSION_BUS_ADDRESS=" + bus});
  }
  bool find_menu() {
    if (!app->wait_for([&] { return !slurp(home / "items").empty(); }, std::chrono::seconds(30))) return false;
    bus = slurp(home / "bus");
    bus.erase(bus.find_last_not_of('\n') + 1);
    std::istringstream line(slurp(home / "items"));
    line >> sender >> item;
    auto reply = gdbus({"--dest", sender, "--object-path", item, "--method", "org.freedesktop.DBus.Properties.Get",
                        "org.kde.StatusNotifierItem", "Menu"});
    std::smatch m;
    if (!std::regex_search(reply.out, m, std::regex("objectpath '([^']+)'"))) return false;
    menu = m[1];
    return true;
  }
  struct Entry {
    int id = 0;
    std::string label;
    int toggle = -1;
    bool enabled = true;
  };
  std::vector<Entry> layout() {
    auto reply = gdbus({"--dest", sender, "--object-path", menu, "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1",
                        "[]"});
    std::vector<Entry> out;
    const std::regex entry(R"(\((\d+), \{([^}]*)\})");
    for (auto it = std::sregex_iterator(reply.out.begin(), reply.out.end(), entry); it != std::sregex_iterator(); ++it) {
      Entry e;
      e.id = std::stoi((*it)[1]);
      const std::string props = (*it)[2];
      std::smatch m;
      if (std::regex_search(props, m, std::regex("'label': <'([^']*)'>"))) e.label = m[1];
      if (std::regex_search(props, m, std::regex("'type': <'separator'>"))) e.label = "-";
      if (std::regex_search(props, m, std::regex(R"('toggle-state': <(\d)>)"))) e.toggle = std::stoi(m[1]);
      if (props.find("'enabled': <false>") != std::string::npos) e.enabled = false;
      if (e.id != 0) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> labels() {
    std::vector<std::string> out;
    for (const auto& e : layout()) out.push_back(e.label);
    return out;
  }
  Entry entry(const std::string& label) {
    for (const auto& e : layout())
      if (e.label == label) return e;
    return {};
  }
  void click(const std::string& label) {
    gdbus({"--dest", sender, "--object-path", menu, "--method", "com.canonical.dbusmenu.Event", "--",
           std::to_string(entry(label).id), "clicked", "<int32 0>", "0"});
  }
};

TEST(LifecycleDesktop, TrayItemsLabelsMarksAndAQuitThatLosesNothing) {
  TrayApp t;
  RunningApp& app = *t.app;
  ASSERT_TRUE(app.connect()) << app.log();
  ASSERT_TRUE(app.wait_for([&] { return app.window("main")["ready"] == true; })) << app.log();
  ASSERT_TRUE(t.find_menu()) << app.log();

  EXPECT_EQ(t.labels(), (std::vector<std::string>{"显示主窗口", "-", "自动收集剪贴板", "置顶显示", "登录时启动", "-", "截图", "退出"}));
  EXPECT_EQ(t.entry("置顶显示").toggle, 0);
  EXPECT_EQ(t.entry("登录时启动").toggle, 0);
  EXPECT_TRUE(t.entry("登录时启动").enabled);

  EXPECT_EQ(invoke(app, "update_tray_language", {{"language", "en-us"}}), (Json{{"ok", nullptr}}));
  EXPECT_EQ(t.labels(), (std::vector<std::string>{"Show Window", "-", "Collect Clipboard Automatically", "Always on Top",
                                                  "Launch at Sign-in", "-", "Take screenshot", "Quit"}));


  // The pin of the title bar and the tray's mark agree; a click on the mark pins the window.
  EXPECT_EQ(invoke(app, "set_topmost", {{"topmost", true}}), (Json{{"ok", nullptr}}));
  EXPECT_EQ(t.entry("Always on Top").toggle, 1);
  app.eval("main", "window.__topmost = []; await __TESSMARK_IPC__.listen('topmost-changed', e => window.__topmost.push(e.payload)); return true;");
  t.click("Always on Top");
  EXPECT_TRUE(app.wait_for([&] { return app.eval("main", "return window.__topmost")["ok"] == Json({false}); },
                           std::chrono::seconds(10)));
  EXPECT_EQ(t.entry("Always on Top").toggle, 0);

  // Start at login from the tray writes the entry; the command sees it.
  t.click("Launch at Sign-in");
  EXPECT_TRUE(app.wait_for([&] { return std::filesystem::exists(t.home / "config/autostart/tessmark.desktop"); },
                           std::chrono::seconds(10)));
  EXPECT_TRUE(app.wait_for([&] { return t.entry("Launch at Sign-in").toggle == 1; }, std::chrono::seconds(10)));
  const Json status = invoke(app, "get_startup_status")["ok"];
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["administrator"], false);
  EXPECT_EQ(invoke(app, "sync_tray_autostart", {{"checked", false}}), (Json{{"ok", nullptr}}));
  EXPECT_EQ(t.entry("Launch at Sign-in").toggle, 0);

  // Closing the window with a tray hides it; the tray's "show" brings it back.
  EXPECT_EQ(invoke(app, "is_tray_shown"), (Json{{"ok", true}}));
  EXPECT_EQ(invoke(app, "hide_main_window"), (Json{{"ok", nullptr}}));
  EXPECT_EQ(app.window("main")["visible"], false);
  t.click("Show Window");
  EXPECT_TRUE(app.wait_for([&] { return app.window("main")["visible"] == true; }, std::chrono::seconds(10)));
  // The close button names the tray and, the first time, explains it before hiding.
  EXPECT_EQ(app.eval("main", "return document.querySelector('.window-close').getAttribute('aria-label');")["ok"], "隐藏到托盘");
  app.eval("main", "document.querySelector('.window-close').click(); return true;");
  ASSERT_TRUE(app.wait_for([&] {
    return app.eval("main", "return document.querySelector('.ant-modal-confirm')?.textContent ?? '';")["ok"].get<std::string>().find(
               "隐藏后，Tessmark 会继续在后台运行") != std::string::npos;
  }, std::chrono::seconds(10)));
  app.eval("main", "document.querySelector('.ant-modal-confirm .ant-btn-primary').click(); return true;");
  EXPECT_TRUE(app.wait_for([&] { return app.window("main")["visible"] == false; }, std::chrono::seconds(10)));
  t.click("Show Window");
  EXPECT_TRUE(app.wait_for([&] { return app.window("main")["visible"] == true; }, std::chrono::seconds(10)));

  // Quit: the page answers that nothing is unsaved, and the process ends cleanly.
  app.eval("main", R"(await __TESSMARK_IPC__.listen('application-quit-requested',
      e => __TESSMARK_IPC__.invoke('answer_quit_request', {serial: e.payload, busy: false})); return true;)");
  t.click("Quit");
  EXPECT_TRUE(app.wait_exit(std::chrono::seconds(20))) << app.log();
  EXPECT_EQ(app.exit_code(), 0) << app.log();
  EXPECT_EQ(app.log().find("timed out"), std::string::npos) << app.log();
}

TEST(LifecycleDesktop, TheTraysTakeScreenshotStartsACapture) {
  TrayApp t;
  RunningApp& app = *t.app;
  ASSERT_TRUE(app.connect()) << app.log();
  ASSERT_TRUE(app.wait_for([&] { return app.window("main")["ready"] == true; })) << app.log();
  ASSERT_TRUE(t.find_menu()) << app.log();
  EXPECT_EQ(invoke(app, "update_tray_language", {{"language", "en_US"}}), (Json{{"ok", nullptr}}));
  // "Take screenshot" starts a capture as the screenshot shortcut does.
  app.eval("main", "window.__shots = 0; await __TESSMARK_IPC__.listen('screenshot-shortcut-triggered', () => { window.__shots += 1; }); return true;");
  t.click("Take screenshot");
  EXPECT_TRUE(app.wait_for([&] { return app.eval("main", "return window.__shots;")["ok"] == 1; }, std::chrono::seconds(20))) << app.log();
  std::string overlay;
  EXPECT_TRUE(app.wait_for([&] {
    for (const auto& w : app.windows())
      if (w["label"].get<std::string>().starts_with("frozen-capture-")) overlay = w["label"];
    return !overlay.empty();
  }, std::chrono::seconds(20))) << app.log();
  // Escape typed on the overlay cancels it (typed keys: a window ignores sent events).
  const std::vector<std::string> display = {"DISPLAY=" + app.app_environment("DISPLAY"), "XAUTHORITY=" + app.app_environment("XAUTHORITY")};
  EXPECT_TRUE(app.wait_for([&] {
    for (const auto& w : app.windows())
      if (w["label"].get<std::string>().starts_with("frozen-capture-")) {
        testing::run_process({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Tessmark · ", "windowfocus", "--sync"}, "", display);
        testing::run_process({"/usr/bin/xdotool", "key", "Escape"}, "", display);
        return false;
      }
    return true;
  }, std::chrono::seconds(30))) << json_compact(app.windows());
  // Quit right after the cancel: the capture ends within the moment the answer waits for it, so
  // nothing is asked and the process ends.
  t.click("Quit");
  EXPECT_TRUE(app.wait_exit(std::chrono::seconds(20))) << app.log();
  EXPECT_EQ(app.exit_code(), 0) << app.log();
}

}  // namespace
}  // namespace tessmark
