// Received files: the ledger's marker and entries, the managed-path rules, placement that
// never replaces or follows a link, roll back on drop, and the recovery after a crash.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "lan_sync/data/received_files.h"
#include "support/hash.h"
#include "testing/temp_dir.h"

namespace tessmark::lan_sync {
namespace {

namespace fs = std::filesystem;

// Stands in for the record store: a path counts as registered once a test puts it in the set.
// while_held passes the current answer to the body and counts its calls, which shows whether the
// recovery settled a file under the hold or without it.
struct FakeRegistry : ReceiveRegistry {
  std::set<std::string> registered;
  int held = 0;
  LanResult<bool> is_registered(const std::string& path) override { return registered.contains(path); }
  LanStatus while_held(const std::string& path, const std::function<LanStatus(bool)>& body) override {
    ++held;
    return body(registered.contains(path));
  }
};

const std::string kHash(64, 'a');
// Builds a managed path. The digest folder is a plain parameter and not computed from any content,
// so tests can pass a malformed one or put several files in one folder.
std::string target(std::string_view name, std::string_view hash = kHash) {
  return "assets/files/lan-sync/" + std::string(hash) + "/" + std::string(name);
}

// Gives an empty string for a file that can't be opened, so comparing with non-empty content also
// proves that the file exists.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Overwrites an existing file in place, which is how the tests alter a marker or a received file
// behind the ledger's back.
void write(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// The content is captured by value, so the returned callback doesn't depend on the caller's
// string.
auto writer(std::string content) {
  return [content](int fd) -> LanStatus {
    if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) return lan_fail_described("short");
    return {};
  };
}

// Announces the true digest and size of the content, so a refusal in these tests comes from the
// target or the state on disk and not from the bytes.
LanResult<std::unique_ptr<PendingReceive>> store(const std::string& dir, const std::string& managed,
                                                 const std::string& content, FakeRegistry& registry) {
  return lan_store_received_file(dir, managed, sha256_hex(content), content.size(), writer(content), registry);
}

fs::path ledger(const testing::TempDir& d) { return fs::path(d.path()) / std::string(kReceiveLedgerPath); }

// Counts everything except the marker, so a stray or half-written file in the ledger would show up
// too.
std::size_t ledger_entries(const testing::TempDir& d) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(ledger(d)))
    if (e.path().filename() != std::string(kReceiveLedgerMarker)) ++n;
  return n;
}

TEST(ReceivedFileNames, ManagedPathsAndNamesFollowTheRules) {
  // The device-name rule looks at the part before the extension, hence "conin$.txt" and "LPT¹.log"
  // fail. A superscript digit counts like a plain one, while COM10 has two digits and is an
  // ordinary name. The digest must be 64 lower-case hex digits, with just one name after it.
  const struct { std::string path; bool ok; } cases[] = {
      {target("report.pdf"), true},
      {"assets/files/lan-transfer/" + kHash + "/report.pdf", true},
      {"assets/files/lan-other/" + kHash + "/report.pdf", false},
      {target("report.pdf", std::string(63, 'a')), false},
      {target("report.pdf", std::string(64, 'A')), false},
      {target("report.pdf") + "/more", false},
      {target("CONOUT$"), false},
      {target("conin$.txt"), false},
      {target("COM²"), false},
      {target("LPT¹.log"), false},
      {target("COM10"), true},
      {target("co\xC4\xB1n$"), true},  // "coın$": 5 characters, so no device name
      {target("con\xC4\xB1n$"), false},  // "conın$" upper-cases to CONIN$
      {target("a\tb"), false},
      {target("name."), false},
      {target(".."), false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    EXPECT_EQ(lan_receive_check_managed_path(tc.path).has_value(), tc.ok);
  }
}

// An entry is accepted only if its fields agree with each other and with the name of the file that
// holds it.
TEST(ReceiveLedgerEntry, ReadsOnlyExactEntriesUnderTheirOwnName) {
  // A consistent entry: the temporary name is ".receive-" plus the 32-digit nonce. Each bad case
  // below departs from it.
  ReceiveLedgerEntry e{1, std::string(kReceiveApplication), target("f.txt"), ".receive-" + std::string(32, 'b'),
                       std::string(32, 'b'), std::string(64, 'c'), 5};
  // The entry's file name is the hash of its target, so the name can be checked against the
  // content.
  std::string name = sha256_hex(e.target) + ".json";
  std::string json = receive_ledger_entry_json(e);
  auto ok = receive_ledger_entry_read(json, name);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(**ok, e);
  // Empty text is no error: the outer result succeeds and the optional inside it is empty. White
  // space alone, in the list below, is an error.
  EXPECT_FALSE(receive_ledger_entry_read("", name)->has_value());
  // Changes one copy and writes it with the normal serializer, so the text is well formed and has
  // to be refused for the value, not for its syntax.
  auto edited = [&](auto edit) {
    ReceiveLedgerEntry copy = e;
    edit(copy);
    return receive_ledger_entry_json(copy);
  };
  // The extra key is added by cutting off the closing brace. The upper-case nonce also gets a
  // matching temporary name, so its case is all that is wrong with it.
  const struct { const char* name; std::string text; std::string file; } bad[] = {
      {"white space only", "   ", name},
      {"4097 bytes", std::string(4097, ' '), name},
      {"extra key", json.substr(0, json.size() - 1) + ",\"x\":1}", name},
      {"version 2", edited([](auto& c) { c.version = 2; }), name},
      {"upper-case digest", edited([](auto& c) { c.sha256 = std::string(64, 'C'); }), name},
      {"upper-case nonce", edited([](auto& c) { c.nonce = std::string(32, 'B'), c.temporary = ".receive-" + c.nonce; }), name},
      {"temporary not from nonce", edited([](auto& c) { c.temporary = ".receive-x"; }), name},
      {"under another name", json, std::string(64, 'd') + ".json"},
  };
  for (const auto& tc : bad) {
    SCOPED_TRACE(tc.name);
    auto r = receive_ledger_entry_read(tc.text, tc.file);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "SYNC_FILE_INVALID");
  }
}

TEST(ReceiveLedger, MarksOnlyAnEmptyFolderAndChecksTheMarker) {
  testing::TempDir d;
  auto root = platform::open_folder_no_follow(d.path());
  ASSERT_TRUE(root.has_value());
  fs::create_directories(ledger(d));
  write(ledger(d) / "stray", "x");
  // Passing true lets the call set up a ledger, but a folder that already holds something else is
  // refused and, as the next check shows, gets no marker.
  EXPECT_EQ(lan_receive_ledger_open(root->get(), true).error().text(), "SYNC_FILE_INVALID");
  EXPECT_FALSE(fs::exists(ledger(d) / std::string(kReceiveLedgerMarker)));
  fs::remove(ledger(d) / "stray");
  ASSERT_TRUE(lan_receive_ledger_open(root->get(), true).has_value());
  EXPECT_EQ(read(ledger(d) / std::string(kReceiveLedgerMarker)), kReceiveLedgerMarkerText);
  // One added line break is enough to fail, so the marker's text is compared exactly.
  write(ledger(d) / std::string(kReceiveLedgerMarker), std::string(kReceiveLedgerMarkerText) + "\n");
  EXPECT_EQ(lan_receive_ledger_open(root->get(), false).error().text(), "SYNC_FILE_INVALID");
}

// Follows one target through waiting, confirmation and a later receive, with a second file beside
// it whose name differs only in case. It needs a file system that tells "Report.pdf" from
// "report.pdf".
TEST(ReceivedFiles, StoredConfirmedAndNeverReplacing) {
  testing::TempDir d;
  FakeRegistry registry;
  fs::path dir = fs::path(d.path()) / "assets/files/lan-sync" / kHash;
  auto r = store(d.path(), target("Report.pdf"), "first", registry);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(read(dir / "Report.pdf"), "first");
  // The file is already under its final name, but its entry stays until the receive is confirmed
  // or rolled back.
  EXPECT_EQ(ledger_entries(d), 1u);
  // A second receive of the same target while the first waits for its registration.
  EXPECT_EQ(store(d.path(), target("Report.pdf"), "second", registry).error().text(), "SYNC_FILE_NOT_READY");
  // A case variant is a file of its own.
  auto variant = store(d.path(), target("report.pdf"), "other", registry);
  ASSERT_TRUE(variant.has_value()) << variant.error().text();
  EXPECT_EQ(read(dir / "Report.pdf"), "first");
  EXPECT_EQ(read(dir / "report.pdf"), "other");

  EXPECT_EQ((*r)->confirm().error().text(), "SYNC_FILE_NOT_READY");  // not registered yet
  // Plays the part of the store's commit, after which the confirm() refused above succeeds.
  registry.registered.insert(target("Report.pdf"));
  ASSERT_TRUE((*r)->confirm().has_value());
  r->reset();
  variant->reset();  // never registered: dropping it rolls it back
  // The confirmed file outlives its object, while the unregistered variant is deleted with its
  // own; both entries are gone.
  EXPECT_EQ(read(dir / "Report.pdf"), "first");
  EXPECT_FALSE(fs::exists(dir / "report.pdf"));
  EXPECT_EQ(ledger_entries(d), 0u);

  // A file already at the target is never replaced, and no entry stays behind.
  EXPECT_EQ(store(d.path(), target("Report.pdf"), "third", registry).error().text(), "SYNC_FILE_NOT_READY");
  // By now the first receive is settled and has no entry, so it is the file itself that stops the
  // third one.
  EXPECT_EQ(read(dir / "Report.pdf"), "first");
  EXPECT_EQ(ledger_entries(d), 0u);
  for (const auto& e : fs::directory_iterator(dir)) EXPECT_FALSE(e.path().filename().string().starts_with(".receive-"));
}

TEST(ReceivedFiles, LinksOnTheWayAreRefused) {
  // Each folder level of the target in turn, from the digest folder up to "assets". The two
  // literals of the first element join into one path that ends in the 64 letters of kHash.
  const char* planted[] = {"assets/files/lan-sync/" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                           "assets/files/lan-sync", "assets/files", "assets"};
  for (const char* at : planted) {
    SCOPED_TRACE(at);
    testing::TempDir d, outside;
    fs::path link = fs::path(d.path()) / at;
    // Creates only the levels above, so that the link can take the place of the folder at `at`.
    fs::create_directories(link.parent_path());
    fs::create_symlink(outside.path(), link);
    FakeRegistry registry;
    auto r = store(d.path(), target("f.txt"), "content", registry);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "SYNC_FILE_INVALID");
    // The refusal must come before anything is created through the link; an error after writing
    // into the other folder would not be enough.
    EXPECT_TRUE(fs::is_empty(outside.path()));
  }
}

TEST(ReceivedFiles, RollBackDeletesOnlyWhatItVerified) {
  testing::TempDir d;
  FakeRegistry registry;
  fs::path file = fs::path(d.path()) / "assets/files/lan-sync" / kHash / "f.txt";
  {
    auto r = store(d.path(), target("f.txt"), "12345", registry);
    ASSERT_TRUE(r.has_value());
    // Both texts are five bytes long, so comparing sizes wouldn't notice the change; only the
    // digest does.
    write(file, "54321");  // same size, other content: not ours any more
    EXPECT_EQ((*r)->roll_back().error().text(), "SYNC_FILE_HASH_MISMATCH");
    EXPECT_TRUE(fs::exists(file));
  }
  // The drop failed to settle it, so the entry stays for the next start, which keeps
  // failing the same way and deletes nothing.
  EXPECT_EQ(ledger_entries(d), 1u);
  // Fails on the same digest as the roll back did and leaves both the file and its entry as they
  // were.
  lan_receive_recover(d.path(), registry);
  EXPECT_EQ(read(file), "54321");
  EXPECT_EQ(ledger_entries(d), 1u);
  // Once registered the target is the store's, and the entry goes.
  registry.registered.insert(target("f.txt"));
  lan_receive_recover(d.path(), registry);
  // Registration alone decides here: the content still doesn't match the entry's digest, yet the
  // file stays and the entry goes.
  EXPECT_EQ(read(file), "54321");
  EXPECT_EQ(ledger_entries(d), 0u);
}

// A child stores a file and dies at once, as a killed process would: the entry stays, and
// the recovery at the next start removes the unregistered target and the entry.
TEST(ReceivedFiles, RecoveryAfterAKilledReceive) {
  for (bool registered : {false, true}) {
    SCOPED_TRACE(registered ? "registered" : "unregistered");
    testing::TempDir d;
    FakeRegistry registry;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      FakeRegistry child_registry;
      auto r = store(d.path(), target("f.txt"), "payload", child_registry);
      ::_exit(r.has_value() ? 0 : 1);  // no destructors: nothing is rolled back
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Exit code 0 means that the child's receive succeeded, so the file and the entry checked next
    // are the remains of a completed placement.
    ASSERT_EQ(WEXITSTATUS(status), 0);
    fs::path file = fs::path(d.path()) / "assets/files/lan-sync" / kHash / "f.txt";
    ASSERT_TRUE(fs::exists(file));
    ASSERT_EQ(ledger_entries(d), 1u);
    // Registered only after the child's death, which gives the state of a process killed between
    // the commit and its confirm().
    if (registered) registry.registered.insert(target("f.txt"));
    lan_receive_recover(d.path(), registry);
    EXPECT_EQ(fs::exists(file), registered);
    EXPECT_EQ(ledger_entries(d), 0u);
    // An unregistered file is removed inside while_held, entered once. For a registered one there
    // is nothing to delete and the hold isn't taken.
    EXPECT_EQ(registry.held, registered ? 0 : 1);
  }
}

// On disk this looks just like the killed receive above: an unregistered file with its entry. The
// difference is that `r` is alive and holds the entry's lock, so the recovery must pass over it.
TEST(ReceivedFiles, RecoveryLeavesAReceiveThatIsStillRunning) {
  testing::TempDir d;
  FakeRegistry registry;
  auto r = store(d.path(), target("f.txt"), "payload", registry);
  ASSERT_TRUE(r.has_value());
  lan_receive_recover(d.path(), registry);  // the entry's lock is held by `r`
  EXPECT_TRUE(fs::exists(fs::path(d.path()) / "assets/files/lan-sync" / kHash / "f.txt"));
  EXPECT_EQ(ledger_entries(d), 1u);
}

}  // namespace
}  // namespace tessmark::lan_sync
