// The reopen channel: a later launch asks the running instance to bring its
// main window back, over a same-user Unix socket named after the run lock.
#pragma once
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/result.h"

namespace tessmark::startup {

// Bounded queue of unit requests, capacity 1: a burst of launches collapses into one.
class ReopenQueue {
 public:
  enum class Push { kQueued, kFull, kClosed };
  Push try_push();
  // Waits for a request; false once the queue is closed and empty.
  bool wait();
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool closed_ = false;
};

// Managed state: the receiving end until the main window's first page load takes it.
struct ReopenRequests {
  std::mutex mutex;
  std::shared_ptr<ReopenQueue> receiver;
};

// "Tessmark.Reopen.1." + SHA-256 (hex) of the canonical lock path as UTF-16LE code units.
std::string reopen_channel_id(const std::string& lock_path);

// Folder of the socket: $XDG_RUNTIME_DIR when it is ours and private, else a private
// folder of ours under /tmp. Created 0700 and checked for owner and mode.
Result<std::string> reopen_socket_dir();
std::string reopen_socket_path(const std::string& dir, const std::string& channel_id);

// The running instance's listening end; destroying it stops the listener and closes the queue.
class ReopenEndpoint {
 public:
  static Result<std::unique_ptr<ReopenEndpoint>> create(const std::string& lock_path,
                                                        std::shared_ptr<ReopenQueue> queue);
  ~ReopenEndpoint();
  const std::string& socket_path() const { return socket_path_; }

 private:
  ReopenEndpoint() = default;
  void serve();
  int listen_fd_ = -1;
  int wake_fd_[2] = {-1, -1};
  std::string socket_path_;
  std::shared_ptr<ReopenQueue> queue_;
  std::thread thread_;
};

// Second launch: true when the running instance accepted the request within `deadline`.
bool send_reopen_request(const std::string& lock_path, std::chrono::milliseconds deadline = std::chrono::seconds(8));

}  // namespace tessmark::startup
