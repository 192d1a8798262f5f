// Which records an AI client may see: the record filter of the AI access settings as one SQL
// predicate, shared by the listings, the single-record checks and the write scope.
#include <algorithm>

#include "automation_workspace/automation_workspace.h"
#include "storage/storage_sql.h"

namespace tessmark::automation_workspace {

using storage::RecordKind;

namespace {

// Turns the record filter of an access scope into one parenthesised SQL condition over the alias
// `r`, and checks single records against it. Clauses are collected one by one while their bound
// values go into a shared list, so text and values must grow in the same order. Excluded tags take
// two routes: stored ones through the tag table, built-in ones through conditions from the storage
// layer. The kind grants are not part of the condition, so a caller has to test them apart, as the
// single-record check does.
bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Tags the store derives from a record's state rather than keeping as rows.
bool is_built_in_tag(std::string_view id) {
  for (std::string_view t : {"system:note", "system:sync", "system:transfer", "system:group", "system:archive",
                             "system:clipboard", "system:ai-cleanup", "system:paste-versions", "system:recollected"})
    if (id == t) return true;
  return false;
}

}  // namespace

// Appends to `values` and keeps what is already there, so a caller must have added the values of
// earlier placeholders. The clause list is never empty, as its first entry is always present.
std::string automation_record_filter_sql(const WorkspaceScope& scope, RecordKind kind, storage::SqlValues& values,
                                         bool exclude_private) {
  const RecordFilter& f = scope.record_filter;
  std::vector<std::string> clauses;
  clauses.emplace_back(kind == RecordKind::kOcr ? "r.deleted_at_ms IS NULL" : "1");

  std::vector<std::string> tags;
  // "system:sync-only" is a switch and not a tag to exclude. Excluding "system:sync" also excludes
  // "system:transfer" unless the switch is there.
  for (const auto& t : f.excluded_tag_ids)
    if (t != "system:sync-only") tags.push_back(t);
  if (contains(f.excluded_tag_ids, "system:sync") && !contains(f.excluded_tag_ids, "system:sync-only"))
    tags.emplace_back("system:transfer");
  if (exclude_private) tags.emplace_back("system:private");
  if (f.exclude_grouped) tags.emplace_back("system:group");
  // Stored tags become one NOT IN over the kind's tag table, which SQLite evaluates once per
  // statement instead of once per record; the built-in tags keep their own conditions.
  std::vector<std::string> stored, built_in;
  for (const auto& t : tags) (is_built_in_tag(t) ? built_in : stored).push_back(t);
  if (!stored.empty()) {
    const auto& table = storage::record_kind_table(kind);
    std::string marks;
    for (std::size_t i = 0; i < stored.size(); ++i) {
      marks += i ? ", ?" : "?";
      values.emplace_back(stored[i]);
    }
    clauses.push_back("r." + std::string(table.key_column) + " NOT IN (SELECT x." + std::string(table.key_column) +
                      " FROM " + std::string(table.tag_table) + " x JOIN tags t ON t.tag_pk = x.tag_pk WHERE t.id IN (" +
                      marks + "))");
  }
  // The storage layer may have no condition for these tags, in which case no clause is added.
  // COALESCE counts a NULL result as "not tagged", since NOT NULL would drop the record.
  if (!built_in.empty())
    if (auto any = storage::record_filter_sql(kind, "r", built_in, values)) clauses.push_back("NOT COALESCE(" + *any + ", 0)");

  if (f.exclude_favorites)
    clauses.emplace_back(
        "NOT COALESCE(json_type(r.unknown_json, '$.favoriteAtMs') = 'integer' AND "
        "json_extract(r.unknown_json, '$.favoriteAtMs') > 0, 0)");
  if (f.exclude_archived) clauses.emplace_back("r.archived_month IS NULL");
  // The time range includes its start and leaves out its end, so adjoining ranges do not share a
  // record.
  if (f.from_ms) {
    clauses.push_back("r." + std::string(storage::record_kind_table(kind).time_column) + " >= ?");
    values.emplace_back(*f.from_ms);
  }
  if (f.to_ms) {
    clauses.push_back("r." + std::string(storage::record_kind_table(kind).time_column) + " < ?");
    values.emplace_back(*f.to_ms);
  }
  // A folder hides only the files directly in it: "docs/" matches "docs/a.txt", but in
  // "docs/sub/b.txt" the rest still has a "/" and the path stays visible. The list travels as one
  // JSON value, so its length does not change the SQL.
  if (kind == RecordKind::kPathRef && !f.excluded_reference_folders.empty()) {
    Json folders = Json::array();
    for (const auto& folder : f.excluded_reference_folders) folders.push_back(folder);
    // These values are kept aside because their placeholders come after the one for json_each; the
    // folder list has to be appended first.
    storage::SqlValues received_values;
    std::string received =
        storage::record_filter_sql(kind, "r", {"system:sync", "system:transfer"}, received_values).value_or("0");
    // The folder key of a path is everything up to its last "/"; a path without one has "".
    clauses.push_back(
        "NOT EXISTS (SELECT 1 FROM json_each(?) x WHERE "
        "(x.value <> '' AND x.value <> 'tessmark:received/' AND substr(r.original_path, 1, length(x.value)) = x.value "
        "AND instr(substr(r.original_path, length(x.value) + 1), '/') = 0) "
        "OR (x.value = '' AND instr(r.original_path, '/') = 0) "
        "OR (x.value = 'tessmark:received/' AND " + received + "))");
    values.emplace_back(json_compact(folders));
    values.insert(values.end(), received_values.begin(), received_values.end());
  }

  // The outer parentheses let callers join the result with AND without a change in precedence.
  std::string out = "(";
  for (std::size_t i = 0; i < clauses.size(); ++i) out += (i ? " AND " : "") + clauses[i];
  return out + ")";
}

bool kind_granted(const Permissions& p, RecordKind kind) {
  switch (kind) {
    case RecordKind::kOcr: return p.images;
    case RecordKind::kPaste: return p.paste;
    case RecordKind::kPathRef: return p.references;
  }
  return false;
}

// Private records are never visible through this check, even where the scope would show them
// redacted. A record that does not exist gives false, not an error.
storage::StorageResult<bool> record_visible_to_ai(storage::Connection& conn, const WorkspaceScope& scope,
                                                  RecordKind kind, const std::string& record_id) {
  if (!kind_granted(scope.permissions, kind)) return false;
  // The ID is bound first because "r.id = ?" stands before the predicate in the statement.
  storage::SqlValues values{record_id};
  const std::string predicate = automation_record_filter_sql(scope, kind, values, true);
  auto stmt = conn.prepare("SELECT EXISTS(SELECT 1 FROM " + std::string(storage::record_kind_table(kind).record_table) +
                           " r WHERE r.id = ? AND " + predicate + ")");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = storage::bind_sql_values(*stmt, values); !b) return std::unexpected(b.error());
  auto has = stmt->step();
  if (!has) return std::unexpected(has.error());
  return *has && stmt->row().get_i64(0).value_or(0) != 0;
}

}  // namespace tessmark::automation_workspace
