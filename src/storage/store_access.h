// How the asset store and the record facets reach the store: read and write connection
// leases over StorageState, the data directory, and write transactions that carry the
// thread's AI write context.
#pragma once
#include <sqlite3.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "storage/storage_sql.h"

namespace tessmark::storage::store_access {

// A held connection; releasing it (destruction) gives the slot back.
class Lease {
 public:
  explicit Lease(StorageConnectionGuard guard)
      : guard_(std::make_shared<StorageConnectionGuard>(std::move(guard))) {}
  Connection& conn() const { return guard_->connection(); }
  sqlite3* db() const { return guard_->connection().handle(); }

 private:
  std::shared_ptr<StorageConnectionGuard> guard_;
};

StorageResult<Lease> lock_read(StorageState& state);
StorageResult<Lease> lock_write(StorageState& state);

// Full path of the database file, absent for a store without one.
std::optional<std::string> database_path(const StorageState& state);
// Parent folder of the database file; absent when there is none.
std::optional<std::string> data_directory(const StorageState& state);

// Rolls back when the connection is still inside a transaction; errors ignored.
void rollback_if_open(sqlite3* db);

// Locks the write connection, runs BEGIN IMMEDIATE, installs the write context, runs
// `body`, closes the context and commits. Any failure rolls everything back.
template <class T>
StorageResult<T> write_transaction(StorageState& state, const std::function<StorageResult<T>(Connection&)>& body);

}  // namespace tessmark::storage::store_access

#include "storage/store_access_inl.h"
