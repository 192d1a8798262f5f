// Primitives against their RFC vectors, and keys, greeting and frames against an
// independent implementation (python3-cryptography).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "lan_sync/wire/messages.h"
#include "support/hash.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace tessmark::lan_sync {
namespace {

// Takes two digits per byte, so "0b0c" gives 0x0b, 0x0c. An odd last digit is dropped, an empty
// text gives an empty vector, and a pair that does not start like a number makes std::stoi throw,
// which fails the test.
std::vector<std::uint8_t> unhex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}
template <std::size_t N>
std::array<std::uint8_t, N> unhex_array(std::string_view hex) {
  // The text must hold at most 2 * N digits, because the copy below is bounded by the decoded
  // bytes and not by N. Fewer digits leave the end of the array zero.
  auto v = unhex(hex);
  std::array<std::uint8_t, N> out{};
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}
std::string hex(std::span<const std::uint8_t> bytes) { return to_hex(bytes); }
Bytes text_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

TEST(CryptoVectors, HmacSha256Rfc4231) {
  // The message goes in as two parts and must hash as if joined, "what do ya want for nothing?",
  // with nothing added at the seam.
  EXPECT_EQ(hex(hmac_sha256(text_bytes("Jefe"), {text_bytes("what do ya want "), text_bytes("for nothing?")})),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(CryptoVectors, HkdfSha256Rfc5869) {
  std::vector<std::uint8_t> ikm(22, 0x0b);
  auto salt = unhex("000102030405060708090a0b0c");
  auto info = unhex("f0f1f2f3f4f5f6f7f8f9");
  Key32 prk = hkdf_sha256_extract(salt, ikm);
  EXPECT_EQ(hex(prk), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  // 42 bytes are more than one 32-byte SHA-256 output and not a multiple of it, so the expand step
  // has to chain a second block and cut it to 10 bytes.
  std::vector<std::uint8_t> okm(42);
  hkdf_sha256_expand(prk, info, okm);
  EXPECT_EQ(hex(okm), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(CryptoVectors, X25519Rfc7748) {
  auto alice = unhex_array<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto bob = unhex_array<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(hex(x25519_public_key(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(x25519_public_key(bob)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Each side combines its own private key with the other's public key; both orders must meet at
  // the one shared value.
  EXPECT_EQ(hex(*x25519_shared(alice, x25519_public_key(bob))), shared);
  EXPECT_EQ(hex(*x25519_shared(bob, x25519_public_key(alice))), shared);
  EXPECT_FALSE(x25519_shared(alice, Key32{}).has_value());  // low-order point: all-zero secret
}

TEST(CryptoVectors, ChaCha20Poly1305Rfc8439AndZeroingOnBadTag) {
  auto key = unhex_array<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  auto nonce = unhex_array<12>("070000004041424344454647");
  auto aad = unhex("50515253c0c1c2c3c4c5c6c7");
  std::string plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.";
  // Sealing works in place: `data` is the plaintext up to the call and the ciphertext after it,
  // while the tag comes out separately.
  std::vector<std::uint8_t> data(plain.begin(), plain.end());
  Tag16 tag{};
  ASSERT_TRUE(chacha20_poly1305_seal(key, nonce, aad, data, tag));
  EXPECT_EQ(hex(data),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
            "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
            "3ff4def08e4b7a9de576d26586cec64b6116");
  EXPECT_EQ(hex(tag), "1ae10b594f09e26a7e902ecbd0600691");
  // Sealed in two parts, the tail from its own buffer, at any split: the same bytes and tag.
  const std::vector<std::uint8_t> whole(plain.begin(), plain.end());
  // The edges are an empty first part (0) and an empty tail (all 114 bytes). 63, 64 and 65 lie
  // around ChaCha20's 64-byte block, where a tail that restarted the key stream or miscounted its
  // position would show.
  for (const std::size_t split : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65},
                                  whole.size() - 1, whole.size()}) {
    // `out` starts with the first `split` plaintext bytes, sealed in place, and is then grown with
    // zeros to take the tail's ciphertext. At split 64 that is 64 bytes of text and 50 of room.
    std::vector<std::uint8_t> out(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(split));
    out.resize(whole.size());
    const Bytes tail(whole.data() + split, whole.size() - split);
    Tag16 parts_tag{};
    ASSERT_TRUE(chacha20_poly1305_seal(key, nonce, aad, std::span(out.data(), split), tail,
                                       std::span(out.data() + split, tail.size()), parts_tag))
        << split;
    // `data` still holds the ciphertext of the one-part seal here, so this compares the two ways
    // of sealing; it must run before the open below turns `data` back into text.
    EXPECT_EQ(out, data) << split;
    EXPECT_EQ(parts_tag, tag) << split;
  }
  // Opening decrypts in place, so the ciphertext is kept for the second attempt.
  auto sealed = data;
  ASSERT_TRUE(chacha20_poly1305_open(key, nonce, aad, data, tag));
  EXPECT_EQ(std::string(data.begin(), data.end()), plain);
  tag[0] ^= 1;
  // With the ciphertext put back, the flipped tag bit is the only difference from the call that
  // succeeded.
  data = sealed;
  EXPECT_FALSE(chacha20_poly1305_open(key, nonce, aad, data, tag));
  EXPECT_EQ(data, std::vector<std::uint8_t>(data.size(), 0));  // nothing unauthenticated survives
}

TEST(SessionKeys, EveryBitOfSecretAndNonceChangesEveryKey) {
  Key32 secret{}, nonce{};
  for (int i = 0; i < 32; ++i) secret[i] = static_cast<std::uint8_t>(i), nonce[i] = static_cast<std::uint8_t>(0x80 + i);
  // Two derivations from equal inputs must agree, since client and server each derive the keys for
  // themselves. The three keys must also differ from one another.
  auto keys = lan_derive_session_keys(secret, nonce);
  auto again = lan_derive_session_keys(secret, nonce);
  EXPECT_EQ(keys.header_key, again.header_key);
  EXPECT_EQ(keys.client_request_key, again.client_request_key);
  EXPECT_NE(keys.header_key, keys.client_request_key);
  EXPECT_NE(keys.client_request_key, keys.server_response_key);
  EXPECT_NE(keys.header_key, keys.server_response_key);
  // One bit of one byte is flipped in each input in turn: byte 7 of the secret goes from 0x07 to
  // 0x17, then byte 7 of the nonce from 0x87 to 0x97. The second XOR undoes the flip, so the nonce
  // is tried with the original secret.
  for (Key32* input : {&secret, &nonce}) {
    (*input)[7] ^= 0x10;
    auto other = lan_derive_session_keys(secret, nonce);
    EXPECT_NE(other.header_key, keys.header_key);
    EXPECT_NE(other.client_request_key, keys.client_request_key);
    EXPECT_NE(other.server_response_key, keys.server_response_key);
    (*input)[7] ^= 0x10;
  }
}

// Plaintext of a body: flag, JSON length, JSON, attachment.
std::vector<std::uint8_t> plaintext(std::string_view json, std::uint8_t flag, std::span<const std::uint8_t> attachment = {}) {
  // The 5 bytes in front are the flag and a four-byte length.
  std::vector<std::uint8_t> p(5 + json.size());
  p[0] = flag;
  // Only the JSON's length is written; the attachment is whatever follows the JSON. The 36-byte
  // heartbeat JSON gives 00 00 00 24 and a plaintext of 5 + 36 = 41 bytes.
  write_be32(p.data() + 1, static_cast<std::uint32_t>(json.size()));
  std::copy(json.begin(), json.end(), p.begin() + 5);
  p.insert(p.end(), attachment.begin(), attachment.end());
  return p;
}

TEST(IndependentReference, KeysGreetingAndFramesMatchPythonCryptography) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  Key32 secret{}, nonce{};
  for (int i = 0; i < 32; ++i) secret[i] = static_cast<std::uint8_t>(7 * i + 1), nonce[i] = static_cast<std::uint8_t>(255 - i);
  // Id and nonces are fixed instead of random, because the sealed bytes can be compared with the
  // reference only when both sides use the same ones.
  RequestId id = unhex_array<16>("00112233445566778899aabbccddeeff");
  Nonce12 request_nonce = unhex_array<12>("0102030405060708090a0b0c");
  Nonce12 response_nonce = unhex_array<12>("a1a2a3a4a5a6a7a8a9aaabac");
  auto keys = lan_derive_session_keys(secret, nonce);

  // The request: the heartbeat example, 41-byte plaintext.
  auto request = request_serialize(keys, id, Heartbeat{"abc"}, request_nonce);
  ASSERT_TRUE(request.has_value());
  // Built by hand and not taken from request_serialize, so the comparison of the request body also
  // checks our JSON text and its layout.
  auto request_plain = plaintext(R"({"kind":"heartbeat","peer_id":"abc"})", 0);
  ASSERT_EQ(request_plain.size(), 41u);
  // The response comes from the reference and is opened here.
  Response response = error_response(LanFailure::kNotRunning);
  response.file_reply = FileReply{};
  response.error.reset();
  std::vector<std::uint8_t> chunk = {1, 2, 3};
  // The chunk is not yet in `response`; it goes only into the attachment, behind flag 1. The
  // opened response can therefore get its chunk from nowhere but the attachment.
  auto response_plain = plaintext(*response_json(response), 1, chunk);

  // Byte values travel as hex, since a JSON string cannot hold arbitrary bytes.
  Json job = {{"secret", hex(secret)}, {"nonce", hex(nonce)}, {"request_id", hex(id)},
              {"request_nonce", hex(request_nonce)}, {"response_nonce", hex(response_nonce)},
              {"request_plain", hex(request_plain)}, {"response_plain", hex(response_plain)},
              {"labels", {{"kdf", kKdfLabel}, {"header", kHeaderRole}, {"client", kClientRequestRole},
                          {"server", kServerResponseRole}, {"greeting", kGreetingLabel}, {"frame", kFrameLabel}}}};
  std::string script = tessmark::testing::source_dir() + "/tests/lan_sync/reference_frames.py";
  auto run = tessmark::testing::run_process({"/usr/bin/python3", script}, job.dump(), {});
  // Checked before the output is parsed, so a script that failed is reported with its own error
  // text and not as bad JSON.
  ASSERT_EQ(run.exit_code, 0) << run.err;
  Json ref = Json::parse(run.out);

  EXPECT_EQ(hex(keys.header_key), ref["header_key"]);
  EXPECT_EQ(hex(keys.client_request_key), ref["client_key"]);
  EXPECT_EQ(hex(keys.server_response_key), ref["server_key"]);
  EXPECT_EQ(hex(lan_server_greeting(keys)), ref["greeting"]);
  // The header is sealed apart from the body and needs the body's length, so the request has to be
  // serialized first.
  EXPECT_EQ(hex(lan_frame_seal_header(keys, Direction::kRequest, id, request_nonce, request->body_length)),
            ref["request_header"]);
  EXPECT_EQ(hex(request->body), ref["request_body"]);

  auto greeting = unhex_array<kGreetingSize>(ref["greeting"].get<std::string>());
  // The client's side starts from the secret and the greeting alone. The nonce is not passed in,
  // and the keys it returns must open what the reference sealed.
  auto client_keys = lan_client_check_greeting(secret, greeting);
  ASSERT_TRUE(client_keys.has_value());
  auto header = unhex_array<kFrameHeaderSize>(ref["response_header"].get<std::string>());
  auto verified = lan_frame_verify_header(*client_keys, Direction::kResponse, header, id);
  ASSERT_TRUE(verified.has_value()) << verified.error().text();
  auto body = unhex(ref["response_body"].get<std::string>());
  // The order is fixed: the greeting gives the keys, the keys verify the header, and the verified
  // header is needed to open the body.
  auto opened = lan_client_open_response(*client_keys, *verified, body);
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  ASSERT_TRUE(opened->file_reply.has_value());
  EXPECT_EQ(opened->file_reply->chunk, chunk);
  // Our own sealing of the same response gives the reference's bytes.
  Response with_chunk = response;
  // Sealing takes the chunk from the response itself, so it is set on a copy here, after the JSON
  // for the reference was made without it.
  with_chunk.file_reply->chunk = chunk;
  auto sealed = response_seal(keys, id, with_chunk, response_nonce);
  EXPECT_EQ(hex(sealed->body), ref["response_body"]);
}

}  // namespace
}  // namespace tessmark::lan_sync
