// Starting model servers and the table of started ones.
#include "model_services/child_process.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstring>

namespace tessmark::model_services {

std::expected<pid_t, std::error_code> spawn_detached(SpawnSpec spec, platform::Processes& processes) {
  // The spec was taken by value, so setting this leaves the caller's copy untouched.
  spec.own_session = true;
  auto pid = processes.spawn(spec);
  if (!pid) return std::unexpected(pid.error());
  return static_cast<pid_t>(*pid);
}

// Touches shared entries, so the caller must hold mutex_. A child can be reaped only once, which
// is why a stored exit is returned before waitpid is asked again.
std::expected<void, std::string> ModelServiceProcessTable::poll(Entry& entry) {
  if (entry.exit) return {};
  int status = 0;
  pid_t r = ::waitpid(entry.pid, &status, WNOHANG);
  if (r == 0) return {};
  if (r < 0) return std::unexpected(std::string(std::strerror(errno)));
  if (WIFEXITED(status)) {
    entry.exit = ExitInfo{"exit code: " + std::to_string(WEXITSTATUS(status))};
  } else if (WIFSIGNALED(status)) {
    entry.exit = ExitInfo{"signal: " + std::to_string(WTERMSIG(status))};
  }
  return {};
}

pid_t ModelServiceProcessTable::register_process(const std::string& key, pid_t pid) {
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto ok = poll(it->second);
    if (!ok || it->second.exit) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  // Zero means still running and stays listed. A reaped child and a failed query both drop out.
  std::erase_if(detached_, [](pid_t p) { return ::waitpid(p, nullptr, WNOHANG) != 0; });
  // The pruning above leaves only running entries, so a match here is a live process about to lose
  // its slot. Its pid is kept so that it can still be reaped later.
  if (auto it = entries_.find(key); it != entries_.end() && !it->second.exit) detached_.push_back(it->second.pid);
  entries_[key] = Entry{pid, std::nullopt};
  return pid;
}

std::expected<std::optional<ExitInfo>, std::string> ModelServiceProcessTable::exit_of(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::optional<ExitInfo>();
  if (auto ok = poll(it->second); !ok) return std::unexpected(ok.error());
  return it->second.exit;
}

}  // namespace tessmark::model_services
