// Encoders for the image fixtures; see image_fixtures.h.
#include "image_fixtures.h"

#include <gif_lib.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>

#include <jpeglib.h>

namespace tessmark::ocr_engine::testing {

namespace {

// Most significant byte first, as PNG requires and an "MM" TIFF block declares, so both builders
// share it: 26 becomes 00 00 00 1A.
void put32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
void put16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// The length field counts the data alone, while the CRC covers type and data together, so the two
// are first joined in body.
void chunk(Bytes& out, const char* type, const Bytes& data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  Bytes body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  out.insert(out.end(), body.begin(), body.end());
  put32(out, static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

Bytes ihdr(std::uint32_t w, std::uint32_t h, int depth, int color) {
  Bytes d;
  put32(d, w);
  put32(d, h);
  d.push_back(static_cast<std::uint8_t>(depth));
  d.push_back(static_cast<std::uint8_t>(color));
  // Deflate compression, the standard filter set and no interlacing, matching the rows encode_png
  // writes.
  d.push_back(0);
  d.push_back(0);
  d.push_back(0);
  return d;
}

const Bytes kPngSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

}  // namespace

Bytes encode_png(int width, int height, int color_type, int bit_depth, const Bytes& samples,
                 const std::optional<Bytes>& exif) {
  const int channels = color_type == 0 ? 1 : color_type == 2 ? 3 : color_type == 4 ? 2 : 4;
  // Whole bytes per sample, so bit_depth has to be 8 or 16: a row of 3 RGB pixels takes 9 or 18
  // bytes. samples must hold height such rows.
  const std::size_t row = static_cast<std::size_t>(width) * channels * (bit_depth / 8);
  Bytes raw;
  for (int y = 0; y < height; ++y) {
    raw.push_back(0);  // filter: none
    raw.insert(raw.end(), samples.begin() + static_cast<std::ptrdiff_t>(y * row),
               samples.begin() + static_cast<std::ptrdiff_t>((y + 1) * row));
  }
  // A worst-case size; compress overwrites packed_len with the size really used, and the resize
  // drops the unused tail.
  uLongf packed_len = compressBound(static_cast<uLong>(raw.size()));
  Bytes packed(packed_len);
  compress(packed.data(), &packed_len, raw.data(), static_cast<uLong>(raw.size()));
  packed.resize(packed_len);
  Bytes out = kPngSignature;
  chunk(out, "IHDR", ihdr(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), bit_depth, color_type));
  if (exif) chunk(out, "eXIf", *exif);
  chunk(out, "IDAT", packed);
  chunk(out, "IEND", {});
  return out;
}

Bytes png_header_only(std::uint32_t width, std::uint32_t height) {
  Bytes out = kPngSignature;
  chunk(out, "IHDR", ihdr(width, height, 8, 2));
  chunk(out, "IDAT", Bytes{0x78, 0x9c, 0x00});
  return out;
}

Bytes exif_orientation_block(std::uint32_t value, int type, bool in_ifd1) {
  Bytes b{'M', 'M', 0, 42};
  put32(b, 8);  // IFD0 offset
  auto entry = [&](Bytes& out, std::uint32_t data_offset) {
    put16(out, 0x0112);
    put16(out, static_cast<std::uint32_t>(type));
    put32(out, type == 2 ? 2 : 1);
    if (type == 3) {
      put16(out, value);
      put16(out, 0);
    } else if (type == 1 || type == 2) {
      // ASCII has count 2, the digit and its NUL. Value 6 is stored as '6', so this form suits 0
      // to 9.
      out.push_back(static_cast<std::uint8_t>(type == 2 ? '0' + value : value));
      out.push_back(0);
      out.push_back(0);
      out.push_back(0);
    } else if (type == 4) {
      put32(out, value);
    } else {
      put32(out, data_offset);  // RATIONAL: stored elsewhere
    }
  };
  if (!in_ifd1) {
    put16(b, 1);
    // Byte 26 follows the directory: 8 header bytes, 2 for the count, 12 for the entry, 4 for the
    // next-IFD link. The fraction value / 1 written there serves a RATIONAL entry.
    entry(b, 26);
    put32(b, 0);  // no next IFD
    put32(b, value);
    put32(b, 1);
  } else {
    // IFD0 with an unrelated tag (ImageWidth), IFD1 with the orientation.
    put16(b, 1);
    put16(b, 0x0100);
    put16(b, 3);
    put32(b, 1);
    put16(b, 3);
    put16(b, 0);
    put32(b, 26);
    put16(b, 1);
    entry(b, 0);
    put32(b, 0);
  }
  return b;
}

namespace {

// giflib hands over its output here piece by piece; UserData is the vector given to EGifOpen.
// Returning len reports the piece as fully written.
int gif_write(GifFileType* gif, const GifByteType* data, int len) {
  auto* out = static_cast<Bytes*>(gif->UserData);
  out->insert(out->end(), data, data + len);
  return len;
}

}  // namespace

Bytes encode_gif(int width, int height, const std::vector<std::uint8_t>& palette_rgb, const std::vector<Bytes>& frames) {
  Bytes out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, gif_write, &err);
  std::vector<GifColorType> colors(256);
  // Six palette bytes fill entries 0 and 1; the rest stay black. An incomplete last triple and
  // colours past 256 are left out.
  for (std::size_t i = 0; i * 3 + 2 < palette_rgb.size() && i < 256; ++i) {
    colors[i] = {palette_rgb[i * 3], palette_rgb[i * 3 + 1], palette_rgb[i * 3 + 2]};
  }
  ColorMapObject* map = GifMakeMapObject(256, colors.data());
  // Graphics control extensions belong to GIF89a, and the version goes out with the screen
  // descriptor, so it is set first.
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, width, height, 8, 0, map);
  for (const Bytes& frame : frames) {
    GraphicsControlBlock gcb{};
    gcb.DelayTime = 10;
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    GifByteType ext[4];
    const std::size_t n = EGifGCBToExtension(&gcb, ext);
    // The extension applies to the image that follows, so it precedes the image descriptor.
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext);
    EGifPutImageDesc(gif, 0, 0, width, height, false, nullptr);
    for (int y = 0; y < height; ++y) {
      EGifPutLine(gif, const_cast<GifPixelType*>(frame.data() + static_cast<std::ptrdiff_t>(y) * width), width);
    }
  }
  EGifCloseFile(gif, &err);
  GifFreeMapObject(map);
  return out;
}

Bytes encode_cmyk_jpeg(int width, int height, std::uint8_t c, std::uint8_t m, std::uint8_t y, std::uint8_t k) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // With a null buffer libjpeg allocates the output itself. buffer and size are final after
  // jpeg_finish_compress, and the caller frees the memory.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_CMYK;
  // The defaults depend on in_color_space, so it is set before; CMYK input is then stored as CMYK.
  jpeg_set_defaults(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  Bytes row(static_cast<std::size_t>(width) * 4);
  for (int x = 0; x < width; ++x) {
    row[x * 4] = c;
    row[x * 4 + 1] = m;
    row[x * 4 + 2] = y;
    row[x * 4 + 3] = k;
  }
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Bytes out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

}  // namespace tessmark::ocr_engine::testing
