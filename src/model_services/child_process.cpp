// posix_spawn of model servers and the table of started ones.
#include "model_services/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace tessmark::model_services {

std::expected<pid_t, std::error_code> spawn_detached(const SpawnSpec& spec) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : spec.extra_env) {
      if (entry.starts_with(name + "=")) replaced = true;
    }
    if (!replaced) env_strings.emplace_back(entry);
  }
  for (const auto& [name, value] : spec.extra_env) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings{spec.program};
  argv_strings.insert(argv_strings.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (spec.output_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, spec.output_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, spec.output_fd, 2);
  }
  if (!spec.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.working_dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own session: the server outlives us and our terminal's signals.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const bool search = spec.program.find('/') == std::string::npos;
  int rc = search ? posix_spawnp(&pid, spec.program.c_str(), &actions, &attr, argv.data(), envp.data())
                  : posix_spawn(&pid, spec.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::error_code(rc, std::generic_category()));
  return pid;
}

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
  std::erase_if(detached_, [](pid_t p) { return ::waitpid(p, nullptr, WNOHANG) != 0; });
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
