// Favorites through tessmark-ipc: the paste favorite mark, the pinned favorite OCR records and
// their order, and the three favorite pages with their cursors.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "testing/ipc_session.h"
#include "testing/seed_store.h"
#include "pins/pin_test_support.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

using testing::ids_of;
using testing::IpcSession;
using testing::SeedStore;
using testing::TempDir;
using Ids = std::vector<std::string>;

// Builds the unknown_json of a favorite, with the time as a plain number: fav(50) gives
// {"favoriteAtMs":50}. A quoted time would not do, as the record "text" in the paging test shows.
std::string fav(std::int64_t at) { return R"({"favoriteAtMs":)" + std::to_string(at) + "}"; }

// Reads the stored column through a separate read-only connection, so a test compares what reached
// the database and not what a command answered. The table name is joined into the SQL because
// SQLite cannot bind identifiers; the id is bound. If no row has the id, the result is an empty
// string.
std::string stored_json(const SeedStore& seed, const std::string& table, const std::string& id) {
  sqlite3* db = nullptr;
  sqlite3_open_v2((seed.data_dir() + "/pix_hub.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  std::string out;
  sqlite3_prepare_v2(db, ("SELECT unknown_json FROM " + table + " WHERE id = ?1").c_str(), -1, &st, nullptr);
  sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
  // SQLite owns the returned text only until the statement is stepped or finalized, so it is
  // copied into out before the cleanup below.
  if (sqlite3_step(st) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  // The statement has to go first: sqlite3_close refuses to close a connection that still has an
  // unfinalized statement.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// Every page of a list, following nextCursor.
Ids walk(IpcSession& ipc, const std::string& cmd, Json args) {
  // args came in by value, so the cursors written below never reach the caller's object.
  Ids out;
  for (;;) {
    Json page = ipc.call(cmd, args);
    EXPECT_TRUE(page.contains("ok")) << page;
    for (auto& id : ids_of(page["ok"])) out.push_back(id);
    // The list ends at the first page whose nextCursor is not a string. An empty list therefore
    // takes one call and returns no ids.
    if (!page["ok"]["nextCursor"].is_string()) return out;
    // Only the cursor changes between calls. Limit, search and tags must stay the same, because a
    // cursor is refused by a query other than its own.
    args["cursor"] = page["ok"]["nextCursor"];
  }
}

// Follows the mark through its life: set once, kept on a repeated call, cleared together with the
// favorites pin, refused for bad records, and held back by a pending AI change.
TEST(Favorites, PasteFavoritesAreMarkedOnceAndClearedWithTheirPin) {
  TempDir home;
  SeedStore seed(home.path());
  seed.paste("a", 1000, "text", "", R"({"a":1})");
  // The month makes this record an archived one, and favoriteAtMs stands first among three keys so
  // that the text left after clearing shows how the key is removed.
  seed.paste("b", 1000, "text", "2020-01", R"({"favoriteAtMs":5,"a":1,"b":2})");
  // Valid JSON but not an object, so there is nowhere to put a favoriteAtMs key.
  seed.paste("bad", 1000, "text", "", "[]");
  IpcSession ipc(home.path());
  Json set = ipc.call("set_paste_favorite", {{"recordId", "a"}, {"favorite", true}})["ok"];
  ASSERT_TRUE(set["favoritedAt"].is_number_integer()) << set;
  // The time is chosen on the other side of the call, so the answered value becomes the reference
  // for the stored text and for the repeated call below.
  const std::int64_t at = set["favoritedAt"];
  EXPECT_EQ(stored_json(seed, "paste_items", "a"), R"({"a":1,"favoriteAtMs":)" + std::to_string(at) + "}");
  // Setting a mark that exists answers the first time again. A new time here would move the record
  // to the front of the favorite pages.
  EXPECT_EQ(ipc.call("set_paste_favorite", {{"recordId", "a"}, {"favorite", true}})["ok"]["favoritedAt"], at);
  // An archived favorite: pinned in favorites, then cleared with its pin; archive untouched.
  ASSERT_TRUE(ipc.call("set_record_pin", {{"kind", "paste"}, {"scope", "favorites"}, {"recordId", "b"}, {"pinned", true}})
                  .contains("ok"));
  // Without a scope this pins b in the history list as well. Clearing the favorite must drop the
  // favorites pin and leave this one, which the two pin queries below tell apart.
  ASSERT_TRUE(ipc.call("set_record_pin", {{"kind", "paste"}, {"recordId", "b"}, {"pinned", true}}).contains("ok"));
  Json cleared = ipc.call("set_paste_favorite", {{"recordId", "b"}, {"favorite", false}})["ok"];
  EXPECT_EQ(cleared["favoritedAt"], nullptr);
  // Removing the first key moves the last one into its place: favoriteAtMs, a, b becomes b, a. The
  // comparison is on text, so a removal that kept the order would fail here.
  EXPECT_EQ(stored_json(seed, "paste_items", "b"), R"({"b":2,"a":1})");
  EXPECT_EQ(ipc.call("query_record_pins", {{"kind", "paste"}, {"scope", "favorites"}})["ok"], Json::array());
  EXPECT_EQ(ipc.call("query_record_pins", {{"kind", "paste"}})["ok"].size(), 1u);
  // The message ends with the requested id, which is empty here, so nothing follows the colon.
  EXPECT_EQ(ipc.call("set_paste_favorite", {{"recordId", ""}, {"favorite", true}})["err"], "未找到粘贴内容记录：");
  EXPECT_EQ(ipc.call("set_paste_favorite", {{"recordId", "bad"}, {"favorite", true}})["err"],
            "数据格式错误：粘贴内容记录 bad 的 unknown_json 必须是对象");
  EXPECT_EQ(stored_json(seed, "paste_items", "bad"), "[]");

  // A pending AI change of the favorite: refused unless the user approved it.
  seed.paste("ai", 1000, "text");
  // The pending change needs an operation to belong to. The row in ai_changes then names record
  // "ai" and its favorite field, which is the same value the next command tries to set.
  seed.exec("INSERT INTO ai_operations(id, task_id, task_name, tool, fingerprint, created_at_ms, state) VALUES "
            "('op1', 't', 'task', 'edit', 'f', 1, 'completed')");
  seed.exec("INSERT INTO ai_changes(id, operation_id, kind, record_id, field, field_key, before_json, after_json, status, "
            "undo_retained, sequence) VALUES ('c1', 'op1', 'paste', 'ai', 'favorite', 'favorite', 'null', '1', 'pending', "
            "1, 1)");
  // The refusal arrives as a SQLite error, and the record must still hold its untouched "{}"
  // afterwards.
  EXPECT_EQ(ipc.call("set_paste_favorite", {{"recordId", "ai"}, {"favorite", true}})["err"], "SQLite 错误：AI_REVIEW_REQUIRED");
  EXPECT_EQ(stored_json(seed, "paste_items", "ai"), "{}");
  // Naming the pending change c1 in aiReview counts as the approval, and the same request now goes
  // through.
  EXPECT_TRUE(ipc.call("set_paste_favorite", {{"recordId", "ai"}, {"favorite", true}, {"aiReview", {{"changeIds", {"c1"}}}}})
                  ["ok"]["favoritedAt"]
                      .is_number_integer());
  // An aiReview object without changeIds is an error, even though the record is already a favorite
  // by now and the call would change nothing.
  EXPECT_TRUE(ipc.call("set_paste_favorite", {{"recordId", "ai"}, {"favorite", true}, {"aiReview", {{"other", 1}}}})
                  .contains("err"));
}

// Pins of favorites form a list of their own that the user orders. The test builds it, hides one
// record by soft deletion, tries complete and broken reorders, and checks that pinned favorites
// and the paged list exclude each other.
TEST(Favorites, PinnedFavoriteHistoryKeepsTheUsersOrder) {
  TempDir home;
  SeedStore seed(home.path());
  // All four share the favorite time 50, so the order seen later comes from the pins and not from
  // the time.
  for (const char* id : {"A", "B", "C", "gone"}) seed.ocr(id, 1000, id, "", fav(50));
  seed.ocr("plain", 1000, "not a favorite");
  // Gives A one version, so the answer can be checked for carrying versions along with the record.
  seed.exec("INSERT INTO ocr_versions(id, record_pk, ordinal, result, timestamp_ms) SELECT 'v1', record_pk, 0, 'first', "
            "1 FROM ocr_records WHERE id = 'A'");
  IpcSession ipc(home.path());
  EXPECT_EQ(ipc.call("query_pinned_favorite_history")["ok"], Json::array());
  EXPECT_EQ(ipc.call("set_history_favorite_pin", {{"recordId", "plain"}, {"pinned", true}})["err"],
            "数据格式错误：只有收藏记录可以在收藏页置顶");
  Json list;
  // Each new pin goes on top: pinning B, A, C, gone in turn yields gone, C, A, B. With "gone"
  // hidden below, C, A, B remains.
  for (const char* id : {"B", "A", "C", "gone"})
    list = ipc.call("set_history_favorite_pin", {{"recordId", id}, {"pinned", true}})["ok"];
  seed.exec("UPDATE ocr_records SET deleted_at_ms = 1 WHERE id = 'gone'");
  list = ipc.call("query_pinned_favorite_history")["ok"];
  // This command answers with a bare array, while ids_of reads an "items" member, so the list is
  // wrapped first.
  EXPECT_EQ(ids_of(Json{{"items", list}}), (Ids{"C", "A", "B"}));
  EXPECT_EQ(list[1]["versions"].size(), 1u);

  struct Case {
    const char* what;
    Ids order;
    std::string err;  // empty: accepted and answered in this order
  };
  // The cases run in sequence on one store. The ids must be exactly the visible pins, so a subset
  // is refused here although reorder_record_pins accepts one. The order of checks shows too: A, A,
  // "" reports the blank id and not the duplicate, and B, B, A reports the duplicate and not the
  // changed set.
  const Case cases[] = {
      {"current order", {"C", "A", "B"}, ""},
      {"new order", {"B", "C", "A"}, ""},
      {"a subset", {"B", "C"}, "数据格式错误：置顶收藏集合已变化，请刷新后重试"},
      {"the soft-deleted one", {"B", "C", "A", "gone"}, "数据格式错误：置顶收藏集合已变化，请刷新后重试"},
      {"an untrimmed id", {"B", "C", " A"}, "数据格式错误：置顶收藏集合已变化，请刷新后重试"},
      {"a blank id", {"B", "C", " "}, "数据格式错误：置顶收藏 id 不能为空"},
      {"an id twice", {"B", "B", "A"}, "数据格式错误：置顶收藏排序不能包含重复记录"},
      {"blank and repeated", {"A", "A", ""}, "数据格式错误：置顶收藏 id 不能为空"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json reply = ipc.call("reorder_favorite_history_pins", {{"recordIds", c.order}});
    // An accepted order is answered with the records in that order; a refused one is known by its
    // message alone.
    if (c.err.empty())
      EXPECT_EQ(ids_of(Json{{"items", reply["ok"]}}), c.order);
    else
      EXPECT_EQ(reply["err"], c.err);
  }
  // The list consists of 10001 equal ids, yet the answer names the limit, so the size is checked
  // before duplicates.
  EXPECT_EQ(ipc.call("reorder_favorite_history_pins", {{"recordIds", Ids(10001, "x")}})["err"],
            "数据格式错误：置顶收藏不能超过 10000 条");
  // The soft-deleted record's pin kept its position through the reorders.
  EXPECT_EQ(ipc.call("query_record_pins", {{"kind", "ocr"}, {"scope", "favorites"}})["ok"].size(), 3u);
  // A pinned favorite leaves the paged favorite list; unpinned, it is back.
  EXPECT_EQ(ids_of(ipc.call("query_favorite_history")["ok"]), Ids{});
  // What remains is C, A from the accepted order B, C, A, so the refused reorders after it changed
  // nothing.
  EXPECT_EQ(ids_of(Json{{"items", ipc.call("set_history_favorite_pin", {{"recordId", "B"}, {"pinned", false}})["ok"]}}),
            (Ids{"C", "A"}));
  EXPECT_EQ(ids_of(ipc.call("query_favorite_history")["ok"]), Ids{"B"});
}

// Covers the order, the numbering, the cursors and the filters of the paged list, then checks that
// the numbers follow later writes.
TEST(Favorites, FavoriteHistoryPagesNewestFavoriteFirst) {
  TempDir home;
  SeedStore seed(home.path());
  // f5 and f4 share a favorite time; f4 has the higher key, so it comes first.
  seed.ocr("f1", 9000, "alpha beta", "", fav(100));
  seed.ocr("f2", 8000, "gamma", "2020-01", fav(200));
  seed.ocr("f3", 7000, "Delta river", "", fav(300));
  seed.ocr("f5", 6000, "epsilon", "", fav(400));
  seed.ocr("f4", 5000, "zeta", "", fav(400));
  seed.ocr("pinned", 1000, "pinned", "", fav(500));
  seed.ocr("deleted", 1000, "deleted", "", fav(600));
  seed.exec("UPDATE ocr_records SET deleted_at_ms = 1 WHERE id = 'deleted'");
  // Neither a time of 0 nor a time stored as a string makes a favorite. Of the nine seeded
  // records, pinned, deleted, zero and text stay out, which leaves the total of 5.
  seed.ocr("zero", 1000, "zero", "", fav(0));
  seed.ocr("text", 1000, "text", "", R"({"favoriteAtMs":"700"})");
  seed.pin("favorite_pins", "ocr_records", "record_pk", "pinned", 0);
  seed.note("ocr", "f1", "remember the RIVER trip");
  seed.tag("t1", "ocr_record_tags", "ocr_records", "record_pk", "f1");
  // Together with f1 above, all five listed favorites carry t1, so filtering by that tag must not
  // change the result.
  for (const char* id : {"f2", "f3", "f4", "f5"}) seed.tag("t1", "ocr_record_tags", "ocr_records", "record_pk", id);
  IpcSession ipc(home.path());
  Json first = ipc.call("query_favorite_history", {{"limit", 2}})["ok"];
  EXPECT_EQ(ids_of(first), (Ids{"f4", "f5"}));
  // The total counts the whole list, not the two records of this page.
  EXPECT_EQ(first["total"], 5);
  // Numbers count up from the oldest favorite, so f1 would be 1 and f4 is 5. Only the records on
  // the page are included.
  EXPECT_EQ(first["displayIndices"], (Json{{"f4", 5}, {"f5", 4}}));
  EXPECT_EQ(walk(ipc, "query_favorite_history", {{"limit", 2}}), (Ids{"f4", "f5", "f3", "f2", "f1"}));
  // The limit equals the length of the list: a full page must neither lose a record nor lead to a
  // repeated one.
  EXPECT_EQ(walk(ipc, "query_favorite_history", {{"limit", 5}}).size(), 5u);
  // The tag route gives the same page for the same data.
  Json tagged = ipc.call("query_favorite_history", {{"limit", 2}, {"tagIds", {"t1"}}})["ok"];
  EXPECT_EQ(ids_of(tagged), ids_of(first));
  EXPECT_EQ(tagged["total"], first["total"]);
  EXPECT_EQ(tagged["displayIndices"], first["displayIndices"]);
  EXPECT_EQ(walk(ipc, "query_favorite_history", {{"limit", 2}, {"tagIds", {"t1"}}}), (Ids{"f4", "f5", "f3", "f2", "f1"}));
  // A cursor belongs to its own query.
  EXPECT_TRUE(ipc.call("query_favorite_history", {{"cursor", first["nextCursor"]}, {"search", "a"}}).contains("err"));

  struct Case {
    const char* what;
    Json args;
    Ids ids;
  };
  // The range keeps f2 at 200 and f3 at 300, both ends included. "ET" finds zeta and beta whatever
  // the case, and "river" finds f3 by its text and f1 only by its note. A tag and a search must
  // both match.
  const Case cases[] = {
      {"range of favorite times, inclusive", {{"startTimestamp", 200}, {"endTimestamp", 300}}, {"f3", "f2"}},
      {"two characters in the text", {{"search", "ET"}}, {"f4", "f1"}},
      {"three characters in the text or a note", {{"search", "river"}}, {"f3", "f1"}},
      {"no match in the id", {{"search", "f3"}}, {}},
      {"blank search", {{"search", "   "}}, {"f4", "f5", "f3", "f2", "f1"}},
      {"tag filter", {{"tagIds", {"t1"}}, {"search", "alpha"}}, {"f1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ids_of(ipc.call("query_favorite_history", c.args)["ok"]), c.ids);
  }
  Json noted = ipc.call("query_favorite_history", {{"search", "river"}})["ok"];
  // f1 comes second and was found through its note, so it carries the excerpt. f3 matched by its
  // own text and has none.
  EXPECT_EQ(noted["items"][1]["searchNoteExcerpt"], "remember the RIVER trip");
  EXPECT_FALSE(noted["items"][0].contains("searchNoteExcerpt") && noted["items"][0]["searchNoteExcerpt"].is_string());
  Json empty = ipc.call("query_favorite_history", {{"search", "nothing at all"}})["ok"];
  // The whole answer is compared, so an empty result must also come without displayIndices.
  EXPECT_EQ(empty, (Json{{"items", Json::array()}, {"nextCursor", nullptr}, {"total", 0}}));
  EXPECT_EQ(ipc.call("query_favorite_history", {{"limit", -1}})["err"].get<std::string>().find("limit") != std::string::npos,
            true);

  // The numbering follows every write of the app, also right after the same list was read.
  EXPECT_EQ(ipc.call("query_favorite_history")["ok"]["displayIndices"]["f4"], 5);
  ASSERT_TRUE(ipc.call("set_history_favorite", {{"recordId", "f3"}, {"favorite", false}}).contains("ok"));
  Json unmarked = ipc.call("query_favorite_history")["ok"];
  EXPECT_EQ(ids_of(unmarked), (Ids{"f4", "f5", "f2", "f1"}));
  // With f3 gone the numbers close up: f4 drops from 5 to 4 and f5 from 4 to 3, while the older f1
  // and f2 keep theirs.
  EXPECT_EQ(unmarked["displayIndices"], (Json{{"f1", 1}, {"f2", 2}, {"f4", 4}, {"f5", 3}}));
  ASSERT_TRUE(ipc.call("set_history_favorite_pin", {{"recordId", "f5"}, {"pinned", true}}).contains("ok"));
  // Pinning f5 takes it out of the numbering as well, so f4 moves down to 3.
  EXPECT_EQ(ipc.call("query_favorite_history")["ok"]["displayIndices"], (Json{{"f1", 1}, {"f2", 2}, {"f4", 3}}));
}

TEST(Favorites, FavoritesOfOneGroupShareOneDisplayIndex) {
  TempDir home;
  SeedStore seed(home.path());
  seed.ocr("f1", 9000, "alpha", "", fav(100));
  seed.ocr("f2", 8000, "gamma", "", fav(200));
  seed.ocr("f3", 7000, "delta", "", fav(300));
  seed.ocr("f4", 5000, "zeta", "", fav(400));
  // f1 and f2 become one group. They stay two entries in the list but count once, so four records
  // use only the numbers 1 to 3.
  seed.group("g", "pair", std::nullopt, {{"ocr", "f1"}, {"ocr", "f2"}});
  IpcSession ipc(home.path());
  Json grouped = ipc.call("query_favorite_history")["ok"];
  EXPECT_EQ(ids_of(grouped), (Ids{"f4", "f3", "f2", "f1"}));
  EXPECT_EQ(grouped["displayIndices"], (Json{{"f1", 1}, {"f2", 1}, {"f3", 2}, {"f4", 3}}));
}

TEST(Favorites, FavoritePastePagesPlainAndPinnedFirst) {
  TempDir home;
  SeedStore seed(home.path());
  seed.paste("A", 1000, "first", "", fav(100));
  seed.paste("B", 1000, "second", "2020-01", fav(200));
  seed.paste("C", 1000, "third snippet", "", fav(300));
  seed.paste("plain", 1000, "not a favorite");
  seed.note("paste", "A", "note about snippet");
  IpcSession ipc(home.path());
  // With nothing pinned yet, pinnedFirst gives plain favorite-time order, numbered from the
  // oldest.
  Json unpinned = ipc.call("query_favorite_paste_snippets", {{"pinnedFirst", true}})["ok"];
  EXPECT_EQ(ids_of(unpinned), (Ids{"C", "B", "A"}));
  EXPECT_EQ(unpinned["displayIndices"], (Json{{"A", 1}, {"B", 2}, {"C", 3}}));
  for (const char* id : {"B", "A"})
    ASSERT_TRUE(ipc.call("set_record_pin", {{"kind", "paste"}, {"scope", "favorites"}, {"recordId", id}, {"pinned", true}})
                    .contains("ok"));
  Json pinned = ipc.call("query_favorite_paste_snippets", {{"pinnedFirst", true}})["ok"];
  // A was pinned last and leads, although it is the oldest favorite. Unlike the history list, this
  // one keeps pinned records in its pages.
  EXPECT_EQ(ids_of(pinned), (Ids{"A", "B", "C"}));
  // Pinned and unpinned records are numbered apart, each from the bottom: B is 1 and A is 2 among
  // the pins, and C starts again at 1.
  EXPECT_EQ(pinned["displayIndices"], (Json{{"A", 2}, {"B", 1}, {"C", 1}}));
  // One record per page makes the cursor cross from the pinned part into the rest without a gap or
  // a repeat.
  EXPECT_EQ(walk(ipc, "query_favorite_paste_snippets", {{"pinnedFirst", true}, {"limit", 1}}), (Ids{"A", "B", "C"}));
  // Plain mode: favorite time only, no display indices; the archived favorite is listed.
  Json plain = ipc.call("query_favorite_paste_snippets", {{"limit", 2}, {"includeArchived", false}})["ok"];
  EXPECT_EQ(ids_of(plain), (Ids{"C", "B"}));
  EXPECT_FALSE(plain.contains("displayIndices"));
  EXPECT_EQ(plain["total"], 3);
  EXPECT_EQ(walk(ipc, "query_favorite_paste_snippets", {{"limit", 2}}), (Ids{"C", "B", "A"}));
  // A cursor of one mode is refused by the other.
  EXPECT_TRUE(ipc.call("query_favorite_paste_snippets", {{"pinnedFirst", true}, {"cursor", plain["nextCursor"]}})
                  .contains("err"));
  Json searched = ipc.call("query_favorite_paste_snippets", {{"search", "snippet"}})["ok"];
  EXPECT_EQ(ids_of(searched), (Ids{"C", "A"}));
  EXPECT_EQ(searched["items"][1]["searchNoteExcerpt"], "note about snippet");
  // Unfavoured, the pinned item leaves both modes.
  ASSERT_TRUE(ipc.call("set_paste_favorite", {{"recordId", "A"}, {"favorite", false}}).contains("ok"));
  // Clearing the favorite of A removed its favorites pin too. B is still pinned and so stays ahead
  // of C, the newer favorite.
  EXPECT_EQ(ids_of(ipc.call("query_favorite_paste_snippets", {{"pinnedFirst", true}})["ok"]), (Ids{"B", "C"}));
  // No path reference was seeded, so the walk must end after a single empty page.
  EXPECT_EQ(walk(ipc, "query_favorite_path_references", {{"limit", 1}}), Ids{});
}

TEST(Favorites, FavoritePathReferencesPageWithCursors) {
  TempDir home;
  SeedStore seed(home.path());
  // The favorite times are 100, 200 and 300, which makes r3 the newest.
  for (int i = 1; i <= 3; ++i)
    seed.path("r" + std::to_string(i), 1000, "/home/u/r" + std::to_string(i), "", fav(100 * i));
  seed.path("other", 1000, "/home/u/other");
  IpcSession ipc(home.path());
  EXPECT_EQ(walk(ipc, "query_favorite_path_references", {{"limit", 1}}), (Ids{"r3", "r2", "r1"}));
  ASSERT_TRUE(ipc.call("set_record_pin", {{"kind", "path_ref"}, {"scope", "favorites"}, {"recordId", "r1"}, {"pinned", true}})
                  .contains("ok"));
  // The pinned r1 leads although it is the oldest favorite. The first page mixes the pinned r1
  // with the unpinned r3, and its cursor has to continue at r2.
  EXPECT_EQ(walk(ipc, "query_favorite_path_references", {{"limit", 2}, {"pinnedFirst", true}}), (Ids{"r1", "r3", "r2"}));
}

}  // namespace
}  // namespace tessmark
