// Retention through tessmark-ipc: the preview counts what the enforcement then archives,
// a settings change lands with its archiving or not at all, the count limit and
// old-history commands, and archive months at a local month boundary.
#include <gtest/gtest.h>

#include <chrono>

#include "testing/ipc_session.h"
#include "testing/seed_store.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

using testing::IpcSession;
using testing::SeedStore;
using testing::TempDir;

constexpr std::int64_t kHour = 3600000, kDay = 24 * kHour;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void change_settings(IpcSession& ipc, const Json& changes) {
  Json next = ipc.call("load_settings")["ok"];
  for (const auto& [k, v] : changes.items()) next[k] = v;
  ASSERT_TRUE(ipc.call("save_settings", {{"settingsData", next}}).contains("ok"));
}

std::string archived_counts(SeedStore& seed) {
  return seed.value("SELECT (SELECT count(*) FROM ocr_records WHERE archived_month IS NOT NULL) || ',' || "
                    "(SELECT count(*) FROM paste_items WHERE archived_month IS NOT NULL) || ',' || "
                    "(SELECT count(*) FROM path_references WHERE archived_month IS NOT NULL)");
}

Json expected_of(const Json& counts) {
  return Json::array({counts["ocr_archived"], counts["paste_archived"], counts["path_ref_archived"]});
}

// Three kinds, with an age rule (7 days) and count rules; a pinned old OCR record and a
// content group of two paste items.
void seed_history(SeedStore& seed) {
  const std::int64_t now = now_ms();
  seed.ocr("o1", now - 1 * kHour, "a");
  seed.ocr("o2", now - 2 * kHour, "b");
  seed.ocr("o3", now - 3 * kHour, "c");
  seed.ocr("o4", now - 10 * kDay, "d");
  seed.ocr("o5", now - 11 * kDay, "e");
  seed.ocr("o6", now - 12 * kDay, "pinned");
  seed.pin("history_pins", "ocr_records", "record_pk", "o6", 1);
  seed.paste("p1", now - 1 * kHour, "a");
  seed.paste("p2", now - 2 * kHour, "b");
  seed.paste("p3", now - 3 * kHour, "c");
  seed.paste("p4", now - 4 * kHour, "d");
  seed.group("g1", "pair", now - 4 * kHour, {{"paste", "p3"}, {"paste", "p4"}});
  seed.paste("p5", now - 20 * kDay, "e");
  seed.path("f1", now - 1 * kHour, "/a/1");
  seed.path("f2", now - 2 * kHour, "/a/2");
  seed.path("f3", now - 30 * kDay, "/a/3");
  seed.path("f4", now - 31 * kDay, "/a/4");
}

const Json kRules = {{"enable_max_history_days", true},         {"history_archive_days", 7},
                     {"enable_max_history_count", true},        {"max_history_count", 2},
                     {"enable_text_paste_history_limit", true}, {"text_paste_history_limit", 1},
                     {"enable_path_ref_history_limit", true},   {"path_ref_history_limit", 3}};

TEST(Retention, PreviewCountsExactlyWhatEnforcementArchives) {
  TempDir home;
  SeedStore seed(home.path());
  seed_history(seed);
  IpcSession ipc(home.path());
  change_settings(ipc, kRules);

  // A change of the OCR count: the age rule for all kinds, the count rule for OCR only.
  const Json candidate = {{"key", "max_history_count"}, {"value", 3}};
  Json preview = ipc.call("preview_history_retention", {{"candidate", candidate}})["ok"];
  EXPECT_EQ(preview, Json::parse(R"({"ocr_archived":2,"ocr_remaining":4,"paste_archived":1,"paste_remaining":3,
                                    "path_ref_archived":2,"path_ref_remaining":2})"));
  EXPECT_EQ(archived_counts(seed), "0,0,0");  // the preview writes nothing
  Json enforced = ipc.call("enforce_history_retention", {{"candidate", candidate}, {"expectedArchived", expected_of(preview)}});
  EXPECT_EQ(enforced["ok"], preview) << enforced.dump();
  EXPECT_EQ(archived_counts(seed), "2,1,2");
  EXPECT_EQ(seed.value("SELECT archived_month IS NULL FROM ocr_records WHERE id='o6'"), "1");  // pinned
  EXPECT_EQ(ipc.call("load_settings")["ok"]["max_history_count"], 3);

  // The current rules with every count rule: the same agreement, on what is left.
  Json preview2 = ipc.call("preview_history_retention")["ok"];
  EXPECT_EQ(preview2, Json::parse(R"({"ocr_archived":0,"ocr_remaining":4,"paste_archived":3,"paste_remaining":1,
                                     "path_ref_archived":0,"path_ref_remaining":2})"));
  Json enforced2 = ipc.call("enforce_history_retention", {{"applyCountKinds", {"paste", "path_ref"}},
                                                          {"applyImageCount", true},
                                                          {"expectedArchived", expected_of(preview2)}});
  EXPECT_EQ(enforced2["ok"], preview2) << enforced2.dump();
  EXPECT_EQ(archived_counts(seed), "2,4,2");
  EXPECT_EQ(seed.value("SELECT group_concat(id) FROM (SELECT id FROM paste_items WHERE archived_month IS NULL)"), "p1");
}

TEST(Retention, AChangedStoreOrARefusedSettingLeavesEverythingAsItWas) {
  TempDir home;
  SeedStore seed(home.path());
  seed_history(seed);
  IpcSession ipc(home.path());
  change_settings(ipc, kRules);
  const Json candidate = {{"key", "max_history_count"}, {"value", 3}};
  Json preview = ipc.call("preview_history_retention", {{"candidate", candidate}})["ok"];
  seed.ocr("late", now_ms() - 40 * kDay, "added after the preview");
  EXPECT_EQ(ipc.call("enforce_history_retention", {{"candidate", candidate}, {"expectedArchived", expected_of(preview)}})["err"],
            "数据格式错误：RETENTION_PREVIEW_CHANGED");
  EXPECT_EQ(archived_counts(seed), "0,0,0");
  EXPECT_EQ(ipc.call("load_settings")["ok"]["max_history_count"], 2);

  // Day 0 archives by a one-day age inside the transaction, then fails the settings check.
  const Json zero_days = {{"key", "history_archive_days"}, {"value", 0}};
  Json preview0 = ipc.call("preview_history_retention", {{"candidate", zero_days}})["ok"];
  EXPECT_GT(preview0["ocr_archived"].get<int>(), 0);
  EXPECT_EQ(ipc.call("enforce_history_retention", {{"candidate", zero_days}, {"expectedArchived", expected_of(preview0)}})["err"],
            "数据格式错误：RETENTION_SETTINGS_SAVE_FAILED: 历史归档天数必须在 1 到 365 之间");
  EXPECT_EQ(archived_counts(seed), "0,0,0");
  EXPECT_EQ(ipc.call("load_settings")["ok"]["history_archive_days"], 7);

  EXPECT_EQ(ipc.call("enforce_history_retention", {{"candidate", {{"key", "history_retention_mode"}, {"value", "keep"}}}})["err"],
            "RETENTION_PREVIEW_REQUIRED");
  for (const Json& bad : {Json::array({1, 2}), Json::array({1, 2, 3, 4}), Json::array({-1, 0, 0})})
    EXPECT_NE(ipc.call("enforce_history_retention", {{"expectedArchived", bad}})["err"].get<std::string>().find(
                  "expectedArchived"),
              std::string::npos);
  EXPECT_NE(ipc.call("preview_history_retention", {{"candidate", {{"key", "max_history_count"}, {"value", "3"}}}})["err"]
                .get<std::string>()
                .find("candidate"),
            std::string::npos);
  EXPECT_EQ(archived_counts(seed), "0,0,0");

  // "keep" with nothing expected: saved, nothing archived, the active units answered.
  Json keep = ipc.call("enforce_history_retention", {{"candidate", {{"key", "history_retention_mode"}, {"value", "keep"}}},
                                                     {"expectedArchived", {0, 0, 0}}});
  EXPECT_EQ(keep["ok"], Json::parse(R"({"ocr_archived":0,"ocr_remaining":7,"paste_archived":0,"paste_remaining":4,
                                       "path_ref_archived":0,"path_ref_remaining":4})"));
  EXPECT_EQ(ipc.call("load_settings")["ok"]["history_retention_mode"], "keep");
}

TEST(Retention, CountLimitAndOldHistoryCommands) {
  TempDir home;
  SeedStore seed(home.path());
  seed_history(seed);
  IpcSession ipc(home.path());
  change_settings(ipc, kRules);
  change_settings(ipc, {{"history_retention_mode", "keep"}});
  EXPECT_EQ(ipc.call("archive_old_history")["ok"], Json::parse(R"({"archived":0,"remaining":6})"));
  EXPECT_EQ(ipc.call("enforce_history_count_limit")["ok"]["ocr_archived"], 0);

  // Without the age rule only OCR's count rule applies, though paste has one too.
  change_settings(ipc, {{"history_retention_mode", "archive"}, {"enable_max_history_days", false}});
  EXPECT_EQ(ipc.call("enforce_history_count_limit")["ok"], Json::parse(R"({"ocr_archived":3,"ocr_remaining":3,
    "paste_archived":0,"paste_remaining":4,"path_ref_archived":0,"path_ref_remaining":4})"));
  EXPECT_EQ(archived_counts(seed), "3,0,0");
  // The age rule alone, never a count rule; a second run finds nothing more.
  change_settings(ipc, {{"enable_max_history_days", true}});
  EXPECT_EQ(ipc.call("archive_old_history")["ok"], Json::parse(R"({"archived":3,"remaining":3})"));
  EXPECT_EQ(archived_counts(seed), "3,1,2");
  EXPECT_EQ(ipc.call("archive_old_history")["ok"], Json::parse(R"({"archived":0,"remaining":3})"));
}

// Entries just before and just after local midnight at the end of January 2024, in a zone
// east and one west of UTC: each lands in its own local month.
TEST(Retention, ArchiveMonthFollowsTheLocalCalendar) {
  struct Zone {
    std::string tz;
    std::int64_t february_ms;  // 2024-02-01 00:00 local
  };
  const Zone zones[] = {{"TZ=XST-8", 1706716800000}, {"TZ=YST5", 1706763600000}};
  for (const auto& zone : zones) {
    SCOPED_TRACE(zone.tz);
    TempDir home;
    SeedStore seed(home.path());
    seed.ocr("before", zone.february_ms - 1, "jan");
    seed.ocr("after", zone.february_ms, "feb");
    seed.paste("paste-before", zone.february_ms - 1, "jan");
    seed.path("path-after", zone.february_ms, "/feb");
    IpcSession ipc(home.path(), {zone.tz});
    change_settings(ipc, {{"enable_max_history_days", true}, {"history_archive_days", 1}});
    EXPECT_EQ(ipc.call("archive_old_history")["ok"]["archived"], 4);
    EXPECT_EQ(seed.value("SELECT group_concat(id || '=' || archived_month, ' ') FROM (SELECT id, archived_month FROM "
                         "ocr_records ORDER BY id)"),
              "after=2024-02 before=2024-01");
    EXPECT_EQ(ipc.call("list_archive_months")["ok"], Json::parse(R"({
      "ocr":[{"month":"2024-02","count":1},{"month":"2024-01","count":1}],
      "paste":[{"month":"2024-01","count":1}],"pathRef":[{"month":"2024-02","count":1}]})"));
    EXPECT_EQ(ipc.call("query_ocr_archive", {{"month", "2024-01"}})["ok"]["items"][0]["id"], "before");
  }
}

}  // namespace
}  // namespace tessmark
