// The pinned-first ordering cache against the store's write generation: hits across the
// pooled read connections, recomputation after any commit of the write connection.
#include <gtest/gtest.h>

#include "pinned_record_page/pinned_record_page.h"
#include "records/record_lists.h"
#include "storage/record_facets.h"
#include "storage/storage_sql.h"
#include "testing/temp_dir.h"

namespace tessmark::pinned_record_page {
namespace {

using testing::TempDir;

// Checks when RecordPageCache works out an ordering again, by reading evaluations() around page
// calls and writes. Fixture holds a store with three archived pastes and one cache; page() reads
// through that cache, while write() commits SQL on the store's own write connection and releases
// its guard on return. The tests fill the cache first and then read the counter, since a correct
// page alone would not tell a hit from a fresh ordering.
void write(StorageState& store, const std::string& sql) {
  auto guard = storage::storage_lock_write_connection(store);
  ASSERT_TRUE(guard);
  ASSERT_TRUE(guard->connection().execute_batch(sql)) << sql;
}

// dir is declared first so that it is destroyed last, after the store whose files lie in it. The
// item times 100, 200 and 300 give the order c, b, a, and the query's limit of 2 puts c and b on
// the first page.
struct Fixture {
  TempDir dir;
  std::shared_ptr<StorageState> store;
  storage::RecordPageCache cache;
  ArchivePageQuery query;

  Fixture() {
    auto opened = storage::open_record_store(dir.path(), {.journal_preference = storage::OpenOptions::Journal::kWal});
    EXPECT_TRUE(opened);
    store = *opened;
    write(*store,
          "INSERT INTO assets(asset_pk, kind, created_at_ms) VALUES (1, 'file', 1);"
          "INSERT INTO asset_files(asset_file_pk, asset_pk, external_path, is_present) VALUES (1, 1, '/none', 0);"
          "INSERT INTO paste_items(id, kind, text_content, asset_file_pk, filename, modified_at_ms, archived_month) "
          "VALUES ('a','text','alpha',1,'a.txt',100,'2024-01'),('b','text','beta',1,'b.txt',200,'2024-01'),"
          "('c','text','gamma',1,'c.txt',300,'2024-01');");
    query = *archive_cursor_decode("paste", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                   std::nullopt, 2);
  }
  RecordPage page(const std::optional<std::string>& cursor = std::nullopt) {
    // A failed read is recorded as a test failure and gives an empty page, so callers can go on
    // comparing without touching an error result.
    auto p = archive_page_paste(*store, cache, true, query, cursor);
    EXPECT_TRUE(p) << (p ? "" : p.error().display());
    return p ? *p : RecordPage{};
  }
};

std::vector<std::string> cache_ids(const RecordPage& page) {
  std::vector<std::string> out;
  for (const auto& item : page.items) out.push_back(item["id"]);
  return out;
}

TEST(RecordPageCache, ReadsOnEveryPooledConnectionShareOneOrdering) {
  Fixture f;
  // With a single pooled connection the loop below could not show sharing between connections.
  ASSERT_GE(f.store->read_pool.size(), 2u);
  const RecordPage first = f.page();
  EXPECT_EQ(cache_ids(first), (std::vector<std::string>{"c", "b"}));
  // Units are numbered from the oldest, so the newest of three is 3.
  EXPECT_EQ(first.display_indices.at("c"), 3);
  // Round-robin hands each call the next pooled connection; every one hits.
  for (std::size_t i = 0; i < 2 * f.store->read_pool.size(); ++i) f.page();
  EXPECT_EQ(f.cache.evaluations(), 1u);
  // The cursor picks a later part of the ordering already held, so the counter stays at 1.
  const RecordPage second = f.page(first.next_cursor);
  EXPECT_EQ(cache_ids(second), (std::vector<std::string>{"a"}));
  EXPECT_FALSE(second.next_cursor);
  EXPECT_EQ(f.cache.evaluations(), 1u);
}

TEST(RecordPageCache, AnyCommitOfTheWriteConnectionInvalidates) {
  Fixture f;
  // Fills the cache with evaluation 1, so the later counts show whether each commit was noticed.
  f.page();
  // A pin written through the store's own write road puts "a" on top at once.
  {
    auto guard = storage::storage_lock_write_connection(*f.store);
    ASSERT_TRUE(guard);
    auto tx = storage::Transaction::begin(guard->connection(), storage::Transaction::Kind::kImmediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(storage::record_pin_set(guard->connection(), "paste", "archive", "a", true));
    ASSERT_TRUE(tx->commit());
  }
  // Pinned a leads the page of 2 and c follows, which moves b to the next page. The index of a is
  // 1 because pinned units count separately.
  const RecordPage pinned = f.page();
  EXPECT_EQ(cache_ids(pinned), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(pinned.display_indices.at("a"), 1);
  EXPECT_EQ(f.cache.evaluations(), 2u);
  // An autocommit statement counts as a commit too.
  write(*f.store, "DELETE FROM paste_archive_pins");
  EXPECT_EQ(cache_ids(f.page()), (std::vector<std::string>{"c", "b"}));
  EXPECT_EQ(f.cache.evaluations(), 3u);
}

// An unsearched archive's order depends on its own records and pins alone: a write elsewhere
// keeps it, a write to an archived record makes it again.
TEST(RecordPageCache, AnArchiveOrderOutlivesWritesThatLeaveTheArchiveAlone) {
  Fixture f;
  for (int i = 0; i < 600; ++i) {
    // The list key mirror is built in the background: each round asks for it under its lock and
    // waits out a running build, so that it can be ready before the first page is counted.
    auto slot = f.store->list_key_mirror.lock();
    ASSERT_TRUE(slot);
    if (records::built_list_key_mirror(*f.store, **slot)) break;
    if ((*slot)->building.valid()) (*slot)->building.wait();
  }
  f.page();
  const std::uint64_t made = f.cache.evaluations();
  // d has no archived_month, so neither statement touches the archive and the counter must stand
  // still.
  write(*f.store, "INSERT INTO paste_items(id, kind, text_content, asset_file_pk, filename, modified_at_ms) "
                  "VALUES ('d','text','delta',1,'d.txt',400);"
                  "UPDATE paste_items SET text_content = 'beta 2' WHERE id = 'd'");
  EXPECT_EQ(cache_ids(f.page()), (std::vector<std::string>{"c", "b"}));
  EXPECT_EQ(f.cache.evaluations(), made);
  // Archived a moves from 100 to 500 and passes c at 300; the total stays 3.
  write(*f.store, "UPDATE paste_items SET modified_at_ms = 500 WHERE id = 'a'");
  const RecordPage moved = f.page();
  EXPECT_EQ(cache_ids(moved), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(moved.total, 3u);
  EXPECT_EQ(f.cache.evaluations(), made + 1);
  // Archiving d at 400 places it between a at 500 and c at 300, so the page of 2 becomes a, d.
  write(*f.store, "UPDATE paste_items SET archived_month = '2024-01' WHERE id = 'd'");
  EXPECT_EQ(cache_ids(f.page()), (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(f.cache.evaluations(), made + 2);
}

TEST(RecordPageCache, EvictsTheLeastRecentlyUsedOfNineQueries) {
  Fixture f;
  std::vector<ArchivePageQuery> queries;
  for (int i = 0; i < 9; ++i)
    queries.push_back(*archive_cursor_decode("paste", std::nullopt, std::nullopt, std::nullopt,
                                             std::string("term") + char('a' + i), std::nullopt, std::nullopt, 10));
  // The counter is 8 after this loop, stays 8 for the repeat of queries[0] and reaches 9 with
  // queries[8]. The repeat leaves queries[1] as the longest unused of the eight held.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(archive_page_paste(*f.store, f.cache, true, queries[i], std::nullopt));
  ASSERT_TRUE(archive_page_paste(*f.store, f.cache, true, queries[0], std::nullopt));  // freshly used
  ASSERT_TRUE(archive_page_paste(*f.store, f.cache, true, queries[8], std::nullopt));  // evicts queries[1]
  EXPECT_EQ(f.cache.evaluations(), 9u);
  // queries[0] is still held, so the count stays 9, while queries[1] has to be worked out again
  // and makes it 10.
  ASSERT_TRUE(archive_page_paste(*f.store, f.cache, true, queries[0], std::nullopt));
  EXPECT_EQ(f.cache.evaluations(), 9u);
  ASSERT_TRUE(archive_page_paste(*f.store, f.cache, true, queries[1], std::nullopt));
  EXPECT_EQ(f.cache.evaluations(), 10u);
}

}  // namespace
}  // namespace tessmark::pinned_record_page
