// The LAN sync session's temporary tables on the store's write connection: triggers note every
// record this connection touches (and every organisation change: pins, tag links, tag names,
// notes, content group members), user actions leave mark intents, and each sync cycle reads
// and empties the tables. Temporary objects belong to one connection, so only writes through
// the write connection are seen; on main every write goes through it.
#include <array>

#include "records/record_sync.h"
#include "storage/record_rows.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/json.h"

namespace tessmark::records {

using storage::Connection;
using storage::RecordKind;
using storage::Row;
using storage::StorageError;

namespace {

// Describes one record kind for the SQL built below. The strings are pasted into statements
// unescaped, so they must remain plain literals.
struct KindTables {
  RecordKind kind;
  // Also the value stored in the kind columns. The path kind is "path_ref" here, whereas the
  // deletion code in history_rows.cpp calls it "path".
  std::string_view text;          // "ocr", "paste", "path_ref"
  std::string_view record_table;  // main table
  // The pin and tag tables must use this same column name, because the triggers read it from their
  // rows as well as from the record table.
  std::string_view key;           // integer key column
  std::string_view change_table;  // temp change table
  std::string_view tag_table;
  std::array<std::string_view, 3> pin_tables;
  std::string_view group_member;  // extra-JSON group key
  // Begins with " AND ", so it can be used just after an existing WHERE condition.
  std::string_view live;          // live-row condition
};

// A new kind needs an entry here and its change table in kTables as well, or that table would
// never be dropped. OCR stays first because tables_of falls back to the first entry.
constexpr std::array<KindTables, 3> kKinds = {{
    {RecordKind::kOcr, "ocr", "ocr_records", "record_pk", "tessmark_lan_records", "ocr_record_tags",
     {"history_pins", "ocr_archive_pins", "favorite_pins"}, "imageGroup", " AND deleted_at_ms IS NULL"},
    {RecordKind::kPaste, "paste", "paste_items", "item_pk", "tessmark_lan_pastes", "paste_item_tags",
     {"paste_pins", "paste_archive_pins", "paste_favorite_pins"}, "recordGroup", ""},
    {RecordKind::kPathRef, "path_ref", "path_references", "path_ref_pk", "tessmark_lan_paths", "path_reference_tags",
     {"path_reference_pins", "path_reference_archive_pins", "path_reference_favorite_pins"}, "recordGroup", ""},
}};

// A value that matches no entry gets the OCR tables instead of an error.
const KindTables& tables_of(RecordKind kind) {
  for (const auto& k : kKinds)
    if (k.kind == kind) return k;
  return kKinds[0];
}

// The tables drop_lan_session_tables removes. One left out would outlive its session, and the
// plain CREATE TABLE of the next session would then fail on it.
constexpr std::array<std::string_view, 7> kTables = {
    "tessmark_lan_session_records", "tessmark_lan_mark_intents", "tessmark_lan_records", "tessmark_lan_pastes",
    "tessmark_lan_paths",           "tessmark_lan_annotations",  "tessmark_lan_group_keys"};

// The name is kept apart from the statement because dropping needs just the name.
struct Trigger {
  std::string name;
  std::string sql;  // the whole CREATE TEMP TRIGGER statement
};

// Needed because std::string and string_view cannot be joined with + in C++23.
std::string S(std::string_view v) { return std::string(v); }

// Inserts the id of the `which` row (NEW or OLD) keyed `key` of `k` into its change table with
// created 0, leaving rows that are there.
std::string touch_by_key(const KindTables& k, std::string_view which) {
  // Pin and tag rows hold the integer key, while change tables hold text ids, hence the lookup in
  // the record table; if the record row is already gone, nothing is noted. The change table has no
  // "temp." prefix because SQLite does not allow qualified names in an INSERT inside a trigger.
  // The WHERE also matters to the parser, which could otherwise read ON CONFLICT as a join
  // condition.
  return "INSERT INTO " + S(k.change_table) + "(id,created) SELECT id,0 FROM " + S(k.record_table) + " WHERE " +
         S(k.key) + "=" + S(which) + "." + S(k.key) + " ON CONFLICT(id) DO NOTHING;";
}
// The same for a row naming the record by (kind, record_id).
std::string touch_by_kind_id(std::string_view which) {
  // Trigger bodies have no branching, so there is one INSERT per kind, each guarded by its WHERE.
  // A row of kind 'paste' passes the second guard alone; an unlisted kind passes none.
  std::string out;
  for (const auto& k : kKinds)
    out += "INSERT INTO " + S(k.change_table) + "(id,created) SELECT " + S(which) + ".record_id,0 WHERE " + S(which) +
           ".kind='" + S(k.text) + "' ON CONFLICT(id) DO NOTHING;";
  return out;
}

// Builds the full trigger list anew on each call. Creating and dropping both use it, so the names
// agree without a second list to maintain.
std::vector<Trigger> session_triggers() {
  std::vector<Trigger> out;
  // Each statement in a body has to end with its own semicolon, since END follows directly. TEMP
  // puts the trigger in the temp schema even though its table is in main.
  auto add = [&](std::string name, std::string when, std::string body) {
    out.push_back({name, "CREATE TEMP TRIGGER " + name + " " + when + " BEGIN " + body + " END"});
  };
  // True when an update switches the flag from anything else to JSON true. Key missing before and
  // true now gives 1 AND NOT 0, so 1; true both times gives 1 AND NOT 1, so 0. COALESCE turns the
  // NULL of a missing key into 0.
  const std::string manual_on =
      "COALESCE(json_type(NEW.unknown_json,'$.clipboard_collection_manual')='true',0) AND NOT "
      "COALESCE(json_type(OLD.unknown_json,'$.clipboard_collection_manual')='true',0)";
  for (const auto& k : kKinds) {
    const std::string p = "tessmark_lan_" + S(k.text);
    // Raises created to 1 even if the id is already listed: a record deleted and inserted again
    // under the same id goes from 0 to 1.
    add(p + "_insert", "AFTER INSERT ON main." + S(k.record_table),
        "INSERT OR IGNORE INTO tessmark_lan_session_records(kind,id) VALUES('" + S(k.text) + "',NEW.id); INSERT INTO " +
            S(k.change_table) + "(id,created) VALUES(NEW.id,1) ON CONFLICT(id) DO UPDATE SET created=1;");
    // MAX keeps created from falling: a record inserted and then edited before the table is read
    // stays at 1. The soft delete of an OCR record is an UPDATE, so it is noted here and not by
    // the delete trigger.
    add(p + "_update", "AFTER UPDATE ON main." + S(k.record_table),
        "INSERT INTO " + S(k.change_table) + "(id,created) VALUES(NEW.id,CASE WHEN " + manual_on +
            " THEN 1 ELSE 0 END) ON CONFLICT(id) DO UPDATE SET created=MAX(created,excluded.created);");
    // Leaves an earlier created value in place, so a record inserted and deleted between two reads
    // is listed with created 1 although its row is gone. Readers must expect ids without a record.
    add(p + "_delete", "AFTER DELETE ON main." + S(k.record_table),
        "INSERT INTO " + S(k.change_table) + "(id,created) VALUES(OLD.id,0) ON CONFLICT(id) DO NOTHING;");
    // Pins are noted when rows are added or removed; an update of a pin row fires none of these
    // triggers.
    for (std::size_t i = 0; i < k.pin_tables.size(); ++i) {
      const std::string t = S(k.pin_tables[i]);
      add("tessmark_lan_pin_" + t + "_insert", "AFTER INSERT ON main." + t, touch_by_key(k, "NEW"));
      add("tessmark_lan_pin_" + t + "_delete", "AFTER DELETE ON main." + t, touch_by_key(k, "OLD"));
    }
    const std::string tags = S(k.tag_table);
    add("tessmark_lan_tag_" + tags + "_insert", "AFTER INSERT ON main." + tags, touch_by_key(k, "NEW"));
    add("tessmark_lan_tag_" + tags + "_delete", "AFTER DELETE ON main." + tags, touch_by_key(k, "OLD"));
  }
  // A tag name is shared by every record that carries the tag, so renaming it notes all of them,
  // found through each kind's link table.
  std::string rename;
  for (const auto& k : kKinds)
    rename += "INSERT INTO " + S(k.change_table) + "(id,created) SELECT r.id,0 FROM " + S(k.record_table) + " r JOIN " +
              S(k.tag_table) + " l ON l." + S(k.key) + "=r." + S(k.key) + " WHERE l.tag_pk=NEW.tag_pk ON CONFLICT(id) DO NOTHING;";
  // SQLite fires this when name is listed in the SET clause, even if the value stays the same.
  // Updates of other tag columns do not fire it.
  add("tessmark_lan_tags_rename", "AFTER UPDATE OF name ON main.tags", rename);
  for (std::string_view t : {"record_notes", "content_group_members"}) {
    add("tessmark_lan_" + S(t) + "_insert", "AFTER INSERT ON main." + S(t), touch_by_kind_id("NEW"));
    // Touching both sides covers a row that is moved from one record to another, as both records
    // then change. When they are the same record, the second insert meets a conflict and does
    // nothing.
    add("tessmark_lan_" + S(t) + "_update", "AFTER UPDATE ON main." + S(t), touch_by_kind_id("OLD") + touch_by_kind_id("NEW"));
    add("tessmark_lan_" + S(t) + "_delete", "AFTER DELETE ON main." + S(t), touch_by_kind_id("OLD"));
  }
  // Notes the records listed in content_group_members for the group. The trigger names no columns,
  // so an update of any column of the group row counts.
  std::string group_rename;
  for (const auto& k : kKinds)
    group_rename += "INSERT INTO " + S(k.change_table) +
                    "(id,created) SELECT record_id,0 FROM content_group_members WHERE group_id=NEW.id AND kind='" + S(k.text) +
                    "' ON CONFLICT(id) DO NOTHING;";
  add("tessmark_lan_content_groups_update", "AFTER UPDATE ON main.content_groups", group_rename);
  // The % stands for NEW or OLD. The helper below replaces the first one it finds, so the text
  // must contain exactly one.
  const std::string note_annotation = "INSERT INTO tessmark_lan_annotations(source_pk) VALUES(%.source_asset_file_pk) "
                                      "ON CONFLICT(source_pk) DO NOTHING;";
  auto annotation = [&](std::string_view which) {
    std::string s = note_annotation;
    s.replace(s.find('%'), 1, which);
    return s;
  };
  add("tessmark_lan_annotations_insert", "AFTER INSERT ON main.annotation_documents", annotation("NEW"));
  // Annotations are noted by the key of their source image, not by record id. If an update changes
  // that key, both the old and the new image are listed.
  add("tessmark_lan_annotations_update", "AFTER UPDATE ON main.annotation_documents", annotation("OLD") + annotation("NEW"));
  add("tessmark_lan_annotations_delete", "AFTER DELETE ON main.annotation_documents", annotation("OLD"));
  return out;
}

// Stops at the first failure without undoing the statements before it; that is left to the
// surrounding transaction.
StorageResult<void> run_all(Connection& conn, const std::vector<std::string>& statements) {
  for (const auto& sql : statements)
    if (auto r = execute_sql_no_params(conn, sql); !r) return std::unexpected(r.error());
  return {};
}

}  // namespace

// Runs a statement that takes no parameters and yields no rows, and fails if either turns out
// otherwise. The returned count means something after INSERT, UPDATE or DELETE only, because
// SQLite leaves sqlite3_changes untouched by statements such as CREATE and DROP.
StorageResult<std::int64_t> execute_sql_no_params(Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  const int count = sqlite3_bind_parameter_count(stmt->handle());
  if (count != 0)
    return std::unexpected(StorageError::sqlite("invalid parameter count: " + std::to_string(count) + ", expected 0"));
  // One step runs a statement without result rows to its end, so no loop is needed.
  auto has = stmt->step();
  if (!has) return std::unexpected(has.error());
  if (*has) return std::unexpected(StorageError::sqlite("statement returned rows"));
  return static_cast<std::int64_t>(sqlite3_changes(conn.handle()));
}

StorageResult<void> create_lan_session_tables(Connection& conn) {
  // Clears an earlier session's objects first, since most of the CREATE statements below have no
  // IF NOT EXISTS and would fail on a leftover.
  if (auto r = drop_lan_session_tables(conn); !r) return r;
  // The two constraints on the group keys make the mapping one to one within a kind: a local group
  // has one wire key, and a wire key belongs to one local group.
  std::vector<std::string> statements = {
      "CREATE TABLE temp.tessmark_lan_session_records(kind TEXT NOT NULL, id TEXT NOT NULL, PRIMARY KEY(kind, id)) "
      "WITHOUT ROWID",
      "CREATE TABLE temp.tessmark_lan_mark_intents(kind TEXT NOT NULL, id TEXT NOT NULL, marker TEXT NOT NULL, "
      "PRIMARY KEY(kind, id, marker)) WITHOUT ROWID",
      "CREATE TABLE temp.tessmark_lan_annotations(source_pk INTEGER PRIMARY KEY) WITHOUT ROWID",
      "CREATE TABLE IF NOT EXISTS temp.tessmark_lan_group_keys(kind TEXT NOT NULL, local_id TEXT NOT NULL, "
      "wire_key TEXT NOT NULL, PRIMARY KEY(kind, local_id), UNIQUE(kind, wire_key)) WITHOUT ROWID",
      "DELETE FROM temp.tessmark_lan_group_keys",
  };
  for (const auto& k : kKinds)
    statements.push_back("CREATE TABLE temp." + S(k.change_table) +
                         "(id TEXT PRIMARY KEY, created INTEGER NOT NULL) WITHOUT ROWID");
  // The temporary vector lives until the loop ends, so its strings can be moved out.
  for (auto& t : session_triggers()) statements.push_back(std::move(t.sql));
  return run_all(conn, statements);
}

// Works with no session present too, thanks to IF EXISTS.
StorageResult<void> drop_lan_session_tables(Connection& conn) {
  std::vector<std::string> statements;
  // Triggers go before tables. They are attached to tables in main, so dropping the temp tables
  // would not remove them, and the next write to a record would fail on a missing change table.
  for (const auto& t : session_triggers()) statements.push_back("DROP TRIGGER IF EXISTS temp." + t.name);
  for (std::string_view t : kTables) statements.push_back("DROP TABLE IF EXISTS temp." + S(t));
  return run_all(conn, statements);
}

// Leaves the rows in place; lan_clear_change_rows removes them. Do both in one transaction, as a
// change noted between the two calls would be cleared unread.
StorageResult<std::vector<LanChangeRow>> lan_change_rows(Connection& conn, RecordKind kind) {
  return conn.query_all(
      "SELECT id, created FROM temp." + S(tables_of(kind).change_table),
      [](const Row& r) -> StorageResult<LanChangeRow> {
        auto id = r.get_text(0);
        auto created = r.get_i64(1);
        if (!id) return std::unexpected(id.error());
        if (!created) return std::unexpected(created.error());
        return LanChangeRow{std::move(*id), *created == 1};
      });
}

StorageResult<void> lan_clear_change_rows(Connection& conn, RecordKind kind) {
  return run_all(conn, {"DELETE FROM temp." + S(tables_of(kind).change_table)});
}

// Gives source image keys, which the caller has to match to records itself.
StorageResult<std::vector<std::int64_t>> lan_changed_annotation_sources(Connection& conn) {
  return conn.query_all("SELECT source_pk FROM temp.tessmark_lan_annotations", [](const Row& r) { return r.get_i64(0); });
}

StorageResult<void> lan_clear_changed_annotations(Connection& conn) {
  return run_all(conn, {"DELETE FROM temp.tessmark_lan_annotations"});
}

StorageResult<void> lan_clear_mark_intents(Connection& conn) {
  return run_all(conn, {"DELETE FROM temp.tessmark_lan_mark_intents"});
}

// Tells whether the record was inserted while the triggers were active or marked as own by the
// functions below. kind_text must be the short form from kKinds, such as "path_ref".
StorageResult<bool> lan_session_record_exists(Connection& conn, std::string_view kind_text, const std::string& id) {
  auto v = conn.query_value<std::int64_t>(
      "SELECT EXISTS(SELECT 1 FROM temp.tessmark_lan_session_records WHERE kind=?1 AND id=?2)", kind_text, id);
  if (!v) return std::unexpected(v.error());
  return *v != 0;
}

// One record can have several markers, because the marker is part of the primary key.
StorageResult<std::vector<std::string>> lan_mark_intent_markers(Connection& conn, std::string_view kind_text,
                                                                const std::string& id) {
  return conn.query_all("SELECT marker FROM temp.tessmark_lan_mark_intents WHERE kind=?1 AND id=?2",
                        [](const Row& r) { return r.get_text(0); }, kind_text, id);
}

StorageResult<std::vector<LanMarkIntent>> lan_group_mark_intents(Connection& conn) {
  return conn.query_all("SELECT kind,id,marker FROM temp.tessmark_lan_mark_intents WHERE marker LIKE 'group:%'",
                        [](const Row& r) -> StorageResult<LanMarkIntent> {
                          auto kind = r.get_text(0);
                          auto id = r.get_text(1);
                          auto marker = r.get_text(2);
                          if (!kind) return std::unexpected(kind.error());
                          if (!id) return std::unexpected(id.error());
                          if (!marker) return std::unexpected(marker.error());
                          return LanMarkIntent{std::move(*kind), std::move(*id), std::move(*marker)};
                        });
}

// The same intent given twice is stored once and is not an error.
StorageResult<void> lan_mark_intent_insert(Connection& conn, std::string_view kind_text, const std::string& id,
                                           const std::string& marker) {
  auto r = conn.execute("INSERT OR IGNORE INTO temp.tessmark_lan_mark_intents(kind,id,marker) VALUES(?1,?2,?3)",
                        kind_text, id, marker);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Covers records made before the triggers existed, treating them as the insert trigger would have:
// listed as created and as session records.
StorageResult<void> lan_mark_own_records_since(Connection& conn, std::int64_t since_ms) {
  for (const auto& k : kKinds) {
    // own_records_sql makes the same choice of column; the two must change together, or they would
    // disagree on which records fall in a time range.
    const std::string_view time = k.kind == RecordKind::kPaste ? "modified_at_ms" : "created_at_ms";
    // Records made here, not copies of what other devices sent ("lan-" ids).
    const std::string own = " FROM main." + S(k.record_table) + " WHERE " + S(time) + ">=?1 AND id NOT LIKE 'lan-%'" + S(k.live);
    // The upsert raises created to 1 for a record that a trigger has already listed with 0.
    auto r = conn.execute("INSERT INTO temp." + S(k.change_table) + "(id,created) SELECT id,1" + own +
                              " ON CONFLICT(id) DO UPDATE SET created=1",
                          since_ms);
    if (!r) return std::unexpected(r.error());
    r = conn.execute("INSERT OR IGNORE INTO temp.tessmark_lan_session_records(kind,id) SELECT '" + S(k.text) + "',id" + own,
                     since_ms);
    if (!r) return std::unexpected(r.error());
  }
  return {};
}

namespace {

// Every own record with its time, as lan_mark_own_records_since reads them.
std::string own_records_sql() {
  // Joins the three record tables into one list with the columns t, kind and id, so that a single
  // ORDER BY and LIMIT can run across kinds. The outer brackets let the text stand after FROM.
  std::string sql;
  for (const auto& k : kKinds) {
    const std::string_view time = k.kind == RecordKind::kPaste ? "modified_at_ms" : "created_at_ms";
    if (!sql.empty()) sql += " UNION ALL ";
    sql += "SELECT " + S(time) + " AS t,'" + S(k.text) + "' AS kind,id FROM main." + S(k.record_table) +
           " WHERE id NOT LIKE 'lan-%'" + S(k.live);
  }
  return "(" + sql + ")";
}

// The own records a slice goes on with: before ?1 and after the mark (?2, ?3, ?4); the count of
// what is left reads the same, so a record the last slice took is never counted again.
constexpr const char* kOwnAfter = " WHERE t<?1 AND (t>?2 OR (t=?2 AND (kind>?3 OR (kind=?3 AND id>?4))))";

}  // namespace

// Marks the next slice in order of time, kind and id. With after = (100, "ocr", "b") and before_ms
// 200, the row (100, "ocr", "a") is behind the mark, (100, "ocr", "c") and (100, "paste", "a") are
// taken, and a row at time 200 is out.
StorageResult<LanOwnRecordSlice> lan_mark_own_records_after(Connection& conn, const LanOwnRecordMark& after,
                                                                          std::int64_t before_ms, std::int64_t limit) {
  // The sort must use the same three columns in the same order as kOwnAfter. Sorting by time alone
  // could skip records with equal times where one slice ends and the next begins.
  auto rows = conn.query_all(
      "SELECT t,kind,id FROM " + own_records_sql() + kOwnAfter + " ORDER BY t,kind,id LIMIT ?5",
      [](const Row& r) -> StorageResult<LanOwnRecordMark> {
        auto t = r.get_i64(0);
        auto kind = r.get_text(1);
        auto id = r.get_text(2);
        if (!t) return std::unexpected(t.error());
        if (!kind) return std::unexpected(kind.error());
        if (!id) return std::unexpected(id.error());
        return LanOwnRecordMark{*t, std::move(*kind), std::move(*id)};
      },
      before_ms, after.time, after.kind, after.id, limit);
  if (!rows) return std::unexpected(rows.error());
  for (const LanOwnRecordMark& m : *rows) {
    // The kind text came from kKinds through own_records_sql; here it is turned back into the
    // entry that names the change table.
    const KindTables* k = nullptr;
    for (const auto& candidate : kKinds)
      if (candidate.text == m.kind) k = &candidate;
    if (!k) continue;
    auto r = conn.execute("INSERT INTO temp." + S(k->change_table) + "(id,created) VALUES (?1,1) ON CONFLICT(id) DO UPDATE SET created=1", m.id);
    if (!r) return std::unexpected(r.error());
    r = conn.execute("INSERT OR IGNORE INTO temp.tessmark_lan_session_records(kind,id) VALUES (?1,?2)", m.kind, m.id);
    if (!r) return std::unexpected(r.error());
  }
  LanOwnRecordSlice slice;
  // Counts the rows read, including those already in the change table. With a positive limit, a
  // number below it means no more rows are left in the range.
  slice.marked = static_cast<std::int64_t>(rows->size());
  // For an empty slice last is not filled in, so it is no mark to go on from.
  if (!rows->empty()) slice.last = rows->back();
  return slice;
}

// Shares both the source and the filter with lan_mark_own_records_after, so the parameters ?1 to
// ?4 must be bound in the same order.
StorageResult<std::int64_t> lan_count_own_records(Connection& conn, const LanOwnRecordMark& after, std::int64_t before_ms) {
  return conn.query_value<std::int64_t>("SELECT count(*) FROM " + own_records_sql() + kOwnAfter, before_ms, after.time,
                                        after.kind, after.id);
}

// Writes to the change table alone: the ids are not checked against the records, and the session
// record list stays as it is. With created false, an id already listed with 1 keeps its 1.
StorageResult<void> lan_mark_records_changed(Connection& conn, RecordKind kind, const std::vector<std::string>& ids,
                                             bool created) {
  const KindTables& k = tables_of(kind);
  const std::string insert =
      "INSERT INTO temp." + S(k.change_table) + "(id,created) VALUES(?1," + (created ? "1" : "0") + ") " +
      (created ? "ON CONFLICT(id) DO UPDATE SET created=1" : "ON CONFLICT(id) DO NOTHING");
  for (const std::string& id : ids) {
    auto r = conn.execute(insert, id);
    if (!r) return std::unexpected(r.error());
  }
  return {};
}

// Lists every record that has an intent as changed, so a cycle looks at it even if no trigger
// fired. DISTINCT is there for records with several markers. The intents themselves stay.
StorageResult<void> lan_copy_mark_intents_to_changes(Connection& conn) {
  for (const auto& k : kKinds) {
    auto r = conn.execute("INSERT INTO temp." + S(k.change_table) +
                              "(id,created) SELECT DISTINCT id,0 FROM temp.tessmark_lan_mark_intents WHERE kind=?1 "
                              "ON CONFLICT(id) DO NOTHING",
                          k.text);
    if (!r) return std::unexpected(r.error());
  }
  return {};
}

StorageResult<std::vector<std::string>> lan_group_member_ids(Connection& conn, RecordKind kind,
                                                             const std::string& group_id) {
  const auto& k = tables_of(kind);
  // Members kept in the record's extra JSON, then stored members not already listed.
  return conn.query_all(
      "SELECT id FROM " + S(k.record_table) + " WHERE json_extract(unknown_json,'$." + S(k.group_member) + ".id')=?1" +
          S(k.live) + " UNION SELECT r.id FROM content_group_members m JOIN " + S(k.record_table) +
          " r ON r.id = m.record_id WHERE m.kind=?2 AND m.group_id=?1" + (k.live.empty() ? "" : " AND r.deleted_at_ms IS NULL"),
      [](const Row& r) { return r.get_text(0); }, group_id, k.text);
}

// An empty optional means the group has no wire key in this session yet.
StorageResult<std::optional<std::string>> lan_group_wire_key(Connection& conn, std::string_view kind_text,
                                                             const std::string& local_id) {
  return conn.query_row("SELECT wire_key FROM temp.tessmark_lan_group_keys WHERE kind=?1 AND local_id=?2",
                        [](const Row& r) { return r.get_text(0); }, kind_text, local_id);
}

// A plain insert, unlike the one in lan_capture_begin: a local id or wire key already taken within
// the kind is reported as an error.
StorageResult<void> lan_group_wire_key_insert(Connection& conn, std::string_view kind_text, const std::string& local_id,
                                              const std::string& wire_key) {
  auto r = conn.execute("INSERT INTO temp.tessmark_lan_group_keys VALUES (?1, ?2, ?3)", kind_text, local_id, wire_key);
  if (!r) return std::unexpected(r.error());
  return {};
}

StorageResult<std::optional<FavoriteAndKind>> lan_read_favorite_and_kind(Connection& conn, RecordKind kind,
                                                                         const std::string& id) {
  const auto& k = tables_of(kind);
  // Counts as favourite when favoriteAtMs is a JSON integer above zero: 1700 gives 1, while 0, the
  // string "1700" and a missing key give 0. Selecting NULL for the other kinds keeps two columns
  // in the row, so one reader serves all three.
  return conn.query_row(
      "SELECT COALESCE(json_type(unknown_json,'$.favoriteAtMs')='integer' AND json_extract(unknown_json,'$.favoriteAtMs')>0,0), " +
          std::string(kind == RecordKind::kPaste ? "kind" : "NULL") + " FROM " + S(k.record_table) + " WHERE id=?1" +
          S(k.live),
      [](const Row& r) -> StorageResult<FavoriteAndKind> {
        auto fav = r.get_bool(0);
        auto pk = r.get_opt_text(1);
        if (!fav) return std::unexpected(fav.error());
        if (!pk) return std::unexpected(pk.error());
        return FavoriteAndKind{*fav, std::move(*pk)};
      },
      id);
}

// Has no live condition, so the extra JSON of a soft-deleted OCR record is still read.
StorageResult<bool> lan_record_not_clipboard_collected(Connection& conn, RecordKind kind, const std::string& id) {
  auto extra = conn.query_row("SELECT unknown_json FROM " + S(tables_of(kind).record_table) + " WHERE id=?1",
                              [](const Row& r) { return r.get_text(0); }, id);
  if (!extra) return std::unexpected(extra.error());
  // A record that does not exist counts as not collected.
  if (!*extra) return true;
  // The last argument turns exceptions off; text that cannot be parsed is then handled like an
  // empty object.
  Json j = Json::parse(**extra, nullptr, false);
  if (j.is_discarded()) j = Json::object();
  // Nothing but the JSON value true counts, not 1 or "true". The two tests come first because
  // operator[] throws on an array and would add a missing key to an object.
  const bool peer_marked = j.is_object() && j.contains("lanSyncClipboardCollected") && j["lanSyncClipboardCollected"] == Json(true);
  return !(storage::json_clipboard_collection_flag(kind, id, j) || peer_marked);
}

}  // namespace tessmark::records
