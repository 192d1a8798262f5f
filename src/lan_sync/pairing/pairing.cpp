// Invitation link, handshake, pairing messages and the pairing error codes.
#include "lan_sync/pairing/pairing.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "support/hash.h"
#include "lan_sync/wire/failure_code.h"

namespace tessmark::lan_sync {
namespace {

// Turns an invitation into a link and back, runs the key exchange between two devices, and carries
// JSON messages under the keys it yields. In a handshake the inviting side sends a Hello, each
// side sends one Reveal, and both hash the same Transcript, so they end with equal keys and an
// equal six-digit code. The message functions need those keys, a direction and a request id that
// the two sides count in step. Failures come back as LanResult or LanStatus, and the last
// functions reduce them to codes a peer may hear.
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the caller's text and lives no longer than that text; input of white
// space alone gives an empty view.
std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// Bytes enter the accumulator from the right and leave from its top in groups of six bits, with
// bits counting those not yet written. At most 12 are pending at a time, so it does no harm that
// older bits are shifted out of the 32.
std::string base64url_encode(Bytes bytes) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kBase64Url[(acc >> bits) & 63]);
    }
  }
  // Left-over bits are filled up with zeros on the right and no "=" follows. A 32-byte secret has
  // 256 bits: 42 characters take 252, and the last 4 make a 43rd, the length parse_invitation_link
  // asks for.
  if (bits > 0) out.push_back(kBase64Url[(acc << (6 - bits)) & 63]);
  return out;
}

// Five digits at most keep the sum below 100000, so it can't overflow before the range check.
// "00080" gives 80, while "65536" and the six-digit "000080" fail.
LanResult<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return lan_fail(LanFailure::kInvalidInvitation);
  std::uint32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return lan_fail(LanFailure::kInvalidInvitation);
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (port > 65535) return lan_fail(LanFailure::kInvalidInvitation);
  return static_cast<std::uint16_t>(port);
}

// The length test comes first, so a long text is turned away without a look at its characters.
bool valid_code(std::string_view text) {
  return text.size() <= 80 && lan_text_is_failure_code(text);
}

}  // namespace

// ---------------------------------------------------------------- invitation link

std::uint16_t InvitationLink::port() const {
  // The family decides which layout the storage is read through, and whatever isn't AF_INET is
  // read as IPv6. The address must therefore be filled first, as parse_socket_address does; it
  // stores the port in network byte order, hence ntohs.
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
}

// The result carries the secret in readable form, so a caller has to wipe it after use, as
// HostSession::on_grant does once the join is over.
std::string format_invitation_link(const sockaddr* address, const Key32& secret) {
  return std::string(kLinkScheme) + lan_address_text(address) + "/" + base64url_encode(secret);
}

LanResult<sockaddr_storage> parse_socket_address(std::string_view host_port) {
  sockaddr_storage address{};
  // The bracket picks the family. In "[fe80::1]:4000" the "]:" is at index 8, so the host is the 7
  // characters from index 1 and the port text starts at index 10.
  if (host_port.starts_with("[")) {
    const auto close = host_port.find("]:");
    if (close == std::string_view::npos) return lan_fail(LanFailure::kInvalidInvitation);
    // inet_pton needs a terminating null, which a view into the middle of a link doesn't have, so
    // the host is copied.
    const std::string host(host_port.substr(1, close - 1));
    std::uint16_t port;
    LAN_TRY_ASSIGN(port, parse_port(host_port.substr(close + 2)));
    auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    // inet_pton refuses zone ids ("%eth0"): a link names no interface of this device.
    if (::inet_pton(AF_INET6, host.c_str(), &in6.sin6_addr) != 1) return lan_fail(LanFailure::kInvalidInvitation);
  } else {
    // Cutting at the last colon leaves an IPv6 address without brackets with colons in its host:
    // "::1:80" gives "::1", which inet_pton refuses for AF_INET.
    const auto colon = host_port.rfind(':');
    if (colon == std::string_view::npos) return lan_fail(LanFailure::kInvalidInvitation);
    const std::string host(host_port.substr(0, colon));
    std::uint16_t port;
    LAN_TRY_ASSIGN(port, parse_port(host_port.substr(colon + 1)));
    auto& in4 = reinterpret_cast<sockaddr_in&>(address);
    in4.sin_family = AF_INET;
    in4.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &in4.sin_addr) != 1) return lan_fail(LanFailure::kInvalidInvitation);
  }
  return address;
}

LanResult<InvitationLink> parse_invitation_link(std::string_view text) {
  text = trim_ascii(text);
  // The scheme alone is 16 characters long, so a shorter text can't match; the upper bound limits
  // the work done on a long one.
  if (text.size() < 16 || text.size() > 256 || !text.starts_with(kLinkScheme))
    return lan_fail(LanFailure::kInvalidInvitation);
  std::string_view rest = text.substr(kLinkScheme.size());
  // A socket address holds no slash, so the first one after the scheme marks its end.
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return lan_fail(LanFailure::kInvalidInvitation);
  InvitationLink link;
  LAN_TRY_ASSIGN(link.address, parse_socket_address(rest.substr(0, slash)));
  // The address is checked before the secret is decoded, so a link to an address that isn't local
  // fails with that check's error even when its secret is malformed too.
  LAN_TRY(lan_address_is_local(reinterpret_cast<const sockaddr*>(&link.address)));
  std::string_view secret = rest.substr(slash + 1);
  // 43 characters carry 258 bits, two more than the 32-byte key uses. The same secret with "="
  // padding would be 44 long and is refused.
  if (secret.size() != 43) return lan_fail(LanFailure::kInvalidInvitation);
  LAN_TRY_ASSIGN(link.secret, decode_invitation_secret(secret));
  return link;
}

// The label goes in before the secret, so the id differs from a plain hash of the secret. The
// 32-byte digest gives the 64 hex digits that validate_pairing_offer checks for. An offer can
// carry this id ahead of the grant, because a hash doesn't give back the random secret behind it.
std::string room_identity_of_secret(const Key32& secret) {
  Sha256 h;
  h.update(kRoomLabel);
  h.update(secret);
  auto digest = h.finish();
  return hex_encode(digest);
}

// The result depends on the secret alone: two valid links with the same secret but different hosts
// name the same room.
LanResult<std::string> room_identity(std::string_view link_text) {
  InvitationLink link;
  LAN_TRY_ASSIGN(link, parse_invitation_link(link_text));
  std::string room = room_identity_of_secret(link.secret);
  secure_zero(link.secret);
  return room;
}

// ---------------------------------------------------------------- handshake

Key32 pairing_commitment(std::span<const std::uint8_t, 56> hello_head, const Reveal& reveal) {
  // The input is the label, the 56 hello bytes that come before the commitment itself, and the
  // 64-byte reveal. All three have fixed lengths, so the joined bytes can be split in one way
  // only.
  Sha256 h;
  h.update(kPairCommitLabel);
  h.update(hello_head);
  h.update(reveal);
  return h.finish();
}

// Reads the four bytes as a big-endian number and keeps its last six decimal digits: 00 0F 42 47
// is 1000007, which leaves 7 and becomes "000007". The modulus holds the text to six digits or
// fewer, so 6 - code.size() can't wrap below zero.
std::string pairing_code_of_digest(std::span<const std::uint8_t, 4> head) {
  const std::uint32_t value = read_be32(head.data()) % 1'000'000;
  std::string code = std::to_string(value);
  return std::string(6 - code.size(), '0') + code;
}

// The transcript hash feeds the key extraction, the code and the session keys. If the two sides
// saw even one byte differently, their keys differ, and so do their codes except for a chance of
// about one in a million.
LanResult<PairingCodeAndKeys> pairing_derive_code_and_keys(const Key32& own_private, const Key32& peer_public,
                                                           const Transcript& transcript) {
  const Key32 transcript_hash = sha256_digest(std::span<const std::uint8_t>(transcript));
  auto shared = x25519_shared(own_private, peer_public);
  if (!shared) return lan_fail(LanFailure::kCryptoFailed);
  Key32 prk = hkdf_sha256_extract(transcript_hash, *shared);
  // Each secret is wiped once the next has been derived from it: shared, then prk, then
  // pairing_key. The last has to stay until both the code and the session keys are made.
  secure_zero(*shared);
  Key32 pairing_key{};
  hkdf_sha256_expand(prk, std::span(reinterpret_cast<const std::uint8_t*>(kPairKeyLabel.data()), kPairKeyLabel.size()),
                     pairing_key);
  secure_zero(prk);
  // The code comes from a digest under its own label. The six digits shown to users are about 20
  // bits of that digest and don't expose pairing_key.
  Sha256 h;
  h.update(kPairCodeLabel);
  h.update(pairing_key);
  h.update(transcript_hash);
  const auto digest = h.finish();
  PairingCodeAndKeys out;
  out.code = pairing_code_of_digest(std::span<const std::uint8_t, 4>(digest.data(), 4));
  out.keys = lan_derive_session_keys(pairing_key, transcript_hash);
  secure_zero(pairing_key);
  return out;
}

// Fills the reveal with 32 bytes of public key followed by 32 random bytes. A failure leaves the
// pair partly filled, so the caller must drop it, as both handshakes do.
LanStatus pairing_make_key_pair(PairingKeyPair& pair) {
  if (!secure_random(pair.private_key)) return lan_fail(LanFailure::kCryptoFailed);
  const Key32 pub = x25519_public_key(pair.private_key);
  std::copy(pub.begin(), pub.end(), pair.reveal.begin());
  // The random tail can't be guessed, so the other side can't test a public key against the
  // commitment before the reveal arrives.
  if (!secure_random(std::span(pair.reveal).subspan(32))) return lan_fail(LanFailure::kRandomFailed);
  return {};
}

// The 88 bytes are the magic at 0-7, the inviting id at 8-23, the invited id at 24-39, the
// invitation id at 40-55 and the commitment at 56-87. pairing_check_hello reads by the same
// offsets, so the two must change together.
Hello pairing_build_hello(const PeerIdBytes& inviting, const PeerIdBytes& invited, const PeerIdBytes& invitation,
                          const Reveal& inviting_reveal) {
  Hello hello{};
  std::memcpy(hello.data(), kPairMagic.data(), 8);
  std::copy(inviting.begin(), inviting.end(), hello.begin() + 8);
  std::copy(invited.begin(), invited.end(), hello.begin() + 24);
  std::copy(invitation.begin(), invitation.end(), hello.begin() + 40);
  // The commitment covers bytes 0 to 55, so those fields must be in place first. If one were
  // filled later, the invited side would compute another value and end with kAuthFailed.
  const Key32 commitment = pairing_commitment(std::span<const std::uint8_t, 56>(hello.data(), 56), inviting_reveal);
  std::copy(commitment.begin(), commitment.end(), hello.begin() + 56);
  return hello;
}

// The commitment isn't checked here, since the reveal it covers hasn't arrived yet;
// pairing_handshake_invited does that later.
LanResult<HelloFields> pairing_check_hello(const Hello& hello, const PeerIdBytes& own_id) {
  if (std::memcmp(hello.data(), kPairMagic.data(), 8) != 0 ||
      !std::equal(own_id.begin(), own_id.end(), hello.begin() + 24) ||
      std::equal(own_id.begin(), own_id.end(), hello.begin() + 8))
    return lan_fail(LanFailure::kProtocolMismatch);
  HelloFields fields;
  std::copy(hello.begin() + 8, hello.begin() + 24, fields.inviting.begin());
  std::copy(hello.begin() + 40, hello.begin() + 56, fields.invitation.begin());
  return fields;
}

namespace {

// The invited side's reveal comes first whoever calls: the invited device passes (mine, theirs),
// the inviting one (theirs, mine). Swapping them on one side would give the two devices different
// keys. The parts start at 0, 88 and 152 and fill 216 bytes.
Transcript build_transcript(const Hello& hello, const Reveal& invited, const Reveal& inviting) {
  Transcript t{};
  std::copy(hello.begin(), hello.end(), t.begin());
  std::copy(invited.begin(), invited.end(), t.begin() + kHelloSize);
  std::copy(inviting.begin(), inviting.end(), t.begin() + kHelloSize + kRevealSize);
  return t;
}

// Takes the public key from the front of the reveal; the random tail has no part in the key
// exchange.
Key32 public_of(const Reveal& reveal) {
  Key32 key{};
  std::copy(reveal.begin(), reveal.begin() + 32, key.begin());
  return key;
}

// One deadline spans the whole handshake, not each read. The sessions later replace the label and
// deadline, while the frame limit stays in force for the pairing messages.
void enter_handshake(LanConnection& conn) {
  conn.label = "invite_handshake";
  conn.frame_limit = kPairFrameLimit;
  conn.deadline = SteadyClock::now() + kPairHandshakeDeadline;
}

}  // namespace

// This side sends its reveal only once it holds the hello with the commitment in it. The inviting
// side is thus bound to its key before it sees this one, and can't search for a key that gives a
// chosen code.
LanResult<HandshakeResult> pairing_handshake_invited(LanConnection& conn, const PeerIdBytes& own_id,
                                                     const std::optional<Hello>& first) {
  enter_handshake(conn);
  Hello hello = first.value_or(Hello{});
  if (!first) LAN_TRY(lan_conn_read_exact(conn, hello));
  HelloFields fields;
  LAN_TRY_ASSIGN(fields, pairing_check_hello(hello, own_id));
  PairingKeyPair mine;
  LAN_TRY(pairing_make_key_pair(mine));
  LAN_TRY(lan_conn_write_all(conn, mine.reveal));
  Reveal theirs{};
  LAN_TRY(lan_conn_read_exact(conn, theirs));
  // Recomputed from the hello as received and the reveal that followed, so a reveal other than the
  // one committed to, or a changed id in the hello, fails here before any key is derived.
  const Key32 expected = pairing_commitment(std::span<const std::uint8_t, 56>(hello.data(), 56), theirs);
  if (!constant_time_equal(expected, std::span(hello).subspan(56))) return lan_fail(LanFailure::kAuthFailed);
  PairingCodeAndKeys derived;
  LAN_TRY_ASSIGN(derived,
                 pairing_derive_code_and_keys(mine.private_key, public_of(theirs), build_transcript(hello, mine.reveal, theirs)));
  return HandshakeResult{derived.code, derived.keys, hex_encode(fields.inviting), hex_encode(fields.invitation)};
}

// The order is hello, read, then reveal. Sending the reveal before the read would let the invited
// side pick its key after seeing this one and so steer the code. There is no commitment to check,
// because the invited side reveals its key without knowing this one.
LanResult<HandshakeResult> pairing_handshake_inviting(LanConnection& conn, const PeerIdBytes& inviting,
                                                      const PeerIdBytes& invited, const PeerIdBytes& invitation) {
  enter_handshake(conn);
  PairingKeyPair mine;
  LAN_TRY(pairing_make_key_pair(mine));
  const Hello hello = pairing_build_hello(inviting, invited, invitation, mine.reveal);
  LAN_TRY(lan_conn_write_all(conn, hello));
  Reveal theirs{};
  LAN_TRY(lan_conn_read_exact(conn, theirs));
  LAN_TRY(lan_conn_write_all(conn, mine.reveal));
  PairingCodeAndKeys derived;
  LAN_TRY_ASSIGN(derived,
                 pairing_derive_code_and_keys(mine.private_key, public_of(theirs), build_transcript(hello, theirs, mine.reveal)));
  return HandshakeResult{derived.code, derived.keys, hex_encode(inviting), hex_encode(invitation)};
}

// ---------------------------------------------------------------- messages

LanResult<std::string> server_message_json(const ServerMessage& message) {
  // No size limit applies at this point; lan_write_json_frame later passes the text through a
  // writer with kJsonBudget and checks the frame limit.
  BoundedJsonWriter w(kUnboundedBudget);
  JsonObjectWriter o(w);
  switch (message.kind) {
    case ServerMessageKind::kWaiting: o.str_field("kind", "waiting"); break;
    case ServerMessageKind::kAccepted: o.str_field("kind", "accepted"); break;
    case ServerMessageKind::kDeclined: o.str_field("kind", "declined"); break;
    // The second field is written only if the first went in. The results are dropped in the
    // switch, and o.end() below is where a failed write becomes an error.
    case ServerMessageKind::kFailed: o.str_field("kind", "failed") && o.str_field("code", message.code); break;
    case ServerMessageKind::kJoined: o.str_field("kind", "joined") && o.str_field("peer_id", message.peer_id); break;
  }
  if (!o.end()) return lan_fail(json_write_failure(w));
  return std::string(w.text());
}

LanResult<ServerMessage> server_message_deserialize(std::string_view json) {
  JsonValue v;
  LAN_TRY_ASSIGN(v, json_read_strict(json));
  if (v.type != JsonValue::Type::kObject) return lan_fail_described("a server message is an object");
  const JsonValue* kind = nullptr;
  // The scan goes on after the first match, so a repeated kind is an error and not a silent choice
  // between two. The kind may stand anywhere in the object.
  for (const auto& member : v.members) {
    if (member.name != "kind") continue;
    if (kind != nullptr) return lan_fail_described("repeated kind");
    kind = &member.value;
  }
  if (kind == nullptr || kind->type != JsonValue::Type::kString) return lan_fail_described("missing kind");
  ServerMessage message;
  const std::string& tag = kind->text;
  if (tag == "waiting" || tag == "accepted" || tag == "declined") {
    message.kind = tag == "waiting" ? ServerMessageKind::kWaiting
                   : tag == "accepted" ? ServerMessageKind::kAccepted
                                       : ServerMessageKind::kDeclined;
    return message;
  }
  std::string_view field;
  if (tag == "failed") {
    message.kind = ServerMessageKind::kFailed;
    field = "code";
  } else if (tag == "joined") {
    message.kind = ServerMessageKind::kJoined;
    field = "peer_id";
  } else {
    return lan_fail_described("unknown kind");
  }
  const JsonValue* value = nullptr;
  // Exactly one more member is allowed here: {"kind":"failed","code":"SYNC_X"} passes, but a
  // second code or a peer_id beside it fails. A set value doubles as the mark that the field was
  // already seen.
  for (const auto& member : v.members) {
    if (member.name == "kind") continue;
    if (member.name != field || value != nullptr) return lan_fail_described("unexpected member");
    value = &member.value;
  }
  // Only the type is checked. The inviting session still has to pass a code through
  // sanitize_remote_error_code and a peer id through parse_peer_id, and it does so before using
  // them.
  if (value == nullptr || value->type != JsonValue::Type::kString) return lan_fail_described("missing member");
  (message.kind == ServerMessageKind::kFailed ? message.code : message.peer_id) = value->text;
  return message;
}

LanStatus validate_pairing_offer(const Offer& offer) {
  LAN_TRY(validate_device_name(offer.name));
  if (offer.room_id.size() != 64 ||
      !std::all_of(offer.room_id.begin(), offer.room_id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      }))
    return lan_fail(LanFailure::kPairInvalidOffer);
  // The loop stops at the first bad member and returns that check's own error, where the room id
  // test gives kPairInvalidOffer.
  for (const PeerInfo& member : offer.members) {
    LAN_TRY(validate_device_name(member.name));
    LAN_TRY(parse_peer_id(member.id));
  }
  return {};
}

// The number goes big-endian into the eight bytes from index 8 and the rest stay zero, so 258 ends
// in 01 02. A message and its answer share one number.
RequestId pairing_request_id(std::uint64_t n) {
  RequestId id{};
  write_be64(id.data() + 8, n);
  return id;
}

LanStatus lan_write_json_frame(LanConnection& conn, const LanSessionKeys& keys, Direction direction,
                               const RequestId& id, std::string_view json) {
  LAN_TRY(lan_conn_remaining(conn));
  BoundedJsonWriter w(kJsonBudget);
  LAN_TRY(w.write(json));
  SealedFrame frame;
  LAN_TRY_ASSIGN(frame, lan_seal_body(keys, direction, id, std::move(w), false, {}));
  // Tested before the first byte goes out, so a message that is too large leaves the connection
  // between two frames and not in the middle of one.
  if (frame.body.size() > conn.frame_limit) return lan_fail(LanFailure::kMessageTooLarge);
  // The header is sealed after the body because it needs the nonce and length that sealing the
  // body produced.
  const FrameHeader header = lan_frame_seal_header(keys, direction, id, frame.nonce, frame.body_length);
  LAN_TRY(lan_conn_write_all(conn, header));
  return lan_conn_write_all(conn, frame.body);
}

LanStatus lan_read_json_frame(LanConnection& conn, const LanSessionKeys& keys, Direction direction,
                              const std::optional<RequestId>& expected_id, RequestId* got_id,
                              const std::function<bool(std::string_view json)>& reader) {
  FrameHeader header{};
  LAN_TRY(lan_conn_read_exact(conn, header));
  VerifiedHeader verified;
  LAN_TRY_ASSIGN(verified, lan_frame_verify_header(keys, direction, header, expected_id));
  // The header is verified before its length is used, and the length is bounded before the buffer
  // is allocated, so a header that claims too much costs no memory.
  if (verified.body_length > conn.frame_limit) return lan_fail(LanFailure::kMessageTooLarge);
  std::vector<std::uint8_t> body(verified.body_length);
  LAN_TRY(lan_conn_read_exact(conn, body));
  OpenedBody opened;
  LAN_TRY_ASSIGN(opened, lan_open_body(keys, direction, verified, body));
  if (opened.has_attachment) return lan_fail(LanFailure::kInvalidMessage);
  // The result is held in a variable so that the body is wiped on both outcomes. The reader must
  // copy what it wants to keep, since opened ends with this call.
  const bool read = reader(opened.json);
  secure_zero(body);
  if (!read) return lan_fail(LanFailure::kInvalidMessage);  // the reader's text stays here
  // A well-formed message that arrived as the time ran out is still refused, and got_id is then
  // left untouched.
  LAN_TRY(lan_conn_remaining(conn));
  if (got_id) *got_id = verified.request_id;
  return {};
}

namespace {

LanStatus write_pairing_frame(LanConnection& conn, const LanSessionKeys& keys, Direction direction,
                              const RequestId& id, std::string_view json) {
  return lan_write_json_frame(conn, keys, direction, id, json);
}

// Adapts a reader that returns LanResult<T> to the bool form lan_read_json_frame takes, and
// carries the parsed value out through the captured optional. It is set whenever the call
// succeeds, because a reader that yields no value makes the call fail.
template <class T, class Reader>
LanResult<T> read_pairing_frame(LanConnection& conn, const LanSessionKeys& keys, Direction direction,
                                const RequestId& id, Reader reader) {
  std::optional<T> message;
  LAN_TRY(lan_read_json_frame(conn, keys, direction, id, nullptr, [&](std::string_view json) {
    auto read = reader(json);
    if (read) message = std::move(*read);
    return read.has_value();
  }));
  return std::move(*message);
}

}  // namespace

LanStatus pairing_write_client_message(LanConnection& conn, const LanSessionKeys& keys, const RequestId& id,
                                       const ClientMessage& message) {
  std::string json;
  LAN_TRY_ASSIGN(json, client_message_json(message));
  // The status is held back so that the JSON, which in a grant contains the link with the group
  // secret, is wiped whether or not the write worked.
  auto written = write_pairing_frame(conn, keys, Direction::kRequest, id, json);
  secure_zero(std::span(reinterpret_cast<std::uint8_t*>(json.data()), json.size()));
  return written;
}

LanResult<ServerMessage> pairing_read_server_message(LanConnection& conn, const LanSessionKeys& keys,
                                                     const RequestId& id) {
  return read_pairing_frame<ServerMessage>(conn, keys, Direction::kResponse, id, server_message_deserialize);
}

LanResult<ClientMessage> pairing_read_client_message(LanConnection& conn, const LanSessionKeys& keys,
                                                     const RequestId& id) {
  return read_pairing_frame<ClientMessage>(conn, keys, Direction::kRequest, id, [](std::string_view json) {
    // Pairing messages are objects; the positional form is not spoken here.
    auto first = std::find_if(json.begin(), json.end(), [](char c) { return !is_ascii_space(c); });
    // Empty or blank text is caught by the first test, which must come before the end iterator
    // could be dereferenced.
    if (first == json.end() || *first != '{') return LanResult<ClientMessage>(lan_fail_described("not an object"));
    return client_message_deserialize(json);
  });
}

// Nothing is wiped here, unlike for client messages: a server message holds at most a code or a
// peer id.
LanStatus pairing_write_server_message(LanConnection& conn, const LanSessionKeys& keys, const RequestId& id,
                                       const ServerMessage& message) {
  std::string json;
  LAN_TRY_ASSIGN(json, server_message_json(message));
  return write_pairing_frame(conn, keys, Direction::kResponse, id, json);
}

// The text is taken or replaced as a whole. "SYNC_X: detail" isn't cut down to its code but
// becomes "SYNC_PAIR_FAILED".
std::string sanitize_remote_error_code(std::string_view text) {
  return valid_code(text) ? std::string(text) : "SYNC_PAIR_FAILED";
}

// A detail of "SYNC_X: more" yields "SYNC_X". Without a colon, find gives npos and the whole
// detail is tried.
std::string lan_error_code_of(const LanError& failure) {
  // A description may still lead with a code of the old text form.
  std::string_view head = failure.code == LanFailure::kNoCode
                              ? trim_ascii(std::string_view(failure.detail).substr(0, failure.detail.find(':')))
                              : failure.code_text();
  return valid_code(head) ? std::string(head) : "SYNC_UNKNOWN_ERROR";
}

// The transport failure's own text becomes the detail of the new error, so the cause is kept
// behind the stage code.
LanError lan_stage_error(LanFailure stage, const LanError& failure) {
  if (lan_failure_is_transport(failure.code)) return LanError(stage, failure.text());
  return failure;
}

}  // namespace tessmark::lan_sync
