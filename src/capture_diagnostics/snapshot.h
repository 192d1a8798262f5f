// Capture journal snapshots: an unchanging reading of every journal file, its
// session summaries, and the cache through which the commands find it by id.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "capture_diagnostics/capture_diagnostics.h"
#include "capture_diagnostics/capture_record.h"
#include "capture_diagnostics/capture_writer.h"
#include "capture_diagnostics/diagnostics_error.h"
#include "support/json.h"

namespace tessmark::capture_diagnostics {

inline constexpr std::uint64_t kSnapshotBudgetBytes = 67'108'864;
inline constexpr std::chrono::seconds kSnapshotLifetime{300};

enum class CaptureSessionStatus : std::uint8_t {
  kSuccess = 0, kDegraded = 1, kFailed = 2, kCancelled = 3, kTimeout = 4, kNoImage = 5,
  kSuperseded = 6, kInProgress = 7, kIncomplete = 8, kLifecycle = 9, kUnknown = 10,
};
const char* capture_session_status_text(CaptureSessionStatus status);

struct CaptureSessionSummary {
  std::string session_key;
  bool is_lifecycle = false;
  std::string capture_id;
  std::optional<std::uint64_t> capture_sequence;
  bool current_run = false;
  std::string app_version;
  std::int64_t first_event_at_ms = 0;
  std::int64_t last_event_at_ms = 0;
  std::optional<std::uint64_t> duration_ms;
  std::uint64_t event_count = 0;
  CaptureSessionStatus status = CaptureSessionStatus::kUnknown;
  EnumIndex last_stage = 0;
  std::optional<EnumIndex> final_outcome;
  std::optional<EnumIndex> first_error_kind;
  std::optional<EnumIndex> final_error_kind;
  std::uint64_t terminal_count = 0;
  bool has_conflicting_terminals = false;
  bool session_known = false;
  bool has_preview_overwrite = false;
  bool has_error = false;
  bool retention_truncated = false;
};

bool capture_session_needs_attention(const CaptureSessionSummary& s);
bool capture_session_is_unfinished(const CaptureSessionSummary& s);
Json capture_session_summary_json(const CaptureSessionSummary& s);

struct CaptureDiagnosticsSnapshot {
  std::string snapshot_id;
  std::int64_t generated_at_ms = 0;
  std::int64_t expires_at_ms = 0;
  std::chrono::steady_clock::time_point created;
  std::vector<CaptureLogRecord> records;
  std::vector<CaptureSessionSummary> sessions;
  std::unordered_map<std::string, std::vector<std::size_t>> session_index;
  std::optional<std::int64_t> oldest_event_at_ms, newest_event_at_ms;
  std::uint64_t revision = 0, generation = 0, file_count = 0, total_bytes = 0;
  std::uint64_t attention_count = 0, incomplete_count = 0, lifecycle_event_count = 0, unattributed_event_count = 0;
  std::uint64_t malformed_line_count = 0, unsupported_schema_count = 0;
  std::uint64_t dropped_events = 0, current_run_dropped_events = 0;
  std::uint64_t estimated_bytes = 0;
  bool capture_in_progress = false;
};
using SnapshotPtr = std::shared_ptr<const CaptureDiagnosticsSnapshot>;

std::expected<SnapshotPtr, DiagnosticsCommandError> capture_diagnostics_snapshot_build(
    const CaptureSnapshotFiles& read, const std::string& current_run_id, const std::set<std::string>& open_ids,
    bool capture_in_progress, std::uint64_t snapshot_number);

// Cache operations; each takes the cache lock itself.
std::expected<void, DiagnosticsCommandError> capture_snapshot_cache_insert(CaptureDiagnostics& state, SnapshotPtr snapshot);
SnapshotPtr capture_snapshot_find_reusable(CaptureDiagnostics& state, std::uint64_t revision, std::uint64_t generation);
std::expected<SnapshotPtr, DiagnosticsCommandError> capture_snapshot_lookup(CaptureDiagnostics& state, std::string_view id);
void capture_snapshot_cache_clear(CaptureDiagnostics& state);
// The current clear generation (0 without a writer).
std::uint64_t capture_current_generation(const CaptureDiagnostics& state);

}  // namespace tessmark::capture_diagnostics
