// The wall clock as the store writes times: milliseconds since the Unix epoch, UTC.
#pragma once
#include <chrono>
#include <cstdint>

namespace tessmark {

inline std::int64_t unix_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace tessmark
