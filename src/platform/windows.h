// platform/windows.h: the desktop's windows as capture and source-application
// detection need them (the window shell keeps its own windows).
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace tessmark::platform {

struct ForegroundWindow {
  std::uint64_t id = 0;
  std::string title;
  int pid = 0;           // 0 when the window does not say
  std::string exe_path;  // "" when the process cannot be seen
};

class Windows {
 public:
  virtual ~Windows() = default;
  // The window that has the input focus now; none on an empty desktop.
  virtual std::optional<ForegroundWindow> foreground() const = 0;
};

}  // namespace tessmark::platform
