// The text rules every export format shares (normalised texts, estimated line widths,
// page labels) and the plain-text and markdown files.
#include <array>
#include <utility>

#include "pdf_projects/export_internal.h"
#include "support/atomic_file.h"
#include "support/text.h"

namespace tessmark::pdf_projects {

// Decodes UTF-8, wraps and labels text for the exports, and builds the plain-text and markdown
// files. next_scalar is the base: its text must not be empty, and it returns a length of at least
// 1, so a caller stepping by that length gets past a malformed byte, which reads as U+FFFD.
// pdf_export_plain_text collects the output in memory in the order of ctx.pages, checks for
// cancellation before each page and again after the last, and writes the target once.
std::pair<char32_t, std::size_t> next_scalar(std::string_view text) {
  const auto b0 = static_cast<unsigned char>(text[0]);
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
  if (len == 0 || len > text.size()) return {0xFFFD, 1};
  if (len == 1) return {b0, 1};
  // The mask keeps the lead byte's payload bits: for three bytes 0x7F >> 3 is 0x0F, so E4 B8 AD
  // gives 4, then 0x138, then 0x4E2D.
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}

namespace {

std::string trim_end_white_space(std::string_view text) {
  std::size_t keep = 0;
  for (std::size_t at = 0; at < text.size();) {
    auto [cp, len] = next_scalar(text.substr(at));
    at += len;
    // keep ends up after the last scalar that is not white space, so inner spaces stay and a text
    // of white space alone becomes empty.
    if (!is_unicode_white_space(cp)) keep = at;
  }
  return std::string(text.substr(0, keep));
}

}  // namespace

Done check_export_cancelled(const CancelFlag& flag) {
  if (flag && flag->load(std::memory_order_relaxed)) return std::unexpected(std::string(kExportCancelled));
  return {};
}

std::string normalize_export_text(std::string_view text) { return pdf_page_text_convert(text); }

std::vector<std::string> wrap_export_line(std::string_view line, float max_width) {
  std::vector<std::string> lines;
  std::string current;
  float width = 0.0f;
  for (std::size_t at = 0; at < line.size();) {
    auto [cp, len] = next_scalar(line.substr(at));
    const float c = cp <= 0x10FF ? 5.5f : 11.0f;
    // The test for an empty line gives a scalar wider than max_width a line of its own. With a
    // limit of 20, two scalars above U+10FF (11 each) already need two lines.
    if (!current.empty() && width + c > max_width) {
      lines.push_back(std::move(current));
      current.clear();
      width = 0.0f;
    }
    current.append(line.substr(at, len));
    width += c;
    at += len;
  }
  // Pushed even when empty, so a blank source line stays a line.
  lines.push_back(std::move(current));
  return lines;
}

// Line feeds split first, then each part is wrapped; "a\n" gives "a" and an empty line.
std::vector<std::string> export_lines(std::string_view text, float max_width) {
  std::vector<std::string> lines;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    auto wrapped = wrap_export_line(text.substr(start, end == std::string_view::npos ? end : end - start), max_width);
    lines.insert(lines.end(), std::make_move_iterator(wrapped.begin()), std::make_move_iterator(wrapped.end()));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// position counts from 0. With roman_prefix 2 and page_start 1, positions 0, 1 and 2 become i, ii
// and 1.
std::string export_page_label(std::uint32_t position, std::uint32_t roman_prefix, std::uint32_t page_start) {
  if (position < roman_prefix) {
    std::uint64_t n = static_cast<std::uint64_t>(position) + 1;
    if (n >= 4000) return std::to_string(n);
    static constexpr std::array<std::pair<unsigned, std::string_view>, 13> kNumerals{{
        {1000, "m"}, {900, "cm"}, {500, "d"}, {400, "cd"}, {100, "c"}, {90, "xc"}, {50, "l"},
        {40, "xl"}, {10, "x"}, {9, "ix"}, {5, "v"}, {4, "iv"}, {1, "i"}}};
    std::string out;
    for (const auto& [value, letters] : kNumerals) {
      // Works because the values fall and include the subtractive pairs: 14 takes x, then iv.
      for (; n >= value; n -= value) out += letters;
    }
    return out;
  }
  return std::to_string(static_cast<std::uint32_t>(page_start + (position - roman_prefix)));
}

Done pdf_export_plain_text(const ExportContext& ctx, bool markdown, const std::vector<PdfBookmark>& outline) {
  const std::uint64_t total = ctx.pages.size();
  ctx.progress(0, total);
  std::string out;
  for (std::size_t i = 0; i < ctx.pages.size(); ++i) {
    if (auto c = check_export_cancelled(ctx.cancel); !c) return c;
    const std::uint32_t page = ctx.pages[i];
    const std::string label =
        export_page_label(static_cast<std::uint32_t>(i), ctx.options.roman_prefix, ctx.options.page_start);
    if (i > 0) out += "\n\n";
    if (ctx.options.bookmarks) {
      for (const PdfBookmark& entry : outline) {
        if (entry.page_index != page) continue;
        out += markdown ? "# " + entry.title + "\n\n" : "===== " + entry.title + " =====\n\n";
      }
    }
    if (ctx.english) out += markdown ? "## Page " + label + "\n\n" : "----- Page " + label + " -----\n\n";
    else out += markdown ? "## 第 " + label + " 页\n\n" : "----- 第 " + label + " 页 -----\n\n";
    // A page without a stored text still keeps its heading.
    if (auto text = ctx.texts.find(page); text != ctx.texts.end())
      out += trim_end_white_space(normalize_export_text(text->second));
    out += "\n";
    ctx.progress(i + 1, total);
  }
  if (auto c = check_export_cancelled(ctx.cancel); !c) return c;
  // A temporary file moved into place: a failed write never leaves a part behind.
  if (std::error_code ec = atomic_replace_file(ctx.options.out_path, out))
    return std::unexpected("写入导出文件失败：" + ec.message());
  return {};
}

}  // namespace tessmark::pdf_projects
