// The statistics, archive, favorites and tag manager drawers of the title bar on a store seeded
// with records on known days and months, each change seen at once and after a reload, in both
// languages (frontend/tests/browser/drawers_page.mjs); and where they lead: a tag's records, the
// annotation editor's board and delete guard, recognition of archived images (drawer_paths_page.mjs).
#include "testing/running_app.h"

namespace tessmark {
namespace {

// Runs a page script against a fresh application and holds it to its plan of checks.
void expect_page_checks(const char* script, int planned) {
  testing::TempDir home;
  RunningApp app(home);
  ASSERT_TRUE(app.connect()) << app.log();
  ASSERT_TRUE(app.wait_for([&] { return app.window("main")["ready"] == true; })) << app.log();
  expect_page_plan(run_browser_page(app, script), planned);
}

TEST(Drawers, StatisticsArchiveFavoritesAndTagManagerInChromium) {
  expect_page_checks("drawers_page.mjs", 41);
}

TEST(Drawers, TagRecordsAnnotationBoardDeleteGuardAndArchiveRecognitionInChromium) {
  expect_page_checks("drawer_paths_page.mjs", 10);
}

}  // namespace
}  // namespace tessmark
