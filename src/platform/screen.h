// platform/screen.h: the screen as capture needs it: the monitors as the
// display server reports them, and raw pixels of a desktop rectangle.
// Knows nothing of capture rules (ids, limits, errors texts): screen_capture does.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/result.h"

namespace tessmark::platform {

// One monitor, in desktop pixels.
struct Monitor {
  std::string name;         // the server's name for it ("DP-1", "LEFT"); may be empty
  std::string description;  // human-readable; may be empty
  int x = 0, y = 0;
  int width = 0, height = 0;
  int width_mm = 0, height_mm = 0;  // physical size; 0 when unknown
  bool primary = false;
};

// What the display server offers for capture.
struct ScreenCapabilities {
  bool connected = false;       // a display could be opened
  bool monitor_list = false;    // monitors come from the server (not the root window alone)
  bool shared_memory = false;   // pixels travel through shared memory
  int depth = 0;                // root window depth in bits
};

// Pixels of one grabbed rectangle: 4 bytes per pixel, B G R X in memory, rows
// `stride` bytes apart (stride >= width * 4).
struct ScreenPixels {
  int width = 0, height = 0;
  std::size_t stride = 0;
  std::vector<std::uint8_t> bytes;
};

class Screen {
 public:
  virtual ~Screen() = default;
  // The monitors in the server's order; an empty list is not an error.
  virtual Result<std::vector<Monitor>> monitors() = 0;
  virtual Result<ScreenCapabilities> capabilities() = 0;
  // Pixels of the desktop rectangle; safe to call from several threads.
  virtual Result<ScreenPixels> grab(int x, int y, int width, int height) = 0;
};

}  // namespace tessmark::platform
