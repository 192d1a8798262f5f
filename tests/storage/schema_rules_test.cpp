// What the version-7 tables accept and refuse, what cascades, and full-text search.
#include <gtest/gtest.h>

#include "store_fixture.h"

namespace tessmark::storage {
namespace {

using test::exec;
using test::open_store;
using test::scalar;

// Every test gets its own store, seeded so that each asset file has one role. File 1 is used by
// nothing, file 2 belongs to paste item 1, and file 3 is the image of OCR record 1. The cases
// below name these keys directly, so a changed seed row can alter why a statement passes or fails.
class SchemaRules : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = open_store(home_.path());
    ASSERT_TRUE(state_);
    // Parents go in before the rows that point at them, because foreign keys are enforced while
    // this batch runs: assets, then files, then the records and items, then versions, tag links
    // and pins.
    exec(*state_,
         "INSERT INTO assets(asset_pk, kind, created_at_ms) VALUES (1, 'image', 1);"
         "INSERT INTO asset_files(asset_file_pk, asset_pk, managed_path, sha256) VALUES (1, 1, 'a.png', 'h1'), "
         "(2, 1, 'b.png', 'h2'), (3, 1, 'c.png', 'h3');"
         "INSERT INTO ocr_records(record_pk, id, timestamp_ms, result, sort_key, created_at_ms, updated_at_ms, "
         "image_asset_file_pk) VALUES (1, 'r1', 1, 'the quick brown fox', 1, 1, 1, 3);"
         "INSERT INTO ocr_versions(id, record_pk, ordinal, result, timestamp_ms) VALUES ('v1', 1, 1, 'x', 1);"
         "INSERT INTO paste_items(item_pk, id, kind, text_content, asset_file_pk, filename, modified_at_ms) VALUES "
         "(1, 'p1', 'text', 'hello', 2, 'p.txt', 1);"
         "INSERT INTO tags(tag_pk, id, name, name_key) VALUES (1, 't1', 'Work', 'work');"
         "INSERT INTO ocr_record_tags VALUES (1, 1);"
         "INSERT INTO history_pins VALUES (1, 0, 1); INSERT INTO favorite_pins VALUES (1, 0, 1);"
         "INSERT INTO ocr_archive_pins VALUES (1, 0, 1);"
         "INSERT INTO pdf_projects(project_pk, id, source_path, page_count, created_at_ms) VALUES (1, 'pdf', '/x', 1, 1);");
  }

  // Tells only whether the statement ran, not which rule refused it. An accepted statement is
  // kept, so later calls in the same test see its rows.
  bool accepts(const std::string& sql) {
    auto guard = storage_lock_write_connection(*state_);
    // A failed statement leaves the savepoint open. ROLLBACK TO undoes the work but keeps the
    // savepoint on the stack, so the RELEASE after it is needed before the next call can start
    // afresh.
    auto r = guard->connection().execute_batch("SAVEPOINT t; " + sql);
    (void)guard->connection().execute_batch(r ? "RELEASE t" : "ROLLBACK TO t; RELEASE t");
    return r.has_value();
  }

  // Declared before state_ so that it is destroyed after it: the fixture lets go of the store
  // before its folder goes.
  testing::TempDir home_;
  std::shared_ptr<StorageState> state_;
};

// All cases run against one store and accepted rows stay, so their order counts. The accepted
// paste pin comes after the three refused ones, which therefore cannot have failed merely because
// item 1 was already pinned.
TEST_F(SchemaRules, ChecksAcceptAndRefuse) {
  struct Case {
    std::string sql;
    bool ok;
  };
  // Many refusals sit beside an accepted neighbour that marks the limit: a digest of 63 characters
  // against 64, a pin position of 1000001 against 1000000, a page index of -2 against -1. The path
  // 'a.png' is accepted with digest 'other' but refused with 'h1', since seeded file 1 already
  // holds that pair. The annotation insert with two rows fails as a whole, as both rows name
  // source file 1.
  const Case cases[] = {
      {"INSERT INTO asset_files(asset_pk, managed_path, external_path) VALUES (1, 'x', '/x')", false},
      {"INSERT INTO asset_files(asset_pk) VALUES (1)", false},
      {"INSERT INTO asset_files(asset_pk, managed_path, sha256) VALUES (1, 'a.png', 'other')", true},
      {"INSERT INTO asset_files(asset_pk, managed_path, sha256) VALUES (1, 'a.png', 'h1')", false},
      {"INSERT INTO asset_files(asset_pk, external_path, retained_at_ms) VALUES (1, '/e', 5)", false},
      {"INSERT INTO paste_items(id, kind, asset_file_pk, filename, modified_at_ms) VALUES ('t', 'text', 1, 'f', 1)", false},
      {"INSERT INTO paste_items(id, kind, asset_file_pk, filename, modified_at_ms) VALUES ('i', 'image', 1, 'f', 1)", true},
      {"INSERT INTO paste_items(id, kind, asset_file_pk, filename, modified_at_ms) VALUES ('i', 'video', 1, 'f', 1)", false},
      {"INSERT INTO asset_gc_queue(asset_file_pk, managed_path, expected_sha256, expected_byte_size, eligible_at_ms, "
       "created_at_ms, updated_at_ms) VALUES (1, 'a.png', '" + std::string(63, 'a') + "', 1, 1, 1, 1)", false},
      {"INSERT INTO asset_gc_queue(asset_file_pk, managed_path, expected_sha256, expected_byte_size, eligible_at_ms, "
       "created_at_ms, updated_at_ms) VALUES (1, 'a.png', '" + std::string(64, 'a') + "', 1, 1, 1, 1)", true},
      {"INSERT INTO paste_pins VALUES (1, 1000001, 1)", false},
      {"INSERT INTO paste_pins VALUES (1, -1, 1)", false},
      {"INSERT INTO paste_pins VALUES (1, 0, 0)", false},
      {"INSERT INTO paste_pins VALUES (1, 1000000, 1)", true},
      {"INSERT INTO annotation_documents(source_asset_file_pk, rendered_asset_file_pk, document_json, source_width, "
       "source_height, output_width, output_height, updated_at_ms) VALUES (1, 1, '{}', 1, 1, 1, 1, 1)", false},
      {"INSERT INTO annotation_documents(source_asset_file_pk, rendered_asset_file_pk, document_json, source_width, "
       "source_height, output_width, output_height, updated_at_ms) VALUES (1, 2, '[]', 1, 1, 1, 1, 1)", false},
      {"INSERT INTO annotation_documents(source_asset_file_pk, rendered_asset_file_pk, document_json, source_width, "
       "source_height, output_width, output_height, updated_at_ms) VALUES (1, 2, '{}', 1, 1, 1, 1, 1), "
       "(1, 3, '{}', 1, 1, 1, 1, 1)", false},
      {"INSERT INTO tags(id, name, name_key) VALUES ('t2', 'WORK', 'work')", false},
      {"INSERT INTO pdf_project_files(project_pk, asset_file_pk, role, page_index) VALUES (1, 1, 'page', -2)", false},
      {"INSERT INTO pdf_project_files(project_pk, asset_file_pk, role, page_index) VALUES (1, 1, 'page', -1)", true},
      {"INSERT INTO ocr_records(id, timestamp_ms, sort_key, created_at_ms, updated_at_ms, unknown_json) "
       "VALUES ('bad', 1, 1, 1, 1, '{')", false},
      {"INSERT INTO ocr_records(id, timestamp_ms, sort_key, created_at_ms, updated_at_ms) VALUES ('s', '1', 1, 1, 1)", true},
      {"INSERT INTO ocr_records(id, timestamp_ms, sort_key, created_at_ms, updated_at_ms) VALUES ('s', 'x', 1, 1, 1)", false},
      {"DELETE FROM asset_files WHERE asset_file_pk = 2", false},  // a paste item uses it
  };
  for (const Case& c : cases) {
    // The result is a bare bool, so the SQL in the trace is what identifies a failing case.
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(accepts(c.sql), c.ok);
  }
}

// The steps build on each other: file 3 goes while the record still points at it, then the record
// goes, then the tag. Unlike file 2, which its paste item protects, file 3 can be deleted and the
// record survives with an empty reference.
TEST_F(SchemaRules, DeletesCascadeOrClear) {
  exec(*state_, "DELETE FROM asset_files WHERE asset_file_pk = 3");
  // typeof turns the cleared column into the text 'null', which can be read as an ordinary string.
  // The seed has a single record, so no WHERE is needed.
  EXPECT_EQ(scalar<std::string>(*state_, "SELECT typeof(image_asset_file_pk) FROM ocr_records"), "null");
  exec(*state_, "DELETE FROM ocr_records WHERE id = 'r1'");
  // The seed put one row for record 1 in each of these tables. Without it, a count of 0 would
  // prove nothing about the cascade.
  for (const char* table : {"ocr_versions", "ocr_record_tags", "history_pins", "favorite_pins", "ocr_archive_pins"}) {
    EXPECT_EQ(scalar<std::int64_t>(*state_, "SELECT count(*) FROM " + std::string(table)), 0) << table;
  }
  // No paste item tag is seeded, so the link is made here first. Tag 1 is still there, because
  // deleting the record removed only its link to the tag.
  exec(*state_, "INSERT INTO paste_item_tags VALUES (1, 1); DELETE FROM tags WHERE id = 't1'");
  EXPECT_EQ(scalar<std::int64_t>(*state_, "SELECT count(*) FROM paste_item_tags"), 0);
}

TEST_F(SchemaRules, TrigramSearchFollowsTheText) {
  // The text to find is bound as ?1 from the last argument of scalar. MATCH reads it as an FTS5
  // query, so "quick brown" asks for both terms rather than for that exact phrase.
  const std::string match = "SELECT count(*) FROM ocr_records_fts WHERE ocr_records_fts MATCH ?1";
  EXPECT_EQ(scalar<std::int64_t>(*state_, match, "bro"), 1);
  EXPECT_EQ(scalar<std::int64_t>(*state_, match, "quick brown"), 1);
  EXPECT_EQ(scalar<std::int64_t>(*state_, match, "br"), 0);  // under three characters: no match, use instr()
  // Only the base table is written, so the index has to follow by itself. The old text must leave
  // it as well as the new text enter it, or "bro" would still match.
  exec(*state_, "UPDATE ocr_records SET result = 'lazy dog' WHERE id = 'r1'");
  EXPECT_EQ(scalar<std::int64_t>(*state_, match, "bro"), 0);
  EXPECT_EQ(scalar<std::int64_t>(*state_, match, "azy"), 1);
  // 'hello' is indexed as hel, ell and llo, which is why a piece from the middle of the word finds
  // it.
  EXPECT_EQ(scalar<std::int64_t>(*state_, "SELECT count(*) FROM paste_items_fts WHERE paste_items_fts MATCH 'ell'"), 1);
  exec(*state_, "DELETE FROM paste_items WHERE id = 'p1'");
  EXPECT_EQ(scalar<std::int64_t>(*state_, "SELECT count(*) FROM paste_items_fts WHERE paste_items_fts MATCH 'ell'"), 0);
}

}  // namespace
}  // namespace tessmark::storage
