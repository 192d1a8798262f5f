// Connection leases for the asset store and record facets over StorageState.
#include "storage/store_access.h"

#include <filesystem>
#include <mutex>

namespace tessmark::storage::store_access {

namespace {

std::mutex& write_mutex() {
  static std::mutex m;
  return m;
}

struct OwnedConnection {
  sqlite3* db = nullptr;
  std::unique_lock<std::mutex> lock;
  ~OwnedConnection() {
    if (db) sqlite3_close_v2(db);
  }
};

StorageResult<Lease> open_lease(StorageState& state, bool write) {
  auto path = database_path(state);
  if (!path) return storage_fail(StorageError::invalid_data("存储没有数据库文件"));
  auto owned = std::make_shared<OwnedConnection>();
  if (write) owned->lock = std::unique_lock<std::mutex>(write_mutex());
  int rc = sqlite3_open_v2(path->c_str(), &owned->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) return storage_fail(facet_sql::sqlite_error(owned->db));
  sqlite3_busy_timeout(owned->db, 5000);
  if (auto r = facet_sql::exec(owned->db, "PRAGMA foreign_keys=ON"); !r) return std::unexpected(r.error());
  sqlite3* db = owned->db;
  return Lease(db, std::move(owned));
}

}  // namespace

StorageResult<Lease> lock_read(StorageState& state) { return open_lease(state, false); }
StorageResult<Lease> lock_write(StorageState& state) { return open_lease(state, true); }

std::optional<std::string> database_path(const StorageState& state) {
  if (state.database_path.empty()) return std::nullopt;
  return state.database_path;
}

std::optional<std::string> data_directory(const StorageState& state) {
  auto path = database_path(state);
  if (!path) return std::nullopt;
  auto parent = std::filesystem::path(*path).parent_path();
  if (parent.empty()) return std::nullopt;
  return parent.string();
}

StorageResult<void> write_context_begin(sqlite3*) { return {}; }
StorageResult<void> write_context_finish(sqlite3*) { return {}; }

void rollback_if_open(sqlite3* db) {
  if (!sqlite3_get_autocommit(db)) (void)facet_sql::exec(db, "ROLLBACK");
}

}  // namespace tessmark::storage::store_access
