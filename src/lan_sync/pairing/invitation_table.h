// The process-wide table of pairing invitations: entries age out (live ones expire at 60 s,
// finished ones go at 120 s, at most 63 kept after ageing unless more are live), the phase
// lookup that applies the 60-second rule, and the still-current check of a join after a grant.
#pragma once
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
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
  // Outgoing entries: the inviting user has checked that the far screen shows the same
  // code. No grant goes out before.
  bool confirmed = false;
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

// Adds an entry (ageing the table first): "SYNC_PAIR_QUEUE_FULL" with 8 live entries,
// "SYNC_PAIR_ALREADY_PENDING" for a known id or a device with a live entry.
LanStatus invitation_table_insert(LanInvitationTable& table, const std::string& id, const std::string& device_id,
                                  const std::string& device_name, const std::string& direction,
                                  const std::string& phase);
// Stores the offer (a different one raises the revision and goes back to "pending") and
// the code; answers the phase after the update.
LanResult<std::string> invitation_table_update(LanInvitationTable& table, const std::string& id, const Offer& offer,
                                               const std::string& pairing_code);
// Moves an entry younger than 60 s, in `required_phase` and holding an equal offer, to
// "connecting"; anything else is "SYNC_PAIR_EXPIRED" and changes nothing.
LanStatus invitation_claim(LanInvitationTable& table, const std::string& id, std::string_view required_phase,
                           const Offer& offer);
// Records an outcome unless the phase is final; the pairing code goes.
void invitation_set_phase(LanInvitationTable& table, const std::string& id, const std::string& phase,
                          std::optional<std::string> error, std::optional<std::string> peer_id);
// An incoming invitation the inviting side ended (a cancel, a closed connection) before this
// user answered: in its last seconds that is the inviting side's minute running out (its
// minute began a connect and a handshake before this entry), so it reads "expired";
// otherwise `phase`.
void invitation_end_unanswered(LanInvitationTable& table, const std::string& id, const std::string& phase,
                               std::optional<std::string> error);
LanResult<std::string> invitation_device_name(LanInvitationTable& table, const std::string& id);
// Every entry after ageing, newest "expiresAt" first, then by id.
LanResult<std::vector<LanInvitation>> lan_invitations_snapshot(LanInvitationTable& table);
// The invited user's answer to the revision and code shown: "accepted" or "declined".
LanStatus invitation_answer(LanInvitationTable& table, const std::string& id, bool accept, std::uint64_t revision,
                            const std::string& pairing_code);
// The inviting user's check of the code on an outgoing live entry.
LanStatus invitation_confirm(LanInvitationTable& table, const std::string& id, const std::string& pairing_code);
// Whether the inviting user confirmed; false for an unknown id.
bool invitation_confirmed(LanInvitationTable& table, const std::string& id);

// The join's still-current check: the entry is "connecting" and the attempt is current.
struct InvitationStillConnecting {
  LanInvitationTable* table = nullptr;
  std::string invitation_id;
  std::function<bool()> attempt_current;  // the trust store's answer for this attempt
};
bool invitation_still_connecting(const InvitationStillConnecting& context);

// The 43 unpadded URL-safe base64 characters of an invitation link's secret; anything that
// does not decode to exactly 32 bytes is "SYNC_INVALID_INVITATION".
LanResult<Key32> decode_invitation_secret(std::string_view text);

}  // namespace tessmark::lan_sync
