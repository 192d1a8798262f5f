// Capture streams over the fake screen: newest frame once, errors end the
// stream, unknown displays start nothing.
#include <gtest/gtest.h>

#include "screen_capture/fake_desktop.h"
#include "screen_capture/screen_capture.h"

namespace tessmark::screen_capture {
namespace {

using namespace std::chrono_literals;

// The left display covers 40x30 at the origin and the right one 20x10 starting at x 40, over a
// 60x30 framebuffer. The object is built in the return statement because its mutex makes it
// impossible to copy or move.
testing::FakeDesktop two_monitors() {
  return testing::FakeDesktop({{"x11:left", 0, 0, 40, 30, 1.0, "LEFT", true}, {"x11:right", 40, 0, 20, 10, 1.0, "RIGHT", false}}, 60, 30);
}

TEST(CaptureWorker, DeliversTheRectangleOfItsDisplay) {
  auto screen = two_monitors();
  screen.set_pixel(41, 2, 10, 20, 30);  // right monitor, pixel (1, 2)
  // The region is relative to its display: x 1 on a display starting at 40 is desktop column 41,
  // so the pixel drawn above must come first in the frame.
  auto worker = spawn_capture_worker(screen, {"x11:right", 1, 2, 3, 4});
  ASSERT_TRUE(worker.has_value()) << worker.error().text();
  auto frame = (*worker)->wait_frame(3s);
  ASSERT_TRUE(frame.has_value() && frame->has_value());
  EXPECT_EQ((*frame)->width, 3u);
  EXPECT_EQ((*frame)->height, 4u);
  EXPECT_EQ(std::vector<std::uint8_t>((*frame)->pixels.begin(), (*frame)->pixels.begin() + 4),
            (std::vector<std::uint8_t>{10, 20, 30, 255}));
  EXPECT_TRUE((*worker)->stop().has_value());
  EXPECT_TRUE((*worker)->stop().has_value());  // second stop: at once
  // Once stopped, a wait reports an error even with a zero timeout, which keeps it apart from "no
  // new frame yet".
  EXPECT_EQ((*worker)->wait_frame(0ms).error().text(), "capture has stopped");
}

TEST(CaptureWorker, RefusesBeforeStartingAThread) {
  auto screen = two_monitors();
  // All of these are decided from the display list alone: an unknown id, then a width of 21 on a
  // display 20 wide. The grab count of zero proves that no capture was tried.
  EXPECT_EQ(spawn_capture_worker(screen, {"x11:gone", 0, 0, 1, 1}).error().text(), "display is no longer available: x11:gone");
  EXPECT_EQ(spawn_capture_worker(screen, {"x11:right", 0, 0, 21, 1}).error().text(),
            "invalid capture region: region (0, 0, 21x1) exceeds display bounds 20x10");
  EXPECT_EQ(screen.grab_count(), 0);
  screen.set_connected(false);
  EXPECT_EQ(spawn_capture_worker(screen, {"x11:right", 0, 0, 1, 1}).error().kind(),
            ScreenCaptureError::Kind::kUnsupportedCapability);
}

TEST(CaptureWorker, AGrabFailureIsHandedOutOnceThenStopped) {
  auto screen = two_monitors();
  // Set before the worker starts, so that its very first grab fails.
  screen.fail_grabs(Error{ErrorCode::kIo, "ShmGetImage failed (X error 8)"});
  auto worker = spawn_capture_worker(screen, {"x11:left", 0, 0, 4, 4});
  ASSERT_TRUE(worker.has_value());
  auto first = (*worker)->wait_frame(3s);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().text(), "grab X11 root window failed: ShmGetImage failed (X error 8)");
  // A single grab shows that the worker ended at the error and did not retry.
  EXPECT_EQ(screen.grab_count(), 1);
  EXPECT_EQ((*worker)->wait_frame(10ms).error().text(), "capture has stopped");
}

TEST(CaptureWorker, NoNewFrameMeansNothingAfterTheTimeout) {
  auto screen = two_monitors();
  auto worker = spawn_capture_worker(screen, {"x11:left", 0, 0, 4, 4});
  ASSERT_TRUE(worker.has_value());
  ASSERT_TRUE((*worker)->wait_frame(3s).value().has_value());
  // Frames come every 45 ms: an immediate second poll finds nothing new.
  auto again = (*worker)->wait_frame(0ms);
  // The outer value says that the stream is healthy; the empty optional inside it says that no
  // frame is ready.
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
}

TEST(Capability, AskedAgainEveryTime) {
  auto screen = two_monitors();
  EXPECT_EQ(spawn_capability_worker(screen).value(), true);
  screen.set_connected(false);
  // A missing display connection is an answer of false here, not an error.
  EXPECT_EQ(spawn_capability_worker(screen).value(), false);
}

}  // namespace
}  // namespace tessmark::screen_capture
