// OpenSSL 3 behind the LAN primitives. HMAC and HKDF of fixed-size inputs only fail when
// the library cannot allocate; that is treated like any other out-of-memory (abort), which
// keeps key derivation a function that cannot fail.
#include "lan_sync/wire/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace tessmark::lan_sync {
namespace {

// The functions that hand back a key by value have no error result, so their failures end here.
// hkdf_run also comes here for a derive that OpenSSL rejects, not only for a failed allocation.
[[noreturn]] void crypto_out_of_memory() { std::abort(); }

// These deleters hold no state, so a unique_ptr using one is normally no bigger than the raw
// pointer, and each early return below still frees its OpenSSL object.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};

// Fetched on the first call and kept for the life of the process; the static's initialisation is
// thread-safe. A failed fetch is kept as null too and is not tried again, so each caller tests for
// null.
EVP_MAC* hmac_algorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

EVP_KDF* hkdf_algorithm() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

// A null here makes seal and open return false, unlike the HMAC and HKDF fetches, whose callers
// abort.
const EVP_CIPHER* chacha_algorithm() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}

// Runs one half of HKDF. `key` is the input keying material when extracting and the extracted key
// when expanding; `salt` is read only in the first mode and `info` only in the second, so callers
// pass {} for the other.
void hkdf_run(int mode, Bytes salt, Bytes key, Bytes info, std::span<std::uint8_t> out) {
  EVP_KDF_CTX* ctx = hkdf_algorithm() ? EVP_KDF_CTX_new(hkdf_algorithm()) : nullptr;
  if (ctx == nullptr) crypto_out_of_memory();
  char digest[] = "SHA256";
  // Exactly full: mode, digest, key, salt or info, and the end marker. One more parameter needs a
  // larger array. The entries point at `mode`, `digest` and the callers' spans, which must stay
  // alive until the derive call.
  OSSL_PARAM params[5];
  int n = 0;
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()), key.size());
  if (mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY)
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
  else
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  // The context is a raw pointer, so it is freed before the result is judged; a return placed
  // between the two would leak it.
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) crypto_out_of_memory();
}

}  // namespace

// Parts are hashed in order with no separator or length between them, so {"ab", "c"} and {"a",
// "bc"} give the same MAC. A caller for whom the split matters must encode it in the parts.
Key32 hmac_sha256(Bytes key, std::initializer_list<Bytes> parts) {
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(hmac_algorithm() ? EVP_MAC_CTX_new(hmac_algorithm()) : nullptr);
  if (!ctx) crypto_out_of_memory();
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // OpenSSL refuses a null key pointer even for an empty key.
  static const std::uint8_t kEmpty[1] = {0};
  // The length passed stays 0 for an empty key, so the placeholder byte never becomes part of it.
  if (EVP_MAC_init(ctx.get(), key.empty() ? kEmpty : key.data(), key.size(), params) != 1)
    crypto_out_of_memory();
  for (Bytes part : parts)
    if (!part.empty() && EVP_MAC_update(ctx.get(), part.data(), part.size()) != 1) crypto_out_of_memory();
  Key32 out{};
  std::size_t len = 0;
  if (EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size())
    crypto_out_of_memory();
  return out;
}

Key32 hkdf_sha256_extract(Bytes salt, Bytes ikm) {
  Key32 prk{};
  hkdf_run(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, salt, ikm, {}, prk);
  return prk;
}

// The output blocks depend on `prk` and `info` but not on the requested length: 32 bytes are the
// first half of the 64 made from the same pair. Independent keys therefore need different `info`.
// A request above 8160 bytes makes the derive fail, which aborts.
void hkdf_sha256_expand(const Key32& prk, Bytes info, std::span<std::uint8_t> out) {
  hkdf_run(EVP_KDF_HKDF_MODE_EXPAND_ONLY, {}, prk, info, out);
}

// The whole message goes in as the head; the empty tail and tail_out have equal sizes, so the
// length check passes.
bool chacha20_poly1305_seal(const Key32& key, const Nonce12& nonce, Bytes aad,
                            std::span<std::uint8_t> data, Tag16& tag) {
  return chacha20_poly1305_seal(key, nonce, aad, data, {}, {}, tag);
}

// Head and tail form one cipher stream under one tag, so the result opens as a single buffer
// holding head and then tail_out. A nonce must not be used twice with the same key. After a false
// return head may already be encrypted, so it can't simply be sealed again.
bool chacha20_poly1305_seal(const Key32& key, const Nonce12& nonce, Bytes aad, std::span<std::uint8_t> head,
                            Bytes tail, std::span<std::uint8_t> tail_out, Tag16& tag) {
  // Tested before any encryption, so a size mismatch leaves head as it was.
  if (tail.size() != tail_out.size()) return false;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || !chacha_algorithm()) return false;
  int len = 0;
  if (EVP_EncryptInit_ex2(ctx.get(), chacha_algorithm(), key.data(), nonce.data(), nullptr) != 1)
    return false;
  // A null output pointer tells EVP that these bytes are associated data: authenticated, not
  // encrypted. They must go in before the message.
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return false;
  // EVP takes int lengths; bodies are at most 72 MiB, well inside.
  if (!head.empty() &&
      EVP_EncryptUpdate(ctx.get(), head.data(), &len, head.data(), static_cast<int>(head.size())) != 1)
    return false;
  if (!tail.empty() &&
      EVP_EncryptUpdate(ctx.get(), tail_out.data(), &len, tail.data(), static_cast<int>(tail.size())) != 1)
    return false;
  // Final has no bytes left to write for this cipher, hence the null output, but it completes the
  // tag, which can be read only afterwards.
  if (EVP_EncryptFinal_ex(ctx.get(), nullptr, &len) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, tag.data()) == 1;
}

// Each step runs only if those before it succeeded, so every failure reaches the one wipe at the
// end. Plaintext is written over `data` before the tag is checked; nothing may read it until this
// returns true.
bool chacha20_poly1305_open(const Key32& key, const Nonce12& nonce, Bytes aad,
                            std::span<std::uint8_t> data, const Tag16& tag) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  bool ok = ctx && chacha_algorithm();
  int len = 0;
  ok = ok && EVP_DecryptInit_ex2(ctx.get(), chacha_algorithm(), key.data(), nonce.data(), nullptr) == 1;
  ok = ok && (aad.empty() ||
              EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1);
  ok = ok && (data.empty() || EVP_DecryptUpdate(ctx.get(), data.data(), &len, data.data(),
                                                static_cast<int>(data.size())) == 1);
  // The expected tag has to be set before Final, which does the comparison. The cast only
  // satisfies the void* parameter.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16,
                                 const_cast<std::uint8_t*>(tag.data())) == 1;
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), nullptr, &len) == 1;
  // This runs for setup failures too, so the ciphertext is gone as well and the same buffer can't
  // be opened a second time.
  if (!ok) secure_zero(data);
  return ok;
}

Key32 x25519_public_key(const Key32& private_key) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  if (!key) crypto_out_of_memory();
  Key32 out{};
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1) crypto_out_of_memory();
  return out;
}

// A peer key that yields no usable secret is an ordinary outcome, so failures here give nullopt
// where x25519_public_key aborts.
std::optional<Key32> x25519_shared(const Key32& private_key, const Key32& peer_public) {
  std::unique_ptr<EVP_PKEY, PkeyFree> mine(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  std::unique_ptr<EVP_PKEY, PkeyFree> peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  if (!mine || !peer) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
  Key32 out{};
  // Goes in as the buffer's capacity and comes back as the number of bytes written, which must
  // still be 32.
  std::size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size())
    return std::nullopt;  // includes the all-zero shared secret OpenSSL refuses
  return out;
}

// Different sizes return at once, so only the contents are compared in constant time, not the
// lengths. Two empty spans are equal.
bool constant_time_equal(Bytes a, Bytes b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// An empty span succeeds without asking the generator. After false, the contents of `out` must not
// be used.
bool random_bytes(std::span<std::uint8_t> out) {
  return out.empty() || RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

void secure_zero(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace tessmark::lan_sync
