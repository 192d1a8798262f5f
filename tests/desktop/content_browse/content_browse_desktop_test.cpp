// Browsing the combined content list on a seeded store: a loaded page and a one-record change
// redraw only their own cards, hover peeks, opening each kind in the detail pane, the foldable
// file information, arrow keys, the result tab from the record menu, the navigation lock while
// an action runs, collected texts that leave the group list unread, and a record deleted elsewhere
// (frontend/tests/browser/content_browse_page.mjs).
#include "testing/running_app.h"

namespace tessmark {
namespace {

TEST(ContentBrowse, PeekOpenAndRenderCostInChromium) {
  testing::TempDir home;
  RunningApp app(home);
  ASSERT_TRUE(app.connect()) << app.log();
  ASSERT_TRUE(app.wait_for([&] { return app.window("main")["ready"] == true; })) << app.log();
  auto browser = run_browser_page(app, "content_browse_page.mjs", {"120"});
  expect_page_plan(browser, 14);
}

}  // namespace
}  // namespace tessmark
