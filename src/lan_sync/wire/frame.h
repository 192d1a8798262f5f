// The LAN transport's wire format, bytes in and bytes out: per-connection keys, the 76-byte
// greeting, the 68-byte frame header and the sealed body with its plaintext layout.
// Sockets live in lan_sync/net.
//
// One connection carries one exchange:
//   server -> greeting (76) ; client -> header (68) + sealed request ; server -> header +
//   sealed response ; server closes.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lan_sync/wire/crypto.h"
#include "lan_sync/wire/strict_json.h"

namespace tessmark::lan_sync {

inline constexpr std::uint32_t kProtocolVersion = 15;
inline constexpr std::string_view kGreetingMagic = "TMLANSYN";
inline constexpr std::size_t kGreetingSize = 76;
inline constexpr std::size_t kFrameHeaderSize = 68;
inline constexpr std::size_t kFrameAuthInputSize = 110;
inline constexpr std::uint64_t kSyncFrameLimit = 75'497'472;          // 72 MiB
inline constexpr std::uint64_t kMinBodyLength = 16;
inline constexpr std::uint64_t kMaxBodyLength = kSyncFrameLimit - kFrameHeaderSize;
inline constexpr std::size_t kMaxAttachment = 524'288;               // 512 KiB
inline constexpr std::uint64_t kJsonBudget = kSyncFrameLimit - 89;   // flag + length + tag + header

// Fixed ASCII labels mixed into the derivation and the MACs; both ends share them.
inline constexpr std::string_view kKdfLabel = "tessmark-lan-kdf1";                      // 17
inline constexpr std::string_view kHeaderRole = "tessmark-header-auth1";                // 21
inline constexpr std::string_view kClientRequestRole = "tessmark-client-request-1";     // 25
inline constexpr std::string_view kServerResponseRole = "tessmark-server-response-1";   // 26
inline constexpr std::string_view kGreetingLabel = "tessmark-lan-greeting-label-v0015";    // 33
inline constexpr std::string_view kFrameLabel = "tessmark-lan-frame-header-label-v0015";   // 37
static_assert(kKdfLabel.size() == 17 && kHeaderRole.size() == 21 && kClientRequestRole.size() == 25 &&
              kServerResponseRole.size() == 26 && kGreetingLabel.size() == 33 && kFrameLabel.size() == 37);

enum class Direction : std::uint8_t { kRequest = 1, kResponse = 2 };

using RequestId = std::array<std::uint8_t, 16>;
using Greeting = std::array<std::uint8_t, kGreetingSize>;
using FrameHeader = std::array<std::uint8_t, kFrameHeaderSize>;
using FrameAuthInput = std::array<std::uint8_t, kFrameAuthInputSize>;

// The keys of one connection; made only by lan_derive_session_keys.
struct LanSessionKeys {
  Key32 client_request_key{};
  Key32 server_response_key{};
  Key32 header_key{};
  Key32 greeting_nonce{};
};

// HKDF-SHA256: salt = nonce, input = secret, one 32-byte expand per role.
LanSessionKeys lan_derive_session_keys(const Key32& shared_secret, const Key32& greeting_nonce);
// Exactly 64 hex digits of either case, else "SYNC_RECOVERY_INVALID".
LanResult<Key32> parse_recovery_secret_hex(std::string_view text);

Greeting lan_server_greeting(const LanSessionKeys& keys);
// Magic and version ("SYNC_PROTOCOL_MISMATCH", nothing derived), then the tag
// ("SYNC_AUTH_FAILED").
LanResult<LanSessionKeys> lan_client_check_greeting(const Key32& shared_secret, std::span<const std::uint8_t, kGreetingSize> greeting);

FrameAuthInput lan_frame_auth_input(const LanSessionKeys& keys, Direction direction, const RequestId& id,
                                    const Nonce12& nonce, std::uint64_t body_length);
FrameHeader lan_frame_seal_header(const LanSessionKeys& keys, Direction direction, const RequestId& id,
                                  const Nonce12& nonce, std::uint64_t body_length);

struct VerifiedHeader {
  RequestId request_id{};
  Nonce12 nonce{};
  std::uint64_t body_length = 0;
};
// Length range, then tag (constant time), then the expected id when one is given.
LanResult<VerifiedHeader> lan_frame_verify_header(const LanSessionKeys& keys, Direction direction,
                                                  std::span<const std::uint8_t, kFrameHeaderSize> header,
                                                  const std::optional<RequestId>& expected_id);

// Leaves the bytes a vector grows by unset: frame bodies are received, read or sealed over
// in full right after, and setting half a megabyte per file chunk first cost a pass of its own.
template <class T>
struct UnsetBytesAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UnsetBytesAllocator<U>;
  };
  UnsetBytesAllocator() = default;
  template <class U>
  UnsetBytesAllocator(const UnsetBytesAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
  template <class U, class... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};
// A frame body's bytes: `resize` and the size constructor leave new bytes unset.
using FrameBytes = std::vector<std::uint8_t, UnsetBytesAllocator<std::uint8_t>>;

// A sealed body ready to send: the header fields and the body (ciphertext + tag).
struct SealedFrame {
  RequestId request_id{};
  Nonce12 nonce{};
  std::uint64_t body_length = 0;
  FrameBytes body;
};

// Turns a finished JSON text (in the writer's buffer) into the sealed body: the flag and
// length, the JSON and the attachment copied into a body whose bytes were not set first,
// sealed there in place, then the tag. `fixed_nonce` is for known-answer tests; otherwise a random nonce is drawn.
LanResult<SealedFrame> lan_seal_body(const LanSessionKeys& keys, Direction direction, const RequestId& id,
                                     BoundedJsonWriter&& json, bool has_attachment,
                                     std::span<const std::uint8_t> attachment,
                                     const std::optional<Nonce12>& fixed_nonce = std::nullopt);

// An opened body: views into the caller's buffer.
struct OpenedBody {
  bool has_attachment = false;
  std::string_view json;
  std::span<const std::uint8_t> attachment;
};
// Opens the body in place and checks the plaintext layout. A failed tag zeroes the buffer
// ("SYNC_AUTH_FAILED"); a bad layout gives "SYNC_INVALID_MESSAGE".
LanResult<OpenedBody> lan_open_body(const LanSessionKeys& keys, Direction direction,
                                    const VerifiedHeader& header, std::span<std::uint8_t> body);

std::uint64_t read_be64(const std::uint8_t* p);
void write_be64(std::uint8_t* p, std::uint64_t v);
std::uint32_t read_be32(const std::uint8_t* p);
void write_be32(std::uint8_t* p, std::uint32_t v);

}  // namespace tessmark::lan_sync
