#include <gtest/gtest.h>

#include <filesystem>

#include "clipboard_collection/clipboard_collection.h"
#include "records/record_writers.h"
#include "testing/asset_store_fixture.h"
#include "storage/storage_sql.h"

namespace tessmark::clipboard_collection {
namespace {

using storage::Connection;
using storage::testing::StoreFixture;

TEST(ClipboardRegistry, KeepsTheNewest128KeysAndOneEntryPerKey) {
  ClipboardCollectionRegistry registry;
  auto guard = registry.lock();
  const SavedItemOutcome outcome{{"r"}, {"/p"}, SavedItemKind::kOcrImage};
  for (int i = 0; i < 129; ++i) guard.file_cache_insert("/d", i, "f", outcome);
  EXPECT_FALSE(guard.file_cache_find("/d", 0));
  EXPECT_TRUE(guard.file_cache_find("/d", 1));
  EXPECT_FALSE(guard.file_cache_find("/other", 1));
  guard.file_cache_insert("/d", 1, "g", outcome);
  EXPECT_EQ(guard.file_cache_find("/d", 1)->fingerprint, "g");
  guard.file_cache_remove("/d", 1);
  EXPECT_FALSE(guard.file_cache_find("/d", 1));
  clipboard_own_write_register(guard, "/d", 7, outcome);
  EXPECT_TRUE(guard.is_own_write(7));
  EXPECT_EQ(guard.file_cache_find("/d", 7)->record_ids, outcome.record_ids);
}

TEST(ClipboardIds, CountUpWithinARunAndCarryTheCollectedForm) {
  const std::string a = clipboard_unique_id("image"), b = clipboard_unique_id("image");
  EXPECT_NE(a, b);
  EXPECT_TRUE(storage::json_clipboard_collection_flag(storage::RecordKind::kOcr, a, Json::object())) << a;
  EXPECT_FALSE(storage::json_clipboard_collection_flag(storage::RecordKind::kPaste, a, Json::object()));
  const Json meta = clipboard_collection_metadata();
  EXPECT_GT(meta["clipboard_collection"]["collected_at_ms"].get<std::int64_t>(), 0);
}

TEST(EnsureCollectionAssetDir, RefusesAFolderThatLinksOutOfTheDataDirectory) {
  StoreFixture f;
  const std::string outside = f.tmp() + "/outside";
  std::filesystem::create_directories(outside);
  std::filesystem::create_directories(f.data_dir() + "/assets");
  std::filesystem::create_directory_symlink(outside, f.data_dir() + "/assets/link");
  auto escaped = ensure_collection_asset_dir(f.data_dir(), f.data_dir() + "/assets/link/2024");
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().display(), "数据完整性检查失败：收集资源目录通过符号链接逃逸当前数据目录");
  // Refused before anything is made on the far side of the link.
  EXPECT_FALSE(std::filesystem::exists(outside + "/2024"));
  EXPECT_TRUE(ensure_collection_asset_dir(f.data_dir(), f.data_dir()));
}

TEST(InsertOcrRecord, FillsTimesSortKeyAndDropsThePrivacyMark) {
  StoreFixture f;
  OcrRecordInput in;
  in.id = "a";
  in.timestamp_ms = 0;
  in.extra = Json{{"privacyManagement", {{"automatic", true}}}, {"keep", 1}};
  in.versions = {{"v", "t", {}, {}, {}, {}, Json::object(), 3}};
  auto pk = f.write<std::int64_t>([&](Connection& c) { return insert_ocr_record(c, in); });
  ASSERT_TRUE(pk) << pk.error().display();
  EXPECT_EQ(f.query_int("SELECT sort_key FROM ocr_records"), 1);
  EXPECT_GT(f.query_int("SELECT created_at_ms FROM ocr_records"), 0);
  EXPECT_EQ(f.query_int("SELECT timestamp_ms FROM ocr_records"), 0);
  EXPECT_EQ(f.query_text("SELECT unknown_json FROM ocr_records"), R"({"keep":1})");
  in.id = "b";
  in.versions[0].id = " \t";
  auto blank = f.write<std::int64_t>([&](Connection& c) { return insert_ocr_record(c, in); });
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().display(), "数据格式错误：OCR 版本 id 不能为空");
  EXPECT_EQ(f.query_int("SELECT count(*) FROM ocr_records"), 1);
}

TEST(SourceAppAttribution, LinksOnceAndTagsByTheRules) {
  StoreFixture f;
  f.exec("UPDATE source_app_tag_settings SET enabled = 1");
  for (const char* id : {"r1", "r2", "r3"}) f.add_ocr(id, 10);
  auto attribute = [&](const std::string& record, const SourceAppInfo& app) {
    auto r = f.write<bool>([&](Connection& c) -> storage::StorageResult<bool> {
      if (auto a = source_app_attribute_record(c, storage::RecordKind::kOcr, record, app); !a)
        return std::unexpected(a.error());
      return true;
    });
    EXPECT_TRUE(r) << r.error().display();
  };
  const SourceAppInfo notepad{"np", "Note  Pad", "/usr/bin/np", "linux", SourceAppEvidence::kScreenshotRegion};
  attribute("r1", notepad);
  attribute("r2", notepad);
  EXPECT_EQ(f.query_int("SELECT count(*) FROM tags WHERE name = 'Note Pad'"), 1);
  EXPECT_EQ(f.query_int("SELECT count(*) FROM ocr_record_tags"), 2);
  // A second application for r1: the first link stands and no tag is added.
  attribute("r1", SourceAppInfo{"other", "Other", "/o", "linux", SourceAppEvidence::kScreenshotRegion});
  EXPECT_EQ(f.query_text("SELECT app_id FROM source_app_records WHERE record_id = 'r1'"), "np");
  EXPECT_EQ(f.query_int("SELECT count(*) FROM ocr_record_tags"), 2);
  // Inferred evidence gives no tags unless inference is allowed and confirmed.
  attribute("r3", SourceAppInfo{"np", "Note  Pad", "/usr/bin/np", "linux", SourceAppEvidence::kForeground});
  EXPECT_EQ(f.query_text("SELECT evidence FROM source_app_records WHERE record_id = 'r3'"), "foreground");
  EXPECT_EQ(f.query_int("SELECT count(*) FROM ocr_record_tags"), 2);
  f.exec("UPDATE source_app_settings SET enabled = 0");
  f.add_ocr("r4", 10);
  attribute("r4", notepad);
  EXPECT_EQ(f.query_int("SELECT count(*) FROM source_app_records WHERE record_id = 'r4'"), 0);
}

}  // namespace
}  // namespace tessmark::clipboard_collection
