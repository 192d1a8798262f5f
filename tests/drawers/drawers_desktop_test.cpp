// The statistics, archive, favorites and tag manager drawers of the title bar on a store seeded
// with records on known days and months, each change seen at once and after a reload, in both
// languages (frontend/tests/browser/drawers_page.mjs); and where they lead: a tag's records, the
// annotation editor's board and delete guard, recognition of archived images (drawer_paths_page.mjs).
#include "../shell/running_app.h"

#include <initializer_list>

namespace tessmark {
namespace {

// Runs a page script against a fresh application and expects each of its check lines.
void expect_page_checks(const char* script, std::initializer_list<const char*> lines) {
  // The home directory is declared before the application, so it is destroyed after it: the
  // application is taken down while its directory still exists. Keep this order when adding locals
  // here.
  testing::TempDir home;
  RunningApp app(home);
  // A failed ASSERT returns from this helper alone, not from the test that called it. Both tests
  // below make this call their last statement, so nothing runs on after an application that did
  // not start.
  ASSERT_TRUE(app.connect()) << app.log();
  // The script starts once the main window reports ready; before that its checks could run against
  // a page that is still loading and fail for timing alone.
  ASSERT_TRUE(app.wait_for([&] { return app.window("main")["ready"] == true; })) << app.log();
  auto browser = run_browser_page(app, script);
  // This does not stop the helper, so after a failed script the loop below still names the check
  // lines that are absent.
  EXPECT_EQ(browser.exit_code, 0) << browser.out << browser.err;
  // Each expected line is searched as a substring of the whole standard output. The order of the
  // lines does not matter, text around a line is ignored, and a line the script prints without
  // being listed here goes unnoticed. Standard error is shown in the failure message but is not
  // searched.
  for (const char* line : lines) EXPECT_NE(browser.out.find(line), std::string::npos) << line << "\n" << browser.out << browser.err;
}

// The strings must match the script's output word for word, so a check reworded or removed in
// drawers_page.mjs has to change here as well. A new check needs its line added here too, or its
// absence from the output would not be noticed.
TEST(Drawers, StatisticsArchiveFavoritesAndTagManagerInChromium) {
  expect_page_checks("drawers_page.mjs", {"the day chart counts each seeded day and shows the days between as 0",
                           "the day axis runs without gaps to today",
                           "the week chart sums the two days of one week and shows the empty week between",
                           "the month chart sums the seeded days per month",
                           "the line chart draws the image series on its canvas",
                           "the 30-day range shows 31 points ending today",
                           "the yearly calendar marks the seeded days and leaves the others empty",
                           "the archive lists its months newest first with their counts",
                           "a month pages by 50 without repeats and ends with its last record",
                           "a record restored from the archive leaves it at once and is active again",
                           "a record deleted from the archive leaves it at once and the store",
                           "restore and delete still show after a reload",
                           "a selection spanning two months is deleted with one mutation per month",
                           "favorite images list the pinned favorite first",
                           "an unfavorited image comes back with undo",
                           "Alt+Left moves a pinned favorite, shown and stored",
                           "an unpin undone from its toast restores the favorite's place in the strip",
                           "an archived favorite is marked and offers the move back; the others do not",
                           "moving an archived favorite back keeps it a favorite in the active history",
                           "favorite pasted texts list the pinned favorite first",
                           "favorite file references are listed",
                           "a tag created in the manager shows at once and is stored once, trimmed",
                           "a name equal apart from case and spacing is refused",
                           "a renamed tag shows its new name at once and keeps its id",
                           "a tag hidden in the manager is stored as hidden and listed under hidden",
                           "Alt+Down moves a tag in the display order, announced and stored",
                           "a deleted tag leaves the list and the store",
                           "deleting a system tag is refused with its text",
                           "a record's tag popover offers the tag created in the manager at once",
                           "the statistics drawer shows no raw message keys in Chinese",
                           "the archive drawer shows no raw message keys in Chinese",
                           "the favorites drawer shows no raw message keys in Chinese",
                           "the tag manager shows no raw message keys in Chinese",
                           "the four drawers show no raw message keys in English"});
}

// This test gets its own home and application from the helper, so records, tags and favorites
// changed by the other test cannot reach it and the two can run in either order.
TEST(Drawers, TagRecordsAnnotationBoardDeleteGuardAndArchiveRecognitionInChromium) {
  // As above, the list repeats the script's own check lines; if the script stops half-way, the
  // lines reported as missing show how far it came.
  expect_page_checks("drawer_paths_page.mjs", {"a tag used by images only opens the image list filtered by it, its archived record included",
                           "a tag used by two kinds offers both kinds with their counts",
                           "choosing a kind opens that kind's list with only the tag's records",
                           "an arrow drawn past the board's right edge grows the board to the right only",
                           "moving the arrow back in trims the board to the image and the arrow plus the padding, as saved",
                           "deleting from the image list an image open in the annotation editor is refused and the record stays",
                           "once the editor closed the same delete goes through",
                           "a selection with nothing waiting for text says so and keeps the records archived",
                           "a refused recognition keeps the archived images in the archive and in its list",
                           "a started recognition moves the waiting archived images into the active history, never deleting them"});
}

}  // namespace
}  // namespace tessmark
