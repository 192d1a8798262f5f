// Small encoded images made by the tests: PNG with any colour type and an optional
// eXIf chunk, GIF (one or more frames), CMYK JPEG, and TIFF-structured EXIF blocks.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessmark::ocr_engine::testing {

using Bytes = std::vector<std::uint8_t>;

// PNG colour types: 0 grey, 2 RGB, 4 grey+alpha, 6 RGBA; samples row-major, big-endian
// for 16-bit depth, as the file stores them.
Bytes encode_png(int width, int height, int color_type, int bit_depth, const Bytes& samples,
                 const std::optional<Bytes>& exif = std::nullopt);
// Only writes the signature and header chunk: enough for a decoder to learn the size.
Bytes png_header_only(std::uint32_t width, std::uint32_t height);

// A TIFF block ("MM") whose IFD0 holds the Orientation tag with the given type
// (3 SHORT, 2 ASCII, 5 RATIONAL, 1 BYTE, 4 LONG); in_ifd1 puts it in a second directory.
Bytes exif_orientation_block(std::uint32_t value, int type = 3, bool in_ifd1 = false);

// GIF frames of width x height palette indices; colours as RGB triples.
Bytes encode_gif(int width, int height, const std::vector<std::uint8_t>& palette_rgb,
                 const std::vector<Bytes>& frames);

Bytes encode_cmyk_jpeg(int width, int height, std::uint8_t c, std::uint8_t m, std::uint8_t y, std::uint8_t k);

}  // namespace tessmark::ocr_engine::testing
