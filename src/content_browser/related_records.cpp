// Records related to one record (same group, shared user tags, same source application
// within ten minutes, same file or PDF project), ranked in SQL among what the query admits.
#include <set>

#include "content_browser/content_browser.h"
#include "records/record_lists.h"
#include "storage/record_facets.h"
#include "storage/storage_sql.h"

namespace tessmark::content_browser {
namespace {

using storage::StorageError;

// One record under one reason. A record that matches in several ways has one of these per reason,
// and the score is not kept, so the order of the vector is what carries the rank.
struct RelatedMatch {
  RecordRef ref;
  std::string reason;
};

}  // namespace

// Runs the same SELECT that the ranking uses as `meta`, over all record kinds and without a
// query's filter. The SELECT has no ORDER BY, so callers must not rely on the order of the rows.
StorageResult<std::vector<RelatedCandidateRow>> related_candidate_rows(storage::Connection& conn) {
  auto stmt = conn.prepare("SELECT kind,id,group_id,at,tags,app,path,pdf FROM (" + related_candidates_sql() + ")");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<RelatedCandidateRow> rows;
  auto walked = stmt->each_row([&](const storage::Row& row) -> StorageResult<void> {
    auto kind = row.get_text(0);
    if (!kind) return std::unexpected(kind.error());
    // An integer column becomes its decimal text (7 gives "7"). NULL, empty text and a failed read
    // all become nullopt, so a bad optional column does not end the walk as a bad kind does.
    auto text = [&](int i) -> std::optional<std::string> {
      if (row.type(i) == SQLITE_INTEGER) return std::to_string(*row.get_i64(i));
      auto v = row.get_opt_text(i);
      if (!v || !*v || (*v)->empty()) return std::nullopt;
      return **v;
    };
    // Filled by position, so the fields must stay in step with the column list of the SELECT
    // above. `at` is set apart because it stays a number, and is left empty unless the column
    // holds an integer.
    RelatedCandidateRow r{*kind, text(1), text(2), std::nullopt, text(4), text(5), text(6), text(7)};
    if (row.type(3) == SQLITE_INTEGER) r.at = *row.get_i64(3);
    rows.push_back(std::move(r));
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return rows;
}

// Builds one SELECT per record kind, joined by UNION ALL, so each branch must give the same
// columns in the same order. The text has no placeholders, which lets the ranking embed it without
// shifting its own bound values.
std::string related_candidates_sql() {
  std::string out;
  for (RecordKind kind : storage::kRecordKinds) {
    const auto& t = storage::record_kind_table(kind);
    const std::string k(t.text);
    std::string path, pdf;
    if (kind == RecordKind::kPathRef) {
      path = "r.original_path";
      pdf = "SELECT project_pk FROM pdf_projects WHERE source_path=r.original_path";
    } else {
      const std::string asset = kind == RecordKind::kOcr ? "r.image_asset_file_pk" : "r.asset_file_pk";
      path = "(SELECT COALESCE(external_path,managed_path) FROM asset_files WHERE asset_file_pk=" + asset + ")";
      // UNION rather than UNION ALL: a project that has the asset both as a listed file and as its
      // source appears once.
      pdf = "SELECT project_pk FROM pdf_project_files WHERE asset_file_pk=" + asset +
            " UNION SELECT project_pk FROM pdf_projects WHERE source_asset_file_pk=" + asset;
    }
    if (!out.empty()) out += " UNION ALL ";
    // The time is that of the kind's activity row when there is one, else the record's own time
    // column. json_group_array gives [] for no projects, so json_each can read `pdf` in each row.
    out += "SELECT '" + k + "' AS kind,r.id," + storage::record_group_expression(kind, "r.") +
           " AS group_id,COALESCE((SELECT a.created_at_ms FROM record_activity a WHERE a.kind='" + k +
           "' AND a.record_id=r.id),r." + std::string(t.time_column) + ") AS at," + storage::record_tag_ids_sql(kind) +
           " AS tags,\n            (SELECT app_id FROM source_app_records WHERE kind='" + k +
           "' AND record_id=r.id) AS app,\n            " + path + " AS path,(SELECT json_group_array(project_pk) FROM (" +
           pdf + ")) AS pdf\n            FROM " + std::string(t.record_table) + " r WHERE " +
           (kind == RecordKind::kOcr ? "r.deleted_at_ms IS NULL" : "1");
  }
  return out;
}

namespace {

// Without a reason, gives the first 4 matches of each of the four reasons, at most 16 rows. With
// one, gives up to 31 rows of that reason from `offset`.
StorageResult<std::vector<RelatedMatch>> related_records_rank(storage::Connection& conn, const RecordRef& source,
                                                              const SqlStatement& units,
                                                              const std::optional<std::string>& reason,
                                                              std::uint64_t offset) {
  const bool known_reason =
      !reason || *reason == "group" || *reason == "tags" || *reason == "application" || *reason == "file";
  if (source.id.empty() || source.id.size() > 4096 || !known_reason || offset > 100000)
    return std::unexpected(StorageError::invalid_data("related_query_invalid"));
  // Values are bound in the order their placeholders stand in the text: those of `allowed`, then
  // the source's kind and id, then the reason, limit and offset of the tail. Moving a part of the
  // SQL means moving its values too.
  storage::SqlValues values = units.values;
  values.emplace_back(std::string(storage::record_kind_text(source.kind)));
  values.emplace_back(source.id);
  std::string tail = "WHERE position<=4 ORDER BY reason,position";
  if (reason) {
    values.emplace_back(*reason);
    values.emplace_back(std::int64_t{31});
    values.emplace_back(static_cast<std::int64_t>(offset));
    // Kind and id end the sort so that rows with equal score and time keep their places from one
    // offset to the next.
    tail = "WHERE reason=? ORDER BY score DESC,at DESC,kind,id LIMIT ? OFFSET ?";
  }
  // The source is looked up in `meta`, not `allowed`, so it need not pass the query itself; an
  // unknown source gives no rows. NULL equals nothing in SQL, so two records without a group or
  // application do not match on it. Application scores fall with distance in time: 2 minutes apart
  // gives 600000-120000=480000, and exactly 10 minutes gives 0 but still matches.
  const std::string sql =
      "WITH allowed AS MATERIALIZED (" + units.sql + "), meta AS MATERIALIZED (" + related_candidates_sql() + "),\n" +
      "source AS (SELECT * FROM meta WHERE kind=? AND id=?),\n"
      "pairs AS (SELECT m.*,s.group_id AS source_group,s.app AS source_app,s.at AS source_at,s.path AS source_path,"
      "s.pdf AS source_pdf,\n(SELECT count(*) FROM json_each(m.tags) a JOIN json_each(s.tags) b ON a.value=b.value "
      "WHERE a.value NOT LIKE 'system:%') AS common_tags\nFROM meta m JOIN allowed a ON a.kind=m.kind AND a.id=m.id "
      "CROSS JOIN source s WHERE m.kind<>s.kind OR m.id<>s.id),\n"
      "matches AS (\nSELECT kind,id,at,'group' AS reason,1 AS score FROM pairs WHERE group_id=source_group\n"
      "UNION ALL SELECT kind,id,at,'tags',common_tags FROM pairs WHERE common_tags>0\n"
      "UNION ALL SELECT kind,id,at,'application',600000-abs(at-source_at) FROM pairs WHERE app=source_app AND "
      "abs(at-source_at)<=600000\nUNION ALL SELECT kind,id,at,'file',1 FROM pairs WHERE (path IS NOT NULL AND "
      "path<>'' AND path=source_path)\nOR EXISTS(SELECT 1 FROM json_each(pdf) a JOIN json_each(source_pdf) b ON "
      "a.value=b.value)),\nranked AS (SELECT *,row_number() OVER(PARTITION BY reason ORDER BY score DESC,at DESC,"
      "kind,id) AS position FROM matches)\nSELECT kind,id,reason,score FROM ranked " + tail;
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = storage::bind_sql_values(*stmt, values); !b) return std::unexpected(b.error());
  std::vector<RelatedMatch> out;
  auto walked = stmt->each_row([&](const storage::Row& row) -> StorageResult<void> {
    auto kind = row.get_text(0);
    auto id = row.get_text(1);
    auto why = row.get_text(2);
    auto score = row.get_i64(3);
    if (!kind || !id || !why || !score)
      return std::unexpected(!kind ? kind.error() : !id ? id.error() : !why ? why.error() : score.error());
    auto k = storage::parse_tag_record_kind(*kind);
    if (!k) return std::unexpected(k.error());
    out.push_back({{*k, std::move(*id)}, std::move(*why)});
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return out;
}

}  // namespace

// Ranks and loads under one connection guard and one transaction, so the items come from the same
// snapshot as their ranks. The query is turned into SQL first, so one that is refused never takes
// the connection.
StorageResult<Json> related_records_run(StorageState& store, const RecordRef& source, const ContentQuery& query,
                                        const std::optional<std::string>& reason, std::uint64_t offset) {
  auto units = content_unit_sql(query);
  if (!units) return std::unexpected(units.error());
  auto guard = storage::storage_lock_connection(store);
  if (!guard) return std::unexpected(guard.error());
  auto tx = storage::Transaction::begin(guard->connection());
  if (!tx) return std::unexpected(tx.error());
  auto matches = related_records_rank(guard->connection(), source, *units, reason, offset);
  if (!matches) return std::unexpected(matches.error());
  std::vector<RecordRef> refs;
  std::set<std::pair<int, std::string>> seen;
  // Matches of A by group, A by tags and B by file load only A and B, in order of first
  // appearance.
  for (const auto& m : *matches)
    if (seen.emplace(static_cast<int>(m.ref.kind), m.ref.id).second) refs.push_back(m.ref);
  // Checked before the empty case, so a store without a data directory fails even when nothing
  // matched.
  auto dir = store.data_dir();
  if (!dir) return std::unexpected(StorageError::invalid_data("当前存储没有磁盘数据目录，无法解析 managed asset"));
  std::vector<Json> items;
  if (!refs.empty()) {
    auto loaded = content_items_load(guard->connection(), *dir, refs, true);
    if (!loaded) return std::unexpected(loaded.error());
    items = std::move(*loaded);
  }
  Json out = Json::array();
  // Walks the matches, not the items, to keep the ranked order and to repeat an item under each of
  // its reasons. A match whose item was not loaded is left out. Id and kind are both compared,
  // since a record is identified by the pair.
  for (const auto& m : *matches) {
    for (const auto& item : items) {
      if (item["reference"]["id"] != m.ref.id ||
          item["reference"]["kind"] != std::string(storage::record_kind_text(m.ref.kind)))
        continue;
      Json entry = Json::object();
      entry["reason"] = m.reason;
      entry["item"] = item;
      out.push_back(std::move(entry));
      break;
    }
  }
  if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  return out;
}

}  // namespace tessmark::content_browser
