// Deferred commits: the write connection skips the commit's sync only inside the deferred
// transaction and only with a write-ahead log; afterwards (committed or rolled back) it is at
// the store's own level again, so every other writer keeps syncing each commit.
#include <gtest/gtest.h>

#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "testing/temp_dir.h"

namespace tessmark::storage {
namespace {

StorageResult<std::int64_t> level_of(Connection& conn) { return conn.query_value<std::int64_t>("PRAGMA synchronous"); }

TEST(CommitSync, OnlyADeferredTransactionOnALogSkipsTheSyncAndTheLevelComesBack) {
  constexpr std::int64_t kNormal = 1, kFull = 2;
  struct Case {
    const char* name;
    OpenOptions::Journal journal;
    CommitSync sync;
    bool body_fails;
    std::int64_t inside;
  } cases[] = {
      {"log, deferred", OpenOptions::Journal::kWal, CommitSync::kDeferred, false, kNormal},
      {"log, deferred, body fails", OpenOptions::Journal::kWal, CommitSync::kDeferred, true, kNormal},
      {"log, each", OpenOptions::Journal::kWal, CommitSync::kEach, false, kFull},
      {"rollback journal, deferred", OpenOptions::Journal::kRollback, CommitSync::kDeferred, false, kFull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    OpenOptions options;
    options.journal_preference = c.journal;
    auto store = open_record_store(tmp.path() + "/data", options);
    ASSERT_TRUE(store) << store.error().display();
    auto done = storage_write_transaction(**store, c.sync, [&](Connection& conn) -> StorageResult<std::int64_t> {
      auto level = level_of(conn);
      if (!level) return level;
      if (auto r = conn.execute("CREATE TABLE t(x)"); !r) return std::unexpected(r.error());
      if (c.body_fails) return std::unexpected(StorageError::invalid_data("stop"));
      return level;
    });
    ASSERT_EQ(done.has_value(), !c.body_fails);
    if (done) EXPECT_EQ(*done, c.inside);
    // The next writer, deferred or not, finds the store's level and sees the commit (or not).
    auto after = storage_write_transaction(**store, [&](Connection& conn) -> StorageResult<std::pair<std::int64_t, bool>> {
      auto level = level_of(conn);
      if (!level) return std::unexpected(level.error());
      auto table = conn.query_value<std::int64_t>("SELECT count(*) FROM sqlite_schema WHERE name='t'");
      if (!table) return std::unexpected(table.error());
      return std::pair{*level, *table == 1};
    });
    ASSERT_TRUE(after) << after.error().display();
    EXPECT_EQ(after->first, kFull);
    EXPECT_EQ(after->second, !c.body_fails);
    auto synced = storage_sync_commits(**store);
    EXPECT_TRUE(synced) << synced.error().display();
  }
}

}  // namespace
}  // namespace tessmark::storage
