// Importing a PDF in the real application under Xvfb: "Import PDF" with no typed path opens the
// window shell's file chooser, the file picked there becomes the project, dismissing the chooser
// changes nothing, and the page list names the pages that carry text of their own, whose text
// can be taken as the page's text.
#include <cairo.h>

#include <algorithm>
#include <filesystem>

#include "pdf_fixtures.h"
#include "testing/app_page_test.h"

namespace tessmark {
namespace {

namespace pt = pdf_projects::testing;

const char* kHelpers = R"(
  const openWorkspace = async () => {
    (await wait(() => document.querySelectorAll('.topbar-navigation .ant-segmented-item')[1])).click();
    await wait(() => document.querySelector('.pdf-workspace'));
  };
  const importButton = () => wait(() => { const b = document.querySelector('.pdf-import'); return b && !b.disabled && b; });
  const rows = () => [...document.querySelectorAll('.pdf-page-item')];
)";

// Within the rectangle a page picture takes on the screenshot (in CSS pixels, inside its
// border): the share of paper-white pixels and the count of dark (ink) ones.
struct PictureInk {
  double white = 0;
  int dark = 0;
};
PictureInk picture_ink(const std::string& png, const Json& box) {
  PictureInk ink;
  cairo_surface_t* shot = cairo_image_surface_create_from_png(png.c_str());
  if (cairo_surface_status(shot) == CAIRO_STATUS_SUCCESS) {
    const int width = cairo_image_surface_get_width(shot), height = cairo_image_surface_get_height(shot);
    const int stride = cairo_image_surface_get_stride(shot);
    const unsigned char* data = cairo_image_surface_get_data(shot);
    const double scale = width / box.value("view", 1.0);
    const int x0 = std::max(0, static_cast<int>((box.value("x", 0.0) + 3) * scale));
    const int y0 = std::max(0, static_cast<int>((box.value("y", 0.0) + 3) * scale));
    const int x1 = std::min(width, static_cast<int>((box.value("x", 0.0) + box.value("width", 0.0) - 3) * scale));
    const int y1 = std::min(height, static_cast<int>((box.value("y", 0.0) + box.value("height", 0.0) - 3) * scale));
    long white = 0, all = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) {
        const unsigned char* px = data + y * stride + x * 4;  // B, G, R, A
        const int low = std::min({px[0], px[1], px[2]}), high = std::max({px[0], px[1], px[2]});
        ++all;
        if (low >= 250) ++white;
        if (high < 110) ++ink.dark;
      }
    ink.white = all ? static_cast<double>(white) / all : 0;
  }
  cairo_surface_destroy(shot);
  return ink;
}

class PdfImportTest : public AppPageTest {
 protected:
  PdfImportTest() { helpers = kHelpers; }

  // The chooser's window with exactly this title, once it is shown.
  std::string chooser(const std::string& title) {
    std::string window;
    app->wait_for([&] {
      auto found = testing::run_process({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}, "", x_env);
      window = found.exit_code == 0 ? found.out.substr(0, found.out.find('\n')) : "";
      return !window.empty();
    }, 30s);
    return window;
  }
  bool chooser_gone(const std::string& title) {
    return app->wait_for([&] {
      return testing::run_process({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}, "", x_env)
                 .exit_code != 0;
    }, 30s);
  }
  // Picks `path` as a user does: a typed "/" opens the chooser's location field, Return opens the file.
  void pick(const std::string& window, const std::string& path) {
    ASSERT_EQ(xdotool({"windowfocus", "--sync", window}), 0);
    ASSERT_EQ(xdotool({"type", "/"}), 0);
    std::this_thread::sleep_for(500ms);  // the location field pops up on the first key
    ASSERT_EQ(xdotool({"type", "--delay", "30", path.substr(1)}), 0);
    ASSERT_EQ(xdotool({"key", "Return"}), 0);
  }
};

TEST_F(PdfImportTest, AnEmptyPathOpensTheChooserAndPagesWithTheirOwnTextOfferIt) {
  pt::PdfSpec spec;
  spec.pages = {{{"own text one", "second line"}}, {{"scanned words"}, /*scanned=*/true}, {{"own text three"}}};
  std::filesystem::create_directories(home / "inbox");
  const std::string pdf = home / "inbox/mixed.pdf";
  pt::write_pdf(pdf, spec);
  start(R"({"language": "en_US"})");

  // Dismissed, the chooser imports nothing and says nothing.
  page("await openWorkspace(); (await importButton()).click(); return true;");
  std::string window = chooser("Import PDF");
  ASSERT_FALSE(window.empty()) << "no file chooser: " << page("return document.body.innerText;");
  ASSERT_EQ(xdotool({"windowfocus", "--sync", window}), 0);
  ASSERT_EQ(xdotool({"key", "Escape"}), 0);
  ASSERT_TRUE(chooser_gone("Import PDF"));
  const Json dismissed = page(R"(
    await importButton();
    return {rows: rows().length, projects: (await ipc('pdf_list_projects')).length,
            failed: document.body.innerText.includes('Could not open')};)");
  EXPECT_EQ(dismissed["rows"], 0) << dismissed;
  EXPECT_EQ(dismissed["projects"], 0) << dismissed;
  EXPECT_EQ(dismissed["failed"], false) << dismissed;

  // Picked, the file becomes the project.
  page("(await importButton()).click(); return true;");
  window = chooser("Import PDF");
  ASSERT_FALSE(window.empty());
  pick(window, pdf);
  ASSERT_TRUE(chooser_gone("Import PDF"));
  const Json opened = page(R"(
    await wait(() => rows().length === 3, 60000);
    // The tags arrive once the pages' own texts are read.
    await wait(() => document.querySelectorAll('.pdf-text-layer-tag').length > 0);
    const projects = await ipc('pdf_list_projects');
    return {source: projects[0].source_path, path: document.querySelector('.pdf-path-input').value,
            tagged: rows().map((r) => !!r.querySelector('.pdf-text-layer-tag')),
            tag: document.querySelector('.pdf-text-layer-tag').innerText.trim()};)");
  EXPECT_EQ(opened["source"], pdf) << opened;
  EXPECT_EQ(opened["path"], "") << opened;
  EXPECT_EQ(opened["tagged"], Json::array({true, false, true})) << opened;
  EXPECT_EQ(opened["tag"], "Text in PDF") << opened;
  // The page's picture is rendered and read after the list: the photograph waits until it is drawn.
  const Json picture = page(R"(
    const image = await wait(() => { const i = document.querySelector('.pdf-page-image[data-page="0"]');
                                     return i && i.complete && i.naturalWidth > 0 && i; });
    await image.decode();
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const box = image.getBoundingClientRect();
    return {x: box.x, y: box.y, width: box.width, height: box.height, view: window.innerWidth};)");
  ASSERT_GT(picture.value("width", 0.0), 100) << picture;
  const std::string shot = home / "workspace.png";
  ASSERT_TRUE(app->snapshot("main", shot).contains("ok"));
  EXPECT_EQ(slurp(shot).substr(1, 3), "PNG");
  if (const char* keep = std::getenv("TESSMARK_SCREENSHOT_DIR"))
    std::filesystem::copy_file(shot, std::string(keep) + "/pdf-import-text-layer.png",
                               std::filesystem::copy_options::overwrite_existing);
  const PictureInk ink = picture_ink(shot, picture);
  EXPECT_GT(ink.white, 0.5) << "the page's picture is not drawn: " << picture;
  EXPECT_GT(ink.dark, 20) << "the page's picture shows none of its text: " << picture;

  // The scanned page offers nothing; the third page's own text becomes its text once saved.
  const Json taken = page(R"(
    rows()[1].click();
    await wait(() => document.querySelector('.pdf-page-label').textContent.trim() === '2 / 3');
    const scannedOffers = !!document.querySelector('.pdf-use-text-layer');
    rows()[2].click();
    (await wait(() => { const b = document.querySelector('.pdf-use-text-layer'); return b && !b.disabled && b; })).click();
    const draft = await wait(() => { const d = document.querySelector('.pdf-draft'); return d && d.value && d; });
    const offered = draft.value;
    document.querySelector('.pdf-save').click();
    const projectId = (await ipc('pdf_list_projects'))[0].project_id;
    let stored = null;
    for (let i = 0; i < 200 && stored !== offered; i++) {
      stored = await ipc('pdf_load_page_text', {projectId, pageIndex: 2});
      await new Promise((r) => setTimeout(r, 100));
    }
    const states = await ipc('pdf_get_pages_state', {projectId});
    await wait(() => !document.querySelector('.pdf-page-item[data-page="2"] .pdf-text-layer-tag'));
    return {scannedOffers, offered, stored, done: states['2']?.status, others: Object.keys(states),
            keys: rawKeys(document.querySelector('.pdf-workspace'))};)");
  EXPECT_EQ(taken["scannedOffers"], false) << taken;
  EXPECT_EQ(taken["stored"], taken["offered"]) << taken;
  EXPECT_EQ(taken["done"], "done") << taken;
  EXPECT_EQ(taken["others"], Json::array({"2"})) << taken;
  EXPECT_EQ(taken["keys"], Json::array()) << taken;
  // What was offered is the page's text layer as the system's extractor reads it.
  std::string expected = pt::run_tool("pdftotext -f 3 -l 3 " + pt::quoted(pdf) + " - 2>/dev/null");
  std::string offered = taken["offered"];
  for (std::string* t : {&expected, &offered})
    while (!t->empty() && (t->back() == '\f' || t->back() == '\n' || t->back() == ' ')) t->pop_back();
  EXPECT_EQ(offered, expected);
  EXPECT_EQ(offered, "own text three");
}

}  // namespace
}  // namespace tessmark
