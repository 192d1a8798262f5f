// The engine's working image and how encoded bytes become one: decoding by signature,
// EXIF orientation, flattening of transparency and conversion to 8-bit B, G, R.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ocr_engine/pipeline/config.h"

namespace tessmark::ocr_engine {

enum class ChannelOrder : std::uint8_t { kBgr = 0, kRgb = 1 };

// Interleaved 3-byte pixels, rows top to bottom, no row padding; both sides > 0.
struct OcrEngineImage {
  std::vector<std::uint8_t> data;
  std::size_t width = 0;
  std::size_t height = 0;
  ChannelOrder order = ChannelOrder::kBgr;
};

OcrResult<OcrEngineImage> ocr_image_from_bgr(std::size_t width, std::size_t height, std::vector<std::uint8_t> data);

// A Bgr copy of an image in either order (the bytes themselves when already Bgr).
std::vector<std::uint8_t> bgr_bytes(const OcrEngineImage& image);

// Decode, orient, convert. Errors are kInvalidImage; EXIF problems never are errors.
OcrResult<OcrEngineImage> ocr_load_image_oriented(std::span<const std::uint8_t> bytes);

}  // namespace tessmark::ocr_engine
