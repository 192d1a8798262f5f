// The workspace dispatcher: repeats the access checks, then routes a call by tool name.
#include <algorithm>
#include <array>

#include "automation_workspace/workspace_internal.h"

namespace tessmark::automation_workspace {

using storage::RecordKind;

namespace {

// The two name lists only answer is_workspace_tool and is_read_only_workspace_tool.
// run_workspace_tool never consults them: it goes by tool_allowed and its own chain of names, so a
// new tool has to be entered in each of these places. The array size is written out, so raise it
// with the list; a size larger than the list would leave empty names at the end, and an empty name
// would then count as a tool.
constexpr std::array<std::string_view, 24> kWorkspaceTools = {
    "list_records",   "read_record_text",  "read_record_note",   "get_record_image_path", "add_image",
    "add_paste_image", "add_paste_text",   "add_file_reference", "update_record_text",    "add_favorite",
    "remove_favorite", "set_record_pins",  "list_tags",          "create_tag",            "add_record_tags",
    "remove_record_tags", "suggest_cleanup", "list_groups",       "create_group",          "add_group_members",
    "rename_group",   "reorder_group",     "dissolve_group",     "remove_group_members"};

// suggest_cleanup is absent here, so it counts as a writing tool although it changes nothing by
// its name.
constexpr std::array<std::string_view, 6> kReadOnlyTools = {"list_records",          "read_record_text",
                                                            "read_record_note",      "get_record_image_path",
                                                            "list_groups",           "list_tags"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::string_view n : names)
    if (n == name) return true;
  return false;
}

}  // namespace

bool is_group_tool(std::string_view name) {
  return name == "list_groups" || name == "create_group" || name == "add_group_members" || name == "rename_group" ||
         name == "reorder_group" || name == "dissolve_group" || name == "remove_group_members";
}

// Chooses between the two group implementations by the shape of the arguments. An object with
// "kind" and no "members" goes to run_group_tool; one with "members", one without "kind", or a
// value that is no object goes to run_typed_group_tool. "members" wins when both keys are present.
bool is_typed_group_call(std::string_view name, const Json& arguments) {
  return is_group_tool(name) && (!arguments.is_object() || arguments.contains("members") || !arguments.contains("kind"));
}

// Looks at the content grant alone, not at whether the workspace itself is granted; tool_allowed
// pairs the two. Kinds other than these two have no content grant and get false.
bool content_granted(const ContentWorkspaces& grant, RecordKind kind) {
  if (kind == RecordKind::kOcr) return grant.images;
  if (kind == RecordKind::kPaste) return grant.paste;
  return false;
}

bool is_workspace_tool(std::string_view name) { return listed(kWorkspaceTools, name); }
bool is_read_only_workspace_tool(std::string_view name) { return listed(kReadOnlyTools, name); }

// A first gate by name, before any record is known. Where a tool needs only any_kind, one granted
// workspace admits it, and the kind named in the arguments is checked separately in
// run_workspace_tool.
bool tool_allowed(std::string_view name, const Permissions& p) {
  const auto& a = p.actions;
  const bool any_kind = p.images || p.paste || p.references;
  // Each content grant counts only together with its own workspace. With images on, paste off, and
  // text reading granted for paste alone, both halves are false and so is the result, although
  // any_kind is true.
  const bool text = (p.images && p.read_text.images) || (p.paste && p.read_text.paste);
  const bool image_path = (p.images && p.image_paths.images) || (p.paste && p.image_paths.paste);
  if (name == "list_records") return any_kind;
  if (name == "read_record_text") return text;
  if (name == "read_record_note") return any_kind && p.read_notes;
  if (name == "get_record_image_path") return image_path;
  if (name == "add_image") return p.images && a.create_records;
  if (name == "add_paste_text" || name == "add_paste_image") return p.paste && a.create_records;
  if (name == "add_file_reference") return p.references && a.create_records;
  if (name == "update_record_text") return a.edit_text && text;
  if (name == "add_favorite") return any_kind && p.favorites;
  if (name == "remove_favorite") return any_kind && a.remove_favorites;
  if (name == "set_record_pins") return any_kind && a.manage_pins;
  if (name == "add_record_tags") return any_kind && p.tags;
  if (name == "remove_record_tags") return any_kind && a.remove_tags;
  if (name == "create_tag") return p.tags;
  // The right to remove tags is enough to list them, even without p.tags.
  if (name == "list_tags") return p.tags || a.remove_tags;
  if (name == "list_groups") return any_kind && (p.groups || a.manage_groups);
  if (name == "create_group" || name == "add_group_members") return any_kind && p.groups;
  if (name == "rename_group" || name == "remove_group_members" || name == "reorder_group" || name == "dissolve_group")
    return any_kind && a.manage_groups;
  if (name == "suggest_cleanup")
    return a.suggest_cleanup && ((p.images && (p.read_text.images || p.image_paths.images)) ||
                                 (p.paste && (p.read_text.paste || p.image_paths.paste)));
  // From here on the names are not in kWorkspaceTools: they can be admitted here, but
  // run_workspace_tool has no route for them.
  if (name == "send_text" || name == "fill_text" || name == "send_files" || name == "list_devices" ||
      name == "get_transfer" || name == "cancel_transfer")
    return p.transfer;
  if (name == "find_files") return p.transfer || any_kind;
  // These three need no grant. Any other name ends as false, so an unknown or differently cased
  // one is refused like a forbidden one.
  return name == "get_ai_access" || name == "search_app_guide" || name == "get_settings_diagnosis";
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

// All or nothing: the first record outside the scope refuses the whole list, and a storage failure
// is passed on as it is, not reported as an unavailable record.
storage::StorageResult<void> require_visible(storage::Connection& conn, const WorkspaceScope& scope, RecordKind kind,
                                             const std::vector<std::string>& ids) {
  // The limits are checked before the store is queried. 200 ids pass and 201 do not; an id may
  // have up to 1024 bytes, not characters. Duplicates count towards the 200.
  const bool bad_id = std::any_of(ids.begin(), ids.end(), [](const std::string& id) { return id.empty() || id.size() > 1024; });
  if (ids.empty() || ids.size() > 200 || bad_id)
    return std::unexpected(storage::StorageError::invalid_data("Choose 1 to 200 record IDs"));
  for (const auto& id : ids) {
    auto visible = record_visible_to_ai(conn, scope, kind, id);
    if (!visible) return std::unexpected(visible.error());
    if (!*visible) return std::unexpected(record_unavailable());
  }
  return {};
}

namespace {
// The executor's own scope stands; a call context without one may change only `records`.
std::optional<storage::AiWriteContext> narrowed(RecordKind kind, const std::vector<std::string>& records) {
  std::optional<storage::AiWriteContext> context = storage::current_ai_write_context();
  // Left as it is when there is no context, no operation id, or a scope already set; replacing an
  // existing scope could widen what the executor allowed.
  if (!context || !context->operation_id || context->scope) return context;
  std::vector<std::pair<RecordKind, std::string>> scope;
  for (const auto& id : records) scope.emplace_back(kind, id);
  // An empty `records` still sets a scope, an empty list, which is not the same as having none.
  context->scope = std::move(scope);
  return context;
}
}  // namespace

// The context is read on the constructing thread at this moment, and the narrowing is done on a
// local copy.
WriteScope::WriteScope(RecordKind kind, const std::vector<std::string>& records) : scope_(narrowed(kind, records)) {}

ToolAnswer run_workspace_tool(const WorkspaceCall& call, std::string_view name, const Json& arguments) {
  const Permissions& p = call.scope.permissions;
  // The assistant's calls get past the switch only; the grants below bind them too.
  if (!call.scope.ai_enabled && !call.in_assistant_call) return std::unexpected(std::string(kPermissionDenied));
  if (!tool_allowed(name, p)) return std::unexpected(std::string(kPermissionDenied));
  // "kind" is checked only when present, and a call without it goes on to its tool. Testing for
  // the key first also matters because operator[] on a const Json must not be given a missing key.
  if (arguments.is_object() && arguments.contains("kind")) {
    const Json& k = arguments["kind"];
    auto kind = k.is_string() ? storage::record_kind_from_text(k.get<std::string>()) : std::nullopt;
    if (!kind) {
      // Wraps the bad value in a one-element array so that ArgReader words the refusal. error() is
      // read without a test, so this relies on the reader rejecting every value that
      // record_kind_from_text does not accept.
      const Json single = Json::array({k});
      ArgReader reader(single, "RecordKind", {"kind"});
      (void)reader.kind("kind");
      return std::unexpected(reader.finish().error());
    }
    if (!kind_granted(p, *kind)) return std::unexpected(std::string("AI permission denied for this record's workspace"));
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
  // Both group paths come after the grant and kind checks above, so a typed call that also carries
  // "kind" has had it checked.
  if (is_group_tool(name)) {
    if (is_typed_group_call(name, arguments)) return run_typed_group_tool(call, name, arguments);
    return run_group_tool(call, name, arguments);
  }
  // Reached by names that tool_allowed admits but nothing above routes, such as "find_files" with
  // a workspace granted. A misspelled name never gets here, as it was already answered with
  // kPermissionDenied.
  return std::unexpected(std::string("Unknown workspace tool"));
}

}  // namespace tessmark::automation_workspace
