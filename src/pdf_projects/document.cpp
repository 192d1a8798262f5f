// The PDF binding over poppler: opening a document, its facts and outline, and drawing
// one page into a PNG. poppler is not safe for concurrent use of one process-wide state,
// so every call into it runs under one lock; no lock is held between calls.
#include <cairo.h>
#include <glib.h>
#include <poppler.h>

#include <cmath>
#include <mutex>
#include <set>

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

cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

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
                                                            std::uint32_t max_side) {
  std::lock_guard hold(binding_lock());
  const std::string index = std::to_string(page_index);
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
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(w), static_cast<int>(h));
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
  RenderedPng png;
  png.width = static_cast<std::uint32_t>(w);
  png.height = static_cast<std::uint32_t>(h);
  cairo_status_t written = cairo_surface_write_to_png_stream(surface, append_png, &png.bytes);
  cairo_surface_destroy(surface);
  if (written != CAIRO_STATUS_SUCCESS)
    return std::unexpected("写入 PNG 失败：" + std::string(cairo_status_to_string(written)));
  return png;
}

}  // namespace tessmark::pdf_projects
