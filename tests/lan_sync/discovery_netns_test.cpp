// Discovery over real mDNS between network namespaces: our harness (the real back end) in
// each, and the independent peer's announcer, browser and inviter as the other side. Root
// only; every namespace is made and removed here.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "lan_sync/netns_fixture.h"
#include "lan_sync/pairing/recovery_file.h"
#include "testing/printable.h"
#include "testing/temp_dir.h"

using tessmark::testing::printable;

namespace tessmark::lan_sync {
namespace {

using namespace netns;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

const std::string kPeerDir = netns::lan_peer_dir();
const std::string kPython = "/usr/bin/python3";

// Holds for the phases of an invitation still under way. "connected" is not among them, so an
// invitation that has finished pairing fails this check, and so does a null phase.
bool isActive(const Json& phase) {
  return phase == "sending" || phase == "pending" || phase == "accepted" || phase == "connecting";
}

// One tessmark-ipc in a namespace, over its own HOME, asked one request at a time.
class Harness {
 public:
  // All state lives under `home`, so two instances in one namespace stay apart as long as their
  // homes differ. A new Harness over a home used before starts from the files the earlier one left
  // there.
  Harness(const std::string& ns, const std::string& home)
      : child_(ns, {"env", "HOME=" + home, "XDG_DATA_HOME=" + home + "/data", "XDG_STATE_HOME=" + home + "/state",
                    netns::ipc_program()}) {}
  // Sends one JSON request and reads lines until the one that carries its id; other lines are
  // dropped. Without such an answer in `limit` the result is a null Json, and indexing that with
  // "ok" or "err" gives null again, so callers can chain the lookup and let the comparison fail.
  Json call(const std::string& cmd, const Json& args = Json::object(), std::chrono::milliseconds limit = 20s) {
    // A fresh id for each request keeps a late answer to a timed-out call from being taken for the
    // answer to the next one.
    const int id = next_++;
    child_.send(Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      // Only the time left is passed on, so a stream of unrelated lines cannot stretch the call
      // past its limit.
      auto line = child_.line(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
      // An empty line ends the wait at once, before the limit if need be.
      if (line.empty()) break;
      auto j = json_parse(line);
      if (j && j->is_object() && j->contains("id") && (*j)["id"] == id) return *j;
    }
    return Json();
  }
  // Null when the call failed or timed out; devices_by_name turns that into an empty map.
  Json status() { return call("get_lan_discovery_status")["ok"]; }
  pid_t pid() const { return child_.pid(); }

 private:
  Child child_;
  int next_ = 1;
};

// The devices a status lists, by name.
std::map<std::string, Json> devices_by_name(const Json& status) {
  // Keyed by name, so two devices of one name leave one entry, the later. The tests therefore give
  // each instance its own name.
  std::map<std::string, Json> out;
  if (status.is_object())
    for (const auto& d : status["devices"]) out[d["name"].get<std::string>()] = d;
  return out;
}

// Polls `status` until `done` holds; answers the seconds it took, or -1 after `limit`.
double wait_for(const std::function<Json()>& status, const std::function<bool(const Json&)>& done,
                std::chrono::seconds limit) {
  // The clock is checked before a poll and not during it, so a slow last poll may return a little
  // more than `limit`. Success can be close to 0 s, which is why callers compare with >= 0.
  // Predicates often store what they saw in a captured variable, which the caller then inspects or
  // prints after a timeout.
  const auto start = Clock::now();
  while (Clock::now() - start < limit) {
    if (done(status())) return std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(250ms);
  }
  return -1;
}

class DiscoveryNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a fatal failure in SetUp keeps the test body from running, so the bodies can use
    // net_ without a check.
    if (const std::string why = peer_test_unavailable("zeroconf, cryptography"); !why.empty()) GTEST_SKIP() << why;
    net_ = std::make_unique<Namespaces>("10.68.0", 3);
    ASSERT_TRUE(net_->ok());
  }
  // Brings up an instance that is ready and named. The rename goes first, so the device is already
  // called `name` when discovery is switched on. The checks are EXPECT because ASSERT needs a
  // function that returns void.
  std::unique_ptr<Harness> start(const std::string& ns, const std::string& home, const std::string& name) {
    auto h = std::make_unique<Harness>(ns, home);
    EXPECT_TRUE(h->call("rename_lan_device", {{"deviceName", name}}).contains("ok"));
    auto on = h->call("set_lan_sync_enabled", {{"enabled", true}});
    EXPECT_EQ(on["ok"]["state"], "ready") << printable(on);
    return h;
  }
  // Builds the command line of the peer's script: interpreter and script in front, the labels file
  // at the end. The labels file is written again on each call, so it exists before the process
  // starts.
  std::vector<std::string> peer(std::vector<std::string> args) {
    args.insert(args.begin(), {kPython, kPeerDir + "/lanpeer.py"});
    write_our_labels(labels_);
    args.insert(args.end(), {"--labels", labels_});
    return args;
  }
  // Our pairing port as the peer's browser in namespace `ns` resolves the record of `id`; "" if never.
  std::string resolved_pairing_port(const std::string& ns, const std::string& host, const std::string& id) {
    Child browser(ns, peer({"browse", "--host", host}));
    // The record is checked to be an object before its id is read, so resolved events without a
    // usable record are passed over.
    Json seen = browser.event("resolved", 15s, [&](const Json& j) { return j["record"].is_object() && j["record"]["id"] == id; });
    return seen.is_object() ? std::to_string(seen["port"].get<int>()) : "";
  }
  // The sending rule an accepting user leaves as it is: every record, nothing marked.
  static Json open_selection() {
    // allGroups and allTags are on while groupKeys and tagNames are empty, so no list narrows the
    // choice.
    return {{"includeExisting", false}, {"markedOnly", false}, {"favorites", false}, {"pins", false},
            {"groups", false},          {"allGroups", true},   {"wholeGroups", false}, {"tagsEnabled", false},
            {"notes", false},           {"allTags", true},     {"groupKeys", Json::array()},
            {"tagNames", Json::array()}};
  }

  // A pointer, because the namespaces are made in SetUp, after the check that may skip the test.
  std::unique_ptr<Namespaces> net_;
  TempDir tmp_;
  // Must stay below tmp_: members are initialized in the order of declaration, and this path is
  // built from the directory.
  std::string labels_ = tmp_ / "labels.json";
};

// Two instances share namespace a and one runs in b, so the lists must work both within one
// namespace and across two. Beta then goes through a rename, a kill, its ageing out and a restart,
// all watched from Alpha one.
TEST_F(DiscoveryNetns, InstancesListEachOtherARenameShowsAndAKilledOneAgesOutAndComesBack) {
  auto a1 = start(net_->a(), tmp_ / "a1", "Alpha one");
  auto a2 = start(net_->a(), tmp_ / "a2", "Alpha two");
  // Started by hand and not through start(), so that the clock can begin just before discovery is
  // switched on.
  auto b = std::make_unique<Harness>(net_->b(), tmp_ / "b");
  b->call("rename_lan_device", {{"deviceName", "Beta"}});
  const auto started = Clock::now();
  b->call("set_lan_sync_enabled", {{"enabled", true}});
  // Makes a predicate for exactly these names, each online and available. One device too many
  // fails the size check, for example the instance itself or an old name. The names are copied
  // into the inner lambda because it outlives the parameter.
  auto lists = [](std::vector<std::string> names) {
    return [names](const Json& s) {
      auto d = devices_by_name(s);
      for (const auto& n : names)
        if (!d.contains(n) || !d[n]["online"].get<bool>() || d[n]["availability"] != "available") return false;
      return d.size() == names.size();  // never itself
    };
  };
  // The three waits run one after the other, each with its own 5 s. The figure printed below
  // therefore covers the slowest of the lists, plus the polling.
  EXPECT_GE(wait_for([&] { return a1->status(); }, lists({"Alpha two", "Beta"}), 5s), 0);
  EXPECT_GE(wait_for([&] { return a2->status(); }, lists({"Alpha one", "Beta"}), 5s), 0);
  EXPECT_GE(wait_for([&] { return b->status(); }, lists({"Alpha one", "Alpha two"}), 5s), 0);
  const double listed = std::chrono::duration<double>(Clock::now() - started).count();
  std::cout << "[ figure ] three instances listed each other " << listed << " s after the last switched on\n";

  ASSERT_TRUE(b->call("rename_lan_device", {{"deviceName", "Beta renamed"}}).contains("ok"));
  const double renamed = wait_for([&] { return a1->status(); },
                                  [](const Json& s) { return devices_by_name(s).contains("Beta renamed"); }, 3s);
  EXPECT_GE(renamed, 0);
  std::cout << "[ figure ] rename shown after " << renamed << " s\n";

  // Killed without a goodbye: offline within 100 s, then gone; back within 5 s when restarted.
  ::kill(b->pid(), SIGKILL);
  const auto killed = Clock::now();
  // A device missing from the list counts as offline too, since polling every 250 ms could miss a
  // short offline state.
  const double offline = wait_for([&] { return a1->status(); },
                                  [](const Json& s) {
                                    auto d = devices_by_name(s);
                                    return !d.contains("Beta renamed") || !d["Beta renamed"]["online"].get<bool>();
                                  },
                                  100s);
  ASSERT_GE(offline, 0);
  // These 75 s begin when the device was seen offline, so the entry may last up to 175 s after the
  // kill in the worst case.
  const double gone = wait_for([&] { return a1->status(); },
                               [](const Json& s) { return !devices_by_name(s).contains("Beta renamed"); }, 75s);
  ASSERT_GE(gone, 0);
  // The second figure is taken from `killed`, because `gone` counts only from the moment the
  // device was seen offline.
  std::cout << "[ figure ] killed instance offline after " << offline << " s, gone "
            << std::chrono::duration<double>(Clock::now() - killed).count() << " s after the kill\n";
  // It stays gone: the browse restarts are served from caches, which must not bring it back.
  EXPECT_LT(wait_for([&] { return a1->status(); },
                     [](const Json& s) { return devices_by_name(s).contains("Beta renamed"); }, 35s),
            0);
  // The old Harness is destroyed first. Assigning the new one directly would start it while the
  // old one still existed over the same home.
  b.reset();
  // No rename this time: the name "Beta renamed" has to come back from the files in the home.
  b = std::make_unique<Harness>(net_->b(), tmp_ / "b");
  b->call("set_lan_sync_enabled", {{"enabled", true}});
  const double back = wait_for([&] { return a1->status(); },
                               [](const Json& s) {
                                 auto d = devices_by_name(s);
                                 return d.contains("Beta renamed") && d["Beta renamed"]["online"].get<bool>();
                               },
                               5s);
  EXPECT_GE(back, 0);
  std::cout << "[ figure ] restarted instance back after " << back << " s\n";
}

// The peer's announcer is driven through three states of its record, and each must change the
// availability we list: pairing_protocol 3 gives "incompatible", 2 gives "available", and
// state=hosting gives "busy". After that the direction turns, and the peer's browser reads our
// record.
TEST_F(DiscoveryNetns, ThePeersRecordIsListedWithItsAvailabilityAndItSeesOurs) {
  auto a = start(net_->a(), tmp_ / "a", "Alpha");
  Child announcer(net_->b(), peer({"announce", "--host", "10.68.0.2", "--port", "4444", "--name", "Peer one",
                                   "--device-id", std::string(32, 'b'), "--txt", "pairing_protocol=3",
                                   "--recovery-port", "4555"}));
  ASSERT_TRUE(announcer.event("announced").is_object());
  // Waits until "Peer one" is listed with the wanted availability. The 35 s leave 5 s beyond a
  // browse restart.
  auto availability = [&](const std::string& want) {
    return wait_for([&] { return a->status(); },
                    [&](const Json& s) {
                      auto d = devices_by_name(s);
                      return d.contains("Peer one") && d["Peer one"]["availability"] == want;
                    },
                    35s);
  };
  // A change reaches us with the peer's announcement, or at the latest with the next browse
  // restart (30 s): the peer's responder may hold back an update that follows its first
  // announcement closely.
  EXPECT_GE(availability("incompatible"), 0);
  // The announcer takes changes to its record as lines on its input, so the same process and the
  // same device id stay in place throughout.
  announcer.send("set pairing_protocol=2");
  EXPECT_GE(availability("available"), 0);
  announcer.send("set state=hosting");
  EXPECT_GE(availability("busy"), 0);
  // Still listed after the 10 s sweeps have asked it directly.
  std::this_thread::sleep_for(22s);
  // The 22 s before this hold two full sweeps of 10 s, so an entry that failed to answer them
  // would show here as missing or offline.
  auto d = devices_by_name(a->status());
  ASSERT_TRUE(d.contains("Peer one"));
  EXPECT_TRUE(d["Peer one"]["online"].get<bool>());
  EXPECT_EQ(d["Peer one"]["platform"], "windows");  // what the peer announces by default

  const std::string our_id = a->status()["deviceId"];
  // The browser runs in the third namespace, so it has to learn our record over the network and
  // apart from the peer's own announcer in b.
  Child browser(net_->c(), peer({"browse", "--host", "10.68.0.3"}));
  Json seen = browser.event("resolved", 15s, [&](const Json& j) { return j["record"].is_object() && j["record"]["id"] == our_id; });
  ASSERT_TRUE(seen.is_object());
  EXPECT_EQ(seen["record"]["name"], "Alpha");
  EXPECT_EQ(seen["record"]["availability"], "available");
  EXPECT_NE(seen["record"]["recovery_port"], 0);
  std::vector<std::string> keys;
  // Each txt entry is a key and value pair. The keys are collected in the order received, so the
  // comparison below checks their order and catches an extra or repeated key as well as a missing
  // one.
  for (const auto& kv : seen["txt"]) keys.push_back(kv[0]);
  EXPECT_EQ(keys, (std::vector<std::string>{"recovery_protocol", "recovery_port", "id", "protocol", "content_protocol",
                                            "name", "platform", "state", "room", "peer", "pairing_protocol"}));
}

// The peer invites us twice, and we decline first and accept second. The same instance and the
// same port serve both rounds, so the second also shows that a refused code and a declined
// invitation leave the listener usable.
TEST_F(DiscoveryNetns, ThePeersInvitationIsAnIncomingCardWithTheSameCode) {
  auto a = start(net_->a(), tmp_ / "a", "Alpha");
  const std::string our_id = a->status()["deviceId"];
  const std::string port = resolved_pairing_port(net_->b(), "10.68.0.2", our_id);
  ASSERT_FALSE(port.empty());

  for (bool accept : {false, true}) {
    SCOPED_TRACE(accept ? "accepted" : "declined");
    Child inviter(net_->b(), peer({"pair-invite", "10.68.0.1", port, "--from-group", "--invited-id", our_id,
                                   "--host", "10.68.0.2", "--link-host", "10.68.0.2", "--name", "Peer host"}));
    Json code = inviter.event("code", 20s);
    ASSERT_TRUE(code.is_object()) << "no code from the peer";
    Json card;
    // The result of the wait is not used: on a timeout `card` stays null, and the ASSERT below
    // reports it together with the invitations.
    wait_for([&] { return a->status(); },
             [&](const Json& s) {
               // Only a pending incoming card that already has its code will do. The phase check
               // passes over an ended card from the first round.
               for (const auto& i : s["invitations"])
                 if (i["direction"] == "incoming" && i["phase"] == "pending" && i["pairingCode"].is_string()) {
                   card = i;
                   return true;
                 }
               return false;
             },
             10s);
    ASSERT_TRUE(card.is_object()) << printable(a->status()["invitations"]);
    EXPECT_EQ(card["pairingCode"], code["code"]);
    EXPECT_EQ(card["deviceName"], "Peer host");
    // A wrong code is refused and changes nothing.
    auto wrong = a->call("answer_lan_invitation", {{"id", card["id"]}, {"accept", true}, {"revision", card["revision"]},
                                                   {"pairingCode", "000000"}, {"localSending", Json::object()}});
    // The real answer below uses the same card and the same revision, so it would be refused if
    // this attempt had ended the invitation or moved its revision on.
    EXPECT_TRUE(wrong.contains("err"));
    const Json selection = open_selection();
    // A decline is sent with an empty code: only an accept has to prove that the user compared the
    // two.
    auto answered = a->call("answer_lan_invitation", {{"id", card["id"]}, {"accept", accept}, {"revision", card["revision"]},
                                                      {"pairingCode", accept ? card["pairingCode"] : Json("")},
                                                      {"localSending", selection}});
    ASSERT_TRUE(answered.contains("ok")) << printable(answered);
    Json result = inviter.event("result", 30s);
    // The grant reaches us only after an accept; then this device joins the peer's group.
    EXPECT_EQ(result["outcome"], accept ? "joined" : "declined") << printable(result);
    if (accept) {
      Json entry;
      // The entry is looked up by the card's id, since the declined invitation may still be
      // listed. Until it is found `entry` is null, its phase is not "connected", and the wait goes
      // on.
      ASSERT_GE(wait_for([&] { return a->status(); },
                         [&](const Json& s) {
                           for (const auto& i : s["invitations"])
                             if (i["id"] == card["id"]) entry = i;
                           return entry["phase"] == "connected";
                         },
                         20s),
                0)
          << printable(entry);
      // The peer id the group gave this device is the one the peer's hub lists.
      ASSERT_TRUE(entry["peerId"].is_string());
      EXPECT_EQ(result["peer_id"], entry["peerId"]) << printable(result);
      bool listed = false;
      // The id is compared in several places: in our invitation, in the peer's result, in the
      // member list of the peer's hub and, below, in our own sync status. A mix-up on either side
      // would show in one of them.
      for (const auto& m : result["members"]) listed = listed || m["id"] == entry["peerId"];
      EXPECT_TRUE(listed) << printable(result["members"]);
      Json sync = a->call("get_lan_sync_status")["ok"];
      EXPECT_EQ(sync["localPeerId"], entry["peerId"]) << printable(sync);
      EXPECT_TRUE(sync["coordinatorPeerId"].is_string()) << printable(sync);
      EXPECT_EQ(a->status()["rememberedDevices"][0]["name"], "Peer host");
    }
  }
}

// Checks three rules of the listener by counting: at most 16 silent connections wait per address,
// at most 20 connections per address are taken in a minute, and both counts belong to the address,
// so another one is not held back.
TEST_F(DiscoveryNetns, ThePairingListenerLimitsSessionsAndConnectionsPerAddress) {
  auto a = start(net_->a(), tmp_ / "a", "Alpha");
  const std::string our_id = a->status()["deviceId"];
  Child browser(net_->c(), peer({"browse", "--host", "10.68.0.3"}));
  Json seen = browser.event("resolved", 15s, [&](const Json& j) { return j["record"].is_object() && j["record"]["id"] == our_id; });
  ASSERT_TRUE(seen.is_object());
  const int port = seen["port"].get<int>();
  // The connections come from namespace b through a helper that holds them open.
  const std::string script = R"PY(
import socket, sys, time, select
host, port = sys.argv[1], int(sys.argv[2])
held = []
def refused(s):
    r, _, _ = select.select([s], [], [], 1.5)
    return bool(r) and s.recv(1) == b""
for line in sys.stdin:
    cmd = line.split()
    if cmd[0] == "open":
        s = socket.create_connection((host, port)); held.append(s); print("opened", flush=True)
    elif cmd[0] == "probe":
        s = socket.create_connection((host, port)); print("refused" if refused(s) else "held", flush=True); held.append(s)
    elif cmd[0] == "first":
        print("closed" if refused(held[0]) else "open", flush=True)
    elif cmd[0] == "close":
        for s in held: s.close()
        held.clear(); print("closed", flush=True)
)PY";
  // The helper answers each command with one line. "probe" opens a connection and waits up to 1.5
  // s: end of stream gives "refused", silence gives "held". "first" makes the same check on the
  // oldest held connection and prints "closed" or "open".
  const std::string script_path = tmp_ / "conn.py";
  // The temporary stream is closed at the end of this statement, so the script is complete on disk
  // before Python opens it.
  std::ofstream(script_path) << script;
  Child conns(net_->b(), {kPython, script_path, "10.68.0.1", std::to_string(port)});
  // Silent connections hold no session: up to 16 from one address wait for their hello, and
  // a 17th closes the oldest of them.
  for (int i = 0; i < 16; ++i) {
    // Waiting for each "opened" keeps the connections in order, so the helper's first entry really
    // is the oldest one.
    conns.send("open");
    ASSERT_EQ(conns.line(), "opened");
  }
  // Gives the listener time to act on the 16 connections. The check after it must find the oldest
  // still open, or its closing further down would prove nothing about the 17th.
  std::this_thread::sleep_for(300ms);
  conns.send("first");
  EXPECT_EQ(conns.line(), "open");
  conns.send("probe");
  EXPECT_EQ(conns.line(), "held") << "a 17th";
  conns.send("first");
  EXPECT_EQ(conns.line(), "closed") << "the oldest made room";
  // 17 counted so far; 3 more reach 20, the 21st in a minute is refused.
  for (int i = 0; i < 3; ++i) {
    // Prints 18, 19 and 20 for i = 0, 1 and 2. The waits so far add up to only a few seconds, at
    // most 1.5 s for a check, so all the connections fall inside one minute.
    conns.send("probe");
    EXPECT_EQ(conns.line(), "held") << "connection " << 18 + i;
  }
  conns.send("probe");
  EXPECT_EQ(conns.line(), "refused") << "the 21st in 60 s";
  conns.send("close");
  // Reads the helper's answer, so its connections are closed before the next helper starts.
  conns.line();
  Child from_c(net_->c(), {kPython, script_path, "10.68.0.1", std::to_string(port)});
  from_c.send("probe");
  EXPECT_EQ(from_c.line(), "held") << "another address gets through";
}


// Beside 1,000 silent connections kept topped up from another namespace, eight inviters from
// one address that nobody answers take two places of the table; a real inviter still gets
// its card with its code and pairs. Once the table is full, the next inviter hears so.
TEST_F(DiscoveryNetns, FakeInvitersAndSilentConnectionsLeaveRoomForARealPairingAndAFullTableSaysSo) {
  auto a = start(net_->a(), tmp_ / "a", "Alpha");
  const std::string our_id = a->status()["deviceId"];
  // Resolved from namespace c, which also sends the flood and the fake inviters; the real inviter
  // comes from b.
  const std::string port = resolved_pairing_port(net_->c(), "10.68.0.3", our_id);
  ASSERT_FALSE(port.empty());
  // Extra source addresses in namespace c: the first fakes use .13 and the later ones the other
  // three. The flood keeps .3 for itself, so the limits per address do not mix.
  for (const char* extra : {"10.68.0.13", "10.68.0.23", "10.68.0.33", "10.68.0.43"})
    ASSERT_TRUE(run("ip -n " + net_->c() + " addr add " + std::string(extra) + "/24 dev eth0"));
  Child flood(net_->c(), {kPython, lan_script("conn_flood.py"), "10.68.0.1", port, "1000", "idle", "10.68.0.3"});
  ASSERT_TRUE(flood.event("flood", 10s).is_object());
  write_our_labels(labels_);
  // Starts `count` inviters from the given source addresses. The process is returned to the caller
  // because its sessions must stay open: while `first` and `second` are in scope they hold their
  // places in the table.
  auto fakes = [&](int count, std::vector<std::string> sources) {
    std::vector<std::string> args{kPython, lan_script("fake_inviters.py"), kPeerDir, labels_, "10.68.0.1", port,
                                  our_id, std::to_string(count)};
    args.insert(args.end(), sources.begin(), sources.end());
    return std::make_unique<Child>(net_->c(), args);
  };
  // Each inviter's handshake went through, or it failed (with a code), also after the handshake
  // (heard until the lines stop for 3 s).
  auto outcomes = [](Child& inviters, int count) {
    // Answers the number of failures by error code, and under "handshaken" the inviters that got a
    // code and did not fail later.
    std::map<std::string, int> seen;
    std::set<int> handshaken, failed;
    for (;;) {
      // Until every inviter has been heard from, a line may take 20 s. After that, 3 s of silence
      // end the loop, which leaves time for a failure that follows a handshake.
      const bool all_heard = static_cast<int>(failed.size() + handshaken.size()) >= count;
      Json line = inviters.event("", all_heard ? 3s : 20s, [](const Json& j) { return j.contains("event"); });
      if (!line.is_object()) break;
      if (line["event"] == "code") handshaken.insert(line["i"].get<int>());
      if (line["event"] == "failed") {
        // A failure after the handshake moves the inviter from one set to the other, so it is
        // counted once and no longer as holding a place.
        handshaken.erase(line["i"].get<int>());
        failed.insert(line["i"].get<int>());
        ++seen[line["error"].get<std::string>()];
      }
    }
    seen["handshaken"] = static_cast<int>(handshaken.size());
    return seen;
  };
  auto first = fakes(8, {"10.68.0.13"});
  auto heard = outcomes(*first, 8);
  EXPECT_EQ(heard["handshaken"], 2) << "two sessions per address";
  auto pending = [&] {
    int n = 0;
    // The status is kept in a named variable, since the loop refers to a part of it and a
    // temporary would be gone before the first pass.
    const Json status = a->status();
    // The condition adds 1 for each incoming invitation still pending and 0 for the others.
    for (const auto& i : status["invitations"]) n += i["direction"] == "incoming" && i["phase"] == "pending";
    return n;
  };
  // A card may show up a little after the inviter has its code, hence the wait. The number is
  // wrapped in a Json because wait_for passes that type on.
  EXPECT_GE(wait_for([&] { return Json(pending()); }, [](const Json& n) { return n == 2; }, 10s), 0);

  Child inviter(net_->b(), peer({"pair-invite", "10.68.0.1", port, "--from-group", "--invited-id", our_id, "--host",
                                 "10.68.0.2", "--link-host", "10.68.0.2", "--name", "Real host"}));
  Json code = inviter.event("code", 20s);
  ASSERT_TRUE(code.is_object()) << "no code for the real inviter";
  Json card;
  ASSERT_GE(wait_for([&] { return a->status(); },
                     [&](const Json& s) {
                       // Chosen by device name, because the two fake invitations are pending at
                       // the same time.
                       for (const auto& i : s["invitations"])
                         if (i["deviceName"] == "Real host" && i["phase"] == "pending" && i["pairingCode"].is_string())
                           card = i;
                       return card.is_object();
                     },
                     10s),
            0);
  EXPECT_EQ(card["pairingCode"], code["code"]);

  // Five more places fill the table (2 + 1 + 5 = 8): of six more inviters, one hears it is full.
  auto second = fakes(6, {"10.68.0.23", "10.68.0.33", "10.68.0.43"});
  heard = outcomes(*second, 6);
  EXPECT_EQ(heard["SYNC_PAIR_QUEUE_FULL"], 1);
  EXPECT_EQ(heard["handshaken"], 5);
  // Counts the real inviter's card too: 2 + 1 + 5. No wait is needed, as outcomes() has already
  // sat through 3 s of silence.
  EXPECT_EQ(pending(), 8);

  // The card was read before the table filled up. Its revision and code must still hold, so the
  // other inviters have not disturbed the real pairing.
  auto answered = a->call("answer_lan_invitation", {{"id", card["id"]}, {"accept", true}, {"revision", card["revision"]},
                                                    {"pairingCode", card["pairingCode"]}, {"localSending", open_selection()}});
  ASSERT_TRUE(answered.contains("ok")) << printable(answered);
  Json result = inviter.event("result", 30s);
  EXPECT_EQ(result["outcome"], "joined") << printable(result);
  Json flooding = flood.event("flood", 5s);
  EXPECT_GT(flooding["opened"].get<int>(), 20) << "the flood was kept topped up";
}

// Forgetting one device, all of them and the group, the two switches and the identity reset:
// the files and the status after each, and after a restart of the application.
TEST_F(DiscoveryNetns, ForgettingSwitchesAndResetShowInFilesAndStatusAlsoAfterARestart) {
  // Three ids of 32 characters that differ only in the last one. `own` is this device; the other
  // two are remembered devices.
  const std::string own = std::string(31, '0') + "a", desk = std::string(31, '0') + "d",
                    laptop = std::string(31, '0') + "e";
  const std::string home = tmp_ / "a", data = home + "/.pix_hub";
  // The files are laid down before the harness starts, so it loads them as the state of an earlier
  // run.
  std::filesystem::create_directories(data);
  std::ofstream(data + "/lan-device-identity.json") << trust_store_serialize({1, own, {{desk, "Desk"}, {laptop, "Laptop"}}});
  // Room{} fills the record's optional room, which makes the accesses through record.room below
  // valid.
  GroupRecoveryRecord record{1, own, true, true, false, {}, Room{}};
  record.room->secret = std::string(64, '7');
  record.room->local_peer = std::string(32, '1');
  record.room->members[own] = {own, std::string(32, '1'), "Alpha", {}};
  record.room->members[desk] = {desk, std::string(32, '2'), "Desk", {"10.68.0.9:4100"}};
  ASSERT_TRUE(group_recovery_write_file(data, record));
  // Reads the file anew on each call, so each check sees what is on disk at that moment. Text that
  // does not parse gives null.
  auto file = [&](const std::string& name) { return json_parse(read_text(data + "/" + name)).value_or(Json()); };

  auto a = std::make_unique<Harness>(net_->a(), home);
  Json s = a->call("set_lan_sync_enabled", {{"enabled", true}})["ok"];
  ASSERT_EQ(s["state"], "ready") << printable(s);
  EXPECT_EQ(s["rememberedDevices"].size(), 2u);
  EXPECT_TRUE(s["hasPreviousGroup"].get<bool>());
  EXPECT_TRUE(s["autoRecoveryActive"].get<bool>());

  s = a->call("set_lan_auto_connect", {{"enabled", false}})["ok"];
  EXPECT_FALSE(s["autoConnect"].get<bool>());
  // The names differ between command and file: auto connect is kept as "startup", auto repair as
  // "enabled".
  EXPECT_FALSE(file("lan-group-recovery.json")["startup"].get<bool>());
  s = a->call("set_lan_auto_repair", {{"enabled", false}})["ok"];
  EXPECT_FALSE(s["autoRepair"].get<bool>());
  EXPECT_FALSE(file("lan-group-recovery.json")["enabled"].get<bool>());

  // Both ids must be refused: the first is well formed but is this device itself, the second is
  // not a device id at all.
  for (const auto& bad : {own, std::string("abc")})
    EXPECT_EQ(a->call("forget_lan_device", {{"deviceId", bad}})["err"], "SYNC_INVALID_PEER") << bad;
  // Forgetting one device touches both files. It leaves the peers in the identity file and is put
  // on the blocked list of the recovery file, while Laptop stays as it was.
  s = a->call("forget_lan_device", {{"deviceId", desk}})["ok"];
  EXPECT_EQ(s["rememberedDevices"], Json::array({{{"id", laptop}, {"name", "Laptop"}}}));
  EXPECT_EQ(file("lan-group-recovery.json")["blocked"], Json::array({desk}));
  EXPECT_EQ(file("lan-device-identity.json")["peers"].size(), 1u);

  // Forgetting all devices also marks the group as left, which the status shows as a paused
  // repair.
  s = a->call("forget_lan_devices")["ok"];
  EXPECT_EQ(s["rememberedDevices"], Json::array());
  EXPECT_TRUE(s["repairPaused"].get<bool>());
  EXPECT_TRUE(s["hasPreviousGroup"].get<bool>());  // the room stays
  EXPECT_TRUE(file("lan-group-recovery.json")["left"].get<bool>());
  EXPECT_FALSE(file("lan-group-recovery.json")["room"].is_null());

  // Forgetting the group removes the room and empties the blocked list, but "left" stays set.
  s = a->call("forget_lan_group")["ok"];
  EXPECT_FALSE(s["hasPreviousGroup"].get<bool>());
  // Read once, so the three checks below look at the same content.
  Json forgotten = file("lan-group-recovery.json");
  EXPECT_TRUE(forgotten["room"].is_null());
  EXPECT_EQ(forgotten["blocked"], Json::array());
  EXPECT_TRUE(forgotten["left"].get<bool>());

  // After a restart the files decide.
  a.reset();
  // A new process over the same home. What it reports below can only come from the files,
  // including the two switches turned off and the lists emptied above.
  a = std::make_unique<Harness>(net_->a(), home);
  // The harness runs no start-up task; the refresh brings discovery up as the start-up does.
  s = a->call("refresh_lan_discovery")["ok"];
  ASSERT_EQ(s["state"], "ready") << printable(s);
  EXPECT_FALSE(s["autoConnect"].get<bool>());
  EXPECT_FALSE(s["autoRepair"].get<bool>());
  EXPECT_TRUE(s["repairPaused"].get<bool>());
  EXPECT_FALSE(s["hasPreviousGroup"].get<bool>());
  EXPECT_EQ(s["rememberedDevices"], Json::array());
  EXPECT_EQ(s["deviceId"], own);

  s = a->call("reset_lan_device_identity")["ok"];
  ASSERT_TRUE(s.is_object());
  const std::string fresh = s["deviceId"];
  EXPECT_NE(fresh, own);
  EXPECT_EQ(s["state"], "ready");
  // The new id has to be in both files. The recovery file also loses its "left" mark, so the reset
  // device does not start out as one that has left a group.
  EXPECT_EQ(file("lan-device-identity.json")["id"], fresh);
  Json reset = file("lan-group-recovery.json");
  EXPECT_EQ(reset["deviceId"], fresh);
  EXPECT_FALSE(reset["left"].get<bool>());
  EXPECT_FALSE(reset["enabled"].get<bool>());  // the switches survive a reset
  EXPECT_FALSE(reset["startup"].get<bool>());

  s = a->call("set_lan_sync_enabled", {{"enabled", false}})["ok"];
  EXPECT_EQ(s["state"], "disabled");
  // Compared as text, so the order of the keys and the absence of spaces count as well.
  EXPECT_EQ(read_text(data + "/lan-network-settings.json"), R"({"version":1,"enabled":false})");
  // With LAN sync off the command is refused, though the same call went through while it was on.
  EXPECT_EQ(a->call("forget_lan_group")["err"], "SYNC_DISCOVERY_FAILED");
}


// Our invitation from the drawer's command to the peer's interactive listener: the same code
// on both sides, no grant before this device's user confirms, then the peer joins the group
// this device hosts and is remembered.
TEST_F(DiscoveryNetns, OurInvitationJoinsThePeerOnlyAfterBothUsersCheckTheCode) {
  auto a = start(net_->a(), tmp_ / "a", "Alpha");
  // In interactive mode the listener reports the invitation and waits for an "accept" line, so the
  // test plays the user on the peer's side.
  Child listener(net_->b(), peer({"pair-listen", "--interactive", "--host", "10.68.0.2", "--name", "Bee"}));
  Json listening = listener.event("listening");
  ASSERT_TRUE(listening.is_object());
  // Listening and announcing are separate processes. The announcement carries the listener's port
  // and device id, so an invitation to the "Bee" in our list ends up at the listener.
  Child announcer(net_->b(), peer({"announce", "--host", "10.68.0.2", "--port", std::to_string(listening["port"].get<int>()),
                                   "--device-id", listening["deviceId"], "--name", "Bee"}));
  ASSERT_TRUE(announcer.event("announced").is_object());
  std::string bee;
  ASSERT_GE(wait_for([&] { return a->status(); },
                     [&](const Json& s) {
                       auto d = devices_by_name(s);
                       if (!d.contains("Bee")) return false;
                       bee = d["Bee"]["id"];
                       return true;
                     },
                     10s),
            0);
  Json selection = {{"includeExisting", false}, {"markedOnly", false}, {"favorites", false}, {"pins", false},
                    {"groups", false},          {"allGroups", true},   {"wholeGroups", false}, {"tagsEnabled", false},
                    {"notes", false},           {"allTags", true},     {"groupKeys", Json::array()},
                    {"tagNames", Json::array()}};
  // The scope sent with the invitation: the selection from above and one switch for each kind of
  // content.
  Json scope = {{"selection", selection}, {"images", true},     {"ocr", true},        {"favorites", true},
                {"annotations", true},    {"paste", false},     {"pasteText", true},  {"pasteImages", true},
                {"pasteFavorites", true}, {"files", false},     {"fileFavorites", true}};
  // Nothing hosted yet: the invitation starts a group under the trimmed name.
  EXPECT_EQ(a->call("get_lan_sync_status")["ok"]["state"], "stopped");
  Json invited = a->call("invite_lan_device", {{"deviceId", bee}, {"deviceName", "  Alpha host "}, {"scope", scope}});
  ASSERT_TRUE(invited.contains("ok")) << printable(invited);
  // The command answers while the invitation is still being sent, so the code has to be waited for
  // below.
  EXPECT_EQ(invited["ok"]["invitations"][0]["phase"], "sending");
  Json hosting = a->call("get_lan_sync_status")["ok"];
  EXPECT_EQ(hosting["state"], "hosting") << printable(hosting);
  EXPECT_EQ(hosting["deviceName"], "Alpha host");
  // The invitation named no interval, so this is the value a group started in this way gets by
  // itself.
  EXPECT_EQ(hosting["intervalSeconds"], 5);
  // Kept to show at the end that Bee joined this very group and that it was not started anew in
  // between.
  const Json host_peer = hosting["localPeerId"];

  Json ours;
  ASSERT_GE(wait_for([&] { return a->status(); },
                     [&](const Json& s) {
                       // The home is new and one invitation was sent, so the first entry is ours.
                       // `ours` then supplies the id, revision and code for the answers below.
                       ours = s["invitations"][0];
                       return ours["pairingCode"].is_string();
                     },
                     15s),
            0);
  // Events that come before the code is known are skipped, since the accept line needs both the
  // code and the revision.
  Json theirs = listener.event("invitation", 15s, [](const Json& j) { return j["pairingCode"].is_string(); });
  ASSERT_TRUE(theirs.is_object());
  EXPECT_EQ(theirs["pairingCode"], ours["pairingCode"]);
  listener.send("accept " + theirs["pairingCode"].get<std::string>() + " " + std::to_string(theirs["revision"].get<int>()));
  // Accepted over there, yet nothing is granted before this side confirms.
  std::this_thread::sleep_for(2s);
  Json waiting = a->status()["invitations"][0];
  EXPECT_TRUE(isActive(waiting["phase"]) && waiting["phase"] != "connected") << printable(waiting);
  EXPECT_FALSE(waiting["confirmed"].get<bool>());
  // As on the receiving side, a wrong code is refused and the invitation stays open: the next call
  // repeats it with the same revision and the right code. No localSending is given here, unlike in
  // an answer to an incoming invitation.
  EXPECT_TRUE(a->call("answer_lan_invitation", {{"id", ours["id"]}, {"accept", true}, {"revision", ours["revision"]},
                                               {"pairingCode", "000000"}})
                  .contains("err"));
  ASSERT_TRUE(a->call("answer_lan_invitation", {{"id", ours["id"]}, {"accept", true}, {"revision", ours["revision"]},
                                               {"pairingCode", ours["pairingCode"]}})
                  .contains("ok"));
  Json session = listener.event("session", 20s);
  EXPECT_EQ(session["outcome"], "joined") << printable(session);
  Json done;
  ASSERT_GE(wait_for([&] { return a->status(); },
                     [&](const Json& s) {
                       done = s;
                       return s["invitations"][0]["phase"] == "connected";
                     },
                     15s),
            0)
      << printable(done);
  EXPECT_EQ(done["rememberedDevices"][0]["name"], "Bee");
  // Bee's id must be in the identity file itself, so the device is remembered on disk and not only
  // in the status.
  EXPECT_NE(read_text(tmp_ / "a/.pix_hub/lan-device-identity.json").find(bee), std::string::npos);
  // "connected" came only after the hub bound the member to Bee's device; it is in the
  // hosted group's status under the peer id it joined with.
  Json joined;
  ASSERT_GE(wait_for([&] { return a->call("get_lan_sync_status")["ok"]; },
                     [&](const Json& s) {
                       joined = s;
                       // Two peers: this host and Bee.
                       return s["peers"].size() == 2;
                     },
                     15s),
            0)
      << printable(joined);
  EXPECT_EQ(joined["state"], "hosting");
  EXPECT_EQ(joined["localPeerId"], host_peer);
  bool listed = false;
  for (const auto& p : joined["peers"]) listed = listed || p["id"] == done["invitations"][0]["peerId"];
  EXPECT_TRUE(listed) << printable(joined);
  // Switching LAN sync off stops the group the invitation started.
  ASSERT_TRUE(a->call("set_lan_sync_enabled", {{"enabled", false}}).contains("ok"));
  EXPECT_EQ(a->call("get_lan_sync_status")["ok"]["state"], "stopped");
}


// Starting and stopping a group run inside discovery: none without it; while hosting the
// other instances list this device as busy, the group is the one recovery restores, open
// invitations are cancelled by a further start; a stop leaves the group and shows it free.
TEST_F(DiscoveryNetns, HostingShowsBusyIsRecordedForRecoveryAndAStopLeavesTheGroup) {
  // Started by hand, because the calls below must come before the device has been named and
  // discovery switched on.
  auto a = std::make_unique<Harness>(net_->a(), tmp_ / "a");
  const Json start_args = {{"deviceName", "Alpha"}, {"intervalSeconds", 5}};
  EXPECT_EQ(a->call("start_lan_sync", start_args)["err"], "SYNC_TRUST_LOAD_FAILED");
  EXPECT_EQ(a->call("join_lan_sync", {{"deviceName", "Alpha"}, {"invitation", "x"}})["err"], "SYNC_TRUST_LOAD_FAILED");
  ASSERT_TRUE(a->call("rename_lan_device", {{"deviceName", "Alpha"}}).contains("ok"));
  ASSERT_EQ(a->call("set_lan_sync_enabled", {{"enabled", true}})["ok"]["state"], "ready");
  auto b = start(net_->b(), tmp_ / "b", "Beta");
  // Waits until Beta's instance lists Alpha online with the given availability. It is measured
  // from the other side, so it covers the announcement and not only Alpha's own state.
  const auto alpha_is = [&](const char* availability) {
    return wait_for([&] { return b->status(); },
                    [&](const Json& s) {
                      auto d = devices_by_name(s);
                      return d.contains("Alpha") && d["Alpha"]["online"] == true && d["Alpha"]["availability"] == availability;
                    },
                    60s);
  };
  // Alpha must be seen as available first; otherwise "busy" below would not show a change caused
  // by hosting.
  ASSERT_GE(alpha_is("available"), 0);

  Json started = a->call("start_lan_sync", start_args);
  ASSERT_EQ(started["ok"]["state"], "hosting") << printable(started);
  const double busy = alpha_is("busy");
  EXPECT_GE(busy, 0);
  std::cout << "[ figure ] hosting shown busy on another instance after " << busy << " s\n";
  const std::string recovery_file = tmp_ / "a/.pix_hub/lan-group-recovery.json";
  auto record = group_recovery_parse(read_text(recovery_file));
  // A failure prints only the length of the file and not its text, since the room in it has a
  // secret.
  ASSERT_TRUE(record && record->room) << read_text(recovery_file).size();
  EXPECT_FALSE(record->left);
  EXPECT_EQ(record->room->local_peer, started["ok"]["localPeerId"]);

  // An invitation still open when another start comes is cancelled, though that start is refused.
  Child listener(net_->c(), peer({"pair-listen", "--interactive", "--host", "10.68.0.3", "--name", "Cee"}));
  Json listening = listener.event("listening");
  ASSERT_TRUE(listening.is_object());
  Child announcer(net_->c(), peer({"announce", "--host", "10.68.0.3", "--port", std::to_string(listening["port"].get<int>()),
                                   "--device-id", listening["deviceId"], "--name", "Cee"}));
  ASSERT_TRUE(announcer.event("announced").is_object());
  ASSERT_GE(wait_for([&] { return a->status(); }, [](const Json& s) { return devices_by_name(s).contains("Cee"); }, 60s), 0);
  const std::string cee = devices_by_name(a->status())["Cee"]["id"];
  // Reuses the scope the hosted group reported, so the invitation fits the group that is already
  // running.
  Json invited = a->call("invite_lan_device", {{"deviceId", cee}, {"deviceName", "Alpha"}, {"scope", started["ok"]["scope"]}});
  ASSERT_TRUE(invited.contains("ok")) << printable(invited);
  // The invitation has to be open at this point, or its cancellation below would prove nothing.
  ASSERT_TRUE(isActive(invited["ok"]["invitations"][0]["phase"])) << printable(invited);
  EXPECT_EQ(a->call("start_lan_sync", start_args)["err"], "SYNC_ALREADY_RUNNING");
  // Checked without a wait: the cancellation is already done when the refused start answers.
  EXPECT_EQ(a->status()["invitations"][0]["phase"], "cancelled");
  EXPECT_EQ(a->call("get_lan_sync_status")["ok"]["state"], "hosting");

  Json stopped = a->call("stop_lan_sync");
  EXPECT_EQ(stopped["ok"]["state"], "stopped") << printable(stopped);
  EXPECT_GE(alpha_is("available"), 0);
  record = group_recovery_parse(read_text(recovery_file));
  ASSERT_TRUE(record);
  // The stop records the group as left, where the same field was false while hosting.
  EXPECT_TRUE(record->left);
}

// A member leaves its group through the member form of the stop: only the session the
// window saw (this device's peer id in it, connected, the same file session) stops; the
// host cannot stop itself that way, and a stale form changes nothing.
TEST_F(DiscoveryNetns, TheMemberFormOfAStopEndsOnlyTheMembersOwnSession) {
  auto a = start(net_->a(), tmp_ / "a", "Alpha");
  auto b = start(net_->b(), tmp_ / "b", "Beta");
  Json hosted = a->call("start_lan_sync", {{"deviceName", "Alpha"}, {"intervalSeconds", 3}});
  ASSERT_EQ(hosted["ok"]["state"], "hosting") << printable(hosted);
  // Joining gets 40 s instead of the usual 20 s. The invitation comes straight from the host's
  // answer, so no discovery or pairing is involved in this join.
  Json joined = b->call("join_lan_sync", {{"invitation", hosted["ok"]["invitation"]}, {"deviceName", "Beta"}}, 40s);
  ASSERT_EQ(joined["ok"]["state"], "connected") << printable(joined);
  const std::string member = joined["ok"]["localPeerId"];
  const std::string host = hosted["ok"]["localPeerId"];
  // Builds the member form of the stop: the peer id and file session the caller believes to be
  // current.
  const auto form = [](const std::string& peer, std::uint64_t file_session) {
    return Json{{"member", {{"localPeerId", peer}, {"fileSession", file_session}, {"confirmed", false}}}};
  };
  // `on` only points to an instance; `a` and `b` own them and outlive the table.
  struct Case {
    const char* what;
    Harness* on;
    Json args;
  };
  // The first two cases differ in one value from the form that works further down, form(member,
  // 0). The third has the host's correct peer id, so it is refused for the role and not for the
  // id.
  const Case refused[] = {
      {"another peer id", b.get(), form("someone-else", 0)},
      {"another file session", b.get(), form(member, 7)},
      {"the host's own session", a.get(), form(host, 0)},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(c.on->call("stop_lan_sync", c.args)["err"], "SYNC_SESSION_EXPIRED") << c.what;
  }
  // The refused forms must have left both sides running, host and member alike.
  EXPECT_EQ(a->call("get_lan_sync_status")["ok"]["state"], "hosting");
  EXPECT_EQ(b->call("get_lan_sync_status")["ok"]["state"], "connected");

  Json left = b->call("stop_lan_sync", form(member, 0));
  EXPECT_EQ(left["ok"]["state"], "stopped") << printable(left);
  // The host learns of the departure over the network, so its list of peers is polled until only
  // its own entry is left.
  EXPECT_GE(wait_for([&] { return a->call("get_lan_sync_status")["ok"]; },
                     [](const Json& s) { return s["peers"].size() == 1; }, 60s),
            0)
      << "the host's group is down to itself";
  // Looks at the member's own file: leaving through the form marks the group as left, as a plain
  // stop does on a host.
  auto record = group_recovery_parse(read_text(tmp_ / "b/.pix_hub/lan-group-recovery.json"));
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->left);
  // Nothing runs any more: the same form now finds no session.
  EXPECT_EQ(b->call("stop_lan_sync", form(member, 0))["err"], "SYNC_NOT_RUNNING");
}

}  // namespace
}  // namespace tessmark::lan_sync
