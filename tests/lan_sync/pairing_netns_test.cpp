// Pairing between two network namespaces joined by a bridge in a third: our driver on each
// side, or our driver against the independent peer (tools/lan-peer), which is given our
// label texts. Needs root; the host's own network is never touched.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lan_sync/pairing/pairing.h"
#include "support/json.h"
#include "lan_sync/netns_fixture.h"
#include "testing/printable.h"
#include "testing/temp_dir.h"

using tessmark::testing::printable;

namespace tessmark::lan_sync {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

const std::string kPeerDir = netns::lan_peer_dir();
const std::string kPython = "/usr/bin/python3";

using netns::Child;
using netns::Namespaces;
using netns::read_text;
using netns::run;

// The fixture gives each test its own namespaces and scratch directory. labels_, a_dir_ and b_dir_
// are built from tmp_ by default initialisers, which run in declaration order, so tmp_ has to stay
// declared above them.
class PairingNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp before the namespaces are made, so net_ stays null; a test body
    // does not run after a skip or after the failed ASSERT below.
    if (const std::string why = netns::peer_test_unavailable("cryptography"); !why.empty()) GTEST_SKIP() << why;
    net_ = std::make_unique<Namespaces>();
    ASSERT_TRUE(net_->ok());
    netns::write_our_labels(labels_);
  }
  // The driver's path goes in front, so callers pass the subcommand first and then its options.
  std::vector<std::string> driver(std::vector<std::string> args) {
    args.insert(args.begin(), netns::lan_driver("lan_pair_driver"));
    return args;
  }
  // The interpreter and script go in front and the label file at the end, which leaves the
  // caller's first argument in the subcommand's place. labels_ must already be written, which
  // SetUp does.
  std::vector<std::string> peer(std::vector<std::string> args) {
    args.insert(args.begin(), {kPython, kPeerDir + "/lanpeer.py"});
    args.insert(args.end(), {"--labels", labels_});
    return args;
  }

  std::unique_ptr<Namespaces> net_;
  TempDir tmp_;
  std::string labels_ = tmp_ / "labels.json";
  const std::string a_dir_ = tmp_ / "a", b_dir_ = tmp_ / "b";
};

TEST_F(PairingNetns, OurInviterPairsWithThePeersListener) {
  const std::string invited = std::string(32, 'e');
  Child listener(net_->b(), peer({"pair-listen", "--host", "10.68.0.2", "--device-id", invited}));
  std::string first = listener.line();
  ASSERT_TRUE(first.starts_with("listening 10.68.0.2 ")) << first;
  const std::string port = first.substr(20, first.find(' ', 20) - 20);
  Child inviter(net_->a(), driver({"invite", "10.68.0.2", port, "--data", a_dir_, "--invited-id", invited,
                                   "--link-host", "10.68.0.1"}));
  // The filter passes over invitation events whose code is not yet a string, so the test waits for
  // the moment the code can be shown.
  Json shown = inviter.event("invitation", 20s, [](const Json& j) { return j["pairingCode"].is_string(); });
  ASSERT_TRUE(shown.is_object());
  // The two sides are separate implementations, so equal codes show that both derived the same
  // value from one handshake.
  EXPECT_EQ(listener.line(), "code " + shown["pairingCode"].get<std::string>());
  inviter.send("confirm");
  Json result = inviter.event("result", 30s);
  EXPECT_EQ(result["phase"], "connected") << printable(result);
  auto joined = json_parse(listener.line());
  ASSERT_TRUE(joined);
  EXPECT_EQ((*joined)["outcome"], "joined");
  EXPECT_EQ((*joined)["peer_id"], result["peerId"]);
  // A's identity file must name the invited device once the run is connected: the pairing has to
  // reach the disk, not just the result event.
  EXPECT_NE(read_text(a_dir_ + "/lan-device-identity.json").find(invited), std::string::npos);
}

TEST_F(PairingNetns, ThePeersInviterPairsWithOurListener) {
  Child listener(net_->b(), driver({"listen", "--data", b_dir_, "--host", "10.68.0.2"}));
  Json listening = listener.event("listening");
  ASSERT_TRUE(listening.is_object());
  const std::string inviting = std::string(32, 'a');
  // The inviter needs the port and device id that our listener announced, so the listener's first
  // event has to be read before this process can start.
  Child inviter(net_->a(), peer({"pair-invite", "10.68.0.2", std::to_string(listening["port"].get<int>()),
                                 "--device-id", inviting, "--invited-id", listening["deviceId"], "--secret",
                                 std::string(64, 'c'), "--group", "10.68.0.1:4100"}));
  Json shown = listener.event("invitation", 20s, [](const Json& j) { return j["pairingCode"].is_string(); });
  ASSERT_TRUE(shown.is_object());
  EXPECT_EQ(inviter.line(), "code " + shown["pairingCode"].get<std::string>());
  // The answer goes out after the code has been seen on both sides, the same order a user would
  // follow.
  listener.send("accept");
  EXPECT_EQ(listener.event("session")["outcome"], "ok");
  auto result = json_parse(inviter.line());
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["outcome"], "joined");
  // This matches the serialized text exactly, with id directly before name and no spaces. A change
  // to the file's key order or spacing breaks the check even if the pairing still works.
  EXPECT_NE(read_text(b_dir_ + "/lan-device-identity.json").find(R"({"id":")" + inviting + R"(","name":"lanpeer"})"),
            std::string::npos);
}

TEST_F(PairingNetns, RefusedFramesAndASilentInviter) {
  // Six is the number of conversations the table below produces: one for each of four cases and
  // two for the replay, 4 + 2 = 6. Adding a case or an outcome means changing this count too.
  Child listener(net_->b(), driver({"listen", "--data", b_dir_, "--host", "10.68.0.2", "--count", "6"}));
  Json listening = listener.event("listening");
  ASSERT_TRUE(listening.is_object());
  const std::string port = std::to_string(listening["port"].get<int>());
  struct Case { std::string name; std::vector<std::string> outcomes; };
  const Case cases[] = {
      {"old-magic", {"SYNC_PROTOCOL_MISMATCH"}},
      {"flipped-bit", {"SYNC_AUTH_FAILED"}},
      {"wrong-direction", {"SYNC_AUTH_FAILED"}},
      {"replay", {"", "SYNC_AUTH_FAILED"}},  // the first conversation just breaks off
      {"silent", {"SYNC_TIMEOUT"}},
  };
  for (const auto& c : cases) {
    Child attack(net_->a(), {kPython, netns::lan_script("pair_attacks.py"), kPeerDir, labels_, "10.68.0.2", port,
                             listening["deviceId"].get<std::string>(), c.name});
    auto answer = json_parse(attack.line(30s));
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ((*answer)["answered"], false) << c.name;
    // Each listed outcome uses up one session event. An empty outcome is not compared, but its
    // event must still be read, or the next check would receive the session of the conversation
    // before it.
    for (const auto& outcome : c.outcomes) {
      Json session = listener.event("session", 10s);
      if (!outcome.empty()) {
        EXPECT_EQ(session["outcome"], outcome) << c.name;
      }
      if (c.name == "silent") {
        // The silent inviter has to be cut off inside a window: the lower bound catches a listener
        // that gives up too early, the upper one a listener that keeps waiting.
        EXPECT_GE(session["seconds"].get<double>(), 3.9);
        EXPECT_LT(session["seconds"].get<double>(), 5.5);
      }
    }
  }
  // None of the refused conversations may leave a peer behind in the listener's trust list.
  EXPECT_EQ(listener.event("trust")["peers"], "");
}

// Starts a listener and an inviter and waits until both show a code. Member order matters:
// listening is assigned while inviter is being initialised, and that step reads from listener, so
// both must be declared before inviter.
struct DriverPair {
  Json listening;
  std::string code;
  Child listener, inviter;
  DriverPair(const Namespaces& net, const std::string& a_dir, const std::string& b_dir, const std::string& driver)
      : listener(net.b(), {driver, "listen", "--data", b_dir, "--host", "10.68.0.2", "--name", "Device B"}),
        inviter(net.a(), [&] {
          // Runs inside the initialiser of inviter: it blocks for the listener's first event,
          // keeps it in the member, and builds the command line from the port and device id found
          // there.
          listening = listener.event("listening");
          return std::vector<std::string>{driver,     "invite",      "10.68.0.2",
                                          std::to_string(listening.value("port", 0)), "--data", a_dir,
                                          "--invited-id", listening.value("deviceId", ""), "--link-host",
                                          "10.68.0.1"};
        }()) {
    auto has_code = [](const Json& j) { return j["pairingCode"].is_string(); };
    // A constructor cannot use the ASSERT macros, since they return from the function, so a
    // mismatch is recorded with EXPECT and the test body still runs.
    Json a = inviter.event("invitation", 20s, has_code);
    Json b = listener.event("invitation", 20s, has_code);
    EXPECT_EQ(a["pairingCode"], b["pairingCode"]);
    code = b.value("pairingCode", "");
  }
};

TEST_F(PairingNetns, TwoDevicesShowOneCodeAndNoGrantComesBeforeTheInvitingUserConfirms) {
  DriverPair pair(*net_, a_dir_, b_dir_, netns::lan_driver("lan_pair_driver"));
  // Stops here if the pair came up without a full code, since the steps below would then just wait
  // for their limits.
  ASSERT_EQ(pair.code.size(), 6u);
  pair.listener.send("accept");
  EXPECT_TRUE(pair.listener.event("invitation", 5s, [](const Json& j) { return j["phase"] == "accepted"; }).is_object());
  // Two seconds of offers answered "accepted", and still no grant reaches B.
  EXPECT_FALSE(pair.listener.event("join", 2s).is_object());
  pair.inviter.send("confirm");
  Json result = pair.inviter.event("result", 30s);
  EXPECT_EQ(result["phase"], "connected") << printable(result);
  EXPECT_EQ(pair.listener.event("session")["outcome"], "ok");
  const std::string a_file = read_text(a_dir_ + "/lan-device-identity.json");
  const std::string b_file = read_text(b_dir_ + "/lan-device-identity.json");
  // The marker "id":" is 6 characters long and an id 32, so this cuts out the first id in the
  // file. It relies on the device's own id being written before the peers list.
  const std::string a_id = a_file.substr(a_file.find(R"("id":")") + 6, 32);
  const std::string b_id = b_file.substr(b_file.find(R"("id":")") + 6, 32);
  // The opening bracket in the pattern ties the match to the first entry of the peers list, so the
  // id appearing elsewhere in the file does not count.
  EXPECT_NE(a_file.find(R"("peers":[{"id":")" + b_id), std::string::npos) << "A's trust store lists no B";
  EXPECT_NE(b_file.find(R"("peers":[{"id":")" + a_id + R"(","name":"Driver A"})"), std::string::npos) << "B's trust store lists no A named Driver A";
}

TEST_F(PairingNetns, AForgetInMidPairingExpiresItAndLeavesTheFile) {
  std::string a_id;
  {
    // This first pairing makes B's store list A, so that the later forget has something to remove.
    // Closing the block ends both processes; the next pair reuses the same directories and
    // therefore the same identities.
    DriverPair pair(*net_, a_dir_, b_dir_, netns::lan_driver("lan_pair_driver"));
    pair.listener.send("accept");
    pair.inviter.send("confirm");
    ASSERT_EQ(pair.inviter.event("result", 30s)["phase"], "connected");
    const std::string a_file = read_text(a_dir_ + "/lan-device-identity.json");
    a_id = a_file.substr(a_file.find(R"("id":")") + 6, 32);
  }
  DriverPair pair(*net_, a_dir_, b_dir_, netns::lan_driver("lan_pair_driver"));
  // The forget arrives while the second pairing is already showing its code, which is the overlap
  // under test.
  pair.listener.send("forget " + a_id);
  EXPECT_TRUE(pair.listener.event("answer", 10s).value("error", Json()).is_null());
  const std::string after_forget = read_text(b_dir_ + "/lan-device-identity.json");
  EXPECT_EQ(after_forget.find(a_id), std::string::npos);
  // Both users agree, so the forget is what remains to stop the pairing. The final comparison with
  // after_forget shows that the failed run did not write the peer back.
  pair.listener.send("accept");
  pair.inviter.send("confirm");
  EXPECT_EQ(pair.listener.event("session", 20s)["outcome"], "SYNC_PAIR_EXPIRED");
  EXPECT_EQ(pair.inviter.event("result", 20s)["phase"], "failed");
  EXPECT_EQ(read_text(b_dir_ + "/lan-device-identity.json"), after_forget);
}

TEST_F(PairingNetns, DeclinedAndCancelledRuns) {
  {
    DriverPair pair(*net_, a_dir_, b_dir_, netns::lan_driver("lan_pair_driver"));
    pair.listener.send("decline");
    EXPECT_EQ(pair.inviter.event("result", 20s)["phase"], "declined");
    EXPECT_EQ(pair.listener.event("session")["outcome"], "ok");
  }
  {
    DriverPair pair(*net_, a_dir_, b_dir_, netns::lan_driver("lan_pair_driver"));
    pair.listener.send("accept");
    pair.inviter.send("cancel");
    EXPECT_EQ(pair.inviter.event("result", 20s)["phase"], "cancelled");
    EXPECT_TRUE(pair.listener.event("invitation", 10s, [](const Json& j) { return j["phase"] == "cancelled"; }).is_object());
    EXPECT_EQ(pair.listener.event("trust")["peers"], "");
  }
  // Checked after both blocks, when their processes are gone: neither the declined nor the
  // cancelled run may add a peer to A's file.
  EXPECT_EQ(read_text(a_dir_ + "/lan-device-identity.json").find(R"("peers":[])") != std::string::npos, true);
}

TEST_F(PairingNetns, AnUnansweredInvitationExpiresAtSixtySeconds) {
  DriverPair pair(*net_, a_dir_, b_dir_, netns::lan_driver("lan_pair_driver"));
  // The stopwatch starts once both codes are visible, a little after the invitation was made. The
  // measured time can therefore fall short of 60 s, hence the bound of 55, while the 75 s wait
  // leaves room above.
  const auto start = std::chrono::steady_clock::now();
  Json result = pair.inviter.event("result", 75s);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(result["phase"], "expired") << printable(result);
  EXPECT_GT(seconds, 55);
  // The far side's 60 s began a moment later: the cancel ends it, or its own deadline
  // came first. Its lines up to the trust list, in whatever order they came.
  std::vector<Json> lines;
  // Events are gathered until the trust line arrives or none comes within 30 s, and the checks
  // below then search the whole list, so they do not depend on the order of the lines.
  for (Json j = pair.listener.event("", 30s, [](const Json&) { return true; }); j.is_object();
       j = pair.listener.event("", 30s, [](const Json&) { return true; })) {
    lines.push_back(j);
    if (j["event"] == "trust") break;
  }
  auto seen = [&](const std::function<bool(const Json&)>& match) {
    return std::any_of(lines.begin(), lines.end(), match);
  };
  const std::string told = printable(Json(lines));
  EXPECT_TRUE(seen([](const Json& j) {
    return j["event"] == "invitation" &&
           (j["phase"] == "cancelled" || j["phase"] == "expired" || j["phase"] == "interrupted");
  })) << told;
  EXPECT_TRUE(seen([](const Json& j) {
    return j["event"] == "session" && (j["outcome"] == "ok" || j["outcome"] == "SYNC_TIMEOUT");
  })) << told;
  EXPECT_TRUE(seen([](const Json& j) { return j["event"] == "trust" && j["peers"] == ""; }));
}

}  // namespace
}  // namespace tessmark::lan_sync
