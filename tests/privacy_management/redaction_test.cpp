// The concealed form of a text: ranges sorted and merged, plain stretches kept, and no
// concealment at all when a range is malformed.
#include <gtest/gtest.h>

#include "privacy_management/privacy_management.h"

namespace tessmark::privacy_management {
namespace {

using Segments = std::vector<PrivacyPreviewSegment>;

Span span(std::uint64_t start, std::uint64_t end) { return Span{"secret", start, end}; }

TEST(PrivacyRedaction, RangesAreMergedIntoOneConcealedSegmentEach) {
  const std::string text = "abcdefghij";
  struct Case {
    const char* name;
    std::vector<Span> spans;
    Segments expected;
  };
  const Case cases[] = {
      {"middle", {span(2, 4)}, {{"ab", false}, {"[REDACTED]", true}, {"efghij", false}}},
      {"overlapping", {span(2, 5), span(4, 7)}, {{"ab", false}, {"[REDACTED]", true}, {"hij", false}}},
      {"touching", {span(2, 4), span(4, 6)}, {{"ab", false}, {"[REDACTED]", true}, {"ghij", false}}},
      {"unsorted and identical", {span(6, 8), span(1, 2), span(6, 8)},
       {{"a", false}, {"[REDACTED]", true}, {"cdef", false}, {"[REDACTED]", true}, {"ij", false}}},
      {"at both ends", {span(0, 1), span(9, 10)}, {{"[REDACTED]", true}, {"bcdefghi", false}, {"[REDACTED]", true}}},
      {"whole text", {span(0, 10)}, {{"[REDACTED]", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto segments = privacy_redaction_segments(text, c.spans);
    ASSERT_TRUE(segments);
    EXPECT_EQ(*segments, c.expected);
  }
}

TEST(PrivacyRedaction, MalformedRangesConcealNothing) {
  const std::string text = "号码 138";  // "号" and "码" are three bytes each
  const struct {
    const char* name;
    std::vector<Span> spans;
  } cases[] = {
      {"no ranges", {}},
      {"empty range", {span(3, 3)}},
      {"reversed", {span(5, 2)}},
      {"past the end", {span(7, 11)}},
      {"starts inside a character", {span(1, 6)}},
      {"ends inside a character", {span(0, 4)}},
      {"one bad range among good ones", {span(0, 3), span(4, 5)}},
      {"more than 1024", std::vector<Span>(kMaxHits + 1, span(7, 10))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(privacy_redaction_segments(text, c.spans));
  }
  EXPECT_TRUE(privacy_redaction_segments(text, std::vector<Span>(kMaxHits, span(7, 10))));
}

}  // namespace
}  // namespace tessmark::privacy_management
