// Displays, region and frame-size rules, the capture error's texts and the
// BGRX conversion.
#include <gtest/gtest.h>

#include "screen_capture/screen_capture.h"

namespace tessmark::screen_capture {
namespace {

CaptureDisplay display_1080() {
  CaptureDisplay d;
  d.id = "x11:left";
  d.width = 1920;
  d.height = 1080;
  return d;
}

TEST(CaptureRegion, FirstFailingRuleDecides) {
  struct Case {
    DisplayCaptureRequest request;
    const char* error;  // null: passes
  };
  const Case cases[] = {
      {{"x11:left", 0, 0, 1920, 1080}, nullptr},
      {{"x11:left", 1919, 1079, 1, 1}, nullptr},
      {{"x11:left", 0, 0, 1921, 1080}, "invalid capture region: region (0, 0, 1921x1080) exceeds display bounds 1920x1080"},
      {{"x11:left", 0, 0, 0, 10}, "invalid capture region: width and height must both be greater than zero"},
      {{"x11:left", 4294967295u, 0, 1, 1}, "invalid capture region: x + width overflows u32"},
      {{"x11:left", 0, 4294967295u, 1, 1}, "invalid capture region: y + height overflows u32"},
      {{"x11:right", 0, 0, 10, 10}, "display is no longer available: x11:right"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error ? c.error : "ok");
    auto r = check_capture_region(c.request, display_1080());
    if (!c.error) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, std::uint64_t{c.request.width} * c.request.height * 4);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(FrameSize, BoundedAtHalfAGibibyte) {
  EXPECT_EQ(check_frame_size(16384, 8192).value(), 536870912u);
  EXPECT_EQ(check_frame_size(16384, 8193).error().text(),
            "invalid captured frame: RGBA frame requires 536936448 bytes, exceeding the 536870912-byte safety limit");
  EXPECT_EQ(check_frame_size(0, 1).error().text(),
            "invalid captured frame: frame width and height must both be greater than zero");
  EXPECT_EQ(check_frame_size(4294967295u, 4294967295u).error().text(),
            "invalid captured frame: RGBA frame byte count overflows addressable memory");
}

TEST(CaptureError, TextsWithoutPayload) {
  EXPECT_EQ(ScreenCaptureError::timed_out().text(), "capture initialization timed out");
  EXPECT_EQ(ScreenCaptureError::stopped().text(), "capture has stopped");
  EXPECT_EQ(ScreenCaptureError::worker_terminated().text(), "capture worker terminated unexpectedly");
  EXPECT_EQ(ScreenCaptureError::platform_failure("grab X11 root window", "BadMatch").text(),
            "grab X11 root window failed: BadMatch");
}

TEST(ConvertRows, DropsPaddingAndForcesOpaqueAlpha) {
  // 2x2 pixels, rows 12 bytes apart (4 bytes of padding), last row without its padding.
  const std::uint8_t bgrx[] = {1, 2, 3, 0, 4, 5, 6, 9, 0xAA, 0xAA, 0xAA, 0xAA,  //
                               7, 8, 9, 0, 10, 11, 12, 0};
  auto frame = convert_bgrx_rows(bgrx, sizeof bgrx, 12, 2, 2);
  ASSERT_TRUE(frame.has_value()) << frame.error().text();
  EXPECT_EQ(frame->pixels, (std::vector<std::uint8_t>{3, 2, 1, 255, 6, 5, 4, 255, 9, 8, 7, 255, 12, 11, 10, 255}));

  EXPECT_EQ(convert_bgrx_rows(bgrx, sizeof bgrx - 1, 12, 2, 2).error().text(),
            "invalid captured frame: BGRX row falls outside the supplied buffer");
  EXPECT_EQ(convert_bgrx_rows(bgrx, sizeof bgrx, 7, 2, 2).error().text(),
            "invalid captured frame: row stride 7 is smaller than the 8-byte pixel row");
}

TEST(Displays, FromMonitors) {
  struct Case {
    platform::Monitor monitor;
    std::size_t position;
    const char* id;
    const char* name;
    double scale;
  };
  const Case cases[] = {
      {{"DP-1", "", 0, 0, 1920, 1080, 508, 286, true}, 1, "x11:dp-1", "DP-1", 1.0},      // 96 DPI
      {{"HDMI-2", "", -1440, 0, 1440, 900, 254, 159, false}, 2, "x11:hdmi-2", "HDMI-2", 1.5},  // 144 DPI
      {{"", "", 0, 0, 800, 600, 0, 0, false}, 2, "x11:monitor-2", "Display 2", 1.0},    // no size: 1.0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto d = display_from_monitor(c.monitor, c.position);
    EXPECT_EQ(d.id, c.id);
    EXPECT_EQ(d.name, c.name);
    EXPECT_EQ(d.scale_factor, c.scale);
    EXPECT_EQ(d.origin_x, c.monitor.x);
    EXPECT_EQ(d.primary, c.monitor.primary);
  }
  EXPECT_EQ(display_json(display_from_monitor(cases[1].monitor, 2)).dump(),
            R"({"id":"x11:hdmi-2","originX":-1440,"originY":0,"width":1440,"height":900,"scaleFactor":1.5,"name":"HDMI-2","primary":false})");
}

}  // namespace
}  // namespace tessmark::screen_capture
