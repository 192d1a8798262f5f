// Private pieces of the project export: the options, the text rules shared by the
// formats, the PDF writer and the builders the export job hands pages to.
#pragma once
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/commands.h"
#include "pdf_projects/pdf_internal.h"
#include "support/atomic_file.h"

namespace tessmark::pdf_projects {

struct ExportOptions {
  std::string format;
  std::string out_path;
  std::string range;
  std::optional<std::vector<std::uint32_t>> custom_pages;
  std::string page_number;
  std::uint32_t page_start = 1;
  std::uint32_t roman_prefix = 0;
  bool bookmarks = false;
  std::optional<std::string> title;
  std::optional<std::string> author;
  std::optional<float> image_dpi;
};

// The options from their JSON object (or the array of the eleven values); the error is the
// decoder's cause, which the command wraps into the shell's argument error.
std::expected<ExportOptions, std::string> export_options_from_json(const Json& value);

}  // namespace tessmark::pdf_projects

namespace tessmark::commands {
template <>
struct Decoder<pdf_projects::ExportOptions> {
  static std::expected<pdf_projects::ExportOptions, std::string> decode(const Json& value) {
    return pdf_projects::export_options_from_json(value);
  }
};
}  // namespace tessmark::commands

namespace tessmark::pdf_projects {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
using Done = std::expected<void, std::string>;
// (current, total) to the front end; a message nobody receives is dropped.
using ProgressSink = std::function<void(std::uint64_t, std::uint64_t)>;

inline constexpr std::string_view kExportCancelled = "导出已取消";
Done check_export_cancelled(const CancelFlag& flag);

// ---- text rules ----

// One scalar from the front of a non-empty `text` and its length in bytes (an invalid byte
// counts as U+FFFD of length 1).
std::pair<char32_t, std::size_t> next_scalar(std::string_view text);

std::string normalize_export_text(std::string_view text);
std::vector<std::string> wrap_export_line(std::string_view line, float max_width);
std::string export_page_label(std::uint32_t position, std::uint32_t roman_prefix, std::uint32_t page_start);
// Pieces at every line feed (empty ones included), each wrapped to `max_width`.
std::vector<std::string> export_lines(std::string_view text, float max_width);

// ---- the export ----

using PageTexts = std::map<std::uint32_t, std::string>;
// Pages whose text is still the recognised one, with its lines' boxes.
using PageLayouts = std::map<std::uint32_t, PdfPageLayout>;

// Zero-based indexes to export: ascending, unique, below `page_count`, each with a text.
std::vector<std::uint32_t> select_export_pages(const std::vector<PdfPageRow>& pages, std::uint32_t page_count,
                                               const std::string& range,
                                               const std::optional<std::vector<std::uint32_t>>& custom_pages);

struct ExportContext {
  const PageTexts& texts;
  const std::vector<std::uint32_t>& pages;
  const ExportOptions& options;
  const std::string& source_path;
  const ProgressSink& progress;
  const CancelFlag& cancel;
  bool english = false;  // the interface language's page headers; Chinese otherwise
  const PageLayouts* layouts = nullptr;
};

Done pdf_export_plain_text(const ExportContext& ctx, bool markdown, const std::vector<PdfBookmark>& outline);
Done pdf_export_text_pdf(const ExportContext& ctx);
// `drawn`: where the pages it renders keep their pixels, so that their images need no decode.
Done pdf_export_image_text_pdf(const ExportContext& ctx, StorageState& state, const std::string& project_id,
                               DrawnPagePixels* drawn = nullptr);

// ---- the PDF writer ----

std::expected<std::string, std::string> find_cjk_font();

struct ExportImage {
  enum class Encoding {
    kRaw,      // rows of pixels; the writer deflates them
    kPngRows,  // PNG IDAT: deflate with per-row predictors
    kJpeg,     // a JPEG file
  };
  std::uint32_t width = 0, height = 0;
  int components = 3;     // 1 gray, 3 RGB
  std::string data;       // the stream's bytes
  Encoding encoding = Encoding::kRaw;
};

class ExportFont;

// One document written as it is made: one embedded font, pages of content operators, page
// images. Each image and page goes to a temporary file beside the target as it is added, so
// memory stays bounded and a full disk stops the export at the page where it happens; the
// font, the page tree and the cross-reference table follow at the end, and only then does
// the file take the target's name. Dropped unfinished, the temporary file goes.
class ExportDocument {
 public:
  ExportDocument(ExportDocument&&) noexcept;
  ~ExportDocument();
  void set_title(std::string title) { title_ = std::move(title); }
  void set_author(std::string author) { author_ = std::move(author); }
  // The text as a hex string of the font's glyphs for Tj; the glyphs are kept for the subset.
  std::string shown(std::string_view utf8);
  // The text's advance at `size_pt`, in points, from the font's glyph widths.
  float text_width(std::string_view utf8, float size_pt) const;
  // The font's ascender and descender (negative below the baseline), in thousandths of the size.
  std::pair<int, int> font_extents() const;
  // Writes the image; gives the resource name the next page draws it by (Do).
  std::expected<std::string, std::string> add_image(ExportImage image);
  // Writes the page with the images added since the page before it.
  Done add_page(float width_pt, float height_pt, std::string content);
  struct Bookmark {
    std::string title;
    std::uint32_t page = 0;  // zero-based output page
  };
  // The font, page tree, outline, information and cross-reference table, then the move into place.
  Done finish(std::vector<Bookmark> bookmarks);

  static constexpr std::string_view kFontName = "F1";

 private:
  friend std::expected<ExportDocument, std::string> open_export_document(const ExportOptions& options);
  ExportDocument(std::unique_ptr<ExportFont> font, AtomicFileWriter out);
  int reserve();
  std::error_code object(int id, const std::string& body);
  // `dict` without its closing ">>"; the length, and the filter when it saves space, are added.
  std::error_code stream(int id, std::string dict, std::string data, bool filtered);
  // "写入 PDF 失败（第 N 页）：…" for the page being written.
  std::string page_write_failure(std::error_code ec) const;

  std::unique_ptr<ExportFont> font_;
  AtomicFileWriter out_;
  std::uint64_t written_ = 0;
  std::vector<std::uint64_t> offsets_{0};  // by object number; 0 is the free head
  int catalog_ = 0, pages_ = 0, info_ = 0, type0_ = 0, cid_font_ = 0, descriptor_ = 0, font_file_ = 0, to_unicode_ = 0;
  std::string title_;
  std::string author_;
  std::size_t images_ = 0;
  std::vector<std::pair<std::string, int>> page_images_;  // (name, object) for the next page
  std::vector<int> page_ids_;
};

// Opens the temporary file beside `options.out_path` and writes the header.
std::expected<ExportDocument, std::string> open_export_document(const ExportOptions& options);
Done finish_export_document(ExportDocument& doc, const ExportContext& ctx);

// The six operators of the page-number stamp, centred on a page `page_width_mm` wide.
std::string page_number_stamp_ops(ExportDocument& doc, std::string_view label, float page_width_mm);
// A number for a content stream: fixed point, no trailing zeros.
std::string pdf_number(double value);

Result<void> register_export_commands(commands::Dispatcher& dispatcher);

}  // namespace tessmark::pdf_projects
