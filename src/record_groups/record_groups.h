// Record groups of one kind: image groups (OCR) and record groups (paste items, path
// references) as the kind's commands see them, whether kept as a content group or still in
// the legacy form inside their records; the change requests, their run inside a write
// transaction, and the group commands. Content groups themselves belong to the content browser.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "content_browser/content_browser.h"
#include "storage/record_facets.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::record_groups {

using content_browser::RecordGroup;
using storage::Connection;
using storage::RecordKind;
using storage::StorageError;
using storage::StorageResult;
using storage::StorageState;

// One change of one group; ids are of the command's kind. Lists keep order and repeats.
struct GroupMutation {
  enum class Action : int { kCreate = 0, kAdd = 1, kRename = 2, kRemove = 3, kReorder = 4, kDissolve = 5,
                            kFavorite = 6, kTags = 7 };
  Action action = Action::kCreate;
  std::string group_id;
  std::string name;
  std::vector<std::string> record_ids;  // create, add, reorder
  std::string record_id;                // remove
  bool favorite = false;
  std::vector<std::string> expected_record_ids, add_tag_ids, remove_tag_ids;  // tags
};
// {"action": ..., fields} in any key order (other keys skipped unread), or [action, fields...].
std::expected<GroupMutation, std::string> group_mutation_from_json(const Json& value);

struct RecordGroupsDto {
  std::vector<RecordGroup> groups;
  std::optional<std::uint64_t> deferred_image_count;
};
Json record_groups_dto_to_json(const RecordGroupsDto& dto);

// Inside the caller's write transaction: a group with a content group row changes there,
// any other as the legacy group of the kind (a create always makes a legacy group).
StorageResult<RecordGroupsDto> group_mutation_run(Connection& conn, RecordKind kind, const GroupMutation& mutation,
                                                  const storage::RetentionPolicy& retention);

Result<void> register_record_group_commands(commands::Dispatcher& dispatcher);

}  // namespace tessmark::record_groups

namespace tessmark::commands {
template <>
struct Decoder<record_groups::GroupMutation> {
  static std::expected<record_groups::GroupMutation, std::string> decode(const Json& value) {
    return record_groups::group_mutation_from_json(value);
  }
};
}  // namespace tessmark::commands
