// Selection and group pins through tessmark-ipc: positions above the highest pin, which
// records a list takes, the group's member check, the limit, and the refusals.
#include <gtest/gtest.h>

#include "testing/ipc_session.h"
#include "testing/seed_store.h"
#include "pins/pin_test_support.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

using testing::IpcSession;
using testing::Pins;
using testing::pins_of;
using testing::SeedStore;
using testing::TempDir;

// Sends pin commands through an IPC session to a store seeded in a temporary home and compares the
// JSON replies. An accepted command answers under "ok" with the pins after it, the pins before it
// and the ids it reports; a refused one answers under "err" with a text that is mostly compared in
// full. Pins are listed from the highest position down. Within a test the commands share one
// store, so each expected position depends on the calls before it, and direct SQL through the seed
// object sets up states in between.
const std::string kFavorite = R"({"favoriteAtMs":5})";

// Returns the whole reply, so the caller chooses "ok" or "err" and the same helper serves accepted
// and refused calls.
Json selection(IpcSession& ipc, const std::string& kind, const std::string& scope, const std::vector<std::string>& ids,
               bool pinned) {
  return ipc.call("set_record_selection_pins",
                  {{"kind", kind}, {"scope", scope}, {"recordIds", ids}, {"pinned", pinned}});
}

TEST(BatchPins, SelectionPinsStackAboveTheHighestPosition) {
  TempDir home;
  SeedStore seed(home.path());
  for (const char* id : {"a", "b", "c", "x", "y"}) seed.paste(id, 1000, id);
  seed.paste("old", 10, "archived", "2020-01");
  IpcSession ipc(home.path());
  // Positions are handed out in the order of the ids, starting at 0 on an empty list: a gets 0, b
  // gets 1 and c gets 2. The last id given therefore ends up on top.
  Json first = selection(ipc, "paste", "history", {"a", "b", "c"}, true)["ok"];
  EXPECT_EQ(pins_of(first["pins"]), (Pins{{"c", 2}, {"b", 1}, {"a", 0}}));
  EXPECT_EQ(first["previousPins"], Json::array());
  EXPECT_EQ(first["recordIds"], Json({"a", "b", "c"}));
  // Already pinned records keep their place and are not reported; archived ones are taken.
  Json second = selection(ipc, "paste", "history", {"x", "b", "old"}, true)["ok"];
  EXPECT_EQ(pins_of(second["pins"]), (Pins{{"old", 4}, {"x", 3}, {"c", 2}, {"b", 1}, {"a", 0}}));
  EXPECT_EQ(second["recordIds"], Json({"x", "old"}));
  // Positions continue from the highest position, not from the count.
  seed.exec("UPDATE paste_pins SET position = 40 WHERE item_pk = (SELECT item_pk FROM paste_items WHERE id = 'old')");
  // Five records are pinned at this point, so counting them would give y position 5. The highest
  // position is 40, which makes it 41.
  EXPECT_EQ(pins_of(selection(ipc, "paste", "history", {"y"}, true)["ok"]["pins"])[0], (std::pair<std::string, std::int64_t>{"y", 41}));

  // The archive list takes archived records only; unpinning there leaves the others' positions.
  Json archive = selection(ipc, "paste", "archive", {"a", "old"}, true)["ok"];
  EXPECT_EQ(archive["recordIds"], Json({"old"}));
  Json unpinned = selection(ipc, "paste", "archive", {"old", "a"}, false)["ok"];
  EXPECT_EQ(unpinned["recordIds"], Json({"old"}));
  EXPECT_EQ(unpinned["pins"], Json::array());
  // Unpinning a record that has no pin is accepted. It reports no ids and leaves the pins as they
  // were.
  Json none = selection(ipc, "paste", "archive", {"old"}, false)["ok"];
  EXPECT_EQ(none["recordIds"], Json::array());
  EXPECT_EQ(none["pins"], none["previousPins"]);
}

TEST(BatchPins, SelectionRefusals) {
  TempDir home;
  SeedStore seed(home.path());
  for (const char* id : {"a", "b"}) seed.ocr(id, 1000, id);
  seed.ocr("fav", 1000, "favorite", "", kFavorite);
  seed.ocr("gone", 1000, "in the bin");
  seed.exec("UPDATE ocr_records SET deleted_at_ms = 1 WHERE id = 'gone'");
  IpcSession ipc(home.path());
  struct Case {
    const char* what;
    std::string kind, scope;
    std::vector<std::string> ids;
    bool pinned;
    std::string err;
  };
  // The second case has an unknown kind and no ids, yet gets the history message, so that check
  // comes before the other two. "History" is refused because the scope is compared with its letter
  // case. One unknown id fails the whole selection, even next to a valid one.
  const Case cases[] = {
      {"history unpin", "ocr", "history", {"a"}, false, "历史取消置顶须同时应用保留规则"},
      {"history unpin before any check", "nope", "history", {}, false, "历史取消置顶须同时应用保留规则"},
      {"unknown scope", "ocr", "History", {"a"}, true, "数据格式错误：未知的置顶类型或范围"},
      {"empty selection", "ocr", "history", {}, true, "数据格式错误：content_selection_invalid"},
      {"an id twice", "ocr", "history", {"a", "b", "a"}, true, "数据格式错误：content_selection_invalid"},
      {"no such record", "ocr", "history", {"a", "zz"}, true, "SQLite 错误：Query returned no rows"},
      {"record in the bin", "ocr", "archive", {"gone"}, false, "SQLite 错误：Query returned no rows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(selection(ipc, c.kind, c.scope, c.ids, c.pinned)["err"], c.err);
  }
  // The record a exists and stood before "zz" in a refused selection, so an empty list here shows
  // that no pin from it was kept.
  EXPECT_EQ(ipc.call("query_record_pins", {{"kind", "ocr"}})["ok"], Json::array());
  // Ids differing in letter case are different ids; non-favorites stay out of favorites.
  Json favorites = selection(ipc, "ocr", "favorites", {"a", "fav"}, true)["ok"];
  EXPECT_EQ(favorites["recordIds"], Json({"fav"}));
  EXPECT_EQ(pins_of(favorites["pins"]), (Pins{{"fav", 0}}));
}

TEST(BatchPins, TheLimitCountsOnlyNewPinsAndPositionsStayInRange) {
  TempDir home;
  SeedStore seed(home.path());
  // The recursive query makes 10001 records, one more than may be pinned, and the next statement
  // pins the first 9998 of them directly.
  seed.exec("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM s WHERE i<10001) INSERT INTO paste_items(id, kind, "
            "text_content, asset_file_pk, filename, modified_at_ms) SELECT 'p' || i, 'text', 't', 1, 'p.txt', i FROM s");
  seed.exec("INSERT INTO paste_pins(item_pk, position, pinned_at_ms) SELECT item_pk, item_pk, 1 FROM paste_items "
            "WHERE item_pk <= 9998");
  IpcSession ipc(home.path());
  // Three new pins would make 10001, so none is taken. In the next call p1 is already pinned and
  // does not count, and 9998 plus 2 reaches exactly 10000, which is allowed.
  EXPECT_EQ(selection(ipc, "paste", "history", {"p9999", "p10000", "p10001"}, true)["err"],
            "数据格式错误：每类内容最多置顶 10000 条");
  Json two = selection(ipc, "paste", "history", {"p1", "p9999", "p10000"}, true)["ok"];
  EXPECT_EQ(two["recordIds"], Json({"p9999", "p10000"}));
  EXPECT_EQ(two["pins"].size(), 10000u);

  seed.exec("DELETE FROM paste_pins WHERE item_pk > 2");
  // With p1 at 1000000, the next position up would be 1000001. The selection must answer that with
  // an error.
  seed.exec("UPDATE paste_pins SET position = 1000000 WHERE item_pk = 1");
  const Json refused = selection(ipc, "paste", "history", {"p5"}, true);
  ASSERT_TRUE(refused.contains("err"));
  // rfind from position 0 can match only at the very start, so this tests the prefix and leaves
  // the rest of the SQLite message open.
  EXPECT_EQ(refused["err"].get<std::string>().rfind("SQLite 错误：", 0), 0u) << refused;
  // A single pin compacts the list and makes room again.
  EXPECT_EQ(pins_of(ipc.call("set_record_pin", {{"kind", "paste"}, {"recordId", "p5"}, {"pinned", true}})["ok"]),
            (Pins{{"p5", 2}, {"p1", 1}, {"p2", 0}}));
}

TEST(BatchPins, GroupPinsTheMembersOfItsKindWhileTheyAreAsExpected) {
  TempDir home;
  SeedStore seed(home.path());
  for (const char* id : {"a", "b", "c", "d"}) seed.path(id, 1000, std::string("/home/u/") + id);
  seed.exec("UPDATE path_references SET unknown_json = '" + kFavorite + "' WHERE id IN ('a', 'c')");
  seed.paste("p", 1000, "a paste member");
  // The paste item sits between the file references, so the members of one kind have to be picked
  // out of a mixed group with their order kept: a, b, c.
  seed.group("g1", "Trip", 5, {{"path_ref", "a"}, {"paste", "p"}, {"path_ref", "b"}, {"path_ref", "c"}});
  seed.pin("path_reference_pins", "path_references", "path_ref_pk", "b", 5);
  IpcSession ipc(home.path());
  auto group_pin = [&](const std::string& scope, const std::vector<std::string>& expected, bool pinned) {
    return ipc.call("set_record_group_pin", {{"kind", "path_ref"},
                                             {"scope", scope},
                                             {"groupId", "g1"},
                                             {"expectedRecordIds", expected},
                                             {"pinned", pinned}});
  };
  // b keeps position 5, and the others continue above it in group order, a at 6 and c at 7. Unlike
  // a selection, a group also reports the member that was already pinned.
  Json pinned = group_pin("history", {"a", "b", "c"}, true)["ok"];
  EXPECT_EQ(pins_of(pinned["pins"]), (Pins{{"c", 7}, {"a", 6}, {"b", 5}}));
  EXPECT_EQ(pinned["recordIds"], Json({"a", "b", "c"}));
  EXPECT_EQ(pins_of(pinned["previousPins"]), (Pins{{"b", 5}}));

  struct Case {
    const char* what;
    std::string group;
    std::vector<std::string> expected;
    std::string err;
  };
  // The expected ids must equal the group's members of that kind in order as well as content. The
  // same three ids with a and b swapped are refused just like a missing or an extra one.
  const Case cases[] = {
      {"other order", "g1", {"b", "a", "c"}, "数据格式错误：image_group_members_changed"},
      {"a member missing", "g1", {"a", "b"}, "数据格式错误：image_group_members_changed"},
      {"one too many", "g1", {"a", "b", "c", "d"}, "数据格式错误：image_group_members_changed"},
      {"no such group", "g2", {"a"}, "数据格式错误：image_group_not_found"},
      {"empty", "g1", {}, "数据格式错误：content_selection_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ipc.call("set_record_group_pin", {{"kind", "path_ref"},
                                                {"scope", "archive"},
                                                {"groupId", c.group},
                                                {"expectedRecordIds", c.expected},
                                                {"pinned", true}})["err"],
              c.err);
  }
  EXPECT_EQ(ipc.call("set_record_group_pin", {{"kind", "path_ref"}, {"groupId", "g1"}, {"expectedRecordIds", {"a"}},
                                              {"pinned", true}})["err"],
            "command set_record_group_pin missing required key scope");
  // Favorites take the favorite members only; the archive list every member.
  Json favorites = group_pin("favorites", {"a", "b", "c"}, true)["ok"];
  EXPECT_EQ(favorites["recordIds"], Json({"a", "c"}));
  EXPECT_EQ(pins_of(favorites["pins"]), (Pins{{"c", 1}, {"a", 0}}));
  EXPECT_EQ(group_pin("archive", {"a", "b", "c"}, true)["ok"]["recordIds"], Json({"a", "b", "c"}));
  // Unpinning a group from history is plain; every member is reported.
  Json unpinned = group_pin("history", {"a", "b", "c"}, false)["ok"];
  EXPECT_EQ(unpinned["pins"], Json::array());
  EXPECT_EQ(unpinned["recordIds"], Json({"a", "b", "c"}));
  // Repeating the call when nothing is pinned any more still succeeds and reports the same
  // members.
  EXPECT_EQ(group_pin("history", {"a", "b", "c"}, false)["ok"]["recordIds"], Json({"a", "b", "c"}));
  // The paste member is pinned through its own kind.
  EXPECT_EQ(ipc.call("set_record_group_pin", {{"kind", "paste"},
                                              {"scope", "history"},
                                              {"groupId", "g1"},
                                              {"expectedRecordIds", {"p"}},
                                              {"pinned", true}})["ok"]["recordIds"],
            Json({"p"}));
  // A member that went away fails the whole group.
  seed.exec("DELETE FROM path_references WHERE id = 'c'");
  EXPECT_EQ(group_pin("archive", {"a", "b", "c"}, false)["err"], "数据格式错误：image_group_members_changed");
}

}  // namespace
}  // namespace tessmark
