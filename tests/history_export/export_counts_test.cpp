// The export settings' counts through tessmark-ipc: availability per kind and scope under the
// filter's dates and tags, the preview of the whole filter, and the filter's refusals.
#include <gtest/gtest.h>

#include "testing/ipc_session.h"
#include "testing/seed_store.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

using testing::IpcSession;
using testing::SeedStore;
using testing::TempDir;

// Checks the numbers that two export commands give for a small fixed store. SetUp fills the store
// so that records differ in kind, scope, tag and date; each test then builds a filter, sends it
// through the session and compares whole replies. The availability command breaks its answer down
// by kind and scope, in the shape counts() builds, while the preview gives one number per kind and
// a total. Expected values follow from the seeded rows, so a change to SetUp means recounting
// them.
Json counts(int history, int favorites, int archive) {
  return {{"history", history}, {"favorites", favorites}, {"archive", archive}};
}

class ExportCounts : public ::testing::Test {
 protected:
  // The session member is constructed before SetUp runs, so these rows are added beside an
  // existing session.
  void SetUp() override {
    seed.ocr("o1", 1000, "live");
    seed.ocr("o2", 2000, "favourite", "", R"({"favoriteAtMs":3})");
    seed.ocr("o3", 3000, "archived favourite", "2024-01", R"({"favoriteAtMs":3})");
    seed.ocr("o4", 4000, "deleted");
    seed.exec("UPDATE ocr_records SET deleted_at_ms=1 WHERE id='o4'");
    // This favoriteAtMs is a string, not a number, so o5 counts as history and not as a favourite.
    seed.ocr("o5", 5000, "text favourite", "", R"({"favoriteAtMs":"3"})");
    seed.paste("p1", 1000, "one");
    seed.paste("p2", 2000, "two", "2024-02");
    seed.path("f1", 3000, "/home/u/f");
    seed.tag("tag_x", "ocr_record_tags", "ocr_records", "record_pk", "o1");
    seed.tag("tag_x", "paste_item_tags", "paste_items", "item_pk", "p2");
  }
  Json filter(const Json& kinds, const Json& scopes) { return {{"kinds", kinds}, {"scopes", scopes}}; }
  // Declaration order matters: the store and the session both take the path of home, so home must
  // be constructed first and destroyed last.
  TempDir home;
  SeedStore seed{home.path()};
  IpcSession ipc{home.path()};
};

TEST_F(ExportCounts, AvailabilityCountsEveryKindAndScope) {
  // For OCR, history is o1 and o5, favorites are o2 and o3, and archive is o3. An archived
  // favourite thus counts in two scopes, a live favourite is not part of history, and the deleted
  // o4 counts nowhere.
  const Json expected = {{"ocr", counts(2, 2, 1)}, {"paste", counts(1, 0, 1)}, {"pathRef", counts(1, 0, 0)}};
  // Whatever kinds and scopes the filter ticks, all nine numbers are answered.
  for (const Json& f : {filter({"ocr", "paste", "path_ref"}, {"history", "favorites", "archive"}),
                        filter({"ocr"}, Json::array())})
    EXPECT_EQ(ipc.call("get_history_export_availability", {{"filter", f}})["ok"], expected);
  Json tagged = filter({"ocr"}, {"history"});
  tagged["tagIds"] = {"tag_x"};
  // Just o1 and p2 carry the tag. The tag narrows paste as well, although the filter ticks OCR
  // alone.
  EXPECT_EQ(ipc.call("get_history_export_availability", {{"filter", tagged}})["ok"],
            Json({{"ocr", counts(1, 0, 0)}, {"paste", counts(0, 0, 1)}, {"pathRef", counts(0, 0, 0)}}));
  Json dated = filter({"ocr"}, {"history"});
  // Both bounds are inclusive: with start and end at 2000, o2 and p2, stamped exactly 2000, still
  // count.
  dated["startTimestamp"] = 2000;
  dated["endTimestamp"] = 2000;
  EXPECT_EQ(ipc.call("get_history_export_availability", {{"filter", dated}})["ok"],
            Json({{"ocr", counts(0, 1, 0)}, {"paste", counts(0, 0, 1)}, {"pathRef", counts(0, 0, 0)}}));
}

TEST_F(ExportCounts, PreviewTotalsOnlyTheTickedKinds) {
  // Neither the repeated kind nor o3, which matches two scopes, is counted twice: o1, o2, o3 and
  // o5 make 4. Paste and pathRef are still answered but stay out of the total.
  EXPECT_EQ(ipc.call("preview_history_export", {{"filter", filter({"ocr", "ocr"}, {"history", "favorites", "archive"})}})["ok"],
            Json({{"ocr", 4}, {"paste", 2}, {"pathRef", 1}, {"total", 4}}));
  EXPECT_EQ(ipc.call("preview_history_export", {{"filter", filter({"paste", "path_ref"}, {"archive", "archive"})}})["ok"],
            Json({{"ocr", 1}, {"paste", 1}, {"pathRef", 0}, {"total", 1}}));
  // No scope selects no record here, whereas availability ignores the ticked scopes.
  EXPECT_EQ(ipc.call("preview_history_export", {{"filter", filter({"ocr", "paste"}, Json::array())}})["ok"],
            Json({{"ocr", 0}, {"paste", 0}, {"pathRef", 0}, {"total", 0}}));
}

TEST_F(ExportCounts, FilterRefusals) {
  Json tags33 = Json::array();
  for (int i = 0; i < 33; ++i) tags33.push_back("t" + std::to_string(i));
  Json tags32 = tags33;
  tags32.erase(tags32.end() - 1);
  struct Case {
    Json extra;
    std::string text;  // empty: accepted
  };
  // The tag limit is tried on both sides, 33 refused and 32 accepted. In the last case the tag and
  // the dates are both bad and the tag message wins, so tags are checked before dates.
  const Case cases[] = {
      {{{"tagIds", tags33}}, "数据格式错误：导出标签筛选无效"},
      {{{"tagIds", tags32}}, ""},
      {{{"tagIds", {" \u3000"}}}, "数据格式错误：导出标签筛选无效"},
      {{{"tagIds", {std::string(257, 'x')}}}, "数据格式错误：导出标签筛选无效"},
      {{{"startTimestamp", 5}, {"endTimestamp", 4}}, "数据格式错误：导出开始日期不能晚于结束日期"},
      {{{"tagIds", {" "}}, {"startTimestamp", 5}, {"endTimestamp", 4}}, "数据格式错误：导出标签筛选无效"},
  };
  for (const Case& c : cases) {
    Json f = filter({"ocr"}, {"history"});
    for (auto it = c.extra.begin(); it != c.extra.end(); ++it) f[it.key()] = it.value();
    SCOPED_TRACE(f.dump());
    for (const char* cmd : {"preview_history_export", "get_history_export_availability"}) {
      Json reply = ipc.call(cmd, {{"filter", f}});
      if (c.text.empty())
        EXPECT_TRUE(reply.contains("ok")) << reply.dump();
      else
        EXPECT_EQ(reply["err"], c.text);
    }
  }
  const std::string prefix = "invalid args `filter` for command `preview_history_export`: ";
  EXPECT_EQ(ipc.call("preview_history_export", {{"filter", {{"scopes", Json::array()}}}})["err"], prefix + "missing field `kinds`");
  EXPECT_EQ(ipc.call("preview_history_export", {{"filter", filter({"ocr"}, {"recent"})}})["err"],
            prefix + "unknown variant `recent`, expected one of `history`, `favorites`, `archive`");
  // Sent as raw text because a Json object holds a key once and could not carry the second kinds.
  EXPECT_EQ(ipc.call_raw("preview_history_export",
                         R"({"filter":{"kinds":["ocr"],"scopes":[],"kinds":["paste"]}})")["err"],
            prefix + "duplicate field `kinds`");
}

}  // namespace
}  // namespace tessmark
