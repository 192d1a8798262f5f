// Ageing and phase lookup of the invitation table.
#include "lan_sync/invitation_table.h"

#include <algorithm>

namespace tessmark::lan_sync {
namespace {

// Ages the pairing invitations, answers which phase one is in, and decodes the secret of an
// invitation link. Ages come from a steady clock and are compared in whole seconds. The ageing
// pass works on entries whose lock the caller holds, while the phase lookup takes the table's lock
// itself and applies the same 60-second limit, so an entry cannot look live merely because no pass
// has run yet.
InvitationClock::duration age_of(const LanInvitation& entry, InvitationClock::time_point now) {
  // An entry created after the current reading counts as not aged.
  return now > entry.created ? now - entry.created : InvitationClock::duration::zero();
}

// Rounds down, so an entry aged 59.9 s counts as 59 and is still live.
std::int64_t whole_seconds(InvitationClock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

bool invitation_phase_is_live(std::string_view phase) {
  return phase == "pending" || phase == "sending" || phase == "connecting" || phase == "accepted";
}

void expire_lan_invitations(InvitationEntries& entries, InvitationClock::time_point now) {
  for (auto& [id, entry] : entries) {
    if (invitation_phase_is_live(entry.phase) && whole_seconds(age_of(entry, now)) >= 60) {
      entry.phase = "expired";
      entry.pairing_code.reset();
    }
  }
  // Expiry does not reset the creation time, so a live entry first seen at 130 s is expired and
  // dropped in the same call.
  std::erase_if(entries, [&](const auto& item) {
    const LanInvitation& entry = item.second;
    return !invitation_phase_is_live(entry.phase) && whole_seconds(age_of(entry, now)) >= 120;
  });
  // Stops at 63, which leaves room for one new entry under 64.
  while (entries.size() >= 64) {
    auto oldest = entries.end();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (invitation_phase_is_live(it->second.phase)) continue;
      if (oldest == entries.end() || age_of(it->second, now) > age_of(oldest->second, now)) oldest = it;
    }
    if (oldest == entries.end()) break;  // live entries are never removed by ageing
    entries.erase(oldest);
  }
}

LanResult<std::string> invitation_current_phase(LanInvitationTable& table, const std::string& id) {
  std::lock_guard lock(table.mutex_);
  if (table.poisoned_) return lan_fail("SYNC_STATE_UNAVAILABLE");
  auto it = table.entries_.find(id);
  if (it == table.entries_.end()) return lan_fail("SYNC_PAIR_EXPIRED");
  LanInvitation& entry = it->second;
  if (invitation_phase_is_live(entry.phase) && whole_seconds(age_of(entry, table.now_())) >= 60)
    entry.phase = "expired";  // the pairing code stays, unlike the ageing pass
  return entry.phase;
}

bool invitation_still_connecting(const InvitationStillConnecting& context) {
  if (context.table == nullptr) return false;
  auto phase = invitation_current_phase(*context.table, context.invitation_id);
  if (!phase || *phase != "connecting") return false;
  // Called after the table's lock has been released; with no callback set, the phase alone
  // decides.
  return context.attempt_current ? context.attempt_current() : true;
}

LanResult<Key32> decode_invitation_secret(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // A remainder of one character carries 6 bits, too few for a byte, so no valid text has that
  // length.
  if (text.size() % 4 == 1) return lan_fail("SYNC_INVALID_INVITATION");
  std::vector<std::uint8_t> bytes;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) return lan_fail("SYNC_INVALID_INVITATION");
    // Old bits fall off the top of the unsigned value harmlessly, since at most 13 are pending.
    // For 43 characters that makes 258 bits: 32 bytes and 2 left over.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  // Unused low bits must be zero, so one secret has one spelling.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return lan_fail("SYNC_INVALID_INVITATION");
  if (bytes.size() != 32) return lan_fail("SYNC_INVALID_INVITATION");
  Key32 secret{};
  std::copy(bytes.begin(), bytes.end(), secret.begin());
  return secret;
}

}  // namespace tessmark::lan_sync
