// Global shortcuts: which key combination is registered for which action.
#pragma once
#include <map>
#include <mutex>
#include <string>

namespace tessmark::shortcuts {

struct ShortcutRegistry {
  std::mutex mutex;  // taken after the settings update lock when a save re-registers
  std::map<std::string, std::string> registered;
};

}  // namespace tessmark::shortcuts
