// The two orderings of the related-records index: by time, and by rank (the same order
// as the content browser's "ORDER BY score DESC,at DESC,kind,id").
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tessmark::storage {

struct RelatedCandidate {
  std::string kind;  // "ocr", "paste", "path_ref"
  std::string id;
  std::int64_t at = 0;  // ms since the Unix epoch
};

struct ScoredCandidate {
  std::size_t position = 0;  // into the candidate table
  std::int64_t score = 0;    // larger: more closely related
};

// Both sort in place and keep the input order of equal elements.
void related_records_sort_by_time(std::span<const RelatedCandidate> table, std::vector<std::size_t>& positions);
void related_records_sort_by_rank(std::span<const RelatedCandidate> table, std::vector<ScoredCandidate>& scored);

}  // namespace tessmark::storage
