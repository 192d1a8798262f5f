// Displays, the capture error's text, and the size rules that bound every frame buffer.
#include <limits>

#include "screen_capture/screen_capture.h"

namespace tessmark::screen_capture {

std::string ScreenCaptureError::text() const {
  switch (kind_) {
    case Kind::kUnsupportedCapability: return "unsupported platform capability: " + detail_;
    case Kind::kPermissionDenied: return "required permission is not granted: " + detail_;
    case Kind::kDisplayUnavailable: return "display is no longer available: " + detail_;
    case Kind::kInvalidRegion: return "invalid capture region: " + detail_;
    case Kind::kInvalidFrame: return "invalid captured frame: " + detail_;
    case Kind::kPlatformFailure: return operation_ + " failed: " + detail_;
    case Kind::kInitializationTimedOut: return "capture initialization timed out";
    case Kind::kStopped: return "capture has stopped";
    case Kind::kWorkerTerminated: return "capture worker terminated unexpectedly";
  }
  return "capture failed";
}

Json display_json(const CaptureDisplay& d) {
  Json j = Json::object();
  j["id"] = d.id;
  j["originX"] = d.origin_x;
  j["originY"] = d.origin_y;
  j["width"] = d.width;
  j["height"] = d.height;
  j["scaleFactor"] = d.scale_factor;
  j["name"] = d.name;
  j["primary"] = d.primary;
  return j;
}

CaptureResult<std::uint64_t> check_frame_size(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0)
    return std::unexpected(ScreenCaptureError::invalid_frame("frame width and height must both be greater than zero"));
  const std::uint64_t pixels = static_cast<std::uint64_t>(width) * height;  // at most (2^32-1)^2 < 2^64
  if (pixels > (std::uint64_t{1} << 62) - 1)
    return std::unexpected(ScreenCaptureError::invalid_frame("RGBA frame byte count overflows addressable memory"));
  const std::uint64_t bytes = pixels * 4;
  if (bytes > kFrameByteLimit)
    return std::unexpected(ScreenCaptureError::invalid_frame("RGBA frame requires " + std::to_string(bytes) +
                                                             " bytes, exceeding the " + std::to_string(kFrameByteLimit) +
                                                             "-byte safety limit"));
  return bytes;
}

CaptureResult<std::uint64_t> check_capture_region(const DisplayCaptureRequest& r, const CaptureDisplay& d) {
  if (r.display_id != d.id) return std::unexpected(ScreenCaptureError::display_unavailable(r.display_id));
  if (r.width == 0 || r.height == 0)
    return std::unexpected(ScreenCaptureError::invalid_region("width and height must both be greater than zero"));
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (std::uint64_t{r.x} + r.width > kMax) return std::unexpected(ScreenCaptureError::invalid_region("x + width overflows u32"));
  if (std::uint64_t{r.y} + r.height > kMax) return std::unexpected(ScreenCaptureError::invalid_region("y + height overflows u32"));
  if (r.x + r.width > d.width || r.y + r.height > d.height)
    return std::unexpected(ScreenCaptureError::invalid_region(
        "region (" + std::to_string(r.x) + ", " + std::to_string(r.y) + ", " + std::to_string(r.width) + "x" +
        std::to_string(r.height) + ") exceeds display bounds " + std::to_string(d.width) + "x" + std::to_string(d.height)));
  return check_frame_size(r.width, r.height);
}

CaptureDisplay capture_display(const platform::Display& d) {
  return CaptureDisplay{d.id, d.origin_x, d.origin_y, d.width, d.height, d.scale_factor, d.name, d.primary};
}

CaptureResult<std::vector<CaptureDisplay>> list_capture_displays(platform::Screen& screen) {
  auto displays = screen.displays();
  if (!displays) return std::unexpected(ScreenCaptureError::platform_failure("enumerate X11 displays", displays.error().detail));
  std::vector<CaptureDisplay> out;
  out.reserve(displays->size());
  for (const auto& d : *displays) {
    if (d.width == 0 || d.height == 0)
      return std::unexpected(ScreenCaptureError::platform_failure("read X11 display geometry", "monitor reported an empty rectangle"));
    out.push_back(capture_display(d));
  }
  return out;
}

}  // namespace tessmark::screen_capture
