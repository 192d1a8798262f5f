// The per-kind history lists in the application: a store seeded through the real commands is
// browsed, previewed, edited, annotated, relocated and pruned from headless Chromium through the
// test bridge, and every change is checked again after a page reload.
#include <string>

#include "shell/running_app.h"

namespace tessmark {
namespace {

// Starts the application on a temporary home, waits until its main window reports ready, and only
// then runs a page script against it. The checks on the records themselves happen in that script;
// this side judges its exit code and looks for a set of expected lines in what it prints.
TEST(RecordKinds, ListsPanesAndEditorsWorkOnASeededStore) {
  testing::TempDir home;
  RunningApp app(home);
  ASSERT_TRUE(app.connect()) << app.log();
  // The lambda asks for the window state anew at each call. The assertion ends the test here with
  // the application's log, since a page run against an unready window would only add misleading
  // failures.
  ASSERT_TRUE(app.wait_for([&] { return app.window("main")["ready"] == true; })) << app.log();
  const std::string fixtures = home / "fixtures";
  // The folder must exist before the script is given its path; this overload throws on failure, so
  // the browser would not start.
  std::filesystem::create_directories(fixtures);
  auto browser = run_browser_page(app, "record_kinds_page.mjs", {fixtures});
  // An expectation, not an assertion: after a non-zero exit the loop below still runs and shows
  // which steps were not reported.
  EXPECT_EQ(browser.exit_code, 0) << browser.out << browser.err;
  // These strings must match the script's wording exactly, so a change there needs the same change
  // here. Only presence counts, not order.
  for (const char* line : {
           "store seeded: 123 image records, 5 pasted texts, 3 file references",
           "image list newest first",
           "image list pages through 123 rows without repeats",
           "rows show pending text and line counts",
           "rows with images show thumbnails",
           "search applies after the typing pause and narrows to the matching records",
           "arrow keys move through the list and the focused image is previewed",
           "image detail pane shows the picture and its recognised text",
           "a 400 x 900 image opens fitted to width",
           "clicking opens the record in the result tab with its number and position",
           "next moves to the following record",
           "a revision adds a version and the row shows it at once",
           "the revision survives a reload as a manual version",
           "a written note is saved trimmed, survives a reload and is found by search",
           "opening the note editor while the text editor is open shows the wait message",
           "a deleted image record leaves the list at once and stays gone after a reload",
           "the delete toast's undo brings the image record back, also after a reload",
           "a favorite removed from the menu leaves the row's mark at once",
           "dragging over rows adds their range to the selection; the release is no toggle",
           "pasted text detail pane reads the text",
           "the committed group opens in the detail pane with its members",
           "an edited pasted text shows at once and survives a reload",
           "a deleted pasted item stays gone after a reload",
           "a 1 MB text file previews its first 256 KB and says so",
           "an image file reference previews its picture",
           "a file the app's chooser did not give is refused in the dialog",
           "relocating a missing file checks it, updates the reference and its row",
           "the relocation survives a reload",
           "a deleted file reference stays gone after a reload",
       }) {
    EXPECT_NE(browser.out.find(line), std::string::npos) << line << "\n" << browser.out << browser.err;
  }
}

}  // namespace
}  // namespace tessmark
