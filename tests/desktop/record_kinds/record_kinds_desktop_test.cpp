// The per-kind history lists in the application: a store seeded through the real commands is
// browsed, previewed, edited, annotated, relocated and pruned from headless Chromium through the
// test bridge, and every change is checked again after a page reload.
#include <string>

#include "testing/running_app.h"

namespace tessmark {
namespace {

TEST(RecordKinds, ListsPanesAndEditorsWorkOnASeededStore) {
  testing::TempDir home;
  RunningApp app(home);
  ASSERT_TRUE(app.connect()) << app.log();
  ASSERT_TRUE(app.wait_for([&] { return app.window("main")["ready"] == true; })) << app.log();
  const std::string fixtures = home / "fixtures";
  std::filesystem::create_directories(fixtures);
  auto browser = run_browser_page(app, "record_kinds_page.mjs", {fixtures});
  expect_page_plan(browser, 43);
}

}  // namespace
}  // namespace tessmark
