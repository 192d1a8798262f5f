// platform/folders.h: the user's folders as the operating system names them.
// Read on every call (never cached): tests and the data-directory move change them.
#pragma once
#include <string>

namespace tessmark::platform {

class Folders {
 public:
  virtual ~Folders() = default;
  // The profile folder: $HOME when set and valid UTF-8, else the password
  // database's entry, else the current directory, else "".
  virtual std::string home() const = 0;
  // Per-user data: $XDG_DATA_HOME when absolute, else home + "/.local/share"; "" without either.
  virtual std::string data_home() const = 0;
  // Per-user state (logs): $XDG_STATE_HOME when absolute, else home + "/.local/state"; "" without either.
  virtual std::string state_home() const = 0;
  // Per-user configuration: $XDG_CONFIG_HOME when absolute, else home + "/.config"; "" without either.
  virtual std::string config_home() const = 0;
  // Per-session runtime files: $XDG_RUNTIME_DIR when absolute, else "".
  virtual std::string runtime_dir() const = 0;
};

// The running system's folders, from the backend that cmake/platform.cmake picks.
const Folders& system_folders();

// The program's own read-only files (models, runtime, fonts): $TESSMARK_RESOURCE_DIR when
// set, else "resources" beside the executable when that folder exists (a build tree), else
// "share/tessmark" under the installation prefix (the executable in "<prefix>/bin") when it
// exists, else "resources" beside the executable; "" when the executable is unknown.
std::string program_resource_dir();

}  // namespace tessmark::platform
