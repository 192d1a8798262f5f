// The combined content list on a store of a few hundred records of all three kinds, seeded
// through the real commands: cards with thumbnails, paging without repeats, search while
// typing, keyboard navigation, favorites with undo, deletion from a card and from the bulk
// toolbar, and changes that survive a reload (frontend/tests/browser/content_list_page.mjs).
#include "../shell/running_app.h"

namespace tessmark {
namespace {

TEST(ContentList, SeededStoreInChromium) {
  testing::TempDir home;
  RunningApp app(home);
  ASSERT_TRUE(app.connect()) << app.log();
  ASSERT_TRUE(app.wait_for([&] { return app.window("main")["ready"] == true; })) << app.log();
  auto browser = run_browser_page(app, "content_list_page.mjs", {"300"});
  EXPECT_EQ(browser.exit_code, 0) << browser.out << browser.err;
  for (const char* line : {"seeded 100 images, 100 pasted texts, 100 file references", "first page shows 50 cards",
                           "cards of all three kinds with image thumbnails", "scrolling through pages shows every record once",
                           "rows numbered from the total down to 1", "pages asked by cursor", "typing is never blocked by loading",
                           "search hits are marked on the cards", "Escape clears the search", "arrow keys, End and Home move the focus",
                           "a favorite set from a card shows and survives a reload", "the delete confirmation counts the record",
                           "a record deleted from its card stays deleted after a reload", "Shift-click selects the range",
                           "a press that moves 3 px drags nothing and is a click",
                           "dragging adds the range to the selection; its click is swallowed",
                           "bulk delete keeps the favorites by default",
                           "bulk delete removed the others and kept the favorites, after a reload",
                           "the search is sent 160 ms after the last key, once", "Enter sends the search without waiting for the pause",
                           "Undo 3.1 s after the toast does nothing",
                           "removing a favorite from a card is undone from the toast (Enter on the link)"}) {
    EXPECT_NE(browser.out.find(line), std::string::npos) << line << "\n" << browser.out << browser.err;
  }
}

}  // namespace
}  // namespace tessmark
