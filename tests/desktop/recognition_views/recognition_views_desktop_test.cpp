// The title bar's view switch locked while a list action runs, the template choice of recognising
// a record again on a model server, and images created by LAN sync recognised automatically and
// marked as received, and the original-image viewer of the detail pane
// (frontend/tests/browser/recognition_views_page.mjs).
#include "testing/running_app.h"

namespace tessmark {
namespace {

TEST(RecognitionViews, ViewSwitchLockTemplateChoiceAndReceivedImagesInChromium) {
  testing::TempDir home;
  RunningApp app(home);
  ASSERT_TRUE(app.connect()) << app.log();
  ASSERT_TRUE(app.wait_for([&] { return app.window("main")["ready"] == true; })) << app.log();
  auto browser = run_browser_page(app, "recognition_views_page.mjs");
  expect_page_plan(browser, 14);
}

}  // namespace
}  // namespace tessmark
