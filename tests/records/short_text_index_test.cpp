// The one- and two-character text index holds exactly the records whose texts contain each
// short term (folded as lower() folds), through every kind of write that changes a text, and a
// store without it gains it at open; so does the paste file-name index of longer terms.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "storage/schema.h"
#include "storage/storage_sql.h"
#include "testing/record_mix_store.h"
#include "testing/temp_dir.h"

namespace tessmark::short_text_index_test {
namespace {

using tessmark::testing::TempDir;

std::string database(const testing::TempDir& home) { return testing::record_mix_database(home); }
void seed(const testing::TempDir& home, std::int64_t records) { testing::seed_record_mix_store(home, records); }

// Each kind's index and the text it stands for.
struct Column {
  const char* index;
  const char* table;
  const char* pk;
  const char* text;
};
constexpr Column kColumns[] = {
    {"ocr_records_short_text", "ocr_records", "record_pk", "result"},
    {"paste_items_short_text", "paste_items", "item_pk", "COALESCE(text_content, '') || ' ' || filename"},
    {"path_references_short_text", "path_references", "path_ref_pk", "filename || ' ' || original_path"},
};

// Terms the mix and the writes below hold in several cases and scripts, with near misses: "É"
// is not folded by lower(), a quote must not end the phrase, a space is a character too.
const char* const kTerms[] = {"a", "B", "ab", "AB", "9", "w1", "_", "%", "\"", "\"h", "会", "会议", "纪要",
                              "é", "É", " a", "t ", "x", "/h", ".t"};

std::vector<std::int64_t> keys(storage::Connection& conn, const std::string& sql, const std::string& value) {
  return conn.query_all(sql, [](const storage::Row& r) { return r.get_i64(0); }, value).value();
}

// Differences between the index and a substring test of every record, named for the trace.
void expect_index_exact(storage::Connection& conn) {
  for (const Column& c : kColumns) {
    for (const char* term : kTerms) {
      SCOPED_TRACE(std::string(c.index) + " holding \"" + term + "\"");
      std::string phrase = "\"";
      for (const char* p = term; *p; ++p) phrase += *p == '"' ? std::string("\"\"") : std::string(1, *p);
      const auto indexed = keys(conn,
                                std::string("SELECT rowid FROM ") + c.index + " WHERE " + c.index + " MATCH ? ORDER BY 1",
                                phrase + "\"");
      const auto scanned = keys(conn,
                                std::string("SELECT ") + c.pk + " FROM " + c.table + " WHERE instr(lower(" + c.text +
                                    "), lower(?)) > 0 ORDER BY 1",
                                term);
      EXPECT_EQ(indexed, scanned);
    }
  }
}

// Writes that change, move or remove a searchable text.
const std::pair<const char*, const char*> kWrites[] = {
    // The full-text module keeps its terms NUL-terminated: a NUL in a term damaged the index
    // ("database disk image is malformed" at the next write of any record).
    {"texts holding a NUL, then edited",
     "INSERT INTO ocr_records(record_pk, id, timestamp_ms, result, sort_key, unknown_json, created_at_ms, updated_at_ms) "
     "VALUES (90005, 'nul-o', 1800000000000, 'a' || char(0) || 'b' || char(0), 1800000000000, '{}', 1, 1);"
     "UPDATE paste_items SET text_content = text_content || char(0) || 'B' WHERE item_pk = 18;"
     "UPDATE ocr_records SET result = char(0) || 'ab' WHERE record_pk = 90005"},
    {"insert with quotes, accents and no prompt",
     "INSERT INTO ocr_records(record_pk, id, timestamp_ms, result, prompt_name, sort_key, unknown_json, created_at_ms, "
     "updated_at_ms) VALUES (90001, 'new-o', 1800000000000, 'say \"hi\" to Émile', NULL, 1800000000000, '{}', 1, 1);"
     "INSERT INTO paste_items(item_pk, id, kind, text_content, asset_file_pk, filename, modified_at_ms) "
     "VALUES (90002, 'new-p', 'image', NULL, 2, 'only_a_name.png', 1800000000001)"},
    {"edit texts", "UPDATE ocr_records SET result = 'X' || result WHERE record_pk % 7 = 0;"
                   "UPDATE paste_items SET text_content = '会' WHERE item_pk % 5 = 1;"
                   "UPDATE path_references SET original_path = '/h/é' WHERE path_ref_pk % 3 = 0"},
    {"edit file names", "UPDATE paste_items SET filename = 'AB.t' WHERE item_pk % 4 = 2;"
                        "UPDATE path_references SET filename = 'x' WHERE path_ref_pk % 7 = 2"},
    {"move keys", "UPDATE ocr_records SET record_pk = 96000 WHERE record_pk = 31;"
                  "UPDATE paste_items SET item_pk = 95000 WHERE item_pk = 16"},
    {"soft and hard delete", "UPDATE ocr_records SET deleted_at_ms = 7 WHERE id IN ('o3', 'o4');"
                             "DELETE FROM paste_items WHERE id = 'p17'; DELETE FROM ocr_records WHERE id = 'o5';"
                             "DELETE FROM path_references WHERE path_ref_pk % 2 = 1"},
    // A writer's OR REPLACE removes the row it replaces through the delete trigger.
    {"replace by id", "INSERT OR REPLACE INTO path_references(path_ref_pk, id, original_path, filename, byte_size, "
                      "created_at_ms) VALUES (90004, 'f39', '/tmp/\"b', 'B', 2, 3)"},
};

TEST(ShortTextIndex, HoldsExactlyTheRecordsWithEachShortTermThroughEveryTextWrite) {
  testing::TempDir home;
  seed(home, 600);
  auto conn = storage::Connection::open(database(home), storage::OpenMode::kReadWriteCreate).value();
  ASSERT_TRUE(conn.execute_batch("PRAGMA foreign_keys = ON; PRAGMA recursive_triggers = ON").has_value());
  {
    SCOPED_TRACE("after seeding");
    expect_index_exact(conn);
  }
  for (const auto& [name, sql] : kWrites) {
    SCOPED_TRACE(name);
    auto done = conn.execute_batch(sql);
    ASSERT_TRUE(done.has_value()) << done.error().display();
    expect_index_exact(conn);
  }
}

// The paste file-name index is a superset of the names holding each word (as lower() folds
// both), the exact test's candidates; checked through the same writes.
void expect_file_names_covered(storage::Connection& conn) {
  for (const char* term : {"paste", "PASTE1", "e12.", ".TXT", "ab.t", "_a_", "png", "xyz"}) {
    SCOPED_TRACE(std::string("file names holding \"") + term + "\"");
    const auto candidates = keys(conn,
                                 "SELECT p.item_pk FROM paste_items p WHERE p.item_pk IN (SELECT rowid FROM "
                                 "paste_items_filename_fts WHERE paste_items_filename_fts MATCH '\"' || lower(?1) || "
                                 "'\"') AND instr(lower(p.filename), lower(?1)) > 0 UNION SELECT item_pk FROM "
                                 "paste_items INDEXED BY idx_paste_filename_nul WHERE instr(filename, char(0)) > 0 AND "
                                 "instr(lower(filename), lower(?1)) > 0 ORDER BY 1",
                                 term);
    const auto scanned =
        keys(conn, "SELECT item_pk FROM paste_items WHERE instr(lower(filename), lower(?)) > 0 ORDER BY 1", term);
    EXPECT_EQ(candidates, scanned);
  }
}

TEST(ShortTextIndex, PasteFileNameIndexCoversEveryNameThroughEveryWrite) {
  testing::TempDir home;
  seed(home, 600);
  auto conn = storage::Connection::open(database(home), storage::OpenMode::kReadWriteCreate).value();
  ASSERT_TRUE(conn.execute_batch("PRAGMA foreign_keys = ON; PRAGMA recursive_triggers = ON").has_value());
  expect_file_names_covered(conn);
  // The full-text tokenizer stops at a NUL: such a name must still be found past it.
  ASSERT_TRUE(conn.execute_batch("UPDATE paste_items SET filename = 'a' || char(0) || 'PASTE12.txt' WHERE item_pk = 6")
                  .has_value());
  expect_file_names_covered(conn);
  for (const auto& [name, sql] : kWrites) {
    SCOPED_TRACE(name);
    auto done = conn.execute_batch(sql);
    ASSERT_TRUE(done.has_value()) << done.error().display();
    expect_file_names_covered(conn);
  }
}

// A store from before the index (same layout version) has it built at open, and later writes
// reach it.
TEST(ShortTextIndex, AStoreWithoutTheIndexGainsItAtOpen) {
  testing::TempDir home;
  seed(home, 300);
  {
    auto conn = storage::Connection::open(database(home), storage::OpenMode::kReadWriteCreate).value();
    std::string drop;
    for (const char* index : {"ocr_records_short_text", "paste_items_short_text", "path_references_short_text",
                              "paste_items_filename_fts"})
      drop += std::string("DROP TABLE ") + index + "; DROP TRIGGER " + index + "_ai; DROP TRIGGER " + index +
              "_ad; DROP TRIGGER " + index + "_au;";
    ASSERT_TRUE(conn.execute_batch(drop).has_value());
  }
  storage::open_record_store(home.path() + "/.pix_hub").value();
  auto conn = storage::Connection::open(database(home), storage::OpenMode::kReadWriteCreate).value();
  ASSERT_TRUE(conn.execute_batch("PRAGMA recursive_triggers = ON").has_value());
  EXPECT_EQ(conn.query_value<std::int64_t>("PRAGMA user_version").value(), 7);  // the layout version is unchanged
  expect_index_exact(conn);
  expect_file_names_covered(conn);
  ASSERT_TRUE(conn.execute_batch(kWrites[1].second).has_value());
  ASSERT_TRUE(conn.execute_batch(kWrites[2].second).has_value());
  expect_index_exact(conn);
  expect_file_names_covered(conn);
}

}  // namespace
}  // namespace tessmark::short_text_index_test
