// Private to the capture writer: the state its thread owns and the rebuild
// entry points (capture_rebuild.cpp) that the append path calls.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "capture_diagnostics/capture_record.h"
#include "capture_diagnostics/journal_files.h"
#include "support/unique_fd.h"

namespace tessmark::capture_diagnostics {

struct CaptureRetentionState {
  std::optional<std::string> run_id;
  std::unordered_set<std::string> seen_sessions;
  std::unordered_set<std::string> truncated_sessions;
  std::uint64_t truncation_watermark = 0;
};

// What the rebuild needs of one line; a pure function of the line's bytes.
struct LineFacts {
  bool accepted = false;  // parsed and accepted by the sanitiser
  std::string run_id, capture_id;
  bool session_known = false;
  bool retention_truncated = false;
  bool final_outcome = false;
  std::uint64_t monotonic_ms = 0;
};
LineFacts line_facts_of(const CaptureLogRecord& record);

struct CaptureJournalWriter {
  UniqueFd active_fd;
  std::string directory;
  std::string run_file_name;
  CaptureRetentionState retention_state;
  std::uint64_t limit = 0;
  std::uint64_t size = 0;
  bool opened_before = false;
  bool needs_separator = false;
  // Facts of lines seen before, keyed by (hash, length) of their bytes, so a
  // rebuild does not parse again the lines this writer appended itself.
  std::unordered_map<std::size_t, std::pair<std::size_t, LineFacts>> facts_cache;
  void remember(std::string_view line, LineFacts facts);
  const LineFacts* recall(std::string_view line) const;

  std::string run_path() const { return join_path(directory, run_file_name); }
  void close_active();
};

// The line to write for an incoming line (marked when its session lost lines),
// with the accepted record when it parsed, and whether it was marked.
struct MarkedLine {
  const std::string* incoming = nullptr;   // the line as received
  std::optional<std::string> replacement;  // the marked line, when marked
  const CaptureLogRecord* record = nullptr;  // the accepted record, or null when unparsed
  std::optional<CaptureLogRecord> parsed;    // owns `record` when the writer parsed the line itself
  bool marked = false;
  const std::string& line() const { return replacement ? *replacement : *incoming; }
};
// `known` is the accepted record the line was made from, when the caller has it.
MarkedLine capture_mark_incoming(const CaptureJournalWriter& writer, const std::string& line,
                                 const CaptureLogRecord* known = nullptr);
void capture_bookkeeping_after_append(CaptureJournalWriter& writer, const MarkedLine& written);
// Rebuilds the open run file from its tail so that it ends with `line`; closes it.
IoResult<void> capture_rebuild_active_file(CaptureJournalWriter& writer, const std::string& line);

// Whole-buffer write retrying interrupted writes.
IoResult<void> write_all(int fd, const char* data, std::size_t size);

}  // namespace tessmark::capture_diagnostics
