// Stable time and rank orderings of related-record candidates.
#include "storage/related_records.h"

#include <algorithm>

namespace tessmark::storage {

void related_records_sort_by_time(std::span<const RelatedCandidate> table, std::vector<std::size_t>& positions) {
  std::stable_sort(positions.begin(), positions.end(),
                   [&](std::size_t a, std::size_t b) { return table[a].at < table[b].at; });
}

void related_records_sort_by_rank(std::span<const RelatedCandidate> table, std::vector<ScoredCandidate>& scored) {
  // std::string compares bytes as unsigned char, shorter prefix first: the text order.
  std::stable_sort(scored.begin(), scored.end(), [&](const ScoredCandidate& a, const ScoredCandidate& b) {
    if (a.score != b.score) return a.score > b.score;
    const RelatedCandidate& x = table[a.position];
    const RelatedCandidate& y = table[b.position];
    if (x.at != y.at) return x.at > y.at;
    if (x.kind != y.kind) return x.kind < y.kind;
    return x.id < y.id;
  });
}

}  // namespace tessmark::storage
