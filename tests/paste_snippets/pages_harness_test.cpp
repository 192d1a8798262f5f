// The list pages of paste items and path references through the real commands: keyset
// pages with cursors bound to their query, pinned items first with display numbers, the
// favourite list, and search excerpts.
#include <set>

#include "harness_fixture.h"

namespace tessmark::paste_snippets::test {
namespace {

// Saves a handful of items through the commands, then reads them back through the list commands
// and checks totals, order, cursors and search. The walk helper sends the same arguments again
// with each page's cursor added until that cursor is null, so the tests can check that pages join
// up with nothing lost or repeated. Pins are written straight into the store with exec, and the
// next query has to honour them. Each test has its own home and session from the fixture, so the
// totals count only what that test saved.
class Pages : public SnippetHarness {
 protected:
  // Every page of a list, following the cursors; the ids in page order.
  std::vector<std::string> walk(const std::string& cmd, Json args, std::size_t* pages = nullptr) {
    std::vector<std::string> ids;
    std::size_t n = 0;
    for (;;) {
      Json page = ok(cmd, args);
      ++n;
      for (const auto& item : page["items"]) ids.push_back(item["id"]);
      if (page["nextCursor"].is_null()) break;
      // args is the walk's own copy, so the caller's arguments stay as they were. Limit and
      // filters must not change between pages, as a cursor is refused under another query.
      args["cursor"] = page["nextCursor"];
      // A list whose cursor never turns null ends here after 51 pages, with the ids gathered so
      // far, instead of hanging the test.
      if (n > 50) break;
    }
    if (pages) *pages = n;
    return ids;
  }
};

TEST_F(Pages, PasteListPagesNewestFirstWithCursorsBoundToTheQuery) {
  for (int i = 0; i < 5; ++i) ok("save_text_snippet", {{"content", "note " + std::to_string(i)}});
  Json first = ok("query_active_paste_snippets", {{"limit", 2}});
  EXPECT_EQ(first["total"], 5);
  ASSERT_EQ(first["items"].size(), 2u);
  EXPECT_EQ(first["items"][0]["preview"], "note 4");
  EXPECT_FALSE(first.contains("displayIndices"));
  std::size_t pages = 0;
  auto ids = walk("query_active_paste_snippets", {{"limit", 2}}, &pages);
  EXPECT_EQ(ids.size(), 5u);
  // Five items at two a page come as 2, 2 and 1. The third page must carry a null cursor, or the
  // walk would ask for a fourth.
  EXPECT_EQ(pages, 3u);
  // A set drops repeats, so five left out of five ids means that no item came on two pages.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 5u);

  // A cursor continues only its own query.
  EXPECT_EQ(err("query_active_paste_snippets", {{"limit", 2}, {"search", "note"}, {"cursor", first["nextCursor"]}}),
            "数据格式错误：active cursor 与当前查询不匹配");
  EXPECT_EQ(err("query_active_paste_snippets", {{"limit", 2}, {"includeArchived", true}, {"cursor", first["nextCursor"]}}),
            "数据格式错误：active cursor 与当前查询不匹配");
  EXPECT_EQ(err("query_active_paste_snippets", {{"cursor", "!!"}}), "数据格式错误：无效的 active cursor 编码");
  // A negative limit is refused as a bad argument, with another form of error than the cursor and
  // search checks around it.
  EXPECT_TRUE(err("query_active_paste_snippets", {{"limit", -1}}).starts_with("invalid args `limit`"));
  EXPECT_EQ(err("query_active_paste_snippets", {{"search", std::string(4097, 'a')}}),
            "数据格式错误：active search 超过 4096 字节");
}

TEST_F(Pages, PinnedPasteItemsComeFirstWithTheirDisplayNumbers) {
  for (int i = 0; i < 4; ++i) ok("save_text_snippet", {{"content", "item " + std::to_string(i)}});
  // item 0 is the oldest of the four, so without its pin it would come last and miss a first page
  // of three.
  exec("INSERT INTO paste_pins(item_pk, position, pinned_at_ms) SELECT item_pk, 1, 1 FROM paste_items "
       "WHERE text_content = 'item 0'");
  Json page = ok("query_active_paste_snippets", {{"pinnedFirst", true}, {"limit", 3}});
  EXPECT_EQ(page["total"], 4);
  ASSERT_EQ(page["items"].size(), 3u);
  EXPECT_EQ(page["items"][0]["preview"], "item 0");
  // One number for each item on the page, the unpinned ones included.
  EXPECT_EQ(page["displayIndices"].size(), 3u);
  auto ids = walk("query_active_paste_snippets", {{"pinnedFirst", true}, {"limit", 3}});
  // The pinned item must not come again among the unpinned ones on the second page; that would
  // make five.
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(err("query_active_paste_snippets", {{"pinnedFirst", true}, {"search", "item"}, {"cursor", page["nextCursor"]}}),
            "数据格式错误：置顶分页筛选已变化，请重新加载");
}

TEST_F(Pages, SearchesMatchTextAndNotesWithExcerpts) {
  const std::string long_text = std::string(300, 'a') + " needle " + std::string(300, 'b');
  ok("save_text_snippet", {{"content", long_text}});
  ok("save_text_snippet", {{"content", "nothing here"}});
  // The text has a single space on each side of the word, so the term matches only if its outer
  // spaces are trimmed first.
  Json found = ok("query_active_paste_snippets", {{"search", "  needle  "}});
  ASSERT_EQ(found["total"], 1);
  const std::string preview = found["items"][0]["preview"];
  EXPECT_TRUE(preview.starts_with("…")) << preview;
  EXPECT_NE(preview.find("needle"), std::string::npos);
  // Two characters take the short road and still match.
  EXPECT_EQ(ok("query_active_paste_snippets", {{"search", "ne"}})["total"], 1);
  // A term with a double quote is one phrase.
  ok("save_text_snippet", {{"content", "say \"hi\" now"}});
  EXPECT_EQ(ok("query_active_paste_snippets", {{"search", "\"hi\""}})["total"], 1);
  // Spaces alone are no search, so all three saved texts are counted.
  EXPECT_EQ(ok("query_active_paste_snippets", {{"search", "   "}})["total"], 3);
}

TEST_F(Pages, PathReferenceListsAndFavorites) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    write_file(file("f" + std::to_string(i) + ".txt"), std::string(i + 1, 'x'));
    ids.push_back(ok("import_path_reference_files", {{"paths", Json::array({file("f" + std::to_string(i) + ".txt")})}})["record_ids"][0]);
  }
  Json page = ok("query_active_path_references", {{"limit", 2}});
  EXPECT_EQ(page["total"], 3);
  EXPECT_EQ(page["items"].size(), 2u);
  EXPECT_EQ(walk("query_active_path_references", {{"limit", 2}}).size(), 3u);
  ok("set_path_reference_favorite", {{"recordId", ids[1]}, {"favorite", true}});
  Json favorites = ok("query_favorite_path_references", {{"includeArchived", true}});
  ASSERT_EQ(favorites["items"].size(), 1u);
  EXPECT_EQ(favorites["items"][0]["id"], ids[1]);
  EXPECT_EQ(ok("query_active_path_references", {{"onlyFavorites", true}})["total"], 1);
  exec("INSERT INTO path_reference_pins(path_ref_pk, position, pinned_at_ms) SELECT path_ref_pk, 1, 1 FROM "
       "path_references WHERE id = '" + ids[0] + "'");
  Json pinned = ok("query_active_path_references", {{"pinnedFirst", true}});
  EXPECT_EQ(pinned["items"][0]["id"], ids[0]);
  EXPECT_TRUE(pinned.contains("displayIndices"));
}

}  // namespace
}  // namespace tessmark::paste_snippets::test
