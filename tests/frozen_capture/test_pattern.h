// The desktop pattern of the multi-monitor tests: every pixel's colour follows from its position.
#pragma once
#include <array>
#include <cstdint>

namespace tessmark {
inline std::array<std::uint8_t, 3> test_pattern(int x, int y) {
  return {static_cast<std::uint8_t>(x & 0xFF), static_cast<std::uint8_t>(y & 0xFF),
          static_cast<std::uint8_t>(((x >> 8) << 4 | (y >> 8)) & 0xFF)};
}
}  // namespace tessmark
