// Helpers shared by the journal tests: record lines, file reading, planting entries.
#pragma once
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "capture_diagnostics/capture_line.h"
#include "capture_diagnostics/capture_record.h"

namespace tessmark::capture_diagnostics::test {

// Builds capture records with predictable fields, turns them into journal lines, and reads, writes
// and lists files for the tests. In `record` the sequence number also sets the clock values, so
// sequence 5 gives 1,700,000,000,005 ms and later records have later times. The ids `lifecycle`
// and `unknown-session` mark a record whose session is not known.
inline CaptureLogRecord record(std::string capture_id, std::uint64_t sequence, std::string run_id = "run-1-1",
                               std::string stage = "shortcut_pressed") {
  CaptureLogRecord r;
  r.timestamp_ms = 1'700'000'000'000 + static_cast<std::int64_t>(sequence);
  r.timestamp = capture_log_timestamp_rfc3339(r.timestamp_ms);
  r.monotonic_ms = sequence;
  r.event_sequence = sequence;
  r.run_id = std::move(run_id);
  r.app_version = "0.1.0";
  r.process_id = 1;
  r.capture_id = std::move(capture_id);
  r.session_known = r.capture_id != "lifecycle" && r.capture_id != "unknown-session";
  r.stage = capture_stage_parse(stage);
  return r;
}

inline std::string line(const CaptureLogRecord& r) {
  std::string s;
  capture_log_record_serialize(r, s);
  return s + "\n";
}

// A file that cannot be opened reads as an empty string, which lets a test poll for one that does
// not exist yet.
inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A final newline adds no empty line, and a last line without one still counts: both `a\nb\n` and
// `a\nb` give two.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

// Sets a file's modification time to `seconds_ago` before now.
inline void age_file(const std::string& path, double seconds_ago) {
  timeval now{};
  gettimeofday(&now, nullptr);
  double t = static_cast<double>(now.tv_sec) + now.tv_usec / 1e6 - seconds_ago;
  timeval tv[2];
  tv[0].tv_sec = tv[1].tv_sec = static_cast<time_t>(t);
  // The fraction of a second becomes microseconds: 100.25 s is stored as 100 s and 250,000 us.
  tv[0].tv_usec = tv[1].tv_usec = static_cast<suseconds_t>((t - static_cast<double>(static_cast<time_t>(t))) * 1e6);
  utimes(path.c_str(), tv);
}

// With the error code, a missing directory gives an empty list and no exception. Directory order
// is unspecified, so the names are sorted for comparison.
inline std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tessmark::capture_diagnostics::test
