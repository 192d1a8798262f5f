// Connection locks: round-robin read pool, blocking on the first choice, poisoning,
// journal modes and the steps of the open that choose them.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <algorithm>
#include <stdexcept>
#include <thread>

#include "platform/file_systems.h"
#include "storage/store_open.h"
#include "store_fixture.h"

namespace tessmark::storage {
namespace {

using test::open_store;
using test::scalar;

// A store whose pool is replaced by `n` fresh read connections (the open sizes it by CPUs).
std::shared_ptr<StorageState> store_with_pool(const testing::TempDir& home, std::size_t n) {
  // The open has to come first, because it provides the database that the read-only connections
  // below attach to.
  auto state = open_store(home.path());
  // This destroys the slots made by the open, so no guard on any of them may still be alive.
  state->read_pool.clear();
  for (std::size_t i = 0; i < n; ++i) {
    auto conn = Connection::open(state->database_path, OpenMode::kReadOnly);
    // ASSERT can be used only in functions returning void, so this helper has to do with EXPECT.
    EXPECT_TRUE(conn);
    state->read_pool.push_back(std::make_unique<ConnectionSlot>(std::make_unique<Connection>(std::move(*conn))));
  }
  return state;
}

// Addresses of the pool's connections, read while every slot is free.
std::vector<Connection*> pool_connections(StorageState& state) {
  std::vector<Connection*> list;
  // Each guard is a temporary that is released at the end of the statement, while the connection
  // lives on in its slot and keeps its address. Locking the slot directly leaves read_cursor where
  // it was, which the round-robin test counts on.
  for (auto& slot : state.read_pool) list.push_back(slot->lock().value()->get());
  return list;
}

TEST(ConnectionLock, WalStoreHasAPoolOfTwoToFourReadOnlyConnections) {
  testing::TempDir home;
  auto state = open_store(home.path());
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->journal_not_wal);
  EXPECT_FALSE(state->rollback_journal_requested);
  EXPECT_GE(state->read_pool.size(), 2u);
  EXPECT_LE(state->read_pool.size(), 4u);
  auto reader = storage_lock_connection(*state);
  ASSERT_TRUE(reader);
  // The lock is granted as usual; it is SQLite that refuses the write, hence the kSqlite kind.
  auto write = reader->connection().execute_batch("CREATE TABLE x(y)");
  ASSERT_FALSE(write);  // pool connections refuse writes
  EXPECT_EQ(write.error().kind, StorageError::Kind::kSqlite);
  // The refused write leaves the connection usable, and a new store already has an empty
  // ocr_records table.
  auto n = reader->connection().query_value<std::int64_t>("SELECT count(*) FROM ocr_records");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
}

TEST(ConnectionLock, PoolSizeFollowsProcessors) {
  // The processor count is held between 2 and 4: 1 is raised to 2, 3 stays 3 and 16 is cut to 4.
  // An unknown count gives 2.
  const std::pair<std::optional<unsigned>, unsigned> cases[] = {
      {std::nullopt, 2}, {1u, 2}, {2u, 2}, {3u, 3}, {4u, 4}, {16u, 4}};
  for (const auto& [cpus, size] : cases) EXPECT_EQ(read_pool_size(cpus), size);
}

TEST(ConnectionLock, IdlePoolOfThreeIsTriedRoundRobin) {
  testing::TempDir home;
  auto state = store_with_pool(home, 3);
  const auto pool = pool_connections(*state);
  std::vector<std::size_t> taken;
  for (int i = 0; i < 4; ++i) {
    // The guard is released at the end of each round, so every slot is idle for the next call and
    // the order comes from the cursor alone.
    auto guard = storage_lock_connection(*state);
    ASSERT_TRUE(guard);
    // Turns the connection's address into its pool index. A connection from outside the pool would
    // give 3, one past the end, and fail the comparison.
    taken.push_back(static_cast<std::size_t>(std::find(pool.begin(), pool.end(), &guard->connection()) - pool.begin()));
  }
  EXPECT_EQ(taken, (std::vector<std::size_t>{0, 1, 2, 0}));
  // The cursor counts on without wrapping: the fourth call started from 3, and 3 modulo 3 chose
  // slot 0, leaving the cursor at 4.
  EXPECT_EQ(state->read_cursor.load(), 4u);
}

TEST(ConnectionLock, BusyFirstChoiceIsSkippedWithoutWaiting) {
  testing::TempDir home;
  auto state = store_with_pool(home, 2);
  auto first = storage_lock_connection(*state);  // slot 0, cursor 1
  ASSERT_TRUE(first);
  state->read_cursor = 0;  // next reader's first choice is the held slot 0
  // Both guards belong to this one thread, so a call that waited for slot 0 would never return.
  auto second = storage_lock_connection(*state);
  ASSERT_TRUE(second);
  EXPECT_NE(&first->connection(), &second->connection());
}

TEST(ConnectionLock, AllBusyReaderWaitsOnItsFirstChoice) {
  testing::TempDir home;
  auto state = store_with_pool(home, 2);
  // An optional lets each guard be released at a chosen moment with reset instead of at the end of
  // the scope.
  auto a = std::make_optional(*storage_lock_connection(*state));  // slot 0
  auto b = std::make_optional(*storage_lock_connection(*state));  // slot 1
  // The address has to be taken while the guard exists, since the optional is emptied below.
  Connection* slot1 = &b->connection();
  // Cursor is 2: the third reader's first choice is slot 0.
  auto third = std::async(std::launch::async, [&] {
    auto guard = storage_lock_connection(*state);
    return guard ? &guard->connection() : nullptr;
  });
  // Gives the third reader time to find both slots busy and start waiting. If it came after slot 1
  // was freed, it would simply take that slot.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  b.reset();  // slot 1 freed first: the waiter must not take it
  // A timeout is the wanted outcome: slot 1 is free by now, yet the reader is still waiting for
  // slot 0.
  EXPECT_EQ(third.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  Connection* slot0 = &a->connection();
  a.reset();
  EXPECT_EQ(third.get(), slot0);
  EXPECT_NE(slot0, slot1);
}

TEST(ConnectionLock, PanicWhileHoldingPoisonsOnlyThatSlot) {
  testing::TempDir home;
  auto state = store_with_pool(home, 2);
  // The guard is destroyed by the unwinding of the exception and not by a normal scope exit, and
  // that is what poisons the slot.
  try {
    auto guard = storage_lock_write_connection(*state);
    ASSERT_TRUE(guard);
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  auto write = storage_lock_write_connection(*state);
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().kind, StorageError::Kind::kLockPoisoned);
  EXPECT_EQ(storage_error_into_string(write.error()), "数据库连接锁已损坏");
  EXPECT_FALSE(storage_lock_write_connection(*state));  // stays poisoned
  EXPECT_TRUE(storage_lock_connection(*state));         // readers are unaffected

  // A poisoned pool slot fails the reader that lands on it, not one that finds a healthy slot.
  try {
    // Steers the next reader to slot 1, so that this is the slot that gets poisoned.
    state->read_cursor = 1;
    auto guard = storage_lock_connection(*state);
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  // Taking the lock moved the cursor on, so it is set back to land on the poisoned slot again.
  state->read_cursor = 1;
  auto on_poisoned = storage_lock_connection(*state);
  ASSERT_FALSE(on_poisoned);
  EXPECT_EQ(on_poisoned.error().kind, StorageError::Kind::kLockPoisoned);
  state->read_cursor = 0;
  EXPECT_TRUE(storage_lock_connection(*state));
  // A guard taken and released normally while another exception is in flight does not poison.
  try {
    throw std::runtime_error("outer");
  } catch (const std::runtime_error&) {
    state->read_cursor = 0;
    EXPECT_TRUE(storage_lock_connection(*state));
  }
  // Goes back to the slot used inside the handler; if that release had poisoned it, this lock
  // would fail.
  state->read_cursor = 0;
  EXPECT_TRUE(storage_lock_connection(*state));
}

TEST(ConnectionLock, RollbackJournalHasNoPoolAndReadsShareTheWriteConnection) {
  testing::TempDir home;
  auto state = open_store(home.path(), OpenOptions{.journal_preference = OpenOptions::Journal::kRollback});
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->read_pool.empty());
  EXPECT_TRUE(state->rollback_journal_requested);
  EXPECT_TRUE(state->journal_not_wal);
  // SQLite names its default rollback journal "delete".
  EXPECT_EQ(scalar<std::string>(*state, "PRAGMA journal_mode"), "delete");
  // With no pool to choose from, a reader is given the write slot.
  auto reader = storage_lock_connection(*state);
  ASSERT_TRUE(reader);
  // Same slot: the write lock must wait until the reader lets go.
  auto writer = std::async(std::launch::async, [&] { return storage_lock_write_connection(*state).has_value(); });
  EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  { auto released = std::move(*reader); }
  // Moving the guard into an inner scope released it there, although reader itself is still in
  // scope. Now the waiting writer can finish.
  EXPECT_TRUE(writer.get());
}

TEST(ConnectionLock, JournalModeAnswers) {
  struct Case {
    const char* answer;
    std::optional<JournalMode> mode;
  };
  // Case does not matter in the answers. Delete, persist and truncate all count as one rollback
  // mode, while "off" and an empty answer are refused as unknown.
  const Case cases[] = {{"wal", JournalMode::kWal},         {"WAL", JournalMode::kWal},
                        {"delete", JournalMode::kRollback}, {"persist", JournalMode::kRollback},
                        {"TRUNCATE", JournalMode::kRollback}, {"memory", JournalMode::kMemory},
                        {"off", std::nullopt},              {"", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    auto mode = parse_journal_mode(c.answer);
    ASSERT_EQ(mode.has_value(), c.mode.has_value());
    if (mode) {
      EXPECT_EQ(*mode, *c.mode);
    } else {
      EXPECT_EQ(mode.error().display(), "数据格式错误：SQLite 返回了未知 journal_mode：" + std::string(c.answer));
    }
  }
}

TEST(ConnectionLock, RemoteAndRelativePathsAskForARollbackJournal) {
  testing::TempDir home;
  EXPECT_TRUE(database_drive_type("pix_hub.sqlite3"));
  EXPECT_TRUE(database_drive_type("./data/pix_hub.sqlite3"));
  EXPECT_FALSE(database_drive_type(home / "pix_hub.sqlite3"));  // local (tmpfs or disk)
  // None of these folders exist yet, and the answer is still the local one, so a first open is not
  // taken for remote merely because its directory is missing.
  EXPECT_FALSE(database_drive_type(home / "not/yet/made/pix_hub.sqlite3"));
  EXPECT_TRUE(platform::is_remote_filesystem_type(0x6969));      // NFS
  EXPECT_TRUE(platform::is_remote_filesystem_type(0xFF534D42));  // CIFS
  // FUSE counts as remote although such a mount can also be local: the type of file system
  // decides, not where the data really is.
  EXPECT_TRUE(platform::is_remote_filesystem_type(0x65735546));  // FUSE
  EXPECT_FALSE(platform::is_remote_filesystem_type(0xEF53));     // ext4
  EXPECT_FALSE(platform::is_remote_filesystem_type(0x01021994)); // tmpfs
}

TEST(ConnectionLock, UnixepochSubsecGivesMilliseconds) {
  testing::TempDir home;
  auto state = open_store(home.path());
  auto reader = storage_lock_connection(*state);
  ASSERT_TRUE(reader);
  Connection& c = reader->connection();
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  auto subsec = c.query_value<double>("SELECT unixepoch('subsec')");
  ASSERT_TRUE(subsec);
  // The two clocks are read one after the other, so the comparison allows 5000 ms of difference.
  EXPECT_NEAR(*subsec * 1000, static_cast<double>(now_ms), 5000);
  EXPECT_EQ(*c.query_value<std::string>("SELECT typeof(unixepoch('subsec'))"), "real");
  EXPECT_EQ(*c.query_value<std::string>("SELECT typeof(unixepoch('now'))"), "integer");
  // With 'subsec' the .678 is kept as a real; without it the next query gives the whole second,
  // 1704164645.
  EXPECT_EQ(*c.query_value<double>("SELECT unixepoch('2024-01-02 03:04:05.678', 'subsec')"), 1704164645.678);
  EXPECT_EQ(*c.query_value<std::int64_t>("SELECT unixepoch('2024-01-02 03:04:05.678')"), 1704164645);
  // Modifiers apply before the conversion: 2 January plus one day is midnight UTC on 3 January,
  // 1704240000.
  EXPECT_EQ(*c.query_value<std::int64_t>("SELECT unixepoch('2024-01-02', '+1 day')"), 1704240000);
  // Text that is no date gives NULL and not an SQL error, so a caller has to allow for it.
  EXPECT_EQ(*c.query_value<std::string>("SELECT typeof(unixepoch('not a date'))"), "null");
  // The store's millisecond clock expression.
  auto ms = c.query_value<std::int64_t>("SELECT " + std::string(kNowMsSql));
  ASSERT_TRUE(ms);
  EXPECT_NEAR(static_cast<double>(*ms), static_cast<double>(now_ms), 5000);
}

}  // namespace
}  // namespace tessmark::storage
