// Starting model servers as child processes without a shell (in their own
// session, so they outlive us), and the table of the servers started in this
// run (read to report one that exited).
#pragma once
#include <sys/types.h>

#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/processes.h"

namespace tessmark::model_services {

using platform::SpawnSpec;

// Starts `spec` in its own session; the child's process id, or the system error of the start.
std::expected<pid_t, std::error_code> spawn_detached(SpawnSpec spec,
                                                     platform::Processes& processes = platform::system_processes());

// How an exited child ended, as "exit code: N" or "signal: N".
struct ExitInfo {
  std::string detail;
};

// Started servers by key "<engine>:<host>:<port>"; leaving the table never stops a process.
class ModelServiceProcessTable {
 public:
  // Prunes exited entries, inserts (replacing) and returns the pid.
  pid_t register_process(const std::string& key, pid_t pid);
  // Nothing when there is no entry or its process still runs; an error text when the query fails.
  std::expected<std::optional<ExitInfo>, std::string> exit_of(const std::string& key);

 private:
  struct Entry {
    pid_t pid = 0;
    std::optional<ExitInfo> exit;  // kept once reaped, so the answer repeats
  };
  // Reaps without waiting; fills `exit` when the child has ended.
  static std::expected<void, std::string> poll(Entry& entry);
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::vector<pid_t> detached_;  // replaced entries still running, reaped later
};

}  // namespace tessmark::model_services
