// The PDF binding over poppler: opening a document, its facts and outline, and drawing
// one page into a PNG. poppler is not safe for concurrent use of one process-wide state,
// so every call into it runs under one lock; no lock is held between calls.
#include <cairo.h>
#include <glib.h>
#include <zlib.h>
#include <poppler.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <expected>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "pdf_projects/pdf_internal.h"
#include "support/text.h"

namespace tessmark::pdf_projects {

class PdfDocument {
 public:
  explicit PdfDocument(PopplerDocument* doc) : doc_(doc) {}
  ~PdfDocument() { g_object_unref(doc_); }
  PopplerDocument* get() const { return doc_; }

 private:
  PopplerDocument* doc_;
};

namespace {

std::mutex& binding_lock() {
  static std::mutex lock;
  return lock;
}

// Deeper outlines are cut here: a damaged file can make an item its own descendant.
constexpr std::uint32_t kMaxOutlineDepth = 64;
// Larger bitmaps are refused as render failures instead of exhausting memory.
constexpr double kMaxPixels = 200.0 * 1000 * 1000;
constexpr double kMaxSide = 32767;

std::string error_name(const GError* error) {
  if (!error || error->domain != POPPLER_ERROR) return "FileError";
  switch (error->code) {
    case POPPLER_ERROR_ENCRYPTED:
      return "PasswordError";
    case POPPLER_ERROR_OPEN_FILE:
      return "FileError";
    default:
      return "FormatError";
  }
}

struct UriDeleter {
  void operator()(gchar* p) const { g_free(p); }
};

std::uint32_t dest_page(PopplerDocument* doc, PopplerDest* dest) {
  if (!dest) return 0;
  int page_num = dest->page_num;
  if (dest->type == POPPLER_DEST_NAMED && dest->named_dest) {
    PopplerDest* named = poppler_document_find_dest(doc, dest->named_dest);
    page_num = named ? named->page_num : 0;
    if (named) poppler_dest_free(named);
  }
  return page_num >= 1 ? static_cast<std::uint32_t>(page_num - 1) : 0;
}

void collect(PopplerDocument* doc, PopplerIndexIter* iter, std::uint32_t level, std::vector<PdfBookmark>& out) {
  do {
    PdfBookmark mark;
    mark.level = level;
    if (PopplerAction* action = poppler_index_iter_get_action(iter)) {
      if (action->any.title && is_valid_utf8(action->any.title)) {
        std::string title = action->any.title;
        while (!title.empty() && title.back() == '\0') title.pop_back();
        mark.title = std::move(title);
      }
      if (action->type == POPPLER_ACTION_GOTO_DEST) mark.page_index = dest_page(doc, action->goto_dest.dest);
      poppler_action_free(action);
    }
    out.push_back(std::move(mark));
    if (level + 1 < kMaxOutlineDepth) {
      if (PopplerIndexIter* child = poppler_index_iter_get_child(iter)) {
        collect(doc, child, level + 1, out);
        poppler_index_iter_free(child);
      }
    }
  } while (poppler_index_iter_next(iter));
}

// The page by its index from 0 (the caller holds the binding lock and unrefs the page).
std::expected<PopplerPage*, std::string> load_page(PopplerDocument* doc, std::uint32_t page_index) {
  const std::string index = std::to_string(page_index);
  if (page_index >= static_cast<std::uint32_t>(std::max(0, poppler_document_get_n_pages(doc))))
    return std::unexpected("获取第 " + index + " 页失败：page index out of range");
  PopplerPage* page = poppler_document_get_page(doc, static_cast<int>(page_index));
  if (!page) return std::unexpected("获取第 " + index + " 页失败：page could not be loaded");
  return page;
}

// One strip of rows, "up"-filtered and deflated on its own (no dictionary from the strip
// before): a raw deflate run that ends on a byte boundary, so strips joined in order are
// one zlib stream; only the last strip ends it.
struct DeflatedStrip {
  std::string bytes;
  uLong adler = 1;     // of the strip's filtered rows, for the stream's trailer
  uLong length = 0;    // filtered bytes
  bool ok = false;
};

void rgb_row(const unsigned char* data, int stride, int width, int r, unsigned char* out) {
  // RGB24 keeps each pixel as one native 32-bit word, red in bits 16-23.
  const auto* pixels = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(r) * stride);
  for (int c = 0; c < width; ++c) {
    out[3 * c] = static_cast<unsigned char>(pixels[c] >> 16);
    out[3 * c + 1] = static_cast<unsigned char>(pixels[c] >> 8);
    out[3 * c + 2] = static_cast<unsigned char>(pixels[c]);
  }
}

void deflate_strip(const unsigned char* data, int stride, int width, int first, int end, bool last, DeflatedStrip& out,
                   unsigned char* bgr) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return;
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 3;
  std::vector<unsigned char> above(row_bytes, 0), current(row_bytes), filtered(row_bytes + 1);
  if (first > 0) rgb_row(data, stride, width, first - 1, above.data());  // the first row's "up" is zeros
  // A third of the rows to start with (a grainy scan deflates to about a quarter, drawn
  // pages to far less); more when needed.
  out.bytes.resize((row_bytes + 1) * static_cast<std::size_t>(end - first) / 3 + 4096);
  z.next_out = reinterpret_cast<Bytef*>(out.bytes.data());
  z.avail_out = static_cast<uInt>(out.bytes.size());
  bool fine = true;
  for (int r = first; r < end && fine; ++r) {
    rgb_row(data, stride, width, r, current.data());
    if (bgr) {
      unsigned char* to = bgr + static_cast<std::size_t>(r) * row_bytes;
      for (std::size_t i = 0; i < row_bytes; i += 3) {
        to[i] = current[i + 2];
        to[i + 1] = current[i + 1];
        to[i + 2] = current[i];
      }
    }
    filtered[0] = 2;  // PNG filter type "up"
    for (std::size_t i = 0; i < row_bytes; ++i) filtered[i + 1] = static_cast<unsigned char>(current[i] - above[i]);
    out.adler = adler32(out.adler, filtered.data(), static_cast<uInt>(filtered.size()));
    out.length += static_cast<uLong>(filtered.size());
    z.next_in = filtered.data();
    z.avail_in = static_cast<uInt>(filtered.size());
    const int flush = r + 1 < end ? Z_NO_FLUSH : last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      if (z.avail_out == 0) {  // full: grow and go on where it stopped
        const std::size_t used = out.bytes.size();
        out.bytes.resize(used * 2);
        z.next_out = reinterpret_cast<Bytef*>(out.bytes.data() + used);
        z.avail_out = static_cast<uInt>(out.bytes.size() - used);
      }
      const int got = deflate(&z, flush);
      if (got == Z_STREAM_ERROR) {
        fine = false;
        break;
      }
      if (flush == Z_FINISH ? got == Z_STREAM_END : z.avail_in == 0 && z.avail_out > 0) break;
    }
    std::swap(above, current);
  }
  out.bytes.erase(out.bytes.size() - z.avail_out);  // what deflate left unwritten
  deflateEnd(&z);
  out.ok = fine;
}

void put_u32(std::string& out, std::uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(b, 4);
}

void put_chunk(std::string& out, const char* type, std::string_view data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  out.append(type, 4);
  out.append(data);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
  // Not called on empty data: zlib answers a null buffer with the initial value instead.
  if (!data.empty()) crc = crc32_z(crc, reinterpret_cast<const Bytef*>(data.data()), data.size());
  put_u32(out, static_cast<std::uint32_t>(crc));
}

}  // namespace

std::expected<void, std::string> pdf_encode_rgb_png(cairo_surface_t* surface, std::string& out,
                                                    std::vector<std::uint8_t>* bgr) {
  const int width = cairo_image_surface_get_width(surface), height = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  if (width <= 0 || height <= 0 || !data) return std::unexpected(std::string("encoder failed: empty image"));
  // Strips of at least 128 rows, at most one per processor and eight in all: a scanned
  // page's deflate is most of its render.
  const unsigned cpus = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  const int strips = std::max(1, std::min(static_cast<int>(cpus), height / 128));
  std::vector<DeflatedStrip> parts(static_cast<std::size_t>(strips));
  if (bgr) bgr->resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  unsigned char* bgr_rows = bgr ? bgr->data() : nullptr;
  {
    std::vector<std::jthread> helpers;
    for (int k = 0; k < strips; ++k) {
      const int first = static_cast<int>(static_cast<long long>(height) * k / strips);
      const int end = static_cast<int>(static_cast<long long>(height) * (k + 1) / strips);
      auto job = [=, &parts] {
        deflate_strip(data, stride, width, first, end, k + 1 == strips, parts[static_cast<std::size_t>(k)], bgr_rows);
      };
      if (k + 1 == strips) {
        job();
        continue;
      }
      try {
        helpers.emplace_back(job);
      } catch (const std::system_error&) {  // no thread to be had: this one does the strip
        job();
      }
    }
  }
  uLong adler = 1;
  std::size_t total = 0;
  for (const DeflatedStrip& part : parts) {
    // A chunk holds at most 2^31 - 1 bytes; no page within the render limits comes near.
    if (!part.ok || part.bytes.size() > 0x7FFFFFFFu) return std::unexpected(std::string("encoder failed"));
    adler = adler32_combine(adler, part.adler, static_cast<z_off_t>(part.length));
    total += part.bytes.size();
  }
  out.clear();
  out.reserve(total + 128);
  out.append("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  put_u32(header, static_cast<std::uint32_t>(width));
  put_u32(header, static_cast<std::uint32_t>(height));
  header.append("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, adaptive filters, no interlace
  put_chunk(out, "IHDR", header);
  put_chunk(out, "IDAT", std::string_view("\x78\x01", 2));  // zlib header: 32 KiB window, fastest level
  for (const DeflatedStrip& part : parts) put_chunk(out, "IDAT", part.bytes);
  std::string trailer;
  put_u32(trailer, static_cast<std::uint32_t>(adler));
  put_chunk(out, "IDAT", trailer);
  put_chunk(out, "IEND", {});
  return {};
}

void PdfDocumentDeleter::operator()(PdfDocument* doc) const {
  std::lock_guard hold(binding_lock());
  delete doc;
}

std::expected<PdfDocumentPtr, std::string> pdf_open_document(const std::string& path) {
  GError* error = nullptr;
  std::unique_ptr<gchar, UriDeleter> uri(g_filename_to_uri(path.c_str(), nullptr, &error));
  if (!uri) {
    std::string text = "FileError: " + std::string(error ? error->message : "invalid path");
    if (error) g_error_free(error);
    return std::unexpected(text);
  }
  PopplerDocument* doc = nullptr;
  {
    std::lock_guard hold(binding_lock());
    doc = poppler_document_new_from_file(uri.get(), nullptr, &error);
  }
  if (!doc) {
    std::string text = error_name(error) + ": " + (error ? utf8_lossy(error->message) : "unknown failure");
    if (error) g_error_free(error);
    return std::unexpected(text);
  }
  return PdfDocumentPtr(new PdfDocument(doc));
}

PdfFacts pdf_document_facts(PdfDocument& doc) {
  std::lock_guard hold(binding_lock());
  PdfFacts facts;
  facts.page_count = std::max(0, poppler_document_get_n_pages(doc.get()));
  if (gchar* title = poppler_document_get_title(doc.get())) {
    std::string trimmed = trim_unicode_white_space(utf8_lossy(title));
    g_free(title);
    if (!trimmed.empty()) facts.title = std::move(trimmed);
  }
  if (PopplerIndexIter* iter = poppler_index_iter_new(doc.get())) {
    facts.has_bookmarks = true;
    poppler_index_iter_free(iter);
  }
  return facts;
}

std::vector<PdfBookmark> pdf_document_bookmarks(PdfDocument& doc) {
  std::lock_guard hold(binding_lock());
  std::vector<PdfBookmark> out;
  if (PopplerIndexIter* iter = poppler_index_iter_new(doc.get())) {
    collect(doc.get(), iter, 0, out);
    poppler_index_iter_free(iter);
  }
  return out;
}

std::expected<std::string, std::string> pdf_page_own_text(PdfDocument& doc, std::uint32_t page_index) {
  std::lock_guard hold(binding_lock());
  auto loaded = load_page(doc.get(), page_index);
  if (!loaded) return std::unexpected(loaded.error());
  PopplerPage* page = *loaded;
  std::string text;
  if (gchar* raw = poppler_page_get_text(page)) {
    text = utf8_lossy(raw);
    g_free(raw);
  }
  g_object_unref(page);
  return text;
}

std::expected<RenderedPng, std::string> pdf_render_page_png(PdfDocument& doc, std::uint32_t page_index, float dpi,
                                                            std::uint32_t max_side, bool keep_pixels) {
  const std::string index = std::to_string(page_index);
  cairo_surface_t* surface = nullptr;
  {
    std::lock_guard hold(binding_lock());
    auto loaded = load_page(doc.get(), page_index);
    if (!loaded) return std::unexpected(loaded.error());
    PopplerPage* page = *loaded;
    double width_pt = 0, height_pt = 0;
    poppler_page_get_size(page, &width_pt, &height_pt);
    float scale = dpi / 72.0f;
    if (const double longer = std::max(width_pt, height_pt); max_side > 0 && longer * scale > max_side)
      scale = static_cast<float>(max_side / longer);
    auto side = [&](double points) {
      double v = std::round(static_cast<double>(static_cast<float>(points) * scale));
      if (std::isnan(v)) return 0.0;
      return std::clamp(v, 1.0, 2147483647.0);
    };
    const double w = side(width_pt), h = side(height_pt);
    if (w < 1 || h < 1 || w > kMaxSide || h > kMaxSide || w * h > kMaxPixels) {
      g_object_unref(page);
      return std::unexpected("渲染第 " + index + " 页失败：bitmap of " + std::to_string(static_cast<long long>(w)) +
                             " x " + std::to_string(static_cast<long long>(h)) + " pixels is too large");
    }
    surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(w), static_cast<int>(h));
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
      std::string cause = cairo_status_to_string(cairo_surface_status(surface));
      cairo_surface_destroy(surface);
      g_object_unref(page);
      return std::unexpected("渲染第 " + index + " 页失败：" + cause);
    }
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_scale(cr, w / width_pt, h / height_pt);
    poppler_page_render(page, cr);
    cairo_status_t drawn = cairo_status(cr);
    cairo_destroy(cr);
    g_object_unref(page);
    if (drawn != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(surface);
      return std::unexpected("渲染第 " + index + " 页失败：" + std::string(cairo_status_to_string(drawn)));
    }
  }
  // The bitmap is ours alone now: encoding it needs no lock, so another page can render meanwhile.
  cairo_surface_flush(surface);
  RenderedPng png;
  png.width = static_cast<std::uint32_t>(cairo_image_surface_get_width(surface));
  png.height = static_cast<std::uint32_t>(cairo_image_surface_get_height(surface));
  const bool keep = keep_pixels && std::uint64_t{png.width} * png.height * 3 <= DrawnPagePixels::kMaxEntryBytes;
  auto written = pdf_encode_rgb_png(surface, png.bytes, keep ? &png.bgr : nullptr);
  cairo_surface_destroy(surface);
  if (!written) return std::unexpected("写入 PNG 失败：" + written.error());
  return png;
}

}  // namespace tessmark::pdf_projects
