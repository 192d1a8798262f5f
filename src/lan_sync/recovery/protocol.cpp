// The recovery channel's messages: their JSON form, the checks every received view
// passes, and one sealed frame each way.
#include <algorithm>

#include "lan_sync/pairing/pairing.h"
#include "lan_sync/recovery/group_recovery.h"
#include "lan_sync/wire/crypto.h"
#include "platform/network_addresses.h"

namespace tessmark::lan_sync {
namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Any failure of a reader below makes the whole message unreadable.
constexpr LanFailure kUnreadable = LanFailure::kInvalidMessage;

// Folds a missing key and an explicit null into nullptr, so the readers below reject both with one
// test.
const JsonValue* required(const JsonValue* v) { return json_absent_or_null(v) ? nullptr : v; }

// The fields come back in the order of `keys`, and readers index them by position: inserting a key
// in the middle shifts each later index.
LanResult<RecordFields> object_fields(const JsonValue& v, std::string_view record, std::span<const std::string_view> keys) {
  if (v.type != JsonValue::Type::kObject) return lan_fail(kUnreadable);
  auto fields = json_record_fields(v, record, keys, 0);
  if (!fields) return lan_fail(kUnreadable);
  return fields;
}

LanResult<std::string> take_text(const JsonValue* v) {
  // `required` has to be tested first, because the short circuit keeps `v->type` from being read
  // through a null pointer.
  if (!required(v) || v->type != JsonValue::Type::kString) return lan_fail(kUnreadable);
  return v->text;
}

LanResult<bool> take_flag(const JsonValue* v) {
  if (!required(v) || v->type != JsonValue::Type::kBool) return lan_fail(kUnreadable);
  return v->boolean;
}

// `max` is inclusive: with 65'535 a port of 65535 passes and 65536 fails. Zero passes here, so a
// field that must not be zero needs its own check in recovery_message_validate.
LanResult<std::uint64_t> take_count(const JsonValue* v, std::uint64_t max) {
  if (!required(v)) return lan_fail(kUnreadable);
  auto n = json_take_u64(*v, "n");
  if (!n || *n > max) return lan_fail(kUnreadable);
  return *n;
}

LanResult<Term> read_term(const JsonValue& v) {
  static constexpr std::string_view kKeys[] = {"round", "leader"};
  RecordFields f;
  LAN_TRY_ASSIGN(f, object_fields(v, "Term", kKeys));
  Term term;
  LAN_TRY_ASSIGN(term.round, take_count(f[0], UINT64_MAX));
  LAN_TRY_ASSIGN(term.leader, take_text(f[1]));
  return term;
}

// Absent or null is a successful empty result, while a term that is present but malformed is an
// error, so a damaged term can't pass for "no term".
LanResult<std::optional<Term>> read_optional_term(const JsonValue* v) {
  if (json_absent_or_null(v)) return std::optional<Term>{};
  Term term;
  LAN_TRY_ASSIGN(term, read_term(*v));
  return std::optional<Term>(std::move(term));
}

LanResult<Member> read_member(const JsonValue& v) {
  static constexpr std::string_view kKeys[] = {"deviceId", "peerId", "name", "addresses"};
  RecordFields f;
  LAN_TRY_ASSIGN(f, object_fields(v, "Member", kKeys));
  Member m;
  LAN_TRY_ASSIGN(m.device_id, take_text(f[0]));
  LAN_TRY_ASSIGN(m.peer_id, take_text(f[1]));
  LAN_TRY_ASSIGN(m.name, take_text(f[2]));
  // An empty address array is accepted, but one entry that doesn't parse fails the member and with
  // it the whole message.
  if (!required(f[3]) || f[3]->type != JsonValue::Type::kArray) return lan_fail(kUnreadable);
  for (const JsonValue& item : f[3]->items) {
    if (item.type != JsonValue::Type::kString || !parse_socket_address(item.text)) return lan_fail(kUnreadable);
    m.addresses.push_back(item.text);
  }
  return m;
}

// Checks shape and integer width; the rules that tie fields together are left to
// recovery_message_validate. The twelve keys match f[0] to f[11].
LanResult<View> read_view(const JsonValue& v) {
  static constexpr std::string_view kKeys[] = {"group",   "member",         "port",       "enabled",
                                               "attached", "term",          "following",  "members",
                                               "connectedCount", "invitation", "scope",    "interval"};
  RecordFields f;
  LAN_TRY_ASSIGN(f, object_fields(v, "View", kKeys));
  View view;
  LAN_TRY_ASSIGN(view.group, take_text(f[0]));
  if (!required(f[1])) return lan_fail(kUnreadable);
  LAN_TRY_ASSIGN(view.member, read_member(*f[1]));
  std::uint64_t port = 0;
  LAN_TRY_ASSIGN(port, take_count(f[2], 65'535));
  view.port = static_cast<std::uint16_t>(port);
  LAN_TRY_ASSIGN(view.enabled, take_flag(f[3]));
  LAN_TRY_ASSIGN(view.attached, take_flag(f[4]));
  LAN_TRY_ASSIGN(view.term, read_optional_term(f[5]));
  LAN_TRY_ASSIGN(view.following, read_optional_term(f[6]));
  if (!required(f[7]) || f[7]->type != JsonValue::Type::kArray) return lan_fail(kUnreadable);
  for (const JsonValue& item : f[7]->items) {
    Member m;
    LAN_TRY_ASSIGN(m, read_member(item));
    view.members.push_back(std::move(m));
  }
  LAN_TRY_ASSIGN(view.connected_count, take_count(f[8], UINT64_MAX));
  if (!json_absent_or_null(f[9])) LAN_TRY_ASSIGN(view.invitation, take_text(f[9]));
  if (!required(f[10])) return lan_fail(kUnreadable);
  auto scope = json_read_sync_scope(*f[10]);
  if (!scope) return lan_fail(kUnreadable);
  view.scope = *scope;
  std::uint64_t interval = 0;
  // The bound comes before the narrowing cast. Without it 4294967299 would wrap to 3, which
  // validation accepts as an interval.
  LAN_TRY_ASSIGN(interval, take_count(f[11], UINT32_MAX));
  view.interval = static_cast<std::uint32_t>(interval);
  return view;
}

bool write_member(BoundedJsonWriter& w, const Member& m) {
  JsonObjectWriter o(w);
  return o.str_field("deviceId", m.device_id) && o.str_field("peerId", m.peer_id) && o.str_field("name", m.name) &&
         o.str_array_field("addresses", m.addresses) && o.end();
}

// An empty term is written as null under its key rather than left out; read_optional_term takes
// either form.
bool write_term_field(JsonObjectWriter& o, std::string_view name, const std::optional<Term>& term) {
  if (!o.key(name)) return false;
  if (!term) return o.out().null();
  JsonObjectWriter t(o.out());
  return t.uint_field("round", term->round) && t.str_field("leader", term->leader) && t.end();
}

// Nested members go straight to `w` between calls on `o`, so each `o.key` must be followed at once
// by exactly one value. The first failed write stops the chain and the loop, and the caller asks
// `w` for the reason.
bool write_view(BoundedJsonWriter& w, const View& v) {
  JsonObjectWriter o(w);
  bool ok = o.str_field("group", v.group) && o.key("member") && write_member(w, v.member) &&
            o.uint_field("port", v.port) && o.bool_field("enabled", v.enabled) &&
            o.bool_field("attached", v.attached) && write_term_field(o, "term", v.term) &&
            write_term_field(o, "following", v.following) && o.key("members") && w.raw("[");
  // The comma goes before each member but the first, so no members gives [] and two give [a,b].
  for (std::size_t i = 0; ok && i < v.members.size(); ++i) ok = (i == 0 || w.raw(",")) && write_member(w, v.members[i]);
  return ok && w.raw("]") && o.uint_field("connectedCount", v.connected_count) &&
         o.option_str_field("invitation", v.invitation) && json_write_sync_scope_field(o, v.scope) &&
         o.uint_field("interval", v.interval) && o.end();
}

}  // namespace

// Adoption times from this clock are later subtracted from a `now_ms` argument, so both must come
// from the same clock.
RecoveryClock recovery_boot_clock() {
  return [] { return platform::boot_time_ms(); };
}

// Keys HMAC-SHA256 with the group secret over a fixed label. Members holding the same secret
// derive the same channel key, and that key does not reveal the group secret. Changing the label
// cuts off peers that still use the old one.
Key32 recovery_channel_secret(const Key32& group_secret) {
  return hmac_sha256(group_secret, {Bytes(reinterpret_cast<const std::uint8_t*>(kRecoveryChannelLabel.data()),
                                          kRecoveryChannelLabel.size())});
}

// Accepts three kinds of view: hosting (term and invitation), following (a term led by another
// device), or neither. Later code relies on this, for instance on a view with a term also having
// an invitation.
LanStatus recovery_message_validate(const View& view) {
  LAN_TRY(member_validate(view.member));
  // The group must be 64 hex digits, which is 32 bytes. The member count is capped here, ahead of
  // the pairwise comparison below, whose cost grows with the square of the list.
  if (view.port == 0 || view.group.size() != 64 || !std::all_of(view.group.begin(), view.group.end(), is_hex_digit) ||
      (view.interval != 3 && view.interval != 5 && view.interval != 10) || view.members.size() > kMaxRoomMembers)
    return lan_fail(LanFailure::kRecoveryInvalid);
  for (const Member& m : view.members) LAN_TRY(member_validate(m));
  // Device ids and peer ids must each be unique within the list. The sender's own entry is not
  // compared, so it may appear in the list as well.
  for (std::size_t i = 0; i < view.members.size(); ++i)
    for (std::size_t j = i + 1; j < view.members.size(); ++j)
      if (view.members[i].device_id == view.members[j].device_id || view.members[i].peer_id == view.members[j].peer_id)
        return lan_fail(LanFailure::kRecoveryInvalid);
  if (view.connected_count > kMaxRoomMembers) return lan_fail(LanFailure::kRecoveryInvalid);
  // A device can't host one term and follow another at the same time.
  if (view.term && view.following) return lan_fail(LanFailure::kRecoveryInvalid);
  // A follower must name a different device as leader, with a round of at least 1.
  if (view.following) {
    LAN_TRY(parse_peer_id(view.following->leader));
    if (view.following->round == 0 || view.following->leader == view.member.device_id)
      return lan_fail(LanFailure::kRecoveryInvalid);
  }
  // Without a term there is nothing to join, so an invitation here contradicts the rest of the
  // view.
  if (!view.term) {
    if (view.invitation) return lan_fail(LanFailure::kRecoveryInvalid);
    return {};
  }
  // A host may present only a term that it leads itself, and must supply the invitation to join
  // it.
  if (view.term->round == 0 || view.term->leader != view.member.device_id || !view.invitation)
    return lan_fail(LanFailure::kRecoveryInvalid);
  // Ties the invitation to the claimed group. The comparison is exact text, so although the digit
  // check takes both letter cases, a host's group must use the case room_identity produces.
  std::string room;
  LAN_TRY_ASSIGN(room, room_identity(*view.invitation));
  if (room != view.group) return lan_fail(LanFailure::kAuthFailed);
  return {};
}

// Writes within kJsonBudget and does not validate; a message that doesn't fit gives an error
// instead of cut-off JSON.
LanResult<std::string> recovery_message_json(const RecoveryMessage& message) {
  BoundedJsonWriter w(kJsonBudget);
  JsonObjectWriter o(w);
  if (!(o.str_field("target", message.target) && o.key("view") && write_view(w, message.view) && o.end()))
    return lan_fail(json_write_failure(w));
  return std::string(w.text());
}

// Success means the message is well formed, not that its view is acceptable:
// group_recovery_accept_message runs the validation before filing it.
LanResult<RecoveryMessage> recovery_message_parse(std::string_view json) {
  static constexpr std::string_view kKeys[] = {"target", "view"};
  auto parsed = json_read_strict(json);
  if (!parsed) return lan_fail(kUnreadable);
  RecordFields f;
  LAN_TRY_ASSIGN(f, object_fields(*parsed, "Message", kKeys));
  RecoveryMessage message;
  LAN_TRY_ASSIGN(message.target, take_text(f[0]));
  if (!required(f[1])) return lan_fail(kUnreadable);
  LAN_TRY_ASSIGN(message.view, read_view(*f[1]));
  return message;
}

LanStatus recovery_message_serialize(LanConnection& conn, const LanSessionKeys& keys, Direction direction,
                                     const RequestId& id, const RecoveryMessage& message) {
  LAN_TRY(lan_conn_remaining(conn));
  std::string json;
  LAN_TRY_ASSIGN(json, recovery_message_json(message));
  auto written = lan_write_json_frame(conn, keys, direction, id, json);
  // A hosting view's JSON carries the invitation and its secret, so the buffer is wiped whether or
  // not the write succeeded. That is why the result is held in `written` and returned afterwards.
  secure_zero(std::span(reinterpret_cast<std::uint8_t*>(json.data()), json.size()));
  return written;
}

LanResult<std::pair<RequestId, RecoveryMessage>> recovery_message_read(LanConnection& conn, const LanSessionKeys& keys,
                                                                       Direction direction,
                                                                       const std::optional<RequestId>& expected_id) {
  std::optional<RecoveryMessage> message;
  RequestId id{};
  // The callback returns false for an unreadable message. The dereference below depends on the
  // frame reader succeeding only when the callback returned true, since `message` is empty
  // otherwise.
  LAN_TRY(lan_read_json_frame(conn, keys, direction, expected_id, &id, [&](std::string_view json) {
    auto read = recovery_message_parse(json);
    if (read) message = std::move(*read);
    return read.has_value();
  }));
  return std::pair{id, std::move(*message)};
}

}  // namespace tessmark::lan_sync
