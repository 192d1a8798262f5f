// AI operation history: the commands through which the user reviews what AI operations
// changed, confirms or undoes it, learns which pending changes a manual edit would collide
// with, reads the changed records, removes old history and works through the AI's cleanup
// suggestions. The store work itself lives with the records (records/records.h).
#pragma once
#include <cstdint>
#include <functional>

#include "app/app_context.h"
#include "commands/commands.h"
#include "storage/record_facets.h"
#include "support/result.h"

namespace tessmark::ai_history {

// The history's managed state: the clock that stamps resolutions.
struct AiHistoryState {
  std::function<std::int64_t()> now_ms;
};

// ---- writing as an AI operation ----
// Every store write made on this thread while the guard lives belongs to the operation: the
// store's triggers record each changed field for review and undo, and a transaction that changes
// a record outside the scope (one the operation did not create) is refused whole with
// "AI_SCOPE_SIDE_EFFECT_DENIED". The operation's ai_operations row must exist first. Install it
// before taking a store connection; the guard puts the thread's previous context back.
struct AiWriteScope {
  // Per kind, the condition a record of it must meet; kinds left out are closed. Re-read at the
  // start of each write transaction.
  std::vector<storage::AiScopePredicate> kinds;
  // Every record of every kind (what an unrestricted access rule lets through).
  static AiWriteScope everything();
};
[[nodiscard]] storage::AiWriteContextScope enter_ai_write_context(std::string operation_id, AiWriteScope scope);

// The wall clock; tests move it through a file named by TESSMARK_TEST_CLOCK_FILE that holds
// seconds to add.
void manage_ai_history(app::AppContext& context);
Result<void> register_ai_history_commands(commands::Dispatcher& dispatcher);

}  // namespace tessmark::ai_history
