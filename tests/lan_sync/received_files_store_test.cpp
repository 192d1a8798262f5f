// Received files against a real record store: the file is registered inside a write
// transaction, confirmed after its commit, and a receive killed before its registration is
// rolled back by the start-up recovery while a registered one stays.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include "lan_sync/data/received_files.h"
#include "lan_sync/lan_sync.h"
#include "records/records.h"
#include "source_apps/source_apps.h"
#include "storage/assets.h"
#include "storage/record_rows.h"
#include "storage/storage.h"
#include "support/hash.h"
#include "testing/killed_child.h"
#include "testing/temp_dir.h"

namespace tessmark::lan_sync {
namespace {

namespace fs = std::filesystem;

// The folder only has to look like a digest: 64 times 'e' is not the hash of kContent, and the
// receive takes it all the same.
const std::string kTarget = "assets/files/lan-sync/" + std::string(64, 'e') + "/notes.txt";
const std::string kContent = "received content";

// Enters the file under kTarget with its digest and size, in a write transaction of its own. A
// test calls it between store_file and confirm(), since confirm() refuses a file that the store
// doesn't know yet.
storage::StorageResult<void> register_target(storage::StorageState& store) {
  return records::record_write_transaction(store, [](storage::Connection& conn) -> storage::StorageResult<void> {
    storage::AssetRegistration reg;
    reg.kind = "file";
    reg.byte_size = static_cast<std::int64_t>(kContent.size());
    // The asset consists of this one file, so both carry the same digest and size.
    reg.content_sha256 = sha256_hex(kContent);
    storage::AssetFileRegistration file;
    file.managed_path = kTarget;
    file.sha256 = reg.content_sha256;
    file.byte_size = reg.byte_size;
    reg.files.push_back(file);
    auto r = storage::register_asset_by_sha256(conn, reg);
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

// Receives kContent to kTarget. The size and digest are announced up front and the callback has to
// deliver just those bytes, so a short write counts as a failure. The returned object owns the
// unsettled receive: dropped without a successful confirm(), it rolls the file back.
LanResult<std::unique_ptr<PendingReceive>> store_file(const std::string& data_dir, ReceiveRegistry& registry) {
  return lan_store_received_file(data_dir, kTarget, sha256_hex(kContent), kContent.size(), [](int fd) -> LanStatus {
    if (::write(fd, kContent.data(), kContent.size()) != static_cast<ssize_t>(kContent.size())) return lan_fail_described("short");
    return {};
  }, registry);
}

// Counts ledger entries by their .json extension, which leaves the marker out. The iterator throws
// if the ledger folder doesn't exist, so call this only after a receive has made it.
std::size_t entries(const std::string& data_dir) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(fs::path(data_dir) / std::string(kReceiveLedgerPath)))
    n += e.path().extension() == ".json";
  return n;
}

TEST(ReceivedFilesInStore, RegisteredFilesStayAndUnregisteredOnesGo) {
  testing::TempDir tmp;
  std::string data_dir = tmp.path() + "/data";
  auto store = storage::open_record_store(data_dir);
  ASSERT_TRUE(store.has_value()) << store.error().display();
  auto registry = store_receive_registry(**store);

  auto pending = store_file(data_dir, *registry);
  ASSERT_TRUE(pending.has_value()) << pending.error().text();
  // A refused confirm() settles nothing: the same object confirms successfully once the
  // registration is committed.
  EXPECT_EQ((*pending)->confirm().error().text(), "SYNC_FILE_NOT_READY");
  ASSERT_TRUE(register_target(**store).has_value());
  ASSERT_TRUE((*pending)->confirm().has_value());
  // Dropping the object after its confirmation must not roll back, so the file stays, and the
  // entry is gone.
  pending->reset();
  EXPECT_TRUE(fs::exists(fs::path(data_dir) / kTarget));
  EXPECT_EQ(entries(data_dir), 0u);
}

// Runs the same kill on both sides of the registration. The ledger looks alike in the two cases,
// one entry each, so what the store knows about the path must decide whether the file stays.
TEST(ReceivedFilesInStore, TheStartUpRecoveryRollsBackAKilledReceive) {
  for (bool registered : {false, true}) {
    SCOPED_TRACE(registered ? "registered before the kill" : "killed before registration");
    testing::TempDir tmp;
    std::string data_dir = tmp.path() + "/data";
    {
      // Creates the store and closes it again before the fork, because an open SQLite connection
      // must not be carried into a child process.
      auto store = storage::open_record_store(data_dir);
      ASSERT_TRUE(store.has_value());
    }
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves only through _exit or the kill, so it never returns into the test runner
    // and no destructor rolls the receive back. Each exit code names the step that failed.
    if (pid == 0) {
      auto store = storage::open_record_store(data_dir);
      if (!store) ::_exit(2);
      auto registry = store_receive_registry(**store);
      auto pending = store_file(data_dir, *registry);
      if (!pending) ::_exit(3);
      if (registered && !register_target(**store)) ::_exit(4);
      ::kill(::getpid(), SIGKILL);  // before confirmation: the entry stays
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Only the kill ends the child by a signal. If a step failed instead, the message shows its
    // exit code.
    ASSERT_TRUE(WIFSIGNALED(status)) << WEXITSTATUS(status);
    // Neither case reached confirm(), so the entry is there even for the registered file.
    ASSERT_EQ(entries(data_dir), 1u);
    auto store = storage::open_record_store(data_dir);
    ASSERT_TRUE(store.has_value());
    lan_receive_recover_store(**store);
    // The unregistered file is removed and the registered one kept; the entry goes in both cases.
    EXPECT_EQ(fs::exists(fs::path(data_dir) / kTarget), registered);
    EXPECT_EQ(entries(data_dir), 0u);
    auto integrity = records::record_read(**store, [](storage::Connection& conn) { return storage::sqlite_integrity_verify(conn); });
    EXPECT_TRUE(integrity.has_value());
  }
}

// A child stores files one after another (every other one registered and confirmed, the
// rest dropped) and is killed at a random moment; after the recovery no entry, no
// temporary file and no unregistered file is left, and the store passes its integrity check.
TEST(ReceivedFilesInStore, KilledAtRandomPointsLeavesNothingUnsettled) {
  // A fixed seed gives the same series of delays each time, though where in the loop a kill lands
  // still depends on how fast the child runs.
  std::mt19937 random(67);
  // Counts the registered files found over all runs, so the test can't pass on empty folders
  // alone.
  int kept = 0;
  // Every run starts from its own copy of one new store, made once.
  testing::TempDir made;
  const std::string fresh = made.path() + "/data";
  // The opened store is a temporary that is gone at the end of this statement, so the copies are
  // taken from a closed store.
  ASSERT_TRUE(storage::open_record_store(fresh).has_value());
  for (int run = 0; run < 30; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    testing::TempDir tmp;
    std::string data_dir = tmp.path() + "/data";
    fs::copy(fresh, data_dir, fs::copy_options::recursive);
    // The child writes one byte into this pipe when its first file is through, and the random
    // delay is meant to count from then, not from the slower opening of the store.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto store = storage::open_record_store(data_dir);
      if (!store) ::_exit(2);
      auto registry = store_receive_registry(**store);
      // Has no end of its own: only a failed step or the kill stops it.
      for (int i = 0;; ++i) {
        if (i == 1 && ::write(ready[1], "r", 1) != 1) ::_exit(5);  // the first file is through
        // Content and folder both depend on i, so no receive meets a target or a digest of an
        // earlier one.
        std::string content = "file " + std::to_string(i);
        std::string managed = "assets/files/lan-sync/" + sha256_hex(std::to_string(i)) + "/f.txt";
        auto pending = lan_store_received_file(data_dir, managed, sha256_hex(content), content.size(),
                                               [&](int fd) -> LanStatus {
                                                 if (::write(fd, content.data(), content.size()) < 0) return lan_fail_described("w");
                                                 return {};
                                               },
                                               *registry);
        if (!pending) ::_exit(3);
        // Files 0, 2, 4 and so on are registered and confirmed. The odd ones are rolled back when
        // `pending` goes out of scope at the end of the round, so a kill can also land inside a
        // roll back.
        if (i % 2 == 0) {
          auto reg = records::record_write_transaction(**store, [&](storage::Connection& conn) -> storage::StorageResult<void> {
            storage::AssetRegistration r;
            r.kind = "file";
            r.byte_size = static_cast<std::int64_t>(content.size());
            r.content_sha256 = sha256_hex(content);
            storage::AssetFileRegistration f;
            f.managed_path = managed;
            f.sha256 = r.content_sha256;
            f.byte_size = r.byte_size;
            r.files.push_back(f);
            auto done = storage::register_asset_by_sha256(conn, r);
            if (!done) return std::unexpected(done.error());
            return {};
          });
          // confirm() comes after the transaction has returned, thus after its commit. A kill
          // between the two leaves a registered file with an entry, which recovery must keep.
          if (!reg || !(*pending)->confirm()) ::_exit(4);
        }
      }
    }
    // A random point inside the receive loop, some files later.
    std::string ended = testing::kill_child_after_ready(
        pid, ready, std::chrono::microseconds(std::uniform_int_distribution<int>(0, 300000)(random)));
    ASSERT_EQ(ended, "");

    auto store = storage::open_record_store(data_dir);
    ASSERT_TRUE(store.has_value());
    lan_receive_recover_store(**store);
    fs::path area = fs::path(data_dir) / "assets/files/lan-sync";
    // Asks first, since entries() throws when the ledger folder isn't there.
    if (fs::exists(fs::path(data_dir) / std::string(kReceiveLedgerPath))) {
      EXPECT_EQ(entries(data_dir), 0u);
    }
    if (!fs::exists(area)) continue;
    for (const auto& dir : fs::directory_iterator(area)) {
      // Lies beside the digest folders but holds no received files.
      if (dir.path().filename() == ".pending-v1") continue;
      for (const auto& file : fs::directory_iterator(dir.path())) {
        std::string name = file.path().filename().string();
        EXPECT_FALSE(name.starts_with(".receive-")) << name;
        // Rebuilds the path relative to the data folder, the form in which it was registered, for
        // the lookup in the store.
        std::string managed = "assets/files/lan-sync/" + dir.path().filename().string() + "/" + name;
        auto registered = records::record_read(**store, [&](storage::Connection& conn) {
          return storage::asset_file_managed_path_exists(conn, managed);
        });
        ASSERT_TRUE(registered.has_value());
        // Whatever is left after the recovery has to be known to the store; an odd-numbered file,
        // or an even one killed before its commit, would fail here.
        EXPECT_TRUE(*registered) << managed;
        ++kept;
      }
    }
    auto integrity = records::record_read(**store, [](storage::Connection& conn) { return storage::sqlite_integrity_verify(conn); });
    EXPECT_TRUE(integrity.has_value());
  }
  EXPECT_GT(kept, 0) << "no run was killed while receiving";
  std::printf("registered files kept over 30 runs: %d\n", kept);
}

}  // namespace
}  // namespace tessmark::lan_sync
