// Displays, the capture error's text, and the size rules that bound every frame buffer.
#include <cmath>
#include <limits>

#include "screen_capture/screen_capture.h"
#include "support/text.h"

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

CaptureResult<CapturedFrame> convert_bgrx_rows(const std::uint8_t* data, std::size_t length, std::size_t stride,
                                                std::uint32_t width, std::uint32_t height) {
  if (!data) return std::unexpected(ScreenCaptureError::invalid_frame("grabbed image has a null data pointer"));
  auto bytes = check_frame_size(width, height);
  if (!bytes) return std::unexpected(bytes.error());
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  if (stride < row)
    return std::unexpected(ScreenCaptureError::invalid_frame("row stride " + std::to_string(stride) + " is smaller than the " +
                                                             std::to_string(row) + "-byte pixel row"));
  // The last row needs only its pixels, not a whole stride.
  if (stride * (height - 1) + row > length)
    return std::unexpected(ScreenCaptureError::invalid_frame("BGRX row falls outside the supplied buffer"));
  CapturedFrame frame{width, height, std::vector<std::uint8_t>(*bytes)};
  std::uint8_t* out = frame.pixels.data();
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* in = data + stride * y;
    for (std::uint32_t x = 0; x < width; ++x, in += 4, out += 4) {
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
      out[3] = 255;
    }
  }
  return frame;
}

CaptureDisplay display_from_monitor(const platform::Monitor& m, std::size_t position) {
  CaptureDisplay d;
  d.id = "x11:" + (m.name.empty() ? "monitor-" + std::to_string(position) : ascii_lower(m.name));
  d.origin_x = m.x;
  d.origin_y = m.y;
  d.width = static_cast<std::uint32_t>(m.width);
  d.height = static_cast<std::uint32_t>(m.height);
  // The server knows pixels and millimetres; the effective DPI is taken in the
  // usual 25 % steps so that a 97-DPI panel is not "1.0104x".
  d.scale_factor = 1.0;
  if (m.width_mm > 0 && m.width > 0) {
    const double dpi = m.width * 25.4 / m.width_mm;
    const double steps = std::round(dpi / 96.0 * 4.0) / 4.0;
    if (std::isfinite(steps) && steps > 0) d.scale_factor = steps;
  }
  d.name = !m.description.empty() ? m.description : !m.name.empty() ? m.name : "Display " + std::to_string(position);
  d.primary = m.primary;
  return d;
}

CaptureResult<std::vector<CaptureDisplay>> list_capture_displays(platform::Screen& screen) {
  auto monitors = screen.monitors();
  if (!monitors) return std::unexpected(ScreenCaptureError::platform_failure("enumerate X11 displays", monitors.error().detail));
  std::vector<CaptureDisplay> out;
  out.reserve(monitors->size());
  for (std::size_t i = 0; i < monitors->size(); ++i) {
    const auto& m = (*monitors)[i];
    if (m.width < 0) return std::unexpected(ScreenCaptureError::platform_failure(
        "read X11 display geometry", "monitor reported invalid horizontal bounds " + std::to_string(m.x) + ".." +
                                         std::to_string(static_cast<std::int64_t>(m.x) + m.width)));
    if (m.height < 0) return std::unexpected(ScreenCaptureError::platform_failure(
        "read X11 display geometry", "monitor reported invalid vertical bounds " + std::to_string(m.y) + ".." +
                                         std::to_string(static_cast<std::int64_t>(m.y) + m.height)));
    if (m.width == 0 || m.height == 0)
      return std::unexpected(ScreenCaptureError::platform_failure("read X11 display geometry", "monitor reported an empty rectangle"));
    out.push_back(display_from_monitor(m, i + 1));
  }
  return out;
}

}  // namespace tessmark::screen_capture
