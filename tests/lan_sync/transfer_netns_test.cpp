// The window's transfer commands in the real back end, each side in its own network
// namespace: tessmark-ipc A hosts, tessmark-ipc B joins, a file member C receives. A sends
// in one hop, B through A's hub; both follow the progress to "complete" and C's bytes
// match; a cancel mid-download leaves nothing in any side's temporary roots. Needs root.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <signal.h>
#include <sys/wait.h>

#include <sqlite3.h>

#include "lan_sync/netns_fixture.h"
#include "support/hash.h"
#include "testing/printable.h"
#include "testing/temp_dir.h"

using tessmark::testing::printable;

namespace tessmark::lan_sync {
namespace {

using namespace std::chrono_literals;
using netns::Child;
using netns::Namespaces;
using testing::TempDir;
namespace fs = std::filesystem;

using netns::write_random_file;
// Full paths of the files below `folder`. The tests read an empty result as "cleaned up" and pass
// the paths on to file_size, so they must stay usable as they are.
std::vector<std::string> left_in(const std::string& folder) { return netns::files_below(folder); }

// tessmark-ipc in a namespace with its own home.
struct AppSide {
  // Everything the app writes goes below this folder. A second AppSide on the same home is
  // therefore a restart that finds what the killed process left.
  std::string home;
  std::unique_ptr<Child> child;
  // Starts at 1 because call() reads a missing id as 0, so a message without an id can't be taken
  // for a reply. The ids 9000 to 9002 that some tests send by hand stay clear of this counter.
  int next_id = 1;
  // Starts the process at once; nothing has been exchanged with it when the constructor returns.
  // The first call() is what shows that it answers.
  AppSide(const std::string& ns, std::string home_dir) : home(std::move(home_dir)) {
    fs::create_directories(home);
    // `env` sets the variables and then runs the program. Each XDG folder is set as well as HOME,
    // so values inherited from the machine running the test can't lead the app outside `home`.
    // lan_folder() depends on the cache entry here.
    child = std::make_unique<Child>(
        ns, std::vector<std::string>{"env", "HOME=" + home, "XDG_DATA_HOME=" + home + "/data",
                                     "XDG_STATE_HOME=" + home + "/state", "XDG_CONFIG_HOME=" + home + "/config",
                                     "XDG_CACHE_HOME=" + home + "/cache", "XDG_RUNTIME_DIR=" + home + "/run",
                                     netns::ipc_program()});
  }
  // Sends one command and waits up to 120 s for the message carrying its id, so other output in
  // between doesn't count as the answer. The whole reply comes back, "ok" or "err", for tests that
  // expect an error. A command that answers late blocks here, which is why the tests that
  // interrupt a transfer use child->send() instead.
  Json call(const std::string& command, const Json& args = Json::object()) {
    const int id = next_id++;
    child->send(Json{{"id", id}, {"cmd", command}, {"args", args}}.dump());
    return child->event("", 120s, [id](const Json& j) { return j.value("id", 0) == id; });
  }
  // For commands that have to succeed. An error reply is recorded as a non-fatal failure and null
  // is returned, so `ok(...)["state"]` then compares as null and the test goes on.
  Json ok(const std::string& command, const Json& args = Json::object()) {
    Json r = call(command, args);
    EXPECT_TRUE(r.contains("ok")) << command << ": " << printable(r);
    return r.contains("ok") ? r["ok"] : Json();
  }
  std::string lan_folder() const { return home + "/cache/tessmark/lan"; }
};

// Polls every 200 ms, so a state shorter than that can be missed. The limit is looked at between
// checks: a check that itself waits on a call can run past it.
bool until(const std::function<bool()>& check, std::chrono::seconds limit = 120s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (check()) return true;
    std::this_thread::sleep_for(200ms);
  }
  // One last look after the deadline, for a change that came during the final sleep. It also means
  // that `check` runs at least once, even with a limit of zero.
  return check();
}

// Starts the group afresh for each test: A hosting, B connected and C joined, with the three peer
// ids known. A skip or a fatal failure in SetUp keeps the test body from running.
class TransferNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = netns::peer_test_unavailable("json"); !why.empty()) GTEST_SKIP() << why;
    // Three namespaces, one for each of A, B and C. They have to exist before any child is started
    // in them.
    net_ = std::make_unique<Namespaces>("10.73.0", 3);
    ASSERT_TRUE(net_->ok());
    a_ = std::make_unique<AppSide>(net_->a(), tmp_ / "a");
    b_ = std::make_unique<AppSide>(net_->b(), tmp_ / "b");
    // Both apps have the feature switched on and report "ready" before either hosts or joins.
    for (AppSide* side : {a_.get(), b_.get()})
      EXPECT_EQ(side->ok("set_lan_sync_enabled", {{"enabled", true}})["state"], "ready");
    // A 3 s interval keeps the rounds short. The membership expiry test counts on it, and the
    // at-once test raises it to 10 s.
    Json hosted = a_->ok("start_lan_sync", {{"deviceName", "Device A"}, {"intervalSeconds", 3}});
    ASSERT_EQ(hosted["state"], "hosting") << printable(hosted);
    // Commands name the local peer by this id; another side's id is refused, as the first test
    // checks.
    a_id_ = hosted["localPeerId"];
    // The temporary stream is closed at the end of this statement, so the invitation is completely
    // on disk before C, started below, is given the file.
    std::ofstream(link_file_) << hosted["invitation"].get<std::string>();
    Json joined = b_->ok("join_lan_sync", {{"invitation", hosted["invitation"]}, {"deviceName", "Device B"}});
    ASSERT_EQ(joined["state"], "connected") << printable(joined);
    b_id_ = joined["localPeerId"];
    fs::create_directories(keep_);
    // C is a driver program, not the app: it takes text commands such as "hold-after 1" and "quit"
    // and answers with named events. It joins by the same invitation as B, read from the link
    // file.
    c_ = std::make_unique<Child>(
        net_->c(), std::vector<std::string>{netns::lan_driver("lan_file_member_driver"), "--link-file", link_file_,
                                            "--name", "C", "--lan-folder", tmp_ / "lan-c", "--keep", keep_});
    // Waiting for C's join makes its id available as a target and ensures that no test sends to a
    // member still on its way in.
    Json c_joined = c_->event("joined", 60s);
    ASSERT_TRUE(c_joined.is_object());
    c_id_ = c_joined.value("peerId", "");
  }
  // Progress of a transfer until its phase is `phase` (or it is final); the last answer.
  Json follow(AppSide& side, const std::string& local_peer_id, const std::string& request_id, const std::string& phase) {
    // Stops at any final phase, so a transfer that fails while "complete" is awaited returns at
    // once instead of using up the 120 s. Callers must therefore check the phase they get. An
    // error reply is returned whole, so that printing it shows the code.
    Json last;
    until([&] {
      last = side.call("get_lan_file_transfer_progress", {{"localPeerId", local_peer_id}, {"requestId", request_id}});
      // "ok" may be missing or null; both count as no phase yet and polling goes on.
      const std::string now = last.contains("ok") && last["ok"].is_object() ? last["ok"].value("phase", "") : "";
      return now == phase || now == "complete" || now == "failed" || now == "cancelled";
    });
    return last.contains("ok") ? last["ok"] : last;
  }
  // The target is always C; tests that send to A or B build the call themselves. The raw reply is
  // returned because some callers expect an error code.
  Json send(AppSide& side, const std::string& local_peer_id, const std::string& path, const std::string& request_id) {
    return side.call("transfer_lan_path", {{"localPeerId", local_peer_id}, {"path", path}, {"targets", {c_id_}},
                                           {"requestId", request_id}});
  }

  // Declared first because link_file_ and keep_ are built from it, and destroyed last, after the
  // processes that work in the folder.
  TempDir tmp_;
  std::string link_file_ = tmp_ / "link";
  std::string keep_ = tmp_ / "keep";
  // Declared before the three sides so that it is destroyed after them: the children go first,
  // then the namespaces they run in.
  std::unique_ptr<Namespaces> net_;
  std::unique_ptr<AppSide> a_, b_;
  std::unique_ptr<Child> c_;
  std::string a_id_, b_id_, c_id_;
};

// Four parts on one group: a send from the host, a send from a member, the refusals for a reused
// id or a wrong peer, and a cancel. The order matters, since the refusals rely on "from-b" having
// completed.
TEST_F(TransferNetns, TheHostAndAMemberSendThroughTheCommandsAndACancelLeavesNothingBehind) {
  const std::string from_a = tmp_ / "from-a.bin", from_b = tmp_ / "from-b.bin", big = tmp_ / "big.bin";
  // The extra 11 bytes make the size 1,572,875, not a multiple of 512 KiB, so a short tail has to
  // arrive too. B's file, at 3,145,733 bytes, does the same.
  const std::string sha_a = write_random_file(from_a, 3 * 524'288 + 11, 1);
  const std::string sha_b = write_random_file(from_b, 6 * 524'288 + 5, 2);
  write_random_file(big, 24 * 524'288, 3);

  // The host in one hop.
  Json sent = send(*a_, a_id_, from_a, "from-a");
  // A successful reply carries "ok": null. The default is the string "not ok", so an error reply,
  // which has no "ok", is not null and fails here.
  EXPECT_TRUE(sent.value("ok", Json("not ok")).is_null()) << printable(sent);
  Json done = follow(*a_, a_id_, "from-a", "complete");
  EXPECT_EQ(done.value("phase", ""), "complete") << printable(done);
  // The default is the opposite of what is expected, so a missing field fails. The host is its own
  // hub and has nothing to upload; for B below the expectation and the default are the other way
  // round.
  EXPECT_EQ(done.value("uploadRequired", true), false);
  // C names what it keeps by digest, so the name to look for is known in advance. The check polls
  // because C is a separate process.
  ASSERT_TRUE(until([&] { return fs::exists(keep_ + "/" + sha_a); })) << "C has A's file under its digest";

  // A member through the hub.
  EXPECT_TRUE(send(*b_, b_id_, from_b, "from-b").value("ok", Json("not ok")).is_null());
  done = follow(*b_, b_id_, "from-b", "complete");
  EXPECT_EQ(done.value("phase", ""), "complete") << printable(done);
  EXPECT_EQ(done.value("uploadRequired", false), true);
  // All 3,145,733 bytes went up to the hub, tail included.
  EXPECT_EQ(done.value("uploadedBytes", 0), 6 * 524'288 + 5);
  ASSERT_EQ(done["receipts"].size(), 1u);
  EXPECT_EQ(done["receipts"][0]["peerId"], c_id_);
  EXPECT_EQ(done["receipts"][0]["complete"], true);
  ASSERT_TRUE(until([&] { return fs::exists(keep_ + "/" + sha_b); }));
  // A file under the right name need not have the right content, so the bytes are hashed again.
  EXPECT_EQ(sha256_file(keep_ + "/" + sha_b).value().sha256_hex, sha_b);
  EXPECT_TRUE(send(*b_, b_id_, from_b, "from-b")["ok"].is_null()) << "a completed transfer answers at once";
  // The id "from-b" belongs to a transfer of another file, so using it with from_a is refused
  // instead of being answered as a repeat.
  EXPECT_EQ(send(*b_, b_id_, from_a, "from-b")["err"], "SYNC_TRANSFER_CHANGED");
  // A's peer id is not B's own, so B refuses the command although the file and target are valid.
  EXPECT_EQ(send(*b_, a_id_, from_b, "other")["err"], "SYNC_SESSION_EXPIRED");

  // Cancelled while C holds a partial download.
  c_->send("hold-after 1");
  EXPECT_TRUE(send(*b_, b_id_, big, "to-cancel").value("ok", Json("not ok")).is_null());
  ASSERT_TRUE(c_->event("holding", 120s).is_object());
  EXPECT_TRUE(b_->call("cancel_lan_file_transfer", {{"localPeerId", b_id_}, {"requestId", "to-cancel"}}).value("ok", Json("not ok")).is_null());
  // C is let go after the cancel has been accepted, so what it meets when it continues is the
  // cancelled transfer.
  c_->send("release");
  // The filter passes over "received" events without an error, such as those of files that arrived
  // earlier.
  Json c_end = c_->event("received", 120s, [](const Json& j) { return j.contains("error"); });
  EXPECT_EQ(c_end.value("error", ""), "SYNC_TRANSFER_CANCELLED") << printable(c_end);
  done = follow(*b_, b_id_, "to-cancel", "cancelled");
  EXPECT_EQ(done.value("phase", ""), "cancelled") << printable(done);
  // Cancelled is final: pausing afterwards answers with the cancel code and does not bring the
  // transfer back.
  EXPECT_EQ(b_->call("set_lan_file_transfer_paused", {{"localPeerId", b_id_}, {"requestId", "to-cancel"},
                                                      {"paused", true}})["err"],
            "SYNC_TRANSFER_CANCELLED");
  // The sender's staged copy, the hub's spool and C's partial download all have to go. Each side
  // clears up in its own time, hence the polling.
  for (const std::string& folder : {a_->lan_folder(), b_->lan_folder(), std::string(tmp_ / "lan-c")}) {
    SCOPED_TRACE(folder);
    EXPECT_TRUE(until([&] { return left_in(folder).empty(); }, 60s)) << left_in(folder).front();
  }
  c_->send("quit");
  EXPECT_TRUE(c_->event("left", 60s).is_object());
}

// The file below `home` whose path ends in `tail`, or "".
std::string found_below(const std::string& home, const std::string& tail) {
  // With the error code, a `home` that can't be opened gives "" instead of an exception. If
  // several paths match, the first one met is returned, in no fixed order, so callers pass a tail
  // that is specific enough.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
    if (it->path().string().ends_with(tail)) return it->path().string();
  return "";
}

// One value of a read-only query on the store below `home`.
std::string sqlite_one(const std::string& home, const std::string& sql) {
  // The store is searched for by name, so the tests don't depend on where below the home the app
  // puts it.
  const std::string db = found_below(home, "/pix_hub.sqlite3");
  sqlite3* conn = nullptr;
  // The result tells failures apart: "no store" if the file is missing or can't be opened, "no
  // row" if the query fails, finds nothing or yields NULL. Neither can equal an expected count
  // such as "1".
  std::string out = "no store";
  if (!db.empty() && sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    // The app is running and may hold a lock on the store, so the query waits up to 5 s instead of
    // failing at once.
    sqlite3_busy_timeout(conn, 5000);
    sqlite3_stmt* st = nullptr;
    out = "no row";
    if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      if (const auto* text = sqlite3_column_text(st, 0)) out = reinterpret_cast<const char*>(text);
    // The column text belongs to the statement, so it has been copied into `out` before this. The
    // statement must also be finalized before the close, which would otherwise refuse as busy.
    sqlite3_finalize(st);
  }
  // Reached on every path: SQLite can hand out a connection even when opening fails, and closing a
  // null one does nothing.
  sqlite3_close(conn);
  return out;
}

// B is the receiver here, once from the host and once from C. The file on disk, the rows in B's
// store, the sender's receipt and the emptied spool are checked for a consistent result.
TEST_F(TransferNetns, AMemberAppStoresWhatItReceivesAsARegisteredManagedFileAndConfirmsAfterward) {
  const std::string to_b = tmp_ / "for-b.txt", from_c = tmp_ / "from-c.bin";
  const std::string sha_a = write_random_file(to_b, 2 * 524'288 + 3, 4);
  const std::string sha_c = write_random_file(from_c, 524'288 + 9, 5);
  Json sent = a_->call("transfer_lan_path", {{"localPeerId", a_id_}, {"path", to_b}, {"targets", {b_id_}},
                                            {"requestId", "to-b"}});
  EXPECT_TRUE(sent.value("ok", Json("not ok")).is_null()) << printable(sent);
  Json done = follow(*a_, a_id_, "to-b", "complete");
  EXPECT_EQ(done.value("phase", ""), "complete") << printable(done);
  // "complete" comes after B's commit: the file is in place and registered by then.
  const std::string managed = "assets/files/lan-transfer/" + sha_a + "/for-b.txt";
  const std::string placed = found_below(b_->home, managed);
  ASSERT_FALSE(placed.empty()) << "B has the file at " << managed;
  EXPECT_EQ(sha256_file(placed).value().sha256_hex, sha_a);
  // `placed` ends in `managed`, so cutting that length off leaves the data folder with its slash:
  // "/x/data/assets/files/..." becomes "/x/data/".
  const std::string data_dir = placed.substr(0, placed.size() - managed.size());
  EXPECT_EQ(sqlite_one(b_->home, "SELECT count(*) FROM path_references WHERE filename = 'for-b.txt'"), "1");
  EXPECT_EQ(sqlite_one(b_->home, "SELECT count(*) FROM asset_files WHERE sha256 = '" + sha_a + "'"), "1");
  EXPECT_TRUE(left_in(data_dir + "assets/files/lan-sync/.pending-v1").size() <= 1) << "only the ledger's owner marker";
  for (const std::string& f : left_in(data_dir + "assets/files/lan-sync/.pending-v1"))
    EXPECT_TRUE(f.ends_with(".tessmark-receive-owner")) << f;

  // From another member through the hub.
  c_->send("send from-c " + b_id_ + " " + from_c);
  Json c_sent = c_->event("sent", 120s);
  EXPECT_EQ(c_sent.value("outcome", ""), "ok") << printable(c_sent);
  const std::string second = "assets/files/lan-transfer/" + sha_c + "/from-c.bin";
  ASSERT_TRUE(until([&] { return !found_below(b_->home, second).empty(); })) << "B stores C's file too";
  EXPECT_EQ(sha256_file(found_below(b_->home, second)).value().sha256_hex, sha_c);
  // Each attempt sends one "status" and reads one answer, so requests and events stay paired. The
  // "sent" event alone doesn't show that B has stored the file; the complete receipt does.
  EXPECT_TRUE(until([&] {
    c_->send("status from-c");
    Json status = c_->event("status", 60s);
    return status["receipts"].size() == 1 && status["receipts"][0].value("complete", false);
  })) << "the hub hears B's confirmation";
  EXPECT_TRUE(until([&] { return left_in(b_->lan_folder()).empty(); }, 60s)) << "B's spool lets the files go";
}

// The incoming-file entries of a side's status.
Json incoming_of(AppSide& side) { return side.ok("get_lan_sync_status").value("incomingFiles", Json::array()); }

// A member hears of a file sent to it from the coordinator's live-text answers and fetches it
// at once: with rounds every 10 s, a file sent right after one of B's rounds is stored before
// the next was due, in one hop from the host and from another member through the hub.
TEST_F(TransferNetns, AMemberStartsASentFileAtOnceNotAtItsNextRound) {
  a_->ok("set_lan_sync_interval", {{"intervalSeconds", 10}});
  // B learns of the new interval from the host. Starting before that would leave B on 3 s rounds,
  // and an ordinary round could then pass for an immediate fetch.
  ASSERT_TRUE(until([&] { return b_->ok("get_lan_sync_status").value("intervalSeconds", 0) == 10; }, 30s));
  // B's wall clock at its last round; the next one at the interval comes 10 s after it.
  const auto last_round = [&] { return b_->ok("get_lan_sync_status").value("lastSyncAt", std::int64_t{0}); };
  // Waits for the time of the last round to change and returns the new value, so the caller starts
  // with nearly the whole 10 s ahead of it. The delay is about one 200 ms poll plus the call.
  const auto just_after_a_round = [&] {
    const std::int64_t before = last_round();
    std::int64_t now = before;
    EXPECT_TRUE(until([&] { return (now = last_round()) != before; }, 30s));
    return now;
  };
  // Wall clock in milliseconds, to be comparable with lastSyncAt, which another process on the
  // same machine stamps. A steady clock has no such shared starting point.
  const auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  struct Case {
    const char* name;
    bool from_host;
  };
  for (const Case& c : {Case{"from-a.bin", true}, Case{"from-c.bin", false}}) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp_ / c.name;
    // The two cases differ in content and name, so the path awaited in the second can't be met by
    // the file stored in the first.
    const std::string sha = write_random_file(path, 3 * 524'288 + 17, c.from_host ? 7 : 8);
    const std::string managed = "assets/files/lan-transfer/" + sha + "/" + c.name;
    // Taken after the file has been written, so that making 1.5 MiB of random data doesn't use up
    // part of the measured time.
    const std::int64_t round = just_after_a_round();
    if (c.from_host) {
      EXPECT_TRUE(a_->call("transfer_lan_path", {{"localPeerId", a_id_}, {"path", path}, {"targets", {b_id_}},
                                                 {"requestId", "at-once"}})["ok"].is_null());
    } else {
      c_->send("send at-once " + b_id_ + " " + path);
      EXPECT_EQ(c_->event("sent", 60s).value("outcome", ""), "ok");
    }
    // The 60 s limit is far longer than the interval, so a file that comes late still gets as far
    // as the timing check below and fails there with the clearer message.
    ASSERT_TRUE(until([&] { return !found_below(b_->home, managed).empty(); }, 60s))
        << printable(incoming_of(*b_)) << " " << printable(b_->ok("get_lan_sync_status").value("error", Json()));
    // With a round at t, the next is due at t + 10,000 ms. Anything seen in place before t + 9,000
    // ms can't have waited for it.
    EXPECT_LT(now_ms() - round, 9'000) << "stored only at B's next round at the interval";
    EXPECT_EQ(sha256_file(found_below(b_->home, managed)).value().sha256_hex, sha);
  }
  EXPECT_EQ(b_->ok("get_lan_sync_status")["state"], "connected");
}

// The host is both hub and receiver here, so the file passes through its spool and ends in its
// store; both ends are checked.
TEST_F(TransferNetns, AMemberSendsToTheHostWhichStoresListsAndConfirmsTheFile) {
  const std::string for_a = tmp_ / "for-a.bin";
  const std::string sha = write_random_file(for_a, 5 * 524'288 + 21, 6);
  Json sent = b_->call("transfer_lan_path", {{"localPeerId", b_id_}, {"path", for_a}, {"targets", {a_id_}},
                                            {"requestId", "to-host"}});
  EXPECT_TRUE(sent.value("ok", Json("not ok")).is_null()) << printable(sent);
  Json done = follow(*b_, b_id_, "to-host", "complete");
  EXPECT_EQ(done.value("phase", ""), "complete") << printable(done);
  ASSERT_EQ(done["receipts"].size(), 1u) << printable(done);
  EXPECT_EQ(done["receipts"][0]["peerId"], a_id_);
  // The receipt counts the full 2,621,461 bytes, not a rounded number of blocks.
  EXPECT_EQ(done["receipts"][0]["bytes"], 5 * 524'288 + 21);
  // "complete" follows the host's commit: stored, registered and listed by then.
  const std::string managed = "assets/files/lan-transfer/" + sha + "/for-a.bin";
  const std::string placed = found_below(a_->home, managed);
  ASSERT_FALSE(placed.empty()) << "A has the file at " << managed;
  EXPECT_EQ(sha256_file(placed).value().sha256_hex, sha);
  EXPECT_EQ(sqlite_one(a_->home, "SELECT count(*) FROM asset_files WHERE sha256 = '" + sha + "'"), "1");
  Json listed = a_->ok("query_active_path_references", {{"limit", 40}});
  // Searching the dumped answer finds the name wherever it is placed in the listing.
  EXPECT_NE(listed.dump().find("for-a.bin"), std::string::npos) << printable(listed);
  // The stored file stays in the incoming list as received, with where it was saved.
  EXPECT_TRUE(until([&] {
    // equivalent() asks whether both paths lead to the same file, so a different spelling of the
    // path is accepted. The made-up default doesn't exist; with the error code that gives false,
    // not an exception.
    const Json listed_in = incoming_of(*a_);
    std::error_code missing;
    return listed_in.size() == 1 && listed_in[0].value("phase", "") == "received" &&
           fs::equivalent(listed_in[0].value("path", std::string("/nonexistent")), placed, missing);
  }, 10s)) << printable(incoming_of(*a_));
  // Sent again under the same id: answered at once, nothing stored twice.
  EXPECT_TRUE(b_->call("transfer_lan_path", {{"localPeerId", b_id_}, {"path", for_a}, {"targets", {a_id_}},
                                             {"requestId", "to-host"}})["ok"].is_null());
  // The row count shows that the repeated send made no second entry in the host's store.
  EXPECT_EQ(sqlite_one(a_->home, "SELECT count(*) FROM path_references WHERE filename = 'for-a.bin'"), "1");
  // The hub lets the spooled copy go once the host has it; B's staged copy goes too.
  for (const std::string& folder : {a_->lan_folder(), b_->lan_folder()}) {
    SCOPED_TRACE(folder);
    EXPECT_TRUE(until([&] { return left_in(folder).empty(); }, 60s)) << left_in(folder).front();
  }
}

TEST_F(TransferNetns, AMembersStatusListsAFileWhileItArrivesKeepsItAsReceivedOnceStoredAndDropsACancelledOne) {
  const std::string slow = tmp_ / "slow.bin", gone = tmp_ / "gone.bin";
  const std::string sha = write_random_file(slow, 24 * 524'288, 7);
  write_random_file(gone, 24 * 524'288, 8);
  // Pausing is done at A, the sender. It is the means of holding a 12 MiB transfer still while B's
  // list is read.
  const auto pause = [&](const std::string& id, bool paused) {
    return a_->call("set_lan_file_transfer_paused", {{"localPeerId", a_id_}, {"requestId", id}, {"paused", paused}});
  };
  // Held at the hub as soon as it is accepted: B's download starts and waits there.
  EXPECT_TRUE(a_->call("transfer_lan_path", {{"localPeerId", a_id_}, {"path", slow}, {"targets", {b_id_}},
                                            {"requestId", "slow"}}).value("ok", Json("not ok")).is_null());
  // Sent straight after the transfer is accepted, so that it takes effect before the file has
  // arrived in full.
  EXPECT_TRUE(pause("slow", true).value("ok", Json("not ok")).is_null());
  Json listed;
  ASSERT_TRUE(until([&] {
    listed = incoming_of(*b_);
    return listed.size() == 1 && listed[0].value("phase", "") == "paused";
  })) << printable(listed);
  // A reference into `listed`, which the polls below overwrite. Checks on `entry` have to stay
  // above the next assignment.
  const Json& entry = listed[0];
  EXPECT_EQ(entry.value("name", ""), "slow.bin");
  EXPECT_EQ(entry.value("peerId", ""), a_id_);
  EXPECT_EQ(entry.value("peerName", ""), "Device A");
  EXPECT_EQ(entry.value("size", 0ull), 24ull * 524'288);
  // Less than the full 12,582,912 bytes shows that the file is listed while still incomplete.
  EXPECT_LT(entry.value("bytes", 0ull), 24ull * 524'288);
  EXPECT_TRUE(entry["error"].is_null());
  EXPECT_GT(entry.value("sequence", 0ull), 0ull);
  EXPECT_TRUE(pause("slow", false).value("ok", Json("not ok")).is_null());
  // Any state but "paused" will do, an empty list included, because the transfer may move on
  // between two polls.
  EXPECT_TRUE(until([&] {
    listed = incoming_of(*b_);
    return listed.empty() || listed[0].value("phase", "") != "paused";
  })) << "resumed: " << printable(listed);
  EXPECT_EQ(follow(*a_, a_id_, "slow", "complete").value("phase", ""), "complete");
  const std::string stored = found_below(b_->home, "assets/files/lan-transfer/" + sha + "/slow.bin");
  ASSERT_FALSE(stored.empty());
  // Stored: shown as received with where it was saved, so the user can open its folder.
  EXPECT_TRUE(until([&] {
    listed = incoming_of(*b_);
    std::error_code missing;
    return listed.size() == 1 && listed[0].value("phase", "") == "received" &&
           listed[0].value("bytes", 0ull) == 24ull * 524'288 &&
           fs::equivalent(listed[0].value("path", std::string("/nonexistent")), stored, missing);
  })) << printable(listed);

  // A cancelled one leaves the list; the received one stays.
  EXPECT_TRUE(a_->call("transfer_lan_path", {{"localPeerId", a_id_}, {"path", gone}, {"targets", {b_id_}},
                                            {"requestId", "gone"}}).value("ok", Json("not ok")).is_null());
  EXPECT_TRUE(pause("gone", true).value("ok", Json("not ok")).is_null());
  // Two entries: the received slow.bin and the paused gone.bin. Seeing both first gives the later
  // drop to one its meaning.
  ASSERT_TRUE(until([&] { return incoming_of(*b_).size() == 2; })) << printable(incoming_of(*b_));
  EXPECT_TRUE(a_->call("cancel_lan_file_transfer", {{"localPeerId", a_id_}, {"requestId", "gone"}})
                  .value("ok", Json("not ok")).is_null());
  EXPECT_TRUE(until([&] {
    listed = incoming_of(*b_);
    return listed.size() == 1 && listed[0].value("name", "") == "slow.bin";
  })) << printable(incoming_of(*b_));
  // Leaving the list is not enough: no file of that name may remain anywhere below B's home.
  EXPECT_TRUE(found_below(b_->home, "gone.bin").empty());
}

// Serves as the sign that a transfer has begun. A file can vanish between the listing and the size
// query; it then counts as nothing instead of raising an error.
std::uint64_t bytes_in(const std::string& folder) {
  std::uint64_t total = 0;
  for (const std::string& f : left_in(folder)) {
    std::error_code ec;
    const auto n = fs::file_size(f, ec);
    if (!ec) total += n;
  }
  return total;
}

TEST_F(TransferNetns, AKilledReceiverOrHostLeavesNoPartialFileAndTheNextStartSweepsItsRoots) {
  // Large enough that the download is still under way when the 200 ms poll looks (chunks go
  // several at a time, so 48 MiB could come and go between two looks).
  const std::string big = tmp_ / "big.bin";
  // 400 blocks of 512 KiB make 200 MiB.
  write_random_file(big, 400 * 524'288, 6);
  Json sent = a_->call("transfer_lan_path", {{"localPeerId", a_id_}, {"path", big}, {"targets", {b_id_}},
                                            {"requestId", "kill-b"}});
  EXPECT_TRUE(sent.value("ok", Json("not ok")).is_null()) << printable(sent);
  ASSERT_TRUE(until([&] { return bytes_in(b_->lan_folder()) > 0; })) << "B's download has begun";
  ::kill(b_->child->pid(), SIGKILL);
  ::waitpid(b_->child->pid(), nullptr, 0);
  b_->child.reset();
  // Same namespace and same home as before, so this start meets the leftovers of the killed
  // process.
  b_ = std::make_unique<AppSide>(net_->b(), tmp_ / "b");
  // The reply shows that the app is up. The check after it does not poll, so the sweep has to be
  // finished before the first command is answered.
  EXPECT_TRUE(b_->call("get_lan_sync_status").contains("ok"));
  EXPECT_TRUE(left_in(b_->lan_folder()).empty()) << "swept at start: " << left_in(b_->lan_folder()).front();
  EXPECT_EQ(found_below(b_->home, "lan-transfer/"), "") << "no partial file under the data folder";
  // Both searches give npos for a path outside the ledger and the same position for the owner
  // marker, so those pass. Any other ledger file gives a position and npos, which differ and fail.
  for (const std::string& f : left_in(tmp_ / "b"))
    EXPECT_EQ(f.find("/.pending-v1/"), f.find("/.pending-v1/.tessmark-receive-owner")) << "a ledger entry left: " << f;

  // The host killed while it stages a file for C: the next start sweeps its roots.
  c_->send("hold-after 1");
  // Sent without waiting, since the host has to be killed while the command is still at work. The
  // id 9000 lies outside what call() hands out here.
  a_->child->send(Json{{"id", 9'000}, {"cmd", "transfer_lan_path"},
                       {"args", {{"localPeerId", a_id_}, {"path", big}, {"targets", {c_id_}}, {"requestId", "kill-a"}}}}
                      .dump());
  ASSERT_TRUE(until([&] { return bytes_in(a_->lan_folder()) > 0; })) << "A's hub spool is filling";
  ::kill(a_->child->pid(), SIGKILL);
  ::waitpid(a_->child->pid(), nullptr, 0);
  a_->child.reset();
  // Shows that there was something to sweep. Without this, the empty folder after the restart
  // would prove nothing.
  EXPECT_FALSE(left_in(a_->lan_folder()).empty()) << "a killed host leaves its roots to the next start";
  a_ = std::make_unique<AppSide>(net_->a(), tmp_ / "a");
  EXPECT_TRUE(a_->call("get_lan_sync_status").contains("ok"));
  EXPECT_TRUE(left_in(a_->lan_folder()).empty());
  c_->send("quit");
}

// The sender must come to an end by itself when the network goes away, and a later question must
// not be told that it is still sending.
TEST_F(TransferNetns, AnUploadWithTheLinkDownEndsFailedAndNeverStaysSending) {
  const std::string big = tmp_ / "long.bin";
  write_random_file(big, 400 * 524'288, 7);
  // Not sent through call(), which would block until the upload ends. This way progress can be
  // asked for while it runs, and the answer is picked up later by its id.
  b_->child->send(Json{{"id", 9'001}, {"cmd", "transfer_lan_path"},
                       {"args", {{"localPeerId", b_id_}, {"path", big}, {"targets", {c_id_}}, {"requestId", "cut"}}}}
                      .dump());
  Json seen;
  // The link is cut only after bytes have gone up, so it is a running upload that breaks, not one
  // that never started.
  ASSERT_TRUE(until([&] {
    seen = b_->call("get_lan_file_transfer_progress", {{"localPeerId", b_id_}, {"requestId", "cut"}});
    return seen.contains("ok") && seen["ok"].is_object() && seen["ok"].value("uploadedBytes", 0) > 0;
  })) << printable(seen);
  ASSERT_TRUE(net_->set_link(1, false));
  // The run's own answer: the upload gives up on the dead link; the session ends with it.
  Json ended = b_->child->event("", 150s, [](const Json& j) { return j.value("id", 0) == 9'001; });
  ASSERT_TRUE(net_->set_link(1, true));
  EXPECT_TRUE(ended.contains("err")) << printable(ended);
  seen = b_->call("get_lan_file_transfer_progress", {{"localPeerId", b_id_}, {"requestId", "cut"}});
  const std::string phase = seen.contains("ok") && seen["ok"].is_object() ? seen["ok"].value("phase", "") : "";
  // Two endings are accepted: the transfer is still known and failed, or the session has already
  // ended and there is nothing left to ask about.
  EXPECT_TRUE(phase == "failed" || seen.value("err", "") == "SYNC_NOT_RUNNING") << printable(seen);
  EXPECT_NE(phase, "sending");
  c_->send("quit");
}

// SIGKILL gives B no chance to say goodbye, so the hub can learn of its absence only from the
// silence.
TEST_F(TransferNetns, ASenderKilledMidUploadIsFreedAtTheHubWhenItsMembershipExpires) {
  const std::string big = tmp_ / "upload.bin";
  write_random_file(big, 400 * 524'288, 10);
  b_->child->send(Json{{"id", 9'002}, {"cmd", "transfer_lan_path"},
                       {"args", {{"localPeerId", b_id_}, {"path", big}, {"targets", {c_id_}}, {"requestId", "up"}}}}
                      .dump());
  // The hub's own root fills while B uploads (B's staged copy is in B's root, not A's).
  ASSERT_TRUE(until([&] { return bytes_in(a_->lan_folder()) > 0; })) << "the upload reached the hub";
  ::kill(b_->child->pid(), SIGKILL);
  ::waitpid(b_->child->pid(), nullptr, 0);
  b_->child.reset();
  // Silent for 3 intervals and 15 s: B leaves the group and its upload goes with it.
  EXPECT_TRUE(until([&] { return a_->ok("get_lan_sync_status")["peers"].size() == 2; }, 90s)) << "B expired";
  // Once B is out, the part of the file it had uploaded must go as well, although nobody cancelled
  // the transfer.
  EXPECT_TRUE(until([&] { return left_in(a_->lan_folder()).empty(); }, 30s)) << left_in(a_->lan_folder()).front();
  c_->send("quit");
}

TEST_F(TransferNetns, AFileLargerThanTheHubsFreeSpaceIsRefusedBeforeAnyByteIsSent) {
  // The folder is found by its prefix because the rest of its name isn't known here. It exists
  // already, as A has been hosting since SetUp.
  std::string hub_root;
  for (const auto& e : fs::directory_iterator(a_->lan_folder()))
    if (e.path().filename().string().starts_with("tessmark-lan-v1-files-")) hub_root = e.path().string();
  ASSERT_FALSE(hub_root.empty());
  // The hub's root on a 16 MiB file system of its own, for this test only.
  // (Inside A's own mount namespace, which `ip netns exec` gave it.)
  const std::string enter = "nsenter -t " + std::to_string(a_->child->pid()) + " -m ";
  // Run through nsenter, because a mount made in the test's own namespace need not be visible to
  // A. It covers the existing folder, so A goes on using the same path and meets the small file
  // system.
  ASSERT_TRUE(netns::run(enter + "mount -t tmpfs -o size=16m,mode=0700 tmpfs '" + hub_root + "'"));
  // Unmounts when the test body ends, also when an ASSERT returns early. As a local it goes before
  // the fixture's members, while A's process, which the command needs, is still there.
  struct Unmount {
    std::string command;
    ~Unmount() { netns::run(command); }
  } unmount{enter + "umount '" + hub_root + "'"};
  const std::string big = tmp_ / "too-big.bin";
  // 64 blocks of 512 KiB are 32 MiB, twice what the hub's file system can hold.
  write_random_file(big, 64 * 524'288, 11);
  Json sent = b_->call("transfer_lan_path", {{"localPeerId", b_id_}, {"path", big}, {"targets", {c_id_}},
                                            {"requestId", "full"}});
  EXPECT_EQ(sent.value("err", ""), "SYNC_FILE_SPOOL_FULL") << printable(sent);
  Json seen = b_->ok("get_lan_file_transfer_progress", {{"localPeerId", b_id_}, {"requestId", "full"}});
  EXPECT_EQ(seen.value("phase", ""), "failed") << printable(seen);
  // The default of 1 makes a missing field fail.
  EXPECT_EQ(seen.value("uploadedBytes", 1), 0) << "no byte went up";
  std::string listing;
  // The listing is made inside A's namespace, where the small file system is visible, and written
  // to the shared temporary folder, where the test can read it. -A includes hidden files, so an
  // unfinished one would show up too.
  netns::run(enter + "sh -c 'ls -A \"" + hub_root + "\" > \"" + std::string(tmp_ / "listing") + "\"'");
  EXPECT_EQ(netns::read_text(tmp_ / "listing"), "") << "nothing arrived at the hub";
  c_->send("quit");
}

// The receiving member's temporary folder on a small file system of its own, mostly taken
// by another file: the transfer fails with the code at the sender, the receiver lists it as
// failed and keeps it in its warnings; once that room is freed, the next send arrives.
TEST_F(TransferNetns, AReceiversFullSpoolFailsTheTransferOnBothSidesAndASendAfterRoomIsFreedArrives) {
  const std::string root = b_->lan_folder();
  ASSERT_TRUE(fs::is_directory(root));
  // Inside B's own mount namespace, which `ip netns exec` gave it.
  const std::string enter = "nsenter -t " + std::to_string(b_->child->pid()) + " -m ";
  // 20 MiB less the 12 MiB filler leaves at most 8 MiB, too little for the 12 MiB file. With the
  // filler gone it fits.
  ASSERT_TRUE(netns::run(enter + "mount -t tmpfs -o size=20m,mode=0700 tmpfs '" + root + "'"));
  // Undoes the mount on any way out of the test. The -l detaches it even while B still has files
  // open there.
  struct Unmount {
    std::string command;
    ~Unmount() { netns::run(command); }
  } unmount{enter + "umount -l '" + root + "'"};
  ASSERT_TRUE(netns::run(enter + "sh -c 'head -c 12M /dev/zero > \"" + root + "/filler\"'"));
  const std::string file = tmp_ / "for-b.bin";
  const std::string sha = write_random_file(file, 24 * 524'288, 12);
  // The request id is a parameter because the second attempt is a new transfer: "full" has ended
  // as failed by then.
  auto send_to_b = [&](const std::string& id) {
    return a_->call("transfer_lan_path", {{"localPeerId", a_id_}, {"path", file}, {"targets", {b_id_}}, {"requestId", id}});
  };
  // The host accepts the send, as the shortage is at the receiver. The failure shows up later, in
  // the progress and in B's receipt.
  EXPECT_TRUE(send_to_b("full").value("ok", Json("not ok")).is_null());
  Json done = follow(*a_, a_id_, "full", "failed");
  EXPECT_EQ(done.value("phase", ""), "failed") << printable(done);
  ASSERT_EQ(done["receipts"].size(), 1u) << printable(done);
  EXPECT_EQ(done["receipts"][0]["error"], "SYNC_FILE_SPOOL_FULL") << printable(done);
  // One answer serves both checks below and is not polled for: B must have recorded its failure by
  // the time the sender sees it.
  Json status = b_->ok("get_lan_sync_status");
  bool warned = false;
  // The text before the colon is left open; only the code at the end is compared.
  for (const Json& w : status["warnings"]) warned = warned || w.get<std::string>().ends_with(": SYNC_FILE_SPOOL_FULL");
  EXPECT_TRUE(warned) << printable(status["warnings"]);
  bool listed = false;
  for (const Json& f : status["incomingFiles"])
    listed = listed || (f["phase"] == "failed" && f["error"] == "SYNC_FILE_SPOOL_FULL" && f["name"] == "for-b.bin");
  EXPECT_TRUE(listed) << printable(status["incomingFiles"]);

  ASSERT_TRUE(netns::run(enter + "rm '" + root + "/filler'"));
  EXPECT_TRUE(send_to_b("room").value("ok", Json("not ok")).is_null());
  done = follow(*a_, a_id_, "room", "complete");
  EXPECT_EQ(done.value("phase", ""), "complete") << printable(done);
  EXPECT_NE(found_below(b_->home, "/lan-transfer/" + sha + "/for-b.bin"), "");
  c_->send("quit");
}

// The independent peer (with the project's file roles over its own frames) receives from
// the hosting app and sends to a member app, whose store takes the file in.
TEST_F(TransferNetns, TheIndependentPeerReceivesFromTheHostAndSendsToAMemberApp) {
  // A second requirement on top of the one in SetUp, since this peer needs the Python package as
  // well.
  if (const std::string why = netns::peer_test_unavailable("cryptography"); !why.empty()) GTEST_SKIP() << why;
  const std::string out = tmp_ / "peer-out";
  fs::create_directories(out);
  const std::string labels = tmp_ / "labels.json";
  // Written before either peer process starts, as both are pointed to it by their environment.
  netns::write_our_labels(labels);
  // Joins by the same invitation as B and C, so it is a further member of the group, sharing C's
  // namespace with the driver.
  Child receiver(net_->c(), {"env", "LANPEER_LABELS=" + labels, "/usr/bin/python3",
                             netns::lan_script("lanpeer_files.py"), netns::lan_peer_dir(), link_file_, "receive", out});
  Json joined = receiver.event("", 60s);
  ASSERT_EQ(joined.value("event", ""), "joined") << printable(joined);
  // The id is given on joining, so the host can't address the peer before this event.
  const std::string peer = joined.value("peerId", "");
  const std::string for_peer = tmp_ / "for-peer.bin";
  const std::string sha = write_random_file(for_peer, 3 * 524'288 + 17, 8);
  Json sent = a_->call("transfer_lan_path", {{"localPeerId", a_id_}, {"path", for_peer}, {"targets", {peer}},
                                            {"requestId", "to-peer"}});
  EXPECT_TRUE(sent.value("ok", Json("not ok")).is_null()) << printable(sent);
  Json got = receiver.event("received", 120s);
  EXPECT_EQ(got.value("sha256", ""), sha) << printable(got);
  EXPECT_EQ(got.value("name", ""), "for-peer.bin");
  EXPECT_EQ(follow(*a_, a_id_, "to-peer", "complete").value("phase", ""), "complete");

  const std::string from_peer = tmp_ / "from-peer.bin";
  const std::string sha_p = write_random_file(from_peer, 2 * 524'288 + 1, 9);
  // A separate process for sending, which gets the link file to join with. It runs next to the
  // receiver, which lives until the test ends.
  Child sender(net_->c(), {"env", "LANPEER_LABELS=" + labels, "/usr/bin/python3", netns::lan_script("lanpeer_files.py"),
                           netns::lan_peer_dir(), link_file_, "send", b_id_, from_peer, "p-1"});
  Json p_sent = sender.event("sent", 120s);
  EXPECT_EQ(p_sent.value("sha256", ""), sha_p) << printable(p_sent);
  EXPECT_TRUE(sender.event("confirmed", 120s).is_object()) << "B confirms once it has stored the file";
  // The confirmation comes after B has stored the file, so it is looked up once, without polling.
  const std::string placed = found_below(b_->home, "assets/files/lan-transfer/" + sha_p + "/from-peer.bin");
  ASSERT_FALSE(placed.empty());
  EXPECT_EQ(sha256_file(placed).value().sha256_hex, sha_p);
  c_->send("quit");
}

}  // namespace
}  // namespace tessmark::lan_sync
