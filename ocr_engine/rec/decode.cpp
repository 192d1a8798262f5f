// CTC decoding: best class per step, repeats merged, blanks removed; confidences and
// scores rounded to 1/100000. Optionally the spaces between words the model did not
// write are put back from the characters' positions.
#include "ocr_engine/rec/decode.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "ocr_engine/pipeline/numeric.h"

namespace tessmark::ocr_engine {

namespace {

// Turns a tensor of class scores into text lines in two passes per sample. The first picks the
// best class of each time step and collapses runs into kept characters, remembering where each run
// starts and ends. The second joins their dictionary strings and, when spacing is enabled, uses
// those positions and the space class's scores to insert spaces, provided the code points on both
// sides allow one. The line's score is the mean of the kept characters' rounded confidences.
std::uint32_t first_code_point(std::string_view s) {
  if (s.empty()) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  if (p[0] < 0x80) return p[0];
  if ((p[0] >> 5) == 0x6 && s.size() >= 2) return ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
  if ((p[0] >> 4) == 0xE && s.size() >= 3) return ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
  if ((p[0] >> 3) == 0x1E && s.size() >= 4)
    return ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
  // Empty, truncated or malformed input ends as 0, which ocr_space_may_separate takes as a reason
  // to refuse a space.
  return 0;
}

// Han, kana, hangul, their punctuation and the full-width forms: written without spaces.
bool unspaced_script(std::uint32_t cp) {
  return (cp >= 0x2E80 && cp <= 0x9FFF) || (cp >= 0xAC00 && cp <= 0xD7AF) || (cp >= 0xF900 && cp <= 0xFAFF) ||
         (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFFEF) || cp >= 0x20000;
}

struct Kept {
  std::size_t cls = 0;
  std::size_t first = 0, last = 0;  // time steps of the class's run
};

}  // namespace

bool ocr_space_may_separate(std::string_view left, std::string_view right, std::string_view before) {
  const std::uint32_t l = first_code_point(left), r = first_code_point(right);
  if (l == 0 || r == 0 || l == ' ' || r == ' ') return false;
  if (unspaced_script(l) || unspaced_script(r)) return false;
  // The cast keeps only the low byte, so U+012C would look like a comma; the r < 0x80 test rules
  // such matches out.
  if (std::string_view(",.;:!?)]}%").find(static_cast<char>(r)) != std::string_view::npos && r < 0x80) return false;
  if (std::string_view("([{").find(static_cast<char>(l)) != std::string_view::npos && l < 0x80) return false;
  // A narrow point leaves a gap the space class reads weakly; inside a number it is none.
  auto digit = [](std::uint32_t c) { return c >= '0' && c <= '9'; };
  // For "6.19" the left is '.', the right '1' and before '6', so no space; with a letter before
  // the point, one is still allowed.
  if ((l == '.' || l == ':') && digit(r) && digit(first_code_point(before))) return false;
  return true;
}

OcrResult<std::vector<OcrLine>> ocr_ctc_decode(const CtcInput& out, const std::vector<std::string>& dictionary,
                                               const CtcSpacing& spacing) {
  if (out.c == 0) return ocr_fail(OcrErrorKind::kDecode, "preds class dim cannot be zero");
  const std::size_t k = dictionary.size();
  if (out.c != k) {
    return ocr_fail(OcrErrorKind::kDecode, "recognition class count " + std::to_string(out.c) +
                                               " does not match dictionary size " + std::to_string(k));
  }
  const bool respace = spacing.gap_ratio > 0.0f || spacing.space_probability > 0.0f;
  // No underflow: c is nonzero and equals k by now.
  const std::size_t space_class = k - 1;  // the dictionary ends with " "
  std::vector<OcrLine> lines;
  lines.reserve(out.n);
  std::vector<std::size_t> idx(out.t);
  std::vector<float> prob(out.t), space_prob(out.t);
  std::vector<Kept> kept;
  std::vector<std::size_t> distances;
  for (std::size_t n = 0; n < out.n; ++n) {
    for (std::size_t t = 0; t < out.t; ++t) {
      const float* row = out.data + static_cast<std::int64_t>(n) * out.stride_n + static_cast<std::int64_t>(t) * out.stride_t;
      float best = -std::numeric_limits<float>::infinity();
      std::size_t best_i = 0;
      for (std::size_t c = 0; c < out.c; ++c) {
        const float v = row[static_cast<std::int64_t>(c) * out.stride_c];
        // The strict comparison gives a tie to the lower class and lets NaN lose; a step with only
        // NaN values stays at class 0, the blank.
        if (v > best) {
          best = v;
          best_i = c;
        }
      }
      idx[t] = best_i;
      prob[t] = best;
      space_prob[t] = row[static_cast<std::int64_t>(space_class) * out.stride_c];
    }
    OcrLine line;
    std::vector<float> confidences;
    kept.clear();
    for (std::size_t t = 0; t < out.t; ++t) {
      // A blank between equal classes separates them: steps 5 5 0 5 keep class 5 twice, with runs
      // 0 to 1 and 3 to 3.
      const bool keep = (t == 0 || idx[t] != idx[t - 1]) && idx[t] != 0;
      if (!keep) {
        if (t > 0 && idx[t] != 0 && idx[t] == idx[t - 1] && !kept.empty()) kept.back().last = t;
        continue;
      }
      if (idx[t] >= k) {
        return ocr_fail(OcrErrorKind::kDecode,
                        "token id " + std::to_string(idx[t]) + " out of character range " + std::to_string(k));
      }
      // The confidence is that of the run's first step; later repeats only extend the run's end.
      confidences.push_back(rint_even(prob[t] * 100000.0f) / 100000.0f);
      kept.push_back({idx[t], t, t});
    }
    // Distances between neighbouring characters' centres, in half steps; the line's median
    // is its character pitch, which a word gap clearly exceeds.
    double pitch = 0;
    if (respace && spacing.gap_ratio > 0.0f) {
      distances.clear();
      for (std::size_t i = 1; i < kept.size(); ++i) {
        if (kept[i].cls == space_class || kept[i - 1].cls == space_class) continue;
        // first + last is twice a run's centre, which keeps the arithmetic in integers: runs 2 to
        // 4 and 8 to 8 give 16 - 6 = 10 half steps. Runs are in time order, so the unsigned
        // difference cannot wrap.
        distances.push_back(kept[i].first + kept[i].last - kept[i - 1].first - kept[i - 1].last);
      }
      // With fewer than three distances pitch stays 0, which switches the distance test off for
      // this line.
      if (distances.size() >= 3) {
        std::nth_element(distances.begin(), distances.begin() + distances.size() / 2, distances.end());
        pitch = static_cast<double>(distances[distances.size() / 2]);
      }
    }
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (respace && i > 0 && kept[i].cls != space_class && kept[i - 1].cls != space_class &&
          ocr_space_may_separate(dictionary[kept[i - 1].cls], dictionary[kept[i].cls],
                                 i > 1 ? std::string_view(dictionary[kept[i - 2].cls]) : std::string_view())) {
        bool gap = false;
        if (pitch > 0) {
          const double d = static_cast<double>(kept[i].first + kept[i].last - kept[i - 1].first - kept[i - 1].last);
          // With a pitch of 10 and a gap_ratio of 1.5, a distance of 16 is a gap and 15 is not.
          gap = d > spacing.gap_ratio * pitch;
        }
        if (!gap && spacing.space_probability > 0.0f) {
          // Only the steps strictly between the two runs count, and the search is skipped once the
          // distance has already shown a gap.
          for (std::size_t t = kept[i - 1].last + 1; t < kept[i].first && !gap; ++t)
            gap = space_prob[t] >= spacing.space_probability;
        }
        if (gap) line.text += ' ';
      }
      line.text += dictionary[kept[i].cls];
    }
    // A line without characters scores 0 instead of dividing by zero.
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
