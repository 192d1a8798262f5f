// A scanned page (a picture of text, no text layer) recognised through the local OCR:
// the page is rendered from the project, read by the engine, and the result saved as the
// page's text gives back the lines the test drew.
#include "harness_fixture.h"
#include "support/text.h"

namespace tessmark::pdf_projects::test {
namespace {

class PdfPageOcr : public PdfHarness {};

TEST_F(PdfPageOcr, ScannedPageIsRecognisedAndSavedAsThePageText) {
  const std::vector<std::string> lines = {"Invoice total 1234.56 EUR", "Delivery on Monday"};
  PdfSpec spec;
  spec.pages = {{{"cover page"}}, {lines, /*scanned=*/true}};
  const std::string path = make_pdf("scan.pdf", spec);
  // The scanned page has no text for an extractor to find.
  const std::string layer = pdftotext(path);
  ASSERT_NE(layer.find("cover page"), std::string::npos);
  ASSERT_EQ(layer.find("Invoice"), std::string::npos);
  const std::string id = ok("pdf_open", {{"path", path}})["project_id"];

  Json image = ok("pdf_render_page", {{"projectId", id}, {"pageIndex", 1}, {"dpi", 200}});
  ASSERT_EQ(ok("initialize_local_ocr", Json::object())["phase"], "ready");
  Json read = ok("recognize_local_ocr_file", {{"request", {{"path", image["path"]}, {"requestId", "pdf-page-1"}}}});
  ASSERT_TRUE(read["text"].is_string()) << read;
  EXPECT_EQ(read["text"], lines[0] + "\n" + lines[1]);

  ok("pdf_save_page_text", {{"projectId", id}, {"pageIndex", 1}, {"text", read["text"]}, {"status", "done"},
                            {"promptName", "local_ocr_label"}});
  EXPECT_EQ(ok("pdf_load_page_text", {{"projectId", id}, {"pageIndex", 1}}), lines[0] + "\n" + lines[1]);
  Json found = ok("pdf_find_with_context", {{"projectId", id}, {"query", "Monday"}});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["page_index"], 1);
  EXPECT_EQ(found[0]["lines"][0]["line_number"], 2);
}

// A page just rendered reaches recognition as the pixels drawn (its file is not decoded
// again); once those are taken, the same file is decoded: both read alike, to the score.
TEST_F(PdfPageOcr, AFreshlyRenderedPageReadsAsItsFileDecoded) {
  const std::vector<std::string> lines = {"Quarterly invoice 4711", "Payment due within thirty days"};
  PdfSpec spec;
  spec.pages = {{lines, /*scanned=*/true}};
  const std::string id = ok("pdf_open", {{"path", make_pdf("scan.pdf", spec)}})["project_id"];
  ASSERT_EQ(ok("initialize_local_ocr", Json::object())["phase"], "ready");
  const Json image = ok("pdf_render_page", {{"projectId", id}, {"pageIndex", 0}, {"dpi", 300}});
  Json first = ok("recognize_local_ocr_file", {{"request", {{"path", image["path"]}, {"requestId", "drawn"}}}});
  Json again = ok("recognize_local_ocr_file", {{"request", {{"path", image["path"]}, {"requestId", "decoded"}}}});
  EXPECT_EQ(first["text"], lines[0] + "\n" + lines[1]);
  EXPECT_EQ(first["text"], again["text"]);
  EXPECT_EQ(first["blocks"], again["blocks"]);
}

}  // namespace
}  // namespace tessmark::pdf_projects::test
