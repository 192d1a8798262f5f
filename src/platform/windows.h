// platform/windows.h: the desktop's windows as capture and source-application
// detection need them (the window shell keeps its own windows).
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessmark::platform {

struct ForegroundWindow {
  std::uint64_t id = 0;      // 0 when the desktop names its windows to no other client
  std::string title;
  int pid = 0;               // 0 when the window does not say
  std::string exe_path;      // "" when the process cannot be seen
  std::string command_line;  // arguments joined by spaces; "" when unreadable
  std::string app_id;        // the Wayland app id; "" on X11 and where none was set
};

// One visible top-level window: its outer frame in root-window pixels, and the
// program behind it as far as it can be seen.
struct DesktopWindow {
  std::uint64_t id = 0;
  int pid = 0;
  std::string exe_path;
  std::string command_line;
  double x = 0, y = 0, width = 0, height = 0;  // width and height always above 0
};

// The process behind a window.
struct WindowProcess {
  int pid = 0;
  std::string exe_path;      // "" when the process cannot be seen
  std::string command_line;  // arguments joined by spaces; "" when unreadable
};

class Windows {
 public:
  virtual ~Windows() = default;
  // The process of the client that made `window` (any window, top-level or not); none when
  // the window is gone or its process cannot be told.
  virtual std::optional<WindowProcess> window_process(std::uint64_t window) const = 0;
  // The window that has the input focus now; none on an empty desktop.
  virtual std::optional<ForegroundWindow> foreground() const = 0;
  // The visible, unminimised top-level windows from the top of the stacking order
  // down; stops after `limit` + 1 windows. None when the desktop cannot be listed.
  virtual std::optional<std::vector<DesktopWindow>> stacking(std::size_t limit) const = 0;
  // The topmost listed window whose frame holds the point; none over the bare desktop.
  std::optional<DesktopWindow> window_at(std::int32_t x, std::int32_t y) const {
    auto windows = stacking(256);
    if (!windows) return std::nullopt;
    for (auto& w : *windows) {
      if (x >= w.x && x < w.x + w.width && y >= w.y && y < w.y + w.height) return std::move(w);
    }
    return std::nullopt;
  }
  // Asks the window manager to raise and focus the window; false without one that answers.
  virtual bool activate(std::uint64_t) const { return false; }
};

// The running desktop, from the backend that cmake/platform.cmake picks.
std::shared_ptr<Windows> system_windows();

}  // namespace tessmark::platform
