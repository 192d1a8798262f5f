// Opening a data directory: fresh layout, reopen, upgrades from 4-6, refusals, schema check.
#include <gtest/gtest.h>

#include <filesystem>

#include "storage/store_open.h"
#include "store_fixture.h"

namespace tessmark::storage {
namespace {

using test::build_database;
using test::open_store;
using test::read_bytes;
using test::scalar;

const char* const kEnsuredObjects[] = {
    "record_notes", "record_notes_ocr_deleted", "ai_operations", "ai_changes", "ai_write_context",
    "ai_cleanup_suggestions", "cleanup_paste_deleted", "ai_receipt_asset_refs", "ai_receipt_release_assets",
    "ai_receipt_tag_removed", "ai_receipt_annotation_delete", "ai_receipt_tags_created", "ai_receipt_ocr_soft_deleted",
    "ai_assistant_messages", "idx_ai_assistant_messages_conv", "source_app_settings", "source_app_tag_settings",
    "source_app_integrations_rebaseline", "source_app_tag_deleted", "paste_text_selection_changed",
    "content_preferences", "record_activity", "record_activity_restore_path_ref", "content_groups",
    "idx_content_group_legacy", "ai_content_receipt_native_group_paste_update", "ai_content_group_metadata",
    "content_archive_undo"};

TEST(StoreOpen, FreshDirectoryBecomesVersionSevenAndReopenChangesNothing) {
  testing::TempDir home;
  const std::string dir = home / "data/nested";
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
    EXPECT_EQ(test::schema_dump(guard->connection()), first);
  }
  EXPECT_EQ(scalar<std::int64_t>(*state, "SELECT count(*) FROM source_app_integrations"), 1) << "seeded once";
}

TEST(StoreOpen, VersionsFourToSixUpgradeToSeven) {
  for (int version : {4, 5, 6}) {
    SCOPED_TRACE(version);
    testing::TempDir home;
    build_database(home / "pix_hub.sqlite3", version, version);
    {
      auto conn = Connection::open(home / "pix_hub.sqlite3", OpenMode::kReadWriteCreate);
      ASSERT_TRUE(conn);
      ASSERT_TRUE(conn->execute_batch(
          "INSERT INTO assets(asset_pk, kind, created_at_ms) VALUES (1, 'image', 1);"
          "INSERT INTO asset_files(asset_file_pk, asset_pk, managed_path, sha256) VALUES (1, 1, 'a.png', NULL);"
          "INSERT INTO ocr_records(record_pk, id, timestamp_ms, sort_key, created_at_ms, updated_at_ms, archived_month)"
          " VALUES (1, 'r1', 1, 1, 1, 1, '2024-01'), (2, 'r2', 2, 2, 2, 2, NULL);"));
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
      EXPECT_EQ(scalar<std::int64_t>(*state, "SELECT count(*) FROM history_pins"), 2);
    }
  }
}

TEST(StoreOpen, UnsupportedVersionsAreRefusedAndLeaveTheFileAsItWas) {
  struct Case {
    int scripts;
    std::int64_t version;
  };
  const Case cases[] = {{1, 1}, {2, 2}, {3, 3}, {7, 8}, {7, 42}, {7, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    testing::TempDir home;
    const std::string path = home / "pix_hub.sqlite3";
    build_database(path, c.scripts, c.version);
    const std::string before = read_bytes(path);
    auto state = open_record_store(home.path());
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().kind, StorageError::Kind::kUnsupportedSchema);
    EXPECT_EQ(state.error().display(), "数据库 schema 版本 " + std::to_string(c.version) + " 与当前程序要求的版本 7 不匹配");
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
    auto checked = storage_verify_schema(*conn);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().display(), c.expected);
  }
}

TEST(StoreOpen, SchemaCheckIgnoresLineBreaksAndOutsideTables) {
  testing::TempDir home;
  build_database(home / "pix_hub.sqlite3", 7, 7);
  auto conn = Connection::open(home / "pix_hub.sqlite3", OpenMode::kReadWriteCreate);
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
  EXPECT_EQ(state.error().kind, StorageError::Kind::kIntegrity);
  auto conn = Connection::open(path, OpenMode::kReadWriteCreate);
  EXPECT_EQ(*read_user_version(*conn), 5);
  EXPECT_EQ(*conn->query_value<std::int64_t>("SELECT count(*) FROM sqlite_schema WHERE name = 'history_pins'"), 0);
}

TEST(StoreOpen, DirectoryThatCannotBeCreatedIsAnIoError) {
  testing::TempDir home;
  { std::ofstream(home / "file") << "x"; }
  auto state = open_record_store(home / "file/sub");
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().kind, StorageError::Kind::kIo);
  EXPECT_TRUE(state.error().display().starts_with("创建数据目录失败（" + (home / "file/sub") + "）：")) << state.error().display();
}

TEST(StoreOpen, NotADatabaseIsRefusedUnchanged) {
  testing::TempDir home;
  { std::ofstream(home / "pix_hub.sqlite3") << std::string(4096, 'z'); }
  const std::string before = read_bytes(home / "pix_hub.sqlite3");
  auto state = open_record_store(home.path());
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().kind, StorageError::Kind::kSqlite);
  EXPECT_EQ(read_bytes(home / "pix_hub.sqlite3"), before);
}

}  // namespace
}  // namespace tessmark::storage
