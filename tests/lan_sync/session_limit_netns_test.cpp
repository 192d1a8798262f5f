// A group whose records pass the hub's key limit goes on in the next session: real
// instances (tessmark-ipc) in network namespaces, the limit lowered through the test switch
// so a few hundred records cross it several times. Needs root.
#include <gtest/gtest.h>

#include <iostream>

#include "lan_sync/ipc_instance.h"
#include "lan_sync/netns_fixture.h"
#include "lan_sync/pairing/recovery_file.h"
#include "lan_sync/device/sending_rule.h"
#include "testing/printable.h"
#include "testing/temp_dir.h"

using tessmark::testing::printable;

namespace tessmark::lan_sync {
namespace {

using namespace std::chrono_literals;
using ipc_instance::Instance;
using ipc_instance::remembered_members;
using ipc_instance::until;
using netns::Namespaces;
using Clock = std::chrono::steady_clock;

constexpr int kInterval = 3;
constexpr int kKeyLimit = 300;
// Records each side has before the group: both sides together are two sessions' worth and more.
constexpr int kEach = 300;

// Checks that each history event the window got counts at least what the one before did
// (and, given, names `total`); answers how many there were.
std::size_t expect_progress_never_back(const Instance& d, const char* who, std::optional<std::uint64_t> total = {}) {
  std::uint64_t last = 0;
  std::size_t seen = 0;
  for (const Json& e : d.events) {
    const Json history = e.value("payload", Json()).value("history", Json());
    if (!history.is_object()) continue;
    ++seen;
    if (total) EXPECT_EQ(history["total"], *total) << who << history.dump();
    EXPECT_GE(history["synced"].get<std::uint64_t>(), last) << who << history.dump();
    last = history["synced"].get<std::uint64_t>();
  }
  return seen;
}

// Fresh instances, one in each namespace, with the hub's key limit lowered to `key_limit`.
std::vector<std::unique_ptr<Instance>> started(const std::vector<std::string>& namespaces, const testing::TempDir& tmp,
                                               int key_limit) {
  std::vector<std::unique_ptr<Instance>> devices;
  for (const std::string& ns : namespaces) {
    devices.push_back(std::make_unique<Instance>(ns, tmp / ns));
    devices.back()->kill_now();
    devices.back()->extra_env = {"TESSMARK_TEST_LAN_SESSION_KEYS=" + std::to_string(key_limit)};
    devices.back()->start();
    devices.back()->enable_lan();
  }
  return devices;
}

// A hosts with every kind of record in scope and B joins; false, with the answer shown, when
// either does not.
bool host_and_join(Instance& a, Instance& b) {
  SyncScope scope = default_sync_scope();
  for (auto& f : scope.flags) f = true;
  Json hosted = a.ok("start_lan_sync", {{"deviceName", "Device A"}, {"intervalSeconds", kInterval},
                                        {"scope", sync_scope_json(scope)}});
  EXPECT_EQ(hosted["state"], "hosting") << hosted.dump();
  if (hosted["state"] != "hosting") return false;
  Json joined = b.ok("join_lan_sync", {{"invitation", hosted["invitation"]}, {"deviceName", "Device B"}});
  EXPECT_EQ(joined["state"], "connected") << joined.dump();
  return joined["state"] == "connected";
}

// `d` saves `count` texts "<prefix> n" before any group, with a sending rule that sends them
// as its history; false, with the failure shown, when it does not.
bool seed_history(Instance& d, const std::string& prefix, int count) {
  EXPECT_TRUE(d.call_many("save_text_snippet", count, [&](int n) { return Json{{"content", prefix + std::to_string(n)}}; }));
  Json rule = d.ok("get_lan_sync_status")["scope"]["selection"];
  rule["includeExisting"] = true;
  rule["markedOnly"] = false;
  const Json set = d.ok("set_lan_sync_scope", {{"scope", {{"selection", rule}}}});
  EXPECT_EQ(set["scope"]["selection"]["includeExisting"], true) << set.dump();
  return !::testing::Test::HasFailure();
}

// How much of B's history B counts synced; reads A's events too, so its output never fills.
std::uint64_t history_synced(Instance& a, Instance& b) {
  (void)a.ok("get_lan_sync_status");
  const Json history = b.ok("get_lan_sync_status").value("history", Json());
  return history.is_object() ? history["synced"].get<std::uint64_t>() : 0;
}

// B stops by hand, without repairing, once its history is under way and before `below` of it
// went; false, with the failure shown, when it does not.
bool stop_mid_history(Instance& a, Instance& b, std::uint64_t below, const std::string& what) {
  std::uint64_t left_at = 0;
  EXPECT_TRUE(until([&] { return (left_at = history_synced(a, b)) > 0; }, 60s));
  EXPECT_LT(left_at, below) << what << " went whole before B left";
  EXPECT_TRUE(until([&] { return remembered_members(b.home) == 2; }, 30s));
  if (::testing::Test::HasFailure()) return false;
  EXPECT_TRUE(b.call("set_lan_auto_repair", {{"enabled", false}}).contains("ok"));
  EXPECT_EQ(b.ok("stop_lan_sync")["state"], "stopped");
  return !::testing::Test::HasFailure();
}

TEST(SessionLimitNetns, RecordsPastTheKeyLimitReachEveryStoreOnceUnderOneHost) {
  if (const std::string why = netns::peer_test_unavailable("json"); !why.empty()) GTEST_SKIP() << why;
  Namespaces net("10.79.0", 3);
  ASSERT_TRUE(net.ok());
  testing::TempDir tmp;
  auto devices = started({net.a(), net.b(), net.c()}, tmp, kKeyLimit);
  const std::vector<std::string> names{"Device A", "Device B", "Device C"};
  Instance &a = *devices[0], &b = *devices[1], &c = *devices[2];
  SyncScope scope = default_sync_scope();
  for (auto& f : scope.flags) f = true;
  Json hosted = a.ok("start_lan_sync", {{"deviceName", names[0]}, {"intervalSeconds", kInterval},
                                        {"scope", sync_scope_json(scope)}});
  ASSERT_EQ(hosted["state"], "hosting") << printable(hosted);
  for (int i : {1, 2})
    ASSERT_EQ(devices[i]->ok("join_lan_sync", {{"invitation", hosted["invitation"]}, {"deviceName", names[i]}})["state"],
              "connected");
  ASSERT_TRUE(until([&] {
    for (auto& d : devices)
      if (remembered_members(d->home) != 3) return false;
    return true;
  }, 60s));
  std::this_thread::sleep_for(std::chrono::seconds(kInterval + 1));

  // B makes three times the limit in bursts, A some of its own meanwhile.
  constexpr int kOnB = 900, kOnA = 150;
  std::map<std::string, int> hosting_seen;  // device -> samples in which it hosted
  int two_hosts = 0;
  const auto sample = [&] {
    int hosts = 0;
    for (std::size_t i = 0; i < devices.size(); ++i)
      if (devices[i]->ok("get_lan_sync_status")["state"] == "hosting") {
        ++hosts;
        ++hosting_seen[names[i]];
      }
    if (hosts > 1) ++two_hosts;
  };
  for (int burst = 0; burst < 6; ++burst) {
    ASSERT_TRUE(b.call_many("save_text_snippet", kOnB / 6, [&](int n) {
      return Json{{"content", "limit B " + std::to_string(burst * (kOnB / 6) + n)}};
    }));
    ASSERT_TRUE(a.call_many("save_text_snippet", kOnA / 6, [&](int n) {
      return Json{{"content", "limit A " + std::to_string(burst * (kOnA / 6) + n)}};
    }));
    sample();
    std::this_thread::sleep_for(1s);
  }
  const std::string count_sql = "SELECT count(*) || ' ' || count(DISTINCT text_content) FROM paste_items WHERE "
                                "text_content LIKE 'limit %'";
  const std::string all = std::to_string(kOnA + kOnB) + " " + std::to_string(kOnA + kOnB);
  const auto started = Clock::now();
  const bool done = until([&] {
    sample();
    for (auto& d : devices)
      if (d->one(count_sql) != all) return false;
    return true;
  }, 240s);
  std::string counts;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    counts += names[i] + ": " + devices[i]->one(count_sql) + " state " +
              devices[i]->ok("get_lan_sync_status")["state"].dump() + "\n";
    if (!done) {
      for (const std::string& origin : {"A", "B"}) {
        std::set<int> have;
        for (const std::string& t : devices[i]->rows("SELECT text_content FROM paste_items WHERE text_content LIKE 'limit " + origin + " %'"))
          have.insert(std::stoi(t.substr(8)));
        counts += "  missing from " + origin + ":";
        for (int n = 0; n < (origin == "A" ? kOnA : kOnB); ++n)
          if (!have.contains(n)) counts += " " + std::to_string(n);
        counts += "\n";
      }
    }
  }
  EXPECT_TRUE(done) << counts;
  std::cout << "[ figure ] " << kOnA + kOnB << " records past a limit of " << kKeyLimit << " on every store "
            << std::chrono::duration<double>(Clock::now() - started).count() << " s after the last was made\n";
  // One host all along: A.
  EXPECT_EQ(two_hosts, 0) << counts;
  EXPECT_EQ(hosting_seen.size(), 1u) << counts;
  EXPECT_TRUE(hosting_seen.contains(names[0])) << counts;
  // The member whose records met the limit was told, in its status.
  EXPECT_FALSE(b.seen("lan-sync-status", [](const Json& p) { return p.value("error", Json()) == "SYNC_SESSION_LIMIT"; })
                   .is_null());
  // Every device ends in the group again.
  EXPECT_TRUE(until([&] { return b.ok("get_lan_sync_status")["state"] == "connected" &&
                                 c.ok("get_lan_sync_status")["state"] == "connected"; }, 60s)) << counts;
}

// A host and a member that each had more records before the group than one session takes:
// every one of them reaches the other store once, over as many sessions as the limit needs,
// and each device's status counts its history up to the whole of it.
TEST(SessionLimitNetns, HistoriesPastTheKeyLimitReachEveryStoreOnceWithTheirProgress) {
  if (const std::string why = netns::peer_test_unavailable("json"); !why.empty()) GTEST_SKIP() << why;
  Namespaces net("10.79.1", 2);
  ASSERT_TRUE(net.ok());
  testing::TempDir tmp;
  const Json with_history = {{"includeExisting", true}, {"markedOnly", false}, {"favorites", false},
                             {"pins", false}, {"groups", false}, {"allGroups", true}, {"groupKeys", Json::array()},
                             {"wholeGroups", false}, {"tagsEnabled", false}, {"notes", false}, {"allTags", true},
                             {"tagNames", Json::array()}};
  auto devices = started({net.a(), net.b()}, tmp, kKeyLimit);
  Instance &a = *devices[0], &b = *devices[1];
  // B's alone is more than a session takes, so its progress stops short of the whole at least once.
  static constexpr int kOnB = kKeyLimit + kKeyLimit / 2;
  const std::map<Instance*, std::uint64_t> own{{&a, kEach}, {&b, kOnB}};
  for (auto [d, origin] : {std::pair{&a, "A"}, std::pair{&b, "B"}}) {
    ASSERT_TRUE(d->call_many("save_text_snippet", static_cast<int>(own.at(d)), [&](int n) {
      return Json{{"content", std::string("history ") + origin + " " + std::to_string(n)}};
    }));
    EXPECT_EQ(d->ok("set_lan_sync_scope", {{"scope", {{"selection", with_history}}}})["scope"]["selection"]["includeExisting"], true);
  }
  SyncScope scope = default_sync_scope();
  for (auto& f : scope.flags) f = true;
  Json hosted = a.ok("start_lan_sync", {{"deviceName", "Device A"}, {"intervalSeconds", kInterval},
                                        {"scope", sync_scope_json(scope)}});
  ASSERT_EQ(hosted["state"], "hosting") << hosted.dump();
  EXPECT_FALSE(hosted.contains("history")) << "alone, the host keeps its history: " << hosted.dump();
  ASSERT_EQ(b.ok("join_lan_sync", {{"invitation", hosted["invitation"]}, {"deviceName", "Device B"}})["state"],
            "connected");

  const std::string count_sql = "SELECT count(*) || ' ' || count(DISTINCT text_content) FROM paste_items WHERE "
                                "text_content LIKE 'history %'";
  const std::string all = std::to_string(kEach + kOnB) + " " + std::to_string(kEach + kOnB);
  std::map<Instance*, std::set<std::uint64_t>> synced_seen;  // each device's progress as polled
  std::map<Instance*, std::set<std::uint64_t>> totals_seen;
  const auto sample = [&] {
    for (Instance* d : {&a, &b}) {
      const Json history = d->ok("get_lan_sync_status").value("history", Json());
      if (!history.is_object()) continue;
      synced_seen[d].insert(history["synced"].get<std::uint64_t>());
      totals_seen[d].insert(history["total"].get<std::uint64_t>());
    }
  };
  const bool done = until([&] {
    sample();
    return a.one(count_sql) == all && b.one(count_sql) == all;
  }, 240s);
  EXPECT_TRUE(done) << "A " << a.one(count_sql) << ", B " << b.one(count_sql);
  // Both counted to the end: the last polls may come before the last answer is noted.
  EXPECT_TRUE(until([&] {
    sample();
    for (Instance* d : {&a, &b})
      if (!synced_seen[d].contains(own.at(d))) return false;
    return true;
  }, 30s));
  EXPECT_EQ(totals_seen[&a], std::set<std::uint64_t>{kEach});
  EXPECT_EQ(totals_seen[&b], std::set<std::uint64_t>{kOnB});
  // The member's moved on the way, a session's part before the whole (the host's next session
  // follows its last within a tenth of a second, too soon for a poll).
  EXPECT_TRUE(std::any_of(synced_seen[&b].begin(), synced_seen[&b].end(), [](std::uint64_t n) { return n < kOnB; }))
      << "B only ever showed the end";
  // The progress reached the window as well.
  EXPECT_FALSE(b.seen("lan-sync-status", [](const Json& p) {
                   return p.value("history", Json()) == Json{{"synced", kOnB}, {"total", kOnB}};
                 }).is_null());
  // Never back across a session change: each window event counts at least what the one before did.
  expect_progress_never_back(a, "A: ");
  expect_progress_never_back(b, "B: ");
  // A record of each side came once, not once per session.
  std::this_thread::sleep_for(std::chrono::seconds(2 * kInterval));
  EXPECT_EQ(a.one(count_sql), all);
  EXPECT_EQ(b.one(count_sql), all);
  EXPECT_TRUE(until([&] { return b.ok("get_lan_sync_status")["state"] == "connected"; }, 60s));
}

// A member that leaves while its history is under way and comes back into the same room
// goes on from where it was: every record once, and its status counts on from the progress it
// had (it once lost the count, and with it "n of m", for the rest of the history).
TEST(SessionLimitNetns, AHistoryLeftHalfWayGoesOnWithItsProgressAfterARejoin) {
  if (const std::string why = netns::peer_test_unavailable("json"); !why.empty()) GTEST_SKIP() << why;
  Namespaces net("10.79.2", 2);
  ASSERT_TRUE(net.ok());
  testing::TempDir tmp;
  // Above one slice of the history, so B can leave a session with room left in it.
  auto devices = started({net.a(), net.b()}, tmp, 3000);
  Instance &a = *devices[0], &b = *devices[1];
  static constexpr int kOnB = 5'000;
  ASSERT_TRUE(seed_history(b, "half way B ", kOnB));
  ASSERT_TRUE(host_and_join(a, b));
  const auto synced = [&] { return history_synced(a, b); };
  ASSERT_TRUE(stop_mid_history(a, b, kOnB, "the history"));
  // The host may be busy applying what B sent: asked again, as the user would.
  Json rejoined;
  ASSERT_TRUE(until([&] {
    (void)synced();  // keeps both devices' output read while the host is busy
    return (rejoined = b.call("rejoin_lan_group")).contains("ok");
  }, 60s))
      << rejoined.dump() << "\nA: " << a.ok("get_lan_sync_status").dump();
  ASSERT_TRUE(until([&] { return b.ok("get_lan_sync_status")["state"] == "connected"; }, 30s));
  // Back in: the key limit's next sessions rejoin by themselves again.
  ASSERT_TRUE(b.call("set_lan_auto_repair", {{"enabled", true}}).contains("ok"));

  const std::string count_sql = "SELECT count(*) || ' ' || count(DISTINCT text_content) FROM paste_items WHERE "
                                "text_content LIKE 'half way %'";
  const std::string all = std::to_string(kOnB) + " " + std::to_string(kOnB);
  EXPECT_TRUE(until([&] { return synced() <= kOnB && a.one(count_sql) == all; }, 120s)) << "A " << a.one(count_sql);
  EXPECT_TRUE(until([&] { return synced() == kOnB; }, 30s)) << b.ok("get_lan_sync_status").dump();
  // Counted on, never from nothing again: each window event counts at least what the one before did.
  EXPECT_GT(expect_progress_never_back(b, "B: ", kOnB), 0u) << "no progress reached B's window";
  std::this_thread::sleep_for(std::chrono::seconds(2 * kInterval));
  EXPECT_EQ(a.one(count_sql), all);
}

// B stops with part of a history slice still unconfirmed; meanwhile A's own records leave the
// host's session no room for the keys B's ResumeJoin names, so B comes back as into the next
// session. The part of the slice A never took is still sent: every record of B reaches A once.
TEST(SessionLimitNetns, AHistoryStoppedMidSliceAndRefusedAtTheLimitLosesNoneOfIt) {
  if (const std::string why = netns::peer_test_unavailable("json"); !why.empty()) GTEST_SKIP() << why;
  Namespaces net("10.79.6", 2);
  ASSERT_TRUE(net.ok());
  testing::TempDir tmp;
  auto devices = started({net.a(), net.b()}, tmp, 3000);
  Instance &a = *devices[0], &b = *devices[1];
  static constexpr int kOnB = 3'000;
  ASSERT_TRUE(seed_history(b, "refused B ", kOnB));
  ASSERT_TRUE(host_and_join(a, b));
  const auto synced = [&] { return history_synced(a, b); };
  ASSERT_TRUE(stop_mid_history(a, b, 2'000, "the first slice (2,000)"));

  // With these in the host's session, the keys B names no longer fit beside them.
  constexpr int kOnA = 1'800;
  for (int done = 0; done < kOnA; done += 200) {  // in steps, so A's events are read meanwhile
    (void)a.ok("get_lan_sync_status");
    ASSERT_TRUE(a.call_many("save_text_snippet", 200, [&](int n) {
      return Json{{"content", "alone A " + std::to_string(done + n)}};
    }));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2 * kInterval));
  Json rejoined;
  ASSERT_TRUE(until([&] {
    (void)synced();
    return (rejoined = b.call("rejoin_lan_group")).contains("ok");
  }, 60s)) << printable(rejoined);
  ASSERT_TRUE(until([&] { return b.ok("get_lan_sync_status")["state"] == "connected"; }, 30s));
  ASSERT_TRUE(b.call("set_lan_auto_repair", {{"enabled", true}}).contains("ok"));

  const auto count = [](Instance& d, const std::string& like) {
    return d.one("SELECT count(*) || ' ' || count(DISTINCT text_content) FROM paste_items WHERE text_content LIKE '" +
                 like + "'");
  };
  const std::string all_b = std::to_string(kOnB) + " " + std::to_string(kOnB);
  const std::string all_a = std::to_string(kOnA) + " " + std::to_string(kOnA);
  EXPECT_TRUE(until([&] {
    (void)synced();
    return count(a, "refused B %") == all_b && count(b, "alone A %") == all_a;
  }, 120s)) << "A " << count(a, "refused B %") << ", B " << count(b, "alone A %");
  std::this_thread::sleep_for(std::chrono::seconds(2 * kInterval));
  EXPECT_EQ(count(a, "refused B %"), all_b);
  EXPECT_EQ(count(b, "alone A %"), all_a);
}

// A member that left a full session by hand knows that session's keys; the host's next session
// holds some of its own by the time the member asks to come back. The rejoin goes into the
// next session instead of being refused for the limit, and records flow both ways after it.
TEST(SessionLimitNetns, ARejoinAfterLeavingAFullSessionByHandGoesIntoTheNextSession) {
  if (const std::string why = netns::peer_test_unavailable("json"); !why.empty()) GTEST_SKIP() << why;
  Namespaces net("10.79.3", 2);
  ASSERT_TRUE(net.ok());
  testing::TempDir tmp;
  auto devices = started({net.a(), net.b()}, tmp, kKeyLimit);
  Instance &a = *devices[0], &b = *devices[1];
  ASSERT_TRUE(host_and_join(a, b));
  ASSERT_TRUE(until([&] { return remembered_members(a.home) == 2 && remembered_members(b.home) == 2; }, 60s));
  const auto count = [](Instance& d, const std::string& like) {
    (void)d.ok("get_lan_sync_status");  // keeps the instance's output read
    return std::stoi(d.one("SELECT count(DISTINCT text_content) FROM paste_items WHERE text_content LIKE '" + like + "'"));
  };
  // The session full: every key it may hold is one of A's records, all on B.
  ASSERT_TRUE(a.call_many("save_text_snippet", kKeyLimit, [](int n) {
    return Json{{"content", "full A " + std::to_string(n)}};
  }));
  ASSERT_TRUE(until([&] { return count(b, "full A %") == kKeyLimit; }, 90s)) << count(b, "full A %");

  ASSERT_TRUE(b.call("set_lan_auto_repair", {{"enabled", false}}).contains("ok"));
  ASSERT_EQ(b.ok("stop_lan_sync")["state"], "stopped");
  // Past the limit: the host goes on in its next session with these.
  constexpr int kAfter = 20;
  ASSERT_TRUE(a.call_many("save_text_snippet", kAfter, [](int n) {
    return Json{{"content", "after A " + std::to_string(n)}};
  }));
  std::this_thread::sleep_for(std::chrono::seconds(2 * kInterval));
  ASSERT_EQ(a.ok("get_lan_sync_status")["state"], "hosting");

  Json rejoined;
  ASSERT_TRUE(until([&] {
    (void)a.ok("get_lan_sync_status");
    rejoined = b.call("rejoin_lan_group");
    return rejoined.contains("ok") || printable(rejoined).find("SYNC_SESSION_LIMIT") != std::string::npos;
  }, 60s)) << printable(rejoined);
  ASSERT_TRUE(rejoined.contains("ok")) << printable(rejoined);
  ASSERT_TRUE(until([&] { return b.ok("get_lan_sync_status")["state"] == "connected"; }, 30s));

  constexpr int kOnB = 10;
  ASSERT_TRUE(b.call_many("save_text_snippet", kOnB, [](int n) {
    return Json{{"content", "back B " + std::to_string(n)}};
  }));
  EXPECT_TRUE(until([&] { return count(a, "back B %") == kOnB; }, 60s)) << count(a, "back B %");
  EXPECT_TRUE(until([&] { return count(b, "after A %") == kAfter; }, 60s)) << count(b, "after A %");
  EXPECT_EQ(count(b, "full A %"), kKeyLimit);
}

// The host is killed a third of the way through a member's history, past its first session; a
// member hosts the room and the old host, started again, comes back as its member. The old hub
// took the history in sessions that no store but B's holds whole now: every record of it
// reaches the old host, once. With `three`, C is in the group too and either member may host.
void host_killed_behind_a_history(const std::string& subnet, bool three) {
  Namespaces net(subnet, three ? 3 : 2);
  ASSERT_TRUE(net.ok());
  testing::TempDir tmp;
  std::vector<std::string> spaces{net.a(), net.b()};
  if (three) spaces.push_back(net.c());
  auto devices = started(spaces, tmp, 2000);
  Instance &a = *devices[0], &b = *devices[1];
  static constexpr int kOnB = 6'000;
  ASSERT_TRUE(seed_history(b, "behind B ", kOnB));
  ASSERT_TRUE(host_and_join(a, b));
  if (three) {
    const Json joined = devices[2]->ok("join_lan_sync", {{"invitation", a.ok("get_lan_sync_status")["invitation"]},
                                                         {"deviceName", "Device C"}});
    ASSERT_EQ(joined["state"], "connected") << joined.dump();
  }
  const std::string count_sql = "SELECT count(*) || ' ' || count(DISTINCT text_content) FROM paste_items WHERE "
                                "text_content LIKE 'behind B %'";
  const auto read_all = [&] {
    for (auto& d : devices) (void)d->ok("get_lan_sync_status");  // keeps each instance's output read
  };
  // A third of the history taken, past the first session of its key limit.
  ASSERT_TRUE(until([&] {
    read_all();
    const Json history = b.ok("get_lan_sync_status").value("history", Json());
    return history.is_object() && history["synced"].is_number() && history["synced"].get<int>() >= kOnB / 3;
  }, 120s)) << b.ok("get_lan_sync_status").dump();
  ASSERT_TRUE(until([&] {
    for (auto& d : devices)
      if (remembered_members(d->home) != devices.size()) return false;
    return true;
  }, 30s));
  const std::string before_kill = a.one(count_sql);
  a.kill_now();
  ASSERT_NE(before_kill, std::to_string(kOnB) + " " + std::to_string(kOnB)) << "the history was whole before the kill";
  std::cout << "[ figure ] A killed holding " << before_kill << " of " << kOnB;
  if (three) std::cout << ", C holding " << devices[2]->one(count_sql);
  std::cout << "\n";
  Instance* host = nullptr;
  ASSERT_TRUE(until([&] {
    for (std::size_t i = 1; i < devices.size(); ++i)
      if (devices[i]->ok("get_lan_sync_status")["state"] == "hosting") host = devices[i].get();
    return host != nullptr;
  }, 90s));
  std::cout << "[ figure ] the new host is " << (host == &b ? "B" : "C") << "\n";
  const auto back = Clock::now();
  a.start();
  a.enable_lan();
  const std::string all = std::to_string(kOnB) + " " + std::to_string(kOnB);
  const bool done = until([&] {
    read_all();
    for (auto& d : devices)
      if (d->one(count_sql) != all) return false;
    return true;
  }, 180s);
  EXPECT_TRUE(done) << "A " << a.one(count_sql) << ", " << a.ok("get_lan_sync_status").dump();
  std::cout << "[ figure ] B's history whole on every store " << std::chrono::duration<double>(Clock::now() - back).count()
            << " s after the old host's start\n";
  EXPECT_EQ(a.ok("get_lan_sync_status")["state"], "connected");
  EXPECT_EQ(host->ok("get_lan_sync_status")["state"], "hosting");
  expect_progress_never_back(b, "B: ", kOnB);
  std::this_thread::sleep_for(std::chrono::seconds(2 * kInterval));
  for (auto& d : devices) EXPECT_EQ(d->one(count_sql), all) << d->home;
}

TEST(SessionLimitNetns, AHostKilledBehindAMembersHistoryGetsAllOfItFromTheNewHost) {
  if (const std::string why = netns::peer_test_unavailable("json"); !why.empty()) GTEST_SKIP() << why;
  host_killed_behind_a_history("10.79.4", false);
}

TEST(SessionLimitNetns, ThreeDevicesGiveAHostKilledBehindAMembersHistoryAllOfIt) {
  if (const std::string why = netns::peer_test_unavailable("json"); !why.empty()) GTEST_SKIP() << why;
  host_killed_behind_a_history("10.79.5", true);
}

}  // namespace
}  // namespace tessmark::lan_sync
