// The group recovery record: the remembered group (its secret, this device's peer id, the
// term, scope, interval and members) with the repair settings and the blocked devices, in
// "lan-group-recovery.json" (0600) and in memory behind one lock; and the capture of the
// running session into it.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lan_sync/device/trust.h"
#include "lan_sync/wire/records.h"

namespace tessmark::lan_sync {

struct Term {
  std::uint64_t round = 0;
  std::string leader;  // "" while round is 0
  bool operator==(const Term&) const = default;
};

struct Member {
  std::string device_id;
  std::string peer_id;
  std::string name;
  std::vector<std::string> addresses;  // "a.b.c.d:port" or "[v6]:port", at most 8
  bool operator==(const Member&) const = default;
};

struct Room {
  std::string secret;  // 64 hex digits; never logged or shown
  std::string local_peer;
  Term term;
  SyncScope scope = default_sync_scope();
  std::uint32_t interval = 5;
  std::map<std::string, Member> members;  // ascending byte order of the device id
  bool operator==(const Room&) const = default;
  ~Room() { secure_zero(std::span(reinterpret_cast<std::uint8_t*>(secret.data()), secret.size())); }
};

struct GroupRecoveryRecord {
  std::uint32_t version = 1;
  std::string device_id;
  bool enabled = true;
  bool startup = true;
  bool left = false;
  std::vector<std::string> blocked;
  std::optional<Room> room;
  bool operator==(const GroupRecoveryRecord&) const = default;
};

// One member's view of the group as the recovery channel carries it. The invitation link
// carries the group secret: a view is never logged, and neither is a text that holds one.
struct View {
  std::string group;  // room id, 64 hex digits
  Member member;      // the sender
  std::uint16_t port = 0;
  bool enabled = false;
  bool attached = false;
  std::optional<Term> term;       // only while the sender hosts
  std::optional<Term> following;  // only in the first 6 s after a recovery round joined it
  std::vector<Member> members;
  std::uint64_t connected_count = 0;
  std::optional<std::string> invitation;  // only with `term`
  SyncScope scope = default_sync_scope();
  std::uint32_t interval = 5;
  bool operator==(const View&) const = default;
  View() = default;
  View(const View&) = default;
  View(View&&) = default;
  View& operator=(const View&) = default;
  View& operator=(View&&) = default;
  ~View() {
    if (invitation) secure_zero(std::span(reinterpret_cast<std::uint8_t*>(invitation->data()), invitation->size()));
  }
};

// A view accepted from another member and when (boot-clock ms, suspend included).
struct ReceivedView {
  View view;
  std::int64_t at_ms = 0;
};

inline constexpr std::size_t kMaxRoomMembers = 256;
inline constexpr std::size_t kMaxBlocked = 256;

LanStatus room_check(const Room& room, const std::string& own_device_id);
// The room identity of a stored secret, or "" when it is not 64 hex digits.
std::string room_id_from_secret_hex(std::string_view secret_hex);
std::string group_recovery_serialize(const GroupRecoveryRecord& record);
// Every key required, repeated and unknown keys refused; "SYNC_RECOVERY_LOAD_FAILED".
LanResult<GroupRecoveryRecord> group_recovery_parse(std::string_view bytes);
LanStatus group_recovery_write_file(const std::string& data_dir, const GroupRecoveryRecord& record);

// The record in memory; one lock guards it, held across file writes.
struct GroupRecoveryState {
  std::mutex mutex;
  GroupRecoveryRecord record;
  std::optional<std::string> data_dir;  // set by a successful load
  std::optional<std::string> auto_connect_error;
  std::string repair_state = "idle";
  std::optional<std::string> repair_error;
  // When a recovery round last joined this device to the group (boot-clock ms).
  std::optional<std::int64_t> connected_at;
  std::uint64_t generation = 0;
  bool activated = false;
  // The latest view of each other member, by its device id.
  std::map<std::string, ReceivedView> views;
};

// Loads the file (a missing one gives the default record, nothing written).
LanStatus group_recovery_read_file(GroupRecoveryState& state, const std::string& data_dir,
                                   const std::string& own_device_id);
// Called with the state's lock held: writes `record`, then takes it into memory.
LanStatus group_recovery_save(GroupRecoveryState& state, const GroupRecoveryRecord& record);

// A member's ids, name and addresses (at most 8, each a local one).
LanStatus member_validate(const Member& member);

// What the capture reads of the session status.
struct SessionStatusFacts {
  std::string state;  // "connected", "hosting", ...
  std::optional<std::string> invitation;
  std::optional<std::string> local_peer_id;
  std::string device_name;
  SyncScope scope = default_sync_scope();
  std::uint32_t interval_seconds = 5;
  std::size_t peer_count = 0;
};
LanStatus group_recovery_capture_session(GroupRecoveryState& state, const SessionStatusFacts& status, bool force);
struct LanSyncStatus;
SessionStatusFacts session_status_facts(const LanSyncStatus& status);

// After a pairing: drops the device from "blocked" while the pairing is still valid and
// the device is trusted; saves only when the list changed.
void recovery_unblock_peer(GroupRecoveryState& state, const TrustStore& trust, const std::string& peer_id,
                           std::uint64_t generation);

}  // namespace tessmark::lan_sync
