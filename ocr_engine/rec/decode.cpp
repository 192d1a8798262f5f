// CTC decoding: best class per step, repeats merged, blanks removed; confidences and
// scores rounded to 1/100000.
#include "ocr_engine/rec/decode.h"

#include <cmath>
#include <limits>

#include "ocr_engine/pipeline/numeric.h"

namespace tessmark::ocr_engine {

OcrResult<std::vector<OcrLine>> ocr_ctc_decode(const CtcInput& out, const std::vector<std::string>& dictionary) {
  if (out.c == 0) return ocr_fail(OcrErrorKind::kDecode, "preds class dim cannot be zero");
  const std::size_t k = dictionary.size();
  if (out.c != k) {
    return ocr_fail(OcrErrorKind::kDecode, "recognition class count " + std::to_string(out.c) +
                                               " does not match dictionary size " + std::to_string(k));
  }
  std::vector<OcrLine> lines;
  lines.reserve(out.n);
  std::vector<std::size_t> idx(out.t);
  std::vector<float> prob(out.t);
  for (std::size_t n = 0; n < out.n; ++n) {
    for (std::size_t t = 0; t < out.t; ++t) {
      const float* row = out.data + static_cast<std::int64_t>(n) * out.stride_n + static_cast<std::int64_t>(t) * out.stride_t;
      float best = -std::numeric_limits<float>::infinity();
      std::size_t best_i = 0;
      for (std::size_t c = 0; c < out.c; ++c) {
        const float v = row[static_cast<std::int64_t>(c) * out.stride_c];
        if (v > best) {
          best = v;
          best_i = c;
        }
      }
      idx[t] = best_i;
      prob[t] = best;
    }
    OcrLine line;
    std::vector<float> confidences;
    for (std::size_t t = 0; t < out.t; ++t) {
      const bool keep = (t == 0 || idx[t] != idx[t - 1]) && idx[t] != 0;
      if (!keep) continue;
      if (idx[t] >= k) {
        return ocr_fail(OcrErrorKind::kDecode,
                        "token id " + std::to_string(idx[t]) + " out of character range " + std::to_string(k));
      }
      confidences.push_back(rint_even(prob[t] * 100000.0f) / 100000.0f);
      line.text += dictionary[idx[t]];
    }
    if (confidences.empty()) confidences.push_back(0.0f);
    double sum = 0;
    for (float c : confidences) sum += static_cast<double>(c);
    const double mean = sum / static_cast<double>(confidences.size());
    line.score = static_cast<float>(rint_even(mean * 100000.0) / 100000.0);
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace tessmark::ocr_engine
