// The archived records' order times held in memory equal the archive's own columns through
// every kind of write, and pinned-first archive searches ordered from them answer as the
// ordering statement does through pins, groups and order changes.
#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "pinned_record_page/pinned_record_page.h"
#include "records/record_lists.h"
#include "storage/list_key_order_times.h"
#include "storage/storage_sql.h"
#include "pinned_record_page/archive_reference.h"
#include "testing/ipc_session.h"
#include "testing/record_mix_store.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

// Each archived record's order time as its table gives it, in key order.
std::vector<std::pair<std::int64_t, std::int64_t>> times_by_statement(storage::Connection& conn, storage::RecordKind kind) {
  // Each kind has its order time in a different column: sort_key for ocr, modified_at_ms for
  // paste, created_at_ms for path references. Soft-deleted rows are filtered out for ocr alone.
  // The last branch takes every kind other than ocr and paste.
  const std::string sql =
      kind == storage::RecordKind::kOcr
          ? "SELECT record_pk, sort_key FROM ocr_records WHERE archived_month IS NOT NULL AND deleted_at_ms IS NULL"
      : kind == storage::RecordKind::kPaste
          ? "SELECT item_pk, modified_at_ms FROM paste_items WHERE archived_month IS NOT NULL"
          : "SELECT path_ref_pk, created_at_ms FROM path_references WHERE archived_month IS NOT NULL";
  return conn
      .query_all(sql + " ORDER BY 1",
                 [](const storage::Row& r) -> storage::StorageResult<std::pair<std::int64_t, std::int64_t>> {
                   return std::pair{r.get_i64(0).value(), r.get_i64(1).value()};
                 })
      .value();
}

// The copy brought to `conn`'s snapshot holds exactly the archived records' times: every key
// up to past the largest is asked, in rising order and again from the top down.
void expect_times_exact(storage::ListKeyOrderTimes& times, storage::Connection& conn, std::uint64_t revision = 0) {
  // One transaction covers catch_up and the comparing statements, so both read the same snapshot
  // even if another connection commits in between.
  ASSERT_TRUE(conn.execute_batch("BEGIN").has_value());
  auto current = times.catch_up(conn, revision);
  ASSERT_TRUE(current.has_value()) << current.error().display();
  // catch_up can fail with an error, or succeed with false when it does not bring the copy to this
  // snapshot. Only true allows the comparison below, as the held times could otherwise belong to
  // another state.
  ASSERT_TRUE(*current);
  for (storage::RecordKind kind : storage::kRecordKinds) {
    SCOPED_TRACE(std::string(storage::record_kind_text(kind)));
    const auto expected = times_by_statement(conn, kind);
    // The rows are sorted, so the last one has the largest key. With a largest key of 40, top is
    // 43 and keys 41 to 43 must find nothing; with no archived rows only -1 and 0 are asked.
    const std::int64_t top = expected.empty() ? 0 : expected.back().first + 3;
    std::vector<std::pair<std::int64_t, std::int64_t>> held, down;
    // One walk object serves both passes, so the second starts where the first stopped and has to
    // find smaller keys after larger ones.
    auto walk = times.walk(kind);
    // Asking for keys that are not archived matters as much as the others: a time still held for a
    // restored or deleted record adds a pair and breaks the equality.
    for (std::int64_t pk = -1; pk <= top; ++pk)
      if (auto at = walk.find(pk)) held.emplace_back(pk, *at);
    // Pairs go in at the front, which turns the falling pass back into rising key order for the
    // comparison.
    for (std::int64_t pk = top; pk >= 0; --pk)
      if (auto at = walk.find(pk)) down.emplace(down.begin(), pk, *at);
    EXPECT_EQ(held, expected);
    EXPECT_EQ(down, expected);
  }
  // Ends the snapshot, so that the next BEGIN on this connection succeeds and sees the writes
  // committed since.
  ASSERT_TRUE(conn.execute_batch("COMMIT").has_value());
}

// Writes of every kind that moves a record into or out of the archive or changes its order time.
const std::pair<const char*, const char*> kTimeWrites[] = {
    {"archive and restore", "UPDATE ocr_records SET archived_month = '2024-03' WHERE record_pk IN (1400, 1401, 1402);"
                            "UPDATE ocr_records SET archived_month = NULL WHERE record_pk IN (2, 3);"
                            "UPDATE paste_items SET archived_month = NULL WHERE item_pk IN (16, 17);"
                            "UPDATE path_references SET archived_month = '2024-03' WHERE path_ref_pk = 1409"},
    {"order times", "UPDATE ocr_records SET sort_key = 5 WHERE record_pk IN (10, 11);"
                    "UPDATE ocr_records SET sort_key = sort_key + 1 WHERE archived_month IS NOT NULL AND record_pk % 3 = 0;"
                    "UPDATE paste_items SET modified_at_ms = 7 WHERE item_pk = 26;"
                    "UPDATE path_references SET created_at_ms = 9 WHERE path_ref_pk = 19"},
    {"an image's own time, which orders nothing here", "UPDATE ocr_records SET timestamp_ms = 1 WHERE record_pk = 20"},
    {"soft delete and undelete", "UPDATE ocr_records SET deleted_at_ms = 1 WHERE record_pk IN (21, 22);"
                                 "UPDATE ocr_records SET deleted_at_ms = NULL WHERE record_pk = 50"},
    {"deletes", "DELETE FROM ocr_records WHERE record_pk IN (30, 22);"
                "DELETE FROM paste_items WHERE item_pk = 36; DELETE FROM path_references WHERE path_ref_pk = 29"},
    {"key changes", "UPDATE ocr_records SET record_pk = 9001 WHERE record_pk = 31;"
                    "UPDATE paste_items SET item_pk = 9002 WHERE item_pk = 46"},
    {"inserts",
     "INSERT INTO ocr_records(record_pk, id, timestamp_ms, result, archived_month, sort_key, deleted_at_ms, unknown_json, "
     "created_at_ms, updated_at_ms) VALUES (9101, 'o-new', 1, 'common', '2024-01', 77, NULL, '{}', 1, 1), "
     "(9102, 'o-gone', 1, 'common', '2024-01', 78, 5, '{}', 1, 1), (30, 'o-low', 1, 'common', '2024-01', 79, NULL, '{}', 1, 1);"
     "INSERT INTO paste_items(item_pk, id, kind, text_content, asset_file_pk, filename, modified_at_ms, archived_month) "
     "VALUES (9103, 'p-new', 'text', 'common', 2, 'a.txt', 80, '2024-01');"
     "INSERT INTO path_references(path_ref_pk, id, original_path, filename, byte_size, created_at_ms, archived_month) "
     "VALUES (9104, 'f-new', '/a/common', 'a', 1, 81, '2024-01'), (9105, 'f-live', '/a/b', 'b', 1, 82, NULL)"},
};

// One ListKeyOrderTimes lives through all the steps but the last, so each check starts from the
// state the previous one left and has to take in the writes made since. The steps also share one
// database, so their order matters: ocr key 30 is deleted under "deletes" and used again under
// "inserts".
TEST(ArchiveOrderTimes, HeldTimesEqualTheArchiveColumnsThroughEveryKindOfWrite) {
  testing::TempDir home;
  testing::seed_record_mix_store(home, 3000);
  auto conn = storage::Connection::open(testing::record_mix_database(home), storage::OpenMode::kReadWriteCreate).value();
  storage::ListKeyOrderTimes times;
  expect_times_exact(times, conn);
  EXPECT_GT(times.rows(), 1000u);
  // After "inserts", ocr keys 9101 and 30 must be held, while 9102, stored with a deleted_at_ms,
  // and path reference 9105, stored without an archived month, must be absent.
  for (const auto& [name, sql] : kTimeWrites) {
    SCOPED_TRACE(name);
    auto done = conn.execute_batch(sql);
    ASSERT_TRUE(done.has_value()) << done.error().display();
    expect_times_exact(times, conn);
  }
  {
    SCOPED_TRACE("rolled back");
    ASSERT_TRUE(conn.execute_batch("BEGIN; UPDATE ocr_records SET sort_key = 1; DELETE FROM paste_items; ROLLBACK").has_value());
    expect_times_exact(times, conn);
  }
  {
    SCOPED_TRACE("a log that lost the oldest changes the copy lacks");
    // The delete leaves at most the last eleven entries: with a highest seq of 500 it removes
    // those below 490. The log can no longer tell the copy about the earlier changes, yet catch_up
    // must still end with exact times.
    ASSERT_TRUE(conn.execute_batch("UPDATE ocr_records SET sort_key = sort_key - 2 WHERE record_pk % 5 = 0;"
                                   "DELETE FROM record_list_key_changes WHERE seq < (SELECT max(seq) - 10 FROM "
                                   "record_list_key_changes)")
                    .has_value());
    expect_times_exact(times, conn);
  }
  {
    SCOPED_TRACE("another store revision");
    // The copy was last brought up under revision 0. Now revision 1 is passed together with new
    // deletes, and the times must match again.
    ASSERT_TRUE(conn.execute_batch("DELETE FROM path_references WHERE path_ref_pk % 3 = 0").has_value());
    expect_times_exact(times, conn, 1);
  }
  {
    SCOPED_TRACE("a reader on an older snapshot");
    auto reader = storage::Connection::open(testing::record_mix_database(home), storage::OpenMode::kReadWriteCreate).value();
    ASSERT_TRUE(reader.execute_batch("BEGIN").has_value());
    // BEGIN alone fixes no snapshot in SQLite; the first read does, so this count is what holds
    // the reader at the state before the next update.
    ASSERT_GT(reader.query_value<std::int64_t>("SELECT count(*) FROM record_list_key_changes").value(), 0);
    ASSERT_TRUE(conn.execute_batch("UPDATE paste_items SET archived_month = NULL WHERE item_pk % 11 = 0").has_value());
    expect_times_exact(times, conn, 1);
    // The check above moved the copy past the reader's snapshot. Asked for the older state,
    // catch_up must answer false without an error, since newer times would mix two states in one
    // read.
    auto older = times.catch_up(reader, 1);
    ASSERT_TRUE(older.has_value());
    EXPECT_FALSE(*older);
    ASSERT_TRUE(reader.execute_batch("COMMIT").has_value());
  }
  {
    SCOPED_TRACE("a store whose image order changes are not logged");
    // This step comes last because the trigger stays dropped. Later ocr order changes would not
    // reach the log, so even a fresh copy, which has nothing outdated in it, must answer false.
    ASSERT_TRUE(conn.execute_batch("DROP TRIGGER order_changes_ocr").has_value());
    storage::ListKeyOrderTimes fresh;
    auto held = fresh.catch_up(conn, 2);
    ASSERT_TRUE(held.has_value());
    EXPECT_FALSE(*held);
  }
}

// Every page of a pinned-first archive query to the end, as (id, display index): the numbers of
// units far down depend on every row above. Each page's total is checked against `total`.
std::vector<std::pair<std::string, std::int64_t>> every_page(testing::IpcSession& ipc, const std::string& command,
                                                             Json args, std::size_t total) {
  std::vector<std::pair<std::string, std::int64_t>> shown;
  // The bound stops a cursor that never runs out; at 150 rows a page it still leaves room for
  // 15000 rows.
  for (int page = 0; page < 100; ++page) {
    const Json a = ipc.call(command, args);
    EXPECT_TRUE(a.contains("ok")) << a.dump();
    if (!a.contains("ok")) break;
    EXPECT_EQ(a["ok"]["total"].get<std::size_t>(), total);
    for (const Json& item : a["ok"]["items"]) {
      const std::string id = item["id"].get<std::string>();
      shown.emplace_back(id, a["ok"]["displayIndices"][id].get<std::int64_t>());
    }
    if (a["ok"]["nextCursor"].is_null()) break;
    // args was taken by value, so the caller's arguments stay without a cursor and can be used for
    // another run.
    args["cursor"] = a["ok"]["nextCursor"];
  }
  return shown;
}

// Writes that change a pinned-first archive order without changing which records match.
const std::pair<const char*, const char*> kOrderWrites[] = {
    {"archive pins added, moved and removed",
     "INSERT OR REPLACE INTO ocr_archive_pins(record_pk, position, pinned_at_ms) VALUES (4, 100, 1), (14, 101, 1);"
     "UPDATE ocr_archive_pins SET position = position + 50 WHERE record_pk = (SELECT min(record_pk) FROM ocr_archive_pins);"
     "DELETE FROM paste_archive_pins WHERE item_pk = (SELECT max(item_pk) FROM paste_archive_pins);"
     "INSERT OR REPLACE INTO paste_archive_pins(item_pk, position, pinned_at_ms) VALUES (26, 100, 1);"
     "INSERT OR REPLACE INTO path_reference_archive_pins(path_ref_pk, position, pinned_at_ms) VALUES (19, 100, 1)"},
    {"group members added, moved and removed",
     "INSERT INTO content_group_members(kind, record_id, group_id, position) VALUES ('ocr', 'o40', 'g2', 900), "
     "('ocr', 'o41', 'g2', 901), ('paste', 'p16', 'g3', 900), ('path_ref', 'f29', 'g3', 900);"
     "UPDATE content_group_members SET group_id = 'g1' WHERE record_id = 'o53';"
     "DELETE FROM content_group_members WHERE record_id IN ('o133', 'o173')"},
    {"a legacy group set and cleared",
     "UPDATE ocr_records SET unknown_json = json_object('imageGroup', json_object('id', 'lgx', 'name', 'x')) "
     "WHERE record_pk IN (60, 61, 1000);"
     "UPDATE paste_items SET unknown_json = '{}' WHERE item_pk = 17"},
    {"order times and ties",
     "UPDATE ocr_records SET sort_key = (SELECT sort_key FROM ocr_records WHERE record_pk = 1100) "
     "WHERE record_pk IN (62, 63, 64);"
     "UPDATE ocr_records SET sort_key = 1 WHERE record_pk = 1101;"
     "UPDATE paste_items SET modified_at_ms = 1900000000000 WHERE item_pk = 36;"
     "UPDATE path_references SET created_at_ms = 3 WHERE path_ref_pk = 39"},
    // The ordering statement merges a record's own unit with a group so named: memory gives way.
    {"a group named like a record's own unit",
     "INSERT INTO content_groups(id, name, created_at_ms) VALUES ('record:70', 'odd', 1);"
     "INSERT INTO content_group_members(kind, record_id, group_id, position) VALUES ('ocr', 'o71', 'record:70', 1)"},
};

TEST(ArchiveOrderTimes, PinnedFirstArchiveSearchesAnswerAsTheOrderingStatementThroughPinsGroupsAndOrderWrites) {
  testing::TempDir home;
  testing::seed_record_mix_store(home, 3000);
  testing::IpcSession ipc(home.path());
  // The reference order is read on a separate read-only connection to the same database, so it
  // follows committed writes just as the session must.
  auto reader = storage::Connection::open(testing::record_mix_database(home), storage::OpenMode::kReadOnly).value();
  const std::tuple<const char*, const char*, std::vector<const char*>> kinds[] = {
      {"query_ocr_archive", "ocr", {"common", "invoice", "ab"}},
      {"query_paste_archive", "paste", {"common", "invoice", "ab"}},
      {"query_path_ref_archive", "path_ref", {"common", "docs", "do"}},
  };
  // Runs 18 searches: three commands with three terms each, with and without a month. The
  // statement gives the full expected order, whose size is also the total that each page has to
  // report.
  const auto compare = [&](const std::string& when) {
    std::size_t listed = 0;
    for (const auto& [command, kind, terms] : kinds)
      for (const char* term : terms)
        for (const Json& filter : {Json::object(), Json{{"month", "2023-12"}}}) {
          SCOPED_TRACE(when + " " + command + " '" + term + "' " + filter.dump());
          Json args = filter;
          args["search"] = term;
          args["limit"] = 150;
          args["pinnedFirst"] = true;
          const auto order = testing::archive_pinned_by_statement(reader, kind, args);
          const auto shown = every_page(ipc, command, args, order.size());
          EXPECT_EQ(shown, order);
          listed += shown.size();
        }
    // Counts the rows of all 18 searches together, so the comparisons cannot pass on nearly empty
    // results.
    EXPECT_GT(listed, 1500u) << when;
  };
  // Asking before the first write matters: whatever the session keeps from these answers must not
  // show through after the writes below.
  compare("seeded");
  // The writes go through a connection outside the session, so the session has to learn of them
  // from the database itself.
  auto conn = storage::Connection::open(testing::record_mix_database(home), storage::OpenMode::kReadWriteCreate).value();
  ASSERT_TRUE(conn.execute_batch("PRAGMA foreign_keys = ON").has_value());
  // The entries add up in one database, and all searches run again after each, so a difference is
  // reported under the write that first caused it.
  for (const auto& [name, sql] : kOrderWrites) {
    auto done = conn.execute_batch(sql);
    ASSERT_TRUE(done.has_value()) << name << ": " << done.error().display();
    compare(name);
  }
}

// The unsearched archive pages keep their order through writes that leave the archive alone:
// every write that does change it (archive, restore, edits of order times and texts, deletes,
// inserts, pins, groups, a change log cut short) must show on the next page asked.
TEST(ArchiveOrderTimes, UnsearchedArchivePagesFollowEveryWriteToTheArchiveAndOnlyThose) {
  testing::TempDir home;
  testing::seed_record_mix_store(home, 3000);
  testing::IpcSession ipc(home.path());
  auto reader = storage::Connection::open(testing::record_mix_database(home), storage::OpenMode::kReadOnly).value();
  const std::pair<const char*, const char*> kinds[] = {
      {"query_ocr_archive", "ocr"}, {"query_paste_archive", "paste"}, {"query_path_ref_archive", "path_ref"}};
  const auto compare = [&](const std::string& when) {
    for (const auto& [command, kind] : kinds)
      for (const Json& filter : {Json::object(), Json{{"month", "2023-12"}}}) {
        SCOPED_TRACE(when + " " + command + " " + filter.dump());
        Json args = filter;
        args["limit"] = 200;
        args["pinnedFirst"] = true;
        const auto order = testing::archive_pinned_by_statement(reader, kind, args);
        // Two empty lists would agree without showing anything, so an empty reference counts as a
        // failure. The assertion leaves only this lambda; the test goes on with its next step.
        ASSERT_FALSE(order.empty());
        EXPECT_EQ(every_page(ipc, command, args, order.size()), order);
      }
  };
  compare("seeded");
  {
    // Active records written through the application: the kept orders stand and still answer.
    const Json saved = ipc.call("save_text_snippet", {{"content", "a new paste item"}});
    ASSERT_TRUE(saved.contains("ok")) << saved.dump();
    compare("a new paste item");
  }
  auto conn = storage::Connection::open(testing::record_mix_database(home), storage::OpenMode::kReadWriteCreate).value();
  ASSERT_TRUE(conn.execute_batch("PRAGMA foreign_keys = ON").has_value());
  // The first entry changes text columns and leaves the order times as they were; the second
  // raises one item's order time by a millisecond.
  const std::pair<const char*, const char*> kTextWrites[] = {
      {"texts of archived records edited", "UPDATE ocr_records SET result = 'edited' WHERE record_pk = 12;"
                                           "UPDATE paste_items SET text_content = 'edited' WHERE item_pk = 16"},
      {"an active record edited", "UPDATE paste_items SET modified_at_ms = modified_at_ms + 1 WHERE item_pk = 2996"},
  };
  const auto write = [&](const char* name, const char* sql) {
    // The names are C strings, and comparing the pointers would not compare their text, hence the
    // string_view. Returning here skips the comparison too, as nothing was written. The later
    // entries do not use the keys 9001 and 9002 that this one would have made.
    if (std::string_view(name) == "key changes") return;  // foreign keys on: record keys stay
    auto done = conn.execute_batch(sql);
    ASSERT_TRUE(done.has_value()) << name << ": " << done.error().display();
    compare(name);
  };
  // All three lists run on the same database in this order, so each write meets what the earlier
  // ones left. The group 'record:70' from the end of kOrderWrites is therefore still there during
  // the text writes and the final cut of the log.
  for (const auto& [name, sql] : kTimeWrites) write(name, sql);
  for (const auto& [name, sql] : kOrderWrites) write(name, sql);
  for (const auto& [name, sql] : kTextWrites) write(name, sql);
  // Both statements run before the session is asked again, so it meets the shortened log while the
  // sort_key changes are still new to it.
  ASSERT_TRUE(conn.execute_batch("UPDATE ocr_records SET sort_key = sort_key + 7 WHERE record_pk % 5 = 0;"
                                 "DELETE FROM record_list_key_changes WHERE seq < (SELECT max(seq) - 10 FROM "
                                 "record_list_key_changes)")
                  .has_value());
  compare("a change log that lost the oldest changes");
}

}  // namespace
}  // namespace tessmark
