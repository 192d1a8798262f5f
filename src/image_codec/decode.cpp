// Decoding of encoded images: a header probe enforces the decoding memory limit before
// any codec allocates, OpenCV decodes the common formats and giflib decodes GIF.
#include "image_codec/image_codec.h"

#include <gif_lib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>

namespace tessmark::image_codec {

namespace {

// Reads image sizes out of encoded headers and turns encoded bytes into pixels. sniff picks the
// format from the leading bytes, and probe then reads width, height and an estimate of bytes per
// pixel at that format's offsets. decode_image passes the three to over_limit before it hands the
// data to OpenCV, and measures the decoded matrix again afterwards. GIF takes its own path:
// decode_gif pulls records through giflib, which reads from memory by way of gif_read. Failures
// travel as CodecError values, and OpenCV's exceptions are turned into them.
enum class Format { kUnknown, kPng, kJpeg, kGif, kBmp, kWebp, kTiff, kPnm };

// The size test comes first, so a buffer shorter than the signature gives false and memcmp stays
// inside it.
bool starts_with(std::span<const std::uint8_t> b, std::string_view sig, std::size_t at = 0) {
  return b.size() >= at + sig.size() && std::memcmp(b.data() + at, sig.data(), sig.size()) == 0;
}

Format sniff(std::span<const std::uint8_t> b) {
  if (starts_with(b, "\x89PNG\r\n\x1a\n")) return Format::kPng;
  if (starts_with(b, "\xff\xd8\xff")) return Format::kJpeg;
  if (starts_with(b, "GIF87a") || starts_with(b, "GIF89a")) return Format::kGif;
  if (starts_with(b, "BM")) return Format::kBmp;
  if (starts_with(b, "RIFF") && starts_with(b, "WEBP", 8)) return Format::kWebp;
  // The explicit length keeps the NUL inside the signature; a view built from the bare literal
  // would end there, and "MM" alone would pass for TIFF.
  if (starts_with(b, std::string_view("II*\0", 4)) || starts_with(b, std::string_view("MM\0*", 4))) return Format::kTiff;
  // Two characters make a weak signature, so white space has to follow them: "P5" and a newline is
  // PNM, "P5x" is not.
  if (b.size() >= 3 && b[0] == 'P' && b[1] >= '1' && b[1] <= '6' && std::isspace(b[2])) return Format::kPnm;
  return Format::kUnknown;
}

const char* format_name(Format f) {
  switch (f) {
    case Format::kPng: return "PNG";
    case Format::kJpeg: return "JPEG";
    case Format::kGif: return "GIF";
    case Format::kBmp: return "BMP";
    case Format::kWebp: return "WebP";
    case Format::kTiff: return "TIFF";
    case Format::kPnm: return "PNM";
    default: return "image";
  }
}

// None of these readers checks bounds; the caller must know that the bytes exist.
std::uint32_t be16(const std::uint8_t* p) { return (p[0] << 8) | p[1]; }
std::uint32_t be32(const std::uint8_t* p) {
  // Each byte is widened before its shift, because 0x80 or more shifted by 24 as an int would
  // reach the sign bit.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint32_t le16(const std::uint8_t* p) { return p[0] | (p[1] << 8); }
std::uint32_t le24(const std::uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16); }
std::uint32_t le32(const std::uint8_t* p) { return le16(p) | (le16(p + 2) << 16); }

struct Probe {
  std::uint64_t width = 0, height = 0, bytes_per_pixel = 0;
};

// Netpbm header: magic, then width, height and (except bitmaps) maxval, with comments.
std::optional<Probe> probe_pnm(std::span<const std::uint8_t> b) {
  // sniff has matched three bytes by now, so b[1] exists and the scan starts after the magic.
  std::size_t i = 2;
  // Bitmaps carry no maxval; the preset 255 then gives one byte per sample.
  std::uint64_t fields[3] = {0, 0, 255};
  const int wanted = (b[1] == '1' || b[1] == '4') ? 2 : 3;
  for (int f = 0; f < wanted; ++f) {
    for (;;) {
      while (i < b.size() && std::isspace(b[i])) ++i;
      if (i < b.size() && b[i] == '#') {
        while (i < b.size() && b[i] != '\n') ++i;
        continue;
      }
      break;
    }
    if (i >= b.size() || !std::isdigit(b[i])) return std::nullopt;
    // Digits are taken only while v is below 2^40, so it ends at about 1.1e13 at most and cannot
    // overflow.
    std::uint64_t v = 0;
    while (i < b.size() && std::isdigit(b[i]) && v < (1ull << 40)) v = v * 10 + (b[i++] - '0');
    fields[f] = v;
  }
  const std::uint64_t channels = (b[1] == '3' || b[1] == '6') ? 3 : 1;
  // A maxval above 255 needs two bytes per sample: "P6 640 480 65535" gives 3 * 2 = 6 bytes per
  // pixel.
  return Probe{fields[0], fields[1], channels * (fields[2] > 255 ? 2 : 1)};
}

std::optional<Probe> probe_tiff(std::span<const std::uint8_t> b) {
  if (b.size() < 8) return std::nullopt;
  const bool le = b[0] == 'I';
  auto u16 = [&](std::size_t at) { return le ? le16(&b[at]) : be16(&b[at]); };
  auto u32 = [&](std::size_t at) { return le ? le32(&b[at]) : be32(&b[at]); };
  std::size_t ifd = u32(4);
  if (ifd + 2 > b.size()) return std::nullopt;
  std::size_t count = u16(ifd);
  Probe p{0, 0, 3};
  std::uint64_t samples = 3, bits = 8;
  for (std::size_t i = 0; i < count; ++i) {
    // Entries of 12 bytes follow the 2-byte count: tag at 0, type at 2, value count at 4, value at
    // 8. With the directory at 8, entry 2 starts at 8 + 2 + 24 = 34.
    std::size_t e = ifd + 2 + i * 12;
    // A truncated directory ends the scan with what was found so far; a side not seen stays 0.
    if (e + 12 > b.size()) break;
    std::uint32_t tag = u16(e), type = u16(e + 2);
    // A SHORT (type 3) fills only the first two bytes of the value field. Big-endian 00 64 00 00
    // has to read as 100; as 32 bits it would be 6553600.
    std::uint32_t value = type == 3 ? u16(e + 8) : u32(e + 8);
    if (tag == 256) p.width = value;
    if (tag == 257) p.height = value;
    if (tag == 277) samples = value;
    // With three SHORTs the field holds an offset to them, not a depth, so only a single value is
    // taken.
    if (tag == 258 && u32(e + 4) == 1) bits = value;
  }
  // Bits round up to whole bytes and zeros count as one: 3 samples of 16 bits give 6, one sample
  // of 1 bit gives 1.
  p.bytes_per_pixel = std::max<std::uint64_t>(1, samples) * std::max<std::uint64_t>(1, (bits + 7) / 8);
  return p;
}

// Dimensions from the header alone, for the formats whose headers are simple to read.
std::optional<Probe> probe(Format f, std::span<const std::uint8_t> b) {
  switch (f) {
    case Format::kPng: {
      if (b.size() < 29) return std::nullopt;
      const int depth = b[24], color = b[25];
      // A palette image (3) counts as four channels, as its entries can expand to colour with
      // alpha. Depths below 8 count as a full byte.
      const int channels = color == 0 ? 1 : color == 2 ? 3 : color == 3 ? 4 : color == 4 ? 2 : 4;
      return Probe{be32(&b[16]), be32(&b[20]), static_cast<std::uint64_t>(channels * (depth == 16 ? 2 : 1))};
    }
    case Format::kGif:
      if (b.size() < 10) return std::nullopt;
      return Probe{le16(&b[6]), le16(&b[8]), 4};
    case Format::kBmp: {
      if (b.size() < 26) return std::nullopt;
      const std::uint32_t dib = le32(&b[14]);
      // The 12-byte header stores 16-bit sides; the branch below reads signed 32-bit ones.
      if (dib == 12) return Probe{le16(&b[18]), le16(&b[20]), 3};
      if (b.size() < 30) return std::nullopt;
      const auto w = static_cast<std::int32_t>(le32(&b[18]));
      const auto h = static_cast<std::int32_t>(le32(&b[22]));
      // A negative height marks rows stored top down, so only the magnitude counts. Taking it in
      // 64 bits keeps -2147483648 representable.
      return Probe{static_cast<std::uint64_t>(std::abs(static_cast<std::int64_t>(w))),
                   static_cast<std::uint64_t>(std::abs(static_cast<std::int64_t>(h))), le16(&b[28]) == 32 ? 4u : 3u};
    }
    case Format::kWebp: {
      if (b.size() < 30) return std::nullopt;
      // VP8X stores each side minus one in 24 bits: 7f 07 00 is 1919, so the side is 1920.
      if (starts_with(b, "VP8X", 12)) return Probe{le24(&b[24]) + 1ull, le24(&b[27]) + 1ull, 4};
      if (starts_with(b, "VP8 ", 12)) return Probe{le16(&b[26]) & 0x3fffu, le16(&b[28]) & 0x3fffu, 4};
      if (starts_with(b, "VP8L", 12) && b.size() >= 25) {
        const std::uint32_t bits = le32(&b[21]);
        return Probe{(bits & 0x3fffu) + 1ull, ((bits >> 14) & 0x3fffu) + 1ull, 4};
      }
      return std::nullopt;
    }
    case Format::kJpeg: {
      std::size_t i = 2;
      // Walks the segments up to the frame header. The bound covers i + 9, the furthest byte read
      // in a step.
      while (i + 9 < b.size()) {
        if (b[i] != 0xff) return std::nullopt;
        const std::uint8_t marker = b[i + 1];
        // Extra 0xff bytes may pad a marker; moving by one reaches the real code.
        if (marker == 0xff) {
          ++i;
          continue;
        }
        // c4, c8 and cc lie inside the range but are no frame headers (c4 holds Huffman tables),
        // so they are stepped over.
        const bool is_sof = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
        if (is_sof) return Probe{be16(&b[i + 7]), be16(&b[i + 5]), std::max<std::uint64_t>(1, b[i + 9])};
        // The stored length includes its own two bytes but not the marker: 16 at i = 2 leads to 2
        // + 2 + 16 = 20.
        i += 2 + be16(&b[i + 2]);
      }
      return std::nullopt;
    }
    case Format::kTiff: return probe_tiff(b);
    case Format::kPnm: return probe_pnm(b);
    default: return std::nullopt;
  }
}

std::unexpected<CodecError> fail(CodecErrorKind kind, std::string text) {
  return std::unexpected(CodecError{kind, std::move(text)});
}

// Returns nothing when the image fits. The product needs 128 bits, since two 32-bit sides times 8
// bytes can approach 2^67. The limit itself still passes: 16384 x 8192 x 4 is exactly 536870912,
// and one more row is refused.
std::optional<CodecError> over_limit(std::uint64_t w, std::uint64_t h, std::uint64_t bpp) {
  const unsigned __int128 need = static_cast<unsigned __int128>(w) * h * bpp;
  if (need <= kDecodeLimitBytes) return std::nullopt;
  return CodecError{CodecErrorKind::kTooLarge, "image of " + std::to_string(w) + " x " + std::to_string(h) + " pixels exceeds the decoding memory limit of " +
         std::to_string(kDecodeLimitBytes) + " bytes"};
}

// Read cursor over bytes it does not own. pos never exceeds bytes.size(), which keeps the
// subtraction in gif_read from wrapping.
struct GifSource {
  std::span<const std::uint8_t> bytes;
  std::size_t pos = 0;
};

// At the end of the data this returns fewer bytes than asked for, which giflib takes as a read
// error.
int gif_read(GifFileType* gif, GifByteType* out, int n) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(std::max(n, 0)), src->bytes.size() - src->pos);
  std::memcpy(out, src->bytes.data() + src->pos, take);
  src->pos += take;
  return static_cast<int>(take);
}

// First frame of a GIF, placed on its logical screen, as BGRA (transparent elsewhere).
// Read record by record so that no frame is allocated before its size is checked.
std::expected<DecodedImage, CodecError> decode_gif(std::span<const std::uint8_t> bytes) {
  auto failed = [](const char* why) {
    return fail(CodecErrorKind::kUndecodable, std::string("failed to decode GIF data: ") + (why ? why : "unknown error"));
  };
  // Declared before closer and so destroyed after it: the GIF handle points to src until it is
  // closed.
  GifSource src{bytes, 0};
  int err = 0;
  GifFileType* gif = DGifOpen(&src, gif_read, &err);
  if (!gif) return failed(GifErrorString(err));
  struct Closer {
    GifFileType* g;
    ~Closer() {
      int e = 0;
      DGifCloseFile(g, &e);
    }
  } closer{gif};
  const int sw = gif->SWidth, sh = gif->SHeight;
  if (auto why = over_limit(static_cast<std::uint64_t>(std::max(sw, 0)), static_cast<std::uint64_t>(std::max(sh, 0)), 4)) {
    return std::unexpected(*why);
  }
  // Filled from a graphic control block ahead of the frame; -1 matches no palette index.
  int transparent = -1;
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif, &type) != GIF_OK) return failed(GifErrorString(gif->Error));
    if (type == TERMINATE_RECORD_TYPE) return failed("no image frame");
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &code, &ext) != GIF_OK) return failed(GifErrorString(gif->Error));
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      // The remaining sub-blocks have to be drained, or the next record type would be read from
      // the middle of this extension.
      while (ext) {
        if (DGifGetExtensionNext(gif, &ext) != GIF_OK) return failed(GifErrorString(gif->Error));
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) != GIF_OK) return failed(GifErrorString(gif->Error));
    const GifImageDesc& d = gif->Image;
    if (d.Width <= 0 || d.Height <= 0) return failed("zero-sized frame");
    // The frame's size is independent of the screen's, and raster is allocated from it, so it gets
    // a check of its own.
    if (auto why = over_limit(static_cast<std::uint64_t>(d.Width), static_cast<std::uint64_t>(d.Height), 4)) {
      return std::unexpected(*why);
    }
    const int cw = sw > 0 ? sw : d.Width, ch = sh > 0 ? sh : d.Height;
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
    if (!map) return failed("no colour map");
    std::vector<GifPixelType> raster(static_cast<std::size_t>(d.Width) * static_cast<std::size_t>(d.Height));
    auto read_row = [&](int y) {
      return DGifGetLine(gif, raster.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(d.Width), d.Width);
    };
    // Interlaced rows arrive in four passes and go straight to their final place. A height of 10
    // is read as 0 8, then 4, then 2 6, then 1 3 5 7 9.
    if (d.Interlace) {
      constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        for (int y = kStart[pass]; y < d.Height; y += kStep[pass]) {
          if (read_row(y) != GIF_OK) return failed(GifErrorString(gif->Error));
        }
      }
    } else {
      for (int y = 0; y < d.Height; ++y) {
        if (read_row(y) != GIF_OK) return failed(GifErrorString(gif->Error));
      }
    }
    cv::Mat out(ch, cw, CV_8UC4, cv::Scalar(0, 0, 0, 0));
    for (int y = 0; y < d.Height; ++y) {
      const int oy = d.Top + y;
      // A frame may reach past the canvas; what lies outside is dropped.
      if (oy < 0 || oy >= ch) continue;
      for (int x = 0; x < d.Width; ++x) {
        const int ox = d.Left + x;
        if (ox < 0 || ox >= cw) continue;
        const int idx = raster[static_cast<std::size_t>(y) * static_cast<std::size_t>(d.Width) + static_cast<std::size_t>(x)];
        // Such pixels keep the clear value of the canvas. The second test also guards the palette
        // lookup that follows.
        if (idx == transparent || idx >= map->ColorCount) continue;
        const GifColorType& c = map->Colors[idx];
        out.at<cv::Vec4b>(oy, ox) = cv::Vec4b(c.Blue, c.Green, c.Red, 255);
      }
    }
    return DecodedImage{out, DecodedLayout::kRgba8};
  }
}

}  // namespace

ImageHeaderInfo probe_image_header(std::span<const std::uint8_t> bytes) {
  ImageHeaderInfo out;
  const Format format = sniff(bytes);
  if (format == Format::kUnknown) return out;
  out.format = format_name(format);
  // A known signature with an unreadable header leaves the format name set and the sizes absent.
  if (auto p = probe(format, bytes)) {
    out.width = p->width;
    out.height = p->height;
    out.bytes_per_pixel = p->bytes_per_pixel;
  }
  return out;
}

std::expected<DecodedImage, CodecError> decode_image(std::span<const std::uint8_t> bytes) {
  static std::once_flag quiet;
  // The log level holds for the whole process; call_once sets it a single time even when first
  // calls run in parallel.
  std::call_once(quiet, [] { cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT); });

  const Format format = sniff(bytes);
  if (format == Format::kGif) return decode_gif(bytes);
  // A missing probe result does not end the decode: unknown data also goes on to OpenCV, which may
  // still recognise it.
  if (auto p = probe(format, bytes)) {
    if (auto why = over_limit(p->width, p->height, p->bytes_per_pixel)) return std::unexpected(*why);
  }
  if (bytes.empty()) return fail(CodecErrorKind::kUnknownFormat, "The image format could not be determined");
  cv::Mat decoded;
  try {
    // The matrix wraps the caller's bytes without copying, hence the const_cast. Its column count
    // is an int, so the size is capped.
    const cv::Mat buffer(1, static_cast<int>(std::min<std::size_t>(bytes.size(), INT32_MAX)), CV_8UC1,
                         const_cast<std::uint8_t*>(bytes.data()));
    // IMREAD_UNCHANGED keeps alpha and sample depth and asks OpenCV to ignore EXIF orientation,
    // which decode_image_upright applies itself.
    decoded = opencv_imdecode(buffer, cv::IMREAD_UNCHANGED);
  } catch (const cv::Exception& e) {
    const auto kind = format == Format::kUnknown ? CodecErrorKind::kUnknownFormat : CodecErrorKind::kUndecodable;
    return fail(kind, std::string("failed to decode ") + format_name(format) + " data: " + e.msg);
  }
  // Besides undecodable data, an OpenCV library that could not be loaded ends here, as
  // opencv_imdecode then answers an empty matrix.
  if (decoded.empty()) {
    if (format == Format::kUnknown) return fail(CodecErrorKind::kUnknownFormat, "The image format could not be determined");
    return fail(CodecErrorKind::kUndecodable, std::string("failed to decode ") + format_name(format) + " data");
  }
  // Measures the real buffer, for data that probe could not read or estimated too low.
  if (auto why = over_limit(static_cast<std::uint64_t>(decoded.cols), static_cast<std::uint64_t>(decoded.rows),
                            decoded.elemSize())) {
    return std::unexpected(*why);
  }
  DecodedImage out{decoded, DecodedLayout::kOther};
  if (decoded.depth() == CV_8U) {
    if (decoded.channels() == 1) out.layout = DecodedLayout::kGrey8;
    if (decoded.channels() == 2) out.layout = DecodedLayout::kGreyAlpha8;
    if (decoded.channels() == 4) {
      // OpenCV expands PNG grey+alpha to four channels; the header tells them apart.
      const bool png_grey_alpha = format == Format::kPng && bytes.size() > 25 && bytes[25] == 4;
      if (png_grey_alpha) {
        cv::Mat ga;
        // Pairs of source and target channel: 0 to 0 (blue equals grey) and 3 to 1 (alpha), so
        // (90, 90, 90, 128) becomes (90, 128).
        const int from_to[] = {0, 0, 3, 1};
        ga.create(decoded.rows, decoded.cols, CV_8UC2);
        cv::mixChannels(&decoded, 1, &ga, 1, from_to, 2);
        out.pixels = ga;
        out.layout = DecodedLayout::kGreyAlpha8;
      } else {
        out.layout = DecodedLayout::kRgba8;
      }
    }
  }
  return out;
}

// The caller must pass enough bytes for the longest signature: PNG needs 8 and WebP 12, and fewer
// give false.
bool image_signature_known(std::span<const std::uint8_t> leading) { return sniff(leading) != Format::kUnknown; }

// The memory limit is not applied here, so the size may belong to an image that decode_image
// refuses.
std::optional<ImageSize> image_header_size(std::span<const std::uint8_t> bytes) {
  auto p = probe(sniff(bytes), bytes);
  if (!p) return std::nullopt;
  return ImageSize{p->width, p->height};
}

}  // namespace tessmark::image_codec
