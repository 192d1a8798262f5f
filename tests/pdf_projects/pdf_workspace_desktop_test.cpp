// The PDF workspace in the real application driven from Chromium through the test bridge
// (frontend/tests/browser/pdf_workspace_page.mjs): open a PDF, page through it, recognise a
// scanned page, export it searchable, edit its text, search and replace.
#include "testing/running_app.h"
#include "pdf_fixtures.h"
#include "testing/held_ollama.h"

namespace tessmark {
namespace {

namespace pt = pdf_projects::testing;

// Writes `spec` as <home>/inbox/<name>, starts the application on `home` and runs the browser
// script with the PDF's path followed by `extra`; an application that never gets ready fails.
testing::ProcessResult run_with_pdf(const testing::TempDir& home, const std::string& name, const pt::PdfSpec& spec,
                                    const std::string& script, std::vector<std::string> extra = {}) {
  const std::string pdf = home / ("inbox/" + name);
  std::filesystem::create_directories(home / "inbox");
  pt::write_pdf(pdf, spec);
  RunningApp app(home);
  if (!app.connect() || !app.wait_for([&] { return app.window("main")["ready"] == true; }))
    return {.exit_code = -1, .out = {}, .err = "the application did not get ready\n" + app.log()};
  extra.insert(extra.begin(), pdf);
  return run_browser_page(app, script, extra);
}

TEST(PdfWorkspace, OpenPageRecogniseEditAndSearchInChromium) {
  testing::TempDir home;
  pt::PdfSpec spec;
  spec.pages = {{{"cover page"}}, {{"Invoice total 1234.56 EUR"}, /*scanned=*/true}, {{"closing page"}}};
  auto browser = run_with_pdf(home, "scan.pdf", spec, "pdf_workspace_page.mjs");
  expect_page_plan(browser, 9);
}

// Batch recognition paused and resumed, the unsaved-edit prompt, replace on chosen pages and the
// project manager (frontend/tests/browser/pdf_workspace_batch_page.mjs), in both languages.
TEST(PdfWorkspace, BatchPauseUnsavedPromptChosenReplaceAndManagerInBothLanguages) {
  for (const std::string language : {"zh_CN", "en_US"}) {
    SCOPED_TRACE(language);
    testing::TempDir home;
    pt::PdfSpec spec;
    spec.pages = {{{"cover page"}},
                  {{"ledger north"}, /*scanned=*/true},
                  {{"ledger south"}, /*scanned=*/true},
                  {{"ledger east"}, /*scanned=*/true}};
    auto browser = run_with_pdf(home, "ledger-" + language + ".pdf", spec, "pdf_workspace_batch_page.mjs", {language});
    expect_page_plan(browser, 7);
  }
}

// "Recognise all" on a five-page scan, followed to its end (frontend/tests/browser/
// pdf_page_identity_page.mjs), in both languages: every page shows and keeps its own text,
// Edit and Save on the last page store there only, a save made from an outdated text is
// refused, and the find summary counts in words of the language; at 900 × 550 the toolbars keep
// their height during the batch and a find's count comes into view.
TEST(PdfWorkspace, EveryPageKeepsItsOwnTextAfterABatchAndAStaleSaveIsRefusedInBothLanguages) {
  for (const std::string language : {"en_US", "zh_CN"}) {
    SCOPED_TRACE(language);
    testing::TempDir home;
    pt::PdfSpec spec;
    for (const char* word : {"north", "south", "east", "west", "centre"})
      spec.pages.push_back({{std::string("ledger ") + word}, /*scanned=*/true});
    auto browser = run_with_pdf(home, "scan-" + language + ".pdf", spec, "pdf_page_identity_page.mjs", {language});
    expect_page_plan(browser, 9);
  }
}

// The text a model server streams during a batch shows in the pane of the page being recognised
// only (frontend/tests/browser/pdf_stream_page.mjs).
TEST(PdfWorkspace, StreamedTextShowsInThePaneOfThePageInProgressOnly) {
  testing::TempDir home;
  // Each recognition streams its first piece at once and the rest once the page releases it.
  testing::HeldOllama ollama(" and the rest", "streamed part one");
  pt::PdfSpec spec;
  spec.pages = {{{"first scanned"}, /*scanned=*/true}, {{"second scanned"}, /*scanned=*/true}};
  auto browser = run_with_pdf(home, "stream.pdf", spec, "pdf_stream_page.mjs", {ollama.host()});
  expect_page_plan(browser, 3);
}

// A 300-page project (frontend/tests/browser/pdf_long_list_page.mjs): the list draws the rows in
// view only, drag selection over rows, the retry of a page whose render failed, and a
// data-directory move held back by an unsaved page edit.
TEST(PdfWorkspace, LongListDragSelectionRenderRetryAndBusyMoveInChromium) {
  testing::TempDir home;
  pt::PdfSpec spec;
  for (int i = 1; i <= 300; ++i) spec.pages.push_back({{"long page " + std::to_string(i)}});
  auto browser = run_with_pdf(home, "long.pdf", spec, "pdf_long_list_page.mjs");
  expect_page_plan(browser, 5);
}

}  // namespace
}  // namespace tessmark
