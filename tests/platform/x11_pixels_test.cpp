// What the X11 screen makes of RandR monitors and of grabbed BGRX rows.
#include <gtest/gtest.h>

#include "platform/linux/x11_pixels.h"

namespace tessmark::platform::x11 {
namespace {

TEST(X11Displays, FromMonitors) {
  struct Case {
    Monitor monitor;
    std::size_t position;
    const char* id;
    const char* name;
    double scale;
  };
  const Case cases[] = {
      {{"DP-1", 0, 0, 1920, 1080, 508, true}, 1, "x11:dp-1", "DP-1", 1.0},           // 96 DPI
      {{"HDMI-2", -1440, 0, 1440, 900, 254, false}, 2, "x11:hdmi-2", "HDMI-2", 1.5},  // 144 DPI, left of the primary
      {{"", 0, 0, 800, 600, 0, false}, 2, "x11:monitor-2", "Display 2", 1.0},        // no size, no name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto d = display_from_monitor(c.monitor, c.position);
    EXPECT_EQ(d.id, c.id);
    EXPECT_EQ(d.name, c.name);
    EXPECT_EQ(d.scale_factor, c.scale);
    EXPECT_EQ(d.origin_x, c.monitor.x);
    EXPECT_EQ(d.width, static_cast<std::uint32_t>(c.monitor.width));
    EXPECT_EQ(d.primary, c.monitor.primary);
  }
}

TEST(X11Pixels, DropsPaddingAndForcesOpaqueAlpha) {
  // 2x2 pixels, rows 12 bytes apart (4 bytes of padding), the last row without its padding.
  const std::uint8_t bgrx[] = {1, 2, 3, 0, 4, 5, 6, 9, 0xAA, 0xAA, 0xAA, 0xAA,  //
                               7, 8, 9, 0, 10, 11, 12, 0};
  auto image = bgrx_to_rgba(bgrx, sizeof bgrx, 12, 2, 2);
  ASSERT_TRUE(image.has_value()) << image.error().detail;
  EXPECT_EQ(image->rgba, (std::vector<std::uint8_t>{3, 2, 1, 255, 6, 5, 4, 255, 9, 8, 7, 255, 12, 11, 10, 255}));
  EXPECT_EQ(bgrx_to_rgba(bgrx, sizeof bgrx - 1, 12, 2, 2).error().detail, "BGRX row falls outside the supplied buffer");
  EXPECT_EQ(bgrx_to_rgba(bgrx, sizeof bgrx, 7, 2, 2).error().detail, "row stride 7 is smaller than the 8-byte pixel row");
}

}  // namespace
}  // namespace tessmark::platform::x11
