// Rendering of text images; see text_render.h.
#include "testing/text_render.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <cmath>

namespace tessmark::ocr_engine::testing {

namespace {

// Cairo hands over the PNG in pieces, in order; each is appended to the vector that render_png
// passes as closure.
cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(closure);
  out->insert(out->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

// The caller owns the returned surface and must destroy it, as render_png does.
cairo_surface_t* render_surface(const TextImage& page) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, page.width, page.height);
  cairo_t* cr = cairo_create(surface);
  const double bg = page.dark ? 0.12 : 1.0, fg = page.dark ? 0.95 : 0.05;
  cairo_set_source_rgb(cr, bg, bg, bg);
  cairo_paint(cr);
  // Turns the text about the page's centre; the background is already painted, so it still fills
  // the corners. On a 200 by 100 page at 90 degrees, a point at (150, 50) lands at (100, 100).
  cairo_translate(cr, page.width / 2.0, page.height / 2.0);
  cairo_rotate(cr, page.angle_deg * M_PI / 180.0);
  cairo_translate(cr, -page.width / 2.0, -page.height / 2.0);
  cairo_set_source_rgb(cr, fg, fg, fg);
  PangoLayout* layout = pango_cairo_create_layout(cr);
  for (const TextLine& line : page.lines) {
    PangoFontDescription* font = pango_font_description_from_string(line.font.c_str());
    // Overrides any size in the font string; at 1024 Pango units to a pixel, 20 px becomes 20480.
    pango_font_description_set_absolute_size(font, line.size_px * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    pango_layout_set_text(layout, line.text.c_str(), -1);
    cairo_move_to(cr, line.x, line.y);
    pango_cairo_show_layout(cr, layout);
  }
  g_object_unref(layout);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  return surface;
}

std::vector<std::uint8_t> render_png(const TextImage& page) {
  cairo_surface_t* surface = render_surface(page);
  std::vector<std::uint8_t> png;
  cairo_surface_write_to_png_stream(surface, append_png, &png);
  cairo_surface_destroy(surface);
  return png;
}

// Measures the ink on a throwaway surface, since the page's size must be known before drawing.
std::vector<std::uint8_t> render_line_png(const std::string& text, double size_px, int pad, const std::string& font_name) {
  cairo_surface_t* probe = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
  cairo_t* cr = cairo_create(probe);
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_from_string(font_name.c_str());
  pango_font_description_set_absolute_size(font, size_px * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  pango_layout_set_text(layout, text.c_str(), -1);
  PangoRectangle ink{}, logical{};
  pango_layout_get_pixel_extents(layout, &ink, &logical);
  g_object_unref(layout);
  cairo_destroy(cr);
  cairo_surface_destroy(probe);
  TextImage page;
  page.width = ink.width + 2 * pad;
  page.height = ink.height + 2 * pad;
  // Text is placed by the layout's origin, so the ink's offset from it is taken off. With pad 10,
  // ink.y 5 and ink height 12, the line starts at 5, its ink covers 10 to 22 and the page is 32
  // high.
  page.lines.push_back({text, static_cast<double>(pad - ink.x), static_cast<double>(pad - ink.y), size_px, font_name});
  return render_png(page);
}

}  // namespace tessmark::ocr_engine::testing
