// Tags and notes: the tag catalogue (user tags and the built-in system tags, with their
// usage), tags on records, the tags a list can filter by, and one note per record; plus the
// command road the storage commands of this area share (worker body, journal, aiReview).
// Record links and notes themselves are written by the store (storage/storage.h).
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/commands.h"
#include "content_browser/content_browser.h"  // the record kind argument decoder
#include "storage/storage.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::record_tags {

using storage::Connection;
using storage::RecordKind;
using storage::StorageError;
using storage::StorageResult;
using storage::StorageState;

// ---- the catalogue ----

struct TagDto {
  std::string id;
  std::string name;
  std::int64_t row_version = 1;
  std::uint64_t usage_count = 0;
};
Json tag_to_json(const TagDto& tag);

// The guarded system tags (exact bytes) refuse a new name or a delete with their own text.
StorageResult<void> tag_read_only_check(std::string_view tag_id);
StorageResult<std::int64_t> tag_row_version_get(Connection& conn, const std::string& tag_id);
// Fails naming the tag that already holds `name_key` (other than `except_id`).
StorageResult<void> tag_name_conflict_check(Connection& conn, const std::string& name_key,
                                            const std::optional<std::string>& except_id);
StorageResult<TagDto> tag_load(Connection& conn, const std::string& tag_id);
// One new "tag_" + 32 hex digits tag in its own write transaction on the write connection,
// under the calling thread's write context.
StorageResult<TagDto> tag_create(StorageState& store, std::string_view raw_name);
// The tag manager's list: the AI-cleanup entry, every stored tag by name key, the privacy
// entry when it has no row, then notes, version history and archived.
StorageResult<std::vector<TagDto>> tag_choice_list(Connection& conn);
// The same list kept between calls while no commit or replaced store could change it, read in
// one snapshot otherwise; `tag_list_evaluations` counts the reads.
StorageResult<std::vector<TagDto>> tag_choice_list_kept(StorageState& store);
std::uint64_t tag_list_evaluations(StorageState& store);

// ---- lists that filter by tag ----

enum class FilterTagScope : int { kActive = 0, kAll = 1, kFavorites = 2, kActiveFavorites = 3, kArchive = 4 };
std::optional<FilterTagScope> filter_tag_scope_from_text(std::string_view text);
// Stored tag ids carried in the scope (by id), then the virtual system tags satisfied there.
StorageResult<std::vector<std::string>> available_filter_tags(Connection& conn, RecordKind kind, FilterTagScope scope);
// Tag id -> {"ocr","paste","path_ref"} counts over live records; always the nine system ids.
StorageResult<Json> tag_usage_summary(Connection& conn);

// ---- the command road of this area ----

// The pending AI changes a manual edit approves (`aiReview`); absent and null give none.
struct ManualReview {
  std::vector<std::string> change_ids;
};
std::expected<ManualReview, Json> command_arg_ai_review(commands::Invocation& inv);

// Runs `body` (already on the blocking worker) and answers its JSON; a failure's text is
// handed to the application error journal under `operation` with the elapsed time first.
commands::CommandResult answer_storage(commands::Invocation& inv, std::string_view operation,
                                       const std::function<std::expected<Json, std::string>()>& body);
// The same for a body failing with a StorageError, answered as its display text.
commands::CommandResult answer_store(commands::Invocation& inv, std::string_view operation,
                                     const std::function<StorageResult<Json>()>& body);

Result<void> register_record_tag_commands(commands::Dispatcher& dispatcher);

}  // namespace tessmark::record_tags
