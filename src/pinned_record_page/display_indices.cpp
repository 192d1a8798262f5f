// Display indices of chosen records under a list's current filters, in one statement over the
// whole filtered list (no paging), pinned records always first.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "pinned_record_page/pinned_record_page.h"
#include "records/record_lists.h"
#include "records/records.h"
#include "storage/page_cache.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"

namespace tessmark::pinned_record_page {
namespace {

// The chosen records' indices; rows kept without an id are matched by the records' keys.
StorageResult<void> pick_indices(Connection& conn, RecordKind kind, const std::vector<PinnedOrderRow>& list,
                                 const std::vector<std::string>& ids, std::map<std::string, std::int64_t>& out) {
  const std::unordered_set<std::string> wanted(ids.begin(), ids.end());
  std::unordered_map<std::int64_t, std::string> by_key;
  if (std::any_of(list.begin(), list.end(), [](const PinnedOrderRow& r) { return r.id.empty(); })) {
    auto keys = record_keys_of_ids(conn, kind, std::vector<std::string>(wanted.begin(), wanted.end()));
    if (!keys) return std::unexpected(keys.error());
    by_key = std::move(*keys);
  }
  for (const auto& row : list) {
    if (!row.id.empty()) {
      if (wanted.contains(row.id)) out[row.id] = row.display_index;
    } else if (auto id = by_key.find(row.pk); id != by_key.end()) {
      out[id->second] = row.display_index;
    }
  }
  return {};
}

}  // namespace

StorageResult<std::map<std::string, std::int64_t>> record_display_indices(StorageState& store,
                                                                         storage::RecordPageCache& cache,
                                                                         RecordKind kind, std::string_view pin_list,
                                                                         const SqlStatement& filter,
                                                                         std::string_view order,
                                                                         const std::vector<std::string>& ids) {
  std::map<std::string, std::int64_t> out;
  if (ids.empty()) return out;
  // The list is numbered once in list order and the chosen rows picked from it; the numbering
  // is kept while the store is unchanged, so the list's next pages and its reopening reuse it.
  auto rows = cached_pinned_order(store, cache, kind, pin_list, order, filter,
                                  [&](Connection& conn, const std::vector<PinnedOrderRow>& list) {
                                    return pick_indices(conn, kind, list, ids, out);
                                  });
  if (!rows) return std::unexpected(rows.error());
  return out;
}

// The history's indices come from the same cached ordering as its pinned-first pages, so a
// list and the indices it asks for right after agree and cost one ordering pass.
StorageResult<std::map<std::string, std::int64_t>> history_display_indices(StorageState& store,
                                                                          storage::RecordPageCache& cache,
                                                                          const DisplayIndexRequest& request) {
  auto q = active_page_prepare(request.include_archived ? "ocr_all" : "ocr", request.search, request.tag_ids,
                               request.only_favorites, request.groups_only, std::nullopt, std::nullopt);
  if (!q) return std::unexpected(q.error());
  std::map<std::string, std::int64_t> out;
  if (request.record_ids.empty()) return out;
  if (!q->search && q->tag_ids.empty() && !q->only_favorites && !q->groups_only) {
    auto guard = storage::storage_lock_connection(store);
    if (!guard) return std::unexpected(guard.error());
    Connection& conn = guard->connection();
    auto read = read_transaction(conn, [&]() -> StorageResult<void> {
      auto indices = records::ocr_history_display_indices(conn, request.include_archived, request.record_ids);
      if (!indices) return std::unexpected(indices.error());
      out = std::move(*indices);
      return {};
    });
    if (!read) return std::unexpected(read.error());
    return out;
  }
  auto filtered = record_page_sql_ocr(*q, ListForm::kPinned);
  if (!filtered) return std::unexpected(filtered.error());
  std::optional<HistoryMatchKeys> matches;
  if (auto keys = records::ocr_match_keys_sql(*q)) matches = HistoryMatchKeys{std::move(*keys), q->list_name == "ocr_all", {}};
  auto rows = cached_pinned_order(
      store, cache, RecordKind::kOcr, "history", "r.sort_key", *filtered,
      [&](Connection& conn, const std::vector<PinnedOrderRow>& list) {
        return pick_indices(conn, RecordKind::kOcr, list, request.record_ids, out);
      },
      matches ? &*matches : nullptr);
  if (!rows) return std::unexpected(rows.error());
  return out;
}

}  // namespace tessmark::pinned_record_page
