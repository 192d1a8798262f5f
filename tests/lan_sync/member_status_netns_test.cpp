// What the status of real instances (tessmark-ipc in network namespaces) says: a member whose
// host stops answering says so while its session still tries to reach it, and the change
// counters add up over sessions and application restarts. Needs root.
#include <gtest/gtest.h>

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

class MemberStatusNetns : public ::testing::Test {
 protected:
  static constexpr int kInterval = 3;

  void SetUp() override {
    if (const std::string why = netns::peer_test_unavailable("json"); !why.empty()) GTEST_SKIP() << why;
    net_ = std::make_unique<Namespaces>("10.79.0", 2);
    ASSERT_TRUE(net_->ok());
    a_ = std::make_unique<Instance>(net_->a(), tmp_ / "a");
    b_ = std::make_unique<Instance>(net_->b(), tmp_ / "b");
    host_and_join();
  }

  void host_and_join() {
    for (Instance* i : {a_.get(), b_.get()}) i->enable_lan();
    SyncScope scope = default_sync_scope();
    for (auto& f : scope.flags) f = true;
    Json hosted = a_->ok("start_lan_sync", {{"deviceName", "Device A"}, {"intervalSeconds", kInterval},
                                            {"scope", sync_scope_json(scope)}});
    ASSERT_EQ(hosted["state"], "hosting") << printable(hosted);
    Json joined = b_->ok("join_lan_sync", {{"invitation", hosted["invitation"]}, {"deviceName", "Device B"}});
    ASSERT_EQ(joined["state"], "connected") << printable(joined);
    ASSERT_TRUE(until([&] { return remembered_members(a_->home) == 2 && remembered_members(b_->home) == 2; }, 60s));
  }

  Json status(Instance& i) { return i.ok("get_lan_sync_status"); }
  bool host_lost(Instance& i) { return status(i).value("hostLost", false); }
  static std::string count_of(const Instance& i, const std::string& text) {
    return i.one("SELECT count(*) FROM paste_items WHERE text_content = '" + text + "'");
  }
  bool both_have(const std::string& text) {
    return until([&] { return count_of(*a_, text) == "1" && count_of(*b_, text) == "1"; }, 60s);
  }

  std::unique_ptr<Namespaces> net_;
  testing::TempDir tmp_;
  std::unique_ptr<Instance> a_, b_;
};

// The link goes down for less than the member's expiry: the member's status says the host is
// lost well before the session gives up (3 intervals and 15 s), still "connected", and takes
// it back once the host answers again. The host never says it of itself.
TEST_F(MemberStatusNetns, AMemberSaysItsHostIsLostWhileItStillTriesAndTakesItBackWhenItAnswers) {
  ASSERT_TRUE(until([&] { return status(*b_)["lastSyncAt"].is_number(); }, 30s));
  EXPECT_FALSE(host_lost(*b_));
  ASSERT_TRUE(net_->set_link(1, false));
  const auto cut = std::chrono::steady_clock::now();
  // Two intervals and 5 s, with a few seconds' margin for the poll; before the expiry of 24 s.
  ASSERT_TRUE(until([&] { return host_lost(*b_); }, 18s)) << printable(status(*b_));
  const Json lost = status(*b_);
  EXPECT_EQ(lost["state"], "connected") << printable(lost);
  EXPECT_GE(std::chrono::steady_clock::now() - cut, std::chrono::seconds(2 * kInterval));
  // The event the window keeps carries it too.
  EXPECT_TRUE(b_->seen("lan-sync-status", [](const Json& p) { return p.value("hostLost", false); }).is_object());
  EXPECT_FALSE(host_lost(*a_));
  ASSERT_TRUE(net_->set_link(1, true));
  ASSERT_TRUE(until([&] { return !host_lost(*b_); }, 30s)) << printable(status(*b_));
  EXPECT_EQ(status(*b_)["state"], "connected");
  b_->ok("save_text_snippet", {{"content", "made on B after the host came back"}});
  EXPECT_TRUE(both_have("made on B after the host came back"));
}

// Sent and received counts survive reconnects and restarts of either side: they never go
// back, and what each side counted before is still there after both restarted.
TEST_F(MemberStatusNetns, ChangeCountersAddUpOverSessionsAndRestarts) {
  a_->ok("save_text_snippet", {{"content", "counted from A"}});
  b_->ok("save_text_snippet", {{"content", "counted from B"}});
  ASSERT_TRUE(both_have("counted from A") && both_have("counted from B"));
  auto counts = [&](Instance& i) {
    const Json s = status(i);
    return std::pair{s["sentChanges"].get<std::uint64_t>(), s["receivedChanges"].get<std::uint64_t>()};
  };
  ASSERT_TRUE(until([&] { return counts(*b_).first >= 1 && counts(*b_).second >= 1 && counts(*a_).second >= 1; }, 30s))
      << printable(status(*a_)) << "\n" << printable(status(*b_));
  const auto a_before = counts(*a_), b_before = counts(*b_);

  // B leaves and comes back in a new session: its counters go on from there.
  ASSERT_TRUE(b_->call("set_lan_auto_repair", {{"enabled", false}}).contains("ok"));
  ASSERT_EQ(b_->ok("stop_lan_sync")["state"], "stopped");
  EXPECT_EQ(counts(*b_), b_before);
  ASSERT_TRUE(b_->call("rejoin_lan_group").contains("ok"));
  ASSERT_TRUE(until([&] { return status(*b_)["state"] == "connected"; }, 30s));
  b_->ok("save_text_snippet", {{"content", "counted from B again"}});
  ASSERT_TRUE(both_have("counted from B again"));
  ASSERT_TRUE(until([&] { return counts(*b_).first > b_before.first; }, 30s)) << printable(status(*b_));
  const auto b_rejoined = counts(*b_);
  EXPECT_GE(b_rejoined.second, b_before.second);

  // Both quit and start again: before any group runs, each shows what it had counted.
  const auto a_last = counts(*a_);
  EXPECT_GE(a_last.first, a_before.first);
  EXPECT_GE(a_last.second, a_before.second);
  a_->child.reset();
  b_->child.reset();
  a_->start();
  b_->start();
  EXPECT_EQ(counts(*a_), a_last);
  EXPECT_EQ(counts(*b_), b_rejoined);
}

}  // namespace
}  // namespace tessmark::lan_sync
