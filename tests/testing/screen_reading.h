// Reading a window's snapshot back as a user sees it: the text of a region through tesseract
// (enlarged first: small interface text reads reliably only then), and how many pixels of a box
// differ from the background, so a control that is drawn can be told from an empty place.
#pragma once
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "image_codec/image_codec.h"
#include "testing/running_app.h"
#include "testing/process.h"
#include "testing/tesseract.h"

namespace tessmark {

// A box in page pixels (CSS pixels at scale 1, as the snapshots are taken).
struct ScreenBox {
  int left = 0, top = 0, right = 0, bottom = 0;
};

inline ScreenBox box_of(const Json& rect) {
  return {static_cast<int>(rect["left"].get<double>()), static_cast<int>(rect["top"].get<double>()),
          static_cast<int>(rect["right"].get<double>()), static_cast<int>(rect["bottom"].get<double>())};
}

// A snapshot of `label` decoded; empty when the window refused it. With TESSMARK_SCREENSHOT_DIR
// set the PNG is also kept there under `name`.
inline image_codec::RgbaImage window_shot(RunningApp& app, const std::string& label, const std::string& path, const std::string& name) {
  if (!app.snapshot(label, path).contains("ok")) return {};
  if (const char* keep = std::getenv("TESSMARK_SCREENSHOT_DIR"))
    std::filesystem::copy_file(path, std::string(keep) + "/" + name, std::filesystem::copy_options::overwrite_existing);
  auto image = image_codec::decode_png_rgba(slurp(path));
  return image ? std::move(*image) : image_codec::RgbaImage{};
}

// The text tesseract reads in `box` of `image`, enlarged `scale` times; `scratch` is a PNG path.
inline std::string read_screen_text(const image_codec::RgbaImage& image, ScreenBox box, int scale, const std::string& scratch) {
  box.left = std::clamp(box.left, 0, static_cast<int>(image.width));
  box.right = std::clamp(box.right, box.left, static_cast<int>(image.width));
  box.top = std::clamp(box.top, 0, static_cast<int>(image.height));
  box.bottom = std::clamp(box.bottom, box.top, static_cast<int>(image.height));
  const auto width = static_cast<std::uint32_t>((box.right - box.left) * scale);
  const auto height = static_cast<std::uint32_t>((box.bottom - box.top) * scale);
  if (width == 0 || height == 0) return {};
  std::vector<std::uint8_t> part(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x)
      std::memcpy(&part[(std::size_t{y} * width + x) * 4],
                  &image.pixels[(std::size_t(box.top + y / scale) * image.width + box.left + x / scale) * 4], 4);
  auto png = image_codec::encode_png_rgba(part.data(), width, height);
  if (!png) return {};
  std::ofstream(scratch, std::ios::binary) << *png;
  return testing::tesseract_text(scratch, {"--psm", "6"});
}

// Whether `seen` (tesseract's reading) holds `words`, ignoring white space and case: small
// interface text often reads with the gap between two words lost, or a capital as small.
inline bool reads(const std::string& seen, const std::string& words) {
  auto squeeze = [](const std::string& text) {
    std::string out;
    for (const char c : text)
      if (!std::isspace(static_cast<unsigned char>(c))) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  return squeeze(seen).find(squeeze(words)) != std::string::npos;
}

// Pixels of `box` whose colour is further than `tolerance` (per channel) from the pixel at
// (`bg_x`, `bg_y`), the background the box is drawn on.
inline int ink_pixels(const image_codec::RgbaImage& image, ScreenBox box, int bg_x, int bg_y, int tolerance = 40) {
  if (image.pixels.empty() || bg_x < 0 || bg_y < 0 || bg_x >= static_cast<int>(image.width) || bg_y >= static_cast<int>(image.height)) return 0;
  const std::uint8_t* bg = &image.pixels[(std::size_t(bg_y) * image.width + bg_x) * 4];
  int count = 0;
  for (int y = std::max(box.top, 0); y < std::min(box.bottom, static_cast<int>(image.height)); ++y)
    for (int x = std::max(box.left, 0); x < std::min(box.right, static_cast<int>(image.width)); ++x) {
      const std::uint8_t* p = &image.pixels[(std::size_t(y) * image.width + x) * 4];
      if (std::abs(p[0] - bg[0]) > tolerance || std::abs(p[1] - bg[1]) > tolerance || std::abs(p[2] - bg[2]) > tolerance) ++count;
    }
  return count;
}

}  // namespace tessmark
