// The tag tools: list the ordinary tags in use on records the agent may see, create a tag,
// and add or remove tag relations. None touches the privacy tag.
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

// "system:" is seven characters long, so the prefix decides by itself: "system:private" is not
// ordinary, while an id shorter than seven characters compares whole and counts as ordinary. The
// test is case-sensitive.
bool is_ordinary_tag(std::string_view id) { return id.substr(0, 7) != "system:"; }

}  // namespace

// Walks the tag list in its given order and keeps a tag only when some granted kind has a record
// inside the scope that carries it. A tag used solely on records outside the scope is left out
// without an error, so its name does not reach the agent. require_usable_tags builds on this same
// list.
StorageResult<Json> visible_tags(Connection& conn, const AiAccess& scope) {
  Json out = Json::array();
  auto tags = record_tags::tag_choice_list(conn);
  if (!tags) return std::unexpected(tags.error());
  for (const auto& tag : *tags) {
    if (!is_ordinary_tag(tag.id)) continue;
    if (std::find(scope.record_filter.excluded_tag_ids.begin(), scope.record_filter.excluded_tag_ids.end(), tag.id) !=
        scope.record_filter.excluded_tag_ids.end())
      continue;
    bool used = false;
    for (RecordKind kind : storage::kRecordKinds) {
      if (!kind_granted(scope.permissions, kind)) continue;
      // Fresh values for each kind and tag: the predicate appends its own, and they must match its
      // placeholders alone.
      storage::SqlValues values;
      // Private records are excluded here whatever the scope says, so a tag carried only by
      // private records is not listed.
      const std::string predicate = workspace_filter_sql(scope, kind, values, true);
      auto carried = records::tool_records_carry_tag(conn, kind, predicate, values, tag.id);
      if (!carried) return std::unexpected(carried.error());
      if (*carried) {
        used = true;
        break;
      }
    }
    // Also drops every tag when no kind is granted, since the loop above then skips each kind.
    if (!used) continue;
    Json entry = Json::object();
    entry["id"] = tag.id;
    entry["name"] = tag.name;
    out.push_back(std::move(entry));
  }
  return out;
}

namespace {

// A tag the agent may put on records: visible, or one no record carries yet (just created).
StorageResult<void> require_usable_tags(Connection& conn, const AiAccess& scope,
                                        const std::vector<std::string>& tag_ids) {
  auto visible = visible_tags(conn, scope);
  if (!visible) return std::unexpected(visible.error());
  // One text for every refusal, so the agent cannot tell an excluded tag from a missing one or
  // from one used only outside its scope.
  const auto refused = [] {
    return std::unexpected(
        storage::StorageError::invalid_data("AI_TAG_UNAVAILABLE: The tag is unavailable in the user's AI access scope"));
  };
  for (const auto& id : tag_ids) {
    const auto& excluded = scope.record_filter.excluded_tag_ids;
    if (id == "system:private" || std::find(excluded.begin(), excluded.end(), id) != excluded.end()) return refused();
    bool ok = std::any_of(visible->begin(), visible->end(), [&](const Json& t) { return t["id"] == id; });
    // A tag missing from the visible list may still be new. With a usage count of 0 it passes;
    // with a count of 3 its records all lie outside what the agent may see, so it is refused.
    if (!ok && is_ordinary_tag(id)) {
      auto stored = record_tags::tag_load(conn, id);
      // Not found is no store failure here: it leaves `ok` false and ends in the common refusal,
      // while other errors are passed on.
      if (!stored && stored.error().kind != storage::StorageError::Kind::kNotFound)
        return std::unexpected(stored.error());
      ok = stored && stored->usage_count == 0;
    }
    if (!ok) return refused();
  }
  return {};
}

}  // namespace

// Answers list_tags and create_tag in their own branches; every other name is handled as a change
// of tag relations, where only remove_record_tags removes and the rest add.
ToolAnswer run_tag_tool(const WorkspaceCall& call, std::string_view name, const Json& arguments) {
  if (name == "list_tags") {
    if (arguments != Json::object()) return std::unexpected(std::string("list_tags takes no arguments"));
    auto tags = records::record_read(call.store, [&](Connection& conn) { return visible_tags(conn, call.scope); });
    if (!tags) return store_failure(tags.error());
    Json out = Json::object();
    out["tags"] = std::move(*tags);
    return out;
  }
  if (name == "create_tag") {
    ArgReader reader(arguments, "TagArgs", {"requestId", "name"});
    const std::string request_id = reader.text("requestId");
    const std::string tag_name = reader.text("name");
    if (auto done = reader.finish(); !done) return std::unexpected(done.error());
    auto tag = record_tags::tag_create(call.store, tag_name);
    // The store's own error is replaced by a fixed text, unlike the other branches, which show it
    // through store_failure.
    if (!tag) return std::unexpected(std::string("AI_TAG_CREATE_FAILED: The tag could not be created"));
    Json out = Json::object();
    out["requestId"] = request_id;
    out["status"] = "added";
    out["tag"] = Json{{"id", tag->id}, {"name", tag->name}};
    return out;
  }

  ArgReader reader(arguments, "RecordTagsArgs", {"requestId", "kind", "recordIds", "tagIds"});
  const std::string request_id = reader.text("requestId");
  const RecordKind kind = reader.kind("kind");
  const auto record_ids = reader.texts("recordIds");
  const auto tag_ids = reader.texts("tagIds");
  if (auto done = reader.finish(); !done) return std::unexpected(done.error());
  // Checked before a transaction is opened: 32 tags pass, 33 or none are refused, and one private
  // tag refuses the whole list.
  if (tag_ids.empty() || tag_ids.size() > 32 ||
      std::find(tag_ids.begin(), tag_ids.end(), "system:private") != tag_ids.end())
    return std::unexpected(std::string("AI cannot change privacy; choose 1 to 32 ordinary tags"));
  const bool removing = name == "remove_record_tags";

  WriteScope write_scope(kind, record_ids);
  auto changed = records::record_write_transaction(
      call.store, [&](Connection& conn) -> StorageResult<std::vector<storage::RecordTagsResult>> {
        // Both checks run in the transaction that writes, so they judge the same state that is
        // changed. They cover all records and tags before the first one is written.
        if (auto r = require_visible(conn, call.scope, kind, record_ids); !r) return std::unexpected(r.error());
        if (auto r = require_usable_tags(conn, call.scope, tag_ids); !r) return std::unexpected(r.error());
        std::vector<storage::RecordTagsResult> out;
        for (const auto& id : record_ids) {
          auto current = storage::record_tag_ids(conn, kind, id);
          if (!current) return std::unexpected(current.error());
          // The complete new list for the record, built from its current one, so tags the call
          // does not name are kept. With [a, b] stored, adding [b, c] gives [a, b, c] and removing
          // [b, c] gives [a].
          std::vector<std::string> next;
          if (removing) {
            for (const auto& t : *current)
              if (std::find(tag_ids.begin(), tag_ids.end(), t) == tag_ids.end()) next.push_back(t);
          } else {
            next = *current;
            // The search runs over `next` as it grows, so an id repeated in the request is added
            // once.
            for (const auto& t : tag_ids)
              if (std::find(next.begin(), next.end(), t) == next.end()) next.push_back(t);
          }
          auto stored = storage::record_tags_set(conn, kind, id, next);
          if (!stored) return std::unexpected(stored.error());
          out.push_back(std::move(*stored));
        }
        records::note_record_change(conn, kind, record_ids, records::RecordChange::kUpdated);
        return out;
      });
  if (!changed) return store_failure(changed.error());
  Json records = Json::array();
  // The tag ids come from what the store returned for each record, not from the request.
  for (const auto& r : *changed) records.push_back(Json{{"id", r.id}, {"tagIds", r.tag_ids}});
  Json out = Json::object();
  out["requestId"] = request_id;
  out["status"] = removing ? "removed" : "added";
  out["records"] = std::move(records);
  return out;
}

}  // namespace tessmark::automation::workspace
