// PDF files made by the tests: text pages, pages that are only a picture of text (as a
// scanner makes them), a title, a nested outline; and copies locked with a password or
// damaged through the system's own tools.
#pragma once
#include <string>
#include <vector>

namespace tessmark::pdf_projects::testing {

struct PdfPageSpec {
  std::vector<std::string> lines;
  bool scanned = false;  // the lines drawn into an image placed on the page, no text layer
};

struct OutlineItem {
  std::string title;
  int page = 0;
  int level = 0;  // 0 for top-level items; an item belongs under the last item one level up
};

struct PdfSpec {
  std::vector<PdfPageSpec> pages;
  std::string title;  // document information Title; empty for none
  std::vector<OutlineItem> outline;
};

// A4 pages (595 x 842 points).
void write_pdf(const std::string& path, const PdfSpec& spec);
// `source` encrypted with a user password (qpdf); true on success.
bool write_password_pdf(const std::string& source, const std::string& path);
// The standard output of a shell command line.
std::string run_tool(const std::string& command);
// `s` single-quoted for a shell command line.
std::string quoted(const std::string& s);
// The text layer of a PDF as the system's extractor reads it.
std::string pdftotext(const std::string& path);

}  // namespace tessmark::pdf_projects::testing
