// The desktop application started under its own Xvfb for a test, driven through the
// loopback test bridge (page scripts, snapshots, windows, emitted events).
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/json.h"
#include "testing/process.h"
#include "testing/session_bus.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace tessmark {

using namespace std::chrono_literals;

using testing::source_dir;

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The screen a test gets unless it asks for one: 1280x800, or TESSMARK_TEST_SCREEN
// ("WIDTHxHEIGHTxDEPTH"), to check that no test hangs on where a window lands.
inline std::string default_test_screen() {
  const char* chosen = std::getenv("TESSMARK_TEST_SCREEN");
  return chosen && *chosen ? chosen : "1280x800x24";
}

// The Xvfb screen an application runs on, and a shell command run on that display
// before the application starts (the server then keeps its state between clients).
struct AppDisplay {
  std::string screen = default_test_screen();
  std::string prepare;
  // Variables ("NAME=value") the application gets besides the usual ones.
  std::vector<std::string> env;
  // LAN sync left never configured, as on a first start (the test must not open the LAN drawer,
  // which would switch it on).
  bool lan_unset = false;
  // The services the application's private session bus can start: none unless the test names
  // its stand-in (whatever the machine has installed, a notification daemon say, stays out).
  std::vector<testing::BusService> bus_services;
};

// One running application, in a process group of its own (Xvfb, D-Bus, tessmark).
class RunningApp {
 public:
  explicit RunningApp(const testing::TempDir& home, const AppDisplay& display = {}) : home_(home) {
    ::mkdir((home / "rt").c_str(), 0700);
    // A fresh home would open the first-start guide over the window; a test that wants the
    // guide writes its own settings.json first.
    const std::filesystem::path data = home / ".pix_hub";
    if (!std::filesystem::exists(data / "settings.json") && !std::filesystem::exists(data / "onboarding.json")) {
      std::filesystem::create_directories(data);
      std::ofstream(data / "onboarding.json")
          << R"({"completed":true,"roles":[],"tipsEnabled":false,"dismissedTips":[],"copyCount":0})";
    }
    // LAN sync stays off unless a test says otherwise: opening the LAN drawer on a setting never
    // made switches it on, which would announce on the machine's own network.
    if (!display.lan_unset && !std::filesystem::exists(data / "lan-network-settings.json")) {
      std::filesystem::create_directories(data);
      std::ofstream(data / "lan-network-settings.json") << R"({"version":1,"enabled":false})";
    }
    env_ = {"HOME=" + home.path(), "XDG_DATA_HOME=" + home / "data", "XDG_CONFIG_HOME=" + home / "config",
            "XDG_CACHE_HOME=" + home / "cache", "XDG_RUNTIME_DIR=" + home / "rt", "NO_AT_BRIDGE=1",
            "TESSMARK_TEST_BRIDGE=" + home / "bridge.json",
            // A fresh HOME takes its language from the locale: Chinese, whatever the machine's.
            "LANG=zh_CN.UTF-8", "LC_ALL=", "LC_MESSAGES="};
    env_.insert(env_.end(), display.env.begin(), display.env.end());
    std::vector<std::string> argv = {"/usr/bin/env", "-u", "DISPLAY", "xvfb-run", "-a", "-s",
                                     "-screen 0 " + display.screen + " -nolisten tcp" + (display.prepare.empty() ? "" : " -noreset")};
    for (const std::string& word : testing::private_session_bus(home / "session-bus", display.bus_services)) argv.push_back(word);
    argv.push_back(testing::build_dir() + "/src/main/tessmark");
    if (!display.prepare.empty()) {
      argv.back() = "/bin/sh";
      argv.insert(argv.end(), {"-c", display.prepare + " && exec " + testing::build_dir() + "/src/main/tessmark"});
    }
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
      if (!exited_) {
        for (int i = 0; i < 50 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
      }
      ::kill(-pid_, SIGKILL);
      if (!exited_) ::waitpid(pid_, nullptr, 0);
      // The application is a grandchild: it may still hold its instance lock (and its display)
      // after the wrapper has been reaped, and the next start in the same HOME must not find it.
      for (int i = 0; i < 600 && group_running(); ++i) std::this_thread::sleep_for(50ms);
    }
  }
  // True while a process of the application's group still runs (zombies have let go of
  // everything already; this machine's init may take seconds to reap them).
  bool group_running() const {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = slurp(entry.path() / "stat");
      const std::size_t end = stat.rfind(')');
      if (end == std::string::npos) continue;
      std::istringstream fields(stat.substr(end + 1));
      char state = 0;
      pid_t parent = 0, group = 0;
      if (fields >> state >> parent >> group && group == pid_ && state != 'Z') return true;
    }
    return false;
  }
  // The processes of the application's group whose command name is `comm` (as /proc shows it,
  // at most 15 characters).
  std::vector<pid_t> group_processes(const std::string& comm) const {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = slurp(entry.path() / "stat");
      const std::size_t open = stat.find('('), end = stat.rfind(')');
      if (open == std::string::npos || end == std::string::npos) continue;
      std::istringstream fields(stat.substr(end + 1));
      char state = 0;
      pid_t parent = 0, group = 0;
      if (fields >> state >> parent >> group && group == pid_ && state != 'Z' &&
          stat.substr(open + 1, end - open - 1) == comm)
        found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
  }
  // True once the application (and the display wrapped around it) has ended by itself.
  bool wait_exit(std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!exited_ && std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    return exited_;
  }
  int exit_code() const { return exit_code_; }
  // Sends `sig` to the application's own process (not to the display and bus around it).
  bool signal_app(int sig) const {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::stoi(name);
      if (::getpgid(pid) == pid_ && slurp(entry.path() / "comm") == "tessmark\n") return ::kill(pid, sig) == 0;
    }
    return false;
  }
  // A variable of the application's own environment (DISPLAY and XAUTHORITY of its display); empty when absent.
  std::string app_environment(const std::string& name) const {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string pid = entry.path().filename();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      if (::getpgid(std::stoi(pid)) != pid_ || slurp(entry.path() / "comm") != "tessmark\n") continue;
      const std::string all = slurp(entry.path() / "environ");
      for (std::size_t at = 0; at < all.size();) {
        const std::size_t end = std::min(all.find('\0', at), all.size());
        if (all.compare(at, name.size() + 1, name + "=") == 0) return all.substr(at + name.size() + 1, end - at - name.size() - 1);
        at = end + 1;
      }
    }
    return {};
  }
  const std::vector<std::string>& env() const { return env_; }
  std::string log() const { return slurp(home_ / "app.log"); }

  // Waits for the bridge file and connects.
  bool connect() {
    const auto until = std::chrono::steady_clock::now() + 90s;
    while (!std::filesystem::exists(home_ / "bridge.json") && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(50ms);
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
  // A PNG of a window's visible page at `path`. The web view can refuse a snapshot while it is
  // busy redrawing under load, so a refusal is asked again a few times.
  Json snapshot(const std::string& label, const std::string& path) {
    Json answer;
    for (int attempt = 0; attempt < 4; ++attempt) {
      answer = post("/__test/snapshot", {{"window", label}, {"path", path}});
      if (answer.contains("ok")) break;
      std::this_thread::sleep_for(400ms);
    }
    return answer;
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
  // The page address a browser uses to reach the app's commands through the test bridge.
  std::string bridge_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/#bridgeToken=" + token_; }

 private:
  const testing::TempDir& home_;
  std::vector<std::string> env_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int exit_code_ = -1;
  int port_ = 0;
  std::string token_;
  std::unique_ptr<httplib::Client> client_;
};

// The checks a page script passed, from the tally it prints last ("checks passed: N"); -1 without one.
inline int page_checks_passed(const testing::ProcessResult& run) {
  const auto at = run.out.rfind("checks passed: ");
  return at == std::string::npos ? -1 : std::atoi(run.out.c_str() + at + 15);
}

// A page script's run held to its plan: it ended well and passed exactly `planned` checks, so a
// check the script skips without a word fails the test as surely as one that fails.
inline void expect_page_plan(const testing::ProcessResult& run, int planned) {
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(page_checks_passed(run), planned) << "checks planned: " << planned << "\n" << run.out << run.err;
}

// Runs frontend/tests/browser/<script> in Node against the app's bridge, with `args` after the address.
inline testing::ProcessResult run_browser_page(const RunningApp& app, const std::string& script, const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv = {"/usr/bin/node", source_dir() + "/frontend/tests/browser/" + script, app.bridge_url()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = testing::run_process(argv, "", {"NODE_PATH=" + source_dir() + "/frontend/node_modules"});
  std::cout << script << ": exit code " << run.exit_code << ", " << page_checks_passed(run) << " checks passed" << std::endl;
  return run;
}

}  // namespace tessmark
