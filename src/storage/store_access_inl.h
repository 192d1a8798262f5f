// Template part of store_access.h: the write transaction shape shared by every writer here.
#pragma once
#include "storage/facet_sql.h"

namespace tessmark::storage::store_access {

template <class T>
StorageResult<T> write_transaction(StorageState& state, const std::function<StorageResult<T>(sqlite3*)>& body) {
  auto lease = lock_write(state);
  if (!lease) return std::unexpected(lease.error());
  sqlite3* db = lease->db();
  if (auto r = facet_sql::exec(db, "BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
  auto fail_with = [&](StorageError e) -> StorageResult<T> {
    rollback_if_open(db);
    return std::unexpected(std::move(e));
  };
  if (auto r = write_context_begin(db); !r) return fail_with(r.error());
  auto result = body(db);
  if (!result) return fail_with(result.error());
  if (auto r = write_context_finish(db); !r) return fail_with(r.error());
  if (auto r = facet_sql::exec(db, "COMMIT"); !r) return fail_with(r.error());
  return result;
}

}  // namespace tessmark::storage::store_access
