// The markdown mirror's reads of record rows: the keyset pages of its selection and the
// facts a page shows (group, source application, tag names, extra JSON).
#include "records/record_lists.h"
#include "records/records.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/json.h"

namespace tessmark::records {

StorageResult<std::vector<std::string>> mirror_selected_ids(storage::Connection& conn, storage::RecordKind kind,
                                                            const std::string& condition,
                                                            const storage::SqlValues& values, const std::string& after) {
  const auto& table = storage::record_kind_table(kind);
  const std::string sql = "SELECT r.id FROM " + std::string(table.record_table) + " r WHERE " + condition +
                          " AND r.id > ? ORDER BY r.id LIMIT 100";
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  storage::SqlValues bound = values;
  bound.emplace_back(after);
  if (auto b = storage::bind_sql_values(*stmt, bound); !b) return std::unexpected(b.error());
  std::vector<std::string> ids;
  auto walked = stmt->each_row([&](const storage::Row& r) -> StorageResult<void> {
    auto id = r.get_text(0);
    if (!id) return std::unexpected(id.error());
    ids.push_back(std::move(*id));
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return ids;
}

namespace {

std::string group_id_sql(storage::RecordKind kind) {
  const std::string k(storage::record_kind_text(kind));
  const std::string legacy(storage::record_kind_table(kind).legacy_group_key);
  return "COALESCE((SELECT m.group_id FROM content_group_members m WHERE m.kind='" + k +
         "' AND m.record_id=r.id),\n        CASE WHEN json_type(r.unknown_json,'$." + legacy +
         ".id')='text' THEN 'legacy:" + k + ":' || json_extract(r.unknown_json,'$." + legacy + ".id') END)";
}

}  // namespace

StorageResult<MirrorRecordFacts> mirror_record_facts(storage::Connection& conn, storage::RecordKind kind,
                                                     const std::string& id, const std::vector<std::string>& tag_ids) {
  const auto& table = storage::record_kind_table(kind);
  const std::string kind_text(storage::record_kind_text(kind));
  MirrorRecordFacts facts;
  auto raw = conn.query_value<std::string>("SELECT unknown_json FROM " + std::string(table.record_table) + " WHERE id=?1", id);
  if (!raw) return std::unexpected(raw.error());
  auto parsed = json_parse(*raw);
  if (!parsed) return std::unexpected(storage::StorageError::json(std::nullopt, "unknown_json is not valid JSON"));
  facts.extra = std::move(*parsed);
  auto group = conn.query_row(
      "SELECT " + group_id_sql(kind) + " FROM " + std::string(table.record_table) + " r WHERE r.id=?1",
      [](const storage::Row& row) { return row.get_opt_text(0); }, id);
  if (!group) return std::unexpected(group.error());
  if (!*group) return std::unexpected(storage::StorageError::sqlite("query returned no rows"));
  facts.group_id = **group;
  auto name = conn.query_row(
      "SELECT g.name FROM content_group_members m JOIN content_groups g ON g.id=m.group_id WHERE m.kind=?1 AND m.record_id=?2",
      [](const storage::Row& row) { return row.get_text(0); }, kind_text, id);
  if (!name) return std::unexpected(name.error());
  if (*name) {
    facts.group_name = **name;
  } else if (auto legacy = facts.extra.find(std::string(table.legacy_group_key));
             legacy != facts.extra.end() && legacy->is_object()) {
    if (auto n = legacy->find("name"); n != legacy->end() && n->is_string()) facts.group_name = n->get<std::string>();
  }
  for (const auto& tag : tag_ids) {
    if (tag.starts_with("system:")) continue;
    auto tag_name = conn.query_row("SELECT name FROM tags WHERE id=?1",
                                   [](const storage::Row& row) { return row.get_text(0); }, tag);
    if (!tag_name) return std::unexpected(tag_name.error());
    if (*tag_name) facts.tag_names.push_back(**tag_name);
  }
  auto app = conn.query_row(
      "SELECT a.name FROM source_app_records s JOIN source_apps a ON a.id=s.app_id WHERE s.kind=?1 AND s.record_id=?2",
      [](const storage::Row& row) { return row.get_text(0); }, kind_text, id);
  if (!app) return std::unexpected(app.error());
  if (*app) facts.source_app = **app;
  return facts;
}

}  // namespace tessmark::records
