// The capture session tables: which sessions exist in this run, which are
// active, who owns them and whether their final outcome was recorded.
// All tables are guarded by CaptureDiagnostics' session lock.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "capture_diagnostics/capture_diagnostics.h"

namespace tessmark::capture_diagnostics {

struct TrackResult {
  bool removed = false;
  int code = 0;  // 0 accepted new, 1 accepted reopened, 2 pending, 3 written, 4 refused
};

// The caller holds the session lock and found `id` in known_ids.
TrackResult capture_sessions_track(CaptureSessionStore& store, const std::string& id,
                                   const CaptureSessionCloser& closer, bool defer_removal);
bool capture_session_owned_by(const CaptureSessionStore& store, const std::string& renderer, const std::string& id);
bool capture_session_remove(CaptureSessionStore& store, const std::string& id);
void capture_sessions_refresh_current(CaptureSessionStore& store);
void capture_session_history_trim(CaptureSessionStore& store);
// Adds a known id (first registration appends it to history).
void capture_session_add_known(CaptureSessionStore& store, const std::string& id, std::uint64_t number);

}  // namespace tessmark::capture_diagnostics
