// What an agent is handed of a write tool's answer: the records, group and tag it names are
// checked again under the scope in force at delivery, for fresh and replayed answers alike.
#include <algorithm>

#include "automation/workspace/workspace_internal.h"
#include "record_tags/record_tags.h"
#include "records/record_ai.h"
#include "records/records.h"
#include "storage/record_facets.h"
#include "storage/storage.h"
#include "support/json.h"

namespace tessmark::automation::workspace {

using storage::Connection;
using storage::RecordKind;
using storage::StorageResult;

namespace {

// A missing key and a value that is not an object both give null, so lookups can be nested, as in
// the id of an absent tag, without checks in between.
Json value_of(const Json& object, const char* key) {
  return object.is_object() && object.contains(key) ? object[key] : Json(nullptr);
}

// {"requestId", "status": "added"}: names nothing.
Json added_response(const Json& result) {
  Json out = Json::object();
  out["requestId"] = value_of(result, "requestId");
  out["status"] = "added";
  return out;
}

// Checks a tool's answer against the current scope and rebuilds the parts that name a group, tag
// or tag list from stored data. The order matters: visibility of the named records is settled
// before the branches below describe them.
StorageResult<Json> scoped(Connection& conn, const AiAccess& scope, std::string_view name, const Json& arguments,
                           const Json& result, bool replay) {
  // When something named is no longer visible, a replay fails with the unavailable error, while a
  // fresh call still gets its request id and "added", without the names.
  const auto unavailable = [&]() -> StorageResult<Json> {
    if (replay) return std::unexpected(record_unavailable());
    return added_response(result);
  };
  Json kind_value = value_of(result, "kind");
  if (kind_value.is_null()) kind_value = value_of(arguments, "kind");
  if (kind_value.is_null()) {
    // Without a kind in the answer or the arguments, just a replayed create_tag is checked
    // further; other such answers pass unchanged.
    if (!(replay && name == "create_tag")) return result;
    const Json tag = value_of(result, "tag");
    const std::string id = value_of(tag, "id").is_string() ? value_of(tag, "id").get<std::string>() : std::string();
    const auto& excluded = scope.record_filter.excluded_tag_ids;
    // An excluded tag is refused outright on replay. Testing this first keeps it from reaching the
    // stored tag lookup below, which would hand back the old answer naming it.
    if (std::find(excluded.begin(), excluded.end(), id) != excluded.end()) return std::unexpected(record_unavailable());
    auto tags = visible_tags(conn, scope);
    if (!tags) return std::unexpected(tags.error());
    for (const Json& t : *tags)
      if (t["id"] == id) {
        Json out = added_response(result);
        // The tag is taken from the current visible list, not from the replayed answer, so later
        // changes to it show.
        out["tag"] = t;
        return out;
      }
    // A tag no visible record carries yet is named as the agent created it.
    auto stored = record_tags::tag_load(conn, id);
    // A tag deleted since is not a failure: it falls through to the plain "added" answer. Other
    // storage errors are passed on.
    if (!stored && stored.error().kind != storage::StorageError::Kind::kNotFound) return std::unexpected(stored.error());
    // The old answer is repeated only while the stored name still equals the one in it. After a
    // rename the agent gets the answer without the tag, so the new name is not revealed.
    if (stored && value_of(tag, "name") == stored->name) return result;
    return added_response(result);
  }
  const auto kind = kind_value.is_string() ? storage::record_kind_from_text(kind_value.get<std::string>()) : std::nullopt;
  if (!kind) return std::unexpected(storage::StorageError::invalid_data("Invalid record kind"));

  std::vector<std::string> ids;
  if (const Json list = value_of(arguments, "recordIds"); list.is_array())
    for (const Json& id : list)
      if (id.is_string()) ids.push_back(id);
  // The record id in the answer takes precedence over the one in the arguments. Entries that are
  // not strings are skipped, so they are not checked either.
  if (value_of(result, "recordId").is_string()) ids.push_back(value_of(result, "recordId"));
  else if (value_of(arguments, "recordId").is_string()) ids.push_back(value_of(arguments, "recordId"));
  for (const auto& id : ids) {
    auto visible = workspace_record_visible(conn, scope, *kind, id);
    if (!visible) return std::unexpected(visible.error());
    // One hidden record is enough to withhold the whole answer, even if the others in the list are
    // visible.
    if (!*visible) return unavailable();
  }

  if (const Json group = value_of(result, "group"); value_of(group, "id").is_string()) {
    auto groups = visible_groups(conn, scope, *kind);
    if (!groups) return std::unexpected(groups.error());
    const std::string id = group["id"];
    auto found = std::find_if(groups->begin(), groups->end(), [&](const auto& g) { return g.id == id; });
    if (found == groups->end()) return unavailable();
    // The members listed in the answer are checked one by one, since a visible group may still
    // have named a record that the scope now hides.
    if (const Json members = value_of(group, "recordIds"); members.is_array())
      for (const Json& member : members) {
        if (!member.is_string()) continue;
        auto visible = workspace_record_visible(conn, scope, *kind, member.get<std::string>());
        if (!visible) return std::unexpected(visible.error());
        if (!*visible) return unavailable();
      }
    Json out = added_response(result);
    // The group is described from the row just found, so a replay shows its present state rather
    // than the recorded one.
    out["group"] = legacy_group_json(*found);
    return out;
  }

  if (name == "suggest_cleanup") {
    if (*kind == RecordKind::kPathRef) return std::unexpected(storage::StorageError::invalid_data("AI_CLEANUP_UNSUPPORTED_KIND"));
    const Json record_id = value_of(arguments, "recordId");
    const std::string id = record_id.is_string() ? record_id.get<std::string>() : std::string();
    auto state = records::ai_cleanup_suggestion_row(conn, *kind, id);
    if (!state) return std::unexpected(state.error());
    Json out = Json::object();
    out["requestId"] = value_of(result, "requestId");
    out["kind"] = std::string(storage::record_kind_text(*kind));
    out["recordId"] = record_id;
    // The state is read at delivery, so a replay reports what has become of the suggestion. A row
    // that no longer exists is reported as "removed".
    out["status"] = *state ? (*state)->state : std::string("removed");
    return out;
  }
  if (name == "add_record_tags" || name == "remove_record_tags") {
    Json records = Json::array();
    for (const auto& id : ids) {
      // Tag ids are read again for each record, so the lists reflect the store now, while the
      // status is copied from the original answer.
      auto tags = storage::record_tag_ids(conn, *kind, id);
      if (!tags) return std::unexpected(tags.error());
      records.push_back(Json{{"id", id}, {"tagIds", *tags}});
    }
    Json out = Json::object();
    out["requestId"] = value_of(result, "requestId");
    out["status"] = value_of(result, "status");
    out["records"] = std::move(records);
    return out;
  }
  return result;
}

}  // namespace

ToolAnswer scope_tool_response(const WorkspaceCall& call, std::string_view name, const Json& arguments,
                               const Json& result, bool replay) {
  // The checks and the data they release share one read callback, so both work on the same
  // connection. Errors from it, including the unavailable ones, are turned into the agent's text
  // by store_failure.
  auto out = records::record_read(call.store, [&](Connection& conn) {
    return scoped(conn, call.scope, name, arguments, result, replay);
  });
  if (!out) return store_failure(out.error());
  return std::move(*out);
}

}  // namespace tessmark::automation::workspace
