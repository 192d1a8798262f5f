// EXIF orientation: the tag read from the container's EXIF block, and the pixels turned
// upright by it.
#include <libexif/exif-data.h>

#include <cstring>
#include <string>

#include <opencv2/core.hpp>

#include "image_codec/image_codec.h"

namespace tessmark::image_codec {

namespace {

// Finds the EXIF orientation of an encoded image and turns decoded pixels upright by it.
// exif_block cuts the metadata out of the container, read_exif_orientation lets libexif parse it,
// and apply_exif_orientation maps the value to a flip or rotation. decode_image_upright joins
// these with decode_image, reading the tag from the same encoded bytes because the decoded matrix
// no longer carries it. A missing or unreadable tag is no error and leaves the pixels as decoded.
bool has_prefix(std::span<const std::uint8_t> b, std::string_view sig, std::size_t at = 0) {
  return b.size() >= at + sig.size() && std::memcmp(b.data() + at, sig.data(), sig.size()) == 0;
}

std::uint32_t exif_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint32_t exif_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

// The TIFF-structured EXIF block of a container, prefixed with the "Exif\0\0" header
// libexif expects; JPEG streams are handed over whole (libexif finds APP1 itself).
std::optional<std::vector<std::uint8_t>> exif_block(std::span<const std::uint8_t> b) {
  static constexpr std::string_view kHeader{"Exif\0\0", 6};
  auto with_header = [&](std::span<const std::uint8_t> tiff) {
    // Some blocks already begin with the header; adding a second one would hide the TIFF data from
    // libexif.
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
      const std::uint32_t len = exif_be32(&b[i]);
      // The loop condition guarantees i + 12 <= size, so the subtraction cannot wrap, and a length
      // running past the end stops the search.
      if (len > b.size() - i - 12) return std::nullopt;
      if (has_prefix(b, "eXIf", i + 4)) return with_header(b.subspan(i + 8, len));
      // The search ends at the image data, so an eXIf chunk placed after it is not found.
      if (has_prefix(b, "IDAT", i + 4) || has_prefix(b, "IEND", i + 4)) return std::nullopt;
      // Length, type and checksum take 12 bytes around the data: IHDR with 13 bytes moves i from 8
      // to 33.
      i += 12 + len;
    }
    return std::nullopt;
  }
  if (has_prefix(b, "RIFF") && has_prefix(b, "WEBP", 8)) {
    std::size_t i = 12;
    while (i + 8 <= b.size()) {
      const std::uint32_t len = exif_le32(&b[i + 4]);
      if (len > b.size() - i - 8) return std::nullopt;
      if (has_prefix(b, "EXIF", i)) return with_header(b.subspan(i + 8, len));
      // RIFF pads odd chunks to an even size: a length of 5 moves on by 8 + 5 + 1 = 14.
      i += 8 + len + (len & 1);
    }
  }
  return std::nullopt;
}

}  // namespace

cv::Mat apply_exif_orientation(const cv::Mat& in, std::optional<std::uint32_t> orientation) {
  cv::Mat out;
  // Values 5 to 8 swap width and height. No tag, 1 and values outside 2 to 8 return a matrix
  // sharing its pixels with the input; the other cases fill a new one.
  switch (orientation.value_or(1)) {
    case 2: cv::flip(in, out, 1); return out;
    case 3: cv::rotate(in, out, cv::ROTATE_180); return out;
    case 4: cv::flip(in, out, 0); return out;
    case 5: cv::transpose(in, out); return out;
    case 6: cv::rotate(in, out, cv::ROTATE_90_CLOCKWISE); return out;
    // Mirrors across the other diagonal than 5: rows "a b" and "c d" turn into "b d" and "a c",
    // then flip to "d b" and "c a".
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

std::optional<std::uint32_t> read_exif_orientation(std::span<const std::uint8_t> bytes) {
  auto block = exif_block(bytes);
  // libexif takes the length as an unsigned int, so a larger block is refused rather than cut by
  // the cast.
  if (!block || block->size() > UINT32_MAX) return std::nullopt;
  ExifData* ed = exif_data_new();
  if (!ed) return std::nullopt;
  // Keep entries as stored: no fixing of formats, no dropping of tags.
  exif_data_unset_option(ed, EXIF_DATA_OPTION_IGNORE_UNKNOWN_TAGS);
  // Both options must be cleared before the load, which is when libexif applies them.
  exif_data_unset_option(ed, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_load_data(ed, block->data(), static_cast<unsigned int>(block->size()));
  std::optional<std::uint32_t> result;
  if (ExifContent* ifd0 = ed->ifd[EXIF_IFD_0]) {
    if (ExifEntry* e = exif_content_get_entry(ifd0, EXIF_TAG_ORIENTATION); e && e->components >= 1 && e->data) {
      // Entry data stays in the file's byte order, so the getters need that order to read SHORT
      // and LONG.
      const ExifByteOrder order = exif_data_get_byte_order(ed);
      if (e->format == EXIF_FORMAT_BYTE && e->size >= 1) result = e->data[0];
      if (e->format == EXIF_FORMAT_SHORT && e->size >= 2) result = exif_get_short(e->data, order);
      if (e->format == EXIF_FORMAT_LONG && e->size >= 4) result = exif_get_long(e->data, order);
    }
  }
  // Releases the entries as well, so the value has to be copied into result before this.
  exif_data_unref(ed);
  return result;
}

std::expected<cv::Mat, CodecError> decode_image_upright(std::span<const std::uint8_t> bytes) {
  const std::optional<std::uint32_t> orientation = read_exif_orientation(bytes);
  auto decoded = decode_image(bytes);
  if (!decoded) return std::unexpected(decoded.error());
  return apply_exif_orientation(decoded->pixels, orientation);
}

}  // namespace tessmark::image_codec
