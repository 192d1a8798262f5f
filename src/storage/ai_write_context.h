// The per-thread AI write context that every write transaction installs in the database,
// so the receipt triggers can attribute, record or refuse its changes.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage/record_kind.h"
#include "storage/store_core.h"

namespace tessmark::storage {

class Connection;

struct AiWriteContext {
  std::optional<std::string> operation_id;
  std::string source = "manual";      // "manual", "ai", "privacy" or "undo"
  std::vector<std::string> approved;  // ai_changes ids the request approves
  std::optional<std::vector<std::pair<RecordKind, std::string>>> scope;
};

// The calling thread's context (absent: the triggers see source "system").
const std::optional<AiWriteContext>& current_ai_write_context();
// Sets the thread's context for a scope and restores the previous one afterwards.
class AiWriteContextScope {
 public:
  explicit AiWriteContextScope(std::optional<AiWriteContext> context);
  ~AiWriteContextScope();
  AiWriteContextScope(const AiWriteContextScope&) = delete;
  AiWriteContextScope& operator=(const AiWriteContextScope&) = delete;

 private:
  std::optional<AiWriteContext> previous_;
};

// Right after BEGIN IMMEDIATE on the write connection: installs the thread's context.
StorageResult<void> ai_write_context_begin(Connection& conn);
// Right before COMMIT: checks the operation's scope, then clears the context rows.
StorageResult<void> ai_write_context_finish(Connection& conn);

}  // namespace tessmark::storage
