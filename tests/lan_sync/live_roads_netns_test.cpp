// Live text on a member, whatever road led it into the session: two real instances
// (tessmark-ipc) in two network namespaces; B enters A's group by invitation, by rejoin,
// by the recovery after a kill and by the link, then A comes back into the group a failover
// left to B; each time text typed on either side reaches the other, and the sender is told
// how many devices took it. Needs root.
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

class LiveRoadsNetns : public ipc_instance::AlphaBetaFixture {
 protected:
  LiveRoadsNetns() : AlphaBetaFixture("10.77.0") {}

  // `member` is a connected member of a group of two.
  static bool member_connected(Instance& member) {
    Json s = member.ok("get_lan_sync_status");
    return s["state"] == "connected" && s["peers"].size() == 2;
  }

  // Text typed on each side reaches the other; the host hears that the member took its text.
  void live_text_both_ways(const std::string& road) { live_text_both_ways(road, *alpha_, *beta_); }
  void live_text_both_ways(const std::string& road, Instance& host_side, Instance& member_side,
                           std::chrono::seconds joined = 60s) {
    SCOPED_TRACE(road);
    ASSERT_TRUE(until([&] { return member_connected(member_side); }, joined)) << printable(member_side.ok("get_lan_sync_status"));
    const std::string host = host_side.ok("get_lan_sync_status")["localPeerId"];
    const std::string member = member_side.ok("get_lan_sync_status")["localPeerId"];
    ASSERT_TRUE(until([&] { return host_side.ok("get_lan_sync_status")["peers"].size() == 2; }, 30s));
    const std::string to_b = "to B after the " + road;
    Json sent = host_side.call("update_lan_live_text", {{"localPeerId", host}, {"text", to_b}, {"targets", {member}},
                                                  {"revision", 1}, {"manual", true}});
    ASSERT_TRUE(sent.contains("ok")) << printable(sent);
    EXPECT_EQ(sent["ok"]["recipients"], 1) << "the member's poll took the text";
    Json held;
    EXPECT_TRUE(until([&] {
      held = member_side.call("get_lan_live_text", {{"localPeerId", member}});
      return held.contains("ok") && held["ok"].is_object() && held["ok"]["text"] == to_b;
    }, 20s)) << printable(held);
    const std::string to_a = "to A after the " + road;
    Json back = member_side.call("update_lan_live_text", {{"localPeerId", member}, {"text", to_a}, {"targets", {host}},
                                                  {"revision", 1}, {"manual", true}});
    ASSERT_TRUE(back.contains("ok")) << printable(back);
    EXPECT_TRUE(until([&] {
      held = host_side.call("get_lan_live_text", {{"localPeerId", host}});
      return held.contains("ok") && held["ok"].is_object() && held["ok"]["text"] == to_a;
    }, 20s)) << printable(held);
  }

};

TEST_F(LiveRoadsNetns, EveryRoadIntoTheSessionGivesTheMemberLiveText) {
  // The invitation: A finds B, both users check the code.
  ASSERT_FALSE(ipc_instance::pair_by_invitation(*alpha_, "Alpha", *beta_, "Beta").empty());
  live_text_both_ways("invitation");
  const std::string link = alpha_->ok("get_lan_sync_status")["invitation"];

  // Rejoin: B stops, then asks to come back into the remembered group.
  ASSERT_TRUE(until([&] { return remembered_members(alpha_->home) == 2 && remembered_members(beta_->home) == 2; }, 60s));
  ASSERT_TRUE(until([&] { return beta_->ok("get_lan_discovery_status")["repairState"] == "connected"; }, 60s));
  ASSERT_TRUE(beta_->call("set_lan_auto_repair", {{"enabled", false}}).contains("ok"));
  ASSERT_EQ(beta_->ok("stop_lan_sync")["state"], "stopped");
  ASSERT_TRUE(until([&] { return alpha_->ok("get_lan_sync_status")["peers"].size() == 1; }, 30s));
  Json back = beta_->call("rejoin_lan_group");
  ASSERT_TRUE(back.contains("ok")) << printable(back);
  live_text_both_ways("rejoin");

  // Recovery: B is killed and started again; it comes back into the room by itself.
  ASSERT_TRUE(beta_->call("set_lan_auto_repair", {{"enabled", true}}).contains("ok"));
  beta_->kill_now();
  beta_->start();
  beta_->enable_lan();
  live_text_both_ways("recovery");

  // The link.
  ASSERT_TRUE(beta_->call("set_lan_auto_repair", {{"enabled", false}}).contains("ok"));
  ASSERT_EQ(beta_->ok("stop_lan_sync")["state"], "stopped");
  ASSERT_TRUE(until([&] { return alpha_->ok("get_lan_sync_status")["peers"].size() == 1; }, 30s));
  ASSERT_EQ(beta_->ok("join_lan_sync", {{"invitation", link}, {"deviceName", "Beta"}})["state"], "connected");
  live_text_both_ways("link");

  // A new host after a failover: A is killed, B takes the group over, and A comes back into
  // it as a member.
  ASSERT_TRUE(beta_->call("set_lan_auto_repair", {{"enabled", true}}).contains("ok"));
  ASSERT_TRUE(until([&] { return beta_->ok("get_lan_discovery_status")["repairState"] == "connected"; }, 60s));
  alpha_->kill_now();
  ASSERT_TRUE(until([&] { return beta_->ok("get_lan_sync_status")["state"] == "hosting"; }, 120s))
      << printable(beta_->ok("get_lan_sync_status")) << printable(beta_->ok("get_lan_discovery_status"));
  alpha_->start();
  alpha_->enable_lan();
  live_text_both_ways("failover", *beta_, *alpha_, 120s);
}

}  // namespace
}  // namespace tessmark::lan_sync
