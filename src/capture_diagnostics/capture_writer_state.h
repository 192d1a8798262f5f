// Private to the capture writer: the state its thread owns and the rebuild
// entry points (capture_rebuild.cpp) that the append path calls.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>

#include "capture_diagnostics/capture_record.h"
#include "capture_diagnostics/journal_files.h"

namespace tessmark::capture_diagnostics {

struct CaptureRetentionState {
  std::optional<std::string> run_id;
  std::unordered_set<std::string> seen_sessions;
  std::unordered_set<std::string> truncated_sessions;
  std::uint64_t truncation_watermark = 0;
};

struct CaptureJournalWriter {
  int active_fd = -1;
  std::string directory;
  std::string run_file_name;
  CaptureRetentionState retention_state;
  std::uint64_t limit = 0;
  std::uint64_t size = 0;
  std::uint64_t rebuild_counter = 0;
  bool opened_before = false;
  bool needs_separator = false;

  std::string run_path() const { return join_path(directory, run_file_name); }
  void close_active();
};

// The line to write for an incoming line (marked when its session lost lines),
// with the accepted record when it parsed, and whether it was marked.
struct MarkedLine {
  std::string line;
  std::optional<CaptureLogRecord> record;
  bool marked = false;
};
MarkedLine capture_mark_incoming(const CaptureJournalWriter& writer, const std::string& line);
void capture_bookkeeping_after_append(CaptureJournalWriter& writer, const MarkedLine& written);
// Rebuilds the open run file from its tail so that it ends with `line`; closes it.
IoResult<void> capture_rebuild_active_file(CaptureJournalWriter& writer, const std::string& line);

// Whole-buffer write retrying interrupted writes.
IoResult<void> write_all(int fd, const char* data, std::size_t size);

}  // namespace tessmark::capture_diagnostics
