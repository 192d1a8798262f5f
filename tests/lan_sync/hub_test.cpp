// The hub in-process: membership, routing and pull, exchange and its repeat, scope
// narrowing, live text, the request rules, and the LAN address search.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "lan_sync/hub/hub.h"
#include "lan_sync/net/lan_address.h"
#include "lan_sync/wire/change_checks.h"
#include "lan_sync/wire/messages.h"

namespace tessmark::lan_sync {
namespace {

constexpr const char* kHost = "00000000000000000000000000000001";

struct Fixture {
  std::shared_ptr<std::int64_t> now = std::make_shared<std::int64_t>(1'000'000);
  HubContext context;
  HubState& hub = context.hub;

  explicit Fixture(SyncScope scope = default_sync_scope()) {
    SyncScope all = scope;
    hub = hub_state_new(kHost, "Host", 5, all, [now = now] { return *now; });
  }
  std::string join(const std::string& name = "Member") {
    auto r = hub_join_member(hub, name);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r ? r->peer_id : "";
  }
  LanResult<Response> request(Request r) {
    const bool scope = request_carries_scope(r);
    const bool members = request_is_membership(r);
    return hub_handle_request(context, std::move(r), scope, members);
  }
  void advance_s(std::int64_t s) { *now += s * 1000; }
};

SyncChange paste(const std::string& key, bool created = true, std::string text = "hello") {
  SyncChange c;
  c.key = key;
  c.record_kind = SyncRecordKind::kPasteText;
  c.created = created;
  c.timestamp = 1'700'000'000'000;
  c.text = std::move(text);
  return c;
}

SyncScope scope_with_paste() {
  SyncScope s = default_sync_scope();
  s.flag("paste") = true;
  s.flag("pasteText") = true;
  return s;
}

std::string code(const LanResult<Response>& r) { return r ? std::string("ok") : r.error().text(); }

TEST(HubMembers, JoinHeartbeatLeaveAndExpiry) {
  Fixture f;
  const std::string a = f.join("Same");
  const std::string b = f.join("Same");
  EXPECT_NE(a, b);
  EXPECT_EQ(f.hub.join_generation, 2u);
  EXPECT_EQ(clone_hub_peer_table(f.hub).size(), 3u);

  EXPECT_EQ(code(f.request(Heartbeat{"ffffffffffffffffffffffffffffffff"})), "SYNC_SESSION_EXPIRED");
  // A leave of a non-member answers the snapshot at cursor 0.
  auto left = f.request(Leave{"ffffffffffffffffffffffffffffffff"});
  ASSERT_TRUE(left);
  EXPECT_EQ(left->cursor, 0u);

  // 3 x 5 + 15 = 30 s: at 29 s the member is still there, at 30 s it is gone; the host never.
  f.advance_s(29);
  EXPECT_EQ(code(f.request(Heartbeat{a})), "ok");
  f.advance_s(1);
  EXPECT_EQ(code(f.request(Heartbeat{b})), "SYNC_SESSION_EXPIRED");
  f.advance_s(28);
  EXPECT_EQ(code(f.request(Heartbeat{a})), "ok");
  f.advance_s(3600);
  EXPECT_EQ(code(f.request(Heartbeat{kHost})), "ok");
  EXPECT_EQ(code(f.request(Heartbeat{a})), "SYNC_SESSION_EXPIRED");
}

TEST(HubMembers, HostIdAndLimitsAreRefusedBeforeAnythingChanges) {
  Fixture f;
  struct Case {
    Request request;
    const char* code;
  };
  const Case cases[] = {
      {SetSendingRule{kHost, default_selection_rule()}, "SYNC_INVALID_DATA"},
      {Exchange{kHost, 1, 0, {}, std::nullopt, std::nullopt}, "SYNC_INVALID_PEER"},
      {ExchangePartial{kHost, 1, 0, {}}, "SYNC_INVALID_PEER"},
      {Leave{kHost}, "SYNC_INVALID_PEER"},
      {LiveTextPoll{kHost, 0}, "SYNC_INVALID_PEER"},
      {Join{"   "}, "SYNC_INVALID_DEVICE_NAME"},
      {ResumeJoin{"Back", "00112233445566778899aabbccddeeff", kHost, {}}, "SYNC_AUTO_CONNECT_UNTRUSTED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(request_kind_name(c.request)));
    EXPECT_EQ(code(f.request(c.request)), c.code);
    EXPECT_EQ(f.hub.members.size(), 1u);
  }
  // Joins stop at the member cap instead of growing the table without end.
  f.hub.max_members = 3;
  f.join();
  f.join();
  EXPECT_EQ(code(f.request(Join{"Third"})), "SYNC_SESSION_LIMIT");
  // An approved join whose member list is out of date is refused.
  f.hub.max_members = 10;
  std::vector<PeerInfo> stale = clone_hub_peer_table(f.hub);
  f.join();
  EXPECT_EQ(code(f.request(JoinApproved{"Late", f.hub.host_scope, stale})), "SYNC_PAIR_OFFER_CHANGED");
  EXPECT_EQ(code(f.request(JoinApproved{"Late", f.hub.host_scope, clone_hub_peer_table(f.hub)})), "ok");
}

TEST(HubMembers, ResumedJoinChecksTrustKnownKeysAndBinding) {
  Fixture f;
  const std::string device = "00112233445566778899aabbccddeeff";
  const std::string other_device = "ffeeddccbbaa99887766554433221100";
  const std::string peer = "abababababababababababababababab";
  f.hub.trusted_devices = {{device, peer}, {other_device, peer}};
  const auto resume = [&](std::string dev, std::vector<KnownRecord> known = {}) {
    return f.request(ResumeJoin{"Back", dev, peer, std::move(known)});
  };
  EXPECT_EQ(code(f.request(ResumeJoin{"Back", device, "cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd", {}})),
            "SYNC_AUTO_CONNECT_UNTRUSTED");

  struct KeyCase {
    std::string key;
    const char* code;
  };
  const KeyCase keys[] = {
      {peer + ":r1", "ok"},
      {peer + ":", "SYNC_RECOVERY_INVALID"},
      {peer + ":transfer-1", "SYNC_RECOVERY_INVALID"},
      {"nopeer:r1", "SYNC_RECOVERY_INVALID"},
      {peer + ":" + std::string(1024 - peer.size() - 1, 'x'), "ok"},
      {peer + ":" + std::string(1024 - peer.size(), 'x'), "SYNC_RECOVERY_INVALID"},
      {peer + ":a\x7f", "SYNC_RECOVERY_INVALID"},
  };
  for (const KeyCase& k : keys) {
    SCOPED_TRACE(k.key.substr(0, 60));
    EXPECT_EQ(code(resume(device, {{k.key, SyncRecordKind::kOcr}})), k.code);
  }
  EXPECT_EQ(code(resume(device, {{peer + ":r1", SyncRecordKind::kOcr}, {peer + ":r1", SyncRecordKind::kOcr}})),
            "SYNC_RECOVERY_INVALID");
  // A key known under another kind is refused.
  EXPECT_EQ(code(resume(device, {{peer + ":r1", SyncRecordKind::kPasteText}})), "SYNC_RECOVERY_INVALID");

  Fixture fresh;
  fresh.hub.trusted_devices = {{device, peer}};
  std::vector<KnownRecord> many;
  for (int i = 0; i < 10'000; ++i) many.push_back({peer + ":k" + std::to_string(i), SyncRecordKind::kPasteText});
  many.push_back({peer + ":k-extra", SyncRecordKind::kPasteText});
  EXPECT_EQ(code(fresh.request(ResumeJoin{"Back", device, peer, many})), "SYNC_SESSION_LIMIT");
  EXPECT_FALSE(fresh.hub.members.contains(peer));
  many.pop_back();
  EXPECT_EQ(code(fresh.request(ResumeJoin{"Back", device, peer, many})), "ok");
  EXPECT_EQ(fresh.hub.record_kinds.size(), 10'000u);
  EXPECT_EQ(fresh.hub.members.at(peer).known_keys.size(), 10'000u);
}

TEST(HubMembers, ARefusedBindingLeavesNoMemberBehind) {
  Fixture f;
  const std::string device = "00112233445566778899aabbccddeeff";
  const std::string second = "ffeeddccbbaa99887766554433221100";
  const std::string peer = "abababababababababababababababab";
  f.hub.trusted_devices = {{device, peer}, {second, peer}};
  ASSERT_EQ(code(f.request(ResumeJoin{"First", device, peer, {}})), "ok");
  // The peer id is bound to the first device: the second device is refused and the
  // first device's member stays as it was.
  EXPECT_EQ(code(f.request(ResumeJoin{"Second", second, peer, {}})), "SYNC_INVALID_PEER");
  ASSERT_TRUE(f.hub.members.contains(peer));
  EXPECT_EQ(f.hub.members.at(peer).name, "First");
  // The same device coming back under its peer id replaces its member.
  EXPECT_EQ(code(f.request(ResumeJoin{"Again", device, peer, {}})), "ok");
  EXPECT_EQ(f.hub.members.at(peer).name, "Again");
}


// A device its user forgot: its member goes at once, bound or only remembered, and every later
// request under its peer id (its file and resumed-join requests too) is refused with the word
// that it was removed, also in the next session; other members are not touched.
TEST(HubMembers, AForgottenDeviceIsDroppedAndEveryRequestOfItRefused) {
  Fixture f;
  const std::string bound_device = "00112233445566778899aabbccddeeff";
  const std::string kept_device = "ffeeddccbbaa99887766554433221100";
  const std::string bound = "abababababababababababababababab";
  const std::string kept = "cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd";
  f.hub.trusted_devices = {{bound_device, bound}, {kept_device, kept}};
  ASSERT_EQ(code(f.request(ResumeJoin{"Bound", bound_device, bound, {}})), "ok");
  ASSERT_EQ(code(f.request(ResumeJoin{"Kept", kept_device, kept, {}})), "ok");
  const std::string other = f.join("Other");

  EXPECT_TRUE(hub_remove_device(f.hub, bound_device, {}));
  EXPECT_FALSE(f.hub.members.contains(bound));
  EXPECT_FALSE(f.hub.trusted_devices.contains(bound_device));
  const Request refused[] = {Heartbeat{bound}, LiveTextPoll{bound, 0}, Leave{bound},
                             Exchange{bound, 1, 0, {}, std::nullopt, std::nullopt}, FileStatus{bound, "k"},
                             ResumeJoin{"Bound", bound_device, bound, {}}};
  for (const Request& r : refused) EXPECT_EQ(code(f.request(r)), "SYNC_AUTO_CONNECT_UNTRUSTED") << r.index();
  EXPECT_EQ(code(f.request(Heartbeat{other})), "ok");
  EXPECT_EQ(code(f.request(Heartbeat{kept})), "ok");

  // A device known only by the peer id it was seen under; the host itself is never removed.
  EXPECT_TRUE(hub_remove_device(f.hub, "0123456789abcdef0123456789abcdef", {kept, kHost}));
  EXPECT_TRUE(f.hub.members.contains(kHost));
  EXPECT_EQ(code(f.request(Heartbeat{kept})), "SYNC_AUTO_CONNECT_UNTRUSTED");
  EXPECT_FALSE(hub_remove_device(f.hub, bound_device, {}));

  f.hub = hub_state_next_session(f.hub);
  EXPECT_EQ(code(f.request(ResumeJoin{"Bound", bound_device, bound, {}})), "SYNC_AUTO_CONNECT_UNTRUSTED");
  EXPECT_EQ(code(f.request(Heartbeat{other})), "SYNC_SESSION_EXPIRED");

  // Paired again: trusted once more under its old peer id, it is served; the other stays refused.
  hub_set_trusted_devices(f.hub, {{bound_device, bound}});
  EXPECT_EQ(code(f.request(ResumeJoin{"Bound", bound_device, bound, {}})), "ok");
  EXPECT_EQ(code(f.request(Heartbeat{bound})), "ok");
  EXPECT_EQ(code(f.request(ResumeJoin{"Kept", kept_device, kept, {}})), "SYNC_AUTO_CONNECT_UNTRUSTED");
}


LanResult<Response> exchange(Fixture& f, const std::string& peer, std::uint64_t sequence, std::uint64_t cursor,
                             std::vector<SyncChange> changes = {}, std::optional<std::uint32_t> interval = {}) {
  return f.request(Exchange{peer, sequence, cursor, std::move(changes), interval, std::nullopt});
}

// Two trusted devices B and C that come back into the hub by ResumeJoin naming no keys.
struct TwoBack {
  static constexpr const char* dev_b = "00112233445566778899aabbccddeeff";
  static constexpr const char* dev_c = "ffeeddccbbaa99887766554433221100";
  const std::string b = "abababababababababababababababab", c = "cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd";
  Fixture& f;
  explicit TwoBack(Fixture& fixture) : f(fixture) { f.hub.trusted_devices = {{dev_b, b}, {dev_c, c}}; }
  std::uint64_t back(const std::string& dev, const std::string& peer) {
    auto r = f.request(ResumeJoin{"Back", dev, peer, {}});
    EXPECT_TRUE(r) << r.error().text();
    return r ? r->cursor : 0;
  }
};

// A session that meets the key limit ends: the next one starts empty, the host pulls what
// it had not yet at once, and each member that comes back (also one away for a whole
// session) gets what it was owed, once, and never its own records.
TEST(HubNextSession, WhatTheEndedSessionsOwedReachesEachMemberOnceWhenItComesBack) {
  Fixture f(scope_with_paste());
  f.hub.max_record_keys = 4;
  TwoBack two(f);
  const std::string &dev_b = TwoBack::dev_b, &dev_c = TwoBack::dev_c, &b = two.b, &c = two.c;
  const auto back = [&](const std::string& dev, const std::string& peer) { return two.back(dev, peer); };
  const auto keys_of = [](const LanResult<Response>& r) {
    std::multiset<std::string> out;
    if (r)
      for (const SyncEvent& e : r->events) out.insert(e.change.key);
    return out;
  };
  back(dev_b, b);
  back(dev_c, c);
  ASSERT_EQ(code(exchange(f, b, 1, 0, {paste(b + ":1"), paste(b + ":2"), paste(b + ":3")})), "ok");
  EXPECT_FALSE(f.hub.session_full);
  EXPECT_EQ(code(exchange(f, b, 2, 0, {paste(b + ":4"), paste(b + ":5")})), "SYNC_SESSION_LIMIT");
  EXPECT_TRUE(f.hub.session_full);

  f.hub = hub_state_next_session(f.hub);
  EXPECT_FALSE(f.hub.session_full);
  EXPECT_EQ(f.hub.members.size(), 1u);
  EXPECT_EQ(f.hub.max_record_keys, 4u);
  EXPECT_EQ(keys_of(hub_pull_for_host(f.hub)), (std::multiset<std::string>{b + ":1", b + ":2", b + ":3"}));
  // Still a member of the ended session only: refused until it comes back.
  EXPECT_EQ(code(exchange(f, b, 3, 0)), "SYNC_SESSION_EXPIRED");
  const std::uint64_t b_cursor = back(dev_b, b);
  EXPECT_TRUE(keys_of(exchange(f, b, 1, b_cursor)).empty()) << "its own records stay with it";
  ASSERT_EQ(code(exchange(f, b, 2, b_cursor, {paste(b + ":4"), paste(b + ":5")})), "ok");

  // C stays away for the whole of this session too.
  f.hub.session_full = true;
  f.hub = hub_state_next_session(f.hub);
  const std::uint64_t c_cursor = back(dev_c, c);
  auto caught_up = exchange(f, c, 1, c_cursor);
  EXPECT_EQ(keys_of(caught_up), (std::multiset<std::string>{b + ":1", b + ":2", b + ":3", b + ":4", b + ":5"}));
  EXPECT_TRUE(f.hub.owed.empty());
  // Once acknowledged, coming back again brings nothing twice.
  ASSERT_TRUE(caught_up);
  ASSERT_TRUE(exchange(f, c, 2, caught_up->cursor));
  const std::uint64_t again = back(dev_c, c);
  EXPECT_TRUE(keys_of(exchange(f, c, 1, again)).empty());
}

// A member away when its session filled (stopped by hand, or expired) was in neither the ended
// session's members nor its returning ones: coming into the next session it is still owed
// what the ended one took while it was gone.
TEST(HubNextSession, AMemberAwayWhenTheSessionEndedIsOwedWhatItTookMeanwhile) {
  for (const bool expired : {false, true}) {
    SCOPED_TRACE(expired ? "expired" : "left");
    Fixture f(scope_with_paste());
    f.hub.max_record_keys = 3;
    TwoBack two(f);
    const std::string &dev_b = TwoBack::dev_b, &dev_c = TwoBack::dev_c, &b = two.b, &c = two.c;
    const auto back = [&](const std::string& dev, const std::string& peer) { return two.back(dev, peer); };
    back(dev_b, b);
    std::uint64_t c_cursor = back(dev_c, c);
    if (expired) {
      f.advance_s(3 * 5 + 15 + 1);
      c_cursor = back(dev_c, c);
    } else {
      ASSERT_TRUE(f.request(Leave{b}));
    }
    ASSERT_EQ(code(exchange(f, c, 1, c_cursor, {paste(c + ":1"), paste(c + ":2")})), "ok");
    EXPECT_FALSE(f.hub.members.contains(b));
    EXPECT_EQ(code(exchange(f, c, 2, c_cursor, {paste(c + ":3"), paste(c + ":4")})), "SYNC_SESSION_LIMIT");

    f.hub = hub_state_next_session(f.hub);
    const std::uint64_t b_cursor = back(dev_b, b);
    auto caught_up = exchange(f, b, 1, b_cursor);
    ASSERT_TRUE(caught_up) << caught_up.error().text();
    std::multiset<std::string> keys;
    for (const SyncEvent& e : caught_up->events) keys.insert(e.change.key);
    EXPECT_EQ(keys, (std::multiset<std::string>{c + ":1", c + ":2"}));
  }
}

// A hub hosted again (a failover) knows only what its host's store exchanged before: a member
// that comes back lacking some of it is owed it, its own records and what it knows excepted,
// and the host's rebuilt records reach only the members they are owed to, once.
TEST(HubNextSession, WhatOnlyTheHostsStoreKnowsReachesTheReturningMemberThatLacksIt) {
  Fixture f(scope_with_paste());
  const std::string dev = "00112233445566778899aabbccddeeff";
  const std::string c = "cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd", gone = "abababababababababababababababab";
  f.hub.trusted_devices = {{dev, c}};
  const std::string own = std::string(kHost) + ":paste-1", relayed = gone + ":paste-2", cs = c + ":paste-3",
                    known = gone + ":paste-4", withheld = gone + ":paste-5";
  for (const std::string& k : {own, relayed, cs, known, withheld}) {
    f.hub.members.at(kHost).known_keys.insert(k);
    f.hub.record_kinds.emplace(k, SyncRecordKind::kPasteText);
  }
  f.hub.withheld_keys.insert(withheld);
  auto back = f.request(ResumeJoin{"C", dev, c, {{known, SyncRecordKind::kPasteText}}});
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_EQ(f.hub.host_owed.size(), 2u);
  EXPECT_EQ(f.hub.host_owed.at(own), std::set<std::string>{c});
  EXPECT_EQ(f.hub.host_owed.at(relayed), std::set<std::string>{c});

  auto owed = std::exchange(f.hub.host_owed, {});
  const SenderView view{scope_with_paste(), 0};
  // With the log full nothing is logged and all of it stays owed, for the next round.
  const std::uint64_t room = f.hub.change_log_bytes, logged = f.hub.change_sequence;
  f.hub.change_log_bytes = kHubMaxLogBytes;
  hub_route_host_owed(f.hub, {paste(own), paste(relayed), paste(known)}, owed, view);
  EXPECT_EQ(f.hub.change_sequence, logged);
  EXPECT_EQ(f.hub.host_owed, owed);
  f.hub.change_log_bytes = room;
  owed = std::exchange(f.hub.host_owed, {});
  hub_route_host_owed(f.hub, {paste(own), paste(relayed), paste(known)}, owed, view);
  auto pulled = exchange(f, c, 1, back->cursor);
  ASSERT_TRUE(pulled) << pulled.error().text();
  std::multiset<std::string> got;
  for (const SyncEvent& e : pulled->events) got.insert(e.change.key);
  EXPECT_EQ(got, (std::multiset<std::string>{own, relayed}));
  // Sent again (the host's round repeated), nothing is logged twice; the host itself gets none.
  const std::uint64_t before = f.hub.change_sequence;
  hub_route_host_owed(f.hub, {paste(own), paste(relayed)}, owed, view);
  EXPECT_EQ(f.hub.change_sequence, before);
  EXPECT_TRUE(hub_pull_for_host(f.hub)->events.empty());
}

// A member that restarts and comes back under its peer id before it expired is sent again
// what it had not acknowledged, and later edits of the records it knew still reach it.
TEST(HubExchange, AResumedMemberIsServedAgainFromItsAcknowledgedCursor) {
  Fixture f(scope_with_paste());
  const std::string device = "00112233445566778899aabbccddeeff";
  const std::string b = "abababababababababababababababab";
  f.hub.trusted_devices = {{device, b}};
  ASSERT_EQ(code(f.request(ResumeJoin{"B", device, b, {}})), "ok");
  const std::string c = f.join("C");
  ASSERT_EQ(code(exchange(f, c, 1, 0)), "ok");
  ASSERT_EQ(code(exchange(f, b, 1, 0)), "ok");
  ASSERT_EQ(code(exchange(f, c, 2, 0, {paste(c + ":one"), paste(c + ":two")})), "ok");
  auto delivered = exchange(f, b, 2, 0);
  ASSERT_TRUE(delivered) << delivered.error().text();
  ASSERT_EQ(delivered->events.size(), 2u);
  // B dies before its next exchange acknowledges cursor 2, and comes back.
  auto back = f.request(ResumeJoin{"B", device, b, {}});
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->cursor, 0u);
  auto again = exchange(f, b, 1, back->cursor);
  ASSERT_TRUE(again) << again.error().text();
  ASSERT_EQ(again->events.size(), 2u);
  EXPECT_EQ(again->events[0].change.key, c + ":one");
  EXPECT_EQ(again->cursor, 2u);
  ASSERT_EQ(code(exchange(f, b, 2, again->cursor)), "ok");
  ASSERT_EQ(code(exchange(f, c, 3, 2, {paste(c + ":one", false, "edited")})), "ok");
  auto edit = exchange(f, b, 3, 2);
  ASSERT_TRUE(edit) << edit.error().text();
  ASSERT_EQ(edit->events.size(), 1u);
  EXPECT_EQ(edit->events[0].change.text, "edited");
  // Once acknowledged, a further comeback starts where B had got to.
  ASSERT_EQ(code(exchange(f, b, 4, edit->cursor)), "ok");
  auto later = f.request(ResumeJoin{"B", device, b, {}});
  ASSERT_TRUE(later);
  EXPECT_EQ(later->cursor, edit->cursor);
}

TEST(HubExchange, ChangesReachEveryMemberThatKnowsTheRecordFromItsCursor) {
  Fixture f(scope_with_paste());
  const std::string b = f.join("B");
  const std::string c = f.join("C");
  // Sequence numbers start at 1; 0 and 2 are refused.
  EXPECT_EQ(code(exchange(f, b, 0, 0)), "SYNC_INVALID_SEQUENCE");
  EXPECT_EQ(code(exchange(f, b, 2, 0)), "SYNC_INVALID_SEQUENCE");
  // Both exchange after the last join, so the keys B creates reach both.
  ASSERT_EQ(code(exchange(f, c, 1, 0)), "ok");
  ASSERT_EQ(code(exchange(f, b, 1, 0)), "ok");
  auto first = exchange(f, b, 2, 0, {paste(b + ":one"), paste(b + ":two")});
  ASSERT_TRUE(first) << first.error().text();
  // The sender is not left out: its own changes come back to it.
  EXPECT_EQ(first->events.size(), 2u);
  EXPECT_EQ(first->cursor, 2u);

  auto pulled = exchange(f, c, 2, 0);
  ASSERT_TRUE(pulled) << pulled.error().text();
  ASSERT_EQ(pulled->events.size(), 2u);
  EXPECT_EQ(pulled->events[0].change.text, "hello");
  EXPECT_EQ(pulled->events[1].sequence, 2u);
  auto host = hub_pull_for_host(f.hub);
  ASSERT_TRUE(host);
  EXPECT_EQ(host->events.size(), 2u);

  // A change to a known record from another member, then the cursors bound the pull.
  SyncChange edit = paste(b + ":one", false, "edited");
  ASSERT_EQ(code(exchange(f, c, 3, 2, {edit})), "ok");
  EXPECT_EQ(code(exchange(f, b, 3, 4)), "SYNC_INVALID_SEQUENCE");  // cursor above change_sequence
  EXPECT_EQ(code(exchange(f, c, 4, 1)), "SYNC_INVALID_SEQUENCE");  // below its acked cursor
  auto b_pull = exchange(f, b, 3, 2);
  ASSERT_TRUE(b_pull);
  ASSERT_EQ(b_pull->events.size(), 1u);
  EXPECT_EQ(b_pull->events[0].change.text, "edited");
  // What the host's store has not applied yet, by key, up to its cursor.
  EXPECT_EQ(hub_keys_waiting_for_host(f.hub), (std::set<std::string>{b + ":one", b + ":two"}));
  hub_ack_host_cursor(f.hub, 2);
  EXPECT_EQ(hub_keys_waiting_for_host(f.hub), (std::set<std::string>{b + ":one"}));
  // Once every recipient (the host among them) has acknowledged 3, the log is empty.
  hub_ack_host_cursor(f.hub, 3);
  EXPECT_TRUE(hub_keys_waiting_for_host(f.hub).empty());
  ASSERT_EQ(code(exchange(f, c, 4, 3)), "ok");
  ASSERT_EQ(code(exchange(f, b, 4, 3)), "ok");
  EXPECT_TRUE(f.hub.change_log.empty());
  EXPECT_EQ(f.hub.change_log_bytes, 0u);
}

// A host round takes a bounded part of what waits for it; its cursor stops at the last change
// taken, so the next pull brings the rest, each change once, while a member's pull is not cut.
TEST(HubExchange, TheHostPullsAtMostItsShareARoundAndTheRestNext) {
  Fixture f(scope_with_paste());
  const std::string b = f.join("B");
  ASSERT_EQ(code(exchange(f, b, 1, 0)), "ok");
  const std::size_t made = kHostPullEvents + kHostPullEvents / 2;
  std::uint64_t sequence = 2;
  for (std::size_t at = 0; at < made; at += kHubMaxBatch) {
    std::vector<SyncChange> batch;
    for (std::size_t n = at; n < std::min(made, at + kHubMaxBatch); ++n) batch.push_back(paste(b + ":" + std::to_string(n)));
    ASSERT_EQ(code(f.request(ExchangePartial{b, sequence++, 0, std::move(batch)})), "ok");
  }
  std::set<std::string> seen;
  std::vector<std::size_t> sizes;
  for (int round = 0; round < 3; ++round) {
    auto pulled = hub_pull_for_host(f.hub);
    ASSERT_TRUE(pulled) << pulled.error().text();
    sizes.push_back(pulled->events.size());
    for (const SyncEvent& e : pulled->events) EXPECT_TRUE(seen.insert(e.change.key).second) << e.change.key;
    hub_ack_host_cursor(f.hub, pulled->cursor);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{kHostPullEvents, made - kHostPullEvents, 0}));
  EXPECT_EQ(seen.size(), made);
  auto member = hub_collect_member_changes(f.hub, b, 0);
  ASSERT_TRUE(member);
  EXPECT_EQ(member->events.size(), made);
}

// A member's round waits for the host's store to apply what it logged for the host. The host
// applies it and the hub's next session begins before the waiting request looks again; the
// next session has logged past the round's place, and its host cursor is behind: the round is
// in the host's store all the same, so it is answered rather than timed out.
TEST(HubExchange, ARoundWaitingForTheHostsApplyIsAnsweredWhenTheNextSessionBegins) {
  Fixture f(scope_with_paste());
  const std::string b = f.join("B");
  std::thread host;
  f.context.wake_host = [&] {
    host = std::thread([&] {
      std::lock_guard lock(f.context.hub_mutex);
      auto pulled = hub_pull_for_host(f.hub);
      ASSERT_TRUE(pulled) << pulled.error().text();
      hub_ack_host_cursor(f.hub, pulled->cursor);
      hub_context_next_session(f.context);
      std::vector<SyncChange> carried;
      for (int n = 0; n < 5; ++n) carried.push_back(paste(std::string(kHost) + ":paste-" + std::to_string(n)));
      ASSERT_TRUE(hub_route_changes(f.hub, kHost, std::move(carried), SenderView{f.hub.host_scope, 0}));
    });
  };
  const auto start = std::chrono::steady_clock::now();
  const auto answered = exchange(f, b, 1, 0, {paste(b + ":paste-1")});
  const auto waited = std::chrono::steady_clock::now() - start;
  host.join();
  EXPECT_EQ(code(answered), "ok");
  EXPECT_LT(waited, kHostApplyWait);
}

TEST(HubExchange, ARepeatedSequenceIsAnsweredAgainAndRoutedOnce) {
  Fixture f(scope_with_paste());
  const std::string b = f.join("B");
  // The host's own session fails to take the new scope after the exchange was applied:
  // the member sees an error and sends the same request again.
  int adopt_calls = 0;
  f.context.adopt_scope = [&](const SyncScope&) -> LanStatus {
    return ++adopt_calls == 1 ? lan_fail_described("数据格式错误：SYNC_STORAGE_CHANGED") : LanStatus{};
  };
  ScopePatch patch;
  patch.flags[5] = true;
  Request sent = Exchange{b, 1, 0, {paste(b + ":one")}, 3u, patch};
  auto failed = f.request(sent);
  ASSERT_FALSE(failed);
  EXPECT_EQ(error_response(failed.error()).error, LanError(LanFailure::kLocalDataError));
  EXPECT_EQ(f.hub.change_sequence, 1u);
  auto again = f.request(sent);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(f.hub.change_sequence, 1u);  // not routed a second time
  EXPECT_EQ(again->events.size(), 1u);
  EXPECT_EQ(again->cursor, 1u);
  EXPECT_EQ(again->interval_seconds, 3u);
  // Newer changes are not mixed into the repeated answer.
  const std::string c = f.join("C");
  ASSERT_EQ(code(exchange(f, c, 1, 1)), "ok");
  ASSERT_EQ(code(exchange(f, b, 2, 1, {paste(b + ":two")})), "ok");
  auto repeat = exchange(f, b, 2, 1);
  ASSERT_TRUE(repeat);
  EXPECT_EQ(repeat->cursor, 2u);
  EXPECT_EQ(f.hub.change_sequence, 2u);
}

TEST(HubExchange, ABatchIsTakenWholeOrNotAtAll) {
  Fixture f(scope_with_paste());
  const std::string b = f.join("B");
  const std::string c = f.join("C");
  std::vector<SyncChange> full;
  for (int i = 0; i < 200; ++i) full.push_back(paste(b + ":r" + std::to_string(i)));
  std::vector<SyncChange> over = full;
  over.push_back(paste(b + ":r200"));
  struct Case {
    const char* name;
    std::vector<SyncChange> batch;
    std::optional<std::uint32_t> interval;
    const char* code;
  };
  const Case cases[] = {
      {"201 changes", over, {}, "SYNC_TOO_MANY_CHANGES"},
      {"second change of another origin", {paste(b + ":ok"), paste(c + ":theirs")}, {}, "SYNC_INVALID_RECORD_ORIGIN"},
      {"created twice", {paste(b + ":twice"), paste(b + ":twice")}, {}, "SYNC_INVALID_RECORD_ORIGIN"},
      {"unknown record edited", {paste(b + ":never", false)}, {}, "SYNC_RECORD_OUTSIDE_SESSION"},
      {"transfer key", {paste(b + ":transfer-1")}, {}, "SYNC_RECORD_OUTSIDE_SESSION"},
      {"interval 4", {paste(b + ":i")}, 4u, "SYNC_INVALID_INTERVAL"},
      {"interval 60", {paste(b + ":i")}, 60u, "SYNC_INVALID_INTERVAL"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(code(exchange(f, b, 1, 0, k.batch, k.interval)), k.code);
    EXPECT_EQ(f.hub.change_sequence, 0u);
    EXPECT_TRUE(f.hub.record_kinds.empty());
    EXPECT_EQ(f.hub.members.at(b).last_sequence, 0u);
  }
  // At the session's limits (10,000 record keys, a 96 MiB log) a batch is refused with the
  // limit's code, which the member's session ends with and shows, and nothing is taken.
  f.hub.change_log_bytes = kHubMaxLogBytes - 16;
  EXPECT_EQ(code(exchange(f, b, 1, 0, {paste(b + ":past the log")})), "SYNC_QUEUE_FULL");
  f.hub.change_log_bytes = 0;
  for (int i = 0; i < 9'999; ++i) f.hub.record_kinds.emplace(c + ":k" + std::to_string(i), SyncRecordKind::kPasteText);
  EXPECT_EQ(code(exchange(f, b, 1, 0, {paste(b + ":10000th"), paste(b + ":10001st")})), "SYNC_SESSION_LIMIT");
  EXPECT_EQ(f.hub.change_sequence, 0u);
  EXPECT_EQ(f.hub.members.at(b).last_sequence, 0u);
  EXPECT_EQ(code(exchange(f, b, 1, 0, {paste(b + ":10000th")})), "ok") << "the 10,000th key still fits";
  f.hub = hub_state_new(kHost, "Host", 5, scope_with_paste(), [now = f.now] { return *now; });
  const std::string b2 = f.join("B");
  // An edit may follow the change that creates its record in the same batch; 200 pass.
  for (SyncChange& change : full) change.key = b2 + change.key.substr(b.size());
  std::vector<SyncChange> with_edit(full.begin(), full.begin() + 199);
  with_edit.push_back(paste(b2 + ":r0", false, "again"));
  ASSERT_EQ(code(exchange(f, b2, 1, 0, with_edit, 10u)), "ok");
  EXPECT_EQ(f.hub.change_sequence, 200u);
  EXPECT_EQ(f.hub.interval_seconds, 10u);
}

TEST(HubScope, NarrowedScopesAndLateJoinersGetNothingTheyShouldNot) {
  Fixture f(scope_with_paste());
  const std::string b = f.join("B");
  ASSERT_EQ(code(exchange(f, b, 1, 0, {paste(b + ":before")})), "ok");
  // C joins after B's record was routed: neither that record nor its edits reach C.
  const std::string c = f.join("C");
  ASSERT_EQ(code(exchange(f, c, 1, 1)), "ok");
  ASSERT_EQ(code(exchange(f, b, 2, 1, {paste(b + ":before", false, "edited")})), "ok");
  auto c_pull = exchange(f, c, 2, 1);
  ASSERT_TRUE(c_pull);
  EXPECT_TRUE(c_pull->events.empty());
  EXPECT_EQ(c_pull->cursor, 2u);
  // B's records routed after C joined reach C.
  ASSERT_EQ(code(exchange(f, b, 3, 2, {paste(b + ":after")})), "ok");
  c_pull = exchange(f, c, 3, 2);
  ASSERT_TRUE(c_pull);
  ASSERT_EQ(c_pull->events.size(), 1u);
  EXPECT_EQ(c_pull->events[0].change.key, b + ":after");

  // Paste switched off in the group: what is queued loses its recipients and its bytes
  // are counted again; nothing of it is pulled.
  ASSERT_EQ(code(exchange(f, b, 4, 3, {paste(b + ":queued")})), "ok");
  ScopePatch off;
  off.flags[4] = false;  // "paste"
  hub_apply_scope_update(f.hub, kHost, off);
  EXPECT_FALSE(f.hub.host_scope.flag("paste"));
  c_pull = exchange(f, c, 4, 3);
  ASSERT_TRUE(c_pull);
  EXPECT_TRUE(c_pull->events.empty());
  std::uint64_t bytes = 0;
  for (const ChangeLogEntry& e : f.hub.change_log) bytes += e.size;
  EXPECT_EQ(bytes, f.hub.change_log_bytes);
  // A record created outside the sender's scope is known and withheld.
  ASSERT_EQ(code(exchange(f, b, 5, 4, {paste(b + ":outside")})), "ok");
  EXPECT_TRUE(f.hub.withheld_keys.contains(b + ":outside"));
  EXPECT_EQ(code(exchange(f, b, 6, 4, {paste(b + ":outside", false, "x")})), "ok");
  EXPECT_TRUE(exchange(f, c, 5, 4)->events.empty());
}

// A device sends its own record again (back after a restart or an outage): the hub takes it
// and routes it only to the members that lack it; a member coming back is caught up with
// what it lacks, never with its own records.
TEST(HubScope, ARecordSentAgainReachesOnlyTheMembersThatLackIt) {
  Fixture f(scope_with_paste());
  const std::string b = f.join("B");
  ASSERT_EQ(code(exchange(f, b, 1, 0, {paste(b + ":mine")})), "ok");
  const std::uint64_t logged = f.hub.change_sequence;
  // B again, with nobody lacking it: taken, nothing logged.
  ASSERT_EQ(code(exchange(f, b, 2, logged, {paste(b + ":mine")})), "ok");
  EXPECT_EQ(f.hub.change_sequence, logged);
  // A member that lacks it (it left and came back with a new entry) gets it once.
  const std::string c = f.join("C");
  f.hub.members.at(c).known_keys.erase(b + ":mine");
  ASSERT_EQ(code(exchange(f, b, 3, f.hub.change_sequence, {paste(b + ":mine")})), "ok");
  auto c_pull = exchange(f, c, 1, f.hub.members.at(c).acked_cursor);
  ASSERT_TRUE(c_pull);
  std::size_t copies = 0;
  for (const SyncEvent& e : c_pull->events) copies += e.change.key == b + ":mine";
  EXPECT_GE(copies, 1u);
  const std::uint64_t before = f.hub.change_sequence;
  ASSERT_EQ(code(exchange(f, b, 4, f.hub.change_sequence, {paste(b + ":mine")})), "ok");
  EXPECT_EQ(f.hub.change_sequence, before) << "C has it now";
  // Another member's key is still refused, and B's own record never comes back by the join.
  EXPECT_EQ(code(exchange(f, c, 2, c_pull->cursor, {paste(b + ":mine")})), "SYNC_INVALID_RECORD_ORIGIN");
  f.hub.members.at(b).known_keys.clear();
  hub_backfill_member(f.hub, b);
  EXPECT_FALSE(f.hub.members.at(b).known_keys.contains(b + ":mine"));
}

// Started again, the record's device sends it whole as it held it, without what another
// member changed meanwhile. The group's state stays; the sender, which lacks the record now,
// gets that state back, and so does a member caught up later.
TEST(HubScope, ARecordSentAgainAfterARestartKeepsTheGroupsLaterEdit) {
  SyncScope scope = scope_with_paste();
  scope.flag("pasteNotes") = true;
  Fixture f(scope);
  const std::string b = f.join("B");
  const std::string c = f.join("C");
  ASSERT_EQ(code(exchange(f, b, 1, 0, {paste(b + ":mine", true, "as made")})), "ok");
  SyncChange noted = paste(b + ":mine", false, "edited on C");
  noted.organization = SyncOrganization{};
  noted.organization->note = "paid on C";
  ASSERT_EQ(code(exchange(f, c, 1, 0, {noted})), "ok");
  // B's restart: it knows none of what it exchanged and sends its record as it made it.
  f.hub.members.at(b).known_keys.clear();
  auto again = exchange(f, b, 2, f.hub.members.at(b).acked_cursor, {paste(b + ":mine", true, "as made")});
  ASSERT_TRUE(again) << again.error().text();
  ASSERT_FALSE(again->events.empty());
  const SyncChange& back = again->events.back().change;
  EXPECT_EQ(back.key, b + ":mine");
  EXPECT_EQ(back.text, "edited on C");
  ASSERT_TRUE(back.organization && back.organization->note);
  EXPECT_EQ(*back.organization->note, "paid on C");
  const SyncChange& kept = f.hub.record_states.at(b + ":mine");
  EXPECT_EQ(kept.text, "edited on C");
  // C has it: nothing goes to C.
  for (const ChangeLogEntry& e : f.hub.change_log) EXPECT_FALSE(e.recipients.contains(c) && e.sequence > 2);
}

// The member leaves and comes back naming no keys, as after a restart: its first pull.
LanResult<Response> leave_and_pull_back(Fixture& f, const std::string& device, const std::string& peer) {
  if (auto left = f.request(Leave{peer}); !left) return left;
  auto back = f.request(ResumeJoin{"B", device, peer, {}});
  if (!back) return back;
  return exchange(f, peer, 1, back->cursor);
}

// A member that quit and comes back after a restart names none of its records: each of its
// own the session knows is known to it again, its kept state (with what another member
// changed meanwhile) sent to it once, and later edits of others reach it.
TEST(HubNextSession, AMemberBackWithoutItsKeysIsGivenItsOwnRecordsAsTheGroupHoldsThem) {
  SyncScope scope = scope_with_paste();
  scope.flag("pasteNotes") = true;
  Fixture f(scope);
  const std::string dev_b = "00112233445566778899aabbccddeeff", b = "abababababababababababababababab";
  f.hub.trusted_devices = {{dev_b, b}};
  ASSERT_EQ(code(f.request(ResumeJoin{"B", dev_b, b, {}})), "ok");
  const std::string c = f.join("C");
  ASSERT_EQ(code(exchange(f, b, 1, 0, {paste(b + ":kept"), paste(b + ":unkept")})), "ok");
  f.hub.record_states.erase(b + ":unkept");  // past the bound of kept states
  SyncChange noted = paste(b + ":kept", false, "edited on C");
  noted.organization = SyncOrganization{};
  noted.organization->note = "paid on C";
  ASSERT_EQ(code(exchange(f, c, 1, 0, {noted})), "ok");
  auto pulled = leave_and_pull_back(f, dev_b, b);
  ASSERT_TRUE(pulled) << pulled.error().text();
  ASSERT_EQ(pulled->events.size(), 1u);
  EXPECT_EQ(pulled->events[0].change.key, b + ":kept");
  EXPECT_EQ(pulled->events[0].change.text, "edited on C");
  EXPECT_TRUE(f.hub.members.at(b).known_keys.contains(b + ":unkept"));
  SyncChange later = paste(b + ":unkept", false, "later on C");
  ASSERT_EQ(code(exchange(f, c, 2, f.hub.members.at(c).acked_cursor, {later})), "ok");
  pulled = exchange(f, b, 2, pulled->cursor);
  ASSERT_TRUE(pulled) << pulled.error().text();
  ASSERT_EQ(pulled->events.size(), 1u);
  EXPECT_EQ(pulled->events[0].change.text, "later on C");
}

// A member killed and back before it expired keeps its keys at the hub, but its launch lost
// them: an own record its join does not name comes back as the group holds it (so its edits
// made while away meet that state), one it names does not.
TEST(HubNextSession, AMemberBackBeforeItExpiredIsGivenTheOwnRecordsItDidNotName) {
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "named" : "not named");
    Fixture f(scope_with_paste());
    const std::string dev_b = "00112233445566778899aabbccddeeff", b = "abababababababababababababababab";
    f.hub.trusted_devices = {{dev_b, b}};
    ASSERT_EQ(code(f.request(ResumeJoin{"B", dev_b, b, {}})), "ok");
    ASSERT_EQ(code(exchange(f, b, 1, 0, {paste(b + ":kept")})), "ok");
    const std::uint64_t before = f.hub.change_sequence;
    std::vector<KnownRecord> known;
    if (named) known.push_back({b + ":kept", SyncRecordKind::kPasteText});
    ASSERT_EQ(code(f.request(ResumeJoin{"B", dev_b, b, known})), "ok");
    const auto sent_back = std::count_if(f.hub.change_log.begin(), f.hub.change_log.end(), [&](const auto& e) {
      return e.sequence > before && e.change.key == b + ":kept" && e.recipients.contains(b);
    });
    EXPECT_EQ(sent_back, named ? 0 : 1);
  }
}

// Only a member coming into this hosting for the first time makes the host offer its own
// records again: the hub that relayed them to it is gone. Back into the same hosting (before
// its expiry, after it, or into the key limit's next session) it is not.
TEST(HubNextSession, OnlyAMembersFirstComingIntoThisHostingAsksTheHostsOwnRecordsAgain) {
  const std::string dev_b = "00112233445566778899aabbccddeeff", b = "abababababababababababababababab";
  Fixture f(scope_with_paste());
  f.hub.trusted_devices = {{dev_b, b}};
  const auto resume = [&] {
    f.hub.host_records_again = false;
    EXPECT_EQ(code(f.request(ResumeJoin{"B", dev_b, b, {}})), "ok");
    return f.hub.host_records_again;
  };
  EXPECT_TRUE(resume()) << "first time";
  EXPECT_FALSE(resume()) << "back before its expiry";
  ASSERT_EQ(code(f.request(Leave{b})), "ok");
  EXPECT_FALSE(resume()) << "back after leaving";
  f.hub = hub_state_next_session(f.hub);
  EXPECT_FALSE(resume()) << "into the next session";
  // A refused binding leaves it new to the hosting.
  Fixture g(scope_with_paste());
  g.hub.trusted_devices = {{dev_b, b}};
  ASSERT_EQ(code(g.request(ResumeJoin{"A", dev_b, "cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd", {}})), "SYNC_AUTO_CONNECT_UNTRUSTED");
  EXPECT_FALSE(g.hub.members_here.contains("cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd"));
  ASSERT_EQ(code(g.request(ResumeJoin{"B", dev_b, b, {}})), "ok");
  EXPECT_TRUE(g.hub.host_records_again);
}

// Its own OCR records come back the same way; a path reference's state comes as an update
// without its file, which the member has (it would else ask the file of itself).
TEST(HubNextSession, AMemberBackWithoutItsKeysIsGivenItsOwnOcrRecordsAndPathReferencesWithoutTheFile) {
  SyncScope scope = scope_with_paste();
  scope.flag("images") = true;
  scope.flag("notes") = true;
  scope.flag("files") = true;
  scope.flag("fileNotes") = true;
  Fixture f(scope);
  const std::string dev_b = "00112233445566778899aabbccddeeff", b = "abababababababababababababababab";
  f.hub.trusted_devices = {{dev_b, b}};
  ASSERT_EQ(code(f.request(ResumeJoin{"B", dev_b, b, {}})), "ok");
  for (const auto& [key, kind] : {std::pair{b + ":shot", SyncRecordKind::kOcr},
                                  std::pair{b + ":path-file", SyncRecordKind::kPathFile}}) {
    SyncChange held = paste(key);
    held.record_kind = kind;
    held.text.reset();
    held.organization = SyncOrganization{};
    held.organization->note = "paid on C";
    if (kind == SyncRecordKind::kOcr) held.image.emplace();  // a kept OCR state is whole
    else held.file = SyncFile{"notes.txt", 5, std::string(64, 'a')};
    f.hub.record_kinds[key] = kind;
    f.hub.record_states[key] = held;
  }
  auto pulled = leave_and_pull_back(f, dev_b, b);
  ASSERT_TRUE(pulled) << pulled.error().text();
  ASSERT_EQ(pulled->events.size(), 2u);
  const SyncChange& path = pulled->events[0].change;  // in key order
  const SyncChange& shot = pulled->events[1].change;
  EXPECT_EQ(shot.key, b + ":shot");
  EXPECT_EQ(path.key, b + ":path-file");
  EXPECT_FALSE(path.created);
  EXPECT_FALSE(path.file);
  ASSERT_TRUE(path.organization && path.organization->note);
  EXPECT_EQ(*path.organization->note, "paid on C");
  EXPECT_TRUE(validate_sync_event(path)) << "an update a member's checks take";
  for (const std::string& key : {b + ":shot", b + ":path-file"}) EXPECT_TRUE(f.hub.members.at(b).known_keys.contains(key));
  EXPECT_TRUE(f.hub.record_states.at(b + ":path-file").file) << "the kept state keeps its file";
}

// A record made after a member joined but sent before its sender heard of the join (the
// host's round or another member's exchange still on the older member list) reaches the
// new member once, its later edits too, and the sender still gets its own echo.
TEST(HubScope, ARecordSentBeforeTheSenderHeardOfAJoinStillReachesTheNewMember) {
  enum class Sender { kHost, kMember };
  for (Sender who : {Sender::kHost, Sender::kMember}) {
    SCOPED_TRACE(who == Sender::kHost ? "host's round" : "member's exchange");
    Fixture f(scope_with_paste());
    const std::string b = f.join("B");
    ASSERT_EQ(code(exchange(f, b, 1, 0)), "ok");
    const std::uint64_t heard = f.hub.join_generation;  // what the sender last saw
    const std::string late = f.join("Late");
    const std::string sender = who == Sender::kHost ? std::string(kHost) : b;
    auto route = [&](std::vector<SyncChange> batch, std::uint64_t sequence) {
      if (who == Sender::kHost)
        return hub_route_changes(f.hub, kHost, std::move(batch), SenderView{hub_host_effective_scope(f.hub), heard});
      auto r = exchange(f, b, sequence, f.hub.members.at(b).acked_cursor, std::move(batch));
      return r ? LanStatus{} : lan_fail(r.error());
    };
    ASSERT_TRUE(route({paste(sender + ":made-after-the-join")}, 2));
    EXPECT_TRUE(f.hub.members.at(sender).known_keys.contains(sender + ":made-after-the-join"));
    auto pulled = exchange(f, late, 1, 0);
    ASSERT_TRUE(pulled) << pulled.error().text();
    ASSERT_EQ(pulled->events.size(), 1u);
    EXPECT_EQ(pulled->events[0].change.key, sender + ":made-after-the-join");
    // Once, then its edit.
    ASSERT_TRUE(route({paste(sender + ":made-after-the-join", false, "edited")}, 3));
    pulled = exchange(f, late, 2, pulled->cursor);
    ASSERT_TRUE(pulled) << pulled.error().text();
    ASSERT_EQ(pulled->events.size(), 1u);
    EXPECT_EQ(pulled->events[0].change.text, "edited");
    pulled = exchange(f, late, 3, pulled->cursor);
    ASSERT_TRUE(pulled);
    EXPECT_TRUE(pulled->events.empty());
  }
}

TEST(HubScope, ThePullStopsAtItsByteBudgetAndResumesFromTheReachedCursor) {
  Fixture f(scope_with_paste());
  const std::string b = f.join("B");
  ASSERT_EQ(code(exchange(f, b, 1, 0, {paste(b + ":a"), paste(b + ":b"), paste(b + ":c")})), "ok");
  // Make the log look large without building 71 MiB: the budget counts logged sizes.
  f.hub.change_log[0].size = kHubReplyBudget / 2;
  f.hub.change_log[1].size = kHubReplyBudget / 2;
  f.hub.change_log[2].size = 10;
  auto first = hub_collect_member_changes(f.hub, b, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->events.size(), 2u);
  EXPECT_EQ(first->cursor, 2u);
  auto rest = hub_collect_member_changes(f.hub, b, first->cursor);
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->events.size(), 1u);
  EXPECT_EQ(rest->events[0].sequence, 3u);
  EXPECT_EQ(code(hub_collect_member_changes(f.hub, "ffffffffffffffffffffffffffffffff", 0)), "SYNC_SESSION_EXPIRED");
}

TEST(HubLiveText, UpdatesPollsAndTheirRefusals) {
  Fixture f;
  const std::string a = f.join("A");
  const std::string b = f.join("B");
  const std::string c = f.join("C");
  struct Case {
    const char* name;
    std::uint64_t revision;
    std::vector<std::string> targets;
    std::size_t size;
    const char* code;
  };
  const Case cases[] = {
      {"revision 0", 0, {b}, 1, "SYNC_INVALID_DATA"},
      {"one byte too long", 1, {b}, kHubMaxLiveText + 1, "SYNC_INVALID_DATA"},
      {"no target", 1, {}, 1, "SYNC_TRANSFER_INVALID_TARGET"},
      {"target twice", 1, {b, b}, 1, "SYNC_TRANSFER_INVALID_TARGET"},
      {"to itself", 1, {a, b}, 1, "SYNC_TRANSFER_INVALID_TARGET"},
      {"unknown target", 1, {"ffffffffffffffffffffffffffffffff"}, 1, "SYNC_TRANSFER_TARGET_LEFT"},
      {"exactly 4 MiB", 1, {b, c}, kHubMaxLiveText, "ok"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(code(f.request(LiveTextUpdate{a, k.revision, k.targets, std::string(k.size, 'x')})), k.code);
  }
  EXPECT_EQ(f.hub.live_text_version, 1u);
  // The same or a lower revision stores nothing and answers the kept text, even with
  // targets that would be refused.
  auto stale = f.request(LiveTextUpdate{a, 1, {}, "other"});
  ASSERT_TRUE(stale);
  ASSERT_EQ(stale->live_texts.size(), 1u);
  EXPECT_EQ(stale->live_texts[0].version, 1u);
  EXPECT_EQ(f.hub.live_text_version, 1u);
  // A newer text to B only: C keeps the first.
  ASSERT_EQ(code(f.request(LiveTextUpdate{a, 2, {b}, "second"})), "ok");
  auto b_poll = f.request(LiveTextPoll{b, 0});
  ASSERT_TRUE(b_poll);
  ASSERT_EQ(b_poll->live_texts.size(), 1u);
  EXPECT_EQ(b_poll->live_texts[0].text, "second");
  EXPECT_EQ(b_poll->live_texts[0].source_name, "A");
  EXPECT_EQ(b_poll->live_cursor, 2u);
  auto c_poll = f.request(LiveTextPoll{c, 0});
  ASSERT_TRUE(c_poll);
  ASSERT_EQ(c_poll->live_texts.size(), 1u);
  EXPECT_EQ(c_poll->live_texts[0].version, 1u);
  EXPECT_TRUE(f.request(LiveTextPoll{c, 2})->live_texts.empty());
  EXPECT_EQ(code(f.request(LiveTextPoll{c, 3})), "SYNC_INVALID_SEQUENCE");
  // The source leaves: its texts leave every inbox.
  ASSERT_EQ(code(f.request(Leave{a})), "ok");
  EXPECT_TRUE(f.hub.live_text_inboxes.empty());
  EXPECT_TRUE(f.hub.live_text_sources.empty());
}

TEST(LanAddress, ProbesFirstThenTheInterfacesWithTheDefaultRouteFirst) {
  using platform::Ipv4InterfaceAddress;
  const auto no_route = [](std::uint32_t, std::uint16_t) -> std::optional<std::uint32_t> { return std::nullopt; };
  const auto interfaces = [](std::vector<Ipv4InterfaceAddress> list) { return [list] { return list; }; };
  const Ipv4InterfaceAddress lo{"lo", 0x7F000001u, true, true, false};
  const Ipv4InterfaceAddress link_local{"eth0", 0xA9FE0702u, true, false, false};
  const Ipv4InterfaceAddress wifi{"wlan0", 0xC0A80105u, true, false, true};
  const Ipv4InterfaceAddress down{"eth1", 0x0A000001u, false, false, false};
  const Ipv4InterfaceAddress public_ip{"eth2", 0x08080808u, true, false, true};
  struct Case {
    const char* name;
    LanAddressSources sources;
    std::uint16_t port;
    const char* result;
  };
  const auto probe = [](std::uint32_t public_answer) {
    return [public_answer](std::uint32_t destination, std::uint16_t) -> std::optional<std::uint32_t> {
      // A public source for the documentation address, the private one for 192.168.x.
      if (destination == 0xC0000201u) return public_answer;
      if (destination == 0xC0A8FFFEu) return 0xC0A80007u;
      return std::nullopt;
    };
  };
  const Case cases[] = {
      {"port 0", {no_route, interfaces({wifi})}, 0, "SYNC_INVALID_ADDRESS"},
      {"second probe", {probe(0x08080808u), interfaces({})}, 4000, "192.168.0.7:4000"},
      {"no route, link-local only", {no_route, interfaces({lo, link_local})}, 4000, "169.254.7.2:4000"},
      {"no route, default route first", {no_route, interfaces({link_local, down, wifi})}, 9, "192.168.1.5:9"},
      {"loopback only", {no_route, interfaces({lo})}, 4000, "SYNC_NO_LAN_ADDRESS"},
      {"public and down only", {no_route, interfaces({public_ip, down})}, 4000, "SYNC_NO_LAN_ADDRESS"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto got = lan_local_ipv4(k.port, k.sources);
    EXPECT_EQ(got ? *got : got.error().text(), k.result);
  }
  for (std::uint32_t refused : {0u, 0xFFFFFFFFu, 0xE0000001u, 0x7F000001u, 0xAC200001u, 0x64400001u})
    EXPECT_FALSE(lan_ipv4_is_usable(refused)) << refused;
  for (std::uint32_t usable : {0x0A000001u, 0xAC100001u, 0xAC1FFFFEu, 0xC0A80001u, 0xA9FE0001u})
    EXPECT_TRUE(lan_ipv4_is_usable(usable)) << usable;
}

TEST(HubTransfer, OneTimeRecordsReachTheirTargetsOnceWhateverTheScope) {
  Fixture f;  // paste is off in the group: a transfer goes anyway
  const std::string b = f.join("B");
  const std::string c = f.join("C");
  const std::string d = f.join("D");
  const SyncChange record = paste(b + ":transfer-1", true, "only for C");
  struct Case {
    const char* name;
    std::vector<std::string> targets;
    SyncChange change;
    const char* code;
  };
  SyncChange not_created = record;
  not_created.created = false;
  const Case cases[] = {
      {"no target", {}, record, "SYNC_TRANSFER_INVALID_TARGET"},
      {"to itself", {b}, record, "SYNC_TRANSFER_INVALID_TARGET"},
      {"twice", {c, c}, record, "SYNC_TRANSFER_INVALID_TARGET"},
      {"another's key", {c}, paste(c + ":transfer-1"), "SYNC_INVALID_RECORD_ORIGIN"},
      {"an ordinary key", {c}, paste(b + ":r1"), "SYNC_INVALID_RECORD_ORIGIN"},
      {"not created", {c}, not_created, "SYNC_INVALID_RECORD_ORIGIN"},
      {"a target that left", {"ffffffffffffffffffffffffffffffff"}, record, "SYNC_TRANSFER_TARGET_LEFT"},
      {"first", {c}, record, "ok"},
      {"repeat", {c}, record, "ok"},
      {"one more target", {c, d}, record, "SYNC_TRANSFER_CHANGED"},
      {"changed text", {c}, paste(b + ":transfer-1", true, "other"), "SYNC_TRANSFER_CHANGED"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(code(f.request(Transfer{b, k.targets, k.change})), k.code);
  }
  EXPECT_EQ(f.hub.change_sequence, 1u);  // the repeat queued nothing
  // Transfer keys never enter as ordinary changes.
  EXPECT_EQ(code(exchange(f, b, 1, 0, {paste(b + ":transfer-2")})), "SYNC_RECORD_OUTSIDE_SESSION");
  auto to_c = exchange(f, c, 1, 0);
  ASSERT_TRUE(to_c);
  ASSERT_EQ(to_c->events.size(), 1u);
  EXPECT_TRUE(to_c->events[0].one_time);
  EXPECT_EQ(to_c->events[0].change.text, "only for C");
  auto to_d = exchange(f, d, 1, 0);
  ASSERT_TRUE(to_d);
  EXPECT_TRUE(to_d->events.empty());
}

// A whole session's worth of one-time records, all received: none of them is ever queued
// again by a late repeat, a changed one is still refused, and the session stays at its
// limit of distinct keys.
TEST(HubTransfer, TenThousandReceivedRecordsAreNeverSentTwiceAndTheLimitHolds) {
  Fixture f;
  const std::string b = f.join("B");
  const std::string c = f.join("C");
  const std::string d = f.join("D");
  const auto record = [&](std::size_t i, std::string text = "sent once") {
    return paste(b + ":transfer-" + std::to_string(i), true, std::move(text));
  };
  const std::vector<std::string> to_c{c}, to_both{c, d};
  for (std::size_t i = 0; i < kHubMaxTransfers; ++i)
    ASSERT_EQ(code(f.request(Transfer{b, i % 2 ? to_both : to_c, record(i)})), "ok") << i;
  // Both receivers take everything and acknowledge it: the log settles to nothing.
  for (const std::string& peer : {c, d}) {
    auto got = exchange(f, peer, 1, 0);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->events.size(), peer == c ? kHubMaxTransfers : kHubMaxTransfers / 2);
    ASSERT_TRUE(exchange(f, peer, 2, got->cursor));
  }
  EXPECT_TRUE(f.hub.change_log.empty());
  const std::uint64_t logged = f.hub.change_sequence;
  struct Case {
    const char* name;
    std::vector<std::string> targets;
    SyncChange change;
    const char* code;
  };
  const Case cases[] = {
      {"the first again", to_c, record(0), "ok"},
      {"one in the middle again", to_both, record(5'001), "ok"},
      {"the last again", to_both, record(kHubMaxTransfers - 1), "ok"},
      {"targets in another order", {d, c}, record(3), "ok"},
      {"a target more", to_both, record(0), "SYNC_TRANSFER_CHANGED"},
      {"a target less", to_c, record(1), "SYNC_TRANSFER_CHANGED"},
      {"another target", {d}, record(0), "SYNC_TRANSFER_CHANGED"},
      {"another text", to_c, record(0, "sent twice"), "SYNC_TRANSFER_CHANGED"},
      {"a new key", to_c, record(kHubMaxTransfers), "SYNC_SESSION_LIMIT"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(code(f.request(Transfer{b, k.targets, k.change})), k.code);
  }
  EXPECT_EQ(f.hub.change_sequence, logged) << "a repeat was queued again";
  EXPECT_EQ(f.hub.transfer_registry.size(), kHubMaxTransfers);
  auto later = exchange(f, c, 3, logged);
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->events.empty());
}

}  // namespace
}  // namespace tessmark::lan_sync
