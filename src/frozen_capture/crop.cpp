// The confirmed region: its argument form and the cut out of the display's
// frozen image.
#include <limits>

#include "frozen_capture/frozen_capture.h"
#include "image_codec/image_codec.h"

namespace tessmark::frozen_capture {

namespace {
// A JSON number that is an integer in 0..2^32-1; floats (even 10.0) are refused.
std::expected<std::uint32_t, std::string> region_number(const Json& v, const char* key) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
    return std::unexpected("invalid value: integer `" + std::to_string(n) + "`, expected u32 for `" + key + "`");
  }
  // A non-negative value held in signed form is rewrapped as unsigned and sent through once more,
  // which keeps the range check in one place. A signed 7 comes back as 7; -1 falls to the next
  // branch and is refused.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return region_number(Json(v.get<std::uint64_t>()), key);
  if (v.is_number_integer())
    return std::unexpected("invalid value: integer `" + std::to_string(v.get<std::int64_t>()) + "`, expected u32 for `" + key + "`");
  return std::unexpected(std::string("invalid type: expected u32 for `") + key + "`");
}
}  // namespace

// Array elements are taken in the order of kKeys. In an object, other keys are ignored, and the
// first missing or bad key in that order names the error. A zero width or height passes here and
// is refused by crop_frozen_display.
std::expected<FrozenRegion, std::string> decode_frozen_region(const Json& value) {
  static constexpr const char* kKeys[] = {"x", "y", "width", "height"};
  std::uint32_t parts[4] = {};
  if (value.is_array()) {
    if (value.size() != 4) return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected struct FrozenRegion with 4 elements");
    for (int i = 0; i < 4; ++i) {
      auto n = region_number(value[i], kKeys[i]);
      if (!n) return std::unexpected(n.error());
      parts[i] = *n;
    }
  } else if (value.is_object()) {
    for (int i = 0; i < 4; ++i) {
      auto it = value.find(kKeys[i]);
      if (it == value.end()) return std::unexpected(std::string("missing field `") + kKeys[i] + "`");
      auto n = region_number(*it, kKeys[i]);
      if (!n) return std::unexpected(n.error());
      parts[i] = *n;
    }
  } else {
    return std::unexpected("invalid type: expected struct FrozenRegion");
  }
  return FrozenRegion{parts[0], parts[1], parts[2], parts[3]};
}

// The region counts in image pixels from the display's own top left corner, not from the virtual
// screen's.
std::expected<std::string, std::string> crop_frozen_display(const FrozenDisplay& frozen, const FrozenRegion& r) {
  const std::uint64_t w = frozen.display.width, h = frozen.display.height;
  // 64-bit sums: x + width cannot overflow here, and anything past the edge is refused.
  if (r.width == 0 || r.height == 0 || std::uint64_t{r.x} + r.width > w || std::uint64_t{r.y} + r.height > h)
    return std::unexpected(kInvalidRegion);
  if (!frozen.preview) return std::unexpected("PNG decode: no frozen image");
  auto image = image_codec::decode_png_rgba(*frozen.preview);
  if (!image) return std::unexpected(image.error().text);
  // The offsets below are computed from the recorded display size; with an image of another size
  // they would hit wrong rows or run past the buffer.
  if (image->width != w || image->height != h) return std::unexpected(kDisplayChanged);
  std::vector<std::uint8_t> cut(static_cast<std::size_t>(r.width) * r.height * 4);
  const std::size_t src_stride = static_cast<std::size_t>(w) * 4, row = static_cast<std::size_t>(r.width) * 4;
  for (std::uint32_t y = 0; y < r.height; ++y) {
    // Four bytes per pixel: on a display 1920 wide a row takes 7680 bytes, so a region at x 10, y
    // 2 starts at 2 * 7680 + 40 = 15400.
    const auto* src = image->pixels.data() + (static_cast<std::size_t>(r.y) + y) * src_stride + static_cast<std::size_t>(r.x) * 4;
    std::copy(src, src + row, cut.data() + row * y);
  }
  auto png = image_codec::encode_png_rgba(cut.data(), r.width, r.height);
  if (!png) return std::unexpected(png.error().text);
  return std::move(*png);
}

std::optional<RegionOnScreen> region_on_screen(const CaptureDisplay& display, const FrozenRegion& r) {
  if (r.width == 0 || r.height == 0 || std::uint64_t{r.x} + r.width > display.width ||
      std::uint64_t{r.y} + r.height > display.height)
    return std::nullopt;
  // The origin is converted to double before adding, so a display left of the main one works:
  // origin -1920 and x 100 give -1820, where a sum in unsigned integers would wrap.
  return RegionOnScreen{static_cast<double>(display.origin_x) + r.x, static_cast<double>(display.origin_y) + r.y,
                        static_cast<double>(r.width), static_cast<double>(r.height)};
}

}  // namespace tessmark::frozen_capture
