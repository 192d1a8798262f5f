// The process-wide table of pairing invitations: entries age out (live ones expire at 60 s,
// finished ones go at 120 s, at most 63 kept after ageing unless more are live), the phase
// lookup that applies the 60-second rule, and the still-current check of a join after a grant.
#pragma once
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "lan_sync/wire/crypto.h"
#include "lan_sync/wire/offer.h"

namespace tessmark::lan_sync {

using InvitationClock = std::chrono::steady_clock;

struct LanInvitation {
  std::string id;
  std::string device_id;
  std::string device_name;
  std::string direction;  // "incoming" or "outgoing"
  std::string phase;
  std::optional<std::string> pairing_code;
  std::int64_t expires_at = 0;  // wall clock, Unix ms; display only
  std::uint64_t revision = 0;
  SyncScope scope = default_sync_scope();
  std::vector<PeerInfo> members;
  std::optional<std::string> error;
  std::optional<std::string> peer_id;
  // Held beside the written members.
  std::optional<Offer> stored_offer;
  InvitationClock::time_point created;
};

// "pending", "sending", "connecting" and "accepted" are live; every other phase is finished.
bool invitation_phase_is_live(std::string_view phase);

using InvitationEntries = std::unordered_map<std::string, LanInvitation>;

// One mutex guards the whole table. A holder that ends by an exception poisons it; users
// then answer "SYNC_STATE_UNAVAILABLE" (clean-ups go on).
class LanInvitationTable {
 public:
  explicit LanInvitationTable(std::function<InvitationClock::time_point()> now = InvitationClock::now)
      : now_(std::move(now)) {}

  // Runs `body(entries, now)` under the lock; false when the lock is poisoned.
  template <class F>
  bool with_entries(F&& body) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return false;
    try {
      body(entries_, now_());
    } catch (...) {
      poisoned_ = true;
      throw;
    }
    return true;
  }
  InvitationClock::time_point now() const { return now_(); }

 private:
  friend LanResult<std::string> invitation_current_phase(LanInvitationTable& table, const std::string& id);
  std::mutex mutex_;
  bool poisoned_ = false;
  InvitationEntries entries_;
  std::function<InvitationClock::time_point()> now_;
};

// The three ageing passes (expire, drop, cap); the caller holds the lock.
void expire_lan_invitations(InvitationEntries& entries, InvitationClock::time_point now);
// The entry's phase, expiring a live entry of 60 s or more (its pairing code stays);
// "SYNC_PAIR_EXPIRED" for an unknown id, "SYNC_STATE_UNAVAILABLE" for a poisoned lock.
LanResult<std::string> invitation_current_phase(LanInvitationTable& table, const std::string& id);

// The join's still-current check: the entry is "connecting" and the attempt is current.
struct InvitationStillConnecting {
  LanInvitationTable* table = nullptr;
  std::string invitation_id;
  std::function<bool()> attempt_current;  // the pairing registry's answer for this attempt
};
bool invitation_still_connecting(const InvitationStillConnecting& context);

// The 43 unpadded URL-safe base64 characters of an invitation link's secret; anything that
// does not decode to exactly 32 bytes is "SYNC_INVALID_INVITATION".
LanResult<Key32> decode_invitation_secret(std::string_view text);

}  // namespace tessmark::lan_sync
