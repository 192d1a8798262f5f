// Canonical decimals of the start-up arguments.
#include "startup/startup.h"

#include <charconv>

namespace tessmark::startup {

// Accepts text only in the shortest decimal spelling of a value from 1 to limit: "7" passes, while
// "", "0", "07", "+7" and numbers too large for 64 bits fail.
bool is_positive_decimal(std::string_view text, std::int64_t limit) {
  if (text.empty() || text.front() == '0') return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  return value > 0 && value <= limit;
}

}  // namespace tessmark::startup
