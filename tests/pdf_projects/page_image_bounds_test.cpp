// Page images the window asks for stay within bounds: a thumbnail of a huge page is cut to a
// bounded size instead of rendered at full scale, and a resolution that is not positive is
// refused instead of giving a one-pixel image.
#include <sys/stat.h>

#include "harness_fixture.h"

namespace tessmark::pdf_projects::test {
namespace {

// One empty page of `points` by `points`, written by hand with a correct cross-reference table.
void write_square_pdf(const std::string& path, int points) {
  const std::string size = std::to_string(points);
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + size + " " + size + "] /Contents 4 0 R >>",
      "<< /Length 0 >>\nstream\n\nendstream",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char line[24];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << pdf;
}

using PdfPageImages = PdfHarness;

TEST_F(PdfPageImages, AThumbnailOfAHugePageIsBounded) {
  const std::string path = home / "files/huge.pdf";
  write_square_pdf(path, 20000);
  const std::string id = ok("pdf_open", {{"path", path}})["project_id"];
  const Json thumb = ok("pdf_thumbnail", {{"projectId", id}, {"pageIndex", 0}});
  EXPECT_LE(thumb["width"].get<int>(), 2048) << thumb;
  EXPECT_LE(thumb["height"].get<int>(), 2048) << thumb;
  EXPECT_GE(thumb["width"].get<int>(), 1024) << "still a useful picture";
}

TEST_F(PdfPageImages, ANonPositiveResolutionIsRefused) {
  const std::string id = open_text_pdf(1)["project_id"];
  for (double dpi : {-1.0, 0.0, -0.5}) {
    SCOPED_TRACE(dpi);
    EXPECT_EQ(err("pdf_render_page", {{"projectId", id}, {"pageIndex", 0}, {"dpi", dpi}}), "dpi 必须大于 0");
  }
  const Json page = ok("pdf_render_page", {{"projectId", id}, {"pageIndex", 0}, {"dpi", 72}});
  EXPECT_EQ(page["width"], 595);
}

}  // namespace
}  // namespace tessmark::pdf_projects::test
