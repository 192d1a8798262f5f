// Text images for OCR tests and benchmarks, rendered with cairo/pango (Noto Sans CJK)
// and encoded as PNG bytes.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

typedef struct _cairo_surface cairo_surface_t;

namespace tessmark::ocr_engine::testing {

struct TextLine {
  std::string text;
  double x = 0, y = 0;      // top-left of the line's layout box, in pixels
  double size_px = 32;      // font size
  std::string font = "Noto Sans CJK SC";
};

struct TextImage {
  int width = 640;
  int height = 200;
  std::vector<TextLine> lines;
  bool dark = false;        // white text on a dark background
  double angle_deg = 0;     // rotation of the whole text block about the image centre
};

std::vector<std::uint8_t> render_png(const TextImage& page);
// The same image as an RGB24 cairo surface, for a caller that draws it on (the caller destroys it).
cairo_surface_t* render_surface(const TextImage& page);
// One line on an image sized to the text plus pad pixels on every side.
std::vector<std::uint8_t> render_line_png(const std::string& text, double size_px, int pad,
                                          const std::string& font = "Noto Sans CJK SC");

}  // namespace tessmark::ocr_engine::testing
