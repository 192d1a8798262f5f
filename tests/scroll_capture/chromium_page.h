// A long page of numbered, colour-coded lines for Chromium on a test display, and the reading
// of a stitched image back into the line numbers it shows, from top to bottom.
#pragma once
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "image_codec/image_codec.h"

namespace tessmark::testing::scroll_page {

constexpr const char* kPageTitle = "Tessmark scroll page";
constexpr int kLines = 200;
constexpr int kLineHeight = 44;
constexpr int kBarX = 40;  // inside the colour bar of each line

// Line n's bar colour: red and green encode n, blue marks a bar at all.
inline std::array<int, 3> line_colour(int n) { return {20 + (n % 15) * 15, 20 + (n / 15) * 15, 210}; }

// Each line's words and bar width vary, as on a real page; a page of identical lines
// would repeat every line height and could not be stitched by anyone.
inline std::string page_html() {
  static const char* kWords[] = {"scroll", "capture", "of", "the", "long", "page", "stitched", "frames",
                                 "numbered", "line", "checks", "every", "row", "once", "in", "order"};
  std::string html =
      "<!doctype html><html><head><meta charset='utf-8'><title>" + std::string(kPageTitle) + "</title><style>"
      "body{margin:0;background:#fff;font:22px monospace}"
      ".l{height:" + std::to_string(kLineHeight - 2) + "px;display:flex;align-items:center;border-bottom:2px solid #ccc;"
      "white-space:nowrap;overflow:hidden}"
      ".b{height:100%;margin-right:20px;flex:none}</style></head><body>";
  std::uint32_t h = 2166136261u;
  for (int n = 0; n < kLines; ++n) {
    const auto c = line_colour(n);
    std::string words;
    for (int w = 0; w < 3 + n % 5; ++w) {
      h = (h ^ std::uint32_t(n * 31 + w)) * 16777619u;
      words += std::string(" ") + kWords[h % 16];
    }
    html += "<div class='l'><div class='b' style='width:" + std::to_string(60 + (n * 37) % 120) +
            "px;background:rgb(" + std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]) +
            ")'></div>Line " + std::to_string(n) + words + "</div>";
  }
  return html + "</body></html>";
}

// The line whose bar has this colour, or -1.
inline int line_of(const std::uint8_t* p) {
  if (std::abs(p[2] - 210) > 3) return -1;
  for (int n = 0; n < kLines; ++n) {
    const auto c = line_colour(n);
    if (std::abs(p[0] - c[0]) <= 3 && std::abs(p[1] - c[1]) <= 3) return n;
  }
  return -1;
}

// The bars down a stored image, as line numbers, each run of rows once, with its height.
struct Bars {
  std::vector<int> lines, heights;
};
inline Bars bars_of(const std::string& png_path) {
  std::ifstream in(png_path, std::ios::binary);
  auto image = image_codec::decode_png_rgba(std::string((std::istreambuf_iterator<char>(in)), {}));
  Bars b;
  if (!image) return b;
  for (std::uint32_t y = 0; y < image->height; ++y) {
    const int n = line_of(&image->pixels[(std::size_t(y) * image->width + kBarX) * 4]);
    if (n < 0) continue;
    if (b.lines.empty() || b.lines.back() != n) {
      b.lines.push_back(n);
      b.heights.push_back(0);
    }
    ++b.heights.back();
  }
  return b;
}

// Chromium showing `dir`/page.html full-screen at the top-left corner, 1280 × 800, its profile in `dir`.
inline std::vector<std::string> chromium_argv(const std::filesystem::path& dir) {
  std::ofstream(dir / "page.html") << page_html();
  return {"/usr/bin/chromium", "--no-sandbox", "--no-first-run", "--no-default-browser-check",
          "--disable-gpu", "--password-store=basic", "--kiosk", "--window-position=0,0", "--window-size=1280,800",
          "--user-data-dir=" + (dir / "profile").string(), "file://" + (dir / "page.html").string()};
}

}  // namespace tessmark::testing::scroll_page
