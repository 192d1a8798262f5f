// platform/fake/fake_platform.h: in-memory implementations of every platform
// interface for tests. Each keeps what was asked of it, and each can be told
// to fail, so a test sees both sides of the seam without a desktop.
#pragma once
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/autostart.h"
#include "platform/clipboard.h"
#include "platform/file_systems.h"
#include "platform/folders.h"
#include "platform/hotkeys.h"
#include "platform/notifications.h"
#include "platform/processes.h"
#include "platform/screen.h"
#include "platform/tray.h"
#include "platform/windows.h"

namespace tessmark::platform::fake {

// Lets a test play the desktop: it sets public fields, the code under test calls the interface
// methods, and the test reads back what they recorded. Planted errors and flags stay in force
// until the test clears them, while countdown counters are used up by the calls they fail. Helpers
// beyond the interfaces play the user or another program: copy, press and click run the registered
// callbacks on the calling thread, whereas key queues events and wakes a descriptor. Only the tray
// and the PrintScreen keyboard lock a mutex; the other fakes need their calls and field changes
// kept to one thread at a time.
class FakeFolders final : public Folders {
 public:
  std::string home_dir, data_dir, state_dir, config_dir, runtime;
  std::string home() const override { return home_dir; }
  std::string data_home() const override { return data_dir; }
  std::string state_home() const override { return state_dir; }
  std::string config_home() const override { return config_dir; }
  std::string runtime_dir() const override { return runtime; }
};

// Paths under a listed prefix have that kind; others are local.
class FakeFileSystems final : public FileSystems {
 public:
  std::map<std::string, FileSystemKind> kinds;
  std::map<int, std::string> open_files;
  std::set<int> kernel_files;
  FileSystemKind kind_of(const std::string& path) const override {
    for (const auto& [prefix, kind] : kinds) {
      if (path.starts_with(prefix)) return kind;
    }
    return FileSystemKind::kLocal;
  }
  std::optional<std::string> path_of_open_file(int fd) const override {
    auto it = open_files.find(fd);
    if (it == open_files.end()) return std::nullopt;
    return it->second;
  }
  bool holds_kernel_files(int fd) const override { return kernel_files.contains(fd); }
};

class FakeHeldProcess;

// A process table and listening sockets that the test writes; stopping a held
// process ends it (or not, when it ignores SIGTERM) and closes its sockets.
class FakeProcesses final : public Processes {
 public:
  struct Entry {
    ProcessInfo info;
    std::vector<std::uint64_t> socket_inodes;
    bool ignores_stop = false;  // needs SIGKILL
    bool visible = true;        // false: another user's, its open files cannot be read
  };
  // Keyed by pid, so process_ids lists in ascending order. The key and info.pid must agree,
  // because hold looks an entry up by the pid in the ProcessInfo it is given.
  std::map<int, Entry> table;
  std::vector<ListeningSocket> sockets;
  std::vector<SpawnSpec> spawned;
  std::optional<std::error_code> spawn_error;
  std::vector<std::pair<int, std::string>> signals;  // (pid, "TERM" / "KILL"), in order
  unsigned uid = 1000;
  int next_pid = 4000;
  std::string self_exe = "/opt/tessmark/tessmark";

  std::expected<int, std::error_code> spawn(const SpawnSpec& spec) override {
    // A refused spawn is not recorded and uses up no pid.
    if (spawn_error) return std::unexpected(*spawn_error);
    spawned.push_back(spec);
    // The new pid gets no table entry, so process() does not find it until the test adds one.
    return next_pid++;
  }
  unsigned current_uid() const override { return uid; }
  std::vector<int> process_ids() const override {
    std::vector<int> ids;
    for (const auto& [pid, entry] : table) ids.push_back(pid);
    return ids;
  }
  std::optional<ProcessInfo> process(int pid) const override {
    auto it = table.find(pid);
    if (it == table.end()) return std::nullopt;
    return it->second.info;
  }
  std::vector<ListeningSocket> listening_sockets() const override { return sockets; }
  std::optional<std::vector<std::uint64_t>> socket_inodes(int pid) const override {
    auto it = table.find(pid);
    // An ended process and one whose files cannot be read both give nullopt; a readable process
    // without sockets gives an empty list instead.
    if (it == table.end() || !it->second.visible) return std::nullopt;
    return it->second.socket_inodes;
  }
  // Defined after FakeHeldProcess, because make_unique needs that class complete, and its inline
  // methods in turn need this one complete.
  std::unique_ptr<HeldProcess> hold(const ProcessInfo& info) override;
  std::string self_executable() const override { return self_exe; }

  // Ends the process: it leaves the table and its sockets close.
  void end(int pid) {
    auto it = table.find(pid);
    // Ending a process twice is harmless, so kill() may follow a stop that already worked.
    if (it == table.end()) return;
    // Sockets are matched to the process by inode alone. This has to come before the erase below,
    // which destroys the entry and its inode list.
    for (auto inode : it->second.socket_inodes) {
      std::erase_if(sockets, [&](const ListeningSocket& s) { return s.inode == inode; });
    }
    table.erase(it);
  }
};

// Acts on the table of the FakeProcesses that made it through a reference, so that object must
// outlive the handle. After hold() has checked the start ticks, the handle goes by pid alone.
class FakeHeldProcess final : public HeldProcess {
 public:
  FakeHeldProcess(FakeProcesses& processes, int pid) : processes_(processes), pid_(pid) {}
  // Does not wait: it tells at once whether the pid has left the table, so a process that ignores
  // the stop looks like a time-out without slowing the test.
  bool wait_ended(std::chrono::milliseconds) override { return !processes_.table.count(pid_); }
  void request_stop() override {
    // Recorded before the lookup, so the signal is listed even when the process is already gone or
    // ignores it.
    processes_.signals.emplace_back(pid_, "TERM");
    auto it = processes_.table.find(pid_);
    if (it != processes_.table.end() && !it->second.ignores_stop) processes_.end(pid_);
  }
  void kill() override {
    processes_.signals.emplace_back(pid_, "KILL");
    processes_.end(pid_);
  }

 private:
  FakeProcesses& processes_;
  int pid_;
};

inline std::unique_ptr<HeldProcess> FakeProcesses::hold(const ProcessInfo& info) {
  auto it = table.find(info.pid);
  // The start ticks tell a process from a later one under the same pid: info taken at tick 100
  // gets nullptr if the table now holds that pid with tick 250.
  if (it == table.end() || it->second.info.start_ticks != info.start_ticks) return nullptr;
  return std::make_unique<FakeHeldProcess>(*this, info.pid);
}

class FakeScreen final : public Screen {
 public:
  std::vector<Display> display_list;
  std::map<std::string, Image> contents;  // whole display images by id
  std::optional<Error> failure;
  bool streams = true;  // false: a desktop that gives single screenshots only

  bool streams_frames() const override { return streams; }

  Result<std::vector<Display>> displays() override {
    if (failure) return std::unexpected(*failure);
    return display_list;
  }
  Result<Image> grab(const DisplayRegion& region) override {
    if (failure) return std::unexpected(*failure);
    // Looked up apart from display_list, so a test can list a display and leave out its image to
    // play one that vanished between listing and grabbing.
    auto it = contents.find(region.display_id);
    if (it == contents.end()) return fail(ErrorCode::kNotFound, "display is no longer available: " + region.display_id);
    const Image& whole = it->second;
    if (region.width == 0 || region.height == 0 || region.x + region.width > whole.width ||
        region.y + region.height > whole.height) {
      return fail(ErrorCode::kInvalidInput, "invalid capture region");
    }
    Image out{region.width, region.height, {}};
    // Widening to size_t first keeps the product from being computed in 32 bits for large regions.
    out.rgba.reserve(std::size_t{region.width} * region.height * 4);
    for (std::uint32_t row = 0; row < region.height; ++row) {
      // Four bytes per pixel, rows without padding. In an image 10 pixels wide, a region at x 2, y
      // 3 starts its first row at byte (3 * 10 + 2) * 4 = 128, and the next row 40 bytes later.
      auto begin = whole.rgba.begin() + (std::size_t{region.y + row} * whole.width + region.x) * 4;
      out.rgba.insert(out.rgba.end(), begin, begin + std::size_t{region.width} * 4);
    }
    return out;
  }
};

class FakeClipboard final : public Clipboard {
 public:
  ClipboardContent content;
  std::uint64_t changes = 1;
  int fail_next_writes = 0;
  bool ours = false;  // the last change was this process's write
  std::uint64_t owner = 0;  // the owner window another program's copy names
  std::map<std::string, std::string> extra_targets;  // further targets another owner offers
  std::map<std::uint64_t, std::function<void()>> watchers;

  // What another program copying does: new content, one more change.
  void copy(ClipboardContent next, std::map<std::string, std::string> extra = {}) {
    // The state changes before the watchers run, so a watcher that reads gets the new content and
    // count. They run while the map is being walked, so a callback must not unwatch itself.
    content = std::move(next);
    extra_targets = std::move(extra);
    ours = false;
    ++changes;
    for (const auto& [id, fn] : watchers) fn();
  }
  Result<ClipboardContent> read(std::uint64_t max_image_bytes) override {
    // The limit covers the image only, and a size equal to it passes. An image over it fails the
    // whole read, even if text is there too.
    if (content.png && content.png->size() > max_image_bytes) return fail(ErrorCode::kInvalidInput, "image too large");
    return content;
  }
  Result<void> write(const ClipboardContent& next) override {
    if (fail_next_writes > 0) {
      // With the counter at 2, two writes fail and the third goes through. A failed write leaves
      // the content and the change count as they were.
      --fail_next_writes;
      return fail(ErrorCode::kIo, "clipboard write failed");
    }
    // Going through copy also drops the extra targets of the previous owner, counts one change and
    // tells the watchers.
    copy(next);
    ours = true;
    return {};
  }
  std::uint64_t change_count() const override { return changes; }
  Result<std::vector<std::string>> targets() override {
    std::vector<std::string> out;
    if (content.text) out.insert(out.end(), {kTargetUtf8, kTargetTextPlainUtf8});
    if (content.png) out.push_back(kTargetPng);
    if (!content.file_paths.empty()) out.push_back(kTargetUriList);
    if (content.is_concealed) out.push_back(kTargetPasswordHint);
    for (const auto& [name, _] : extra_targets) out.push_back(name);
    return out;
  }
  Result<std::string> read_target(const std::string& target, std::uint64_t max_bytes) override {
    std::optional<std::string> bytes;
    // Extra targets are looked up first, so a test can replace the bytes of a standard target by
    // listing the same name here.
    if (auto it = extra_targets.find(target); it != extra_targets.end()) bytes = it->second;
    else if ((target == kTargetUtf8 || target == kTargetTextPlainUtf8) && content.text) bytes = content.text;
    else if (target == kTargetPng && content.png) bytes = content.png;
    else if (target == kTargetPasswordHint && content.is_concealed) bytes = "secret";
    else if (target == kTargetUriList && !content.file_paths.empty()) {
      std::string list;
      // Each path becomes one line ended by CR LF: "/a" takes 7 + 2 + 2 = 11 bytes, so two such
      // paths need a max_bytes of at least 22.
      for (const auto& p : content.file_paths) list += "file://" + p + "\r\n";
      bytes = list;
    }
    if (!bytes) return fail(ErrorCode::kNotFound, "the owner does not offer " + target);
    if (bytes->size() > max_bytes) return fail(ErrorCode::kInvalidInput, target + " is too large");
    return *bytes;
  }
  bool owned_by_self() const override { return ours; }
  std::uint64_t owner_window() const override { return owner; }
  Result<std::uint64_t> watch(std::function<void()> on_change) override {
    // One above the highest id in use, starting at 1, so 0 is not handed out. Ids can come back:
    // with 1 and 2 watching, unwatching 2 makes the next watcher 2 again.
    const std::uint64_t id = watchers.empty() ? 1 : watchers.rbegin()->first + 1;
    watchers.emplace(id, std::move(on_change));
    return id;
  }
  void unwatch(std::uint64_t id) override { watchers.erase(id); }
};

class FakeHotkeys final : public Hotkeys {
 public:
  std::map<std::uint32_t, KeyChord> grabbed;
  std::vector<KeyChord> taken_by_others;
  std::set<std::uint32_t> refuse_release;  // ids whose release the server refuses
  std::vector<std::string> calls;  // "grab <id>", "release <id>", in order
  bool binds_keys = false;         // a desktop that binds keys itself
  HotkeyHandler handler;

  bool desktop_binds_keys() const override { return binds_keys; }

  void set_handler(HotkeyHandler h) override { handler = std::move(h); }
  Result<void> grab(std::uint32_t id, const KeyChord& chord) override {
    // Noted before the checks, so refused grabs appear in the list as well.
    calls.push_back("grab " + std::to_string(id));
    for (const auto& other : taken_by_others) {
      if (other == chord) return fail(ErrorCode::kInvalidInput, "the key combination is already registered by another program");
    }
    // Grabbing an id again replaces its chord. Nothing stops two ids from holding the same chord;
    // press then reports both.
    grabbed[id] = chord;
    return {};
  }
  Result<void> release(std::uint32_t id) override {
    calls.push_back("release " + std::to_string(id));
    // The id stays in grabbed after a refusal, so is_grabbed keeps answering true and press still
    // reaches the handler.
    if (refuse_release.contains(id)) return fail(ErrorCode::kIo, "the server refused to release the key");
    grabbed.erase(id);
    return {};
  }
  bool is_grabbed(std::uint32_t id) const override { return grabbed.contains(id); }
  // Gives the same answer as grab would, but holds nothing and leaves no entry in calls.
  Result<void> probe(const KeyChord& chord) override {
    for (const auto& other : taken_by_others) {
      if (other == chord) return fail(ErrorCode::kInvalidInput, "the key combination is already registered by another program");
    }
    return {};
  }
  // The user pressing and releasing a chord.
  void press(const KeyChord& chord) {
    for (const auto& [id, held] : grabbed) {
      if (held == chord && handler) {
        // The handler runs inside the walk over grabbed, so it must not release the id it is being
        // called for.
        handler(id, true);
        handler(id, false);
      }
    }
  }
};

class FakeWindows final : public Windows {
 public:
  std::optional<ForegroundWindow> focused;
  std::optional<std::vector<DesktopWindow>> windows = std::vector<DesktopWindow>{};  // top first; none: listing fails
  std::map<std::uint64_t, WindowProcess> processes;  // the process behind a window, by window id
  std::optional<ForegroundWindow> foreground() const override { return focused; }
  std::optional<WindowProcess> window_process(std::uint64_t window) const override {
    auto it = processes.find(window);
    if (it == processes.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::vector<DesktopWindow>> stacking(std::size_t limit) const override {
    // Returns up to one window more than the limit, which shows that the list goes on: with a
    // limit of 2, five windows are cut to three, while two come back whole. A failed listing
    // passes through as nullopt.
    if (!windows || windows->size() <= limit + 1) return windows;
    return std::vector<DesktopWindow>(windows->begin(), windows->begin() + static_cast<std::ptrdiff_t>(limit + 1));
  }
};

class FakeNotifications final : public Notifications {
 public:
  std::vector<Notification> shown;
  bool has_service = true;
  Result<void> show(const Notification& n) override {
    // A refused notification is not added to shown.
    if (!has_service) return fail(ErrorCode::kUnsupported, "no notification service");
    shown.push_back(n);
    return {};
  }
  bool available() override { return has_service; }
};

// The autostart entry in memory; `fail_writes` makes the next writes fail.
class FakeAutostart final : public Autostart {
 public:
  // Nullopt means that no entry exists, which read() reports as success; only fail_reads makes it
  // an error.
  std::optional<std::string> content;
  int fail_writes = 0;
  bool fail_reads = false;
  Result<std::optional<std::string>> read() override {
    if (fail_reads) return fail(ErrorCode::kIo, "read failed");
    return content;
  }
  Result<void> write(const std::string& bytes) override {
    // The comma counts the failure down and then returns the error. The counter is shared with
    // remove(), so at 1 a failed remove uses it up and the next write succeeds.
    if (fail_writes > 0) return --fail_writes, fail(ErrorCode::kIo, "write failed");
    content = bytes;
    return {};
  }
  Result<void> remove() override {
    if (fail_writes > 0) return --fail_writes, fail(ErrorCode::kIo, "remove failed");
    content.reset();
    return {};
  }
  std::string location() const override { return "fake:tessmark.desktop"; }
};

// A tray whose items are kept by id; `click` plays the menu (flips a check mark first).
class FakeTray final : public Tray {
 public:
  explicit FakeTray(TraySpec spec) : spec_(std::move(spec)) {
    // Items without an id cannot be addressed and are left out; if two share an id, the later one
    // is kept.
    for (const auto& item : spec_.items)
      if (!item.id.empty()) items[item.id] = item;
  }
  std::map<std::string, TrayItem> items;
  Result<void> set_label(const std::string& id, const std::string& label) override {
    return with(id, [&](TrayItem& i) { i.label = label; });
  }
  Result<void> set_checked(const std::string& id, bool checked) override {
    return with(id, [&](TrayItem& i) { i.checked = checked; });
  }
  Result<bool> is_checked(const std::string& id) override {
    std::lock_guard lock(mutex_);
    auto it = items.find(id);
    if (it == items.end()) return fail(ErrorCode::kNotFound, "no tray item " + id);
    return it->second.checked;
  }
  Result<void> set_enabled(const std::string& id, bool enabled) override {
    return with(id, [&](TrayItem& i) { i.enabled = enabled; });
  }
  void click(const std::string& id) {
    {
      // The lock ends with this block, before on_item runs, so the callback can call set_checked
      // or is_checked without deadlocking on the mutex.
      std::lock_guard lock(mutex_);
      auto it = items.find(id);
      if (it != items.end() && it->second.kind == TrayItem::Kind::kCheck) it->second.checked = !it->second.checked;
    }
    if (spec_.on_item) spec_.on_item(id);
  }
  TrayItem item(const std::string& id) {
    std::lock_guard lock(mutex_);
    return items[id];
  }
  bool is_shown() const override { return shown.load(); }
  std::atomic<bool> shown{true};

 private:
  template <class F>
  Result<void> with(const std::string& id, F f) {
    std::lock_guard lock(mutex_);
    auto it = items.find(id);
    if (it == items.end()) return fail(ErrorCode::kNotFound, "no tray item " + id);
    f(it->second);
    return {};
  }
  TraySpec spec_;
  std::mutex mutex_;
};

}  // namespace tessmark::platform::fake

#include <sys/eventfd.h>
#include <unistd.h>

namespace tessmark::platform::fake {

// The PrintScreen key's connection: the test presses keys, the descriptor
// becomes readable, and the worker takes the events as it would from a server.
class FakePrintScreenKeyboard final : public PrintScreenKeyboard {
 public:
  // Non-blocking, so that the draining loop in take_events ends once the counter is empty instead
  // of hanging.
  FakePrintScreenKeyboard() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~FakePrintScreenKeyboard() override { ::close(fd_); }

  // Set by the test.
  std::atomic<bool> taken_by_other{false};
  std::atomic<bool> fail_watch{false};
  std::atomic<bool> fail_ungrab{false};
  // Setting this wakes nobody; call wake() afterwards so that a worker waiting on the descriptor
  // calls take_events and meets the error.
  std::atomic<bool> connection_lost{false};

  int fd() const override { return fd_; }
  Result<void> grab() override {
    std::lock_guard lock(mutex_);
    // Counts attempts, including refused ones.
    ++grab_calls_;
    if (taken_by_other) return fail(ErrorCode::kInvalidInput, "PrintScreen is already registered by another program");
    grabbed_ = true;
    return {};
  }
  Result<void> ungrab() override {
    std::lock_guard lock(mutex_);
    ++ungrab_calls_;
    // A refused ungrab leaves grabbed_ set, so presses are still queued as grabbed.
    if (fail_ungrab) return fail(ErrorCode::kIo, "the server refused the ungrab");
    grabbed_ = false;
    return {};
  }
  Result<void> watch() override {
    std::lock_guard lock(mutex_);
    ++watch_calls_;
    if (fail_watch) return fail(ErrorCode::kUnsupported, "no raw key events on this server");
    watching_ = true;
    return {};
  }
  void stop_watching() override {
    std::lock_guard lock(mutex_);
    watching_ = false;
  }
  Result<std::vector<PrintKeyEvent>> take_events() override {
    std::uint64_t n;
    // Drained before the queue is taken, while key() queues before it wakes. A key arriving in
    // between is either taken now, leaving a spare wake and an empty result later, or stays queued
    // with its wake. Draining last could swallow the wake of an event still queued.
    while (::read(fd_, &n, sizeof n) > 0) {
    }
    std::lock_guard lock(mutex_);
    if (connection_lost) return fail(ErrorCode::kIo, "the display connection was lost");
    std::vector<PrintKeyEvent> out;
    out.swap(queued_);
    return out;
  }
  KeyboardState key_state() override {
    std::lock_guard lock(mutex_);
    return state_;
  }

  // A key press as the server would report it to this connection.
  void key(bool pressed, bool is_print, std::uint8_t modifier_bit, std::uint32_t time) {
    {
      std::lock_guard lock(mutex_);
      // Zero marks a key that is no modifier. Pressing bit 4 takes the modifiers from 0 to 4, and
      // releasing it clears that bit alone.
      if (modifier_bit) {
        if (pressed) state_.modifiers |= modifier_bit;
        else state_.modifiers &= static_cast<std::uint8_t>(~modifier_bit);
      }
      if (is_print) state_.print_screen_down = pressed;
      // Tested after the state is updated: the grab reports only presses without modifiers, and no
      // releases. With watching on as well, one such press queues two events, the grabbed one
      // first.
      if (is_print && pressed && grabbed_ && state_.modifiers == 0)
        queued_.push_back({PrintKeyEvent::Kind::kGrabbedPress, true, true, 0, time});
      if (watching_) queued_.push_back({PrintKeyEvent::Kind::kWatchedKey, pressed, is_print, modifier_bit, time});
    }
    wake();
  }
  void wake() {
    std::uint64_t one = 1;
    // An eventfd write fails only past 2^64-2 unread wakes: one is already waiting then.
    (void)!::write(fd_, &one, sizeof one);
  }
  bool grabbed() {
    std::lock_guard lock(mutex_);
    return grabbed_;
  }
  bool watching() {
    std::lock_guard lock(mutex_);
    return watching_;
  }
  int watch_calls() {
    std::lock_guard lock(mutex_);
    return watch_calls_;
  }
  int grab_calls() {
    std::lock_guard lock(mutex_);
    return grab_calls_;
  }
  // Changes the state without queuing an event or waking the descriptor, as if a key had moved
  // unreported.
  void set_state(KeyboardState state) {
    std::lock_guard lock(mutex_);
    state_ = state;
  }

 private:
  int fd_;
  std::mutex mutex_;
  bool grabbed_ = false;
  bool watching_ = false;
  int grab_calls_ = 0, ungrab_calls_ = 0, watch_calls_ = 0;
  KeyboardState state_;
  std::vector<PrintKeyEvent> queued_;
};

}  // namespace tessmark::platform::fake
