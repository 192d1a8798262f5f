// Private to the record commands: the common road (blocking body, journal, error texts),
// the record argument decoder and small store helpers.
#pragma once
#include <chrono>
#include <functional>

#include "commands/commands.h"
#include "history_commands/history_commands.h"
#include "storage/record_rows.h"
#include "storage/storage.h"
#include "support/clock.h"
#include "support/json.h"

namespace tessmark::commands {
template <>
struct Decoder<records::HistoryRecordDto> {
  static std::expected<records::HistoryRecordDto, std::string> decode(const Json& value) {
    return records::deserialize_history_record_dto(value);
  }
};
}  // namespace tessmark::commands

namespace tessmark::history_commands {

using storage::StorageError;
using storage::StorageResult;

// Runs a record command body: an escaped exception becomes "存储后台任务异常结束：…", and
// every failure is journalled under `operation` with the elapsed time.
commands::CommandResult run_history_body(commands::Invocation& inv, std::string_view operation,
                                         const std::function<std::expected<Json, std::string>()>& body);

inline std::unexpected<std::string> fail_text(const StorageError& e) { return std::unexpected(e.display()); }

// The record row by id (live only) with its versions, read in a short transaction.
StorageResult<std::optional<storage::OcrRecordRow>> load_live_row(storage::StorageState& state, const std::string& id);
// The row by key (live or not) with its versions, read in a short transaction.
StorageResult<std::optional<storage::OcrRecordRow>> history_record_load_tx(storage::StorageState& state,
                                                                           std::int64_t record_pk);

// The insert form of a record given by the front end (extra JSON from its flags).
records::OcrRecordInput ocr_record_input_from_dto(const HistoryRecordDto& record,
                                                               std::optional<std::int64_t> image_asset_file_pk);
StorageResult<void> history_record_input_validate(const records::OcrRecordInput& input);

// Registers an image file named by the front end; only files inside the data directory.
StorageResult<std::int64_t> ocr_image_path_register(storage::StorageState& state, const std::string& path);

}  // namespace tessmark::history_commands
