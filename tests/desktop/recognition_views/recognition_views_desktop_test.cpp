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

// The capture tools as the accessibility tree gives them, in English and in Chinese: one name
// each in the window's language, and Tab through the title bar before the content
// (frontend/tests/browser/capture_tools_names_page.mjs).
TEST(RecognitionViews, CaptureToolsHaveOneNameEachAndTabFollowsTheScreenInChromium) {
  testing::TempDir home;
  RunningApp app(home);
  ASSERT_TRUE(app.connect()) << app.log();
  ASSERT_TRUE(app.wait_for([&] { return app.window("main")["ready"] == true; })) << app.log();
  auto browser = run_browser_page(app, "capture_tools_names_page.mjs");
  expect_page_plan(browser, 8);
}

// Statistics and favourites in both languages and the dark theme, a card's action tips, and a
// dialog in the accent colour (frontend/tests/browser/insight_views_page.mjs).
TEST(RecognitionViews, CalendarMonthsDarkHeatmapMarginsAndDialogAccentInChromium) {
  testing::TempDir home;
  RunningApp app(home);
  ASSERT_TRUE(app.connect()) << app.log();
  ASSERT_TRUE(app.wait_for([&] { return app.window("main")["ready"] == true; })) << app.log();
  auto browser = run_browser_page(app, "insight_views_page.mjs");
  expect_page_plan(browser, 6);
}

}  // namespace
}  // namespace tessmark
