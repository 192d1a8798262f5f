// The PDF workspace in the real application driven from Chromium through the test bridge
// (frontend/tests/browser/pdf_workspace_page.mjs): open a PDF, page through it, recognise a
// scanned page, edit its text, search and replace.
#include "../shell/running_app.h"
#include "pdf_fixtures.h"

namespace tessmark {
namespace {

TEST(PdfWorkspace, OpenPageRecogniseEditAndSearchInChromium) {
  testing::TempDir home;
  const std::string pdf = home / "inbox/scan.pdf";
  std::filesystem::create_directories(home / "inbox");
  pdf_projects::testing::PdfSpec spec;
  spec.pages = {{{"cover page"}}, {{"Invoice total 1234.56 EUR"}, /*scanned=*/true}, {{"closing page"}}};
  pdf_projects::testing::write_pdf(pdf, spec);
  RunningApp app(home);
  ASSERT_TRUE(app.connect()) << app.log();
  ASSERT_TRUE(app.wait_for([&] { return app.window("main")["ready"] == true; })) << app.log();
  auto browser = run_browser_page(app, "pdf_workspace_page.mjs", {pdf});
  EXPECT_EQ(browser.exit_code, 0) << browser.out << browser.err;
  for (const char* line : {"the PDF opens from the workspace as a project with its three pages listed",
                           "the first page is shown and the page list carries thumbnails",
                           "paging forward shows the next page",
                           "recognising the scanned page shows and stores its text",
                           "editing the page saves its text as a new current version",
                           "searching finds the word on every page with its count and highlights it",
                           "replace all changes every page, keeps versions and shows the new text"}) {
    EXPECT_NE(browser.out.find(line), std::string::npos) << line << "\n" << browser.out << browser.err;
  }
}

// Batch recognition paused and resumed, the unsaved-edit prompt, replace on chosen pages and the
// project manager (frontend/tests/browser/pdf_workspace_batch_page.mjs), in both languages.
TEST(PdfWorkspace, BatchPauseUnsavedPromptChosenReplaceAndManagerInBothLanguages) {
  for (const std::string language : {"zh_CN", "en_US"}) {
    SCOPED_TRACE(language);
    testing::TempDir home;
    const std::string pdf = home / ("inbox/ledger-" + language + ".pdf");
    std::filesystem::create_directories(home / "inbox");
    pdf_projects::testing::PdfSpec spec;
    spec.pages = {{{"cover page"}},
                  {{"ledger north"}, /*scanned=*/true},
                  {{"ledger south"}, /*scanned=*/true},
                  {{"ledger east"}, /*scanned=*/true}};
    pdf_projects::testing::write_pdf(pdf, spec);
    RunningApp app(home);
    ASSERT_TRUE(app.connect()) << app.log();
    ASSERT_TRUE(app.wait_for([&] { return app.window("main")["ready"] == true; })) << app.log();
    auto browser = run_browser_page(app, "pdf_workspace_batch_page.mjs", {pdf, language});
    EXPECT_EQ(browser.exit_code, 0) << browser.out << browser.err;
    for (const char* line : {"the expression checks the scanned pages and the page menu acts on them",
                             "pausing the batch stops it after the page in progress",
                             "resuming recognises the remaining pages and the batch reports its result",
                             "leaving an edited page asks to keep editing, discard or save",
                             "replace on chosen pages changes only the checked result pages",
                             "the project manager searches, confirms and deletes the project",
                             "no catalogue key shows raw"}) {
      EXPECT_NE(browser.out.find(line), std::string::npos) << line << "\n" << browser.out << browser.err;
    }
  }
}

// A 300-page project (frontend/tests/browser/pdf_long_list_page.mjs): the list draws the rows in
// view only, drag selection over rows, the retry of a page whose render failed, and a
// data-directory move held back by an unsaved page edit.
TEST(PdfWorkspace, LongListDragSelectionRenderRetryAndBusyMoveInChromium) {
  testing::TempDir home;
  const std::string pdf = home / "inbox/long.pdf";
  std::filesystem::create_directories(home / "inbox");
  pdf_projects::testing::PdfSpec spec;
  for (int i = 1; i <= 300; ++i) spec.pages.push_back({{"long page " + std::to_string(i)}});
  pdf_projects::testing::write_pdf(pdf, spec);
  RunningApp app(home);
  ASSERT_TRUE(app.connect()) << app.log();
  ASSERT_TRUE(app.wait_for([&] { return app.window("main")["ready"] == true; })) << app.log();
  auto browser = run_browser_page(app, "pdf_long_list_page.mjs", {pdf});
  EXPECT_EQ(browser.exit_code, 0) << browser.out << browser.err;
  for (const char* line : {"the 300-page list draws only the rows near the view",
                           "scrolling to page 250 shows its row, and clicking it shows the page",
                           "dragging over rows checks the range, adds to what was checked and does not change the page",
                           "a page whose render fails offers a retry that shows it once the stored copy is back",
                           "an unsaved page edit refuses a data-directory move, which asks once the edit is gone"}) {
    EXPECT_NE(browser.out.find(line), std::string::npos) << line << "\n" << browser.out << browser.err;
  }
}

}  // namespace
}  // namespace tessmark
