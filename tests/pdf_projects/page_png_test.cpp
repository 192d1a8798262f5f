// A page image deflated in strips on several threads is still one valid 8-bit RGB PNG that
// libpng (through cairo's reader) reads back to exactly the pixels drawn, at the sizes
// where strips begin and end; zlib itself checks the joined stream's trailer, which libpng
// does not read.
#include <cairo.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "pdf_projects/pdf_internal.h"

namespace tessmark::pdf_projects {
namespace {

struct PngReader {
  const std::string* bytes;
  std::size_t at = 0;
};

cairo_status_t read_png(void* closure, unsigned char* data, unsigned int length) {
  auto* r = static_cast<PngReader*>(closure);
  if (r->at + length > r->bytes->size()) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(data, r->bytes->data() + r->at, length);
  r->at += length;
  return CAIRO_STATUS_SUCCESS;
}

// The IDAT chunks' data joined: the image's zlib stream.
std::string zlib_stream(const std::string& png) {
  std::string out;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const auto* p = reinterpret_cast<const unsigned char*>(png.data() + at);
    const std::size_t length = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
    if (png.compare(at + 4, 4, "IDAT") == 0) out += png.substr(at + 8, length);
    at += 12 + length;
  }
  return out;
}

std::uint32_t rgb_at(cairo_surface_t* s, int x, int y) {
  const auto* row = cairo_image_surface_get_data(s) + static_cast<std::ptrdiff_t>(y) * cairo_image_surface_get_stride(s);
  return reinterpret_cast<const std::uint32_t*>(row)[x] & 0xFFFFFFu;
}

TEST(PagePng, StripsDecodeToTheSurfacePixelsAtEverySize) {
  struct Case {
    int width, height;
    bool noise;  // scanner-like grain (incompressible) or flat paper with a few marks
  };
  // One row; below one strip; exactly one strip; several uneven strips; a scanned page.
  const Case cases[] = {{1, 1, true}, {9, 1, false}, {5, 127, true}, {7, 128, false},
                        {1001, 1031, true}, {333, 2049, false}, {2480, 3508, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, c.width, c.height);
    unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    std::uint32_t state = 12345u + static_cast<std::uint32_t>(c.width);
    for (int y = 0; y < c.height; ++y) {
      auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
      for (int x = 0; x < c.width; ++x) {
        state = state * 1664525u + 1013904223u;
        row[x] = c.noise ? state >> 8 : ((x + y) % 97 == 0 ? 0x203040u : 0xF0EEE8u);
      }
    }
    cairo_surface_mark_dirty(surface);

    std::string png;
    ASSERT_TRUE(pdf_encode_rgb_png(surface, png).has_value());
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(png[24], 8) << "bit depth";
    EXPECT_EQ(png[25], 2) << "colour type RGB";

    const std::string stream = zlib_stream(png);
    std::string rows((1 + 3 * static_cast<std::size_t>(c.width)) * static_cast<std::size_t>(c.height), '\0');
    uLongf got = rows.size();
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(rows.data()), &got, reinterpret_cast<const Bytef*>(stream.data()),
                         stream.size()),
              Z_OK);
    EXPECT_EQ(got, rows.size());

    PngReader reader{&png};
    cairo_surface_t* decoded = cairo_image_surface_create_from_png_stream(read_png, &reader);
    ASSERT_EQ(cairo_surface_status(decoded), CAIRO_STATUS_SUCCESS) << "libpng refused the file";
    ASSERT_EQ(cairo_image_surface_get_width(decoded), c.width);
    ASSERT_EQ(cairo_image_surface_get_height(decoded), c.height);
    int wrong = 0, first_wrong_row = -1;
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x)
        if (rgb_at(decoded, x, y) != rgb_at(surface, x, y) && wrong++ == 0) first_wrong_row = y;
    EXPECT_EQ(wrong, 0) << "first in row " << first_wrong_row;
    cairo_surface_destroy(decoded);
    cairo_surface_destroy(surface);
  }
}

}  // namespace
}  // namespace tessmark::pdf_projects
