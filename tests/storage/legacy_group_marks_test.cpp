// The legacy group marks held in memory equal the records' own legacy group objects through
// every kind of write, and give way to the records when they cannot answer a snapshot.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "storage/legacy_group_marks.h"
#include "storage/storage_sql.h"
#include "support/json.h"
#include "testing/record_mix_store.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

using storage::RecordKind;

// Keeps one in-memory LegacyGroupMarks copy beside one SQLite store, runs a fixed series of writes
// on the store, and after each compares the copy with marks read straight from the records. Both
// sides are turned into text lines by the same formatter, so a mismatch shows which mark and which
// part differs. The expected lines come from a separate SQL statement and parse written here, not
// from the code under test. The writes share one database and run in order, and later ones touch
// rows that earlier ones made. The closing blocks cover the cases where the copy must rebuild or
// decline to answer.
std::string shown(const storage::LegacyGroupMark& m) {
  std::string out = m.record_id + " id=" + m.group_id.value_or("<none>") + (m.favorite ? " favourite" : "");
  // A mark shows either its group or the reason it could not be read. Error texts therefore take
  // part in the comparison, and a group without created_at_ms prints "-" rather than 0.
  if (m.group)
    out += " group=" + m.group->id + "/" + m.group->name + "/" + std::to_string(m.group->position) + "/" +
           (m.group->created_at_ms ? std::to_string(*m.group->created_at_ms) : "-");
  else
    out += " unreadable: " + m.unreadable;
  return out;
}

// Every live record of the kind with a legacy group object and no stored group, by key, read
// and parsed here from its unknown_json.
std::vector<std::string> marks_by_statement(storage::Connection& conn, RecordKind kind) {
  const auto& t = storage::record_kind_table(kind);
  // The SQL quote opened here is left unclosed on purpose. Each use closes it, so the same prefix
  // gives '$.imageGroup' for the object and '$.imageGroup.id' for its id.
  const std::string key = "'$." + std::string(t.legacy_group_key);
  // Columns 0 to 5 are the record id, the group object, the type and value of its id, then the
  // type and value of favoriteAtMs. The type test drops a group key holding plain text, and the
  // ORDER BY makes the later comparison depend on key order too. Only OCR records get the
  // deleted_at_ms filter.
  const std::string sql = "SELECT id, json_extract(unknown_json, " + key + "'), json_type(unknown_json, " + key +
                          ".id'), json_extract(unknown_json, " + key + ".id'), json_type(unknown_json, '$.favoriteAtMs'), "
                          "json_extract(unknown_json, '$.favoriteAtMs') FROM " + std::string(t.record_table) + " WHERE " +
                          (kind == RecordKind::kOcr ? "deleted_at_ms IS NULL AND " : "") + "json_type(unknown_json, " +
                          key + "') = 'object' AND id NOT IN (SELECT record_id FROM content_group_members WHERE kind = '" +
                          std::string(t.text) + "') ORDER BY " + std::string(t.key_column);
  return conn
      .query_all(sql,
                 [](const storage::Row& r) -> storage::StorageResult<std::string> {
                   storage::LegacyGroupMark m;
                   m.record_id = r.get_text(0).value();
                   // The JSON type is checked before the value is read, so a missing, null or
                   // numeric id leaves group_id unset instead of being converted to text.
                   if (r.get_opt_text(2).value() == "text") m.group_id = r.get_text(3).value();
                   // Only a positive JSON integer makes a favourite. Of the values the favourite
                   // write stores, 5 counts, while 5.5 has type real and '7' has type text, so
                   // neither does.
                   m.favorite = r.get_opt_text(4).value() == "integer" && r.get_i64(5).value() > 0;
                   JsonParseError error;
                   auto parsed = json_parse(r.get_text(1).value(), &error);
                   if (parsed) m.group = storage::legacy_group_from_json(*parsed);
                   // Two failures are told apart: text that json_parse rejects carries the
                   // parser's message, and an object that parses but is not a usable group carries
                   // this fixed wording. The marks under test must use the same wording, since
                   // shown prints it.
                   if (!m.group) m.unreadable = parsed ? "legacy group object of the wrong form" : error.message;
                   return shown(m);
                 })
      .value();
}

// Keeps the order in which marks() hands them out, so a copy with the right marks in the wrong
// order fails as well.
std::vector<std::string> held(const storage::LegacyGroupMarks& marks, RecordKind kind) {
  std::vector<std::string> out;
  for (const auto& m : marks.marks(kind)) out.push_back(shown(m));
  return out;
}

// The copy brought to `conn`'s snapshot holds exactly the records' marks, and the statement
// the group lists fall back on reads the same.
void expect_marks_exact(storage::LegacyGroupMarks& marks, storage::Connection& conn, std::uint64_t revision = 0) {
  // One transaction spans catch_up and the reads after it, so the copy, the expected statement and
  // the fallback statement all describe the same snapshot.
  ASSERT_TRUE(conn.execute_batch("BEGIN").has_value());
  auto current = marks.catch_up(conn, revision);
  ASSERT_TRUE(current.has_value()) << current.error().display();
  // An error and a refusal are separate outcomes: the outer result reports a failed read, while
  // false inside it means the copy cannot speak for this snapshot. Here it has to be true.
  ASSERT_TRUE(*current);
  for (RecordKind kind : storage::kRecordKinds) {
    SCOPED_TRACE(std::string(storage::record_kind_text(kind)));
    const auto expected = marks_by_statement(conn, kind);
    EXPECT_EQ(held(marks, kind), expected);
    std::vector<std::string> read;
    ASSERT_TRUE(storage::read_legacy_group_marks(conn, kind, std::nullopt, [&](storage::LegacyGroupMark&& m) {
                  read.push_back(shown(m));
                }).has_value());
    EXPECT_EQ(read, expected);
  }
  // Ends the read transaction, because the next write batch and the next BEGIN run on this same
  // connection.
  ASSERT_TRUE(conn.execute_batch("COMMIT").has_value());
}

// Writes of every kind that gives a record a legacy group object, changes, breaks or removes
// it, or moves the record into or out of what the lists read.
const std::pair<const char*, const char*> kMarkWrites[] = {
    {"legacy groups added",
     "UPDATE ocr_records SET unknown_json = json_set(unknown_json, '$.imageGroup', json_object('id', 'old', 'name', "
     "'old group', 'position', record_pk % 3, 'createdAtMs', 2200000000000)) WHERE record_pk % 97 = 1;"
     "UPDATE path_references SET unknown_json = json_set(unknown_json, '$.recordGroup', json_object('id', 'folder', "
     "'name', 'folder', 'position', 0)) WHERE path_ref_pk % 30 = 29"},
    {"legacy groups changed",
     "UPDATE ocr_records SET unknown_json = json_set(unknown_json, '$.imageGroup.name', 'renamed', '$.imageGroup.id', "
     "'moved') WHERE record_pk % 97 = 1 AND record_pk % 2 = 0;"
     "UPDATE paste_items SET unknown_json = json_set(unknown_json, '$.recordGroup.position', 4) WHERE item_pk % 200 = 17"},
    {"legacy groups broken",
     "UPDATE ocr_records SET unknown_json = json_set(unknown_json, '$.imageGroup', json_object('id', 'nameless')) "
     "WHERE record_pk % 89 = 2;"
     "UPDATE path_references SET unknown_json = json_set(unknown_json, '$.recordGroup', json_object('id', NULL, 'name', "
     "'x', 'position', 1)) WHERE path_ref_pk % 30 = 19;"
     "UPDATE ocr_records SET unknown_json = json_set(unknown_json, '$.imageGroup', 'just text') WHERE record_pk % 83 = 5"},
    {"legacy groups removed",
     "UPDATE paste_items SET unknown_json = json_remove(unknown_json, '$.recordGroup') WHERE item_pk % 400 = 17;"
     "UPDATE ocr_records SET unknown_json = '{}' WHERE record_pk % 89 = 2 AND record_pk % 3 = 0"},
    {"favourite marks on marked records",
     "UPDATE paste_items SET unknown_json = json_set(unknown_json, '$.favoriteAtMs', CASE item_pk % 3 WHEN 0 THEN 5 "
     "WHEN 1 THEN 5.5 ELSE '7' END) WHERE json_type(unknown_json, '$.recordGroup') = 'object'"},
    {"inserts",
     "INSERT INTO ocr_records(record_pk, id, timestamp_ms, result, archived_month, sort_key, deleted_at_ms, unknown_json, "
     "created_at_ms, updated_at_ms) VALUES (9101, 'o-new', 1, 'x', NULL, 1, NULL, json_object('imageGroup', "
     "json_object('id', 'old', 'name', 'late', 'position', 0, 'createdAtMs', 5)), 1, 1), (9102, 'o-gone', 1, 'x', NULL, 1, "
     "3, json_object('imageGroup', json_object('id', 'old', 'name', 'gone', 'position', 0)), 1, 1), (0, 'o-low', 1, 'x', "
     "NULL, 1, NULL, json_object('imageGroup', json_object('id', 'low')), 1, 1);"
     "INSERT INTO paste_items(item_pk, id, kind, text_content, asset_file_pk, filename, modified_at_ms, unknown_json) "
     "VALUES (9103, 'p-new', 'text', 'x', 2, 'a.txt', 80, json_object('recordGroup', json_object('id', 'lg1', 'name', "
     "'n', 'position', 9), 'favoriteAtMs', 4))"},
    {"stored group membership",
     "INSERT INTO content_groups(id, name, created_at_ms) VALUES ('taker', 'taker', 1);"
     "INSERT INTO content_group_members(kind, record_id, group_id, position) SELECT 'paste', id, 'taker', item_pk FROM "
     "paste_items WHERE json_type(unknown_json, '$.recordGroup') = 'object' AND item_pk % 3 = 0 AND NOT EXISTS(SELECT 1 "
     "FROM content_group_members m WHERE m.kind = 'paste' AND m.record_id = paste_items.id);"
     "INSERT INTO content_group_members(kind, record_id, group_id, position) VALUES ('ocr', 'o-new', 'taker', 1);"
     "DELETE FROM content_group_members WHERE kind = 'paste' AND group_id = 'taker' AND position % 2 = 0"},
    {"a stored group deleted with its members", "DELETE FROM content_groups WHERE id = 'taker'"},
    {"soft delete and undelete",
     "UPDATE ocr_records SET deleted_at_ms = 7 WHERE record_pk % 97 = 1 AND record_pk % 3 = 0;"
     "UPDATE ocr_records SET deleted_at_ms = NULL WHERE id = 'o-gone'"},
    {"deletes", "DELETE FROM ocr_records WHERE record_pk % 97 = 1 AND record_pk % 5 = 0;"
                "DELETE FROM paste_items WHERE item_pk % 200 = 17 AND item_pk % 7 = 0"},
    {"archive and restore", "UPDATE ocr_records SET archived_month = '2024-03' WHERE record_pk % 97 = 1;"
                            "UPDATE paste_items SET archived_month = NULL WHERE item_pk % 200 = 17"},
    {"renames, key changes and replaced records",
     "PRAGMA foreign_keys = OFF; UPDATE ocr_records SET id = 'renamed-' || id WHERE record_pk % 97 = 1 AND record_pk % 4 = 1;"
     "UPDATE path_references SET path_ref_pk = path_ref_pk + 50000 WHERE path_ref_pk % 30 = 29 AND path_ref_pk < 400;"
     "INSERT OR REPLACE INTO paste_items(item_pk, id, kind, text_content, asset_file_pk, filename, modified_at_ms, "
     "unknown_json) VALUES (90002, 'p-new', 'text', 'again', 2, 'a.txt', 1, json_object('recordGroup', "
     "json_object('id', 'replaced', 'name', 'r', 'position', 1))); PRAGMA foreign_keys = ON"},
};

TEST(LegacyGroupMarks, HeldMarksEqualTheRecordsObjectsThroughEveryKindOfWrite) {
  testing::TempDir home;
  testing::seed_record_mix_store(home, 3000);
  const std::string db = testing::record_mix_database(home);
  auto conn = storage::Connection::open(db, storage::OpenMode::kReadWriteCreate).value();
  // Both settings belong to the connection and must precede the writes. Foreign keys let the
  // delete of group 'taker' reach its member rows, and SQLite fires delete triggers for rows
  // removed by INSERT OR REPLACE only when recursive_triggers is on, which the replaced 'p-new'
  // record relies on.
  ASSERT_TRUE(conn.execute_batch("PRAGMA foreign_keys = ON; PRAGMA recursive_triggers = ON").has_value());
  storage::LegacyGroupMarks marks;
  // The first call finds the copy empty, so it checks the initial build; the calls in the loop
  // then check bringing an existing copy forward.
  expect_marks_exact(marks, conn);
  // Guards against a comparison of empty lists, which would pass without proving anything.
  EXPECT_GT(marks.rows(), 10u);
  // The order of the entries matters. For example, 'o-new' is inserted by one entry, leaves the
  // lists when the next makes it a member of 'taker', and comes back when a later entry deletes
  // that group.
  for (const auto& [name, sql] : kMarkWrites) {
    SCOPED_TRACE(name);
    auto done = conn.execute_batch(sql);
    ASSERT_TRUE(done.has_value()) << done.error().display();
    expect_marks_exact(marks, conn);
  }
  EXPECT_GT(marks.marks(RecordKind::kOcr).size(), 10u);
  {
    SCOPED_TRACE("rolled back");
    // The whole change is undone before the copy is asked again, so the marks must come out as
    // they were.
    ASSERT_TRUE(conn.execute_batch("BEGIN; UPDATE ocr_records SET unknown_json = '{}'; DELETE FROM paste_items; ROLLBACK")
                    .has_value());
    expect_marks_exact(marks, conn);
  }
  {
    // Read inside a write that then rolls back: the log's numbers are given again by the
    // next writes, which a copy brought to the unwritten rows would take as applied.
    SCOPED_TRACE("asked inside a write that rolls back");
    // The batch leaves its transaction open, so the connection still holds uncommitted writes when
    // catch_up is called below.
    ASSERT_TRUE(conn.execute_batch("BEGIN; UPDATE ocr_records SET unknown_json = '{}' WHERE record_pk % 97 = 1").has_value());
    auto inside = marks.catch_up(conn, 0);
    ASSERT_TRUE(inside.has_value());
    // Declining is reported as false, not as an error, and the copy stays usable for the check
    // after the rollback.
    EXPECT_FALSE(*inside);
    ASSERT_TRUE(conn.execute_batch("ROLLBACK; UPDATE ocr_records SET unknown_json = json_set(unknown_json, "
                                   "'$.imageGroup.name', 'after') WHERE record_pk % 97 = 1 AND record_pk % 2 = 1")
                    .has_value());
    expect_marks_exact(marks, conn);
  }
  {
    SCOPED_TRACE("a log that lost the oldest changes the copy lacks");
    // Only log rows from max(seq) - 2 upward survive: with a highest seq of 50, rows below 48 go.
    // The copy cannot step through what is left and must still end up exact.
    ASSERT_TRUE(conn.execute_batch("UPDATE paste_items SET unknown_json = json_remove(unknown_json, '$.recordGroup') "
                                   "WHERE item_pk % 600 = 17;"
                                   "DELETE FROM record_list_key_changes WHERE seq < (SELECT max(seq) - 2 FROM "
                                   "record_list_key_changes)")
                    .has_value());
    expect_marks_exact(marks, conn);
  }
  {
    SCOPED_TRACE("another store revision");
    // With the trigger dropped before the delete, the log cannot be relied on to tell of these
    // removed records. The changed revision passed below, 1 instead of 0, is what tells the copy
    // to stop trusting it, and later calls keep passing 1.
    ASSERT_TRUE(conn.execute_batch("DROP TRIGGER list_key_changes_delete;"
                                   "DELETE FROM ocr_records WHERE record_pk % 97 = 1 AND record_pk % 2 = 1")
                    .has_value());
    expect_marks_exact(marks, conn, 1);
  }
  {
    SCOPED_TRACE("a reader on an older snapshot");
    auto reader = storage::Connection::open(db, storage::OpenMode::kReadWriteCreate).value();
    ASSERT_TRUE(reader.execute_batch("BEGIN").has_value());
    // BEGIN alone takes no snapshot in SQLite; this first read pins it. It has to run before conn
    // writes, or the reader would see the newer state.
    ASSERT_GT(reader.query_value<std::int64_t>("SELECT count(*) FROM record_list_key_changes").value(), 0);
    ASSERT_TRUE(conn.execute_batch("UPDATE path_references SET unknown_json = '{}' WHERE path_ref_pk % 60 = 29").has_value());
    expect_marks_exact(marks, conn, 1);
    auto older = marks.catch_up(reader, 1);
    ASSERT_TRUE(older.has_value());
    // The copy has just been moved to conn's newer state and cannot stand for the earlier one, so
    // the reader is refused.
    EXPECT_FALSE(*older);
    ASSERT_TRUE(reader.execute_batch("COMMIT").has_value());
  }
  {
    SCOPED_TRACE("a marked record keyed past 32 bits");
    // Key 90002 is the 'p-new' row put in by the last entry of the write table. 5000000000 is
    // above 4294967295, the largest unsigned 32-bit value.
    ASSERT_TRUE(conn.execute_batch("UPDATE paste_items SET item_pk = 5000000000 WHERE item_pk = 90002").has_value());
    ASSERT_TRUE(conn.execute_batch("BEGIN").has_value());
    auto held = marks.catch_up(conn, 1);
    ASSERT_TRUE(held.has_value());
    EXPECT_FALSE(*held);
    // A new copy takes the build path, while the one above takes the update path. Both must
    // decline such a key instead of holding a shortened one.
    storage::LegacyGroupMarks fresh;
    auto built = fresh.catch_up(conn, 1);
    ASSERT_TRUE(built.has_value());
    EXPECT_FALSE(*built);
    ASSERT_TRUE(conn.execute_batch("COMMIT").has_value());
  }
}

}  // namespace
}  // namespace tessmark
