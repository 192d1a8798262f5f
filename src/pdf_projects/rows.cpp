// Rows of the PDF tables read into records, the project and page loaders, version
// writes, the source snapshot check, ids, and the text helpers the commands share.
#include <algorithm>
#include <array>
#include <cmath>
#include <atomic>
#include <filesystem>
#include <functional>
#include <limits>

#include "pdf_projects/pdf_internal.h"
#include "storage/assets.h"
#include "storage/storage_sql.h"
#include "support/hash.h"
#include "support/text.h"

namespace tessmark::pdf_projects {

namespace {

// Turns rows of the PDF tables into records and supplies the lookups, version writes and text
// helpers that the commands build on. The row readers take columns by position, so they depend on
// the column order of the SELECT texts. Loaders that take a StorageState open their own read
// transaction, while those that take a Connection run inside the caller's. Texts are handled as
// UTF-8 bytes, and replacing works in two steps: find_occurrences gives the offsets that
// replace_occurrences uses. Line boxes are checked when they arrive and again when they are read
// back from a page.
StorageResult<std::uint32_t> get_u32(const Row& row, int index) {
  auto v = row.get_i64(index);
  if (!v) return std::unexpected(v.error());
  if (*v < 0 || *v > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
    return std::unexpected(row.conversion_error(index, "integer out of range for u32: " + std::to_string(*v)));
  return static_cast<std::uint32_t>(*v);
}

// Returns from the enclosing function with the column's error, so a reader stops at its first bad
// column. The do/while (0) makes the macro a single statement that needs its semicolon.
#define TRY_COL(target, expr)                           \
  do {                                                  \
    auto col_ = (expr);                                 \
    if (!col_) return std::unexpected(col_.error());    \
    target = std::move(*col_);                          \
  } while (0)

// The order matches the indexes 0 to 10 in pdf_page_row_from_sql, so a new column has to be added
// in both places. The text ends in a space because callers append their WHERE clause directly.
constexpr const char* kPageColumns =
    "SELECT page.page_pk, page.project_pk, project.id, page.page_index, page.status, page.current_text, "
    "page.char_count, page.prompt_name, page.updated_at_ms, page.verified, page.unknown_json "
    "FROM pdf_pages page JOIN pdf_projects project ON project.project_pk = page.project_pk ";

// Runs `body` in a deferred read transaction on one pooled connection.
template <class F>
auto in_read_transaction(StorageState& state, F&& body) {
  return storage::storage_read_transaction(state, std::forward<F>(body));
}

// Shared by project and version ids and started at 0 with the process, so it tells ids apart just
// in combination with the time.
std::atomic<std::uint64_t> g_id_sequence{0};

}  // namespace

// The indexes follow the SELECT in load_pdf_project.
StorageResult<PdfProjectRow> pdf_project_row_from_sql(const Row& row) {
  PdfProjectRow r;
  TRY_COL(r.project_pk, row.get_i64(0));
  TRY_COL(r.id, row.get_text(1));
  TRY_COL(r.source_path, row.get_text(2));
  TRY_COL(r.source_asset_file_pk, row.get_opt_i64(3));
  TRY_COL(r.page_count, get_u32(row, 4));
  TRY_COL(r.created_at_ms, row.get_i64(5));
  TRY_COL(r.title, row.get_opt_text(6));
  TRY_COL(r.unknown_json, row.get_json(7));
  return r;
}

// Leaves versions empty; pdf_page_load fills them in when they are asked for.
StorageResult<PdfPageRow> pdf_page_row_from_sql(const Row& row) {
  PdfPageRow r;
  TRY_COL(r.page_pk, row.get_i64(0));
  TRY_COL(r.project_pk, row.get_i64(1));
  TRY_COL(r.project_id, row.get_text(2));
  TRY_COL(r.page_index, get_u32(row, 3));
  TRY_COL(r.status, row.get_text(4));
  TRY_COL(r.current_text, row.get_opt_text(5));
  TRY_COL(r.char_count, get_u32(row, 6));
  TRY_COL(r.prompt_name, row.get_opt_text(7));
  TRY_COL(r.updated_at_ms, row.get_i64(8));
  TRY_COL(r.verified, row.get_bool(9));
  TRY_COL(r.unknown_json, row.get_json(10));
  return r;
}

StorageResult<PdfPageVersionRow> pdf_page_version_row_from_sql(const Row& row) {
  PdfPageVersionRow r;
  TRY_COL(r.version_pk, row.get_i64(0));
  TRY_COL(r.id, row.get_text(1));
  TRY_COL(r.ordinal, row.get_i64(2));
  TRY_COL(r.text, row.get_text(3));
  TRY_COL(r.prompt_name, row.get_opt_text(4));
  TRY_COL(r.source, row.get_text(5));
  TRY_COL(r.timestamp_ms, row.get_i64(6));
  TRY_COL(r.unknown_json, row.get_json(7));
  return r;
}

// A missing project is an empty optional here and not an error; callers that need the project turn
// it into not_found themselves.
StorageResult<std::optional<PdfProjectRow>> load_pdf_project(Connection& conn, std::int64_t project_pk) {
  return conn.query_row(
      "SELECT project_pk, id, source_path, source_asset_file_pk, page_count,\n"
      "                    created_at_ms, title, unknown_json\n"
      "             FROM pdf_projects WHERE project_pk = ?1",
      pdf_project_row_from_sql, project_pk);
}

StorageResult<std::int64_t> pdf_project_pk_lookup(Connection& conn, const std::string& id) {
  auto pk = conn.query_row("SELECT project_pk FROM pdf_projects WHERE id = ?1",
                           [](const Row& r) { return r.get_i64(0); }, id);
  if (!pk) return std::unexpected(pk.error());
  if (!*pk) return std::unexpected(StorageError::not_found("PDF 项目", id));
  return **pk;
}

// Looks up the key and reads the row in one read transaction, so both queries see the same state
// of the store. Storage errors are flattened to display text for the commands.
std::expected<PdfProjectRow, std::string> pdf_project_load(StorageState& state, const std::string& id) {
  auto row = in_read_transaction(state, [&](Connection& conn) -> StorageResult<PdfProjectRow> {
    auto pk = pdf_project_pk_lookup(conn, id);
    if (!pk) return std::unexpected(pk.error());
    auto project = load_pdf_project(conn, *pk);
    if (!project) return std::unexpected(project.error());
    if (!*project) return std::unexpected(StorageError::not_found("PDF 项目", id));
    return std::move(**project);
  });
  if (!row) return std::unexpected(row.error().display());
  return std::move(*row);
}

// An unknown project is an error, while a known one without pages gives an empty list. The pages
// come without their versions.
StorageResult<std::vector<PdfPageRow>> pdf_page_rows_load(StorageState& state, const std::string& id) {
  return in_read_transaction(state, [&](Connection& conn) -> StorageResult<std::vector<PdfPageRow>> {
    auto pk = pdf_project_pk_lookup(conn, id);
    if (!pk) return std::unexpected(pk.error());
    return conn.query_all(std::string(kPageColumns) + "WHERE page.project_pk = ?1 ORDER BY page.page_index",
                          pdf_page_row_from_sql, *pk);
  });
}

StorageResult<std::optional<PdfPageRow>> pdf_page_load(Connection& conn, std::int64_t page_pk, bool with_versions) {
  auto page = conn.query_row(std::string(kPageColumns) + "WHERE page.page_pk = ?1", pdf_page_row_from_sql, page_pk);
  // Three cases share this exit: a failed query, a missing page and a caller that didn't ask for
  // versions. In the last one the empty list says nothing about whether the page has versions.
  if (!page || !*page || !with_versions) return page;
  auto versions = conn.query_all(
      "SELECT version_pk, id, ordinal, text, prompt_name, source, timestamp_ms, unknown_json "
      "FROM pdf_page_versions WHERE page_pk = ?1 ORDER BY ordinal",
      pdf_page_version_row_from_sql, page_pk);
  if (!versions) return std::unexpected(versions.error());
  (*page)->versions = std::move(*versions);
  return page;
}

StorageResult<std::optional<PdfPageRow>> pdf_page_read(StorageState& state, std::int64_t page_pk) {
  return in_read_transaction(state, [&](Connection& conn) { return pdf_page_load(conn, page_pk, true); });
}

// An unknown project and a page that has no row both give an empty optional, so the caller can't
// tell them apart; pdf_page_rows_load reports the unknown project as an error.
StorageResult<std::optional<PdfPageRow>> pdf_page_find(StorageState& state, const std::string& project_id,
                                                       std::uint32_t page_index, bool with_versions) {
  return in_read_transaction(state, [&](Connection& conn) -> StorageResult<std::optional<PdfPageRow>> {
    auto pk = conn.query_row(
        "SELECT page.page_pk FROM pdf_pages page JOIN pdf_projects project ON project.project_pk = page.project_pk "
        "WHERE project.id = ?1 AND page.page_index = ?2",
        [](const Row& r) { return r.get_i64(0); }, project_id, static_cast<std::int64_t>(page_index));
    if (!pk) return std::unexpected(pk.error());
    if (!*pk) return std::optional<PdfPageRow>();
    return pdf_page_load(conn, **pk, with_versions);
  });
}

// Takes the ordinal as given, so next_version_ordinal should be asked in the same write
// transaction. It doesn't make the version current; pdf_page_set_current_version does that.
StorageResult<void> pdf_page_version_insert(Connection& conn, std::int64_t page_pk, std::int64_t ordinal,
                                            const PdfPageVersion& v) {
  auto r = conn.execute(
      "INSERT INTO pdf_page_versions\n"
      "         (id, page_pk, ordinal, text, prompt_name, source, timestamp_ms,\n"
      "          unknown_json)\n"
      "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      v.id, page_pk, ordinal, v.text, v.prompt_name, v.source, v.timestamp_ms, v.unknown_json.dump());
  if (!r) return std::unexpected(r.error());
  return {};
}

// json_set changes this one key and leaves the rest of unknown_json alone, such as the line boxes
// stored there. A page_pk that matches no row changes nothing and still counts as success.
StorageResult<void> pdf_page_set_current_version(Connection& conn, std::int64_t page_pk, const std::string& id) {
  auto r = conn.execute(
      "UPDATE pdf_pages SET unknown_json = json_set(unknown_json, '$.current_version_id', ?2)\n"
      "         WHERE page_pk = ?1",
      page_pk, id);
  if (!r) return std::unexpected(r.error());
  return {};
}

// A page without versions gets 0, since MAX is NULL there and becomes -1. With ordinals 0, 1 and 4
// the next is 5: gaps aren't filled, so the order of creation is kept.
StorageResult<std::int64_t> next_version_ordinal(Connection& conn, std::int64_t page_pk) {
  return conn.query_value<std::int64_t>(
      "SELECT COALESCE(MAX(ordinal), -1) + 1\n"
      "                 FROM pdf_page_versions WHERE page_pk = ?1",
      page_pk);
}

// Returns the path of the project's source file once its content matches the stored hash,
// otherwise a text for the user. The cheap tests (reference, presence, path, regular file, stored
// hash) come first, because the last step reads the whole file.
Text pdf_source_asset_check(StorageState& state, const PdfProjectRow& project) {
  if (!project.source_asset_file_pk)
    return std::unexpected(StorageError::integrity("PDF 项目缺少源文件资源引用：project_id=" + project.id).display());
  const std::int64_t pk = *project.source_asset_file_pk;
  struct AssetFacts {
    bool is_present;
    std::optional<std::string> sha256;
  };
  auto facts = in_read_transaction(state, [&](Connection& conn) {
    return conn.query_row("SELECT is_present, sha256 FROM asset_files WHERE asset_file_pk = ?1",
                          [](const Row& r) -> StorageResult<AssetFacts> {
                            auto present = r.get_bool(0);
                            if (!present) return std::unexpected(present.error());
                            auto sha = r.get_opt_text(1);
                            if (!sha) return std::unexpected(sha.error());
                            return AssetFacts{*present, *sha};
                          },
                          pk);
  });
  if (!facts) return std::unexpected(facts.error().display());
  if (!*facts) return std::unexpected(StorageError::not_found("PDF 源文件资源", std::to_string(pk)).display());
  if (!(*facts)->is_present) return std::unexpected(StorageError::not_found("PDF 源文件", project.id).display());
  auto resolved = storage::asset_file_resolve_verified(state, pk);
  if (!resolved) return std::unexpected(resolved.error().display());
  if (!*resolved)
    return std::unexpected(
        StorageError::integrity("PDF 源文件资源缺少可解析路径：asset_file_pk=" + std::to_string(pk)).display());
  const std::string path = **resolved;
  std::error_code ec;
  // The overload with an error code doesn't throw; a path that can't be examined counts as not
  // found.
  if (!std::filesystem::is_regular_file(path, ec)) return std::unexpected(StorageError::not_found("PDF 源文件", path).display());
  if (!(*facts)->sha256)
    return std::unexpected(
        StorageError::integrity("PDF 源文件 occurrence 缺少 sha256：asset_file_pk=" + std::to_string(pk)).display());
  auto digest = sha256_file(path);
  if (!digest) return std::unexpected("读取缓存文件失败（" + path + "）：" + digest.error().detail);
  // A file that is present but whose bytes have changed is refused, so pages aren't rendered from
  // a document other than the one that was opened.
  if (!storage::sha256_text_equal(digest->sha256_hex, *(*facts)->sha256))
    return std::unexpected(StorageError::integrity("PDF 源文件 occurrence 内容已变化：asset_file_pk=" +
                                                   std::to_string(pk) + ", path=" + path)
                               .display());
  return path;
}

// Two ids made in the same millisecond differ by the sequence: 5000-7 is followed by 5000-8.
std::string pdf_version_id(std::int64_t now_ms) {
  return std::to_string(now_ms) + "-" + std::to_string(g_id_sequence.fetch_add(1));
}

std::string pdf_project_id(std::int64_t now_ms) { return "pdf_" + pdf_version_id(now_ms); }

namespace {

// The offsets are found in the old text before anything is replaced, so inserted text isn't
// searched again.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  const auto at = find_occurrences(text, from);
  if (!at.empty()) text = replace_occurrences(text, at, from.size(), to);
}

// Gives the single circled character for 1 to 50 or one ASCII letter, and otherwise the content in
// parentheses. "12" gives 0x2460 + 11 = U+246B, "+5" counts as 5, and "0" or "51" become "(0)" and
// "(51)".
std::string circled(std::string_view content) {
  std::string out;
  std::string_view digits = content;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  const bool all_digits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (all_digits) {
    std::size_t first = digits.find_first_not_of('0');
    std::string_view significant = first == std::string_view::npos ? std::string_view() : digits.substr(first);
    // Leading zeros are already gone, so "007" counts as 7. Two digits at most also keep n from
    // overflowing on long input.
    if (significant.size() <= 2) {
      unsigned n = 0;
      for (char c : significant) n = n * 10 + static_cast<unsigned>(c - '0');
      std::uint32_t cp = 0;
      // Unicode keeps the circled numbers in three separate runs, 1 to 20, 21 to 35 and 36 to 50,
      // so each run has its own base.
      if (n >= 1 && n <= 20) cp = 0x2460 + (n - 1);
      else if (n >= 21 && n <= 35) cp = 0x3251 + (n - 21);
      else if (n >= 36 && n <= 50) cp = 0x32B1 + (n - 36);
      if (cp) {
        append_utf8(out, cp);
        return out;
      }
    }
  }
  if (content.size() == 1 && content[0] >= 'A' && content[0] <= 'Z') {
    append_utf8(out, 0x24B6 + static_cast<std::uint32_t>(content[0] - 'A'));
    return out;
  }
  if (content.size() == 1 && content[0] >= 'a' && content[0] <= 'z') {
    append_utf8(out, 0x24D0 + static_cast<std::uint32_t>(content[0] - 'a'));
    return out;
  }
  return "(" + std::string(content) + ")";
}

}  // namespace

std::string pdf_page_text_convert(std::string_view input) {
  static constexpr std::pair<std::string_view, std::string_view> kMacros[] = {
      {"$\\cdot$", "·"},  {"$\\ldots$", "…"}, {"$\\cdots$", "…"},  {"$\\times$", "×"},
      {"$\\div$", "÷"},   {"$\\pm$", "±"},    {"$\\leq$", "≤"},    {"$\\geq$", "≥"},
      {"$\\neq$", "≠"},   {"$\\approx$", "≈"}, {"$\\infty$", "∞"}, {"$\\degree$", "°"},
  };
  std::string text(input);
  for (const auto& [from, to] : kMacros) replace_all(text, from, to);
  static constexpr std::string_view kOpen = "$\\textcircled{";
  for (;;) {
    // Searches from the start on every pass. The loop ends because a replacement is shorter than
    // the marker it takes the place of.
    std::size_t open = text.find(kOpen);
    if (open == std::string::npos) break;
    std::size_t content_at = open + kOpen.size();
    std::size_t close = text.find('}', content_at);
    // The marker needs its closing brace followed directly by a dollar sign. Otherwise conversion
    // stops and the rest stays as written; without the break the next pass would find the same
    // marker again. The test also makes sure that close + 2 lies within the text or at its end.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != '$') break;
    std::string replacement = circled(std::string_view(text).substr(content_at, close - content_at));
    text = text.substr(0, open) + replacement + text.substr(close + 2);
  }
  return text;
}

// Counts the bytes that aren't UTF-8 continuation bytes (binary 10xxxxxx). A two-byte and a
// three-byte character together take five bytes and count as 2. The text has to be valid UTF-8 for
// this to be the number of characters.
std::uint64_t scalar_count(std::string_view utf8) {
  std::uint64_t n = 0;
  for (unsigned char c : utf8)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The offsets must be ascending and must not overlap, as find_occurrences returns them; otherwise
// offset - start would wrap around. For "abcabc" with offsets 0 and 3, length 1 and "X", the
// result is "XbcXbc".
std::string replace_occurrences(std::string_view text, const std::vector<std::size_t>& at, std::size_t length,
                                std::string_view with) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t offset : at) {
    out.append(text.substr(start, offset - start));
    out.append(with);
    start = offset + length;
  }
  out.append(text.substr(start));
  return out;
}

std::vector<std::size_t> find_occurrences(std::string_view hay, std::string_view needle) {
  std::vector<std::size_t> at;
  // An empty needle would match at the same place without moving on, so the loop below would not
  // end.
  if (needle.empty()) return at;
  const std::boyer_moore_horspool_searcher searcher(needle.begin(), needle.end());
  auto it = hay.begin();
  for (;;) {
    auto found = std::search(it, hay.end(), searcher);
    if (found == hay.end()) break;
    at.push_back(static_cast<std::size_t>(found - hay.begin()));
    // Continues after the whole match, so matches don't overlap: "aa" in "aaaaa" is found at 0 and
    // 2. Offsets count bytes, not characters.
    it = found + static_cast<std::ptrdiff_t>(needle.size());
  }
  return at;
}

// ---- recognised line boxes ----

namespace {

constexpr double kLayoutSideMax = 1e6;
constexpr std::size_t kLayoutLinesMax = 100000;

// Page width and height must be finite, above zero and at most a million.
bool side(const Json& v) { return v.is_number() && std::isfinite(v.get<double>()) && v.get<double>() > 0 && v.get<double>() <= kLayoutSideMax; }

// A line's box [left, top, right, bottom] in pixels, when it is one.
std::optional<std::array<double, 4>> line_box(const Json& line) {
  // Also makes sure that the line has a string "text", which both callers read without a further
  // check once they have a box.
  if (!line.is_object() || !line.contains("text") || !line["text"].is_string() || !line.contains("box")) return std::nullopt;
  const Json& box = line["box"];
  if (!box.is_array() || box.size() != 4) return std::nullopt;
  std::array<double, 4> b{};
  for (std::size_t k = 0; k < 4; ++k) {
    if (!box[k].is_number() || !std::isfinite(box[k].get<double>())) return std::nullopt;
    b[k] = box[k].get<double>();
    if (std::abs(b[k]) > kLayoutSideMax) return std::nullopt;
  }
  // Zero or negative width or height is refused: [10, 20, 110, 40] passes and [10, 20, 10, 40]
  // doesn't. Coordinates may be negative, and the box isn't compared with the page size.
  if (!(b[2] > b[0] && b[3] > b[1])) return std::nullopt;
  return b;
}

}  // namespace

// An absent or null argument means no layout and isn't an error, while one bad line refuses the
// whole argument. The result has no "text" of its own; pdf_page_layout_of requires one, so whoever
// stores the layout has to add the page text it belongs to.
std::expected<std::optional<Json>, std::string> pdf_layout_from_arg(const std::optional<Json>& given) {
  if (!given || given->is_null()) return std::nullopt;
  const Json& arg = *given;
  const std::string bad = "数据格式错误：识别行的位置无效";
  if (!arg.is_object() || !arg.contains("width") || !side(arg["width"]) || !arg.contains("height") ||
      !side(arg["height"]) || !arg.contains("lines") || !arg["lines"].is_array() || arg["lines"].size() > kLayoutLinesMax)
    return std::unexpected(bad);
  Json lines = Json::array();
  for (const Json& line : arg["lines"]) {
    auto box = line_box(line);
    if (!box) return std::unexpected(bad);
    // The line is built anew from the checked values, so other keys sent with it are dropped.
    lines.push_back(Json{{"text", pdf_page_text_convert(line["text"].get<std::string>())},
                         {"box", {(*box)[0], (*box)[1], (*box)[2], (*box)[3]}}});
  }
  return std::optional<Json>(Json{{"width", arg["width"]}, {"height", arg["height"]}, {"lines", std::move(lines)}});
}

// Gives nothing when the page has no text, when no usable layout is stored or when the stored one
// belongs to another text. The caller isn't told which, and no error is raised.
std::optional<PdfPageLayout> pdf_page_layout_of(const PdfPageRow& row) {
  if (!row.current_text || !row.unknown_json.is_object()) return std::nullopt;
  auto it = row.unknown_json.find(kOcrLayoutKey);
  if (it == row.unknown_json.end() || !it->is_object()) return std::nullopt;
  const Json& layout = *it;
  // Edited, replaced or restored to another text since: the boxes no longer hold its lines.
  if (!layout.contains("text") || !layout["text"].is_string() || layout["text"].get<std::string>() != *row.current_text)
    return std::nullopt;
  if (!layout.contains("width") || !side(layout["width"]) || !layout.contains("height") || !side(layout["height"]) ||
      !layout.contains("lines") || !layout["lines"].is_array())
    return std::nullopt;
  PdfPageLayout out{layout["width"].get<float>(), layout["height"].get<float>(), {}};
  for (const Json& line : layout["lines"]) {
    auto box = line_box(line);
    // One unusable line discards the whole layout, so the caller doesn't get a page with lines
    // silently left out.
    if (!box) return std::nullopt;
    // The coordinates are at most a million in size, where a float still has steps of 1/16 pixel.
    out.lines.push_back({line["text"].get<std::string>(), static_cast<float>((*box)[0]), static_cast<float>((*box)[1]),
                         static_cast<float>((*box)[2]), static_cast<float>((*box)[3])});
  }
  if (out.lines.empty()) return std::nullopt;
  return out;
}

}  // namespace tessmark::pdf_projects
