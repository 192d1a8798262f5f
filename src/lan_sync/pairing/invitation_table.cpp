// Ageing and phase lookup of the invitation table.
#include "lan_sync/pairing/invitation_table.h"

#include <algorithm>

#include "lan_sync/pairing/pairing.h"

namespace tessmark::lan_sync {
namespace {

// Takes pairing invitations through their phases in one shared table, with steady-clock age
// deciding when a live one runs out. An entry is inserted, receives its offer and pairing code by
// update, is answered or confirmed by the user, is claimed for connecting and finally gets an
// outcome. Apart from invitation_current_phase, which locks for itself, the functions that take
// the table work inside with_entries, which holds the mutex and supplies one clock reading. That
// mutex is not recursive, so a with_entries body must not call any of them.
InvitationClock::duration age_of(const LanInvitation& entry, InvitationClock::time_point now) {
  // An entry created after the current reading counts as not aged.
  return now > entry.created ? now - entry.created : InvitationClock::duration::zero();
}

// Truncates, so 59,999 ms counts as 59 and an entry reaches the limit only at a full 60 seconds.
std::int64_t whole_seconds(InvitationClock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

bool invitation_phase_is_live(std::string_view phase) {
  return phase == "pending" || phase == "sending" || phase == "connecting" || phase == "accepted";
}

// The order matters: a live entry first looked at after 130 seconds is marked expired by the first
// pass and erased by the second in the same call.
void expire_lan_invitations(InvitationEntries& entries, InvitationClock::time_point now) {
  for (auto& [id, entry] : entries) {
    if (invitation_phase_is_live(entry.phase) && whole_seconds(age_of(entry, now)) >= 60) {
      entry.phase = "expired";
      entry.pairing_code.reset();
    }
  }
  // Age runs from creation, not from the end: an invitation declined after 10 seconds goes at 120,
  // not 130.
  std::erase_if(entries, [&](const auto& item) {
    const LanInvitation& entry = item.second;
    return !invitation_phase_is_live(entry.phase) && whole_seconds(age_of(entry, now)) >= 120;
  });
  // Stops at 63 so that an insert right after has room for one more. Only finished entries are
  // given up, oldest first.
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

// Takes the mutex directly instead of through with_entries, and returns the phase as a copy that
// stays valid after the lock is gone.
LanResult<std::string> invitation_current_phase(LanInvitationTable& table, const std::string& id) {
  std::lock_guard lock(table.mutex_);
  if (table.poisoned_) return lan_fail(LanFailure::kStateUnavailable);
  auto it = table.entries_.find(id);
  if (it == table.entries_.end()) return lan_fail(LanFailure::kPairExpired);
  LanInvitation& entry = it->second;
  if (invitation_phase_is_live(entry.phase) && whole_seconds(age_of(entry, table.now_())) >= 60)
    entry.phase = "expired";  // the pairing code stays, unlike the ageing pass
  return entry.phase;
}

bool invitation_still_connecting(const InvitationStillConnecting& context) {
  if (context.table == nullptr) return false;
  auto phase = invitation_current_phase(*context.table, context.invitation_id);
  if (!phase || *phase != "connecting") return false;
  // The callback runs after the table lock is released, so it may take locks of its own. Without a
  // callback the phase alone decides.
  return context.attempt_current ? context.attempt_current() : true;
}

// Collects six bits per character and emits a byte whenever eight are there. The leftover bits run
// 6, 4, 2, 0 over each group of four characters. 43 characters give 258 bits: 32 bytes and two
// spare bits.
LanResult<Key32> decode_invitation_secret(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    // Padding and the "+" and "/" of the ordinary alphabet end up here and are refused.
    return -1;
  };
  // One character beyond a multiple of four carries only six bits, too few for another byte.
  if (text.size() % 4 == 1) return lan_fail(LanFailure::kInvalidInvitation);
  std::vector<std::uint8_t> bytes;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) return lan_fail(LanFailure::kInvalidInvitation);
    // Bits already emitted are shifted up and out of the unsigned value; only the low `bits` bits
    // still matter.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  // Unused low bits must be zero, so one secret has one spelling.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return lan_fail(LanFailure::kInvalidInvitation);
  // 42 characters would give 31 bytes and 44 would give 33. The copy below has no bound of its own
  // and relies on this check.
  if (bytes.size() != 32) return lan_fail(LanFailure::kInvalidInvitation);
  Key32 secret{};
  std::copy(bytes.begin(), bytes.end(), secret.begin());
  return secret;
}

}  // namespace tessmark::lan_sync

namespace tessmark::lan_sync {
namespace {

// Narrower than "not live": a phase in neither list ages as finished, yet invitation_set_phase may
// still replace it.
bool is_final(std::string_view phase) {
  return phase == "expired" || phase == "declined" || phase == "cancelled" || phase == "connected";
}

// Same boundary as the ageing pass; an entry created after `now` counts as young.
bool at_least_60s(const LanInvitation& entry, InvitationClock::time_point now) {
  return now > entry.created && now - entry.created >= std::chrono::seconds(60);
}

}  // namespace

LanStatus invitation_table_insert(LanInvitationTable& table, const std::string& id, const std::string& device_id,
                                  const std::string& device_name, const std::string& direction,
                                  const std::string& phase) {
  LanStatus result;
  bool ok = table.with_entries([&](InvitationEntries& entries, InvitationClock::time_point now) {
    // Ageing first keeps run-out invitations from filling the queue or blocking their device.
    expire_lan_invitations(entries, now);
    std::size_t live = 0;
    // A known id is refused even if its entry is finished, while a device is blocked only by a
    // live entry.
    bool taken = entries.contains(id);
    for (const auto& [key, entry] : entries) {
      if (!invitation_phase_is_live(entry.phase)) continue;
      ++live;
      if (entry.device_id == device_id) taken = true;
    }
    // A full queue is reported ahead of a duplicate.
    if (live >= 8) {
      result = lan_fail(LanFailure::kPairQueueFull);
      return;
    }
    if (taken) {
      result = lan_fail(LanFailure::kPairAlreadyPending);
      return;
    }
    LanInvitation entry;
    entry.id = id;
    entry.device_id = device_id;
    entry.device_name = device_name;
    entry.direction = direction;
    entry.phase = phase;
    // Wall time, for showing and sorting; expiry goes by `created`, so a change of the system
    // clock does not move it.
    entry.expires_at = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count() +
                       60'000;
    entry.created = now;
    entries.emplace(id, std::move(entry));
  });
  if (!ok) return lan_fail(LanFailure::kStateUnavailable);
  return result;
}

LanResult<std::string> invitation_table_update(LanInvitationTable& table, const std::string& id, const Offer& offer,
                                               const std::string& pairing_code) {
  // The offer is judged before the lock is taken, so a bad one does not touch the entry.
  LAN_TRY(validate_pairing_offer(offer));
  LanResult<std::string> result = lan_fail(LanFailure::kPairExpired);
  bool ok = table.with_entries([&](InvitationEntries& entries, InvitationClock::time_point now) {
    auto it = entries.find(id);
    if (it == entries.end()) return;
    LanInvitation& entry = it->second;
    if (invitation_phase_is_live(entry.phase) && at_least_60s(entry, now)) {
      entry.phase = "expired";
      // Running out is answered as the phase "expired", while an unknown id is answered as an
      // error.
      result = entry.phase;
      return;
    }
    if (invitation_phase_is_live(entry.phase)) {
      // A changed offer withdraws earlier consent: the phase returns to "pending" and the revision
      // moves, say from 1 to 2, so an answer given to revision 1 no longer fits. An equal offer
      // leaves both alone.
      if (!entry.stored_offer || !offer_eq(*entry.stored_offer, offer)) {
        entry.stored_offer = offer;
        ++entry.revision;
        entry.phase = "pending";
        entry.scope = offer.scope;
        entry.members = offer.members;
      }
      entry.pairing_code = pairing_code;
      // An outgoing entry keeps the name it was inserted with.
      if (entry.direction == "incoming") entry.device_name = offer.name;
    }
    result = entry.phase;
  });
  if (!ok) return lan_fail(LanFailure::kStateUnavailable);
  return result;
}

// Check and change happen under one lock, so of two callers claiming the same "accepted" entry
// only the first succeeds; the second finds "connecting".
LanStatus invitation_claim(LanInvitationTable& table, const std::string& id, std::string_view required_phase,
                           const Offer& offer) {
  LanStatus result = lan_fail(LanFailure::kPairExpired);
  bool ok = table.with_entries([&](InvitationEntries& entries, InvitationClock::time_point now) {
    auto it = entries.find(id);
    if (it == entries.end()) return;
    LanInvitation& entry = it->second;
    if (at_least_60s(entry, now) || entry.phase != required_phase || !entry.stored_offer ||
        !offer_eq(*entry.stored_offer, offer))
      return;
    entry.phase = "connecting";
    result = {};
  });
  if (!ok) return lan_fail(LanFailure::kStateUnavailable);
  return result;
}

// The first final outcome stands: a "cancelled" after "connected" is ignored. Error and peer id
// are replaced even by empty values. On a poisoned table this does nothing and reports nothing.
void invitation_set_phase(LanInvitationTable& table, const std::string& id, const std::string& phase,
                          std::optional<std::string> error, std::optional<std::string> peer_id) {
  table.with_entries([&](InvitationEntries& entries, InvitationClock::time_point) {
    auto it = entries.find(id);
    if (it == entries.end() || is_final(it->second.phase)) return;
    it->second.phase = phase;
    it->second.error = std::move(error);
    it->second.peer_id = std::move(peer_id);
    it->second.pairing_code.reset();
  });
}

void invitation_end_unanswered(LanInvitationTable& table, const std::string& id, const std::string& phase,
                               std::optional<std::string> error) {
  // The inviting side may start its minute this much before this side's entry.
  constexpr auto kHead = kPairHandshakeDeadline + std::chrono::milliseconds(2'000);
  table.with_entries([&](InvitationEntries& entries, InvitationClock::time_point now) {
    auto it = entries.find(id);
    if (it == entries.end() || is_final(it->second.phase)) return;
    // Only "pending" counts as unanswered; an invitation already accepted takes the given phase
    // however late it ends.
    const bool unanswered = it->second.phase == "pending";
    // Adding the head to this entry's age estimates how long the inviting side has been counting.
    const bool ran_out = age_of(it->second, now) + kHead >= kPairConfirmDeadline;
    it->second.phase = unanswered && ran_out ? "expired" : phase;
    // Running out is an ordinary end, so the caller's error is dropped with it.
    it->second.error = unanswered && ran_out ? std::nullopt : std::move(error);
    it->second.peer_id.reset();
    it->second.pairing_code.reset();
  });
}

LanResult<std::string> invitation_device_name(LanInvitationTable& table, const std::string& id) {
  LanResult<std::string> result = lan_fail(LanFailure::kPairExpired);
  bool ok = table.with_entries([&](InvitationEntries& entries, InvitationClock::time_point) {
    if (auto it = entries.find(id); it != entries.end()) result = it->second.device_name;
  });
  if (!ok) return lan_fail(LanFailure::kStateUnavailable);
  return result;
}

// Reading also ages the table. The entries are copied under the lock and sorted after it is
// released.
LanResult<std::vector<LanInvitation>> lan_invitations_snapshot(LanInvitationTable& table) {
  std::vector<LanInvitation> out;
  bool ok = table.with_entries([&](InvitationEntries& entries, InvitationClock::time_point now) {
    expire_lan_invitations(entries, now);
    for (const auto& [id, entry] : entries) out.push_back(entry);
  });
  if (!ok) return lan_fail(LanFailure::kStateUnavailable);
  std::sort(out.begin(), out.end(), [](const LanInvitation& a, const LanInvitation& b) {
    // The id settles equal times, because the map's own order is unspecified.
    return a.expires_at != b.expires_at ? a.expires_at > b.expires_at : a.id < b.id;
  });
  return out;
}

LanStatus invitation_answer(LanInvitationTable& table, const std::string& id, bool accept, std::uint64_t revision,
                            const std::string& pairing_code) {
  LanStatus result = lan_fail(LanFailure::kPairExpired);
  bool ok = table.with_entries([&](InvitationEntries& entries, InvitationClock::time_point now) {
    // Also clears run-out entries, so an old "connecting" one does not make this device look busy.
    expire_lan_invitations(entries, now);
    // One incoming invitation in acceptance at a time.
    if (accept)
      for (const auto& [other_id, other] : entries)
        if (other_id != id && other.direction == "incoming" &&
            (other.phase == "connecting" || other.phase == "accepted")) {
          result = lan_fail(LanFailure::kPairDeviceBusy);
          return;
        }
    auto it = entries.find(id);
    if (it == entries.end()) return;
    LanInvitation& entry = it->second;
    if (at_least_60s(entry, now) && invitation_phase_is_live(entry.phase)) entry.phase = "expired";
    // An invitation can be answered once; a second answer finds another phase and gets the expired
    // error.
    if (entry.direction != "incoming" || entry.phase != "pending") return;
    // Declining needs neither a matching revision nor a matching code, and is not held up by
    // another acceptance.
    if (!accept) {
      entry.phase = "declined";
      result = {};
      return;
    }
    // Acceptance holds only for what the user was shown: if the offer or the code changed
    // meanwhile, the user has to look again.
    if (entry.revision != revision || entry.pairing_code != pairing_code) {
      result = lan_fail(LanFailure::kPairOfferChanged);
      return;
    }
    entry.phase = "accepted";
    result = {};
  });
  if (!ok) return lan_fail(LanFailure::kStateUnavailable);
  return result;
}

LanStatus invitation_confirm(LanInvitationTable& table, const std::string& id, const std::string& pairing_code) {
  LanStatus result = lan_fail(LanFailure::kPairExpired);
  bool ok = table.with_entries([&](InvitationEntries& entries, InvitationClock::time_point now) {
    auto it = entries.find(id);
    if (it == entries.end()) return;
    LanInvitation& entry = it->second;
    // An entry without a code yet matches no text, not even an empty one, so confirming must
    // follow an update that stored the code.
    if (entry.direction != "outgoing" || !invitation_phase_is_live(entry.phase) || at_least_60s(entry, now) ||
        entry.pairing_code != pairing_code)
      return;
    entry.confirmed = true;
    result = {};
  });
  if (!ok) return lan_fail(LanFailure::kStateUnavailable);
  return result;
}

// Reads the flag alone, not the phase or age, so true does not mean the invitation is still live.
// A poisoned table reads as not confirmed.
bool invitation_confirmed(LanInvitationTable& table, const std::string& id) {
  bool confirmed = false;
  table.with_entries([&](InvitationEntries& entries, InvitationClock::time_point) {
    if (auto it = entries.find(id); it != entries.end()) confirmed = it->second.confirmed;
  });
  return confirmed;
}

}  // namespace tessmark::lan_sync
