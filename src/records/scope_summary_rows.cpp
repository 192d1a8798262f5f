// The per-kind facts of the history scope summary: archived live records (from the month
// tallies) and whether any favourite lies in the history scope or in the archive.
#include <vector>

#include "records/record_lists.h"
#include "records/records.h"
#include "storage/list_key_mirror.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"

namespace tessmark::records {

using storage::Connection;
using storage::RecordKind;
using storage::StorageError;

namespace {

std::string scope_favorite_sql() {
  return "json_type(r.unknown_json, '$.favoriteAtMs') = 'integer' AND json_extract(r.unknown_json, '$.favoriteAtMs') > 0";
}

std::string scope_live_sql(RecordKind kind) { return kind == RecordKind::kOcr ? "r.deleted_at_ms IS NULL" : "1"; }

// True when any of `keys` is a live favourite; the key copy's favourite flag is looser than
// the stored mark (any positive favourite time, not only whole numbers), so each is checked.
StorageResult<bool> any_scope_favorite(Connection& conn, RecordKind kind, const std::vector<std::int64_t>& keys) {
  if (keys.empty()) return false;
  const auto& t = storage::record_kind_table(kind);
  auto stmt = conn.prepare_cached("SELECT 1 FROM " + std::string(t.record_table) + " r WHERE r." + std::string(t.key_column) +
                           " = ?1 AND " + scope_live_sql(kind) + " AND " + scope_favorite_sql());
  if (!stmt) return std::unexpected(stmt.error());
  for (std::int64_t key : keys) {
    stmt->reset();
    if (auto b = stmt->bind(1, key); !b) return std::unexpected(b.error());
    auto found = stmt->read_one([](const storage::Row&) -> StorageResult<bool> { return true; });
    if (!found) return std::unexpected(found.error());
    if (*found) return true;
  }
  return false;
}

// Without the key copy: each question starts from the favourite-time index, which holds only
// marked records, and tests the scope on each (the scope's key list would read every record).
StorageResult<std::pair<bool, bool>> favorites_by_statement(Connection& conn, RecordKind kind) {
  const auto& t = storage::record_kind_table(kind);
  const std::string table(t.record_table);
  const std::string base = "EXISTS(SELECT 1 FROM " + table + " r WHERE " + scope_favorite_sql() + " AND " + scope_live_sql(kind);
  auto row = conn.query_row(
      "SELECT " + base + " AND " + storage::record_scope_row_sql(kind, "r") + "), " + base +
          " AND r.archived_month IS NOT NULL)",
      [](const storage::Row& r) -> StorageResult<std::pair<bool, bool>> {
        auto active = r.get_bool(0);
        auto archived = r.get_bool(1);
        if (!active) return std::unexpected(active.error());
        if (!archived) return std::unexpected(archived.error());
        return std::pair{*active, *archived};
      });
  if (!row) return std::unexpected(row.error());
  if (!*row) return storage::storage_fail(StorageError::sqlite("query returned no rows"));
  return **row;
}

}  // namespace

StorageResult<ArchiveScopeRow> archive_scope_row(storage::StorageState& store, Connection& conn, RecordKind kind) {
  ArchiveScopeRow out;
  auto count = conn.query_value<std::int64_t>("SELECT COALESCE(sum(n), 0) FROM record_month_tallies WHERE kind = ?1",
                                              storage::record_kind_text(kind));
  if (!count) return std::unexpected(count.error());
  out.archive_count = *count;
  // The history scope: live records not archived, and pinned ones wherever they are.
  std::vector<std::int64_t> in_scope, archived;
  auto served = with_list_key_mirror(store, conn, [&](const storage::ListKeyMirror& mirror) {
    mirror.each_favorite(kind, [&](std::int64_t pk, const storage::ListKeyValues& v) {
      if (!v.archived || v.history_pinned) in_scope.push_back(pk);
      if (v.archived) archived.push_back(pk);
    });
  });
  if (!served) return std::unexpected(served.error());
  if (!*served) {
    auto both = favorites_by_statement(conn, kind);
    if (!both) return std::unexpected(both.error());
    std::tie(out.active_favorites, out.archived_favorites) = *both;
    return out;
  }
  auto active = any_scope_favorite(conn, kind, in_scope);
  if (!active) return std::unexpected(active.error());
  auto in_archive = any_scope_favorite(conn, kind, archived);
  if (!in_archive) return std::unexpected(in_archive.error());
  out.active_favorites = *active;
  out.archived_favorites = *in_archive;
  return out;
}

}  // namespace tessmark::records
