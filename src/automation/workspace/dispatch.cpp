// The workspace dispatcher: repeats the access checks, then routes a call by tool name.
#include <algorithm>

#include "automation/workspace/workspace_internal.h"

namespace tessmark::automation::workspace {

using storage::RecordKind;


// Decides whether a workspace tool call may run and which handler receives it, and holds checks
// and answers that the handlers share. run_workspace_tool tests the AI switch, then the tool's own
// permission, then the record kind when the arguments are an object naming one, and last compares
// the name with fixed lists. The edit and cleanup handlers then build a WriteScope and call
// require_visible inside their transaction, so record ids are checked there and not during
// routing.
bool is_group_tool(std::string_view name) {
  return name == "list_groups" || name == "create_group" || name == "add_group_members" || name == "rename_group" ||
         name == "reorder_group" || name == "dissolve_group" || name == "remove_group_members";
}

// True for arguments that are not an object, that hold "members", or that lack "kind". An object
// with "kind" and "groupId" gives false and goes to run_group_tool; adding "members" makes it
// true. The is_object test comes first, so contains is asked only of an object.
bool is_typed_group_call(std::string_view name, const Json& arguments) {
  return is_group_tool(name) && (!arguments.is_object() || arguments.contains("members") || !arguments.contains("kind"));
}

// A path reference matches neither test, so no content grant covers it.
bool content_granted(const ContentWorkspaces& grant, RecordKind kind) {
  if (kind == RecordKind::kOcr) return grant.images;
  if (kind == RecordKind::kPaste) return grant.paste;
  return false;
}

Json record_write_confirmation(const std::string& request_id, RecordKind kind, const std::string& record_id) {
  Json out = Json::object();
  out["requestId"] = request_id;
  out["status"] = "added";
  out["kind"] = std::string(storage::record_kind_text(kind));
  out["recordId"] = record_id;
  return out;
}

storage::StorageError record_unavailable() { return storage::StorageError::invalid_data(std::string(kRecordUnavailable)); }

storage::StorageResult<void> require_visible(storage::Connection& conn, const AiAccess& scope, RecordKind kind,
                                             const std::vector<std::string>& ids) {
  // Length is counted in bytes. 200 ids pass and 201 fail before any lookup; duplicates pass, so a
  // caller that needs distinct ids must test for them itself.
  const bool bad_id = std::any_of(ids.begin(), ids.end(), [](const std::string& id) { return id.empty() || id.size() > 1024; });
  if (ids.empty() || ids.size() > 200 || bad_id)
    return std::unexpected(storage::StorageError::invalid_data("Choose 1 to 200 record IDs"));
  for (const auto& id : ids) {
    auto visible = workspace_record_visible(conn, scope, kind, id);
    if (!visible) return std::unexpected(visible.error());
    if (!*visible) return std::unexpected(record_unavailable());
  }
  return {};
}

namespace {
// The executor's own scope stands; a call context without one may change only `records`.
std::optional<storage::AiWriteContext> narrowed(RecordKind kind, const std::vector<std::string>& records) {
  std::optional<storage::AiWriteContext> context = storage::current_ai_write_context();
  if (!context || !context->operation_id || context->scope) return context;
  // Ids a and b of one kind become two pairs, (kind, a) and (kind, b). An empty list still sets a
  // scope, one that holds no records.
  std::vector<std::pair<RecordKind, std::string>> scope;
  for (const auto& id : records) scope.emplace_back(kind, id);
  context->scope = std::move(scope);
  return context;
}
}  // namespace

WriteScope::WriteScope(RecordKind kind, const std::vector<std::string>& records) : scope_(narrowed(kind, records)) {}

ToolAnswer run_workspace_tool(const WorkspaceCall& call, std::string_view name, const Json& arguments) {
  const Permissions& p = call.scope.permissions;
  if (!call.scope.ai_enabled && !call.in_assistant_call) return std::unexpected(automation::access_denied(std::string(kPermissionDenied)));
  if (!automation::tool_allowed(p, name)) return std::unexpected(automation::access_denied(std::string(kPermissionDenied)));
  if (arguments.is_object() && arguments.contains("kind")) {
    const Json& k = arguments["kind"];
    auto kind = k.is_string() ? storage::record_kind_from_text(k.get<std::string>()) : std::nullopt;
    if (!kind) {
      // The bad value is wrapped as a one-field array so that ArgReader words the error. ArgReader
      // keeps a reference to its arguments, so single must be a named local that outlives reader.
      const Json single = Json::array({k});
      ArgReader reader(single, "RecordKind", {"kind"});
      (void)reader.kind("kind");
      return std::unexpected(reader.finish().error());
    }
    if (!kind_granted(p, *kind)) return std::unexpected(automation::access_denied("AI permission denied for this record's workspace"));
  }

  if (name == "list_records") return run_list_records(call, arguments);
  if (name == "read_record_text") return run_read_record_text(call, arguments);
  if (name == "list_tags" || name == "create_tag" || name == "add_record_tags" || name == "remove_record_tags")
    return run_tag_tool(call, name, arguments);
  if (name == "update_record_text" || name == "add_favorite" || name == "remove_favorite" ||
      name == "set_record_pins")
    return run_edit_tool(call, name, arguments);
  if (name == "get_record_image_path" || name == "read_record_note" || name == "suggest_cleanup")
    return run_image_tool(call, name, arguments);
  if (name == "add_paste_text" || name == "add_file_reference" || name == "add_image" || name == "add_paste_image")
    return run_add_tool(call, name, arguments);
  if (is_group_tool(name)) {
    if (is_typed_group_call(name, arguments)) return run_typed_group_tool(call, name, arguments);
    return run_group_tool(call, name, arguments);
  }
  return std::unexpected(std::string("Unknown workspace tool"));
}

}  // namespace tessmark::automation::workspace
