// The screen pages, receipt and line both OCR benches time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct BenchImage {
  std::string name;
  std::vector<std::uint8_t> png;
};

std::vector<BenchImage> ocr_bench_images();
