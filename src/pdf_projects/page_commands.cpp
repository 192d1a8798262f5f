// Page commands: page states, page texts saved through one save routine with versions,
// verified marks, version listing and restore, and text search and replace over pages.
#include <map>
#include <set>

#include "pdf_projects/pdf_internal.h"
#include "storage/storage_sql.h"
#include "support/clock.h"
#include "support/text.h"

namespace tessmark::pdf_projects {

namespace {

using commands::CommandResult;
using commands::Invocation;

// Implements the commands that read, save, mark, restore, search and edit the stored texts of a
// project's pages. Each reads its arguments first and then works in a run_job body, touching
// storage while it holds the guard from storage_begin_write, even for reads. Saving a text writes
// the page row and a new version in one transaction; current_version later finds that version by
// comparing text and prompt name. load_page_text can hand its id out with the text, and save_page
// refuses an edit whose base id is no longer the current one.
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
bool is_blank(std::string_view s) { return trim_unicode_white_space(s).empty(); }
// Counts are kept in 64 bits and compared with this limit before they are stored or returned.
constexpr std::uint64_t kU32Max = 4294967295ULL;

// ---- the page save routine ----

// The version the page's text came from: the marked one while it still matches the
// page, else the newest matching one.
std::optional<std::string> current_version(const PdfPageRow& page) {
  if (!page.current_text) return std::nullopt;
  // The prompt name has to match as well, so two versions with equal text from different prompts
  // are told apart.
  auto matches = [&](const PdfPageVersionRow& v) {
    return v.text == *page.current_text && v.prompt_name == page.prompt_name;
  };
  // The marker is only a hint. If it is missing, is not a string, or names a version whose text or
  // prompt no longer fits the page, the search below decides.
  if (page.unknown_json.is_object()) {
    auto it = page.unknown_json.find("current_version_id");
    if (it != page.unknown_json.end() && it->is_string())
      for (const auto& v : page.versions)
        if (v.id == it->get<std::string>() && matches(v)) return v.id;
  }
  // The list runs from oldest to newest, so walking it backwards finds the newest match first.
  for (auto it = page.versions.rbegin(); it != page.versions.rend(); ++it)
    if (matches(*it)) return it->id;
  return std::nullopt;
}


// Decides what a save keeps. kRecognized clears the verified mark, uses the prompt as given and
// replaces or drops the line boxes. kTextSet keeps the mark, the stored prompt if none is given,
// and the boxes unless new ones come along. kFailed removes the text but keeps the mark, and takes
// no version.
enum class SaveKind { kRecognized, kTextSet, kFailed };

struct PageRecord {
  std::string project_id;
  std::uint32_t page_index = 0;
  // Used only when no version is passed; if both are present, save_page requires them to be equal.
  std::optional<std::string> current_text;
  // None means "keep the stored prompt" except for a recognition, which then stores no prompt.
  std::optional<std::string> prompt_name;
  std::int64_t updated_at_ms = 0;
  // The current version the new text was made from ("" for a page that had none); a save
  // over any other current version is refused. None: saved without that check.
  std::optional<std::string> base_version;
  // The recognised lines' boxes (pdf_layout_from_arg); a recognition saved without them drops
  // the page's old ones.
  std::optional<Json> layout;
};

// The refusal of a save made from a text the page no longer has.
constexpr std::string_view kStaleText = "PDF_PAGE_TEXT_STALE";

// The one path by which recognised, edited and failed pages are saved. It checks the arguments,
// does all its writing in a single transaction, and then reads the row back. The callers take the
// guard from storage_begin_write first and hold it until this returns.
StorageResult<void> save_page(StorageState& state, const PageRecord& page, const std::optional<PdfPageVersion>& version,
                              SaveKind kind) {
  if (is_blank(page.project_id)) return std::unexpected(StorageError::invalid_data("PDF 页面缺少 project_id"));
  if (kind == SaveKind::kFailed && version)
    return std::unexpected(StorageError::invalid_data("失败页面不能追加成功版本"));
  if (version && (is_blank(version->id) || is_blank(version->source)))
    return std::unexpected(StorageError::invalid_data("PDF 版本 id/source 不能为空"));
  // current_version finds a version by comparing its text with the page's, so the two must be
  // stored identical.
  if (version && page.current_text && *page.current_text != version->text)
    return std::unexpected(StorageError::invalid_data("页面 current_text 与追加版本文本不一致"));
  const std::int64_t index = static_cast<std::int64_t>(page.page_index);
  auto page_pk = storage::storage_write_transaction(state, [&](Connection& conn) -> StorageResult<std::int64_t> {
    auto project_pk = pdf_project_pk_lookup(conn, page.project_id);
    if (!project_pk) return std::unexpected(project_pk.error());
    struct Existing {
      std::optional<std::string> prompt_name;
      bool verified;
      std::string unknown_json;
    };
    // Gives no row for a page that was not saved before, which is why each later use of existing
    // tests it first. An error in reading a column is passed on and not treated as a missing row.
    auto existing = conn.query_row(
        "SELECT prompt_name, verified, unknown_json FROM pdf_pages WHERE project_pk = ?1 AND page_index = ?2",
        [](const Row& r) -> StorageResult<Existing> {
          auto prompt = r.get_opt_text(0);
          auto verified = r.get_bool(1);
          auto extra = r.get_text(2);
          if (!prompt) return std::unexpected(prompt.error());
          if (!verified) return std::unexpected(verified.error());
          if (!extra) return std::unexpected(extra.error());
          return Existing{*prompt, *verified, *extra};
        },
        *project_pk, index);
    if (!existing) return std::unexpected(existing.error());
    // The comparison runs inside the write transaction, so no other save can come between it and
    // the update. Example: an edit was made from version A and a new recognition stored version B
    // in the meantime; the current id is B, the base is A, and the save is refused.
    if (page.base_version) {
      auto held_pk = conn.query_row("SELECT page_pk FROM pdf_pages WHERE project_pk = ?1 AND page_index = ?2",
                                    [](const Row& r) { return r.get_i64(0); }, *project_pk, index);
      if (!held_pk) return std::unexpected(held_pk.error());
      std::optional<std::string> current;
      if (*held_pk) {
        auto row = pdf_page_load(conn, **held_pk, true);
        if (!row) return std::unexpected(row.error());
        if (*row) current = current_version(**row);
      }
      // A page with no row, no text or no matching version counts as "". A caller that started
      // from such a page passes "" as its base.
      if (current.value_or("") != *page.base_version)
        return std::unexpected(StorageError::invalid_data(std::string(kStaleText)));
    }
    const bool failed = kind == SaveKind::kFailed;
    std::optional<std::string> text;
    // A version's text takes precedence over current_text, and a failed save stores none, which
    // also sets the character count to 0.
    if (!failed) text = version ? std::optional(version->text) : page.current_text;
    std::optional<std::string> prompt = page.prompt_name;
    if (kind != SaveKind::kRecognized && !prompt && *existing) prompt = (*existing)->prompt_name;
    // The mark vouches for a text someone checked, so a new recognition resets it, while an edit
    // or a failed run leaves it as it was. A page saved for the first time starts unverified.
    const bool verified = kind == SaveKind::kRecognized ? false : (*existing ? (*existing)->verified : false);
    std::string extra = *existing ? (*existing)->unknown_json : std::string("{}");
    // A failed save, or an edit without boxes, skips this block, so the stored JSON goes back
    // unparsed and unchanged.
    if (text && (page.layout || kind == SaveKind::kRecognized)) {
      auto fields = json_parse(extra);
      if (!fields || !fields->is_object()) return std::unexpected(StorageError::invalid_data("PDF 页面 unknown_json 无效"));
      if (page.layout) {
        Json layout = *page.layout;
        // The page's text is stored along with the boxes and replaces any "text" the layout
        // brought, so the boxes stay tied to the text they were saved with.
        layout["text"] = *text;
        (*fields)[kOcrLayoutKey] = std::move(layout);
      } else {
        // The old boxes describe an earlier recognition and would not fit the new lines.
        fields->erase(std::string(kOcrLayoutKey));
      }
      extra = fields->dump();
    }
    // Counts Unicode scalars, not bytes: "中a" is 2, though it takes 4 bytes in UTF-8.
    const std::uint64_t chars = text ? scalar_count(*text) : 0;
    if (chars > kU32Max) return std::unexpected(StorageError::invalid_data("PDF 页面文本长度超出 u32"));
    // One statement covers both a new page and an existing one. An existing row is updated in
    // place, so its page_pk, and with it the link to its versions, stays the same.
    auto upsert = conn.execute(
        "INSERT INTO pdf_pages (project_pk, page_index, status, current_text, char_count, prompt_name, updated_at_ms, "
        "verified, unknown_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
        "ON CONFLICT(project_pk, page_index) DO UPDATE SET status = excluded.status, "
        "current_text = excluded.current_text, char_count = excluded.char_count, prompt_name = excluded.prompt_name, "
        "updated_at_ms = excluded.updated_at_ms, verified = excluded.verified, unknown_json = excluded.unknown_json",
        *project_pk, index, std::string(failed ? "failed" : "done"), text, static_cast<std::int64_t>(chars), prompt,
        page.updated_at_ms, verified, extra);
    if (!upsert) return std::unexpected(upsert.error());
    // Read after the upsert, because a page saved for the first time had no key before it.
    auto pk = conn.query_value<std::int64_t>("SELECT page_pk FROM pdf_pages WHERE project_pk = ?1 AND page_index = ?2",
                                             *project_pk, index);
    if (!pk) return std::unexpected(pk.error());
    if (version) {
      auto ordinal = next_version_ordinal(conn, *pk);
      if (!ordinal) return std::unexpected(ordinal.error());
      PdfPageVersion copy = *version;
      // The version takes on the prompt the page ended up with. If it stayed without one while the
      // page kept its old prompt, current_version would compare the two and find no match.
      if (kind != SaveKind::kRecognized && !copy.prompt_name) copy.prompt_name = prompt;
      if (auto r = pdf_page_version_insert(conn, *pk, *ordinal, copy); !r) return std::unexpected(r.error());
      // Comes after the upsert, which overwrites unknown_json with the copy read at the start;
      // current_version looks for the marker in that same field.
      if (auto r = pdf_page_set_current_version(conn, *pk, copy.id); !r) return std::unexpected(r.error());
    }
    return *pk;
  });
  if (!page_pk) return std::unexpected(page_pk.error());
  // Reads the page again after the transaction, so success is reported only if the row can be
  // loaded.
  auto saved = pdf_page_read(state, *page_pk);
  if (!saved) return std::unexpected(saved.error());
  if (!*saved)
    return std::unexpected(StorageError::not_found("PDF 页面", page.project_id + ":" + std::to_string(page.page_index)));
  return {};
}

// Passes the stale-text code on bare, without the wording display() gives other errors, so that a
// caller can recognise it by comparison. Success becomes a JSON null.
JobResult null_or_display(const StorageResult<void>& r) {
  if (!r && r.error().kind == StorageError::Kind::kInvalidData && r.error().message == kStaleText)
    return std::unexpected(std::string(kStaleText));
  if (!r) return std::unexpected(r.error().display());
  return Json(nullptr);
}

// Stores the result of a recognition. No base version is passed, so it replaces the page's text
// whatever version is current.
CommandResult pdf_save_page_text(Invocation& inv) {
  TRY_ARG(state, inv.state<StorageState>("state"));
  TRY_ARG(project_id, inv.arg<std::string>("projectId"));
  TRY_ARG(page_index, inv.arg<std::uint32_t>("pageIndex"));
  TRY_ARG(text, inv.arg<std::string>("text"));
  TRY_ARG(status, inv.arg<std::string>("status"));
  TRY_ARG(prompt_name, inv.optional_arg<std::string>("promptName"));
  TRY_ARG(layout_arg, inv.optional_arg<Json>("layout"));
  return run_job(inv, "PDF 页面保存", "pdf_save", [&]() -> JobResult {
    const std::int64_t now = unix_now_ms();
    PageRecord page{project_id, page_index, std::nullopt, prompt_name, now, std::nullopt};
    auto layout = pdf_layout_from_arg(layout_arg);
    if (!layout) return std::unexpected(layout.error());
    page.layout = std::move(*layout);
    // Any status other than "done" counts as a failure: the text argument is ignored and no
    // version is added.
    if (status != "done") {
      auto held = storage::storage_begin_write(*state);
      return null_or_display(save_page(*state, page, std::nullopt, SaveKind::kFailed));
    }
    // Converted once and then used for both the page and its version, which keeps them equal as
    // save_page demands.
    page.current_text = pdf_page_text_convert(text);
    PdfPageVersion version{pdf_version_id(now), *page.current_text, "ocr", prompt_name, now, Json::object()};
    auto held = storage::storage_begin_write(*state);
    return null_or_display(save_page(*state, page, version, SaveKind::kRecognized));
  });
}

// Stores an edited text under the source the caller names. The text is saved as it came in,
// without the conversion a recognition goes through, and a base version, if given, guards against
// overwriting a newer text.
CommandResult pdf_set_page_text(Invocation& inv) {
  TRY_ARG(state, inv.state<StorageState>("state"));
  TRY_ARG(project_id, inv.arg<std::string>("projectId"));
  TRY_ARG(page_index, inv.arg<std::uint32_t>("pageIndex"));
  TRY_ARG(text, inv.arg<std::string>("text"));
  TRY_ARG(source, inv.arg<std::string>("source"));
  TRY_ARG(prompt_name, inv.optional_arg<std::string>("promptName"));
  TRY_ARG(base_version, inv.optional_arg<std::string>("baseVersionId"));
  TRY_ARG(layout_arg, inv.optional_arg<Json>("layout"));
  return run_job(inv, "PDF 页面文本更新", "pdf_save", [&]() -> JobResult {
    const std::int64_t now = unix_now_ms();
    PageRecord page{project_id, page_index, text, prompt_name, now, base_version};
    auto layout = pdf_layout_from_arg(layout_arg);
    if (!layout) return std::unexpected(layout.error());
    page.layout = std::move(*layout);
    PdfPageVersion version{pdf_version_id(now), text, source, prompt_name, now, Json::object()};
    // The guard is taken after the layout has been checked, so bad input is turned away without
    // waiting for storage, and it stays held until the save has returned.
    auto held = storage::storage_begin_write(*state);
    return null_or_display(save_page(*state, page, version, SaveKind::kTextSet));
  });
}

CommandResult pdf_set_page_verified(Invocation& inv) {
  TRY_ARG(state, inv.state<StorageState>("state"));
  TRY_ARG(project_id, inv.arg<std::string>("projectId"));
  TRY_ARG(page_index, inv.arg<std::uint32_t>("pageIndex"));
  TRY_ARG(verified, inv.arg<bool>("verified"));
  return run_job(inv, "PDF 页面校验状态更新", "pdf_save", [&]() -> JobResult {
    auto held = storage::storage_begin_write(*state);
    auto done = storage::storage_write_transaction(*state, [&](Connection& conn) -> StorageResult<bool> {
      auto pk = pdf_project_pk_lookup(conn, project_id);
      if (!pk) return std::unexpected(pk.error());
      // Marking a page that has no row creates one with status done, no text and a count of 0. For
      // an existing row only the mark and the time change; text, prompt and versions are left
      // alone.
      auto r = conn.execute(
          "INSERT INTO pdf_pages (project_pk, page_index, status, current_text, char_count, prompt_name, "
          "updated_at_ms, verified, unknown_json) VALUES (?1, ?2, 'done', NULL, 0, NULL, ?3, ?4, '{}') "
          "ON CONFLICT(project_pk, page_index) DO UPDATE SET verified = excluded.verified, "
          "updated_at_ms = excluded.updated_at_ms",
          *pk, static_cast<std::int64_t>(page_index), unix_now_ms(), verified);
      if (!r) return std::unexpected(r.error());
      return true;
    });
    if (!done) return std::unexpected(done.error().display());
    return Json(nullptr);
  });
}

// Returns an object keyed by page index with the state of every stored page. It tells whether a
// page has text but leaves the text out.
CommandResult pdf_get_pages_state(Invocation& inv) {
  TRY_ARG(state, inv.state<StorageState>("state"));
  TRY_ARG(project_id, inv.arg<std::string>("projectId"));
  return run_job(inv, "PDF 页面状态读取", "pdf_open", [&]() -> JobResult {
    StorageResult<std::vector<PdfPageRow>> rows;
    {
      // The guard lives only in this inner block, so storage is free again while the JSON is
      // built. rows is declared outside because the map below points into it.
      auto held = storage::storage_begin_write(*state);
      rows = pdf_page_rows_load(*state, project_id);
    }
    if (!rows) return std::unexpected(rows.error().display());
    std::map<std::string, const PdfPageRow*> by_key;  // keys ordered as texts: 0, 1, 10, 2, ...
    for (const auto& row : *rows) by_key[std::to_string(row.page_index)] = &row;
    Json out = Json::object();
    for (const auto& [key, row] : by_key)
      out[key] = Json{{"status", row->status}, {"char_count", row->char_count}, {"prompt_name", opt(row->prompt_name)},
                      {"updated_at", row->updated_at_ms}, {"verified", row->verified},
                      {"has_text", row->current_text.has_value()}};
    return out;
  });
}

// The page's text converted for reading, alone or with the version it is, so an edit can name
// what it was made from.
CommandResult load_page_text(Invocation& inv, bool with_version) {
  TRY_ARG(state, inv.state<StorageState>("state"));
  TRY_ARG(project_id, inv.arg<std::string>("projectId"));
  TRY_ARG(page_index, inv.arg<std::uint32_t>("pageIndex"));
  return run_job(inv, "PDF 页面文本读取", "pdf_open", [&]() -> JobResult {
    StorageResult<std::optional<PdfPageRow>> page;
    {
      auto held = storage::storage_begin_write(*state);
      // The last argument asks for the versions too; they are requested only when the caller wants
      // the version id, which current_version finds by searching them.
      page = pdf_page_find(*state, project_id, page_index, with_version);
    }
    if (!page) return std::unexpected(page.error().display());
    std::optional<std::string> text;
    // Only the returned copy is converted; the stored text stays as it is. No row and a row
    // without text both give null.
    if (*page && (*page)->current_text) text = pdf_page_text_convert(*(*page)->current_text);
    if (!with_version) return opt(text);
    // The id is worked out from the stored text, not from the converted one, because versions are
    // compared exactly. If it is null, an edit that wants the check passes "" as its base, since
    // an edit with no base is saved without the check.
    return Json{{"text", opt(text)}, {"version_id", opt(*page ? current_version(**page) : std::nullopt)}};
  });
}

CommandResult pdf_load_page_text(Invocation& inv) { return load_page_text(inv, false); }
CommandResult pdf_load_page_text_version(Invocation& inv) { return load_page_text(inv, true); }

// Lists a page's versions, newest first. An unknown page gives an empty array, not an error. If no
// version matches the page's text, current is empty and is_current is false in every entry.
CommandResult pdf_get_page_versions(Invocation& inv) {
  TRY_ARG(state, inv.state<StorageState>("state"));
  TRY_ARG(project_id, inv.arg<std::string>("projectId"));
  TRY_ARG(page_index, inv.arg<std::uint32_t>("pageIndex"));
  return run_job(inv, "PDF 页面版本读取", "pdf_open", [&]() -> JobResult {
    StorageResult<std::optional<PdfPageRow>> page;
    {
      auto held = storage::storage_begin_write(*state);
      page = pdf_page_find(*state, project_id, page_index, true);
    }
    if (!page) return std::unexpected(page.error().display());
    Json out = Json::array();
    if (!*page) return out;
    const auto current = current_version(**page);
    for (auto it = (*page)->versions.rbegin(); it != (*page)->versions.rend(); ++it)
      out.push_back(Json{{"id", it->id}, {"text", it->text}, {"prompt_name", opt(it->prompt_name)},
                         {"source", it->source}, {"timestamp", it->timestamp_ms}, {"is_current", current == it->id}});
    return out;
  });
}

// Puts an older version's text back on the page. It adds no new version, only moves the marker,
// and leaves the verified mark and the stored line boxes untouched.
CommandResult pdf_restore_page_version(Invocation& inv) {
  TRY_ARG(state, inv.state<StorageState>("state"));
  TRY_ARG(project_id, inv.arg<std::string>("projectId"));
  TRY_ARG(page_index, inv.arg<std::uint32_t>("pageIndex"));
  TRY_ARG(version_id, inv.arg<std::string>("versionId"));
  return run_job(inv, "PDF 页面版本恢复", "pdf_save", [&]() -> JobResult {
    auto held = storage::storage_begin_write(*state);
    const std::string page_key = project_id + ":" + std::to_string(page_index);
    auto page_pk = storage::storage_write_transaction(*state, [&](Connection& conn) -> StorageResult<std::int64_t> {
      auto pk = conn.query_row(
          "SELECT page.page_pk FROM pdf_pages page JOIN pdf_projects project ON project.project_pk = page.project_pk "
          "WHERE project.id = ?1 AND page.page_index = ?2",
          [](const Row& r) { return r.get_i64(0); }, project_id, static_cast<std::int64_t>(page_index));
      if (!pk) return std::unexpected(pk.error());
      if (!*pk) return std::unexpected(StorageError::not_found("PDF 页面", page_key));
      struct Version {
        std::string text;
        std::optional<std::string> prompt_name;
      };
      // The page key belongs in this condition: pdf_replace_all gives all pages it changes the
      // same version id, so the id alone would not tell one page's version from another's.
      auto version = conn.query_row(
          "SELECT text, prompt_name FROM pdf_page_versions WHERE page_pk = ?1 AND id = ?2",
          [](const Row& r) -> StorageResult<Version> {
            auto text = r.get_text(0);
            auto prompt = r.get_opt_text(1);
            if (!text) return std::unexpected(text.error());
            if (!prompt) return std::unexpected(prompt.error());
            return Version{*text, *prompt};
          },
          **pk, version_id);
      if (!version) return std::unexpected(version.error());
      if (!*version) return std::unexpected(StorageError::not_found("PDF 页面版本", page_key + ":" + version_id));
      const std::uint64_t chars = scalar_count((*version)->text);
      if (chars > kU32Max) return std::unexpected(StorageError::invalid_data("PDF 页面文本长度超出 u32"));
      // The prompt name is restored with the text, because current_version accepts the version
      // only if both agree with the page.
      auto updated = conn.execute(
          "UPDATE pdf_pages SET current_text = ?2, char_count = ?3, prompt_name = ?4, status = 'done', "
          "updated_at_ms = ?5 WHERE page_pk = ?1",
          **pk, (*version)->text, static_cast<std::int64_t>(chars), (*version)->prompt_name, unix_now_ms());
      if (!updated) return std::unexpected(updated.error());
      if (auto r = pdf_page_set_current_version(conn, **pk, version_id); !r) return std::unexpected(r.error());
      return **pk;
    });
    if (!page_pk) return std::unexpected(page_pk.error().display());
    // As in save_page, the row is loaded again before success is reported.
    auto confirmed = pdf_page_read(*state, *page_pk);
    if (!confirmed) return std::unexpected(confirmed.error().display());
    if (!*confirmed) return std::unexpected(StorageError::not_found("PDF 页面", page_key).display());
    return Json(nullptr);
  });
}

// ---- search and replace ----

StorageResult<std::vector<PdfPageRow>> load_pages_for_search(StorageState& state, const std::string& project_id) {
  auto held = storage::storage_begin_write(state);
  return pdf_page_rows_load(state, project_id);
}

CommandResult pdf_find_all(Invocation& inv) {
  TRY_ARG(project_id, inv.arg<std::string>("projectId"));
  TRY_ARG(query, inv.arg<std::string>("query"));
  // An empty query is answered with no results before a job is started.
  if (query.empty()) return commands::Reply(Json::array());
  return run_job(inv, "PDF 全文搜索", "pdf_open", [&]() -> JobResult {
    auto pages = load_pages_for_search(job_store(inv), project_id);
    if (!pages) return std::unexpected(pages.error().display());
    Json out = Json::array();
    for (const auto& page : *pages) {
      if (!page.current_text) continue;
      // Counts over the whole page text, so a query containing a line feed can match here. Pages
      // without a match are left out of the result.
      const std::size_t count = find_occurrences(*page.current_text, query).size();
      if (count > 0) out.push_back(Json{{"page_index", page.page_index}, {"count", count}});
    }
    return out;
  });
}

// Lines split at each line feed (with one carriage return before it); a text ending in a
// line feed has no empty last line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t end = lf;
    // The comparison with start keeps the look-back inside the current line when that line is
    // empty.
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = lf + 1;
  }
  return lines;
}

// Finds the matching lines of each page, with positions to highlight. Each line is searched by
// itself, so a match cannot run across a line break, unlike in pdf_find_all.
CommandResult pdf_find_with_context(Invocation& inv) {
  TRY_ARG(project_id, inv.arg<std::string>("projectId"));
  TRY_ARG(query, inv.arg<std::string>("query"));
  TRY_ARG(max_lines_arg, inv.optional_arg<std::uint32_t>("maxLines"));
  if (query.empty()) return commands::Reply(Json::array());
  const std::uint32_t max_lines = max_lines_arg.value_or(5);
  return run_job(inv, "PDF 上下文搜索", "pdf_open", [&]() -> JobResult {
    auto pages = load_pages_for_search(job_store(inv), project_id);
    if (!pages) return std::unexpected(pages.error().display());
    // Positions are given in UTF-16 units, in which a character above U+FFFF counts as two, while
    // find_occurrences works with byte offsets.
    const std::uint64_t query_units = utf16_length(query);
    Json out = Json::array();
    for (const auto& page : *pages) {
      if (!page.current_text) continue;
      std::uint64_t total = 0;
      Json lines = Json::array();
      std::uint32_t number = 0;
      for (std::string_view line : split_lines(*page.current_text)) {
        // Numbered from 1 and raised for lines without a match too, so the number is the line's
        // place on the page.
        ++number;
        const auto at = find_occurrences(line, query);
        if (at.empty()) continue;
        total += at.size();
        // The limit applies to the lines returned, not to the count: matches on later lines have
        // already been added to total. With a limit of 0 a page still reports its total.
        if (lines.size() >= max_lines) continue;
        Json ranges = Json::array();
        std::uint64_t units = 0;
        std::size_t counted = 0;
        for (std::size_t offset : at) {
          // Measures only the stretch since the previous match and adds it up. For "中文中文" and the
          // query "文" the byte offsets are 3 and 9: the first stretch is 1 unit and gives [1, 2],
          // the next is 2 units and gives [3, 4].
          units += utf16_length(line.substr(counted, offset - counted));
          counted = offset;
          ranges.push_back(Json::array({units, units + query_units}));
        }
        lines.push_back(Json{{"line_number", number}, {"text", std::string(line)}, {"ranges", std::move(ranges)}});
      }
      if (total > 0)
        out.push_back(Json{{"page_index", page.page_index}, {"total_count", total}, {"lines", std::move(lines)}});
    }
    return out;
  });
}

// Replaces a text on all pages or on the chosen ones, and adds a version to each page it changes.
// The result counts the changed pages and the single replacements.
CommandResult pdf_replace_all(Invocation& inv) {
  TRY_ARG(state, inv.state<StorageState>("state"));
  TRY_ARG(project_id, inv.arg<std::string>("projectId"));
  TRY_ARG(find, inv.arg<std::string>("find"));
  TRY_ARG(replace, inv.arg<std::string>("replace"));
  TRY_ARG(page_indices, inv.optional_arg<std::vector<std::uint32_t>>("pageIndices"));
  return run_job(inv, "PDF 批量替换", "pdf_save", [&]() -> JobResult {
    const std::int64_t now = unix_now_ms();
    auto held = storage::storage_begin_write(*state);
    // All pages changed in one run share this version id and the same time.
    const std::string version_id = pdf_version_id(now);
    if (find.empty())
      return std::unexpected(StorageError::invalid_data("PDF 批量替换的查找文本不能为空").display());
    std::optional<std::set<std::uint32_t>> chosen;
    // No list means all pages, whereas an empty list selects none. The set makes a repeated index
    // harmless.
    if (page_indices) chosen.emplace(page_indices->begin(), page_indices->end());
    struct Counts {
      std::uint64_t pages = 0, replaced = 0;
    };
    // The whole run is a single transaction, so the pages are not changed in separate steps that
    // could end halfway.
    auto counts = storage::storage_write_transaction(*state, [&](Connection& conn) -> StorageResult<Counts> {
      auto project_pk = pdf_project_pk_lookup(conn, project_id);
      if (!project_pk) return std::unexpected(project_pk.error());
      struct Page {
        std::int64_t pk;
        std::int64_t index;
        std::optional<std::string> text, prompt;
      };
      auto pages = conn.query_all(
          "SELECT page_pk, page_index, current_text, prompt_name\n                 FROM pdf_pages\n"
          "                 WHERE project_pk = ?1\n                 ORDER BY page_index",
          [](const Row& r) -> StorageResult<Page> {
            auto pk = r.get_i64(0);
            auto index = r.get_i64(1);
            auto text = r.get_opt_text(2);
            auto prompt = r.get_opt_text(3);
            if (!pk) return std::unexpected(pk.error());
            if (!index) return std::unexpected(index.error());
            // Checked here so that the conversion to 32 bits in the lookup below cannot turn a bad
            // index into another page's number.
            if (*index < 0 || *index > static_cast<std::int64_t>(kU32Max))
              return std::unexpected(r.conversion_error(1, "out of range for u32"));
            if (!text) return std::unexpected(text.error());
            if (!prompt) return std::unexpected(prompt.error());
            return Page{*pk, *index, *text, *prompt};
          },
          *project_pk);
      if (!pages) return std::unexpected(pages.error());
      Counts counts;
      for (const auto& page : *pages) {
        if (chosen && !chosen->contains(static_cast<std::uint32_t>(page.index))) continue;
        if (!page.text) continue;
        // The matches are located before anything is replaced, so inserted text is not searched
        // again: replacing "a" with "aa" in "aba" gives "aabaa".
        const auto at = find_occurrences(*page.text, find);
        // Pages without a match are skipped before any write, so they get no new version and keep
        // their time.
        if (at.empty()) continue;
        if (at.size() > kU32Max) return std::unexpected(StorageError::invalid_data("单页替换次数超出 u32"));
        const std::string next = replace_occurrences(*page.text, at, find.size(), replace);
        const std::uint64_t chars = scalar_count(next);
        if (chars > kU32Max) return std::unexpected(StorageError::invalid_data("PDF 页面文本长度超出 u32"));
        // The verified mark and the prompt name are not in this statement and stay as they are.
        auto updated = conn.execute(
            "UPDATE pdf_pages SET\n                     current_text = ?2,\n                     char_count = ?3,\n"
            "                     status = 'done',\n                     updated_at_ms = ?4\n"
            "                 WHERE page_pk = ?1",
            page.pk, next, static_cast<std::int64_t>(chars), now);
        if (!updated) return std::unexpected(updated.error());
        auto ordinal = next_version_ordinal(conn, page.pk);
        if (!ordinal) return std::unexpected(ordinal.error());
        // Carries the page's stored prompt, so text and prompt both agree with the page and
        // current_version can match it.
        PdfPageVersion version{version_id, next, "replace", page.prompt, now, Json::object()};
        if (auto r = pdf_page_version_insert(conn, page.pk, *ordinal, version); !r) return std::unexpected(r.error());
        if (auto r = pdf_page_set_current_version(conn, page.pk, version_id); !r) return std::unexpected(r.error());
        if (++counts.pages > kU32Max) return std::unexpected(StorageError::invalid_data("PDF 变更页数超出 u32"));
        counts.replaced += at.size();
        if (counts.replaced > kU32Max) return std::unexpected(StorageError::invalid_data("PDF 总替换次数超出 u32"));
      }
      return counts;
    });
    if (!counts) return std::unexpected(counts.error().display());
    return Json{{"pages_changed", counts->pages}, {"total_replaced", counts->replaced}};
  });
}

}  // namespace

// Registers the commands under the names callers use, in table order, and stops at the first one
// that is refused. Those registered before it are not taken back here.
Result<void> register_page_commands(commands::Dispatcher& dispatcher) {
  using commands::register_command;
  const std::pair<const char*, commands::Body> table[] = {
      {"pdf_save_page_text", pdf_save_page_text},
      {"pdf_set_page_text", pdf_set_page_text},
      {"pdf_set_page_verified", pdf_set_page_verified},
      {"pdf_get_pages_state", pdf_get_pages_state},
      {"pdf_load_page_text", pdf_load_page_text},
      {"pdf_load_page_text_version", pdf_load_page_text_version},
      {"pdf_get_page_versions", pdf_get_page_versions},
      {"pdf_restore_page_version", pdf_restore_page_version},
      {"pdf_find_all", pdf_find_all},
      {"pdf_find_with_context", pdf_find_with_context},
      {"pdf_replace_all", pdf_replace_all},
  };
  for (const auto& [name, body] : table)
    if (auto r = register_command(dispatcher, name, body); !r) return r;
  return {};
}

}  // namespace tessmark::pdf_projects
