// Greedy CTC decoding of recognition outputs into one text line per crop.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "ocr_engine/pipeline/config.h"

namespace tessmark::ocr_engine {

struct OcrLine {
  std::string text;
  float score = 0.0f;
  bool operator==(const OcrLine&) const = default;
};

// [N, T, C] f32 tensor with element strides; any layout.
struct CtcInput {
  const float* data = nullptr;
  std::size_t n = 0, t = 0, c = 0;
  std::int64_t stride_n = 0, stride_t = 0, stride_c = 1;
};

OcrResult<std::vector<OcrLine>> ocr_ctc_decode(const CtcInput& output, const std::vector<std::string>& dictionary);

}  // namespace tessmark::ocr_engine
