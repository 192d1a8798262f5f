// Region and frame-size rules and the capture error's texts.
#include <gtest/gtest.h>

#include "screen_capture/screen_capture.h"

namespace tessmark::screen_capture {
namespace {

// Only the id and the size are filled in, which are the values the expected messages mention.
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
  // The edge is inclusive: 1919 + 1 = 1920 still fits, 1921 does not. With x at 4294967295, adding
  // 1 would wrap to 0 in 32 bits and look valid, so the overflow has to be caught before the
  // bounds are compared. The last region would fit and fails by its id alone.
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
      // Success returns the RGBA byte count, here 1920 * 1080 * 4 = 8294400 for the full display.
      // The first factor is widened so that the product is computed in 64 bits.
      EXPECT_EQ(*r, std::uint64_t{c.request.width} * c.request.height * 4);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(FrameSize, BoundedAtHalfAGibibyte) {
  // 16384 * 8192 * 4 is exactly 536870912, so the limit itself is allowed. One more row adds 65536
  // bytes and is refused.
  EXPECT_EQ(check_frame_size(16384, 8192).value(), 536870912u);
  EXPECT_EQ(check_frame_size(16384, 8193).error().text(),
            "invalid captured frame: RGBA frame requires 536936448 bytes, exceeding the 536870912-byte safety limit");
  EXPECT_EQ(check_frame_size(0, 1).error().text(),
            "invalid captured frame: frame width and height must both be greater than zero");
  // The byte count would be close to 2 to the power of 66, more than 64 bits hold, so it must be
  // reported as an overflow and not as a wrapped number.
  EXPECT_EQ(check_frame_size(4294967295u, 4294967295u).error().text(),
            "invalid captured frame: RGBA frame byte count overflows addressable memory");
}

TEST(CaptureError, TextsWithoutPayload) {
  EXPECT_EQ(ScreenCaptureError::timed_out().text(), "capture initialization timed out");
  EXPECT_EQ(ScreenCaptureError::stopped().text(), "capture has stopped");
  EXPECT_EQ(ScreenCaptureError::worker_terminated().text(), "capture worker terminated unexpectedly");
  // The operation and the detail are joined by "failed:", the same form the worker test expects
  // from a failing grab.
  EXPECT_EQ(ScreenCaptureError::platform_failure("grab X11 root window", "BadMatch").text(),
            "grab X11 root window failed: BadMatch");
}

}  // namespace
}  // namespace tessmark::screen_capture
