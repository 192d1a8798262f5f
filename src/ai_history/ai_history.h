// AI operation history: the commands through which the user reviews what AI operations
// changed, confirms or undoes it, learns which pending changes a manual edit would collide
// with, reads the changed records, removes old history and works through the AI's cleanup
// suggestions. The store work itself lives with the records (records/records.h).
#pragma once
#include <cstdint>
#include <functional>

#include "app/app_context.h"
#include "commands/commands.h"
#include "support/result.h"

namespace tessmark::ai_history {

// The history's managed state: the clock that stamps resolutions.
struct AiHistoryState {
  std::function<std::int64_t()> now_ms;
};

// The wall clock; tests move it through a file named by TESSMARK_TEST_CLOCK_FILE that holds
// seconds to add.
void manage_ai_history(app::AppContext& context);
Result<void> register_ai_history_commands(commands::Dispatcher& dispatcher);

}  // namespace tessmark::ai_history
