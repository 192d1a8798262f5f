// Image decoding by leading bytes (OpenCV codecs, giflib for GIF) into a layout-tagged
// matrix; private to the pipeline.
#pragma once
#include <cstdint>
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

// Error texts are the codec's description, without the "invalid image: " prefix.
std::expected<DecodedImage, std::string> decode_image(std::span<const std::uint8_t> bytes);

}  // namespace tessmark::ocr_engine
