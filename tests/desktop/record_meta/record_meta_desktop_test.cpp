// Tags, groups, pins, favorites, edited texts (a recognised text revised into a new version), a
// note, deletion and undo, all from the cards and menus of the content lists, in the running
// application on a store seeded through its commands; every change shows at once and survives a reload
// (frontend/tests/browser/record_meta_page.mjs).
#include "testing/running_app.h"

namespace tessmark {
namespace {

TEST(RecordMeta, CardAndMenuActionsShowAtOnceAndSurviveReload) {
  testing::TempDir home;
  RunningApp app(home);
  ASSERT_TRUE(app.connect()) << app.log();
  ASSERT_TRUE(app.wait_for([&] { return app.window("main")["ready"] == true; })) << app.log();
  auto browser = run_browser_page(app, "record_meta_page.mjs");
  expect_page_plan(browser, 24);
}

}  // namespace
}  // namespace tessmark
