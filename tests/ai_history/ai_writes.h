// AI operations written into a seeded store the way the automation tools write them: the
// operation row, then one write transaction of the store under the operation's AI write
// context, so the store's receipt triggers record each changed field.
#pragma once
#include <stdexcept>
#include <string>

#include "ai_history/ai_history.h"
#include "testing/seed_store.h"
#include "storage/storage_sql.h"

namespace tessmark::testing {

class AiWrites {
 public:
  explicit AiWrites(SeedStore& seed) : seed_(seed) {}

  // One finished operation `op` (started at `at_ms`) whose writes are `sql`, allowed to change
  // any record unless `scope` narrows it; the store's refusal, when it refuses, is thrown.
  void operation(const std::string& op, std::int64_t at_ms, const std::string& sql,
                 const std::string& tool = "edit_records",
                 ai_history::AiWriteScope scope = ai_history::AiWriteScope::everything()) {
    const std::string at = std::to_string(at_ms);
    seed_.exec("INSERT INTO ai_operations(id,task_id,task_name,tool,fingerprint,created_at_ms,state) VALUES(" +
               SeedStore::q(op) + ",'task','Tidy up'," + SeedStore::q(tool) + ",'f'," + at + ",'running')");
    auto written = write(op, sql, std::move(scope));
    seed_.exec("UPDATE ai_operations SET state='completed',ended_at_ms=" + at + " WHERE id=" + SeedStore::q(op));
    if (!written) throw std::runtime_error(written.error().display());
  }

  // The writes of `op` in one transaction, as its tool makes them: the thread's AI context, then
  // the store's transaction pattern. A connection of its own, since the harness under test may
  // hold the store itself.
  storage::StorageResult<void> write(const std::string& op, const std::string& sql,
                                     ai_history::AiWriteScope scope = ai_history::AiWriteScope::everything()) {
    auto context = ai_history::enter_ai_write_context(op, std::move(scope));
    auto conn = storage::Connection::open(seed_.data_dir() + "/pix_hub.sqlite3", storage::OpenMode::kReadWriteCreate);
    if (!conn) return std::unexpected(conn.error());
    if (auto r = conn->set_busy_timeout(10000); !r) return r;
    auto tx = storage::Transaction::begin(*conn, storage::Transaction::Kind::kImmediate);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = storage::ai_write_context_begin(*conn); !r) return r;
    if (auto r = conn->execute_batch(sql); !r) return r;
    if (auto r = storage::ai_write_context_finish(*conn); !r) return r;
    return tx->commit();
  }

  // The id of the operation's only (or newest) change.
  std::string change_of(const std::string& op) {
    return seed_.value("SELECT id FROM ai_changes WHERE operation_id=" + SeedStore::q(op) +
                       " ORDER BY sequence DESC LIMIT 1");
  }

 private:
  SeedStore& seed_;
};

}  // namespace tessmark::testing
