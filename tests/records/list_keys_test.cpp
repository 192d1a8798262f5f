// The lists' key rows and counts stay equal to a recomputation from the records through
// every kind of write, and the content list read through them pages exactly as the full
// list statement does.
#include <gtest/gtest.h>

#include <sstream>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>

#include "testing/ipc_session.h"
#include "storage/list_key_ids.h"
#include "records/record_lists.h"
#include "storage/list_key_mirror.h"
#include "storage/list_key_order_times.h"
#include "storage/schema.h"
#include "storage/storage_sql.h"
#include "testing/record_mix_store.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

// The tests that open the store with open_record_store also open this path with a connection of
// their own. What they write there reaches the store's in-memory copies only through the database
// and its change log.
std::string database(const testing::TempDir& home) { return testing::record_mix_database(home); }
void seed(const testing::TempDir& home, std::int64_t records) { testing::seed_record_mix_store(home, records); }

// Rows in one set and not in the other, both ways: 0 when the kept rows and counts are exact.
std::int64_t differences(storage::Connection& conn) {
  // EXCEPT matches columns by position, so the recomputation must give the table's columns in the
  // table's own order. A column added to one must be added at the same place in the other.
  const std::string fresh = storage::record_list_keys_recomputed_sql();
  const std::string kept = "SELECT * FROM record_list_keys";
  // Counts that fell to 0 may stay as rows, while GROUP BY yields no row for an empty combination.
  // Without the filter such a leftover would show up as a difference.
  const std::string counts = "SELECT kind, archived, history_pinned, favorite, n FROM record_list_counts WHERE n <> 0";
  const std::string counted =
      "SELECT kind, archived, history_pinned, favorite, count(*) FROM record_list_keys GROUP BY 1, 2, 3, 4";
  // The OCR history's span counts of ungrouped, unpinned rows.
  const std::string spans = "SELECT archived, span, n FROM record_history_span_counts WHERE n <> 0";
  // The span is activity_at divided by 2^26 = 67108864 and rounded down. A time of 1800000000000
  // falls in span 26822, which starts at 1799993950208. The shift must be the one the span counts
  // are kept with.
  const std::string spanned = "SELECT archived, activity_at >> 26, count(*) FROM record_list_keys WHERE kind = 'ocr' "
                              "AND group_id IS NULL AND history_pinned = 0 GROUP BY 1, 2";
  std::int64_t n = 0;
  // EXCEPT only finds rows of its left side that the right side lacks, so each pair is taken both
  // ways. A kept row with one wrong column therefore adds 2: the stale row is missing from the
  // recomputation, and the right one from the table. The inner SELECT * keeps each query whole as
  // one operand, whatever clauses it has.
  for (const auto& [a, b] : {std::pair{kept, fresh}, {fresh, kept}, {counts, counted}, {counted, counts},
                             {spans, spanned}, {spanned, spans}})
    n += conn.query_value<std::int64_t>("SELECT count(*) FROM (SELECT * FROM (" + a + ") EXCEPT SELECT * FROM (" + b +
                                        "))")
             .value();
  return n;
}

// Writes of every kind that moves a record in or out of a list or changes where it sorts.
const std::pair<const char*, const char*> kWrites[] = {
    {"insert one of each kind",
     "INSERT INTO ocr_records(record_pk, id, timestamp_ms, sort_key, unknown_json, created_at_ms, updated_at_ms) "
     "VALUES (90001, 'new-o', 1800000000000, 1800000000000, '{\"lastImportedAtMs\":1900000000000}', 1, 1);"
     "INSERT INTO paste_items(item_pk, id, kind, text_content, asset_file_pk, filename, modified_at_ms) "
     "VALUES (90002, 'new-p', 'text', 'hello', 2, 'a.txt', 1800000000001);"
     "INSERT INTO path_references(path_ref_pk, id, original_path, filename, byte_size, created_at_ms) "
     "VALUES (90003, 'new-f', '/tmp/a', 'a', 1, 1800000000002)"},
    {"edit the times and the import mark",
     "UPDATE paste_items SET modified_at_ms = 1 WHERE id = 'p16';"
     "UPDATE path_references SET unknown_json = json_set(unknown_json, '$.lastImportedAtMs', 1999999999999) "
     "WHERE id = 'f19'"},
    {"favorite and unfavorite",
     "UPDATE ocr_records SET unknown_json = json_set(unknown_json, '$.favoriteAtMs', 5) WHERE id = 'o2';"
     "UPDATE paste_items SET unknown_json = json_remove(unknown_json, '$.favoriteAtMs') WHERE id = 'p101'"},
    {"soft delete and undelete", "UPDATE ocr_records SET deleted_at_ms = 7 WHERE id IN ('o3', 'o4');"
                                 "UPDATE ocr_records SET deleted_at_ms = NULL WHERE id = 'o50'"},
    {"hard delete", "DELETE FROM paste_items WHERE id = 'p17'; DELETE FROM ocr_records WHERE id = 'o5'"},
    {"archive and restore", "UPDATE ocr_records SET archived_month = '2024-03' WHERE id = 'o10';"
                            "UPDATE path_references SET archived_month = NULL WHERE archived_month IS NOT NULL AND "
                            "path_ref_pk IN (SELECT path_ref_pk FROM path_references WHERE archived_month IS NOT NULL LIMIT 3)"},
    {"pin and unpin", "INSERT INTO history_pins(record_pk, position, pinned_at_ms) VALUES (11, 500, 1);"
                      "DELETE FROM paste_pins WHERE item_pk = (SELECT min(item_pk) FROM paste_pins);"
                      "UPDATE path_reference_pins SET path_ref_pk = 29 WHERE path_ref_pk = (SELECT min(path_ref_pk) "
                      "FROM path_reference_pins)"},
    {"group, regroup and ungroup",
     "INSERT INTO content_groups(id, name, created_at_ms) VALUES ('late', 'late group', 2100000000000);"
     "INSERT INTO content_group_members(kind, record_id, group_id, position) VALUES ('ocr', 'o12', 'late', 0), "
     "('paste', 'p26', 'late', 1);"
     "UPDATE content_group_members SET group_id = 'late' WHERE kind = 'path_ref' AND record_id = 'f13';"
     "DELETE FROM content_group_members WHERE kind = 'ocr' AND record_id = 'o53'"},
    {"legacy group marks", "UPDATE ocr_records SET unknown_json = json_set(unknown_json, '$.imageGroup', "
                           "json_object('id', 'old', 'name', 'old group', 'createdAtMs', 2200000000000)) "
                           "WHERE id IN ('o20', 'o21');"
                           "UPDATE paste_items SET unknown_json = json_remove(unknown_json, '$.recordGroup') "
                           "WHERE unknown_json LIKE '%recordGroup%' AND item_pk % 3 = 0"},
    {"activity touch", "UPDATE record_activity SET created_at_ms = 2000000000000, restore_order = 99 "
                       "WHERE kind = 'paste' AND record_id = 'p36';"
                       "DELETE FROM record_activity WHERE kind = 'ocr' AND record_id = 'o30'"},
    {"rename", "UPDATE ocr_records SET id = 'renamed' WHERE id = 'o31'"},
    // A writer's OR REPLACE governs the statements of the triggers it fires.
    {"replace by id", "INSERT OR REPLACE INTO path_references(path_ref_pk, id, original_path, filename, byte_size, "
                      "created_at_ms, archived_month) VALUES (90004, 'f39', '/tmp/b', 'b', 2, 3, '2024-05')"},
    {"group deleted", "DELETE FROM content_groups WHERE id = 'g2'"},
};

// The writes run in the order of kWrites on one database and build on each other's result, so
// comparing after each one ties a difference to the write that caused it. They name seeded records
// by id, such as 'o2', 'p101' and 'f39', so the seed has to be large enough to hold them.
TEST(RecordListKeys, EveryKindOfWriteKeepsTheKeysAndCountsEqualToARecomputation) {
  testing::TempDir home;
  seed(home, 600);
  auto conn = storage::Connection::open(database(home), storage::OpenMode::kReadWriteCreate).value();
  ASSERT_TRUE(conn.execute_batch("PRAGMA foreign_keys = ON").has_value());
  // The seeded state has to be exact first, or a difference found later could not be laid to a
  // write.
  ASSERT_EQ(differences(conn), 0) << "after seeding";
  // Two empty sets also have 0 differences, so this makes sure there are rows to compare.
  ASSERT_GT(conn.query_value<std::int64_t>("SELECT count(*) FROM record_list_keys").value(), 500);
  for (const auto& [name, sql] : kWrites) {
    SCOPED_TRACE(name);
    auto done = conn.execute_batch(sql);
    // A write that fails ends the test, because the later ones build on it. A mismatch after a
    // write is only recorded, and the remaining writes still run.
    ASSERT_TRUE(done.has_value()) << done.error().display();
    EXPECT_EQ(differences(conn), 0);
  }
}

// Every key row as the in-memory copy gives it, and every other key of each kind up to past
// the largest as absent, against the table, in one read transaction.
void expect_mirror_exact(storage::ListKeyMirror& mirror, storage::Connection& conn, std::uint64_t revision = 0) {
  // The copy's catch-up and the table queries below must see the same state, and one transaction
  // gives them one snapshot.
  ASSERT_TRUE(conn.execute_batch("BEGIN").has_value());
  // The result has two levels: an error if the storage failed, else whether the copy now stands
  // for this connection's snapshot. False is a refusal and not an error, as the older reader
  // further down shows. A revision other than the one the copy was made for makes it start over,
  // so callers pass the same number for as long as they mean to test following the log.
  auto current = mirror.catch_up(conn, revision);
  ASSERT_TRUE(current.has_value()) << current.error().display();
  ASSERT_TRUE(*current);
  for (storage::RecordKind kind : storage::kRecordKinds) {
    SCOPED_TRACE(std::string(storage::record_kind_text(kind)));
    // Each row becomes one line of seven words: entered, activity, restoration, the three flags
    // run together, favourite time, group and archive month. An archived row without favourite or
    // group ends like "100 - - 2023-12". The COALESCE calls are needed because || with a NULL
    // makes the whole line NULL.
    const auto rows = conn.query_all(
                              "SELECT pk, entered_at || ' ' || activity_at || ' ' || restoration || ' ' || archived || history_pinned || "
                              "favorite || ' ' || COALESCE(favorite_at, '-') || ' ' || COALESCE(group_id, '-') || ' ' || "
                              "COALESCE(archived_month, '-') FROM record_list_keys WHERE kind = ? ORDER BY pk",
                              [](const storage::Row& r) -> storage::StorageResult<std::pair<std::int64_t, std::string>> {
                                return std::pair{r.get_i64(0).value(), r.get_text(1).value()};
                              },
                              std::string(storage::record_kind_text(kind)))
                          .value();
    // Besides ruling out a comparison of nothing with nothing, this lets front() and back() be
    // used below.
    ASSERT_FALSE(rows.empty());
    // This has to write the same words, in the same order and with the same "-" for an absent
    // value, as the SQL above. A field added to one belongs in the other.
    auto text = [](const storage::ListKeyValues& k) {
      return std::to_string(k.entered_at) + " " + std::to_string(k.activity_at) + " " + std::to_string(k.restoration) +
             " " + std::to_string(k.archived) + std::to_string(k.history_pinned) + std::to_string(k.favorite) + " " +
             (k.favorite_at ? std::to_string(*k.favorite_at) : "-") + " " + (k.group_id ? *k.group_id : "-") + " " +
             (k.archived_month ? *k.archived_month : "-");
    };
    std::vector<std::pair<std::int64_t, std::string>> held, every;
    auto walk = mirror.walk(kind);
    // The walk is asked for keys in rising order, gaps included, and only those it finds are kept.
    // With rows 3 and 5 it is asked for -1 to 7 and must find just those two, so a row left behind
    // after a delete shows as an extra entry.
    for (std::int64_t pk = -1; pk <= rows.back().first + 2; ++pk)
      if (const auto k = walk.find(pk)) held.emplace_back(pk, text(*k));
    EXPECT_EQ(held, rows);
    // Comparing the vectors also checks the order: each() has to visit the rows by rising pk, as
    // the query sorts them.
    mirror.each(kind, [&](std::int64_t pk, const storage::ListKeyValues& k) { every.emplace_back(pk, text(k)); });
    EXPECT_EQ(every, rows);
    // The favourite rows alone, in the same order (the flags are the fourth word, favourite last).
    std::vector<std::pair<std::int64_t, std::string>> favorites, favorite_rows;
    // The expected favourites come from the table's text and not from the copy, so a wrong flag in
    // the copy cannot hide itself.
    for (const auto& [pk, row] : rows) {
      std::istringstream words(row);
      std::string word;
      // After four reads the word holds the flags in the order archived, pinned, favourite. For
      // "001" the last character is '1', so the row is a favourite.
      for (int i = 0; i < 4; ++i) words >> word;
      if (word.size() == 3 && word[2] == '1') favorite_rows.emplace_back(pk, row);
    }
    mirror.each_favorite(kind, [&](std::int64_t pk, const storage::ListKeyValues& k) { favorites.emplace_back(pk, text(k)); });
    EXPECT_EQ(favorites, favorite_rows);
    // Each month's rows alone, and none for a month no row has.
    std::map<std::string, std::vector<std::pair<std::int64_t, std::string>>> by_month, in_month;
    // The month is the last word of the line, and a line that ends in " -" has none. For "... 100
    // - - 2023-12" the text after the last space, "2023-12", becomes the map's key.
    for (const auto& [pk, row] : rows)
      if (!row.ends_with(" -")) by_month[row.substr(row.rfind(' ') + 1)].emplace_back(pk, row);
    // A month gets its entry in in_month only when the callback runs, so a month for which the
    // copy gives no rows is missing there and the maps differ.
    for (const auto& [month, expected] : by_month) {
      mirror.each_in_month(kind, month, [&](std::int64_t pk, const storage::ListKeyValues& k) {
        in_month[month].emplace_back(pk, text(k));
      });
    }
    EXPECT_EQ(in_month, by_month);
    bool any = false;
    // No calendar has a thirteenth month and no write here sets this one, so the callback must not
    // run.
    mirror.each_in_month(kind, "2031-13", [&](std::int64_t, const storage::ListKeyValues&) { any = true; });
    EXPECT_FALSE(any);
    // Out of order the walk starts again; a repeat finds the same row.
    auto again = mirror.walk(kind);
    EXPECT_EQ(again.find(rows.back().first).has_value(), true);
    EXPECT_EQ(again.find(rows.front().first).has_value(), true);
    EXPECT_EQ(again.find(rows.front().first).has_value(), true);
  }
  // SQLite refuses a BEGIN inside an open transaction, so this one has to end before the next
  // check on the same connection. It also lets that check see what was written since.
  ASSERT_TRUE(conn.execute_batch("COMMIT").has_value());
}

// The in-memory copy of the key rows catches up with every kind of write through the change
// log; a rolled-back write, a log that lost entries, another store revision and a reader on an
// older snapshot are each handled: caught up, rebuilt, or refused.
TEST(RecordListKeys, TheKeysInMemoryFollowEveryKindOfWrite) {
  testing::TempDir home;
  seed(home, 600);
  auto conn = storage::Connection::open(database(home), storage::OpenMode::kReadWriteCreate).value();
  ASSERT_TRUE(conn.execute_batch("PRAGMA foreign_keys = ON").has_value());
  // One copy lives through the whole test. Each check after the first therefore starts from the
  // state the previous one left and has to bring it forward, which a new copy per check would not
  // show.
  storage::ListKeyMirror mirror;
  expect_mirror_exact(mirror, conn);
  EXPECT_GT(mirror.rows(), 500u);
  const auto log_size = [&] {
    return conn.query_value<std::int64_t>("SELECT count(*) FROM record_list_key_changes").value();
  };
  for (const auto& [name, sql] : kWrites) {
    SCOPED_TRACE(name);
    // The log is measured before the write, because an exact copy afterwards would prove little if
    // the write had changed no key row.
    const std::int64_t before = log_size();
    auto done = conn.execute_batch(sql);
    ASSERT_TRUE(done.has_value()) << done.error().display();
    EXPECT_GT(log_size(), before);  // every write here changes a key row
    expect_mirror_exact(mirror, conn);
  }
  {
    SCOPED_TRACE("rolled back");
    // The rollback takes back the deletes together with the log entries their triggers wrote, so
    // the copy has to come out with the same rows as before.
    ASSERT_TRUE(conn.execute_batch("BEGIN; DELETE FROM ocr_records WHERE record_pk < 100; ROLLBACK").has_value());
    expect_mirror_exact(mirror, conn);
  }
  {
    SCOPED_TRACE("a log that lost the oldest changes the copy lacks");
    // As the pruning does, from the oldest on: the copy cannot tell what the lost ones changed.
    ASSERT_TRUE(conn.execute_batch("UPDATE paste_items SET modified_at_ms = modified_at_ms + 1 WHERE item_pk % 9 = 0;"
                                   "DELETE FROM record_list_key_changes WHERE seq < (SELECT max(seq) - 10 FROM "
                                   "record_list_key_changes)")
                    .has_value());
    // The delete keeps only entries from max(seq) - 10 on, so at most eleven are left: with a
    // highest seq of 500, those from 490 to 500. Applying just these would leave earlier changed
    // rows stale, so the copy must notice the gap and read the table anew.
    expect_mirror_exact(mirror, conn);
  }
  {
    SCOPED_TRACE("another store revision");
    ASSERT_TRUE(conn.execute_batch("DELETE FROM path_references WHERE path_ref_pk % 3 = 0").has_value());
    // The copy was kept under revision 0 until now. From here on the checks pass 1, which is why
    // the next block does so too.
    expect_mirror_exact(mirror, conn, 1);
  }
  {
    SCOPED_TRACE("a reader on an older snapshot");
    auto reader = storage::Connection::open(database(home), storage::OpenMode::kReadWriteCreate).value();
    ASSERT_TRUE(reader.execute_batch("BEGIN").has_value());
    // BEGIN alone fixes no snapshot in SQLite; the first read does. This count is that read, and
    // it has to come before the update below for the reader to be on the older state.
    ASSERT_GT(reader.query_value<std::int64_t>("SELECT count(*) FROM record_list_keys").value(), 0);
    ASSERT_TRUE(conn.execute_batch("UPDATE ocr_records SET archived_month = NULL WHERE record_pk % 11 = 0").has_value());
    // This brings the copy past the reader's snapshot, which is the condition the refusal below
    // needs.
    expect_mirror_exact(mirror, conn, 1);
    // The copy already holds a change this reader cannot see, and serving it would mix two states.
    // It has to answer false, so that the caller turns to its statements.
    auto older = mirror.catch_up(reader, 1);
    ASSERT_TRUE(older.has_value());
    EXPECT_FALSE(*older);
    ASSERT_TRUE(reader.execute_batch("COMMIT").has_value());
    storage::ListKeyMirror fresh;
    // With its old transaction ended, the same connection sees the latest state, and a copy built
    // through it is exact. The refusal came from the snapshot and not from the connection.
    expect_mirror_exact(fresh, reader, 1);
  }
}

// The key rows' first build runs on a thread of its own: reads while it runs answer by their
// statements without waiting for it, the same answers; the copy built aside then serves and
// follows later writes.
TEST(RecordListKeys, ReadsDuringTheKeysFirstBuildAnswerByTheirStatementsUntilTheCopyServes) {
  testing::TempDir home;
  seed(home, 600);
  auto store = storage::open_record_store(home.path() + "/.pix_hub").value();
  // The reads below run while this thread holds the whole store, so the test relies on connections
  // kept apart for reading.
  ASSERT_FALSE(store->read_pool.empty());
  // Gives the three kinds' archive rows as one string and tells through served whether the key
  // copy could be used in that same transaction. A kind with 12 archived records, an active
  // favourite and no archived one gives "12A- ". The strings can then be compared between a time
  // without the copy and a time with it.
  auto read = [&](bool& served) {
    auto answers = storage::storage_read_transaction(*store, [&](storage::Connection& conn) -> storage::StorageResult<std::string> {
      // The callback does nothing, since only the returned flag matters: whether a copy stood
      // ready for this transaction.
      auto used = records::with_list_key_mirror(*store, conn, [](const storage::ListKeyMirror&) {});
      if (!used) return std::unexpected(used.error());
      served = *used;
      std::string out;
      for (storage::RecordKind kind : storage::kRecordKinds) {
        auto row = records::archive_scope_row(*store, conn, kind);
        if (!row) return std::unexpected(row.error());
        out += std::to_string(row->archive_count) + (row->active_favorites ? "A" : "-") + (row->archived_favorites ? "F" : "-") + " ";
      }
      return out;
    });
    EXPECT_TRUE(answers.has_value()) << answers.error().display();
    return answers.value_or("");
  };
  // A small store's start leaves the builds to the first use.
  records::start_record_copies(*store);
  // A default future is not valid, so this shows that no build was started, and not merely that
  // one has ended.
  EXPECT_FALSE(store->list_key_mirror.lock().value()->building.valid());
  EXPECT_FALSE(store->text_index.lock().value()->building.valid());
  // No build runs: nothing to wait for.
  EXPECT_TRUE(records::wait_for_record_copies(*store, std::chrono::milliseconds(0)));
  // It starts as the opposite of what is expected, so a read that failed to set it would not pass
  // for one that went without the copy.
  bool served = true;
  std::string during;
  {
    // The whole store held here: the build waits for it, the reads of this thread do not.
    auto exclusive = storage::storage_lock_exclusive(*store);
    ASSERT_TRUE(exclusive.has_value());
    // The 0 replaces the default size limit, which this store is too small to reach, so the builds
    // start at once. They start while the lock is held and cannot finish before the reads below
    // have been made.
    records::start_record_copies(*store, 0);
    during = read(served);
    EXPECT_FALSE(served) << "a read waited for the build";
    // A second read gives the same answer and still goes without the copy, so the first one
    // neither waited for the build nor made a copy itself.
    ASSERT_EQ(read(served), during);
    EXPECT_FALSE(served);
    // The build waits for the whole store's holder, so a wait for it ends at its limit.
    EXPECT_FALSE(records::wait_for_record_copies(*store, std::chrono::milliseconds(100)));
  }
  // Once the store is let go, the builds end and so does the wait.
  EXPECT_TRUE(records::wait_for_record_copies(*store, std::chrono::seconds(60)));
  {
    // The future stays valid after its build has ended, which proves that one was started. The
    // slot is locked for this block only, so it is not held during the read that follows.
    auto slot = store->list_key_mirror.lock();
    ASSERT_TRUE(slot.has_value());
    ASSERT_TRUE((*slot)->building.valid());
    (*slot)->building.wait();
  }
  // The same string has to come out now that the copy serves; no record was written in between.
  EXPECT_EQ(read(served), during);
  EXPECT_TRUE(served);
  // From here the slot stays locked to the end of the test, and the loop drives the copy directly
  // instead of reading through the store.
  auto slot = store->list_key_mirror.lock();
  ASSERT_TRUE((*slot)->mirror);
  auto conn = storage::Connection::open(database(home), storage::OpenMode::kReadWriteCreate).value();
  for (const auto& [name, sql] : kWrites) {
    SCOPED_TRACE(name);
    auto done = conn.execute_batch(sql);
    ASSERT_TRUE(done.has_value()) << done.error().display();
    // The store's own revision is passed because the copy was built under it. Any other number
    // would force a rebuild at each step, and the test would no longer show that the copy follows
    // the log.
    expect_mirror_exact(*(*slot)->mirror, conn, store->revision.load());
  }
}

// The start's builds make the archive's order times too, and hand their thread to the follow-up
// work only once the key rows' copy can serve it.
TEST(RecordListKeys, TheStartBuildsTheArchiveOrderTimesBeforeItsFollowUp) {
  testing::TempDir home;
  seed(home, 600);
  auto store = storage::open_record_store(home.path() + "/.pix_hub").value();
  ASSERT_FALSE(store->read_pool.empty());
  // The follow-up runs on the build's thread, so its findings are handed over through a promise
  // and judged on the test's own thread.
  std::promise<std::pair<bool, bool>> seen;  // (order times held, key copy serving)
  records::start_record_copies(*store, 0, [&](storage::Connection&) {
    const bool times = store->list_key_order_times.lock().value()->get() != nullptr;
    // The check opens a read transaction of its own through the store, as an ordinary reader
    // would, and leaves the connection handed to the follow-up unused.
    auto served = storage::storage_read_transaction(*store, [&](storage::Connection& conn) {
      return records::with_list_key_mirror(*store, conn, [](const storage::ListKeyMirror&) {});
    });
    // A failed read counts as a copy that does not serve, so the promise is fulfilled in that case
    // too.
    seen.set_value({times, served.value_or(false)});
  });
  auto future = seen.get_future();
  // The time limit turns a follow-up that is not called into a failure instead of a test that
  // hangs.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(future.get(), std::pair(true, true));
  // The text index has a build of its own, which is waited for before the store and then the
  // temporary directory go out of scope.
  store->text_index.lock().value()->building.wait();
}

// Every page of each kind's history list (with and without the archive), as rows of id, place
// and display index, with the list's total.
std::string history_pages(storage::StorageState* store, storage::Connection& conn) {
  std::string out;
  for (storage::RecordKind kind : storage::kRecordKinds)
    for (bool archived : {false, true}) {
      // Each kind, with and without the archive, starts from no position. A position carried over
      // from another list would skip rows.
      std::optional<records::HistoryPosition> after;
      for (;;) {
        auto slice = records::history_slice(store, conn, kind, archived, after, 40);
        // ASSERT macros work only in functions that return nothing, so a failed slice is thrown,
        // which gtest reports as a failure.
        if (!slice) throw std::runtime_error(slice.error().display());
        out += "total " + std::to_string(slice->total) + "\n";
        for (const auto& r : slice->rows)
          out += r.id + " " + std::to_string(r.at.pin) + " " + std::to_string(r.at.stamp) + " " +
                 std::to_string(r.at.restoration) + " " + std::to_string(r.at.pk) + " " + std::to_string(r.display_index) + "\n";
        // A slice asked for 40 rows carries a 41st when more follow, so 40 or fewer means the last
        // page. The next page starts after the 40th row, and the 41st is printed twice: a list of
        // 95 rows prints 41, 41 and 15 rows under three totals, 100 lines in all.
        if (slice->rows.size() <= 40) break;
        after = slice->rows[39].at;
      }
    }
  return out;
}

// The history lists' grouped rows read from the key rows' copy page as their statement gives
// them, through every kind of write the copy catches up with.
TEST(RecordListKeys, HistoryPagesWithGroupsFromTheKeysInMemoryEqualTheStatements) {
  testing::TempDir home;
  seed(home, 600);
  auto store = storage::open_record_store(home.path() + "/.pix_hub").value();
  ASSERT_FALSE(store->read_pool.empty());
  records::start_record_copies(*store, 0);
  // Both builds are waited for, so that compare() finds a copy ready from its first call.
  store->list_key_mirror.lock().value()->building.wait();
  store->text_index.lock().value()->building.wait();
  auto conn = storage::Connection::open(database(home), storage::OpenMode::kReadWriteCreate).value();
  auto compare = [&] {
    auto pages = storage::storage_read_transaction(*store, [&](storage::Connection& reader) -> storage::StorageResult<std::pair<std::string, std::string>> {
      auto served = records::with_list_key_mirror(*store, reader, [](const storage::ListKeyMirror&) {});
      if (!served) return std::unexpected(served.error());
      // If the copy did not serve, both listings would come from the statements and agree without
      // showing anything about it.
      EXPECT_TRUE(*served);
      // Both listings are read in one transaction, so a difference can only come from the way they
      // were read.
      return std::pair{history_pages(store.get(), reader), history_pages(nullptr, reader)};
    });
    ASSERT_TRUE(pages.has_value()) << pages.error().display();
    EXPECT_EQ(pages->first, pages->second);
    // The lines counted include the totals and the rows repeated between pages. The bound keeps
    // two nearly empty listings from passing as equal.
    EXPECT_GT(std::count(pages->first.begin(), pages->first.end(), '\n'), 900);
  };
  compare();
  // Besides every kind of write, those that move a grouped record and leave the groups' times.
  const std::string grouped_image =
      "(SELECT m.record_id FROM content_group_members m JOIN ocr_records r ON r.id = m.record_id WHERE m.kind = 'ocr' AND "
      "r.archived_month IS NULL AND r.deleted_at_ms IS NULL AND r.record_pk NOT IN (SELECT record_pk FROM history_pins) "
      "ORDER BY m.record_id LIMIT 1 OFFSET ";
  // The fragment above ends in an open OFFSET, and each use adds its number and the closing
  // bracket. It is evaluated when its write runs, so an image that an earlier write archived,
  // pinned or deleted is no longer among those counted.
  const std::pair<std::string, std::string> grouped_writes[] = {
      {"a grouped image's time", "UPDATE record_activity SET created_at_ms = 2050000000000, restore_order = 7 WHERE kind = "
                                 "'ocr' AND record_id = " + grouped_image + "1)"},
      {"a grouped image archived", "UPDATE ocr_records SET archived_month = '2024-03' WHERE id = " + grouped_image + "2)"},
      {"a grouped image pinned", "INSERT INTO history_pins(record_pk, position, pinned_at_ms) SELECT record_pk, 600, 1 FROM "
                                 "ocr_records WHERE id = " + grouped_image + "3)"},
      {"a grouped image deleted", "UPDATE ocr_records SET deleted_at_ms = 9 WHERE id = " + grouped_image + "4)"},
  };
  for (const auto& [name, sql] : grouped_writes) {
    SCOPED_TRACE(name);
    auto done = conn.execute_batch(sql);
    ASSERT_TRUE(done.has_value()) << done.error().display();
    // sqlite3_changes counts the rows the last statement changed itself, without those its
    // triggers changed. A subquery that found no image would give 0, and the comparison after it
    // would test nothing.
    EXPECT_EQ(sqlite3_changes(conn.handle()), 1) << "the write found its record";
    compare();
  }
  // The general writes come last, on the state the grouped ones left, so copy and statements are
  // compared on their combined effect as well.
  for (const auto& [name, sql] : kWrites) {
    SCOPED_TRACE(name);
    auto done = conn.execute_batch(sql);
    ASSERT_TRUE(done.has_value()) << done.error().display();
    compare();
  }
}

// The combined list's totals, with the grouped rows counted from the key rows' copy and kept
// between calls while no grouped row changes, equal a count of the key rows after every
// write, the grouped records' own included.
TEST(RecordListKeys, ContentTotalsKeptBetweenCallsEqualACountOfTheKeysAfterEveryWrite) {
  testing::TempDir home;
  seed(home, 600);
  auto store = storage::open_record_store(home.path() + "/.pix_hub").value();
  records::start_record_copies(*store, 0);
  store->list_key_mirror.lock().value()->building.wait();
  auto conn = storage::Connection::open(database(home), storage::OpenMode::kReadWriteCreate).value();
  ASSERT_TRUE(conn.execute_batch("PRAGMA foreign_keys = ON").has_value());
  // Each scope name is paired with the condition on the key rows that it should stand for. An
  // archived record still belongs to the history while it is pinned there, hence the OR.
  const std::pair<const char*, const char*> scopes[] = {{"history", "(k.archived = 0 OR k.history_pinned = 1)"},
                                                        {"all", "1"},
                                                        {"archive", "k.archived = 1"},
                                                        {"favorites", "k.favorite = 1"}};
  // The empty first entry asks for the three kinds together. A group with members of several kinds
  // then counts once, while it counts once under each of those kinds when they are asked for
  // alone.
  const std::optional<storage::RecordKind> kinds[] = {std::nullopt, storage::RecordKind::kOcr, storage::RecordKind::kPaste,
                                                      storage::RecordKind::kPathRef};
  auto compare = [&] {
    auto checked = storage::storage_read_transaction(*store, [&](storage::Connection& reader) -> storage::StorageResult<bool> {
      auto served = records::with_list_key_mirror(*store, reader, [](const storage::ListKeyMirror&) {});
      if (!served) return std::unexpected(served.error());
      // The totals are meant to be checked with the copy in use, so a store that fell back to its
      // statements fails here even if its numbers are right.
      EXPECT_TRUE(*served);
      for (const auto& [scope, where] : scopes) {
        for (const auto& kind : kinds) {
          const std::string of_kind = kind ? " AND k.kind = '" + std::string(storage::record_kind_text(*kind)) + "'" : "";
          SCOPED_TRACE(std::string(scope) + of_kind);
          // The list shows a group as one entry, and count() of a column skips NULLs, so this is
          // the ungrouped rows plus one for each group. For 10 rows of which 4 lie in 2 groups it
          // gives 10 - 4 + 2 = 8.
          auto counted = reader.query_value<std::int64_t>(
              "SELECT count(*) - count(k.group_id) + count(DISTINCT k.group_id) FROM record_list_keys k WHERE " +
              std::string(where) + of_kind);
          if (!counted) return std::unexpected(counted.error());
          records::ContentQuery q;
          q.scope = scope;
          q.kind = kind;
          // Counted the first time after a write that moved a grouped row, kept the second.
          for (int call = 0; call < 2; ++call) {
            // No position is given, so this is the first page; only its total is looked at.
            auto page = records::content_unit_page(*store, reader, q, std::nullopt);
            if (!page) return std::unexpected(page.error());
            EXPECT_EQ(page->total, *counted) << "call " << call;
          }
        }
      }
      return true;
    });
    ASSERT_TRUE(checked.has_value()) << checked.error().display();
  };
  compare();
  // Right totals alone do not show that anything was kept, since counting anew each time would
  // give them too. The slot is therefore looked at directly.
  EXPECT_TRUE(static_cast<bool>(**store->content_group_counts.lock())) << "the counts are kept";
  // Chooses among grouped images that are neither archived nor pinned, from the key rows
  // themselves. As before, the OFFSET is left open for each write to complete.
  const std::string grouped = "(SELECT k.id FROM record_list_keys k WHERE k.kind = 'ocr' AND k.group_id IS NOT NULL AND "
                              "k.archived = 0 AND k.history_pinned = 0 ORDER BY k.id LIMIT 1 OFFSET ";
  const std::pair<std::string, std::string> grouped_writes[] = {
      {"a grouped image archived", "UPDATE ocr_records SET archived_month = '2024-03' WHERE id = " + grouped + "1)"},
      {"a grouped image favorited", "UPDATE ocr_records SET unknown_json = json_set(unknown_json, '$.favoriteAtMs', 5) "
                                    "WHERE id = " + grouped + "2)"},
      {"a grouped image pinned", "INSERT INTO history_pins(record_pk, position, pinned_at_ms) SELECT record_pk, 600, 1 FROM "
                                 "ocr_records WHERE id = " + grouped + "3)"},
      {"a grouped image deleted", "UPDATE ocr_records SET deleted_at_ms = 9 WHERE id = " + grouped + "4)"},
      {"a group's last members leave it", "DELETE FROM content_group_members WHERE group_id = (SELECT group_id FROM "
                                          "content_group_members GROUP BY group_id ORDER BY count(*), group_id LIMIT 1)"},
  };
  for (const auto& [name, sql] : grouped_writes) {
    SCOPED_TRACE(name);
    auto done = conn.execute_batch(sql);
    ASSERT_TRUE(done.has_value()) << done.error().display();
    // More than one row is allowed here, because the last write removes all members of the
    // smallest group at once.
    EXPECT_GT(sqlite3_changes(conn.handle()), 0) << "the write found its record";
    compare();
  }
  for (const auto& [name, sql] : kWrites) {
    SCOPED_TRACE(name);
    auto done = conn.execute_batch(sql);
    ASSERT_TRUE(done.has_value()) << done.error().display();
    compare();
  }
}

// Each kind's ids in memory answer an id search as instr(lower(id), lower(term)) over the key
// rows does, in one read transaction.
void expect_ids_exact(storage::ListKeyIds& ids, storage::Connection& conn, std::uint64_t revision = 0) {
  ASSERT_TRUE(conn.execute_batch("BEGIN").has_value());
  for (storage::RecordKind kind : storage::kRecordKinds) {
    SCOPED_TRACE(std::string(storage::record_kind_text(kind)));
    // The ids are brought up to date one kind at a time, unlike the key rows' copy, which catches
    // up once for all kinds. A search is valid only for a kind caught up in this transaction.
    auto current = ids.catch_up(conn, revision, kind);
    ASSERT_TRUE(current.has_value()) << current.error().display();
    ASSERT_TRUE(*current);
    // Upper-case terms are folded by the caller, as the list search does.
    for (const char* term : {"", "1", "p1", "f3", "o5", "new", "renamed", "bulk-4", "-", "zz"}) {
      SCOPED_TRACE(term);
      const auto expected =
          conn.query_all("SELECT pk FROM record_list_keys WHERE kind = ?1 AND instr(lower(id), lower(?2)) ORDER BY pk",
                         [](const storage::Row& r) { return r.get_i64(0); }, std::string(storage::record_kind_text(kind)),
                         std::string(term))
              .value();
      // The keys have to come back in rising order and without repeats, also where a term occurs
      // more than once in an id.
      EXPECT_EQ(ids.matching(kind, term), expected);
    }
  }
  ASSERT_TRUE(conn.execute_batch("COMMIT").has_value());
}

// The ids in memory follow inserts, renames, deletes and many changes at once through the
// change log; a rollback, another store revision and an older snapshot are each handled.
TEST(RecordListKeys, TheIdsInMemoryFollowEveryKindOfWrite) {
  testing::TempDir home;
  seed(home, 600);
  auto conn = storage::Connection::open(database(home), storage::OpenMode::kReadWriteCreate).value();
  ASSERT_TRUE(conn.execute_batch("PRAGMA foreign_keys = ON").has_value());
  // As with the key rows' copy, one object is kept through all the steps, so each check has to
  // bring forward what the last one left.
  storage::ListKeyIds ids;
  expect_ids_exact(ids, conn);
  for (const auto& [name, sql] : kWrites) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(conn.execute_batch(sql).has_value());
    expect_ids_exact(ids, conn);
  }
  {
    SCOPED_TRACE("upper-case ids and a rename back");
    // The first two renames leave several log entries for a row whose id ends as it began, and the
    // final id has to win. 'P1-Upper' must still be found by "p1", which needs the ids folded to
    // lower case, and is now found by "-" as well.
    ASSERT_TRUE(conn.execute_batch("UPDATE paste_items SET id = 'NEW-P1x' WHERE id = 'new-p';"
                                   "UPDATE paste_items SET id = 'new-p' WHERE id = 'NEW-P1x';"
                                   "UPDATE paste_items SET id = 'P1-Upper' WHERE id = 'p18'")
                    .has_value());
    expect_ids_exact(ids, conn);
  }
  {
    SCOPED_TRACE("rolled back");
    // The deletes and their log entries vanish together, so the pastes below 200 must still be
    // found.
    ASSERT_TRUE(conn.execute_batch("BEGIN; DELETE FROM paste_items WHERE item_pk < 200; ROLLBACK").has_value());
    expect_ids_exact(ids, conn);
  }
  {
    SCOPED_TRACE("more changes than are kept beside the blob");
    // Adds keys 100001 to 106000 and then deletes those divisible by 7, which is 857 of the new
    // rows. Some rows are thus added and removed again before the ids catch up once, and their log
    // entries must not bring them back.
    ASSERT_TRUE(conn.execute_batch("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6000) "
                                   "INSERT INTO path_references(path_ref_pk, id, original_path, filename, byte_size, "
                                   "created_at_ms) SELECT 100000 + i, 'bulk-' || i, '/tmp/x', 'x', 1, i FROM n;"
                                   "DELETE FROM path_references WHERE path_ref_pk % 7 = 0")
                    .has_value());
    expect_ids_exact(ids, conn);
    // A second large delete comes after that catch-up, so the rows it removes are ones the ids
    // already held in their main form.
    ASSERT_TRUE(conn.execute_batch("DELETE FROM path_references WHERE path_ref_pk % 5 = 0").has_value());
    expect_ids_exact(ids, conn);
  }
  {
    SCOPED_TRACE("another store revision");
    ASSERT_TRUE(conn.execute_batch("DELETE FROM paste_items WHERE item_pk % 3 = 0").has_value());
    // The revision changes together with the rows, and 1 stays in use for the rest of the test.
    expect_ids_exact(ids, conn, 1);
  }
  {
    SCOPED_TRACE("a reader on an older snapshot");
    auto reader = storage::Connection::open(database(home), storage::OpenMode::kReadWriteCreate).value();
    ASSERT_TRUE(reader.execute_batch("BEGIN").has_value());
    // This first read fixes the reader's snapshot before the delete below; BEGIN alone would not.
    ASSERT_GT(reader.query_value<std::int64_t>("SELECT count(*) FROM record_list_keys").value(), 0);
    ASSERT_TRUE(conn.execute_batch("DELETE FROM paste_items WHERE item_pk % 4 = 0").has_value());
    expect_ids_exact(ids, conn, 1);
    // Pastes are asked for because the delete changed pastes: their ids have moved past this
    // reader's snapshot and must be refused to it.
    auto older = ids.catch_up(reader, 1, storage::RecordKind::kPaste);
    ASSERT_TRUE(older.has_value());
    EXPECT_FALSE(*older);
    ASSERT_TRUE(reader.execute_batch("COMMIT").has_value());
  }
}

// A store whose key rows predate their archive month (same layout version) has them rebuilt at
// open, and the triggers that wrote the older rows replaced, so later writes keep the month.
TEST(RecordListKeys, KeysWithoutTheArchiveMonthAreRebuiltWithItAtOpen) {
  testing::TempDir home;
  seed(home, 600);
  // Reads the triggers' own SQL from the schema, so that the older ones can be made from the
  // current text instead of a copy that would have to be kept up to date here.
  const auto key_triggers = [](storage::Connection& conn) {
    return conn
        .query_all("SELECT name, sql FROM sqlite_schema WHERE type = 'trigger' AND name GLOB 'list_keys_*'",
                   [](const storage::Row& r) -> storage::StorageResult<std::pair<std::string, std::string>> {
                     return std::pair{r.get_text(0).value(), r.get_text(1).value()};
                   })
        .value();
  };
  {
    auto conn = storage::Connection::open(database(home), storage::OpenMode::kReadWriteCreate).value();
    const auto triggers = key_triggers(conn);
    ASSERT_FALSE(triggers.empty());
    // SQLite refuses to drop a column that an index or a trigger still uses, so the indexes and
    // triggers go first, then the column, and the triggers come back last.
    std::string older = "DROP INDEX idx_list_keys_month; DROP INDEX idx_list_keys_search;";
    for (const auto& [name, sql] : triggers) older += "DROP TRIGGER " + name + ";";
    older += "ALTER TABLE record_list_keys DROP COLUMN archived_month;";
    // Taken by value, because the text is edited in place while the original list stays as it was.
    for (auto [name, sql] : triggers) {
      for (const auto& [from, to] : {std::pair<std::string, std::string>{"legacy_created_at, archived_month)",
                                                                         "legacy_created_at)"},
                                     {",\n  r.archived_month\n", "\n"}})
        for (auto at = sql.find(from); at != std::string::npos; at = sql.find(from, at)) sql.replace(at, from.size(), to);
      // The edits depend on the exact spelling and line breaks of the trigger text. If that
      // changes and an edit no longer matches, this stops the test before it builds a store that
      // is not the older kind.
      ASSERT_EQ(sql.find("archived_month)"), std::string::npos) << sql;
      older += sql + ";";
    }
    ASSERT_TRUE(conn.execute_batch(older).has_value());
  }
  // Opening is the step under test: it has to notice the missing column and rebuild. The store is
  // dropped at once, and a failed open throws from value().
  storage::open_record_store(home.path() + "/.pix_hub").value();
  auto conn = storage::Connection::open(database(home), storage::OpenMode::kReadWriteCreate).value();
  // A record is archived exactly when it has a month, so the two counts must agree. A rebuild that
  // added the column but left it empty would give 0 on the left.
  EXPECT_EQ(conn.query_value<std::int64_t>("SELECT count(*) FROM record_list_keys WHERE archived_month IS NOT NULL")
                .value(),
            conn.query_value<std::int64_t>("SELECT count(*) FROM record_list_keys WHERE archived = 1").value());
  EXPECT_EQ(conn.query_value<std::int64_t>("SELECT count(*) FROM sqlite_schema WHERE name IN ('idx_list_keys_month', "
                                           "'idx_list_keys_search')")
                .value(),
            2);
  EXPECT_EQ(differences(conn), 0);
  // One record gets a month and another loses its own, which shows that the triggers now in place
  // write the column both ways. The older triggers would have left it untouched.
  ASSERT_TRUE(conn.execute_batch("UPDATE ocr_records SET archived_month = '2023-12' WHERE id = 'o590';"
                                 "UPDATE paste_items SET archived_month = NULL WHERE id = 'p16'")
                  .has_value());
  EXPECT_EQ(differences(conn), 0);
  // Looks at the stored month itself, so the check does not rest on the recomputation alone.
  EXPECT_EQ(conn.query_value<std::int64_t>("SELECT count(*) FROM record_list_keys WHERE id = 'o590' AND "
                                           "archived_month = '2023-12'")
                .value(),
            1);
}

// Pages of the content list read through the keys (scope, kind and archive month) against the
// full list statement, which a time range that holds every record selects, on a store whose
// groups sort at their creation time, with legacy groups, pinned group members and ties.
TEST(RecordListKeys, ContentPagesFromTheKeysEqualTheFullListStatement) {
  testing::TempDir home;
  seed(home, 900);
  {
    auto conn = storage::Connection::open(database(home), storage::OpenMode::kReadWriteCreate).value();
    // Shapes the cases where the order is hardest to get right: a group and legacy groups whose
    // creation times differ from their members' times, five records across the three kinds with
    // one and the same time, and a group member that is also pinned. OR IGNORE allows for a member
    // that is pinned already.
    ASSERT_TRUE(conn.execute_batch(
                        "UPDATE content_groups SET created_at_ms = 2100000000000 WHERE id = 'g1';"
                        "UPDATE ocr_records SET unknown_json = json_set(unknown_json, '$.imageGroup.createdAtMs', "
                        "2050000000000) WHERE unknown_json LIKE '%imageGroup%' AND record_pk % 3 = 0;"
                        "UPDATE record_activity SET created_at_ms = 1750000000000 WHERE record_id IN ('o100', 'p106', "
                        "'f109', 'o101', 'p107');"
                        "INSERT OR IGNORE INTO history_pins(record_pk, position, pinned_at_ms) SELECT record_pk, 700, 1 "
                        "FROM ocr_records WHERE id IN (SELECT record_id FROM content_group_members WHERE kind = 'ocr' "
                        "LIMIT 1)")
                    .has_value());
  }
  testing::IpcSession ipc(home.path());
  // As the start of a range without an end, this takes in every record's time. It changes which
  // statement answers and not which records belong to the answer.
  const std::int64_t lowest = std::numeric_limits<std::int64_t>::min() + 1;
  for (const char* scope : {"history", "all", "archive", "favorites"}) {
    // Kind and month are tried apart and together, each under every scope. JSON null stands for no
    // restriction.
    for (const auto& [kind, month] : {std::pair{Json(nullptr), Json(nullptr)}, {Json("ocr"), Json(nullptr)},
                                      {Json("paste"), Json(nullptr)}, {Json("path_ref"), Json(nullptr)},
                                      {Json(nullptr), Json("2023-12")}, {Json("ocr"), Json("2024-01")},
                                      {Json(nullptr), Json("2024-02")}, {Json(nullptr), Json("2030-01")}}) {
      SCOPED_TRACE(std::string(scope) + " " + kind.dump() + " " + month.dump());
      Json fast = {{"scope", scope}, {"kind", kind}, {"month", month}, {"limit", 37}};
      Json full = fast;
      // This one field is the only difference between the two queries, so a difference in their
      // answers comes from the way the list was read.
      full["startTimestamp"] = lowest;
      // Four pages of 37 cover up to 148 entries of a list, enough to pass several page ends while
      // keeping the number of calls down.
      for (int page = 0; page < 4; ++page) {
        const Json a = ipc.call("query_content_records", Json{{"query", fast}});
        const Json b = ipc.call("query_content_records", Json{{"query", full}});
        ASSERT_TRUE(a.contains("ok")) << a.dump();
        ASSERT_TRUE(b.contains("ok")) << b.dump();
        for (const char* key : {"items", "total", "recordCount", "pinnedCount", "availableKinds", "archivedCount",
                                "favoriteCount"})
          EXPECT_EQ(a["ok"][key], b["ok"][key]) << key << " on page " << page;
        // Both ways must run out on the same page. If only one had a cursor, the next round would
        // send a null one and compare unlike pages.
        ASSERT_EQ(a["ok"]["nextCursor"].is_null(), b["ok"]["nextCursor"].is_null());
        if (a["ok"]["nextCursor"].is_null()) break;
        // Each query goes on from its own cursor. The cursors are not compared as such, but one
        // that pointed to the wrong place would show in the next page's items.
        fast["cursor"] = a["ok"]["nextCursor"];
        full["cursor"] = b["ok"]["nextCursor"];
      }
    }
  }
}

}  // namespace
}  // namespace tessmark
