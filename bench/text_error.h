// Scoring recognised text against its reference for the OCR benches: words, edit
// distances over characters or words, and words run together (a lost space).
#pragma once
#include <algorithm>
#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

namespace tessmark::bench {

inline std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Levenshtein distance over any two sequences of comparable items.
template <class Seq>
std::size_t edit_distance(const Seq& a, const Seq& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// Hypothesis words equal to two neighbouring reference words written together.
inline std::size_t run_together(const std::vector<std::string>& ref, const std::vector<std::string>& hyp) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + 1 < ref.size(); ++i) {
    if (std::find(hyp.begin(), hyp.end(), ref[i] + ref[i + 1]) != hyp.end()) ++n;
  }
  return n;
}

}  // namespace tessmark::bench
