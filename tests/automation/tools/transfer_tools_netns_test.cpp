// An agent on device A, through the published MCP client library, uses the device-transfer
// tools while A hosts a group that B joined: two real instances (tessmark-ipc, each with
// its own home) in network namespaces this test makes and removes, and a third member C
// (the file member driver). The agent lists the devices, sends two files to B and follows
// them until B has them, cancels a batch, sends a text,
// which B receives as live text, and keeps asking while a large file is staged; then an
// agent on B sends a text back to A. Needs root (skipped otherwise).
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <tuple>

#include "lan_sync/netns_fixture.h"
#include "testing/printable.h"
#include "testing/temp_dir.h"
#include "testing/test_paths.h"

using tessmark::testing::printable;

namespace tessmark {
namespace {

using namespace std::chrono_literals;
using lan_sync::netns::Child;
using lan_sync::netns::Namespaces;
using lan_sync::netns::run;

// tessmark-ipc in a namespace with its own home; commands in, answers and events out.
struct Instance {
  std::string ns, home;
  std::unique_ptr<Child> child;
  int next_id = 1;

  Instance(std::string ns_name, std::string home_dir) : ns(std::move(ns_name)), home(std::move(home_dir)) {
    std::filesystem::create_directories(home);
    child = std::make_unique<Child>(
        ns, std::vector<std::string>{"env", "HOME=" + home, "XDG_DATA_HOME=" + home + "/data",
                                     "XDG_STATE_HOME=" + home + "/state", "XDG_CONFIG_HOME=" + home + "/config",
                                     "XDG_CACHE_HOME=" + home + "/cache", "XDG_RUNTIME_DIR=" + home + "/run",
                                     lan_sync::netns::ipc_program()});
  }
  Json ok(const std::string& command, const Json& args = Json::object()) {
    const int id = next_id++;
    child->send(Json{{"id", id}, {"cmd", command}, {"args", args}}.dump());
    Json r = child->event("", 60s, [id](const Json& j) { return j.value("id", 0) == id; });
    EXPECT_TRUE(r.contains("ok")) << command << ": " << printable(r);
    return r.contains("ok") ? r["ok"] : Json();
  }
};

bool until(const std::function<bool()>& check, std::chrono::seconds limit = 90s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return check();
}

std::string sha256_of(const std::string& path) {
  std::string out;
  if (FILE* pipe = ::popen(("sha256sum " + path + " 2>/dev/null").c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  return out.substr(0, std::min<std::size_t>(out.size(), 64));
}

std::string write_file(const std::string& path, std::size_t size) {
  std::mt19937 random(static_cast<unsigned>(size));
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

Json to(const std::string& peer) { return Json{{"mode", "selected"}, {"deviceIds", {peer}}}; }

Json step(const char* name, Json arguments, Json until = nullptr) {
  Json s{{"name", name}, {"arguments", std::move(arguments)}};
  if (!until.is_null()) s["until"] = std::move(until);
  return s;
}

class TransferToolsNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    if (!run("ip -V")) GTEST_SKIP() << "no ip command";
    net_ = std::make_unique<Namespaces>("10.76.0", 3);
    ASSERT_TRUE(net_->ok());
    a_ = std::make_unique<Instance>(net_->a(), tmp_ / "a");
    b_ = std::make_unique<Instance>(net_->b(), tmp_ / "b");
    for (Instance* i : {a_.get(), b_.get()}) EXPECT_EQ(i->ok("set_lan_sync_enabled", {{"enabled", true}})["state"], "ready");
    Json hosted = a_->ok("start_lan_sync", {{"deviceName", "Device A"}, {"intervalSeconds", 3}});
    ASSERT_EQ(hosted["state"], "hosting") << printable(hosted);
    a_peer_ = hosted["localPeerId"];
    Json joined = b_->ok("join_lan_sync", {{"invitation", hosted["invitation"]}, {"deviceName", "Device B"}});
    ASSERT_EQ(joined["state"], "connected") << printable(joined);
    b_peer_ = joined["localPeerId"];
    std::ofstream(tmp_ / "link") << hosted["invitation"].get<std::string>();
    std::filesystem::create_directories(kept_);
    c_ = std::make_unique<Child>(
        net_->c(),
        std::vector<std::string>{lan_sync::netns::lan_driver("lan_file_member_driver"), "--link-file", tmp_ / "link",
                                 "--name", "Member C", "--lan-folder", tmp_ / "lan-c", "--keep", kept_});
    Json c_joined = c_->event("joined", 60s);
    ASSERT_TRUE(c_joined.is_object());
    c_peer_ = c_joined["peerId"];
    ASSERT_TRUE(until([&] { return a_->ok("get_lan_sync_status")["peers"].size() == 3; }));
    outbox_ = tmp_ / "a/outbox";
    std::filesystem::create_directories(outbox_);
    token_ = switch_ai_access_on(*a_, outbox_);
  }

  // AI access with the transfer grant on the instance's own loopback port; its token.
  static std::string switch_ai_access_on(Instance& i, const std::string& folder) {
    Json view = i.ok("configure_device_transfer_ai", {{"enabled", true},
                                                       {"port", 19422},
                                                       {"permissions", {{"transfer", true}}},
                                                       {"allowedFolders", {folder}}});
    EXPECT_EQ(view["running"], true) << printable(view);
    const std::string bearer =
        i.ok("get_device_transfer_ai_config")["mcpServers"]["tessmark"]["headers"].value("Authorization", "");
    EXPECT_EQ(bearer.rfind("Bearer ", 0), 0u) << bearer;
    return bearer.size() > 7 ? bearer.substr(7) : "";
  }

  // Runs the agent inside a namespace, where that instance's server listens on loopback.
  Json agent(const Json& plan) { return agent(net_->a(), token_, plan); }
  Json agent(const std::string& ns, const std::string& token, const Json& plan) {
    const std::string plan_file = tmp_ / "plan.json";
    std::ofstream(plan_file) << plan.dump();
    const std::string command = "ip netns exec " + ns + " node " + testing::source_dir() +
                                "/tests/automation/tools/transfer_agent.mjs http://127.0.0.1:19422/mcp " + token + " " +
                                plan_file;
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    if (pipe) ::pclose(pipe);
    return Json::parse(out, nullptr, false);
  }

  testing::TempDir tmp_;
  std::unique_ptr<Namespaces> net_;
  std::unique_ptr<Instance> a_, b_;
  std::unique_ptr<Child> c_;
  std::string kept_ = tmp_ / "kept";
  std::string a_peer_, b_peer_, c_peer_, outbox_, token_;
};

TEST_F(TransferToolsNetns, AgentsSeeTheMembersSendFilesToTheEndCancelAndTextEachOther) {
  const std::string one = write_file(outbox_ + "/one.bin", 3 * 1024 * 1024 + 7);
  const std::string two = write_file(outbox_ + "/two.txt", 4096);
  const std::string three = write_file(outbox_ + "/three.bin", 1024 * 1024);
  const std::string large = write_file(outbox_ + "/large.bin", 128 * 1024 * 1024);
  const std::string text = "Hello B, from the agent on A";
  Json plan = Json::array({
      step("list_devices", Json::object()),
      step("send_files", {{"requestId", "agent-batch-1"}, {"paths", {one, two}}, {"target", to(b_peer_)}}),
      // Followed until C has both (or the batch fails).
      step("get_transfer", {{"requestId", "agent-batch-1"}}, {{"status", {"complete", "failed", "cancelled"}}}),
      step("send_files", {{"requestId", "agent-batch-2"}, {"paths", {three}}}),
      step("cancel_transfer", {{"requestId", "agent-batch-2"}}),
      step("get_transfer", {{"requestId", "agent-batch-2"}}),
      step("fill_text", {{"requestId", "agent-fill-1"}, {"text", "Filled on A"}}),
      step("send_text", {{"requestId", "agent-text-1"}, {"text", text}}),
      step("get_transfer", {{"requestId", "agent-text-1"}}),
      // A large file: the agent keeps asking while it is staged.
      step("send_files", {{"requestId", "agent-batch-3"}, {"paths", {large}}, {"target", to(b_peer_)}}),
      step("get_transfer", {{"requestId", "agent-batch-3"}}, {{"phases", {"receiving", "complete", "failed"}}}),
      // B need not take it all in.
      step("cancel_transfer", {{"requestId", "agent-batch-3"}}),
  });
  plan[10]["pollMs"] = 0;
  const Json report = agent(plan);
  ASSERT_TRUE(report.is_object() && !report.contains("failure")) << printable(report);
  ASSERT_EQ(report["calls"].size(), plan.size()) << printable(report);
  const auto content = [&](std::size_t i) { return report["calls"][i]["result"]["structuredContent"]; };

  const Json devices = content(0);
  EXPECT_EQ(devices["connection"], "hosting");
  EXPECT_EQ(devices["localDeviceId"], a_peer_);
  const Json device_b{{"id", b_peer_}, {"name", "Device B"}}, device_c{{"id", c_peer_}, {"name", "Member C"}};
  ASSERT_EQ(devices["devices"].size(), 2u) << printable(devices);
  EXPECT_TRUE((devices["devices"][0] == device_b && devices["devices"][1] == device_c) ||
              (devices["devices"][0] == device_c && devices["devices"][1] == device_b))
      << printable(devices);
  EXPECT_EQ(devices["defaultTarget"], Json({{"mode", "all"}})) << "two devices and nothing chosen: all";

  const Json queued = content(1);
  EXPECT_EQ(queued["status"], "queued") << printable(queued);
  EXPECT_EQ(queued["targets"], Json::array({b_peer_}));
  EXPECT_EQ(queued["files"], Json::array({{{"id", "ai-agent-batch-1-0"}, {"path", one}}, {{"id", "ai-agent-batch-1-1"}, {"path", two}}}));

  // Followed to the end: B confirmed both files, whose bytes its data directory holds.
  const Json followed = content(2);
  EXPECT_EQ(followed["status"], "complete") << printable(followed);
  EXPECT_GT(report["calls"][2]["polls"].get<int>(), 0);
  ASSERT_EQ(followed["files"].size(), 2u) << printable(followed);
  const std::vector<std::tuple<std::string, std::string, std::uint64_t>> sent = {
      {one, "one.bin", 3 * 1024 * 1024 + 7}, {two, "two.txt", 4096}};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& [path, name, size] = sent[i];
    const Json& progress = followed["files"][i]["progress"];
    EXPECT_EQ(progress["phase"], "complete") << printable(progress);
    EXPECT_EQ(progress["name"], name);
    EXPECT_EQ(progress["size"], size);
    ASSERT_EQ(progress["receipts"].size(), 1u) << printable(progress);
    EXPECT_EQ(progress["receipts"][0], Json({{"peerId", b_peer_}, {"bytes", size}, {"complete", true}, {"error", nullptr}}));
    EXPECT_TRUE(followed["files"][i]["error"].is_null()) << printable(followed);
    const std::string digest = sha256_of(path);
    ASSERT_EQ(digest.size(), 64u);
    // B's copy, among the files it received, hashed by a tool of the system's own.
    bool found = false;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(tmp_ / "b", ec);
         !ec && it != std::filesystem::recursive_directory_iterator() && !found; it.increment(ec))
      found = it->is_regular_file() && it->path().string().find("lan-transfer") != std::string::npos &&
              it->file_size() == size && sha256_of(it->path().string()) == digest;
    EXPECT_TRUE(found) << "no copy of " << name << " in B's lan-transfer files";
  }

  EXPECT_EQ(content(4)["status"], "cancelled") << printable(content(4));
  EXPECT_EQ(content(5)["status"], "cancelled") << printable(content(5));
  const Json cancelled = content(5)["files"][0];
  EXPECT_TRUE(cancelled["progress"].is_null() || cancelled["progress"]["phase"] == "cancelled") << printable(cancelled);

  // The real-time switch is on: the fill is handed on as well.
  EXPECT_EQ(content(6)["status"], "submitted") << printable(content(6));
  EXPECT_EQ(content(6)["realtimeTextEnabled"], true);
  const Json said = content(7);
  EXPECT_EQ(said["status"], "submitted") << printable(said);
  EXPECT_EQ(said["targets"].size(), 2u) << printable(said);
  EXPECT_NE(std::find(said["targets"].begin(), said["targets"].end(), Json(b_peer_)), said["targets"].end());
  EXPECT_TRUE(said["error"].is_null());
  const Json& unknown = report["calls"][8]["result"];
  EXPECT_EQ(unknown["isError"], true);
  EXPECT_EQ(unknown["content"][0]["text"], "Unknown file operation in this application session");

  // The job holds no lock of the tool calls while it sends: a call made meanwhile sees the
  // file being prepared, and the file still reaches the hub.
  const Json& staged = report["calls"][10];
  const bool seen_preparing =
      std::find(staged["phases"].begin(), staged["phases"].end(), Json("preparing")) != staged["phases"].end();
  EXPECT_TRUE(seen_preparing) << printable(staged["phases"]) << " after " << staged["polls"] << " calls";
  EXPECT_EQ(staged["result"]["structuredContent"]["files"][0]["progress"]["phase"], "receiving") << printable(staged);

  // B: the sent text ends as B's live text, from A (a fill just before it may be passed over:
  // B shows the latest).
  const Json live = b_->child->event("lan-live-text-changed", 60s, [&](const Json& j) { return j["payload"]["text"] == text; });
  ASSERT_TRUE(live.is_object()) << "no live text reached B";
  EXPECT_EQ(live["payload"]["sourcePeerId"], a_peer_);

  // An agent on the member B sends a text to A, through B's coordinator.
  const std::string b_token = switch_ai_access_on(*b_, tmp_ / "b");
  const std::string reply = "Hello A, from the agent on B";
  Json b_plan = Json::array({step("list_devices", Json::object()),
                             step("send_text", {{"requestId", "b-text-1"}, {"text", reply}, {"target", to(a_peer_)}})});
  // This text crosses the LAN: a submission the load made fail is sent again as a new request.
  b_plan[1]["retryAs"] = "b-text-2";
  const Json from_b = agent(net_->b(), b_token, b_plan);
  ASSERT_TRUE(from_b.is_object() && !from_b.contains("failure")) << printable(from_b);
  if (from_b["calls"][1].contains("firstResult")) {
    const std::string first = from_b["calls"][1]["firstResult"]["structuredContent"].value("error", "");
    std::cerr << "B's first submission failed: " << first << "\n";
    EXPECT_TRUE(first == "SYNC_TIMEOUT" || first == "SYNC_CONNECTION_CLOSED" || first.starts_with("SYNC_IO_FAILED") ||
                first.starts_with("SYNC_PEER_UNREACHABLE"))
        << "only a transport failure is worth a new request: " << first;
  }
  EXPECT_EQ(from_b["calls"][0]["result"]["structuredContent"]["connection"], "connected") << printable(from_b);
  const Json answered = from_b["calls"][1]["result"]["structuredContent"];
  EXPECT_EQ(answered["status"], "submitted") << printable(answered);
  EXPECT_EQ(answered["targets"], Json::array({a_peer_}));
  const Json on_a = a_->child->event("lan-live-text-changed", 60s, [&](const Json& j) { return j["payload"]["text"] == reply; });
  ASSERT_TRUE(on_a.is_object()) << "no live text reached A";
  EXPECT_EQ(on_a["payload"]["sourcePeerId"], b_peer_);
}

}  // namespace
}  // namespace tessmark
