// A tall synthetic page and the frames a scrolling viewport over it would show: textured
// background, word-like blocks, an optional sticky header and footer and a blinking caret.
#pragma once
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "scroll_capture/scroll_capture.h"

namespace tessmark::scroll_capture::testing {

// Builds images as tightly packed RGBA rows, four bytes a pixel, so a row can be copied through
// one pointer. The make functions fill a page and its bands; a viewport borrows them by pointer,
// so they must outlive it, and assembles both its frames and the expected stitch from the same
// rows. Bands must be as wide as the page, because their rows are copied at the page's width.
// Callers must keep coordinates inside the image.
struct Rgba {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> px;
  void set(std::uint32_t x, std::uint32_t y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::uint8_t* p = &px[(std::size_t(y) * width + x) * 4];
    p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
  }
  const std::uint8_t* row(std::uint32_t y) const { return &px[std::size_t(y) * width * 4]; }
};

inline Rgba make_page(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  Rgba page{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4, 255)};
  // All randomness comes from this one seeded generator, so the same size and seed give the same
  // page. Adding or reordering a draw changes the pixels that follow.
  std::mt19937 rng(seed);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t v = std::uint8_t(228 + rng() % 20);
      page.set(x, y, v, v, std::uint8_t(v - 6));
    }
  // The bound keeps all 14 rows of a line on the page: at height 60, lines start at 8 and 34.
  for (std::uint32_t line = 8; line + 16 < height; line += 26) {
    std::uint32_t x = 10 + rng() % 30;
    while (x + 20 < width) {
      const std::uint32_t w = 12 + rng() % 70;
      const std::uint8_t ink = std::uint8_t(20 + rng() % 120);
      // Pixels where (xx + y) % 5 is 1 or 2 always take ink; the others stay background on about
      // one draw in three, which makes otherwise equal blocks differ.
      for (std::uint32_t y = line; y < line + 14; ++y)
        for (std::uint32_t xx = x; xx < std::min(width, x + w); ++xx)
          if ((xx + y + rng() % 3) % 5 != 0) page.set(xx, y, ink, std::uint8_t(ink / 2), std::uint8_t(ink + 40));
      x += w + 8 + rng() % 20;
    }
  }
  return page;
}

inline Rgba make_band(std::uint32_t width, std::uint32_t height, std::uint8_t hue) {
  Rgba band{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4, 255)};
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      // Marks run diagonally in 16 by 6 cells: (0, 0) and (32, 6) are marked, (16, 0) is not.
      const bool mark = (x / 16 + y / 6) % 3 == 0;
      band.set(x, y, mark ? 30 : hue, mark ? 40 : std::uint8_t(hue / 2), mark ? 50 : 200);
    }
  return band;
}

struct Viewport {
  const Rgba* page = nullptr;
  const Rgba* header = nullptr;
  const Rgba* footer = nullptr;
  std::uint32_t height = 0;  // whole frame, bands included
  std::uint32_t header_rows() const { return header ? header->height : 0; }
  std::uint32_t footer_rows() const { return footer ? footer->height : 0; }
  // Unsigned, so the bands together must not exceed the frame height or this wraps.
  std::uint32_t content_rows() const { return height - header_rows() - footer_rows(); }
  // The page must be at least as tall as the content. With 2000 page rows and 500 content rows the
  // result is 1500, whose frame ends on row 1999.
  std::uint32_t last_position() const { return page->height - content_rows(); }

  // The frame at scroll position `y` (page row shown first under the header).
  FramePtr frame(std::uint32_t y, bool caret = false, std::uint32_t caret_row = 0, std::uint32_t caret_col = 0) const {
    auto f = std::make_shared<StitchFrame>();
    f->width = page->width;
    f->height = height;
    f->rgba.reserve(std::size_t(f->width) * height * 4);
    auto put = [&](const std::uint8_t* p) { f->rgba.insert(f->rgba.end(), p, p + std::size_t(f->width) * 4); };
    for (std::uint32_t r = 0; r < header_rows(); ++r) put(header->row(r));
    for (std::uint32_t r = 0; r < content_rows(); ++r) put(page->row(y + r));
    for (std::uint32_t r = 0; r < footer_rows(); ++r) put(footer->row(r));
    // The caret's row is a page row, so it scrolls with the content and never paints over a band.
    // At y 100 with 500 content rows, it is drawn for rows 100 to 581.
    if (caret && caret_row >= y && caret_row + 18 < y + content_rows()) {
      for (std::uint32_t r = 0; r < 18; ++r)
        for (std::uint32_t c = 0; c < 2; ++c) {
          std::uint8_t* p = &f->rgba[(std::size_t(header_rows() + caret_row - y + r) * f->width + caret_col + c) * 4];
          p[0] = p[1] = p[2] = 0;
        }
    }
    return f;
  }

  // What a faultless stitch of positions 0..last shows.
  Rgba expected(std::uint32_t last) const {
    Rgba out{page->width, 0, {}};
    auto put = [&](const std::uint8_t* p) {
      out.px.insert(out.px.end(), p, p + std::size_t(out.width) * 4);
      ++out.height;
    };
    for (std::uint32_t r = 0; r < header_rows(); ++r) put(header->row(r));
    // The last position adds its whole screen: last 1500 with 500 content rows gives page rows 0
    // to 1999, with each band appearing once.
    for (std::uint32_t r = 0; r < last + content_rows(); ++r) put(page->row(r));
    for (std::uint32_t r = 0; r < footer_rows(); ++r) put(footer->row(r));
    return out;
  }
};

}  // namespace tessmark::scroll_capture::testing
