// The pin and favorite commands through tessmark-ipc: single pins with their compaction and
// limits, mixed kinds, reordering cases, pinned records first in the pages, favorites.
#include <gtest/gtest.h>

#include "testing/ipc_session.h"
#include "testing/seed_store.h"
#include "pins/pin_test_support.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

using testing::IpcSession;
using testing::SeedStore;
using testing::TempDir;

using testing::Pins;

// Pins is an ordered vector of pairs, so comparing two of them checks ids, positions and order at
// once.
Pins pins(const Json& answer) { return testing::pins_of(answer); }
using testing::ids_of;

// Starts from an untidy list and follows it through a pin, a repeated pin and an unpin, then
// checks that other scopes and refused calls leave it alone.
TEST(PinCommands, SinglePinsCompactTheListAndKeepTheirLists) {
  TempDir home;
  SeedStore seed(home.path());
  for (const char* id : {"a", "b", "c", "d"}) seed.paste(id, 1000, std::string("text ") + id);
  seed.ocr("o1", 10, "screenshot");
  seed.ocr("o2", 20, "deleted");
  seed.exec("UPDATE ocr_records SET deleted_at_ms=1 WHERE id='o2'");
  // Gaps and a shared position, as batch pins leave them.
  seed.pin("paste_pins", "paste_items", "item_pk", "a", 7);
  // b gets the same position as a, with c far below at 3. Equal positions still need a fixed
  // order, and b is expected ahead of a.
  seed.pin("paste_pins", "paste_items", "item_pk", "b", 7);
  seed.pin("paste_pins", "paste_items", "item_pk", "c", 3);
  IpcSession ipc(home.path());
  EXPECT_EQ(pins(ipc.call("query_record_pins", {{"kind", "paste"}})["ok"]), (Pins{{"b", 7}, {"a", 7}, {"c", 3}}));
  // A new pin renumbers the whole list without gaps: b, a, c at 7, 7, 3 become 2, 1, 0, and d goes
  // on top at 3.
  EXPECT_EQ(pins(ipc.call("set_record_pin", {{"kind", "paste"}, {"recordId", "d"}, {"pinned", true}})["ok"]),
            (Pins{{"d", 3}, {"b", 2}, {"a", 1}, {"c", 0}}));
  // Pinning again changes nothing; unpinning leaves the gap.
  EXPECT_EQ(pins(ipc.call("set_record_pin", {{"kind", "paste"}, {"recordId", "d"}, {"pinned", true}})["ok"]),
            (Pins{{"d", 3}, {"b", 2}, {"a", 1}, {"c", 0}}));
  // A null scope means the same list as no scope. Unpinning b removes only its row, so 3, 1, 0
  // keeps the hole until a later pin closes it.
  EXPECT_EQ(pins(ipc.call("set_record_pin", {{"kind", "paste"}, {"scope", nullptr}, {"recordId", "b"}, {"pinned", false}})["ok"]),
            (Pins{{"d", 3}, {"a", 1}, {"c", 0}}));
  // Other lists are their own; favorites take favorites only.
  EXPECT_EQ(pins(ipc.call("set_record_pin", {{"kind", "paste"}, {"scope", "archive"}, {"recordId", "b"}, {"pinned", true}})["ok"]),
            (Pins{{"b", 0}}));
  struct Case {
    const char* what;
    Json args;
    std::string err;
  };
  // Kind and scope are matched exactly: an empty scope is not the default one, and "OCR" is not
  // "ocr". An unknown record is refused even when unpinning, and a soft-deleted one counts as not
  // found.
  const Case cases[] = {
      {"not a favorite", {{"kind", "paste"}, {"scope", "favorites"}, {"recordId", "a"}, {"pinned", true}},
       "数据格式错误：只有收藏记录可以在收藏页置顶"},
      {"empty scope", {{"kind", "paste"}, {"scope", ""}, {"recordId", "a"}, {"pinned", true}}, "数据格式错误：未知的置顶类型或范围"},
      {"capital kind", {{"kind", "OCR"}, {"recordId", "o1"}, {"pinned", true}}, "数据格式错误：未知的置顶类型或范围"},
      {"unknown record", {{"kind", "paste"}, {"recordId", "zz"}, {"pinned", false}}, "未找到置顶记录：zz"},
      {"recycle bin", {{"kind", "ocr"}, {"recordId", "o2"}, {"pinned", true}}, "未找到置顶记录：o2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ipc.call("set_record_pin", c.args)["err"], c.err);
  }
  // The query checks its scope as strictly as the write does: "History" is refused, while the
  // reorder test uses "history".
  EXPECT_EQ(ipc.call("query_record_pins", {{"kind", "path_ref"}, {"scope", "History"}})["err"],
            "数据格式错误：未知的置顶类型或范围");
  EXPECT_EQ(pins(ipc.call("set_record_pin", {{"kind", "ocr"}, {"recordId", "o1"}, {"pinned", true}})["ok"]),
            (Pins{{"o1", 0}}));
  // The archive pin, the refused calls and the OCR pin left the paste history list exactly as it
  // was, hole included.
  EXPECT_EQ(pins(ipc.call("query_record_pins", {{"kind", "paste"}})["ok"]), (Pins{{"d", 3}, {"a", 1}, {"c", 0}}));
}

TEST(PinCommands, TheListHoldsAtMostTenThousandPins) {
  TempDir home;
  SeedStore seed(home.path());
  // The recursion starts at 1 and adds one while i is below 10001, so it yields p1 to p10001:
  // enough to fill the list and still have one record left over.
  seed.exec("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM s WHERE i<10001) INSERT INTO paste_items(id, kind, "
            "text_content, asset_file_pk, filename, modified_at_ms) SELECT 'p' || i, 'text', 't', 1, 'p.txt', i FROM s");
  // These 9999 pins share the five positions 0 to 4, so the next pin has to renumber nearly the
  // full list.
  seed.exec("INSERT INTO paste_pins(item_pk, position, pinned_at_ms) SELECT item_pk, item_pk % 5, 1 FROM paste_items "
            "WHERE item_pk <= 9999");
  IpcSession ipc(home.path());
  Json list = ipc.call("set_record_pin", {{"kind", "paste"}, {"recordId", "p10000"}, {"pinned", true}})["ok"];
  ASSERT_EQ(list.size(), 10000u);
  // The 9999 older pins now fill 0 to 9998, which puts the newest at 9999. The comparison also
  // fixes the shape of an entry: id and position, nothing else.
  EXPECT_EQ(list[0], Json({{"id", "p10000"}, {"position", 9999}}));
  // The list now holds exactly 10000 pins, so one more is refused.
  EXPECT_EQ(ipc.call("set_record_pin", {{"kind", "paste"}, {"recordId", "p10001"}, {"pinned", true}})["err"],
            "数据格式错误：每类内容最多置顶 10000 条");
}

// A reorder may name only some of the pins. Those swap places among the slots they already hold,
// and the pins not named stay where they are.
TEST(PinCommands, ReorderCases) {
  struct Case {
    const char* what;
    std::vector<std::string> order;
    Pins after;  // empty: refused with `err`
    std::string err;
  };
  // In "move to front", c and a hold the first and third slots of a, b, c, d. Filling these in the
  // requested order gives c, b, a, d. The positions 5 to 2 are reused and not counted again from
  // 0. An empty request is accepted and changes nothing, while one unpinned or unknown id refuses
  // the whole request.
  const Case cases[] = {
      {"all, reversed", {"d", "c", "b", "a"}, {{"d", 5}, {"c", 4}, {"b", 3}, {"a", 2}}, ""},
      {"move to front", {"c", "a"}, {{"c", 5}, {"b", 4}, {"a", 3}, {"d", 2}}, ""},
      {"move to end", {"b", "c", "d", "a"}, {{"b", 5}, {"c", 4}, {"d", 3}, {"a", 2}}, ""},
      {"nothing named", {}, {{"a", 5}, {"b", 4}, {"c", 3}, {"d", 2}}, ""},
      {"past the end: not pinned", {"a", "e"}, {}, "数据格式错误：置顶内容已变化，请刷新后重试"},
      {"unknown id", {"zz"}, {}, "数据格式错误：置顶内容已变化，请刷新后重试"},
      {"duplicate ids", {"a", "a"}, {}, "数据格式错误：置顶排序包含重复项或超过数量上限"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own store, so an accepted order cannot become the starting point of the
    // next case.
    TempDir home;
    SeedStore seed(home.path());
    for (const char* id : {"a", "b", "c", "d", "e"}) seed.path(id, 1000, std::string("/home/u/") + id);
    // Positions run from 5 down to 2, with e left unpinned. As the lowest is not 0, a reorder that
    // renumbered the list would be noticed.
    int position = 5;
    for (const char* id : {"a", "b", "c", "d"}) seed.pin("path_reference_pins", "path_references", "path_ref_pk", id, position--);
    IpcSession ipc(home.path());
    Json reply = ipc.call("reorder_record_pins", {{"kind", "path_ref"}, {"scope", "history"}, {"recordIds", c.order}});
    if (c.after.empty()) {
      EXPECT_EQ(reply["err"], c.err);
      // A refusal must not leave a partly applied order behind.
      EXPECT_EQ(pins(ipc.call("query_record_pins", {{"kind", "path_ref"}})["ok"]),
                (Pins{{"a", 5}, {"b", 4}, {"c", 3}, {"d", 2}}));
    } else {
      EXPECT_EQ(pins(reply["ok"]), c.after);
    }
  }
}

TEST(PinCommands, PinnedRecordsComeFirstAndFavoritesAreMarkedOnce) {
  TempDir home;
  SeedStore seed(home.path());
  // The older record gets the pin, so coming first cannot be explained by its time.
  seed.ocr("old", 100, "old screenshot", "", R"({"a":1})");
  seed.ocr("new", 200, "new screenshot");
  IpcSession ipc(home.path());
  ASSERT_TRUE(ipc.call("set_record_pin", {{"kind", "ocr"}, {"recordId", "old"}, {"pinned", true}}).contains("ok"));
  Json page = ipc.call("query_active_history", {{"pinnedFirst", true}})["ok"];
  EXPECT_EQ(page["items"][0]["id"], "old");
  EXPECT_EQ(page["items"][1]["id"], "new");

  Json set = ipc.call("set_history_favorite", {{"recordId", "old"}, {"favorite", true}})["ok"];
  ASSERT_TRUE(set["favoritedAt"].is_number_integer());
  // Kept as the reference, since the time is set during the call and cannot be known beforehand.
  const std::int64_t at = set["favoritedAt"];
  // Marked once: setting again keeps the time.
  EXPECT_EQ(ipc.call("set_history_favorite", {{"recordId", "old"}, {"favorite", true}})["ok"]["favoritedAt"], at);
  ASSERT_TRUE(ipc.call("set_record_pin", {{"kind", "ocr"}, {"scope", "favorites"}, {"recordId", "old"}, {"pinned", true}})
                  .contains("ok"));
  EXPECT_EQ(ids_of(ipc.call("query_active_history", {{"onlyFavorites", true}})["ok"]), std::vector<std::string>{"old"});
  Json cleared = ipc.call("set_history_favorite", {{"recordId", "old"}, {"favorite", false}})["ok"];
  // In this answer a cleared favorite has no favoritedAt key at all, while set_paste_favorite
  // answers with null.
  EXPECT_FALSE(cleared.contains("favoritedAt"));
  // Clearing took the favorite pin with it, and left the history pin.
  EXPECT_EQ(ipc.call("query_record_pins", {{"kind", "ocr"}, {"scope", "favorites"}})["ok"], Json::array());
  EXPECT_EQ(pins(ipc.call("query_record_pins", {{"kind", "ocr"}})["ok"]), (Pins{{"old", 0}}));
  // A blank id is refused with a message of its own, different from the one for an id that no
  // record has.
  EXPECT_EQ(ipc.call("set_history_favorite", {{"recordId", "   "}, {"favorite", true}})["err"],
            "数据格式错误：图片处理记录 id 不能为空");
  EXPECT_EQ(ipc.call("set_history_favorite", {{"recordId", "nope"}, {"favorite", true}})["err"], "未找到图片处理记录：nope");
}

}  // namespace
}  // namespace tessmark

namespace tessmark {
namespace {

// Pins made through the commands order the browse pages of every kind, and the mixed list.
TEST(PinCommands, PinsOfEveryKindLeadTheBrowsePages) {
  // The times rise from 1000 to 6000 across the kinds, so without pins the mixed list would start
  // with f2 and end with o1.
  TempDir home;
  SeedStore seed(home.path());
  seed.ocr("o1", 1000, "first");
  seed.paste("p1", 2000, "copied");
  seed.path("f1", 3000, "/home/u/doc.txt");
  seed.ocr("o2", 4000, "second");
  seed.paste("p2", 5000, "more");
  seed.path("f2", 6000, "/home/u/doc2.txt");
  IpcSession ipc(home.path());
  // Each kind has its own pin list, so all three records are the first of theirs and get position
  // 0.
  for (auto [kind, id] : {std::pair{"paste", "p1"}, {"path_ref", "f1"}, {"ocr", "o1"}})
    ASSERT_TRUE(ipc.call("set_record_pin", {{"kind", kind}, {"recordId", id}, {"pinned", true}}).contains("ok"));
  // The batch command puts p2 above p1 within the paste list, which gives it the only position
  // above 0.
  ASSERT_TRUE(ipc.call("set_record_selection_pins", {{"kind", "paste"}, {"scope", "history"}, {"recordIds", {"p2"}},
                                                     {"pinned", true}})
                  .contains("ok"));
  Json mixed = ipc.call("query_content_records", {{"query", {{"limit", 10}}}})["ok"];
  std::vector<std::string> keys;
  for (const auto& item : mixed["items"]) keys.push_back(item["key"]);
  // The higher position first, whatever the kind; equal positions by time.
  EXPECT_EQ(keys, (std::vector<std::string>{"record:paste:p2", "record:path_ref:f1", "record:paste:p1", "record:ocr:o1",
                                            "record:path_ref:f2", "record:ocr:o2"}));
  // Counts the pins of all three kinds together: p2, f1, p1 and o1.
  EXPECT_EQ(mixed["pinnedCount"], 4);
  // Within one kind the pin decides as well: p2 is ahead of p1 by position, and below f1 and o1
  // lead newer records that are not pinned.
  EXPECT_EQ(ids_of(ipc.call("query_active_paste_snippets", {{"pinnedFirst", true}})["ok"]),
            (std::vector<std::string>{"p2", "p1"}));
  EXPECT_EQ(ids_of(ipc.call("query_active_path_references", {{"pinnedFirst", true}})["ok"]),
            (std::vector<std::string>{"f1", "f2"}));
  EXPECT_EQ(ids_of(ipc.call("query_active_history", {{"pinnedFirst", true}})["ok"]),
            (std::vector<std::string>{"o1", "o2"}));
}

}  // namespace
}  // namespace tessmark
