// The export dialog of the PDF workspace in the real application under Xvfb: it opens with the
// preset's choices, exports the recognised pages to the file chosen in the save dialog, shows
// the result and keeps the preset, with page headers in the interface language; an export
// cancelled midway says so and leaves no file.
#include <filesystem>

#include "pdf_fixtures.h"
#include "testing/app_page_test.h"

namespace tessmark {
namespace {

namespace pt = pdf_projects::testing;

// Drives the export dialog through scripts run in the application's page and checks the files it
// writes. The scripts use these helpers: openProject registers the PDF, stores page texts over
// ipc, and only then picks the project in the workspace, so the dialog sees those pages as
// recognised. Each test then chooses a format and presses start, answers the save dialog from C++
// with save_as, and runs a further script that waits for the result or the notice. That order
// matters, as the export has no target file until save_as has answered.
const char* kHelpers = R"(
  const openSelect = (at) => document.querySelector(`${at} .ant-select-selector, ${at} .ant-select-content`)
    .dispatchEvent(new MouseEvent('mousedown', {bubbles: true}));
  const options = (at) => [...document.querySelectorAll(`${at}-popup .ant-select-item-option`)];
  const chooseOption = async (at, label) => {
    openSelect(at);
    (await wait(() => options(at).find((o) => o.innerText.trim() === label))).click();
  };
  const exportDialog = () => wait(() => { const d = document.querySelector('.pdf-export-dialog'); return d && d.offsetParent !== null && d; });
  // The project opened in the workspace with the page states as stored now.
  const openProject = async (path, texts) => {
    const project = await ipc('pdf_open', {path});
    for (const [page, text] of texts)
      await ipc('pdf_save_page_text', {projectId: project.project_id, pageIndex: page, text, status: 'done', promptName: null});
    (await wait(() => document.querySelectorAll('.topbar-navigation .ant-segmented-item')[1])).click();
    await wait(() => document.querySelector('.pdf-workspace'));
    openSelect('.pdf-project-select');
    (await wait(() => [...document.querySelectorAll('.ant-select-item-option')].find((o) => o.innerText.includes(path.split('/').pop().replace('.pdf', ''))))).click();
    (await wait(() => { const b = document.querySelector('.pdf-export-open'); return b && !b.disabled && b; })).click();
    return project.project_id;
  };
)";

// Gives each test the script helpers, a source PDF under the application's home and a separate
// folder for the exported file.
class PdfExportDialogTest : public AppPageTest {
 protected:
  PdfExportDialogTest() { helpers = kHelpers; }
  // Writes a PDF with the given number of pages and one top-level outline entry, "Chapter", on the
  // first page. That entry is where the chapter heading in the exported Markdown and text comes
  // from.
  std::string make_pdf(const std::string& name, int pages) {
    pt::PdfSpec spec;
    for (int p = 0; p < pages; ++p) spec.pages.push_back({{"source page " + std::to_string(p)}});
    spec.outline = {{"Chapter", 0, 0}};
    const std::string path = home / ("inbox/" + name);
    std::filesystem::create_directories(home / "inbox");
    pt::write_pdf(path, spec);
    return path;
  }
  // Kept apart from the inbox with the source PDF, so the cancel test can require this folder to
  // be completely empty.
  testing::TempDir out;
};

TEST_F(PdfExportDialogTest, ExportsTheRecognisedPagesShowsTheResultAndKeepsThePreset) {
  const std::string pdf = make_pdf("report.pdf", 3);
  start(R"({"language": "zh_CN"})");
  // Json(pdf).dump() turns the path into a quoted and escaped literal that can stand in the script
  // as it is. The middle page, index 1, gets no text on purpose.
  const Json opened = page(R"(
    await openProject()" + Json(pdf).dump() + R"(, [[0, '第一页 first page'], [2, '第三页 third page']]);
    const d = await exportDialog();
    openSelect('.pdf-export-range');
    const ranges = (await wait(() => options('.pdf-export-range').length && options('.pdf-export-range'))).map((o) => o.innerText.trim());
    document.body.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));
    return {title: d.querySelector('.ant-modal-title').innerText, ranges, format: d.querySelector('.pdf-export-format').innerText.trim(),
            bookmarks: !!d.querySelector('.pdf-export-bookmarks'), docTitle: d.querySelector('.pdf-export-title input').value,
            keys: rawKeys(d)};)");
  EXPECT_EQ(opened["title"], "导出设置") << opened;
  // No page is verified and none checked: only the whole document is offered.
  EXPECT_EQ(opened["ranges"], Json::array({"全部页面"})) << opened;
  EXPECT_EQ(opened["format"], "文本 PDF") << opened;
  EXPECT_EQ(opened["bookmarks"], true) << opened;
  EXPECT_EQ(opened["docTitle"], "") << opened;  // the fixture has no document title
  EXPECT_EQ(opened["keys"], Json::array()) << opened;

  // Bookmarks are not offered for Markdown, so their disappearance shows that the dialog has taken
  // up the new format; pressing start earlier could export with the old one. The script returns
  // right after the click because the save dialog is answered outside the page.
  page(R"(
    await chooseOption('.pdf-export-format', 'Markdown');
    const d = await exportDialog();
    await wait(() => !d.querySelector('.pdf-export-bookmarks'));
    d.querySelector('.pdf-export-start').click();
    return true;)");
  save_as("导出设置", out.path() + "/report.md");
  const Json result = page(R"(
    const d = await exportDialog();
    const r = await wait(() => d.querySelector('.pdf-export-result'));
    return {text: r.innerText, path: r.dataset.path, preset: (await settings()).pdf_export_preset};)");
  EXPECT_NE(result["text"].get<std::string>().find("导出成功"), std::string::npos) << result;
  EXPECT_NE(result["text"].get<std::string>().find("打开所在文件夹"), std::string::npos) << result;
  // The full path is read from the data-path attribute, which does not depend on how the visible
  // text words or shortens it.
  EXPECT_EQ(result["path"], out.path() + "/report.md") << result;
  // The choice is read back from the stored settings, not from the dialog, which shows that the
  // export saved it.
  EXPECT_EQ(result["preset"]["format"], "md") << result;
  // The page without text is left out, and the headers count the pages written: the text of page
  // index 2 stands under 第 2 页. The outline entry becomes the first-level heading above the
  // second-level page headers.
  EXPECT_EQ(slurp(out.path() + "/report.md"),
            "# Chapter\n\n## 第 1 页\n\n第一页 first page\n\n\n## 第 2 页\n\n第三页 third page\n");
}

// In the English interface the exported file's page headers are English too.
TEST_F(PdfExportDialogTest, AnExportInTheEnglishInterfaceWritesEnglishPageHeaders) {
  const std::string pdf = make_pdf("notes.pdf", 3);
  start(R"({"language": "en_US"})");
  // Option labels are matched by their full visible text, so the label has to be the one shown in
  // the English interface. The same goes for the dialog title passed to save_as.
  page(R"(
    await openProject()" + Json(pdf).dump() + R"(, [[0, 'first page'], [2, 'third page']]);
    await chooseOption('.pdf-export-format', 'Plain text TXT');
    (await exportDialog()).querySelector('.pdf-export-start').click();
    return true;)");
  save_as("Export settings", out.path() + "/notes.txt");
  const Json result = page(R"(
    const r = await wait(() => (document.querySelector('.pdf-export-dialog') || document).querySelector('.pdf-export-result'));
    return r.innerText;)");
  EXPECT_NE(result.get<std::string>().find("Export finished"), std::string::npos) << result;
  // Same pages and chapter as in the Markdown test, with the plain text markers: equals signs
  // around the chapter and dashes around each page header.
  EXPECT_EQ(slurp(out.path() + "/notes.txt"),
            "===== Chapter =====\n\n----- Page 1 -----\n\nfirst page\n\n\n----- Page 2 -----\n\nthird page\n");
}

TEST_F(PdfExportDialogTest, CancellingMidwayShowsTheNoticeAndLeavesNoFile) {
  // The page count appears again in the script that stores the texts and in the progress pattern
  // further down; the three must change together.
  const std::string pdf = make_pdf("long.pdf", 40);
  start(R"({"language": "zh_CN"})");
  // Forty pages drawn as pictures at 600 dpi keep the export busy long enough for the cancel
  // button to be pressed while it is still running.
  page(R"(
    const texts = [...Array(40).keys()].map((p) => [p, 'page text ' + p]);
    await openProject()" + Json(pdf).dump() + R"(, texts);
    await chooseOption('.pdf-export-format', '可搜索 PDF（图片 + 文字层）');
    const d = await exportDialog();
    setInput(await wait(() => d.querySelector('.pdf-export-dpi input')), '600');
    d.querySelector('.pdf-export-start').click();
    return true;)");
  save_as("导出设置", out.path() + "/long.pdf");
  // The pattern wants a page number that starts with 1 to 9, so "0/40" does not match and the
  // cancel comes after the export has made progress, not before its first page.
  const Json cancelled = page(R"(
    const d = await exportDialog();
    const progress = await wait(() => { const p = d.querySelector('.pdf-export-progress'); return p && /导出中 [1-9]\d*\/40/.test(p.innerText) && p.innerText; }, 120000);
    d.querySelector('.pdf-export-cancel').click();
    const notice = await wait(() => d.querySelector('.pdf-export-cancelled'), 120000);
    return {progress, notice: notice.innerText, success: !!d.querySelector('.pdf-export-result')};)");
  EXPECT_EQ(cancelled["notice"], "导出已取消") << cancelled;
  EXPECT_EQ(cancelled["success"], false) << cancelled;
  // An empty folder rules out a partly written PDF and also a temporary file left beside it under
  // another name.
  EXPECT_TRUE(std::filesystem::is_empty(out.path())) << cancelled;
}

}  // namespace
}  // namespace tessmark
