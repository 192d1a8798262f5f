// Two real instances (tessmark-ipc, each with its own home) in two network namespaces: A
// hosts a group, B joins it by the link. Records and their edits made through the commands
// on either side reach the other store, both ways; both sides editing one note converge; a
// member killed while it applies a batch comes back with an intact store and no duplicates.
// The stores are read afterwards with a connection of the test's own. Needs root.
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <random>
#include <set>
#include <thread>

#include "lan_sync/ipc_instance.h"
#include "lan_sync/netns_fixture.h"
#include "lan_sync/pairing/pairing.h"
#include "lan_sync/pairing/recovery_file.h"
#include "lan_sync/device/sending_rule.h"
#include "support/text.h"
#include "testing/printable.h"
#include "testing/temp_dir.h"

using tessmark::testing::printable;

namespace tessmark::lan_sync {
namespace {

using namespace std::chrono_literals;
using netns::Namespaces;

using ipc_instance::Instance;
using ipc_instance::remembered_members;
using ipc_instance::png;
using ipc_instance::query;
using ipc_instance::until;

class StoreSyncNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = netns::peer_test_unavailable("json"); !why.empty()) GTEST_SKIP() << why;
    net_ = std::make_unique<Namespaces>("10.71.0", 2);
    ASSERT_TRUE(net_->ok());
    a_ = std::make_unique<Instance>(net_->a(), tmp_ / "a");
    b_ = std::make_unique<Instance>(net_->b(), tmp_ / "b");
    a_->enable_lan();
    b_->enable_lan();
    SyncScope scope = default_sync_scope();
    for (auto& f : scope.flags) f = true;
    Json hosted = a_->ok("start_lan_sync", {{"deviceName", "Device A"}, {"intervalSeconds", 3},
                                            {"scope", sync_scope_json(scope)}});
    ASSERT_EQ(hosted["state"], "hosting") << printable(hosted);
    link_ = hosted["invitation"];
    join();
  }
  void join() {
    Json joined = b_->ok("join_lan_sync", {{"invitation", link_}, {"deviceName", "Device B"}});
    ASSERT_EQ(joined["state"], "connected") << printable(joined);
    // A record reaches the members its device had heard of when it sent it: the host hears
    // of B at its first round with B in the group, which sets lastSyncAt.
    ASSERT_TRUE(until([&] {
      Json s = a_->ok("get_lan_sync_status");
      return s["peers"].size() == 2 && s["lastSyncAt"].is_number();
    }));
  }
  // The paste texts of a store, sorted.
  static std::vector<std::string> texts(const Instance& i) {
    return i.rows("SELECT text_content FROM paste_items WHERE kind = 'text' ORDER BY text_content");
  }
  static std::string ocr_by_image(const std::string& sha) {
    return "SELECT r.id FROM ocr_records r JOIN asset_files f ON f.asset_file_pk = r.image_asset_file_pk "
           "WHERE f.sha256 = '" + sha + "'";
  }
  static std::string note_of(const Instance& i, const std::string& kind, const std::string& id) {
    return i.one("SELECT content FROM record_notes WHERE kind = '" + kind + "' AND record_id = '" + id + "'");
  }
  void save_note(Instance& i, const std::string& kind, const std::string& id, const std::string& text) {
    Json now = i.ok("get_record_note", {{"kind", kind}, {"recordId", id}});
    i.ok("save_record_note", {{"kind", kind}, {"recordId", id}, {"expectedRowVersion", now["rowVersion"]},
                              {"storageRevision", now["storageRevision"]}, {"content", text}});
  }

  std::unique_ptr<Namespaces> net_;
  testing::TempDir tmp_;
  std::unique_ptr<Instance> a_, b_;
  std::string link_;
};

TEST_F(StoreSyncNetns, RecordsAndEditsTravelBothWaysAndBothSidesConverge) {
  // New records on each side.
  a_->ok("save_text_snippet", {{"content", "text made on A"}});
  Json saved = a_->ok("save_ocr_image", {{"imageBase64", base64_encode(png(3))}, {"filename", "shot.png"}});
  a_->ok("create_history_record", {{"record", {{"id", "shot-1"}, {"timestamp", 1700000000000},
                                               {"result", "recognised on A"}, {"imageAssetFilePk", saved["assetFilePk"]}}}});
  b_->ok("save_text_snippet", {{"content", "text made on B"}});
  const std::string sha = a_->one("SELECT f.sha256 FROM ocr_records r JOIN asset_files f "
                                  "ON f.asset_file_pk = r.image_asset_file_pk");
  ASSERT_EQ(sha.size(), 64u) << sha;
  const std::vector<std::string> both{"text made on A", "text made on B"};
  EXPECT_TRUE(until([&] { return texts(*a_) == both && texts(*b_) == both; }))
      << "A: " << ::testing::PrintToString(texts(*a_)) << " B: " << ::testing::PrintToString(texts(*b_))
      << printable(a_->ok("get_lan_sync_status")) << "\n" << printable(b_->ok("get_lan_sync_status"));
  ASSERT_TRUE(until([&] { return b_->rows(ocr_by_image(sha)).size() == 1; })) << "the OCR record with its image";
  EXPECT_TRUE(until([&] { return b_->one("SELECT result FROM ocr_records") == "recognised on A"; }));
  const std::string a_ocr = a_->one(ocr_by_image(sha));
  const std::string b_ocr = b_->one(ocr_by_image(sha));
  // Edits: a note and a tag on B of A's record; a pin on A of B's text.
  save_note(*b_, "ocr", b_ocr, "noted on B");
  Json tag = b_->ok("create_tag", {{"name", "from-b"}});
  b_->ok("set_record_tags", {{"kind", "ocr"}, {"recordId", b_ocr}, {"tagIds", {tag["id"]}}});
  const std::string a_paste_of_b = a_->one("SELECT id FROM paste_items WHERE text_content = 'text made on B'");
  a_->ok("set_record_pin", {{"kind", "paste"}, {"recordId", a_paste_of_b}, {"pinned", true}});
  const std::string b_paste = b_->one("SELECT id FROM paste_items WHERE text_content = 'text made on B'");
  EXPECT_TRUE(until([&] { return note_of(*a_, "ocr", a_ocr) == "noted on B"; }));
  EXPECT_TRUE(until([&] {
    return a_->one("SELECT t.name FROM ocr_record_tags l JOIN tags t ON t.tag_pk = l.tag_pk JOIN ocr_records r "
                   "ON r.record_pk = l.record_pk WHERE r.id = '" + a_ocr + "' AND t.id NOT LIKE 'system:%'") == "from-b";
  }));
  EXPECT_TRUE(until([&] {
    return b_->one("SELECT count(*) FROM paste_pins p JOIN paste_items i ON i.item_pk = p.item_pk WHERE i.id = '" +
                   b_paste + "'") == "1";
  }));

  // Both sides edit the same note before either has heard of the other's edit: both end
  // with the same text.
  save_note(*a_, "ocr", a_ocr, "A's second note");
  save_note(*b_, "ocr", b_ocr, "B's second note");
  EXPECT_TRUE(until([&] {
    const std::string on_a = note_of(*a_, "ocr", a_ocr);
    return on_a == note_of(*b_, "ocr", b_ocr) && (on_a == "A's second note" || on_a == "B's second note");
  })) << note_of(*a_, "ocr", a_ocr) << " / " << note_of(*b_, "ocr", b_ocr);
  // The edit that yielded is said, with its text, on the device that kept the later one.
  const std::string kept = note_of(*a_, "ocr", a_ocr);
  const std::string lost = kept == "A's second note" ? "B's second note" : "A's second note";
  Instance& teller = kept == "A's second note" ? *a_ : *b_;
  const std::string teller_id = kept == "A's second note" ? a_ocr : b_ocr;
  // The first note notice of `id` on `i`, waited for (a status read lets the events in).
  const auto notice = [&](Instance& i, const std::string& id) {
    Json seen;
    EXPECT_TRUE(until([&] {
      (void)i.ok("get_lan_sync_status");
      seen = i.seen("lan-sync-note-conflict", [&](const Json& p) { return p["recordId"] == id; });
      return !seen.is_null();
    }, 20s)) << "kept " << kept;
    return seen;
  };
  const Json said = notice(teller, teller_id);
  EXPECT_EQ(said.value("otherNote", ""), lost) << printable(said);
  EXPECT_EQ(said.value("kind", ""), "ocr");
  EXPECT_FALSE(said.value("ownEditLost", true)) << printable(said);
  // The device whose own edit yielded says so as well, and both keep the losing note with
  // the record, where the note editor offers it again.
  Instance& loser = &teller == a_.get() ? *b_ : *a_;
  const std::string loser_id = &teller == a_.get() ? b_ocr : a_ocr;
  const Json yielded = notice(loser, loser_id);
  EXPECT_TRUE(yielded.value("ownEditLost", false)) << printable(yielded);
  EXPECT_EQ(yielded.value("lostNote", ""), lost) << printable(yielded);
  EXPECT_EQ(yielded.value("otherNote", ""), kept) << printable(yielded);
  for (auto [i, id] : {std::pair{a_.get(), a_ocr}, std::pair{b_.get(), b_ocr}}) {
    const Json note = i->ok("get_record_note", {{"kind", "ocr"}, {"recordId", id}});
    ASSERT_EQ(note["keptVersions"].size(), 1u) << printable(note);
    EXPECT_EQ(note["keptVersions"][0]["content"], lost);
    EXPECT_EQ(note["content"], kept);
  }

  // Both sides tag the record at once: both end with one device's tags, and the device whose
  // own tags gave way is told which part.
  const auto tags_of = [&](Instance& i, const std::string& id) {
    return i.one("SELECT group_concat(t.name) FROM ocr_record_tags l JOIN tags t ON t.tag_pk = l.tag_pk JOIN ocr_records r "
                 "ON r.record_pk = l.record_pk WHERE r.id = '" + id + "' AND t.id NOT LIKE 'system:%'");
  };
  Json tag_a = a_->ok("create_tag", {{"name", "paid-a"}});
  Json tag_b = b_->ok("create_tag", {{"name", "paid-b"}});
  a_->ok("set_record_tags", {{"kind", "ocr"}, {"recordId", a_ocr}, {"tagIds", {tag_a["id"]}}});
  b_->ok("set_record_tags", {{"kind", "ocr"}, {"recordId", b_ocr}, {"tagIds", {tag_b["id"]}}});
  EXPECT_TRUE(until([&] {
    const std::string on_a = tags_of(*a_, a_ocr);
    return on_a == tags_of(*b_, b_ocr) && (on_a == "paid-a" || on_a == "paid-b");
  })) << tags_of(*a_, a_ocr) << " / " << tags_of(*b_, b_ocr);
  const bool a_kept = tags_of(*a_, a_ocr) == "paid-a";
  Instance& gave_way = a_kept ? *b_ : *a_;
  const std::string gave_way_id = a_kept ? b_ocr : a_ocr;
  Json replaced;
  EXPECT_TRUE(until([&] {
    (void)gave_way.ok("get_lan_sync_status");
    replaced = gave_way.seen("lan-sync-parts-replaced", [&](const Json& p) { return p["recordId"] == gave_way_id; });
    return !replaced.is_null();
  }, 20s)) << "kept " << (a_kept ? "A's" : "B's") << " tags";
  EXPECT_EQ(replaced.value("kind", ""), "ocr") << printable(replaced);
  EXPECT_EQ(replaced.value("parts", Json()), Json::array({"tags"})) << printable(replaced);
  Instance& kept_own = a_kept ? *a_ : *b_;
  EXPECT_TRUE(kept_own.seen("lan-sync-parts-replaced", [](const Json&) { return true; }).is_null());

  // Nothing was doubled on the way.
  EXPECT_EQ(a_->one("SELECT count(*) FROM ocr_records"), "1");
  EXPECT_EQ(b_->one("SELECT count(*) FROM ocr_records"), "1");
  EXPECT_EQ(texts(*a_), both);
}

// Moving B's data directory while its session runs ends that session: the session's
// tables belonged to the store it started on. B tells why, leaves, and A sees it go. The
// recovery record moves with the store, so automatic recovery may bring B back within a
// recovery pass: the ending is read from the status events, which a poll can miss.
TEST_F(StoreSyncNetns, MovingTheMembersDataDirectoryEndsItsSession) {
  const std::string a_id = a_->ok("get_lan_sync_status")["localPeerId"];
  const std::string target = b_->home + "/moved/data";
  Json moved = b_->call("set_config_dir", {{"path", target}});
  ASSERT_TRUE(moved.contains("ok")) << printable(moved);
  const auto ended = [&](const Json& s) { return s["state"] == "disconnected"; };
  Json end;
  EXPECT_TRUE(until([&] {
    (void)b_->ok("get_lan_sync_status");
    end = b_->seen("lan-sync-status", ended);
    return !end.is_null();
  })) << printable(b_->ok("get_lan_sync_status"));
  EXPECT_NE(end.value("error", Json()).dump().find("SYNC_STORAGE_CHANGED"), std::string::npos) << printable(end);
  EXPECT_TRUE(until([&] {
    (void)a_->ok("get_lan_sync_status");
    return !a_->seen("lan-sync-status", [](const Json& s) { return s["state"] == "hosting" && s["peers"].size() == 1; })
                .is_null();
  })) << "B left the group: " << printable(a_->ok("get_lan_sync_status"));
  // The moved store still takes records. B may be on its way back (LAN starts again from the
  // moved directory, recovery rejoins): then into A's group, never a group of its own.
  b_->ok("save_text_snippet", {{"content", "after the move"}});
  const Json after = b_->ok("get_lan_sync_status");
  EXPECT_NE(after["state"], "hosting") << printable(after);
  if (after["state"] == "connected") EXPECT_EQ(after["coordinatorPeerId"], a_id) << printable(after);
  // LAN's own files follow the store: leaving the group now is written to the record in
  // the moved directory, the one the next start reads.
  EXPECT_EQ(b_->ok("stop_lan_sync")["state"], "stopped");
  auto record = group_recovery_parse(netns::read_text(target + "/lan-group-recovery.json"));
  ASSERT_TRUE(record.has_value()) << record.error().text();
  EXPECT_TRUE(record->left) << "the stop went to the old directory's record";
}

// The group is remembered for recovery when B joins; a failed write of that record keeps
// the session and shows in B's status as a warning naming the file.
TEST_F(StoreSyncNetns, AFailedWriteOfTheRecoveryRecordKeepsTheGroupAndShowsAsAWarning) {
  ASSERT_EQ(b_->ok("stop_lan_sync")["state"], "stopped");
  std::string record;
  for (const auto& e : std::filesystem::recursive_directory_iterator(b_->home))
    if (e.path().filename() == "lan-group-recovery.json") record = e.path().string();
  ASSERT_FALSE(record.empty()) << "B's recovery record";
  // A folder in its place: the record can no longer be replaced (root passes any mode).
  std::filesystem::remove(record);
  std::filesystem::create_directory(record);
  Json joined = b_->ok("join_lan_sync", {{"invitation", link_}, {"deviceName", "Device B"}});
  EXPECT_EQ(joined["state"], "connected") << printable(joined);
  const Json warnings = b_->ok("get_lan_sync_status")["warnings"];
  ASSERT_TRUE(warnings.is_array()) << printable(warnings);
  EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const Json& w) {
    return w.get<std::string>().starts_with("lan-group-recovery.json: SYNC_RECOVERY_SAVE_FAILED");
  })) << printable(warnings);
  // The session runs on: a record of B's reaches A.
  b_->ok("save_text_snippet", {{"content", "after the failed write"}});
  EXPECT_TRUE(until([&] { return texts(*a_) == std::vector<std::string>{"after the failed write"}; }))
      << ::testing::PrintToString(texts(*a_));
  EXPECT_EQ(b_->ok("get_lan_sync_status")["state"], "connected");
}

// Connections opened to the hub's port inside the coordinator's namespace, counted by the
// kernel's packet filter (one TCP SYN per exchange, heartbeat or other request).
class HubConnections {
 public:
  HubConnections(std::string ns, std::uint16_t port) : ns_(std::move(ns)) {
    const std::string nft = "ip netns exec " + ns_ + " nft ";
    ok_ = netns::run(nft + "add table inet tessmark_count") &&
          netns::run(nft + "add chain inet tessmark_count in '{ type filter hook input priority 0; }'") &&
          netns::run(nft + "add rule inet tessmark_count in tcp dport " + std::to_string(port) +
                     " tcp flags '& (syn|ack) == syn' counter");
  }
  bool ok() const { return ok_; }
  long count() const {
    std::string out;
    if (FILE* p = ::popen(("ip netns exec " + ns_ + " nft -j list table inet tessmark_count").c_str(), "r")) {
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      ::pclose(p);
    }
    auto j = json_parse(out);
    if (!j || !j->contains("nftables")) return -1;
    for (const auto& item : (*j)["nftables"])
      if (item.contains("rule"))
        for (const auto& e : item["rule"]["expr"])
          if (e.contains("counter")) return e["counter"]["packets"].get<long>();
    return -1;
  }

 private:
  std::string ns_;
  bool ok_ = false;
};

// No exchange loop: one change on B travels to A and its echo comes back to B, and then
// B's connections to the hub fall back to the idle rate: one exchange a round, a heartbeat
// every 5 s and the live-text polls, about 4.2 a second.
TEST_F(StoreSyncNetns, OneChangeOnTheMemberStartsNoExchangeLoop) {
  if (!netns::run("nft --version")) GTEST_SKIP() << "no nft to count the connections with";
  auto link = parse_invitation_link(link_);
  ASSERT_TRUE(link.has_value());
  HubConnections hub(net_->a(), ntohs(reinterpret_cast<const sockaddr_in&>(link->address).sin_port));
  ASSERT_TRUE(hub.ok());
  // Rounds every 3 s, a heartbeat every 5 s and four live-text polls a second: about 68
  // connections in 15 s, fewer under load.
  auto window = [&] {
    const long before = hub.count();
    std::this_thread::sleep_for(15s);
    return hub.count() - before;
  };
  const long idle = window();
  b_->ok("save_text_snippet", {{"content", "one change on B"}});
  const std::string arrived = "SELECT count(*) FROM paste_items WHERE text_content = 'one change on B'";
  ASSERT_TRUE(until([&] { return a_->one(arrived) == "1"; }));
  std::this_thread::sleep_for(6s);  // two rounds for the echo to come back and settle
  const long after = window();
  std::cout << "connections to the hub in 15 s: idle " << idle << ", after the change " << after << "\n";
  EXPECT_GE(idle, 3);
  EXPECT_LE(idle, 75);
  // A loop would add a round a second (15 more); the count stays at the idle rate.
  EXPECT_LE(after, idle + 8);
  EXPECT_EQ(b_->one(arrived), "1");
  EXPECT_EQ(a_->one(arrived), "1");
}

// How often B is killed: TESSMARK_KILL_RUNS (the default keeps the suite short).
int kill_runs() {
  const char* runs = std::getenv("TESSMARK_KILL_RUNS");
  const int n = runs ? std::atoi(runs) : 0;
  return n > 0 ? n : 3;
}

// B is killed while it applies a batch of 200 texts from A, then started again on the same
// store; it comes back into the group as the same member through its recovery record. The
// store passes its integrity check, no text is there twice, every text of the batch
// arrives (what B had not acknowledged is sent again) and later records travel both ways.
TEST_F(StoreSyncNetns, AMemberKilledWhileItAppliesComesBackIntactWithoutDuplicates) {
  // The hub lets a member back in under its old peer id once the host's record knows it.
  ASSERT_TRUE(until([&] { return remembered_members(a_->home) == 2 && remembered_members(b_->home) == 2; }))
      << remembered_members(a_->home) << " / " << remembered_members(b_->home);
  const int runs = kill_runs();
  int killed_mid_batch = 0;
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE(run);
    const std::string tag = "batch " + std::to_string(run) + " text ";
    const std::string count_sql = "SELECT count(*) FROM paste_items WHERE text_content LIKE '" + tag + "%'";
    const std::string peer_before = b_->ok("get_lan_sync_status")["localPeerId"];
    ASSERT_TRUE(a_->call_many("save_text_snippet", 200, [&](int i) { return Json{{"content", tag + std::to_string(i)}}; }));
    int seen = 0;
    ASSERT_TRUE(until([&] {
      seen = std::atoi(b_->one(count_sql).c_str());
      return seen > 0;
    }, 120s));
    b_->kill_now();
    seen = std::atoi(query(b_->home, count_sql).front().c_str());
    if (seen < 200) ++killed_mid_batch;
    EXPECT_EQ(query(b_->home, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_TRUE(query(b_->home, "SELECT text_content FROM paste_items GROUP BY text_content HAVING count(*) > 1").empty());
    // Every text that is there is whole.
    EXPECT_EQ(query(b_->home, "SELECT count(*) FROM paste_items WHERE text_content LIKE '" + tag +
                                  "%' AND length(text_content) < " + std::to_string(tag.size() + 1)),
              std::vector<std::string>{"0"});
    b_->start();
    b_->enable_lan();
    // Back in through the remembered group (the start-up repair may be there first).
    Json back = b_->call("rejoin_lan_group");
    ASSERT_TRUE(back.contains("ok") || until([&] { return b_->ok("get_lan_sync_status")["state"] == "connected"; }))
        << printable(back);
    ASSERT_TRUE(until([&] { return b_->ok("get_lan_sync_status")["state"] == "connected"; }));
    EXPECT_EQ(b_->ok("get_lan_sync_status")["localPeerId"], peer_before) << "the same member of the group";
    EXPECT_TRUE(until([&] { return b_->one(count_sql) == "200"; }, 120s))
        << "had " << seen << " before the kill, now " << b_->one(count_sql);
    EXPECT_TRUE(b_->rows("SELECT text_content FROM paste_items GROUP BY text_content HAVING count(*) > 1").empty());
  }
  std::cout << "killed while a batch was being applied: " << killed_mid_batch << " of " << runs << "\n";
  a_->ok("save_text_snippet", {{"content", "after the rejoin, from A"}});
  b_->ok("save_text_snippet", {{"content", "after the rejoin, from B"}});
  const std::string both = "SELECT count(*) FROM paste_items WHERE text_content LIKE 'after the rejoin%'";
  EXPECT_TRUE(until([&] { return a_->one(both) == "2" && b_->one(both) == "2"; }));
  EXPECT_TRUE(b_->rows("SELECT text_content FROM paste_items GROUP BY text_content HAVING count(*) > 1").empty());
  EXPECT_TRUE(a_->rows("SELECT text_content FROM paste_items GROUP BY text_content HAVING count(*) > 1").empty());
}

// B's data folder on a small file system of its own (root only), with room for the whole batch
// once the filler goes: a 40 KB text takes about 300 KB with its search index and journal.
class FullDataNetns : public StoreSyncNetns {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(data_);
    if (::geteuid() != 0 || !netns::run("mount -t tmpfs -o size=160m tmpfs '" + data_ + "'")) GTEST_SKIP() << "needs root";
    mounted_ = true;
    StoreSyncNetns::SetUp();
  }
  void TearDown() override {
    b_.reset();
    if (mounted_) netns::run("umount -l '" + data_ + "'");
  }
  std::string data_ = tmp_ / "b/.pix_hub";
  bool mounted_ = false;
};

TEST_F(FullDataNetns, AFullDataFolderKeepsTheSessionAppliesNothingHalfWarnsAndTheRestArrivesOnceThereIsRoom) {
  // All but a little of B's data folder taken by another file.
  const auto free_now = std::filesystem::space(data_).available;
  ASSERT_GT(free_now, 512u * 1024);
  ASSERT_TRUE(netns::run("fallocate -l " + std::to_string(free_now - 256 * 1024) + " '" + data_ + "/filler'"));
  ASSERT_LT(std::filesystem::space(data_).available, 512u * 1024);
  const std::string tag = "full disk text ";
  const auto text_of = [&](int i) {
    std::mt19937 gen(static_cast<unsigned>(i));
    std::string noise(40000, 'a');
    for (char& c : noise) c = static_cast<char>('a' + gen() % 26);
    return tag + std::to_string(i) + " " + noise;
  };
  ASSERT_TRUE(a_->call_many("save_text_snippet", 200, [&](int i) { return Json{{"content", text_of(i)}}; }));
  // While full B keeps the session and says why nothing more arrives.
  Json full;
  EXPECT_TRUE(until([&] {
    full = b_->ok("get_lan_sync_status");
    return full["error"] == "SYNC_STORAGE_FULL";
  }, 60s)) << printable(full);
  EXPECT_EQ(full["state"], "connected");
  EXPECT_NE(std::ranges::find(full["warnings"], Json("SYNC_STORAGE_FULL")), full["warnings"].end())
      << printable(full);
  std::this_thread::sleep_for(5s);  // a few rounds tried again while still full
  Json later = b_->ok("get_lan_sync_status");
  EXPECT_EQ(later["state"], "connected") << printable(later);
  // What arrived is whole, each once, and the store sound.
  for (const std::string& text : b_->rows("SELECT text_content FROM paste_items WHERE text_content LIKE '" + tag + "%'")) {
    const int i = std::stoi(text.substr(tag.size()));
    EXPECT_EQ(text, text_of(i)) << i;
    EXPECT_EQ(b_->one("SELECT count(*) FROM paste_items WHERE text_content LIKE '" + tag + std::to_string(i) + " %'"), "1");
  }
  EXPECT_EQ(b_->one("PRAGMA integrity_check"), "ok");
  // Room again: the rest arrives in the same session, without a restart, and the error goes.
  const std::string peer_before = later["localPeerId"];
  std::filesystem::remove(data_ + "/filler");
  const std::string count_sql = "SELECT count(*) FROM paste_items WHERE text_content LIKE '" + tag + "%'";
  Json after;
  EXPECT_TRUE(until([&] {
    after = b_->ok("get_lan_sync_status");
    return b_->one(count_sql) == "200" && after["error"].is_null();
  }, 90s)) << b_->one(count_sql) << " " << after["state"] << " " << after["error"];
  EXPECT_EQ(after["state"], "connected");
  EXPECT_EQ(after["localPeerId"], peer_before);
  EXPECT_TRUE(b_->rows("SELECT text_content FROM paste_items GROUP BY text_content HAVING count(*) > 1").empty());
  for (const std::string& text : b_->rows("SELECT text_content FROM paste_items WHERE text_content LIKE '" + tag + "%'"))
    EXPECT_EQ(text, text_of(std::stoi(text.substr(tag.size()))));
  // And later records travel both ways.
  a_->ok("save_text_snippet", {{"content", "after the room came back, from A"}});
  b_->ok("save_text_snippet", {{"content", "after the room came back, from B"}});
  const std::string both = "SELECT count(*) FROM paste_items WHERE text_content LIKE 'after the room came back%'";
  EXPECT_TRUE(until([&] { return a_->one(both) == "2" && b_->one(both) == "2"; }));
  EXPECT_EQ(b_->one("PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace tessmark::lan_sync
