// Application rules in the tag drawer (added, edited under its version, refused on conflict,
// removed, its tag on a record the program copied), the annotation editor over a saved image,
// and the markdown preview of a hostile record, in Chromium against the real application
// (frontend/tests/browser/drawer_views_page.mjs).
#include "testing/running_app.h"

namespace tessmark {
namespace {

TEST(DrawerViews, AppRulesAnnotationAndMarkdownPreviewInChromium) {
  testing::TempDir home;
  RunningApp app(home);
  ASSERT_TRUE(app.connect()) << app.log();
  ASSERT_TRUE(app.wait_for([&] { return app.window("main")["ready"] == true; })) << app.log();
  const std::string display = app.app_environment("DISPLAY");
  ASSERT_FALSE(display.empty());
  auto browser = run_browser_page(app, "drawer_views_page.mjs",
                                  {display, app.app_environment("XAUTHORITY"),
                                   testing::build_dir() + "/tests/clipboard_collection/clip_owner"});
  expect_page_plan(browser, 18);
}

// The annotation editor reached from the record's menu and the result tab by keyboard, its
// arrows, callouts and toolbar, the size it saves and the thumbnail that shows it, and Shift+Tab
// from a row on to its preview (frontend/tests/browser/annotate_page.mjs).
TEST(DrawerViews, AnnotationEditorFromMenuAndResultTabDrawsAndSavesInChromium) {
  testing::TempDir home;
  RunningApp app(home);
  ASSERT_TRUE(app.connect()) << app.log();
  ASSERT_TRUE(app.wait_for([&] { return app.window("main")["ready"] == true; })) << app.log();
  auto browser = run_browser_page(app, "annotate_page.mjs");
  expect_page_plan(browser, 9);
}

}  // namespace
}  // namespace tessmark
