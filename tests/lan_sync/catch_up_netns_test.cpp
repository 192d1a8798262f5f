// What a device missed while it was away reaches it, and what it made meanwhile leaves it:
// real instances (tessmark-ipc) in network namespaces. B leaves A's group and rejoins it;
// then the host A is killed and started again; B's link is down past its expiry; in a group
// of three, the killed host's members go on under a new host. Each time texts made during the absence end on every
// store, once. Needs root.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>

#include "lan_sync/ipc_instance.h"
#include "lan_sync/netns_fixture.h"
#include "lan_sync/pairing/recovery_file.h"
#include "lan_sync/device/sending_rule.h"
#include "support/json.h"
#include "support/text.h"
#include "testing/printable.h"
#include "testing/temp_dir.h"

using tessmark::testing::printable;

namespace tessmark::lan_sync {
namespace {

using namespace std::chrono_literals;
using ipc_instance::Instance;
using ipc_instance::remembered_members;
using ipc_instance::until;
using netns::Namespaces;
using Clock = std::chrono::steady_clock;

// Which kind of record a test follows, found by its text (a path reference by its file's name).
enum class Rec { kPaste, kOcr, kPath };

// What the restarted device edits of its record before it is back in the group.
enum class Edit { kNone, kTag, kFavouriteAndPin };

// How a device stops before its restart, and which of another device's edits come meanwhile.
struct RestartCase {
  bool killed;     // else quit, which leaves the group
  bool note_away;  // the note while it is gone and the tag after its return, or the other way
  bool before_the_mark = false;  // the record is older than what the device counts as delivered
  Rec rec = Rec::kPaste;         // which kind of record
  bool bs = false;               // B's record, held on C, instead of one of C's
  // C's own edit after its start, while A notes the record; A's edits all come while C is gone.
  Edit c_edit = Edit::kNone;
  bool a_same_part = false;  // A also tags the record "urgent" meanwhile
};

class CatchUpNetns : public ::testing::Test {
 protected:
  static constexpr int kInterval = 3;

  void SetUp() override {
    if (const std::string why = netns::peer_test_unavailable("json"); !why.empty()) GTEST_SKIP() << why;
    const bool three = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()).find("Three") !=
                       std::string::npos;
    net_ = std::make_unique<Namespaces>("10.78.0", three ? 3 : 2);
    ASSERT_TRUE(net_->ok());
    a_ = std::make_unique<Instance>(net_->a(), tmp_ / "a");
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The host's store applies each pull late, so a member's texts wait in its hub: 3 s, or
    // longer than the hub waits for it before it answers.
    const char* pause = name.find("StoreApplied") != std::string::npos ? "3000"
                        : name.find("SlowerThan") != std::string::npos ? "14000"
                                                                        : nullptr;
    if (pause) {
      a_->kill_now();
      a_->extra_env = {std::string("TESSMARK_TEST_LAN_HOST_APPLY_PAUSE_MS=") + pause};
      a_->start();
    }
    b_ = std::make_unique<Instance>(net_->b(), tmp_ / "b");
    if (three) c_ = std::make_unique<Instance>(net_->c(), tmp_ / "c");
    for (Instance* i : all()) i->enable_lan();
    // The members' rule also shares existing records, so they enter the room with a history.
    if (name.find("WithHistory") != std::string::npos)
      for (Instance* i : all()) {
        if (i == a_.get()) continue;
        Json rule = selection_rule_json(default_selection_rule());
        rule["includeExisting"] = true;
        i->ok("set_lan_sync_scope", {{"scope", {{"selection", rule}}}});
      }
    SyncScope scope = default_sync_scope();
    for (auto& f : scope.flags) f = true;
    Json hosted = a_->ok("start_lan_sync", {{"deviceName", "Device A"}, {"intervalSeconds", kInterval},
                                            {"scope", sync_scope_json(scope)}});
    ASSERT_EQ(hosted["state"], "hosting") << printable(hosted);
    for (Instance* i : all()) {
      if (i == a_.get()) continue;
      Json joined = i->ok("join_lan_sync", {{"invitation", hosted["invitation"]}, {"deviceName", i == b_.get() ? "Device B" : "Device C"}});
      ASSERT_EQ(joined["state"], "connected") << printable(joined);
    }
    // All remember the room (for the rejoin and the recovery), and each has had a whole
    // round through the group.
    const std::size_t members = all().size();
    ASSERT_TRUE(until([&] {
      for (Instance* i : all())
        if (remembered_members(i->home) != members) return false;
      return true;
    }, 60s));
    ASSERT_TRUE(until([&] { return a_->ok("get_lan_sync_status")["lastSyncAt"].is_number(); }, 60s));
    std::this_thread::sleep_for(std::chrono::seconds(kInterval + 1));
  }

  std::vector<Instance*> all() {
    std::vector<Instance*> out{a_.get(), b_.get()};
    if (c_) out.push_back(c_.get());
    return out;
  }
  static std::string count_of(const Instance& i, const std::string& text) {
    return i.one("SELECT count(*) FROM paste_items WHERE text_content = '" + text + "'");
  }
  // Seconds until every text is once in both stores, or -1 after `limit`.
  // `each_poll` runs at every look (a sample the test takes meanwhile).
  double until_both_have(const std::vector<std::string>& texts, std::chrono::seconds limit,
                         const std::function<void()>& each_poll = {}) {
    const auto start = Clock::now();
    const bool done = until([&] {
      if (each_poll) each_poll();
      for (const auto& t : texts)
        for (Instance* i : all())
          if (count_of(*i, t) != "1") return false;
      return true;
    }, limit);
    return done ? std::chrono::duration<double>(Clock::now() - start).count() : -1;
  }
  std::string counts(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& t : texts) {
      out += t + ": A " + count_of(*a_, t) + ", B " + count_of(*b_, t);
      if (c_) out += ", C " + count_of(*c_, t);
      out += "\n";
    }
    return out;
  }

  // `who` leaves the group and stays out (no automatic repair) until the host lists `left` peers.
  void step_out(Instance& who, std::size_t left) {
    ASSERT_TRUE(who.call("set_lan_auto_repair", {{"enabled", false}}).contains("ok"));
    ASSERT_EQ(who.ok("stop_lan_sync")["state"], "stopped");
    ASSERT_TRUE(until([&] { return a_->ok("get_lan_sync_status")["peers"].size() == left; }, 30s));
  }
  // Where each kind of record lives: its table, the column holding its text, its key (its tag
  // links name it alike), its tag links and the kind name notes and commands use.
  struct RecTable {
    const char* table;
    const char* text;
    const char* pk;
    const char* tags;
    const char* kind;
  };
  static RecTable table_of(Rec r) {
    switch (r) {
      case Rec::kOcr: return {"ocr_records", "result", "record_pk", "ocr_record_tags", "ocr"};
      case Rec::kPath: return {"path_references", "filename", "path_ref_pk", "path_reference_tags", "path_ref"};
      case Rec::kPaste: break;
    }
    return {"paste_items", "text_content", "item_pk", "paste_item_tags", "paste"};
  }
  static std::string where_text(Rec r, const std::string& text) {
    return std::string(" r.") + table_of(r).text + " = '" + text + "'";
  }
  static std::string record_id(const Instance& i, const std::string& text, Rec r = Rec::kPaste) {
    return i.one(std::string("SELECT id FROM ") + table_of(r).table + " r WHERE" + where_text(r, text));
  }
  static std::string note_on(const Instance& i, const std::string& text, Rec r = Rec::kPaste) {
    const RecTable t = table_of(r);
    return i.one(std::string("SELECT n.content FROM record_notes n JOIN ") + t.table + " r ON r.id = n.record_id " +
                 "WHERE n.kind = '" + t.kind + "' AND" + where_text(r, text));
  }
  static std::string tags_on(const Instance& i, const std::string& text, Rec r = Rec::kPaste) {
    const RecTable t = table_of(r);
    return i.one(std::string("SELECT group_concat(t.name) FROM ") + t.tags + " l JOIN tags t ON t.tag_pk = l.tag_pk " +
                 "JOIN " + t.table + " r ON r." + t.pk + " = l." + t.pk + " WHERE" + where_text(r, text) +
                 " AND t.id NOT LIKE 'system:%'");
  }
  // "favourite,pinned" as 0 or 1 each.
  static std::string favourite_and_pin(const Instance& i, const std::string& text, Rec r) {
    const RecTable t = table_of(r);
    const std::string pins = r == Rec::kOcr ? "history_pins" : "paste_pins";
    return i.one(std::string("SELECT (COALESCE(json_extract(r.unknown_json, '$.favoriteAtMs'), 0) > 0) || ',' || "
                             "EXISTS(SELECT 1 FROM ") + pins + " p WHERE p." + t.pk + " = r." + t.pk + ") FROM " +
                 t.table + " r WHERE" + where_text(r, text));
  }
  static void save_note(Instance& i, const std::string& text, const std::string& note, Rec r = Rec::kPaste) {
    const std::string id = record_id(i, text, r);
    const char* kind = table_of(r).kind;
    Json now = i.ok("get_record_note", {{"kind", kind}, {"recordId", id}});
    i.ok("save_record_note", {{"kind", kind}, {"recordId", id}, {"expectedRowVersion", now["rowVersion"]},
                              {"storageRevision", now["storageRevision"]}, {"content", note}});
  }
  // Seconds until `holds` is true on each of `on`, or -1 after `limit`.
  double until_on(const std::vector<Instance*>& on, const std::function<bool(Instance&)>& holds,
                  std::chrono::seconds limit) {
    const auto start = Clock::now();
    const bool done = until([&] {
      for (Instance* i : on)
        if (!holds(*i)) return false;
      return true;
    }, limit);
    return done ? std::chrono::duration<double>(Clock::now() - start).count() : -1;
  }

  void members_records_the_killed_host_never_relayed();
  void members_note_of_an_older_record_after_a_failover();
  void edit_the_killed_host_took_reaches_every_holder(bool editor_hosts_next);
  void restart_c_amid_edits_of_its_record(const RestartCase& t);
  void killed_member_tags_its_own_record(Rec rec, bool older);
  void note_on_c_before_it_is_back(bool own, bool a_noted, bool killed = false, Rec rec = Rec::kPaste);

  // A is killed, B hosts the room, and C (out of the group) rejoins it under B.
  void fail_over_to_b_and_rejoin_c() {
    a_->kill_now();
    ASSERT_TRUE(until([&] { return b_->ok("get_lan_sync_status")["state"] == "hosting"; }, 90s))
        << b_->ok("get_lan_sync_status").dump();
    Json back = c_->call("rejoin_lan_group");
    ASSERT_TRUE(back.contains("ok")) << back.dump();
    ASSERT_TRUE(until([&] { return c_->ok("get_lan_sync_status")["state"] == "connected"; }, 60s))
        << c_->ok("get_lan_sync_status").dump();
  }

  // A path reference's file, by its name anywhere below a device's home.
  static std::size_t files_named(const Instance& i, const std::string& name) {
    std::size_t n = 0;
    for (const std::string& f : netns::files_below(i.home)) n += std::filesystem::path(f).filename() == name;
    return n;
  }
  static std::string refs_named(const Instance& i, const std::string& name) {
    return i.one("SELECT count(*) FROM path_references r WHERE" + where_text(Rec::kPath, name));
  }
  // As if `who`'s records had been made long before its last round that reached the group:
  // its restart sends nothing of them again. `to` sets the mark at that time instead.
  static void move_mark_past_its_records(const Instance& who, std::optional<std::int64_t> to = std::nullopt) {
    std::filesystem::path mark;
    for (const auto& e : std::filesystem::recursive_directory_iterator(who.home))
      if (e.path().filename() == "lan-sync-resend.json") mark = e.path();
    ASSERT_FALSE(mark.empty());
    auto read = json_parse(netns::read_text(mark.string()));
    ASSERT_TRUE(read && (*read)["deliveredMs"].is_number_integer());
    (*read)["deliveredMs"] = to ? *to : (*read)["deliveredMs"].get<std::int64_t>() + 10 * 60'000;
    std::ofstream(mark) << read->dump();
  }
  // `on` imports a file of its own as a path reference, named `name`.
  void import_file(Instance& on, const std::string& name, int seed) {
    const std::string source = tmp_ / name;
    netns::write_random_file(source, 600'000, seed);
    Json imported = on.call("import_path_reference_files", {{"paths", {source}}});
    ASSERT_TRUE(imported.contains("ok")) << printable(imported);
  }
  // A file reference and the device that made it.
  struct Made {
    std::string name;
    const Instance* by;
  };
  // Seconds until each of `on` holds every reference of `made` once, with its file where it
  // was received, or -1 after `limit`.
  double until_files_on(const std::vector<Instance*>& on, const std::vector<Made>& made, std::chrono::seconds limit) {
    return until_on(on, [&](Instance& i) {
      for (const Made& m : made)
        if (refs_named(i, m.name) != "1" || (&i != m.by && files_named(i, m.name) != 1)) return false;
      return true;
    }, limit);
  }
  std::string file_counts(const std::vector<Made>& made) {
    std::string out;
    for (const Made& m : made)
      for (Instance* i : all())
        out += m.name + " on " + i->home + ": " + refs_named(*i, m.name) + " refs, " +
               std::to_string(files_named(*i, m.name)) + " files\n";
    return out;
  }

  std::unique_ptr<Namespaces> net_;
  void host_gone_before_its_store_applied(bool killed);

  testing::TempDir tmp_;
  std::unique_ptr<Instance> a_, b_, c_;
};

TEST_F(CatchUpNetns, TextsMadeWhileAMemberOrTheHostWasAwayReachBothStoresOnce) {
  // B leaves; each side makes a text; B comes back into the same room.
  ASSERT_NO_FATAL_FAILURE(step_out(*b_, 1));
  const std::vector<std::string> away{"made on A while B was away", "made on B while it was away"};
  a_->ok("save_text_snippet", {{"content", away[0]}});
  b_->ok("save_text_snippet", {{"content", away[1]}});
  Json back = b_->call("rejoin_lan_group");
  ASSERT_TRUE(back.contains("ok")) << printable(back);
  ASSERT_TRUE(until([&] { return b_->ok("get_lan_sync_status")["state"] == "connected"; }, 30s));
  const double rejoined = until_both_have(away, 60s);
  EXPECT_GE(rejoined, 0) << counts(away);
  std::cout << "[ figure ] texts of the absence on both stores " << rejoined << " s after the rejoin\n";

  // The host is killed; B makes a text while it is gone, A one before it is back in the room.
  a_->kill_now();
  const std::vector<std::string> down{"made on B while the host was down", "made on A before it was back"};
  b_->ok("save_text_snippet", {{"content", down[0]}});
  a_->start();
  a_->ok("save_text_snippet", {{"content", down[1]}});
  a_->enable_lan();
  ASSERT_TRUE(b_->call("set_lan_auto_repair", {{"enabled", true}}).contains("ok"));
  const double reformed = until_both_have(down, 120s);
  EXPECT_GE(reformed, 0) << counts(down) << printable(a_->ok("get_lan_sync_status")) << "\n"
                         << printable(b_->ok("get_lan_sync_status"));
  std::cout << "[ figure ] texts of the host's absence on both stores " << reformed << " s after its start\n";
  // Nothing was doubled on the way.
  for (Instance* i : {a_.get(), b_.get()})
    EXPECT_TRUE(i->rows("SELECT text_content FROM paste_items GROUP BY text_content HAVING count(*) > 1").empty());
  EXPECT_EQ(counts(away), "made on A while B was away: A 1, B 1\nmade on B while it was away: A 1, B 1\n");
}

// The host's store is slow to apply (each pull held 3 s) and the host is killed or quits while
// B's texts wait in its hub's memory: B must not count them delivered, so after the host's
// start both stores hold every text, once.
void CatchUpNetns::host_gone_before_its_store_applied(bool killed) {
  // Past the 10 s between writes of B's delivered mark, so a round taken now would write it.
  std::this_thread::sleep_for(12s);
  std::vector<std::string> texts;
  for (int i = 0; i < 30; ++i) texts.push_back("made on B before the host store had it " + std::to_string(i));
  ASSERT_TRUE(b_->call_many("save_text_snippet", 30, [&](int i) { return Json{{"content", texts[i]}}; }));
  ASSERT_TRUE(until([&] { return count_of(*b_, texts.back()) == "1"; }, 10s));
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(count_of(*a_, texts.front()), "0") << "the host's store took them before the kill";
  // B stays in the room for A's return rather than hosting it, and rejoins it once A hosts.
  ASSERT_TRUE(b_->call("set_lan_auto_repair", {{"enabled", false}}).contains("ok"));
  if (killed)
    a_->kill_now();
  else
    a_->child.reset();
  a_->extra_env.clear();
  a_->start();
  a_->enable_lan();
  ASSERT_TRUE(until([&] { return a_->ok("get_lan_sync_status")["state"] == "hosting"; }, 60s));
  if (b_->ok("get_lan_sync_status")["state"] != "connected") {
    Json back = b_->call("rejoin_lan_group");
    ASSERT_TRUE(back.contains("ok")) << printable(back);
  }
  const double back = until_both_have(texts, 120s);
  EXPECT_GE(back, 0) << counts(texts) << printable(a_->ok("get_lan_sync_status")) << "\n"
                     << printable(b_->ok("get_lan_sync_status"));
  std::cout << "[ figure ] the member's texts on both stores " << back << " s after the host's start\n";
  for (Instance* i : all())
    EXPECT_TRUE(i->rows("SELECT text_content FROM paste_items GROUP BY text_content HAVING count(*) > 1").empty());
}

TEST_F(CatchUpNetns, AHostKilledBeforeItsStoreAppliedAMembersTextsLosesNone) {
  host_gone_before_its_store_applied(true);
}

TEST_F(CatchUpNetns, AHostQuitBeforeItsStoreAppliedAMembersTextsLosesNone) {
  host_gone_before_its_store_applied(false);
}

// The host's store takes longer than the hub waits before it answers a member's round (and
// longer than a silent host may be): the member stays in the session and sends the round
// again until the host's store has it.
TEST_F(CatchUpNetns, AHostStoreSlowerThanTheHubWaitsKeepsTheMemberInTheSessionAndTakesItsTexts) {
  std::vector<std::string> texts;
  for (int i = 0; i < 10; ++i) texts.push_back("made on B for a slow host store " + std::to_string(i));
  ASSERT_TRUE(b_->call_many("save_text_snippet", 10, [&](int i) { return Json{{"content", texts[i]}}; }));
  std::set<std::string> states;
  bool host_lost = false;
  const double took = until_both_have(texts, 90s, [&] {
    const Json status = b_->ok("get_lan_sync_status");
    states.insert(status["state"]);
    host_lost = host_lost || status.value("hostLost", false);
  });
  EXPECT_GE(took, 0) << counts(texts) << printable(b_->ok("get_lan_sync_status"));
  EXPECT_EQ(states, std::set<std::string>{"connected"}) << printable(b_->ok("get_lan_sync_status"));
  // The host answers each round (not yet applied), so the member never reads it as lost.
  EXPECT_FALSE(host_lost);
  std::cout << "[ figure ] the member's texts in the slow host store " << took << " s after they were made\n";
  for (Instance* i : all())
    EXPECT_TRUE(i->rows("SELECT text_content FROM paste_items GROUP BY text_content HAVING count(*) > 1").empty());
}

// The host's events go unread for a while (a test busy elsewhere, a small output pipe): its
// rounds go on regardless, and a note it edits after the quiet reaches the member within two
// rounds, as the first edit did.
TEST_F(CatchUpNetns, ANoteTheHostEditsAfterItsEventsWentUnreadReachesTheMember) {
  const std::string text = "noted on a quiet host";
  a_->ok("save_text_snippet", {{"content", text}});
  ASSERT_GE(until_both_have({text}, 60s), 0) << counts({text});
  save_note(*a_, text, "first note");
  ASSERT_GE(until_on({b_.get()}, [&](Instance& i) { return note_on(i, text) == "first note"; }, 30s), 0);
  ASSERT_TRUE(a_->child->limit_output(4096));
  // Each round's status fills the small pipe within a few rounds.
  std::this_thread::sleep_for(std::chrono::seconds(6 * kInterval));
  save_note(*a_, text, "second note");
  const double took = until_on({b_.get()}, [&](Instance& i) { return note_on(i, text) == "second note"; },
                               std::chrono::seconds(2 * kInterval + 2));
  EXPECT_GE(took, 0) << "B's note: " << note_on(*b_, text) << "\n" << printable(a_->ok("get_lan_sync_status"));
  EXPECT_EQ(a_->ok("get_lan_sync_status")["state"], "hosting");
  std::cout << "[ figure ] the host's note after its events went unread on B " << took << " s after the edit\n";
}

// B's link is down longer than its expiry at the hub: each side makes a text meanwhile, and
// once the link is back both stores hold both.
TEST_F(CatchUpNetns, ALinkDownLongerThanTheMembersExpiryLosesNothing) {
  ASSERT_TRUE(net_->set_link(1, false));
  const std::vector<std::string> cut{"made on A while the link was down", "made on B while the link was down"};
  a_->ok("save_text_snippet", {{"content", cut[0]}});
  b_->ok("save_text_snippet", {{"content", cut[1]}});
  // The hub lets B go (three intervals and 15 s).
  ASSERT_TRUE(until([&] { return a_->ok("get_lan_sync_status")["peers"].size() == 1; }, 90s));
  ASSERT_TRUE(net_->set_link(1, true));
  const double seconds = until_both_have(cut, 120s);
  EXPECT_GE(seconds, 0) << counts(cut) << printable(a_->ok("get_lan_sync_status")) << "\n" << printable(b_->ok("get_lan_sync_status"));
  std::cout << "[ figure ] texts of the cut on both stores " << seconds << " s after the link came back\n";
}

// B quits while it is out of the group and, started again, joins by the group's link as a new
// user would: it goes back in as the member it was, so the text it made while away leaves it
// and the one made on A meanwhile reaches it, each once.
TEST_F(CatchUpNetns, AMemberJoiningByTheLinkAgainKeepsWhatItMadeAwayAndGetsWhatItMissed) {
  const std::string invitation = a_->ok("get_lan_sync_status")["invitation"];
  const std::string peer = b_->ok("get_lan_sync_status")["localPeerId"];
  ASSERT_TRUE(b_->call("set_lan_auto_repair", {{"enabled", false}}).contains("ok"));
  b_->child.reset();
  ASSERT_TRUE(until([&] { return a_->ok("get_lan_sync_status")["peers"].size() == 1; }, 60s));
  const std::vector<std::string> away{"made on A while B was closed", "made on B before it joined by the link"};
  a_->ok("save_text_snippet", {{"content", away[0]}});
  b_->start();
  b_->ok("save_text_snippet", {{"content", away[1]}});
  b_->enable_lan();
  ASSERT_NE(b_->ok("get_lan_sync_status")["state"], "connected");
  Json joined = b_->ok("join_lan_sync", {{"invitation", invitation}, {"deviceName", "Device B"}});
  ASSERT_EQ(joined["state"], "connected") << printable(joined);
  EXPECT_EQ(joined["localPeerId"], peer);
  const double seconds = until_both_have(away, 60s);
  EXPECT_GE(seconds, 0) << counts(away);
  std::cout << "[ figure ] texts of the absence on both stores " << seconds << " s after the join by link\n";
  for (Instance* i : all())
    EXPECT_TRUE(i->rows("SELECT text_content FROM paste_items GROUP BY text_content HAVING count(*) > 1").empty());
}

// The host is killed; its two members go on under one of them as the new host and each
// makes texts meanwhile; then the old host starts again and rejoins the room.
TEST_F(CatchUpNetns, ThreeDevicesKeepEveryTextOfAFailoverAndTheOldHostsReturn) {
  a_->kill_now();
  std::vector<std::string> made;
  ASSERT_TRUE(until([&] {
    const Json b = b_->ok("get_lan_sync_status"), c = c_->ok("get_lan_sync_status");
    return (b["state"] == "hosting" && c["state"] == "connected") || (c["state"] == "hosting" && b["state"] == "connected");
  }, 90s)) << printable(b_->ok("get_lan_sync_status")) << "\n" << printable(c_->ok("get_lan_sync_status"));
  for (int n = 0; n < 3; ++n)
    for (auto [i, name] : {std::pair{b_.get(), "B"}, std::pair{c_.get(), "C"}}) {
      made.push_back(std::string("made on ") + name + " after the failover " + std::to_string(n));
      i->ok("save_text_snippet", {{"content", made.back()}});
    }
  a_->start();
  made.push_back("made on A before it was back");
  a_->ok("save_text_snippet", {{"content", made.back()}});
  a_->enable_lan();
  const double seconds = until_both_have(made, 120s);
  EXPECT_GE(seconds, 0) << counts(made);
  std::cout << "[ figure ] every text of the failover on all three stores " << seconds << " s after the old host's start\n";
  for (Instance* i : all())
    EXPECT_TRUE(i->rows("SELECT text_content FROM paste_items GROUP BY text_content HAVING count(*) > 1").empty());
}

// A record made before the session (before a rejoin, before a failover) is edited on one
// device: the note or tag reaches every other device of the group, whichever made the record.
TEST_F(CatchUpNetns, ThreeDevicesCarryEditsOfOlderRecordsAfterARejoinAndAFailover) {
  const std::string older = "made on A before anyone left";
  a_->ok("save_text_snippet", {{"content", older}});
  ASSERT_GE(until_both_have({older}, 60s), 0) << counts({older});

  // B leaves and rejoins; then A and B each change the older record.
  ASSERT_NO_FATAL_FAILURE(step_out(*b_, 2));
  Json back = b_->call("rejoin_lan_group");
  ASSERT_TRUE(back.contains("ok")) << back.dump();
  ASSERT_TRUE(until([&] { return b_->ok("get_lan_sync_status")["state"] == "connected"; }, 30s));
  ASSERT_TRUE(b_->call("set_lan_auto_repair", {{"enabled", true}}).contains("ok"));
  save_note(*a_, older, "noted on A after B rejoined");
  double seconds = until_on({b_.get(), c_.get()}, [&](Instance& i) { return note_on(i, older) == "noted on A after B rejoined"; }, 60s);
  EXPECT_GE(seconds, 0) << "B: " << note_on(*b_, older) << " C: " << note_on(*c_, older);
  std::cout << "[ figure ] the host's note of an older record on both members " << seconds << " s after it was saved\n";
  save_note(*b_, older, "noted on B after its rejoin");
  seconds = until_on({a_.get(), c_.get()}, [&](Instance& i) { return note_on(i, older) == "noted on B after its rejoin"; }, 60s);
  EXPECT_GE(seconds, 0) << "A: " << note_on(*a_, older) << " C: " << note_on(*c_, older);
  std::cout << "[ figure ] the rejoined member's note on the others " << seconds << " s after it was saved\n";

  // The host is killed: under the new host, its member and it change the record again.
  a_->kill_now();
  Instance* host = nullptr;
  Instance* member = nullptr;
  ASSERT_TRUE(until([&] {
    const Json b = b_->ok("get_lan_sync_status"), c = c_->ok("get_lan_sync_status");
    if (b["state"] == "hosting" && c["state"] == "connected") host = b_.get(), member = c_.get();
    if (c["state"] == "hosting" && b["state"] == "connected") host = c_.get(), member = b_.get();
    return host != nullptr;
  }, 90s)) << b_->ok("get_lan_sync_status").dump() << "\n" << c_->ok("get_lan_sync_status").dump();
  Json paid = host->ok("create_tag", {{"name", "paid"}});
  host->ok("set_record_tags", {{"kind", "paste"}, {"recordId", record_id(*host, older)}, {"tagIds", {paid["id"]}}});
  save_note(*host, older, "noted on the new host");
  seconds = until_on({member}, [&](Instance& i) { return note_on(i, older) == "noted on the new host" && tags_on(i, older) == "paid"; }, 60s);
  EXPECT_GE(seconds, 0) << "member: " << note_on(*member, older) << " / " << tags_on(*member, older);
  std::cout << "[ figure ] the new host's note and tag on its member " << seconds << " s after they were saved\n";
  save_note(*member, older, "noted on the member under the new host");
  seconds = until_on({host}, [&](Instance& i) { return note_on(i, older) == "noted on the member under the new host"; }, 60s);
  EXPECT_GE(seconds, 0) << "host: " << note_on(*host, older);
  std::cout << "[ figure ] the member's note on the new host " << seconds << " s after it was saved\n";
  for (Instance* i : {b_.get(), c_.get()})
    EXPECT_TRUE(i->rows("SELECT text_content FROM paste_items GROUP BY text_content HAVING count(*) > 1").empty());
}

// C is away while B's text and A's reach only A and B; then A is killed and B hosts the room.
// When C comes back into it, both reach C from the new host, though the hub that had them is
// gone and one of them B only received.
TEST_F(CatchUpNetns, ThreeDevicesGiveAMemberBackWhatOnlyTheGoneHostRelayed) {
  ASSERT_NO_FATAL_FAILURE(step_out(*c_, 2));
  const std::vector<std::string> away{"made on B while C was away", "made on A while C was away"};
  b_->ok("save_text_snippet", {{"content", away[0]}});
  a_->ok("save_text_snippet", {{"content", away[1]}});
  ASSERT_TRUE(until([&] {
    for (const auto& t : away)
      if (count_of(*a_, t) != "1" || count_of(*b_, t) != "1") return false;
    return true;
  }, 60s)) << counts(away);
  ASSERT_NO_FATAL_FAILURE(fail_over_to_b_and_rejoin_c());
  const auto start = Clock::now();
  EXPECT_TRUE(until([&] { return count_of(*c_, away[0]) == "1" && count_of(*c_, away[1]) == "1"; }, 60s)) << counts(away);
  std::cout << "[ figure ] the texts only the gone host had relayed on the returning member "
            << std::chrono::duration<double>(Clock::now() - start).count() << " s after its rejoin\n";
  for (Instance* i : {b_.get(), c_.get()})
    EXPECT_TRUE(i->rows("SELECT text_content FROM paste_items GROUP BY text_content HAVING count(*) > 1").empty());
}

// A member whose rule leaves out existing records makes a text and an OCR record; the host
// takes them, answers the member's rounds and is killed before it relayed them to its other
// member, whose link is down meanwhile. That other member comes to host the room (the greater
// device id is elected): both records reach it from the member, which sends again what it
// made in the group, and so does the member's note of an earlier record made while the host
// was gone; no store holds a record twice. With a history (the rule shares existing
// records), the member sends that again from its oldest record.
void CatchUpNetns::members_records_the_killed_host_never_relayed() {
  const bool b_hosts_next = b_->ok("get_lan_discovery_status")["deviceId"].get<std::string>() >
                            c_->ok("get_lan_discovery_status")["deviceId"].get<std::string>();
  Instance& maker = b_hosts_next ? *c_ : *b_;
  Instance& next_host = b_hosts_next ? *b_ : *c_;
  const std::string relayed = "made on the member and relayed before the kill";
  maker.ok("save_text_snippet", {{"content", relayed}});
  ASSERT_GE(until_both_have({relayed}, 60s), 0) << counts({relayed});

  ASSERT_TRUE(net_->set_link(b_hosts_next ? 1 : 2, false));
  const std::uint64_t sent_before = maker.ok("get_lan_sync_status")["sentChanges"];
  const std::string text = "made on the member just before the kill";
  const std::string shot = "read on the member just before the kill";
  maker.ok("save_text_snippet", {{"content", text}});
  Json saved = maker.ok("save_ocr_image", {{"imageBase64", base64_encode(ipc_instance::png(9))}, {"filename", "m.png"}});
  maker.ok("create_history_record", {{"record", {{"id", "shot-on-the-member"}, {"timestamp", now_unix_ms()},
                                                 {"result", shot}, {"imageAssetFilePk", saved["assetFilePk"]}}}});
  const std::string shots = "SELECT count(*) FROM ocr_records WHERE result = '" + shot + "'";
  // The host's store holds both and its hub answered the member's rounds.
  ASSERT_TRUE(until([&] {
    return count_of(*a_, text) == "1" && a_->one(shots) == "1" &&
           maker.ok("get_lan_sync_status")["sentChanges"].get<std::uint64_t>() >= sent_before + 2;
  }, 30s)) << counts({text}) << a_->one(shots) << printable(maker.ok("get_lan_sync_status"));
  a_->kill_now();
  ASSERT_EQ(count_of(next_host, text), "0") << "the host relayed the text before the kill";
  // An edit made before the member is back goes to every store, not only with the copy sent again.
  save_note(maker, relayed, "noted on the member while the host was gone");
  ASSERT_TRUE(net_->set_link(b_hosts_next ? 1 : 2, true));
  ASSERT_TRUE(until([&] {
    return next_host.ok("get_lan_sync_status")["state"] == "hosting" && maker.ok("get_lan_sync_status")["state"] == "connected";
  }, 90s)) << printable(next_host.ok("get_lan_sync_status")) << "\n" << printable(maker.ok("get_lan_sync_status"));

  const double seconds = until_on({&next_host}, [&](Instance& i) {
    return count_of(i, text) == "1" && i.one(shots) == "1" && note_on(i, relayed) == "noted on the member while the host was gone";
  }, 60s);
  EXPECT_GE(seconds, 0) << "new host: text " << count_of(next_host, text) << ", OCR " << next_host.one(shots) << ", note '"
                        << note_on(next_host, relayed) << "'";
  std::cout << "[ figure ] the member's records the killed host never relayed on the new host " << seconds
            << " s after the failover\n";
  for (Instance* i : {&maker, &next_host}) {
    EXPECT_EQ(count_of(*i, relayed), "1") << i->home;
    EXPECT_EQ(i->one(shots), "1") << i->home;
    EXPECT_TRUE(i->rows("SELECT text_content FROM paste_items GROUP BY text_content HAVING count(*) > 1").empty());
  }
}

TEST_F(CatchUpNetns, ThreeDevicesKeepAMembersRecordsTheKilledHostNeverRelayed) {
  members_records_the_killed_host_never_relayed();
}
TEST_F(CatchUpNetns, ThreeDevicesKeepAMembersRecordsTheKilledHostNeverRelayedWithHistory) {
  members_records_the_killed_host_never_relayed();
}

// A record every device holds; one member gives it a note and a tag, the host takes that
// round and is killed before the other member read it (its link is down). The editor counts
// the edit delivered, and nobody sends the record again whole to a device that holds it: after
// the failover the edit still reaches the other device, whichever of the two hosts next.
void CatchUpNetns::edit_the_killed_host_took_reaches_every_holder(bool editor_hosts_next) {
  const bool b_hosts_next = b_->ok("get_lan_discovery_status")["deviceId"].get<std::string>() >
                            c_->ok("get_lan_discovery_status")["deviceId"].get<std::string>();
  Instance& next_host = b_hosts_next ? *b_ : *c_;
  Instance& other = b_hosts_next ? *c_ : *b_;
  Instance& editor = editor_hosts_next ? next_host : other;
  Instance& reader = editor_hosts_next ? other : next_host;
  const std::string held = "made on A and held by every device";
  a_->ok("save_text_snippet", {{"content", held}});
  ASSERT_GE(until_both_have({held}, 60s), 0) << counts({held});

  const int reader_link = &reader == b_.get() ? 1 : 2;
  ASSERT_TRUE(net_->set_link(reader_link, false));
  const std::uint64_t sent_before = editor.ok("get_lan_sync_status")["sentChanges"];
  Json urgent = editor.ok("create_tag", {{"name", "urgent"}});
  editor.ok("set_record_tags", {{"kind", "paste"}, {"recordId", record_id(editor, held)}, {"tagIds", {urgent["id"]}}});
  const std::string note = "noted just before the host was killed";
  save_note(editor, held, note);
  // The host's store holds the edit and its hub answered the editor's rounds.
  ASSERT_TRUE(until([&] {
    return note_on(*a_, held) == note && tags_on(*a_, held) == "urgent" &&
           editor.ok("get_lan_sync_status")["sentChanges"].get<std::uint64_t>() > sent_before;
  }, 30s)) << "A: '" << note_on(*a_, held) << "' / " << tags_on(*a_, held);
  a_->kill_now();
  ASSERT_NE(note_on(reader, held), note) << "the host relayed the note before the kill";
  ASSERT_TRUE(net_->set_link(reader_link, true));
  ASSERT_TRUE(until([&] {
    return next_host.ok("get_lan_sync_status")["state"] == "hosting" && other.ok("get_lan_sync_status")["state"] == "connected";
  }, 90s)) << printable(next_host.ok("get_lan_sync_status")) << "\n" << printable(other.ok("get_lan_sync_status"));

  const double seconds = until_on({&reader}, [&](Instance& i) {
    return note_on(i, held) == note && tags_on(i, held) == "urgent";
  }, 60s);
  EXPECT_GE(seconds, 0) << "reader: '" << note_on(reader, held) << "' / " << tags_on(reader, held);
  std::cout << "[ figure ] the edit the killed host never relayed on the other device " << seconds
            << " s after the failover\n";
  for (Instance* i : {&editor, &reader}) {
    EXPECT_EQ(count_of(*i, held), "1") << i->home;
    EXPECT_EQ(note_on(*i, held), note) << i->home;
    EXPECT_EQ(tags_on(*i, held), "urgent") << i->home;
    EXPECT_TRUE(i->rows("SELECT text_content FROM paste_items GROUP BY text_content HAVING count(*) > 1").empty());
  }
}

TEST_F(CatchUpNetns, ThreeDevicesCarryAMembersEditTheKilledHostNeverRelayed) {
  edit_the_killed_host_took_reaches_every_holder(false);
}
TEST_F(CatchUpNetns, ThreeDevicesCarryTheNextHostsEditTheKilledHostNeverRelayed) {
  edit_the_killed_host_took_reaches_every_holder(true);
}

// After a failover the member notes an older record of the old host's that nothing changed
// since: the note reaches the new host, as the resumed session still knows the record.
void CatchUpNetns::members_note_of_an_older_record_after_a_failover() {
  const bool b_hosts_next = b_->ok("get_lan_discovery_status")["deviceId"].get<std::string>() >
                            c_->ok("get_lan_discovery_status")["deviceId"].get<std::string>();
  Instance& member = b_hosts_next ? *c_ : *b_;
  Instance& next_host = b_hosts_next ? *b_ : *c_;
  const std::string older = "made on A before the failover";
  a_->ok("save_text_snippet", {{"content", older}});
  ASSERT_GE(until_both_have({older}, 60s), 0) << counts({older});
  a_->kill_now();
  ASSERT_TRUE(until([&] {
    return next_host.ok("get_lan_sync_status")["state"] == "hosting" && member.ok("get_lan_sync_status")["state"] == "connected";
  }, 90s)) << printable(next_host.ok("get_lan_sync_status")) << "\n" << printable(member.ok("get_lan_sync_status"));
  // Past the member's first rounds under the new host.
  std::this_thread::sleep_for(5s);
  save_note(member, older, "noted on the member after the failover");
  const double seconds = until_on({&next_host}, [&](Instance& i) { return note_on(i, older) == "noted on the member after the failover"; }, 40s);
  EXPECT_GE(seconds, 0) << "new host: '" << note_on(next_host, older) << "'";
  std::cout << "[ figure ] the member's note of an older record on the new host " << seconds << " s after it was saved\n";
}

TEST_F(CatchUpNetns, ThreeDevicesCarryAMembersNoteOfAnOlderRecordNothingChangedSinceAFailover) {
  members_note_of_an_older_record_after_a_failover();
}
TEST_F(CatchUpNetns, ThreeDevicesCarryAMembersNoteOfAnOlderRecordNothingChangedSinceAFailoverWithHistory) {
  members_note_of_an_older_record_after_a_failover();
}

// The host is killed and started again, so it has lost what its sessions knew; back in the
// room under the new host, the new host's note of an older record it had received reaches it.
TEST_F(CatchUpNetns, ThreeDevicesCarryEditsOfOlderRecordsToARestartedOldHost) {
  const std::vector<std::string> older{"made on C before the failover"};
  c_->ok("save_text_snippet", {{"content", older[0]}});
  ASSERT_GE(until_both_have(older, 60s), 0) << counts(older);
  a_->kill_now();
  Instance* host = nullptr;
  ASSERT_TRUE(until([&] {
    const Json b = b_->ok("get_lan_sync_status"), c = c_->ok("get_lan_sync_status");
    if (b["state"] == "hosting" && c["state"] == "connected") host = b_.get();
    if (c["state"] == "hosting" && b["state"] == "connected") host = c_.get();
    return host != nullptr;
  }, 90s)) << b_->ok("get_lan_sync_status").dump() << "\n" << c_->ok("get_lan_sync_status").dump();
  a_->start();
  a_->enable_lan();
  ASSERT_TRUE(until([&] { return a_->ok("get_lan_sync_status")["state"] == "connected"; }, 120s))
      << a_->ok("get_lan_sync_status").dump();
  for (const auto& t : older) save_note(*host, t, "noted on the new host: " + t);
  const double seconds = until_on({a_.get()}, [&](Instance& i) {
    for (const auto& t : older)
      if (note_on(i, t) != "noted on the new host: " + t) return false;
    return true;
  }, 60s);
  EXPECT_GE(seconds, 0) << "A: " << note_on(*a_, older[0]);
  std::cout << "[ figure ] the new host's note on the restarted old host " << seconds << " s after it was saved\n";
  for (Instance* i : all())
    EXPECT_TRUE(i->rows("SELECT text_content FROM paste_items GROUP BY text_content HAVING count(*) > 1").empty());
}

// C is restarted, so it has lost what its sessions knew and sends its recent records again
// whole. A edits one of them, or a record of B's that C holds, while C is gone (`away`) and
// another part right after C is back in the room: both edits end on every store, C's copy
// included, and nothing is doubled.
void CatchUpNetns::restart_c_amid_edits_of_its_record(const RestartCase& t) {
  const Rec rec = t.rec;
  Instance& maker = t.bs ? *b_ : *c_;
  const std::string older = rec != Rec::kPath ? "made on C before its restart"
                            : t.bs            ? "made-on-B-before-C-restarted.bin"
                                              : "made-on-C-before-its-restart.bin";
  const std::string copies =
      std::string("SELECT count(*) FROM ") + table_of(rec).table + " r WHERE" + where_text(rec, older);
  const auto files_of = [&](const Instance& i) { return files_named(i, older); };
  if (rec == Rec::kOcr) {
    Json saved = c_->ok("save_ocr_image", {{"imageBase64", base64_encode(ipc_instance::png(5))}, {"filename", "c.png"}});
    c_->ok("create_history_record", {{"record", {{"id", "shot-on-c"}, {"timestamp", now_unix_ms()}, {"result", older},
                                                 {"imageAssetFilePk", saved["assetFilePk"]}}}});
  } else if (rec == Rec::kPath) {
    ASSERT_NO_FATAL_FAILURE(import_file(maker, older, 9));
  } else {
    c_->ok("save_text_snippet", {{"content", older}});
  }
  ASSERT_GE(until_on(all(), [&](Instance& i) { return i.one(copies) == "1"; }, 60s), 0);
  std::map<const Instance*, std::size_t> files_before;
  if (rec == Rec::kPath)
    for (Instance* i : all()) {
      // The file has arrived where the record did not start.
      if (i != &maker) {
        ASSERT_TRUE(until([&] { return files_of(*i) == 1; }, 60s)) << i->home;
      }
      files_before[i] = files_of(*i);
    }
  Json paid = a_->ok("create_tag", {{"name", "paid"}});
  const auto note = [&] { save_note(*a_, older, "noted on A around C's restart", rec); };
  const auto tag = [&] {
    a_->ok("set_record_tags",
           {{"kind", table_of(rec).kind}, {"recordId", record_id(*a_, older, rec)}, {"tagIds", {paid["id"]}}});
  };
  if (t.killed) {
    c_->kill_now();
  } else {
    c_->child.reset();
    ASSERT_TRUE(until([&] { return a_->ok("get_lan_sync_status")["peers"].size() == 2; }, 60s));
  }
  if (t.before_the_mark) ASSERT_NO_FATAL_FAILURE(move_mark_past_its_records(*c_));
  const bool c_edits = t.c_edit != Edit::kNone;
  if (t.a_same_part) {
    Json urgent = a_->ok("create_tag", {{"name", "urgent"}});
    a_->ok("set_record_tags",
           {{"kind", table_of(rec).kind}, {"recordId", record_id(*a_, older, rec)}, {"tagIds", {urgent["id"]}}});
  }
  t.note_away || c_edits ? note() : tag();
  // B has it, so the group's rounds have passed it.
  ASSERT_TRUE(until([&] {
    return (t.note_away || c_edits ? note_on(*b_, older, rec) == "noted on A around C's restart"
                                   : tags_on(*b_, older, rec) == "paid") &&
           (!t.a_same_part || tags_on(*b_, older, rec) == "urgent");
  }, 60s));
  c_->start();
  const std::string c_id = record_id(*c_, older, rec);
  if (t.c_edit == Edit::kTag) {
    Json paid_on_c = c_->ok("create_tag", {{"name", "paid"}});
    c_->ok("set_record_tags", {{"kind", table_of(rec).kind}, {"recordId", c_id}, {"tagIds", {paid_on_c["id"]}}});
  } else if (t.c_edit == Edit::kFavouriteAndPin) {
    c_->ok(rec == Rec::kOcr ? "set_history_favorite" : "set_paste_favorite", {{"recordId", c_id}, {"favorite", true}});
    c_->ok("set_record_pin", {{"kind", table_of(rec).kind}, {"scope", "history"}, {"recordId", c_id}, {"pinned", true}});
  }
  c_->enable_lan();
  ASSERT_TRUE(until([&] { return c_->ok("get_lan_sync_status")["state"] == "connected"; }, 120s))
      << c_->ok("get_lan_sync_status").dump();
  if (!c_edits) t.note_away ? tag() : note();
  // C's edit came last to the group: it stays over the state A left, with A's note beside it.
  const bool tagged = t.c_edit != Edit::kFavouriteAndPin;
  const double seconds = until_on(all(), [&](Instance& i) {
    return note_on(i, older, rec) == "noted on A around C's restart" && (!tagged || tags_on(i, older, rec) == "paid") &&
           (tagged || favourite_and_pin(i, older, rec) == "1,1");
  }, 60s);
  EXPECT_GE(seconds, 0) << "C: " << note_on(*c_, older, rec) << " / " << tags_on(*c_, older, rec) << " / "
                        << favourite_and_pin(*c_, older, rec) << "; B: " << note_on(*b_, older, rec) << " / "
                        << tags_on(*b_, older, rec) << " / " << favourite_and_pin(*b_, older, rec);
  std::cout << "[ figure ] the edits of the record the restarted device holds on every store " << seconds
            << " s after the last was saved\n";
  for (Instance* i : all()) {
    EXPECT_TRUE(i->rows("SELECT text_content FROM paste_items GROUP BY text_content HAVING count(*) > 1").empty());
    EXPECT_EQ(i->one(copies), "1");
    if (rec == Rec::kPath) {
      EXPECT_EQ(files_of(*i), files_before[i]) << i->home;
    }
  }
  if (rec == Rec::kPath) {
    // Nothing was fetched again by the restarted device.
    const Json status = c_->ok("get_lan_sync_status");
    for (const Json& f : status.value("incomingFiles", Json::array())) EXPECT_NE(f.value("name", ""), older);
  }
}

TEST_F(CatchUpNetns, ThreeDevicesCarryEditsOfAQuitDevicesOwnRecordToItAfterItsStart) {
  restart_c_amid_edits_of_its_record({.killed = false, .note_away = true});
}

TEST_F(CatchUpNetns, ThreeDevicesCarryEditsOfAKilledDevicesOwnRecordToItAfterItsStart) {
  restart_c_amid_edits_of_its_record({.killed = true, .note_away = false});
}

TEST_F(CatchUpNetns, ThreeDevicesCarryEditsOfAnOwnRecordTheRestartDoesNotSendAgain) {
  restart_c_amid_edits_of_its_record({.killed = false, .note_away = true, .before_the_mark = true});
}

// The same roads for an OCR record of C's after a quit: sent again whole while the host also
// gives it back to C, and older than the mark, so only the host's backfill brings its state back.
TEST_F(CatchUpNetns, ThreeDevicesCarryEditsOfAQuitDevicesOwnOcrRecordToItAfterItsStart) {
  restart_c_amid_edits_of_its_record({.killed = false, .note_away = true, .rec = Rec::kOcr});
}

TEST_F(CatchUpNetns, ThreeDevicesCarryEditsOfAnOwnOcrRecordTheRestartDoesNotSendAgain) {
  restart_c_amid_edits_of_its_record({.killed = false, .note_away = true, .before_the_mark = true, .rec = Rec::kOcr});
}

// C's own edits after its start, before it is back: a tag, a favourite with a pin, and a tag
// over the one A gave the record meanwhile; A's note of the record made meanwhile stays too.
TEST_F(CatchUpNetns, ThreeDevicesKeepATagARestartedDeviceGaveItsRecordBeforeItWasBack) {
  restart_c_amid_edits_of_its_record({.killed = false, .note_away = true, .c_edit = Edit::kTag});
}

TEST_F(CatchUpNetns, ThreeDevicesKeepAFavouriteAndPinAKilledDeviceGaveItsOcrRecordBeforeItWasBack) {
  restart_c_amid_edits_of_its_record(
      {.killed = true, .note_away = true, .rec = Rec::kOcr, .c_edit = Edit::kFavouriteAndPin});
}

TEST_F(CatchUpNetns, ThreeDevicesKeepTheLaterTagOfARestartedDeviceOverOneGivenWhileItWasAway) {
  restart_c_amid_edits_of_its_record({.killed = false, .note_away = true, .c_edit = Edit::kTag, .a_same_part = true});
}

// C's link is down when A tags A's record "urgent" and C, later, tags it "paid"; C then stops
// sync and quits before the link is back. Stopping is no leaving of the group: started again
// and back in it by hand, C's later tag stays over A's on every store.
TEST_F(CatchUpNetns, ThreeDevicesKeepATagADeviceGaveBeforeItStoppedSyncAndQuit) {
  const std::string text = "made on A before C stopped";
  a_->ok("save_text_snippet", {{"content", text}});
  ASSERT_GE(until_on(all(), [&](Instance& i) { return count_of(i, text) == "1"; }, 60s), 0);
  ASSERT_TRUE(net_->set_link(2, false));
  Json urgent = a_->ok("create_tag", {{"name", "urgent"}});
  a_->ok("set_record_tags", {{"kind", "paste"}, {"recordId", record_id(*a_, text)}, {"tagIds", {urgent["id"]}}});
  ASSERT_TRUE(until([&] { return tags_on(*b_, text) == "urgent"; }, 60s));
  Json paid = c_->ok("create_tag", {{"name", "paid"}});
  c_->ok("set_record_tags", {{"kind", "paste"}, {"recordId", record_id(*c_, text)}, {"tagIds", {paid["id"]}}});
  ASSERT_TRUE(c_->call("set_lan_auto_repair", {{"enabled", false}}).contains("ok"));
  ASSERT_EQ(c_->ok("stop_lan_sync")["state"], "stopped");
  c_->child.reset();
  // Its leave was lost with the link: the host lets it go at its expiry.
  ASSERT_TRUE(until([&] { return a_->ok("get_lan_sync_status")["peers"].size() == 2; }, 90s));
  ASSERT_TRUE(net_->set_link(2, true));
  c_->start();
  c_->enable_lan();
  ASSERT_EQ(tags_on(*c_, text), "paid");
  ASSERT_TRUE(until([&] { return c_->call("rejoin_lan_group").contains("ok"); }, 60s));
  ASSERT_TRUE(until([&] { return c_->ok("get_lan_sync_status")["state"] == "connected"; }, 120s))
      << c_->ok("get_lan_sync_status").dump();
  const double seconds = until_on(all(), [&](Instance& i) { return tags_on(i, text) == "paid"; }, 60s);
  EXPECT_GE(seconds, 0) << "A: " << tags_on(*a_, text) << "; B: " << tags_on(*b_, text) << "; C: " << tags_on(*c_, text);
  std::cout << "[ figure ] the tag of the device that stopped sync on every store " << seconds
            << " s after it was back\n";
  for (Instance* i : all()) EXPECT_EQ(count_of(*i, text), "1");
}

// The same for a path reference of C's, quit and killed: its file reaches each other store
// once and is not asked of C again.
TEST_F(CatchUpNetns, ThreeDevicesCarryEditsOfAQuitDevicesOwnFileReferenceToItAfterItsStart) {
  restart_c_amid_edits_of_its_record({.killed = false, .note_away = true, .rec = Rec::kPath});
}

TEST_F(CatchUpNetns, ThreeDevicesCarryEditsOfAKilledDevicesOwnFileReferenceToItAfterItsStart) {
  restart_c_amid_edits_of_its_record({.killed = true, .note_away = false, .rec = Rec::kPath});
}

TEST_F(CatchUpNetns, ThreeDevicesCarryEditsOfAnOwnFileReferenceTheRestartDoesNotSendAgain) {
  restart_c_amid_edits_of_its_record({.killed = false, .note_away = true, .before_the_mark = true, .rec = Rec::kPath});
}

// B's file reference, held on C: A's edits made while C was away, and after, land on C's copy,
// which C does not fetch again, quit or killed.
TEST_F(CatchUpNetns, ThreeDevicesCarryEditsOfAnotherDevicesFileReferenceToAQuitDeviceAfterItsStart) {
  restart_c_amid_edits_of_its_record({.killed = false, .note_away = true, .rec = Rec::kPath, .bs = true});
}

TEST_F(CatchUpNetns, ThreeDevicesCarryTheTagOfAnotherDevicesFileReferenceToAQuitDeviceAfterItsStart) {
  restart_c_amid_edits_of_its_record({.killed = false, .note_away = false, .rec = Rec::kPath, .bs = true});
}

TEST_F(CatchUpNetns, ThreeDevicesCarryEditsOfAnotherDevicesFileReferenceToAKilledDeviceAfterItsStart) {
  restart_c_amid_edits_of_its_record({.killed = true, .note_away = true, .rec = Rec::kPath, .bs = true});
}

// C quits and, started again, notes a record before it is back in the group: its own or A's,
// with A's note of it made meanwhile or none. C's note reached the group last, so it ends on
// every store; A's note it met stays a version on C.
void CatchUpNetns::note_on_c_before_it_is_back(bool own, bool a_noted, bool killed, Rec rec) {
  const std::string older = rec == Rec::kPath ? (own ? "made-on-C-before-it-quit.bin" : "made-on-A-before-C-quit.bin")
                            : own            ? "made on C before it quit"
                                             : "made on A before C quit";
  const RecTable t = table_of(rec);
  Instance& maker = own ? *c_ : *a_;
  if (rec == Rec::kPath) {
    ASSERT_NO_FATAL_FAILURE(import_file(maker, older, own ? 51 : 52));
  } else if (rec == Rec::kOcr) {
    Json saved = maker.ok("save_ocr_image", {{"imageBase64", base64_encode(ipc_instance::png(own ? 6 : 7))}, {"filename", "n.png"}});
    maker.ok("create_history_record", {{"record", {{"id", "noted-shot"}, {"timestamp", now_unix_ms()}, {"result", older},
                                                   {"imageAssetFilePk", saved["assetFilePk"]}}}});
  } else {
    maker.ok("save_text_snippet", {{"content", older}});
  }
  const std::string copies = std::string("SELECT count(*) FROM ") + t.table + " r WHERE" + where_text(rec, older);
  ASSERT_GE(until_on(all(), [&](Instance& i) { return i.one(copies) == "1"; }, 60s), 0);
  std::map<const Instance*, std::size_t> files_before;
  if (rec == Rec::kPath)
    for (Instance* i : all()) {
      if (i != &maker) {
        ASSERT_TRUE(until([&] { return files_named(*i, older) == 1; }, 60s)) << i->home;
      }
      files_before[i] = files_named(*i, older);
    }
  if (killed) {
    c_->kill_now();
  } else {
    c_->child.reset();
    ASSERT_TRUE(until([&] { return a_->ok("get_lan_sync_status")["peers"].size() == 2; }, 60s));
  }
  const std::string theirs = "noted on A while C was closed", ours = "noted on C before it was back";
  if (a_noted) {
    save_note(*a_, older, theirs, rec);
    ASSERT_TRUE(until([&] { return note_on(*b_, older, rec) == theirs; }, 60s));
  }
  c_->start();
  save_note(*c_, older, ours, rec);
  c_->enable_lan();
  ASSERT_TRUE(until([&] { return c_->ok("get_lan_sync_status")["state"] == "connected"; }, 120s))
      << c_->ok("get_lan_sync_status").dump();
  // Killed, C is still a member when A's note is logged, so A's note reaches it as a change
  // meeting C's unsent one, decided as such a meeting is in a session: one of the two stays
  // everywhere and C keeps the other as a version.
  const auto settled = [&](Instance& i) {
    const std::string n = note_on(i, older, rec);
    return killed ? n == note_on(*a_, older, rec) && (n == ours || n == theirs) : n == ours;
  };
  const double seconds = until_on(all(), settled, 60s);
  EXPECT_GE(seconds, 0) << "A: " << note_on(*a_, older, rec) << "; B: " << note_on(*b_, older, rec) << "; C: "
                        << note_on(*c_, older, rec);
  std::cout << "[ figure ] the note C made before it was back settled on every store " << seconds
            << " s after its start\n";
  const std::string kept = c_->one(std::string("SELECT group_concat(v.content) FROM record_note_versions v JOIN ") +
                                   t.table + " r ON r.id = v.record_id WHERE v.kind = '" + t.kind + "' AND" +
                                   where_text(rec, older));
  if (a_noted) {
    const std::string lost = note_on(*c_, older, rec) == ours ? theirs : ours;
    EXPECT_NE(kept.find(lost), std::string::npos) << kept;
  }
  for (Instance* i : all()) {
    EXPECT_EQ(i->one(copies), "1") << i->home;
    if (rec == Rec::kPath) {
      EXPECT_EQ(files_named(*i, older), files_before[i]) << i->home;
    }
  }
}

TEST_F(CatchUpNetns, ThreeDevicesKeepANoteMadeOnARestartedDeviceBeforeItWasBack) {
  note_on_c_before_it_is_back(/*own=*/true, /*a_noted=*/false);
}

TEST_F(CatchUpNetns, ThreeDevicesKeepTheLaterNoteOfARestartedDeviceOverOneMadeWhileItWasAway) {
  note_on_c_before_it_is_back(/*own=*/true, /*a_noted=*/true);
}

TEST_F(CatchUpNetns, ThreeDevicesKeepARestartedDevicesNoteOfAnotherDevicesRecord) {
  note_on_c_before_it_is_back(/*own=*/false, /*a_noted=*/true);
}

TEST_F(CatchUpNetns, ThreeDevicesSettleTheNoteOfAKilledDeviceAndOneMadeWhileItWasAway) {
  note_on_c_before_it_is_back(/*own=*/true, /*a_noted=*/true, /*killed=*/true);
}

TEST_F(CatchUpNetns, ThreeDevicesSettleAKilledDevicesNoteOfAnotherDevicesRecord) {
  note_on_c_before_it_is_back(/*own=*/false, /*a_noted=*/true, /*killed=*/true);
}

// The same for OCR records: C's own record, quit and killed, and one of A's.
TEST_F(CatchUpNetns, ThreeDevicesKeepTheLaterNoteOfARestartedDeviceOnItsOwnOcrRecord) {
  note_on_c_before_it_is_back(/*own=*/true, /*a_noted=*/true, /*killed=*/false, Rec::kOcr);
}

TEST_F(CatchUpNetns, ThreeDevicesSettleTheNoteOfAKilledDeviceOnItsOwnOcrRecord) {
  note_on_c_before_it_is_back(/*own=*/true, /*a_noted=*/true, /*killed=*/true, Rec::kOcr);
}

TEST_F(CatchUpNetns, ThreeDevicesKeepARestartedDevicesNoteOfAnotherDevicesOcrRecord) {
  note_on_c_before_it_is_back(/*own=*/false, /*a_noted=*/true, /*killed=*/false, Rec::kOcr);
}

// The same for file references: C's own, with no note of the group's or A's, and one of A's.
TEST_F(CatchUpNetns, ThreeDevicesKeepANoteMadeOnARestartedDeviceBeforeItWasBackOnItsOwnFileReference) {
  note_on_c_before_it_is_back(/*own=*/true, /*a_noted=*/false, /*killed=*/false, Rec::kPath);
}

TEST_F(CatchUpNetns, ThreeDevicesKeepTheLaterNoteOfARestartedDeviceOnItsOwnFileReference) {
  note_on_c_before_it_is_back(/*own=*/true, /*a_noted=*/true, /*killed=*/false, Rec::kPath);
}

TEST_F(CatchUpNetns, ThreeDevicesKeepARestartedDevicesNoteOfAnotherDevicesFileReference) {
  note_on_c_before_it_is_back(/*own=*/false, /*a_noted=*/true, /*killed=*/false, Rec::kPath);
}

TEST_F(CatchUpNetns, ThreeDevicesSettleTheNoteOfAKilledDeviceOnItsOwnFileReference) {
  note_on_c_before_it_is_back(/*own=*/true, /*a_noted=*/true, /*killed=*/true, Rec::kPath);
}

TEST_F(CatchUpNetns, ThreeDevicesSettleAKilledDevicesNoteOfAnotherDevicesFileReference) {
  note_on_c_before_it_is_back(/*own=*/false, /*a_noted=*/true, /*killed=*/true, Rec::kPath);
}

// C quits while A and B each make a file reference; started again, C has lost what it knew and
// comes back to the same host: both references reach it with their files, once, and the one it
// had before it quit is neither doubled nor fetched as new.
TEST_F(CatchUpNetns, ThreeDevicesGiveARestartedMemberTheFileReferencesMadeWhileItWasAway) {
  const Made before{"made-on-B-before-C-quit.bin", b_.get()};
  ASSERT_NO_FATAL_FAILURE(import_file(*b_, before.name, 21));
  ASSERT_GE(until_files_on(all(), {before}, 60s), 0) << file_counts({before});
  c_->child.reset();
  ASSERT_TRUE(until([&] { return a_->ok("get_lan_sync_status")["peers"].size() == 2; }, 60s));
  const std::vector<Made> away{{"made-on-A-while-C-was-closed.bin", a_.get()},
                               {"made-on-B-while-C-was-closed.bin", b_.get()}};
  ASSERT_NO_FATAL_FAILURE(import_file(*a_, away[0].name, 22));
  ASSERT_NO_FATAL_FAILURE(import_file(*b_, away[1].name, 23));
  ASSERT_GE(until_files_on({a_.get(), b_.get()}, away, 60s), 0) << file_counts(away);
  c_->start();
  c_->enable_lan();
  ASSERT_TRUE(until([&] { return c_->ok("get_lan_sync_status")["state"] == "connected"; }, 120s))
      << c_->ok("get_lan_sync_status").dump();
  const double seconds = until_files_on({c_.get()}, away, 60s);
  EXPECT_GE(seconds, 0) << file_counts(away);
  std::cout << "[ figure ] the file references of the absence on the restarted member " << seconds
            << " s after it was connected\n";
  std::vector<Made> every = away;
  every.push_back(before);
  EXPECT_GE(until_files_on(all(), every, 5s), 0) << file_counts(every);
}

// C leaves while A and B each make a file reference; then A is killed and B hosts the room. C
// rejoins under B: A's reference, which only B still has, and B's own reach it with their files.
TEST_F(CatchUpNetns, ThreeDevicesGiveAMemberBackTheFileReferencesOnlyTheGoneHostRelayed) {
  ASSERT_NO_FATAL_FAILURE(step_out(*c_, 2));
  const std::vector<Made> away{{"made-on-A-while-C-was-away.bin", a_.get()},
                               {"made-on-B-while-C-was-away.bin", b_.get()}};
  ASSERT_NO_FATAL_FAILURE(import_file(*a_, away[0].name, 31));
  ASSERT_NO_FATAL_FAILURE(import_file(*b_, away[1].name, 32));
  ASSERT_GE(until_files_on({a_.get(), b_.get()}, away, 60s), 0) << file_counts(away);
  ASSERT_NO_FATAL_FAILURE(fail_over_to_b_and_rejoin_c());
  const double seconds = until_files_on({c_.get()}, away, 60s);
  EXPECT_GE(seconds, 0) << file_counts(away);
  std::cout << "[ figure ] the file references only the gone host relayed on the returning member " << seconds
            << " s after its rejoin\n";
  EXPECT_EQ(files_named(*b_, away[0].name), 1u);
}

// A is killed and started again, so it has lost what its sessions knew, and comes back under
// the new host, which owes it every record its store has: the file reference A holds already
// is not fetched again, while one made after its return arrives as usual.
TEST_F(CatchUpNetns, ThreeDevicesFetchNoFileARestartedOldHostHoldsAlready) {
  const Made before{"made-on-B-before-the-failover.bin", b_.get()};
  ASSERT_NO_FATAL_FAILURE(import_file(*b_, before.name, 41));
  ASSERT_GE(until_files_on(all(), {before}, 60s), 0) << file_counts({before});
  a_->kill_now();
  ASSERT_TRUE(until([&] {
    const Json b = b_->ok("get_lan_sync_status"), c = c_->ok("get_lan_sync_status");
    return (b["state"] == "hosting" && c["state"] == "connected") || (c["state"] == "hosting" && b["state"] == "connected");
  }, 90s)) << b_->ok("get_lan_sync_status").dump() << "\n" << c_->ok("get_lan_sync_status").dump();
  a_->start();
  a_->enable_lan();
  ASSERT_TRUE(until([&] { return a_->ok("get_lan_sync_status")["state"] == "connected"; }, 120s))
      << a_->ok("get_lan_sync_status").dump();
  std::this_thread::sleep_for(std::chrono::seconds(2 * kInterval));
  const Made after{"made-on-B-after-A-was-back.bin", b_.get()};
  ASSERT_NO_FATAL_FAILURE(import_file(*b_, after.name, 42));
  ASSERT_GE(until_files_on({a_.get()}, {after}, 60s), 0) << file_counts({after});
  std::set<std::string> fetched;
  const Json status = a_->ok("get_lan_sync_status");
  for (const Json& f : status.value("incomingFiles", Json::array())) fetched.insert(f.value("name", ""));
  EXPECT_TRUE(fetched.contains(after.name)) << printable(status);
  EXPECT_FALSE(fetched.contains(before.name)) << printable(status);
  EXPECT_EQ(refs_named(*a_, before.name), "1");
  EXPECT_EQ(files_named(*a_, before.name), 1u);
}

// B is killed and started again while A still lists it, so the hub kept what B knew. Before
// B is back it tags its own record, which nobody else edits; the record is recent (B sends it
// again whole) or older than B's last delivered round by more than the resend's minute of
// slack (B sends nothing of it again), the tag made after that round. The tag reaches A, and
// nothing is doubled.
void CatchUpNetns::killed_member_tags_its_own_record(Rec rec, bool older) {
  const std::string text = rec == Rec::kPath ? "tagged-on-b-after-its-kill.bin" : "tagged on B after its kill";
  if (rec == Rec::kOcr) {
    Json saved = b_->ok("save_ocr_image", {{"imageBase64", base64_encode(ipc_instance::png(7))}, {"filename", "b.png"}});
    b_->ok("create_history_record", {{"record", {{"id", "shot-on-b"}, {"timestamp", now_unix_ms()}, {"result", text},
                                                 {"imageAssetFilePk", saved["assetFilePk"]}}}});
  } else if (rec == Rec::kPath) {
    ASSERT_NO_FATAL_FAILURE(import_file(*b_, text, 61));
  } else {
    b_->ok("save_text_snippet", {{"content", text}});
  }
  const std::int64_t made_ms = now_unix_ms();
  const std::string copies = std::string("SELECT count(*) FROM ") + table_of(rec).table + " r WHERE" + where_text(rec, text);
  ASSERT_GE(until_on(all(), [&](Instance& i) { return i.one(copies) == "1"; }, 60s), 0);
  if (rec == Rec::kPath) ASSERT_TRUE(until([&] { return files_named(*a_, text) == 1; }, 60s));
  // B's mark passes the record; an older one is killed later, still within its expiry of the edit.
  std::this_thread::sleep_for(std::chrono::seconds(older ? 45 : 2 * kInterval + 1));
  b_->kill_now();
  const std::int64_t mark_ms = made_ms + 61'000;
  if (older) ASSERT_NO_FATAL_FAILURE(move_mark_past_its_records(*b_, mark_ms));
  b_->start();
  if (older) std::this_thread::sleep_for(std::chrono::milliseconds(std::max<std::int64_t>(0, mark_ms + 500 - now_unix_ms())));
  Json paid = b_->ok("create_tag", {{"name", "paid"}});
  b_->ok("set_record_tags",
         {{"kind", table_of(rec).kind}, {"recordId", record_id(*b_, text, rec)}, {"tagIds", {paid["id"]}}});
  ASSERT_EQ(a_->ok("get_lan_sync_status")["peers"].size(), all().size()) << "A dropped B before it was back";
  b_->enable_lan();
  ASSERT_TRUE(until([&] { return b_->ok("get_lan_sync_status")["state"] == "connected"; }, 120s));
  const double seconds = until_on({a_.get()}, [&](Instance& i) { return tags_on(i, text, rec) == "paid"; }, 40s);
  EXPECT_GE(seconds, 0) << "A: '" << tags_on(*a_, text, rec) << "' B: '" << tags_on(*b_, text, rec) << "'";
  std::cout << "[ figure ] the killed member's tag on A " << seconds << " s after it was connected\n";
  for (Instance* i : all()) EXPECT_EQ(i->one(copies), "1") << i->home;
}

TEST_F(CatchUpNetns, AKilledMembersTagOfItsOwnRecentTextReachesTheGroup) {
  killed_member_tags_its_own_record(Rec::kPaste, false);
}
TEST_F(CatchUpNetns, AKilledMembersTagOfItsOwnOlderTextReachesTheGroup) {
  killed_member_tags_its_own_record(Rec::kPaste, true);
}
TEST_F(CatchUpNetns, AKilledMembersTagOfItsOwnRecentOcrRecordReachesTheGroup) {
  killed_member_tags_its_own_record(Rec::kOcr, false);
}
TEST_F(CatchUpNetns, AKilledMembersTagOfItsOwnRecentPathReferenceReachesTheGroup) {
  killed_member_tags_its_own_record(Rec::kPath, false);
}

}  // namespace
}  // namespace tessmark::lan_sync
