// The record lists' sort keys: one row per live record with the time the lists order by, its
// restore order, scope flags and group, kept exact by triggers on every table that feeds them,
// plus record counts by scope flags kept by triggers on the key rows. Built once for a store
// that lacks them, inside the open's transaction; the layout version stays as it is.
#include <string>

#include "storage/schema.h"
#include "storage/storage.h"

namespace tessmark::storage {
namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

constexpr std::string_view kTables = R"sql(
CREATE TABLE record_list_keys (
  kind TEXT NOT NULL,
  id TEXT NOT NULL,
  pk INTEGER NOT NULL,
  activity_at INTEGER NOT NULL,
  entered_at INTEGER NOT NULL,
  restoration INTEGER NOT NULL,
  archived INTEGER NOT NULL,
  history_pinned INTEGER NOT NULL,
  favorite INTEGER NOT NULL,
  favorite_at INTEGER,
  group_id TEXT,
  legacy_created_at INTEGER,
  archived_month TEXT,
  PRIMARY KEY (kind, id)
) STRICT, WITHOUT ROWID;
CREATE TABLE record_list_counts (
  kind TEXT NOT NULL,
  archived INTEGER NOT NULL,
  history_pinned INTEGER NOT NULL,
  favorite INTEGER NOT NULL,
  n INTEGER NOT NULL,
  PRIMARY KEY (kind, archived, history_pinned, favorite)
) STRICT, WITHOUT ROWID;
)sql";

// The time walks, the group look-ups, a search's matches and the counts of units before a
// position read these indexes alone (the key table's primary key rides along in each).
constexpr std::string_view kIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_list_keys_entered ON record_list_keys(entered_at DESC, restoration DESC);
CREATE INDEX IF NOT EXISTS idx_list_keys_favorite ON record_list_keys(favorite_at DESC) WHERE favorite = 1;
CREATE INDEX IF NOT EXISTS idx_list_keys_group ON record_list_keys(group_id, kind, archived, history_pinned, favorite,
  entered_at, restoration, favorite_at, activity_at, legacy_created_at, pk) WHERE group_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_list_keys_pk ON record_list_keys(kind, pk);
CREATE INDEX IF NOT EXISTS idx_list_keys_search ON record_list_keys(kind, pk, entered_at, restoration, archived,
  history_pinned, favorite, group_id, favorite_at, archived_month);
CREATE INDEX IF NOT EXISTS idx_list_keys_legacy ON record_list_keys(group_id, legacy_created_at)
  WHERE legacy_created_at IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_list_keys_month ON record_list_keys(archived_month, entered_at DESC, restoration DESC, archived,
  history_pinned, favorite, group_id) WHERE archived_month IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_list_keys_history ON record_list_keys(kind, activity_at DESC, restoration DESC, pk DESC,
  archived, history_pinned, group_id) WHERE group_id IS NULL AND history_pinned = 0;
-- The few rows whose activity is not their list time, read by the keys' in-memory copy at its
-- build: without it that read scans every key row.
CREATE INDEX IF NOT EXISTS idx_list_keys_own_activity ON record_list_keys(kind, pk, activity_at)
  WHERE activity_at <> entered_at;
)sql";

// The key row of the kind's records that match {where}: the same expressions the list
// statements compute per record (activity time, import time, favourite mark, group).
constexpr std::string_view kRowsOfKind = R"sql(
INSERT INTO record_list_keys(kind, id, pk, activity_at, entered_at, restoration, archived, history_pinned, favorite,
                             favorite_at, group_id, legacy_created_at, archived_month)
SELECT '{kind}', r.id, r.{pk},
  COALESCE(a.restored_at_ms, a.created_at_ms, r.{time}),
  MAX(COALESCE(a.restored_at_ms, a.created_at_ms, r.{time}),
      COALESCE(CAST(json_extract(r.unknown_json, '$.lastImportedAtMs') AS INTEGER), 0)),
  COALESCE(a.restore_order, 0),
  r.archived_month IS NOT NULL,
  EXISTS(SELECT 1 FROM {history_pins} hp WHERE hp.{pk} = r.{pk}),
  COALESCE(json_extract(r.unknown_json, '$.favoriteAtMs'), 0) > 0,
  CAST(json_extract(r.unknown_json, '$.favoriteAtMs') AS INTEGER),
  COALESCE(m.group_id, CASE WHEN json_type(r.unknown_json, '$.{legacy}.id') = 'text'
                            THEN 'legacy:{kind}:' || json_extract(r.unknown_json, '$.{legacy}.id') END),
  CASE WHEN m.group_id IS NULL AND json_type(r.unknown_json, '$.{legacy}.id') = 'text'
            AND json_type(r.unknown_json, '$.{legacy}.createdAtMs') = 'integer'
            AND json_extract(r.unknown_json, '$.{legacy}.createdAtMs') > 0
       THEN json_extract(r.unknown_json, '$.{legacy}.createdAtMs') END,
  r.archived_month
FROM {table} r
LEFT JOIN record_activity a ON a.kind = '{kind}' AND a.record_id = r.id
LEFT JOIN content_group_members m ON m.kind = '{kind}' AND m.record_id = r.id
WHERE {live} AND {where};
)sql";

// Each trigger recomputes the row of the record it touched: exact by construction.
constexpr std::string_view kKindTriggers = R"sql(
CREATE TRIGGER IF NOT EXISTS list_keys_insert_{kind} AFTER INSERT ON {table} BEGIN
  {refresh:new.id}
END;
CREATE TRIGGER IF NOT EXISTS list_keys_update_{kind}
AFTER UPDATE OF id, {pk}, {time}, archived_month, unknown_json{extra_columns} ON {table} BEGIN
  DELETE FROM record_list_keys WHERE kind = '{kind}' AND id = old.id;
  {refresh:new.id}
END;
CREATE TRIGGER IF NOT EXISTS list_keys_delete_{kind} AFTER DELETE ON {table} BEGIN
  DELETE FROM record_list_keys WHERE kind = '{kind}' AND id = old.id;
END;
CREATE TRIGGER IF NOT EXISTS list_keys_pin_insert_{kind} AFTER INSERT ON {history_pins} BEGIN
  {refresh_pk:new.{pk}}
END;
CREATE TRIGGER IF NOT EXISTS list_keys_pin_update_{kind} AFTER UPDATE OF {pk} ON {history_pins} BEGIN
  {refresh_pk:old.{pk}}
  {refresh_pk:new.{pk}}
END;
CREATE TRIGGER IF NOT EXISTS list_keys_pin_delete_{kind} AFTER DELETE ON {history_pins} BEGIN
  {refresh_pk:old.{pk}}
END;
)sql";

// The same for the tables keyed by (kind, record id) that feed the keys: activity, groups.
constexpr std::string_view kSourceTriggers = R"sql(
CREATE TRIGGER IF NOT EXISTS list_keys_{name}_insert_{kind} AFTER INSERT ON {source}
WHEN new.kind = '{kind}' BEGIN
  {refresh:new.record_id}
END;
CREATE TRIGGER IF NOT EXISTS list_keys_{name}_update_{kind} AFTER UPDATE ON {source}
WHEN new.kind = '{kind}' OR old.kind = '{kind}' BEGIN
  {refresh:old.record_id}
  {refresh:new.record_id}
END;
CREATE TRIGGER IF NOT EXISTS list_keys_{name}_delete_{kind} AFTER DELETE ON {source}
WHEN old.kind = '{kind}' BEGIN
  {refresh:old.record_id}
END;
)sql";

// No conflict clause: inside a trigger the writing statement's own clause (a record writer's
// OR REPLACE) would override it.
constexpr std::string_view kCountTriggers = R"sql(
CREATE TRIGGER IF NOT EXISTS list_counts_insert AFTER INSERT ON record_list_keys BEGIN
  INSERT INTO record_list_counts(kind, archived, history_pinned, favorite, n)
    SELECT new.kind, new.archived, new.history_pinned, new.favorite, 0 WHERE NOT EXISTS (SELECT 1 FROM record_list_counts
      WHERE kind = new.kind AND archived = new.archived AND history_pinned = new.history_pinned AND favorite = new.favorite);
  UPDATE record_list_counts SET n = n + 1 WHERE kind = new.kind AND archived = new.archived
    AND history_pinned = new.history_pinned AND favorite = new.favorite;
END;
CREATE TRIGGER IF NOT EXISTS list_counts_delete AFTER DELETE ON record_list_keys BEGIN
  UPDATE record_list_counts SET n = n - 1 WHERE kind = old.kind AND archived = old.archived
    AND history_pinned = old.history_pinned AND favorite = old.favorite;
END;
)sql";

// The OCR history's ungrouped, unpinned key rows counted by stretch of list time (activity
// time >> 26: about 18.6 hours), kept by triggers on the key rows: the units above a position
// are counted by whole stretches and two partial walks, not by walking every row above it.
constexpr std::string_view kHistorySpans = R"sql(
CREATE TABLE record_history_span_counts (
  archived INTEGER NOT NULL,
  span INTEGER NOT NULL,
  n INTEGER NOT NULL,
  PRIMARY KEY (archived, span)
) STRICT, WITHOUT ROWID;
INSERT INTO record_history_span_counts SELECT archived, activity_at >> 26, count(*) FROM record_list_keys
  WHERE kind = 'ocr' AND group_id IS NULL AND history_pinned = 0 GROUP BY 1, 2;
)sql";
constexpr std::string_view kHistorySpanTriggers = R"sql(
CREATE TRIGGER IF NOT EXISTS history_spans_insert AFTER INSERT ON record_list_keys
WHEN new.kind = 'ocr' AND new.group_id IS NULL AND new.history_pinned = 0 BEGIN
  INSERT INTO record_history_span_counts(archived, span, n) SELECT new.archived, new.activity_at >> 26, 0
    WHERE NOT EXISTS (SELECT 1 FROM record_history_span_counts WHERE archived = new.archived
                      AND span = new.activity_at >> 26);
  UPDATE record_history_span_counts SET n = n + 1 WHERE archived = new.archived AND span = new.activity_at >> 26;
END;
CREATE TRIGGER IF NOT EXISTS history_spans_delete AFTER DELETE ON record_list_keys
WHEN old.kind = 'ocr' AND old.group_id IS NULL AND old.history_pinned = 0 BEGIN
  UPDATE record_history_span_counts SET n = n - 1 WHERE archived = old.archived AND span = old.activity_at >> 26;
END;
)sql";

// Every key row written or removed leaves its (kind, pk) here, so an in-memory copy of the
// key rows catches up by re-reading only those. The oldest entries go once far behind: a copy
// that fell further behind reads every key row again.
constexpr std::string_view kChangeLog = R"sql(
CREATE TABLE IF NOT EXISTS record_list_key_changes (
  seq INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  pk INTEGER NOT NULL
) STRICT;
CREATE TRIGGER IF NOT EXISTS list_key_changes_insert AFTER INSERT ON record_list_keys BEGIN
  INSERT INTO record_list_key_changes(kind, pk) VALUES (new.kind, new.pk);
END;
CREATE TRIGGER IF NOT EXISTS list_key_changes_delete AFTER DELETE ON record_list_keys BEGIN
  INSERT INTO record_list_key_changes(kind, pk) VALUES (old.kind, old.pk);
END;
CREATE TRIGGER IF NOT EXISTS list_key_changes_update AFTER UPDATE ON record_list_keys BEGIN
  INSERT INTO record_list_key_changes(kind, pk) VALUES (old.kind, old.pk);
  INSERT INTO record_list_key_changes(kind, pk) VALUES (new.kind, new.pk);
END;
CREATE TRIGGER IF NOT EXISTS list_key_changes_prune AFTER INSERT ON record_list_key_changes
WHEN new.seq % 4096 = 0 BEGIN
  DELETE FROM record_list_key_changes WHERE seq <= new.seq - 65536;
END;
)sql";

// A record's searched text written leaves its (kind, pk) in the same log, for the words held
// in memory. A record's key row logs its insert and removal already; a deleted image has none.
constexpr std::string_view kTextChanges = R"sql(
CREATE TRIGGER IF NOT EXISTS text_changes_update_{kind} AFTER UPDATE OF {pk}, {text} ON {table} BEGIN
  INSERT INTO record_list_key_changes(kind, pk) VALUES ('{kind}', old.{pk});
  INSERT INTO record_list_key_changes(kind, pk) VALUES ('{kind}', new.{pk});
END;
)sql";
// An image's archive order (its sort key) is in no key row: its change is logged alike, for the
// archive's order times held in memory.
constexpr std::string_view kImageOrderChanges = R"sql(
CREATE TRIGGER IF NOT EXISTS order_changes_ocr AFTER UPDATE OF sort_key ON ocr_records BEGIN
  INSERT INTO record_list_key_changes(kind, pk) VALUES ('ocr', old.record_pk);
  INSERT INTO record_list_key_changes(kind, pk) VALUES ('ocr', new.record_pk);
END;
)sql";
constexpr std::string_view kUnkeyedImageChanges = R"sql(
CREATE TRIGGER IF NOT EXISTS text_changes_insert_ocr AFTER INSERT ON ocr_records WHEN new.deleted_at_ms IS NOT NULL BEGIN
  INSERT INTO record_list_key_changes(kind, pk) VALUES ('ocr', new.record_pk);
END;
CREATE TRIGGER IF NOT EXISTS text_changes_delete_ocr AFTER DELETE ON ocr_records WHEN old.deleted_at_ms IS NOT NULL BEGIN
  INSERT INTO record_list_key_changes(kind, pk) VALUES ('ocr', old.record_pk);
END;
)sql";

std::string kind_text(std::string text, RecordKind kind) {
  const RecordKindTable& t = record_kind_table(kind);
  text = replace_all(std::move(text), "{kind}", t.text);
  text = replace_all(std::move(text), "{table}", t.record_table);
  text = replace_all(std::move(text), "{pk}", t.key_column);
  text = replace_all(std::move(text), "{time}", t.time_column);
  text = replace_all(std::move(text), "{legacy}", t.legacy_group_key);
  text = replace_all(std::move(text), "{history_pins}", t.history_pin_table);
  text = replace_all(std::move(text), "{live}", kind == RecordKind::kOcr ? "r.deleted_at_ms IS NULL" : "1");
  return replace_all(std::move(text), "{extra_columns}", kind == RecordKind::kOcr ? ", deleted_at_ms" : "");
}

std::string rows_of_kind(RecordKind kind, std::string_view where) {
  return kind_text(replace_all(std::string(kRowsOfKind), "{where}", where), kind);
}

// Expands {refresh:X} (by record id) and {refresh_pk:X} (by primary key) in a trigger body.
std::string expand_refreshes(std::string text, RecordKind kind) {
  const RecordKindTable& t = record_kind_table(kind);
  for (auto [tag, column] : {std::pair<std::string_view, std::string>{"{refresh:", "id"},
                             {"{refresh_pk:", std::string(t.key_column)}}) {
    for (std::size_t at = text.find(tag); at != std::string::npos; at = text.find(tag)) {
      const std::size_t end = text.find('}', at + tag.size());
      const std::string value = text.substr(at + tag.size(), end - at - tag.size());
      const std::string key_column = column == "id" ? "id" : "pk";
      std::string body = "DELETE FROM record_list_keys WHERE kind = '" + std::string(t.text) + "' AND " + key_column +
                         " = " + value + ";" + rows_of_kind(kind, "r." + column + " = " + value);
      text.replace(at, end + 1 - at, body);
    }
  }
  return text;
}

}  // namespace

StorageResult<void> ensure_record_list_keys(Connection& conn) {
  auto present = conn.query_value<std::int64_t>(
      "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name IN ('record_list_keys', 'record_list_counts')");
  if (!present) return std::unexpected(present.error());
  auto with_month = conn.query_value<std::int64_t>(
      "SELECT count(*) FROM pragma_table_info('record_list_keys') WHERE name = 'archived_month'");
  if (!with_month) return std::unexpected(with_month.error());
  if (*present != 2 || *with_month != 1) {
    // A store from before the keys, from before their archive month, or a half-built one:
    // build both from the records, the counts by one grouping pass before their triggers
    // exist. The triggers that wrote the older rows go too, to be made again below.
    auto triggers = conn.query_all("SELECT name FROM sqlite_schema WHERE type = 'trigger' AND name GLOB 'list_keys_*'",
                                   [](const Row& r) { return r.get_text(0); });
    if (!triggers) return std::unexpected(triggers.error());
    std::string drop = "DROP TABLE IF EXISTS record_list_keys; DROP TABLE IF EXISTS record_list_counts;";
    for (const std::string& name : *triggers) drop += "DROP TRIGGER IF EXISTS \"" + name + "\";";
    if (auto r = conn.execute_batch(drop); !r) return r;
    std::string build(kTables);
    for (RecordKind kind : kRecordKinds) build += rows_of_kind(kind, "1");
    build += "INSERT INTO record_list_counts SELECT kind, archived, history_pinned, favorite, count(*) "
             "FROM record_list_keys GROUP BY kind, archived, history_pinned, favorite;";
    if (auto r = conn.execute_batch(build); !r) return r;
  }
  std::string rest(kIndexes);
  rest += kCountTriggers;
  for (RecordKind kind : kRecordKinds) {
    std::string triggers(kKindTriggers);
    for (auto [name, source] : {std::pair{"activity", "record_activity"}, {"member", "content_group_members"}})
      triggers += replace_all(replace_all(std::string(kSourceTriggers), "{name}", name), "{source}", source);
    rest += expand_refreshes(kind_text(std::move(triggers), kind), kind);
  }
  if (auto r = execute_ensure_batch(conn, rest); !r) return r;
  // The span counts go with the key table's triggers (a rebuilt key table drops them): counted
  // afresh whenever either is missing.
  auto spans = conn.query_value<std::int64_t>(
      "SELECT count(*) FROM sqlite_schema WHERE (type = 'table' AND name = 'record_history_span_counts') OR "
      "(type = 'trigger' AND name IN ('history_spans_insert', 'history_spans_delete'))");
  if (!spans) return std::unexpected(spans.error());
  std::string span_sql;
  if (*spans != 3)
    span_sql = "DROP TRIGGER IF EXISTS history_spans_insert; DROP TRIGGER IF EXISTS history_spans_delete; "
               "DROP TABLE IF EXISTS record_history_span_counts;" + std::string(kHistorySpans);
  std::string text_changes = std::string(kUnkeyedImageChanges) + std::string(kImageOrderChanges);
  for (RecordKind kind : kRecordKinds) {
    const std::string_view columns = kind == RecordKind::kOcr     ? "result"
                                     : kind == RecordKind::kPaste ? "text_content"
                                                                  : "original_path, filename";
    text_changes += replace_all(kind_text(std::string(kTextChanges), kind), "{text}", columns);
  }
  return execute_ensure_batch(conn, span_sql + std::string(kHistorySpanTriggers) + std::string(kChangeLog) + text_changes);
}

// The key rows as the records give them now; the consistency checks compare them with the
// table the triggers keep.
std::string record_list_keys_recomputed_sql() {
  std::string out;
  for (RecordKind kind : kRecordKinds) {
    std::string rows = rows_of_kind(kind, "1");
    const auto select = rows.find("SELECT");
    if (!out.empty()) out += " UNION ALL ";
    out += rows.substr(select, rows.rfind(';') - select);
  }
  return out;
}

}  // namespace tessmark::storage
