// Starts xdg-open with the folder as its only argument (argv, no shell); the
// platform reaps it in the background so no zombie is left.
#include "capture_diagnostics/folder_opener.h"

#include "capture_diagnostics/capture_diagnostics.h"

#include <cstring>

#include "platform/file_facts.h"
#include "platform/processes.h"

namespace tessmark::capture_diagnostics {

std::expected<void, std::string> open_folder_in_file_manager(const std::string& path) {
  if (!platform::path_facts(path, true)) return std::unexpected("路径不存在: " + path);
  platform::SpawnSpec spec;
  spec.program = "xdg-open";
  spec.args = {path};
  spec.reap_in_background = true;
  auto pid = platform::system_processes().spawn(spec);
  if (!pid) return std::unexpected(std::string(std::strerror(pid.error().value())));
  return {};
}

std::expected<void, std::string> explorer_open_path(const std::string& path) {
  return open_folder_in_file_manager(path);
}

}  // namespace tessmark::capture_diagnostics
