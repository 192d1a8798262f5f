// The group recovery file, its checks and the capture of the running session.
#include "lan_sync/pairing/recovery_file.h"

#include <algorithm>

#include "lan_sync/lan_sync.h"
#include "lan_sync/pairing/pairing.h"

namespace tessmark::lan_sync {
namespace {

// Moves a group recovery record between a JSON state file and GroupRecoveryState. A load reads and
// parses the file, runs the room and member checks, and only then publishes the record; a save
// serializes, writes, and then updates memory. The session capture and the unblocking both edit a
// copy of the record and hand it to the save. A load must succeed first, because it sets the
// data_dir that the save needs. Load, capture and unblock lock the state's mutex themselves, while
// the save relies on its caller holding it.
constexpr std::string_view kRecoveryTempHead = ".lan-recovery-";

bool is_hex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

LanResult<std::string> take_string(const JsonValue* v) {
  if (v->type != JsonValue::Type::kString) return lan_fail(LanFailure::kRecoveryLoadFailed);
  return v->text;
}

LanResult<bool> take_bool(const JsonValue* v) {
  if (v->type != JsonValue::Type::kBool) return lan_fail(LanFailure::kRecoveryLoadFailed);
  return v->boolean;
}

LanResult<std::vector<std::string>> take_strings(const JsonValue* v) {
  if (v->type != JsonValue::Type::kArray) return lan_fail(LanFailure::kRecoveryLoadFailed);
  std::vector<std::string> out;
  for (const auto& item : v->items) {
    if (item.type != JsonValue::Type::kString) return lan_fail(LanFailure::kRecoveryLoadFailed);
    out.push_back(item.text);
  }
  return out;
}

// Turns a failed member lookup into the load failure. The pointers come back in the order of
// `keys`, which is why callers index them by position, and they point into `v`, so the parsed tree
// must outlive them. Reordering a key table means changing the indexes too.
LanResult<std::vector<const JsonValue*>> members_of(const JsonValue& v, std::span<const std::string_view> keys) {
  auto found = json_exact_members(v, keys);
  if (!found) return lan_fail(LanFailure::kRecoveryLoadFailed);
  return found;
}

LanResult<Room> read_room(const JsonValue& v) {
  static constexpr std::string_view kRoomKeys[] = {"secret", "localPeer", "term", "scope", "interval", "members"};
  static constexpr std::string_view kTermKeys[] = {"round", "leader"};
  static constexpr std::string_view kMemberKeys[] = {"deviceId", "peerId", "name", "addresses"};
  std::vector<const JsonValue*> f;
  LAN_TRY_ASSIGN(f, members_of(v, kRoomKeys));
  Room room;
  LAN_TRY_ASSIGN(room.secret, take_string(f[0]));
  LAN_TRY_ASSIGN(room.local_peer, take_string(f[1]));
  std::vector<const JsonValue*> t;
  LAN_TRY_ASSIGN(t, members_of(*f[2], kTermKeys));
  auto round = json_take_u64(*t[0], "round");
  auto scope = json_read_sync_scope(*f[3]);
  auto interval = json_take_u32(*f[4], "interval");
  if (!round || !scope || !interval || f[5]->type != JsonValue::Type::kObject)
    return lan_fail(LanFailure::kRecoveryLoadFailed);
  room.term.round = *round;
  LAN_TRY_ASSIGN(room.term.leader, take_string(t[1]));
  room.scope = *scope;
  room.interval = *interval;
  for (const auto& entry : f[5]->members) {
    std::vector<const JsonValue*> m;
    LAN_TRY_ASSIGN(m, members_of(entry.value, kMemberKeys));
    Member member;
    LAN_TRY_ASSIGN(member.device_id, take_string(m[0]));
    LAN_TRY_ASSIGN(member.peer_id, take_string(m[1]));
    LAN_TRY_ASSIGN(member.name, take_string(m[2]));
    LAN_TRY_ASSIGN(member.addresses, take_strings(m[3]));
    // A repeated device id is a repeated key: refused like any other.
    if (!room.members.emplace(entry.name, std::move(member)).second) return lan_fail(LanFailure::kRecoveryLoadFailed);
  }
  return room;
}

void write_room(JsonObjectWriter& o, const Room& room) {
  BoundedJsonWriter& w = o.out();
  o.key("room");
  // The nested writers share one output, so each inner object must be ended before its parent
  // writes its next field. The caller still has to end `o`.
  JsonObjectWriter r(w);
  r.str_field("secret", room.secret);
  r.str_field("localPeer", room.local_peer);
  r.key("term");
  JsonObjectWriter t(w);
  t.uint_field("round", room.term.round);
  t.str_field("leader", room.term.leader);
  t.end();
  json_write_sync_scope_field(r, room.scope);
  r.uint_field("interval", room.interval);
  r.key("members");
  JsonObjectWriter ms(w);
  for (const auto& [key, member] : room.members) {
    ms.key(key);
    JsonObjectWriter m(w);
    m.str_field("deviceId", member.device_id);
    m.str_field("peerId", member.peer_id);
    m.str_field("name", member.name);
    m.str_array_field("addresses", member.addresses);
    m.end();
  }
  ms.end();
  r.end();
}

}  // namespace

// Accepts a room only if it fits this device. The own device must be among the members with the
// same peer id as local_peer, so a room with no members is refused.
LanStatus room_check(const Room& room, const std::string& own_device_id) {
  if (!is_hex64(room.secret)) return lan_fail(LanFailure::kRecoveryInvalid);
  LAN_TRY(parse_peer_id(room.local_peer));
  if ((room.interval != 3 && room.interval != 5 && room.interval != 10) || room.members.size() > kMaxRoomMembers)
    return lan_fail(LanFailure::kRecoveryInvalid);
  // Round 0 means no leader is known yet, so the leader text is checked only from round 1 on.
  if (room.term.round != 0) LAN_TRY(parse_peer_id(room.term.leader));
  std::vector<std::string> peers;
  for (const auto& [key, member] : room.members) {
    LAN_TRY(member_validate(member));
    // The map already makes device ids unique but not peer ids, hence the scan. Two entries "A"
    // and "B" that both carry peer id "P" fail at the second one.
    if (key != member.device_id || std::find(peers.begin(), peers.end(), member.peer_id) != peers.end())
      return lan_fail(LanFailure::kRecoveryInvalid);
    peers.push_back(member.peer_id);
  }
  auto own = room.members.find(own_device_id);
  if (own == room.members.end() || own->second.peer_id != room.local_peer) return lan_fail(LanFailure::kRecoveryInvalid);
  return {};
}

std::string room_id_from_secret_hex(std::string_view secret_hex) {
  auto secret = parse_recovery_secret_hex(secret_hex);
  if (!secret || !is_hex64(secret_hex)) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(1);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string link = format_invitation_link(reinterpret_cast<const sockaddr*>(&address), *secret);
  secure_zero(*secret);
  std::string room = room_identity(link).value_or("");
  secure_zero(std::span(reinterpret_cast<std::uint8_t*>(link.data()), link.size()));
  return room;
}

// A record without a room still gets a "room" key, with null as its value, because
// group_recovery_parse requires the key to be present.
std::string group_recovery_serialize(const GroupRecoveryRecord& record) {
  BoundedJsonWriter w(kUnboundedBudget);
  JsonObjectWriter o(w);
  o.uint_field("version", record.version);
  o.str_field("deviceId", record.device_id);
  o.bool_field("enabled", record.enabled);
  o.bool_field("startup", record.startup);
  o.bool_field("left", record.left);
  o.str_array_field("blocked", record.blocked);
  if (record.room) write_room(o, *record.room);
  else o.key("room") && w.null();
  o.end();
  return std::string(w.text());
}

// Checks shape and types only: a version of 7 or a malformed blocked id parses fine here. Those
// values are judged in group_recovery_read_file.
LanResult<GroupRecoveryRecord> group_recovery_parse(std::string_view bytes) {
  static constexpr std::string_view kKeys[] = {"version", "deviceId", "enabled", "startup", "left", "blocked", "room"};
  auto parsed = json_read_strict(bytes);
  if (!parsed) return lan_fail(LanFailure::kRecoveryLoadFailed);
  std::vector<const JsonValue*> f;
  LAN_TRY_ASSIGN(f, members_of(*parsed, kKeys));
  GroupRecoveryRecord record;
  auto version = json_take_u32(*f[0], "version");
  if (!version) return lan_fail(LanFailure::kRecoveryLoadFailed);
  record.version = *version;
  LAN_TRY_ASSIGN(record.device_id, take_string(f[1]));
  LAN_TRY_ASSIGN(record.enabled, take_bool(f[2]));
  LAN_TRY_ASSIGN(record.startup, take_bool(f[3]));
  LAN_TRY_ASSIGN(record.left, take_bool(f[4]));
  LAN_TRY_ASSIGN(record.blocked, take_strings(f[5]));
  if (!f[6]->is_null()) LAN_TRY_ASSIGN(record.room, read_room(*f[6]));
  return record;
}

LanStatus group_recovery_write_file(const std::string& data_dir, const GroupRecoveryRecord& record) {
  std::string bytes = group_recovery_serialize(record);
  // The result is kept in a variable so that the serialized text, which can contain the group
  // secret, is wiped whether or not the write succeeded.
  auto written = write_state_file(data_dir, kRecoveryFileName, kRecoveryTempHead, bytes, LanFailure::kRecoverySaveFailed);
  secure_zero(std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));
  return written;
}

LanStatus group_recovery_read_file(GroupRecoveryState& state, const std::string& data_dir,
                                   const std::string& own_device_id) {
  LAN_TRY(parse_peer_id(own_device_id));
  // Reading and checking happen in a lambda, before the lock is taken. An early return inside it
  // leaves only the lambda, so each failure reaches the one error branch below, where the state is
  // updated.
  auto loaded = [&]() -> LanResult<GroupRecoveryRecord> {
    std::optional<std::string> bytes;
    LAN_TRY_ASSIGN(bytes, read_state_file(data_dir + "/" + std::string(kRecoveryFileName), kRecoveryFileLimit,
                                          LanFailure::kRecoveryLoadFailed));
    if (!bytes) return GroupRecoveryRecord{1, own_device_id, true, true, false, {}, std::nullopt};
    auto record = group_recovery_parse(*bytes);
    // The parsed record holds its own copies, so the raw text can be wiped at once, before the
    // result is looked at; a failed parse is covered too.
    secure_zero(std::span(reinterpret_cast<std::uint8_t*>(bytes->data()), bytes->size()));
    if (!record) return record;
    // A file written for another device id is refused, as is a version other than 1. Exactly
    // kMaxBlocked (256) blocked entries still pass; 257 do not.
    if (record->version != 1 || record->device_id != own_device_id || record->blocked.size() > kMaxBlocked)
      return lan_fail(LanFailure::kRecoveryLoadFailed);
    for (const auto& id : record->blocked) LAN_TRY(parse_peer_id(id));
    if (record->room) LAN_TRY(room_check(*record->room, own_device_id));
    return record;
  }();
  std::lock_guard lock(state.mutex);
  ++state.generation;
  state.activated = false;
  state.repair_error.reset();
  if (!loaded) {
    // With data_dir empty, later saves and captures are refused, so a file that could not be
    // loaded is not overwritten with the record still in memory.
    state.data_dir.reset();
    state.auto_connect_error = loaded.error().text();
    return lan_fail(loaded.error());
  }
  state.data_dir = data_dir;
  state.record = std::move(*loaded);
  state.auto_connect_error.reset();
  state.repair_state = "idle";
  state.connected_at.reset();
  state.views.clear();
  return {};
}

// On a failed write the record in memory stays as it was and the error text is kept in
// auto_connect_error. A refusal for lack of data_dir leaves that text alone, so the earlier load
// error remains visible.
LanStatus group_recovery_save(GroupRecoveryState& state, const GroupRecoveryRecord& record) {
  if (!state.data_dir) return lan_fail(LanFailure::kRecoveryLoadFailed);
  auto written = group_recovery_write_file(*state.data_dir, record);
  if (!written) {
    state.auto_connect_error = written.error().text();
    return written;
  }
  state.record = record;
  state.auto_connect_error.reset();
  return {};
}

// Records the running session's group. States other than "connected" and "hosting" succeed without
// doing anything. It locks the state's mutex, which is not recursive, so callers must not hold it
// already.
LanStatus group_recovery_capture_session(GroupRecoveryState& state, const SessionStatusFacts& status, bool force) {
  if (status.state != "connected" && status.state != "hosting") return {};
  if (!status.invitation) return lan_fail(LanFailure::kNotRunning);
  InvitationLink link;
  LAN_TRY_ASSIGN(link, parse_invitation_link(*status.invitation));
  std::string secret_hex = hex_encode(link.secret);
  secure_zero(link.secret);
  // From here to the point where the room has its own copy, each return path has to call this
  // first to wipe the hex secret.
  auto zero_secret = [&] { secure_zero(std::span(reinterpret_cast<std::uint8_t*>(secret_hex.data()), secret_hex.size())); };
  if (!status.local_peer_id) {
    zero_secret();
    return lan_fail(LanFailure::kInvalidPeer);
  }
  std::lock_guard lock(state.mutex);
  if (!state.data_dir) {
    zero_secret();
    return lan_fail(LanFailure::kRecoveryLoadFailed);
  }
  // After the user's group was left, a routine capture must not bring it back; only a forced one
  // goes on, and it clears `left` below.
  if (!force && state.record.left) {
    zero_secret();
    return {};
  }
  // Edits go to a copy, so a failed save does not leave a half-changed record in memory.
  GroupRecoveryRecord next = state.record;
  const bool new_room = !next.room || next.room->secret != secret_hex;
  if (new_room) {
    ++state.generation;
    state.connected_at.reset();
    state.views.clear();
    Room room;
    room.secret = secret_hex;
    room.local_peer = *status.local_peer_id;
    // A host starts the term at round 1 with its device id, not its peer id, as leader. A device
    // that merely connected starts at round 0 with an empty leader.
    room.term = status.state == "hosting" ? Term{1, next.device_id} : Term{};
    room.scope = status.scope;
    room.interval = status.interval_seconds;
    next.room = std::move(room);
  }
  zero_secret();
  if (force) {
    next.left = false;
    // A forced capture of a new room advances the generation twice, once above and once here; a
    // forced capture of the known room advances it once.
    ++state.generation;
  }
  const Room before = *next.room;
  Room& room = *next.room;
  room.local_peer = *status.local_peer_id;
  room.scope = status.scope;
  room.interval = status.interval_seconds;
  auto own = room.members.find(next.device_id);
  // An existing own entry keeps its addresses; only the peer id and name are refreshed. A new
  // entry starts with no addresses.
  if (own != room.members.end()) {
    own->second.peer_id = *status.local_peer_id;
    own->second.name = status.device_name;
  } else {
    room.members.emplace(next.device_id, Member{next.device_id, *status.local_peer_id, status.device_name, {}});
  }
  // Compared with the copy taken just before the refresh, so repeating a capture with the same
  // facts writes no file.
  const bool changed = !(room == before);
  if (force || new_room || changed) {
    LAN_TRY(group_recovery_save(state, next));
    if (force || new_room) state.repair_error.reset();
    if (force) {
      state.activated = true;
      return {};
    }
  }
  // Without force, a host becomes activated only once peer_count reaches 2; with 1 the flag keeps
  // its value. This also runs when nothing had to be saved.
  if (status.state == "connected" || status.peer_count > 1) state.activated = true;
  return {};
}

void recovery_unblock_peer(GroupRecoveryState& state, const TrustStore& trust, const std::string& peer_id,
                           std::uint64_t generation) {
  if (!trust_store_pairing_valid(trust, peer_id, generation) || !trust.is_trusted(peer_id)) return;
  std::lock_guard lock(state.mutex);
  GroupRecoveryRecord next = state.record;
  // Removes every equal entry, since loading does not refuse duplicates in the list. If the save
  // then fails, the peer stays blocked in memory.
  if (std::erase(next.blocked, peer_id) == 0) return;
  (void)group_recovery_save(state, next);
}

LanStatus member_validate(const Member& member) {
  LAN_TRY(parse_peer_id(member.device_id));
  LAN_TRY(parse_peer_id(member.peer_id));
  LAN_TRY(validate_device_name(member.name));
  if (member.addresses.size() > 8) return lan_fail(LanFailure::kRecoveryInvalid);
  // An empty list passes. An address that does not parse gives the same failure as one that is not
  // local.
  for (const std::string& text : member.addresses) {
    auto address = parse_socket_address(text);
    if (!address || !lan_address_is_local(reinterpret_cast<const sockaddr*>(&*address)))
      return lan_fail(LanFailure::kAddressNotLocal);
  }
  return {};
}

SessionStatusFacts session_status_facts(const LanSyncStatus& status) {
  SessionStatusFacts facts;
  facts.state = status.state;
  facts.invitation = status.invitation;
  facts.local_peer_id = status.local_peer_id;
  facts.device_name = status.device_name;
  // A scope that cannot be read leaves the default from SessionStatusFacts in place instead of
  // failing the conversion.
  if (auto scope = sync_scope_from_json(status.scope)) facts.scope = *scope;
  facts.interval_seconds = status.interval_seconds;
  facts.peer_count = status.peers.size();
  return facts;
}

}  // namespace tessmark::lan_sync
