// Pairing offers and client messages, the invitation table's ageing, and known records.
#include <gtest/gtest.h>

#include "lan_sync/pairing/invitation_table.h"
#include "lan_sync/wire/known_records.h"
#include "lan_sync/wire/offer.h"
#include "support/text.h"

namespace tessmark::lan_sync {
namespace {

using namespace std::chrono_literals;

// The members have different ids and a fixed order, which the equality test relies on when it
// swaps them.
Offer sample_offer() {
  return Offer{std::string(64, 'a'), "Desk", default_sync_scope(),
               {PeerInfo{std::string(32, '1'), "One"}, PeerInfo{std::string(32, '2'), "Two"}}};
}

// Gives the JSON of an offer alone, for splicing into larger messages. The prefix is 9 characters
// and the outer closing brace 1, so 10 are dropped: a text of 210 characters yields the 200 from
// index 9 on.
std::string offer_text(const Offer& offer) {
  BoundedJsonWriter w(kUnboundedBudget);
  JsonObjectWriter o(w);
  offer_serialize(o, offer);
  o.end();
  std::string s(w.text());
  return s.substr(std::string_view(R"({"offer":)").size(), s.size() - 10);  // the offer object alone
}

TEST(PairingOffer, ClientMessagesRoundTripAndRefuse) {
  Offer offer = sample_offer();
  ClientMessage grant{ClientMessageKind::kGrant, "tessmark-sync://192.168.1.2:5000/x", offer};
  auto text = *client_message_json(grant);
  // The prefix fixes the written key order for a grant: kind, then invitation, then offer.
  EXPECT_TRUE(text.starts_with(R"({"kind":"grant","invitation":"tessmark-sync://192.168.1.2:5000/x","offer":{"roomId":)"));
  EXPECT_EQ(*client_message_deserialize(text), grant);
  ClientMessage plain{ClientMessageKind::kOffer, "", offer};
  EXPECT_EQ(*client_message_deserialize(*client_message_json(plain)), plain);

  const std::string o = offer_text(offer);
  BoundedJsonWriter sw(kUnboundedBudget);
  json_write_sync_scope(sw, default_sync_scope());
  const std::string scope(sw.text());
  struct Case { std::string text; bool ok; };
  // A cancel ignores whatever else it carries, even an offer of the wrong type. A plain offer must
  // not have an invitation, and a grant must have one. Kinds are case-sensitive and a repeated key
  // is refused. The array form puts the kind first and a grant's link before its offer. Inside the
  // offer, an unknown key, a null name and a missing or empty scope are refused.
  const Case cases[] = {
      {R"({"kind":"cancel","offer":5,"x":1})", true},
      {R"({"kind":"offer","offer":)" + o + "}", true},
      {R"({"kind":"offer","offer":)" + o + R"(,"invitation":"l"})", false},
      {R"({"kind":"grant","offer":)" + o + R"(,"invitation":"l"})", true},
      {R"({"kind":"grant","offer":)" + o + "}", false},
      {R"({"kind":"Offer","offer":)" + o + "}", false},
      {R"({"offer":)" + o + "}", false},
      {R"({"kind":"offer","kind":"offer","offer":)" + o + "}", false},
      {R"(["grant","l",)" + o + "]", true},
      {R"(["offer",)" + o + "]", true},
      {R"(["offer"])", false},
      {R"(["cancel"])", true},
      {R"({"kind":"offer","offer":{"roomId":"r","name":"n","scope":{},"members":[]}})", false},
      {R"({"kind":"offer","offer":{"roomId":"r","name":null,"scope":)" + scope + R"(,"members":[]}})", false},
      {R"({"kind":"offer","offer":{"roomId":"r","name":"n","scope":)" + scope + R"(,"members":[]}})", true},
      {R"({"kind":"offer","offer":{"roomId":"r","name":"n","members":[]}})", false},
      {R"({"kind":"offer","offer":{"roomId":"r","name":"n","scope":)" + scope + R"(,"members":[],"x":1}})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(client_message_deserialize(c.text).has_value(), c.ok) << c.text;

  // A positional offer and an offer with empty members both read.
  auto v = json_read_strict(R"(["r","n",{"images":true,"ocr":true,"favorites":true,"annotations":true,"paste":true,)"
                            R"("pasteText":true,"pasteImages":true,"pasteFavorites":true,"files":true,"fileFavorites":true},[]])");
  EXPECT_TRUE(offer_deserialize(*v).has_value());
}

TEST(PairingOffer, EqualityIsExactAndOrdered) {
  Offer a = sample_offer();
  Offer b = a;
  EXPECT_TRUE(offer_eq(a, b));
  // Upper and lower case spell the same hex value, yet the offers differ: room ids are compared as
  // text.
  b.room_id = std::string(64, 'A');
  EXPECT_FALSE(offer_eq(a, b));
  b = a;
  std::swap(b.members[0], b.members[1]);
  EXPECT_FALSE(offer_eq(a, b));
  b = a;
  b.scope.selection.tag_names = {"x"};
  EXPECT_FALSE(offer_eq(a, b));
  b = a;
  b.members.pop_back();
  EXPECT_FALSE(offer_eq(a, b));
}

// The table reads its time from now_ through the injected function, so a test moves the table's
// clock by changing now_, without sleeping.
class InvitationTableTest : public ::testing::Test {
 protected:
  InvitationClock::time_point now_ = InvitationClock::time_point(1000s);
  LanInvitationTable table_{[this] { return now_; }};

  // Writes an entry directly into the map, past the rules for inserting, so a test can set up
  // whatever phase and age it needs. An id that exists already is overwritten.
  void add(const std::string& id, const std::string& phase, std::chrono::seconds age, std::string code = "123456") {
    table_.with_entries([&](InvitationEntries& entries, InvitationClock::time_point now) {
      LanInvitation e;
      e.id = id;
      e.phase = phase;
      e.pairing_code = code;
      e.created = now - age;
      entries[id] = e;
    });
  }
  // Ask for ids that exist: at() throws for a missing one, and an exception inside with_entries
  // leaves the table unusable, as the poisoned-lock test shows.
  LanInvitation get(const std::string& id) {
    LanInvitation out;
    table_.with_entries([&](InvitationEntries& entries, auto) { out = entries.at(id); });
    return out;
  }
  // Runs one ageing pass and returns how many entries are left after it.
  std::size_t age_and_count() {
    std::size_t n = 0;
    table_.with_entries([&](InvitationEntries& entries, InvitationClock::time_point now) {
      expire_lan_invitations(entries, now);
      n = entries.size();
    });
    return n;
  }
};

TEST_F(InvitationTableTest, SixtySecondRuleAndAgeing) {
  // The limit is inclusive: at 59 s the entry is still pending, and one second later, at exactly
  // 60 s, it reads expired.
  add("a", "pending", 59s);
  EXPECT_EQ(*invitation_current_phase(table_, "a"), "pending");
  now_ += 1s;
  EXPECT_EQ(*invitation_current_phase(table_, "a"), "expired");
  EXPECT_EQ(get("a").pairing_code, "123456");  // the lookup keeps the code
  add("b", "pending", 60s);
  age_and_count();
  EXPECT_EQ(get("b").phase, "expired");
  EXPECT_FALSE(get("b").pairing_code.has_value());  // the ageing clears it

  // A finished entry lasts until it is 120 s old. At 119 s it is counted together with a and b,
  // which makes 3; one second later the pass drops it, and looking up a dropped id gives the same
  // error as an expired pairing.
  add("d", "declined", 119s);
  EXPECT_EQ(age_and_count(), 3u);
  now_ += 1s;
  age_and_count();
  EXPECT_EQ(invitation_current_phase(table_, "d").error().text(), "SYNC_PAIR_EXPIRED");
  add("c", "connecting", 130s);  // expired and dropped in one pass
  age_and_count();
  EXPECT_EQ(invitation_current_phase(table_, "c").error().text(), "SYNC_PAIR_EXPIRED");
  add("future", "pending", -5s);  // created after now: not aged
  EXPECT_EQ(*invitation_current_phase(table_, "future"), "pending");
}

TEST_F(InvitationTableTest, CapKeepsSixtyThreeAndNeverDropsLiveEntries) {
  // The ages run from 0 to 69 s, far below the 120 s limit, so the drop comes from the cap alone.
  // Of 70 entries 63 stay, and the 7 removed are the oldest, f63 to f69.
  for (int i = 0; i < 70; ++i) add("f" + std::to_string(i), "declined", std::chrono::seconds(i));
  EXPECT_EQ(age_and_count(), 63u);
  for (int i = 69; i >= 63; --i) EXPECT_EQ(invitation_current_phase(table_, "f" + std::to_string(i)).error().text(), "SYNC_PAIR_EXPIRED");

  // The same number of entries, now pending and one second old: the cap must leave them all, since
  // dropping one would end a pairing that is still under way.
  LanInvitationTable live_table([this] { return now_; });
  live_table.with_entries([&](InvitationEntries& entries, InvitationClock::time_point now) {
    for (int i = 0; i < 70; ++i) {
      LanInvitation e;
      e.phase = "pending";
      e.created = now - 1s;
      entries["l" + std::to_string(i)] = e;
    }
    expire_lan_invitations(entries, now);
    EXPECT_EQ(entries.size(), 70u);
  });
}

TEST_F(InvitationTableTest, StillConnectingAndPoisonedLock) {
  add("c", "connecting", 1s);
  add("a", "accepted", 1s);
  bool current = true;
  // The check holds when three things are true together: the entry exists, its phase is
  // connecting, and the callback still says yes. The lines below take away one of them at a time.
  InvitationStillConnecting check{&table_, "c", [&] { return current; }};
  EXPECT_TRUE(invitation_still_connecting(check));
  current = false;
  EXPECT_FALSE(invitation_still_connecting(check));
  EXPECT_FALSE(invitation_still_connecting({&table_, "a", [] { return true; }}));
  EXPECT_FALSE(invitation_still_connecting({&table_, "missing", [] { return true; }}));

  // The exception reaches the caller and also marks the table as unusable, because the callback
  // may have left the entries half changed. From then on lookups report SYNC_STATE_UNAVAILABLE and
  // with_entries returns false.
  EXPECT_THROW(table_.with_entries([](auto&, auto) { throw std::runtime_error("holder failed"); }), std::runtime_error);
  EXPECT_EQ(invitation_current_phase(table_, "c").error().text(), "SYNC_STATE_UNAVAILABLE");
  EXPECT_FALSE(table_.with_entries([](auto&, auto) {}));
}

TEST(InvitationLink, SecretMustDecodeToThirtyTwoBytes) {
  Key32 secret{};
  // The product is cut to a byte, so the values wrap: for i = 31, 341 becomes 85. The bytes all
  // differ, so a shifted or swapped byte would show.
  for (int i = 0; i < 32; ++i) secret[i] = static_cast<std::uint8_t>(i * 11);
  std::string b64 = base64_encode(std::string(secret.begin(), secret.end()));
  // Turns standard base64 into the link's alphabet, and the next step strips the padding: 32 bytes
  // encode to 44 characters with one '=', which leaves 43.
  for (char& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  ASSERT_EQ(b64.size(), 43u);
  EXPECT_EQ(*decode_invitation_secret(b64), secret);
  // 43 characters carry 258 bits for 256 bits of secret, so the last one has two spare bits that
  // must be zero. 'B' has the value 1, which sets a spare bit, so it is refused although the
  // length and alphabet are right. The others have a wrong length or a character outside the
  // alphabet.
  for (std::string bad : {b64.substr(0, 42), b64 + "A", std::string(42, 'A'), std::string(44, 'A'),
                          b64.substr(0, 42) + "+", b64.substr(0, 42) + "B"}) {
    auto r = decode_invitation_secret(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().text(), "SYNC_INVALID_INVITATION");
  }
}

TEST(KnownRecords, OrderKindsAndTransferKeys) {
  KnownRecordSource source;
  // The three OCR keys that contain ":transfer-" are left out of the list. The match needs the
  // colon and lower case, so "p:txt:Transfer-1" and "p:pathtransfer-x" stay: 2 OCR + 2 paste + 1
  // path = 5.
  source.ocr_keys = {"p:b", "p:a", "p:x:transfer-1", ":transfer-start", "p:end:transfer-"};
  source.paste_keys = {{"p:img", SyncRecordKind::kPasteImage}, {"p:txt:Transfer-1", SyncRecordKind::kPasteText}};
  source.path_keys = {{"p:pathtransfer-x", true}};
  KnownRecordLister lister(source);
  std::vector<KnownRecord> listed;
  while (auto r = lister.known_records_next()) listed.push_back(*r);
  // Asking again after the end must keep giving nothing.
  EXPECT_FALSE(lister.known_records_next().has_value());
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_EQ(listed[0], (KnownRecord{"p:a", SyncRecordKind::kOcr}));
  EXPECT_EQ(listed[1], (KnownRecord{"p:b", SyncRecordKind::kOcr}));
  // The two paste records are compared as a set, so the test fixes their place between the OCR and
  // path records but not their order among themselves.
  std::set<std::string> rest = {listed[2].key, listed[3].key};
  EXPECT_EQ(rest, (std::set<std::string>{"p:img", "p:txt:Transfer-1"}));
  for (int i : {2, 3})
    EXPECT_EQ(listed[i].kind, listed[i].key == "p:img" ? SyncRecordKind::kPasteImage : SyncRecordKind::kPasteText);
  EXPECT_EQ(listed[4], (KnownRecord{"p:pathtransfer-x", SyncRecordKind::kPathFile}));
  EXPECT_TRUE(collect_known_records(KnownRecordSource{}).empty());
}

}  // namespace
}  // namespace tessmark::lan_sync
