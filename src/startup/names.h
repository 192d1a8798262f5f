// Journal names and run identities that never repeat within a process:
// timestamped names with a process-wide counter, and strictly rising run milliseconds.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace tessmark::startup {

// prefix-YYYY-MM-DD_HH-MM-SS.mmm-<pid>-<counter>.jsonl, local time.
std::string unique_timestamp_name(std::string_view prefix);
// Same, for a given instant in milliseconds since the epoch (tests pin the clock).
std::string unique_timestamp_name_at(std::string_view prefix, std::int64_t epoch_ms);

// Canonical decimal of a value in 1..limit (no sign, no leading zero).
bool is_positive_decimal(std::string_view text, std::int64_t limit);

// Run milliseconds: max(now, last + 1), shared by both journals.
std::uint64_t next_run_ms();
std::uint64_t next_run_ms_at(std::int64_t now_ms);  // for tests

}  // namespace tessmark::startup
