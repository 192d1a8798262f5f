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

#include "support/json.h"

namespace tessmark::capture_diagnostics {

using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr std::size_t kMaxSessionHistory = 4096;
inline constexpr std::size_t kMaxPendingDeliveries = 512;
inline constexpr std::chrono::seconds kLeaseDuration{300};

struct CaptureSessionCloser {
  enum class Kind : std::uint8_t { kBackend = 0, kExpiry = 1, kRenderer = 2 };
  Kind kind = Kind::kBackend;
  std::string renderer_instance_id;  // kRenderer only
};

enum class FinalOutcomeState : std::uint8_t { kOpen = 0, kPending = 1, kWritten = 2 };

struct PendingDelivery {
  std::string capture_id;
  Json payload;  // the screenshot-shortcut-triggered payload as first emitted
  SteadyTime deadline;
};

struct RendererLease {
  std::string renderer_instance_id;
  SteadyTime deadline;
  bool claimed = false;  // a capture command took the session up (capture_session_begin)
};

inline constexpr std::size_t kMaxLeases = 512;

struct CaptureSessionStore {
  std::deque<std::string> history;
  std::deque<PendingDelivery> pending_deliveries;
  std::optional<std::string> current_capture;
  std::optional<std::string> current_renderer;
  std::map<std::string, RendererLease> leases;
  std::set<std::string> handed_off;
  std::unordered_set<std::string> known_ids;
  std::unordered_map<std::string, std::uint64_t> session_numbers;
  std::unordered_map<std::string, std::pair<CaptureSessionCloser, FinalOutcomeState>> final_outcomes;
  std::unordered_set<std::string> closed_ids;  // ended sessions, forgotten with the history
  std::unordered_map<std::string, std::uint64_t> command_leases;  // open sessions only; absent means 0

  bool is_active(const std::string& id) const;
  bool any_active() const { return !pending_deliveries.empty() || !leases.empty() || !handed_off.empty(); }
  std::set<std::string> active_ids() const;
  bool command_leased(const std::string& id) const { return command_leases.contains(id); }
  // Sets the expiry of an open session's delivery wait or renderer lease.
  void push_expiry(const std::string& id, SteadyTime deadline);
};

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
