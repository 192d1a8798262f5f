// Device identity, the trusted-device store with its generations, the group recovery
// record and the state-file limits.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <set>
#include <thread>
#include <csignal>
#include <sys/wait.h>

#include "lan_sync/lan_sync.h"
#include "lan_sync/pairing/pairing.h"
#include "lan_sync/pairing/recovery_file.h"
#include "testing/temp_dir.h"

namespace tessmark::lan_sync {
namespace {

using testing::TempDir;

// A file that can't be opened gives an empty string instead of an error, so a comparison of two
// reads says something only when the expected text is known not to be empty.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The mask drops the file type but keeps the set-id and sticky bits, so an expected 0600 or 0700
// also means that none of those are set. The struct starts zeroed, so a path that can't be
// examined gives 0 and matches neither mode.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

const std::string kOwn = "0123456789abcdef0123456789abcdef";
// The number is raised by one and padded to 32 lower-case hex digits, so peer_id(0) ends in 01 and
// peer_id(100) ends in 65. The buffer holds those 32 digits and the final zero byte.
std::string peer_id(int i) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", i + 1);
  return buf;
}

TEST(DeviceIds, NamesAndIds) {
  auto id = random_hex_id();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 32u);
  // Decoding and encoding again must give the same text, which holds only if the random id already
  // uses the lower-case form that hex_encode writes. Parsing itself also takes upper case, as the
  // next check shows.
  EXPECT_EQ(*id, hex_encode(*parse_peer_id(*id)));
  EXPECT_TRUE(parse_peer_id("0123456789ABCDEF0123456789abcdef"));
  // One digit short, one digit too many, the right length with a character outside hex, and empty.
  for (std::string bad : {std::string(31, 'a'), std::string(33, 'a'), std::string(31, 'a') + "g", std::string()})
    EXPECT_EQ(parse_peer_id(bad).error().text(), "SYNC_INVALID_PEER") << bad;

  struct Case { std::string name; bool ok; };
  // The limit is 64 characters, counted before any trimming. Letters outside ASCII are allowed,
  // while control characters are refused in both their ASCII and their two-byte UTF-8 form, as are
  // bytes that aren't UTF-8 at all.
  const Case names[] = {
      {"Desk", true},
      {"  " + std::string(63, 'a'), false},  // 65 characters untrimmed
      {"   ", false},
      {"", false},
      {"Büro-Rechner", true},
      {std::string(64, 'x'), true},
      {std::string(65, 'x'), false},
      {"a\tb", false},
      {"a\x7f", false},
      {"a\xc2\x85", false},  // U+0085
      {"\xff", false},
  };
  for (const auto& c : names) EXPECT_EQ(validate_device_name(c.name).has_value(), c.ok) << c.name;
}

TEST(TrustStore, FirstLoadWritesAPrivateFileAndLoadsItAgain) {
  TempDir tmp;
  // The folder doesn't exist yet, so the load has to create it as well as the file.
  const std::string dir = tmp / "data";
  ::umask(0);
  // With a umask of 0 nothing is masked off, so the 0600 and 0700 checked below must come from the
  // store itself. The umask belongs to the whole process, which is why it is set back before the
  // first ASSERT can leave the test.
  auto store = TrustStore::load(dir);
  ::umask(022);
  ASSERT_TRUE(store) << store.error().text();
  const std::string text = read_text(dir + "/lan-device-identity.json");
  // Compares the exact bytes: this key order and no white space between tokens.
  EXPECT_EQ(text, R"({"version":1,"id":")" + (*store)->local_id_text() + R"(","peers":[]})");
  EXPECT_EQ(mode_of(dir + "/lan-device-identity.json"), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);
  // The second load must take the id from the file. If it made a fresh one, the two ids would
  // differ.
  auto again = TrustStore::load(dir);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->local_id_text(), (*store)->local_id_text());
  EXPECT_TRUE(std::filesystem::is_empty(dir) == false);
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp"));
}

TEST(TrustStore, LoadRefusesWhatTheInvariantsForbid) {
  // Builds n peers with different ids, joined by commas, without the surrounding brackets. Calling
  // peers(1) twice therefore gives a list that holds the same id two times.
  auto peers = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + std::string(R"({"id":")") + peer_id(i) + R"(","name":"P"})";
    return out;
  };
  struct Case { std::string text; bool ok; };
  // Key order and white space around the object are free, but the set of keys is exact: a missing,
  // repeated or additional key is refused, and so is text after the object. The 64 peers are the
  // upper limit. In the raw strings \t stays a JSON escape, so that document parses and it is the
  // decoded tab in the name that gets it refused.
  const Case cases[] = {
      {R"({"version":1,"id":")" + kOwn + R"(","peers":[]})", true},
      {R"( {"peers":[],"id":")" + kOwn + R"(","version":1} )", true},
      {R"({"version":2,"id":")" + kOwn + R"(","peers":[]})", false},
      {R"({"version":1,"id":")" + kOwn.substr(1) + R"(","peers":[]})", false},
      {R"({"version":1,"id":")" + kOwn + R"(","peers":[)" + peers(64) + "]}", true},
      {R"({"version":1,"id":")" + kOwn + R"(","peers":[)" + peers(65) + "]}", false},
      {R"({"version":1,"id":")" + kOwn + R"(","peers":[{"id":")" + kOwn + R"(","name":"Me"}]})", false},
      {R"({"version":1,"id":")" + kOwn + R"(","peers":[)" + peers(1) + "," + peers(1) + "]}", false},
      {R"({"version":1,"id":")" + kOwn + R"(","peers":[{"id":")" + peer_id(1) + R"(","name":")" +
           std::string(65, 'n') + R"("}]})",
       false},
      {R"({"version":1,"id":")" + kOwn + R"(","peers":[{"id":")" + peer_id(1) + R"(","name":"a\tb"}]})", false},
      {R"({"version":1,"id":")" + kOwn + R"(","peers":[],"extra":1})", false},
      {R"({"version":1,"id":")" + kOwn + R"(","version":1,"peers":[]})", false},
      {R"({"version":1,"id":")" + kOwn + R"("})", false},
      {R"([1,")" + kOwn + R"(",[]])", false},
      {R"({"version":1,"id":")" + kOwn + R"(","peers":[]} x)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    // An existing file that can't be accepted is an error even when it is empty. Only a missing
    // file leads to a new identity, as in the first-load test.
    write_text(tmp / "lan-device-identity.json", c.text);
    auto store = TrustStore::load(tmp.path());
    EXPECT_EQ(store.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(store.error().text(), "SYNC_TRUST_LOAD_FAILED") << c.text;
    }
  }
}

TEST(StateFiles, SizeLimitsOfBothFiles) {
  struct Case { std::string file; std::size_t size; bool ok; };
  // Each file is tried at its limit and one byte above it: 128 KiB for the identity and 512 KiB
  // for the recovery record.
  const Case cases[] = {
      {"lan-device-identity.json", 131'072, true},
      {"lan-device-identity.json", 131'073, false},
      {"lan-group-recovery.json", 524'288, true},
      {"lan-group-recovery.json", 524'289, false},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    // The recovery text sets startup to false, the opposite of the default, so that one field
    // shows later whether the file replaced the record. Both texts must be shorter than the wanted
    // size, or the unsigned subtraction for the padding would wrap around.
    std::string text = c.file == "lan-device-identity.json"
                           ? R"({"version":1,"id":")" + kOwn + R"(","peers":[]})"
                           : R"({"version":1,"deviceId":")" + kOwn +
                                 R"(","enabled":true,"startup":false,"left":false,"blocked":[],"room":null})";
    text += std::string(c.size - text.size(), ' ');  // white space may follow the value
    write_text(tmp / c.file, text);
    if (c.file == "lan-device-identity.json") {
      auto store = TrustStore::load(tmp.path());
      EXPECT_EQ(store.has_value(), c.ok) << c.size;
    } else {
      GroupRecoveryState state;
      auto loaded = group_recovery_read_file(state, tmp.path(), kOwn);
      EXPECT_EQ(loaded.has_value(), c.ok) << c.size;
      if (!c.ok) {
        EXPECT_EQ(loaded.error().text(), "SYNC_RECOVERY_LOAD_FAILED");
      }
      EXPECT_EQ(state.record.startup, !c.ok);  // a failed load keeps the default record
    }
  }
}

TEST(TrustStore, ForgetAndResetGenerationsStopOlderPairings) {
  TempDir tmp;
  auto store = std::move(*TrustStore::load(tmp.path()));
  const std::string file = tmp / "lan-device-identity.json";
  const std::string a = peer_id(1), b = peer_id(2);

  const std::uint64_t before_forget = store->generation();
  // Remembering a peer leaves the generation alone. Two peers are stored here, yet the number has
  // gone up by exactly one after the forget that follows.
  ASSERT_TRUE(store->remember_peer(a, "A", before_forget));
  ASSERT_TRUE(store->remember_peer(b, "B", before_forget));
  ASSERT_TRUE(store->forget(a));
  EXPECT_EQ(store->generation(), before_forget + 1);
  ASSERT_TRUE(store->forget(a));  // not stored: nothing changes
  EXPECT_EQ(store->generation(), before_forget + 1);
  const std::string after_forget_file = read_text(file);

  struct Case { std::string peer; std::uint64_t started; bool valid; };
  // With G as the generation before the forget, the store is now at G+1. A pairing with a that
  // began at G is out of date, one that began at G+1 is valid, and b keeps its pairing from G
  // because a forget counts only for the device it names.
  const Case cases[] = {
      {a, before_forget, false},     // began before the forget of that device
      {b, before_forget, true},      // another device is not touched by it
      {a, before_forget + 1, true},  // began after the forget
  };
  for (const auto& c : cases) EXPECT_EQ(store->pairing_valid(c.peer, c.started), c.valid);
  // The caller passes the generation at which its pairing began, and the store checks it again
  // when saving. A late pairing therefore can't bring back a forgotten device, and the file stays
  // as the forget left it.
  EXPECT_EQ(store->remember_peer(a, "A", before_forget).error().text(), "SYNC_PAIR_EXPIRED");
  EXPECT_EQ(read_text(file), after_forget_file);
  ASSERT_TRUE(store->remember_peer(a, "A again", before_forget + 1));

  const std::string old_id = store->local_id_text();
  const std::uint64_t before_reset = store->generation();
  // A reset replaces the id, empties the peer list and ends earlier pairings even for b, which was
  // never forgotten.
  ASSERT_TRUE(store->reset());
  EXPECT_NE(store->local_id_text(), old_id);
  EXPECT_TRUE(store->document().peers.empty());
  EXPECT_FALSE(store->pairing_valid(b, before_reset));
  EXPECT_EQ(store->remember_peer(b, "B", before_reset).error().text(), "SYNC_PAIR_EXPIRED");
  EXPECT_TRUE(store->pairing_valid(a, store->generation()));  // the forgotten map went with the reset
  // The device's own id can be neither forgotten nor remembered as a peer, which matches the load
  // refusing a file that lists it.
  EXPECT_EQ(store->forget(store->local_id_text()).error().text(), "SYNC_INVALID_PEER");
  EXPECT_EQ(store->remember_peer(store->local_id_text(), "Me", store->generation()).error().text(), "SYNC_INVALID_PEER");
}

TEST(TrustStore, RememberMovesToTheEndAndDropsTheOldest) {
  TempDir tmp;
  // The first half of the id is upper case on purpose: local_id_text gives it in lower case, while
  // the file keeps its spelling through all the saves below.
  write_text(tmp / "lan-device-identity.json", R"({"version":1,"id":")" + std::string("0123456789ABCDEF") +
                                                   "0123456789abcdef" + R"(","peers":[]})");
  auto store = std::move(*TrustStore::load(tmp.path()));
  EXPECT_EQ(store->local_id_text(), kOwn);
  // Fills the list to its limit of 64. Nothing has been forgotten in this store, so a pairing that
  // began at generation 0 is accepted throughout.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(store->remember_peer(peer_id(i), "P" + std::to_string(i), 0));
  ASSERT_TRUE(store->remember_peer(peer_id(3), "Renamed", 0));
  ASSERT_TRUE(store->remember_peer(peer_id(64), "New", 0));
  // Remembering peer 3 again renames it and moves it to the end without adding an entry. Peer 64
  // would then be the 65th, so the front entry, peer 0, is dropped. The order is now 1, 2, 4 to
  // 63, 3, 64.
  auto peers = store->document().peers;
  ASSERT_EQ(peers.size(), 64u);
  EXPECT_EQ(peers.front().id, peer_id(1));  // the oldest (0) went
  EXPECT_EQ(peers[peers.size() - 2], (Peer{peer_id(3), "Renamed"}));
  EXPECT_EQ(peers.back(), (Peer{peer_id(64), "New"}));
  // The file keeps the id as stored; only a reset replaces it.
  EXPECT_NE(read_text(tmp / "lan-device-identity.json").find("0123456789ABCDEF"), std::string::npos);
}

TEST(TrustStore, AFailedWriteKeepsFileAndMemory) {
  TempDir tmp;
  auto store = std::move(*TrustStore::load(tmp.path()));
  const std::string before = read_text(tmp / "lan-device-identity.json");
  ::chmod(tmp.path().c_str(), 0500);
  // Mode 0500 blocks creating and renaming entries in the folder, but the existing file could
  // still be overwritten in place. A failure here therefore also shows that the save goes through
  // a new file.
  auto remembered = store->remember_peer(peer_id(1), "A", 0);
  ::chmod(tmp.path().c_str(), 0700);
  // Root isn't bound by the folder mode, so its write succeeds and the checks below would not
  // apply. The skip comes after the mode is restored, so the folder is writable again on either
  // path.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into a read-only folder";
  EXPECT_EQ(remembered.error().text(), "SYNC_TRUST_SAVE_FAILED");
  EXPECT_EQ(store->last_error(), "SYNC_TRUST_SAVE_FAILED");
  // The new peer must not stay in memory when the save fails, or the store would differ from what
  // the next load reads.
  EXPECT_TRUE(store->document().peers.empty());
  EXPECT_EQ(read_text(tmp / "lan-device-identity.json"), before);
}

// ---------------------------------------------------------------- recovery record

std::string secret_hex() { return std::string(64, 'a'); }

// A small room that passes room_check for kOwn. The map key equals the member's own id, the
// member's second id equals local_peer, and the address is in a private range. Interval and term
// keep their defaults.
Room sample_room() {
  Room room;
  room.secret = secret_hex();
  room.local_peer = peer_id(100);
  room.members[kOwn] = Member{kOwn, peer_id(100), "Me", {"192.168.1.5:4000"}};
  return room;
}

TEST(GroupRecovery, MissingFileGivesTheDefaultAndASaveWritesIt) {
  TempDir tmp;
  GroupRecoveryState state;
  ASSERT_TRUE(group_recovery_read_file(state, tmp.path(), kOwn));
  EXPECT_TRUE(state.record.enabled && state.record.startup && !state.record.room);
  // Reading without a file succeeds and creates nothing, unlike the trust store, which writes its
  // file on the first load.
  EXPECT_FALSE(std::filesystem::exists(tmp / "lan-group-recovery.json"));
  GroupRecoveryRecord next = state.record;
  next.room = sample_room();
  ::chmod(tmp.path().c_str(), 0755);  // a data directory open to others is closed first
  // The save takes no folder, so it depends on the earlier read having tied the state to one.
  ASSERT_TRUE(group_recovery_save(state, next));
  EXPECT_EQ(mode_of(tmp / "lan-group-recovery.json"), 0600u);
  EXPECT_EQ(mode_of(tmp.path()), 0700u);
  GroupRecoveryState again;
  ASSERT_TRUE(group_recovery_read_file(again, tmp.path(), kOwn));
  EXPECT_EQ(again.record, next);
}

TEST(GroupRecovery, RoomChecksAndRecordReading) {
  // Each change is applied to a fresh copy of the accepted room, so a refusal comes from that
  // change alone.
  auto with = [](auto change) {
    Room room = sample_room();
    change(room);
    return room;
  };
  struct Case { Room room; std::string error; };
  // An empty error means the room is accepted. A term with a number needs a valid device id beside
  // it, a member's key must equal its own id, and two members can't share their second id. An
  // interval of 4 is refused, though the capture test below stores 3.
  const Case cases[] = {
      {sample_room(), ""},
      {with([](Room& r) { r.interval = 4; }), "SYNC_RECOVERY_INVALID"},
      {with([](Room& r) { r.secret.pop_back(); }), "SYNC_RECOVERY_INVALID"},
      {with([](Room& r) { r.term = {1, ""}; }), "SYNC_INVALID_PEER"},
      {with([](Room& r) { r.term = {1, kOwn}; }), ""},
      {with([](Room& r) { r.members[peer_id(7)] = Member{peer_id(8), peer_id(9), "X", {}}; }), "SYNC_RECOVERY_INVALID"},
      {with([](Room& r) { r.members[peer_id(7)] = Member{peer_id(7), peer_id(100), "X", {}}; }),
       "SYNC_RECOVERY_INVALID"},
      {with([](Room& r) { r.members.clear(); }), "SYNC_RECOVERY_INVALID"},
      {with([](Room& r) { r.members[kOwn].addresses = {"203.0.113.7:4000"}; }), "SYNC_ADDRESS_NOT_LOCAL"},
      {with([](Room& r) {
         // The ids start at 200 and 600 and the ranges don't meet, so no duplicate can cause the
         // refusal. Together with the device's own entry the room has 258 members.
         for (int i = 0; i < 257; ++i) r.members[peer_id(200 + i)] = Member{peer_id(200 + i), peer_id(600 + i), "M", {}};
       }),
       "SYNC_RECOVERY_INVALID"},
  };
  for (const auto& c : cases) {
    auto checked = room_check(c.room, kOwn);
    EXPECT_EQ(checked ? "" : checked.error().text(), c.error);
  }

  // The closing brace is left out so that each case can finish the object in its own way.
  const std::string base = R"({"version":1,"deviceId":")" + kOwn + R"(","enabled":true,"startup":true,"left":false,"blocked":[])";
  struct Text { std::string text; bool ok; };
  // The room key is required even when its value is null. The device id must match in lower case:
  // the same id with upper-case digits is refused here, although parse_peer_id accepts it.
  const Text texts[] = {
      {base + R"(,"room":null})", true},
      {base + "}", false},
      {R"({"version":1,"deviceId":"0123456789ABCDEF0123456789abcdef","enabled":true,"startup":true,"left":false,"blocked":[],"room":null})", false},
      {base + R"(,"room":null,"other":1})", false},
  };
  for (const auto& t : texts) {
    TempDir tmp;
    write_text(tmp / "lan-group-recovery.json", t.text);
    GroupRecoveryState state;
    EXPECT_EQ(group_recovery_read_file(state, tmp.path(), kOwn).has_value(), t.ok) << t.text;
  }
}

TEST(GroupRecovery, RoomIdOfTheStoredSecretIsTheLinksRoom) {
  // A secret of the wrong length gives an empty room id, not an error, so callers have to test for
  // it.
  EXPECT_EQ(room_id_from_secret_hex(std::string(63, 'a')), "");
  Key32 secret{};
  secret.fill(0xaa);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(5000);
  address.sin_addr.s_addr = htonl(0xC0A80102);
  const std::string link = format_invitation_link(reinterpret_cast<sockaddr*>(&address), secret);
  EXPECT_EQ(room_id_from_secret_hex(std::string(64, 'a')), *room_identity(link));
  EXPECT_EQ(room_id_from_secret_hex(std::string(64, 'A')), *room_identity(link));
}

TEST(GroupRecovery, CaptureOfHostingAndJoinedSessions) {
  TempDir tmp;
  GroupRecoveryState state;
  ASSERT_TRUE(group_recovery_read_file(state, tmp.path(), kOwn));
  Key32 secret{};
  secret.fill(0x11);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(5000);
  address.sin_addr.s_addr = htonl(0x0A000001);
  SessionStatusFacts status{"hosting", format_invitation_link(reinterpret_cast<sockaddr*>(&address), secret),
                            peer_id(50), "Desk", default_sync_scope(), 5, 1};

  SessionStatusFacts idle;
  idle.state = "idle";
  ASSERT_TRUE(group_recovery_capture_session(state, idle, true));  // not running: nothing happens
  EXPECT_FALSE(state.record.room);
  // Capturing a hosting session creates the room with this device as its one member, without
  // addresses, and puts its id in term 1.
  ASSERT_TRUE(group_recovery_capture_session(state, status, true));
  ASSERT_TRUE(state.record.room);
  EXPECT_EQ(state.record.room->term, (Term{1, kOwn}));
  ASSERT_EQ(state.record.room->members.size(), 1u);
  EXPECT_TRUE(state.record.room->members.at(kOwn).addresses.empty());
  EXPECT_EQ(state.record.room->secret, hex_encode(secret));
  EXPECT_TRUE(state.activated);
  const std::string saved = read_text(tmp / "lan-group-recovery.json");
  ASSERT_TRUE(group_recovery_capture_session(state, status, false));  // same status: nothing saved
  EXPECT_EQ(read_text(tmp / "lan-group-recovery.json"), saved);
  // A new device name in the same room is a change, so it updates the stored member even though
  // the secret is the same.
  status.device_name = "Desk 2";
  ASSERT_TRUE(group_recovery_capture_session(state, status, false));
  EXPECT_EQ(state.record.room->members.at(kOwn).name, "Desk 2");

  // Another secret means another room. This time the device joined instead of hosting, so the term
  // stays at its default and doesn't name this device.
  secret.fill(0x22);
  status = {"connected", format_invitation_link(reinterpret_cast<sockaddr*>(&address), secret), peer_id(51), "Desk",
            default_sync_scope(), 3, 2};
  ASSERT_TRUE(group_recovery_capture_session(state, status, true));
  EXPECT_EQ(state.record.room->term, Term{});
  EXPECT_EQ(state.record.room->interval, 3u);

  // A state that never went through group_recovery_read_file refuses a capture, so that read has
  // to come first.
  GroupRecoveryState never_loaded;
  EXPECT_EQ(group_recovery_capture_session(never_loaded, status, true).error().text(), "SYNC_RECOVERY_LOAD_FAILED");
}

}  // namespace
}  // namespace tessmark::lan_sync

namespace tessmark::lan_sync {
namespace {

// A writer killed at any moment leaves the old file or the new one, whole and 0600.
TEST(StateFiles, SigkillDuringWritesLeavesAWholeFile) {
  TempDir tmp;
  const std::string dir = tmp / "data";
  // Collects the documents of all rounds so far. A child killed before its first rename leaves the
  // file of an earlier round, and that is a valid result too.
  std::set<std::string> written;
  // Round 1 with i = 1 gives a name of 1 + 8 = 9 letters and 31 + 977 = 1008 spaces. The padding
  // stays under 100,000 bytes, which keeps each document below the 131,072 the identity load
  // accepts.
  auto content = [](int round, int i) {
    // Each round's documents differ in size, so a torn file would show.
    return R"({"version":1,"id":")" + kOwn + R"(","peers":[{"id":")" + peer_id(i) + R"(","name":")" +
           std::string(static_cast<std::size_t>(1 + (round * 7 + i) % 60), 'n') + R"("}]})" +
           std::string(static_cast<std::size_t>((round * 31 + i * 977) % 100'000), ' ');
  };
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 200; ++i) written.insert(content(round, i));
    const pid_t child = ::fork();
    if (child == 0) {
      // The child never leaves this loop, so it can't run on into the rest of the test; only the
      // kill ends it. The index wraps at 200 because the parent recorded just those documents
      // before the fork.
      for (int i = 0;; i = (i + 1) % 200)
        (void)write_state_file(dir, kIdentityFileName, ".lan-device-identity-", content(round, i), LanFailure::kTrustSaveFailed);
    }
    // The wait runs from 5 to 44 ms and changes with the round, for example 5 in round 0 and 18 in
    // round 1, so the kill lands at different points of a write. The child is reaped before the
    // file is read, so nothing is still writing by then.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + (round * 13) % 40));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    const std::string path = dir + "/lan-device-identity.json";
    if (!std::filesystem::exists(path)) continue;  // killed before the first rename
    EXPECT_TRUE(written.contains(read_text(path))) << "round " << round;
    EXPECT_EQ(mode_of(path), 0600u);
    // A kill before the rename can leave a temporary file in the folder, and the load has to work
    // beside it.
    auto store = TrustStore::load(dir);
    EXPECT_TRUE(store) << "round " << round;
  }
  // Without this the test could pass with each round skipped and nothing checked.
  EXPECT_TRUE(std::filesystem::exists(dir + "/lan-device-identity.json"));
}

}  // namespace
}  // namespace tessmark::lan_sync

namespace tessmark::lan_sync {
namespace {

TEST(DeviceNameFile, SavedTrimmedWholeAndPrivate) {
  TempDir tmp;
  // Trimming comes before the checks, so the newline at the end is removed and accepted, while the
  // one inside "a\nb" below is refused. The call returns the name as stored.
  EXPECT_EQ(*lan_device_name_save(tmp.path(), "  Desk PC \n"), "Desk PC");
  EXPECT_EQ(read_text(tmp / "lan-device-name.txt"), "Desk PC");
  EXPECT_EQ(mode_of(tmp / "lan-device-name.txt"), 0600u);
  EXPECT_EQ(lan_device_name(tmp.path()), "Desk PC");
  const std::string long_name(64, 'x');
  EXPECT_EQ(*lan_device_name_save(tmp.path(), long_name), long_name);
  for (std::string bad : {std::string(65, 'x'), std::string("   "), std::string(""), std::string("a\tb"),
                          std::string("a\nb")}) {
    EXPECT_EQ(lan_device_name_save(tmp.path(), bad).error().text(), "SYNC_INVALID_DEVICE_NAME") << bad;
    // A refused name must leave the last good one in place, here the 64-letter name that sits
    // exactly at the limit.
    EXPECT_EQ(read_text(tmp / "lan-device-name.txt"), long_name);
  }
  // Neither the saves nor the refusals may leave a temporary file behind.
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path()))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp"));
}

}  // namespace
}  // namespace tessmark::lan_sync
