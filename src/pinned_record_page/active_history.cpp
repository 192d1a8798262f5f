// The OCR history list: the active page in its three routes (pinned-first through the shared
// engine, the filtered count-and-keyset route, the fast keyset route on the live index), the
// page assembly from the records reads, and the OCR archive page.
#include <unordered_map>

#include "pinned_record_page/pinned_record_page.h"
#include "records/record_lists.h"
#include "records/records.h"
#include "storage/page_cache.h"
#include "storage/record_rows.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/json.h"
#include "support/text.h"

namespace tessmark::pinned_record_page {
namespace {

using records::HistoryRecordDto;

// Below this many matches a page is read from the matches; above it, walking the list in
// order finds a page's worth of them sooner than sorting all of them.
constexpr std::int64_t kFewMatches = 2000;

// Any value found by record_json_favorite_at counts as a favourite mark, whatever the value itself
// is.
bool is_favorite(const Json& extra) { return records::record_json_favorite_at(extra).has_value(); }

// One OCR row per call: the image verified on disk, tags, annotation and restore time.
StorageResult<Json> to_history_item(StorageState& store, storage::OcrRecordRow row) {
  auto dto = records::history_records_to_dtos(store, std::move(row));
  if (!dto) return std::unexpected(dto.error());
  return records::history_record_to_json(*dto);
}

}  // namespace

// pinned_first_ocr uses this to pick its route. The list name is not tested, so "ocr" and
// "ocr_all" both qualify. The time range is not tested either: active_page_prepare sets none.
bool history_unfiltered(const ActiveQuery& q) {
  return !q.search && q.tag_ids.empty() && !q.only_favorites && !q.groups_only;
}

// Reads the total and the rows in one transaction, so both describe the same state of the store.
// The cursor has to be decoded by the caller already; pin_query is used here only to bind the next
// one.
StorageResult<PinnedSlice> history_from_keys(StorageState& store, RecordKind kind, const ActiveQuery& q,
                                             const std::string& pin_query, const std::optional<PinCursor>& cursor) {
  std::optional<records::HistoryPosition> after;
  if (cursor) after = records::HistoryPosition{cursor->position, cursor->timestamp, cursor->restoration, cursor->pk};
  auto read = storage::storage_read_transaction(store, [&](Connection& conn) {
    // The "_all" suffix of the list name is what tells history_slice which of the two lists to
    // walk, for either kind.
    return records::history_slice(&store, conn, kind, q.list_name.ends_with("_all"), after, q.limit);
  });
  if (!read) return std::unexpected(read.error());
  PinnedSlice out;
  out.total = read->total;
  auto& rows = read->rows;
  // A row beyond the limit is the only sign of a further page. With a limit of 100, 101 rows are
  // cut to 100 and get a cursor, while exactly 100 rows get none.
  if (rows.size() > q.limit) {
    rows.resize(q.limit);
    // Taken after the resize, so the cursor names the last row that is kept, not the extra one.
    // ActiveQuery limits are at least 1, so the cut list still has a last row.
    const records::HistoryPosition& last = rows.back().at;
    out.next_cursor = pin_cursor_encode({pin_query, last.pin, last.stamp, last.restoration, last.pk});
  }
  for (auto& r : rows) out.rows.emplace_back(std::move(r.id), r.display_index);
  return out;
}

namespace {

// Works in two steps: a slice of ids with their display indices, then the full records for those
// ids. The request is built in full for both slice routes, so a filter that cannot be built fails
// the call even when the key route would not use it.
StorageResult<RecordPage> pinned_first_ocr(StorageState& store, storage::RecordPageCache& cache, const ActiveQuery& q,
                                           const std::optional<std::string>& cursor, bool include_versions) {
  auto filter = record_page_sql_ocr(q, ListForm::kPinned);
  if (!filter) return std::unexpected(filter.error());
  PinnedSliceRequest req;
  req.kind = RecordKind::kOcr;
  req.pin_list = "history";
  req.stamp_column = "r.sort_key";
  req.filter = std::move(*filter);
  if (auto keys = records::ocr_match_keys_sql(q)) req.matches = HistoryMatchKeys{std::move(*keys), q.list_name == "ocr_all", {}};
  // The fingerprint covers the list name, search, tags and the favourites and groups flags, so
  // changing one of them gives a different string from the one an earlier cursor was made with.
  req.pin_query = "pins-v4:history:" + q.fingerprint;
  req.limit = q.limit;
  if (cursor) {
    auto c = pin_cursor_decode(*cursor, req.pin_query);
    if (!c) return std::unexpected(c.error());
    req.cursor = *c;
  }
  // Without filters the order can be read straight from the keys; otherwise the shared engine
  // applies req.filter and, when present, req.matches.
  auto slice = history_unfiltered(q) ? history_from_keys(store, RecordKind::kOcr, q, req.pin_query, req.cursor)
                                     : pinned_first_slice(store, cache, req);
  if (!slice) return std::unexpected(slice.error());
  std::vector<std::string> ids;
  for (const auto& [id, display] : slice->rows) ids.push_back(id);
  auto items = history_records_by_ids(store, ids, include_versions);
  if (!items) return std::unexpected(items.error());
  RecordPage page;
  page.items = std::move(*items);
  page.next_cursor = std::move(slice->next_cursor);
  page.total = slice->total;
  // Indices are paired by id rather than by position, so the pairing does not depend on the items
  // matching the slice one for one.
  std::unordered_map<std::string, std::int64_t> display(slice->rows.begin(), slice->rows.end());
  for (const Json& item : page.items) {
    const std::string id = item["id"].get<std::string>();
    page.display_indices[id] = display[id];
  }
  return page;
}

// Tries three ways inside one transaction, cheapest first: the whole page from the keys, then only
// the count from the keys with the rows from SQL, then both from SQL. Full records are loaded
// afterwards, one id at a time.
StorageResult<RecordPage> filtered_ocr(StorageState& store, const ActiveQuery& q, bool include_versions) {
  auto count = record_page_sql_ocr(q, ListForm::kCount);
  if (!count) return std::unexpected(count.error());
  auto rows_sql = record_page_sql_ocr(q, ListForm::kPage);
  if (!rows_sql) return std::unexpected(rows_sql.error());
  auto fetched = storage::storage_read_transaction(store, [&](Connection& conn) -> StorageResult<CountedRows> {
    // An empty result here is not an error; it means the keys cannot answer this query and the
    // next way is tried.
    auto keyed = records::ocr_all_rows_from_keys(store, conn, q);
    if (!keyed) return std::unexpected(keyed.error());
    if (*keyed) {
      CountedRows out;
      out.total = (*keyed)->total;
      for (auto& r : (*keyed)->rows) out.rows.push_back({std::move(r.id), r.time, r.pk});
      return out;
    }
    auto kept = records::ocr_active_count_from_keys(store, conn, q);
    if (!kept) return std::unexpected(kept.error());
    if (*kept) return active_rows(conn, static_cast<std::uint64_t>(**kept), *rows_sql);
    return active_count_rows(conn, *count, *rows_sql, "OCR active filtered count");
  });
  if (!fetched) return std::unexpected(fetched.error());
  RecordPage page;
  page.total = fetched->total;
  // The cursor is fixed before records are loaded, so rows skipped below shorten the page without
  // moving the next one. If 2 of 100 rows are skipped, 98 items are returned and the next page
  // still starts after the 100th row.
  auto next = record_page_truncate_with_cursor(fetched->rows, q);
  if (!next) return std::unexpected(next.error());
  page.next_cursor = std::move(*next);
  for (const PageRow& r : fetched->rows) {
    auto row = storage::storage_get_ocr_record(store, r.id, include_versions);
    if (!row) return std::unexpected(row.error());
    if (!*row) continue;
    // The record may have changed since the page query; list only what still belongs.
    if ((*row)->deleted_at_ms) continue;
    // Archived records leave only the "ocr" list; under "ocr_all" they stay.
    if (q.list_name == "ocr" && (*row)->archived_month) continue;
    if (q.only_favorites && !is_favorite((*row)->unknown_json)) continue;
    auto item = to_history_item(store, std::move(**row));
    if (!item) return std::unexpected(item.error());
    page.items.push_back(std::move(*item));
  }
  return page;
}

// Serves only the live list, with search as its sole filter. The count comes first because the
// choice of few_matches depends on it.
StorageResult<RecordPage> fast_ocr(StorageState& store, const ActiveQuery& q, bool include_versions) {
  auto counted = records::live_ocr_count(store, q.search);
  if (!counted) return std::unexpected(counted.error());
  const std::int64_t total = *counted;
  // Checked before the cast to unsigned below, where -1 would become an enormous total.
  if (total < 0)
    return std::unexpected(StorageError::integrity("OCR active filtered count 不是有效的非负计数：" + std::to_string(total)));
  OcrKeysetPageRequest req;
  if (q.cursor) req.cursor = std::pair{q.cursor->sort_value, q.cursor->primary_key};
  req.search = q.search;
  // One row more than the page holds; it is never shown and only proves that another page exists.
  req.limit = q.limit + 1;
  req.include_versions = include_versions;
  // Set only for a search: 2000 matches still count as few, 2001 do not.
  req.few_matches = q.search && total <= kFewMatches;
  auto fetched = ocr_record_keyset_page(store, req);
  if (!fetched) return std::unexpected(fetched.error());
  RecordPage page;
  page.total = static_cast<std::uint64_t>(total);
  auto& rows = fetched->rows;
  if (rows.size() > q.limit) {
    rows.resize(q.limit);
    page.next_cursor = active_cursor_encode({1, q.list_name, q.fingerprint, rows.back().sort_key, rows.back().record_pk});
  }
  for (auto& row : rows) {
    auto item = to_history_item(store, std::move(row));
    if (!item) return std::unexpected(item.error());
    page.items.push_back(std::move(*item));
  }
  return page;
}

}  // namespace

StorageResult<void> ocr_items_attach_note_excerpts(StorageState& store, const std::optional<std::string>& search,
                                                   RecordPage& page) {
  if (!search) return {};
  // Trimmed here again because this function can be called with a raw search; a blank one leaves
  // the page untouched.
  const std::string term = trim_search(*search);
  if (term.empty()) return {};
  return storage::storage_read_transaction(store, [&](Connection& conn) -> StorageResult<void> {
    for (Json& item : page.items) {
      // A missing flag counts as false. Items awaiting privacy review are passed over before their
      // notes are searched, so no note text is added to them.
      if (item.value("privacyReviewPending", false)) continue;
      auto e = search_note_excerpt(conn, RecordKind::kOcr, item["id"].get<std::string>(), term);
      if (!e) return std::unexpected(e.error());
      // When the term gives no excerpt the key is removed, so an item never keeps one from
      // elsewhere.
      if (*e) item["searchNoteExcerpt"] = **e;
      else item.erase("searchNoteExcerpt");
    }
    return {};
  });
}

StorageResult<RecordPage> active_page_ocr(StorageState& store, storage::RecordPageCache& cache,
                                          const ActiveHistoryRequest& r) {
  const std::string list = r.include_archived ? "ocr_all" : "ocr";
  // A pinned-first cursor has its own format and is decoded in pinned_first_ocr, so it is withheld
  // here; active_cursor_decode would reject it.
  auto q = active_page_prepare(list, r.search, r.tag_ids, r.only_favorites, r.groups_only,
                               r.pinned_first ? std::nullopt : r.cursor, r.limit);
  if (!q) return std::unexpected(q.error());
  StorageResult<RecordPage> page = [&]() -> StorageResult<RecordPage> {
    // Tested first, since the pinned route handles archived records and all the filters itself.
    if (r.pinned_first) return pinned_first_ocr(store, cache, *q, r.cursor, r.include_versions);
    if (r.include_archived || !q->tag_ids.empty() || r.only_favorites || r.groups_only)
      return filtered_ocr(store, *q, r.include_versions);
    return fast_ocr(store, *q, r.include_versions);
  }();
  if (!page) return page;
  if (auto e = ocr_items_attach_note_excerpts(store, q->search, *page); !e) return std::unexpected(e.error());
  return page;
}

}  // namespace tessmark::pinned_record_page
