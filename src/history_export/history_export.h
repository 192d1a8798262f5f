// The history export's filter (record kinds, scopes, tags, dates) with its check and the SQL
// condition that selects the records it takes, and the counts the export settings show
// before an export runs.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "records/record_maintenance.h"
#include "storage/storage.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::history_export {

using storage::RecordKind;
using storage::StorageResult;

// Stored and sent by name; the numbers are the scopes' fixed indexes.
enum class ExportScope : int { kHistory = 0, kFavorites = 1, kArchive = 2 };

struct ExportFilter {
  std::vector<RecordKind> kinds;
  std::vector<ExportScope> scopes;
  std::vector<std::string> tag_ids;
  std::optional<std::int64_t> start_timestamp, end_timestamp;  // ms since the epoch, inclusive
  // Records tagged system:private stay out unless the user lets them in on purpose, as the
  // mirror and the agents keep them out.
  bool include_private = false;
};
std::expected<ExportFilter, std::string> export_filter_from_json(const Json& value);

// At most 32 tag ids, none blank or over 256 bytes; the end not before the start.
StorageResult<void> history_export_validate_filter(const ExportFilter& filter);

struct ExportCondition {
  std::string sql;  // over the kind's table aliased r
  storage::SqlValues values;
};
ExportCondition history_export_scope_condition(RecordKind kind, const ExportFilter& filter);

// Records of the kind the whole filter selects (one COUNT(*), on the caller's transaction).
StorageResult<std::uint64_t> export_count(storage::Connection& conn, RecordKind kind, const ExportFilter& filter);

// One exported record as records.json and the markdown mirror's pages hold it.
Json export_record_json(const records::ExportRecordRow& record);

Result<void> register_history_export_commands(commands::Dispatcher& dispatcher);

// At start: the temporary archives of exports whose process died (each export notes its
// temporary file in the data directory while it runs) are removed, and so are the notes.
void remove_interrupted_exports(const std::string& data_dir);
// Collection and ZIP archive commands; called by register_history_export_commands.
Result<void> register_history_export_archive_commands(commands::Dispatcher& dispatcher);

}  // namespace tessmark::history_export

namespace tessmark::commands {
template <>
struct Decoder<history_export::ExportFilter> {
  static std::expected<history_export::ExportFilter, std::string> decode(const Json& value) {
    return history_export::export_filter_from_json(value);
  }
};
}  // namespace tessmark::commands
