// Favorite OCR records: the pinned favorites in the user's own order (unpaged), and the page
// of all other favorites, newest favorite first, keyset-paged on (favorite time, record_pk)
// with display indices over the whole filtered list. Every live favorite is in exactly one
// of the two lists.
#include <unordered_set>

#include "pins/pins_internal.h"
#include "records/record_lists.h"
#include "records/records.h"
#include "storage/record_facets.h"
#include "storage/record_rows.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/json.h"

namespace tessmark::pins {

namespace pages = pinned_record_page;
using storage::Connection;
using storage::StorageError;
using storage::StorageResult;

namespace {

StorageResult<Json> history_item(storage::StorageState& store, storage::OcrRecordRow row) {
  auto dto = records::history_records_to_dtos(store, std::move(row));
  if (!dto) return std::unexpected(dto.error());
  return records::history_record_to_json(*dto);
}

// The query as the records' favourite statements take it.
records::FavoriteQuery favorite_query(const pages::ActiveQuery& q) {
  records::FavoriteQuery f;
  f.start_time = q.start_time;
  f.end_time = q.end_time;
  f.tag_ids = q.tag_ids;
  f.search = q.search;
  if (q.search) f.search_phrase = pages::fts_phrase(*q.search);
  if (q.cursor) f.after = std::pair{q.cursor->sort_value, q.cursor->primary_key};
  f.limit = q.limit;
  return f;
}

// The tag route's statements (count form, or the id list), and the display indices' filter.
pages::SqlStatement favorite_history_sql(const pages::ActiveQuery& q, pages::ListForm form) {
  pages::SqlStatement s;
  records::favorite_history_statement(favorite_query(q), form, s.sql, s.values);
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
  auto fetched = records::favorite_history_rows(store, favorite_query(q), include_versions);
  if (!fetched) return std::unexpected(fetched.error());
  FetchedPage out{std::move(fetched->rows), fetched->total, std::nullopt};
  if (fetched->last_sort_value)
    out.next_cursor =
        pages::active_cursor_encode({1, q.list_name, q.fingerprint, *fetched->last_sort_value, out.rows.back().record_pk});
  return out;
}

// With a tag filter: count and (id, sort value, key) rows, then one load per kept record.
StorageResult<FetchedPage> favorite_history_tagged(storage::StorageState& store, const pages::ActiveQuery& q,
                                                   bool include_versions) {
  const pages::SqlStatement count = favorite_history_sql(q, pages::ListForm::kCount),
                            ids = favorite_history_sql(q, pages::ListForm::kPage);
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
  auto rows = records::pinned_favorite_rows(store);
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
  return records::reorder_favorite_pins(store, record_ids);
}

StorageResult<pages::RecordPage> favorite_page_history(storage::StorageState& store, storage::RecordPageCache& cache,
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
      pages::record_display_indices(store, cache, storage::RecordKind::kOcr, "favorites", favorite_history_sql(*q, pages::ListForm::kPinned),
                                    records::kFavoriteTimeSql, ids);
  if (!indices) return std::unexpected(indices.error());
  page.display_indices = std::move(*indices);
  if (auto r = pages::ocr_items_attach_note_excerpts(store, q->search, page); !r) return std::unexpected(r.error());
  return page;
}

}  // namespace tessmark::pins
