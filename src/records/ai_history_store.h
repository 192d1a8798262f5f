// Pieces the AI history's store code shares: the record kinds as the AI tables name them,
// the derived operation status, the record privacy state, the undo guards, the record view,
// and character-wise text helpers (limits count Unicode scalar values, not bytes).
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "records/record_ai.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/json.h"

namespace tessmark::records::ai_history {

using storage::Connection;
using storage::StorageError;
using storage::StorageResult;

// A code of the AI history families, carried as the store's invalid-data message.
inline std::unexpected<StorageError> fail(std::string code) {
  return std::unexpected(StorageError::invalid_data(std::move(code)));
}

struct KindTables {
  storage::RecordKind kind;
  std::string_view text, table, link_table, key;
};
// The three record kinds by their text; none for 'tag' and anything else.
std::optional<KindTables> kind_tables(std::string_view kind_text);

// The derived status of the operation row aliased `o`, as one CASE expression.
extern const std::string kDerivedStatusSql;

// The filter's limits (AI_HISTORY_INVALID), and its WHERE text over `ai_operations o` with
// ?1 fromMs, ?2 toMs and ?3 the statuses as a JSON array; callers go on from ?4. The cleanup
// form times by settlement and leaves out what a cleanup must never take.
StorageResult<void> history_filter_validate(const AiHistoryFilter& filter);
std::string history_filter_sql(bool cleanup);

// "current", "checking", "historical", or none.
StorageResult<std::optional<std::string>> record_privacy_state(Connection& conn, std::string_view kind,
                                                               const std::string& record_id);
// A text paste created private by add_paste_text, untouched since, whose mark is now clear.
StorageResult<bool> legacy_private_text(Connection& conn, std::string_view kind, const std::string& record_id);

// Changes of `operation_id` (only `change_id` when given) that a newer, undoable change of
// another operation holds back.
StorageResult<std::set<std::string>> undo_blocked_changes(Connection& conn, const std::string& operation_id,
                                                          const std::optional<std::string>& change_id);

// One record's current content as the history views show it.
struct RecordRow {
  std::string filename, text;
  std::optional<std::string> archive_month;
  std::optional<std::int64_t> image_asset_file_pk;
};
StorageResult<std::optional<RecordRow>> record_row_load(Connection& conn, std::string_view kind,
                                                        const std::string& record_id);
std::string record_version(const RecordRow& row);
Json record_view(const RecordRow& row, std::string_view kind, std::uint64_t offset, const std::string& version);
// Over the offset cap, or a later page without the version of the first.
inline constexpr std::uint64_t kMaxTextOffset = 16'000'000;

// Ids as a JSON array, the form lists are bound in and expanded with json_each.
Json string_array(const std::vector<std::string>& items);

// Text by characters.
std::size_t char_count(std::string_view text);
// The characters from index `from`, at most `count` of them.
std::string char_slice(std::string_view text, std::size_t from, std::size_t count);

// The content version of a record that carries cleanup suggestions ("sha256:" + 64 hex).
StorageResult<std::string> cleanup_content_version(Connection& conn, storage::RecordKind kind,
                                                   const std::string& record_id);

}  // namespace tessmark::records::ai_history
