// See pdf_fixtures.h.
#include "pdf_fixtures.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "testing/text_render.h"

namespace tessmark::pdf_projects::testing {

// Builds the PDFs the tests read and runs command line tools on them. write_pdf draws a spec's
// pages with cairo, as real text or as a picture of text, and then adds the outline; the other
// helpers pass a finished file to qpdf or pdftotext through the shell. run_tool returns only what
// the command printed, so a command that fails shows up as missing output.
std::string run_tool(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

void write_pdf(const std::string& path, const PdfSpec& spec) {
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), 595, 842);
  if (!spec.title.empty()) cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_TITLE, spec.title.c_str());
  cairo_t* cr = cairo_create(surface);
  for (const PdfPageSpec& page : spec.pages) {
    if (page.scanned) {
      // 200 dpi picture of the lines across the page's top, as a scanner would give it.
      ocr_engine::testing::TextImage image{1600, 120 + 110 * static_cast<int>(page.lines.size()), {}};
      for (std::size_t i = 0; i < page.lines.size(); ++i)
        image.lines.push_back({page.lines[i], 80, 60 + 110.0 * static_cast<double>(i), 56});
      // Drawn from the rendered pixels: a PNG made only to be decoded again cost most of the fixture.
      cairo_surface_t* picture = ocr_engine::testing::render_surface(image);
      cairo_save(cr);
      // Maps 200 dpi pixels to points: the 1600 pixel picture becomes 576 points wide on the 595
      // point page, and the offset of 60 becomes 21.6.
      cairo_scale(cr, 72.0 / 200.0, 72.0 / 200.0);
      cairo_set_source_surface(cr, picture, 60, 60);
      cairo_paint(cr);
      cairo_restore(cr);
      cairo_surface_destroy(picture);
    } else {
      PangoLayout* layout = pango_cairo_create_layout(cr);
      PangoFontDescription* font = pango_font_description_from_string("Noto Sans CJK SC 14");
      pango_layout_set_font_description(layout, font);
      // The layout keeps its own copy of the description, so it can be freed here.
      pango_font_description_free(font);
      cairo_set_source_rgb(cr, 0, 0, 0);
      double y = 72;
      for (const std::string& line : page.lines) {
        pango_layout_set_text(layout, line.c_str(), -1);
        cairo_move_to(cr, 72, y);
        pango_cairo_show_layout(cr, layout);
        y += 28;
      }
      g_object_unref(layout);
    }
    cairo_show_page(cr);
  }
  // Holds the latest entry at each level, so an item at level 1 goes under the last level 0 item
  // before it. Parents must come before their children in the spec.
  std::map<int, int> parent_at_level{{-1, CAIRO_PDF_OUTLINE_ROOT}};
  for (const OutlineItem& item : spec.outline) {
    // Spec pages count from 0, cairo's link targets from 1.
    const std::string link = "page=" + std::to_string(item.page + 1);
    parent_at_level[item.level] = cairo_pdf_surface_add_outline(surface, parent_at_level[item.level - 1],
                                                                item.title.c_str(), link.c_str(),
                                                                static_cast<cairo_pdf_outline_flags_t>(0));
  }
  cairo_destroy(cr);
  // Finishing the surface writes out the rest of the file, so it is complete when the function
  // returns.
  cairo_surface_finish(surface);
  cairo_surface_destroy(surface);
}

bool write_password_pdf(const std::string& source, const std::string& path) {
  const std::string cmd = "qpdf --encrypt secret-user secret-owner 256 -- " + quoted(source) + " " + quoted(path);
  // True only for exit status 0; without qpdf installed this is false.
  return std::system(cmd.c_str()) == 0;
}

std::string pdftotext(const std::string& path) { return run_tool("pdftotext -layout " + quoted(path) + " - 2>/dev/null"); }

}  // namespace tessmark::pdf_projects::testing
