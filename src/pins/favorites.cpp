// Favorite OCR records: the pinned favorites in the user's own order (unpaged), and the page
// of all other favorites, newest favorite first, keyset-paged on (favorite time, record_pk)
// with display indices over the whole filtered list. Every live favorite is in exactly one
// of the two lists.
#include <unordered_set>

#include "records/records.h"
#include "pins/pins_internal.h"
#include "storage/storage_sql.h"

namespace tessmark::pins {

namespace pages = pinned_record_page;
using storage::Connection;
using storage::StorageError;
using storage::StorageResult;

namespace {

constexpr std::string_view kFavoriteTime = "CAST(json_extract(r.unknown_json, '$.favoriteAtMs') AS INTEGER)";
constexpr std::string_view kLiveFavorite =
    "WHERE r.deleted_at_ms IS NULL AND json_type(r.unknown_json, '$.favoriteAtMs') = 'integer' AND CAST(json_extract("
    "r.unknown_json, '$.favoriteAtMs') AS INTEGER) > 0";
// Favorites are found through the partial index of marked rows (idx_ocr_favorite_time, in
// favorite-time order); named, since the planner would otherwise walk the live-records index
// and fetch every row through it.
constexpr std::string_view kFavoriteFrom = "FROM ocr_records r INDEXED BY idx_ocr_favorite_time ";
constexpr std::string_view kVersions =
    "SELECT version_pk, id, ordinal, result, prompt_name, prompt_text, engine, model, timestamp_ms, unknown_json FROM "
    "ocr_versions WHERE record_pk = ?1 ORDER BY ordinal";

std::string record_columns() {
  std::string out;
  std::string_view cols = storage::kOcrRecordColumns;
  while (!cols.empty()) {
    auto comma = cols.find(',');
    std::string_view col = cols.substr(0, comma);
    while (!col.empty() && col.front() == ' ') col.remove_prefix(1);
    out += (out.empty() ? "r." : ", r.") + std::string(col);
    cols = comma == std::string_view::npos ? std::string_view() : cols.substr(comma + 1);
  }
  return out;
}

StorageResult<Json> history_item(storage::StorageState& store, storage::OcrRecordRow row) {
  auto dto = records::history_records_to_dtos(store, std::move(row));
  if (!dto) return std::unexpected(dto.error());
  return records::history_record_to_json(*dto);
}

StorageResult<void> load_versions(Connection& conn, std::vector<storage::OcrRecordRow>& rows) {
  for (auto& row : rows) {
    auto versions = conn.query_all(kVersions, storage::ocr_version_from_row, row.record_pk);
    if (!versions) return std::unexpected(versions.error());
    row.versions = std::move(*versions);
  }
  return {};
}

// The filter of the favorite page after its base conditions: unpinned, time range, search.
void append_filter(const pages::ActiveQuery& q, std::string& sql, storage::SqlValues& values) {
  const std::string time(kFavoriteTime);
  sql += " AND NOT EXISTS (SELECT 1 FROM favorite_pins fp WHERE fp.record_pk = r.record_pk)";
  if (q.start_time) {
    sql += " AND " + time + " >= ?";
    values.emplace_back(*q.start_time);
  }
  if (q.end_time) {
    sql += " AND " + time + " <= ?";
    values.emplace_back(*q.end_time);
  }
  if (!q.search) return;
  const std::string note =
      "EXISTS(SELECT 1 FROM record_notes n WHERE n.kind='ocr' AND n.record_id=r.id AND instr(lower(n.content), "
      "lower(?)) > 0)";
  if (records::search_by_substring(*q.search)) {
    sql += " AND (" + records::substring_match_sql({"r.result"}, *q.search, values) + " OR " + note + ")";
  } else {
    // The matches are read from the index once, not looked up again for every favorite.
    sql += " AND (r.record_pk IN (SELECT rowid FROM ocr_records_fts WHERE ocr_records_fts MATCH ?) OR " + note + ")";
    values.emplace_back(pages::fts_phrase(*q.search));
  }
  values.emplace_back(*q.search);
}

void append_keyset(const pages::ActiveQuery& q, std::string& sql, storage::SqlValues& values) {
  const std::string time(kFavoriteTime);
  if (q.cursor) {
    sql += " AND (" + time + ", r.record_pk) < (?, ?)";
    values.emplace_back(q.cursor->sort_value);
    values.emplace_back(q.cursor->primary_key);
  }
  sql += " ORDER BY " + time + " DESC, r.record_pk DESC LIMIT ?";
  values.emplace_back(static_cast<std::int64_t>(q.limit) + 1);
}

// The tag route's statements (count form, or the id list), and the display indices' filter.
pages::SqlStatement favorite_history_sql(const pages::ActiveQuery& q, bool count_form) {
  pages::SqlStatement s;
  s.sql = count_form ? "SELECT count(*) " + std::string(kFavoriteFrom)
                     : "SELECT r.id, " + std::string(kFavoriteTime) + ", r.record_pk " + std::string(kFavoriteFrom);
  s.sql += kLiveFavorite;
  append_filter(q, s.sql, s.values);
  if (auto tags = storage::record_filter_sql(storage::RecordKind::kOcr, "r", q.tag_ids, s.values)) s.sql += " AND " + *tags;
  if (!count_form) append_keyset(q, s.sql, s.values);
  return s;
}

struct FetchedPage {
  std::vector<storage::OcrRecordRow> rows;
  std::uint64_t total = 0;
  std::optional<std::string> next_cursor;
};

// Without a tag filter: count, whole rows and versions in one snapshot.
StorageResult<FetchedPage> favorite_history_fetch(storage::StorageState& store, const pages::ActiveQuery& q,
                                                  bool include_versions) {
  std::string where(kLiveFavorite);
  storage::SqlValues values;
  append_filter(q, where, values);
  return storage::storage_read_transaction(store, [&](Connection& conn) -> StorageResult<FetchedPage> {
    FetchedPage out;
    auto count = conn.prepare("SELECT count(*) " + std::string(kFavoriteFrom) + where);
    if (!count) return std::unexpected(count.error());
    if (auto b = storage::bind_sql_values(*count, values); !b) return std::unexpected(b.error());
    auto has = count->step();
    if (!has) return std::unexpected(has.error());
    auto total = count->row().get_i64(0);
    if (!total) return std::unexpected(total.error());
    if (*total < 0)
      return storage::storage_fail(
          StorageError::integrity("favorite filtered count 不是有效的非负计数：" + std::to_string(*total)));
    out.total = static_cast<std::uint64_t>(*total);
    std::string sql = "SELECT " + record_columns() + ", " + std::string(kFavoriteTime) + ", " +
                      std::string(kFavoriteTime) + " " + std::string(kFavoriteFrom) + where;
    storage::SqlValues page_values = values;
    append_keyset(q, sql, page_values);
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = storage::bind_sql_values(*stmt, page_values); !b) return std::unexpected(b.error());
    std::vector<std::int64_t> sort_values;
    for (;;) {
      auto more = stmt->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      auto row = storage::ocr_record_from_row(stmt->row());
      if (!row) return std::unexpected(row.error());
      auto sort = stmt->row().get_i64(19);
      if (!sort) return std::unexpected(sort.error());
      out.rows.push_back(std::move(*row));
      sort_values.push_back(*sort);
    }
    if (out.rows.size() > q.limit) {
      out.rows.resize(q.limit);
      out.next_cursor =
          pages::active_cursor_encode({1, q.list_name, q.fingerprint, sort_values[q.limit - 1], out.rows.back().record_pk});
    }
    if (include_versions)
      if (auto r = load_versions(conn, out.rows); !r) return std::unexpected(r.error());
    return out;
  });
}

// With a tag filter: count and (id, sort value, key) rows, then one load per kept record.
StorageResult<FetchedPage> favorite_history_tagged(storage::StorageState& store, const pages::ActiveQuery& q,
                                                   bool include_versions) {
  const pages::SqlStatement count = favorite_history_sql(q, true), ids = favorite_history_sql(q, false);
  auto fetched = storage::storage_read_transaction(
      store, [&](Connection& conn) { return pages::active_count_rows(conn, count, ids, "favorite filtered count"); });
  if (!fetched) return std::unexpected(fetched.error());
  FetchedPage out;
  out.total = fetched->total;
  auto next = pages::record_page_truncate_with_cursor(fetched->rows, q);
  if (!next) return std::unexpected(next.error());
  out.next_cursor = std::move(*next);
  for (const auto& r : fetched->rows) {
    auto row = storage::storage_get_ocr_record(store, r.id, include_versions);
    if (!row) return std::unexpected(row.error());
    if (*row) out.rows.push_back(std::move(**row));  // no longer live: skipped
  }
  return out;
}

}  // namespace

StorageResult<Json> pinned_favorite_history_load(storage::StorageState& store) {
  const std::string sql = "SELECT " + record_columns() +
                          ", fp.position FROM favorite_pins fp JOIN ocr_records r ON r.record_pk = fp.record_pk " +
                          std::string(kLiveFavorite) + " ORDER BY fp.position DESC, fp.record_pk DESC";
  auto rows = storage::storage_read_transaction(store, [&](Connection& conn) -> StorageResult<std::vector<storage::OcrRecordRow>> {
    auto listed = conn.query_all(sql, storage::ocr_record_from_row);
    if (!listed) return std::unexpected(listed.error());
    if (auto r = load_versions(conn, *listed); !r) return std::unexpected(r.error());
    return listed;
  });
  if (!rows) return std::unexpected(rows.error());
  // Converted after the connection is released: each conversion takes its own.
  Json out = Json::array();
  for (auto& row : *rows) {
    auto item = history_item(store, std::move(row));
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

StorageResult<void> favorite_pin_reorder_apply(storage::StorageState& store, const std::vector<std::string>& record_ids) {
  if (record_ids.size() > static_cast<std::size_t>(storage::kPinListLimit))
    return storage::storage_fail(
        StorageError::invalid_data("置顶收藏不能超过 " + std::to_string(storage::kPinListLimit) + " 条"));
  for (const auto& id : record_ids)
    if (pages::trim_search(id).empty()) return storage::storage_fail(StorageError::invalid_data("置顶收藏 id 不能为空"));
  const std::unordered_set<std::string> requested(record_ids.begin(), record_ids.end());
  if (requested.size() != record_ids.size())
    return storage::storage_fail(StorageError::invalid_data("置顶收藏排序不能包含重复记录"));
  return storage::storage_write_transaction(store, [&](Connection& conn) -> StorageResult<void> {
    auto current = conn.query_all(
        "SELECT r.id, fp.position FROM favorite_pins fp JOIN ocr_records r ON r.record_pk = fp.record_pk " +
            std::string(kLiveFavorite) + " ORDER BY fp.position DESC, fp.record_pk DESC",
        record_pin_from_row);
    if (!current) return std::unexpected(current.error());
    bool same = current->size() == record_ids.size();
    for (std::size_t i = 0; same && i < current->size(); ++i) same = requested.contains((*current)[i].id);
    if (!same) return storage::storage_fail(StorageError::invalid_data("置顶收藏集合已变化，请刷新后重试"));
    for (std::size_t i = 0; i < record_ids.size(); ++i) {
      auto changed = conn.execute(
          "UPDATE favorite_pins SET position = ?2 WHERE record_pk = (SELECT record_pk FROM ocr_records WHERE id = ?1)",
          record_ids[i], (*current)[i].position);
      if (!changed) return std::unexpected(changed.error());
      if (*changed != 1)
        return storage::storage_fail(StorageError::integrity("更新置顶收藏 " + record_ids[i] + " 的顺序失败"));
    }
    return {};
  });
}

StorageResult<pages::RecordPage> favorite_page_history(storage::StorageState& store,
                                                       const FavoriteHistoryRequest& request) {
  auto q = pages::active_query_fingerprint("favorite", request.search, request.start_timestamp, request.end_timestamp,
                                           request.tag_ids, request.cursor, request.limit);
  if (!q) return std::unexpected(q.error());
  auto fetched = q->tag_ids.empty() ? favorite_history_fetch(store, *q, request.include_versions)
                                    : favorite_history_tagged(store, *q, request.include_versions);
  if (!fetched) return std::unexpected(fetched.error());
  pages::RecordPage page;
  page.total = fetched->total;
  page.next_cursor = std::move(fetched->next_cursor);
  for (auto& row : fetched->rows) {
    auto item = history_item(store, std::move(row));
    if (!item) return std::unexpected(item.error());
    page.items.push_back(std::move(*item));
  }
  // Display units (a content group counts once) numbered over the whole filtered list.
  std::vector<std::string> ids;
  for (const Json& item : page.items) ids.push_back(item["id"].get<std::string>());
  auto indices =
      pages::record_display_indices(store, "ocr", "favorites", favorite_history_sql(*q, true), kFavoriteTime, ids);
  if (!indices) return std::unexpected(indices.error());
  page.display_indices = std::move(*indices);
  if (auto r = pages::ocr_items_attach_note_excerpts(store, q->search, page); !r) return std::unexpected(r.error());
  return page;
}

}  // namespace tessmark::pins
