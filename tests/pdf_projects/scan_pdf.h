// A PDF as a scanner writes it: every page one full-page JPEG picture of printed lines, with
// the paper's grain, and nothing else on the page.
#pragma once
#include <string>
#include <vector>

namespace tessmark::pdf_projects::testing {

struct ScanSpec {
  std::vector<std::vector<std::string>> pages;  // the printed lines of each page
  int dpi = 300;
  bool gray = true;    // a grey picture (one channel); colour pictures carry a red stamp
  int quality = 75;    // JPEG quality
};

// A4 pages (595 x 842 points); the lines at 11 points, as printed.
void write_scan_pdf(const std::string& path, const ScanSpec& spec);

}  // namespace tessmark::pdf_projects::testing
