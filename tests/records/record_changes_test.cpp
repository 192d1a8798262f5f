// The record change signal: heard once per committed write, after the write connection is
// given back, and never for a write that rolled back.
#include <gtest/gtest.h>

#include "records/record_writers.h"
#include "records/records.h"
#include "testing/asset_store_fixture.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/json.h"

namespace tessmark::records {
namespace {

using storage::Connection;
using storage::RecordKind;
using storage::StorageError;
using storage::StorageResult;
using storage::testing::StoreFixture;

// Only the id differs between records built here, so the tests can tell by id which write a heard
// change belongs to.
OcrRecordInput ocr(const std::string& id) {
  OcrRecordInput in;
  in.id = id;
  in.result = "text";
  in.timestamp_ms = 1000;
  return in;
}

// Counts committed rows through a read lease. A failed query gives -1, which no real count can
// equal.
std::int64_t ocr_count(StoreFixture& f) {
  auto lease = storage::store_access::lock_read(f.state());
  EXPECT_TRUE(lease);
  auto n = lease->conn().query_value<std::int64_t>("SELECT count(*) FROM ocr_records");
  EXPECT_TRUE(n);
  return n ? *n : -1;
}

TEST(RecordChangeSignal, CommittedWritesAreHeardAfterTheCommitAndRolledBackOnesNever) {
  StoreFixture f;
  std::vector<RecordChanges> heard;
  std::vector<std::int64_t> rows_seen;
  // The callback fills the two vectors by reference, so both must stay in scope for as long as
  // writes can signal.
  subscribe_record_changes(f.shared_state(), [&](const RecordChanges& changes) {
    heard.push_back(changes);
    // Outside the transaction: the write connection is free and the row is committed.
    auto n = storage::storage_write_transaction(f.state(), [](Connection& conn) {
      return conn.query_value<std::int64_t>("SELECT count(*) FROM ocr_records");
    });
    // A failed assertion leaves only the callback, not the test; the missing count then shows as a
    // shorter rows_seen.
    ASSERT_TRUE(n) << n.error().display();
    rows_seen.push_back(*n);
  });

  // A writer noted its change, then the transaction failed: nothing is heard.
  auto failed = record_write_transaction(f.state(), [](Connection& conn) -> StorageResult<bool> {
    // The insert runs before the failure, so there is both a row to undo and a noted change to
    // drop.
    if (auto pk = insert_ocr_record(conn, ocr("rolled-back")); !pk) return std::unexpected(pk.error());
    return std::unexpected(StorageError::invalid_data("later step failed"));
  });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(heard.empty());
  EXPECT_EQ(ocr_count(f), 0);

  auto written = record_write_transaction(f.state(), [](Connection& conn) -> StorageResult<bool> {
    auto pk = insert_ocr_record(conn, ocr("kept"));
    if (!pk) return std::unexpected(pk.error());
    // The version is attached through the row key the insert just returned, so the two writers
    // must run in this order.
    if (auto v = insert_ocr_version(conn, *pk, 0, OcrVersionInput{"v1", "text", {}, {}, {}, {}, Json::object(), 1}); !v)
      return std::unexpected(v.error());
    return true;
  });
  ASSERT_TRUE(written) << written.error().display();
  // Changes are not merged per transaction or per record: two writers on one record give two
  // signals, in the order the writers ran.
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0], (RecordChanges{RecordKind::kOcr, {"kept"}, RecordChange::kCreated}));
  EXPECT_EQ(heard[1], (RecordChanges{RecordKind::kOcr, {"kept"}, RecordChange::kUpdated}));
  // Both calls count one row. Even the first, for the creation, is delivered only once the whole
  // transaction is committed.
  EXPECT_EQ(rows_seen, (std::vector<std::int64_t>{1, 1}));
}

TEST(RecordChangeSignal, EachKindsWritersNameTheirRecords) {
  StoreFixture f;
  std::vector<RecordChanges> heard;
  subscribe_record_changes(f.shared_state(), [&](const RecordChanges& changes) { heard.push_back(changes); });
  NewPathReference ref{"ref-1", "/tmp/a.txt", "a.txt", 3, 10, std::nullopt};
  auto written = record_write_transaction(f.state(), [&](Connection& conn) -> StorageResult<bool> {
    if (auto r = insert_path_reference(conn, ref, std::nullopt, Json::object()); !r) return std::unexpected(r.error());
    // Inserting the same reference again succeeds and is heard as an update, since the id already
    // exists.
    if (auto r = insert_path_reference(conn, ref, std::nullopt, Json::object()); !r) return std::unexpected(r.error());
    if (auto r = touch_path_reference_imported(conn, {"ref-1"}); !r) return std::unexpected(r.error());
    return true;
  });
  ASSERT_TRUE(written) << written.error().display();
  const std::vector<RecordChanges> expected{{RecordKind::kPathRef, {"ref-1"}, RecordChange::kCreated},
                                            {RecordKind::kPathRef, {"ref-1"}, RecordChange::kUpdated},
                                            {RecordKind::kPathRef, {"ref-1"}, RecordChange::kUpdated}};
  // Comparing the whole vector checks the order and also that no extra change was heard.
  EXPECT_EQ(heard, expected);
}

// The limit of three counts characters, not bytes: the two Chinese characters take six bytes and
// are still short, and adding "x" makes three.
TEST(SubstringSearch, TermsUnderThreeCharactersAreMatchedBySubstringInEveryField) {
  for (const auto& [term, short_term] : std::vector<std::pair<std::string, bool>>{
           {"a", true}, {"ab", true}, {"abc", false}, {"\xe6\x96\x87\xe5\xad\x97", true}, {"\xe6\x96\x87\xe5\xad\x97x", false}})
    EXPECT_EQ(search_by_substring(term), short_term) << term;

  // Collects the bound values while the SQL text is built, one for each placeholder in order.
  storage::SqlValues values;
  // Each field: the LIKE test (pattern characters escaped, a text with a NUL let through), then
  // the exact one.
  EXPECT_EQ(substring_match_sql({"p.filename", "p.id"}, "a_", values),
            "(((p.filename LIKE ? ESCAPE '\\' OR instr(p.filename, char(0)) > 0) AND instr(lower(p.filename), lower(?)) > "
            "0) OR ((p.id LIKE ? ESCAPE '\\' OR instr(p.id, char(0)) > 0) AND instr(lower(p.id), lower(?)) > 0))");
  // For "a_" each field binds two values: the pattern %a\_%, whose escaped underscore matches only
  // itself, then the raw term for instr.
  EXPECT_EQ(values, (storage::SqlValues{std::string("%a\\_%"), std::string("a_"), std::string("%a\\_%"), std::string("a_")}));
}

}  // namespace
}  // namespace tessmark::records
