// Forgetting a paired device while the two share a session, with two real instances
// (tessmark-ipc) in two network namespaces: the host that forgets its member drops it at
// once and the member hears it was removed and forgets the host in turn; a member that
// forgets its host leaves that host's group. Neither comes back by itself. Needs root.
#include <gtest/gtest.h>

#include "lan_sync/ipc_instance.h"
#include "lan_sync/netns_fixture.h"
#include "testing/printable.h"
#include "testing/temp_dir.h"

using tessmark::testing::printable;

namespace tessmark::lan_sync {
namespace {

using namespace std::chrono_literals;
using ipc_instance::Instance;
using ipc_instance::remembered_members;
using ipc_instance::until;

class ForgetNetns : public ipc_instance::AlphaBetaFixture {
 protected:
  ForgetNetns() : AlphaBetaFixture("10.79.0") {}

  // `inviter` hosts, the other joined by invitation; returns the invited device's id once
  // both remember the room of two and the member follows the host.
  std::string paired_session(Instance& inviter, const std::string& inviter_name, Instance& invited,
                             const std::string& invited_name) {
    const std::string id = ipc_instance::pair_by_invitation(inviter, inviter_name, invited, invited_name);
    EXPECT_TRUE(until([&] { return peers(inviter) == 2 && invited.ok("get_lan_sync_status")["state"] == "connected"; },
                      60s))
        << printable(invited.ok("get_lan_sync_status"));
    EXPECT_TRUE(until([&] { return remembered_members(inviter.home) == 2 && remembered_members(invited.home) == 2; }, 60s));
    return id;
  }
  static std::size_t peers(Instance& i) { return i.ok("get_lan_sync_status")["peers"].size(); }
  static bool remembers(Instance& i, const std::string& name) {
    const Json status = i.ok("get_lan_discovery_status");
    for (const auto& d : status["rememberedDevices"])
      if (d["name"] == name) return true;
    return false;
  }

};

TEST_F(ForgetNetns, AHostThatForgetsItsMemberDropsItAndTheMemberShowsWhoRemovedIt) {
  const std::string beta_id = paired_session(*alpha_, "Alpha", *beta_, "Beta");
  ASSERT_FALSE(beta_id.empty());
  ASSERT_TRUE(remembers(*beta_, "Alpha")) << printable(beta_->ok("get_lan_discovery_status")) << printable(alpha_->ok("get_lan_discovery_status"));
  const std::string alpha_id = alpha_->ok("get_lan_discovery_status")["deviceId"];

  Json forgotten = alpha_->ok("forget_lan_device", {{"deviceId", beta_id}});
  EXPECT_FALSE(remembers(*alpha_, "Beta")) << printable(forgotten);
  // The hub lets the member go at once, not when it would have expired.
  EXPECT_EQ(peers(*alpha_), 1u) << printable(alpha_->ok("get_lan_sync_status"));

  // Beta's next request is refused, its session ends with that word, and it forgets Alpha.
  Json beta_sync;
  EXPECT_TRUE(until([&] {
    beta_sync = beta_->ok("get_lan_sync_status");
    return beta_sync["state"] != "connected";
  }, 20s)) << printable(beta_sync);
  EXPECT_EQ(beta_sync.value("error", Json()), "SYNC_AUTO_CONNECT_UNTRUSTED") << printable(beta_sync);
  Json beta_discovery;
  EXPECT_TRUE(until([&] {
    beta_discovery = beta_->ok("get_lan_discovery_status");
    return beta_discovery["unpairedBy"].size() == 1 && !remembers(*beta_, "Alpha");
  }, 20s)) << printable(beta_discovery);
  EXPECT_EQ(beta_discovery["unpairedBy"][0]["id"], alpha_id);
  EXPECT_EQ(beta_discovery["unpairedBy"][0]["name"], "Alpha");
  // Beta left Alpha's group: no rejoin offered that Alpha would refuse.
  EXPECT_EQ(beta_discovery["hasPreviousGroup"], false) << printable(beta_discovery);

  // Neither side's recovery brings Beta back into Alpha's group, nor does Beta host its room alone.
  for (int i = 0; i < 15; ++i) {
    std::this_thread::sleep_for(1s);
    beta_sync = beta_->ok("get_lan_sync_status");
    EXPECT_NE(beta_sync["state"], "connected") << printable(beta_sync);
    EXPECT_NE(beta_sync["state"], "hosting") << printable(beta_sync);
  }
  EXPECT_EQ(peers(*alpha_), 1u);
}

// Paired again after the forget, Beta is served again and its rounds are answered.
TEST_F(ForgetNetns, AForgottenMemberPairedAgainJoinsAndStays) {
  const std::string beta_id = paired_session(*alpha_, "Alpha", *beta_, "Beta");
  ASSERT_FALSE(beta_id.empty());
  alpha_->ok("forget_lan_device", {{"deviceId", beta_id}});
  ASSERT_TRUE(until([&] { return beta_->ok("get_lan_sync_status")["state"] != "connected"; }, 20s));
  ASSERT_TRUE(until([&] { return !remembers(*beta_, "Alpha"); }, 20s));

  // Beta left the group with the forget, so it is free to be invited again.
  const auto available = [&] {
    const Json status = alpha_->ok("get_lan_discovery_status");
    for (const auto& d : status["devices"])
      if (d["name"] == "Beta" && d["online"] == true) return d["availability"] == "available";
    return false;
  };
  ASSERT_TRUE(until(available, 60s)) << printable(beta_->ok("get_lan_sync_status"))
                                     << printable(alpha_->ok("get_lan_discovery_status"));
  ASSERT_FALSE(ipc_instance::pair_by_invitation(*alpha_, "Alpha", *beta_, "Beta").empty());
  Json beta_sync;
  EXPECT_TRUE(until([&] {
    beta_sync = beta_->ok("get_lan_sync_status");
    return peers(*alpha_) == 2 && beta_sync["state"] == "connected";
  }, 60s)) << printable(beta_sync) << printable(alpha_->ok("get_lan_sync_status"));
  // It stays, its rounds answered: neither side's recovery nor the hub drops it again.
  const Json first = beta_->ok("get_lan_sync_status")["lastSyncAt"];
  std::this_thread::sleep_for(12s);
  EXPECT_EQ(peers(*alpha_), 2u) << printable(alpha_->ok("get_lan_sync_status"));
  beta_sync = beta_->ok("get_lan_sync_status");
  EXPECT_EQ(beta_sync["state"], "connected") << printable(beta_sync);
  EXPECT_NE(beta_sync["lastSyncAt"], first) << printable(beta_sync);
}

TEST_F(ForgetNetns, AMemberThatForgetsItsHostLeavesThatHostsGroup) {
  const std::string alpha_id = paired_session(*beta_, "Beta", *alpha_, "Alpha");
  ASSERT_FALSE(alpha_id.empty());
  const std::string beta_id = beta_->ok("get_lan_discovery_status")["deviceId"];

  Json forgotten = alpha_->ok("forget_lan_device", {{"deviceId", beta_id}});
  EXPECT_FALSE(remembers(*alpha_, "Beta")) << printable(forgotten);
  // Alpha stops trusting Beta's group at once: it is out of the session when the command answers.
  EXPECT_NE(alpha_->ok("get_lan_sync_status")["state"], "connected");
  EXPECT_TRUE(until([&] { return peers(*beta_) == 1; }, 10s)) << "Alpha left Beta's group";

  std::this_thread::sleep_for(15s);
  EXPECT_EQ(peers(*beta_), 1u) << printable(beta_->ok("get_lan_sync_status")) << printable(beta_->ok("get_lan_discovery_status"));
  EXPECT_NE(alpha_->ok("get_lan_sync_status")["state"], "connected");
}

}  // namespace
}  // namespace tessmark::lan_sync
