// Template part of store_access.h: the write transaction shape shared by every writer here.
#pragma once
#include "storage/ai_write_context.h"
#include "storage/facet_sql.h"

namespace tessmark::storage::store_access {

template <class T>
StorageResult<T> write_transaction(StorageState& state, const std::function<StorageResult<T>(Connection&)>& body) {
  auto lease = lock_write(state);
  if (!lease) return std::unexpected(lease.error());
  Connection& conn = lease->conn();
  if (auto r = facet_sql::exec(conn.handle(), "BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
  auto fail_with = [&](StorageError e) -> StorageResult<T> {
    rollback_if_open(conn.handle());
    return std::unexpected(std::move(e));
  };
  if (auto r = ai_write_context_begin(conn); !r) return fail_with(r.error());
  auto result = body(conn);
  if (!result) return fail_with(result.error());
  if (auto r = ai_write_context_finish(conn); !r) return fail_with(r.error());
  if (auto r = facet_sql::exec(conn.handle(), "COMMIT"); !r) return fail_with(r.error());
  return result;
}

}  // namespace tessmark::storage::store_access
