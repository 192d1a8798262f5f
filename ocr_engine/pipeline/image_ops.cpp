// Working-image construction, EXIF orientation and conversion of decoded layouts to
// 8-bit B, G, R with transparency flattened.
#include "ocr_engine/pipeline/image_facility.h"
#include "ocr_engine/pipeline/image_ops.h"

#include <libexif/exif-data.h>

#include <cmath>
#include <cstring>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "ocr_engine/pipeline/image_decode.h"

namespace tessmark::ocr_engine {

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

std::vector<std::uint8_t> bgr_bytes(const OcrEngineImage& image) {
  std::vector<std::uint8_t> out = image.data;
  if (image.order == ChannelOrder::kRgb) {
    for (std::size_t i = 0; i + 2 < out.size(); i += 3) std::swap(out[i], out[i + 2]);
  }
  return out;
}

namespace {

bool has_prefix(std::span<const std::uint8_t> b, std::string_view sig, std::size_t at = 0) {
  return b.size() >= at + sig.size() && std::memcmp(b.data() + at, sig.data(), sig.size()) == 0;
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

// The TIFF-structured EXIF block of a container, prefixed with the "Exif\0\0" header
// libexif expects; JPEG streams are handed over whole (libexif finds APP1 itself).
std::optional<std::vector<std::uint8_t>> exif_block(std::span<const std::uint8_t> b) {
  static constexpr std::string_view kHeader{"Exif\0\0", 6};
  auto with_header = [&](std::span<const std::uint8_t> tiff) {
    const std::size_t prefix = has_prefix(tiff, kHeader) ? 0 : kHeader.size();
    std::vector<std::uint8_t> out(prefix + tiff.size());
    std::memcpy(out.data(), kHeader.data(), prefix);
    if (!tiff.empty()) std::memcpy(out.data() + prefix, tiff.data(), tiff.size());
    return out;
  };
  if (has_prefix(b, "\xff\xd8\xff")) return std::vector<std::uint8_t>(b.begin(), b.end());
  if (has_prefix(b, std::string_view("II*\0", 4)) || has_prefix(b, std::string_view("MM\0*", 4))) return with_header(b);
  if (has_prefix(b, "\x89PNG\r\n\x1a\n")) {
    std::size_t i = 8;
    while (i + 12 <= b.size()) {
      const std::uint32_t len = be32(&b[i]);
      if (len > b.size() - i - 12) return std::nullopt;
      if (has_prefix(b, "eXIf", i + 4)) return with_header(b.subspan(i + 8, len));
      if (has_prefix(b, "IDAT", i + 4) || has_prefix(b, "IEND", i + 4)) return std::nullopt;
      i += 12 + len;
    }
    return std::nullopt;
  }
  if (has_prefix(b, "RIFF") && has_prefix(b, "WEBP", 8)) {
    std::size_t i = 12;
    while (i + 8 <= b.size()) {
      const std::uint32_t len = le32(&b[i + 4]);
      if (len > b.size() - i - 8) return std::nullopt;
      if (has_prefix(b, "EXIF", i)) return with_header(b.subspan(i + 8, len));
      i += 8 + len + (len & 1);
    }
  }
  return std::nullopt;
}

cv::Mat apply_exif_orientation(const cv::Mat& in, std::optional<std::uint32_t> orientation) {
  cv::Mat out;
  switch (orientation.value_or(1)) {
    case 2: cv::flip(in, out, 1); return out;
    case 3: cv::rotate(in, out, cv::ROTATE_180); return out;
    case 4: cv::flip(in, out, 0); return out;
    case 5: cv::transpose(in, out); return out;
    case 6: cv::rotate(in, out, cv::ROTATE_90_CLOCKWISE); return out;
    case 7: {
      cv::Mat turned;
      cv::rotate(in, turned, cv::ROTATE_90_COUNTERCLOCKWISE);
      cv::flip(turned, out, 1);
      return out;
    }
    case 8: cv::rotate(in, out, cv::ROTATE_90_COUNTERCLOCKWISE); return out;
    default: return in;
  }
}

std::uint8_t blend(std::uint8_t c, float a, float background) {
  const float v = std::round(static_cast<float>(c) * a + background * (1.0f - a));
  return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
}

std::vector<std::uint8_t> to_bgr8(const cv::Mat& m, DecodedLayout layout) {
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
          if (p[3] == 0) continue;
          luma_sum += 0.299 * p[2] + 0.587 * p[1] + 0.114 * p[0];
          ++count;
        }
      }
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
    m.convertTo(eight, CV_8U, 1.0 / 257.0);
  } else if (m.depth() == CV_32F || m.depth() == CV_64F) {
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
  for (std::size_t y = 0; y < h; ++y) std::memcpy(&out[y * w * 3], bgr.ptr<std::uint8_t>(static_cast<int>(y)), w * 3);
  return out;
}

}  // namespace

std::optional<std::uint32_t> read_exif_orientation(std::span<const std::uint8_t> bytes) {
  auto block = exif_block(bytes);
  if (!block || block->size() > UINT32_MAX) return std::nullopt;
  ExifData* ed = exif_data_new();
  if (!ed) return std::nullopt;
  // Keep entries as stored: no fixing of formats, no dropping of tags.
  exif_data_unset_option(ed, EXIF_DATA_OPTION_IGNORE_UNKNOWN_TAGS);
  exif_data_unset_option(ed, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_load_data(ed, block->data(), static_cast<unsigned int>(block->size()));
  std::optional<std::uint32_t> result;
  if (ExifContent* ifd0 = ed->ifd[EXIF_IFD_0]) {
    if (ExifEntry* e = exif_content_get_entry(ifd0, EXIF_TAG_ORIENTATION); e && e->components >= 1 && e->data) {
      const ExifByteOrder order = exif_data_get_byte_order(ed);
      if (e->format == EXIF_FORMAT_BYTE && e->size >= 1) result = e->data[0];
      if (e->format == EXIF_FORMAT_SHORT && e->size >= 2) result = exif_get_short(e->data, order);
      if (e->format == EXIF_FORMAT_LONG && e->size >= 4) result = exif_get_long(e->data, order);
    }
  }
  exif_data_unref(ed);
  return result;
}

OcrResult<OcrEngineImage> ocr_load_image_oriented(std::span<const std::uint8_t> bytes) {
  const std::optional<std::uint32_t> orientation = read_exif_orientation(bytes);
  auto decoded = decode_image(bytes);
  if (!decoded) return ocr_fail(OcrErrorKind::kInvalidImage, decoded.error());
  const cv::Mat oriented = apply_exif_orientation(decoded->pixels, orientation);
  std::vector<std::uint8_t> bgr = to_bgr8(oriented, decoded->layout);
  return ocr_image_from_bgr(static_cast<std::size_t>(oriented.cols), static_cast<std::size_t>(oriented.rows),
                            std::move(bgr));
}

std::expected<cv::Mat, std::string> image_decode_upright(std::span<const std::uint8_t> bytes) {
  const std::optional<std::uint32_t> orientation = read_exif_orientation(bytes);
  auto decoded = decode_image(bytes);
  if (!decoded) return std::unexpected(decoded.error());
  return apply_exif_orientation(decoded->pixels, orientation);
}

}  // namespace tessmark::ocr_engine
