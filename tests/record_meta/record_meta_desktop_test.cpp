// Tags, groups, pins, favorites, edited texts (a recognised text revised into a new version), a
// note, deletion and undo, all from the cards and menus of the content lists, in the running
// application on a store seeded through its commands; every change shows at once and survives a reload
// (frontend/tests/browser/record_meta_page.mjs).
#include "../shell/running_app.h"

namespace tessmark {
namespace {

TEST(RecordMeta, CardAndMenuActionsShowAtOnceAndSurviveReload) {
  testing::TempDir home;
  RunningApp app(home);
  ASSERT_TRUE(app.connect()) << app.log();
  ASSERT_TRUE(app.wait_for([&] { return app.window("main")["ready"] == true; })) << app.log();
  auto browser = run_browser_page(app, "record_meta_page.mjs");
  EXPECT_EQ(browser.exit_code, 0) << browser.out << browser.err;
  for (const char* line : {"the record menu opens on right click with the note items",
                           "Shift+F10 opens the menu and Escape gives the focus back to the card",
                           "a new tag shows on the card at once and is stored once, trimmed",
                           "the pin shows at once", "the favorite from the menu shows at once",
                           "the pasted text edited from the menu shows at once",
                           "the note written from the menu shows at once",
                           "a group of two kinds made from the selection shows at once",
                           "the complete group opens with its first member",
                           "the rail's arrows, Home and End move between members",
                           "Alt+Left moves the shown member forward in the group",
                           "the group's name is edited in place",
                           "the member's menu takes it out of the group and keeps its record",
                           "the last member cannot leave its group",
                           "Alt+Left moves a member of the expanded group, stored, shown and still focused",
                           "an arrow key onto a group row opens the group",
                           "tag, pin, favorite, edit, note and group survive a reload",
                           "an unpin is undone from its toast", "an archive is undone from its toast",
                           "a record deleted from its menu is gone, also after a reload",
                           "the per-kind row offers the record menu with tags and notes and shows the tag strip",
                           "the image text revised from the row menu has a new version at once",
                           "the new version survives a reload"}) {
    EXPECT_NE(browser.out.find(line), std::string::npos) << line << "\n" << browser.out << browser.err;
  }
}

}  // namespace
}  // namespace tessmark
