// The PrintScreen key: a worker thread of its own holds the grab of the bare
// key and watches every key press (the "hook") on its own display connection;
// a dispatcher thread turns what both report into exactly one press and one
// release per physical press. Other threads reach the worker through its
// request queue and an eventfd wake. Knows nothing of shortcuts or settings:
// presses leave through PrintScreenHooks.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/hotkeys.h"
#include "support/channel.h"
#include "support/result.h"

namespace tessmark::print_screen {

using Millis = std::chrono::milliseconds;
using TextResult = std::expected<void, std::string>;
struct Unit {};

// Live flags of one worker, read without locks by every thread that meets it.
struct PrintScreenWorkerStatus {
  explicit PrintScreenWorkerStatus(std::shared_ptr<std::atomic<bool>> recovery) : auto_recovery(std::move(recovery)) {}
  const std::shared_ptr<std::atomic<bool>> auto_recovery;
  std::atomic<bool> queue_ready{false};
  std::atomic<bool> registered{false};
  std::atomic<bool> hook_installed{false};
  std::atomic<bool> dispatcher_alive{false};
  std::atomic<bool> key_taken{false};  // the last register found the key held by another program

  bool fully_active() const { return queue_ready && registered && hook_installed && dispatcher_alive; }
};

// Stored tags; append only.
enum class RequestTag : std::uint8_t { kQueryStatus = 0, kRenewHook = 1, kRegister = 2, kUnregister = 3, kStop = 4 };

struct PrintScreenRequest {
  RequestTag tag = RequestTag::kQueryStatus;
  Sender<bool> status_reply;       // kQueryStatus
  Sender<TextResult> reply;        // kRenewHook, kRegister, kUnregister
  Sender<Unit> stop_reply;         // kStop
};

// The worker's wake: an eventfd the worker polls with its display connection.
// Closed when the worker ends, so a wake for a finished worker fails.
class WakeFd {
 public:
  WakeFd();
  ~WakeFd();
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;
  int fd() const { return fd_; }
  // "Failed to wake PrintScreen hotkey worker: " + the system's error.
  TextResult post();
  void drain();
  void close();

 private:
  std::mutex mutex_;
  int fd_;
  bool closed_ = false;
};

struct PrintScreenWorkerHandle {
  Sender<PrintScreenRequest> requests;
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished;  // set as the worker thread's last act
  std::shared_ptr<PrintScreenWorkerStatus> status;
  std::shared_ptr<WakeFd> wake;
};

// Stored tags; append only.
enum class SupervisorCommand : std::uint8_t { kReloadPolicy = 0, kStop = 1 };

struct PrintScreenSupervisorHandle {
  Sender<SupervisorCommand> commands;
  Receiver<Unit> stopped;
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished;
};

// How the worker meets the rest of the application; set once before the first request.
struct PrintScreenHooks {
  std::function<Result<std::shared_ptr<platform::PrintScreenKeyboard>>()> open_keyboard;
  // One physical press: true, then false. Runs on the dispatcher thread.
  std::function<void(bool pressed)> on_press;
  // A capture-journal record with this stage and outcome.
  std::function<void(std::string_view stage, std::string_view outcome)> journal;
};

// Every wait is bounded; tests shorten them.
struct Timeouts {
  Millis ready{3000};
  Millis reply{3000};
  Millis status_query{500};
  Millis supervisor_stop{4000};
  Millis maintenance_period{1000};
  Millis idle_renewal{2000};
  Millis max_hook_age{10000};
  Millis key_poll{10};
};

// The managed state of the PrintScreen service. Lock order: the worker lock,
// then nothing; the supervisor lock only guards its handle.
class WindowsPrintScreenHotkey {
 public:
  WindowsPrintScreenHotkey();
  ~WindowsPrintScreenHotkey();  // performs the shutdown, then lets go of whatever remains

  // PrintScreen automatic recovery is wanted; every worker status shares the cell.
  const std::shared_ptr<std::atomic<bool>> auto_recovery;
  std::mutex worker_lock;  // held for the whole of one request exchange
  std::optional<PrintScreenWorkerHandle> worker;
  std::mutex supervisor_lock;
  std::optional<PrintScreenSupervisorHandle> supervisor;
  std::atomic<bool> shutting_down{false};
  Timeouts timeouts;

  void set_hooks(PrintScreenHooks hooks);
  PrintScreenHooks hooks() const;

 private:
  mutable std::mutex hooks_mutex_;
  PrintScreenHooks hooks_;
};

// Register, Unregister or RenewHook: starts (or replaces) the worker as needed,
// sends the request, wakes the worker and answers its reply.
TextResult send_print_screen_request(WindowsPrintScreenHotkey& state, RequestTag tag);
// A refused PrintScreen registration: `taken` when another program holds the key.
struct RegisterRefusal {
  bool taken = false;
  std::string text;
};
// Register, as send_print_screen_request does, telling a key held elsewhere from other failures.
std::expected<void, RegisterRefusal> register_print_screen(WindowsPrintScreenHotkey& state);
// Asks a running, fully active worker (QueryStatus, up to 500 ms); false otherwise.
bool print_screen_is_registered(WindowsPrintScreenHotkey& state);
// Whether a live worker has the grab, judged from its flags without a request.
bool print_screen_is_held(WindowsPrintScreenHotkey& state);
// Posts the wake to the worker when there is one; its failure text.
TextResult wake_print_screen_worker(WindowsPrintScreenHotkey& state);
void shutdown_print_screen_hotkey(WindowsPrintScreenHotkey& state);
void stop_print_screen_supervisor(std::optional<PrintScreenSupervisorHandle> handle, Millis wait);

// ---- what the worker's watcher and the dispatcher decide, kept pure for tests ----

// The element of the dispatcher channel.
struct PrintScreenEvent {
  enum Kind : std::uint8_t { kHookKey = 0, kHotkey = 1, kBypass = 2 };
  std::uint8_t kind = kHookKey;
  std::uint8_t flag = 0;  // kHookKey: 0 down, 1 up; kBypass: 1 worker not fully active, 0 a modifier held
  std::uint32_t time = 0;
};

// The watcher's view of the PrintScreen key between one key-down and its key-up.
enum class PressState : std::uint8_t { kIdle = 0, kTaken = 1, kPassedOn = 2 };

// The watcher's per-install context: the events' way out, the key's state and the modifiers held.
struct HookContext {
  Sender<PrintScreenEvent> events;
  std::chrono::steady_clock::time_point last_event_at;
  std::chrono::steady_clock::time_point last_renewed_at;
  std::shared_ptr<PrintScreenWorkerStatus> status;
  PressState state = PressState::kIdle;
  std::uint8_t modifiers = 0;
};

// One watched key event. Answers whether the worker should be woken (the
// release of a taken press while no longer registered).
bool hook_key_event(HookContext& context, const platform::PrintKeyEvent& event,
                    const std::function<bool()>& print_screen_down, std::chrono::steady_clock::time_point now);

// The dispatcher's press tracker: which pressed/released calls an event gives.
class PrintScreenPressTracker {
 public:
  // Deliveries in order: true pressed, false released.
  std::vector<bool> on_event(const PrintScreenEvent& event);
  // Called while the active press is polled and the key is seen up.
  std::vector<bool> on_key_up_polled();
  bool polling() const { return active_ && active_->polled; }

 private:
  struct Active {
    std::uint32_t pressed_at;
    bool polled;
    bool announced;
    // The hook saw the press. Its key-up can be lost (the server ends a grab's press without a
    // raw release), so the key is polled as well: a stuck press would swallow every later one.
    bool hooked = false;
  };
  struct Finished {
    std::uint32_t pressed_at;
    std::uint32_t released_at;
    bool from_hotkey;
  };
  void finish_active(std::uint32_t time, std::vector<bool>& out);
  bool recent_covers(std::uint32_t time) const;
  std::optional<Active> active_;
  std::vector<Finished> recent_;  // oldest first, at most 64
};

}  // namespace tessmark::print_screen
