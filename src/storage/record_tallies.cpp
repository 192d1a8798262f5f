// Counts the summaries read instead of scanning every record: live records per tag, per
// system-tag condition of the record row, per archive month and per UTC quarter hour (the
// statistics), kept exact by triggers on the record and tag-link tables. Created and filled
// from the records when a store first opens without them; the layout version is unchanged.
// With them, the indexes the statistics' window start and the favourite counts read (an
// index holding only live favourites counts them without reading a record), and the one the
// duplicate look-up of collected images by pixel hash reads.
#include <string>

#include "storage/schema.h"

namespace tessmark::storage {
namespace {

// Names the record readers use too (src/records): the facet of records naming a legacy
// group, and the statistics' time step, a quarter hour.
constexpr std::string_view kLegacyGroupFacet = "legacy_group";
// In a content group and not naming a legacy group (counted once under system:group).
constexpr std::string_view kGroupMemberFacet = "group_member";
constexpr std::int64_t kQuarterMs = 900000;

constexpr std::string_view kTallySchema = R"sql(
CREATE TABLE IF NOT EXISTS record_tag_tallies (
  kind TEXT NOT NULL, tag_pk INTEGER NOT NULL, n INTEGER NOT NULL, PRIMARY KEY (kind, tag_pk)
) STRICT, WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS record_facet_tallies (
  kind TEXT NOT NULL, facet TEXT NOT NULL, n INTEGER NOT NULL, PRIMARY KEY (kind, facet)
) STRICT, WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS record_month_tallies (
  kind TEXT NOT NULL, month TEXT NOT NULL, n INTEGER NOT NULL, PRIMARY KEY (kind, month)
) STRICT, WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS record_quarter_tallies (
  kind TEXT NOT NULL, quarter INTEGER NOT NULL, n INTEGER NOT NULL, PRIMARY KEY (kind, quarter)
) STRICT, WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_ocr_created_live ON ocr_records(created_at_ms) WHERE deleted_at_ms IS NULL;
CREATE INDEX IF NOT EXISTS idx_ocr_favorite_live ON ocr_records(CAST(json_extract(unknown_json, '$.favoriteAtMs') AS INTEGER) DESC, record_pk DESC)
  WHERE json_type(unknown_json, '$.favoriteAtMs') = 'integer' AND deleted_at_ms IS NULL;
CREATE INDEX IF NOT EXISTS idx_assets_pixel_hash ON assets(json_extract(unknown_json, '$.collectionPixelHashV1'))
  WHERE json_extract(unknown_json, '$.collectionPixelHashV1') IS NOT NULL;
CREATE TRIGGER IF NOT EXISTS record_tally_tag_deleted AFTER DELETE ON tags BEGIN
  DELETE FROM record_tag_tallies WHERE tag_pk = old.tag_pk;
END;
)sql";

constexpr std::string_view kTallyTables[] = {"record_tag_tallies", "record_facet_tallies", "record_month_tallies",
                                             "record_quarter_tallies"};

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The quarter-hour number of a time (floor division); NULL for NULL.
std::string quarter_of_sql(const std::string& time_ms) {
  const std::string q = std::to_string(kQuarterMs);
  return "((" + time_ms + " - ((" + time_ms + " % " + q + ") + " + q + ") % " + q + ") / " + q + ")";
}

std::string as_flag(const std::string& condition) { return "(CASE WHEN " + condition + " THEN 1 ELSE 0 END)"; }

std::string live_sql(RecordKind kind, std::string_view row) {
  return kind == RecordKind::kOcr ? std::string(row) + ".deleted_at_ms IS NULL" : std::string("1");
}

std::string legacy_group_sql(RecordKind kind, std::string_view row) {
  return "json_type(" + std::string(row) + ".unknown_json, '$." +
         std::string(record_kind_table(kind).legacy_group_key) + ".id') = 'text'";
}

// The system tags decided by the record row alone, each with its filter's own predicate.
std::vector<std::pair<std::string, std::string>> facets(RecordKind kind, std::string_view row) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const char* id : {"system:sync", "system:transfer", "system:clipboard"}) {
    SqlValues unused;
    out.emplace_back(id, record_filter_sql(kind, row, {id}, unused).value_or("0"));
  }
  const std::string legacy = legacy_group_sql(kind, row);
  out.emplace_back(kLegacyGroupFacet, legacy);
  out.emplace_back(kGroupMemberFacet, "EXISTS (SELECT 1 FROM content_group_members m WHERE m.kind = '" +
                                          std::string(record_kind_text(kind)) + "' AND m.record_id = " +
                                          std::string(row) + ".id) AND NOT " + as_flag(legacy));
  return out;
}

// The time a record is counted under in the statistics, NULL when it is not counted.
std::string stats_time_sql(RecordKind kind, std::string_view row) {
  const std::string r(row);
  switch (kind) {
    case RecordKind::kOcr:
      return "(CASE WHEN " + r + ".deleted_at_ms IS NULL AND (" + r + ".result <> '' OR " + r +
             ".ocr_status = 'no_text') THEN " + r + ".created_at_ms END)";
    case RecordKind::kPaste: return r + ".modified_at_ms";
    case RecordKind::kPathRef: break;
  }
  return r + ".created_at_ms";
}

std::string archived_month_sql(RecordKind kind, std::string_view row) {
  const std::string r(row);
  return kind == RecordKind::kOcr ? "(CASE WHEN " + r + ".deleted_at_ms IS NULL THEN " + r + ".archived_month END)"
                                  : r + ".archived_month";
}

// Adds `sign` to the row of a dynamic key (month, quarter), creating it at zero first; a
// trigger body tests for the row itself (no OR IGNORE, see ensure.cpp).
std::string add_to_keyed(std::string_view table, std::string_view key_column, const std::string& key,
                         std::string_view kind, std::string_view sign) {
  const std::string t(table), c(key_column), k(kind);
  return "INSERT INTO " + t + "(kind, " + c + ", n) SELECT '" + k + "', " + key + ", 0 WHERE " + key +
         " IS NOT NULL AND NOT EXISTS (SELECT 1 FROM " + t + " x WHERE x.kind = '" + k + "' AND x." + c + " = " + key +
         ");\n  UPDATE " + t + " SET n = n " + std::string(sign) + " 1 WHERE kind = '" + k + "' AND " + c + " = " + key +
         ";\n  ";
}

std::string row_tallies(RecordKind kind, std::string_view row, std::string_view sign) {
  const std::string k(record_kind_text(kind));
  std::string out;
  for (const auto& [facet, predicate] : facets(kind, row))
    out += "UPDATE record_facet_tallies SET n = n " + std::string(sign) + " 1 WHERE kind = '" + k + "' AND facet = '" +
           facet + "' AND " + live_sql(kind, row) + " AND " + as_flag(predicate) + ";\n  ";
  out += add_to_keyed("record_month_tallies", "month", archived_month_sql(kind, row), k, sign);
  out += add_to_keyed("record_quarter_tallies", "quarter", quarter_of_sql(stats_time_sql(kind, row)), k, sign);
  return out;
}

std::string tallied_columns(RecordKind kind) {
  const std::string common = "id, " + std::string(record_kind_table(kind).key_column) + ", archived_month, unknown_json";
  switch (kind) {
    case RecordKind::kOcr: return common + ", deleted_at_ms, result, ocr_status, created_at_ms";
    case RecordKind::kPaste: return common + ", modified_at_ms";
    case RecordKind::kPathRef: break;
  }
  return common + ", created_at_ms";
}

std::string kind_triggers(RecordKind kind) {
  const auto& t = record_kind_table(kind);
  const std::string k(t.text), table(t.record_table), key(t.key_column), links(t.tag_table);
  const std::string link_live = "EXISTS (SELECT 1 FROM " + table + " r WHERE r." + key + " = {row}." + key + " AND " +
                                live_sql(kind, "r") + ")";
  // A removed link only lowers an existing row: its tag's rows may be gone already.
  auto link_change = [&](std::string_view row, std::string_view sign) {
    const std::string r(row);
    std::string out = "UPDATE record_tag_tallies SET n = n " + std::string(sign) + " 1 WHERE kind = '" + k +
                      "' AND tag_pk = " + r + ".tag_pk AND " + replace_all(link_live, "{row}", r) + ";\n  ";
    if (sign == "-") return out;
    return "INSERT INTO record_tag_tallies(kind, tag_pk, n) SELECT '" + k + "', " + r + ".tag_pk, 0 WHERE NOT EXISTS "
           "(SELECT 1 FROM record_tag_tallies x WHERE x.kind = '" + k + "' AND x.tag_pk = " + r + ".tag_pk);\n  " + out;
  };
  auto record_links = [&](std::string_view row, std::string_view sign) {
    const std::string r(row);
    return "UPDATE record_tag_tallies SET n = n " + std::string(sign) + " 1 WHERE kind = '" + k + "' AND " +
           live_sql(kind, r) + " AND tag_pk IN (SELECT l.tag_pk FROM " + links + " l WHERE l." + key + " = " + r + "." +
           key + ");\n  ";
  };
  std::string sql;
  sql += "CREATE TRIGGER IF NOT EXISTS record_tally_" + k + "_insert AFTER INSERT ON " + table + " BEGIN\n  " +
         row_tallies(kind, "new", "+") + "\nEND;\n";
  // Before the row goes: its tag links are removed after it (cascade), when the record can
  // no longer be found to tell whether they were counted.
  sql += "CREATE TRIGGER IF NOT EXISTS record_tally_" + k + "_delete BEFORE DELETE ON " + table + " BEGIN\n  " +
         row_tallies(kind, "old", "-") + record_links("old", "-") + "\nEND;\n";
  // Only writes of what a tally reads: bulk writes of other columns (sort keys, row
  // versions) cost nothing more.
  sql += "CREATE TRIGGER IF NOT EXISTS record_tally_" + k + "_update AFTER UPDATE OF " + tallied_columns(kind) + " ON " +
         table + " BEGIN\n  " +
         row_tallies(kind, "old", "-") + record_links("old", "-") + row_tallies(kind, "new", "+") +
         record_links("new", "+") + "\nEND;\n";
  // A content group membership counts for a live record that names no legacy group.
  auto member_change = [&](std::string_view row, std::string_view sign) {
    const std::string r(row);
    return "UPDATE record_facet_tallies SET n = n " + std::string(sign) + " 1 WHERE kind = '" + k + "' AND facet = '" +
           std::string(kGroupMemberFacet) + "' AND " + r + ".kind = '" + k + "' AND EXISTS (SELECT 1 FROM " + table +
           " r WHERE r.id = " + r + ".record_id AND " + live_sql(kind, "r") + " AND NOT " +
           as_flag(legacy_group_sql(kind, "r")) + ");\n  ";
  };
  sql += "CREATE TRIGGER IF NOT EXISTS record_tally_" + k + "_member_insert AFTER INSERT ON content_group_members "
         "BEGIN\n  " + member_change("new", "+") + "\nEND;\n";
  sql += "CREATE TRIGGER IF NOT EXISTS record_tally_" + k + "_member_delete AFTER DELETE ON content_group_members "
         "BEGIN\n  " + member_change("old", "-") + "\nEND;\n";
  sql += "CREATE TRIGGER IF NOT EXISTS record_tally_" + k + "_member_update AFTER UPDATE ON content_group_members "
         "BEGIN\n  " + member_change("old", "-") + member_change("new", "+") + "\nEND;\n";
  sql += "CREATE TRIGGER IF NOT EXISTS record_tally_" + k + "_link_insert AFTER INSERT ON " + links + " BEGIN\n  " +
         link_change("new", "+") + "\nEND;\n";
  sql += "CREATE TRIGGER IF NOT EXISTS record_tally_" + k + "_link_delete AFTER DELETE ON " + links + " BEGIN\n  " +
         link_change("old", "-") + "\nEND;\n";
  sql += "CREATE TRIGGER IF NOT EXISTS record_tally_" + k + "_link_update AFTER UPDATE ON " + links + " BEGIN\n  " +
         link_change("old", "-") + link_change("new", "+") + "\nEND;\n";
  return sql;
}

// Every count from the records themselves, for a store that had no tallies.
std::string backfill_sql(RecordKind kind) {
  const auto& t = record_kind_table(kind);
  const std::string k(t.text), table(t.record_table), key(t.key_column);
  std::string sql = "INSERT INTO record_tag_tallies(kind, tag_pk, n) SELECT '" + k + "', l.tag_pk, count(*) FROM " +
                    std::string(t.tag_table) + " l JOIN " + table + " r ON r." + key + " = l." + key + " WHERE " +
                    live_sql(kind, "r") + " GROUP BY l.tag_pk;\n";
  for (const auto& [facet, predicate] : facets(kind, "r"))
    sql += "INSERT INTO record_facet_tallies(kind, facet, n) SELECT '" + k + "', '" + facet +
           "', count(*) FROM " + table + " r WHERE " + live_sql(kind, "r") + " AND " + as_flag(predicate) + ";\n";
  sql += "INSERT INTO record_month_tallies(kind, month, n) SELECT '" + k + "', m, count(*) FROM (SELECT " +
         archived_month_sql(kind, "r") + " AS m FROM " + table + " r) WHERE m IS NOT NULL GROUP BY m;\n";
  sql += "INSERT INTO record_quarter_tallies(kind, quarter, n) SELECT '" + k + "', q, count(*) FROM (SELECT " +
         quarter_of_sql(stats_time_sql(kind, "r")) + " AS q FROM " + table + " r) WHERE q IS NOT NULL GROUP BY q;\n";
  return sql;
}

}  // namespace

StorageResult<void> ensure_record_tallies(Connection& conn) {
  auto present = conn.query_value<std::int64_t>(
      "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name IN ('record_tag_tallies', "
      "'record_facet_tallies', 'record_month_tallies', 'record_quarter_tallies')");
  if (!present) return std::unexpected(present.error());
  // Every kind has one row per facet; fewer means tallies from before a facet was added.
  bool whole = *present == static_cast<std::int64_t>(std::size(kTallyTables));
  if (whole) {
    auto rows = conn.query_value<std::int64_t>("SELECT count(*) FROM record_facet_tallies");
    if (!rows) return std::unexpected(rows.error());
    whole = *rows == static_cast<std::int64_t>(kRecordKinds.size() * facets(RecordKind::kOcr, "r").size());
  }
  std::string sql(kTallySchema);
  for (RecordKind kind : kRecordKinds) sql += kind_triggers(kind);
  if (!whole) {
    for (std::string_view table : kTallyTables) sql += "DELETE FROM " + std::string(table) + ";\n";
    for (RecordKind kind : kRecordKinds) sql += backfill_sql(kind);
  }
  return execute_ensure_batch(conn, sql);
}

}  // namespace tessmark::storage
