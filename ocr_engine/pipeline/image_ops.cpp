// Working-image construction and conversion of decoded layouts to 8-bit B, G, R with
// transparency flattened.
#include "ocr_engine/pipeline/image_ops.h"

#include <cmath>
#include <cstring>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "image_codec/image_codec.h"

namespace tessmark::ocr_engine {

// Last step of ocr_load_image_oriented, and the check that ties the buffer to its stated size. The
// products are tested for overflow before the comparison, because a wrapped product could equal
// the size of a far smaller buffer. A 4 x 2 image needs exactly 24 bytes; a longer buffer is
// refused just like a shorter one.
OcrResult<OcrEngineImage> ocr_image_from_bgr(std::size_t width, std::size_t height, std::vector<std::uint8_t> data) {
  if (width == 0 || height == 0) {
    return ocr_fail(OcrErrorKind::kInvalidImage, "image width and height must be greater than zero");
  }
  std::size_t pixels = 0, bytes = 0;
  if (__builtin_mul_overflow(width, height, &pixels) || __builtin_mul_overflow(pixels, std::size_t{3}, &bytes)) {
    return ocr_fail(OcrErrorKind::kInvalidImage, "image dimensions overflow");
  }
  if (data.size() != bytes) {
    return ocr_fail(OcrErrorKind::kInvalidImage, "image data size mismatch: expected " + std::to_string(bytes) +
                                                     ", got " + std::to_string(data.size()));
  }
  return OcrEngineImage{std::move(data), width, height, ChannelOrder::kBgr};
}

// Works on a copy, so the caller's image keeps its order. Swapping the outer two bytes of a pixel
// turns R, G, B into B, G, R, and the bound i + 2 keeps the swap inside the buffer even if the
// length is not a multiple of three.
std::vector<std::uint8_t> bgr_bytes(const OcrEngineImage& image) {
  std::vector<std::uint8_t> out = image.data;
  if (image.order == ChannelOrder::kRgb) {
    for (std::size_t i = 0; i + 2 < out.size(); i += 3) std::swap(out[i], out[i + 2]);
  }
  return out;
}

namespace {

// Mixes one channel with the background by alpha a in 0..1. For c = 100, a = 128/255 and
// background 255 the sum is about 50.2 + 127.0 = 177.2, stored as 177.
std::uint8_t blend(std::uint8_t c, float a, float background) {
  const float v = std::round(static_cast<float>(c) * a + background * (1.0f - a));
  return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
}

// The layout must describe m's real channel count and depth, since the first three cases read raw
// bytes by it. Rows are fetched through m.ptr because a matrix may pad them, while the output is
// packed.
std::vector<std::uint8_t> to_bgr8(const cv::Mat& m, image_codec::DecodedLayout layout) {
  using image_codec::DecodedLayout;
  const std::size_t w = static_cast<std::size_t>(m.cols), h = static_cast<std::size_t>(m.rows);
  std::vector<std::uint8_t> out(w * h * 3);
  switch (layout) {
    case DecodedLayout::kGrey8:
      for (std::size_t y = 0; y < h; ++y) {
        const auto* row = m.ptr<std::uint8_t>(static_cast<int>(y));
        for (std::size_t x = 0; x < w; ++x) std::memset(&out[(y * w + x) * 3], row[x], 3);
      }
      return out;
    case DecodedLayout::kGreyAlpha8:
      // Always onto white, whatever the content.
      for (std::size_t y = 0; y < h; ++y) {
        const auto* row = m.ptr<std::uint8_t>(static_cast<int>(y));
        for (std::size_t x = 0; x < w; ++x) {
          const float a = static_cast<float>(row[x * 2 + 1]) / 255.0f;
          std::memset(&out[(y * w + x) * 3], blend(row[x * 2], a, 255.0f), 3);
        }
      }
      return out;
    case DecodedLayout::kRgba8: {
      // Background chosen from the image: white behind dark content, black behind light.
      double luma_sum = 0;
      std::uint64_t count = 0;
      for (std::size_t y = 0; y < h; ++y) {
        const auto* row = m.ptr<std::uint8_t>(static_cast<int>(y));
        for (std::size_t x = 0; x < w; ++x) {
          const std::uint8_t* p = &row[x * 4];  // B, G, R, A
          // Fully transparent pixels are left out of the mean, or their hidden colour would sway
          // the choice of background.
          if (p[3] == 0) continue;
          luma_sum += 0.299 * p[2] + 0.587 * p[1] + 0.114 * p[0];
          ++count;
        }
      }
      // Black lettering on transparency has mean 0 and gets white; white lettering has mean 255
      // and gets black. A mean of exactly 128 also gets black, and an image with no visible pixel
      // becomes white.
      const float bg = (count == 0 || luma_sum / static_cast<double>(count) < 128.0) ? 255.0f : 0.0f;
      for (std::size_t y = 0; y < h; ++y) {
        const auto* row = m.ptr<std::uint8_t>(static_cast<int>(y));
        for (std::size_t x = 0; x < w; ++x) {
          const std::uint8_t* p = &row[x * 4];
          const float a = static_cast<float>(p[3]) / 255.0f;
          std::uint8_t* o = &out[(y * w + x) * 3];
          o[0] = blend(p[0], a, bg);
          o[1] = blend(p[1], a, bg);
          o[2] = blend(p[2], a, bg);
        }
      }
      return out;
    }
    case DecodedLayout::kOther: break;
  }
  // Any other layout: scale samples to 8 bits, replicate grey, drop alpha unblended.
  cv::Mat eight;
  if (m.depth() == CV_8U) {
    eight = m;
  } else if (m.depth() == CV_16U) {
    // 257 maps the full 16-bit range onto 8 bits: 65535 / 257 = 255.
    m.convertTo(eight, CV_8U, 1.0 / 257.0);
  } else if (m.depth() == CV_32F || m.depth() == CV_64F) {
    // Float samples are taken as 0..1, so 1.0 becomes 255; convertTo saturates values beyond that
    // range.
    m.convertTo(eight, CV_8U, 255.0);
  } else {
    m.convertTo(eight, CV_8U);
  }
  cv::Mat bgr;
  switch (eight.channels()) {
    case 1: cv::cvtColor(eight, bgr, cv::COLOR_GRAY2BGR); break;
    case 2: {
      cv::Mat grey;
      cv::extractChannel(eight, grey, 0);
      cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
      break;
    }
    case 4: cv::cvtColor(eight, bgr, cv::COLOR_BGRA2BGR); break;
    default: bgr = eight; break;
  }
  // Copied row by row because the matrix may hold gaps between rows.
  for (std::size_t y = 0; y < h; ++y) std::memcpy(&out[y * w * 3], bgr.ptr<std::uint8_t>(static_cast<int>(y)), w * 3);
  return out;
}

}  // namespace

OcrResult<OcrEngineImage> ocr_load_image_oriented(std::span<const std::uint8_t> bytes) {
  const std::optional<std::uint32_t> orientation = image_codec::read_exif_orientation(bytes);
  auto decoded = image_codec::decode_image(bytes);
  if (!decoded) return ocr_fail(OcrErrorKind::kInvalidImage, decoded.error().text);
  // Turned before conversion, so the sizes below must come from the turned matrix: a quarter turn
  // makes 640 x 480 into 480 x 640.
  const cv::Mat oriented = image_codec::apply_exif_orientation(decoded->pixels, orientation);
  std::vector<std::uint8_t> bgr = to_bgr8(oriented, decoded->layout);
  return ocr_image_from_bgr(static_cast<std::size_t>(oriented.cols), static_cast<std::size_t>(oriented.rows),
                            std::move(bgr));
}

}  // namespace tessmark::ocr_engine
