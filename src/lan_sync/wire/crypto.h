// The cryptographic primitives of the LAN channels, all from OpenSSL 3: HMAC-SHA256,
// HKDF-SHA256, ChaCha20-Poly1305 in place, X25519, constant-time comparison and the
// system's random generator.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace tessmark::lan_sync {

using Key32 = std::array<std::uint8_t, 32>;
using Tag16 = std::array<std::uint8_t, 16>;
using Nonce12 = std::array<std::uint8_t, 12>;
using Bytes = std::span<const std::uint8_t>;

// HMAC-SHA256 over the concatenation of the parts.
Key32 hmac_sha256(Bytes key, std::initializer_list<Bytes> parts);

// RFC 5869 with SHA-256. Extract: salt keys HMAC over the input keying material.
Key32 hkdf_sha256_extract(Bytes salt, Bytes ikm);
// Expand of up to 255 * 32 bytes into `out`.
void hkdf_sha256_expand(const Key32& prk, Bytes info, std::span<std::uint8_t> out);

// RFC 8439 AEAD. Seals `data` in place and writes the tag; false when the library fails.
bool chacha20_poly1305_seal(const Key32& key, const Nonce12& nonce, Bytes aad,
                            std::span<std::uint8_t> data, Tag16& tag);
// The same for a message in two parts: `head` sealed in place, then `tail` sealed into
// `tail_out` (as long as `tail`), so a large tail needs no copy of its own first.
bool chacha20_poly1305_seal(const Key32& key, const Nonce12& nonce, Bytes aad, std::span<std::uint8_t> head,
                            Bytes tail, std::span<std::uint8_t> tail_out, Tag16& tag);
// Opens `data` in place; on a tag mismatch (or any failure) the data is zeroed and false
// returned, so no unauthenticated plaintext survives.
bool chacha20_poly1305_open(const Key32& key, const Nonce12& nonce, Bytes aad,
                            std::span<std::uint8_t> data, const Tag16& tag);

// RFC 7748 X25519: the public key of a private scalar, and the shared secret (nullopt for
// an all-zero result or a library failure).
Key32 x25519_public_key(const Key32& private_key);
std::optional<Key32> x25519_shared(const Key32& private_key, const Key32& peer_public);

bool constant_time_equal(Bytes a, Bytes b);
// Fills `out` from the system's cryptographic generator; false when it fails.
bool random_bytes(std::span<std::uint8_t> out);

// Zeroes memory in a way the compiler keeps.
void secure_zero(std::span<std::uint8_t> bytes);

}  // namespace tessmark::lan_sync
