// Opening a data directory: fresh layout, reopen, upgrades from 4-6, refusals, schema check.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>

#include "storage/store_open.h"
#include "store_fixture.h"

namespace tessmark::storage {
namespace {

using test::build_database;
using test::open_store;
using test::read_bytes;
using test::scalar;

// Opens data directories in many starting states and checks what the store makes of them: new,
// current, old, damaged, unsupported or not a database at all. Old and damaged files are built
// first and closed, then opened through the normal path, and the resulting schema is compared with
// that of a fresh store. Refused files are compared with their earlier content instead. Separate
// tests call the schema check directly, on databases built from the numbered scripts alone. The
// names in this list are objects that a fresh open must leave in place exactly once.
const char* const kEnsuredObjects[] = {
    "record_notes", "record_notes_ocr_deleted", "record_note_versions", "record_note_versions_paste_deleted",
    "record_local_edits", "record_local_edits_time", "record_local_edits_path_ref_deleted", "ai_operations",
    "ai_changes", "ai_write_context",
    "ai_cleanup_suggestions", "cleanup_paste_deleted", "ai_receipt_asset_refs", "ai_receipt_release_assets",
    "ai_receipt_tag_removed", "ai_receipt_annotation_delete", "ai_receipt_tags_created", "ai_receipt_ocr_soft_deleted",
    "ai_assistant_messages", "idx_ai_assistant_messages_conv", "source_app_settings", "source_app_tag_settings",
    "source_app_integrations_rebaseline", "source_app_tag_deleted", "paste_text_selection_changed",
    "content_preferences", "record_activity", "record_activity_restore_path_ref", "content_groups",
    "idx_content_group_legacy", "ai_content_receipt_native_group_paste_update", "ai_content_group_metadata",
    "content_archive_undo"};

TEST(StoreOpen, FreshDirectoryBecomesVersionSevenAndReopenChangesNothing) {
  testing::TempDir home;
  // Neither "data" nor "nested" exists yet, so the open has to create the whole path.
  const std::string dir = home / "data/nested";
  // Kept outside the block so that it outlives the first store, which must be closed before the
  // reopen.
  std::vector<std::string> first;
  {
    auto state = open_store(dir);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->database_path, dir + "/pix_hub.sqlite3");
    EXPECT_EQ(scalar<std::int64_t>(*state, "PRAGMA user_version"), 7);
    EXPECT_EQ(scalar<std::string>(*state, "PRAGMA journal_mode"), "wal");
    for (const char* name : kEnsuredObjects) {
      EXPECT_EQ(scalar<std::int64_t>(*state, "SELECT count(*) FROM sqlite_schema WHERE name = ?1", name), 1) << name;
    }
    auto guard = storage_lock_write_connection(*state);
    ASSERT_TRUE(guard);
    EXPECT_TRUE(storage_verify_schema(guard->connection()));
    first = test::schema_dump(guard->connection());
  }
  auto state = open_store(dir);
  ASSERT_TRUE(state);
  {
    auto guard = storage_lock_write_connection(*state);
    // The dumps are compared unsorted, so a reopen that dropped and remade an object, or changed
    // its text, could show up here too.
    EXPECT_EQ(test::schema_dump(guard->connection()), first);
  }
  EXPECT_EQ(scalar<std::int64_t>(*state, "SELECT count(*) FROM source_app_integrations"), 1) << "seeded once";
}

TEST(StoreOpen, VersionsFourToSixUpgradeToSeven) {
  for (int version : {4, 5, 6}) {
    SCOPED_TRACE(version);
    testing::TempDir home;
    // The first number is how many schema scripts to run, the second the version to record. Here
    // they agree; the refusal test below sets them apart.
    build_database(home / "pix_hub.sqlite3", version, version);
    {
      auto conn = Connection::open(home / "pix_hub.sqlite3", OpenMode::kReadWriteCreate);
      ASSERT_TRUE(conn);
      // One OCR record is archived and one is not, so the upgrade has to tell them apart when it
      // copies pins.
      ASSERT_TRUE(conn->execute_batch(
          "INSERT INTO assets(asset_pk, kind, created_at_ms) VALUES (1, 'image', 1);"
          "INSERT INTO asset_files(asset_file_pk, asset_pk, managed_path, sha256) VALUES (1, 1, 'a.png', NULL);"
          "INSERT INTO ocr_records(record_pk, id, timestamp_ms, sort_key, created_at_ms, updated_at_ms, archived_month)"
          " VALUES (1, 'r1', 1, 1, 1, 1, '2024-01'), (2, 'r2', 2, 2, 2, 2, NULL);"));
      // Of the three versions only 6 already has history_pins, so only there can pins exist before
      // the upgrade.
      if (version == 6) {
        ASSERT_TRUE(conn->execute_batch("INSERT INTO history_pins VALUES (1, 5, 100), (2, 6, 200);"));
      }
    }
    auto state = open_store(home.path());
    ASSERT_TRUE(state);
    EXPECT_EQ(scalar<std::int64_t>(*state, "PRAGMA user_version"), 7);
    for (const char* table : {"paste_pins", "history_pins", "path_reference_favorite_pins", "ocr_archive_pins",
                              "paste_archive_pins", "path_reference_archive_pins"}) {
      EXPECT_EQ(scalar<std::int64_t>(*state, "SELECT count(*) FROM sqlite_schema WHERE name = ?1", table), 1) << table;
    }
    if (version == 6) {
      // Only the archived record's pin is copied, with its position and time.
      EXPECT_EQ(scalar<std::string>(*state, "SELECT group_concat(record_pk || ':' || position || ':' || pinned_at_ms) "
                                            "FROM ocr_archive_pins"),
                "1:5:100");
      // Pins are copied, not moved: both originals remain, including that of the archived record.
      EXPECT_EQ(scalar<std::int64_t>(*state, "SELECT count(*) FROM history_pins"), 2);
    }
  }
}

// The layout a fresh directory gets, as type|name|sql rows.
std::vector<std::string> fresh_layout() {
  testing::TempDir home;
  auto state = open_store(home.path());
  auto guard = storage_lock_write_connection(*state);
  return test::schema_dump(guard->connection());
}

// The type|name of the rows only one layout holds, or holds with another text.
std::vector<std::string> layout_difference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> only;
  // Both inputs must be sorted, as the set algorithm requires. An object present on both sides
  // with different SQL counts as two rows, so its name comes out twice.
  std::set_symmetric_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(only));
  // Cuts at the second bar, so "trigger|x|CREATE ..." becomes "trigger|x" and a failure message
  // stays readable.
  for (std::string& row : only) row = row.substr(0, row.find('|', row.find('|') + 1));
  return only;
}

// SQLite raises this number whenever the schema changes, so equal values before and after an open
// show that it created and dropped nothing. A failed read is recorded as a test failure and
// returns -1.
std::int64_t schema_version(const std::string& db) {
  auto conn = Connection::open(db, OpenMode::kReadOnly);
  // An open error is passed on as the query's result, so the one check below covers both steps.
  auto v = conn ? conn->query_value<std::int64_t>("PRAGMA schema_version") : std::unexpected(conn.error());
  EXPECT_TRUE(v);
  return v ? *v : -1;
}

TEST(StoreOpen, EveryStoreStateEndsWithTheFreshLayoutAndAnUpToDateOneChangesNoSchema) {
  std::vector<std::string> fresh = fresh_layout();
  std::sort(fresh.begin(), fresh.end());
  // Guards against an empty or cut-short dump, since two empty layouts would compare as equal.
  ASSERT_GT(fresh.size(), 400u);
  struct Case {
    const char* name;
    int old_version;     // 0: an up-to-date store, damaged by `damage`
    const char* damage;  // run on the closed store
  };
  // Covers the ways an object can be off: missing, present under the right name with another body,
  // attached to another table, or present though no longer wanted. Creating only what is missing
  // would repair just the first. The others need the stored text compared and stray receipt
  // triggers dropped.
  const Case cases[] = {
      {"up to date", 0, ""},
      {"version 4", 4, ""},
      {"version 6", 6, ""},
      {"a receipt trigger missing", 0, "DROP TRIGGER ai_receipt_ocr_created"},
      {"a receipt trigger with other text", 0,
       "DROP TRIGGER ai_receipt_paste_created;"
       "CREATE TRIGGER ai_receipt_paste_created AFTER INSERT ON paste_items BEGIN SELECT 1; END"},
      {"a receipt trigger that is no longer made", 0,
       "CREATE TRIGGER ai_receipt_stray AFTER INSERT ON tags BEGIN SELECT 1; END"},
      {"a receipt trigger on the wrong table", 0,
       "DROP TRIGGER ai_receipt_tag_removed;"
       "CREATE TRIGGER ai_receipt_tag_removed BEFORE DELETE ON content_groups BEGIN SELECT 1; END"},
      {"a content-group trigger missing", 0, "DROP TRIGGER ai_content_receipt_native_group_ocr_insert"},
      {"a content-group trigger with other text", 0,
       "DROP TRIGGER ai_content_group_delete;"
       "CREATE TRIGGER ai_content_group_delete BEFORE DELETE ON content_groups BEGIN SELECT 1; END"},
      {"indexes missing", 0,
       "DROP INDEX idx_paste_filename; DROP INDEX ai_changes_pending; DROP INDEX idx_record_activity_restore_order"},
      {"ensured triggers missing", 0,
       "DROP TRIGGER record_activity_create_ocr; DROP TRIGGER history_spans_insert; DROP TRIGGER source_app_tag_deleted"},
      {"ensured tables missing", 0, "DROP TABLE content_archive_undo; DROP TABLE ai_cleanup_suggestions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir home;
    const std::string db = home / "pix_hub.sqlite3";
    if (c.old_version) {
      build_database(db, c.old_version, c.old_version);
    } else {
      // The store is not kept, so it is closed again at the end of this statement and the damage
      // below is done on a closed store.
      ASSERT_TRUE(open_store(home.path()));
      auto conn = Connection::open(db, OpenMode::kReadWriteCreate);
      ASSERT_TRUE(conn);
      // What a killed run leaves: the open repairs it whether or not the schema is current.
      ASSERT_TRUE(conn->execute_batch(
          "INSERT INTO ai_operations(id, task_id, task_name, tool, fingerprint, created_at_ms, state) "
          "VALUES ('op', 't', 'task', 'tool', 'f', 1, 'running')"));
      ASSERT_TRUE(conn->execute_batch(c.damage)) << c.damage;
    }
    // Read after the damage, because the damage itself moves the number and must not be counted as
    // a change made by the open.
    const std::int64_t before = schema_version(db);
    {
      auto state = open_store(home.path());
      ASSERT_TRUE(state);
      auto guard = storage_lock_write_connection(*state);
      std::vector<std::string> layout = test::schema_dump(guard->connection());
      // Repaired objects may be listed in another place than in a fresh store, and the comparison
      // needs sorted input.
      std::sort(layout.begin(), layout.end());
      EXPECT_EQ(layout_difference(layout, fresh), std::vector<std::string>{});
      // Only the stores made by a full open were given the running operation above. It must come
      // back as failed with the interruption code, even when no schema repair was due.
      if (!c.old_version) {
        EXPECT_EQ(guard->connection().query_value<std::string>("SELECT state || ' ' || error FROM ai_operations"),
                  "failed AI_OPERATION_INTERRUPTED");
      }
    }
    // Only a store that needed no change is left with its schema untouched.
    const bool up_to_date = !c.old_version && !*c.damage;
    // Compares two truth values, so it fails both ways: when an up-to-date store was rewritten,
    // and when an old or damaged one was left alone.
    EXPECT_EQ(schema_version(db) == before, up_to_date);
  }
}

TEST(StoreOpen, UnsupportedVersionsAreRefusedAndLeaveTheFileAsItWas) {
  struct Case {
    int scripts;
    std::int64_t version;
  };
  // Versions 1 to 3 are too old to upgrade and 8 and 42 are too new. The rows with 7 scripts have
  // a current layout under a wrong number, which shows that the recorded version decides, not the
  // tables.
  const Case cases[] = {{1, 1}, {2, 2}, {3, 3}, {7, 8}, {7, 42}, {7, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    testing::TempDir home;
    const std::string path = home / "pix_hub.sqlite3";
    build_database(path, c.scripts, c.version);
    const std::string before = read_bytes(path);
    // Called directly because the open_store helper hands back only the state pointer, and the
    // error is needed here.
    auto state = open_record_store(home.path());
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().kind, StorageError::Kind::kUnsupportedSchema);
    EXPECT_EQ(state.error().display(), "数据库 schema 版本 " + std::to_string(c.version) + " 与当前程序要求的版本 7 不匹配");
    // Byte equality also rules out a switch to write-ahead logging, which SQLite records in the
    // file header. The version must therefore be judged before any such setting is applied.
    EXPECT_EQ(read_bytes(path), before);
    EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
    EXPECT_FALSE(std::filesystem::exists(path + "-journal"));
  }
}

TEST(StoreOpen, SchemaCheckNamesMissingAndChangedObjects) {
  struct Case {
    const char* change;
    std::string expected;
  };
  // A dropped object is reported as missing. Adding a column makes SQLite rewrite the stored text
  // of the table, so it is reported as changed. In the last case the layout is intact and only the
  // number is wrong.
  const Case cases[] = {
      {"DROP INDEX idx_paste_pins_position", "数据完整性检查失败：schema v7 缺少关键对象 idx_paste_pins_position"},
      {"ALTER TABLE tags ADD COLUMN extra TEXT", "数据完整性检查失败：schema v7 关键对象定义不匹配：tags"},
      {"PRAGMA user_version = 6", "数据完整性检查失败：期望 schema v7，实际为 v6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    testing::TempDir home;
    build_database(home / "pix_hub.sqlite3", 7, 7);
    auto conn = Connection::open(home / "pix_hub.sqlite3", OpenMode::kReadWriteCreate);
    ASSERT_TRUE(conn->execute_batch(c.change));
    // Checks the connection as it is. A normal open could repair or upgrade the database first and
    // hide the change.
    auto checked = storage_verify_schema(*conn);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().display(), c.expected);
  }
}

TEST(StoreOpen, TheCheckedLayoutIsWhatSqliteKeepsForTheScripts) {
  auto mem = Connection::open(":memory:", OpenMode::kMemory);
  ASSERT_TRUE(mem);
  // Scripts run in number order on one connection, since later ones build on the tables of earlier
  // ones.
  for (int i = 1; i <= kSchemaScriptCount; ++i) ASSERT_TRUE(mem->execute_batch(schema_script(i)));
  // Every index and trigger, and the tables the scripts make apart from full-text shadow tables.
  auto kept = mem->query_all(
      "SELECT type || '|' || name || '|' || sql FROM sqlite_schema WHERE sql IS NOT NULL AND (type <> 'table' OR "
      "name NOT IN (SELECT s.name FROM sqlite_schema s, sqlite_schema v WHERE v.sql LIKE 'CREATE VIRTUAL TABLE%' "
      "AND s.name GLOB v.name || '_*')) ORDER BY type, name",
      [](const Row& r) { return r.get_text(0); });
  // The query leaves out rows without SQL, such as automatic indexes, and tables named after a
  // virtual table plus an underscore, which full-text search creates for itself. GLOB is used for
  // that match because LIKE would treat the underscore as a wildcard.
  ASSERT_TRUE(kept);
  std::vector<std::string> expected;
  for (std::string& row : *kept) {
    // Finds where the SQL starts, after the second bar: for "table|tags|CREATE" the bars are at 5
    // and 10, so the text begins at 11. Only that part has its whitespace normalized.
    const std::size_t sql = row.find('|', row.find('|') + 1) + 1;
    expected.push_back(row.substr(0, sql) + normalize_whitespace(row.substr(sql)));
  }
  std::vector<std::string> checked;
  for (const LayoutObject& o : numbered_layout_objects()) checked.push_back(o.type + "|" + o.name + "|" + o.normalized_sql);
  // The order counts too, so numbered_layout_objects must list its objects by type and then by
  // name.
  EXPECT_EQ(checked, expected);
}

TEST(StoreOpen, SchemaCheckIgnoresLineBreaksAndOutsideTables) {
  testing::TempDir home;
  build_database(home / "pix_hub.sqlite3", 7, 7);
  auto conn = Connection::open(home / "pix_hub.sqlite3", OpenMode::kReadWriteCreate);
  // The trigger is remade with newlines, a tab and a carriage return but otherwise the same words,
  // which must count as equal. The extra table shows that the check looks for required objects and
  // tolerates unknown ones.
  ASSERT_TRUE(conn->execute_batch(
      "DROP TRIGGER ocr_records_fts_ai;"
      "CREATE TRIGGER ocr_records_fts_ai AFTER INSERT ON ocr_records BEGIN INSERT INTO\n\n ocr_records_fts(rowid,\t"
      "result) VALUES (new.record_pk, new.result);\r\n END;"
      "CREATE TABLE outside_tool (x);"));
  EXPECT_TRUE(storage_verify_schema(*conn));
}

TEST(StoreOpen, FailedUpgradeCheckRollsBack) {
  // A version-5 layout whose base table was altered: the upgrade fails its check and
  // the database stays at version 5 without the new tables.
  testing::TempDir home;
  const std::string path = home / "pix_hub.sqlite3";
  build_database(path, 5, 5);
  {
    auto conn = Connection::open(path, OpenMode::kReadWriteCreate);
    ASSERT_TRUE(conn->execute_batch("ALTER TABLE tags ADD COLUMN extra TEXT"));
  }
  auto state = open_record_store(home.path());
  ASSERT_FALSE(state);
  // An integrity error, not an SQLite one: the upgrade statements ran and the check afterwards
  // refused the result.
  EXPECT_EQ(state.error().kind, StorageError::Kind::kIntegrity);
  auto conn = Connection::open(path, OpenMode::kReadWriteCreate);
  EXPECT_EQ(*read_user_version(*conn), 5);
  // Checked besides the version, because both have to be undone together. Tables left behind under
  // version 5 would be in the way of the next upgrade attempt.
  EXPECT_EQ(*conn->query_value<std::int64_t>("SELECT count(*) FROM sqlite_schema WHERE name = 'history_pins'"), 0);
}

TEST(StoreOpen, DirectoryThatCannotBeCreatedIsAnIoError) {
  testing::TempDir home;
  { std::ofstream(home / "file") << "x"; }
  // "file" is a regular file, so no directory can be made beneath it.
  auto state = open_record_store(home / "file/sub");
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().kind, StorageError::Kind::kIo);
  // Only the start of the message is compared, as the rest comes from the system and differs
  // between platforms.
  EXPECT_TRUE(state.error().display().starts_with("创建数据目录失败（" + (home / "file/sub") + "）：")) << state.error().display();
}

TEST(StoreOpen, NotADatabaseIsRefusedUnchanged) {
  testing::TempDir home;
  { std::ofstream(home / "pix_hub.sqlite3") << std::string(4096, 'z'); }
  const std::string before = read_bytes(home / "pix_hub.sqlite3");
  auto state = open_record_store(home.path());
  ASSERT_FALSE(state);
  // The file lacks the SQLite header, so the failure comes from SQLite itself and is not reported
  // as an unsupported version.
  EXPECT_EQ(state.error().kind, StorageError::Kind::kSqlite);
  EXPECT_EQ(read_bytes(home / "pix_hub.sqlite3"), before);
}

}  // namespace
}  // namespace tessmark::storage
