// What the X11 screen makes of the server's answers, apart from the connection:
// a RandR monitor as a display, and 32-bit BGRX rows as packed RGBA.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/screen.h"

namespace tessmark::platform::x11 {

struct Monitor {
  std::string name;  // the server's name for it ("DP-1"); may be empty
  int x = 0, y = 0;
  int width = 0, height = 0;
  int width_mm = 0;  // 0 when unknown
  bool primary = false;
};

// Id "x11:" + the name in lower case; scale from the DPI in 25 % steps (1.0 without a
// physical size); name "Display <position>" (1-based) when the server gives none.
Display display_from_monitor(const Monitor& monitor, std::size_t position);

// B, G, R, X rows `stride` bytes apart into R, G, B, 255 rows packed.
Result<Image> bgrx_to_rgba(const std::uint8_t* data, std::size_t length, std::size_t stride, std::uint32_t width,
                           std::uint32_t height);

}  // namespace tessmark::platform::x11
