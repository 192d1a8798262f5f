// Starts xdg-open with the folder as its only argument (posix_spawnp, argv, no shell)
// and reaps it in the background so no zombie is left.
#include "capture_diagnostics/folder_opener.h"

#include "capture_diagnostics/diagnostics.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>

extern char** environ;

namespace tessmark::capture_diagnostics {

std::expected<void, std::string> open_folder_in_file_manager(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected("路径不存在: " + path);
  std::string program = "xdg-open";
  std::string arg = path;
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  int err = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (err != 0) return std::unexpected(std::string(std::strerror(err)));
  std::thread([pid] {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }).detach();
  return {};
}

std::expected<void, std::string> explorer_open_path(const std::string& path) {
  return open_folder_in_file_manager(path);
}

}  // namespace tessmark::capture_diagnostics
