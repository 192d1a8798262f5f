// A group of three real instances (tessmark-ipc, each with its own home) in three network
// namespaces on one bridge: A hosts, B and C join by the link. Records made on all three
// converge with their organisation; notes edited on two members at once, or on a member
// whose link is down for a moment, end the same everywhere; nothing crosses the bridge in clear; a
// killed member is dropped on time and a killed host is noticed by both members. Needs root.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "lan_sync/ipc_instance.h"
#include "lan_sync/pairing/pairing.h"
#include "lan_sync/device/sending_rule.h"
#include "lan_sync/device/trust.h"
#include "support/hash.h"
#include "support/text.h"
#include "testing/printable.h"
#include "testing/temp_dir.h"

using tessmark::testing::printable;

namespace tessmark::lan_sync {
namespace {

using namespace std::chrono_literals;
using ipc_instance::Instance;
using ipc_instance::until;
using netns::Child;
using netns::Namespaces;
using Clock = std::chrono::steady_clock;

// Longer runs of the offline-edit test, for a hunt: seconds from the environment, else 0.
double offline_env_seconds(const char* name) {
  const char* s = std::getenv(name);
  return s ? std::atof(s) : 0.0;
}

// How long C's link stays down after C's offline edit (TESSMARK_OFFLINE_AFTER_EDIT_MS, for
// hunts of the race with a round still connecting; 1 s).
int offline_after_edit_ms() {
  const char* s = std::getenv("TESSMARK_OFFLINE_AFTER_EDIT_MS");
  return s ? std::atoi(s) : 1000;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Files below `dir` whose name begins with `prefix`.
std::size_t files_named(const std::string& dir, const std::string& prefix) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec))
    if (it->is_regular_file() && it->path().filename().string().starts_with(prefix)) ++n;
  return n;
}

// "mode folder-mode" of each file under `dir` whose name starts with `prefix`, in octal.
std::vector<std::string> modes_of_files_named(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec))
    if (it->is_regular_file() && it->path().filename().string().starts_with(prefix)) {
      struct stat file {}, folder {};
      if (::stat(it->path().c_str(), &file) != 0 || ::stat(it->path().parent_path().c_str(), &folder) != 0) continue;
      char text[16];
      std::snprintf(text, sizeof text, "%o %o", file.st_mode & 0777, folder.st_mode & 0777);
      out.emplace_back(text);
    }
  return out;
}

// The temporary tables and triggers of every SQLite connection of a program started with
// the probe library (sqlite_probe.cpp), as "type name" lines, sorted; nullopt when it did
// not answer or a connection was busy.
std::optional<std::set<std::string>> temp_objects(const std::string& probe_dir, pid_t pid) {
  const std::string base = probe_dir + "/" + std::to_string(pid);
  std::filesystem::remove(base + ".answer");
  const int fd = ::open((base + ".ask").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;  // no reader yet
  (void)!::write(fd, "?\n", 2);
  ::close(fd);
  if (!ipc_instance::until([&] { return std::filesystem::exists(base + ".answer"); }, 30s)) return std::nullopt;
  std::ifstream in(base + ".answer");
  std::set<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (line.find(" error") != std::string::npos) return std::nullopt;
    std::istringstream words(line.substr(std::string("connection").size()));
    for (std::string type, name; words >> type >> name;) out.insert(type + " " + name);
  }
  return out;
}

std::size_t thread_count(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
    ++n;
  return n;
}

class GroupNetns : public ::testing::Test {
 protected:
  static constexpr int kInterval = 3;

  void SetUp() override {
    if (const std::string why = netns::peer_test_unavailable("json"); !why.empty()) GTEST_SKIP() << why;
    net_ = std::make_unique<Namespaces>("10.75.0", 3);
    ASSERT_TRUE(net_->ok());
    a_ = std::make_unique<Instance>(net_->a(), tmp_ / "a");
    b_ = std::make_unique<Instance>(net_->b(), tmp_ / "b");
    c_ = std::make_unique<Instance>(net_->c(), tmp_ / "c");
    for (Instance* i : {a_.get(), b_.get(), c_.get()}) i->enable_lan();
    idle_threads_ = thread_count(a_->child->pid());
    SyncScope scope = default_sync_scope();
    for (auto& f : scope.flags) f = true;
    Json hosted = a_->ok("start_lan_sync", {{"deviceName", "Device A"}, {"intervalSeconds", kInterval},
                                            {"scope", sync_scope_json(scope)}});
    ASSERT_EQ(hosted["state"], "hosting") << printable(hosted);
    link_ = hosted["invitation"];
    host_id_ = hosted["localPeerId"];
    for (auto [i, name] : {std::pair{b_.get(), "Device B"}, std::pair{c_.get(), "Device C"}}) {
      Json joined = i->ok("join_lan_sync", {{"invitation", link_}, {"deviceName", name}});
      ASSERT_EQ(joined["state"], "connected") << printable(joined);
    }
    // No wait for the host's next round: records made right after the joins must reach
    // every member as well.
    ASSERT_TRUE(until([&] { return a_->ok("get_lan_sync_status")["peers"].size() == 3; }));
  }

  // What a user sees of the paste texts: text, pinned, tags, note; sorted.
  static std::vector<std::string> dump(const Instance& i) {
    return i.rows(
        "SELECT p.text_content, (SELECT count(*) FROM paste_pins n WHERE n.item_pk = p.item_pk), "
        "(SELECT group_concat(name) FROM (SELECT t.name FROM paste_item_tags l JOIN tags t ON t.tag_pk = l.tag_pk "
        "WHERE l.item_pk = p.item_pk AND t.id NOT LIKE 'system:%' ORDER BY t.name)), "
        "(SELECT content FROM record_notes r WHERE r.kind = 'paste' AND r.record_id = p.id) "
        "FROM paste_items p WHERE p.kind = 'text' ORDER BY p.text_content");
  }
  static std::vector<std::string> ocr_dump(const Instance& i) {
    return i.rows("SELECT r.result, f.sha256, (SELECT content FROM record_notes n WHERE n.kind = 'ocr' AND "
                  "n.record_id = r.id) FROM ocr_records r JOIN asset_files f ON f.asset_file_pk = r.image_asset_file_pk "
                  "ORDER BY r.result");
  }
  static std::string paste_id(const Instance& i, const std::string& text) {
    return i.one("SELECT id FROM paste_items WHERE text_content = '" + text + "'");
  }
  static bool has_text(const Instance& i, const std::string& text) {
    return i.one("SELECT count(*) FROM paste_items WHERE text_content = '" + text + "'") == "1";
  }
  static std::string note_of(const Instance& i, const std::string& text) {
    return i.one("SELECT r.content FROM record_notes r JOIN paste_items p ON r.kind = 'paste' AND r.record_id = p.id "
                 "WHERE p.text_content = '" + text + "'");
  }
  static void save_note(Instance& i, const std::string& kind, const std::string& id, const std::string& text) {
    Json now = i.ok("get_record_note", {{"kind", kind}, {"recordId", id}});
    i.ok("save_record_note", {{"kind", kind}, {"recordId", id}, {"expectedRowVersion", now["rowVersion"]},
                              {"storageRevision", now["storageRevision"]}, {"content", text}});
  }
  static void note_text(Instance& i, const std::string& text, const std::string& note) {
    save_note(i, "paste", paste_id(i, text), note);
  }
  bool all_see_note(const std::string& text, const std::string& note) {
    return note_of(*a_, text) == note && note_of(*b_, text) == note && note_of(*c_, text) == note;
  }
  std::string notes(const std::string& text) {
    return note_of(*a_, text) + " / " + note_of(*b_, text) + " / " + note_of(*c_, text);
  }

  // 100 records made across the three with pins, tags and notes; the record texts carry
  // `marker`, so the capture can look for them.
  void make_records(const std::string& marker) {
    int made = 0;
    for (auto [i, name] : {std::pair{a_.get(), "a"}, std::pair{b_.get(), "b"}, std::pair{c_.get(), "c"}}) {
      const int texts = name == std::string("a") ? 32 : 33;
      ASSERT_TRUE(i->call_many("save_text_snippet", texts, [&](int k) {
        return Json{{"content", marker + " " + name + " " + std::to_string(100 + k)}};
      }));
      made += texts;
      const std::string first = marker + " " + name + " 100";
      i->ok("set_record_pin", {{"kind", "paste"}, {"recordId", paste_id(*i, first)}, {"pinned", true}});
      Json tag = i->ok("create_tag", {{"name", std::string("tag-") + name}});
      i->ok("set_record_tags", {{"kind", "paste"}, {"recordId", paste_id(*i, marker + " " + name + " 101")},
                                {"tagIds", {tag["id"]}}});
      note_text(*i, marker + " " + name + " 102", std::string("note from ") + name);
    }
    // Two OCR records on A with their images, one noted.
    for (int k = 0; k < 2; ++k) {
      Json saved = a_->ok("save_ocr_image", {{"imageBase64", base64_encode(ipc_instance::png(static_cast<std::uint8_t>(k + 5)))},
                                             {"filename", "shot.png"}});
      a_->ok("create_history_record",
             {{"record", {{"id", "shot-" + std::to_string(k)}, {"timestamp", 1700000000000 + k},
                          {"result", marker + " recognised " + std::to_string(k)}, {"imageAssetFilePk", saved["assetFilePk"]}}}});
      ++made;
    }
    save_note(*a_, "ocr", "shot-0", "ocr note from a");
    ASSERT_EQ(made, 100);
  }

  std::unique_ptr<Namespaces> net_;
  ::tessmark::testing::TempDir tmp_;
  std::unique_ptr<Instance> a_, b_, c_;
  std::string link_, host_id_;
  std::size_t idle_threads_ = 0;
};

// Capture on the host's side of the bridge while the group works.
struct Capture {
  std::string file;
  pid_t pid = -1;
  Capture(const std::string& ns, std::string path) : file(std::move(path)) {
    pid = ::fork();
    if (pid == 0) {
      ::execlp("ip", "ip", "netns", "exec", ns.c_str(), "tcpdump", "-i", "eth0", "-U", "-s", "0", "-w", file.c_str(),
               "tcp", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGINT);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~Capture() { stop(); }
};

TEST_F(GroupNetns, RecordsConvergeEditsEndTheSameEverywhereAndNothingTravelsInClear) {
  ASSERT_TRUE(netns::run("command -v tcpdump")) << "tcpdump is needed (scripts/setup installs it)";
  Capture capture(net_->a(), tmp_ / "bridge.pcap");
  ASSERT_TRUE(until([&] { return std::filesystem::exists(capture.file); }, 60s));

  const std::string marker = "plain-record-text";
  const auto made_at = Clock::now();
  make_records(marker);
  const auto last_made = Clock::now();
  const auto converged = [&] {
    const auto on_a = dump(*a_);
    return on_a.size() == 98 && dump(*b_) == on_a && dump(*c_) == on_a && ocr_dump(*a_).size() == 2 &&
           ocr_dump(*b_) == ocr_dump(*a_) && ocr_dump(*c_) == ocr_dump(*a_);
  };
  EXPECT_TRUE(until(converged, 180s)) << ::testing::PrintToString(dump(*a_)).substr(0, 2000) << "\nB has "
                                      << dump(*b_).size() << ", C has " << dump(*c_).size();
  const double after_last = seconds_since(last_made);
  std::cout << "100 records converged on three devices " << seconds_since(made_at) << " s after the first was made, "
            << after_last << " s after the last\n";
  // The maker's next round takes it to the hub, the others' next rounds bring it: two
  // intervals, and a second for the apply and this check's own polling.
  EXPECT_LE(after_last, 2.0 * kInterval + 1.0);
  const auto on_a = dump(*a_);
  EXPECT_NE(std::find(on_a.begin(), on_a.end(), marker + " a 100|1|NULL|NULL"), on_a.end());
  EXPECT_NE(std::find(on_a.begin(), on_a.end(), marker + " b 101|0|tag-b|NULL"), on_a.end());
  EXPECT_NE(std::find(on_a.begin(), on_a.end(), marker + " c 102|0|NULL|note from c"), on_a.end());
  EXPECT_EQ(b_->one("SELECT count(*) FROM record_notes WHERE content = 'ocr note from a'"), "1");

  // B and C edit one note within one interval: one of the two edits ends on all three.
  const std::string shared = marker + " a 110";
  note_text(*b_, shared, "B's edit");
  note_text(*c_, shared, "C's edit");
  EXPECT_TRUE(until([&] {
    const std::string on_a = note_of(*a_, shared);
    return (on_a == "B's edit" || on_a == "C's edit") && all_see_note(shared, on_a);
  })) << notes(shared);
  std::cout << "B and C edited one note at once; all three keep " << note_of(*a_, shared) << "\n";

  // Paste switched off from C: a paste made on A no longer reaches C (the categories are
  // the group's, so B neither).
  Json narrowed = c_->ok("set_lan_sync_scope", {{"scope", {{"paste", false}}}});
  EXPECT_EQ(narrowed["scope"]["paste"], false) << printable(narrowed);
  EXPECT_TRUE(until([&] { return a_->ok("get_lan_sync_status")["scope"]["paste"] == false; }));
  a_->ok("save_text_snippet", {{"content", marker + " while paste is off"}});
  a_->ok("save_ocr_image", {{"imageBase64", base64_encode(ipc_instance::png(40))}, {"filename", "off.png"}});
  // A record that still travels shows that a round went past the paste.
  Json saved = a_->ok("save_ocr_image", {{"imageBase64", base64_encode(ipc_instance::png(41))}, {"filename", "x.png"}});
  a_->ok("create_history_record", {{"record", {{"id", "shot-off"}, {"timestamp", 1700000001000},
                                               {"result", marker + " during paste off"},
                                               {"imageAssetFilePk", saved["assetFilePk"]}}}});
  EXPECT_TRUE(until([&] { return ocr_dump(*c_).size() == 3; }));
  EXPECT_EQ(c_->one("SELECT count(*) FROM paste_items WHERE text_content LIKE '%while paste is off'"), "0");
  c_->ok("set_lan_sync_scope", {{"scope", {{"paste", true}}}});
  EXPECT_TRUE(until([&] { return a_->ok("get_lan_sync_status")["scope"]["paste"] == true; }));

  // C sends only what it marks (pinned records): a text it pins reaches A and B, one it
  // leaves alone does not.
  const Json marked_rule = {{"includeExisting", false}, {"markedOnly", true}, {"favorites", false}, {"pins", true},
                            {"groups", false},          {"allGroups", true},  {"groupKeys", Json::array()},
                            {"wholeGroups", false},     {"tagsEnabled", false}, {"notes", false},
                            {"allTags", true},          {"tagNames", Json::array()}};
  Json ruled = c_->ok("set_lan_sync_scope", {{"scope", {{"selection", marked_rule}}}});
  EXPECT_EQ(ruled["scope"]["selection"]["markedOnly"], true) << printable(ruled);
  const std::string pinned = marker + " pinned on marked-only c";
  const std::string unmarked = marker + " unmarked on marked-only c";
  c_->ok("save_text_snippet", {{"content", unmarked}});
  c_->ok("save_text_snippet", {{"content", pinned}});
  c_->ok("set_record_pin", {{"kind", "paste"}, {"recordId", paste_id(*c_, pinned)}, {"pinned", true}});
  const auto marked_at = Clock::now();
  EXPECT_TRUE(until([&] { return has_text(*a_, pinned) && has_text(*b_, pinned); }, 90s))
      << "on A: " << has_text(*a_, pinned) << ", on B: " << has_text(*b_, pinned) << "\nC: " << printable(c_->ok("get_lan_sync_status"));
  std::cout << "C's marked text reached A and B " << seconds_since(marked_at) << " s after it was pinned\n";
  // A later record of A's shows a round went past the unmarked one.
  a_->ok("save_text_snippet", {{"content", marker + " after the marked one on c"}});
  EXPECT_TRUE(until([&] { return has_text(*b_, marker + " after the marked one on c"); }));
  EXPECT_FALSE(has_text(*a_, unmarked));
  EXPECT_FALSE(has_text(*b_, unmarked));

  // Nothing doubled on the way.
  for (Instance* i : {a_.get(), b_.get(), c_.get()})
    EXPECT_TRUE(i->rows("SELECT text_content FROM paste_items GROUP BY text_content HAVING count(*) > 1").empty());

  // The capture saw the group's traffic, and none of the record texts in it.
  capture.stop();
  const std::string bytes = netns::read_text(capture.file);
  EXPECT_GT(bytes.size(), 20'000u) << "the capture holds too little to mean anything";
  for (const std::string& clear : {marker, std::string("note from"), std::string("offline on C"), std::string("tag-b")})
    EXPECT_EQ(bytes.find(clear), std::string::npos) << clear << " crossed the bridge in clear";
  std::cout << "captured " << bytes.size() << " bytes on the host's link, no record text among them\n";
}

// C's link drops for a few seconds while C and B edit the same note. C's session rides the
// drop out (its round is sent again once the link is back), the group keeps its host and
// its three members, and the note ends the same on all three. A change carries no edit
// time, so the edit the host hears last wins: when C's offline edit is the later one, it is
// on all three; when B's edit came later than C's offline one, the result is one of the two
// edits, the same everywhere.
TEST_F(GroupNetns, AMemberOfflineForAMomentKeepsTheNewerEditAndStaysInTheGroup) {
  const std::string marker = "offline-record-text";
  ASSERT_TRUE(b_->call_many("save_text_snippet", 2, [&](int k) { return Json{{"content", marker + " b " + std::to_string(111 + k)}}; }));
  ASSERT_TRUE(until([&] { return paste_id(*c_, marker + " b 112") != "no row"; }));
  const std::string c_id = c_->ok("get_lan_sync_status")["localPeerId"];
  struct Offline {
    const char* name;
    bool c_first;
    const char* text;
  };
  for (const Offline& k : {Offline{"C edits first, B's edit is newer", true, "b 111"},
                           Offline{"B edits first, C's offline edit is newer", false, "b 112"}}) {
    SCOPED_TRACE(k.name);
    const std::string text = marker + " " + k.text;
    ASSERT_TRUE(net_->set_link(2, false));
    const auto down = Clock::now();
    // What the three said while the test waited, shown when a check fails.
    std::string timeline, last;
    const auto watch = [&] {
      std::string now;
      for (Instance* i : {a_.get(), b_.get(), c_.get()}) {
        Json st = i->ok("get_lan_sync_status");
        now += " | " + st["state"].dump() + " " + st["error"].dump() + " host " +
               st["coordinatorPeerId"].dump().substr(0, 9) + " peers " + std::to_string(st["peers"].size());
      }
      now += " | " + notes(text);
      if (now != last) timeline += std::to_string(seconds_since(down)) + " s" + now + "\n";
      last = now;
    };
    if (k.c_first) note_text(*c_, text, "offline on C");
    note_text(*b_, text, "online on B");
    EXPECT_TRUE(until([&] {
      watch();
      return note_of(*a_, text) == "online on B";
    })) << timeline;
    if (!k.c_first) {
      note_text(*c_, text, "offline on C");
      // C's retry for it starts while the link is still down. A round collected before the
      // edit may still be connecting (up to the 5 s connect time-out) and bring B's edit back
      // first: C then sends its own before it applies B's, so the host's order decides.
      std::this_thread::sleep_for(std::chrono::milliseconds(offline_after_edit_ms()));
    }
    // TESSMARK_OFFLINE_DOWN_SECONDS keeps the link down longer.
    while (seconds_since(down) < offline_env_seconds("TESSMARK_OFFLINE_DOWN_SECONDS")) {
      watch();
      std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(c_->ok("get_lan_sync_status")["state"], "connected") << "C's session outlasts the drop\n" << timeline;
    ASSERT_TRUE(net_->set_link(2, true));
    const auto up = Clock::now();
    std::cout << k.name << ": C's link was down " << seconds_since(down) << " s\n";
    if (k.c_first) {
      // Two intervals after the link is back, so a moment when C holds B's edit before its
      // own comes back is not taken for the end.
      EXPECT_TRUE(until([&] {
        watch();
        const std::string a = note_of(*a_, text);
        return seconds_since(up) > 2 * kInterval && (a == "online on B" || a == "offline on C") &&
               all_see_note(text, a);
      })) << timeline;
      std::cout << k.name << ": all three end with \"" << note_of(*a_, text) << "\"\n";
    } else {
      EXPECT_TRUE(until([&] {
        watch();
        return all_see_note(text, "offline on C");
      })) << timeline;
    }
    // The group holds past the moment the host would have dropped C had the drop's silence
    // counted (three intervals and 15 s after the link went down, and a round more): a
    // stale expiry or an election would show by then. TESSMARK_OFFLINE_WATCH_SECONDS watches
    // longer after the link is back.
    const double watch_from_down = 3 * kInterval + 15 + kInterval;
    const double watch_from_up = offline_env_seconds("TESSMARK_OFFLINE_WATCH_SECONDS");
    const auto same_group = [&] {
      Json st = a_->ok("get_lan_sync_status");
      if (st["state"] != "hosting" || st["peers"].size() != 3) return false;
      for (Instance* i : {b_.get(), c_.get()}) {
        Json m = i->ok("get_lan_sync_status");
        if (m["state"] != "connected" || m["coordinatorPeerId"] != host_id_) return false;
      }
      return true;
    };
    bool held = true;
    while (held && (seconds_since(down) < watch_from_down || seconds_since(up) < watch_from_up)) {
      watch();
      held = same_group();
      if (held) std::this_thread::sleep_for(200ms);
    }
    watch();
    EXPECT_TRUE(held) << "the group changed " << seconds_since(up) << " s after the link was back\n" << timeline;
    std::cout << k.name << ": the group held " << seconds_since(up) << " s after the link was back\n";
    // Nobody left or took over: A still hosts B and C, and C is still A's member.
    Json host = a_->ok("get_lan_sync_status");
    EXPECT_EQ(host["state"], "hosting");
    EXPECT_EQ(host["peers"].size(), 3u) << printable(host["peers"]);
    Json member = c_->ok("get_lan_sync_status");
    EXPECT_EQ(member["state"], "connected") << printable(member);
    EXPECT_EQ(member["localPeerId"], c_id);
    EXPECT_EQ(member["coordinatorPeerId"], host_id_);
    EXPECT_EQ(b_->ok("get_lan_sync_status")["coordinatorPeerId"], host_id_) << timeline;
  }
}

TEST_F(GroupNetns, AKilledMemberIsDroppedOnTimeAKilledHostIsNoticedAndAStopLeavesNothing) {
  auto parsed = parse_invitation_link(link_);
  ASSERT_TRUE(parsed);
  const std::string port = std::to_string(parsed->port());
  const std::string c_id = c_->ok("get_lan_sync_status")["localPeerId"];
  // Live text of C's held at the hub for A and B: sent under C's id by the independent peer.
  const std::string labels = tmp_ / "labels.json";
  netns::write_our_labels(labels);
  const std::string b_id = b_->ok("get_lan_sync_status")["localPeerId"];
  const auto speak = [&](const std::string& ns, const Json& request) {
    Child client(ns, {"/usr/bin/python3", netns::lan_peer_dir() + "/lanpeer.py", "client", "10.75.0.1", port,
                      "--secret", hex_encode(parsed->secret), "--labels", labels, "--json", request.dump()});
    return json_parse(client.line(30s)).value_or(Json());
  };
  Json sent = speak(net_->c(), {{"kind", "live_text_update"}, {"peer_id", c_id}, {"revision", 1},
                     {"targets", {host_id_, b_id}}, {"text", "live from C"}});
  ASSERT_TRUE(sent.is_object() && sent["error"].is_null()) << printable(sent);
  EXPECT_TRUE(until([&] { return a_->ok("get_lan_live_text", {{"localPeerId", host_id_}})["sourcePeerId"] == c_id; }));
  const Json b_poll{{"kind", "live_text_poll"}, {"peer_id", b_id}, {"cursor", 0}};
  Json waiting = speak(net_->b(), b_poll);
  ASSERT_EQ(waiting["liveTexts"].size(), 1u) << printable(waiting);
  // A path reference of C's reserved at the hub, its file half uploaded: the reservation
  // waits for the rest, holding the part in A's spool.
  const std::string reserved = c_id + ":path-left-behind";
  const std::string content(600'000, 'r');
  const std::string part = tmp_ / "part.bin";
  std::ofstream(part, std::ios::binary) << content.substr(0, 524'288);
  const Json file{{"name", "left-behind.txt"}, {"size", content.size()}, {"sha256", sha256_hex(content)}};
  Json announced = speak(net_->c(), {{"kind", "auto_file_reserve"}, {"peer_id", c_id},
                                     {"changes", {{{"key", reserved}, {"recordKind", "path_file"}, {"created", true},
                                                   {"timestamp", 1'700'000'000'000}, {"favorite", false}}}}});
  ASSERT_TRUE(announced.is_object() && announced["error"].is_null()) << printable(announced);
  Json begun = speak(net_->c(), {{"kind", "file_begin"}, {"peer_id", c_id}, {"file", file}, {"transfer_key", reserved}});
  ASSERT_TRUE(begun.is_object() && begun["error"].is_null()) << printable(begun);
  Child writer(net_->c(), {"/usr/bin/python3", netns::lan_peer_dir() + "/lanpeer.py", "client", "10.75.0.1", port,
                           "--secret", hex_encode(parsed->secret), "--labels", labels, "--attachment-file", part,
                           "--json", Json{{"kind", "file_write"}, {"peer_id", c_id}, {"sha256", file["sha256"]},
                                          {"offset", 0}, {"transfer_key", reserved}}.dump()});
  Json wrote = json_parse(writer.line(30s)).value_or(Json());
  ASSERT_EQ(wrote["fileReply"]["offset"], 524'288) << printable(wrote);
  const std::string a_spool = a_->home + "/.cache/tessmark/lan";
  ASSERT_EQ(files_named(a_spool, "upload-"), 1u);
  // The part that came so far is this user's alone, as the whole file will be.
  EXPECT_EQ(modes_of_files_named(a_spool, "upload-"), std::vector<std::string>{"600 700"});

  // Killed right after a round of its own, so the hub heard from C just then.
  const Json before = c_->ok("get_lan_sync_status")["lastSyncAt"];
  ASSERT_TRUE(until([&] { return c_->ok("get_lan_sync_status")["lastSyncAt"] != before; }, 60s));
  const auto last_heard = Clock::now();
  c_->kill_now();
  // Silent, not yet dropped: the reservation still waits for C's upload.
  EXPECT_EQ(files_named(a_spool, "upload-"), 1u);
  ASSERT_TRUE(until([&] { return a_->ok("get_lan_sync_status")["peers"].size() == 2; }, 60s));
  const double dropped_after = seconds_since(last_heard);
  std::cout << "killed member dropped " << dropped_after << " s after it was last heard\n";
  // 3 x 3 + 15 = 24 s; the round's answer reaches C a little after the hub heard it.
  EXPECT_GE(dropped_after, 23.0);
  EXPECT_LE(dropped_after, 25.5);
  // C's live text went with it: B's inbox no longer holds it.
  Json after = speak(net_->b(), b_poll);
  EXPECT_TRUE(after["error"].is_null()) << printable(after);
  EXPECT_TRUE(after["liveTexts"].empty()) << printable(after);
  EXPECT_EQ(b_->ok("get_lan_sync_status")["state"], "connected");
  // And its pending reservation with the part of its file; the record reached nobody.
  EXPECT_TRUE(until([&] { return files_named(a_spool, "upload-") == 0; }, 10s)) << "C's part is still in A's spool";
  for (Instance* i : {a_.get(), b_.get()})
    EXPECT_EQ(i->one("SELECT count(*) FROM path_references WHERE filename = 'left-behind.txt'"), "0");

  // The host stops: its threads and its port go with the group.
  c_->start();
  c_->enable_lan();
  Json rejoined = c_->ok("join_lan_sync", {{"invitation", link_}, {"deviceName", "Device C"}});
  ASSERT_EQ(rejoined["state"], "connected") << printable(rejoined);
  ASSERT_TRUE(until([&] { return a_->ok("get_lan_sync_status")["peers"].size() == 3; }));

  // Host killed: its machine now refuses the members' connections, and both members say
  // "disconnected" within 2 s (their live-text polls, not their next rounds).
  const auto killed = Clock::now();
  a_->kill_now();
  double b_after = -1, c_after = -1;
  EXPECT_TRUE(until([&] {
    if (b_after < 0 && b_->ok("get_lan_sync_status")["state"] == "disconnected") b_after = seconds_since(killed);
    if (c_after < 0 && c_->ok("get_lan_sync_status")["state"] == "disconnected") c_after = seconds_since(killed);
    return b_after >= 0 && c_after >= 0;
  }, 60s));
  std::cout << "killed host: B disconnected after " << b_after << " s, C after " << c_after << " s\n";
  EXPECT_LE(std::max(b_after, c_after), 2.0);

  // A new host on the same store: after its stop no thread of the group is left, none of
  // its temporary tables and triggers on any connection of the store, and the port is
  // closed. The probe library lists what each connection holds.
  const std::string probe_dir = tmp_ / "probe";
  std::filesystem::create_directories(probe_dir);
  a_->extra_env = {"TESSMARK_SQLITE_PROBE_DIR=" + probe_dir, "LD_PRELOAD=" + netns::lan_driver("liblan_sqlite_probe.so")};
  a_->start();
  a_->enable_lan();
  const pid_t a_pid = a_->child->pid();
  std::optional<std::set<std::string>> before_group, in_group, after_stop;
  ASSERT_TRUE(until([&] { return (before_group = temp_objects(probe_dir, a_pid)).has_value(); }, 60s));
  const std::size_t idle = thread_count(a_->child->pid());
  Json hosted = a_->ok("start_lan_sync", {{"deviceName", "Device A"}, {"intervalSeconds", kInterval}});
  ASSERT_EQ(hosted["state"], "hosting") << printable(hosted);
  const std::string link = hosted["invitation"];
  for (Instance* i : {b_.get(), c_.get()}) {
    Json joined = i->ok("join_lan_sync", {{"invitation", link}, {"deviceName", "Member"}});
    ASSERT_EQ(joined["state"], "connected") << printable(joined);
  }
  ASSERT_TRUE(until([&] { return a_->ok("get_lan_sync_status")["peers"].size() == 3; }));
  EXPECT_GT(thread_count(a_->child->pid()), idle);
  ASSERT_TRUE(until([&] { return (in_group = temp_objects(probe_dir, a_pid)).has_value(); }, 60s));
  EXPECT_TRUE(in_group->contains("table tessmark_lan_session_records")) << "the probe sees no session tables";
  EXPECT_TRUE(std::any_of(in_group->begin(), in_group->end(), [](const std::string& o) { return o.starts_with("trigger "); }));
  EXPECT_EQ(a_->ok("stop_lan_sync")["state"], "stopped");
  EXPECT_TRUE(until([&] { return thread_count(a_->child->pid()) <= idle; }, 60s))
      << thread_count(a_->child->pid()) << " threads, " << idle << " before the group";
  EXPECT_TRUE(until([&] { return (after_stop = temp_objects(probe_dir, a_pid)) == before_group; }, 60s))
      << (after_stop ? Json(*after_stop).dump() : "no answer");
  std::cout << "temporary objects on the host's connections: " << before_group->size() << " before the group, "
            << in_group->size() << " while hosting, " << (after_stop ? after_stop->size() : 0) << " after the stop\n";
  auto reparsed = parse_invitation_link(link);
  ASSERT_TRUE(reparsed);
  EXPECT_FALSE(netns::run("ip netns exec " + net_->b() + " timeout 5 bash -c '</dev/tcp/10.75.0.1/" +
                          std::to_string(reparsed->port()) + "'"))
      << "the port still answers";
  // The members notice the stop.
  EXPECT_TRUE(until([&] {
    return b_->ok("get_lan_sync_status")["state"] != "connected" && c_->ok("get_lan_sync_status")["state"] != "connected";
  }, 60s));
}

}  // namespace
}  // namespace tessmark::lan_sync
