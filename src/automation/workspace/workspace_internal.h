// Private pieces shared by the tool bodies of this folder.
#pragma once
#include <string>

#include "automation/workspace/args.h"
#include "automation/workspace/workspace.h"
#include "content_browser/content_browser.h"
#include "storage/record_facets.h"
#include "storage/storage.h"
#include "support/json.h"

namespace tessmark::automation::workspace {

bool kind_granted(const Permissions& p, storage::RecordKind kind);
// The record filter's predicate over alias `r` for `kind` (appending its values); private
// records pass only when `exclude_private` is off.
std::string workspace_filter_sql(const AiAccess& scope, storage::RecordKind kind, storage::SqlValues& values,
                                 bool exclude_private);
// Whether one record lies inside the scope: its kind granted and the filter passing it.
storage::StorageResult<bool> workspace_record_visible(storage::Connection& conn, const AiAccess& scope,
                                                      storage::RecordKind kind, const std::string& record_id);
// The saved-text (or image-path) grant of a kind; path references have none.
bool content_granted(const ContentWorkspaces& grant, storage::RecordKind kind);

// The store error's display text as the call's answer.
inline std::unexpected<std::string> store_failure(const storage::StorageError& error) {
  return std::unexpected(error.display());
}

// {"requestId", "status": "added", "kind", "recordId"}.
Json record_write_confirmation(const std::string& request_id, storage::RecordKind kind, const std::string& record_id);
// The refusal of a record or group outside the scope, as a store error of the invalid-data kind.
storage::StorageError record_unavailable();
// Fails with record_unavailable() unless every record is inside the scope.
storage::StorageResult<void> require_visible(storage::Connection& conn, const AiAccess& scope,
                                             storage::RecordKind kind, const std::vector<std::string>& ids);
// The call's write context narrowed to `records`: the executor's scope names what the call
// may change, and the store's finishing check refuses any other record it touches.
// An agent's write counts as an edit made on this device, as the user's own commands do (a pin
// among them), so LAN sync keeps it like the user's; it adds no LAN selection marks, which are
// the user's choice.
class WriteScope {
 public:
  WriteScope(storage::RecordKind kind, const std::vector<std::string>& records);

 private:
  storage::AiWriteContextScope scope_;
  storage::LanMarkIntentScope users_edit_{true, false};
};

bool is_group_tool(std::string_view name);
// A group call whose members name their own kinds (or that names no kind at all).
bool is_typed_group_call(std::string_view name, const Json& arguments);

// Ordinary tags carried by at least one record inside the scope, as {id, name}, by name.
storage::StorageResult<Json> visible_tags(storage::Connection& conn, const AiAccess& scope);
// The kind's groups with every member, of any kind, inside the scope.
storage::StorageResult<std::vector<content_browser::RecordGroup>> visible_groups(storage::Connection& conn,
                                                                                 const AiAccess& scope,
                                                                                 storage::RecordKind kind);
// True when the group has members and every one, of any kind (the stored member rows
// included), lies inside the scope.
storage::StorageResult<bool> group_members_visible(storage::Connection& conn, const AiAccess& scope,
                                                   const std::string& group_id,
                                                   std::vector<content_browser::RecordRef> members);
// {"id", "name", "recordIds"}.
Json legacy_group_json(const content_browser::RecordGroup& group);
// The answers of the other write tools as the agent may see them now.
ToolAnswer scope_tool_response(const WorkspaceCall& call, std::string_view name, const Json& arguments,
                               const Json& result, bool replay);

ToolAnswer run_list_records(const WorkspaceCall& call, const Json& arguments);
ToolAnswer run_read_record_text(const WorkspaceCall& call, const Json& arguments);
ToolAnswer run_tag_tool(const WorkspaceCall& call, std::string_view name, const Json& arguments);
ToolAnswer run_edit_tool(const WorkspaceCall& call, std::string_view name, const Json& arguments);
ToolAnswer run_group_tool(const WorkspaceCall& call, std::string_view name, const Json& arguments);
ToolAnswer run_image_tool(const WorkspaceCall& call, std::string_view name, const Json& arguments);
ToolAnswer run_typed_group_tool(const WorkspaceCall& call, std::string_view name, const Json& arguments);
ToolAnswer run_add_tool(const WorkspaceCall& call, std::string_view name, const Json& arguments);

}  // namespace tessmark::automation::workspace
