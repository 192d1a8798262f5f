// The kind-addressed group tools: list the wholly visible groups of one kind, create one,
// add members, and rename, reorder, shrink or dissolve a wholly visible group.
#include <algorithm>

#include "automation/workspace/workspace_internal.h"
#include "content_browser/content_browser.h"
#include "record_groups/record_groups.h"
#include "records/record_writers.h"
#include "records/records.h"
#include "storage/storage.h"
#include "support/json.h"

namespace tessmark::automation::workspace {

using content_browser::RecordGroup;
using record_groups::GroupMutation;
using storage::Connection;
using storage::RecordKind;
using storage::StorageResult;

namespace {

// A group is visible only when every member, of any kind, lies inside the scope.
StorageResult<bool> group_wholly_visible(Connection& conn, const AiAccess& scope, RecordKind kind,
                                         const RecordGroup& group) {
  // The ids in a group carry no kind of their own, so each is paired with the kind the group was
  // loaded for. The group's id goes along as well, because these ids alone do not cover members of
  // other kinds.
  std::vector<content_browser::RecordRef> members;
  for (const auto& id : group.record_ids) members.push_back({kind, id});
  return group_members_visible(conn, scope, group.id, std::move(members));
}

}  // namespace

// Loads the groups of one kind and keeps those whose members all pass the scope check, in the
// order loaded. A group with even one hidden member is left out whole, not shortened. A failed
// check ends the call with its error, so a storage fault is not mistaken for a hidden group.
StorageResult<std::vector<RecordGroup>> visible_groups(Connection& conn, const AiAccess& scope, RecordKind kind) {
  auto groups = content_browser::load_record_groups_for_kind(conn, kind);
  if (!groups) return std::unexpected(groups.error());
  std::vector<RecordGroup> out;
  for (auto& g : *groups) {
    auto visible = group_wholly_visible(conn, scope, kind, g);
    if (!visible) return std::unexpected(visible.error());
    // The group is moved out only after its check, which still reads its id and members.
    if (*visible) out.push_back(std::move(g));
  }
  return out;
}

namespace {

// Searches the filtered list, so an unknown group id and a group that is partly hidden get the
// same answer. It must run in the transaction that changes the group, before the change.
StorageResult<void> require_visible_group(Connection& conn, const AiAccess& scope, RecordKind kind,
                                          const std::string& group_id) {
  auto groups = visible_groups(conn, scope, kind);
  if (!groups) return std::unexpected(groups.error());
  if (std::none_of(groups->begin(), groups->end(), [&](const RecordGroup& g) { return g.id == group_id; }))
    return std::unexpected(record_unavailable());
  return {};
}

}  // namespace

Json legacy_group_json(const content_browser::RecordGroup& g) {
  Json out = Json::object();
  out["id"] = g.id;
  out["name"] = g.name;
  out["recordIds"] = g.record_ids;
  return out;
}

namespace {

// found must point into this same groups vector, since it is compared with its end before being
// read.
ToolAnswer group_added(const std::string& request_id, const std::vector<RecordGroup>& groups,
                       std::vector<RecordGroup>::const_iterator found) {
  if (found == groups.end()) return std::unexpected(std::string("Group unavailable"));
  Json out = Json::object();
  out["requestId"] = request_id;
  out["status"] = "added";
  out["group"] = legacy_group_json(*found);
  return out;
}

// Runs one change of the kind's groups and answers the groups afterwards.
StorageResult<std::vector<RecordGroup>> run_mutations(const WorkspaceCall& call, RecordKind kind,
                                                      const std::vector<std::string>& touched,
                                                      const std::optional<std::string>& group_id,
                                                      const std::vector<GroupMutation>& mutations) {
  // The retention settings are read before the transaction opens, so a failure here leaves the
  // groups untouched.
  auto retention = records::load_unified_retention_settings(call.settings);
  if (!retention) return std::unexpected(retention.error());
  std::vector<std::string> scope_ids = touched;
  std::vector<RecordGroup> before;
  WriteScope write_scope(kind, scope_ids);
  return records::record_write_transaction(call.store, [&](Connection& conn) -> StorageResult<std::vector<RecordGroup>> {
    // require_visible refuses an empty list, yet a rename or dissolve may name no records, so the
    // check runs only when there are some.
    if (!touched.empty())
      if (auto r = require_visible(conn, call.scope, kind, touched); !r) return std::unexpected(r.error());
    // create_group passes no group id and skips this. For the others the group must be wholly
    // visible as it stands before the mutations alter its membership.
    if (group_id)
      if (auto r = require_visible_group(conn, call.scope, kind, *group_id); !r) return std::unexpected(r.error());
    // The mutations run in list order and stop at the first error, each working on what the ones
    // before it left.
    for (const auto& m : mutations) {
      auto done = record_groups::group_mutation_run(conn, kind, m, *retention);
      if (!done) return std::unexpected(done.error());
    }
    // Reloaded so that the answer shows the groups after the change. This list is not filtered by
    // scope, so callers must not return it whole; they pick at most one group from it.
    auto groups = content_browser::load_record_groups_for_kind(conn, kind);
    if (!groups) return std::unexpected(groups.error());
    // The note covers the named records and the group's members after the change. Adding c to a
    // group of a and b gives c, a, b, c. Starting from touched matters for removals, because a
    // removed record is no longer in the reloaded group.
    std::vector<std::string> members = touched;
    for (const auto& g : *groups)
      if (group_id && g.id == *group_id) members.insert(members.end(), g.record_ids.begin(), g.record_ids.end());
    records::note_record_change(conn, kind, members, records::RecordChange::kUpdated);
    return std::move(*groups);
  });
}

}  // namespace

ToolAnswer run_group_tool(const WorkspaceCall& call, std::string_view name, const Json& arguments) {
  if (name == "list_groups") {
    ArgReader reader(arguments, "KindArgs", {"kind"});
    const RecordKind kind = reader.kind("kind");
    if (auto done = reader.finish(); !done) return std::unexpected(done.error());
    auto groups = records::record_read(call.store, [&](Connection& conn) {
      return visible_groups(conn, call.scope, kind);
    });
    if (!groups) return store_failure(groups.error());
    Json list = Json::array();
    for (const auto& g : *groups) list.push_back(legacy_group_json(g));
    Json out = Json::object();
    out["groups"] = std::move(list);
    return out;
  }

  if (name == "create_group") {
    ArgReader reader(arguments, "CreateGroupArgs", {"requestId", "kind", "recordIds", "name"});
    const std::string request_id = reader.text("requestId");
    const RecordKind kind = reader.kind("kind");
    const auto record_ids = reader.texts("recordIds");
    const std::string group_name = reader.text("name");
    if (auto done = reader.finish(); !done) return std::unexpected(done.error());
    // The lower limit is set here; the upper limit of 200 comes from require_visible within
    // run_mutations.
    if (record_ids.size() < 2) return std::unexpected(std::string("Choose at least two records"));
    GroupMutation m;
    m.action = GroupMutation::Action::kCreate;
    m.name = group_name;
    m.record_ids = record_ids;
    auto groups = run_mutations(call, kind, record_ids, std::nullopt, {m});
    if (!groups) return store_failure(groups.error());
    // run_mutations does not report the new group's id, so the group is found as the first one
    // holding the first chosen record. The size check above makes front() valid.
    auto found = std::find_if(groups->begin(), groups->end(), [&](const RecordGroup& g) {
      return std::find(g.record_ids.begin(), g.record_ids.end(), record_ids.front()) != g.record_ids.end();
    });
    return group_added(request_id, *groups, found);
  }

  if (name == "add_group_members") {
    ArgReader reader(arguments, "AddGroupArgs", {"requestId", "kind", "groupId", "recordIds"});
    const std::string request_id = reader.text("requestId");
    const RecordKind kind = reader.kind("kind");
    const std::string group_id = reader.text("groupId");
    const auto record_ids = reader.texts("recordIds");
    if (auto done = reader.finish(); !done) return std::unexpected(done.error());
    GroupMutation m;
    m.action = GroupMutation::Action::kAdd;
    m.group_id = group_id;
    m.record_ids = record_ids;
    // Both sides are checked: the records to be added must be visible, and so must the whole group
    // they join.
    auto groups = run_mutations(call, kind, record_ids, group_id, {m});
    if (!groups) return store_failure(groups.error());
    auto found = std::find_if(groups->begin(), groups->end(), [&](const RecordGroup& g) { return g.id == group_id; });
    return group_added(request_id, *groups, found);
  }

  // rename_group, reorder_group, dissolve_group, remove_group_members
  ArgReader reader(arguments, "GroupEditArgs", {"requestId", "kind", "groupId", "recordIds", "name"});
  const std::string request_id = reader.text("requestId");
  const RecordKind kind = reader.kind("kind");
  const std::string group_id = reader.text("groupId");
  // Missing record ids become an empty list, which rename and dissolve accept. The name stays
  // optional instead, so that rename can tell a missing name from an empty one.
  const auto record_ids = reader.optional_texts("recordIds").value_or(std::vector<std::string>{});
  const auto new_name = reader.optional_text("name");
  if (auto done = reader.finish(); !done) return std::unexpected(done.error());
  std::vector<GroupMutation> mutations;
  GroupMutation m;
  m.group_id = group_id;
  if (name == "rename_group") {
    if (!new_name) return std::unexpected(std::string("数据格式错误：name is required"));
    m.action = GroupMutation::Action::kRename;
    m.name = *new_name;
    mutations.push_back(m);
  } else if (name == "reorder_group") {
    m.action = GroupMutation::Action::kReorder;
    // The ids are passed on in the caller's order, which is the order being asked for.
    m.record_ids = record_ids;
    mutations.push_back(m);
  } else if (name == "dissolve_group") {
    m.action = GroupMutation::Action::kDissolve;
    mutations.push_back(m);
  } else {
    // Without this test an empty list would produce no mutations and still be answered as
    // "updated".
    if (record_ids.empty()) return std::unexpected(std::string("数据格式错误：image_group_invalid_members"));
    // One removal is queued per id: a and b give two mutations with the same group id. push_back
    // copies m, so reusing it for the next id does not alter those already queued.
    for (const auto& id : record_ids) {
      m.action = GroupMutation::Action::kRemove;
      m.record_id = id;
      mutations.push_back(m);
    }
  }
  // record_ids goes in as the touched list for all four tools, so ids sent along with a rename are
  // checked for visibility too.
  auto groups = run_mutations(call, kind, record_ids, group_id, mutations);
  if (!groups) return store_failure(groups.error());
  Json out = Json::object();
  out["requestId"] = request_id;
  out["status"] = "updated";
  out["kind"] = std::string(storage::record_kind_text(kind));
  return out;
}

}  // namespace tessmark::automation::workspace
