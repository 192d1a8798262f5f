// The PrintScreen key hook: a supervisor thread that turns the key into a
// capture shortcut, and the protocol that stops it.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace tessmark::print_screen {

// Stop protocol of the supervisor thread: a one-byte stop message,
// up to 4 s for the acknowledgement, then join or let go.
class ByteChannel {
 public:
  bool send(char byte);  // false when the receiving side is gone
  // Waits up to `timeout`; nullopt on time-out or when the sender is gone.
  std::optional<char> receive(std::chrono::milliseconds timeout);
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<char> bytes_;
  bool closed_ = false;
};

struct PrintScreenSupervisor {
  std::shared_ptr<ByteChannel> stop;
  std::shared_ptr<ByteChannel> ack;
  std::optional<std::thread> thread;
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
};

struct WindowsPrintScreenHotkey {
  std::mutex mutex;
  bool hook_worker_running = false;
  std::optional<PrintScreenSupervisor> supervisor;
};
void stop_print_screen_supervisor(std::optional<PrintScreenSupervisor> handle);

}  // namespace tessmark::print_screen
