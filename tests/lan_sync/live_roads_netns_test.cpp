// Live text on a member, whatever road led it into the session: two real instances
// (tessmark-ipc) in two network namespaces; B enters A's group by invitation, by rejoin,
// by the recovery after a kill and by the link, and each time text typed on either side
// reaches the other, and the sender is told how many devices took it. Needs root.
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

class LiveRoadsNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = netns::peer_test_unavailable("json"); !why.empty()) GTEST_SKIP() << why;
    net_ = std::make_unique<Namespaces>("10.77.0", 2);
    ASSERT_TRUE(net_->ok());
    a_ = std::make_unique<Instance>(net_->a(), tmp_ / "a");
    b_ = std::make_unique<Instance>(net_->b(), tmp_ / "b");
    for (auto [i, name] : {std::pair{a_.get(), "Alpha"}, std::pair{b_.get(), "Beta"}}) {
      i->ok("rename_lan_device", {{"deviceName", name}});
      i->enable_lan();
    }
  }

  // B is a connected member of A's group (its peers include A).
  bool member_connected() {
    Json s = b_->ok("get_lan_sync_status");
    return s["state"] == "connected" && s["peers"].size() == 2;
  }

  // Text typed on each side reaches the other; the host hears that B took its text.
  void live_text_both_ways(const std::string& road) {
    SCOPED_TRACE(road);
    ASSERT_TRUE(until([&] { return member_connected(); }, 60s)) << printable(b_->ok("get_lan_sync_status"));
    const std::string host = a_->ok("get_lan_sync_status")["localPeerId"];
    const std::string member = b_->ok("get_lan_sync_status")["localPeerId"];
    ASSERT_TRUE(until([&] { return a_->ok("get_lan_sync_status")["peers"].size() == 2; }, 30s));
    const std::string to_b = "to B after the " + road;
    Json sent = a_->call("update_lan_live_text", {{"localPeerId", host}, {"text", to_b}, {"targets", {member}},
                                                  {"revision", 1}, {"manual", true}});
    ASSERT_TRUE(sent.contains("ok")) << printable(sent);
    EXPECT_EQ(sent["ok"]["recipients"], 1) << "B's poll took the text";
    Json held;
    EXPECT_TRUE(until([&] {
      held = b_->call("get_lan_live_text", {{"localPeerId", member}});
      return held.contains("ok") && held["ok"].is_object() && held["ok"]["text"] == to_b;
    }, 20s)) << printable(held);
    const std::string to_a = "to A after the " + road;
    Json back = b_->call("update_lan_live_text", {{"localPeerId", member}, {"text", to_a}, {"targets", {host}},
                                                  {"revision", 1}, {"manual", true}});
    ASSERT_TRUE(back.contains("ok")) << printable(back);
    EXPECT_TRUE(until([&] {
      held = a_->call("get_lan_live_text", {{"localPeerId", host}});
      return held.contains("ok") && held["ok"].is_object() && held["ok"]["text"] == to_a;
    }, 20s)) << printable(held);
  }

  std::unique_ptr<Namespaces> net_;
  testing::TempDir tmp_;
  std::unique_ptr<Instance> a_, b_;
};

TEST_F(LiveRoadsNetns, EveryRoadIntoTheSessionGivesTheMemberLiveText) {
  // The invitation: A finds B, both users check the code.
  std::string beta;
  ASSERT_TRUE(until([&] {
    const Json status = a_->ok("get_lan_discovery_status");
    for (const auto& d : status["devices"])
      if (d["name"] == "Beta" && d["online"] == true) beta = d["id"];
    return !beta.empty();
  }, 60s));
  SyncScope scope = default_sync_scope();
  Json invited = a_->call("invite_lan_device", {{"deviceId", beta}, {"deviceName", "Alpha"}, {"scope", sync_scope_json(scope)}});
  ASSERT_TRUE(invited.contains("ok")) << printable(invited);
  const auto card = [](Instance& i, const char* direction) {
    const Json status = i.ok("get_lan_discovery_status");
    for (const auto& c : status["invitations"])
      if (c["direction"] == direction && c["pairingCode"].is_string()) return c;
    return Json();
  };
  Json incoming, outgoing;
  ASSERT_TRUE(until([&] { return (incoming = card(*b_, "incoming")).is_object(); }, 30s));
  ASSERT_TRUE(b_->call("answer_lan_invitation", {{"id", incoming["id"]}, {"accept", true}, {"revision", incoming["revision"]},
                                                 {"pairingCode", incoming["pairingCode"]},
                                                 {"localSending", selection_rule_json(default_selection_rule())}})
                  .contains("ok"));
  ASSERT_TRUE(until([&] { return (outgoing = card(*a_, "outgoing")).is_object(); }, 30s));
  ASSERT_TRUE(a_->call("answer_lan_invitation", {{"id", outgoing["id"]}, {"accept", true}, {"revision", outgoing["revision"]},
                                                 {"pairingCode", outgoing["pairingCode"]}})
                  .contains("ok"));
  live_text_both_ways("invitation");
  const std::string link = a_->ok("get_lan_sync_status")["invitation"];

  // Rejoin: B stops, then asks to come back into the remembered group.
  ASSERT_TRUE(until([&] { return remembered_members(a_->home) == 2 && remembered_members(b_->home) == 2; }, 60s));
  ASSERT_TRUE(until([&] { return b_->ok("get_lan_discovery_status")["repairState"] == "connected"; }, 60s));
  ASSERT_TRUE(b_->call("set_lan_auto_repair", {{"enabled", false}}).contains("ok"));
  ASSERT_EQ(b_->ok("stop_lan_sync")["state"], "stopped");
  ASSERT_TRUE(until([&] { return a_->ok("get_lan_sync_status")["peers"].size() == 1; }, 30s));
  Json back = b_->call("rejoin_lan_group");
  ASSERT_TRUE(back.contains("ok")) << printable(back);
  live_text_both_ways("rejoin");

  // Recovery: B is killed and started again; it comes back into the room by itself.
  ASSERT_TRUE(b_->call("set_lan_auto_repair", {{"enabled", true}}).contains("ok"));
  b_->kill_now();
  b_->start();
  b_->enable_lan();
  live_text_both_ways("recovery");

  // The link.
  ASSERT_TRUE(b_->call("set_lan_auto_repair", {{"enabled", false}}).contains("ok"));
  ASSERT_EQ(b_->ok("stop_lan_sync")["state"], "stopped");
  ASSERT_TRUE(until([&] { return a_->ok("get_lan_sync_status")["peers"].size() == 1; }, 30s));
  ASSERT_EQ(b_->ok("join_lan_sync", {{"invitation", link}, {"deviceName", "Beta"}})["state"], "connected");
  live_text_both_ways("link");
}

}  // namespace
}  // namespace tessmark::lan_sync
