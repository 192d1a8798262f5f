// XDG base directories and the profile folder on Linux.
#include "platform/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "support/text.h"

namespace tessmark::platform {
namespace {

std::string current_dir() {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) return buf.data();
    // ERANGE means the buffer was too small. It doubles from 4096 bytes up to a last try at 2 MiB;
    // any other error gives an empty string.
    if (errno != ERANGE || buf.size() > (1u << 20)) return {};
    buf.resize(buf.size() * 2);
  }
}

// An XDG variable counts only when it holds an absolute path.
std::string xdg_or(const char* variable, const std::string& home, const char* fallback) {
  // A relative value is treated as if the variable were unset.
  if (const char* value = std::getenv(variable); value && value[0] == '/') return value;
  return home.empty() ? std::string() : home + fallback;
}

class LinuxFolders final : public Folders {
 public:
  std::string home() const override {
    if (const char* home = std::getenv("HOME"); home && *home && is_valid_utf8(home)) return home;
    // getpwuid returns storage that a later call may reuse, so the folder is copied into the
    // result at once.
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
    return current_dir();
  }
  std::string data_home() const override { return xdg_or("XDG_DATA_HOME", home(), "/.local/share"); }
  std::string state_home() const override { return xdg_or("XDG_STATE_HOME", home(), "/.local/state"); }
  std::string config_home() const override { return xdg_or("XDG_CONFIG_HOME", home(), "/.config"); }
  // With an empty home there is no fallback, so the result is empty when the variable is unset or
  // relative.
  std::string runtime_dir() const override { return xdg_or("XDG_RUNTIME_DIR", std::string(), ""); }
};

}  // namespace

const Folders& system_folders() {
  static const LinuxFolders folders;
  return folders;
}

std::string program_resource_dir() {
  // The override is taken as given, without checking that the folder exists.
  if (const char* env = std::getenv("TESSMARK_RESOURCE_DIR"); env && *env) return env;
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return {};
  const std::filesystem::path beside = exe.parent_path() / "resources";
  if (std::filesystem::is_directory(beside, ec)) return beside.string();
  // For a program at /opt/t/bin/app, the first place tried is /opt/t/bin/resources and this one is
  // /opt/t/share/tessmark.
  const std::filesystem::path installed = (exe.parent_path().parent_path() / "share" / "tessmark").lexically_normal();
  if (std::filesystem::is_directory(installed, ec)) return installed.string();
  // Neither folder exists: the path beside the program is still returned, so callers may get a
  // folder that is not there.
  return beside.string();
}

}  // namespace tessmark::platform
