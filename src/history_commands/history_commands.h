// The OCR history record commands: create (with the merge rules that keep one record per
// capture or image), update under row versions, text revisions, soft delete with undo,
// version delete, permanent delete with files, moving archived records back, and the
// annotation documents of record images.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/record_writers.h"
#include "records/records.h"
#include "storage/storage.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::app {
class AppContext;
}
namespace tessmark::commands {
class Dispatcher;
}

namespace tessmark::history_commands {

using records::HistoryRecordDto;

// The answer of the history mutations: {upserted, removedIds[, undoToken]}.
struct HistoryMutationResult {
  std::vector<HistoryRecordDto> upserted;
  std::vector<std::string> removed_ids;
  std::optional<std::string> undo_token;
};
Json history_mutation_result_json(const HistoryMutationResult& result);

// "delete-<ms>-<pid>-<n>", n counting from 1 in each run.
std::string new_delete_batch_id();

// Managed state of the record commands.
struct HistoryCommandsState {
  // Capture id -> (data directory, the record saved for it); emptied at 128 entries.
  struct CaptureSave {
    std::string data_dir;
    records::SavedItemOutcome record;
  };
  std::mutex capture_mutex;
  std::map<std::string, CaptureSave> capture_saves;
  // Error journal (operation, text, elapsed ms); empty: not wired.
  std::function<void(std::string_view, std::string_view, std::uint64_t)> record_error;
};

// A record's image key as the front end names it: the given key checked, else the image
// path registered (only files inside the data directory), else none. Takes a connection
// itself: never call it while holding one.
storage::StorageResult<std::optional<std::int64_t>> record_image_key(storage::StorageState& state,
                                                                     const std::optional<std::int64_t>& key,
                                                                     const std::optional<std::string>& path);

void manage_history_commands(app::AppContext& context);
Result<void> register_history_commands(commands::Dispatcher& dispatcher);

}  // namespace tessmark::history_commands
