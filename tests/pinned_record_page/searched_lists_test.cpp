// The paste-item and file-reference lists' search matches from the words and ids in memory
// answer as the lists' statements do, for the keyset and the pinned-first pages, through every
// kind of write between searches.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <thread>

#include "pinned_record_page/pinned_record_page.h"
#include "records/record_lists.h"
#include "storage/storage_sql.h"
#include "testing/record_mix_store.h"
#include "testing/temp_dir.h"

namespace tessmark::pinned_record_page::searched {
namespace {

using storage::RecordKind;

// Checks that two ways of answering the same search or list agree: the one that is handed the
// store and may use what it keeps in memory, and the one that runs the SQL on a bare connection.
// Each test seeds a temporary store, compares once, then applies a batch of writes and compares
// again. The batches build on one another in the same store, so their order matters: a later batch
// removes rows and notes that an earlier one added. Writes go through the locked write connection,
// and the key comparisons run inside one read transaction so that both sides see the same state.
void write(StorageState& store, const std::string& sql) {
  auto guard = storage::storage_lock_write_connection(store);
  ASSERT_TRUE(guard);
  auto done = guard->connection().execute_batch(sql);
  ASSERT_TRUE(done) << done.error().display();
}

// Texts whose folding by the trigram tokenizer and by lower() differ, with NULs and bytes that
// are not UTF-8, on paste items and file references (path, name and id), plus notes.
const char* kOddRecords =
    "INSERT INTO paste_items(item_pk, id, kind, text_content, asset_file_pk, filename, modified_at_ms) VALUES "
    "(70001, 'odd-p1', 'text', 'ÉCOLE Straße INVOICE', 2, 'École.TXT', 1800000000000),"
    "(70002, 'ODD-P2-Invoice', 'text', 'nul' || char(0) || 'invoice', 2, 'n' || char(0) || 'invoice.txt', 1800000000001),"
    "(70003, 'odd-p3', 'text', CAST(x'ff80' AS TEXT) || 'invoice', 2, CAST(x'ff' AS TEXT) || 'meeting', 1800000000002),"
    // Stray continuation bytes at a text's start, after a letter and after a whole character.
    "(70004, 'odd-p4', 'text', CAST(x'80' AS TEXT) || 'Qx' || CAST(x'61c3a9a9' AS TEXT), 2, CAST(x'80' AS TEXT) || 'Zq',"
    " 1800000000003);"
    "INSERT INTO path_references(path_ref_pk, id, original_path, filename, byte_size, created_at_ms) VALUES "
    "(70011, 'odd-f1', '/Docs/ÉCOLE/INVOICE', 'ÉTÉ.pdf', 1, 1800000000010),"
    "(70012, 'odd-f2-' || char(0) || 'meeting', '/plain/path', 'plain.pdf', 1, 1800000000011),"
    "(70013, 'ÉCOLE-id', '/x/y', 'École-meeting.pdf', 1, 1800000000012),"
    "(70014, 'odd-f4', CAST(x'ff' AS TEXT) || '/meeting', 'n' || char(0) || 'invoice', 1, 1800000000013),"
    "(70015, 'MEETING-only-in-id', '/plain', 'plain', 1, 1800000000014);"
    "INSERT INTO record_notes(kind, record_id, content, row_version, updated_at_ms) VALUES "
    "('paste', 'p16', 'a note about the xylophone invoice', 1, 1),"
    "('path_ref', 'f19', 'meeting notes ÉCOLE', 1, 1);";

// Writes of every kind the matches follow: texts, names, paths, ids, notes, scope and pins.
const std::pair<const char*, const char*> kWrites[] = {
    {"insert", "INSERT INTO paste_items(item_pk, id, kind, text_content, asset_file_pk, filename, modified_at_ms) "
               "VALUES (90002, 'new-p', 'text', 'fresh Invoice 会议纪要', 2, 'ÉCOLE.txt', 1900000000001);"
               "INSERT INTO path_references(path_ref_pk, id, original_path, filename, byte_size, created_at_ms) "
               "VALUES (90003, 'new-f', '/tmp/Meetings/École', 'ÉCOLE.pdf', 1, 1900000000002)"},
    {"edit texts, names and paths",
     "UPDATE paste_items SET text_content = 'no match' WHERE item_pk IN (16, 70001);"
     "UPDATE paste_items SET filename = 'INVOICE.txt' WHERE item_pk = 26;"
     "UPDATE path_references SET original_path = '/now/ÉCOLE', filename = 'x' WHERE path_ref_pk = 29;"
     "UPDATE path_references SET filename = 'plain-meeting.pdf', original_path = '/ok' WHERE path_ref_pk = 70011"},
    {"edit ids", "UPDATE paste_items SET id = 'INVOICE-id' WHERE item_pk = 36;"
                 "UPDATE path_references SET id = 'Meeting-' || char(0) || 'x' WHERE path_ref_pk = 39;"
                 "UPDATE path_references SET id = 'École-f49' WHERE path_ref_pk = 49"},
    {"notes added and removed", "INSERT INTO record_notes(kind, record_id, content, row_version, updated_at_ms) VALUES "
                                "('path_ref', 'f59', 'see the INVOICE', 1, 1), ('paste', 'p46', 'école trip', 1, 1);"
                                "DELETE FROM record_notes WHERE kind = 'paste' AND record_id = 'p16'"},
    {"archive, restore, pin and unpin",
     "UPDATE paste_items SET archived_month = '2024-03' WHERE item_pk IN (56, 66);"
     "UPDATE path_references SET archived_month = NULL WHERE archived_month IS NOT NULL AND path_ref_pk < 300;"
     "INSERT OR IGNORE INTO paste_pins(item_pk, position, pinned_at_ms) VALUES (56, 900, 1);"
     "INSERT OR IGNORE INTO path_reference_pins(path_ref_pk, position, pinned_at_ms) VALUES (69, 901, 1);"
     "DELETE FROM paste_pins WHERE item_pk = (SELECT min(item_pk) FROM paste_pins)"},
    {"delete and replace", "DELETE FROM paste_items WHERE item_pk IN (17, 70002);"
                           "DELETE FROM path_references WHERE path_ref_pk IN (79, 70013);"
                           "INSERT OR REPLACE INTO path_references(path_ref_pk, id, original_path, filename, byte_size, "
                           "created_at_ms) VALUES (89, 'f89', '/Replaced/MEETING', 'ÉTÉ', 2, 3)"},
};

// The term with a NUL is built with its length, 9 bytes, because a plain literal would end at "n".
// It occurs in the file names of rows 70002 and 70014, while the text of 70002 has "l" before the
// NUL. "aé" meets the bytes 61 c3 a9 in row 70004, which are followed by a stray a9. "会议纪要" comes
// with the insert batch, and the note that holds "xylophone" goes away in the notes batch, so
// those answers must change between rounds.
const std::vector<std::string> kTerms = {"invoice", "INVOICE", "meeting", "Meeting", "école", "ÉCOLE", "straße",
                                         "pdf",     "docs/",   "ab",      "p1",      "f19",   "-id",   "会议纪要",
                                         "xylophone", "zzz",    std::string("n\0invoice", 9),
                                         // Short texts the short-text index answers alone.
                                         "É", "é", "aé", "会议", "qX", "zq", "\x80", "\xff", "a"};

// Both inputs must be in ascending order, as std::set_union requires. A key found in both lists
// comes out once: {3, 7} and {7, 9} give {3, 7, 9}. The result is ascending too, which lets the
// caller compare it with a plain vector equality.
std::vector<std::int64_t> merged(const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b) {
  std::vector<std::int64_t> out;
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// The list statements' answer: the text, name and note matches, with the ids tested by SQL.
StorageResult<std::vector<std::int64_t>> statement_matches(Connection& conn, RecordKind kind, const std::string& term) {
  // This overload gets only the connection and the statement, not the store, so its keys serve as
  // the reference for the answer that does get the store.
  auto found = records::statement_keys(conn, records::active_search_keys_sql(kind, term));
  // A file-reference term that is not searched by substring is answered by the statement alone.
  // Paste items have their id matches merged in for every term. An error from the statement leaves
  // by the same return, so the caller sees it unchanged.
  if (!found || (kind == RecordKind::kPathRef && !records::search_by_substring(term))) return found;
  auto ids = records::id_search_matches(conn, kind, term);
  if (!ids) return std::unexpected(ids.error());
  return merged(*found, *ids);
}

// All kinds and terms are compared inside a single read transaction, so a difference between the
// two answers cannot come from a write landing between them.
void expect_matches_exact(StorageState& store) {
  auto done = storage::storage_read_transaction(store, [&](Connection& conn) -> StorageResult<bool> {
    for (RecordKind kind : {RecordKind::kPaste, RecordKind::kPathRef}) {
      for (const std::string& term : kTerms) {
        // The trace names the kind and term, since one failed comparison among all these rounds
        // would otherwise show only two lists of keys.
        SCOPED_TRACE(std::string(storage::record_kind_text(kind)) + " '" + term + "'");
        auto got = records::list_search_keys(store, conn, kind, term);
        auto expected = statement_matches(conn, kind, term);
        // EXPECT is used because ASSERT returns without a value, which does not compile in a
        // lambda that returns a result. The message is built only on failure: if the first answer
        // is good the error must be in the second, otherwise the first one's is shown.
        EXPECT_TRUE(got && expected) << (got ? expected.error() : got.error()).display();
        if (got && expected) {
          // Vector equality covers order and repeats as well as membership, so the keys from
          // memory must come out in the same order as the merged statement keys.
          EXPECT_EQ(*got, *expected);
        }
      }
    }
    // The value itself is not looked at. The caller tests only whether the transaction succeeded.
    return true;
  });
  ASSERT_TRUE(done) << done.error().display();
}

// A whole pinned-first list, as its filter gives it and from the matches in memory.
void expect_pinned_lists_equal(StorageState& store) {
  // The name's prefix decides the kind, so "paste_all" is read as paste items and "path_ref_all"
  // as file references. The same rule picks the stamp column and the filter builder below, and all
  // three must belong together.
  for (const std::string list : {"paste", "paste_all", "path_ref", "path_ref_all"}) {
    const RecordKind kind = list.starts_with("paste") ? RecordKind::kPaste : RecordKind::kPathRef;
    for (const std::string term : {"invoice", "Meeting", "école", "ab", "-id"}) {
      // Each search runs once without tags and once with two, so the matches must agree with the
      // filter when it narrows by more than the search text.
      for (const std::vector<std::string>& tags : {std::vector<std::string>{}, {"tag9", "tag19"}}) {
        SCOPED_TRACE(list + " '" + term + "' tags " + std::to_string(tags.size()));
        // The limit of 5000 lets the list be compared in one slice. No cursor is followed in this
        // helper; paging is covered by the unfiltered lists' check.
        auto q = active_page_prepare(list, term, tags, false, false, std::nullopt, 5000);
        ASSERT_TRUE(q) << q.error().display();
        PinnedSliceRequest req;
        req.kind = kind;
        req.pin_list = "history";
        req.stamp_column = kind == RecordKind::kPaste ? "p.modified_at_ms" : "p.created_at_ms";
        auto filter = kind == RecordKind::kPaste ? records::record_page_sql_paste(*q, records::ListForm::kPinned)
                                                 : records::record_page_sql_path_ref(*q, records::ListForm::kPinned);
        ASSERT_TRUE(filter);
        req.filter = std::move(*filter);
        // The query's fingerprint is part of this string, so different lists, terms or tags can be
        // told apart. Both runs below use the same string, as they answer the same query.
        req.pin_query = "pins-v4:history:" + q->fingerprint;
        req.limit = q->limit;
        // Each run has a cache of its own. With a shared one, the second run could be answered
        // from rows the first had left there, and the comparison would prove nothing.
        storage::RecordPageCache by_filter, by_keys;
        // This run has to come before the matches are set. The request is reused, and only while
        // its matches are empty does the filter alone decide the answer.
        auto expected = pinned_first_slice(store, by_filter, req);
        req.matches = searched_list_matches(kind, *q);
        // Without this check an empty result would leave the request as it was for the first run,
        // and the two slices would agree without the matches ever being used.
        ASSERT_TRUE(req.matches.has_value());
        auto got = pinned_first_slice(store, by_keys, req);
        ASSERT_TRUE(expected && got);
        // The rows are compared in order, and the total separately, because a count can be wrong
        // while the slice itself is right.
        EXPECT_EQ(got->rows, expected->rows);
        EXPECT_EQ(got->total, expected->total);
      }
    }
  }
}

// The seeded store with the odd records, its words in memory built.
std::shared_ptr<StorageState> odd_store(testing::TempDir& home) {
  // Seeding comes first, so the store is opened on a home that already holds its records. The odd
  // records are added after opening, through the store's own write connection.
  testing::seed_record_mix_store(home, 700);
  auto opened = storage::open_record_store(home.path() + "/.pix_hub");
  // A function that returns a value cannot use ASSERT, so the failure is recorded here and a null
  // pointer returned. Both callers assert on the pointer before they use it.
  if (!opened) {
    ADD_FAILURE() << opened.error().display();
    return nullptr;
  }
  StorageState& store = **opened;
  write(store, kOddRecords);
  // The words' first build runs on a thread of its own: wait for it, so the searches use them.
  for (int i = 0; i < 600; ++i) {
    // Each round takes the slot anew and asks for the index again. It leaves when the index is
    // there or the slot cannot be taken, and the 600 rounds bound the loop if the index keeps
    // coming back null.
    auto slot = store.text_index.lock();
    if (!slot || records::built_text_index(store, **slot)) break;
    // valid() is asked first because waiting on a future that has no state is undefined. After the
    // wait, the next round asks for the index again instead of assuming the build succeeded.
    if ((*slot)->building.valid()) (*slot)->building.wait();
  }
  // The loop can also end without an index, by a failed lock or by running out of rounds, so the
  // result is checked once more. The slot is a local and is let go on return, before the caller's
  // searches begin.
  auto slot = store.text_index.lock();
  EXPECT_TRUE(slot && records::built_text_index(store, **slot) != nullptr);
  // Moving the pointer out keeps the same state object alive, so nothing that was built for it is
  // lost.
  return std::move(*opened);
}

// The first comparison covers the seeded state, so a failure there is not blamed on a write. After
// that, each batch is followed by both checks on the same store, which makes a change that memory
// missed show up under the name of the batch that caused it.
TEST(SearchedLists, MatchesFromMemoryAnswerAsTheStatementsThroughEveryWrite) {
  testing::TempDir home;
  auto opened = odd_store(home);
  ASSERT_TRUE(opened);
  StorageState& store = *opened;
  expect_matches_exact(store);
  expect_pinned_lists_equal(store);
  for (const auto& [name, sql] : kWrites) {
    SCOPED_TRACE(name);
    write(store, sql);
    expect_matches_exact(store);
    expect_pinned_lists_equal(store);
  }
  {
    SCOPED_TRACE("rolled back");
    // The whole transaction goes as one batch, so BEGIN and ROLLBACK reach the same connection. If
    // the memory side had kept the update, "meeting" would now match the file references with keys
    // below 400, while the statements would answer from the unchanged rows.
    write(store, "BEGIN; UPDATE path_references SET original_path = '/meeting' WHERE path_ref_pk < 400; ROLLBACK");
    expect_matches_exact(store);
  }
}

// A content search's matches with the legacy group names taken from memory answer as its whole
// statement, for short terms (their text test stays a statement) as for long ones, through
// legacy groups named, renamed, cleared, made unreadable and taken into a stored group.
TEST(SearchedLists, ContentSearchMatchesWithLegacyNamesFromMemoryAnswerAsTheStatement) {
  testing::TempDir home;
  auto opened = odd_store(home);
  ASSERT_TRUE(opened);
  StorageState& store = *opened;
  // The remainders pick scattered rows: paste items 3, 43, 83, 123 and so on get a name that holds
  // "ab", "up", "tab" and "É". The OCR name starts with "AB" to test letter case, and the
  // file-reference name has its "ab" after a NUL, where a reader that stops at the NUL would miss
  // it.
  write(store,
        "UPDATE paste_items SET unknown_json = json_set(unknown_json, '$.recordGroup', json_object('id', 'lgab', "
        "'name', 'Tab Group É')) WHERE item_pk % 40 = 3;"
        "UPDATE ocr_records SET unknown_json = json_set(unknown_json, '$.imageGroup', json_object('id', 'lgo', 'name', "
        "'ABout images')) WHERE record_pk % 50 = 7;"
        "UPDATE path_references SET unknown_json = json_set(unknown_json, '$.recordGroup', json_object('id', 'lgf', "
        "'name', 'x' || char(0) || 'ab')) WHERE path_ref_pk % 45 = 4");
  // The batches overlap on purpose of their remainders. Paste items 3, 83 and 163 are renamed
  // while 43 and 123 keep "Tab Group É". Next, 43 and 163 get the number 7 as name, which is not a
  // text. Last, 43, 123 and 203 join a stored group. File references 4 and 94 move to a second
  // legacy group, and 49 stays in the first.
  const std::pair<const char*, const char*> writes[] = {
      {"renamed", "UPDATE paste_items SET unknown_json = json_set(unknown_json, '$.recordGroup.name', 'no match') "
                  "WHERE item_pk % 80 = 3;"
                  "UPDATE path_references SET unknown_json = json_set(unknown_json, '$.recordGroup', json_object('id', "
                  "'lgf2', 'name', 'FAB files')) WHERE path_ref_pk % 90 = 4"},
      {"cleared and unreadable",
       "UPDATE ocr_records SET unknown_json = json_remove(unknown_json, '$.imageGroup') WHERE record_pk % 100 = 7;"
       "UPDATE paste_items SET unknown_json = json_set(unknown_json, '$.recordGroup.name', 7) WHERE item_pk % 120 = 43"},
      {"into a stored group, deleted",
       "INSERT INTO content_groups(id, name, created_at_ms) VALUES ('st', 'stored tab', 5);"
       "INSERT OR IGNORE INTO content_group_members(kind, record_id, group_id, position) SELECT 'paste', id, 'st', 0 "
       "FROM paste_items WHERE item_pk % 40 = 3 AND item_pk % 80 <> 3;"
       "UPDATE ocr_records SET deleted_at_ms = 9 WHERE record_pk % 50 = 7"},
  };
  // An ASSERT that fails in this lambda ends only the lambda, so the later batches are still
  // applied and compared.
  auto expect_as_statement = [&] {
    auto done = storage::storage_read_transaction(store, [&](Connection& conn) -> StorageResult<bool> {
      for (RecordKind kind : storage::kRecordKinds) {
        // Terms of one or two characters are shorter than the three that a trigram index needs for
        // a match. "tab", "group" and "invoice" are long enough, so both ways of testing text are
        // covered.
        for (const std::string term : {"ab", "AB", "É", "é", "a", "up", "tab", "group", "会议", "invoice"}) {
          SCOPED_TRACE(std::string(storage::record_kind_text(kind)) + " '" + term + "'");
          records::ContentQuery q;
          q.scope = "all";
          q.search = term;
          // One statement is built and then run twice, so a difference can come only from how it
          // is run, not from how it was written.
          const records::SqlStatement hits = records::content_search_hits_statement(q, kind);
          // The flag has to hold for every term in the list, the single letters included.
          EXPECT_TRUE(hits.indexed);
          // This call is given the store as well as the connection, and the next one only the
          // connection. That argument is the whole difference between the two sides.
          auto got = records::statement_keys(store, conn, hits);
          auto expected = records::statement_keys(conn, hits);
          EXPECT_TRUE(got && expected) << (got ? expected.error() : got.error()).display();
          if (got && expected) EXPECT_EQ(*got, *expected);
        }
      }
      return true;
    });
    ASSERT_TRUE(done) << done.error().display();
  };
  expect_as_statement();
  for (const auto& [name, sql] : writes) {
    SCOPED_TRACE(name);
    write(store, sql);
    expect_as_statement();
  }
}

// Every page of an unfiltered history list read from the list keys, as (id, display index),
// and the whole list as its ordering statement gives it.
void expect_unfiltered_lists_equal(StorageState& store) {
  for (const std::string list : {"paste", "paste_all", "path_ref", "path_ref_all"}) {
    SCOPED_TRACE(list);
    const RecordKind kind = list.starts_with("paste") ? RecordKind::kPaste : RecordKind::kPathRef;
    // A page of 37 rows makes a longer list span several pages, so joins between pages are tested
    // along with their contents.
    auto q = active_page_prepare(list, std::nullopt, std::nullopt, false, false, std::nullopt, 37);
    ASSERT_TRUE(q) << q.error().display();
    // Reading from the list keys is meant for a history list without search or tags, so the
    // prepared query is checked to be one before history_from_keys gets it.
    ASSERT_TRUE(history_unfiltered(*q));
    auto filter = kind == RecordKind::kPaste ? records::record_page_sql_paste(*q, records::ListForm::kPinned)
                                             : records::record_page_sql_path_ref(*q, records::ListForm::kPinned);
    ASSERT_TRUE(filter);
    std::vector<std::pair<std::string, std::int64_t>> expected, shown;
    auto read = storage::storage_read_transaction(store, [&](Connection& conn) -> StorageResult<bool> {
      // The whole ordering is read in one go, with no page limit passed. It yields the ids and the
      // display indexes that the joined pages must reproduce.
      auto rows = pinned_order_rows(conn, storage::record_kind_text(kind), "history", filter->sql,
                                    kind == RecordKind::kPaste ? "p.modified_at_ms" : "p.created_at_ms", filter->values);
      if (!rows) return std::unexpected(rows.error());
      for (const auto& r : *rows) expected.emplace_back(r.id, r.display_index);
      return true;
    });
    ASSERT_TRUE(read) << read.error().display();
    const std::string pin_query = "pins-v4:history:" + q->fingerprint;
    std::optional<PinCursor> cursor;
    // The bound stops the loop if the cursors never come to an end. It allows 37,000 rows, and a
    // cursor that went round in circles would leave repeated rows for the last comparison to find.
    for (int page = 0; page < 1000; ++page) {
      auto slice = history_from_keys(store, kind, *q, pin_query, cursor);
      ASSERT_TRUE(slice) << slice.error().display();
      // Each page must report the size of the whole list, not the number of rows it holds or the
      // rows still to come.
      EXPECT_EQ(slice->total, expected.size());
      shown.insert(shown.end(), slice->rows.begin(), slice->rows.end());
      if (!slice->next_cursor) break;
      // The cursor is decoded with the same query string that the page was read with, and the
      // result feeds the next round. The first round has no cursor and starts at the top.
      auto next = pin_cursor_decode(*slice->next_cursor, pin_query);
      ASSERT_TRUE(next) << next.error().display();
      cursor = *next;
    }
    // Comparing only after all pages are joined catches a row skipped or repeated at a page's
    // edge, and a display index that starts again on a new page.
    EXPECT_EQ(shown, expected);
  }
}

// The unfiltered paste-item and file-reference lists read a page's worth of list keys at a time:
// their pages, numbers and totals follow every write as the whole ordering does, with pins,
// groups (stored and legacy) and restore orders among them.
TEST(SearchedLists, UnfilteredListsFromTheListKeysAnswerAsTheOrderingThroughEveryWrite) {
  testing::TempDir home;
  testing::seed_record_mix_store(home, 700);
  auto opened = storage::open_record_store(home.path() + "/.pix_hub");
  ASSERT_TRUE(opened) << opened.error().display();
  StorageState& store = **opened;
  // SQLite keeps this setting per connection and ignores it inside a transaction, so it is sent on
  // its own before the other writes.
  write(store, "PRAGMA foreign_keys = ON");
  write(store, kOddRecords);
  expect_unfiltered_lists_equal(store);
  // Records p86 and p96 share one restore time and differ only in restore order, 7 and 8, so the
  // time alone cannot place them. The legacy group "lgx" is given to keys far apart, 66, 76 and
  // 686.
  const std::pair<const char*, const char*> kGroupWrites[] = {
      {"group members added, moved and removed",
       "INSERT INTO content_group_members(kind, record_id, group_id, position) VALUES ('paste', 'p16', 'g2', 900), "
       "('paste', 'p26', 'g2', 901), ('path_ref', 'f29', 'g3', 900), ('path_ref', 'f39', 'g3', 901);"
       "UPDATE content_group_members SET group_id = 'g1' WHERE record_id = 'p46';"
       "DELETE FROM content_group_members WHERE record_id IN ('p56', 'f59')"},
      {"a legacy group set and cleared",
       "UPDATE paste_items SET unknown_json = json_object('recordGroup', json_object('id', 'lgx', 'name', 'x')) "
       "WHERE item_pk IN (66, 76, 686);"
       "UPDATE paste_items SET unknown_json = '{}' WHERE item_pk = 17"},
      {"restored records", "INSERT OR REPLACE INTO record_activity(kind, record_id, created_at_ms, restored_at_ms, "
                           "restore_order) VALUES ('paste', 'p86', 1, 1950000000000, 7), ('paste', 'p96', 1, "
                           "1950000000000, 8), ('path_ref', 'f99', 1, 1950000000000, 9)"},
  };
  const auto apply = [&](const char* name, const char* sql) {
    SCOPED_TRACE(name);
    write(store, sql);
    expect_unfiltered_lists_equal(store);
  };
  // The general batches run first and the group batches follow on the store they leave behind,
  // with the full paging check after each one.
  for (const auto& [name, sql] : kWrites) apply(name, sql);
  for (const auto& [name, sql] : kGroupWrites) apply(name, sql);
}

// A search text holding a NUL cannot be read from the full-text index (it reads a text only
// up to its first NUL): such a search answers by substring, as any other text does.
TEST(SearchedLists, ASearchHoldingANulAnswersLikeAnyOtherText) {
  testing::TempDir home;
  testing::seed_record_mix_store(home, 40);
  auto opened = storage::open_record_store(home.path() + "/.pix_hub");
  ASSERT_TRUE(opened) << opened.error().display();
  StorageState& store = **opened;
  // Each kind gets a NUL at the start, in the middle and at the end of a text. Rows 71004 and
  // 71014 hold similar letters without a NUL and must stay out of all the answers.
  write(store,
        "INSERT INTO paste_items(item_pk, id, kind, text_content, asset_file_pk, filename, modified_at_ms) VALUES "
        "(71001, 'nul-start', 'text', char(0) || 'Abcde', 2, 'a.txt', 1800000000000),"
        "(71002, 'nul-mid', 'text', 'xx', 2, 'ab' || char(0) || 'CD.txt', 1800000000001),"
        "(71003, 'nul-end', 'text', 'cde' || char(0), 2, 'b.txt', 1800000000002),"
        "(71004, 'no-nul', 'text', 'abcde', 2, 'ab cd.txt', 1800000000003);"
        "INSERT INTO path_references(path_ref_pk, id, original_path, filename, byte_size, created_at_ms) VALUES "
        "(71011, 'nul-start-f', char(0) || 'abc/x', 'x.pdf', 1, 1800000000010),"
        "(71012, 'nul-mid-f', '/p', 'AB' || char(0) || 'cd.pdf', 1, 1800000000011),"
        "(71013, 'nul-end-f', '/q/cde' || char(0), 'q.pdf', 1, 1800000000012),"
        "(71014, 'no-nul-f', '/abcde', 'abcd.pdf', 1, 1800000000013);"
        "INSERT INTO ocr_records(record_pk, id, timestamp_ms, result, image_asset_file_pk, sort_key, unknown_json, "
        "created_at_ms, updated_at_ms) VALUES "
        "(71021, 'nul-start-o', 1800000000020, char(0) || 'ABCx', 1, 1800000000020, '{}', 1, 1),"
        "(71022, 'nul-mid-o', 1800000000021, 'xab' || char(0) || 'cd', 1, 1800000000021, '{}', 1, 1),"
        "(71023, 'nul-end-o', 1800000000022, 'xcde' || char(0), 1, 1800000000022, '{}', 1, 1);"
        "INSERT INTO record_notes(kind, record_id, content, row_version, updated_at_ms) VALUES "
        "('paste', 'p16', 'note x' || char(0) || 'yz', 1, 1);");
  struct Case {
    std::string term;
    std::vector<std::int64_t> paste, path_ref, ocr;
  };
  // The lengths are given so that the NUL stays in the term. "Ab", NUL, "cd" finds 71002, whose
  // name is "ab", NUL, "CD.txt", so letter case is ignored. It must not find 71004, "ab cd.txt",
  // where a space stands in place of the NUL. A term cut off at its NUL would be just "Ab" and
  // would match 71001 and 71004 too.
  const Case cases[] = {
      {std::string("\0abc", 4), {71001}, {71011}, {71021}},
      {std::string("Ab\0cd", 5), {71002}, {71012}, {71022}},
      {std::string("cde\0", 4), {71003}, {71013}, {71023}},
      {std::string("x\0yz", 4), {16}, {}, {}},  // a note
      {std::string("zz\0zz", 5), {}, {}, {}},
  };
  auto done = storage::storage_read_transaction(store, [&](Connection& conn) -> StorageResult<bool> {
    for (const Case& c : cases) {
      for (RecordKind kind : {RecordKind::kPaste, RecordKind::kPathRef, RecordKind::kOcr}) {
        const auto& expected = kind == RecordKind::kPaste ? c.paste : kind == RecordKind::kPathRef ? c.path_ref : c.ocr;
        // A raw NUL is hard to see in a test log, so the trace gives the length and position
        // instead: 5 bytes with the NUL at 2 for the second case.
        SCOPED_TRACE(std::string(storage::record_kind_text(kind)) + " term of " + std::to_string(c.term.size()) +
                     " bytes, NUL at " + std::to_string(c.term.find('\0')));
        // The list search is checked for paste items and file references only. OCR records are
        // covered by the content search below, which runs for all three kinds.
        if (kind != RecordKind::kOcr) {
          auto keys = records::list_search_keys(store, conn, kind, c.term);
          EXPECT_TRUE(keys) << keys.error().display();
          if (keys) {
            EXPECT_EQ(*keys, expected);
          }
        }
        records::ContentQuery q;
        q.scope = "all";
        q.kind = kind;
        q.search = c.term;
        q.limit = 50;
        auto page = records::content_search_page(store, conn, q, std::nullopt);
        EXPECT_TRUE(page) << page.error().display();
        if (page) {
          // Only the number of records is compared here. No case expects more than one, so the
          // limit of 50 does not come into play.
          EXPECT_EQ(page->records, static_cast<std::int64_t>(expected.size()));
        }
      }
    }
    return true;
  });
  ASSERT_TRUE(done) << done.error().display();
}

}  // namespace
}  // namespace tessmark::pinned_record_page::searched
