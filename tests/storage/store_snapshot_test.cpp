// The online-backup snapshot of an open store with its checks, and the exclusive access
// under which the store is switched to another database in place.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "store_fixture.h"

namespace tessmark::storage {
namespace {

using test::exec;
using test::open_store;
using test::scalar;

TEST(StoreSnapshot, CopiesTheOpenDatabaseAndRefusesItsOwnFile) {
  testing::TempDir home;
  auto state = open_store(home / "data");
  exec(*state, "INSERT INTO tags (id, name, name_key) VALUES ('t1', 'one', 'one')");
  const std::string own = home / "data/pix_hub.sqlite3";
  const std::string before = test::read_bytes(own);
  // The "./" makes this a different string for the same file, so comparing the paths as text would
  // not catch it.
  auto refused = sqlite_snapshot_to_file(*state, home / "data/./pix_hub.sqlite3");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "数据格式错误：SQLite 在线备份目标不能与当前数据库相同");

  // Neither folder of the target exists yet. The file keeps the store's own database name so that
  // open_store can open the folder as a store below.
  auto snap = sqlite_snapshot_to_file(*state, home / "copy/deeper/pix_hub.sqlite3");
  ASSERT_TRUE(snap) << snap.error().display();
  EXPECT_GT(snap->size_bytes, 0u);
  auto copy = open_store(home / "copy/deeper");
  EXPECT_EQ(scalar<std::string>(*copy, "SELECT name FROM tags"), "one");
  EXPECT_TRUE(store_verify_opened(copy));
}

TEST(StoreSnapshot, ASourceThatFailsItsChecksIsNotCopied) {
  testing::TempDir home;
  auto state = open_store(home / "data");
  // Enforcement is switched off just long enough to plant an item pointing at file 999, which does
  // not exist. Switching it on again does not recheck rows already stored.
  exec(*state,
       "PRAGMA foreign_keys = OFF; INSERT INTO paste_items (item_pk, id, kind, text_content, asset_file_pk, filename, "
       "modified_at_ms) VALUES (12, 'p', 'text', 'x', 999, 'f', 1); PRAGMA foreign_keys = ON;");
  auto snap = sqlite_snapshot_to_file(*state, home / "copy/pix_hub.sqlite3");
  ASSERT_FALSE(snap);
  // The reported rowid 12 is the item_pk inserted above.
  EXPECT_EQ(snap.error().display(), "数据完整性检查失败：外键错误：table=paste_items, rowid=Some(12)");
  EXPECT_FALSE(std::filesystem::exists(home / "copy/pix_hub.sqlite3"));
  EXPECT_FALSE(store_verify_integrity(*state));
}

TEST(StoreExclusive, OtherThreadsWaitWhileTheStoreIsSwitchedInPlace) {
  testing::TempDir home;
  auto state = open_store(home / "a");
  auto other = open_store(home / "b");
  exec(*other, "INSERT INTO tags (id, name, name_key) VALUES ('t1', 'from b', 'from b')");

  // Atomic because it is read while the thread may still be running; seen is a plain string and is
  // read only after the join.
  std::atomic<bool> reader_done{false};
  std::string seen;
  // Lives outside the block so that it can be joined once held is gone. A join inside would never
  // return, as the reader waits for that lock.
  std::thread reader;
  {
    auto held = storage_lock_exclusive(*state);
    ASSERT_TRUE(held);
    reader = std::thread([&] {
      auto guard = storage_lock_connection(*state);
      if (guard) seen = guard->connection().query_value<std::string>("SELECT name FROM tags").value_or("<none>");
      reader_done = true;
    });
    // Gives the reader time to reach the lock. A slow start cannot fail the test, since the flag
    // then simply stays false.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(reader_done.load()) << "a reader waits for the exclusive holder";
    // The holder's own thread uses the store as usual.
    EXPECT_EQ(scalar<std::int64_t>(*state, "SELECT count(*) FROM tags"), 0);
    ASSERT_TRUE(storage_replace(*held, *other));
  }
  reader.join();
  EXPECT_EQ(seen, "from b");
  // The same state object now reports b's file, and the switch has raised its revision to 1.
  EXPECT_EQ(state->database_file(), home / "b/pix_hub.sqlite3");
  EXPECT_EQ(state->revision.load(), 1u);
  other.reset();  // closes a's old connections
  EXPECT_EQ(scalar<std::string>(*state, "SELECT name FROM tags"), "from b");
}

}  // namespace
}  // namespace tessmark::storage
