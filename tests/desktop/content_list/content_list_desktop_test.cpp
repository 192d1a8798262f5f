// The combined content list on a store of a few hundred records of all three kinds, seeded
// through the real commands: cards with thumbnails, paging without repeats, search while
// typing, keyboard navigation, favorites with undo, deletion from a card and from the bulk
// toolbar, and changes that survive a reload (frontend/tests/browser/content_list_page.mjs). The
// application's own window follows the seeding burst with a few reloads of its list.
#include "testing/running_app.h"

namespace tessmark {
namespace {

TEST(ContentList, SeededStoreInChromium) {
  testing::TempDir home;
  RunningApp app(home);
  ASSERT_TRUE(app.connect()) << app.log();
  ASSERT_TRUE(app.wait_for([&] { return app.window("main")["ready"] == true; })) << app.log();
  auto browser = run_browser_page(app, "content_list_page.mjs", {"300"});
  expect_page_plan(browser, 24);
}

}  // namespace
}  // namespace tessmark
