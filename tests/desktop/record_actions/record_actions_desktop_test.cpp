// Record actions where users look, in the real application under Xvfb at the window's default
// size, driven from Chromium through the test bridge (frontend/tests/browser/record_actions_page.mjs,
// record_copy_page.mjs).
#include "testing/running_app.h"

namespace tessmark {
namespace {

TEST(RecordActions, ListsPreviewTagEditorAndArchiveDrawerInChromium) {
  testing::TempDir home;
  RunningApp app(home);
  ASSERT_TRUE(app.connect()) << app.log();
  ASSERT_TRUE(app.wait_for([&] { return app.window("main")["ready"] == true; })) << app.log();
  auto browser = run_browser_page(app, "record_actions_page.mjs");
  expect_page_plan(browser, 14);
}

// "Copy image" and "Copy file" put the record on the application's own clipboard as an image or
// as a file; an image card opened shows its own image beside its text.
TEST(RecordActions, RecordsCopyOutAsImagesAndFilesAndCardsShowTheirOwnImage) {
  testing::TempDir home;
  RunningApp app(home);
  ASSERT_TRUE(app.connect()) << app.log();
  ASSERT_TRUE(app.wait_for([&] { return app.window("main")["ready"] == true; })) << app.log();
  auto browser = run_browser_page(app, "record_copy_page.mjs", {app.app_environment("DISPLAY"), app.app_environment("XAUTHORITY")});
  expect_page_plan(browser, 6);
}

}  // namespace
}  // namespace tessmark
