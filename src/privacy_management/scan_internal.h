// Shared inside privacy management: the match walk that the scan and the rule test use.
#pragma once
#include <cstddef>
#include <functional>
#include <string_view>

namespace re2 {
class RE2;
}

namespace tessmark::privacy_management {

// Leftmost-first, non-overlapping matches, at most `limit` of them (empty ones included);
// after an empty match the search moves on by one character.
void privacy_pattern_matches(const re2::RE2& pattern, std::string_view text, std::size_t limit,
                             const std::function<void(std::size_t, std::size_t)>& each);

}  // namespace tessmark::privacy_management
