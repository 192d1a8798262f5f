// The archive's month list, scope summary and storage statistics through tessmark-ipc.
#include <gtest/gtest.h>

#include "testing/ipc_session.h"
#include "testing/seed_store.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

using testing::IpcSession;
using testing::SeedStore;
using testing::TempDir;

TEST(ArchiveMonths, NewestFirstPerKindWithoutSoftDeletedOrActiveRecords) {
  TempDir home;
  SeedStore seed(home.path());
  IpcSession empty(home.path());
  EXPECT_EQ(empty.call("list_archive_months")["ok"], Json::parse(R"({"ocr":[],"paste":[],"pathRef":[]})"));
  // The session on the empty store is ended before any record is seeded; the second one starts on
  // the filled store.
  empty.finish();

  seed.ocr("o1", 1, "a", "2025-01");
  seed.ocr("o2", 2, "b", "2025-03");
  seed.ocr("o3", 3, "c", "2025-03");
  seed.ocr("o4", 4, "d", "2024-12");
  // This is the only OCR record of 2023-07, so once it is soft-deleted the month must vanish from
  // the ocr list, while paste still shows it for p1.
  seed.ocr("gone", 5, "e", "2023-07");
  seed.exec("UPDATE ocr_records SET deleted_at_ms = 9 WHERE id = 'gone'");
  seed.ocr("live", 6, "f");
  seed.paste("p1", 7, "x", "2023-07");
  seed.path("f1", 8, "/a/b", "2025-03");
  seed.path("f2", 9, "/a/c", "2025-03");
  IpcSession ipc(home.path());
  EXPECT_EQ(ipc.call("list_archive_months")["ok"], Json::parse(R"({
    "ocr":[{"month":"2025-03","count":2},{"month":"2025-01","count":1},{"month":"2024-12","count":1}],
    "paste":[{"month":"2023-07","count":1}],
    "pathRef":[{"month":"2025-03","count":2}]})"));
}

// A favorite counts only when favoriteAtMs is an integer: the string "5" and the real 1.5 leave
// activeFavorites false. The archived paste item is pinned, so it counts as an active favorite as
// well as an archived one. The deleted OCR record is left out of archiveCount.
TEST(HistoryScopeSummary, CountsArchiveAndFavoritesPerScope) {
  TempDir home;
  SeedStore seed(home.path());
  seed.ocr("fav-archived", 1, "a", "2025-01", R"({"favoriteAtMs":5})");
  seed.ocr("deleted-fav", 2, "b", "2025-01", R"({"favoriteAtMs":5})");
  seed.exec("UPDATE ocr_records SET deleted_at_ms = 9 WHERE id = 'deleted-fav'");
  seed.ocr("string-fav", 3, "c", "", R"({"favoriteAtMs":"5"})");
  seed.paste("pinned-fav", 4, "x", "2025-02", R"({"favoriteAtMs":1})");
  seed.pin("paste_pins", "paste_items", "item_pk", "pinned-fav", 1);
  seed.path("real-fav", 5, "/a", "", R"({"favoriteAtMs":1.5})");
  seed.path("f2", 6, "/b", "2025-02");
  IpcSession ipc(home.path());
  EXPECT_EQ(ipc.call("get_history_scope_summary")["ok"], Json::parse(R"({
    "ocr":{"archiveCount":1,"activeFavorites":false,"archivedFavorites":true},
    "paste":{"archiveCount":1,"activeFavorites":true,"archivedFavorites":true},
    "path_ref":{"archiveCount":1,"activeFavorites":false,"archivedFavorites":false}})"));
}

TEST(StorageStats, BucketsByLocalDayWeekAndMonth) {
  TempDir home;
  SeedStore seed(home.path());
  // Late enough in the day that a zone eight hours east of UTC is already in 2 January: 16:30 +
  // 8:00 = 00:30.
  const std::int64_t jan1_1630_utc = 1735749000000;  // 2025-01-01 16:30 UTC
  seed.ocr("counted", jan1_1630_utc, "text");
  seed.ocr("no-text", jan1_1630_utc, "");
  seed.exec("UPDATE ocr_records SET ocr_status = 'no_text' WHERE id = 'no-text'");
  seed.ocr("empty", jan1_1630_utc, "");
  seed.ocr("deleted", jan1_1630_utc, "text", "2025-01");
  seed.exec("UPDATE ocr_records SET deleted_at_ms = 1 WHERE id = 'deleted'");
  seed.paste("archived-paste", jan1_1630_utc, "x", "2025-01");
  seed.path("monday", 1735516800000, "/a");  // Monday 2024-12-30 00:00 UTC: 2025-W01
  seed.path("sunday", 1672531200000, "/b");  // Sunday 2023-01-01 00:00 UTC: 2022-W52
  IpcSession ipc(home.path());
  // The offset is taken away from UTC to get local time, so -480 means UTC+8. A rangeDays of 0
  // sets no limit, which is why the record from 2023 is counted.
  auto stats = [&](const std::string& g, int offset) {
    return ipc.call("get_storage_stats", {{"granularity", g}, {"rangeDays", 0}, {"timezoneOffsetMinutes", offset}});
  };
  // Buckets run from oldest to newest, and days without records get none. Two of the four OCR
  // records seeded for this moment are counted, and the archived paste item counts like an active
  // one.
  EXPECT_EQ(stats("day", -480)["ok"], Json::parse(R"({"buckets":[
    {"key":"2023-01-01","ocr":0,"paste":0,"pathRef":1},
    {"key":"2024-12-30","ocr":0,"paste":0,"pathRef":1},
    {"key":"2025-01-02","ocr":2,"paste":1,"pathRef":0}],
    "totals":{"ocr":2,"paste":1,"pathRef":2}})"));
  EXPECT_EQ(stats("day", 0)["ok"]["buckets"][2]["key"], "2025-01-01");
  Json weeks = stats("week", 0)["ok"]["buckets"];
  // A week belongs to the year that holds its Thursday. Sunday 2023-01-01 ends the week of
  // Thursday 2022-12-29, and Monday 2024-12-30 starts the week of Thursday 2025-01-02.
  EXPECT_EQ(weeks[0]["key"], "2022-W52");
  EXPECT_EQ(weeks[1]["key"], "2025-W01");
  EXPECT_EQ(stats("month", -480)["ok"]["buckets"].back()["key"], "2025-01");
  // An offset of 1440 minutes, a full day, is the last one allowed on either side. It moves
  // records between buckets but leaves the totals alone.
  EXPECT_EQ(stats("month", 1440)["ok"]["totals"]["pathRef"], 2);
  EXPECT_TRUE(stats("day", -1440).contains("ok"));
  EXPECT_EQ(stats("Day", 0)["err"], "不支持的统计粒度：Day（应为 day/week/month）");
  // Both arguments are bad here; the answer shows that the granularity is checked before the
  // offset.
  EXPECT_EQ(stats("Day", 2000)["err"], "不支持的统计粒度：Day（应为 day/week/month）");
  EXPECT_EQ(stats("day", 1441)["err"], "timezoneOffsetMinutes 超出有效范围");
  EXPECT_EQ(stats("day", -1441)["err"], "timezoneOffsetMinutes 超出有效范围");
  // A window of one day reaches none of these old records.
  EXPECT_EQ(ipc.call("get_storage_stats", {{"granularity", "day"}, {"rangeDays", 1}, {"timezoneOffsetMinutes", 0}})["ok"],
            Json::parse(R"({"buckets":[],"totals":{"ocr":0,"paste":0,"pathRef":0}})"));
  // A negative range is refused, not treated as unlimited like 0.
  EXPECT_TRUE(ipc.call("get_storage_stats", {{"granularity", "day"}, {"rangeDays", -1}, {"timezoneOffsetMinutes", 0}})
                  .contains("err"));
}

}  // namespace
}  // namespace tessmark
