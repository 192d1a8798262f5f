// Display indices of chosen OCR records in the history list under its current filters, in
// one statement over the whole filtered list (no paging), pinned records always first.
#include "pinned_record_page/pinned_record_page.h"

namespace tessmark::pinned_record_page {

StorageResult<std::map<std::string, std::int64_t>> history_display_indices(StorageState& store,
                                                                          const DisplayIndexRequest& request) {
  auto q = active_page_prepare(request.include_archived ? "ocr_all" : "ocr", request.search, request.tag_ids,
                               request.only_favorites, request.groups_only, std::nullopt, std::nullopt);
  if (!q) return std::unexpected(q.error());
  std::map<std::string, std::int64_t> out;
  if (request.record_ids.empty()) return out;
  auto filtered = record_page_sql_ocr(*q, ListForm::kPinned);
  if (!filtered) return std::unexpected(filtered.error());
  auto with = pinned_order_sql("ocr", "history", filtered->sql, "r.sort_key");
  if (!with) return std::unexpected(with.error());
  Json ids = Json::array();
  for (const auto& id : request.record_ids) ids.push_back(id);
  SqlValues values = filtered->values;
  values.emplace_back(json_compact(ids));
  auto guard = storage::storage_lock_connection(store);
  if (!guard) return std::unexpected(guard.error());
  Connection& conn = guard->connection();
  auto read = read_transaction(conn, [&]() -> StorageResult<void> {
    auto stmt = conn.prepare(*with +
                             " SELECT id, display_index FROM ordered JOIN numbers USING (is_pinned, unit_key) WHERE id "
                             "IN (SELECT value FROM json_each(?))");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = storage::bind_sql_values(*stmt, values); !b) return b;
    for (;;) {
      auto has = stmt->step();
      if (!has) return std::unexpected(has.error());
      if (!*has) return {};
      auto id = stmt->row().get_text(0);
      auto index = stmt->row().get_i64(1);
      if (!id) return std::unexpected(id.error());
      if (!index) return std::unexpected(index.error());
      out[*id] = *index;
    }
  });
  if (!read) return std::unexpected(read.error());
  return out;
}

}  // namespace tessmark::pinned_record_page
