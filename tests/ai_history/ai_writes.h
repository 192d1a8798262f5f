// AI operations written into a seeded store the way the automation tools write them: the
// operation row, then one write transaction that carries the operation's write context, so
// the store's receipt triggers record each changed field.
#pragma once
#include <string>

#include "content_browser/seed_store.h"

namespace tessmark::testing {

class AiWrites {
 public:
  explicit AiWrites(SeedStore& seed) : seed_(seed) {}

  // One finished operation `op` (started at `at_ms`) whose writes are `sql`.
  void operation(const std::string& op, std::int64_t at_ms, const std::string& sql,
                 const std::string& tool = "edit_records") {
    const std::string at = std::to_string(at_ms);
    seed_.exec("INSERT INTO ai_operations(id,task_id,task_name,tool,fingerprint,created_at_ms,state) VALUES(" +
               SeedStore::q(op) + ",'task','Tidy up'," + SeedStore::q(tool) + ",'f'," + at + ",'running')");
    seed_.exec("BEGIN IMMEDIATE;"
               "INSERT INTO ai_write_context(singleton,operation_id,source,approved_json,sequence_start) "
               "SELECT 1," + SeedStore::q(op) + ",'ai','[]',COALESCE(MAX(sequence),0) FROM ai_changes;" +
               sql + ";DELETE FROM ai_write_context;DELETE FROM ai_write_scope;COMMIT");
    seed_.exec("UPDATE ai_operations SET state='completed',ended_at_ms=" + at + " WHERE id=" + SeedStore::q(op));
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
