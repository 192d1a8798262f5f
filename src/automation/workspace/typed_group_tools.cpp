// The typed group tools: content groups whose members name their own kinds, listed and
// changed only where every member is inside the AI access scope.
#include <algorithm>
#include <set>

#include "automation/workspace/workspace_internal.h"
#include "content_browser/content_browser.h"
#include "records/record_ai.h"
#include "records/records.h"
#include "storage/record_facets.h"
#include "storage/storage.h"
#include "support/json.h"

namespace tessmark::automation::workspace {

using content_browser::ContentGroup;
using content_browser::RecordRef;
using storage::Connection;
using storage::RecordKind;
using storage::StorageError;
using storage::StorageResult;

namespace {

std::unexpected<StorageError> invalid(std::string text) { return std::unexpected(StorageError::invalid_data(std::move(text))); }

Json members_json(const std::vector<RecordRef>& members) {
  Json out = Json::array();
  for (const auto& m : members) out.push_back(Json{{"kind", std::string(storage::record_kind_text(m.kind))}, {"id", m.id}});
  return out;
}

Json group_view_json(const ContentGroup& g) {
  Json out = Json::object();
  out["id"] = g.id;
  out["name"] = g.name;
  out["members"] = members_json(g.members);
  out["revision"] = g.revision;
  out["createdAtMs"] = g.created_at_ms ? Json(*g.created_at_ms) : Json(nullptr);
  return out;
}

// Passes the group's id along with its members, because the check also reads the stored member
// rows by that id.
StorageResult<bool> content_group_visible(Connection& conn, const AiAccess& scope, const ContentGroup& g) {
  return group_members_visible(conn, scope, g.id, g.members);
}

// No group when it is missing or not all inside the scope: the caller answers it as unavailable.
StorageResult<std::optional<ContentGroup>> load_visible_group(Connection& conn, const AiAccess& scope,
                                                              const std::string& id) {
  // Three outcomes must stay apart: a store error is returned as such, a missing or hidden group
  // as an empty optional, and a visible one as the group.
  auto group = content_browser::content_group_fetch(conn, id, std::nullopt);
  if (!group) return std::unexpected(group.error());
  if (!*group) return std::optional<ContentGroup>();
  auto visible = content_group_visible(conn, scope, **group);
  if (!visible) return std::unexpected(visible.error());
  if (!*visible) return std::optional<ContentGroup>();
  return std::move(*group);
}

// The optionals keep "not given" apart from "given but empty", because each operation refuses
// fields that are not its own. An absent `members` is reported as required, an empty list as a
// wrong count.
struct TypedArgs {
  std::string request_id;
  std::optional<std::string> name, group_id, revision;
  std::optional<std::vector<RecordRef>> members;
};

std::expected<TypedArgs, std::string> read_typed_args(const Json& arguments) {
  ArgReader reader(arguments, "Args", {"requestId", "name", "groupId", "members", "revision"});
  TypedArgs a;
  a.request_id = reader.text("requestId");
  a.name = reader.optional_text("name");
  a.group_id = reader.optional_text("groupId");
  a.revision = reader.optional_text("revision");
  if (auto done = reader.finish(); !done) return std::unexpected(done.error());
  // The reader knows `members` as an allowed key, but the list is parsed here, after finish() has
  // accepted the rest. An explicit null counts as absent.
  if (arguments.is_object() && arguments.contains("members") && !arguments["members"].is_null()) {
    const Json& list = arguments["members"];
    if (!list.is_array()) return std::unexpected(std::string("Invalid arguments: invalid type: map, expected a sequence for `members`"));
    std::vector<RecordRef> members;
    for (const Json& m : list) {
      // Each member gets its own reader, so it is held to exactly the keys of a member, and the
      // first bad one fails the whole call.
      ArgReader member(m, "Member", {"kind", "id"});
      RecordRef ref{member.kind("kind"), member.text("id")};
      if (auto done = member.finish(); !done) return std::unexpected(done.error());
      members.push_back(std::move(ref));
    }
    a.members = std::move(members);
  }
  return a;
}

}  // namespace

// Takes the members by value because it extends the list with the stored rows before checking. A
// row that the caller's list lacks can therefore still hide the group.
StorageResult<bool> group_members_visible(Connection& conn, const AiAccess& scope, const std::string& group_id,
                                          std::vector<RecordRef> members) {
  auto more = records::content_group_member_rows(conn, group_id);
  if (!more) return std::unexpected(more.error());
  for (const auto& [kind, id] : *more) {
    const RecordRef ref{kind, id};
    if (std::find(members.begin(), members.end(), ref) == members.end()) members.push_back(ref);
  }
  // Without this an empty group would pass the loop below unchecked and count as visible.
  if (members.empty()) return false;
  for (const auto& m : members) {
    auto visible = workspace_record_visible(conn, scope, m.kind, m.id);
    // Returns either the store error or the false result; both end the check at the first member
    // that does not pass.
    if (!visible || !*visible) return visible;
  }
  return true;
}

// Checks the shape of the arguments first, then sets up the write scope, then does all visibility
// checks and changes in one write transaction. Argument errors that need no store are thus
// answered without opening it.
ToolAnswer run_typed_group_tool(const WorkspaceCall& call, std::string_view name, const Json& arguments) {
  if (name == "list_groups") {
    if (arguments != Json::object())
      return std::unexpected(std::string("Omit kind to list complete typed groups; no other arguments are accepted"));
    auto groups = records::record_read(call.store, [&](Connection& conn) -> StorageResult<Json> {
      auto all = content_browser::content_groups_list_all(conn);
      if (!all) return std::unexpected(all.error());
      Json out = Json::array();
      for (const auto& g : *all) {
        auto visible = content_group_visible(conn, call.scope, g);
        if (!visible) return std::unexpected(visible.error());
        // A group with even one member outside the scope is left out whole rather than shown with
        // fewer members.
        if (*visible) out.push_back(group_view_json(g));
      }
      return out;
    });
    if (!groups) return store_failure(groups.error());
    Json out = Json::object();
    out["groups"] = std::move(*groups);
    return out;
  }

  auto args = read_typed_args(arguments);
  if (!args) return std::unexpected(args.error());
  const bool creating = name == "create_group";
  // The least number of members the operation needs: 2 to create, 1 to add, remove or reorder, and
  // 0 for rename and dissolve, which must not be given any and skip the check below.
  std::size_t minimum = 1;
  if (creating) {
    if (args->group_id || args->revision)
      return std::unexpected(std::string("New groups take name and members, not groupId or revision"));
    minimum = 2;
  } else if (name == "rename_group") {
    if (args->members) return std::unexpected(std::string("This operation does not take members"));
    minimum = 0;
  } else {
    if (args->name) return std::unexpected(std::string("This operation does not take a name"));
    if (name == "dissolve_group") {
      if (args->members) return std::unexpected(std::string("This operation does not take members"));
      minimum = 0;
    }
  }
  const std::vector<RecordRef> requested = args->members.value_or(std::vector<RecordRef>{});
  if (minimum > 0) {
    if (!args->members) return std::unexpected(std::string("members is required"));
    // Keyed by kind and id together, so the same id under two kinds is two members. Three
    // requested members with one repeated leave two in the set, and the differing sizes refuse the
    // call.
    std::set<std::pair<int, std::string>> distinct;
    bool bad_id = false;
    for (const auto& m : requested) {
      distinct.emplace(static_cast<int>(m.kind), m.id);
      bad_id = bad_id || m.id.empty() || m.id.size() > 1024;
    }
    if (requested.size() < minimum || requested.size() > 1000 || bad_id || distinct.size() != requested.size())
      return std::unexpected("Choose " + std::to_string(minimum) + " to 1000 distinct typed members");
  }

  // The write scope: the requested members and, once loaded, the group's own.
  std::vector<std::pair<RecordKind, std::string>> scope_refs;
  for (const auto& m : requested) scope_refs.emplace_back(m.kind, m.id);
  if (args->group_id) {
    // This early read only widens the write scope, which has to be in place before the transaction
    // starts. A failure or a missing group is passed over here because the transaction loads the
    // group again and reports it.
    auto group = records::record_read(call.store, [&](Connection& conn) {
      return content_browser::content_group_fetch(conn, *args->group_id, std::nullopt);
    });
    if (group && *group)
      for (const auto& m : (*group)->members) scope_refs.emplace_back(m.kind, m.id);
  }
  std::optional<storage::AiWriteContext> context = storage::current_ai_write_context();
  // Filled in only for a context that belongs to an operation and has no scope yet; a scope
  // already set is left as it is.
  if (context && context->operation_id && !context->scope) context->scope = scope_refs;
  // Has to live until the transaction below has finished, so it stays a local of the function.
  storage::AiWriteContextScope write_scope(std::move(context));
  storage::LanMarkIntentScope users_edit(true, false);  // as WriteScope

  auto result = records::record_write_transaction(call.store, [&](Connection& conn) -> StorageResult<Json> {
    // Requested members are checked one by one even when they already belong to the group, and
    // before the group is loaded. For create_group this is the only visibility check.
    for (const auto& m : requested) {
      auto visible = workspace_record_visible(conn, call.scope, m.kind, m.id);
      if (!visible) return std::unexpected(visible.error());
      if (!*visible) return std::unexpected(record_unavailable());
    }
    // Requested members followed by the group's members as they were before the change, so records
    // that are removed or belong to a dissolved group are still reported and noted. Adding d to
    // [a, b] gives [d, a, b].
    std::vector<RecordRef> affected = requested;
    std::optional<ContentGroup> loaded;
    if (!creating) {
      if (!args->group_id) return invalid("groupId is required");
      auto group = load_visible_group(conn, call.scope, *args->group_id);
      if (!group) return std::unexpected(group.error());
      if (!*group) return std::unexpected(record_unavailable());
      // The revision is optional: without one the change applies to the group as it stands, with
      // one it must equal the revision just loaded.
      if (args->revision && *args->revision != (*group)->revision) return invalid("image_group_members_changed");
      affected.insert(affected.end(), (*group)->members.begin(), (*group)->members.end());
      // From here on `loaded` is set for every operation but create_group, and the branches below
      // dereference it on that ground.
      loaded = std::move(*group);
    }
    std::optional<std::string> affected_id;
    if (name == "remove_group_members") {
      // `loaded` is certain to be set, as remove_group_members is not a creating call.
      const bool foreign = std::any_of(requested.begin(), requested.end(), [&](const RecordRef& r) {
        return std::find(loaded->members.begin(), loaded->members.end(), r) == loaded->members.end();
      });
      // Comparing the counts is enough because the requested members are known to be distinct:
      // from a group of three, naming two leaves one, naming three is refused.
      if (requested.size() >= loaded->members.size() || foreign)
        return invalid("Choose existing members and retain at least one; use dissolve_group for the whole group");
      // One mutation per member, all inside this transaction. They carry no revision; the caller's
      // was compared with the loaded group before the first removal.
      for (const auto& m : requested) {
        content_browser::Mutation mutation;
        mutation.action = "remove";
        mutation.group_id = loaded->id;
        mutation.member = m;
        auto id = content_browser::content_group_apply_mutation(conn, mutation);
        if (!id) return std::unexpected(id.error());
      }
      affected_id = loaded->id;
    } else {
      content_browser::Mutation mutation;
      mutation.revision = args->revision;
      if (creating || name == "rename_group") {
        if (!args->name) return invalid("name is required");
        mutation.name = *args->name;
      }
      // The chain ends in "dissolve" for any name not matched before it, so a new operation needs
      // its own arm here as well as its member rule above.
      mutation.action = creating ? "create" : name == "rename_group" ? "rename" : name == "reorder_group" ? "reorder"
                        : name == "add_group_members" ? "add" : "dissolve";
      // A new group has no id to pass; the id returned by the mutation is used for the read below.
      if (!creating) mutation.group_id = loaded->id;
      mutation.members = requested;
      auto id = content_browser::content_group_apply_mutation(conn, mutation);
      if (!id) return std::unexpected(id.error());
      affected_id = *id;
    }
    Json group = nullptr;
    // Read again after the change so that the answer shows the new members and revision. When no
    // group is found any more, `group` stays null.
    auto after = content_browser::content_group_fetch(conn, *affected_id, std::nullopt);
    if (!after) return std::unexpected(after.error());
    if (*after) group = group_view_json(**after);
    std::vector<std::string> ids;
    // A change note takes a single kind, while a typed group can mix them, so the affected members
    // are sorted out by kind first.
    for (RecordKind kind : storage::kRecordKinds) {
      ids.clear();
      for (const auto& m : affected)
        if (m.kind == kind) ids.push_back(m.id);
      records::note_record_change(conn, kind, ids, records::RecordChange::kUpdated);
    }
    Json out = Json::object();
    out["requestId"] = args->request_id;
    out["status"] = creating || name == "add_group_members" ? "added" : "updated";
    out["group"] = std::move(group);
    out["affectedMembers"] = members_json(affected);
    return out;
  });
  if (!result) return store_failure(result.error());
  return std::move(*result);
}

}  // namespace tessmark::automation::workspace

namespace tessmark::automation::workspace {

// Typed group answers are checked here and rebuilt; all others go to scope_tool_response. The
// stored answer serves only to say which records and which group to look at, and the group's
// content is read anew.
ToolAnswer scope_filter_tool_result(const WorkspaceCall& call, std::string_view name, const Json& arguments,
                                    const Json& result, bool replay) {
  if (!is_typed_group_call(name, arguments)) return scope_tool_response(call, name, arguments, result, replay);
  const auto field = [&](const char* key) { return result.is_object() && result.contains(key) ? result[key] : Json(nullptr); };
  auto filtered = records::record_read(call.store, [&](Connection& conn) -> StorageResult<Json> {
    Json out = Json::object();
    out["requestId"] = field("requestId");
    out["status"] = field("status");
    const Json group = field("group");
    // The two ways to answer lost visibility: a replay fails, while a first answer returns `out`,
    // which at each call of this lambda holds only the request id and status.
    const auto unavailable = [&]() -> StorageResult<Json> {
      if (replay) return std::unexpected(record_unavailable());
      return out;
    };
    // Affected members are checked along with the group's own, since a removed or dissolved member
    // appears only among the former.
    std::vector<Json> entries;
    if (const Json affected = field("affectedMembers"); affected.is_array()) entries.insert(entries.end(), affected.begin(), affected.end());
    if (group.is_object() && group.contains("members") && group["members"].is_array())
      entries.insert(entries.end(), group["members"].begin(), group["members"].end());
    for (const Json& entry : entries) {
      auto ref = content_browser::record_ref_from_json(entry);
      if (!ref) return std::unexpected(StorageError::json(std::nullopt, ref.error()));
      auto visible = workspace_record_visible(conn, call.scope, ref->kind, ref->id);
      if (!visible) return std::unexpected(visible.error());
      if (!*visible) return unavailable();
    }
    // The members in the old answer may no longer be the group's, so the group is loaded and
    // checked by its present members too. A null group, as when none was found after the change,
    // skips this and leaves the request id and status.
    if (group.is_object() && group.contains("id") && group["id"].is_string()) {
      auto loaded = load_visible_group(conn, call.scope, group["id"].get<std::string>());
      if (!loaded) return std::unexpected(loaded.error());
      if (!*loaded) return unavailable();
      out["group"] = group_view_json(**loaded);
    }
    return out;
  });
  if (!filtered) return store_failure(filtered.error());
  return std::move(*filtered);
}

}  // namespace tessmark::automation::workspace
