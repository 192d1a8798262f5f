// Key derivation, greeting, frame headers and sealed bodies of the LAN transport.
#include "lan_sync/wire/frame.h"

#include <cstring>

namespace tessmark::lan_sync {
namespace {

// Derives the keys of one connection from a shared secret and the greeting nonce, then
// authenticates the greeting and frame headers and encrypts bodies with them. The header key
// serves the greeting and both directions' headers, while each direction has its own body key. One
// 110-byte input is rebuilt for the header tag and again as the body's associated data, which ties
// a body to its header, direction and connection. A receiver verifies the header first, because
// opening the body needs its id, nonce and length.
Bytes as_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

Key32 expand_role(const Key32& prk, std::string_view role) {
  // Sized for the KDF label, the version and the longest role, 26 bytes. A longer role would
  // overrun the array, so this size must grow with it.
  std::array<std::uint8_t, 17 + 4 + 26> info{};
  std::size_t n = 0;
  std::memcpy(info.data(), kKdfLabel.data(), kKdfLabel.size());
  n += kKdfLabel.size();
  write_be32(info.data() + n, kProtocolVersion);
  n += 4;
  std::memcpy(info.data() + n, role.data(), role.size());
  n += role.size();
  Key32 key{};
  // Only the n bytes filled are used: the 21-byte header role gives 17 + 4 + 21 = 42, without the
  // array's zero tail.
  hkdf_sha256_expand(prk, Bytes(info.data(), n), key);
  return key;
}

// The tag covers the label and the greeting up to the tag itself: 8 bytes of magic, 4 of version
// and 32 of nonce make 44.
Key32 greeting_tag(const Key32& header_key, const std::uint8_t* first44) {
  return hmac_sha256(header_key, {as_bytes(kGreetingLabel), Bytes(first44, 44)});
}

}  // namespace

std::uint64_t read_be64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  // Each step moves earlier bytes up by eight bits, so final bytes 01 02 after six zeros give 1 *
  // 256 + 2 = 258.
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
void write_be64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}
std::uint32_t read_be32(const std::uint8_t* p) {
  // The bytes are widened to unsigned before shifting; as a plain int, a high first byte would be
  // shifted into the sign bit.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
void write_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

LanSessionKeys lan_derive_session_keys(const Key32& shared_secret, const Key32& greeting_nonce) {
  // The nonce is the salt, so the same secret yields different keys for a different greeting.
  Key32 prk = hkdf_sha256_extract(greeting_nonce, shared_secret);
  LanSessionKeys keys;
  keys.header_key = expand_role(prk, kHeaderRole);
  keys.client_request_key = expand_role(prk, kClientRequestRole);
  keys.server_response_key = expand_role(prk, kServerResponseRole);
  keys.greeting_nonce = greeting_nonce;
  // All three keys can be expanded from prk, so it is wiped once they exist.
  secure_zero(prk);
  return keys;
}

LanResult<Key32> parse_recovery_secret_hex(std::string_view text) {
  // The exact length keeps the index 2 * i + 1, at most 63, inside the text.
  if (text.size() != 64) return lan_fail(LanFailure::kRecoveryInvalid);
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Key32 secret{};
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return lan_fail(LanFailure::kRecoveryInvalid);
    // The first digit is the high half: "a7" gives 10 and 7, so 10 * 16 + 7 = 167.
    secret[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return secret;
}

Greeting lan_server_greeting(const LanSessionKeys& keys) {
  Greeting g{};
  std::memcpy(g.data(), kGreetingMagic.data(), 8);
  write_be32(g.data() + 8, kProtocolVersion);
  std::memcpy(g.data() + 12, keys.greeting_nonce.data(), 32);
  // The tag reads the first 44 bytes of g, so magic, version and nonce must be in place before it.
  Key32 tag = greeting_tag(keys.header_key, g.data());
  std::memcpy(g.data() + 44, tag.data(), 32);
  return g;
}

LanResult<LanSessionKeys> lan_client_check_greeting(const Key32& shared_secret,
                                                    std::span<const std::uint8_t, kGreetingSize> g) {
  if (std::memcmp(g.data(), kGreetingMagic.data(), 8) != 0 || read_be32(g.data() + 8) != kProtocolVersion)
    return lan_fail(LanFailure::kProtocolMismatch);
  Key32 nonce{};
  std::memcpy(nonce.data(), g.data() + 12, 32);
  // The nonce is not yet authenticated here. A changed nonce or a different secret leads to
  // another header key, so the tag comparison below fails and the keys are not returned.
  LanSessionKeys keys = lan_derive_session_keys(shared_secret, nonce);
  Key32 tag = greeting_tag(keys.header_key, g.data());
  if (!constant_time_equal(tag, Bytes(g.data() + 44, 32))) return lan_fail(LanFailure::kAuthFailed);
  return keys;
}

// Lays out label at 0, version at 37, direction at 41, greeting nonce at 42, request id at 74,
// frame nonce at 90 and body length at 102, ending at 110. Both ends must build identical bytes,
// so changing a field or offset breaks the exchange with peers that still use the old layout.
FrameAuthInput lan_frame_auth_input(const LanSessionKeys& keys, Direction direction, const RequestId& id,
                                    const Nonce12& nonce, std::uint64_t body_length) {
  FrameAuthInput in{};
  std::memcpy(in.data(), kFrameLabel.data(), 37);
  write_be32(in.data() + 37, kProtocolVersion);
  in[41] = static_cast<std::uint8_t>(direction);
  std::memcpy(in.data() + 42, keys.greeting_nonce.data(), 32);
  std::memcpy(in.data() + 74, id.data(), 16);
  std::memcpy(in.data() + 90, nonce.data(), 12);
  write_be64(in.data() + 102, body_length);
  return in;
}

FrameHeader lan_frame_seal_header(const LanSessionKeys& keys, Direction direction, const RequestId& id,
                                  const Nonce12& nonce, std::uint64_t body_length) {
  FrameHeader h{};
  std::memcpy(h.data(), id.data(), 16);
  std::memcpy(h.data() + 16, nonce.data(), 12);
  write_be64(h.data() + 28, body_length);
  // Direction and greeting nonce are covered by the tag but not sent; the receiver supplies its
  // own, so a request header does not verify as a response.
  auto input = lan_frame_auth_input(keys, direction, id, nonce, body_length);
  Key32 tag = hmac_sha256(keys.header_key, {input});
  std::memcpy(h.data() + 36, tag.data(), 32);
  return h;
}

LanResult<VerifiedHeader> lan_frame_verify_header(const LanSessionKeys& keys, Direction direction,
                                                  std::span<const std::uint8_t, kFrameHeaderSize> header,
                                                  const std::optional<RequestId>& expected_id) {
  VerifiedHeader v;
  v.body_length = read_be64(header.data() + 28);
  // The length is bounded before any tag is computed; the minimum of 16 is a body holding only its
  // own tag.
  if (v.body_length < kMinBodyLength || v.body_length > kMaxBodyLength) return lan_fail(LanFailure::kMessageTooLarge);
  std::memcpy(v.request_id.data(), header.data(), 16);
  std::memcpy(v.nonce.data(), header.data() + 16, 12);
  auto input = lan_frame_auth_input(keys, direction, v.request_id, v.nonce, v.body_length);
  Key32 tag = hmac_sha256(keys.header_key, {input});
  if (!constant_time_equal(tag, Bytes(header.data() + 36, 32))) return lan_fail(LanFailure::kAuthFailed);
  // Compared after the tag, so a mismatch is reported only for a header made with the right key.
  // Without an expected id, whichever id was authenticated is accepted.
  if (expected_id && *expected_id != v.request_id) return lan_fail(LanFailure::kRequestMismatch);
  return v;
}

// Pass has_attachment as true whenever attachment holds bytes, because lan_open_body refuses extra
// bytes under a zero flag. To send the result, seal its header with the same direction and the
// frame's id, nonce and body length.
LanResult<SealedFrame> lan_seal_body(const LanSessionKeys& keys, Direction direction, const RequestId& id,
                                     BoundedJsonWriter&& json, bool has_attachment,
                                     std::span<const std::uint8_t> attachment,
                                     const std::optional<Nonce12>& fixed_nonce) {
  if (attachment.size() > kMaxAttachment) return lan_fail(LanFailure::kFileInvalid);
  const std::vector<std::uint8_t>& text = json.buffer();
  const std::size_t json_len = text.size();
  if (json_len > UINT32_MAX) return lan_fail(LanFailure::kMessageTooLarge);
  // One flag byte and a four-byte length precede the JSON. With 100 bytes of JSON and 1000
  // attached, the prefix is 105, the plaintext 1105 and the body 1121.
  const std::size_t prefix_len = 5 + json_len;
  const std::size_t plain_len = prefix_len + attachment.size();
  FrameBytes buf;
  try {
    // The new bytes are left unset, so the steps below must fill the prefix, the attachment range
    // and the final 16 bytes completely.
    buf.resize(plain_len + 16);
  } catch (const std::exception&) {
    return lan_fail(LanFailure::kMessageTooLarge);
  }
  // The flag keeps an empty attachment distinct from none at all.
  buf[0] = has_attachment ? 1 : 0;
  write_be32(buf.data() + 1, static_cast<std::uint32_t>(json_len));
  if (json_len > 0) std::memcpy(buf.data() + 5, text.data(), json_len);

  SealedFrame frame;
  frame.request_id = id;
  // A nonce must not repeat under the same key: ChaCha20-Poly1305 loses its protection when two
  // messages share both.
  if (fixed_nonce) frame.nonce = *fixed_nonce;
  else if (!random_bytes(frame.nonce)) return lan_fail(LanFailure::kRandomFailed);
  // Set before the associated data is built, since that includes the length, tag counted.
  frame.body_length = plain_len + 16;
  auto aad = lan_frame_auth_input(keys, direction, id, frame.nonce, frame.body_length);
  const Key32& key = direction == Direction::kRequest ? keys.client_request_key : keys.server_response_key;
  Tag16 tag{};
  // The attachment is sealed straight into the body, not copied there first.
  if (!chacha20_poly1305_seal(key, frame.nonce, aad, std::span(buf.data(), prefix_len), attachment,
                              std::span(buf.data() + prefix_len, attachment.size()), tag))
    return lan_fail(LanFailure::kCryptoFailed);
  std::memcpy(buf.data() + plain_len, tag.data(), 16);
  frame.body = std::move(buf);
  return frame;
}

LanResult<OpenedBody> lan_open_body(const LanSessionKeys& keys, Direction direction,
                                    const VerifiedHeader& header, std::span<std::uint8_t> body) {
  if (body.size() != header.body_length) return lan_fail(LanFailure::kTruncatedFrame);
  // Keeps the subtraction below from wrapping when a header was filled in without
  // lan_frame_verify_header.
  if (body.size() < 16) return lan_fail(LanFailure::kAuthFailed);
  const std::size_t plain_len = body.size() - 16;
  Tag16 tag{};
  std::memcpy(tag.data(), body.data() + plain_len, 16);
  auto aad = lan_frame_auth_input(keys, direction, header.request_id, header.nonce, header.body_length);
  const Key32& key = direction == Direction::kRequest ? keys.client_request_key : keys.server_response_key;
  // Decrypts in place, so the buffer holds plaintext afterwards and the same body cannot be opened
  // a second time.
  if (!chacha20_poly1305_open(key, header.nonce, aad, std::span(body.data(), plain_len), tag))
    return lan_fail(LanFailure::kAuthFailed);  // the plaintext is already zeroed

  if (plain_len < 5) return lan_fail(LanFailure::kInvalidMessage);
  std::uint8_t flag = body[0];
  if (flag > 1) return lan_fail(LanFailure::kInvalidMessage);
  // Held in 64 bits so that adding 5 to the largest 32-bit length cannot wrap past the check
  // below.
  std::uint64_t json_len = read_be32(body.data() + 1);
  if (5 + json_len > plain_len) return lan_fail(LanFailure::kInvalidMessage);
  std::size_t rest = plain_len - 5 - static_cast<std::size_t>(json_len);
  // A set flag allows zero bytes up to the attachment limit; a clear flag requires the JSON to end
  // the plaintext exactly.
  if (flag == 1 ? rest > kMaxAttachment : rest != 0) return lan_fail(LanFailure::kInvalidMessage);
  OpenedBody opened;
  opened.has_attachment = flag == 1;
  opened.json = std::string_view(reinterpret_cast<const char*>(body.data() + 5), static_cast<std::size_t>(json_len));
  opened.attachment = std::span<const std::uint8_t>(body.data() + 5 + json_len, rest);
  return opened;
}

}  // namespace tessmark::lan_sync
