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

// Spaces a model leaves out between words, put back from where its characters sit in time.
// Both off (0) decodes exactly what the model's best classes say.
struct CtcSpacing {
  // Between two characters of a script written with spaces, a distance of their time steps
  // above this many times the line's median distance is a space.
  float gap_ratio = 0.0f;
  // So is a time step between them at which the space class gets at least this probability.
  float space_probability = 0.0f;
};

OcrResult<std::vector<OcrLine>> ocr_ctc_decode(const CtcInput& output, const std::vector<std::string>& dictionary,
                                               const CtcSpacing& spacing = {});

// Whether a space may stand between the two characters (UTF-8, one code point each): both of
// scripts written with spaces, no space before closing or after opening punctuation, none
// after the point or colon of a number ("6.19", "10:30"; `before` is the character before
// `left`, empty at the line's start).
bool ocr_space_may_separate(std::string_view left, std::string_view right, std::string_view before = {});

}  // namespace tessmark::ocr_engine
