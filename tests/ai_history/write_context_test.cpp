// The AI write context as the automation tools install it, on a store opened in the test: what
// the operation's scope lets through, per transaction, and what a thread that installed nothing
// writes.
#include <gtest/gtest.h>

#include "ai_history/ai_history.h"
#include "storage/store_fixture.h"

namespace tessmark {
namespace {

using storage::Connection;
using storage::RecordKind;
using storage::test::exec;
using storage::test::scalar;

// Runs SQL against a temporary store while an AI write context is in force, and checks which
// transactions commit and what they leave in the change tables. SetUp seeds two OCR records and a
// running operation; a test then enters a context, sends SQL through write and reads the records
// back through texts. The context is never passed to write but picked up from the surrounding
// state, so the lifetime of the guard held in a local decides which writes it governs.
class AiWriteContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = storage::test::open_store(home_.path());
    // A fatal failure here leaves SetUp before the null state is dereferenced, and gtest then
    // skips the test body.
    ASSERT_TRUE(state_);
    exec(*state_,
         "INSERT INTO assets(asset_pk, kind, created_at_ms) VALUES (1, 'image', 1);"
         "INSERT INTO asset_files(asset_file_pk, asset_pk, managed_path, sha256) VALUES (1, 1, 'a.png', NULL), "
         "(2, 1, 'b.png', NULL), (3, 1, 'c.png', NULL);"
         "INSERT INTO ocr_records(record_pk, id, timestamp_ms, result, sort_key, created_at_ms, updated_at_ms, "
         "image_asset_file_pk) VALUES (1, 'r1', 1, 'one', 1, 1, 1, 1), (2, 'r2', 2, 'two', 2, 2, 2, 2);"
         "INSERT INTO ai_operations(id, task_id, task_name, tool, fingerprint, created_at_ms, state) VALUES "
         "('op', 't', 'task', 'edit_text', 'f', 1, 'running');");
  }
  // One call is one transaction: several statements in a batch stand or fall together, and a
  // failure comes back as the result.
  storage::StorageResult<void> write(std::string_view sql) {
    return storage::storage_write_transaction(*state_, [&](Connection& conn) { return conn.execute_batch(sql); });
  }
  // The inner ORDER BY fixes the order in which group_concat meets the rows, so the seeded store
  // reads "one,two".
  std::string texts() { return scalar<std::string>(*state_, "SELECT group_concat(result, ',') FROM (SELECT result FROM ocr_records ORDER BY id)"); }
  static ai_history::AiWriteScope only_ocr(std::string id) {
    return {{{RecordKind::kOcr, "r.id = ?1", {std::move(id)}}}};
  }

  // Declared before state_, so it is destroyed after it: the fixture drops its hold on the store
  // before the directory object goes.
  testing::TempDir home_;
  std::shared_ptr<storage::StorageState> state_;
};

TEST_F(AiWriteContextTest, ScopeAdmitsItsRecordsAndWhatTheOperationCreates) {
  auto context = ai_history::enter_ai_write_context("op", only_ocr("r1"));
  ASSERT_TRUE(write("UPDATE ocr_records SET result = 'ONE' WHERE id = 'r1'"));
  // The permitted r1 update comes first, so the refusal of r2 has earlier work to roll back.
  auto refused = write("UPDATE ocr_records SET result = 'ONE!' WHERE id = 'r1'; UPDATE ocr_records SET result = 'TWO' WHERE id = 'r2'");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "数据格式错误：AI_SCOPE_SIDE_EFFECT_DENIED");
  EXPECT_EQ(texts(), "ONE,two");  // the whole refused transaction is gone, its in-scope part too
  // A record the operation makes may be changed at once, though no scope held it.
  EXPECT_TRUE(write("INSERT INTO ocr_records(record_pk, id, timestamp_ms, result, sort_key, created_at_ms, updated_at_ms, "
                    "image_asset_file_pk) VALUES (3, 'r3', 3, 'new', 3, 3, 3, 3); UPDATE ocr_records SET result = 'NEW' WHERE id = 'r3'"));
  EXPECT_EQ(texts(), "ONE,two,NEW");
  EXPECT_EQ(scalar<std::int64_t>(*state_, "SELECT count(*) FROM ai_changes WHERE operation_id = 'op'"), 3);
  // Counts cannot be negative, so a sum of zero proves both tables empty once the transactions are
  // over.
  EXPECT_EQ(scalar<std::int64_t>(*state_, "SELECT count(*) FROM ai_write_context") +
                scalar<std::int64_t>(*state_, "SELECT count(*) FROM ai_write_scope"),
            0);
}

TEST_F(AiWriteContextTest, ScopeIsReadAgainForEachTransaction) {
  // The predicate tests a column the writes themselves change; r2 still holds 'two', so the first
  // write is refused.
  auto context = ai_history::enter_ai_write_context("op", {{{RecordKind::kOcr, "r.result = ?1", {std::string("ready")}}}});
  EXPECT_FALSE(write("UPDATE ocr_records SET result = 'x' WHERE id = 'r2'"));
  {
    // Hides the AI context until the closing brace, where the outer one applies again.
    storage::AiWriteContextScope user(std::nullopt);  // another writer marks r2 ready meanwhile
    ASSERT_TRUE(write("UPDATE ocr_records SET result = 'ready' WHERE id = 'r2'"));
  }
  // Same context object as the refused write, but r2 now matches when the transaction starts.
  // Changing it to 'done' ends the match without undoing the permission.
  EXPECT_TRUE(write("UPDATE ocr_records SET result = 'done' WHERE id = 'r2'"));
  // Closed kinds: with no predicate at all, no existing record may change.
  auto closed = ai_history::enter_ai_write_context("op", {});
  EXPECT_FALSE(write("UPDATE ocr_records SET result = 'y' WHERE id = 'r1'"));
  EXPECT_EQ(texts(), "one,done");
}

TEST_F(AiWriteContextTest, PrivateRecordsAreNeverInTheScope) {
  // The tag may already exist, so its key is looked up by id instead of assumed. This runs before
  // the context is entered, outside any scope.
  exec(*state_,
       "INSERT OR IGNORE INTO tags(id, name, name_key) VALUES ('system:private', 'private', 'private');"
       "INSERT INTO ocr_record_tags(record_pk, tag_pk) SELECT 2, tag_pk FROM tags WHERE id = 'system:private'");
  auto context = ai_history::enter_ai_write_context("op", ai_history::AiWriteScope::everything());
  EXPECT_FALSE(write("UPDATE ocr_records SET result = 'seen' WHERE id = 'r2'"));
  EXPECT_TRUE(write("UPDATE ocr_records SET result = 'fine' WHERE id = 'r1'"));
  EXPECT_EQ(texts(), "fine,two");
}

TEST_F(AiWriteContextTest, GuardPutsThePreviousContextBack) {
  {
    auto context = ai_history::enter_ai_write_context("op", ai_history::AiWriteScope::everything());
    // Must be fatal, as the next lines dereference the optional.
    ASSERT_TRUE(storage::current_ai_write_context());
    EXPECT_EQ(storage::current_ai_write_context()->source, "ai");
    EXPECT_EQ(storage::current_ai_write_context()->operation_id, "op");
  }
  EXPECT_FALSE(storage::current_ai_write_context());
}

TEST_F(AiWriteContextTest, ThreadWithoutContextWritesTheEmptySourceAndSupersedes) {
  {
    auto context = ai_history::enter_ai_write_context("op", ai_history::AiWriteScope::everything());
    // Gives the later write without a context an AI change to supersede.
    ASSERT_TRUE(write("UPDATE ocr_records SET result = 'AI' WHERE id = 'r1'"));
  }
  auto seen = storage::storage_write_transaction(*state_, [&](Connection& conn) -> storage::StorageResult<std::string> {
    // Read inside the transaction, because the row is gone afterwards. IS NULL turns the missing
    // id into 1; concatenating the NULL itself would make the whole value NULL. An empty source,
    // "[]" and 1 give "|[]|1".
    auto row = conn.query_value<std::string>("SELECT source || '|' || approved_json || '|' || (operation_id IS NULL) FROM ai_write_context");
    if (!row) return row;
    if (auto r = conn.execute_batch("UPDATE ocr_records SET result = 'later' WHERE id = 'r1'"); !r) return std::unexpected(r.error());
    return row;
  });
  ASSERT_TRUE(seen) << seen.error().display();
  EXPECT_EQ(*seen, "|[]|1");
  EXPECT_EQ(scalar<std::string>(*state_, "SELECT status || '|' || reason FROM ai_changes"), "superseded|later_change");
  EXPECT_EQ(scalar<std::int64_t>(*state_, "SELECT count(*) FROM ai_write_context"), 0);
}

}  // namespace
}  // namespace tessmark
