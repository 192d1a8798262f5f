// Connection leases for the asset store and record facets over StorageState.
#include "storage/store_access.h"

#include "storage/facet_sql.h"

namespace tessmark::storage::store_access {

StorageResult<Lease> lock_read(StorageState& state) {
  auto guard = storage_lock_connection(state);
  if (!guard) return std::unexpected(guard.error());
  return Lease(std::move(*guard));
}

StorageResult<Lease> lock_write(StorageState& state) {
  auto guard = storage_lock_write_connection(state);
  if (!guard) return std::unexpected(guard.error());
  return Lease(std::move(*guard));
}

std::optional<std::string> database_path(const StorageState& state) {
  std::string path = state.database_file();
  if (path.empty()) return std::nullopt;
  return path;
}

std::optional<std::string> data_directory(const StorageState& state) {
  auto dir = state.data_dir();
  if (!dir || dir->empty()) return std::nullopt;
  return dir;
}

void rollback_if_open(sqlite3* db) {
  if (!sqlite3_get_autocommit(db)) (void)facet_sql::exec(db, "ROLLBACK");  // already on a failure path; the caller reports that failure
}

}  // namespace tessmark::storage::store_access
