// Browsing the combined content list on a seeded store: a loaded page and a one-record change
// redraw only their own cards, hover peeks, opening each kind in the detail pane, the foldable
// file information, arrow keys, the result tab from the record menu, the navigation lock while
// an action runs, and a record deleted elsewhere (frontend/tests/browser/content_browse_page.mjs).
#include "../shell/running_app.h"

namespace tessmark {
namespace {

TEST(ContentBrowse, PeekOpenAndRenderCostInChromium) {
  testing::TempDir home;
  RunningApp app(home);
  ASSERT_TRUE(app.connect()) << app.log();
  ASSERT_TRUE(app.wait_for([&] { return app.window("main")["ready"] == true; })) << app.log();
  auto browser = run_browser_page(app, "content_browse_page.mjs", {"120"});
  EXPECT_EQ(browser.exit_code, 0) << browser.out << browser.err;
  for (const char* line : {"seeded 40 images, 40 pasted texts, 40 file references", "a loaded page leaves the cards already shown undrawn",
                           "a refresh after one favorite redraws that card only", "hovering a card peeks at its record in the detail pane",
                           "leaving the card closes the peek",
                           "an opened image shows its picture, its recognised text, its type and the neighbours",
                           "an opened pasted text shows its text", "the file information folds and the choice is stored",
                           "the folded file information stays folded after a reload", "ArrowDown opens the next record in the detail pane",
                           "View OCR result opens the image in the result tab",
                           "a running list action locks the workspace navigation until it ends",
                           "a record deleted elsewhere leaves the list and its open pane says it is unavailable"}) {
    EXPECT_NE(browser.out.find(line), std::string::npos) << line << "\n" << browser.out << browser.err;
  }
}

}  // namespace
}  // namespace tessmark
