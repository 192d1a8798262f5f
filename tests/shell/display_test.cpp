// The desktop application under Xvfb: start-up, the embedded page in WebKitGTK,
// calls and events through the real shell, a second launch, and the same page in
// headless Chromium through the test bridge.
#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/json.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace tessmark {
namespace {

using namespace std::chrono_literals;

std::string source_dir() {
  const char* dir = std::getenv("TESSMARK_SOURCE_DIR");
  return dir ? dir : TESSMARK_SOURCE_ROOT;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One running application, in a process group of its own (Xvfb, D-Bus, tessmark).
class RunningApp {
 public:
  explicit RunningApp(const testing::TempDir& home) : home_(home) {
    ::mkdir((home / "rt").c_str(), 0700);
    env_ = {"HOME=" + home.path(), "XDG_DATA_HOME=" + home / "data", "XDG_CONFIG_HOME=" + home / "config",
            "XDG_CACHE_HOME=" + home / "cache", "XDG_RUNTIME_DIR=" + home / "rt", "NO_AT_BRIDGE=1",
            "TESSMARK_TEST_BRIDGE=" + home / "bridge.json"};
    std::vector<std::string> argv = {"/usr/bin/env", "-u", "DISPLAY", "xvfb-run", "-a", "-s",
                                     "-screen 0 1280x800x24 -nolisten tcp", "dbus-run-session", "--",
                                     testing::build_dir() + "/src/main/tessmark"};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), env_.begin(), env_.end());
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (home / "app.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawn(&pid_, args[0], &fa, &attr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  ~RunningApp() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      for (int i = 0; i < 50 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::vector<std::string>& env() const { return env_; }
  std::string log() const { return slurp(home_ / "app.log"); }

  // Waits for the bridge file and connects.
  bool connect() {
    for (int i = 0; i < 600 && !std::filesystem::exists(home_ / "bridge.json"); ++i) std::this_thread::sleep_for(50ms);
    auto info = json_parse(slurp(home_ / "bridge.json"));
    if (!info) return false;
    port_ = (*info)["port"];
    token_ = (*info)["token"];
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_read_timeout(90, 0);
    return true;
  }
  Json post(const std::string& path, const Json& body) {
    auto res = client_->Post(path.c_str(), {{"x-tessmark-bridge-token", token_}}, json_compact(body), "application/json");
    return res ? json_parse(res->body).value_or(Json("unparsable")) : Json("no answer");
  }
  Json windows() {
    auto res = client_->Get("/__test/windows", {{"x-tessmark-bridge-token", token_}});
    return res ? json_parse(res->body).value_or(Json())["ok"] : Json();
  }
  Json window(const std::string& label) {
    for (const auto& w : windows()) {
      if (w["label"] == label) return w;
    }
    return nullptr;
  }
  // Script body of an async function run in the window's page; answers {"ok": value} or {"err": text}.
  Json eval(const std::string& label, const std::string& script) {
    return post("/__test/eval", {{"window", label}, {"script", script}});
  }
  template <class Pred>
  bool wait_for(Pred pred, std::chrono::seconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  int port() const { return port_; }
  const std::string& token() const { return token_; }

 private:
  const testing::TempDir& home_;
  std::vector<std::string> env_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string token_;
  std::unique_ptr<httplib::Client> client_;
};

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
    EXPECT_EQ(app.eval("main", "return __TESSMARK_IPC__.delivered.map(e => e.event)"), Json({{"ok", {"early-event"}}}));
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
  const std::string url = "http://127.0.0.1:" + std::to_string(app.port()) + "/#bridgeToken=" + app.token();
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
