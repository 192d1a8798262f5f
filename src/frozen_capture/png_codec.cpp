// PNG in and out through libpng: RGBA8, zlib's fastest level and adaptive row
// filtering, so a full-screen still encodes in tens of milliseconds.
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>

#include "frozen_capture/frozen_capture.h"

namespace tessmark::frozen_capture {

namespace {
// At four bytes a pixel this allows 134,217,728 pixels: 16384 x 8192 fits exactly, and one more
// row is refused.
constexpr std::uint64_t kDecodeLimitBytes = 512ull * 1024 * 1024;

struct PngFailure {
  std::string text;
};

// libpng requires that an error handler does not return. The text is stored first, then the jump
// lands in the setjmp branch of encode_png_rgba.
void on_error(png_structp png, png_const_charp message) {
  auto* failure = static_cast<PngFailure*>(png_get_error_ptr(png));
  failure->text = message ? message : "PNG error";
  png_longjmp(png, 1);
}
// Replaces libpng's default handler, which would print warnings to stderr.
void on_warning(png_structp, png_const_charp) {}
}  // namespace

// Expects tightly packed rows, width * height * 4 bytes in total, top row first.
std::expected<std::string, std::string> encode_png_rgba(const std::uint8_t* pixels, std::uint32_t width,
                                                        std::uint32_t height) {
  if (width == 0 || height == 0) return std::unexpected("PNG encode: empty image");
  PngFailure failure;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, on_error, on_warning);
  if (!png) return std::unexpected("PNG encode: out of memory");
  png_infop info = png_create_info_struct(png);
  std::string out;
  // A starting guess of one eighth of the raw size: 1920 x 1080 reserves 1,036,800 bytes against
  // 8,294,400 raw. The string grows if the image compresses less well.
  out.reserve(static_cast<std::size_t>(width) * height / 2);
  // Declared before setjmp, like out and failure, so that a jump back does not skip its
  // destructor.
  std::vector<png_bytep> rows(height);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return std::unexpected("PNG encode: " + failure.text);
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t length) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), length);
      },
      [](png_structp) {});
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, Z_BEST_SPEED);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_write_info(png, info);
  // Widening y first keeps the offset from wrapping at 32 bits. At width 1920, row 2 starts at
  // byte 15,360.
  for (std::uint32_t y = 0; y < height; ++y) rows[y] = const_cast<png_bytep>(pixels + static_cast<std::size_t>(y) * width * 4);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::expected<RgbaImage, std::string> decode_png_rgba(std::string_view data) {
  png_image image;
  // libpng's simplified API expects a zeroed struct with the version set before the first call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size()))
    return std::unexpected(std::string("PNG decode: ") + image.message);
  // Set between the two calls: the first has read the header, and the second converts whatever the
  // file holds to this format.
  image.format = PNG_FORMAT_RGBA;
  const std::uint64_t bytes = static_cast<std::uint64_t>(image.width) * image.height * 4;
  // Checked from the header's dimensions before the buffer is allocated, so a small file claiming
  // a huge size costs no memory.
  if (bytes > kDecodeLimitBytes) {
    png_image_free(&image);
    return std::unexpected("PNG decode: image exceeds the 512 MiB decoding limit");
  }
  RgbaImage out{image.width, image.height, std::vector<std::uint8_t>(bytes)};
  // A row stride of 0 means packed rows, matching the buffer size above. No background colour is
  // needed since alpha is kept.
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    std::string text = std::string("PNG decode: ") + image.message;
    png_image_free(&image);
    return std::unexpected(text);
  }
  return out;
}

}  // namespace tessmark::frozen_capture
