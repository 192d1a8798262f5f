// Group recovery between three real back ends (tessmark-ipc), one per network namespace on
// one bridge: a group of three loses its host to SIGKILL, and the two members elect the
// greater device id, which hosts the remembered room under the next round while the other
// joins it. Root only; every namespace is made and removed here.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>

#include "lan_sync/netns_fixture.h"
#include "lan_sync/recovery.h"
#include "testing/temp_dir.h"

namespace tessmark::lan_sync {
namespace {

using namespace netns;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

// One tessmark-ipc in a namespace over its own HOME; one request at a time.
class Instance {
 public:
  Instance(const std::string& ns, std::string home)
      : home_(std::move(home)),
        child_(ns, {"env", "HOME=" + home_, "XDG_DATA_HOME=" + home_ + "/data", "XDG_STATE_HOME=" + home_ + "/state",
                    TESSMARK_IPC}) {}
  Json call(const std::string& cmd, const Json& args = Json::object(), std::chrono::milliseconds limit = 30s) {
    const int id = next_++;
    child_.send(Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      auto line = child_.line(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
      if (line.empty()) break;
      auto j = json_parse(line);
      if (j && j->is_object() && j->contains("id") && (*j)["id"] == id) return *j;
    }
    return Json();
  }
  Json sync() { return call("get_lan_sync_status")["ok"]; }
  Json discovery() { return call("get_lan_discovery_status")["ok"]; }
  void kill() { ::kill(child_.pid(), SIGKILL); }
  // The stored recovery record, read from the data folder.
  std::optional<GroupRecoveryRecord> record() const {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home_))
      if (entry.path().filename() == "lan-group-recovery.json")
        if (auto read = group_recovery_parse(read_text(entry.path()))) return *read;
    return std::nullopt;
  }

 private:
  std::string home_;
  Child child_;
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
    net_ = std::make_unique<Namespaces>("10.73.0", 3);
    ASSERT_TRUE(net_->ok());
  }
  std::unique_ptr<Instance> start(const std::string& ns, const std::string& name) {
    auto i = std::make_unique<Instance>(ns, tmp_ / name);
    EXPECT_TRUE(i->call("rename_lan_device", {{"deviceName", name}}).contains("ok"));
    EXPECT_EQ(i->call("set_lan_sync_enabled", {{"enabled", true}})["ok"]["state"], "ready");
    return i;
  }

  std::unique_ptr<Namespaces> net_;
  TempDir tmp_;
};

TEST_F(RecoveryNetns, TheMembersOfAKilledHostElectTheGreaterIdWhichHostsTheNextRoundAndTheOtherJoins) {
  auto a = start(net_->a(), "Alpha");
  auto b = start(net_->b(), "Bravo");
  auto c = start(net_->c(), "Charlie");

  Json hosted = a->call("start_lan_sync", {{"deviceName", "Alpha"}, {"intervalSeconds", 3}});
  ASSERT_EQ(hosted["ok"]["state"], "hosting") << hosted.dump();
  const std::string link = hosted["ok"]["invitation"];
  for (auto [m, name] : {std::pair{b.get(), "Bravo"}, {c.get(), "Charlie"}}) {
    Json joined = m->call("join_lan_sync", {{"invitation", link}, {"deviceName", name}});
    ASSERT_EQ(joined["ok"]["state"], "connected") << joined.dump();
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
  ASSERT_GE(seconds_until(settled, 90s), 0) << elected.sync().dump() << "\n" << other.sync().dump();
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
}

TEST_F(RecoveryNetns, RejoinBringsAStoppedMemberBackAndRefusesWhatItCannotDo) {
  auto a = start(net_->a(), "Alpha");
  auto b = start(net_->b(), "Bravo");
  EXPECT_EQ(b->call("rejoin_lan_group", {{"deviceId", "abc"}})["err"], "SYNC_INVALID_PEER");
  EXPECT_EQ(b->call("rejoin_lan_group")["err"], "SYNC_RECOVERY_NO_GROUP");
  Json hosted = a->call("start_lan_sync", {{"deviceName", "Alpha"}, {"intervalSeconds", 3}});
  ASSERT_EQ(hosted["ok"]["state"], "hosting") << hosted.dump();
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
  ASSERT_TRUE(back.contains("ok")) << back.dump();
  EXPECT_EQ(back["ok"]["repairState"], "connected");
  Json member = b->sync();
  EXPECT_EQ(member["state"], "connected") << member.dump();
  EXPECT_EQ(member["coordinatorPeerId"], a->sync()["localPeerId"]);
  EXPECT_EQ(member["localPeerId"], b->record()->room->local_peer);  // the same member of the room
}

}  // namespace
}  // namespace tessmark::lan_sync
