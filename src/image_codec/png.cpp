// PNG in and out through libpng: zlib's fastest level and adaptive row filtering, so a
// full-screen still encodes in tens of milliseconds; decoding to RGBA8 under the limit.
#include <png.h>
#include <zlib.h>

#include <bit>
#include <csetjmp>
#include <cstring>

#include "image_codec/image_codec.h"

namespace tessmark::image_codec {

namespace {

// Encodes pixel rows to PNG and decodes PNG to packed RGBA8, both in memory. The two encoders
// check their input, build a table of row pointers and meet in encode_rows, which drives libpng's
// write calls in their required order. There, libpng reports errors through on_error, which stores
// the text in a PngFailure and jumps back to the setjmp point. decode_png_rgba uses libpng's
// simplified API instead, which reports failure by return value and needs no jump.
struct PngFailure {
  std::string text;
};

// libpng requires that an error handler does not return, so the text is saved first and control
// then jumps into encode_rows.
void on_error(png_structp png, png_const_charp message) {
  auto* failure = static_cast<PngFailure*>(png_get_error_ptr(png));
  failure->text = message ? message : "PNG error";
  png_longjmp(png, 1);
}
// Takes the place of libpng's default handler, which would print warnings to stderr.
void on_warning(png_structp, png_const_charp) {}

std::unexpected<CodecError> encode_failed(std::string text) {
  return std::unexpected(CodecError{CodecErrorKind::kUnencodable, "PNG encode: " + std::move(text)});
}

// How rows in memory map to the PNG: its colour type and depth, B and R swapped
// (OpenCV's order), 16-bit samples in host (little-endian) order.
struct RowLayout {
  // The defaults describe packed RGBA8, which is what encode_png_rgba passes on unchanged.
  int color_type = PNG_COLOR_TYPE_RGB_ALPHA;
  int bit_depth = 8;
  bool bgr = false;
  bool swap16 = false;
};

// rows holds pointers only; the pixels behind them must stay alive until this returns.
std::expected<std::string, CodecError> encode_rows(std::uint32_t width, std::uint32_t height, const RowLayout& layout,
                                                   std::vector<png_bytep> rows) {
  PngFailure failure;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, on_error, on_warning);
  if (!png) return encode_failed("out of memory");
  png_infop info = png_create_info_struct(png);
  std::string out;
  // A first guess to save regrowth, not a bound: 1920 x 1080 reserves 1036800 bytes.
  out.reserve(static_cast<std::size_t>(width) * height / 2);
  // An error in a libpng call below resumes here with a nonzero value. The structs are freed and
  // the stored text returned, so partial output is dropped.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return encode_failed(failure.text);
  }
  // The flush callback is empty but present, as a null one would make libpng fall back to its
  // stdio flush, which expects a FILE.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t length) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), length);
      },
      [](png_structp) {});
  png_set_IHDR(png, info, width, height, layout.bit_depth, layout.color_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, Z_BEST_SPEED);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_write_info(png, info);
  // Transforms are set after the header is written and before the rows are, the order libpng
  // expects.
  if (layout.bgr) png_set_bgr(png);
  if (layout.swap16) png_set_swap(png);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace

std::expected<std::string, CodecError> encode_png_rgba(const std::uint8_t* pixels, std::uint32_t width,
                                                       std::uint32_t height) {
  if (width == 0 || height == 0) return encode_failed("empty image");
  std::vector<png_bytep> rows(height);
  // Rows are width * 4 bytes apart with no padding. The size_t cast comes first because 40000 x
  // 30000 x 4 is 4.8e9, past 32 bits.
  for (std::uint32_t y = 0; y < height; ++y) rows[y] = const_cast<png_bytep>(pixels + static_cast<std::size_t>(y) * width * 4);
  return encode_rows(width, height, RowLayout{}, std::move(rows));
}

std::expected<std::string, CodecError> encode_png(const cv::Mat& pixels) {
  if (pixels.empty() || pixels.dims != 2) return encode_failed("empty image");
  if (pixels.depth() != CV_8U && pixels.depth() != CV_16U) return encode_failed("unsupported pixel depth");
  RowLayout layout;
  layout.bit_depth = pixels.depth() == CV_16U ? 16 : 8;
  // PNG stores 16-bit samples big-endian, so only little-endian hosts need the swap.
  layout.swap16 = layout.bit_depth == 16 && std::endian::native == std::endian::little;
  switch (pixels.channels()) {
    case 1: layout.color_type = PNG_COLOR_TYPE_GRAY; break;
    case 2: layout.color_type = PNG_COLOR_TYPE_GRAY_ALPHA; break;
    case 3: layout.color_type = PNG_COLOR_TYPE_RGB; layout.bgr = true; break;
    case 4: layout.color_type = PNG_COLOR_TYPE_RGB_ALPHA; layout.bgr = true; break;
    default: return encode_failed("unsupported channel layout");
  }
  std::vector<png_bytep> rows(static_cast<std::size_t>(pixels.rows));
  // ptr(y) follows the matrix's own row step, so a view into a larger image encodes without a
  // copy.
  for (int y = 0; y < pixels.rows; ++y) rows[static_cast<std::size_t>(y)] = const_cast<png_bytep>(pixels.ptr(y));
  return encode_rows(static_cast<std::uint32_t>(pixels.cols), static_cast<std::uint32_t>(pixels.rows), layout,
                     std::move(rows));
}

std::expected<RgbaImage, CodecError> decode_png_rgba(std::string_view data) {
  auto failed = [](CodecErrorKind kind, std::string text) { return std::unexpected(CodecError{kind, "PNG decode: " + text}); };
  png_image image;
  // The simplified API expects a zeroed struct with its version set before the first call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size()))
    return failed(CodecErrorKind::kUndecodable, image.message);
  // Has libpng convert whatever the file holds, such as palette, grey or 16-bit samples, to four
  // 8-bit channels.
  image.format = PNG_FORMAT_RGBA;
  const std::uint64_t bytes = static_cast<std::uint64_t>(image.width) * image.height * 4;
  // Only the header has been read so far, so a refusal comes before the pixel buffer exists. The
  // message spells the limit out and has to change along with the constant.
  if (bytes > kDecodeLimitBytes) {
    png_image_free(&image);
    return failed(CodecErrorKind::kTooLarge, "image exceeds the 512 MiB decoding limit");
  }
  RgbaImage out{image.width, image.height, std::vector<std::uint8_t>(bytes)};
  // A row stride of 0 means tightly packed rows, matching the width * height * 4 bytes allocated
  // above.
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    std::string text = image.message;
    png_image_free(&image);
    return failed(CodecErrorKind::kUndecodable, text);
  }
  return out;
}

}  // namespace tessmark::image_codec
