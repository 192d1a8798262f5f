// Row readers and loaders: every record kind by id, conversions and their failures.
#include <gtest/gtest.h>

#include "storage/local_edits.h"
#include "storage/record_facets.h"
#include "storage/storage_sql.h"
#include "store_fixture.h"

namespace tessmark::storage {
namespace {

using test::exec;
using test::open_store;

// Seeds a new store for each fixture test, then reads the rows back through the getters, the key
// loader and the row readers. The getters take the store state and look a record up by its id. The
// loader and the readers work on a connection, so a test must first lock the store's or open one
// in memory. Results come in two layers, an error or a success, and inside a success a row or
// nothing. The later tests cover failed conversions, a poisoned lock, and local edits that follow
// their record when it is deleted.
class RecordRows : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = open_store(home_.path());
    // A fatal failure here makes the test framework skip the test body, so no test dereferences a
    // null state_.
    ASSERT_TRUE(state_);
    // The rows are picked so that a wrong order or a swapped column shows. Version v2 (ordinal 2)
    // has the lower key, the lower timestamp and the earlier insert, so only a sort by ordinal
    // puts v1 first. Of the two asset files one has just a managed path and the other just an
    // external one. The inserts without a column list depend on the table's column order and must
    // change with it.
    exec(*state_,
         "INSERT INTO assets(asset_pk, kind, created_at_ms) VALUES (1, 'image', 1);"
         "INSERT INTO asset_files(asset_file_pk, asset_pk, managed_path, external_path, role, byte_size, "
         "modified_at_ms, sha256, is_present, retained_at_ms, retained_reason, unknown_json) VALUES "
         "(1, 1, 'assets/a.png', NULL, 'primary', 10, 20, 'abc', 1, NULL, NULL, '{\"k\":1}'),"
         "(2, 1, NULL, '/ext/b.txt', 'backup', NULL, NULL, NULL, 0, 5, 'kept', '[1,2]');"
         "INSERT INTO ocr_records VALUES (1, 'r1', 100, 'text', 'done', 'p', 'pt', 'eng', 'mod', 1, '2024-01', 7, 2, "
         "NULL, NULL, '{}', 3, 4);"
         "INSERT INTO ocr_records(record_pk, id, timestamp_ms, sort_key, created_at_ms, updated_at_ms, deleted_at_ms, "
         "delete_batch_id) VALUES (2, 'gone', 1, 1, 1, 1, 99, 'b1');"
         "INSERT INTO ocr_versions(version_pk, id, record_pk, ordinal, result, timestamp_ms) VALUES "
         "(10, 'v2', 1, 2, 'second', 5), (11, 'v1', 1, 1, 'first', 6);"
         "INSERT INTO paste_items VALUES (1, 'p1', 'text', 'hello', 1, 'p1.txt', 5, 1, 50, NULL, '\"scalar\"');"
         "INSERT INTO paste_items(item_pk, id, kind, asset_file_pk, filename, modified_at_ms) VALUES "
         "(2, 'p2', 'image', 1, 'p2.png', 60);"
         "INSERT INTO path_references VALUES (1, 'f1', '/home/u/doc.pdf', 2, '/backup/doc.pdf', 'doc.pdf', 123, 70, "
         "'2024-02', '{}');");
  }
  // Declared before state_, because members are destroyed in reverse: the store is let go before
  // its directory object goes.
  testing::TempDir home_;
  std::shared_ptr<StorageState> state_;
};

TEST_F(RecordRows, LoadsEachKindById) {
  auto ocr = storage_get_ocr_record(*state_, "r1", true);
  ASSERT_TRUE(ocr) << ocr.error().display();
  // The first check rules out an error, this one rules out "no such record". Both must hold before
  // the double dereference below.
  ASSERT_TRUE(*ocr);
  const OcrRecordRow& r = **ocr;
  EXPECT_EQ(r.record_pk, 1);
  EXPECT_EQ(r.result, "text");
  EXPECT_EQ(r.ocr_status, "done");
  EXPECT_EQ(r.image_asset_file_pk, 1);
  EXPECT_EQ(r.archived_month, "2024-01");
  EXPECT_EQ(r.sort_key, 7);
  EXPECT_EQ(r.row_version, 2);
  EXPECT_FALSE(r.deleted_at_ms);
  EXPECT_EQ(r.unknown_json, Json::object());
  EXPECT_EQ(r.updated_at_ms, 4);
  ASSERT_EQ(r.versions.size(), 2u);
  EXPECT_EQ(r.versions[0].id, "v1");  // ascending ordinal
  EXPECT_EQ(r.versions[1].result, "second");
  // With the flag off, versions stays empty although r1 has two of them, so an empty list alone
  // does not mean a record has no versions.
  auto without = storage_get_ocr_record(*state_, "r1", false);
  ASSERT_TRUE(without && *without);
  EXPECT_TRUE((*without)->versions.empty());

  auto text = storage_get_paste_item(*state_, "p1");
  ASSERT_TRUE(text && *text);
  EXPECT_EQ((*text)->kind, PasteItemKind::kText);
  EXPECT_EQ((*text)->text_content, "hello");
  // The column may hold any JSON value: a string here, an object for asset file 1, an array for
  // asset file 2.
  EXPECT_EQ((*text)->unknown_json, Json("scalar"));
  auto image = storage_get_paste_item(*state_, "p2");
  ASSERT_TRUE(image && *image);
  EXPECT_EQ((*image)->kind, PasteItemKind::kImage);
  // The seed row for p2 names no text_content, so the column is NULL and reads as an absent value,
  // not as empty text.
  EXPECT_FALSE((*image)->text_content);

  auto path = storage_get_path_reference(*state_, "f1");
  ASSERT_TRUE(path && *path);
  EXPECT_EQ((*path)->original_path, "/home/u/doc.pdf");
  EXPECT_EQ((*path)->backup_asset_file_pk, 2);
  EXPECT_EQ((*path)->byte_size, 123);

  auto managed = storage_get_asset_file(*state_, 1);
  ASSERT_TRUE(managed && *managed);
  EXPECT_EQ((*managed)->managed_path, "assets/a.png");
  EXPECT_TRUE((*managed)->is_present);
  EXPECT_EQ((*managed)->unknown_json, (Json{{"k", 1}}));
  auto external = storage_get_asset_file(*state_, 2);
  ASSERT_TRUE(external && *external);
  EXPECT_EQ((*external)->external_path, "/ext/b.txt");
  EXPECT_FALSE((*external)->is_present);
  EXPECT_EQ((*external)->retained_reason, "kept");
  EXPECT_EQ((*external)->unknown_json, Json::array({1, 2}));
}

TEST_F(RecordRows, MissingIsAbsentAndSoftDeletedOnlyByKey) {
  // A missing id counts as a success with nothing in it, so callers must test the inner value as
  // well as the result.
  EXPECT_FALSE(*storage_get_ocr_record(*state_, "nope", true));
  EXPECT_FALSE(*storage_get_paste_item(*state_, "nope"));
  EXPECT_FALSE(*storage_get_path_reference(*state_, "nope"));
  EXPECT_FALSE(*storage_get_asset_file(*state_, 99));
  // Row 2 exists but has deleted_at_ms 99. The lookup by id hides it, while the loader below finds
  // it by its key, 2.
  EXPECT_FALSE(*storage_get_ocr_record(*state_, "gone", true));
  auto guard = storage_lock_connection(*state_);
  auto gone = ocr_record_load_with_versions(guard->connection(), 2, true);
  ASSERT_TRUE(gone && *gone);
  EXPECT_EQ((*gone)->deleted_at_ms, 99);
  EXPECT_TRUE((*gone)->versions.empty());
  // The load with versions must not leave a transaction open on the shared connection, or whoever
  // uses it next would start inside one.
  EXPECT_FALSE(guard->connection().in_transaction());
}

TEST_F(RecordRows, ConversionFailuresNameTheColumn) {
  // Rows built in memory, so the table checks do not stand in the way.
  auto conn = Connection::open(":memory:", OpenMode::kMemory);
  ASSERT_TRUE(conn);
  struct Case {
    std::string select;
    std::string message_part;
  };
  // Fills columns 3 to 10 with valid values, so the kind in column 2 is the only thing that can
  // fail in the first two cases.
  const std::string paste_tail = ", NULL, 1, 'f', 0, 0, 0, NULL, '{}'";
  // Each row breaks one column: a kind in the wrong case, NULL where a value is required (index
  // 4), cut-off JSON (index 10), a byte that is not UTF-8, and text where an integer belongs. The
  // last fails because '1' is not converted to a number.
  const Case cases[] = {
      {"SELECT 1, 'p', 'Text'" + paste_tail, "未知 paste kind：Text"},
      {"SELECT 1, 'p', 'IMAGE'" + paste_tail, "未知 paste kind：IMAGE"},
      {"SELECT 1, 'p', 'text', NULL, NULL, 'f', 0, 0, 0, NULL, '{}'", "index 4"},
      {"SELECT 1, 'p', 'text', NULL, 1, 'f', 0, 0, 0, NULL, '{oops'", "index 10"},
      {"SELECT 1, 'p', 'text', CAST(x'ff' AS TEXT), 1, 'f', 0, 0, 0, NULL, '{}'", "UTF-8"},
      {"SELECT '1', 'p', 'text', NULL, 1, 'f', 0, 0, 0, NULL, '{}'", "Text at index 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.select);
    auto row = conn->query_row(c.select, paste_item_from_row);
    ASSERT_FALSE(row);
    // Unknown kinds and bad JSON are reported under the same error kind as SQLite's own type
    // errors, so only the message tells them apart.
    EXPECT_EQ(row.error().kind, StorageError::Kind::kSqlite);
    EXPECT_NE(row.error().display().find(c.message_part), std::string::npos) << row.error().display();
  }
  // Both paths NULL still read: the reader does not enforce the either-or rule.
  auto asset = conn->query_row("SELECT 1, NULL, NULL, 'primary', NULL, NULL, NULL, 7, NULL, NULL, '{}'",
                               asset_file_from_row);
  ASSERT_TRUE(asset && *asset);
  // The presence column holds 7 in this row, so the reader takes a value other than 1 as true.
  EXPECT_TRUE((*asset)->is_present);
}

TEST(RecordRowsPoisoned, LoaderReturnsTheLockError) {
  testing::TempDir home;
  auto state = open_store(home.path(), OpenOptions{.journal_preference = OpenOptions::Journal::kRollback});
  // The exception leaves the scope while the write guard is alive. The guard is destroyed during
  // unwinding, which poisons the lock, and the later read gets that as an error instead of a row.
  try {
    auto guard = storage_lock_write_connection(*state);
    throw 1;
  } catch (int) {
  }
  auto r = storage_get_paste_item(*state, "p1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StorageError::Kind::kLockPoisoned);
}

// The parts edited here go with their record: a soft-deleted OCR record keeps them until it is
// purged, a deleted paste item or path reference takes them at once.
TEST_F(RecordRows, EditsMadeHereGoWhenTheirRecordIsDeletedOrPurged) {
  const std::pair<RecordKind, std::string> records[] = {
      {RecordKind::kOcr, "r1"}, {RecordKind::kPaste, "p1"}, {RecordKind::kPathRef, "f1"}};
  auto written = storage_write_transaction(*state_, [&](Connection& conn) -> StorageResult<void> {
    // Each record gets two edits, one from writing its note and one for its tags, which is where
    // the 2 in the first step comes from.
    for (const auto& [kind, id] : records) {
      if (auto n = record_note_write(conn, kind, id, 0, "noted here"); !n) return std::unexpected(n.error());
      if (auto e = local_edit_note(conn, kind, id, EditedPart::kTags); !e) return e;
    }
    return {};
  });
  ASSERT_TRUE(written) << written.error().display();
  const auto edits_of = [&](std::string_view id) {
    // Counting by record_id alone works because the three ids differ across kinds.
    return scalar<std::int64_t>(*state_, "SELECT count(*) FROM record_local_edits WHERE record_id = ?1",
                                std::string(id));
  };
  struct Step {
    const char* what;
    const char* sql;
    std::int64_t r1, p1, f1;
  };
  // Steps build on each other and must stay in this order. For r1 the count is still 2 after the
  // soft delete and drops to 0 only when the row itself is deleted, two steps later.
  const Step steps[] = {
      {"edited", "", 2, 2, 2},
      {"the OCR record soft-deleted", "UPDATE ocr_records SET deleted_at_ms = 5, delete_batch_id = 'b' WHERE id = 'r1'",
       2, 2, 2},
      {"the paste item deleted", "DELETE FROM paste_items WHERE id = 'p1'", 2, 0, 2},
      {"the OCR record purged", "DELETE FROM ocr_records WHERE id = 'r1'", 0, 0, 2},
      {"the path reference deleted", "DELETE FROM path_references WHERE id = 'f1'", 0, 0, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (*step.sql) exec(*state_, step.sql);
    EXPECT_EQ(edits_of("r1"), step.r1);
    EXPECT_EQ(edits_of("p1"), step.p1);
    EXPECT_EQ(edits_of("f1"), step.f1);
  }
  // One row is left after all three records are gone, so the deletions clear edits record by
  // record and do not empty the table.
  EXPECT_EQ(scalar<std::int64_t>(*state_, "SELECT count(*) FROM record_local_edits WHERE kind = ''"), 1);
}

}  // namespace
}  // namespace tessmark::storage
