// Pairing two devices: the invitation link and room identity, the handshake (hello,
// reveals, commitment, X25519) with its six-digit code and channel keys, the sealed
// pairing messages, and the two sessions: the invited device's listener session and the
// inviting device's run.
//
// Both users compare the code: the invited user accepts, the inviting user confirms,
// and only then does the group secret leave this device.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lan_sync/pairing/invitation_table.h"
#include "lan_sync/net/connection.h"
#include "lan_sync/device/trust.h"
#include "lan_sync/wire/frame.h"
#include "lan_sync/wire/offer.h"

namespace tessmark::lan_sync {

class ConnectionErrorLog;

// Fixed ASCII labels of pairing and the room identity; every device uses the same.
inline constexpr std::string_view kPairCommitLabel = "tessmark-pairing-commitment-label-v00002";  // 40
inline constexpr std::string_view kPairKeyLabel = "tessmark-pairing-key-label-v0002";              // 32
inline constexpr std::string_view kPairCodeLabel = "tessmark-pairing-code-label-v2";               // 30
inline constexpr std::string_view kRoomLabel = "tessmark-room-label-v0001";                        // 25
static_assert(kPairCommitLabel.size() == 40 && kPairKeyLabel.size() == 32 && kPairCodeLabel.size() == 30 &&
              kRoomLabel.size() == 25);

inline constexpr std::string_view kPairMagic = "TMPAIR02";
inline constexpr std::size_t kHelloSize = 88;
inline constexpr std::size_t kRevealSize = 64;
inline constexpr std::size_t kTranscriptSize = kHelloSize + 2 * kRevealSize;
inline constexpr std::uint64_t kPairFrameLimit = 16'384;
inline constexpr std::chrono::milliseconds kPairHandshakeDeadline{4'000};
inline constexpr std::chrono::milliseconds kPairConfirmDeadline{60'000};

// ---------------------------------------------------------------- invitation link

inline constexpr std::string_view kLinkScheme = "tessmark-sync://";

struct InvitationLink {
  sockaddr_storage address{};
  Key32 secret{};
  std::uint16_t port() const;
  ~InvitationLink() { secure_zero(secret); }
};

// "a.b.c.d:port" or "[v6]:port" (no zone id; a decimal port, leading zeros allowed);
// else "SYNC_INVALID_INVITATION".
LanResult<sockaddr_storage> parse_socket_address(std::string_view host_port);
// Scheme, the address in standard text form ("[v6]:port" for IPv6), "/", the secret in
// unpadded URL-safe base64.
std::string format_invitation_link(const sockaddr* address, const Key32& secret);
// ASCII white space trimmed; a literal IPv4 or bracketed IPv6 address (no zone) and a
// decimal port (leading zeros allowed); "SYNC_INVALID_INVITATION" or
// "SYNC_ADDRESS_NOT_LOCAL".
LanResult<InvitationLink> parse_invitation_link(std::string_view text);
std::string room_identity_of_secret(const Key32& secret);
LanResult<std::string> room_identity(std::string_view link);

// ---------------------------------------------------------------- handshake

using Hello = std::array<std::uint8_t, kHelloSize>;
using Reveal = std::array<std::uint8_t, kRevealSize>;
using Transcript = std::array<std::uint8_t, kTranscriptSize>;

Key32 pairing_commitment(std::span<const std::uint8_t, 56> hello_head, const Reveal& reveal);

struct PairingCodeAndKeys {
  std::string code;  // six digits
  LanSessionKeys keys;
};
LanResult<PairingCodeAndKeys> pairing_derive_code_and_keys(const Key32& own_private, const Key32& peer_public,
                                                           const Transcript& transcript);
// The six-digit form of a code digest's first four bytes.
std::string pairing_code_of_digest(std::span<const std::uint8_t, 4> head);

// One side's ephemeral key pair and reveal (private key zeroed when dropped).
struct PairingKeyPair {
  Key32 private_key{};
  Reveal reveal{};
  PairingKeyPair() = default;
  PairingKeyPair(const PairingKeyPair&) = delete;
  PairingKeyPair& operator=(const PairingKeyPair&) = delete;
  ~PairingKeyPair() { secure_zero(private_key); }
};
LanStatus pairing_make_key_pair(PairingKeyPair& pair);

Hello pairing_build_hello(const PeerIdBytes& inviting, const PeerIdBytes& invited, const PeerIdBytes& invitation,
                          const Reveal& inviting_reveal);

struct HelloFields {
  PeerIdBytes inviting{};
  PeerIdBytes invitation{};
};
// Magic, addressed to `own_id`, not sent under it: else "SYNC_PROTOCOL_MISMATCH".
LanResult<HelloFields> pairing_check_hello(const Hello& hello, const PeerIdBytes& own_id);

struct HandshakeResult {
  std::string code;
  LanSessionKeys keys;
  std::string inviting_id;    // invited side: from the hello, lowercase hex
  std::string invitation_id;  // invited side: from the hello
};
// `hello`: the inviting side's hello when the listener already read it, else read here.
LanResult<HandshakeResult> pairing_handshake_invited(LanConnection& conn, const PeerIdBytes& own_id,
                                                     const std::optional<Hello>& hello = std::nullopt);
LanResult<HandshakeResult> pairing_handshake_inviting(LanConnection& conn, const PeerIdBytes& inviting,
                                                      const PeerIdBytes& invited, const PeerIdBytes& invitation);

// ---------------------------------------------------------------- messages

enum class ServerMessageKind : std::uint8_t { kWaiting = 0, kAccepted = 1, kDeclined = 2, kFailed = 3, kJoined = 4 };

struct ServerMessage {
  ServerMessageKind kind = ServerMessageKind::kWaiting;
  std::string code;     // failed
  std::string peer_id;  // joined
  bool operator==(const ServerMessage&) const = default;
};

LanResult<std::string> server_message_json(const ServerMessage& message);
// Objects only; the variants without fields ignore further keys.
LanResult<ServerMessage> server_message_deserialize(std::string_view json);

// Name, room id of 64 hex digits, then each member's name and id; an empty member list is
// valid.
LanStatus validate_pairing_offer(const Offer& offer);

RequestId pairing_request_id(std::uint64_t n);

// One sealed JSON-only frame of a short conversation (pairing, group recovery): the time
// left is checked first, and a body over the connection's frame limit is never sent.
LanStatus lan_write_json_frame(LanConnection& conn, const LanSessionKeys& keys, Direction direction,
                               const RequestId& id, std::string_view json);
// Reads one such frame (an attachment refused) and hands its JSON to `reader` before the
// body is zeroed; a reader failure is "SYNC_INVALID_MESSAGE", then the time left is checked.
// The header's request id goes to `got_id` when given.
LanStatus lan_read_json_frame(LanConnection& conn, const LanSessionKeys& keys, Direction direction,
                              const std::optional<RequestId>& expected_id, RequestId* got_id,
                              const std::function<bool(std::string_view json)>& reader);

LanStatus pairing_write_client_message(LanConnection& conn, const LanSessionKeys& keys, const RequestId& id,
                                       const ClientMessage& message);
LanResult<ServerMessage> pairing_read_server_message(LanConnection& conn, const LanSessionKeys& keys,
                                                     const RequestId& id);
LanResult<ClientMessage> pairing_read_client_message(LanConnection& conn, const LanSessionKeys& keys,
                                                     const RequestId& id);
LanStatus pairing_write_server_message(LanConnection& conn, const LanSessionKeys& keys, const RequestId& id,
                                       const ServerMessage& message);

// The text when it is 5 to 80 characters of A-Z and "_" beginning "SYNC_", else
// "SYNC_PAIR_FAILED".
std::string sanitize_remote_error_code(std::string_view text);
// The failure's code as a peer may hear it, when valid; else "SYNC_UNKNOWN_ERROR".
std::string lan_error_code_of(const LanError& failure);
// Puts the stage code before a transport failure; other failures stay as they are.
LanError lan_stage_error(LanFailure stage, const LanError& failure);

// ---------------------------------------------------------------- live connections

// The live pairing sockets by invitation or connection key, each held as a second handle
// (dup), so that a stop can shut every one down and wake a session blocked in a read.
class PairingConnections {
 public:
  ~PairingConnections();
  // Keeps a second handle of `fd` under `key`, closing one it replaces; "SYNC_PAIR_FAILED"
  // when no handle can be made.
  LanStatus register_socket(const std::string& key, int fd);
  void unregister(const std::string& key);
  // shutdown(SHUT_RDWR) of every registered socket; the sessions then end on their own.
  void shutdown_all();

 private:
  std::mutex mutex_;
  std::map<std::string, int> handles_;
};

// ---------------------------------------------------------------- invited side

// What the invited session needs of the rest of LAN sync. The join runs the group join
// and records the group for recovery; it answers this device's peer id in the group.
struct PairingHostContext {
  LanInvitationTable* invitations = nullptr;
  TrustStore* trust = nullptr;
  PeerIdBytes listener_device_id{};
  StopFlag stop;
  PairingConnections* connections = nullptr;  // optional
  std::string connection_key;
  std::function<bool()> device_busy;  // connected to or hosting a group
  std::function<LanResult<std::string>(const std::string& link, const Offer& offer,
                                       const std::function<bool()>& still_wanted)>
      join;
  // After a trusted pairing: drop the device from the recovery record's blocked list.
  std::function<void(const std::string& device_id, std::uint64_t generation)> unblock;
  // The hello the listener read before it started the session, if it did.
  std::optional<Hello> hello;
};

// Runs one accepted pairing connection to its end; the outcome shows in the table.
LanStatus pairing_host_session(const PairingHostContext& context, int socket_fd);

// ---------------------------------------------------------------- inviting side

// The hosted group as the sync status shows it.
struct HostedGroupStatus {
  std::string state;  // "hosting" to invite
  std::optional<std::string> invitation;
  std::string device_name;
  SyncScope scope = default_sync_scope();
  std::vector<PeerInfo> peers;
  ~HostedGroupStatus() {
    if (invitation) secure_zero(std::span(reinterpret_cast<std::uint8_t*>(invitation->data()), invitation->size()));
  }
};
struct OfferAndLink {
  Offer offer;
  std::string link;  // carries the group secret
  ~OfferAndLink() { secure_zero(std::span(reinterpret_cast<std::uint8_t*>(link.data()), link.size())); }
};
LanResult<OfferAndLink> pairing_build_offer(const HostedGroupStatus& status);

struct InviteJob {
  std::string invited_device_id;
  std::vector<sockaddr_storage> addresses;
  std::string invitation_id;
  PeerIdBytes inviting_device_id{};
  StopFlag stop;
  PairingConnections* connections = nullptr;  // optional; keyed by the invitation id
  LanInvitationTable* invitations = nullptr;
  TrustStore* trust = nullptr;
  std::function<HostedGroupStatus()> group_status;
  // Binds the joined member to the invited device in the hub.
  std::function<LanStatus(const std::string& device_id, const std::string& peer_id, const std::string& room_id)>
      admit;
  std::function<void(const std::string& device_id, std::uint64_t generation)> unblock;
  // Failed connect attempts are recorded here (label "invite_connect"); optional.
  std::shared_ptr<ConnectionErrorLog> errors;
  std::chrono::milliseconds offer_pause{400};
  std::chrono::milliseconds connect_timeout{1'500};
};

// Runs the inviting side to its end; the outcome is the entry's final phase.
void pairing_invite_session(const InviteJob& job);

}  // namespace tessmark::lan_sync
