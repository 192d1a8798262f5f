// A private headless Wayland desktop for one test: sway on the headless backend with
// PipeWire, the desktop portal and its wlroots and GTK backends on a bus of its own. sway
// refuses to run as root, so the desktop runs as a user made for the test (removed with it)
// with a private 0700 runtime folder; the test itself stays root and reaches the compositor
// and the bus by their paths.
#pragma once
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

extern char** environ;

namespace tessmark::testing {

class WaylandDesktop {
 public:
  static constexpr const char* kPortalFile = "/tmp/out.png";

  // `sway_config` is added to the compositor's configuration (key bindings, a background).
  // `own_portal`, when given, names the portal interfaces the test's own portal service offers
  // ("screencast", "shortcuts") in place of the desktop's portal; with a screen cast, WirePlumber
  // links its stream to the reader, as on a real desktop.
  explicit WaylandDesktop(const std::string& sway_config = {}, const std::vector<std::string>& own_portal = {}) {
    failure_ = start_desktop(sway_config, own_portal);
  }

  ~WaylandDesktop() {
    for (auto it = children_.rbegin(); it != children_.rend(); ++it) ::kill(*it, SIGTERM);
    for (auto it = children_.rbegin(); it != children_.rend(); ++it) ::waitpid(*it, nullptr, 0);
    // What the desktop's programs started on their own (wl-copy serving a selection) ends with
    // the compositor; -f removes the user even before the last of them has gone.
    if (const passwd* entry = made_user_ ? getpwnam(user_.c_str()) : nullptr) {
      if (struct stat st{}; ::stat(kPortalFile, &st) == 0 && st.st_uid == entry->pw_uid) ::unlink(kPortalFile);
    }
    for (int i = 0; made_user_ && i < 50; ++i) {
      if (std::system(("userdel -f " + user_ + " 2>/dev/null").c_str()) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  bool ok() const { return failure_.empty(); }
  // Whether this machine can run the desktop at all: root, and the compositor installed.
  static bool available() { return geteuid() == 0 && ::access("/usr/bin/sway", X_OK) == 0; }
  // The desktop's screenshot portal writes one fixed file for every user: one that another
  // user's portal keeps there (a developer's own desktop, another run) makes each call fail.
  std::string portal_file_taken() const {
    struct stat st{};
    if (::stat(kPortalFile, &st) != 0) return {};
    const passwd* entry = getpwnam(user_.c_str());
    if (entry && st.st_uid == entry->pw_uid) return {};
    return std::string(kPortalFile) + " belongs to another user of this machine";
  }
  const std::string& failure() const { return failure_; }
  const std::string& display() const { return display_; }
  const std::string& runtime_dir() const { return run_; }
  std::string bus_address() const { return "unix:path=" + bus_; }
  const std::string& user() const { return user_; }
  const std::string& home() const { return home_; }
  std::string log_of(const std::string& name) const {
    std::ifstream in(run_ + "/" + name);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::string log(const std::string& name) const {
    std::ifstream in(dir_ / name);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // What a program of this desktop sees: its compositor, bus and runtime folder.
  std::vector<std::string> environment() const {
    std::vector<std::string> out = {"HOME=" + home_, "XDG_RUNTIME_DIR=" + run_, "DBUS_SESSION_BUS_ADDRESS=" + bus_address(),
            "PATH=/usr/bin:/bin", "WAYLAND_DISPLAY=" + display_, "XDG_CURRENT_DESKTOP=sway",
            "XDG_SESSION_TYPE=wayland", "WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1",
            "WLR_RENDERER=pixman", "GDK_BACKEND=wayland", "LANG=C.UTF-8", "XDG_CONFIG_HOME=" + home_ + "/.config"};
    // Named once sway made it: set empty for sway itself, it would try to listen there.
    if (!sway_socket_.empty()) out.push_back("SWAYSOCK=" + sway_socket_);
    return out;
  }
  // Points this process at the desktop (before anything here opens the bus or the compositor).
  void enter() const {
    setenv("WAYLAND_DISPLAY", display_.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", run_.c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_address().c_str(), 1);
    unsetenv("DISPLAY");
    unsetenv("GDK_BACKEND");
  }

  // Runs `body` in a child of this process that has become the desktop's user (the portal
  // answers only callers whose process it can see) and answers what the body returned.
  template <class Body>
  std::string in_child_as_user(Body body) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    const passwd* entry = getpwnam(user_.c_str());
    if (!entry) return "no such user";
    const uid_t uid = entry->pw_uid;
    const gid_t gid = entry->pw_gid;
    const pid_t pid = fork();
    if (pid == 0) {
      ::close(fds[0]);
      std::string out = "could not become the desktop's user";
      if (setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 && setresuid(uid, uid, uid) == 0) {
        // A process that changed its user is not dumpable, and the portal then cannot see it.
        prctl(PR_SET_DUMPABLE, 1);
        setenv("HOME", home_.c_str(), 1);
        enter();
        out = body();
      }
      (void)!::write(fds[1], out.data(), out.size());
      _exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) return "the child died: " + out;
    return out;
  }

  // The compositor's window tree as swaymsg prints it (written whole before it is read).
  std::string sway_tree() {
    const std::string out = run_ + "/tree.json";
    run_as({"/usr/bin/swaymsg", "-t", "get_tree", "-r"}, out + ".new");
    std::error_code ignored;
    std::filesystem::rename(out + ".new", out, ignored);
    std::ifstream in(out);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Whether sway shows a window whose tree entry holds `text`, within `limit`.
  bool wait_for_window(const std::string& text, std::chrono::milliseconds limit) {
    for (const auto until = std::chrono::steady_clock::now() + limit;;) {
      if (sway_tree().find(text) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // Runs a program as the desktop's user and waits for it; answers its exit code.
  int run_as(const std::vector<std::string>& argv, const std::string& log_file = "/dev/null") {
    const pid_t pid = spawn(argv, log_file);
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Starts a program as the desktop's user, ended with the desktop.
  pid_t start(const std::vector<std::string>& argv, const std::string& log_file = "/dev/null") {
    const pid_t pid = spawn(argv, log_file);
    if (pid > 0) children_.push_back(pid);
    return pid;
  }

 private:
  // Answers why the desktop could not start, or "".
  std::string start_desktop(const std::string& sway_config, const std::vector<std::string>& own_portal) {
    if (geteuid() != 0) return ("needs root to make the desktop's user");
    static std::atomic<unsigned> counter{0};
    user_ = "tmwl" + std::to_string(getpid()) + "x" + std::to_string(counter++);
    home_ = dir_ / "home";
    run_ = dir_ / "run";
    const std::string make_user = "useradd --system -M -d " + home_ + " -s /usr/sbin/nologin " + user_ + " 2>/dev/null";
    // Tests running at once contend for the lock on the user database: try again a while.
    bool made = false;
    for (int i = 0; i < 50 && !made; ++i) {
      made = std::system(make_user.c_str()) == 0;
      if (!made) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!made) return "useradd failed";
    made_user_ = true;
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(run_);
    ::chmod(dir_.path().c_str(), 0755);
    ::chmod(run_.c_str(), 0700);
    if (std::system(("chown " + user_ + ": " + home_ + " " + run_).c_str()) != 0) return ("chown failed");
    bus_ = run_ + "/bus";
    // The wlroots portal's one screenshot file, left by the user of an earlier test, would make
    // every screenshot of this one fail.
    if (struct stat st{}; ::stat(kPortalFile, &st) == 0 && !getpwuid(st.st_uid)) ::unlink(kPortalFile);
    write_configs(sway_config);

    start({"/usr/bin/dbus-daemon", "--nofork", "--config-file=" + dir_ / "bus.conf"});
    if (!wait_for_path(bus_)) return ("the session bus did not start");
    start({"/usr/bin/sway", "-c", dir_ / "sway.conf"}, dir_ / "sway.log");
    for (int i = 0; i < 200 && (display_.empty() || sway_socket_.empty()); ++i) {
      for (const auto& e : std::filesystem::directory_iterator(run_)) {
        const std::string name = e.path().filename();
        if (name.starts_with("wayland-") && !name.ends_with(".lock")) display_ = name;
        if (name.starts_with("sway-ipc.")) sway_socket_ = e.path();
      }
      if (display_.empty() || sway_socket_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (display_.empty()) return ("sway did not start (see " + dir_ / "sway.log" + ")");
    run_as({"/usr/bin/dbus-update-activation-environment", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP"});
    // The wlroots portal backend leaves at start without PipeWire; the portal offers no
    // Screenshot without an Access backend (the GTK one).
    start({"/usr/bin/pipewire"}, dir_ / "pipewire.log");
    if (!wait_for_path(run_ + "/pipewire-0")) return ("pipewire did not start");
    if (!own_portal.empty()) {
      if (std::find(own_portal.begin(), own_portal.end(), "screencast") != own_portal.end())
        start({"/usr/bin/wireplumber"}, dir_ / "wireplumber.log");
      std::vector<std::string> argv = {build_dir() + "/tests/desktop/wayland/fake_portal"};
      argv.insert(argv.end(), own_portal.begin(), own_portal.end());
      start(argv, dir_ / "portal.log");
      if (!wait_for_name("org.freedesktop.portal.Desktop")) return "the test's portal did not start: " + log("portal.log");
      return {};
    }
    start({"/usr/libexec/xdg-desktop-portal-wlr"}, dir_ / "portal-wlr.log");
    start({"/usr/libexec/xdg-desktop-portal-gtk"}, dir_ / "portal-gtk.log");
    if (!wait_for_name("org.freedesktop.impl.portal.desktop.wlr") || !wait_for_name("org.freedesktop.impl.portal.desktop.gtk"))
      return "the portal backends did not start: " + log("portal-wlr.log") + log("portal-gtk.log") + log("sway.log");
    start({"/usr/libexec/xdg-desktop-portal"}, dir_ / "portal.log");
    if (!wait_for_name("org.freedesktop.portal.Desktop")) return ("the desktop portal did not start");
    return {};
  }

  pid_t spawn(const std::vector<std::string>& argv, const std::string& log_file) {
    std::vector<std::string> words = {"/usr/bin/setpriv", "--reuid=" + user_, "--regid=" + user_, "--clear-groups",
                                      "/usr/bin/env", "-i"};
    for (const auto& e : environment()) words.push_back(e);
    words.insert(words.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    for (auto& w : words) args.push_back(w.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }

  static bool wait_for_path(const std::string& path) {
    for (int i = 0; i < 600; ++i) {
      if (std::filesystem::exists(path)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  bool wait_for_name(const std::string& name) {
    const std::string ask = "DBUS_SESSION_BUS_ADDRESS=" + bus_address() +
                            " /usr/bin/dbus-send --session --print-reply --dest=org.freedesktop.DBus / "
                            "org.freedesktop.DBus.NameHasOwner string:" + name + " 2>/dev/null | grep -q 'boolean true'";
    for (int i = 0; i < 600; ++i) {
      if (std::system(ask.c_str()) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  void write_configs(const std::string& sway_config) {
    // Any user may connect: the desktop's programs run as its user, the test as root.
    std::ofstream(dir_ / "bus.conf") << "<busconfig><type>session</type><listen>unix:path=" << bus_
                                     << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                        "<allow user=\"*\"/><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                        "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    // A screen cast shares the one output without asking: the headless desktop has nobody to ask.
    std::filesystem::create_directories(home_ + "/.config/xdg-desktop-portal-wlr");
    std::ofstream(home_ + "/.config/xdg-desktop-portal-wlr/config") << "[screencast]\nchooser_type=none\noutput_name=HEADLESS-1\n";
    std::ofstream(dir_ / "sway.conf") << "output HEADLESS-1 resolution 1024x768\n"
                                      << "default_border none\nfocus_follows_mouse no\n"
                                      << sway_config << "\n";
  }

  TempDir dir_;
  std::string user_, home_, run_, bus_, display_, sway_socket_, failure_;
  bool made_user_ = false;
  std::vector<pid_t> children_;
};

}  // namespace tessmark::testing
