// Journal names and run identities that never repeat within a process:
// timestamped names with a process-wide counter, and strictly rising run milliseconds.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "support/run_names.h"

namespace tessmark::startup {

using ::tessmark::next_run_ms;
using ::tessmark::next_run_ms_at;
using ::tessmark::unique_timestamp_name;
using ::tessmark::unique_timestamp_name_at;

// Canonical decimal of a value in 1..limit (no sign, no leading zero).
bool is_positive_decimal(std::string_view text, std::int64_t limit);

}  // namespace tessmark::startup
