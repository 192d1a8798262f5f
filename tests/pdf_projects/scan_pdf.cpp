// See scan_pdf.h.
#include "scan_pdf.h"

#include <cairo.h>
#include <jpeglib.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace tessmark::pdf_projects::testing {

namespace {

// The page's picture as 8-bit rows (1 or 3 channels).
std::vector<std::uint8_t> scanned_pixels(const std::vector<std::string>& lines, int width, int height, int dpi,
                                         bool gray, std::uint32_t seed) {
  // RGB24 keeps each pixel in a native-endian 32-bit word with the top byte unused, which is why
  // the rows are later read as uint32_t.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  // PDF points become pixels by this factor, so at 300 dpi one point is about 4.17 pixels and the
  // 11-point text is about 45.8 pixels high.
  const double px = dpi / 72.0;
  // The stamp is painted before the text, so a line that reaches it prints over it. Cairo's y
  // grows downwards, which puts the stamp near the foot of the page, from 700 to 750 of 842
  // points.
  if (!gray) {
    cairo_set_source_rgb(cr, 0.85, 0.15, 0.1);
    cairo_rectangle(cr, 400 * px, 700 * px, 120 * px, 50 * px);
    cairo_fill(cr);
  }
  cairo_set_source_rgb(cr, 0.08, 0.08, 0.08);
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_from_string("Noto Sans CJK SC");
  // An absolute size is in device units, so the text follows dpi and not Pango's own font
  // resolution.
  pango_font_description_set_absolute_size(font, 11.0 * px * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  // The layout keeps its own copy of the description, so it can be freed before the text is drawn.
  pango_font_description_free(font);
  double y = 72 * px;
  for (const std::string& line : lines) {
    pango_layout_set_text(layout, line.c_str(), -1);
    cairo_move_to(cr, 72 * px, y);
    pango_cairo_show_layout(cr, layout);
    y += 17 * px;
  }
  g_object_unref(layout);
  cairo_destroy(cr);
  // Cairo requires a flush before its pixels are read directly, since drawing may still be
  // pending.
  cairo_surface_flush(surface);
  const int channels = gray ? 1 : 3;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * channels);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  // A row can be padded, so rows are stepped by the stride in bytes and not by width * 4.
  const int stride = cairo_image_surface_get_stride(surface);
  // The scanner's grain, in spots of 2 x 2 pixels.
  std::vector<int> grain(static_cast<std::size_t>(width / 2 + 1) * (height / 2 + 1));
  // The grain depends on the seed alone, so the same page gives the same pixels on each run.
  // Unsigned arithmetic wraps by definition, and the sequence relies on that.
  std::uint32_t state = seed * 2654435761u + 1;
  for (int& g : grain) {
    state = state * 1664525u + 1013904223u;
    // The top byte modulo 7, less 3, gives -3 to 3: a byte of 200 leaves 4 and becomes 1.
    g = static_cast<int>((state >> 24) % 7) - 3;
  }
  for (int r = 0; r < height; ++r) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(r) * stride);
    for (int c = 0; c < width; ++c) {
      // The extra column covers odd widths: 2479 pixels need spots 0 to 1239, and 2479 / 2 + 1 is
      // 1240. White paper ends at 246 plus the spot, so between 243 and 249.
      const int spot = grain[static_cast<std::size_t>(r / 2) * (width / 2 + 1) + c / 2];
      std::uint8_t* at = out.data() + (static_cast<std::size_t>(r) * width + c) * channels;
      // A grey page takes only the first of these values, which is enough because its paper and
      // ink colours have equal channels.
      const int rgb[3] = {static_cast<int>((row[c] >> 16) & 0xFF), static_cast<int>((row[c] >> 8) & 0xFF),
                          static_cast<int>(row[c] & 0xFF)};
      // Paper a little darker than white, grain on paper and ink alike.
      for (int k = 0; k < channels; ++k) at[k] = static_cast<std::uint8_t>(std::clamp(rgb[k] * 236 / 255 + 10 + spot, 0, 255));
    }
  }
  cairo_surface_destroy(surface);
  return out;
}

std::string jpeg(const std::vector<std::uint8_t>& pixels, int width, int height, int channels, int quality) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  // The error handler must be in place before jpeg_create_compress, which can already report
  // through it. The standard handler ends the process on a fatal error, so no error return is
  // checked below.
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // A null buffer makes libjpeg allocate the output and enlarge it as needed. The memory then
  // belongs to the caller, hence the std::free below.
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = channels;
  // jpeg_set_defaults picks its settings from the input colour space, so this must be set first.
  info.in_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  // jpeg_write_scanlines advances next_scanline, so the loop needs no counter of its own.
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(pixels.data() + static_cast<std::size_t>(info.next_scanline) * width * channels);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  // The buffer and size are final only after jpeg_finish_compress, and the bytes are copied before
  // the buffer is freed.
  std::string out(reinterpret_cast<const char*>(buffer), size);
  jpeg_destroy_compress(&info);
  std::free(buffer);
  return out;
}

}  // namespace

// Builds the whole PDF in one string, so an object's file offset is simply the string's length
// when the object begins. Objects 1 and 2 are the catalog and page tree; page p then takes 3 + 3p
// for itself, the next number for its drawing commands and the one after for its picture. Page 1,
// counted from 0, has objects 6, 7 and 8.
void write_scan_pdf(const std::string& path, const ScanSpec& spec) {
  // Rounded to whole pixels: 300 dpi gives 2479 x 3508.
  const int width = static_cast<int>(std::lround(595.0 / 72.0 * spec.dpi));
  const int height = static_cast<int>(std::lround(842.0 / 72.0 * spec.dpi));
  const int pages = static_cast<int>(spec.pages.size());
  std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  // Entry 0 stays unused, as object 0 heads the PDF's free list. Two pages need 9 entries, 0 to 8.
  std::vector<std::size_t> offsets(3 + 3 * static_cast<std::size_t>(pages), 0);
  // Must run directly before an object's text is added, or the cross-reference table would point
  // elsewhere.
  auto begin = [&](int id) {
    offsets[static_cast<std::size_t>(id)] = pdf.size();
    pdf += std::to_string(id) + " 0 obj\n";
  };
  begin(1);
  pdf += "<< /Type /Catalog /Pages 2 0 R >>\nendobj\n";
  begin(2);
  pdf += "<< /Type /Pages /Count " + std::to_string(pages) + " /Kids [";
  for (int p = 0; p < pages; ++p) pdf += std::to_string(3 + 3 * p) + " 0 R ";
  pdf += "] >>\nendobj\n";
  for (int p = 0; p < pages; ++p) {
    const int page = 3 + 3 * p, content = page + 1, image = page + 2;
    begin(page);
    pdf += "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /XObject << /Im0 " +
           std::to_string(image) + " 0 R >> >> /Contents " + std::to_string(content) + " 0 R >>\nendobj\n";
    // An image fills a 1 x 1 square in PDF, so this matrix stretches it over the full 595 x 842
    // page.
    const std::string ops = "q 595 0 0 842 0 0 cm /Im0 Do Q\n";
    begin(content);
    pdf += "<< /Length " + std::to_string(ops.size()) + " >>\nstream\n" + ops + "\nendstream\nendobj\n";
    const int channels = spec.gray ? 1 : 3;
    const std::string picture =
        jpeg(scanned_pixels(spec.pages[static_cast<std::size_t>(p)], width, height, spec.dpi, spec.gray,
                            static_cast<std::uint32_t>(p + 1)),
             width, height, channels, spec.quality);
    begin(image);
    pdf += "<< /Type /XObject /Subtype /Image /Width " + std::to_string(width) + " /Height " + std::to_string(height) +
           " /ColorSpace " + (spec.gray ? "/DeviceGray" : "/DeviceRGB") +
           " /BitsPerComponent 8 /Filter /DCTDecode /Length " + std::to_string(picture.size()) + " >>\nstream\n" +
           picture + "\nendstream\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(offsets.size()) + "\n0000000000 65535 f \n";
  for (std::size_t i = 1; i < offsets.size(); ++i) {
    char line[24];
    // Each entry must be exactly 20 bytes, because readers find entries by multiplication. The
    // space before the newline makes up that length.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offsets[i]);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(offsets.size()) + " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) +
         "\n%%EOF\n";
  // Binary mode keeps newlines as written; translating them would shift every offset and damage
  // the pictures.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << pdf;
  // A path that cannot be opened leaves the stream failed and the write does nothing, so this
  // check covers that case too.
  if (!file) throw std::runtime_error("cannot write " + path);
}

}  // namespace tessmark::pdf_projects::testing
