// Image decoding by leading bytes (OpenCV codecs, giflib for GIF) into a layout-tagged
// matrix, under the decoding memory limit; also used by the image saves.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include <opencv2/core.hpp>

#include "ocr_engine/pipeline/config.h"

namespace tessmark::ocr_engine {

enum class DecodedLayout : std::uint8_t { kGrey8, kGreyAlpha8, kRgba8, kOther };

struct DecodedImage {
  cv::Mat pixels;  // OpenCV channel order: grey, grey+alpha, BGRA, BGR, 16-bit or float
  DecodedLayout layout = DecodedLayout::kOther;
};

// What the leading bytes tell without decoding: the format ("PNG", "JPEG", "GIF", "BMP",
// "WebP", "TIFF", "PNM"; empty when unknown) and, where the header is simple, the size.
struct ImageHeaderInfo {
  std::string format;
  std::optional<std::uint64_t> width, height, bytes_per_pixel;
};
ImageHeaderInfo probe_image_header(std::span<const std::uint8_t> bytes);

// Error texts are the codec's description, without the "invalid image: " prefix.
std::expected<DecodedImage, std::string> decode_image(std::span<const std::uint8_t> bytes);

}  // namespace tessmark::ocr_engine
