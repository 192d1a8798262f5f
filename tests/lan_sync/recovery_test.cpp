// Group recovery: the view's checks and JSON form, filing a member's view into the stored
// room, the decision of a pass on an injected clock, the members asked, the listener's
// admission limits, and one conversation over loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "lan_sync/discovery/discovery_state.h"
#include "lan_sync/pairing/pairing.h"
#include "lan_sync/recovery/group_recovery.h"
#include "testing/temp_dir.h"

namespace tessmark::lan_sync {
namespace {

using testing::TempDir;
using Kind = RecoveryDecision::Kind;

std::string id_of(char c) { return std::string(32, c); }

Key32 secret_of(std::uint8_t b) {
  Key32 k{};
  k.fill(b);
  return k;
}

std::string hex_of(const Key32& k) { return hex_encode(k); }

std::string link_at(const std::string& host_port, const Key32& secret) {
  auto address = parse_socket_address(host_port);
  return format_invitation_link(reinterpret_cast<const sockaddr*>(&*address), secret);
}

// A detached view of device `c` in the group of `secret`.
View detached(char c, const Key32& secret = secret_of(7)) {
  View v;
  v.group = room_identity_of_secret(secret);
  v.member = Member{id_of(c), id_of(static_cast<char>('0' + (c - 'a'))), std::string("device ") + c, {}};
  v.port = 41000;
  v.enabled = true;
  v.scope = default_sync_scope();
  v.interval = 5;
  return v;
}

View hosting(char c, std::uint64_t round, std::uint64_t connected, const Key32& secret = secret_of(7)) {
  View v = detached(c, secret);
  v.term = Term{round, id_of(c)};
  v.invitation = link_at("10.0.0.5:40000", secret);
  v.connected_count = connected;
  return v;
}

TEST(RecoveryView, ChecksOfEveryShape) {
  struct Case {
    const char* name;
    std::function<void(View&)> change;
    const char* error;  // nullptr: valid
  };
  const Case cases[] = {
      {"detached", [](View&) {}, nullptr},
      {"hosting", [](View& v) { v = hosting('a', 3, 1); }, nullptr},
      {"following", [](View& v) { v.following = Term{2, id_of('b')}; }, nullptr},
      {"invitation without term", [](View& v) { v.invitation = link_at("10.0.0.5:40000", secret_of(7)); },
       "SYNC_RECOVERY_INVALID"},
      {"term and following", [](View& v) { v = hosting('a', 3, 0); v.following = Term{2, id_of('b')}; },
       "SYNC_RECOVERY_INVALID"},
      {"term of another leader", [](View& v) { v = hosting('a', 3, 0); v.term->leader = id_of('b'); },
       "SYNC_RECOVERY_INVALID"},
      {"term round 0", [](View& v) { v = hosting('a', 3, 0); v.term->round = 0; }, "SYNC_RECOVERY_INVALID"},
      {"term without invitation", [](View& v) { v = hosting('a', 3, 0); v.invitation.reset(); },
       "SYNC_RECOVERY_INVALID"},
      {"invitation of another group", [](View& v) { v = hosting('a', 3, 0); v.invitation = link_at("10.0.0.5:40000", secret_of(8)); },
       "SYNC_AUTH_FAILED"},
      {"upper-case group", [](View& v) {
         v = hosting('a', 3, 0);
         for (char& ch : v.group) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
       },
       "SYNC_AUTH_FAILED"},
      {"following itself", [](View& v) { v.following = Term{2, id_of('a')}; }, "SYNC_RECOVERY_INVALID"},
      {"following round 0", [](View& v) { v.following = Term{0, id_of('b')}; }, "SYNC_RECOVERY_INVALID"},
      {"following a bad id", [](View& v) { v.following = Term{1, "xyz"}; }, "SYNC_INVALID_PEER"},
      {"interval 4", [](View& v) { v.interval = 4; }, "SYNC_RECOVERY_INVALID"},
      {"port 0", [](View& v) { v.port = 0; }, "SYNC_RECOVERY_INVALID"},
      {"connectedCount 256", [](View& v) { v.connected_count = 256; }, nullptr},
      {"connectedCount 257", [](View& v) { v.connected_count = 257; }, "SYNC_RECOVERY_INVALID"},
      {"8 addresses", [](View& v) { v.member.addresses.assign(8, "10.0.0.1:1"); }, nullptr},
      {"9 addresses", [](View& v) { v.member.addresses.assign(9, "10.0.0.1:1"); }, "SYNC_RECOVERY_INVALID"},
      {"public address", [](View& v) { v.member.addresses = {"8.8.8.8:1"}; }, "SYNC_ADDRESS_NOT_LOCAL"},
      {"bad name", [](View& v) { v.member.name = "  "; }, "SYNC_INVALID_DEVICE_NAME"},
      {"same peer id twice", [](View& v) {
         v.members = {detached('b').member, detached('c').member};
         v.members[1].peer_id = v.members[0].peer_id;
       },
       "SYNC_RECOVERY_INVALID"},
      {"256 members", [](View& v) {
         for (int i = 0; i < 256; ++i) {
           char hex[33];
           std::snprintf(hex, sizeof hex, "%032x", i);
           char peer[33];
           std::snprintf(peer, sizeof peer, "%032x", i + 1000);
           v.members.push_back(Member{hex, peer, "m", {}});
         }
       },
       nullptr},
      {"257 members", [](View& v) {
         for (int i = 0; i < 257; ++i) {
           char hex[33];
           std::snprintf(hex, sizeof hex, "%032x", i);
           v.members.push_back(Member{hex, hex, "m", {}});
         }
       },
       "SYNC_RECOVERY_INVALID"},
  };
  for (const Case& c : cases) {
    View v = detached('a');
    c.change(v);
    auto checked = recovery_message_validate(v);
    if (c.error) {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error().text(), c.error) << c.name;
    } else {
      EXPECT_TRUE(checked) << c.name << ": " << (checked ? "" : checked.error().text());
    }
  }
}

TEST(RecoveryView, JsonFormReadsBackAndRefusesWhatIsNotAMessage) {
  RecoveryMessage message{id_of('b'), hosting('a', 9, 2)};
  message.view.members = {detached('c').member};
  message.view.members[0].addresses = {"192.168.1.7:41000", "[fe80::1]:41000"};
  auto json = recovery_message_json(message);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->find(", "), std::string::npos);
  EXPECT_EQ(json->find('\n'), std::string::npos);
  EXPECT_NE(json->find("\"following\":null"), std::string::npos);  // absent written as null
  auto back = recovery_message_parse(*json);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->target, message.target);
  EXPECT_EQ(back->view, message.view);

  const auto replace = [&](std::string from, std::string to) {
    std::string text = *json;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // Missing and null optional keys both read as absent.
  auto no_following = recovery_message_parse(replace(",\"following\":null", ""));
  ASSERT_TRUE(no_following);
  EXPECT_FALSE(no_following->view.following);
  const std::string unreadable[] = {
      replace("\"round\":9,", "\"round\":9,\"addresses\":[],"),  // unknown key inside a Term
      replace("\"port\":41000", "\"port\":70000"),
      replace("\"interval\":5", "\"interval\":-1"),
      replace("\"interval\":5", "\"interval\":5,\"interval\":5"),
      replace("\"192.168.1.7:41000\"", "\"192.168.1.7\""),  // not a socket address
      replace("\"enabled\":true,", ""),                      // a required key missing
      "[\"" + id_of('b') + "\"]",
  };
  for (const std::string& text : unreadable) {
    auto read = recovery_message_parse(text);
    ASSERT_FALSE(read) << text.substr(0, 80);
    EXPECT_EQ(read.error().text(), "SYNC_INVALID_MESSAGE");
  }
}

// A loaded recovery state of device 'f' in the group of secret 7, with members a and b.
struct StoredGroup {
  TempDir dir;
  GroupRecoveryState state;
  Key32 secret = secret_of(7);
  StoredGroup() {
    GroupRecoveryRecord record;
    record.device_id = id_of('f');
    Room room;
    room.secret = hex_of(secret);
    room.local_peer = id_of('9');
    room.term = Term{2, id_of('a')};
    room.members[id_of('f')] = Member{id_of('f'), id_of('9'), "me", {}};
    room.members[id_of('a')] = Member{id_of('a'), id_of('0'), "device a", {"10.0.0.1:41000"}};
    room.members[id_of('b')] = Member{id_of('b'), id_of('1'), "device b", {"10.0.0.2:41000"}};
    record.room = room;
    EXPECT_TRUE(group_recovery_write_file(dir.path(), record));
    EXPECT_TRUE(group_recovery_read_file(state, dir.path(), id_of('f')));
  }
  std::filesystem::file_time_type written() const {
    return std::filesystem::last_write_time(std::filesystem::path(dir.path()) / "lan-group-recovery.json");
  }
};

sockaddr_storage from(const std::string& host_port) { return *parse_socket_address(host_port); }

TEST(RecoveryAccept, MergesIntoTheStoredRoomByTheRules) {
  StoredGroup g;
  const std::uint64_t generation = g.state.generation;
  // The sender's own addresses are replaced by where it came from; the link names that host.
  View v = hosting('a', 3, 1);
  v.member.addresses = {"10.1.1.1:1", "10.1.1.2:1", "10.1.1.3:1"};
  v.members = {detached('c').member, Member{id_of('f'), id_of('8'), "not me", {}}};
  auto source = from("192.168.1.7:5555");
  ASSERT_TRUE(group_recovery_accept_message(g.state, v, reinterpret_cast<sockaddr*>(&source), false, 0, 1000));
  {
    const auto& members = g.state.record.room->members;
    EXPECT_EQ(members.at(id_of('a')).addresses, std::vector<std::string>{"192.168.1.7:41000"});
    EXPECT_TRUE(members.contains(id_of('c')));
    EXPECT_EQ(members.at(id_of('f')).name, "me");  // the own entry is never overwritten
    const View& kept = g.state.views.at(id_of('a')).view;
    EXPECT_EQ(*kept.invitation, link_at("192.168.1.7:40000", g.secret));
    EXPECT_EQ(g.state.views.at(id_of('a')).at_ms, 1000);
  }
  auto v6 = from("[fe80::7]:5555");
  ASSERT_TRUE(group_recovery_accept_message(g.state, hosting('a', 3, 1), reinterpret_cast<sockaddr*>(&v6), false, 0, 1100));
  EXPECT_EQ(*g.state.views.at(id_of('a')).view.invitation, link_at("[fe80::7]:40000", g.secret));

  // The same view again writes nothing but is kept with its new time.
  const auto before = g.written();
  View same = detached('b');
  same.member.addresses = {};
  auto b_source = from("10.0.0.2:9");
  ASSERT_TRUE(group_recovery_accept_message(g.state, same, reinterpret_cast<sockaddr*>(&b_source), false, 0, 2000));
  EXPECT_EQ(g.written(), before);
  EXPECT_EQ(g.state.views.at(id_of('b')).at_ms, 2000);

  // A candidate whose peer id another device holds is skipped.
  View thief = detached('d');
  thief.member.peer_id = id_of('0');  // a's peer id
  ASSERT_TRUE(group_recovery_accept_message(g.state, thief, reinterpret_cast<sockaddr*>(&b_source), false, 0, 2100));
  EXPECT_FALSE(g.state.record.room->members.contains(id_of('d')));

  struct Refusal {
    const char* name;
    std::function<void(GroupRecoveryState&, View&, bool&, std::uint64_t&)> set_up;
    const char* error;
  };
  const Refusal refusals[] = {
      {"blocked sender", [](GroupRecoveryState& s, View&, bool&, std::uint64_t&) { s.record.blocked = {id_of('a')}; },
       "SYNC_AUTO_CONNECT_UNTRUSTED"},
      {"own id as sender", [](GroupRecoveryState&, View& v, bool&, std::uint64_t&) { v.member.device_id = id_of('f'); },
       "SYNC_AUTO_CONNECT_UNTRUSTED"},
      {"another group", [](GroupRecoveryState&, View& v, bool&, std::uint64_t&) { v = detached('a', secret_of(8)); },
       "SYNC_AUTH_FAILED"},
      {"left", [](GroupRecoveryState& s, View&, bool&, std::uint64_t&) { s.record.left = true; }, "SYNC_AUTH_FAILED"},
      {"manual after a reload", [](GroupRecoveryState&, View&, bool& manual, std::uint64_t& gen) {
         manual = true;
         gen -= 1;
       },
       "SYNC_AUTO_CONNECT_DISABLED"},
  };
  for (const Refusal& r : refusals) {
    StoredGroup fresh;
    View view = detached('a');
    bool manual = false;
    std::uint64_t gen = fresh.state.generation;
    r.set_up(fresh.state, view, manual, gen);
    auto filed = group_recovery_accept_message(fresh.state, view, reinterpret_cast<sockaddr*>(&source), manual, gen, 5);
    ASSERT_FALSE(filed) << r.name;
    EXPECT_EQ(filed.error().text(), r.error) << r.name;
    EXPECT_TRUE(fresh.state.views.empty()) << r.name;
  }
  // With left set, a manual acceptance that passes the stored-room check merges.
  {
    StoredGroup fresh;
    fresh.state.record.left = true;
    ASSERT_TRUE(group_recovery_accept_message(fresh.state, detached('c'), reinterpret_cast<sockaddr*>(&source), true,
                                              fresh.state.generation, 5));
    EXPECT_TRUE(fresh.state.record.room->members.contains(id_of('c')));
  }
  EXPECT_EQ(generation, g.state.generation);  // filing never moves the generation
}

TEST(RecoveryAccept, RoundAdoptsTheTermAndBuildViewFollowsForSixSeconds) {
  StoredGroup g;
  LanSyncStatus status;
  status.state = "connected";
  status.device_name = "me";
  status.invitation = link_at("10.0.0.5:40000", g.secret);
  status.peers = {{"p1", "a"}, {"p2", "b"}, {"p3", "c"}};

  const std::uint64_t generation = g.state.generation;
  const View host = hosting('a', 4, 2);
  ASSERT_TRUE(group_recovery_round(g.state, host, false, 0, 10'000));
  EXPECT_EQ(g.state.record.room->term, (Term{4, id_of('a')}));
  EXPECT_EQ(g.state.repair_state, "connected");
  EXPECT_TRUE(g.state.activated);
  EXPECT_EQ(g.state.generation, generation);  // automatic rounds leave it
  ASSERT_TRUE(group_recovery_round(g.state, host, true, generation, 10'000));
  EXPECT_EQ(g.state.generation, generation + 1);  // a manual one raises it
  auto stale = group_recovery_round(g.state, host, true, generation, 10'000);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text(), "SYNC_AUTO_CONNECT_DISABLED");
  EXPECT_EQ(group_recovery_round(g.state, detached('a'), false, 0, 1).error().text(), "SYNC_RECOVERY_INVALID");

  // Following for under 6 s after the round, attached throughout, not while detached.
  for (auto [at, follows] : {std::pair{15'900, true}, {16'000, false}, {9'000, true}}) {
    auto view = group_recovery_build_view(g.state, status, 41000, true, at);
    ASSERT_TRUE(view);
    EXPECT_TRUE(view->attached);
    EXPECT_EQ(view->following.has_value(), follows) << at;
    EXPECT_FALSE(view->term);
  }
  status.state = "hosting";
  auto hosted = group_recovery_build_view(g.state, status, 41000, true, 10'000);
  ASSERT_TRUE(hosted);
  EXPECT_EQ(hosted->connected_count, 2u);
  EXPECT_TRUE(hosted->term && hosted->invitation);
  status.invitation = link_at("10.0.0.5:40000", secret_of(9));  // hosting another room
  auto other = group_recovery_build_view(g.state, status, 41000, true, 10'000);
  EXPECT_FALSE(other->term || other->invitation || other->attached);
  EXPECT_EQ(other->connected_count, 0u);
  g.state.record.blocked = {id_of('b')};
  auto without_b = group_recovery_build_view(g.state, status, 41000, true, 10'000);
  EXPECT_EQ(without_b->members.size(), 2u);
  EXPECT_TRUE(g.state.record.room->members.contains(id_of('b')));
}

Room room_with_term(std::uint64_t round, char leader) {
  Room room;
  room.secret = hex_of(secret_of(7));
  room.term = Term{round, round ? id_of(leader) : ""};
  return room;
}

TEST(RecoveryDecision, RankingElectionCoolDownAndFollowing) {
  const std::string me = id_of('b');
  struct Case {
    const char* name;
    std::function<void(View& own, std::vector<View>& received, RecoveryLoopState& loop)> set_up;
    std::int64_t now;
    Kind kind;
    std::string target = "";
    std::uint64_t round = 0;
  };
  const Case cases[] = {
      {"attached without following settles",
       [](View& own, std::vector<View>& r, RecoveryLoopState&) {
         own.attached = true;
         r = {hosting('c', 9, 3)};
       },
       0, Kind::kSettle},
      {"a host with members ranks above a higher round",
       [](View&, std::vector<View>& r, RecoveryLoopState&) { r = {hosting('a', 3, 2), hosting('c', 9, 0)}; }, 0,
       Kind::kJoin, id_of('a')},
      {"equal count and round: the greater leader",
       [](View&, std::vector<View>& r, RecoveryLoopState&) { r = {hosting('c', 5, 1), hosting('a', 5, 1)}; }, 0,
       Kind::kJoin, id_of('c')},
      {"following the best term settles",
       [](View& own, std::vector<View>& r, RecoveryLoopState&) {
         own.attached = true;
         own.following = Term{5, id_of('c')};
         r = {hosting('c', 5, 1)};
       },
       0, Kind::kSettle},
      {"following an older round joins",
       [](View& own, std::vector<View>& r, RecoveryLoopState&) {
         own.attached = true;
         own.following = Term{4, id_of('c')};
         r = {hosting('c', 5, 1)};
       },
       0, Kind::kJoin, id_of('c')},
      {"a cooling host is passed over",
       [](View&, std::vector<View>& r, RecoveryLoopState& loop) {
         r = {hosting('c', 5, 1)};
         loop.cooldowns[id_of('c')] = 20'000;
       },
       19'999, Kind::kWait},
      {"its cool-down over, it is joined again",
       [](View&, std::vector<View>& r, RecoveryLoopState& loop) {
         r = {hosting('c', 5, 1)};
         loop.cooldowns[id_of('c')] = 20'000;
       },
       20'000, Kind::kJoin, id_of('c')},
      {"not enabled never joins",
       [](View& own, std::vector<View>& r, RecoveryLoopState&) {
         own.enabled = false;
         r = {hosting('c', 5, 1)};
       },
       0, Kind::kSettle},
      {"no host: waits under 6 s",
       [](View&, std::vector<View>& r, RecoveryLoopState& loop) {
         r = {detached('a')};
         loop.waiting_since = 0;
       },
       5'999, Kind::kWait},
      {"no host after 6 s: the greatest id of those looking is elected, here another",
       [](View&, std::vector<View>& r, RecoveryLoopState& loop) {
         r = {detached('a'), detached('c')};
         loop.waiting_since = 0;
       },
       6'000, Kind::kWait},
      {"no host after 6 s: this device elected hosts under the next round",
       [](View&, std::vector<View>& r, RecoveryLoopState& loop) {
         View attached = detached('c');
         attached.attached = true;
         View off = detached('d');
         off.enabled = false;
         r = {detached('a'), attached, off};
         loop.waiting_since = 0;
         loop.highest_round = 6;
       },
       6'000, Kind::kHost, "", 7},
      {"views of another group do not count",
       [](View&, std::vector<View>& r, RecoveryLoopState& loop) {
         r = {detached('c', secret_of(8)), hosting('d', 9, 3, secret_of(8))};
         loop.waiting_since = 0;
       },
       6'000, Kind::kHost, "", 3},
      {"this device cooling after a failed host is not elected",
       [](View&, std::vector<View>& r, RecoveryLoopState& loop) {
         r = {detached('a')};
         loop.waiting_since = 0;
         loop.cooldowns[id_of('b')] = 30'000;
       },
       6'000, Kind::kWait},
      {"the last round cannot grow",
       [](View&, std::vector<View>& r, RecoveryLoopState& loop) {
         r = {detached('a')};
         loop.waiting_since = 0;
         loop.highest_round = UINT64_MAX;
       },
       6'000, Kind::kWait},
  };
  for (const Case& c : cases) {
    RecoveryLoopState loop;
    View own = detached('b');
    std::vector<View> received;
    c.set_up(own, received, loop);
    const RecoveryDecision d = recovery_decide(loop, own, received, room_with_term(2, 'a'), me, c.now);
    EXPECT_EQ(d.kind, c.kind) << c.name;
    if (c.kind == Kind::kJoin) EXPECT_EQ(d.device_id, c.target) << c.name;
    if (c.kind == Kind::kHost) EXPECT_EQ(d.round, c.round) << c.name;
  }
  // The wait starts at the first pass without a host, and ends 6 s later.
  RecoveryLoopState loop;
  View own = detached('b');
  EXPECT_EQ(recovery_decide(loop, own, {detached('a')}, room_with_term(0, 'a'), me, 100'000).kind, Kind::kWait);
  EXPECT_EQ(loop.waiting_since, 100'000);
  EXPECT_EQ(recovery_decide(loop, own, {detached('a')}, room_with_term(0, 'a'), me, 105'999).kind, Kind::kWait);
  EXPECT_EQ(recovery_decide(loop, own, {detached('a')}, room_with_term(0, 'a'), me, 106'000).kind, Kind::kHost);
}

TEST(RecoveryDecision, FreshViewsAreTheLastSixSecondsInDeviceIdOrder) {
  StoredGroup g;
  for (auto [c, at] : {std::pair{'c', 4'000}, {'a', 4'100}, {'b', 3'999}}) {
    View v = detached(c);
    g.state.views[v.member.device_id] = ReceivedView{v, at};
  }
  const auto fresh = recovery_fresh_views(g.state, 9'999);
  ASSERT_EQ(fresh.size(), 2u);
  EXPECT_EQ(fresh[0].member.device_id, id_of('a'));
  EXPECT_EQ(fresh[1].member.device_id, id_of('c'));
  EXPECT_EQ(g.state.views.size(), 2u);  // the stale one is dropped
}

TEST(RecoveryCandidates, RotationLimitsAndDiscoveredAddresses) {
  std::map<std::string, std::vector<std::string>> map;
  for (char c : {'a', 'b', 'c'}) map[id_of(c)] = {"10.0.0.1:1"};
  map[id_of('e')] = {};  // nothing to ask at
  RecoveryLoopState loop;
  loop.rotation = 4;
  const View own = detached('z');
  const Room room = room_with_term(3, 'c');
  const auto ids = [](const auto& list) {
    std::string out;
    for (const auto& [id, addresses] : list) out += id[0];
    return out;
  };
  EXPECT_EQ(ids(recovery_candidate_list(loop, map, own, room)), "bca");
  EXPECT_EQ(ids(recovery_candidate_list(loop, map, own, room)), "cab");
  View following = own;
  following.following = Term{3, id_of('c')};
  loop.rotation = 0;
  EXPECT_EQ(ids(recovery_candidate_list(loop, map, following, room)), "ca");
  std::map<std::string, std::vector<std::string>> twelve;
  for (char c = 'a'; c < 'a' + 12; ++c) twelve[id_of(c)] = {"10.0.0.1:1"};
  loop.rotation = 0;
  EXPECT_EQ(ids(recovery_candidate_list(loop, twelve, own, room)), "abcdefgh");
  EXPECT_EQ(loop.rotation, 1u);
  EXPECT_TRUE(recovery_candidate_list(loop, {}, own, room).empty());
  EXPECT_EQ(loop.rotation, 1u);  // a pass with nobody to ask does not rotate

  // Discovery: the same room replaces stored addresses at the recovery port; another room,
  // no port or "incompatible" keep the stored ones; a new device of the room is added.
  Room stored = room_with_term(1, 'a');
  stored.members[id_of('a')] = Member{id_of('a'), id_of('0'), "a", {"10.0.0.1:41000"}};
  stored.members[id_of('b')] = Member{id_of('b'), id_of('1'), "b", {"10.0.0.2:41000"}};
  stored.members[id_of('c')] = Member{id_of('c'), id_of('2'), "c", {"10.0.0.3:41000"}};
  stored.members[id_of('z')] = Member{id_of('z'), id_of('9'), "me", {}};
  DiscoveryShared shared;
  const std::string room_id = room_id_from_secret_hex(stored.secret);
  const auto peer = [](char c, std::string room, std::uint16_t port, std::string availability) {
    DiscoveredPeer p;
    p.id = id_of(c);
    p.room = std::move(room);
    p.recovery_port = port;
    p.availability = std::move(availability);
    p.addresses = {from("10.9.0." + std::to_string(c - 'a' + 1) + ":0")};
    return p;
  };
  shared.peers[id_of('a')] = peer('a', room_id, 4242, "available");
  shared.peers[id_of('b')] = peer('b', "other", 4242, "available");
  shared.peers[id_of('c')] = peer('c', room_id, 4242, "incompatible");
  shared.peers[id_of('d')] = peer('d', room_id, 4343, "busy");
  shared.peers[id_of('e')] = peer('e', room_id, 0, "available");
  shared.peers[id_of('z')] = peer('z', room_id, 4242, "available");
  auto got = recovery_candidates(stored, id_of('z'), shared);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->at(id_of('a')), std::vector<std::string>{"10.9.0.1:4242"});
  EXPECT_EQ(got->at(id_of('b')), std::vector<std::string>{"10.0.0.2:41000"});
  EXPECT_EQ(got->at(id_of('c')), std::vector<std::string>{"10.0.0.3:41000"});
  EXPECT_EQ(got->at(id_of('d')), std::vector<std::string>{"10.9.0.4:4343"});
  EXPECT_FALSE(got->contains(id_of('e')));
  EXPECT_FALSE(got->contains(id_of('z')));
}

TEST(RecoveryListener, AdmissionCapsPerAddressInTotalAndPerMinute) {
  RecoveryAdmission admission;
  // One address holds at most 4 live connections; others still get in.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(admission.admit("10.0.0.9", 0)) << i;
  EXPECT_FALSE(admission.admit("10.0.0.9", 0));
  EXPECT_TRUE(admission.admit("10.0.0.8", 0));
  admission.release("10.0.0.9");
  EXPECT_TRUE(admission.admit("10.0.0.9", 0));
  // 16 live in total, even from a new address.
  for (int i = 0; i < 11; ++i) EXPECT_TRUE(admission.admit("10.1.0." + std::to_string(i), 0));
  EXPECT_EQ(admission.live(), 16u);
  EXPECT_FALSE(admission.admit("10.2.0.1", 0));

  // 120 a window per address; the 121st is refused until the window's 60 s are over.
  RecoveryAdmission counted;
  for (int i = 0; i < 120; ++i) {
    ASSERT_TRUE(counted.admit("10.0.0.9", 1'000 + i));
    counted.release("10.0.0.9");
  }
  EXPECT_FALSE(counted.admit("10.0.0.9", 60'999));
  EXPECT_TRUE(counted.admit("10.0.0.9", 61'000));

  // 256 addresses tracked; a 257th is refused while known ones are served.
  RecoveryAdmission many;
  for (int i = 0; i < 256; ++i) {
    const std::string a = "10.3." + std::to_string(i / 200) + "." + std::to_string(i % 200);
    ASSERT_TRUE(many.admit(a, 0));
    many.release(a);
  }
  EXPECT_FALSE(many.admit("10.4.0.1", 1));
  EXPECT_TRUE(many.admit("10.3.0.0", 1));
  many.release("10.3.0.0");
  EXPECT_TRUE(many.admit("10.4.0.1", 60'000));  // the sweep at 60 s freed the table
}

// A listener on 127.0.0.1 answering with `view` for the group of `secret`.
struct LoopbackListener {
  StopFlag stop = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
  std::uint16_t port = 0;
  std::atomic<int> views_built{0};
  std::atomic<int> filed{0};
  View own;
  Key32 secret;

  LoopbackListener(View v, Key32 s, RecoveryListenerLimits limits = {}) : own(std::move(v)), secret(s) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 128), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    own.port = port;
    RecoveryServeHooks hooks;
    hooks.room = [this]() -> std::optional<Room> {
      Room room;
      room.secret = hex_of(secret);
      return room;
    };
    hooks.local_view = [this]() -> LanResult<View> {
      ++views_built;
      return own;
    };
    hooks.accept = [this](View, const sockaddr*) -> LanStatus {
      ++filed;
      return {};
    };
    thread = std::thread([this, fd, hooks, limits] { recovery_listener_loop(stop, fd, hooks, limits); });
  }
  ~LoopbackListener() {
    stop->store(true);
    thread.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

TEST(RecoveryChannel, AProbeGetsTheViewAndAWrongSecretFailsAtTheGreeting) {
  LoopbackListener listener(detached('a'), secret_of(7));
  const View asking = detached('b');
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto answer = group_recovery_request({listener.address()}, id_of('a'), asking, cancel, secret_of(7));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->view.member.device_id, id_of('a'));
  EXPECT_EQ(answer->view.port, listener.port);
  EXPECT_EQ(listener.filed.load(), 1);

  // Another group's secret: nothing, and the listener never built its view for it.
  const int built = listener.views_built.load();
  EXPECT_FALSE(group_recovery_request({listener.address()}, id_of('a'), asking, cancel, secret_of(8)));
  // Addressed to another device: read, then refused without an answer.
  EXPECT_FALSE(group_recovery_request({listener.address()}, id_of('c'), asking, cancel, secret_of(7)));
  EXPECT_EQ(listener.views_built.load(), built + 1);
  EXPECT_EQ(listener.filed.load(), 1);
  // A third address is never tried; a cancelled probe tries nothing.
  EXPECT_FALSE(group_recovery_request({"127.0.0.1:1", "127.0.0.1:1", listener.address()}, id_of('a'), asking, cancel,
                                      secret_of(7)));
  cancel->store(true);
  EXPECT_FALSE(group_recovery_request({listener.address()}, id_of('a'), asking, cancel, secret_of(7)));
  cancel->store(false);

  // Probes run at once and answer in candidate order.
  LoopbackListener second(detached('c'), secret_of(7));
  auto answers = recovery_probe_peers({{id_of('c'), {second.address()}},
                                       {id_of('d'), {"127.0.0.1:1"}},
                                       {id_of('a'), {listener.address()}}},
                                      asking, cancel, secret_of(7));
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].view.member.device_id, id_of('c'));
  EXPECT_EQ(answers[1].view.member.device_id, id_of('a'));
}

// Connections from 127.0.0.2 that send nothing hold their slots until the 2 s deadline.
std::vector<int> hold_connections(std::uint16_t port, int n) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.2", &local.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    fds.push_back(fd);
  }
  return fds;
}

TEST(RecoveryChannel, OneAddressHoldingConnectionsDoesNotShutOthersOut) {
  LoopbackListener listener(detached('a'), secret_of(7));
  auto held = hold_connections(listener.port, 16);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // Asked from 127.0.0.1 while 127.0.0.2 holds its 4 slots and has 12 more waiting.
  EXPECT_TRUE(group_recovery_request({listener.address()}, id_of('a'), detached('b'), cancel, secret_of(7)));
  for (int fd : held) ::close(fd);
}

}  // namespace
}  // namespace tessmark::lan_sync
