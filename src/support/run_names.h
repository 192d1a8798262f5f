// Journal file names and run identities shared by both journals: timestamped
// names with one process-wide counter, and strictly rising run milliseconds.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace tessmark {

// prefix-YYYY-MM-DD_HH-MM-SS.mmm-<pid>-<counter>.jsonl, local time.
std::string unique_timestamp_name(std::string_view prefix);
// Same, for a given instant in milliseconds since the epoch (tests pin the clock).
std::string unique_timestamp_name_at(std::string_view prefix, std::int64_t epoch_ms);

// Run milliseconds: max(now, last + 1), one counter for the whole process.
std::uint64_t next_run_ms();
std::uint64_t next_run_ms_at(std::int64_t now_ms);  // for tests

}  // namespace tessmark
