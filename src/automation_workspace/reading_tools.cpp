// The reading tools: list_records pages through one workspace, read_record_text hands out a
// saved text in versioned pages. Both read in one transaction and write nothing.
#include <cmath>

#include "automation_workspace/workspace_internal.h"
#include "privacy_management/privacy_management.h"
#include "records/records.h"
#include "support/hash.h"
#include "support/text.h"

namespace tessmark::automation_workspace {

using storage::Connection;
using storage::RecordKind;
using storage::StorageResult;

namespace {

// Builds the SQL and the JSON answers for two read-only tools that give an AI client access to
// saved records. A listing call checks its arguments, clamps the page size, then reads the count,
// the page and each record's extra fields within one read transaction. A text call checks
// arguments and grants before it opens the store, swaps a private record's text for its redacted
// form, and slices the result by Unicode scalar values. The hash of the whole text serves as the
// version, which ties later pages to the first. In both paths the access scope is turned into a
// SQL predicate whose bound values must stay in placeholder order.
struct KindListing {
  std::string_view text_expr, time_column, order;
};

// Each order ends in the table's primary key, so records with the same time still have one fixed
// order and pages neither repeat nor skip them. The columns are written bare and parted by exactly
// ", " because order_of splits on that and adds the alias itself.
KindListing listing_of(RecordKind kind) {
  switch (kind) {
    case RecordKind::kOcr: return {"r.result", "timestamp_ms", "timestamp_ms DESC, sort_key DESC, record_pk DESC"};
    case RecordKind::kPaste:
      return {"coalesce(r.text_content, r.filename)", "modified_at_ms", "modified_at_ms DESC, item_pk DESC"};
    case RecordKind::kPathRef: return {"r.filename", "created_at_ms", "created_at_ms DESC, path_ref_pk DESC"};
  }
  return {};
}

// The listing order over alias `r`; `prefix` "+" keeps SQLite from taking an index for it.
std::string order_of(std::string_view order, std::string_view prefix = "") {
  // For "modified_at_ms DESC, item_pk DESC" the first comma is at 19, so the next column starts at
  // 21 and the result is "r.modified_at_ms DESC, r.item_pk DESC". With the "+" prefix each column
  // becomes "+r.modified_at_ms" and so on.
  std::string out;
  std::size_t start = 0;
  while (start < order.size()) {
    const std::size_t comma = order.find(", ", start);
    out += (out.empty() ? "" : ", ") + std::string(prefix) + "r." +
           std::string(order.substr(start, comma == std::string_view::npos ? order.npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 2;
  }
  return out;
}

// A kind outside the enum gives 0, which run_list_records refuses as an invalid page, as it does a
// limit configured as 0.
std::uint32_t configured_limit(const RecordQueryLimits& limits, RecordKind kind) {
  switch (kind) {
    case RecordKind::kOcr: return limits.images;
    case RecordKind::kPaste: return limits.paste;
    case RecordKind::kPathRef: return limits.references;
  }
  return 0;
}

// A private record's text with its private ranges concealed, or none when the privacy
// subsystem cannot give a concealed form (then the record stays hidden).
StorageResult<std::optional<std::string>> redacted_text_for_tools(Connection& conn, RecordKind kind,
                                                                  const std::string& id) {
  // Three outcomes stay apart: a storage error is passed on, an empty optional means there is no
  // concealed form, and an empty string is a valid redacted text. Callers must not fall back to
  // the raw text on the second.
  auto segments = privacy_management::privacy_redacted_record_text(conn, kind, id);
  if (!segments) return std::unexpected(segments.error());
  if (!*segments) return std::optional<std::string>{};
  std::string text;
  for (const auto& segment : **segments) text += segment.text;
  return std::optional<std::string>(std::move(text));
}

// Private records pass only where the filter shows them redacted and the text grant allows.
bool private_records_shown(const AiAccess& scope, RecordKind kind) {
  // Path references are ruled out whatever the filter says, so their private records stay hidden.
  return scope.record_filter.private_records == PrivateRecordsMode::kRedact && kind != RecordKind::kPathRef &&
         kind_granted(scope.permissions, kind) && content_granted(scope.permissions.read_text, kind);
}

// A kind without a grant yields "0", which matches no row and adds no values. The last argument is
// inverted: when private records may be shown they must not be excluded here, and
// run_read_record_text then has to redact them itself.
std::string tool_record_filter_sql(const AiAccess& scope, RecordKind kind, storage::SqlValues& values) {
  if (!kind_granted(scope.permissions, kind)) return "0";
  return workspace_filter_sql(scope, kind, values, !private_records_shown(scope, kind));
}

// Runs a query that gives one integer and reads any value but 0 as true; a failed query is passed
// on and not taken for false.
template <class... A>
StorageResult<bool> query_flag(Connection& conn, const std::string& sql, const A&... args) {
  auto v = conn.query_value<std::int64_t>(sql, args...);
  if (!v) return std::unexpected(v.error());
  return *v != 0;
}

// Adds the optional fields to an entry that must already hold its "id". It runs several queries
// per record, so its cost grows with the page size; the first failure ends it and fails the whole
// page.
StorageResult<void> listing_extras(Connection& conn, const AiAccess& scope, RecordKind kind, Json& entry) {
  const std::string id = entry["id"];
  const auto& table = storage::record_kind_table(kind);
  const Permissions& p = scope.permissions;
  // Without the cleanup grant, or without a grant to read the text or image paths, both fields are
  // left out entirely. A client can thus tell "not allowed" from a null status.
  if (p.actions.suggest_cleanup && (content_granted(p.read_text, kind) || content_granted(p.image_paths, kind))) {
    auto version = records::record_cleanup_content_version(conn, kind, id);
    if (!version) return std::unexpected(version.error());
    // The content version is part of the lookup, so a suggestion made for earlier content does not
    // count for the current one; the status is then null.
    auto state = conn.query_row(
        "SELECT state FROM ai_cleanup_suggestions WHERE kind=?1 AND record_id=?2 AND content_version=?3",
        [](const storage::Row& r) { return r.get_text(0); }, std::string(table.text), id, *version);
    if (!state) return std::unexpected(state.error());
    entry["contentVersion"] = *version;
    entry["cleanupStatus"] = *state ? Json(**state) : Json(nullptr);
  }
  if (scope.permissions.tags) {
    auto tags = storage::record_tag_ids(conn, kind, id);
    if (!tags) return std::unexpected(tags.error());
    entry["tagIds"] = *tags;
  }
  Json scopes = Json::array();
  // A record can be pinned in more than one scope, so each is asked separately and the result is
  // an array, empty when there is no pin.
  for (std::string_view pin_scope : {"history", "favorites", "archive"}) {
    auto pins = storage::pin_table_for_kind(table.text, pin_scope);
    if (!pins) return std::unexpected(pins.error());
    auto pinned = query_flag(conn, "SELECT EXISTS(SELECT 1 FROM " + pins->pin_table + " p JOIN " + pins->record_table +
                                       " r USING(" + pins->key_column + ") WHERE r.id=?1)", id);
    if (!pinned) return std::unexpected(pinned.error());
    if (*pinned) scopes.push_back(pin_scope);
  }
  entry["pinScopes"] = std::move(scopes);
  // Only an integer above 0 counts as a favorite. A missing key makes json_type return NULL, which
  // COALESCE turns into 0, so the flag is always a plain true or false.
  auto favorite = query_flag(conn,
                             "SELECT COALESCE(json_type(unknown_json, '$.favoriteAtMs') = 'integer' AND "
                             "json_extract(unknown_json, '$.favoriteAtMs') > 0, 0) FROM " +
                                 std::string(table.record_table) + " WHERE id=?1", id);
  if (!favorite) return std::unexpected(favorite.error());
  entry["isFavorite"] = *favorite;
  return {};
}

// One page of entries with the number of records that match the filter and search over all pages,
// not just this one.
struct Page {
  std::vector<Json> records;
  std::int64_t total = 0;
};

// Reads the total and one page of entries, then fills in the extras. Private records are always
// excluded here, even where the scope lets the text tool show them redacted. The caller provides
// the transaction that keeps the count and the rows consistent.
StorageResult<Page> plain_page(Connection& conn, const AiAccess& scope, RecordKind kind,
                               const std::string& search, std::uint32_t limit, std::uint32_t offset) {
  const KindListing l = listing_of(kind);
  const std::string table(storage::record_kind_table(kind).record_table);
  // Values are bound by position, so they are appended in the order their placeholders appear:
  // filter, then search, then limit and offset.
  storage::SqlValues values;
  const std::string predicate = kind_granted(scope.permissions, kind)
                                    ? workspace_filter_sql(scope, kind, values, true)
                                    : std::string("0");
  // The listed texts are never NULL, so an empty search matches every record: leave it out.
  std::string where = " r WHERE " + predicate;
  if (!search.empty()) {
    // The text is bound as a value and looked up with instr, so "%" and "_" in a search are plain
    // characters and not wildcards.
    values.emplace_back(search);
    where += " AND instr(lower(" + std::string(l.text_expr) + "), lower(?)) > 0";
  }
  // Captures `values` by reference and binds whatever it holds at the time of the call. The list
  // must then hold just the filter and search values, without limit and offset.
  const auto count_all = [&]() -> StorageResult<std::int64_t> {
    auto stmt = conn.prepare("SELECT count(*) FROM " + table + where);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = storage::bind_sql_values(*stmt, values); !b) return std::unexpected(b.error());
    auto has = stmt->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) return std::unexpected(storage::StorageError::invalid_data("record count returned no row"));
    return stmt->row().get_i64(0);
  };
  Page page;
  // Without a search the count reads an index and the page walks the order index. A search
  // must read every text: one scan then yields the page and, by a window count, the total,
  // and the matches alone are sorted.
  if (search.empty()) {
    auto n = count_all();
    if (!n) return std::unexpected(n.error());
    page.total = *n;
  }
  // The copy takes the two paging values so that count_all can still bind the shorter list until
  // the page statement is ready.
  storage::SqlValues page_values = values;
  page_values.emplace_back(static_cast<std::int64_t>(limit));
  page_values.emplace_back(static_cast<std::int64_t>(offset));
  const std::string key(storage::record_kind_table(kind).key_column);
  // With a search the "+" keeps the sort off the order index, since the texts have to be read
  // anyway. Without one the plain columns let SQLite stop after offset plus limit rows.
  const std::string inner_order = search.empty() ? order_of(l.order) : order_of(l.order, "+");
  // The inner query picks just the keys of the page, and the join then fetches the summary columns
  // for those rows alone. The window count is taken before LIMIT applies, so it covers all
  // matches. The outer ORDER BY is needed again because a join does not promise to keep the order
  // of its subquery. Summaries are cut to 240 characters.
  auto stmt = conn.prepare("SELECT r.id, substr(" + std::string(l.text_expr) + ",1,240), r." +
                           std::string(l.time_column) + ", r.archived_month, p.total FROM (SELECT r." + key +
                           " AS k, " + (search.empty() ? "0" : "count(*) OVER ()") + " AS total FROM " + table + where +
                           " ORDER BY " + inner_order + " LIMIT ? OFFSET ?) p JOIN " + table + " r ON r." + key +
                           " = p.k ORDER BY " + order_of(l.order));
  values = std::move(page_values);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = storage::bind_sql_values(*stmt, values); !b) return std::unexpected(b.error());
  for (;;) {
    auto has = stmt->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) break;
    const auto row = stmt->row();
    auto id = row.get_text(0);
    auto summary = row.get_opt_text(1);
    auto created = row.get_i64(2);
    auto month = row.get_opt_text(3);
    // All four columns are checked before one is used; the first that failed in column order
    // supplies the error.
    if (!id || !summary || !created || !month)
      return std::unexpected(!id ? id.error() : !summary ? summary.error() : !created ? created.error() : month.error());
    Json entry = Json::object();
    entry["id"] = *id;
    entry["summary"] = summary->value_or("");
    entry["createdAt"] = *created;
    entry["archiveMonth"] = *month ? Json(**month) : Json(nullptr);
    page.records.push_back(std::move(entry));
    // Each row carries the same window count, so overwriting the total on every pass is harmless.
    if (!search.empty()) page.total = row.get_i64(4).value_or(0);
  }
  // A page past the end carries no window count.
  if (!search.empty() && page.records.empty() && offset > 0) {
    // Limit and offset are the last two values and the count has no placeholders for them, so they
    // are taken off first. For example, 12 matches read at offset 50 give no rows, and this second
    // query still reports 12. At offset 0 an empty page already proves the total is 0.
    values.resize(values.size() - 2);
    auto n = count_all();
    if (!n) return std::unexpected(n.error());
    page.total = *n;
  }
  // The extras run once all rows have been read, so their queries do not mix with the stepping of
  // the page statement.
  for (Json& entry : page.records)
    if (auto r = listing_extras(conn, scope, kind, entry); !r) return std::unexpected(r.error());
  return page;
}

}  // namespace

// Answers one page of a listing. Arguments are checked in full before the store is opened, and a
// failure gives a message instead of a partial page.
ToolAnswer run_list_records(const WorkspaceCall& call, const Json& arguments) {
  // An array that is too short is refused before the reader sees it, with its length in the
  // message: two elements give "invalid length 2".
  if (arguments.is_array() && arguments.size() < 3)
    return std::unexpected("Invalid arguments: invalid length " + std::to_string(arguments.size()) +
                           ", expected struct ListArgs with 4 elements");
  ArgReader reader(arguments, "ListArgs", {"kind", "search", "limit", "offset"});
  const RecordKind kind = reader.kind("kind");
  const std::string search = reader.optional_text("search").value_or("");
  // A search left out means no search, but an explicit null is an error. The value_or above hides
  // that difference, so the raw argument is looked at again.
  if (arguments.is_object() && arguments.contains("search") && arguments["search"].is_null())
    return std::unexpected(std::string("Invalid arguments: invalid type: null, expected a string for `search`"));
  const auto limit = reader.count("limit", false, true);
  const auto offset_arg = reader.count("offset", false, false);
  // The values read above are used only after finish has accepted the arguments as a whole.
  if (auto done = reader.finish(); !done) return std::unexpected(done.error());
  const std::uint32_t offset = offset_arg.value_or(0);

  const std::uint32_t configured = configured_limit(call.scope.record_query_limits, kind);
  const std::uint32_t requested = limit.value_or(configured);
  // The configured limit is checked as well as the requested one, so a setting of 0 or above 100
  // refuses the call even if the client asked for a valid size. The search is measured in bytes,
  // not characters.
  if (configured == 0 || configured > 100 || requested < 1 || requested > 100 || offset > 100000 ||
      search.size() > 1024)
    return std::unexpected(std::string("Invalid record search or page"));
  // The client can lower the page size but not raise it: configured 20 and requested 50 gives 20,
  // requested 5 gives 5.
  const std::uint32_t effective = std::min(configured, requested);

  // The count, the rows and the extras share one read transaction, so a write in between cannot
  // make the total disagree with the page.
  auto page = storage::storage_read_transaction(call.store, [&](Connection& conn) {
    return plain_page(conn, call.scope, kind, search, effective, offset);
  });
  if (!page) return store_failure(page.error());

  const auto returned = static_cast<std::int64_t>(page->records.size());
  const bool has_more = offset + returned < page->total;
  // Paging stops where the next offset would be refused. With 200000 matches, offset 99980 and a
  // limit of 20 lead to 100000, which is still valid; offset 99990 would lead to 100010, so the
  // page is marked truncated and has no next offset.
  const bool truncated = has_more && std::uint64_t(offset) + effective > 100000;
  Json out = Json::object();
  out["kind"] = std::string(storage::record_kind_text(kind));
  out["records"] = page->records;
  out["defaultLimit"] = configured;
  out["effectiveLimit"] = effective;
  out["returnedCount"] = returned;
  out["total"] = page->total;
  // The share of this page alone, rounded to two decimals: 20 of 300 gives round(666.67) / 100 =
  // 6.67. No matches give 0 and avoid a division by zero.
  out["pageCoveragePercent"] =
      page->total == 0 ? 0.0 : std::round(double(returned) * 10000.0 / double(page->total)) / 100.0;
  out["hasMore"] = has_more;
  out["nextOffset"] = has_more && !truncated ? Json(std::uint64_t(offset) + effective) : Json(nullptr);
  out["truncated"] = truncated;
  out["message"] = truncated ? Json("The maximum offset is 100000. Narrow the search or ask the local user to narrow "
                                    "the fixed time range before continuing.")
                             : Json(nullptr);
  return out;
}

namespace {

// 4 * 1024 * 1024 bytes. It also bounds the offset, which counts scalar values: each takes at
// least one byte, so a text within the limit cannot have more of them.
constexpr std::int64_t kReadLimitBytes = 4'194'304;

// What the read transaction hands back, so that the checks and the slicing run after it has ended.
// A missing text is a read failure, while an empty one is a valid answer.
struct SavedText {
  std::string kind_text;
  std::optional<std::int64_t> byte_length;
  std::optional<std::string> text;
};

// Hashes the kind, the record ID and the whole text, so a version fits one state of one record. A
// change to this byte layout makes the versions that clients hold stale, and their next page gets
// AI_TEXT_CHANGED.
std::string text_version(RecordKind kind, const std::string& record_id, const std::string& text) {
  std::string input("tessmark-saved-text-v1", 22);
  input.push_back('\0');
  input += storage::record_kind_text(kind);
  const std::uint64_t n = record_id.size();
  // The ID's length goes in as eight bytes, highest first, so 300 ends in 1 and 44. Without it the
  // ID "ab" with text "c" would hash the same as "a" with "bc".
  for (int shift = 56; shift >= 0; shift -= 8) input.push_back(static_cast<char>((n >> shift) & 0xFF));
  input += record_id;
  input += text;
  return "sha256:" + sha256_hex(input);
}

bool is_version_form(std::string_view v) {
  // Seven characters of prefix and 64 hex digits, the length of a SHA-256, make 71.
  if (v.size() != 71 || v.substr(0, 7) != "sha256:") return false;
  // The cast matters because isxdigit is undefined for negative values, which a plain char above
  // 127 can have.
  for (char c : v.substr(7))
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

// Returns one slice of a record's text with the version of the whole. Arguments, kind and grants
// are checked before the store is opened, and the order of the checks decides which error a call
// with several faults gets.
ToolAnswer run_read_record_text(const WorkspaceCall& call, const Json& arguments) {
  const AiAccess& scope = call.scope;
  const Permissions& p = scope.permissions;
  ArgReader reader(arguments, "Args", {"kind", "recordId", "offset", "limit", "version"});
  const RecordKind kind = reader.kind("kind");
  const std::string record_id = reader.text("recordId");
  const std::uint32_t offset = reader.count("offset", false, false).value_or(0);
  const std::uint32_t limit = reader.count("limit", false, true).value_or(4096);
  const auto version = reader.optional_text("version");
  if (auto done = reader.finish(); !done)
    return std::unexpected("AI_TEXT_INVALID_ARGUMENTS: " + done.error().substr(std::string("Invalid arguments: ").size()));
  if (kind == RecordKind::kPathRef)
    return std::unexpected(std::string("AI_TEXT_UNSUPPORTED_KIND: Only saved OCR and pasted text are supported"));
  // Both grants are needed: the right to see the kind and the right to read its text.
  if (!kind_granted(p, kind) || !content_granted(p.read_text, kind))
    return std::unexpected(std::string("AI permission denied for this record's workspace"));
  if (record_id.empty() || record_id.size() > 1024)
    return std::unexpected(std::string("AI_TEXT_INVALID_RECORD_ID: Provide a record ID returned by list_records"));
  if (limit < 1 || limit > 8192 || offset > kReadLimitBytes)
    return std::unexpected(std::string(
        "AI_TEXT_INVALID_RANGE: limit must be 1\u20138192 and offset must be within the saved text; both count "
        "Unicode scalar values"));
  // A later page must name the version it continues, or pages from two states of the text could be
  // joined unnoticed.
  if (offset > 0 && !version)
    return std::unexpected(std::string("AI_TEXT_VERSION_REQUIRED: Continue with the version returned by the first page"));
  if (version && !is_version_form(*version))
    return std::unexpected(std::string("AI_TEXT_INVALID_VERSION: Use the exact version returned by the first page"));

  // Gives an error when the store fails, an empty optional when the record must not be shown, and
  // otherwise the text that may be returned.
  auto row = storage::storage_read_transaction(call.store, [&](Connection& conn) -> StorageResult<std::optional<SavedText>> {
    // The ID and the byte limit come first and the filter appends its values behind them; this
    // order must match the placeholders of the final statement.
    storage::SqlValues values{record_id, kReadLimitBytes};
    const std::string predicate = tool_record_filter_sql(scope, kind, values);
    auto found = records::tool_saved_text_row(conn, kind, predicate, values);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::optional<SavedText>{};
    SavedText saved{(*found)->kind, (*found)->length, (*found)->text};
    auto tags = storage::record_tag_ids(conn, kind, record_id);
    if (!tags) return std::unexpected(tags.error());
    // The filter may have let a private record through for redaction, so the raw text just read
    // must not leave this block as it is.
    if (std::find(tags->begin(), tags->end(), "system:private") != tags->end()) {
      if (!private_records_shown(scope, kind)) return std::optional<SavedText>{};
      auto redacted = redacted_text_for_tools(conn, kind, record_id);
      if (!redacted) return std::unexpected(redacted.error());
      if (!*redacted) return std::optional<SavedText>{};
      // The redacted text takes the place of the saved one, and the length with it. The size
      // limit, the version and the offsets below all refer to what the client can see, so a change
      // in the concealed ranges that alters this text also changes the version.
      saved = SavedText{"text", static_cast<std::int64_t>((*redacted)->size()), **redacted};
    }
    return std::optional<SavedText>(std::move(saved));
  });
  // Store errors become one fixed message, so no detail of the failure reaches the client.
  if (!row) return std::unexpected(std::string("AI_TEXT_READ_FAILED: Cannot read saved text"));
  // Deleted, filtered and unredactable records share this answer, so a client cannot learn from it
  // that a hidden record exists.
  if (!*row) return std::unexpected(std::string("AI_TEXT_NOT_FOUND: The record is unavailable or deleted"));
  const SavedText& saved = **row;
  if (saved.kind_text != "text")
    return std::unexpected(std::string("AI_TEXT_NOT_TEXT: This pasted record is an image, not saved text"));
  // This comes before the test for a missing text, so an oversized record is reported as too large
  // whether or not its text was loaded.
  if (saved.byte_length && *saved.byte_length > kReadLimitBytes)
    return std::unexpected(
        std::string("AI_TEXT_TOO_LARGE: Saved text exceeds the 4 MiB reading limit; no text was returned"));
  if (!saved.text) return std::unexpected(std::string("AI_TEXT_READ_FAILED: The saved text is unavailable"));

  // The hash covers the whole text on each call, not the slice, so a change outside the requested
  // page is noticed too.
  const std::string current = text_version(kind, record_id, *saved.text);
  if (version && *version != current)
    return std::unexpected(
        std::string("AI_TEXT_CHANGED: Saved text changed; discard prior pages and restart at offset 0 without version"));
  const std::size_t total = utf8_scalar_count(*saved.text);
  // An offset equal to the total is allowed and gives an empty last page.
  if (offset > total)
    return std::unexpected(std::string("AI_TEXT_INVALID_RANGE: offset is beyond the end of the saved text"));
  // With 10000 scalar values and a limit of 4096, offset 4096 leads on to 8192. There the end is
  // cut to 10000, the page holds 1808 and no next offset is given.
  const std::size_t end = std::min<std::size_t>(total, std::size_t(offset) + limit);
  const bool has_more = std::size_t(offset) + limit < total;

  Json out = Json::object();
  out["kind"] = std::string(storage::record_kind_text(kind));
  out["recordId"] = record_id;
  out["version"] = current;
  // "empty" speaks of the whole text; an empty page at the end of a longer text still says "ok".
  out["status"] = saved.text->empty() ? "empty" : "ok";
  out["text"] = utf8_scalar_slice(*saved.text, offset, end - offset);
  out["offset"] = offset;
  out["totalChars"] = total;
  out["nextOffset"] = has_more ? Json(std::size_t(offset) + limit) : Json(nullptr);
  out["hasMore"] = has_more;
  return out;
}

}  // namespace tessmark::automation_workspace
