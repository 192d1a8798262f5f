// The record rows the workspace tools touch beyond the shared readers: the listing, saved
// text, note and image lookups under the agent's filter, the marks and cleanup state of one
// record, and the text edits of one record.
#include "records/record_ai.h"
#include "records/records.h"
#include "storage/local_edits.h"
#include "storage/record_facets.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"

namespace tessmark::records {

using storage::Connection;
using storage::RecordKind;
using storage::StorageResult;

// Gives none both for an unknown id and for a deleted record, so callers that go on to edit never
// get the key of a deleted one.
StorageResult<std::optional<std::int64_t>> live_ocr_record_pk(Connection& conn, const std::string& id) {
  return conn.query_row("SELECT record_pk FROM ocr_records WHERE id=?1 AND deleted_at_ms IS NULL",
                        [](const storage::Row& r) { return r.get_i64(0); }, id);
}

// Replaces the text and notes the edit. It opens no transaction of its own, so the two writes
// stand or fall together only inside one held by the caller.
StorageResult<void> ocr_current_text_set(Connection& conn, std::int64_t record_pk, const std::string& text,
                                         std::int64_t now_ms) {
  // The version goes up with each write, even when the new text equals the old one, so a reader
  // that compares versions sees that the row was touched.
  auto written = conn.execute(
      "UPDATE ocr_records SET result=?2,row_version=row_version+1,updated_at_ms=?3 WHERE record_pk=?1", record_pk,
      text, now_ms);
  if (!written) return std::unexpected(written.error());
  // An agent's edit, or the user's undo of one: made on this device either way.
  auto id = conn.query_value<std::string>("SELECT id FROM ocr_records WHERE record_pk=?1", record_pk);
  // The edit note is kept by record id, while the caller holds only the row key, hence this
  // lookup.
  if (!id) return std::unexpected(id.error());
  return storage::local_edit_note(conn, RecordKind::kOcr, *id, storage::EditedPart::kText);
}

StorageResult<std::optional<std::string>> paste_text_content(Connection& conn, const std::string& id) {
  auto row = conn.query_row("SELECT text_content FROM paste_items WHERE id=?1 AND kind='text'",
                            [](const storage::Row& r) { return r.get_opt_text(0); }, id);
  if (!row) return std::unexpected(row.error());
  // The outer optional says whether a text paste was found, the inner one whether its text is
  // NULL. Both cases come out as none.
  return *row ? **row : std::nullopt;
}

// Unlike paste_text_content this doesn't look at the paste's kind, so image pastes are found too.
// The result type has no "not found" of its own, so callers should already know that the record
// exists.
StorageResult<std::int64_t> paste_item_pk(Connection& conn, const std::string& id) {
  return conn.query_value<std::int64_t>("SELECT item_pk FROM paste_items WHERE id=?1", id);
}

// `values` must hold the record id, then the size limit in bytes, then the values of `condition`.
// The condition has to use the alias `r`, which both statements declare.
StorageResult<std::optional<ToolSavedTextRow>> tool_saved_text_row(Connection& conn, RecordKind kind,
                                                                   const std::string& condition,
                                                                   const storage::SqlValues& values) {
  // The cast to BLOB makes length count bytes instead of characters. With a limit of 4, "héé" has
  // 3 characters but 5 bytes in UTF-8, so the row gives length 5 and no text. Because the length
  // is returned regardless, a caller can tell a text that is too long from one that is absent.
  const std::string statement =
      kind == RecordKind::kOcr
          ? "SELECT 'text', length(CAST(result AS BLOB)),\n            CASE WHEN length(CAST(result AS BLOB)) <= ?2 "
            "THEN result ELSE NULL END\n            FROM ocr_records r WHERE id = ?1"
          : "SELECT kind, length(CAST(text_content AS BLOB)),\n            CASE WHEN kind = 'text' AND "
            "length(CAST(text_content AS BLOB)) <= ?2\n                THEN text_content ELSE NULL END FROM paste_items "
            "r WHERE id = ?1";
  // SQLite numbers a plain "?" one above the highest number used so far. The statement goes up to
  // ?2, so the first mark of the condition takes the third value.
  auto stmt = conn.prepare(statement + " AND " + condition);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = storage::bind_sql_values(*stmt, values); !b) return std::unexpected(b.error());
  return stmt->read_one([](const storage::Row& r) -> StorageResult<ToolSavedTextRow> {
    auto kind_text = r.get_text(0);
    // Optional because a paste can have a NULL text, and the length of NULL is NULL.
    auto length = r.get_opt_i64(1);
    auto text = r.get_opt_text(2);
    if (!kind_text || !length || !text)
      return std::unexpected(!kind_text ? kind_text.error() : !length ? length.error() : text.error());
    return ToolSavedTextRow{*kind_text, *length, *text};
  });
}

// `values` starts with the record id, followed by the values of `condition`. No row means the
// record is missing or the condition hides it.
StorageResult<std::optional<ToolImageRow>> tool_image_row(Connection& conn, RecordKind kind,
                                                          const std::string& condition,
                                                          const storage::SqlValues& values) {
  const bool ocr = kind == RecordKind::kOcr;
  const std::string column = ocr ? "image_asset_file_pk" : "asset_file_pk";
  // An annotation document is found by the record's own image as its source. With own image 7 and
  // a rendering 9 the row gives 7, 9, annotated, shown 9; without a document it gives 7, none, not
  // annotated, shown 7. An annotated image with no rendering shows none: the CASE doesn't fall
  // back to the original, which would leave out the annotations. A record without an image matches
  // no document.
  auto stmt = conn.prepare(
      "SELECT " + std::string(ocr ? "'image'" : "r.kind") + ", r." + column +
      ", a.rendered_asset_file_pk,\n                    a.source_asset_file_pk IS NOT NULL,\n"
      "                    CASE WHEN a.source_asset_file_pk IS NOT NULL\n                         THEN "
      "a.rendered_asset_file_pk ELSE r." + column + " END\n             FROM " + (ocr ? "ocr_records" : "paste_items") +
      " r\n             LEFT JOIN annotation_documents a ON a.source_asset_file_pk = r." + column +
      "\n             WHERE r.id = ?1 AND " + condition);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = storage::bind_sql_values(*stmt, values); !b) return std::unexpected(b.error());
  return stmt->read_one([](const storage::Row& r) -> StorageResult<ToolImageRow> {
    auto kind_text = r.get_text(0);
    auto own = r.get_opt_i64(1), rendered = r.get_opt_i64(2), shown = r.get_opt_i64(4);
    // Column 3 is read apart from the others because IS NOT NULL always gives 0 or 1, while the
    // asset keys can be NULL.
    auto annotated = r.get_i64(3);
    if (!kind_text) return std::unexpected(kind_text.error());
    if (!own) return std::unexpected(own.error());
    if (!rendered) return std::unexpected(rendered.error());
    if (!shown) return std::unexpected(shown.error());
    if (!annotated) return std::unexpected(annotated.error());
    return ToolImageRow{*kind_text, *own, *rendered, *shown, *annotated};
  });
}

namespace {

// The text expression already carries the alias `r`; the time column and the order don't, and get
// it where the statement is built.
struct KindListing {
  std::string_view text_expr, time_column, order;
};

// Each order ends in the table's row key, which settles ties between equal times. Without it,
// records with the same time could change places between two pages and be listed twice or not at
// all.
KindListing listing_of(RecordKind kind) {
  switch (kind) {
    case RecordKind::kOcr: return {"r.result", "timestamp_ms", "timestamp_ms DESC, sort_key DESC, record_pk DESC"};
    case RecordKind::kPaste:
      // A paste without text is listed and searched by its file name.
      return {"coalesce(r.text_content, r.filename)", "modified_at_ms", "modified_at_ms DESC, item_pk DESC"};
    case RecordKind::kPathRef: return {"r.filename", "created_at_ms", "created_at_ms DESC, path_ref_pk DESC"};
  }
  return {};
}

// The listing order over alias `r`; `prefix` "+" keeps SQLite from taking an index for it.
std::string order_of(std::string_view order, std::string_view prefix = "") {
  // Each term of the order gets the prefix and the alias. With "+", "modified_at_ms DESC, item_pk
  // DESC" becomes "+r.modified_at_ms DESC, +r.item_pk DESC".
  std::string out;
  std::size_t start = 0;
  while (start < order.size()) {
    const std::size_t comma = order.find(", ", start);
    out += (out.empty() ? "" : ", ") + std::string(prefix) + "r." +
           std::string(order.substr(start, comma == std::string_view::npos ? order.npos : comma - start));
    if (comma == std::string_view::npos) break;
    // Skips the two characters of ", ", so the terms must be separated by exactly a comma and one
    // space.
    start = comma + 2;
  }
  return out;
}

// The first column of the one row `sql` answers, with `values` bound.
StorageResult<std::int64_t> bound_integer(Connection& conn, const std::string& sql, const storage::SqlValues& values) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = storage::bind_sql_values(*stmt, values); !b) return std::unexpected(b.error());
  auto n = stmt->read_one([](const storage::Row& row) { return row.get_i64(0); });
  if (!n) return std::unexpected(n.error());
  // A count answers one row even for an empty table, so no row at all is reported as an error and
  // not taken for 0.
  if (!*n) return std::unexpected(storage::StorageError::invalid_data("record count returned no row"));
  return **n;
}

}  // namespace

// Gives one page and the total number of matches. `condition` must use the alias `r` and plain
// marks, since the search, limit and offset marks are added after it.
StorageResult<ToolRecordPage> tool_record_page(Connection& conn, RecordKind kind, const std::string& condition,
                                               const storage::SqlValues& condition_values, const std::string& search,
                                               std::uint32_t limit, std::uint32_t offset) {
  const KindListing l = listing_of(kind);
  const std::string table(storage::record_kind_table(kind).record_table);
  storage::SqlValues values = condition_values;
  // The listed texts are never NULL, so an empty search matches every record: leave it out.
  std::string where = " r WHERE " + condition;
  if (!search.empty()) {
    // The search is taken literally, so "%" and "_" match only themselves. SQLite's built-in lower
    // folds ASCII letters alone, so other letters match only in the same case unless that function
    // is replaced.
    values.emplace_back(search);
    where += " AND instr(lower(" + std::string(l.text_expr) + "), lower(?)) > 0";
  }
  const std::string count_sql = "SELECT count(*) FROM " + table + where;
  ToolRecordPage page;
  // Without a search the count reads an index and the page walks the order index. A search
  // must read every text: one scan then yields the page and, by a window count, the total,
  // and the matches alone are sorted.
  if (search.empty()) {
    auto n = bound_integer(conn, count_sql, values);
    if (!n) return std::unexpected(n.error());
    page.total = *n;
  }
  // A separate copy, because the count statement has no marks for limit and offset and is bound
  // again with `values` further down.
  storage::SqlValues page_values = values;
  page_values.emplace_back(static_cast<std::int64_t>(limit));
  page_values.emplace_back(static_cast<std::int64_t>(offset));
  const std::string key(storage::record_kind_table(kind).key_column);
  // During a search the "+" turns the order terms into expressions no index serves, which keeps
  // SQLite from walking the order index and fetching texts one row at a time.
  const std::string inner_order = search.empty() ? order_of(l.order) : order_of(l.order, "+");
  // The inner query picks the keys of the page, and the join then reads the texts of those rows
  // alone. The window count is taken before LIMIT cuts the rows: 130 matches with limit 50 and
  // offset 100 give 30 rows, each carrying 130. The order is repeated outside because a join
  // doesn't promise to keep that of the inner query.
  auto stmt = conn.prepare("SELECT r.id, substr(" + std::string(l.text_expr) + ",1,240), r." +
                           std::string(l.time_column) + ", r.archived_month, p.total FROM (SELECT r." + key +
                           " AS k, " + (search.empty() ? "0" : "count(*) OVER ()") + " AS total FROM " + table + where +
                           " ORDER BY " + inner_order + " LIMIT ? OFFSET ?) p JOIN " + table + " r ON r." + key +
                           " = p.k ORDER BY " + order_of(l.order));
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = storage::bind_sql_values(*stmt, page_values); !b) return std::unexpected(b.error());
  auto walked = stmt->each_row([&](const storage::Row& row) -> StorageResult<void> {
    auto id = row.get_text(0);
    auto summary = row.get_opt_text(1);
    auto created = row.get_i64(2);
    auto month = row.get_opt_text(3);
    if (!id || !summary || !created || !month)
      return std::unexpected(!id ? id.error() : !summary ? summary.error() : !created ? created.error() : month.error());
    page.records.push_back(ToolListedRecord{*id, summary->value_or(""), *created, *month});
    // Each row carries the same total, so overwriting it is harmless. Without a search the column
    // is a fixed 0 and must not replace the count taken above.
    if (!search.empty()) page.total = row.get_i64(4).value_or(0);
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  // A page past the end carries no window count.
  if (!search.empty() && page.records.empty() && offset > 0) {
    auto n = bound_integer(conn, count_sql, values);
    if (!n) return std::unexpected(n.error());
    page.total = *n;
  }
  return page;
}

// Tells whether at least one record that passes `condition` carries the tag. EXISTS can stop at
// the first one found.
StorageResult<bool> tool_records_carry_tag(Connection& conn, RecordKind kind, const std::string& condition,
                                           const storage::SqlValues& condition_values, const std::string& tag_id) {
  storage::SqlValues values = condition_values;
  storage::SqlValues tag_values;
  auto carries = storage::record_filter_sql(kind, "r", {tag_id}, tag_values);
  // The tag's values follow the condition's, as its text does in the statement.
  values.insert(values.end(), tag_values.begin(), tag_values.end());
  // A tag that yields no condition for this kind is carried by no record, so "0" makes the answer
  // false.
  auto stmt = conn.prepare("SELECT EXISTS(SELECT 1 FROM " + std::string(storage::record_kind_table(kind).record_table) +
                           " r WHERE " + condition + " AND " + carries.value_or("0") + ")");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = storage::bind_sql_values(*stmt, values); !b) return std::unexpected(b.error());
  auto tagged = stmt->read_one([](const storage::Row& row) -> StorageResult<bool> {
    return row.get_i64(0).value_or(0) != 0;
  });
  if (!tagged) return std::unexpected(tagged.error());
  return tagged->value_or(false);
}

// A record without a note still gives a row, with empty content and no time. No row means the
// record is missing, hidden by `condition`, or has a note of more than 40000 bytes.
StorageResult<std::optional<ToolNoteRow>> tool_note_row(Connection& conn, RecordKind kind, const std::string& condition,
                                                        const storage::SqlValues& values) {
  // The note's kind is part of the join and not of the WHERE clause, where it would drop records
  // that have no note. It is written as a literal, so ?1 stays the record id and the condition's
  // values follow it.
  auto stmt = conn.prepare("SELECT COALESCE(n.content,''), n.updated_at_ms FROM " +
                           std::string(storage::record_kind_table(kind).record_table) +
                           " r\n            LEFT JOIN record_notes n ON n.record_id=r.id AND n.kind='" +
                           std::string(storage::record_kind_text(kind)) + "'\n            WHERE r.id=?1 AND " +
                           condition + " AND (n.content IS NULL OR length(CAST(n.content AS BLOB))<=40000)");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = storage::bind_sql_values(*stmt, values); !b) return std::unexpected(b.error());
  return stmt->read_one([](const storage::Row& row) -> StorageResult<ToolNoteRow> {
    auto content = row.get_text(0);
    auto at = row.get_opt_i64(1);
    if (!content || !at) return std::unexpected(!content ? content.error() : at.error());
    return ToolNoteRow{*content, *at};
  });
}

// The scopes are independent, so a record can be pinned in several; the answer keeps the order
// history, favorites, archive. An unknown id gives an empty list.
StorageResult<std::vector<std::string>> record_pin_scopes(Connection& conn, RecordKind kind, const std::string& id) {
  std::vector<std::string> scopes;
  for (std::string_view pin_scope : {"history", "favorites", "archive"}) {
    auto pins = storage::pin_table_for_kind(storage::record_kind_text(kind), pin_scope);
    if (!pins) return std::unexpected(pins.error());
    // Table and column names can't be bound as values, so they are put into the text from the
    // store's own pin table lookup. The id is bound.
    auto pinned = conn.query_value<std::int64_t>("SELECT EXISTS(SELECT 1 FROM " + pins->pin_table + " p JOIN " +
                                                     pins->record_table + " r USING(" + pins->key_column +
                                                     ") WHERE r.id=?1)",
                                                 id);
    if (!pinned) return std::unexpected(pinned.error());
    if (*pinned) scopes.emplace_back(pin_scope);
  }
  return scopes;
}

// The same rule by which automation_record_filter_sql leaves out favorites: the key must be an
// integer above zero. The two have to change together, or a record could be called a favorite here
// and still pass the filter that excludes favorites.
StorageResult<bool> record_marked_favorite(Connection& conn, RecordKind kind, const std::string& id) {
  auto favorite = conn.query_value<std::int64_t>(
      "SELECT COALESCE(json_type(unknown_json, '$.favoriteAtMs') = 'integer' AND "
      "json_extract(unknown_json, '$.favoriteAtMs') > 0, 0) FROM " +
          std::string(storage::record_kind_table(kind).record_table) + " WHERE id=?1",
      id);
  if (!favorite) return std::unexpected(favorite.error());
  return *favorite != 0;
}

// SQLite's trim takes off spaces only, so a text of spaces counts as empty while a single line
// break counts as text. A NULL text gives 0 through COALESCE.
StorageResult<bool> record_has_saved_text(Connection& conn, RecordKind kind, const std::string& id) {
  auto has_text = conn.query_value<std::int64_t>(
      "SELECT COALESCE(length(trim(" + std::string(kind == RecordKind::kOcr ? "result" : "text_content") +
          "))>0,0) FROM " + std::string(storage::record_kind_table(kind).record_table) + " WHERE id=?1",
      id);
  if (!has_text) return std::unexpected(has_text.error());
  return *has_text != 0;
}

// None means no suggestion is stored for the record. The content version is the one saved with the
// suggestion, so a caller has to compare it with the current one to learn whether the record has
// changed since.
StorageResult<std::optional<AiCleanupSuggestionRow>> ai_cleanup_suggestion_row(Connection& conn, RecordKind kind,
                                                                               const std::string& id) {
  return conn.query_row("SELECT content_version, state FROM ai_cleanup_suggestions WHERE kind=?1 AND record_id=?2",
                        [](const storage::Row& r) -> StorageResult<AiCleanupSuggestionRow> {
                          auto v = r.get_text(0);
                          auto s = r.get_text(1);
                          if (!v || !s) return std::unexpected(!v ? v.error() : s.error());
                          return AiCleanupSuggestionRow{*v, *s};
                        },
                        std::string(storage::record_kind_text(kind)), id);
}

// Keeps one suggestion per record. A new one replaces the reason, version and time of the old one
// and sets the state back to 'suggested', whatever it had become. The upsert relies on a unique
// key over kind and record id.
StorageResult<void> ai_cleanup_suggestion_put(Connection& conn, RecordKind kind, const std::string& id,
                                              const std::string& reason, const std::string& content_version,
                                              std::int64_t now_ms) {
  auto written = conn.execute(
      "INSERT INTO ai_cleanup_suggestions(kind,record_id,reason,content_version,state,created_at_ms)\n        "
      "VALUES(?1,?2,?3,?4,'suggested',?5) ON CONFLICT(kind,record_id) DO UPDATE SET\n        "
      "reason=excluded.reason,content_version=excluded.content_version,state='suggested',created_at_ms=excluded.created_at_ms",
      std::string(storage::record_kind_text(kind)), id, reason, content_version, now_ms);
  if (!written) return std::unexpected(written.error());
  return {};
}

}  // namespace tessmark::records
