// The engine's image reading for other users of encoded images (file serving,
// previews): signature sniffing, header sizes and upright decoding under the
// engine's decoding memory limit.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include <opencv2/core.hpp>

namespace tessmark::ocr_engine {

// True when the leading bytes carry a signature of a format the engine decodes.
bool image_signature_known(std::span<const std::uint8_t> leading);

struct ImageSize {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};
// Width and height read from the header alone; absent when it cannot be read.
std::optional<ImageSize> image_header_size(std::span<const std::uint8_t> bytes);

// Decoded pixels in OpenCV's order (grey, grey+alpha, BGR, BGRA; depth as stored),
// turned upright by the EXIF orientation. Errors are the codec's texts.
std::expected<cv::Mat, std::string> image_decode_upright(std::span<const std::uint8_t> bytes);

}  // namespace tessmark::ocr_engine
