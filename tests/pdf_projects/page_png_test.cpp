// A page image deflated in strips on several threads is still one valid 8-bit RGB PNG that
// libpng (through cairo's reader) reads back to exactly the pixels drawn, at the sizes
// where strips begin and end; zlib itself checks the joined stream's trailer, which libpng
// does not read. The pixels kept beside the file equal the file decoded. Kept pixels are
// handed out once, only for the file's exact bytes, and not for long.
#include <cairo.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image_codec/image_codec.h"
#include "pdf_fixtures.h"
#include "pdf_projects/pdf_internal.h"
#include "support/hash.h"
#include "testing/temp_dir.h"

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
    std::vector<std::uint8_t> bgr;
    ASSERT_TRUE(pdf_encode_rgb_png(surface, png, &bgr).has_value());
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

    // The pixels kept beside the file are what decoding it gives: same order, same rows.
    auto read = image_codec::decode_image(
        std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
    ASSERT_TRUE(read.has_value()) << read.error().text;
    ASSERT_EQ(read->pixels.type(), CV_8UC3);
    ASSERT_EQ(bgr.size(), static_cast<std::size_t>(c.width) * static_cast<std::size_t>(c.height) * 3);
    wrong = 0;
    first_wrong_row = -1;
    for (int y = 0; y < c.height; ++y)
      if (std::memcmp(read->pixels.ptr(y), bgr.data() + static_cast<std::size_t>(y) * c.width * 3,
                      static_cast<std::size_t>(c.width) * 3) != 0 && wrong++ == 0)
        first_wrong_row = y;
    EXPECT_EQ(wrong, 0) << "kept pixels differ first in row " << first_wrong_row;
    cairo_surface_destroy(decoded);
    cairo_surface_destroy(surface);
  }
}

DrawnPixels pixels_of(std::uint8_t value) { return DrawnPixels{2, 1, std::vector<std::uint8_t>(6, value)}; }

TEST(DrawnPagePixels, HandedOutOnceForTheFilesExactBytesWhileFresh) {
  const std::string a = "first page file", b = "other page file", a_changed = "first page filE";
  ASSERT_EQ(a.size(), b.size());
  using Clock = DrawnPagePixels::Clock;
  const Clock::time_point t0 = Clock::now();
  auto drawn = std::make_shared<DrawnPagePixels>();
  drawn->put(sha256_hex(a), a.size(), pixels_of(1), t0);
  EXPECT_FALSE(drawn->take(a_changed, t0)) << "same size, other content";
  EXPECT_FALSE(drawn->take(a + "x", t0)) << "longer";
  EXPECT_FALSE(drawn->take("", t0));
  auto got = drawn->take(a, t0);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bgr, pixels_of(1).bgr);
  EXPECT_FALSE(drawn->take(a, t0)) << "handed out twice";

  // At most two kept: a third drawn page pushes out the oldest.
  const std::string c = "third page file";
  drawn->put(sha256_hex(a), a.size(), pixels_of(1), t0);
  drawn->put(sha256_hex(b), b.size(), pixels_of(2), t0);
  drawn->put(sha256_hex(c), c.size(), pixels_of(3), t0);
  EXPECT_FALSE(drawn->take(a, t0));
  EXPECT_EQ(drawn->take(c, t0)->bgr, pixels_of(3).bgr);
  EXPECT_EQ(drawn->take(b, t0)->bgr, pixels_of(2).bgr);

  // None outlives its time, whether it is asked for or only expired.
  drawn->put(sha256_hex(a), a.size(), pixels_of(1), t0);
  EXPECT_FALSE(drawn->take(a, t0 + DrawnPagePixels::kKeepFor));
  drawn->put(sha256_hex(a), a.size(), pixels_of(1), t0);
  drawn->put(sha256_hex(b), b.size(), pixels_of(2), t0 + DrawnPagePixels::kKeepFor / 2);
  drawn->expire(t0 + DrawnPagePixels::kKeepFor);
  EXPECT_EQ(drawn->size(), 1u);
  EXPECT_EQ(drawn->take(b, t0 + DrawnPagePixels::kKeepFor)->bgr, pixels_of(2).bgr);

  // The timer it is given expires each entry once its time is up.
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timers;
  drawn->set_timer([&](std::chrono::milliseconds delay, std::function<void()> job) { timers.emplace_back(delay, job); });
  drawn->put(sha256_hex(a), a.size(), pixels_of(1), Clock::now() - DrawnPagePixels::kKeepFor);
  ASSERT_EQ(timers.size(), 1u);
  EXPECT_EQ(timers[0].first, DrawnPagePixels::kKeepFor);
  timers[0].second();
  EXPECT_EQ(drawn->size(), 0u);
}

// A page drawn to be kept comes with its pixels, unless they would be too large to hold.
TEST(DrawnPagePixels, ARenderKeepsThePixelsOfPagesUpToTheLimit) {
  tessmark::testing::TempDir dir;
  const std::string path = dir / "page.pdf";
  testing::PdfSpec spec;
  spec.pages = {{{"a line of text"}}};
  testing::write_pdf(path, spec);
  auto doc = pdf_open_document(path);
  ASSERT_TRUE(doc.has_value()) << doc.error();
  for (const float dpi : {300.0f, 600.0f}) {
    SCOPED_TRACE(dpi);
    auto page = pdf_render_page_png(**doc, 0, dpi, 0, true);
    ASSERT_TRUE(page.has_value()) << page.error();
    const std::uint64_t bytes = std::uint64_t{page->width} * page->height * 3;
    EXPECT_EQ(page->bgr.size(), bytes <= DrawnPagePixels::kMaxEntryBytes ? bytes : 0u);
    EXPECT_EQ(dpi < 400.0f, !page->bgr.empty());
  }
  EXPECT_TRUE(pdf_render_page_png(**doc, 0, 300.0f)->bgr.empty()) << "kept without being asked";
}

}  // namespace
}  // namespace tessmark::pdf_projects
