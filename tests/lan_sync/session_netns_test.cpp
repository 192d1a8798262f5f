// The member session against a scripted coordinator (the independent peer's hub plus
// exchange answers, tests/lan_sync/session_coordinator.py) inside a network namespace
// this test makes and removes. The test thread enters the namespace, so every thread
// of the session, started from it, talks there; the host's network is never touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <mutex>

#include "lan_sync/pairing/pairing.h"
#include "lan_sync/session/session.h"
#include "memory_session_store.h"
#include "netns_fixture.h"
#include "storage/storage_sql.h"
#include "testing/printable.h"
#include "testing/temp_dir.h"

using tessmark::testing::printable;

namespace tessmark::lan_sync {
namespace {

using netns::Child;
using netns::run;
using namespace std::chrono_literals;

const std::string kPeerDir = netns::lan_peer_dir();
const std::string kPython = "/usr/bin/python3";

// Events the session emits, as the window would receive them.
struct Events {
  std::mutex mutex;
  std::vector<Json> statuses;
  std::vector<Json> all_of(const std::string&) {
    std::lock_guard lock(mutex);
    return statuses;
  }
};

class SessionNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = netns::peer_test_unavailable("cryptography"); !why.empty()) GTEST_SKIP() << why;
    ns_ = "tmss" + std::to_string(::getpid());
    ASSERT_TRUE(run("ip netns add " + ns_) && run("ip -n " + ns_ + " link set lo up") &&
                run("ip -n " + ns_ + " addr add 10.69.0.1/24 dev lo"));
    own_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/var/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(target, 0);
    ASSERT_EQ(::setns(target, CLONE_NEWNET), 0);
    ::close(target);
    netns::write_our_labels(labels_);
    auto store = storage::open_record_store(tmp_ / "data");
    ASSERT_TRUE(store.has_value()) << store.error().display();
    store_ = *store;
    app_.add_event_sink([this](std::string_view name, const Json& payload, std::string_view target) {
      if (name != "lan-sync-status" || target != "main") return;
      std::lock_guard lock(events_.mutex);
      events_.statuses.push_back(payload);
    });
  }
  void TearDown() override {
    if (state_) lan_sync_stop_session(&app_, state_);
    coordinator_.reset();
    if (own_ >= 0) {
      EXPECT_EQ(::setns(own_, CLONE_NEWNET), 0);
      ::close(own_);
    }
    if (!ns_.empty()) run("ip netns del " + ns_);
  }

  // Starts the coordinator and joins it; the collector hands out `to_send` once.
  void join(int interval) {
    coordinator_ = std::make_unique<Child>(
        ns_, std::vector<std::string>{kPython, netns::lan_script("session_coordinator.py"), kPeerDir, labels_,
                                      "10.69.0.1", std::to_string(interval)});
    Json hosting = coordinator_->event("hosting");
    ASSERT_TRUE(hosting.is_object());
    JoinOptions options;
    session_store_ = std::make_shared<testing::MemorySessionStore>();
    session_store_->apply_pastes = true;
    options.session_store = session_store_;
    state_ = std::make_shared<LanSyncState>();
    auto status = lan_sync_join_group(&app_, state_, store_, "Member B", hosting["link"], std::move(options));
    ASSERT_TRUE(status.has_value()) << status.error().text();
    EXPECT_EQ(status->state, "connected");
    EXPECT_EQ(status->coordinator_peer_id, hosting["peerId"].get<std::string>());
  }
  Json request(const std::string& kind, std::chrono::milliseconds limit = 20s) {
    return coordinator_->event("request", limit, [&](const Json& j) { return j["kind"] == kind; });
  }
  std::int64_t temp_objects() {
    auto n = storage::storage_write_transaction(*store_, [](storage::Connection& conn) -> storage::StorageResult<std::int64_t> {
      auto s = conn.prepare("SELECT count(*) FROM sqlite_temp_master WHERE name LIKE 'tessmark_lan_%'");
      if (!s) return std::unexpected(s.error());
      if (auto more = s->step(); !more) return std::unexpected(more.error());
      return s->row().get_i64(0);
    });
    return n.value_or(-1);
  }
  LanSyncStatus wait_state(const std::string& wanted, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    LanSyncStatus s;
    while (std::chrono::steady_clock::now() < end) {
      s = lan_sync_status_locked_copy(*state_);
      if (s.state == wanted) return s;
      std::this_thread::sleep_for(50ms);
    }
    return s;
  }

  std::string ns_;
  int own_ = -1;
  testing::TempDir tmp_;
  std::string labels_ = tmp_ / "labels.json";
  std::shared_ptr<storage::StorageState> store_;
  app::AppContext app_;
  Events events_;
  std::shared_ptr<LanSyncState> state_;
  std::unique_ptr<Child> coordinator_;
  std::shared_ptr<testing::MemorySessionStore> session_store_;
};

TEST_F(SessionNetns, RoundsAtTheIntervalOnRequestAndInBatchesOf200) {
  // The worker starts inside the join: the round's earliest time counts from before it, its
  // latest from its answer, so a slow join on a loaded machine moves neither bound.
  const auto joining = std::chrono::steady_clock::now();
  join(3);
  // 7 tables and 44 triggers: three on each record table, on notes, on group members and on
  // annotations; insert and delete on the 9 pin and 3 tag tables; the tag and group renames.
  EXPECT_EQ(temp_objects(), 7 + 44) << "the session's tables and triggers are on the write connection";
  const auto joined = std::chrono::steady_clock::now();
  Json first = request("exchange");
  ASSERT_TRUE(first.is_object());
  const auto waited = std::chrono::steady_clock::now() - joined;
  EXPECT_GE(std::chrono::steady_clock::now() - joining, 2900ms) << "the first round comes one interval after the start";
  EXPECT_LT(waited, 5s);
  EXPECT_EQ(first["changes"], 0) << "a round without changes still sends one exchange";

  // 450 changes with 3 events delivered in the answer before them: the first request
  // carries that answer's cursor, each later one the cursor of the answer before it.
  coordinator_->send("deliver 3");
  ASSERT_TRUE(coordinator_->event("answer").is_object());
  Json delivered = request("exchange");
  ASSERT_TRUE(delivered.is_object());
  // What the apply wrote is no local change: the test's own change comes after it.
  for (int i = 0; i < 100 && lan_sync_status_locked_copy(*state_).received_changes < 3; ++i)
    std::this_thread::sleep_for(20ms);
  session_store_->add_texts(450);
  state_->local_changes_pending.store(true);
  const auto asked = std::chrono::steady_clock::now();
  Json a = request("exchange_partial"), b = request("exchange_partial"), c = request("exchange");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2500ms) << "a local change asks for a round at once";
  EXPECT_EQ(a["changes"], 200);
  EXPECT_EQ(b["changes"], 200);
  EXPECT_EQ(c["changes"], 50);
  EXPECT_EQ(b["sequence"].get<int>(), a["sequence"].get<int>() + 1);
  EXPECT_EQ(c["sequence"].get<int>(), b["sequence"].get<int>() + 1);
  EXPECT_EQ(a["cursor"], 3);
  EXPECT_EQ(b["cursor"], 3);
  EXPECT_EQ(session_store_->applied_paste_count(), 3u);
  // The last answer's status comes after its request left: wait for it, not for a fixed time.
  for (int i = 0; i < 250 && lan_sync_status_locked_copy(*state_).sent_changes < 450; ++i)
    std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(100ms);
  std::vector<std::uint64_t> sent;
  for (const auto& s : events_.all_of("lan-sync-status")) sent.push_back(s["sentChanges"].get<std::uint64_t>());
  for (const auto& s : events_.all_of("lan-sync-status"))
    EXPECT_TRUE(s["invitation"].is_null()) << "no event carries the link and its secret";
  EXPECT_TRUE(lan_sync_status_locked_copy(*state_).invitation.has_value());
  for (std::uint64_t want : {200u, 400u, 450u})
    EXPECT_NE(std::find(sent.begin(), sent.end(), want), sent.end()) << "a status after each answer: " << want;
  const auto status = lan_sync_status_locked_copy(*state_);
  EXPECT_EQ(status.sent_changes, 450u);
  EXPECT_EQ(status.received_changes, 3u);

  // No loop: the applied echo raised no round; from here rounds come at the interval,
  // and heartbeats every 5 s beside them.
  int exchanges = 0, heartbeats = 0;
  const auto end = std::chrono::steady_clock::now() + 9500ms;
  while (std::chrono::steady_clock::now() < end) {
    Json r = coordinator_->event("request", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                end - std::chrono::steady_clock::now()));
    if (!r.is_object()) break;
    if (r["kind"] == "exchange") ++exchanges;
    if (r["kind"] == "heartbeat") ++heartbeats;
  }
  EXPECT_GE(exchanges, 2);
  EXPECT_LE(exchanges, 4);
  EXPECT_GE(heartbeats, 1);
  EXPECT_LE(heartbeats, 2);
}

// Each way a round ends the session: "disconnected" with the cause, leave sent, the
// temporary tables dropped and the session data parked for a resume.
TEST_F(SessionNetns, AFailedRoundEndsTheSessionAsDisconnected) {
  struct Case {
    std::string command;
    std::string error_prefix;
    bool leave_arrives;
  };
  const Case cases[] = {
      {"interval 4", "SYNC_INVALID_RESPONSE", true},
      {"cursor-back", "SYNC_INVALID_RESPONSE", true},
      {"expire", "SYNC_SESSION_EXPIRED", true},
      // A hub at its log limit: the member shows the limit, not a silent end.
      {"refuse SYNC_QUEUE_FULL", "SYNC_QUEUE_FULL", true},
      {"gone", "SYNC_", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    join(3);
    ASSERT_TRUE(request("exchange").is_object());
    if (c.command == "cursor-back") {
      coordinator_->send("deliver 2");  // a cursor above 0 first, so one below it exists
      ASSERT_TRUE(request("exchange").is_object());
    }
    coordinator_->send(c.command);
    const auto sent = std::chrono::steady_clock::now();
    LanSyncStatus s = wait_state("disconnected", 20s);
    ASSERT_EQ(s.state, "disconnected");
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 12s) << "within one round";
    ASSERT_TRUE(s.error.has_value());
    EXPECT_TRUE(s.error->starts_with(c.error_prefix)) << *s.error;
    EXPECT_TRUE(s.peers.empty());
    EXPECT_FALSE(s.coordinator_peer_id.has_value());
    if (c.leave_arrives) {
      EXPECT_TRUE(request("leave").is_object());
    }
    for (int i = 0; i < 100 && temp_objects() != 0; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(temp_objects(), 0);
    {
      std::lock_guard lock(state_->paused_mutex);
      EXPECT_TRUE(state_->paused != nullptr);
    }
    lan_sync_stop_session(&app_, state_);
    coordinator_.reset();
  }
}

// The coordinator out of reach for a while (its port filtered in the namespace, so no
// connection gets an answer): the session stays connected, the changes collected meanwhile
// arrive once the link is back in one exchange numbered right after the last one the
// coordinator saw, and only a cut longer than the coordinator keeps a silent member
// (3 x 3 + 15 s) ends the session.
TEST_F(SessionNetns, ALostLinkKeepsTheSessionUntilTheMemberWouldExpire) {
  join(3);
  Json first = request("exchange");
  ASSERT_TRUE(first.is_object());
  auto parsed = parse_invitation_link(lan_sync_status_locked_copy(*state_).invitation.value_or(""));
  ASSERT_TRUE(parsed);
  const std::string port = std::to_string(parsed->port());
  const auto cut = [&](bool on) {
    return on ? run("ip netns exec " + ns_ + " nft add table inet cut && ip netns exec " + ns_ +
                    " nft add chain inet cut out '{ type filter hook output priority 0; }' && ip netns exec " + ns_ +
                    " nft add rule inet cut out tcp dport " + port + " drop")
              : run("ip netns exec " + ns_ + " nft delete table inet cut");
  };
  ASSERT_TRUE(cut(true));
  session_store_->add_texts(2);
  std::this_thread::sleep_for(8s);  // rounds and their retries fail meanwhile
  EXPECT_EQ(lan_sync_status_locked_copy(*state_).state, "connected");
  ASSERT_TRUE(cut(false));
  Json resent = request("exchange", 30s);
  ASSERT_TRUE(resent.is_object());
  EXPECT_EQ(resent["changes"], 2);
  EXPECT_EQ(resent["sequence"], first["sequence"].get<int>() + 1);
  EXPECT_TRUE(resent["error"].is_null()) << printable(resent);

  // Cut for longer than the coordinator would keep this member: then the session ends.
  ASSERT_TRUE(request("exchange").is_object());
  const auto heard = std::chrono::steady_clock::now();
  ASSERT_TRUE(cut(true));
  LanSyncStatus s = wait_state("disconnected", 60s);
  const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - heard).count();
  ASSERT_EQ(s.state, "disconnected");
  std::cout << "cut off: disconnected " << after << " s after the last answer\n";
  EXPECT_GE(after, 24.0);
  EXPECT_LE(after, 24.0 + 3 + 20);  // the last retry may wait out its connect and attempts
  ASSERT_TRUE(s.error.has_value());
  EXPECT_TRUE(s.error->starts_with("SYNC_PEER_UNREACHABLE") || s.error->starts_with("SYNC_TIMEOUT")) << *s.error;
  ASSERT_TRUE(cut(false));
}

// A transfer job: its file goes up in 512 KiB chunks from the offset the coordinator
// answers, then the change to its targets; a failed job leaves the session running.
TEST_F(SessionNetns, TransferJobsUploadFromTheAnsweredOffset) {
  join(10);
  const std::string staged = tmp_ / "staged.bin";
  std::ofstream(staged, std::ios::binary) << std::string(1'300'000, 'z');
  auto job = [&](bool with_file) {
    FileJob j;
    j.transfer_id = "t1";
    j.targets = {"aa"};
    j.prepare = [&, with_file]() -> LanResult<PreparedTransfer> {
      PreparedTransfer p;
      p.change.key = std::string(32, 'd') + ":transfer-t1";
      p.change.record_kind = SyncRecordKind::kPathFile;
      p.change.created = true;
      if (with_file) {
        p.change.file = SyncFile{"staged.bin", 1'300'000, std::string(64, 'e')};
        p.staged_path = staged;
      }
      return p;
    };
    auto [reply, answer] = make_channel<LanStatus>();
    std::shared_ptr<SessionRuntime> runtime;
    {
      std::lock_guard lock(state_->mutex);
      runtime = state_->runtime;
    }
    EXPECT_TRUE(runtime->shared->commands.send(SessionEvent{std::move(reply), std::move(j), {}, {}}));
    auto got = answer.recv_for(30s);
    if (!got.value) return std::string("no reply");
    return *got.value ? std::string("done") : got.value->error().text();
  };

  EXPECT_EQ(job(true), "done");
  Json begin = request("file_begin");
  EXPECT_EQ(begin["offset"], 0);
  for (auto [offset, size] : {std::pair{0, 524'288}, {524'288, 524'288}, {1'048'576, 251'424}}) {
    Json w = request("file_write");
    EXPECT_EQ(w["offset"], offset);
    EXPECT_EQ(w["size"], size);
  }
  Json sent = request("transfer");
  EXPECT_EQ(sent["hasFile"], true);
  EXPECT_EQ(sent["targets"], Json::array({"aa"}));
  EXPECT_EQ(lan_sync_status_locked_copy(*state_).sent_changes, 1u);

  coordinator_->send("begin-offset 1300000");
  ASSERT_TRUE(coordinator_->event("answer").is_object());
  EXPECT_EQ(job(true), "done");
  ASSERT_TRUE(request("file_begin").is_object());
  EXPECT_EQ(coordinator_->event("request")["kind"], "transfer") << "a file the coordinator holds is not sent again";

  coordinator_->send("bad-write");
  ASSERT_TRUE(coordinator_->event("answer").is_object());
  EXPECT_EQ(job(true), "SYNC_INVALID_RESPONSE");
  coordinator_->send("transfer-other");
  ASSERT_TRUE(coordinator_->event("answer").is_object());
  EXPECT_EQ(job(false), "SYNC_INVALID_RESPONSE");
  EXPECT_EQ(lan_sync_status_locked_copy(*state_).sent_changes, 2u) << "failed jobs count nothing";
  EXPECT_EQ(job(false), "done") << "a record without a file is one transfer request";
  EXPECT_EQ(lan_sync_status_locked_copy(*state_).state, "connected") << "failed jobs leave the session running";
}

// Stopping while the session runs is no error: the worker drops its tables and leaves.
TEST_F(SessionNetns, AStopLeavesWithoutAnError) {
  join(5);
  lan_sync_stop_session(&app_, state_);
  EXPECT_TRUE(request("leave").is_object());
  const auto s = lan_sync_status_locked_copy(*state_);
  EXPECT_EQ(s.state, "stopped");
  EXPECT_FALSE(s.error.has_value());
  EXPECT_EQ(temp_objects(), 0);
}

}  // namespace
}  // namespace tessmark::lan_sync
