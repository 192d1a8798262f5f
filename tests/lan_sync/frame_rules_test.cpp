// Greeting, header and body rules of the sealed frames, without sockets.
#include <gtest/gtest.h>

#include <cstring>
#include <netinet/in.h>
#include <arpa/inet.h>

#include "lan_sync/net/connection.h"
#include "lan_sync/wire/messages.h"
#include "samples.h"

namespace tessmark::lan_sync {
namespace {

// Fixed secret, greeting nonce and request id from which a test derives its session keys, so
// sealing and opening meet on the same keys without a socket. The nonce is not kept: a test that
// wants the keys of another connection derives them from `secret` and a nonce of its own.
struct Channel {
  Key32 secret{};
  LanSessionKeys keys;
  RequestId id{};
  Channel() {
    secret.fill(0x42);
    Key32 nonce{};
    nonce.fill(0x17);
    keys = lan_derive_session_keys(secret, nonce);
    id.fill(0x99);
  }
};

// Seals any plaintext (also ones the writers refuse to make).
std::pair<VerifiedHeader, std::vector<std::uint8_t>> seal_raw(const LanSessionKeys& keys, Direction dir,
                                                              const RequestId& id, std::vector<std::uint8_t> plain) {
  // Built by hand as if the header had already been verified, so a test reaches the body rules
  // directly. The fixed nonce makes the sealed bytes repeatable.
  VerifiedHeader h;
  h.request_id = id;
  h.nonce.fill(3);
  // The length counts the 16-byte tag and has to be set before the next line, because it is part
  // of the authenticated input: a reader that recomputes that input from another length gets a tag
  // failure instead of the body rule under test.
  h.body_length = plain.size() + 16;
  auto aad = lan_frame_auth_input(keys, dir, id, h.nonce, h.body_length);
  Tag16 tag{};
  // Requests and responses are sealed under different keys, so `dir` has to match the reader that
  // will open the body.
  const Key32& key = dir == Direction::kRequest ? keys.client_request_key : keys.server_response_key;
  EXPECT_TRUE(chacha20_poly1305_seal(key, h.nonce, aad, plain, tag));
  // The plaintext was encrypted in place; with the tag behind it the buffer is the body as it
  // travels, 16 bytes longer than what came in.
  plain.insert(plain.end(), tag.begin(), tag.end());
  return {h, plain};
}

// Lays out a body's plaintext: one flag byte, the JSON length as four big-endian bytes, the JSON,
// then `attachment` filler bytes. A 34-byte JSON without attachment gives 5 + 34 = 39 bytes,
// sealed 55. `length` replaces the true JSON length, to make a body whose prefix disagrees with
// its content.
std::vector<std::uint8_t> body_plain(std::string_view json, std::uint8_t flag, std::size_t attachment = 0,
                                     std::optional<std::uint32_t> length = std::nullopt) {
  std::vector<std::uint8_t> p(5);
  p[0] = flag;
  write_be32(p.data() + 1, length.value_or(static_cast<std::uint32_t>(json.size())));
  p.insert(p.end(), json.begin(), json.end());
  p.resize(p.size() + attachment, 0xAB);
  return p;
}

// Seals the plaintext as a request and reads it as the server would; an empty result means it was
// accepted, otherwise it is the error code. The tag is valid here, so a refusal comes from the
// plaintext rules.
std::string server_read(const Channel& c, std::vector<std::uint8_t> plain) {
  auto [header, body] = seal_raw(c.keys, Direction::kRequest, c.id, std::move(plain));
  auto r = lan_server_read_request(c.keys, header, body);
  return r ? "" : r.error().text();
}

// Bytes 0 to 11 answer with a protocol mismatch, bytes 12 to 75 with an authentication failure.
// The flips sit at the edges of these ranges and of the two 32-byte halves of the second, so a
// field boundary that moves by one byte shows up as the wrong code.
TEST(Greeting, MagicVersionAndTag) {
  Channel c;
  Greeting g = lan_server_greeting(c.keys);
  ASSERT_TRUE(lan_client_check_greeting(c.secret, g).has_value());
  struct Case { std::size_t byte; std::uint8_t mask; std::string code; };
  const Case cases[] = {{0, 0x01, "SYNC_PROTOCOL_MISMATCH"}, {11, 0x01, "SYNC_PROTOCOL_MISMATCH"},  // 15 -> 14
                        {12, 0x01, "SYNC_AUTH_FAILED"},      {43, 0x80, "SYNC_AUTH_FAILED"},
                        {44, 0x01, "SYNC_AUTH_FAILED"},      {75, 0x80, "SYNC_AUTH_FAILED"}};
  for (const Case& k : cases) {
    Greeting bad = g;
    bad[k.byte] ^= k.mask;
    auto r = lan_client_check_greeting(c.secret, bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), k.code) << "byte " << k.byte;
  }
  // The greeting itself is intact here, so magic and version pass and the tag is what fails: a
  // peer with another secret is told apart from one with another protocol.
  Key32 other = c.secret;
  other[0] ^= 1;
  EXPECT_EQ(lan_client_check_greeting(other, g).error().text(), "SYNC_AUTH_FAILED");
}

// The order shows in the cases with two faults: too long with a broken tag reports the length, a
// broken tag with a foreign id reports the tag. A foreign id is therefore reported as a mismatch
// once the header has proved authentic.
TEST(FrameHeader, ChecksLengthThenTagThenId) {
  Channel c;
  Nonce12 nonce{};
  auto verify = [&](std::uint64_t len, Direction seal_dir, Direction check_dir, bool break_tag, bool other_id) {
    auto h = lan_frame_seal_header(c.keys, seal_dir, c.id, nonce, len);
    if (break_tag) h[50] ^= 1;
    RequestId expected = c.id;
    if (other_id) expected[0] ^= 1;
    auto r = lan_frame_verify_header(c.keys, check_dir, h, expected);
    return r ? std::string("ok") : r.error().text();
  };
  const auto req = Direction::kRequest, resp = Direction::kResponse;
  // The length includes the 16-byte tag, so 15 cannot hold even an empty plaintext and gets the
  // same code as a body that is too long. 16 passes the header; the empty plaintext inside is
  // refused later, by the body rules.
  EXPECT_EQ(verify(15, req, req, false, false), "SYNC_MESSAGE_TOO_LARGE");
  EXPECT_EQ(verify(16, req, req, false, false), "ok");
  EXPECT_EQ(verify(75'497'404, req, req, false, false), "ok");
  EXPECT_EQ(verify(75'497'405, req, req, false, false), "SYNC_MESSAGE_TOO_LARGE");
  EXPECT_EQ(verify(75'497'405, req, req, true, false), "SYNC_MESSAGE_TOO_LARGE");
  EXPECT_EQ(verify(100, req, req, true, true), "SYNC_AUTH_FAILED");
  EXPECT_EQ(verify(100, req, req, false, true), "SYNC_REQUEST_MISMATCH");
  EXPECT_EQ(verify(100, resp, req, false, false), "SYNC_AUTH_FAILED");  // wrong direction
  // A header of another connection (other greeting nonce) does not verify.
  Key32 nonce2{};
  auto other = lan_derive_session_keys(c.secret, nonce2);
  auto h = lan_frame_seal_header(other, req, c.id, nonce, 100);
  // No expected id is given and a length of 100 is in range, which leaves the tag as the reason
  // for the refusal.
  EXPECT_EQ(lan_frame_verify_header(c.keys, req, h, std::nullopt).error().text(), "SYNC_AUTH_FAILED");
}

// The length prefix must end inside the plaintext, the flag must be 0 or 1, and it must agree both
// with the bytes after the JSON and with the kind of request. A heartbeat may not carry an
// attachment; a file_write must set the flag even when its attachment has zero bytes.
TEST(SealedBody, PlaintextRules) {
  Channel c;
  const std::string hb = R"({"kind":"heartbeat","peer_id":"p"})";
  const std::string fw = R"({"kind":"file_write","peer_id":"p","sha256":"h","offset":0,"transfer_key":null})";
  struct Case { const char* what; std::vector<std::uint8_t> plain; std::string code; };
  const Case cases[] = {
      {"empty plaintext (16-byte body)", {}, "SYNC_INVALID_MESSAGE"},
      {"four bytes", {0, 0, 0, 0}, "SYNC_INVALID_MESSAGE"},
      {"heartbeat", body_plain(hb, 0), ""},
      {"trailing white space", body_plain(hb + " \t\r\n", 0), ""},
      {"trailing byte in JSON", body_plain(hb + "x", 0), "SYNC_INVALID_MESSAGE"},
      {"flag 2", body_plain(hb, 2), "SYNC_INVALID_MESSAGE"},
      {"length past the end", body_plain(hb, 0, 0, 1000), "SYNC_INVALID_MESSAGE"},
      {"flag 0 with a byte after", body_plain(hb, 0, 1), "SYNC_INVALID_MESSAGE"},
      {"heartbeat with flag 1", body_plain(hb, 1), "SYNC_INVALID_MESSAGE"},
      {"file_write with flag 0", body_plain(fw, 0), "SYNC_INVALID_MESSAGE"},
      {"file_write empty attachment", body_plain(fw, 1), ""},
      {"file_write 512 KiB", body_plain(fw, 1, kMaxAttachment), ""},
      {"file_write 512 KiB + 1", body_plain(fw, 1, kMaxAttachment + 1), "SYNC_INVALID_MESSAGE"},
  };
  // The JSON of `hb` is 34 bytes, so a prefix of 1000 points far past the end. The added "x" is
  // counted in the prefix and so fails as JSON, while "flag 0 with a byte after" leaves its byte
  // outside the JSON, where flag 0 allows none.
  for (const Case& k : cases) EXPECT_EQ(server_read(c, k.plain), k.code) << k.what;
}

TEST(SealedBody, NestingCountsFromTheRequestObject) {
  Channel c;
  // request(1) > change(2) > annotation(3) > value(4) > document from level 5.
  auto with_document = [](int levels) {
    return R"({"kind":"auto_file_ready","peer_id":"p","change":{"key":"k","recordKind":"ocr","created":false,)"
           R"("annotation":{"kind":"set","value":{"document":)" +
           std::string(levels, '[') + std::string(levels, ']') +
           R"(,"rendered":["h","d"],"sourceWidth":1,"sourceHeight":1,"outputWidth":1,"outputHeight":1}}}})";
  };
  // The four enclosing objects count too: 4 + 123 = 127 levels are read, 4 + 124 = 128 are
  // refused.
  EXPECT_EQ(server_read(c, body_plain(with_document(123), 0)), "");
  EXPECT_EQ(server_read(c, body_plain(with_document(124), 0)), "SYNC_INVALID_MESSAGE");
}

TEST(SealedBody, FailedTagZeroesThePlaintextAndNothingIsRead) {
  Channel c;
  auto frame = request_serialize(c.keys, c.id, Heartbeat{"secret-peer"});
  ASSERT_TRUE(frame.has_value());
  VerifiedHeader h{c.id, frame->nonce, frame->body_length};
  // The first flip hits the ciphertext, the last one the tag. Both must fail alike and leave zeros
  // where the plaintext would have been.
  for (std::size_t flip : {std::size_t{0}, frame->body.size() - 1}) {
    // A fresh copy for each flip, because opening works in place and overwrites the buffer it is
    // given.
    auto body = frame->body;
    body[flip] ^= 1;
    auto r = lan_server_read_request(c.keys, h, body);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "SYNC_AUTH_FAILED");
    EXPECT_EQ(std::vector<std::uint8_t>(body.begin(), body.end() - 16),
              std::vector<std::uint8_t>(body.size() - 16, 0));
  }
  // The header still states the full length, so the missing byte is reported as truncation and not
  // as a failed tag.
  auto short_body = frame->body;
  short_body.pop_back();
  EXPECT_EQ(lan_server_read_request(c.keys, h, short_body).error().text(), "SYNC_TRUNCATED_FRAME");
  auto body = frame->body;
  ASSERT_TRUE(lan_server_read_request(c.keys, h, body).has_value());
}

TEST(SealedBody, AttachmentLimitsOnWriting) {
  Channel c;
  FileWrite write{"p", "h", 0, std::nullopt, std::vector<std::uint8_t>(kMaxAttachment, 1)};
  auto ok = request_serialize(c.keys, c.id, write);
  ASSERT_TRUE(ok.has_value());
  VerifiedHeader h{c.id, ok->nonce, ok->body_length};
  auto read = lan_server_read_request(c.keys, h, ok->body);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(std::get<FileWrite>(*read).data.size(), kMaxAttachment);
  // One byte over the limit is refused before anything is sealed, with the writer's own code; a
  // reader that meets such a body answers SYNC_INVALID_MESSAGE instead.
  write.data.push_back(1);
  EXPECT_EQ(request_serialize(c.keys, c.id, write).error().text(), "SYNC_FILE_INVALID");

  // A response without an error is made by clearing the one it was built with, so the refusal
  // below is about the size of the chunk.
  Response r = error_response(LanError::parse("SYNC_X"));
  r.error.reset();
  r.file_reply = FileReply{};
  r.file_reply->chunk = std::vector<std::uint8_t>(kMaxAttachment + 1);
  EXPECT_EQ(response_seal(c.keys, c.id, r).error().text(), "SYNC_FILE_INVALID");
  // A reply present with zero bytes sets the flag; one without bytes does not.
  r.file_reply->chunk = std::vector<std::uint8_t>{};
  auto sealed = response_seal(c.keys, c.id, r);
  VerifiedHeader rh{c.id, sealed->nonce, sealed->body_length};
  auto opened = lan_open_body(c.keys, Direction::kResponse, rh, sealed->body);
  EXPECT_TRUE(opened->has_attachment);
  r.file_reply->chunk.reset();
  sealed = response_seal(c.keys, c.id, r);
  // The header has to describe this second seal; the nonce and length in `rh` so far belong to the
  // first one.
  rh = VerifiedHeader{c.id, sealed->nonce, sealed->body_length};
  EXPECT_FALSE(lan_open_body(c.keys, Direction::kResponse, rh, sealed->body)->has_attachment);
}

TEST(SealedBody, ResponseAttachmentNeedsAFileReplyAndNoError) {
  Channel c;
  // The body opened in a span and the body handed over (its chunk kept in it) agree.
  const auto open_both = [&](const VerifiedHeader& h, const std::vector<std::uint8_t>& body) {
    // Opening through a span decrypts in place, so it gets a copy and `body` stays sealed for the
    // second way.
    std::vector<std::uint8_t> copy = body;
    auto in_span = lan_client_open_response(c.keys, h, copy);
    auto taken = lan_client_open_response(c.keys, h, FrameBytes(body.begin(), body.end()));
    EXPECT_EQ(in_span.has_value(), taken.has_value());
    if (in_span && taken) {
      EXPECT_EQ(in_span->file_reply, taken->file_reply);
    } else if (!in_span && !taken) {
      EXPECT_EQ(in_span.error().text(), taken.error().text());
    }
    return in_span;
  };
  Response r = error_response(LanError::parse("SYNC_X"));
  auto json = *response_json(r);  // carries an error, no file reply
  // The JSON says nothing of an attachment, yet the flag is set and three bytes follow; `seal_raw`
  // gives this a valid tag so that the reader's own rule has to refuse it.
  auto [h, body] = seal_raw(c.keys, Direction::kResponse, c.id, body_plain(json, 1, 3));
  EXPECT_EQ(open_both(h, body).error().text(), "SYNC_INVALID_MESSAGE");
  r.error.reset();
  json = *response_json(r);  // no error, still no file reply
  auto [h2, body2] = seal_raw(c.keys, Direction::kResponse, c.id, body_plain(json, 1, 3));
  EXPECT_EQ(open_both(h2, body2).error().text(), "SYNC_INVALID_MESSAGE");
  // With a file reply and no error the same three bytes are accepted. The JSON was made while the
  // chunk was unset, so the chunk found below comes from the attachment alone.
  r.file_reply = FileReply{};
  json = *response_json(r);
  auto [h3, body3] = seal_raw(c.keys, Direction::kResponse, c.id, body_plain(json, 1, 3));
  auto ok = open_both(h3, body3);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->file_reply->chunk, std::vector<std::uint8_t>(3, 0xAB));
}

TEST(SealedBody, AChunkKeptInItsBodyIsTheAttachmentWhereverTheJsonEnds) {
  Channel c;
  struct Case { std::size_t receipts, chunk; bool in_place; };
  // A body much larger than its chunk is not kept for it: the chunk is copied out.
  const Case cases[] = {{0, 0, true}, {0, 1, true}, {1, 3, true}, {40, 4097, true}, {3, kMaxAttachment, true},
                        {3000, 5, false}};
  // The number of receipts changes the length of the JSON and with it where the chunk starts in
  // the body. An empty chunk must still be present and point just before the tag.
  for (const Case& k : cases) {
    Response r = error_response(LanError::parse("SYNC_X"));
    r.error.reset();
    r.file_reply = FileReply{};
    for (std::size_t i = 0; i < k.receipts; ++i) r.file_reply->receipts.push_back({"peer-" + std::to_string(i), i, false, {}});
    std::vector<std::uint8_t> bytes(k.chunk);
    // Neighbouring bytes differ, so a chunk that starts one byte off does not compare equal: with
    // one receipt and three bytes the pattern is 1, 8, 15.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + k.receipts);
    r.file_reply->chunk = bytes;
    auto sealed = response_seal(c.keys, c.id, r);
    ASSERT_TRUE(sealed.has_value());
    const VerifiedHeader h{c.id, sealed->nonce, sealed->body_length};
    // Address and size are noted before the body is moved into the reader. A 3-byte chunk kept in
    // place then starts at `body_start + body_size - 19`: 16 bytes of tag and its own 3 back from
    // the end.
    const std::uint8_t* body_start = sealed->body.data();
    const std::size_t body_size = sealed->body.size();
    auto opened = lan_client_open_response(c.keys, h, std::move(sealed->body));
    ASSERT_TRUE(opened.has_value()) << k.receipts << "/" << k.chunk;
    ASSERT_TRUE(opened->file_reply->chunk);
    const FileChunk& chunk = *opened->file_reply->chunk;
    EXPECT_EQ(chunk, bytes) << k.receipts << "/" << k.chunk;
    EXPECT_EQ(chunk.size(), k.chunk);
    // Opened where it arrived: the bytes before the tag at the body's end.
    EXPECT_EQ(chunk.data() == body_start + body_size - 16 - k.chunk, k.in_place) << k.receipts << "/" << k.chunk;
    EXPECT_EQ(opened->file_reply->receipts.size(), k.receipts);
  }
}

// A range is an offset and a length into the buffer: 4 + 6 ends exactly at 10 and is kept, 4 + 7
// gives an empty chunk instead of a shortened one. 2 + SIZE_MAX wraps round to 1, so a check that
// adds the two would let it through.
TEST(SealedBody, AChunkRangeOutsideItsBufferHoldsNothing) {
  FrameBytes held(10);
  EXPECT_EQ(FileChunk(held, 4, 6).size(), 6u);
  EXPECT_EQ(FileChunk(held, 4, 7).size(), 0u);
  EXPECT_EQ(FileChunk(held, 11, 0).size(), 0u);
  EXPECT_EQ(FileChunk(held, 2, SIZE_MAX).size(), 0u);
}

TEST(LocalAddressRule, PrivateLinkLocalAndLoopbackOnly) {
  struct Case { const char* host; std::uint16_t port; bool ok; };
  const Case cases[] = {
      {"192.168.1.5", 1, true},  {"172.31.0.1", 80, true},   {"169.254.3.3", 9, true},   {"10.0.0.5", 1, true},
      {"127.0.0.1", 1, true},    {"fe80::1", 80, true},      {"::1", 80, true},          {"fd12:3456::1", 80, true},
      {"172.32.0.1", 80, false}, {"8.8.8.8", 53, false},     {"224.0.0.1", 80, false},   {"255.255.255.255", 80, false},
      {"0.0.0.0", 80, false},    {"::", 80, false},          {"::ffff:192.168.1.5", 80, false},
      {"100.64.0.1", 80, false}, {"ff02::fb", 5353, false},  {"2001:db8::1", 80, false}, {"192.168.1.20", 0, false},
  };
  for (const Case& k : cases) {
    // Large enough for both families, and zeroed so that fields the cases do not set, such as the
    // IPv6 scope, hold no stray values.
    sockaddr_storage s{};
    // A colon occurs in the IPv6 texts and not in the dotted IPv4 ones, so it picks the family.
    if (std::strchr(k.host, ':')) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&s);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(k.port);
      // inet_pton returns 1 only for text it could parse; stopping here keeps a mistyped case from
      // being judged as the zero address.
      ASSERT_EQ(inet_pton(AF_INET6, k.host, &a->sin6_addr), 1);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&s);
      a->sin_family = AF_INET;
      a->sin_port = htons(k.port);
      ASSERT_EQ(inet_pton(AF_INET, k.host, &a->sin_addr), 1);
    }
    EXPECT_EQ(lan_address_is_local(reinterpret_cast<sockaddr*>(&s)).has_value(), k.ok) << k.host << ":" << k.port;
  }
}

}  // namespace
}  // namespace tessmark::lan_sync
