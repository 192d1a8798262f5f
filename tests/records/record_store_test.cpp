/*
 * Exercises the path of an OCR history record between its store rows and its DTO: loading by id,
 * converting a row with a check of the image on disk, upserting, and checking an image file key.
 * Each test builds its own store, prepares rows through the fixture or raw SQL, and mostly reads
 * the result back through the helpers below. Reads go through a read lease and upserts through the
 * fixture's write call, whose failure must leave no partial record behind.
 */
#include <gtest/gtest.h>

#include "records/record_writers.h"
#include "records/records.h"
#include "testing/asset_store_fixture.h"
#include "storage/record_rows.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"

namespace tessmark::records {
namespace {

using storage::Connection;
using storage::StorageResult;
using storage::testing::StoreFixture;

// Keeps two outcomes apart: a failed load fails the test, while an absent or soft-deleted record
// is simply an empty optional.
std::optional<HistoryRecordDto> load(StoreFixture& f, const std::string& id) {
  auto lease = storage::store_access::lock_read(f.state());
  EXPECT_TRUE(lease);
  auto r = load_history_record_dto(lease->conn(), f.data_dir(), id);
  EXPECT_TRUE(r) << r.error().display();
  return r ? *r : std::nullopt;
}

// The write body has to return a value, so it yields a bool that is dropped here. Passing the
// upsert's error out of the body makes the write fail, which undoes what the upsert had already
// inserted.
StorageResult<void> upsert(StoreFixture& f, const HistoryRecordDto& r, std::optional<std::int64_t> pk, bool overwrite) {
  auto done = f.write<bool>([&](Connection& c) -> StorageResult<bool> {
    if (auto u = upsert_history_record_dto(c, r, pk, overwrite); !u) return std::unexpected(u.error());
    return true;
  });
  if (!done) return std::unexpected(done.error());
  return {};
}

// Two dereferences: the outer one opens the result, the inner one the optional row.
storage::OcrRecordRow row_of(StoreFixture& f, const std::string& id) {
  auto r = storage::storage_get_ocr_record(f.state(), id, true);
  EXPECT_TRUE(r && *r);
  return **r;
}

TEST(LoadHistoryRecord, ReadsFlagsVersionsArchiveAndImageWithoutTouchingTheFile) {
  StoreFixture f;
  const auto pk = f.add_managed_file("assets/ocr/2024/01/a.png", "png-bytes");
  f.add_ocr("clipboard-image-1-2-3", 100, ", image_asset_file_pk, archived_month, unknown_json",
            ", " + std::to_string(pk) + ", '2024-01', '{\"lanTransferReceived\":true,\"favoriteAtMs\":4}'");
  // The versions go in against their ordinals, and their timestamps (1 for ordinal 1, 9 for
  // ordinal 0) run the other way too, so only sorting by ordinal gives the order expected below.
  // The SELECT has no WHERE and relies on the store holding a single record.
  f.exec("INSERT INTO ocr_versions (id, record_pk, ordinal, result, timestamp_ms) SELECT 'late', record_pk, 1, 'b', 1 "
         "FROM ocr_records; INSERT INTO ocr_versions (id, record_pk, ordinal, result, timestamp_ms) SELECT "
         "'partial-ocr:1', record_pk, 0, 'a', 9 FROM ocr_records");
  // The file goes after its row was registered, so the image path can only come from the stored
  // row.
  std::filesystem::remove(f.data_dir() + "/assets/ocr/2024/01/a.png");

  auto r = load(f, "clipboard-image-1-2-3");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->clipboard_collected);
  EXPECT_EQ(r->clipboard_collected_at, 100);
  // The JSON sets only lanTransferReceived; a transferred record also counts as received by sync.
  EXPECT_TRUE(r->lan_sync_received);
  EXPECT_TRUE(r->lan_transfer_received);
  EXPECT_EQ(r->favorited_at, 4);
  EXPECT_EQ(r->archive_month, "2024-01");
  ASSERT_FALSE(r->tag_ids.empty());
  // The archive tag is not stored by this test: it follows from archived_month and comes last.
  EXPECT_EQ(r->tag_ids.back(), "system:archive");
  EXPECT_EQ(r->image_path, f.data_dir() + "/assets/ocr/2024/01/a.png");  // stored location, file gone
  EXPECT_EQ(r->image_asset_file_pk, pk);
  EXPECT_EQ(r->row_version, 1);
  ASSERT_EQ(r->versions.size(), 2u);
  EXPECT_EQ(r->versions[0].id, "partial-ocr:1");
  // The insert gave no ocr_status, yet this version loads as incomplete.
  EXPECT_EQ(r->versions[0].ocr_status, "incomplete");
  EXPECT_EQ(r->versions[1].id, "late");
  EXPECT_FALSE(r->version_count);

  f.exec("UPDATE ocr_records SET deleted_at_ms = 5, delete_batch_id = 'b'");
  EXPECT_FALSE(load(f, "clipboard-image-1-2-3"));
}

TEST(HistoryRecordsToDtos, OffersOnlyAnImageThatIsStillTheRecordedFile) {
  StoreFixture f;
  struct Case {
    const char* name;
    // Alters the file after it has been registered, so the stored row still describes the original
    // "png-bytes".
    std::function<void(const std::string& path)> change;
    bool has_image;
  };
  const Case cases[] = {
      {"unchanged", [](const std::string&) {}, true},
      {"deleted", [](const std::string& p) { std::filesystem::remove(p); }, false},
      {"grown", [](const std::string& p) { storage::testing::write_file(p, "png-bytes+"); }, false},
      {"directory", [](const std::string& p) {
         std::filesystem::remove(p);
         std::filesystem::create_directory(p);
       }, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "assets/ocr/2024/01/c" + std::to_string(n) + ".png";
    const auto pk = f.add_managed_file(rel, "png-bytes");
    // The number moves on only here, so the path above and this id share it and no two cases
    // collide.
    const std::string id = "r" + std::to_string(n++);
    f.add_ocr(id, 5, ", image_asset_file_pk", ", " + std::to_string(pk));
    c.change(f.data_dir() + "/" + rel);
    auto dto = history_records_to_dtos(f.state(), row_of(f, id));
    ASSERT_TRUE(dto) << dto.error().display();
    EXPECT_EQ(dto->image_path.has_value(), c.has_image);
    // The key is reported in every case; only the path is withheld when the file no longer
    // matches.
    EXPECT_EQ(dto->image_asset_file_pk, pk);
  }
  // No key: no image, no annotation; a key without row: no image.
  f.add_ocr("plain", 5);
  auto plain = history_records_to_dtos(f.state(), row_of(f, "plain"));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->image_path);
  EXPECT_FALSE(plain->has_annotation);

  auto rows = [&] {
    auto lease = storage::store_access::lock_read(f.state());
    // The repeated key 1 yields one row and 999, which has none, is left out without an error.
    return asset_file_rows_by_pks(lease->conn(), {1, 999, 1});
  }();
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 1u);
}

TEST(UpsertHistoryRecord, InsertsReplacesAndRefusesBadIdsBeforeWriting) {
  StoreFixture f;
  HistoryRecordDto r;
  r.id = "rec";
  r.timestamp = 50;
  r.result = "first";
  // An insert ignores the incoming row version: 9 is offered and 1 is stored.
  r.row_version = 9;
  r.clipboard_collected = true;
  // The timestamps run 3 then 1, so finding the incomplete version at index 1 shows that the list
  // order is kept, not sorted by time.
  r.versions = {{"c", "C", {}, {}, 3, {}, {}, {}}, {"a", "A", {}, {}, 1, {}, {}, "incomplete"}};
  ASSERT_TRUE(upsert(f, r, std::nullopt, true));
  auto loaded = load(f, "rec");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->row_version, 1);
  EXPECT_EQ(loaded->sort_key, 1);
  EXPECT_TRUE(loaded->clipboard_collected);
  ASSERT_EQ(loaded->versions.size(), 2u);
  EXPECT_EQ(loaded->versions[1].ocr_status, "incomplete");

  // Without overwrite nothing changes; with it the row comes back from soft deletion.
  f.exec("UPDATE ocr_records SET deleted_at_ms = 1, delete_batch_id = 'b'");
  r.result = "second";
  r.versions.clear();
  // Meeting an existing record without overwrite is a success that writes nothing, not an error.
  ASSERT_TRUE(upsert(f, r, std::nullopt, false));
  EXPECT_EQ(f.query_int("SELECT count(*) FROM ocr_records WHERE deleted_at_ms IS NOT NULL"), 1);
  // An overwrite keeps the stored timestamp: 999 is offered and 50 remains. The version goes from
  // 1 to 2, so the skipped upsert did not count, and the empty list removes the stored versions.
  r.timestamp = 999;
  ASSERT_TRUE(upsert(f, r, std::nullopt, true));
  loaded = load(f, "rec");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->result, "second");
  EXPECT_EQ(loaded->timestamp, 50);
  EXPECT_EQ(loaded->row_version, 2);
  EXPECT_TRUE(loaded->versions.empty());

  HistoryRecordDto bad = r;
  // An ideographic space, a space and a tab: an id of nothing but whitespace counts as empty,
  // beyond ASCII too.
  bad.id = "\xe3\x80\x80 \t";
  EXPECT_EQ(upsert(f, bad, std::nullopt, true).error().display(), "数据格式错误：图片处理记录 id 不能为空");
  bad = r;
  bad.id = "other";
  bad.versions = {{"v", "", {}, {}, 1, {}, {}, {}}, {"v", "", {}, {}, 2, {}, {}, {}}};
  EXPECT_EQ(upsert(f, bad, std::nullopt, true).error().display(), "数据格式错误：图片处理记录 other 包含空或重复 version id");
  // Version ids are compared untrimmed, so "v " and "v" are different and the record is accepted.
  bad.versions[1].id = "v ";
  EXPECT_TRUE(upsert(f, bad, std::nullopt, true));
  bad.id = "third";
  bad.tag_ids = {"system:archive"};  // not archived: refused, and the insert rolls back
  EXPECT_FALSE(upsert(f, bad, std::nullopt, true));
  EXPECT_EQ(f.query_int("SELECT count(*) FROM ocr_records WHERE id = 'third'"), 0);

  // A new record needs a sort key above the present highest. With that at the 64-bit maximum the
  // insert is refused instead of wrapping round.
  f.exec("UPDATE ocr_records SET sort_key = 9223372036854775807 WHERE id = 'rec'");
  bad.id = "fourth";
  // Clears the archive tag, which would otherwise get this record refused as well.
  bad.tag_ids.clear();
  EXPECT_EQ(upsert(f, bad, std::nullopt, true).error().display(), "数据完整性检查失败：OCR sort_key 已达到 INTEGER 上限");
}

// Zero and negative keys are refused as bad data, with the value in the message, while a positive
// key without a row is reported as not found. A known key is handed back unchanged.
TEST(OcrImageAssetPkCheck, RefusesNonPositiveAndUnknownKeys) {
  StoreFixture f;
  EXPECT_EQ(ocr_image_asset_pk_check(f.state(), 0).error().display(), "数据格式错误：OCR 图片 assetFilePk 必须为正整数：0");
  EXPECT_EQ(ocr_image_asset_pk_check(f.state(), -3).error().display(), "数据格式错误：OCR 图片 assetFilePk 必须为正整数：-3");
  EXPECT_EQ(ocr_image_asset_pk_check(f.state(), 42).error().kind, storage::StorageError::Kind::kNotFound);
  const auto pk = f.add_managed_file("assets/ocr/x.png", "x");
  EXPECT_EQ(ocr_image_asset_pk_check(f.state(), pk), pk);
}

}  // namespace
}  // namespace tessmark::records
