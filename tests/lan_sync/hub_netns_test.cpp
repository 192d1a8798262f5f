// Our hub hosting a group in one network namespace, the independent peer (tools/lan-peer)
// as its members in others: join, sending rule, heartbeats, leave, exchanges both ways,
// refused and forged requests, live text, and the drop of a silent member. Needs root.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lan_sync/netns_fixture.h"
#include "lan_sync/pairing/pairing.h"
#include "lan_sync/device/trust.h"
#include "testing/printable.h"
#include "testing/temp_dir.h"

using tessmark::testing::printable;

namespace tessmark::lan_sync {
namespace {

using namespace std::chrono_literals;
using netns::Child;
using netns::Namespaces;
using netns::read_text;
using netns::run;
using testing::TempDir;

const std::string kPeerDir = netns::lan_peer_dir();
const std::string kPython = "/usr/bin/python3";

class HubNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = netns::peer_test_unavailable("cryptography"); !why.empty()) GTEST_SKIP() << why;
    net_ = std::make_unique<Namespaces>("10.70.0", 3);
    ASSERT_TRUE(net_->ok());
    netns::write_our_labels(labels_);
  }
  std::unique_ptr<Child> host(std::uint32_t interval = 3) {
    auto child = std::make_unique<Child>(
        net_->a(), std::vector<std::string>{netns::lan_driver("lan_hub_driver"), "--link-file", link_file_,
                                            "--interval", std::to_string(interval)});
    hosting_ = child->event("hosting");
    EXPECT_TRUE(hosting_.is_object());
    link_ = read_text(link_file_);
    auto parsed = parse_invitation_link(link_);
    EXPECT_TRUE(parsed.has_value());
    if (parsed) secret_hex_ = hex_encode(parsed->secret);
    return child;
  }
  std::vector<std::string> peer(std::vector<std::string> args) {
    args.insert(args.begin(), {kPython, kPeerDir + "/lanpeer.py"});
    args.insert(args.end(), {"--labels", labels_});
    return args;
  }
  // One request from namespace `ns` with the independent peer's client; the Response.
  Json request(const std::string& ns, const Json& body) {
    Child client(ns, peer({"client", "10.70.0.1", std::to_string(hosting_["port"].get<int>()), "--secret",
                           secret_hex_, "--json", body.dump()}));
    const std::string line = client.line(20s);
    auto parsed = json_parse(line);
    return parsed ? *parsed : Json(line);
  }
  static Json paste(const std::string& key, bool created, const std::string& text) {
    return {{"collected", false}, {"key", key}, {"recordKind", "paste_text"}, {"created", created},
            {"timestamp", 1700000000000}, {"text", text}};
  }
  // Waits for a status line of the host whose peer count is `count`.
  static Json peers_become(Child& host, std::size_t count, std::chrono::milliseconds limit) {
    return host.event("status", limit, [count](const Json& j) { return j["peers"].size() == count; });
  }

  std::unique_ptr<Namespaces> net_;
  TempDir tmp_;
  std::string labels_ = tmp_ / "labels.json";
  std::string link_file_ = tmp_ / "link";
  std::string link_, secret_hex_;
  Json hosting_;
};

TEST_F(HubNetns, ThePeerJoinsSetsItsRuleHeartbeatsAndLeaves) {
  auto hub = host();
  // The link names the address of the hosting namespace, found by the route probe.
  EXPECT_TRUE(link_.find("10.70.0.1:" + std::to_string(hosting_["port"].get<int>())) != std::string::npos);
  Child member(net_->b(), peer({"join", link_, "--name", "Peer B", "--heartbeats", "2", "--heartbeat-every", "0.5",
                                "--leave"}));
  Json joined = member.event("joined", 30s);
  ASSERT_TRUE(joined.is_object()) << "no join";
  EXPECT_EQ(joined["coordinator"], hosting_["peerId"]);
  EXPECT_EQ(joined["interval"], 3);
  EXPECT_EQ(joined["peers"].size(), 2u);
  EXPECT_EQ(joined["requests"].dump(), R"([["join","ok"],["set_sending_rule","ok"]])");
  EXPECT_EQ(member.event("heartbeat")["outcome"], "ok");
  EXPECT_EQ(member.event("heartbeat")["outcome"], "ok");
  EXPECT_EQ(member.event("left")["outcome"], "ok");
  EXPECT_TRUE(peers_become(*hub, 1, 10s).is_object());
}

TEST_F(HubNetns, ChangesTravelBothWaysAndRefusedRequestsGetTheirCodes) {
  auto hub = host();
  Json joined = request(net_->b(), {{"kind", "join"}, {"name", "B"}});
  ASSERT_TRUE(joined.is_object()) << printable(joined);
  const std::string b = joined["peerId"];
  const std::uint64_t cursor = joined["cursor"];
  // The host's round after B joined, so that the host's own new record reaches B.
  ASSERT_TRUE(peers_become(*hub, 2, 10s).is_object());
  ASSERT_TRUE(peers_become(*hub, 2, 10s).is_object());
  Json first = request(net_->b(), {{"kind", "exchange"},
                                   {"peer_id", b},
                                   {"sequence", 1},
                                   {"cursor", cursor},
                                   {"changes", Json::array({paste(b + ":note", true, "from B")})}});
  ASSERT_TRUE(first["error"].is_null()) << printable(first);
  ASSERT_EQ(first["events"].size(), 1u);
  EXPECT_EQ(first["events"][0]["change"]["text"], "from B");
  // The host's own round applies B's record.
  Json applied = hub->event("applied", 15s);
  EXPECT_EQ(applied["key"], b + ":note");
  EXPECT_EQ(applied["text"], "from B");
  // The host sends a record of its own; B's next exchanges pull it.
  hub->send("paste mine from the host");
  Json pulled;
  for (int attempt = 2; attempt < 40; ++attempt) {
    pulled = request(net_->b(), {{"kind", "exchange"},
                                 {"peer_id", b},
                                 {"sequence", attempt},
                                 {"cursor", first["cursor"]},
                                 {"changes", Json::array()}});
    ASSERT_TRUE(pulled["error"].is_null()) << printable(pulled);
    if (!pulled["events"].empty()) break;
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_EQ(pulled["events"].size(), 1u) << printable(pulled);
  EXPECT_EQ(pulled["events"][0]["change"]["key"], hosting_["peerId"].get<std::string>() + ":mine");
  EXPECT_EQ(pulled["events"][0]["change"]["text"], "from the host");

  const std::string host_id = hosting_["peerId"];
  struct Case {
    const char* name;
    Json body;
    const char* code;
  };
  const Case cases[] = {
      {"forged peer id", {{"kind", "heartbeat"}, {"peer_id", std::string(32, 'f')}}, "SYNC_SESSION_EXPIRED"},
      {"the host's own id", {{"kind", "leave"}, {"peer_id", host_id}}, "SYNC_INVALID_PEER"},
      {"an exchange out of sequence",
       {{"kind", "exchange"},
        {"peer_id", b},
        {"sequence", 100},
        {"cursor", 0},
        {"changes", Json::array({paste(host_id + ":x", true, "x")})}},
       "SYNC_INVALID_SEQUENCE"},
      {"a live text to nobody", {{"kind", "live_text_update"}, {"peer_id", b}, {"revision", 1}, {"targets", Json::array()}, {"text", "t"}},
       "SYNC_TRANSFER_INVALID_TARGET"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json answer = request(net_->b(), c.body);
    EXPECT_EQ(answer["error"], c.code) << printable(answer);
    EXPECT_EQ(answer["intervalSeconds"], 5);
    EXPECT_FALSE(answer.contains("liveCursor"));
  }
  // Whoever holds the secret may speak for B (the wire has no key per member): accepted,
  // and the host logs that B now speaks from another host.
  Json moved = request(net_->c(), {{"kind", "heartbeat"}, {"peer_id", b}});
  EXPECT_TRUE(moved["error"].is_null()) << printable(moved);
  Json logged = hub->event("log", 30s);
  const std::string line = logged.value("line", "");
  EXPECT_NE(line.find(b), std::string::npos) << printable(logged);
  EXPECT_NE(line.find("10.70.0.3:"), std::string::npos) << line;
  EXPECT_NE(line.find("before from 10.70.0.2"), std::string::npos) << line;
}

TEST_F(HubNetns, LiveTextFromTheHostReachesAMemberPoll) {
  auto hub = host();
  Json joined = request(net_->c(), {{"kind", "join"}, {"name", "C"}});
  const std::string c = joined["peerId"];
  hub->send("live 1 " + c + " hello over the LAN");
  EXPECT_EQ(hub->event("live")["version"], 1);
  Json polled = request(net_->c(), {{"kind", "live_text_poll"}, {"peer_id", c}, {"cursor", 0}});
  ASSERT_EQ(polled["liveTexts"].size(), 1u) << printable(polled);
  EXPECT_EQ(polled["liveTexts"][0]["text"], "hello over the LAN");
  EXPECT_EQ(polled["liveTexts"][0]["sourcePeerId"], hosting_["peerId"]);
  EXPECT_EQ(polled["liveCursor"], 1);
}

TEST_F(HubNetns, ASilentMemberIsDroppedAfterThreeIntervalsAndFifteenSeconds) {
  auto hub = host(3);
  Child member(net_->c(), peer({"join", link_, "--name", "Quiet", "--heartbeats", "1", "--heartbeat-every", "0.1"}));
  ASSERT_TRUE(member.event("heartbeat", 30s).is_object());
  const auto last_heard = std::chrono::steady_clock::now();
  // A status from before the join (the host alone) may still be queued: first the member's.
  ASSERT_TRUE(peers_become(*hub, 2, 10s).is_object());
  Json dropped = peers_become(*hub, 1, 40s);
  ASSERT_TRUE(dropped.is_object());
  const double after_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - last_heard).count();
  // 3 x 3 + 15 = 24 s, within a second.
  EXPECT_GE(after_s, 23.0);
  EXPECT_LE(after_s, 25.0);
  std::cerr << "silent member dropped after " << after_s << " s\n";
}

// 1,000 idle or slow connections from four addresses of another namespace, reopened as the
// host closes them: the member's join, heartbeats and exchanges still go through.
TEST_F(HubNetns, AMembersRequestsGoOnBesideAThousandIdleOrSlowConnections) {
  auto hub = host(3);
  const std::string port = std::to_string(hosting_["port"].get<int>());
  std::vector<std::string> sources{"10.70.0.3"};
  for (const char* extra : {"10.70.0.13", "10.70.0.23", "10.70.0.33"}) {
    ASSERT_TRUE(run("ip -n " + net_->c() + " addr add " + std::string(extra) + "/24 dev eth0"));
    sources.push_back(extra);
  }
  for (const std::string mode : {"idle", "slow"}) {
    SCOPED_TRACE(mode);
    std::vector<std::string> args{kPython, netns::lan_script("conn_flood.py"), "10.70.0.1", port, "1000", mode};
    args.insert(args.end(), sources.begin(), sources.end());
    Child flood(net_->c(), args);
    // Topped up: the host keeps closing the oldest waiting ones and the flood reopens them.
    Json topped = flood.event("flood", 20s, [](const Json& j) { return j["opened"].get<int>() >= 1500; });
    ASSERT_TRUE(topped.is_object()) << "the flood never reached its count";
    Child member(net_->b(), peer({"join", link_, "--name", "Peer B", "--heartbeats", "6", "--heartbeat-every", "0.5"}));
    Json joined = member.event("joined", 20s);
    ASSERT_TRUE(joined.is_object()) << "no join beside the flood";
    for (int i = 0; i < 6; ++i) EXPECT_EQ(member.event("heartbeat", 10s)["outcome"], "ok") << "heartbeat " << i;
    // A second member of the same device, for exchanges with their sequence and cursor.
    Json second = request(net_->b(), {{"kind", "join"}, {"name", "B2"}});
    ASSERT_TRUE(second.is_object() && second["error"].is_null()) << printable(second);
    const std::string b = second["peerId"];
    Json cursor = second["cursor"];
    for (int round = 1; round <= 3; ++round) {
      Json answer = request(net_->b(), {{"kind", "exchange"},
                                        {"peer_id", b},
                                        {"sequence", round},
                                        {"cursor", cursor},
                                        {"changes", Json::array({paste(b + ":" + mode + std::to_string(round), true, "x")})}});
      ASSERT_TRUE(answer.is_object() && answer["error"].is_null()) << printable(answer);
      cursor = answer["cursor"];
    }
    Json still = flood.event("flood", 5s);
    EXPECT_GE(still["opened"].get<int>(), topped["opened"].get<int>()) << "the flood went on meanwhile";
    flood.close_stdin();
  }
}

std::size_t thread_count(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
    ++n;
  return n;
}

// The harness with its own HOME inside a namespace: one request, its reply line.
struct Harness {
  Child child;
  int next_id = 1;
  Json call(const std::string& command, const Json& args = Json::object()) {
    const int id = next_id++;
    child.send(Json{{"id", id}, {"cmd", command}, {"args", args}}.dump());
    return child.event("", 30s, [id](const Json& j) { return j.value("id", 0) == id; });
  }
};

TEST_F(HubNetns, TheHostingCommandsStartAGroupThatThePeerJoinsAndStopItCleanly) {
  const std::string home = tmp_ / "home";
  std::filesystem::create_directories(home + "/.pix_hub");
  // Received live text is kept in the paste history.
  std::ofstream(home + "/.pix_hub/settings.json") << R"({"lan_transfer_save_received_text": true})";
  Harness a{Child(net_->a(),
                  {"env", "HOME=" + home, "XDG_DATA_HOME=" + home + "/data", "XDG_STATE_HOME=" + home + "/state",
                   "XDG_CONFIG_HOME=" + home + "/config", "XDG_RUNTIME_DIR=" + home + "/run", netns::ipc_program()})};
  Json before = a.call("get_lan_sync_status");
  ASSERT_TRUE(before.contains("ok")) << printable(before);
  EXPECT_EQ(before["ok"]["state"], "stopped");
  EXPECT_EQ(before["ok"]["intervalSeconds"], 5);
  EXPECT_TRUE(before["ok"]["localPeerId"].is_null());
  EXPECT_FALSE(before["ok"].contains("incomingFiles"));
  // A group starts only while LAN discovery runs.
  EXPECT_EQ(a.call("start_lan_sync", {{"deviceName", "Host A"}, {"intervalSeconds", 3}})["err"], "SYNC_TRUST_LOAD_FAILED");
  ASSERT_EQ(a.call("set_lan_sync_enabled", {{"enabled", true}})["ok"]["state"], "ready");
  const std::size_t idle_threads = thread_count(a.child.pid());

  EXPECT_EQ(a.call("start_lan_sync", {{"deviceName", "Host A"}, {"intervalSeconds", 4}})["err"],
            "SYNC_INVALID_INTERVAL");
  Json started = a.call("start_lan_sync", {{"deviceName", "\u3000 Host A "}, {"intervalSeconds", 3}});
  ASSERT_TRUE(started.contains("ok")) << printable(started);
  const Json& status = started["ok"];
  EXPECT_EQ(status["state"], "hosting");
  EXPECT_EQ(status["deviceName"], "Host A");
  EXPECT_EQ(status["coordinatorPeerId"], status["localPeerId"]);
  EXPECT_EQ(status["peers"].size(), 1u);
  EXPECT_TRUE(status["lastSyncAt"].is_null());
  ASSERT_TRUE(status["invitation"].is_string());
  const std::string link = status["invitation"];
  EXPECT_EQ(a.call("start_lan_sync", {{"deviceName", "Host A"}, {"intervalSeconds", 3}})["err"],
            "SYNC_ALREADY_RUNNING");

  Child member(net_->b(), peer({"join", link, "--name", "Peer B", "--heartbeats", "1"}));
  Json joined = member.event("joined", 30s);
  ASSERT_TRUE(joined.is_object());
  EXPECT_EQ(joined["coordinator"], status["localPeerId"]);
  Json seen = a.child.event("lan-sync-status", 20s, [](const Json& j) { return j["payload"]["peers"].size() == 2; });
  ASSERT_TRUE(seen.is_object());
  // The link holds the group secret: events never carry it, only the command's answer does.
  EXPECT_TRUE(seen["payload"]["invitation"].is_null()) << printable(seen);
  EXPECT_EQ(seen.dump().find(link), std::string::npos);
  Json polled = a.call("get_lan_sync_status");
  EXPECT_EQ(polled["ok"]["peers"].size(), 2u);
  // The host's rounds with a second member set lastSyncAt; alone they never did.
  EXPECT_TRUE(a.child.event("lan-sync-status", 20s, [](const Json& j) { return j["payload"]["lastSyncAt"].is_number(); })
                  .is_object());

  auto parsed = parse_invitation_link(link);
  ASSERT_TRUE(parsed);
  const std::string port = std::to_string(parsed->port());
  const std::string host_id = status["localPeerId"];
  const std::string b = joined["peer_id"];
  const auto from_b = [&](const Json& body) {
    Child client(net_->b(), peer({"client", "10.70.0.1", port, "--secret", hex_encode(parsed->secret), "--json",
                                  body.dump()}));
    return json_parse(client.line(20s)).value_or(Json());
  };

  // Live text from the member reaches the host's slot and its window event.
  Json sent = from_b({{"kind", "live_text_update"}, {"peer_id", b}, {"revision", 1}, {"targets", {host_id}},
                      {"text", "from B"}});
  ASSERT_TRUE(sent["error"].is_null()) << printable(sent);
  Json changed = a.child.event("lan-live-text-changed", 10s);
  EXPECT_EQ(changed["payload"]["text"], "from B");
  Json history = a.child.event("lan-sync-history-changed", 30s);
  ASSERT_EQ(history["payload"]["receivedPasteIds"].size(), 1u) << printable(history);
  Json held = a.call("get_lan_live_text", {{"localPeerId", host_id}});
  EXPECT_EQ(held["ok"]["sourcePeerId"], b) << printable(held);
  EXPECT_EQ(held["ok"]["historySaved"], true) << printable(held);
  // Kept as a paste item once: the same text again finds it and adds nothing.
  Json again = from_b({{"kind", "live_text_update"}, {"peer_id", b}, {"revision", 2}, {"targets", {host_id}},
                       {"text", " from B "}});
  ASSERT_TRUE(again["error"].is_null()) << printable(again);
  Json second = a.child.event("lan-live-text-changed", 30s);
  EXPECT_EQ(second["payload"]["text"], " from B ");
  EXPECT_EQ(second["payload"]["historySaved"], true);
  EXPECT_EQ(a.call("get_lan_live_text", {{"localPeerId", b}})["err"], "SYNC_SESSION_EXPIRED");
  // And the host's own text reaches the member's poll.
  Json typed = a.call("update_lan_live_text",
                      {{"localPeerId", host_id}, {"text", "to B"}, {"targets", {b}}, {"revision", 1}, {"manual", true}});
  // B has not polled since: no device took the text yet.
  EXPECT_EQ(typed["ok"]["recipients"], 0) << printable(typed);
  EXPECT_EQ(a.call("update_lan_live_text", {{"localPeerId", host_id}, {"text", "x"}, {"targets", {b}}, {"revision", 0}})["err"],
            "SYNC_INVALID_DATA");
  Json b_poll = from_b({{"kind", "live_text_poll"}, {"peer_id", b}, {"cursor", 0}});
  ASSERT_EQ(b_poll["liveTexts"].size(), 1u) << printable(b_poll);
  EXPECT_EQ(b_poll["liveTexts"][0]["text"], "to B");

  // Interval and scope changes while hosting reach the member's next answer.
  Json slower = a.call("set_lan_sync_interval", {{"intervalSeconds", 10}});
  EXPECT_EQ(slower["ok"]["intervalSeconds"], 10) << printable(slower);
  Json wider = a.call("set_lan_sync_scope", {{"scope", {{"paste", true}}}});
  EXPECT_EQ(wider["ok"]["scope"]["paste"], true) << printable(wider);
  Json beat = from_b({{"kind", "heartbeat"}, {"peer_id", b}});
  EXPECT_EQ(beat["intervalSeconds"], 10) << printable(beat);
  EXPECT_EQ(beat["scope"]["paste"], true);
  Json stopped = a.call("stop_lan_sync");
  ASSERT_TRUE(stopped.contains("ok")) << printable(stopped);
  EXPECT_EQ(stopped["ok"]["state"], "stopped");
  EXPECT_TRUE(stopped["ok"]["invitation"].is_null());
  EXPECT_TRUE(stopped["ok"]["peers"].empty());
  // Every thread of the group is gone and the port no longer answers.
  EXPECT_EQ(thread_count(a.child.pid()), idle_threads);
  Child late(net_->b(), peer({"client", "10.70.0.1", port, "--secret", hex_encode(parsed->secret), "--kind",
                              "heartbeat", "--peer-id", std::string(32, 'a')}));
  EXPECT_EQ(late.line(15s), "");
}

}  // namespace
}  // namespace tessmark::lan_sync
