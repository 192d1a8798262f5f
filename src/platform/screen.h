// platform/screen.h: the displays as they are now, and pixels grabbed from them.
// Nothing is cached: an unplugged display is simply absent on the next call.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/result.h"

namespace tessmark::platform {

struct Display {
  std::string id;  // stable across calls while the output keeps its name; compared byte for byte
  std::int32_t origin_x = 0;  // virtual-screen physical pixels, may be negative
  std::int32_t origin_y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale_factor = 1.0;
  std::string name;
  bool primary = false;
};

// 8-bit RGBA, rows top to bottom with no gap: width * height * 4 bytes.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// A rectangle of one display, in its physical pixels relative to its top-left corner.
struct DisplayRegion {
  std::string display_id;
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
};

class Screen {
 public:
  virtual ~Screen() = default;
  // In the system's order; may be empty.
  virtual Result<std::vector<Display>> displays() = 0;
  // kNotFound when the display is gone, kInvalidInput when the region leaves it.
  virtual Result<Image> grab(const DisplayRegion& region) = 0;
  // False where each grab is a whole screenshot from the desktop (Wayland's portal): too slow
  // for a stream of frames such as scroll capture and recording.
  virtual bool streams_frames() const { return true; }
  // Keeps the desktop's stream of `display_id`'s frames open while the handle lives, so grabs
  // in between read its newest frame instead of a screenshot each. Null where grabs read the
  // screen directly (X11).
  virtual Result<std::shared_ptr<void>> hold_frames(const std::string& display_id) {
    (void)display_id;
    return std::shared_ptr<void>();
  }
};

}  // namespace tessmark::platform

namespace tessmark::platform {

// The display server's screen (X11, or the desktop portal where GTK runs on Wayland); it
// connects on first use. An
// unreachable server answers kUnsupported.
std::shared_ptr<Screen> system_screen();

}  // namespace tessmark::platform
