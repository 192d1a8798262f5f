// The one road for changing the store (and its read counterpart): write lock, BEGIN IMMEDIATE, the thread's AI write
// context, the caller's changes, the context check, COMMIT; any failure rolls it all back.
#pragma once
#include <type_traits>
#include <utility>

#include "storage/ai_write_context.h"
#include "storage/sql.h"
#include "storage/store_core.h"

namespace tessmark::storage {

// `body` takes the write connection and returns a StorageResult<T>; so does this.
template <class F>
auto storage_write_transaction(StorageState& state, F&& body) -> std::invoke_result_t<F, Connection&> {
  using R = std::invoke_result_t<F, Connection&>;
  auto guard = storage_lock_write_connection(state);
  if (!guard) return R(std::unexpect, guard.error());
  Connection& conn = guard->connection();
  auto tx = Transaction::begin(conn, Transaction::Kind::kImmediate);
  if (!tx) return R(std::unexpect, tx.error());
  if (auto r = ai_write_context_begin(conn); !r) return R(std::unexpect, r.error());
  R result = std::forward<F>(body)(conn);
  if (!result) return result;
  if (auto r = ai_write_context_finish(conn); !r) return R(std::unexpect, r.error());
  if (auto r = tx->commit(); !r) return R(std::unexpect, r.error());
  return result;
}

// A consistent read: a pool connection, one deferred transaction around `body`, COMMIT;
// rolled back when `body` fails.
template <class F>
auto storage_read_transaction(StorageState& state, F&& body) -> std::invoke_result_t<F, Connection&> {
  using R = std::invoke_result_t<F, Connection&>;
  auto guard = storage_lock_connection(state);
  if (!guard) return R(std::unexpect, guard.error());
  auto tx = Transaction::begin(guard->connection());
  if (!tx) return R(std::unexpect, tx.error());
  R result = std::forward<F>(body)(guard->connection());
  if (!result) return result;
  if (auto c = tx->commit(); !c) return R(std::unexpect, c.error());
  return result;
}

}  // namespace tessmark::storage
