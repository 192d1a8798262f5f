// Capture session tables (see capture_sessions.h).
#include "capture_diagnostics/capture_sessions.h"

#include <algorithm>

namespace tessmark::capture_diagnostics {

bool CaptureSessionStore::is_active(const std::string& id) const {
  if (leases.contains(id) || handed_off.contains(id)) return true;
  return std::any_of(pending_deliveries.begin(), pending_deliveries.end(),
                     [&](const PendingDelivery& p) { return p.capture_id == id; });
}

std::set<std::string> CaptureSessionStore::active_ids() const {
  std::set<std::string> ids(handed_off.begin(), handed_off.end());
  for (const auto& [id, lease] : leases) ids.insert(id);
  for (const auto& p : pending_deliveries) ids.insert(p.capture_id);
  return ids;
}

bool capture_session_owned_by(const CaptureSessionStore& s, const std::string& renderer, const std::string& id) {
  if (s.handed_off.contains(id)) return false;
  if (auto it = s.leases.find(id); it != s.leases.end()) return it->second.renderer_instance_id == renderer;
  return s.current_renderer && *s.current_renderer == renderer;
}

bool capture_session_remove(CaptureSessionStore& s, const std::string& id) {
  bool removed = s.handed_off.erase(id) > 0;
  removed = s.leases.erase(id) > 0 || removed;
  auto before = s.pending_deliveries.size();
  std::erase_if(s.pending_deliveries, [&](const PendingDelivery& p) { return p.capture_id == id; });
  removed = removed || s.pending_deliveries.size() != before;
  s.command_leases.erase(id);
  if (removed) s.closed_ids.insert(id);
  return removed;
}

void CaptureSessionStore::push_expiry(const std::string& id, SteadyTime deadline) {
  for (auto& p : pending_deliveries)
    if (p.capture_id == id) p.deadline = deadline;
  if (auto it = leases.find(id); it != leases.end()) it->second.deadline = deadline;
}

void capture_sessions_refresh_current(CaptureSessionStore& s) {
  std::optional<std::string> best;
  std::uint64_t best_number = 0;
  for (const auto& id : s.active_ids()) {
    auto it = s.session_numbers.find(id);
    if (it == s.session_numbers.end()) continue;
    if (!best || it->second > best_number) {
      best = id;
      best_number = it->second;
    }
  }
  s.current_capture = best;
}

void capture_session_history_trim(CaptureSessionStore& s) {
  std::size_t moved_in_a_row = 0;
  while (s.history.size() > kMaxSessionHistory) {
    std::string oldest = s.history.front();
    s.history.pop_front();
    if (s.is_active(oldest)) {
      s.history.push_back(std::move(oldest));
      if (++moved_in_a_row >= s.history.size()) break;
      continue;
    }
    moved_in_a_row = 0;
    s.known_ids.erase(oldest);
    s.session_numbers.erase(oldest);
    s.final_outcomes.erase(oldest);
    s.closed_ids.erase(oldest);
  }
}

void capture_session_add_known(CaptureSessionStore& s, const std::string& id, std::uint64_t number) {
  if (s.known_ids.insert(id).second) s.history.push_back(id);
  s.session_numbers[id] = number;
}

TrackResult capture_sessions_track(CaptureSessionStore& s, const std::string& id, const CaptureSessionCloser& closer,
                                   bool defer_removal) {
  using Kind = CaptureSessionCloser::Kind;
  if (closer.kind == Kind::kExpiry && s.handed_off.contains(id)) return {false, 4};
  int code;
  if (auto it = s.final_outcomes.find(id); it != s.final_outcomes.end()) {
    auto& [existing, state] = it->second;
    if (existing.kind != closer.kind ||
        (closer.kind == Kind::kRenderer && existing.renderer_instance_id != closer.renderer_instance_id))
      return {false, 4};
    if (state == FinalOutcomeState::kPending) return {false, 2};
    if (state == FinalOutcomeState::kWritten) return {false, 3};
    state = FinalOutcomeState::kPending;
    code = 1;
  } else {
    if (closer.kind == Kind::kRenderer && !capture_session_owned_by(s, closer.renderer_instance_id, id))
      return {false, 4};
    s.final_outcomes.emplace(id, std::pair{closer, FinalOutcomeState::kPending});
    code = 0;
  }
  if (defer_removal) return {false, code};
  bool removed = capture_session_remove(s, id);
  if (removed) {
    capture_sessions_refresh_current(s);
    capture_session_history_trim(s);
  }
  return {removed, code};
}

}  // namespace tessmark::capture_diagnostics
