// Pairing: link parsing, the code and the hello, message reading, the invitation table's
// phases on an injected clock, and both sessions over loopback with seams for the join
// and the admission.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "lan_sync/pairing/pairing.h"
#include "testing/printable.h"
#include "testing/temp_dir.h"

namespace tessmark::lan_sync {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// The character 'q' is 42, or 101010 in binary, so 42 of them give 252 bits of the pattern. The
// closing 'o' is 40, or 101000: the last four bits of the secret, then two spare bits that must be
// zero.
const std::string kSecret43 = "qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqo";  // 32 bytes of 0xaa

TEST(InvitationLink, ParsingRules) {
  struct Case { std::string text; std::string error; };
  // An empty error means the link must parse. Surrounding white space is dropped, but the scheme
  // is case-sensitive and the host must be a literal address without a zone. A well-formed link
  // with a public address or port 0 gets the separate not-local error. The secret ending in 'p' is
  // refused because 'p' is 41, or 101001, which sets a spare bit.
  const Case cases[] = {
      {"tessmark-sync://192.168.1.2:4000/" + kSecret43, ""},
      {"  tessmark-sync://192.168.1.2:4000/" + kSecret43 + "\r\n", ""},
      {"tessmark-sync://192.168.1.2:04000/" + kSecret43, ""},  // leading zeros in the port
      {"tessmark-sync://[fd00::1]:4000/" + kSecret43, ""},
      {"tessmark-sync://[fe80::1%eth0]:4000/" + kSecret43, "SYNC_INVALID_INVITATION"},
      {"TESSMARK-SYNC://192.168.1.2:4000/" + kSecret43, "SYNC_INVALID_INVITATION"},
      {"tessmark-sync://desk.local:4000/" + kSecret43, "SYNC_INVALID_INVITATION"},
      {"tessmark-sync://192.168.1.2:65536/" + kSecret43, "SYNC_INVALID_INVITATION"},
      {"tessmark-sync://192.168.1.2:4000" + kSecret43, "SYNC_INVALID_INVITATION"},
      {"tessmark-sync://203.0.113.7:4000/" + kSecret43, "SYNC_ADDRESS_NOT_LOCAL"},
      {"tessmark-sync://192.168.1.2:0/" + kSecret43, "SYNC_ADDRESS_NOT_LOCAL"},
      {"tessmark-sync://192.168.1.2:4000/" + kSecret43 + "q", "SYNC_INVALID_INVITATION"},
      {"tessmark-sync://192.168.1.2:4000/" + kSecret43.substr(0, 42) + "=", "SYNC_INVALID_INVITATION"},
      {"tessmark-sync://192.168.1.2:4000/" + kSecret43.substr(0, 42) + "p", "SYNC_INVALID_INVITATION"},
      {"tessmark-sync://" + std::string(241, '1'), "SYNC_INVALID_INVITATION"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_invitation_link(c.text);
    EXPECT_EQ(parsed ? "" : parsed.error().text(), c.error) << c.text;
  }
  // Parsing and formatting have to undo each other: the secret comes out as 32 raw bytes and goes
  // back into the same 43 characters.
  auto link = *parse_invitation_link("tessmark-sync://10.0.0.1:7000/" + kSecret43);
  Key32 expected{};
  expected.fill(0xaa);
  EXPECT_EQ(link.secret, expected);
  const std::string formatted = format_invitation_link(reinterpret_cast<sockaddr*>(&link.address), link.secret);
  EXPECT_EQ(formatted, "tessmark-sync://10.0.0.1:7000/" + kSecret43);
  // Another address of the same group keeps its room identity.
  EXPECT_EQ(*room_identity(formatted), *room_identity("tessmark-sync://[fd00::2]:1/" + kSecret43));
  EXPECT_EQ(room_identity(formatted)->size(), 64u);
}

// What a failing LAN test prints: the address of a link, never its secret or a pairing code.
TEST(InvitationLink, PrintedAnswersCarryNoSecret) {
  const std::string link = "tessmark-sync://[fd00::2]:4100/" + kSecret43;
  // Both links in one text must be masked, with their addresses kept, so that a failure message
  // still tells where a device was.
  EXPECT_EQ(testing::printable_text("joined " + link + ", then " + link + "\n"),
            "joined tessmark-sync://[fd00::2]:4100/<hidden>, then tessmark-sync://[fd00::2]:4100/<hidden>\n");
  // The secrets sit at different depths: at the top level, inside an array of objects, inside a
  // nested object and within a free sentence. The masking has to reach them all.
  const Json status{{"state", "hosting"},
                    {"invitation", link},
                    {"error", nullptr},
                    {"invitations", Json::array({{{"pairingCode", "042137"}, {"phase", "connecting"}}})},
                    {"room", {{"secret", std::string(64, 'a')}, {"link", nullptr}}},
                    {"warnings", Json::array({"see " + link})}};
  const std::string shown = testing::printable(status);
  // The failure message gives lengths instead of the texts, so that even a failing run of this
  // check does not print the secret.
  for (const std::string& secret : {kSecret43, std::string("042137"), std::string(64, 'a')})
    EXPECT_EQ(shown.find(secret), std::string::npos) << secret.size() << " characters of a secret in " << shown.size();
  // Values under a secret's key are hidden whole, while a link inside a sentence loses just its
  // secret part. A null stays null, so a reader can still tell a missing value from a hidden one.
  EXPECT_EQ(testing::without_secrets(status),
            Json::parse(R"({"state":"hosting","invitation":"<hidden>","error":null,
                "invitations":[{"pairingCode":"<hidden>","phase":"connecting"}],
                "room":{"secret":"<hidden>","link":null},
                "warnings":["see tessmark-sync://[fd00::2]:4100/<hidden>"]})"));
}

TEST(PairingCode, SixDigitsWithLeadingZeros) {
  struct Case { std::array<std::uint8_t, 4> head; std::string code; };
  // The four bytes are read as a big-endian number, and its remainder by 1,000,000 is padded to
  // six digits. So 0x0001869f is 99999 and gives "099999", and 0xffffffff is 4294967295 and gives
  // "967295".
  const Case cases[] = {
      {{0, 0, 0, 0}, "000000"},
      {{0, 0, 0, 7}, "000007"},
      {{0, 1, 0x86, 0x9f}, "099999"},
      {{0xff, 0xff, 0xff, 0xff}, "967295"},
      {{0, 0x0f, 0x42, 0x40}, "000000"},  // 1,000,000
  };
  for (const auto& c : cases) EXPECT_EQ(pairing_code_of_digest(c.head), c.code);
}

PeerIdBytes id_bytes(std::uint8_t fill) {
  PeerIdBytes id{};
  id.fill(fill);
  return id;
}

TEST(PairingHello, MagicAndAddresseeAreChecked) {
  const Reveal reveal{};
  // The ids go in as inviting device, invited device, invitation. The check then takes the
  // receiver's own id and compares it with the second of them.
  const Hello good = pairing_build_hello(id_bytes(1), id_bytes(2), id_bytes(3), reveal);
  EXPECT_TRUE(pairing_check_hello(good, id_bytes(2)));
  EXPECT_EQ(pairing_check_hello(good, id_bytes(4)).error().text(), "SYNC_PROTOCOL_MISMATCH");  // after a reset
  // A hello whose inviting and invited ids are equal is refused, even though it is addressed to
  // the receiver.
  const Hello self = pairing_build_hello(id_bytes(2), id_bytes(2), id_bytes(3), reveal);
  EXPECT_EQ(pairing_check_hello(self, id_bytes(2)).error().text(), "SYNC_PROTOCOL_MISMATCH");
  // The first 8 bytes hold the magic. Changing a single bit in any of them must be enough for a
  // refusal, so no part of it may go uncompared.
  for (std::size_t i = 0; i < 8; ++i) {
    Hello bad = good;
    bad[i] ^= 0x01;
    EXPECT_EQ(pairing_check_hello(bad, id_bytes(2)).error().text(), "SYNC_PROTOCOL_MISMATCH") << i;
  }
  Hello old = good;
  std::memcpy(old.data(), "TMPAIR01", 8);
  EXPECT_EQ(pairing_check_hello(old, id_bytes(2)).error().text(), "SYNC_PROTOCOL_MISMATCH");
}

// Two connected Unix sockets take the place of a network link. The connections are assigned in the
// body because the descriptors exist only after socketpair has run, and both ends get the pairing
// frame limit, since the tests read from either one.
struct SocketPair {
  LanConnection a, b;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    a = LanConnection(fds[0], nullptr, 4s);
    b = LanConnection(fds[1], nullptr, 4s);
    a.frame_limit = b.frame_limit = kPairFrameLimit;
  }
};

TEST(PairingHandshake, BothSidesAgreeAndAChangedRevealIsRefused) {
  {
    SocketPair p;
    LanResult<HandshakeResult> invited;
    // Each side waits for messages of the other, so one of them needs its own thread. The result
    // is read after the join; reading it earlier would race with the handshake.
    std::thread t([&] { invited = pairing_handshake_invited(p.b, id_bytes(2)); });
    auto inviting = pairing_handshake_inviting(p.a, id_bytes(1), id_bytes(2), id_bytes(3));
    t.join();
    ASSERT_TRUE(inviting && invited);
    // The users compare this code by eye, so both ends must reach the same six digits. The keys
    // have to agree as well, or no later frame could be opened.
    EXPECT_EQ(inviting->code, invited->code);
    EXPECT_EQ(inviting->code.size(), 6u);
    EXPECT_EQ(invited->inviting_id, hex_encode(id_bytes(1)));
    EXPECT_EQ(invited->invitation_id, hex_encode(id_bytes(3)));
    EXPECT_EQ(inviting->keys.header_key, invited->keys.header_key);
  }
  {
    // The inviting side sends another reveal than it committed to.
    SocketPair p;
    LanResult<HandshakeResult> invited;
    std::thread t([&] { invited = pairing_handshake_invited(p.b, id_bytes(2)); });
    PairingKeyPair mine;
    ASSERT_TRUE(pairing_make_key_pair(mine));
    // The test plays the inviting side by hand to follow its order: the hello, bound to its own
    // reveal, goes first, then the other side's reveal is read, and its own reveal is sent last.
    const Hello hello = pairing_build_hello(id_bytes(1), id_bytes(2), id_bytes(3), mine.reveal);
    ASSERT_TRUE(lan_conn_write_all(p.a, hello));
    Reveal theirs{};
    ASSERT_TRUE(lan_conn_read_exact(p.a, theirs));
    Reveal changed = mine.reveal;
    // One flipped bit is enough to break the match with the hello. Without that check the inviting
    // side could choose its reveal after seeing the other one and so steer the six-digit code.
    changed[40] ^= 0x80;
    ASSERT_TRUE(lan_conn_write_all(p.a, changed));
    t.join();
    EXPECT_EQ(invited.error().text(), "SYNC_AUTH_FAILED");
  }
}

TEST(PairingMessages, ServerMessageReading) {
  struct Case { std::string text; bool ok; };
  // The rules differ from those for client messages. The array form is refused, and while a
  // waiting message tolerates an extra key, a failed one does not. A joined message must carry
  // peer_id spelled with an underscore. Key order is free, a repeated key is refused, and after
  // the object white space may follow but nothing else.
  const Case cases[] = {
      {R"({"kind":"waiting"})", true},
      {R"({"kind":"waiting","note":1})", true},
      {R"({"kind":"failed","code":"SYNC_X","more":1})", false},
      {R"({"code":"SYNC_PAIR_EXPIRED","kind":"failed"})", true},
      {R"({"kind":"joined","peerId":"0123456789abcdef0123456789abcdef"})", false},
      {R"({"kind":"joined","peer_id":"0123456789abcdef0123456789abcdef"})", true},
      {R"({"kind":"accepted","kind":"accepted"})", false},
      {R"({"kind":"joined"})", false},
      {R"({"kind":"later"})", false},
      {R"(["waiting"])", false},
      {R"({"kind":"declined"} )", true},
      {R"({"kind":"declined"} x)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(server_message_deserialize(c.text).has_value(), c.ok) << c.text;
  for (ServerMessage m : {ServerMessage{ServerMessageKind::kFailed, "SYNC_PAIR_EXPIRED", {}},
                          ServerMessage{ServerMessageKind::kJoined, {}, std::string(32, 'a')},
                          ServerMessage{ServerMessageKind::kAccepted, {}, {}}})
    EXPECT_EQ(*server_message_deserialize(*server_message_json(m)), m);
  // The exact wire text is pinned because the device at the other end may run a separate
  // implementation of the protocol.
  EXPECT_EQ(*server_message_json({ServerMessageKind::kJoined, {}, "p"}), R"({"kind":"joined","peer_id":"p"})");

  // Upper-case hex is accepted in a room id; the change to 'g' below is refused because it is no
  // hex digit.
  Offer offer{std::string(64, 'A'), "Desk", default_sync_scope(), {}};
  EXPECT_TRUE(validate_pairing_offer(offer));  // no members is valid
  offer.room_id.back() = 'g';
  EXPECT_EQ(validate_pairing_offer(offer).error().text(), "SYNC_PAIR_INVALID_OFFER");
  // The room id is still wrong at this point, so the device-name error also shows that the name is
  // checked first.
  offer.name = " ";
  EXPECT_EQ(validate_pairing_offer(offer).error().text(), "SYNC_INVALID_DEVICE_NAME");

  // A code from the other device is passed on when it has the expected form. One with lower-case
  // letters is replaced by a general failure, so that free text from the peer does not travel on
  // as a code.
  EXPECT_EQ(sanitize_remote_error_code("SYNC_PAIR_DEVICE_BUSY"), "SYNC_PAIR_DEVICE_BUSY");
  EXPECT_EQ(sanitize_remote_error_code("SYNC_bad"), "SYNC_PAIR_FAILED");
  // A stage's own code wins over the detail it wraps. For parsed text the code is the part before
  // the colon, kept even if this side does not know it, and text without a code becomes
  // SYNC_UNKNOWN_ERROR.
  EXPECT_EQ(lan_error_code_of(LanError(LanFailure::kJoinConnectFailed, "SYNC_TIMEOUT")), "SYNC_JOIN_CONNECT_FAILED");
  EXPECT_EQ(lan_error_code_of(LanError::parse("SYNC_FROM_A_NEWER_PEER: why")), "SYNC_FROM_A_NEWER_PEER");
  EXPECT_EQ(lan_error_code_of(LanError::described("no code here")), "SYNC_UNKNOWN_ERROR");
  // Only a failure of the link gets the stage's code in front, whatever its detail.
  struct StageCase {
    LanFailure stage;
    const char* failure;
    const char* result;
  };
  // SYNC_TIMEOUT is a link failure, so it becomes the detail behind the stage's code, while
  // SYNC_AUTH_FAILED keeps its own meaning and stays as it is. In the last case the code is not at
  // the front of the text, so it does not count as a link failure.
  const StageCase stages[] = {
      {LanFailure::kInviteHandshakeFailed, "SYNC_TIMEOUT", "SYNC_INVITE_HANDSHAKE_FAILED: SYNC_TIMEOUT"},
      {LanFailure::kInviteHandshakeFailed, "SYNC_AUTH_FAILED", "SYNC_AUTH_FAILED"},
      {LanFailure::kJoinConnectFailed, "SYNC_CONNECT_FAILED", "SYNC_JOIN_CONNECT_FAILED: SYNC_CONNECT_FAILED"},
      {LanFailure::kJoinConnectFailed, "SYNC_PEER_UNREACHABLE: Connection refused",
       "SYNC_JOIN_CONNECT_FAILED: SYNC_PEER_UNREACHABLE: Connection refused"},
      {LanFailure::kJoinConnectFailed, "no code: SYNC_TIMEOUT", "no code: SYNC_TIMEOUT"},
  };
  for (const StageCase& c : stages)
    EXPECT_EQ(lan_stage_error(c.stage, LanError::parse(c.failure)).text(), c.result) << c.failure;
}

TEST(PairingMessages, FramesThatAreRefused) {
  Key32 secret{}, nonce{};
  secret.fill(7);
  // Both ends use this one set of keys, so a refusal in the blocks below comes from the fault
  // built into the frame and not from a key mismatch.
  const LanSessionKeys keys = lan_derive_session_keys(secret, nonce);
  {
    // A sealed answer of 16,385 bytes: refused from its header, the body is never read.
    SocketPair p;
    // The header is validly sealed and announces one byte more than the limit, with no body behind
    // it. A reader that tried to fetch the body first would block, which the time check below
    // would notice.
    const FrameHeader header =
        lan_frame_seal_header(keys, Direction::kResponse, pairing_request_id(0), Nonce12{}, kPairFrameLimit + 1);
    ASSERT_TRUE(lan_conn_write_all(p.b, header));
    const auto start = SteadyClock::now();
    EXPECT_EQ(pairing_read_server_message(p.a, keys, pairing_request_id(0)).error().text(), "SYNC_MESSAGE_TOO_LARGE");
    EXPECT_LT(SteadyClock::now() - start, 2s);
  }
  {
    // The answer of an earlier exchange.
    SocketPair p;
    // The frame is sealed for exchange 0 and read as the answer to exchange 1. Keys and content
    // are right, so the request id alone must cause the refusal.
    ASSERT_TRUE(pairing_write_server_message(p.b, keys, pairing_request_id(0), {ServerMessageKind::kWaiting, {}, {}}));
    EXPECT_EQ(pairing_read_server_message(p.a, keys, pairing_request_id(1)).error().text(), "SYNC_REQUEST_MISMATCH");
  }
  {
    // Kind byte 1 (an attachment) with a valid message.
    SocketPair p;
    BoundedJsonWriter w(kUnboundedBudget);
    w.raw(R"({"kind":"waiting"})");
    const std::uint8_t extra[1] = {0};
    // The flag and the extra byte add an attachment to the body. It is sealed correctly and its
    // JSON is a valid message, so the reader has to refuse it for its kind.
    auto frame = *lan_seal_body(keys, Direction::kResponse, pairing_request_id(0), std::move(w), true, extra);
    ASSERT_TRUE(lan_conn_write_all(
        p.b, lan_frame_seal_header(keys, Direction::kResponse, pairing_request_id(0), frame.nonce, frame.body_length)));
    ASSERT_TRUE(lan_conn_write_all(p.b, frame.body));
    EXPECT_EQ(pairing_read_server_message(p.a, keys, pairing_request_id(0)).error().text(), "SYNC_INVALID_MESSAGE");
  }
  {
    // A flipped bit in the body fails its tag.
    SocketPair p;
    BoundedJsonWriter w(kUnboundedBudget);
    w.raw(R"({"kind":"cancel"})");
    auto frame = *lan_seal_body(keys, Direction::kRequest, pairing_request_id(0), std::move(w), false, {});
    // The bit is flipped after sealing, and the header is made from the untouched nonce and
    // length. The header therefore opens, and the failure has to come from the body's tag.
    frame.body[3] ^= 0x04;
    ASSERT_TRUE(lan_conn_write_all(
        p.b, lan_frame_seal_header(keys, Direction::kRequest, pairing_request_id(0), frame.nonce, frame.body_length)));
    ASSERT_TRUE(lan_conn_write_all(p.b, frame.body));
    EXPECT_EQ(pairing_read_client_message(p.a, keys, pairing_request_id(0)).error().text(), "SYNC_AUTH_FAILED");
  }
}

// ---------------------------------------------------------------- invitation table

struct TestClock {
  std::shared_ptr<std::atomic<std::int64_t>> offset_ms = std::make_shared<std::atomic<std::int64_t>>(0);
  std::function<InvitationClock::time_point()> fn() const {
    // The pointer is captured by value, which keeps the offset alive even if the clock object goes
    // away before the table that uses the function.
    return [o = offset_ms] { return InvitationClock::now() + std::chrono::milliseconds(o->load()); };
  }
  void advance(std::chrono::milliseconds d) const { *offset_ms += d.count(); }
};

// The offers for different counts are the same up to the added members, so going from 1 to 2
// changes exactly one thing. The ids end in a single digit, which limits the count to 10.
Offer offer_with(int members) {
  Offer offer{std::string(64, 'b'), "Host", default_sync_scope(), {}};
  for (int i = 0; i < members; ++i) offer.members.push_back({std::string(31, 'c') + char('0' + i), "M"});
  return offer;
}

TEST(InvitationTable, PhasesOnAnInjectedClock) {
  const std::string dev = std::string(32, 'd');
  {
    // 59.9 s is fresh, 60 s is expired.
    TestClock clock;
    LanInvitationTable table(clock.fn());
    ASSERT_TRUE(invitation_table_insert(table, "i1", dev, "D", "incoming", "pending"));
    // Real time keeps running under the offset, so stopping at 59.9 s leaves the next call 100 ms
    // before the limit.
    clock.advance(59'900ms);
    EXPECT_EQ(*invitation_table_update(table, "i1", offer_with(1), "012345"), "pending");
    clock.advance(100ms);
    EXPECT_EQ(*invitation_table_update(table, "i1", offer_with(1), "012345"), "expired");
    // After expiry a claim fails whatever phase it asks for, so a late answer cannot bring the
    // invitation back.
    EXPECT_EQ(invitation_claim(table, "i1", "pending", offer_with(1)).error().text(), "SYNC_PAIR_EXPIRED");
  }
  TestClock clock;
  LanInvitationTable table(clock.fn());
  ASSERT_TRUE(invitation_table_insert(table, "i1", dev, "D", "incoming", "pending"));
  // One device may hold one open invitation, and an invitation id may be used once. The two
  // refusals share an error code but test different keys: the first repeats the device, the second
  // the id.
  EXPECT_EQ(invitation_table_insert(table, "i2", dev, "D", "incoming", "pending").error().text(), "SYNC_PAIR_ALREADY_PENDING");
  EXPECT_EQ(invitation_table_insert(table, "i1", std::string(32, 'e'), "E", "incoming", "pending").error().text(),
            "SYNC_PAIR_ALREADY_PENDING");
  // The first offer sets the code, raises the revision to 1 and replaces the device name given at
  // insertion with the one in the offer.
  EXPECT_EQ(*invitation_table_update(table, "i1", offer_with(1), "000042"), "pending");
  // Index 0 means i1 only as long as it is the sole entry, so this helper must not be used once
  // the queue is filled below.
  auto entry = [&] { return (*lan_invitations_snapshot(table))[0]; };
  EXPECT_EQ(entry().revision, 1u);
  EXPECT_EQ(entry().pairing_code, "000042");
  EXPECT_EQ(entry().device_name, "Host");
  // A claim names the phase it expects. The entry is still pending, so claiming it as accepted
  // fails, and the failed claim leaves the phase alone.
  EXPECT_EQ(invitation_claim(table, "i1", "accepted", offer_with(1)).error().text(), "SYNC_PAIR_EXPIRED");
  EXPECT_EQ(entry().phase, "pending");
  // An answer has to name both the revision and the code the user saw. Otherwise an acceptance
  // could land on an offer that changed while the user was reading.
  EXPECT_EQ(invitation_answer(table, "i1", true, 0, "000042").error().text(), "SYNC_PAIR_OFFER_CHANGED");  // old revision
  EXPECT_EQ(invitation_answer(table, "i1", true, 1, "000043").error().text(), "SYNC_PAIR_OFFER_CHANGED");  // other code
  ASSERT_TRUE(invitation_answer(table, "i1", true, 1, "000042"));
  EXPECT_EQ(*invitation_table_update(table, "i1", offer_with(1), "000042"), "accepted");  // same offer
  EXPECT_EQ(entry().revision, 1u);
  // A changed offer takes back the acceptance: the phase returns to pending and the revision rises
  // to 2, so the user has to agree again. An identical offer, as in the lines before, changes
  // neither.
  EXPECT_EQ(*invitation_table_update(table, "i1", offer_with(2), "000042"), "pending");  // one more member
  EXPECT_EQ(entry().revision, 2u);
  ASSERT_TRUE(invitation_answer(table, "i1", true, 2, "000042"));
  // The claim is tied to the offer that was accepted. The earlier one with a single member no
  // longer matches, although the phase is right.
  EXPECT_EQ(invitation_claim(table, "i1", "accepted", offer_with(1)).error().text(), "SYNC_PAIR_EXPIRED");
  ASSERT_TRUE(invitation_claim(table, "i1", "accepted", offer_with(2)));
  invitation_set_phase(table, "i1", "connected", std::nullopt, "p");
  // Connected is final: a late link error must not overwrite a pairing that has succeeded. The
  // code is cleared, as it has no further use.
  invitation_set_phase(table, "i1", "interrupted", "SYNC_TIMEOUT", std::nullopt);
  EXPECT_EQ(entry().phase, "connected");
  EXPECT_EQ(entry().peer_id, "p");
  EXPECT_FALSE(entry().pairing_code);

  // The device ids differ in the last character, since one device could not hold several open
  // invitations. Eight unfinished ones fit beside the finished i1, and the next is refused.
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(invitation_table_insert(table, "q" + std::to_string(i), std::string(31, 'f') + char('0' + i), "F",
                                        "outgoing", "sending"));
  EXPECT_EQ(invitation_table_insert(table, "q9", std::string(32, '9'), "F", "outgoing", "sending").error().text(),
            "SYNC_PAIR_QUEUE_FULL");
  // The inviting user's check needs the code shown on the entry.
  EXPECT_EQ(invitation_confirm(table, "q0", "000042").error().text(), "SYNC_PAIR_EXPIRED");
  // The first offer moves an outgoing invitation from sending to pending and gives it the code
  // that the confirmation has to repeat.
  ASSERT_EQ(*invitation_table_update(table, "q0", offer_with(1), "000042"), "pending");
  // Confirmation is kept apart from the phase: pending with a code shown does not yet count as the
  // user's consent.
  EXPECT_FALSE(invitation_confirmed(table, "q0"));
  ASSERT_TRUE(invitation_confirm(table, "q0", "000042"));
  EXPECT_TRUE(invitation_confirmed(table, "q0"));
}

// An invitation the inviting side ends before this user answers: near the end of the minute
// the inviting side ran out of time (it reads expired), earlier it is what happened.
TEST(InvitationTable, AnUnansweredInvitationEndedInItsLastSecondsExpired) {
  struct Case {
    std::chrono::milliseconds age;
    const char* ended_as;
    bool answered;
    const char* phase;
  };
  // The switch lies at 54 s, six seconds before the limit: at 53.9 s an interruption is still
  // reported as such, at 54 s it reads expired. Once the user has answered, the real ending stays,
  // even at 58 s.
  const Case cases[] = {
      {10s, "cancelled", false, "cancelled"},        {10s, "interrupted", false, "interrupted"},
      {53'900ms, "interrupted", false, "interrupted"}, {54s, "interrupted", false, "expired"},
      {58s, "cancelled", false, "expired"},          {58s, "interrupted", true, "interrupted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ended_as) + " after " + std::to_string(c.age.count()) + " ms");
    TestClock clock;
    LanInvitationTable table(clock.fn());
    ASSERT_TRUE(invitation_table_insert(table, "i1", std::string(32, 'd'), "D", "incoming", "pending"));
    ASSERT_EQ(*invitation_table_update(table, "i1", offer_with(1), "000042"), "pending");
    // The answer is given before the clock moves, while the invitation is fresh, so that the age
    // affects just the ending.
    if (c.answered) ASSERT_TRUE(invitation_answer(table, "i1", true, 1, "000042"));
    clock.advance(c.age);
    invitation_end_unanswered(table, "i1", c.ended_as,
                              std::string(c.ended_as) == "interrupted" ? std::optional<std::string>("SYNC_TIMEOUT") : std::nullopt);
    const LanInvitation entry = (*lan_invitations_snapshot(table))[0];
    EXPECT_EQ(entry.phase, c.phase);
    EXPECT_FALSE(entry.pairing_code);
    // The error remains only where the entry really reads interrupted. When the ending is turned
    // into expired, the error that came with it is dropped too.
    EXPECT_EQ(entry.error.has_value(), std::string(c.phase) == "interrupted");
  }
}

// ---------------------------------------------------------------- sessions over loopback

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

template <class F>
bool wait_for(F condition, std::chrono::milliseconds limit = 10s) {
  // The condition is polled every 10 ms on the calling thread. After the deadline it is tried once
  // more, so a change during the last sleep still counts.
  const auto end = SteadyClock::now() + limit;
  while (SteadyClock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

std::optional<LanInvitation> entry_of(LanInvitationTable& table, const std::string& id) {
  // The snapshot is kept in a local for the length of the loop. Looping over a dereferenced
  // temporary would read a destroyed object in language versions before C++23.
  const auto entries = lan_invitations_snapshot(table);
  for (const auto& e : *entries)
    if (e.id == id) return e;
  return std::nullopt;
}

// Device A invites device B over loopback; B's join and A's admission are seams.
struct PairingRig {
  // The directories come before the trust stores, because members are initialised in declaration
  // order and the stores load from these paths.
  TempDir dir_a, dir_b;
  std::unique_ptr<TrustStore> trust_a = std::move(*TrustStore::load(dir_a.path()));
  std::unique_ptr<TrustStore> trust_b = std::move(*TrustStore::load(dir_b.path()));
  // Only A's table runs on the adjustable clock. Advancing it expires the invitation on A while
  // B's stays fresh, so a test can tell a cancel that was received from B's own expiry.
  TestClock clock_a;
  LanInvitationTable table_a{clock_a.fn()};
  LanInvitationTable table_b;
  // The counters are atomic because tests read them while the sessions run. joined_link and
  // host_outcome are plain values written by the host thread, so read them after finish() has
  // joined it.
  std::atomic<int> joins{0}, admits{0};
  std::string joined_link;
  const std::string invitation_id = *random_hex_id();
  const std::string b_peer = *random_hex_id();
  int listener = -1;
  sockaddr_storage listen_at{};
  std::thread host_thread, invite_thread;
  LanStatus host_outcome;
  StopFlag stop = std::make_shared<std::atomic<bool>>(false);
  PairingConnections connections_a, connections_b;

  // The port is left at zero, so the kernel picks a free one, and getsockname writes it back into
  // listen_at, where start() takes the address to dial. Listening begins here, so the inviter can
  // connect before the host thread reaches accept.
  PairingRig() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto& in = reinterpret_cast<sockaddr_in&>(listen_at);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof in;
    ::bind(listener, reinterpret_cast<sockaddr*>(&in), sizeof in);
    ::listen(listener, 4);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&in), &len);
  }
  // Destroying a thread that is still joinable ends the program, so the destructor joins whatever
  // a failed ASSERT left running. The listener is closed after that, when no thread uses it any
  // more.
  ~PairingRig() {
    if (host_thread.joinable()) host_thread.join();
    if (invite_thread.joinable()) invite_thread.join();
    ::close(listener);
  }

  HostedGroupStatus group() {
    Key32 secret{};
    secret.fill(0x5a);
    sockaddr_in hub{};
    hub.sin_family = AF_INET;
    hub.sin_port = htons(4100);
    hub.sin_addr.s_addr = htonl(0x7f000002);
    return {"hosting", format_invitation_link(reinterpret_cast<sockaddr*>(&hub), secret), "Device A",
            default_sync_scope(), {{std::string(32, '1'), "Device A"}}};
  }

  void start() {
    // Accepts one connection and runs B's side of the session on it. The join is replaced by a
    // function that counts the call, notes the link and asks whether the pairing is still wanted
    // before it returns a peer id.
    host_thread = std::thread([this] {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      PairingHostContext context;
      context.invitations = &table_b;
      context.trust = trust_b.get();
      context.listener_device_id = trust_b->local_identity();
      context.connections = &connections_b;
      context.connection_key = "connection-1";
      context.device_busy = [] { return false; };
      context.join = [this](const std::string& link, const Offer&, const std::function<bool()>& still_wanted)
          -> LanResult<std::string> {
        ++joins;
        joined_link = link;
        if (!still_wanted()) return lan_fail(LanFailure::kPairExpired);
        return b_peer;
      };
      host_outcome = pairing_host_session(context, fd);
    });
    // The entry has to be in A's table before the invite thread starts, because the session finds
    // and updates it by this id.
    ASSERT_TRUE(invitation_table_insert(table_a, invitation_id, trust_b->local_id_text(), "Device B", "outgoing",
                                        "sending"));
    invite_thread = std::thread([this] {
      InviteJob job;
      job.invited_device_id = trust_b->local_id_text();
      job.addresses = {listen_at};
      job.invitation_id = invitation_id;
      job.inviting_device_id = trust_a->local_identity();
      job.stop = stop;
      job.connections = &connections_a;
      job.invitations = &table_a;
      job.trust = trust_a.get();
      job.group_status = [this] { return group(); };
      // The admission is replaced too. It checks that the peer id returned by B's join has
      // travelled back to A unchanged.
      job.admit = [this](const std::string&, const std::string& peer, const std::string&) -> LanStatus {
        ++admits;
        EXPECT_EQ(peer, b_peer);
        return {};
      };
      // A short pause between offers lets changes on either side show within a fraction of a
      // second.
      job.offer_pause = 50ms;
      pairing_invite_session(job);
    });
  }

  // Waits until B has a code and returns it. If none comes, the failure message shows the error on
  // A's entry, where the cause of a broken run is likely to be recorded.
  std::string code_b() {
    std::optional<LanInvitation> e;
    EXPECT_TRUE(wait_for([&] { return (e = entry_of(table_b, invitation_id)) && e->pairing_code; }))
        << entry_of(table_a, invitation_id).value_or(LanInvitation{}).error.value_or("");
    return e && e->pairing_code ? *e->pairing_code : "";
  }
  std::string phase_a() { return entry_of(table_a, invitation_id).value_or(LanInvitation{}).phase; }
  std::string phase_b() { return entry_of(table_b, invitation_id).value_or(LanInvitation{}).phase; }
  // Call this once, after start(): joining a thread a second time throws. The join also makes the
  // values written by the session threads readable here.
  void finish() {
    host_thread.join();
    invite_thread.join();
  }
};

TEST(PairingSessions, BothUsersCheckTheCodeBeforeTheGrant) {
  PairingRig rig;
  rig.start();
  const std::string code = rig.code_b();
  // B may show its code slightly before A does, so the test waits for A instead of comparing at
  // once.
  ASSERT_TRUE(wait_for([&] { return entry_of(rig.table_a, rig.invitation_id)->pairing_code == code; }));
  ASSERT_TRUE(invitation_answer(rig.table_b, rig.invitation_id, true, 1, code));
  // Accepted on B, not yet confirmed on A: the offers go on and nothing is granted.
  std::this_thread::sleep_for(600ms);
  // With 50 ms between offers, the sleep leaves time for roughly ten of them. None may start the
  // join, and the two phases stay apart: accepted on B, pending on A.
  EXPECT_EQ(rig.joins.load(), 0);
  EXPECT_EQ(rig.phase_b(), "accepted");
  EXPECT_EQ(rig.phase_a(), "pending");
  ASSERT_TRUE(invitation_confirm(rig.table_a, rig.invitation_id, code));
  rig.finish();
  ASSERT_TRUE(rig.host_outcome) << rig.host_outcome.error().text();
  EXPECT_EQ(rig.joins.load(), 1);
  EXPECT_EQ(rig.admits.load(), 1);
  EXPECT_EQ(rig.phase_a(), "connected");
  EXPECT_EQ(rig.phase_b(), "connected");
  EXPECT_EQ(entry_of(rig.table_b, rig.invitation_id)->peer_id, rig.b_peer);
  // B joins at the address A connected from, with the port of the granted link.
  EXPECT_TRUE(rig.joined_link.starts_with("tessmark-sync://127.0.0.1:4100/")) << testing::printable_text(rig.joined_link);
  // The address in the link was replaced but the secret was kept, so both links still name the
  // same room.
  EXPECT_EQ(*room_identity(rig.joined_link), *room_identity(*rig.group().invitation));
  // Trust has to be recorded on both devices. A one-sided entry would leave a pairing that works
  // in just one direction.
  EXPECT_TRUE(rig.trust_a->is_trusted(rig.trust_b->local_id_text()));
  EXPECT_TRUE(rig.trust_b->is_trusted(rig.trust_a->local_id_text()));
  EXPECT_NE(read_text(rig.dir_b / "lan-device-identity.json").find(rig.trust_a->local_id_text() + R"(","name":"Device A")"),
            std::string::npos);
  EXPECT_NE(read_text(rig.dir_a / "lan-device-identity.json").find(R"("name":"Device B")"), std::string::npos);
}

TEST(PairingSessions, DeclinedCancelledAndUnanswered) {
  {
    PairingRig rig;
    rig.start();
    const std::string code = rig.code_b();
    ASSERT_TRUE(invitation_answer(rig.table_b, rig.invitation_id, false, 1, code));
    rig.finish();
    EXPECT_EQ(rig.phase_a(), "declined");
    EXPECT_EQ(rig.phase_b(), "declined");
  }
  {
    PairingRig rig;
    rig.start();
    rig.code_b();
    // The cancel is set directly in A's table, without a signal to the session. The running
    // session has to notice the phase by itself and tell B.
    invitation_set_phase(rig.table_a, rig.invitation_id, "cancelled", {}, {});  // the inviting user cancels
    rig.finish();
    EXPECT_EQ(rig.phase_a(), "cancelled");
    EXPECT_EQ(rig.phase_b(), "cancelled");
  }
  {
    // Accepted far away but never confirmed here: at 60 s the invitation expires and a
    // cancel goes out.
    PairingRig rig;
    rig.start();
    const std::string code = rig.code_b();
    ASSERT_TRUE(invitation_answer(rig.table_b, rig.invitation_id, true, 1, code));
    // The sleep leaves time for a few offers answered as accepted, so the expiry meets a pairing
    // that lacks nothing but A's confirmation.
    std::this_thread::sleep_for(200ms);
    rig.clock_a.advance(60s);
    rig.finish();
    EXPECT_EQ(rig.joins.load(), 0);
    EXPECT_EQ(rig.phase_a(), "expired");
    // B's own clock has hardly moved, so its phase can only come from the cancel that A sent. An
    // acceptance without a grant must not create trust either.
    EXPECT_EQ(rig.phase_b(), "cancelled");
    EXPECT_FALSE(rig.trust_b->is_trusted(rig.trust_a->local_id_text()));
  }
}

TEST(PairingSessions, AStopShutsDownBothBlockedSessions) {
  PairingRig rig;
  rig.start();
  rig.code_b();
  const auto start = SteadyClock::now();
  // Shutting down the connections wakes sessions blocked in a read, which would otherwise wait for
  // their time limits. The check below allows 3 s for both to end.
  rig.connections_b.shutdown_all();
  rig.connections_a.shutdown_all();
  rig.finish();
  EXPECT_LT(SteadyClock::now() - start, 3s);
  // The two sides record the same break differently: B reads interrupted, while A reads failed,
  // with the stage's code in front and the cause after the colon.
  EXPECT_EQ(rig.phase_b(), "interrupted");
  EXPECT_EQ(rig.phase_a(), "failed");
  EXPECT_TRUE(entry_of(rig.table_a, rig.invitation_id)->error->starts_with("SYNC_INVITE_CONFIRMATION_INTERRUPTED: "))
      << *entry_of(rig.table_a, rig.invitation_id)->error;
}

TEST(PairingSessions, AForgetOrResetInMidPairingExpiresIt) {
  {
    PairingRig rig;
    // B trusts A from the start, so the forget below has an entry to remove and really changes the
    // file.
    ASSERT_TRUE(rig.trust_b->remember_peer(rig.trust_a->local_id_text(), "Device A", 0));
    const std::string before_b = read_text(rig.dir_b / "lan-device-identity.json");
    rig.start();
    rig.code_b();
    // The forget comes after the code is shown, so the session began with the older trust state.
    // No user answers here: the session has to see the change while it is waiting.
    ASSERT_TRUE(rig.trust_b->forget(rig.trust_a->local_id_text()));
    const std::string after_forget = read_text(rig.dir_b / "lan-device-identity.json");
    // Proves that the forget rewrote the file, which gives the equality check at the end its
    // meaning: the expired pairing wrote nothing afterwards.
    EXPECT_NE(after_forget, before_b);
    rig.finish();
    EXPECT_EQ(rig.host_outcome.error().text(), "SYNC_PAIR_EXPIRED");
    EXPECT_EQ(rig.phase_b(), "interrupted");
    EXPECT_EQ(entry_of(rig.table_b, rig.invitation_id)->error, "SYNC_PAIR_EXPIRED");
    EXPECT_EQ(read_text(rig.dir_b / "lan-device-identity.json"), after_forget);
  }
  {
    PairingRig rig;
    rig.start();
    rig.code_b();
    const std::string before = read_text(rig.dir_a / "lan-device-identity.json");
    // The reset replaces A's stored state in the middle of the pairing. The session was started
    // with the earlier identity, so it must fail rather than finish under it.
    ASSERT_TRUE(rig.trust_a->reset());
    const std::string after_reset = read_text(rig.dir_a / "lan-device-identity.json");
    rig.finish();
    EXPECT_EQ(rig.phase_a(), "failed");
    EXPECT_EQ(entry_of(rig.table_a, rig.invitation_id)->error, "SYNC_PAIR_EXPIRED");
    // The file must still be as the reset left it: the expired session may not add B to the fresh
    // store.
    EXPECT_EQ(read_text(rig.dir_a / "lan-device-identity.json"), after_reset);
    EXPECT_NE(before, after_reset);
  }
}

}  // namespace
}  // namespace tessmark::lan_sync
