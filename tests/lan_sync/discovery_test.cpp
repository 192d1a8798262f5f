// Discovery without a network: reading other devices' records, this device's text
// properties, the device table's ageing, the LAN setting file and the status shape.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <fstream>

#include "lan_sync/discovery/discovery_state.h"
#include "lan_sync/discovery/service_record.h"
#include "lan_sync/pairing/pairing.h"
#include "testing/temp_dir.h"

namespace tessmark::lan_sync {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Ids are 32 characters long. kOwn plays the reading device and kOther the announcing one; the
// read-back in the ServiceTxt test swaps the two roles, because a record carrying the reader's own
// id is ignored.
const std::string kOwn = std::string(32, 'a');
const std::string kOther = std::string(32, 'b');

// The baseline record, which reads as "available" when kOwn is the reader. Tests change one
// property of it at a time, so a different outcome can be traced to that property.
std::vector<std::string> good_txt() {
  return {"recovery_protocol=1", "recovery_port=4100", "id=" + kOther, "protocol=1", "content_protocol=15",
          "name=Desk", "platform=macos", "state=stopped", "room=", "peer=", "pairing_protocol=2"};
}

// The defaults, one private address and a non-zero port, satisfy the reader on their own, so a
// test that passes just the properties is judged on the properties.
ResolvedRecord record_with(std::vector<std::string> txt, std::vector<std::string> ipv4 = {"10.0.0.5"},
                           std::uint16_t port = 4000) {
  return {"x._tessmark-sync._tcp.local.", port, std::move(ipv4), std::move(txt)};
}

// Replaces the value of an existing property and keeps its position. The key is the text before
// the first '=', compared exactly; a key that isn't in the list leaves it unchanged, so this can't
// be used to add a property.
std::vector<std::string> with(std::vector<std::string> txt, const std::string& item) {
  const std::string key = item.substr(0, item.find('='));
  for (auto& t : txt)
    if (t.substr(0, t.find('=')) == key) t = item;
  return txt;
}

TEST(ServiceRecordReading, IgnoredRecordsAndDerivedValues) {
  struct Case {
    const char* what;
    ResolvedRecord record;
    std::optional<std::string> availability;  // nullopt: ignored
  };
  // Matching on key + "=" takes out whole keys: "name" removes "name=Desk", while a property whose
  // key merely began with "name" would stay.
  auto without = [](std::string key) {
    auto t = good_txt();
    std::erase_if(t, [&](const std::string& s) { return s.starts_with(key + "="); });
    return t;
  };
  // Two kinds of refusal are kept apart. Without a usable id, name, address or port the device is
  // ignored, but a wrong or missing protocol number still lists it, as "incompatible". Numbers are
  // compared by value, so "015" and "+15" both count as 15, while "15 " with its trailing space
  // does not. Ids and states are compared with regard to case. In the public-address case the
  // public, loopback and multicast entries are all dropped, which leaves nothing to connect to.
  const Case cases[] = {
      {"a good record", record_with(good_txt()), "available"},
      {"no id", record_with(without("id")), std::nullopt},
      {"a short id", record_with(with(good_txt(), "id=abc")), std::nullopt},
      {"this device's own id", record_with(with(good_txt(), "id=" + kOwn)), std::nullopt},
      {"an upper-case copy of the own id is another device", record_with(with(good_txt(), "id=" + std::string(32, 'A'))), "available"},
      {"no name", record_with(without("name")), std::nullopt},
      {"a blank name", record_with(with(good_txt(), "name=   ")), std::nullopt},
      {"content protocol 015", record_with(with(good_txt(), "content_protocol=015")), "available"},
      {"content protocol +15", record_with(with(good_txt(), "content_protocol=+15")), "available"},
      {"content protocol with a space", record_with(with(good_txt(), "content_protocol=15 ")), "incompatible"},
      {"no content protocol", record_with(without("content_protocol")), "incompatible"},
      {"pairing protocol 3", record_with(with(good_txt(), "pairing_protocol=3")), "incompatible"},
      {"hosting", record_with(with(good_txt(), "state=hosting")), "busy"},
      {"connected", record_with(with(good_txt(), "state=connected")), "busy"},
      {"Hosting is not hosting", record_with(with(good_txt(), "state=Hosting")), "available"},
      {"no state", record_with(without("state")), "available"},
      {"only public addresses", record_with(good_txt(), {"8.8.8.8", "127.0.0.1", "224.0.0.251"}), std::nullopt},
      {"service port 0", record_with(good_txt(), {"10.0.0.5"}, 0), std::nullopt},
      {"a 65-byte room", record_with(with(good_txt(), "room=" + std::string(65, 'c'))), std::nullopt},
      {"a 33-byte peer", record_with(with(good_txt(), "peer=" + std::string(33, 'c'))), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = read_service_record(c.record, kOwn);
    // Has to be an ASSERT: it ends the test on a mismatch, so the next line never dereferences an
    // empty availability.
    ASSERT_EQ(read.has_value(), c.availability.has_value());
    if (read) EXPECT_EQ(read->availability, *c.availability);
  }
}

TEST(ServiceRecordReading, AddressesPlatformRecoveryPortAndKeys) {
  auto six = read_service_record(
      record_with(good_txt(), {"192.168.1.9", "10.0.0.9", "10.0.0.2", "172.16.0.1", "169.254.1.1", "10.0.0.2", "8.8.8.8"}),
      kOwn);
  ASSERT_TRUE(six);
  std::vector<std::string> kept;
  // The stored addresses are viewed as sockaddr_in, which holds here because the records carry
  // IPv4 text only. Turning them back into text makes the order easy to compare.
  for (const auto& a : six->addresses) {
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, text, sizeof text);
    kept.push_back(text);
  }
  EXPECT_EQ(kept, (std::vector<std::string>{"10.0.0.2", "10.0.0.9", "169.254.1.1", "172.16.0.1"}));
  EXPECT_EQ(six->platform, "macos");
  EXPECT_EQ(six->recovery_port, 4100);
  EXPECT_EQ(read_service_record(record_with(with(good_txt(), "platform=Windows")), kOwn)->platform, "other");
  EXPECT_EQ(read_service_record(record_with(with(good_txt(), "platform=linux")), kOwn)->platform, "linux");
  // 70000 is above the 16-bit maximum of 65535 and yields 0 instead of wrapping to 4464. As with
  // an unknown recovery protocol on the next line, the record itself is still accepted and just
  // loses its recovery port.
  EXPECT_EQ(read_service_record(record_with(with(good_txt(), "recovery_port=70000")), kOwn)->recovery_port, 0);
  EXPECT_EQ(read_service_record(record_with(with(good_txt(), "recovery_protocol=2")), kOwn)->recovery_port, 0);
  // Keys are compared without regard to case; the first match wins.
  auto txt = good_txt();
  // Goes in front of "name=Desk", so both rules are needed to get "First": a case-sensitive match
  // or a last-match rule would each give "Desk".
  txt.insert(txt.begin(), "NAME=First");
  EXPECT_EQ(read_service_record(record_with(txt), kOwn)->name, "First");
}

TEST(ServiceTxt, ElevenPropertiesInOrderAndTheNameCutOnACharacter) {
  // The name is one byte over the 220-byte limit, and the room has 64 bytes, one fewer than the
  // length the reader refuses.
  OwnRecordFacts facts{kOwn, std::string(221, 'n'), "hosting", std::string(64, 'r'), "p1", 5100};
  auto txt = service_txt(facts);
  ASSERT_EQ(txt.size(), 11u);
  EXPECT_EQ(txt[0], "recovery_protocol=1");
  EXPECT_EQ(txt[1], "recovery_port=5100");
  // The limit applies to the value alone; the "name=" prefix is not counted in the 220 bytes.
  EXPECT_EQ(txt[5], "name=" + std::string(220, 'n'));
  EXPECT_EQ(txt[6], "platform=linux");
  EXPECT_EQ(txt[9], "peer=p1");
  EXPECT_EQ(txt[10], "pairing_protocol=2");
  std::string wide;
  // 74 characters of three bytes make 222 bytes. A cut at 220 would keep just the first byte of
  // the 74th character, so the result steps back to 73 whole characters, 219 bytes.
  for (int i = 0; i < 74; ++i) wide += "\xe5\x90\x8d";  // 名, three bytes
  EXPECT_EQ(cut_utf8(wide, 220).size(), 219u);
  // What we announce reads back under the other side's rules.
  facts.device_name = "Desk";
  // kOther must be the reader here, since kOwn would ignore its own record. The address and port
  // come from record_with, not from the text properties; "hosting" is what makes the result
  // "busy".
  auto back = read_service_record(record_with(service_txt(facts)), kOther);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, kOwn);
  EXPECT_EQ(back->availability, "busy");
}

// Builds a table entry through the real reader. The result is dereferenced unchecked, so the id
// must be one the reader accepts, which rules out kOwn. The instance name is set afterwards
// because record_with gives every record the same one, and removal and verification go by instance
// name.
DiscoveredPeer peer_named(const std::string& id, const std::string& instance) {
  auto p = read_service_record(record_with(with(good_txt(), "id=" + id)), kOwn);
  p->instance_name = instance;
  return *p;
}

TEST(DeviceTable, CapOnlineOfflineAndDeletion) {
  std::map<std::string, DiscoveredPeer> peers;
  std::optional<DiscoveryClock::time_point> soon;
  // Time is passed in as an argument, so the test steps through minutes of ageing without sleeping
  // or reading a clock.
  const auto t0 = DiscoveryClock::time_point{} + 1000s;
  for (int i = 0; i < 64; ++i) {
    char id[33];
    // Zero-padded hex gives 32 characters plus the terminator, and distinct ids that sort in
    // counting order.
    std::snprintf(id, sizeof id, "%032x", i + 1);
    device_table_resolved(peers, peer_named(id, std::string("i") + id), t0, soon);
  }
  EXPECT_EQ(soon, t0 + 2s);  // one early announcement for all of them
  // A 65th device doesn't grow a full table of 64.
  auto extra = peer_named(std::string(32, 'f'), "extra");
  device_table_resolved(peers, extra, t0, soon);
  EXPECT_EQ(peers.size(), 64u);
  // An id that is already present is still updated when the table is full; the cap applies to new
  // ids.
  auto renamed = peers.begin()->second;
  renamed.name = "Renamed";
  device_table_resolved(peers, renamed, t0 + 1s, soon);
  EXPECT_EQ(peers.begin()->second.name, "Renamed");

  peers.clear();
  soon.reset();
  device_table_resolved(peers, peer_named(kOther, "shared"), t0, soon);
  // Both devices use the instance name "shared", so the single removal below has to take both
  // offline.
  device_table_resolved(peers, peer_named(std::string(32, 'c'), "shared"), t0, soon);
  // A removal long after the last resolve dates the going offline at last seen + 90 s.
  device_table_removed(peers, "shared", t0 + 200s);
  for (const auto& [id, p] : peers) {
    EXPECT_FALSE(p.online);
    // Last seen at t0 and removed at t0 + 200 s: the earlier moment, t0 + 90 s, is recorded.
    // Dating it at the removal would keep the devices listed longer.
    EXPECT_EQ(p.offline_since, t0 + 90s);
  }
  // By now they have been offline for 110 s, past the 60 s limit, so this sweep deletes them. It
  // returns the instances to verify, and offline devices are not among them.
  EXPECT_TRUE(device_table_sweep(peers, t0 + 200s).empty());
  EXPECT_TRUE(peers.empty());

  // Silent: offline at 90 s unseen, deleted 60 s after; asked to verify while online.
  soon.reset();
  device_table_resolved(peers, peer_named(kOther, "one"), t0, soon);
  // One second before the limit the device is still online, so its instance name is returned for
  // verification.
  EXPECT_EQ(device_table_sweep(peers, t0 + 89s), std::vector<std::string>{"one"});
  // The limit is inclusive: at exactly 90 s unseen the device is offline and no longer asked
  // about.
  EXPECT_TRUE(device_table_sweep(peers, t0 + 90s).empty());
  EXPECT_FALSE(peers.at(kOther).online);
  // 149 - 90 = 59 s offline, one second short of deletion, so the entry must survive.
  device_table_sweep(peers, t0 + 149s);
  EXPECT_EQ(peers.size(), 1u);
  // Seen again while offline: online at once and newly online.
  soon.reset();  // the worker clears it once it has announced
  device_table_resolved(peers, peer_named(kOther, "one"), t0 + 149s, soon);
  EXPECT_TRUE(peers.at(kOther).online);
  EXPECT_FALSE(peers.at(kOther).offline_since);
  // The early announcement is due two seconds after the device came back: 149 + 2 = 151.
  EXPECT_EQ(soon, t0 + 151s);
}

// Devices that left this device's session are verified at once; an offline one, one in no
// session and one still in it are not.
TEST(DeviceTable, DevicesThatLeftTheSessionAreAskedAgain) {
  std::map<std::string, DiscoveredPeer> peers;
  // Writes entries straight into the map so that the peer id and online flag can be chosen freely.
  // The instance name is the id's letter, which is what the expected lists contain.
  const auto add = [&](char id, const std::string& peer, bool online) {
    DiscoveredPeer p = peer_named(std::string(32, id), std::string(1, id));
    p.peer_id = peer;
    p.online = online;
    peers[p.id] = p;
  };
  add('b', "host", true);
  add('c', "member", true);
  add('d', "gone", false);
  add('e', "", true);
  struct Case {
    std::vector<std::string> before, now, verified;
  };
  // A device is reported when its peer id is in the first list, absent from the second, and it is
  // online. In the first two rows "gone" has left as well, but 'd' is offline and stays out. "own"
  // matches no entry in the table. Results follow the map's id order, hence "b" before "c".
  for (const Case& c : std::vector<Case>{
           {{"host", "member", "gone", "own"}, {"member", "own"}, {"b"}},         // the host left
           {{"host", "member", "gone", "own"}, {}, {"b", "c"}},                  // the session ended
           {{"host", "member", "own"}, {"host", "member", "own"}, {}},          // nothing changed
           {{}, {"host", "member", "own"}, {}},                                 // a session began
       })
    EXPECT_EQ(device_table_left_session(peers, c.before, c.now), c.verified)
        << ::testing::PrintToString(c.before) << " -> " << ::testing::PrintToString(c.now);
}

TEST(NetworkSettingsFile, ReadingRulesAndTheDerivation) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<Setting> setting;  // nullopt: "SYNC_NETWORK_LOAD_FAILED"
  };
  // The written form is 28 bytes, so 997 spaces make 1025 and 996 make 1024, the largest size
  // accepted. Whitespace and member order are free, but unknown or repeated members, another
  // version and a number in place of a boolean are refused.
  const Case cases[] = {
      {"the written form", R"({"version":1,"enabled":true})", Setting::kOn},
      {"reverse order and line breaks", "\n{ \"enabled\" : false ,\r\n\t\"version\":1 }\n", Setting::kOff},
      {"the array form", "[1,true]", Setting::kOn},
      {"empty", "", std::nullopt},
      {"a byte-order mark", "\xEF\xBB\xBF{\"version\":1,\"enabled\":true}", std::nullopt},
      {"a third member", R"({"version":1,"enabled":true,"x":1})", std::nullopt},
      {"a repeated member", R"({"version":1,"enabled":true,"enabled":false})", std::nullopt},
      {"version 2", R"({"version":2,"enabled":true})", std::nullopt},
      {"enabled as 1", R"({"version":1,"enabled":1})", std::nullopt},
      {"1025 bytes", R"({"version":1,"enabled":true})" + std::string(997, ' '), std::nullopt},
      {"1024 bytes", R"({"version":1,"enabled":true})" + std::string(996, ' '), Setting::kOn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory per case, so no case can read the file of the one before.
    TempDir dir;
    // Binary mode keeps line breaks and byte counts exactly as given. The temporary stream closes
    // at the end of the statement, so the content is on disk before the load.
    std::ofstream(dir / "lan-network-settings.json", std::ios::binary) << c.text;
    NetworkSettingsState state;
    auto loaded = lan_network_settings_load(state, dir.path());
    ASSERT_EQ(loaded.has_value(), c.setting.has_value());
    if (loaded) EXPECT_EQ(state.enabled, *c.setting);
    else EXPECT_EQ(loaded.error().text(), "SYNC_NETWORK_LOAD_FAILED");
    // A failed load must also leave the state marked as not loaded.
    EXPECT_EQ(state.loaded, loaded.has_value());
  }

  // A missing file is not an error, unlike an empty one: the load succeeds with the setting unset,
  // and no file is created for it.
  TempDir fresh;
  NetworkSettingsState unset;
  ASSERT_TRUE(lan_network_settings_load(unset, fresh.path()));
  EXPECT_TRUE(unset.loaded);
  EXPECT_EQ(unset.enabled, Setting::kUnset);
  EXPECT_FALSE(std::filesystem::exists(fresh / "lan-network-settings.json"));

  // A device that trusts a peer had LAN sync on: the setting is written true (28 bytes).
  TempDir paired;
  // The identity file lists one trusted peer and there is no settings file, which is the situation
  // the value is derived from.
  std::ofstream(paired / "lan-device-identity.json")
      << trust_store_serialize({1, kOwn, {{kOther, "Desk"}}});
  NetworkSettingsState derived;
  ASSERT_TRUE(lan_network_settings_load(derived, paired.path()));
  EXPECT_EQ(derived.enabled, Setting::kOn);
  // The derived value is also saved, not just held in memory; 28 bytes is the length of the
  // written form with true.
  EXPECT_EQ(std::filesystem::file_size(paired / "lan-network-settings.json"), 28u);
}

TEST(DiscoveryStatus, TheShapeWhileNothingRuns) {
  DiscoveryCore core;
  Json status = lan_discovery_status(core);
  std::vector<std::string> keys;
  for (const auto& [k, v] : status.items()) keys.push_back(k);
  // Compares names and order together, so adding, removing or moving a member of the status means
  // changing this list too. The order isn't alphabetical, so the Json type has to keep insertion
  // order.
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "activationConfigured", "hasPreviousGroup", "previousGroupId",
                                            "autoRecoveryActive", "autoRepair", "repairPaused", "repairState",
                                            "repairError", "state", "deviceId", "devices", "invitations", "error",
                                            "autoConnect", "autoConnectAvailable", "autoConnectError",
                                            "rememberedDevices", "unpairedBy"}));
  EXPECT_EQ(status["state"], "disabled");
  EXPECT_TRUE(status["deviceId"].is_null());
  core.settings.enabled = Setting::kOn;
  // Switched on but with nothing running yet, the state is "starting" rather than "disabled".
  EXPECT_EQ(lan_discovery_status(core)["state"], "starting");
  // An error takes precedence over "starting", although the setting is still on.
  core.last_error = "SYNC_TRUST_LOAD_FAILED";
  // The device id and the remembered devices are taken from this cached identity, so they can be
  // reported while nothing runs.
  core.identity_cache = IdentitySnapshot{kOwn, {{kOther, "Desk"}}, std::nullopt};
  status = lan_discovery_status(core);
  EXPECT_EQ(status["state"], "error");
  EXPECT_EQ(status["error"], "SYNC_TRUST_LOAD_FAILED");
  EXPECT_EQ(status["deviceId"], kOwn);
  EXPECT_EQ(status["rememberedDevices"][0]["name"], "Desk");
}

}  // namespace
}  // namespace tessmark::lan_sync

namespace tessmark::lan_sync {
namespace {

// A failed invite connect is written to the connection-error log, and the entry fails with
// the refused code.
TEST(InviteConnect, AFailedConnectIsLoggedAndTheEntryFails) {
  TempDir dir;
  auto trust = TrustStore::load(dir.path());
  ASSERT_TRUE(trust);
  LanInvitationTable table;
  const std::string id = std::string(32, '9');
  // The entry starts in the "sending" phase. The job below carries the same id, which is how the
  // session finds the entry to fail.
  ASSERT_TRUE(invitation_table_insert(table, id, kOther, "Desk", "outgoing", "sending"));
  // A loopback port nobody listens on: the system gives it, and the test holds it (without
  // listening) until the attempt is over, so nothing else can take it meanwhile.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialised, so the port is 0 and bind picks a free one. getsockname then writes the
  // chosen port back into this struct, which is why it is copied into the job only afterwards.
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&at), &len);
  InviteJob job;
  job.invited_device_id = kOther;
  sockaddr_storage address{};
  // The job takes the larger generic address type; the IPv4 address fills its start and the rest
  // stays zero.
  std::memcpy(&address, &at, sizeof at);
  job.addresses = {address};
  job.invitation_id = id;
  job.inviting_device_id = (*trust)->local_identity();
  job.stop = std::make_shared<std::atomic<bool>>(false);
  // The table and the trust store are passed as plain pointers, so both locals must outlive the
  // session call.
  job.invitations = &table;
  job.trust = trust->get();
  job.errors = std::make_shared<ConnectionErrorLog>();
  // The results are read right after this returns, with no waiting, so the log entry and the table
  // change must both be complete by then.
  pairing_invite_session(job);
  ::close(probe);
  auto entries = job.errors->entries();
  // One address was tried, so one entry is expected; the ASSERT also guards the indexing below.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].label, "invite_connect");
  EXPECT_EQ(entries[0].kind, "refused");
  // The port differs from run to run, so only the address part of the text is matched.
  EXPECT_NE(entries[0].peer.find("127.0.0.1"), std::string::npos);
  auto snapshot = lan_invitations_snapshot(table);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ((*snapshot)[0].phase, "failed");
  // The "refused" kind in the log and this code describe the same failure: one is kept for
  // diagnosis, the other is carried by the invitation itself.
  EXPECT_EQ((*snapshot)[0].error, "SYNC_INVITE_CONNECT_REFUSED");
}

}  // namespace
}  // namespace tessmark::lan_sync
