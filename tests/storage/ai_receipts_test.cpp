// AI receipt triggers and the write context: recording AI changes, refusing unreviewed
// manual overwrites, superseding, head tokens, and the start-up repairs.
#include <gtest/gtest.h>

#include "storage/record_facets.h"
#include "storage/storage_sql.h"
#include "store_fixture.h"

namespace tessmark::storage {
namespace {

using test::exec;
using test::open_store;
using test::scalar;

// SQL writes are run against a seeded store under different write contexts, and the tests then
// read what the triggers recorded. An AI write leaves a pending change and moves the head token of
// its field; a manual write over a pending change is refused unless it names that change, and a
// write with no context supersedes it. The write helper carries the context and the transaction,
// while plain exec seeds or alters rows directly. Later tests close the store, leave damaged or
// older data in the file and open it again to see the repairs. The EnsureSequence tests do the
// same without the fixture, on a database built beforehand.
class AiReceipts : public ::testing::Test {
 protected:
  // Seeds what the tests refer to by fixed keys: record r1 showing file 1, paste item p1 holding
  // file 2, file 3 free to be swapped in, and two completed operations for AI writes to belong to.
  void SetUp() override {
    state_ = open_store(home_.path());
    ASSERT_TRUE(state_);
    exec(*state_,
         "INSERT INTO assets(asset_pk, kind, created_at_ms) VALUES (1, 'image', 1);"
         "INSERT INTO asset_files(asset_file_pk, asset_pk, managed_path, sha256) VALUES (1, 1, 'a.png', NULL), "
         "(2, 1, 'b.png', NULL), (3, 1, 'c.png', NULL);"
         "INSERT INTO ocr_records(record_pk, id, timestamp_ms, result, sort_key, created_at_ms, updated_at_ms, "
         "image_asset_file_pk) VALUES (1, 'r1', 1, 'old text', 1, 1, 1, 1);"
         "INSERT INTO paste_items(item_pk, id, kind, text_content, asset_file_pk, filename, modified_at_ms) "
         "VALUES (1, 'p1', 'text', 'hello', 2, 'p1.txt', 5);"
         "INSERT INTO ai_operations(id, task_id, task_name, tool, fingerprint, created_at_ms, state) VALUES "
         "('op1', 't', 'task', 'edit_text', 'f', 1, 'completed'), ('op2', 't', 'task', 'add_image', 'f2', 1, 'completed');");
  }

  // One write transaction with the given context, as the store's writers run it.
  StorageResult<void> write(std::optional<AiWriteContext> context, std::string_view sql) {
    // The scope object lives until write returns, so the context covers the whole transaction,
    // including the triggers fired by each statement of the batch.
    AiWriteContextScope scope(std::move(context));
    return storage_write_transaction(*state_, [&](Connection& conn) { return conn.execute_batch(sql); });
  }

  // An AI operation may change the records of its scope (and those it creates).
  static AiWriteContext ai(std::string op = "op1") {
    // The scope lists r1 and p1, the two seeded records, so tests using this default are not
    // stopped by the scope check; a test about the scope replaces the list.
    return AiWriteContext{.operation_id = std::move(op), .source = "ai", .approved = {},
                          .scope = std::vector<std::pair<RecordKind, std::string>>{{RecordKind::kOcr, "r1"},
                                                                                   {RecordKind::kPaste, "p1"}}};
  }
  // approved holds the ids of the AI changes that the user has reviewed. Left empty, the write is
  // refused wherever a pending change guards the field.
  static AiWriteContext manual(std::vector<std::string> approved = {}) {
    return AiWriteContext{.operation_id = std::nullopt, .source = "manual", .approved = std::move(approved), .scope = std::nullopt};
  }

  // The highest sequence is the newest change. When a write records several changes, this returns
  // just the last of them.
  std::string change_id() { return scalar<std::string>(*state_, "SELECT id FROM ai_changes ORDER BY sequence DESC LIMIT 1"); }

  // Declared before state_ and therefore destroyed after it, so the store is let go before its
  // directory is removed.
  testing::TempDir home_;
  std::shared_ptr<StorageState> state_;
};

TEST_F(AiReceipts, AiTextEditIsRecordedAndGuardsAgainstUnreviewedManualWrites) {
  ASSERT_TRUE(write(ai(), "UPDATE ocr_records SET result = 'new text' WHERE id = 'r1'"));
  // Joining the columns with || checks them in one comparison, and since NULL || x is NULL in SQL,
  // it also demands that none of them is NULL. The before and after values are JSON, hence the
  // quotes around the texts.
  EXPECT_EQ(scalar<std::string>(*state_, "SELECT field || '|' || status || '|' || undo_retained || '|' || before_json || "
                                         "'|' || after_json || '|' || bundle_id || '|' || label FROM ai_changes"),
            "text|pending|1|\"old text\"|\"new text\"|text:r1|new text");
  const std::string id = change_id();
  // The head token of a field is the id of the change that last wrote it, which is how a later
  // write can be told apart from the AI's.
  EXPECT_EQ(scalar<std::string>(*state_, "SELECT token FROM ai_field_heads WHERE kind = 'ocr' AND record_id = 'r1' "
                                         "AND field_key = 'text'"),
            id);
  // The context is passed to the triggers through a table row, which must be gone after the commit
  // or the next write would run under it.
  EXPECT_EQ(scalar<std::int64_t>(*state_, "SELECT count(*) FROM ai_write_context"), 0);

  auto refused = write(manual(), "UPDATE ocr_records SET result = 'mine' WHERE id = 'r1'");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, StorageError::Kind::kSqlite);
  EXPECT_NE(refused.error().display().find("AI_REVIEW_REQUIRED"), std::string::npos) << refused.error().display();
  // The refusal comes from a trigger inside the transaction, so the record keeps the AI's text.
  EXPECT_EQ(scalar<std::string>(*state_, "SELECT result FROM ocr_records WHERE id = 'r1'"), "new text");
  // An identity change of the record is guarded by a pending text change too.
  EXPECT_FALSE(write(manual(), "UPDATE ocr_records SET engine = 'x' WHERE id = 'r1'"));

  // Naming the pending change's id lets the same statement through, and the change is then
  // resolved instead of remaining pending.
  ASSERT_TRUE(write(manual({id}), "UPDATE ocr_records SET result = 'mine' WHERE id = 'r1'"));
  // The reason is manual because the user's write replaced the AI's text, and undo_retained drops
  // to 0 since there is no longer an AI value in place to undo.
  EXPECT_EQ(scalar<std::string>(*state_, "SELECT status || '|' || reason || '|' || undo_retained || '|' || "
                                         "(resolved_at_ms > 0) FROM ai_changes"),
            "superseded|manual|0|1");
  // A write that is not the AI's still has to move the head; if the token stayed at id, the field
  // would look as if the AI had written it last.
  EXPECT_NE(scalar<std::string>(*state_, "SELECT token FROM ai_field_heads WHERE field_key = 'text'"), id);
}

TEST_F(AiReceipts, SystemWritesSupersedeAndUndoWritesLeaveEverything) {
  ASSERT_TRUE(write(ai(), "UPDATE ocr_records SET result = 'new text' WHERE id = 'r1'"));
  const std::string id = change_id();
  // Source undo is exempt from both rules: it is not refused although the change is pending and
  // unapproved, and it neither resolves the change nor moves the head. Whoever runs the undo has
  // to update the change itself.
  ASSERT_TRUE(write(AiWriteContext{.operation_id = std::nullopt, .source = "undo", .approved = {}, .scope = std::nullopt}, "UPDATE ocr_records SET result = 'undone' WHERE id = 'r1'"));
  EXPECT_EQ(scalar<std::string>(*state_, "SELECT status || '|' || undo_retained FROM ai_changes"), "pending|1");
  EXPECT_EQ(scalar<std::string>(*state_, "SELECT token FROM ai_field_heads WHERE field_key = 'text'"), id);

  // No context at all stands for the program's own writes. These need no approval, but unlike an
  // undo they retire the pending change, with later_change as the reason instead of manual.
  ASSERT_TRUE(write(std::nullopt, "UPDATE ocr_records SET result = 'system' WHERE id = 'r1'"));
  EXPECT_EQ(scalar<std::string>(*state_, "SELECT status || '|' || reason || '|' || undo_retained FROM ai_changes"),
            "superseded|later_change|0");
}

TEST_F(AiReceipts, AiIdentityChangeRecordsNothingAndKeepsTheHead) {
  // The first engine change runs without a context so that an identity head exists; the AI's write
  // can then be shown to leave that token alone.
  ASSERT_TRUE(write(std::nullopt, "UPDATE ocr_records SET engine = 'e1' WHERE id = 'r1'"));
  const std::string head = scalar<std::string>(*state_, "SELECT token FROM ai_field_heads WHERE field_key = 'identity'");
  ASSERT_TRUE(write(ai(), "UPDATE ocr_records SET engine = 'e2' WHERE id = 'r1'"));
  // Engine is not a field with a receipt of its own, so an AI write to it gives nothing to review
  // or undo.
  EXPECT_EQ(scalar<std::int64_t>(*state_, "SELECT count(*) FROM ai_changes"), 0);
  EXPECT_EQ(scalar<std::string>(*state_, "SELECT token FROM ai_field_heads WHERE field_key = 'identity'"), head);
}

TEST_F(AiReceipts, CreationLabelAndTagRemoval) {
  ASSERT_TRUE(write(ai("op2"),
                    "INSERT INTO ocr_records(id, timestamp_ms, result, sort_key, created_at_ms, updated_at_ms) "
                    "VALUES ('r2', 2, 'shot', 2, 2, 2)"));
  // A new record is one change of field record, with the fixed label creation. Its before value is
  // the JSON text null and not an SQL NULL, which would have made the whole joined string NULL.
  EXPECT_EQ(scalar<std::string>(*state_, "SELECT field || '|' || label || '|' || before_json || '|' || after_json "
                                         "FROM ai_changes WHERE record_id = 'r2'"),
            "record|creation|null|{\"id\":\"r2\",\"text\":\"shot\",\"textComplete\":true}");

  ASSERT_TRUE(write(std::nullopt, "INSERT INTO tags(tag_pk, id, name, name_key) VALUES (1, 't1', 'Work', 'work')"));
  ASSERT_TRUE(write(ai(), "INSERT INTO ocr_record_tags(record_pk, tag_pk) VALUES (1, 1)"));
  // The field key uses the tag's id, t1, not its primary key 1. The label joins the record's text
  // and the tag's name, so the change can be read without looking up either.
  EXPECT_EQ(scalar<std::string>(*state_, "SELECT field_key || '|' || label || '|' || tag_name FROM ai_changes "
                                         "WHERE field = 'tags'"),
            "tags:t1|old text · Work|Work");
  // Deleting the tag itself, with no statement on ocr_record_tags, is enough to retire the change
  // that assigned it.
  ASSERT_TRUE(write(std::nullopt, "DELETE FROM tags WHERE id = 't1'"));
  EXPECT_EQ(scalar<std::string>(*state_, "SELECT status || '|' || reason || '|' || undo_retained FROM ai_changes "
                                         "WHERE field = 'tags'"),
            "superseded|later_change|0");
}

TEST_F(AiReceipts, PasteTextChangeKeepsItsFilesReferencedUntilReleased) {
  // Text and file change together, from file 2 to file 3. Both must stay referenced while the
  // change can be undone: 3 is the current file and 2 is the one an undo would bring back.
  ASSERT_TRUE(write(ai(), "UPDATE paste_items SET text_content = 'bye', asset_file_pk = 3 WHERE id = 'p1'"));
  // The inner query sorts the keys so that group_concat yields 2,3 and not an order left to the
  // database.
  EXPECT_EQ(scalar<std::string>(*state_, "SELECT group_concat(asset_file_pk) FROM (SELECT asset_file_pk FROM "
                                         "ai_asset_refs ORDER BY 1)"),
            "2,3");
  // Resolving the change directly in its table shows that the release hangs on the update of
  // ai_changes itself, whichever code performs it.
  exec(*state_, "UPDATE ai_changes SET status = 'confirmed', undo_retained = 0");
  EXPECT_EQ(scalar<std::int64_t>(*state_, "SELECT count(*) FROM ai_asset_refs"), 0);
}

TEST_F(AiReceipts, OperationOutsideItsScopeIsDenied) {
  AiWriteContext scoped = ai();
  // Only p1 is left in the scope, so r1, which the default context would allow, is now out of
  // reach for the same operation.
  scoped.scope = std::vector<std::pair<RecordKind, std::string>>{{RecordKind::kPaste, "p1"}};
  auto denied = write(scoped, "UPDATE ocr_records SET result = 'x' WHERE id = 'r1'");
  ASSERT_FALSE(denied);
  EXPECT_NE(denied.error().display().find("AI_SCOPE_SIDE_EFFECT_DENIED"), std::string::npos);
  EXPECT_EQ(scalar<std::int64_t>(*state_, "SELECT count(*) FROM ai_changes"), 0);  // rolled back
  // The context row is written in the same transaction, so a refused write must not leave it
  // behind either.
  EXPECT_EQ(scalar<std::int64_t>(*state_, "SELECT count(*) FROM ai_write_context"), 0);
  // The same context is used again after the refusal: a denied write does not spoil the operation
  // for records inside its scope.
  EXPECT_TRUE(write(scoped, "UPDATE paste_items SET text_content = 'in scope' WHERE id = 'p1'"));
  // Records the operation creates itself are within reach without being in the scope.
  EXPECT_TRUE(write(scoped,
                    "INSERT INTO ocr_records(id, timestamp_ms, result, sort_key, created_at_ms, updated_at_ms) "
                    "VALUES ('new', 2, 'a', 2, 2, 2); UPDATE ocr_records SET result = 'b' WHERE id = 'new'"));
}

TEST_F(AiReceipts, ReopenRepairsInterruptedWork) {
  // Leaves the file as a process that stopped midway would: two operations still running, a
  // context row never cleared, and two messages still streaming, one of them with an error already
  // noted.
  exec(*state_,
       "INSERT INTO ai_operations(id, task_id, task_name, tool, fingerprint, created_at_ms, state, category) VALUES "
       "('run1', 't', 'n', 'x', 'f', 1, 'running', 'write'), ('run2', 't', 'n', 'x', 'f', 1, 'running', 'chat');"
       "INSERT INTO ai_write_context(singleton, source, approved_json) VALUES (1, 'ai', '[]');"
       "INSERT INTO ai_changes(id, operation_id, kind, record_id, field, field_key, bundle_id, label, before_json, "
       "after_json, sequence, status) VALUES ('c1', 'op1', 'ocr', 'r1', 'favorite', 'favorite', '', '', 'null', "
       "'1', 100, 'confirmed');"
       "INSERT INTO ai_assistant_conversations(conversation_pk, id, created_at_ms, updated_at_ms) VALUES (1, 'c', 1, 1);"
       "INSERT INTO ai_assistant_messages(id, conversation_pk, ordinal, role, status, error_message, created_at_ms, "
       "updated_at_ms) VALUES ('m1', 1, 0, 'assistant', 'streaming', NULL, 1, 1), "
       "('m2', 1, 1, 'assistant', 'streaming', 'boom', 1, 1);");
  // The fixture's handle is released first, so that the next line goes through the start-up
  // repairs on a store that has been closed.
  state_.reset();
  state_ = open_store(home_.path());
  ASSERT_TRUE(state_);
  // COALESCE turns a missing outcome into a dash, since a NULL would blank that row's text. Both
  // operations fail with the same error, but only run2, of category chat, gets an outcome in its
  // activity.
  EXPECT_EQ(scalar<std::string>(*state_, "SELECT group_concat(id || ':' || state || ':' || error || ':' || "
                                         "COALESCE(json_extract(activity_json, '$.outcome'), '-'), ',') FROM "
                                         "(SELECT * FROM ai_operations WHERE id LIKE 'run%' ORDER BY id)"),
            "run1:failed:AI_OPERATION_INTERRUPTED:-,run2:failed:AI_OPERATION_INTERRUPTED:interrupted");
  EXPECT_EQ(scalar<std::int64_t>(*state_, "SELECT count(*) FROM ai_write_context"), 0);
  // Both values are rebuilt from the change's own columns: the bundle is field and record id, so
  // favorite and r1 give favorite:r1, and the label is the record id.
  EXPECT_EQ(scalar<std::string>(*state_, "SELECT bundle_id || '|' || label FROM ai_changes WHERE id = 'c1'"),
            "favorite:r1|r1");
  // The repair fills in an error only where none is stored: m1 gets the interruption code, while
  // m2 keeps boom, which says more about what went wrong.
  EXPECT_EQ(scalar<std::string>(*state_, "SELECT group_concat(status || ':' || error_message, ',') FROM "
                                         "(SELECT * FROM ai_assistant_messages ORDER BY id)"),
            "cancelled:AI_STREAM_INTERRUPTED,cancelled:boom");
  EXPECT_EQ(scalar<std::int64_t>(*state_, "SELECT count(*) FROM sqlite_schema WHERE name = 'ai_receipt_ocr_text'"), 1);
}

TEST_F(AiReceipts, OlderHistoryGainsColumnsAndRetentionFlags) {
  state_.reset();
  {
    // A bare connection changes the tables without running the store's own start-up, and the block
    // closes it before the store is opened again.
    auto conn = Connection::open(home_ / "pix_hub.sqlite3", OpenMode::kReadWriteCreate);
    ASSERT_TRUE(conn);
    // An older layout: no undo_retained, and a release trigger that predates it.
    ASSERT_TRUE(conn->execute_batch(
        "DROP TABLE ai_changes;"
        "CREATE TABLE ai_changes (id TEXT PRIMARY KEY, operation_id TEXT NOT NULL, kind TEXT NOT NULL, record_id TEXT "
        "NOT NULL, field TEXT NOT NULL, field_key TEXT NOT NULL, before_json TEXT NOT NULL, after_json TEXT NOT NULL, "
        "previous_token TEXT, status TEXT NOT NULL DEFAULT 'pending', reason TEXT, resolved_at_ms INTEGER, sequence "
        "INTEGER NOT NULL);"
        "INSERT INTO ai_changes(id, operation_id, kind, record_id, field, field_key, before_json, after_json, status, "
        "sequence) VALUES ('a', 'op1', 'ocr', 'r1', 'text', 'text', '1', '2', 'pending', 1), ('b', 'op1', 'ocr', 'r1', "
        "'favorite', 'favorite', '1', '2', 'confirmed', 2);"
        "CREATE TRIGGER ai_receipt_release_assets AFTER UPDATE ON ai_changes BEGIN SELECT 1; END;"));
  }
  state_ = open_store(home_.path());
  ASSERT_TRUE(state_);
  // The retention flag is derived from the status: the pending change a can still be undone and
  // gets 1, the confirmed change b gets 0. Bundle ids are filled in from field and record, as in
  // text:r1.
  EXPECT_EQ(scalar<std::string>(*state_, "SELECT group_concat(id || ':' || undo_retained || ':' || bundle_id, ',') "
                                         "FROM (SELECT * FROM ai_changes ORDER BY id)"),
            "a:1:text:r1,b:0:favorite:r1");
  EXPECT_EQ(scalar<std::int64_t>(*state_, "SELECT count(*) FROM sqlite_schema WHERE name = 'ai_receipt_release_assets'"), 1);
}

TEST_F(AiReceipts, CascadedChangesUpdateExistingHeads) {
  // Heads exist for the pins and the image; the cascades of these deletes fire the same
  // receipts again, which must update the heads rather than fail on them.
  ASSERT_TRUE(write(std::nullopt, "INSERT INTO history_pins VALUES (1, 0, 1); INSERT INTO favorite_pins VALUES (1, 0, 1);"
                                  "UPDATE ocr_records SET engine = 'e' WHERE id = 'r1'"));
  // Removes the file that r1 shows as its image, so r1 is altered by the foreign key and not by a
  // statement of its own, and its receipts run from there.
  ASSERT_TRUE(write(std::nullopt, "DELETE FROM asset_files WHERE asset_file_pk = 1"));
  // All earlier writes here ran without a context, so no AI change is pending on r1 and the manual
  // delete needs no approval.
  ASSERT_TRUE(write(manual(), "DELETE FROM ocr_records WHERE id = 'r1'"));
  EXPECT_EQ(scalar<std::int64_t>(*state_, "SELECT count(*) FROM history_pins"), 0);
}

TEST_F(AiReceipts, GroupChangesKeepGroupHistory) {
  // Image group membership has no column of its own; it sits under imageGroup in unknown_json, so
  // the receipt has to notice a change inside the JSON.
  ASSERT_TRUE(write(ai(), "UPDATE ocr_records SET unknown_json = json_set(unknown_json, '$.imageGroup', "
                          "json_object('id', 'g1', 'name', 'G', 'position', 0)) WHERE id = 'r1'"));
  const std::string id = change_id();
  // The bundle is keyed by the group, group:g1, not by the record as text:r1 is, so changes to
  // several members of one group can be handled together.
  EXPECT_EQ(scalar<std::string>(*state_, "SELECT field || '|' || bundle_id || '|' || before_json FROM ai_changes"),
            "group|group:g1|null");
  // The group keeps a chain of revisions, and this first one has no predecessor. IS NULL is used
  // because a bare NULL token would turn the joined string into NULL.
  EXPECT_EQ(scalar<std::string>(*state_, "SELECT group_id || '|' || (previous_token IS NULL) FROM ai_group_revisions"),
            "g1|1");
  EXPECT_EQ(scalar<std::string>(*state_, "SELECT token FROM ai_group_heads WHERE group_id = 'g1'"), id);
  // Archiving is not a group change, yet r1 belongs to g1, so the change also notes which revision
  // of the group was current: the token is still the id of the membership change.
  ASSERT_TRUE(write(ai(), "UPDATE ocr_records SET archived_month = '2024-05' WHERE id = 'r1'"));
  EXPECT_EQ(scalar<std::string>(*state_, "SELECT group_id || '|' || token FROM ai_group_snapshots"), "g1|" + id);
  // Taking r1 out of the group would overwrite the AI's pending membership change, so it needs
  // approval just as a text edit does.
  auto refused = write(manual(), "UPDATE ocr_records SET unknown_json = json_remove(unknown_json, '$.imageGroup') "
                                 "WHERE id = 'r1'");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("AI_REVIEW_REQUIRED"), std::string::npos);

  // Content groups: an AI membership change guards the group's name against manual edits.
  ASSERT_TRUE(write(std::nullopt, "INSERT INTO content_groups(id, name) VALUES ('cg', 'Box')"));
  ASSERT_TRUE(write(ai(), "INSERT INTO content_group_members VALUES ('paste', 'p1', 'cg', 0)"));
  // The group's name is part of the recorded after value. That is why renaming the group touches
  // this change although the membership row stays as it is.
  EXPECT_EQ(scalar<std::string>(*state_, "SELECT bundle_id || '|' || json_extract(after_json, '$.name') FROM ai_changes "
                                         "WHERE field = 'content_group'"),
            "content-group:cg|Box");
  auto rename = write(manual(), "UPDATE content_groups SET name = 'Crate' WHERE id = 'cg'");
  ASSERT_FALSE(rename);
  EXPECT_NE(rename.error().display().find("AI_REVIEW_REQUIRED"), std::string::npos);
  // The same rename without a context passes and supersedes the membership change, as with r1's
  // text earlier.
  ASSERT_TRUE(write(std::nullopt, "UPDATE content_groups SET name = 'Crate' WHERE id = 'cg'"));
  EXPECT_EQ(scalar<std::string>(*state_, "SELECT status FROM ai_changes WHERE field = 'content_group'"), "superseded");
}

// Tables ensured at every open, and what their triggers keep in step.
TEST_F(AiReceipts, EnsuredTablesFollowTheirRecords) {
  // Gives r1 a row in each side table to be cleaned up, and creates r5 and r6 already archived.
  // Clearing archived_month is what counts as a restore, r5 before r6.
  exec(*state_,
       "INSERT INTO record_notes VALUES ('ocr', 'r1', 'note', 1, 1);"
       "INSERT INTO content_groups(id, name) VALUES ('g', 'Group');"
       "INSERT INTO content_group_members VALUES ('ocr', 'r1', 'g', 0);"
       "INSERT INTO source_apps(id, name, path, platform) VALUES ('app', 'A', '/a', 'linux');"
       "INSERT INTO source_app_records VALUES ('ocr', 'r1', 'app', 'e');"
       "INSERT INTO ocr_records(record_pk, id, timestamp_ms, sort_key, created_at_ms, updated_at_ms, archived_month) "
       "VALUES (5, 'r5', 50, 5, 5, 5, '2024-01'), (6, 'r6', 60, 6, 6, 6, '2024-01');"
       "UPDATE ocr_records SET archived_month = NULL WHERE id = 'r5';"
       "UPDATE ocr_records SET archived_month = NULL WHERE id = 'r6';");
  // restore_order counts restores, so r5 gets 1 and r6 gets 2. The time bound shows that
  // restored_at_ms comes from the clock and not from the records' own timestamps of 50 and 60.
  EXPECT_EQ(scalar<std::string>(*state_, "SELECT group_concat(record_id || ':' || restore_order || ':' || "
                                         "(restored_at_ms > 1600000000000), ',') FROM (SELECT * FROM record_activity "
                                         "WHERE restore_order > 0 ORDER BY restore_order)"),
            "r5:1:1,r6:2:1");
  exec(*state_, "DELETE FROM ocr_records WHERE id = 'r1'");
  // These tables refer to a record by kind and id, so the delete of r1 has to be carried over to
  // each of them or its rows would be left without an owner.
  for (const char* table : {"record_notes", "content_group_members", "source_app_records", "record_activity"}) {
    EXPECT_EQ(scalar<std::int64_t>(*state_, "SELECT count(*) FROM " + std::string(table) + " WHERE record_id = 'r1'"), 0)
        << table;
  }
}

TEST(EnsureSequence, LegacySourceAppColumnMovesToItsOwnTable) {
  testing::TempDir home;
  // The file is built without opening the store, so the old table can be put in place before the
  // start-up steps see it for the first time.
  test::build_database(home / "pix_hub.sqlite3", 7, 7);
  {
    auto conn = Connection::open(home / "pix_hub.sqlite3", OpenMode::kReadWriteCreate);
    ASSERT_TRUE(conn->execute_batch(
        "CREATE TABLE source_app_settings (singleton INTEGER PRIMARY KEY CHECK (singleton = 1), enabled INTEGER NOT "
        "NULL, auto_tag_enabled INTEGER NOT NULL DEFAULT 1) STRICT;"
        "INSERT INTO source_app_settings VALUES (1, 1, 0);"));
  }
  auto state = open_store(home.path());
  ASSERT_TRUE(state);
  // The seeded row has auto_tag_enabled 0 while that column's default is 1, so a 0 here cannot
  // have come from the old default.
  EXPECT_EQ(scalar<std::int64_t>(*state, "SELECT enabled FROM source_app_tag_settings"), 0);
  // The old column must be gone after the move, otherwise the setting would exist in two places.
  EXPECT_EQ(scalar<std::int64_t>(*state, "SELECT count(*) FROM pragma_table_info('source_app_settings') WHERE name = "
                                         "'auto_tag_enabled'"),
            0);
}

TEST(EnsureSequence, ViewInPlaceOfEditHistoryTableFailsTheOpen) {
  testing::TempDir home;
  test::build_database(home / "pix_hub.sqlite3", 7, 7);
  {
    auto conn = Connection::open(home / "pix_hub.sqlite3", OpenMode::kReadWriteCreate);
    // A view answers a SELECT as a table would, so a check by name alone would let it pass; the
    // open has to look at the kind of object and fail.
    ASSERT_TRUE(conn->execute_batch("CREATE VIEW paste_text_versions AS SELECT 1 AS id"));
  }
  auto state = open_record_store(home.path());
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().display(), "数据完整性检查失败：paste edit history schema is not a table");
  // Opened read-only and not through the store, so the query sees the file as the failed open left
  // it.
  auto conn = Connection::open(home / "pix_hub.sqlite3", OpenMode::kReadOnly);
  EXPECT_EQ(*conn->query_value<std::int64_t>("SELECT count(*) FROM sqlite_schema WHERE name = 'record_notes'"), 0)
      << "the ensure transaction rolled back";
}

}  // namespace
}  // namespace tessmark::storage
