// The related records under an open record in the combined list, on a seeded store, from headless
// Chromium through the test bridge (frontend/tests/browser/related_records_page.mjs).
#include "testing/running_app.h"
#include "testing/seed_store.h"

namespace tessmark {
namespace {

TEST(RelatedRecordsPanel, SectionsFullListAndFailureInChromium) {
  testing::TempDir home;
  {
    testing::SeedStore seed(home.path());
    seed.ocr("src", 100000, "source image");
    seed.paste("mate", 9000, "grouped with the source");
    seed.group("g", "G", std::nullopt, {{"ocr", "src"}, {"paste", "mate"}});
    seed.tag("a", "ocr_record_tags", "ocr_records", "record_pk", "src");
    seed.tag("a", "paste_item_tags", "paste_items", "item_pk", "mate");
    for (int i = 1; i <= 4; ++i) {
      const std::string id = "f" + std::to_string(i);
      seed.path(id, 6000 + i, "/docs/" + id + ".txt");
      seed.tag("a", "path_reference_tags", "path_references", "path_ref_pk", id);
    }
  }
  RunningApp app(home);
  ASSERT_TRUE(app.connect()) << app.log();
  ASSERT_TRUE(app.wait_for([&] { return app.window("main")["ready"] == true; })) << app.log();
  auto browser = run_browser_page(app, "related_records_page.mjs");
  expect_page_plan(browser, 6);
}

}  // namespace
}  // namespace tessmark
