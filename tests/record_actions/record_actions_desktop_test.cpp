// Record actions where users look, in the real application under Xvfb at the window's default
// size, driven from Chromium through the test bridge (frontend/tests/browser/record_actions_page.mjs).
#include "../shell/running_app.h"

namespace tessmark {
namespace {

TEST(RecordActions, ListsPreviewTagEditorAndArchiveDrawerInChromium) {
  testing::TempDir home;
  RunningApp app(home);
  ASSERT_TRUE(app.connect()) << app.log();
  ASSERT_TRUE(app.wait_for([&] { return app.window("main")["ready"] == true; })) << app.log();
  auto browser = run_browser_page(app, "record_actions_page.mjs");
  EXPECT_EQ(browser.exit_code, 0) << browser.out << browser.err;
  for (const char* line : {"the more button of the pasted-text list opens the record menu, with Archive",
                           "the preview strip names pasted texts by their text, not their stored file",
                           "a record archived from the list leaves the preview and its strip",
                           "a pasted text archived from its menu leaves the list and is archived in the store",
                           "the image list's selection bar offers Archive",
                           "archiving a selection of images from the selection bar archives both and they leave the list",
                           "the image list marks the searched word in each matching row",
                           "the delete confirmation of a deletion that offers undo says so instead of saying it is final",
                           "the tag editor lists the private tag once and ticking it ticks one row",
                           "a record's note text is shown under the record in its list",
                           "a favourite's star in the unified list is drawn filled",
                           "an archive row at the default window size shows its record's whole text",
                           "the archive detail pane heads the text with one label"}) {
    EXPECT_NE(browser.out.find(line), std::string::npos) << line << "\n" << browser.out << browser.err;
  }
}

}  // namespace
}  // namespace tessmark
