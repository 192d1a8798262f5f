// Group recovery between three real back ends (tessmark-ipc), one per network namespace on
// one bridge: a group of three loses its host to SIGKILL, to an address change and to a
// partition, is flooded from a fourth namespace, and is restarted as a whole; each time it
// comes together again in the same room. Root only; every namespace is made and removed here.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "lan_sync/netns_fixture.h"
#include "lan_sync/pairing/recovery_file.h"
#include "lan_sync/recovery/group_recovery.h"
#include "lan_sync/device/sending_rule.h"
#include "testing/printable.h"
#include "testing/temp_dir.h"

using tessmark::testing::printable;

namespace tessmark::lan_sync {
namespace {

using namespace netns;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

// One tessmark-ipc in a namespace over its own HOME; one request at a time. A restart
// starts a new process on the same HOME.
class Instance {
 public:
  Instance(std::string ns, std::string home) : ns_(std::move(ns)), home_(std::move(home)) { restart(); }
  void restart() {
    child_ = std::make_unique<Child>(
        ns_, std::vector<std::string>{"env", "HOME=" + home_, "XDG_DATA_HOME=" + home_ + "/data",
                                      "XDG_STATE_HOME=" + home_ + "/state", netns::ipc_program()});
  }
  Json call(const std::string& cmd, const Json& args = Json::object(), std::chrono::milliseconds limit = 30s) {
    const int id = next_++;
    child_->send(Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      auto line = child_->line(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
      if (line.empty()) break;
      auto j = json_parse(line);
      if (j && j->is_object() && j->contains("id") && (*j)["id"] == id) return *j;
    }
    return Json();
  }
  Json sync() { return call("get_lan_sync_status")["ok"]; }
  Json discovery() { return call("get_lan_discovery_status")["ok"]; }
  void kill() { ::kill(child_->pid(), SIGKILL); }
  // Killed and reaped, so the next start finds its files released.
  void kill_and_wait() {
    kill();
    ::waitpid(child_->pid(), nullptr, 0);
    child_.reset();
  }
  // The stored recovery record, read from the data folder.
  std::optional<GroupRecoveryRecord> record() const {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home_))
      if (entry.path().filename() == "lan-group-recovery.json")
        if (auto read = group_recovery_parse(read_text(entry.path()))) return *read;
    return std::nullopt;
  }
  // The texts of the store's text records, sorted.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    std::string db;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(home_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->path().filename() == "pix_hub.sqlite3") db = it->path().string();
    sqlite3* conn = nullptr;
    sqlite3_stmt* st = nullptr;
    if (!db.empty() && sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(conn, 5000);
      if (sqlite3_prepare_v2(conn, "SELECT text_content FROM paste_items WHERE kind = 'text' ORDER BY 1", -1, &st,
                             nullptr) == SQLITE_OK)
        while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
      sqlite3_finalize(st);
    }
    sqlite3_close(conn);
    return out;
  }

 private:
  std::string ns_, home_;
  std::unique_ptr<Child> child_;
  int next_ = 1;
};

// Seconds until `done` holds on a fresh reading, or -1 after `limit`.
double seconds_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto start = Clock::now();
  while (Clock::now() - start < limit) {
    if (done()) return std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(200ms);
  }
  return -1;
}

class RecoveryNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    if (!run("ip -V")) GTEST_SKIP() << "no ip command";
    net_ = std::make_unique<Namespaces>("10.73.0", 4);  // the fourth only floods
    ASSERT_TRUE(net_->ok());
  }
  std::unique_ptr<Instance> start(const std::string& ns, const std::string& name) {
    auto i = std::make_unique<Instance>(ns, tmp_ / name);
    EXPECT_TRUE(i->call("rename_lan_device", {{"deviceName", name}}).contains("ok"));
    EXPECT_EQ(i->call("set_lan_sync_enabled", {{"enabled", true}})["ok"]["state"], "ready");
    return i;
  }

  // A hosts a group with every kind of record in scope, B and C join it; returns once each
  // record holds all three and the members follow A.
  struct Group {
    std::unique_ptr<Instance> a, b, c;
    std::string id_a, id_b, id_c, link;
  };
  Group form_group() {
    Group g;
    g.a = start(net_->a(), "Alpha");
    g.b = start(net_->b(), "Bravo");
    g.c = start(net_->c(), "Charlie");
    SyncScope scope = default_sync_scope();
    for (auto& f : scope.flags) f = true;
    Json hosted = g.a->call("start_lan_sync", {{"deviceName", "Alpha"}, {"intervalSeconds", 3},
                                               {"scope", sync_scope_json(scope)}});
    EXPECT_EQ(hosted["ok"]["state"], "hosting") << printable(hosted);
    g.link = hosted["ok"].value("invitation", "");
    for (auto [m, name] : {std::pair{g.b.get(), "Bravo"}, {g.c.get(), "Charlie"}}) {
      Json joined = m->call("join_lan_sync", {{"invitation", g.link}, {"deviceName", name}});
      EXPECT_EQ(joined["ok"]["state"], "connected") << printable(joined);
    }
    const auto formed = [](Instance& i) {
      auto r = i.record();
      return r && r->room && r->room->members.size() == 3 && r->room->term.round >= 1;
    };
    EXPECT_GE(seconds_until([&] { return formed(*g.a) && formed(*g.b) && formed(*g.c); }, 60s), 0)
        << "the group never formed";
    for (Instance* m : {g.b.get(), g.c.get()})
      EXPECT_GE(seconds_until([&] { return m->discovery()["repairState"] == "connected"; }, 60s), 0);
    if (auto r = g.a->record()) g.id_a = r->device_id;
    if (auto r = g.b->record()) g.id_b = r->device_id;
    if (auto r = g.c->record()) g.id_c = r->device_id;
    return g;
  }
  // Whether `host` hosts with exactly `members` joined to it, and each of them is connected
  // to it with its repair state "connected".
  static bool hosts(Instance& host, const std::vector<Instance*>& members) {
    Json h = host.sync();
    if (h["state"] != "hosting" || h["peers"].size() != members.size() + 1) return false;
    for (Instance* m : members) {
      Json s = m->sync();
      if (s["state"] != "connected" || s["coordinatorPeerId"] != h["localPeerId"] ||
          m->discovery()["repairState"] != "connected")
        return false;
    }
    return true;
  }
  // Once every one of `all` has had a round after this call: a record reaches the members
  // its device had heard of when it was made.
  static bool rounds_after_now(const std::vector<Instance*>& all) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    return seconds_until(
               [&] {
                 return std::all_of(all.begin(), all.end(), [&](Instance* i) {
                   Json s = i->sync();
                   return s["lastSyncAt"].is_number() && s["lastSyncAt"].get<std::int64_t>() > now;
                 });
               },
               30s) >= 0;
  }
  static Term term_of(const Instance& i) {
    auto r = i.record();
    return r && r->room ? r->room->term : Term{};
  }
  static std::string room_of(const Instance& i) {
    auto r = i.record();
    return r && r->room ? room_id_from_secret_hex(r->room->secret) : "";
  }
  static std::string states(const std::vector<Instance*>& all) {
    std::string out;
    for (Instance* i : all) {
      out += printable(i->sync()) + "\n" + i->discovery().value("repairState", "?") + "\n";
    }
    return out;
  }

  std::unique_ptr<Namespaces> net_;
  TempDir tmp_;
};

TEST_F(RecoveryNetns, TheMembersOfAKilledHostElectTheGreaterIdWhichHostsTheNextRoundAndTheOtherJoins) {
  auto a = start(net_->a(), "Alpha");
  auto b = start(net_->b(), "Bravo");
  auto c = start(net_->c(), "Charlie");

  SyncScope scope = default_sync_scope();
  for (auto& f : scope.flags) f = true;
  Json hosted = a->call("start_lan_sync", {{"deviceName", "Alpha"}, {"intervalSeconds", 3},
                                           {"scope", sync_scope_json(scope)}});
  ASSERT_EQ(hosted["ok"]["state"], "hosting") << printable(hosted);
  const std::string link = hosted["ok"]["invitation"];
  for (auto [m, name] : {std::pair{b.get(), "Bravo"}, {c.get(), "Charlie"}}) {
    Json joined = m->call("join_lan_sync", {{"invitation", link}, {"deviceName", name}});
    ASSERT_EQ(joined["ok"]["state"], "connected") << printable(joined);
  }

  // The group forms in everyone's record: each knows the other two, A leads round 1, and
  // the members follow it ("connected").
  const auto formed = [](Instance& i) {
    auto r = i.record();
    return r && r->room && r->room->members.size() == 3 && r->room->term.round >= 1;
  };
  ASSERT_GE(seconds_until([&] { return formed(*a) && formed(*b) && formed(*c); }, 60s), 0) << "the group never formed";
  for (Instance* m : {b.get(), c.get()})
    ASSERT_GE(seconds_until([&] { return m->discovery()["repairState"] == "connected"; }, 60s), 0);
  const std::string id_a = a->record()->device_id, id_b = b->record()->device_id, id_c = c->record()->device_id;
  const std::uint64_t round_before = b->record()->room->term.round;
  EXPECT_EQ(b->record()->room->term.leader, id_a);
  Instance& elected = id_b > id_c ? *b : *c;
  Instance& other = id_b > id_c ? *c : *b;
  const std::string elected_id = std::max(id_b, id_c);

  const auto killed = Clock::now();
  a->kill();
  // The elected one hosts the remembered room under the next round, the other joins it.
  const auto settled = [&] {
    Json host = elected.sync(), member = other.sync();
    return host["state"] == "hosting" && host["peers"].size() == 2 && member["state"] == "connected" &&
           member["coordinatorPeerId"] == host["localPeerId"] && other.discovery()["repairState"] == "connected";
  };
  ASSERT_GE(seconds_until(settled, 90s), 0) << printable(elected.sync()) << "\n" << printable(other.sync());
  const double seconds = std::chrono::duration<double>(Clock::now() - killed).count();
  RecordProperty("kill_to_connected_seconds", std::to_string(seconds));
  std::printf("kill to connected: %.1f s\n", seconds);

  auto record = elected.record();
  ASSERT_TRUE(record && record->room);
  EXPECT_EQ(record->room->term, (Term{round_before + 1, elected_id}));
  // The same room: the link the group hosts now carries the old secret.
  const std::string new_link = elected.sync()["invitation"];
  EXPECT_EQ(room_identity(new_link).value_or(""), room_identity(link).value_or("?"));
  EXPECT_NE(new_link, link);
  auto joined_record = other.record();
  ASSERT_TRUE(joined_record && joined_record->room);
  EXPECT_GE(seconds_until([&] { return other.record()->room->term == record->room->term; }, 30s), 0);

  // A record made on each after the election reaches the other.
  ASSERT_TRUE(rounds_after_now({&elected, &other}));
  std::vector<std::string> made{"made on the elected host", "made on the member"};
  EXPECT_TRUE(elected.call("save_text_snippet", {{"content", made[0]}}).contains("ok"));
  EXPECT_TRUE(other.call("save_text_snippet", {{"content", made[1]}}).contains("ok"));
  std::sort(made.begin(), made.end());
  EXPECT_GE(seconds_until([&] { return elected.texts() == made && other.texts() == made; }, 60s), 0)
      << ::testing::PrintToString(elected.texts()) << ::testing::PrintToString(other.texts());
}

TEST_F(RecoveryNetns, RejoinBringsAStoppedMemberBackAndRefusesWhatItCannotDo) {
  auto a = start(net_->a(), "Alpha");
  auto b = start(net_->b(), "Bravo");
  EXPECT_EQ(b->call("rejoin_lan_group", {{"deviceId", "abc"}})["err"], "SYNC_INVALID_PEER");
  EXPECT_EQ(b->call("rejoin_lan_group")["err"], "SYNC_RECOVERY_NO_GROUP");
  Json hosted = a->call("start_lan_sync", {{"deviceName", "Alpha"}, {"intervalSeconds", 3}});
  ASSERT_EQ(hosted["ok"]["state"], "hosting") << printable(hosted);
  ASSERT_EQ(b->call("join_lan_sync", {{"invitation", hosted["ok"]["invitation"]}, {"deviceName", "Bravo"}})["ok"]["state"],
            "connected");
  // Remembered once each has the other's view.
  ASSERT_GE(seconds_until([&] { auto r = b->record(); return r && r->room && r->room->members.size() == 2; }, 60s), 0);
  ASSERT_GE(seconds_until([&] { return b->discovery()["repairState"] == "connected"; }, 60s), 0);
  // Already in the group: nothing changes.
  EXPECT_EQ(b->call("rejoin_lan_group")["ok"]["repairState"], "connected");
  ASSERT_TRUE(b->call("set_lan_auto_repair", {{"enabled", false}}).contains("ok"));
  ASSERT_EQ(b->call("stop_lan_sync")["ok"]["state"], "stopped");
  ASSERT_GE(seconds_until([&] { return a->sync()["peers"].size() == 1; }, 30s), 0);

  Json back = b->call("rejoin_lan_group", Json::object(), 60s);
  ASSERT_TRUE(back.contains("ok")) << printable(back);
  EXPECT_EQ(back["ok"]["repairState"], "connected");
  Json member = b->sync();
  EXPECT_EQ(member["state"], "connected") << printable(member);
  EXPECT_EQ(member["coordinatorPeerId"], a->sync()["localPeerId"]);
  EXPECT_EQ(member["localPeerId"], b->record()->room->local_peer);  // the same member of the room
}

// The host moves to a new address: the members find it there and join it again. Then A is
// cut off from B and C by a bridge filter: B and C elect the greater of their ids, which
// hosts the next round, while A goes on hosting alone; once the filter is gone A follows
// the better-ranked term. Records made on each device after that reach the other two.
TEST_F(RecoveryNetns, TheGroupReformsAfterAnAddressChangeAndAPartitionAndRecordsReachEveryone) {
  if (!run("nft --version")) GTEST_SKIP() << "no nft command";
  Group g = form_group();
  ASSERT_FALSE(HasFailure());
  Instance &a = *g.a, &b = *g.b, &c = *g.c;
  const std::vector<Instance*> all{&a, &b, &c};
  const std::string room = room_of(a);
  const Term first = term_of(b);
  EXPECT_EQ(first.leader, g.id_a);

  // 1. A's address changes inside its namespace.
  const std::string ns_a = net_->a();
  ASSERT_TRUE(run("ip -n " + ns_a + " addr del 10.73.0.1/24 dev eth0") &&
              run("ip -n " + ns_a + " addr add 10.73.0.11/24 dev eth0") &&
              run("ip -n " + ns_a + " route replace default dev eth0"));
  const auto at_new_address = [&](Instance& m) {
    auto r = m.record();
    if (!r || !r->room || !r->room->members.contains(g.id_a)) return false;
    const auto& addresses = r->room->members.at(g.id_a).addresses;
    return std::any_of(addresses.begin(), addresses.end(), [](const std::string& x) { return x.starts_with("10.73.0.11:"); });
  };
  // The members' sessions run through the new address (the host their link names).
  const auto joined_at_new_address = [&](Instance& m) {
    Json s = m.sync();
    if (!s["invitation"].is_string()) return false;
    auto link = parse_invitation_link(s["invitation"].get<std::string>());
    return link && lan_address_text(reinterpret_cast<const sockaddr*>(&link->address)).starts_with("10.73.0.11:");
  };
  const double moved = seconds_until(
      [&] {
        return hosts(a, {&b, &c}) && joined_at_new_address(b) && joined_at_new_address(c) && at_new_address(b) &&
               at_new_address(c);
      },
      90s);
  ASSERT_GE(moved, 0) << states(all);
  std::printf("address change to connected: %.1f s\n", moved);
  EXPECT_EQ(term_of(b), first);  // the same host, so the same term
  EXPECT_EQ(room_of(b), room);

  // 2. Partition {A} | {B, C} on the bridge, then heal.
  const std::string sw = net_->switch_ns();
  ASSERT_TRUE(run("ip netns exec " + sw + " nft add table bridge cut") &&
              run("ip netns exec " + sw + " nft 'add chain bridge cut pass { type filter hook forward priority 0; }'") &&
              run("ip netns exec " + sw + " nft add rule bridge cut pass iifname pa drop") &&
              run("ip netns exec " + sw + " nft add rule bridge cut pass oifname pa drop"));
  Instance& elected = g.id_b > g.id_c ? b : c;
  Instance& other = g.id_b > g.id_c ? c : b;
  const std::string elected_id = std::max(g.id_b, g.id_c);
  const double split = seconds_until([&] { return hosts(elected, {&other}); }, 90s);
  const bool healed_filter = run("ip netns exec " + sw + " nft delete table bridge cut");
  ASSERT_GE(split, 0) << states(all);
  ASSERT_TRUE(healed_filter);
  std::printf("partition to a second host: %.1f s\n", split);
  const Term second = term_of(elected);
  EXPECT_EQ(second, (Term{first.round + 1, elected_id}));
  EXPECT_EQ(a.sync()["state"], "hosting");  // alone, under its old term
  EXPECT_EQ(term_of(a), first);

  const double healed = seconds_until([&] { return hosts(elected, {&other, &a}); }, 90s);
  ASSERT_GE(healed, 0) << states(all);
  std::printf("heal to one group: %.1f s\n", healed);
  for (Instance* i : all) {
    EXPECT_GE(seconds_until([&] { return term_of(*i) == second; }, 30s), 0);
    EXPECT_EQ(room_of(*i), room);
  }

  // 3. Records made after the election reach everyone.
  ASSERT_TRUE(rounds_after_now(all)) << states(all);
  std::vector<std::string> made;
  for (auto [i, name] : {std::pair{&a, "A"}, {&b, "B"}, {&c, "C"}}) {
    made.push_back(std::string("made on ") + name + " after the election");
    EXPECT_TRUE(i->call("save_text_snippet", {{"content", made.back()}}).contains("ok"));
  }
  std::sort(made.begin(), made.end());
  EXPECT_GE(seconds_until([&] { return a.texts() == made && b.texts() == made && c.texts() == made; }, 60s), 0)
      << ::testing::PrintToString(a.texts()) << ::testing::PrintToString(b.texts())
      << ::testing::PrintToString(c.texts()) << states(all);
}

// A fourth namespace opens bursts of 16 connections to the host's recovery port (within 120
// a minute) and holds them; a stopped member with auto-repair off stays out, and its rejoin
// through the host, asked while a burst is held, still gets the host's answer. Then all
// three are killed and started again: they come back into the same room under a term at
// least as high as before.
TEST_F(RecoveryNetns, AFloodedHostStillAnswersARejoinThroughItAndAllThreeRestartIntoTheSameRoom) {
  Group g = form_group();
  ASSERT_FALSE(HasFailure());
  Instance &a = *g.a, &b = *g.b, &c = *g.c;
  const std::vector<Instance*> all{&a, &b, &c};
  const std::string room = room_of(a);

  ASSERT_TRUE(c.call("set_lan_auto_repair", {{"enabled", false}}).contains("ok"));
  ASSERT_EQ(c.call("stop_lan_sync")["ok"]["state"], "stopped");
  ASSERT_GE(seconds_until([&] { return a.sync()["peers"].size() == 2; }, 30s), 0);

  // Through a device that is not in the group: refused before anything is asked.
  EXPECT_EQ(c.call("rejoin_lan_group", {{"deviceId", std::string(32, 'e')}})["err"], "SYNC_AUTH_FAILED");

  auto record = b.record();
  ASSERT_TRUE(record && record->room && record->room->members.contains(g.id_a));
  const std::string target = record->room->members.at(g.id_a).addresses.at(0);  // "10.73.0.1:port"
  const std::string port = target.substr(target.rfind(':') + 1);
  // Each burst: 16 connects, then how many are still open 300 ms later (the admitted ones
  // are held by the host until its 2 s read limit); a burst every 9 s stays within 120 a
  // minute.
  const std::string flood = R"(
import socket, sys, time
host, port = sys.argv[1], int(sys.argv[2])
while True:
    socks = []
    for _ in range(16):
        s = socket.socket(); s.settimeout(1.0)
        try: s.connect((host, port)); socks.append(s)
        except OSError: s.close()
    time.sleep(0.3)
    held = 0
    for s in socks:
        s.setblocking(False)
        try: held += 1 if s.recv(1) != b"" else 0
        except BlockingIOError: held += 1
        except OSError: pass
    print("burst", len(socks), held, flush=True)
    time.sleep(2.0)
    for s in socks: s.close()
    time.sleep(6.7)
)";
  Child flooder(net_->side_ns(3), {"python3", "-c", flood, "10.73.0.1", port});
  const auto burst = [&] {
    std::string line = flooder.line(30s);
    int connected = -1, held = -1;
    std::sscanf(line.c_str(), "burst %d %d", &connected, &held);
    return std::pair{connected, held};
  };
  auto [connected, held] = burst();
  ASSERT_EQ(connected, 16) << "the flooder could not connect";
  // Four from one address are served at once; the rest are closed at once.
  EXPECT_LE(held, 4);
  EXPECT_GE(held, 1);
  // Auto-repair off: C neither joined nor hosted meanwhile.
  EXPECT_EQ(c.sync()["state"], "stopped");

  // The next burst is held while C asks A.
  std::tie(connected, held) = burst();
  ASSERT_EQ(connected, 16);
  Json back = c.call("rejoin_lan_group", {{"deviceId", g.id_a}}, 60s);
  ASSERT_TRUE(back.contains("ok")) << printable(back);
  EXPECT_EQ(back["ok"]["repairState"], "connected");
  EXPECT_TRUE(hosts(a, {&b, &c})) << states(all);
  std::tie(connected, held) = burst();
  EXPECT_EQ(connected, 16);
  EXPECT_LE(held, 4);
  ::kill(flooder.pid(), SIGKILL);

  // Restart all three (auto-repair back on for C).
  ASSERT_TRUE(c.call("set_lan_auto_repair", {{"enabled", true}}).contains("ok"));
  std::uint64_t round_before = 0;
  for (Instance* i : all) round_before = std::max(round_before, term_of(*i).round);
  for (Instance* i : all) i->kill_and_wait();
  for (Instance* i : all) i->restart();
  // The harness runs none of the application's start hooks; this command runs the start
  // of discovery the application runs, from the stored setting.
  for (Instance* i : all) EXPECT_TRUE(i->call("refresh_lan_discovery").contains("ok"));
  const auto one_host = [&] {
    for (Instance* h : all) {
      std::vector<Instance*> rest;
      for (Instance* i : all)
        if (i != h) rest.push_back(i);
      if (hosts(*h, rest)) return true;
    }
    return false;
  };
  const double restarted = seconds_until(one_host, 90s);
  ASSERT_GE(restarted, 0) << states(all);
  std::printf("restart of all three to one group: %.1f s\n", restarted);
  for (Instance* i : all) {
    EXPECT_EQ(room_of(*i), room);
    EXPECT_GE(term_of(*i).round, round_before);
  }
}

// The independent peer's primitives with a recovery end of the test's own, as a fourth
// device D: a wrong group secret fails at the greeting, a view with a link but no term gets
// no answer, a valid probe gets the host's view, and the host then probes D's listener and
// takes its answer. Then B forgets D, which has the greatest id there is: B refuses D's
// probe, and when the host dies B hosts the group itself instead of waiting for D.
TEST_F(RecoveryNetns, TheIndependentPeersRecoveryEndAndOursAnswerEachOther) {
  if (const std::string why = peer_test_unavailable("cryptography"); !why.empty()) GTEST_SKIP() << why;
  auto a = start(net_->a(), "Alpha");
  auto b = start(net_->b(), "Bravo");
  Json hosted = a->call("start_lan_sync", {{"deviceName", "Alpha"}, {"intervalSeconds", 3}});
  ASSERT_EQ(hosted["ok"]["state"], "hosting") << printable(hosted);
  ASSERT_EQ(b->call("join_lan_sync", {{"invitation", hosted["ok"]["invitation"]}, {"deviceName", "Bravo"}})["ok"]["state"],
            "connected");
  ASSERT_GE(seconds_until([&] {
              auto r = b->record();
              return r && r->room && r->room->members.size() == 2 && a->record() && a->record()->room &&
                     a->record()->room->members.size() == 2;
            }, 60s), 0);
  const std::string id_a = a->record()->device_id, id_b = b->record()->device_id;
  const std::string address = b->record()->room->members.at(id_a).addresses.at(0);
  const std::string port = address.substr(address.rfind(':') + 1);
  const std::string secret = a->record()->room->secret;
  const std::string labels = tmp_ / "labels.json";
  write_our_labels(labels);
  const std::string id_d(32, 'f'), peer_d(32, '7');
  const auto peer = [&](std::vector<std::string> args, std::vector<std::string> me) {
    std::vector<std::string> argv{"env", "LAN_PEER_DIR=" + netns::lan_peer_dir(), "/usr/bin/python3",
                                  netns::lan_script("recovery_peer.py"), "--labels", labels, "--recovery-label",
                                  std::string(kRecoveryChannelLabel), "--me"};
    argv.insert(argv.end(), me.begin(), me.end());
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(net_->side_ns(3), argv);
  };
  const auto ask = [&](const std::string& with_secret, std::vector<std::string> extra, std::string host = "10.73.0.1",
                       std::string to_port = "", std::string to = "") {
    std::vector<std::string> args{"ask", host, to_port.empty() ? port : to_port, to.empty() ? id_a : to, with_secret,
                                  "--listen-port", "45999"};
    args.insert(args.end(), extra.begin(), extra.end());
    // D asks under the name it answers with: a later view of B still listing an older name
    // would replace D's answer, and A and B can pass that name back and forth for long.
    return peer(args, {id_d, peer_d, "Peer listening"})->event("asked", 30s);
  };

  // Refusals first: neither leaves D in A's group.
  EXPECT_EQ(ask(std::string(64, '5'), {})["error"], "SYNC_AUTH_FAILED");
  Json no_term = ask(secret, {"--no-term-invitation"});
  ASSERT_TRUE(no_term.is_object());
  EXPECT_TRUE(no_term["error"].is_string()) << printable(no_term);  // closed without an answer
  EXPECT_FALSE(a->record()->room->members.contains(id_d));

  auto listener = peer({"listen", "45999", secret, "--seconds", "150"}, {id_d, peer_d, "Peer listening"});
  ASSERT_TRUE(listener->event("listening", 30s).is_object());
  Json answered = ask(secret, {});
  ASSERT_TRUE(answered.is_object());
  EXPECT_TRUE(answered["error"].is_null()) << printable(answered);
  EXPECT_EQ(answered["leader"], id_a);
  EXPECT_GE(answered["round"].get<int>(), 1);
  EXPECT_EQ(answered["connectedCount"], 1);
  EXPECT_EQ(answered["group"], true);
  EXPECT_EQ(answered["members"], Json::array({std::min(id_a, id_b), std::max(id_a, id_b)}));
  // A filed D at the address it came from, probes it there, and D's answer keeps that entry.
  Json probed = listener->event("probed", 30s);
  ASSERT_TRUE(probed.is_object());
  EXPECT_TRUE(probed["error"].is_null()) << printable(probed);
  EXPECT_EQ(probed["by"], id_a);
  EXPECT_EQ(probed["term"], true);
  EXPECT_GE(seconds_until([&] {
              auto r = a->record();
              return r && r->room && r->room->members.contains(id_d) &&
                     r->room->members.at(id_d).name == "Peer listening" &&
                     r->room->members.at(id_d).addresses == std::vector<std::string>{"10.73.0.4:45999"};
            }, 30s), 0);

  // B hears of D through A's view; then B forgets D.
  ASSERT_GE(seconds_until([&] { auto r = b->record(); return r && r->room && r->room->members.contains(id_d); }, 30s), 0);
  b->call("forget_lan_device", {{"deviceId", id_d}});
  auto blocked = b->record()->blocked;
  ASSERT_NE(std::find(blocked.begin(), blocked.end(), id_d), blocked.end());
  const std::string b_address = a->record()->room->members.at(id_b).addresses.at(0);
  Json refused = ask(secret, {}, "10.73.0.2", b_address.substr(b_address.rfind(':') + 1), id_b);
  ASSERT_TRUE(refused.is_object());
  EXPECT_TRUE(refused["error"].is_string()) << "a forgotten member got an answer: " << printable(refused);
  // Without the block B would wait for D (greatest id, enabled, not attached) to host.
  const std::uint64_t round = b->record()->room->term.round;
  a->kill();
  EXPECT_GE(seconds_until([&] { return b->sync()["state"] == "hosting"; }, 60s), 0) << printable(b->discovery());
  EXPECT_EQ(b->record()->room->term, (Term{round + 1, id_b}));
}

}  // namespace
}  // namespace tessmark::lan_sync
