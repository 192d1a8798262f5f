// platform/processes.h: starting programs without a shell, and looking at the
// processes and listening sockets of this machine (to stop a server by its port).
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace tessmark::platform {

struct SpawnSpec {
  std::string program;  // a path, or a bare name looked up on PATH
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> extra_env;  // added to (or replacing in) our own
  std::string working_dir;  // empty: ours
  int output_fd = -1;       // standard output and error; -1: ours. Standard input is /dev/null.
  bool own_session = false;  // outlives us and our terminal's signals
  bool reap_in_background = false;  // nobody waits for it: a thread reaps it, so no zombie is left
};

struct ProcessInfo {
  int pid = 0;
  int ppid = 0;
  unsigned uid = 0;
  std::uint64_t start_ticks = 0;  // start time since boot; with the pid, names one process for good
  std::string exe;      // "" when unreadable
  std::string cmdline;  // arguments joined by spaces, trimmed
};

struct ListeningSocket {
  std::uint64_t inode = 0;
  std::string address;  // textual: "127.0.0.1", "::", ...
  std::uint16_t port = 0;
};

// A process held so that a recycled pid can never be signalled in its place.
class HeldProcess {
 public:
  virtual ~HeldProcess() = default;
  // True once the process has ended; waits up to `timeout`.
  virtual bool wait_ended(std::chrono::milliseconds timeout) = 0;
  virtual void request_stop() = 0;  // SIGTERM
  virtual void kill() = 0;          // SIGKILL
};

class Processes {
 public:
  virtual ~Processes() = default;
  // The child's process id, or the system error of the start.
  virtual std::expected<int, std::error_code> spawn(const SpawnSpec& spec) = 0;

  virtual unsigned current_uid() const = 0;
  virtual std::vector<int> process_ids() const = 0;
  virtual std::optional<ProcessInfo> process(int pid) const = 0;
  // TCP sockets in the listening state, IPv4 and IPv6.
  virtual std::vector<ListeningSocket> listening_sockets() const = 0;
  // Socket inodes among the process's open files; nothing when they cannot be read.
  virtual std::optional<std::vector<std::uint64_t>> socket_inodes(int pid) const = 0;
  // Holds the process when it is still the one `info` describes (same start time).
  virtual std::unique_ptr<HeldProcess> hold(const ProcessInfo& info) = 0;
  // The running program's own executable; "" when unknown.
  virtual std::string self_executable() const = 0;
};

// The running system's processes, from the backend that cmake/platform.cmake picks.
Processes& system_processes();

}  // namespace tessmark::platform
