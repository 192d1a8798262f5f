// Record facets: tag sets with system tags, private-tag reconciliation, notes with versions,
// pins with dense positions and their limit, retention candidates, received-image placement.
#include <chrono>

#include "testing/asset_store_fixture.h"
#include "storage/privacy_marks.h"
#include "storage/record_facets.h"

namespace tessmark::storage {
namespace {

using testing::StoreFixture;

// Runs the record facet functions against a real store and checks both their results and the rows
// they leave behind. Calls mostly go through tx, which hands the body a write connection, while
// fx.exec puts rows directly into states that the functions must cope with, such as gaps in pin
// positions or an unreadable privacy mark. Steps inside a test build on each other: note versions
// count up and pins accumulate, so reordering them changes the expected numbers. The last two
// tests need no store and check month keys and image placement as plain functions.
class RecordFacets : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so ids such as r1 can be used again
  // without meeting earlier rows.
  StoreFixture fx;
  // Callers name T themselves, because it cannot be deduced from a lambda through the
  // std::function parameter. The body's error comes back unchanged for the test to inspect.
  template <class T>
  StorageResult<T> tx(const std::function<StorageResult<T>(Connection&)>& body) {
    return fx.write<T>(body);
  }
  // The display name is simply the id, while name_key is given separately because change marks are
  // written with it. The values are pasted into the SQL text, so they must not contain quotes.
  void add_tag(const std::string& id, const std::string& name_key) {
    fx.exec("INSERT INTO tags (id, name, name_key) VALUES ('" + id + "', '" + id + "', '" + name_key + "')");
  }
  // A failed read is recorded as a test failure and then yields an empty list, so the caller can
  // go on comparing without touching an absent value.
  std::vector<std::string> tags_of(RecordKind kind, const std::string& id) {
    auto r = tx<std::vector<std::string>>([&](Connection& conn) { return record_tag_ids(conn, kind, id); });
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
    return r.value_or(std::vector<std::string>{});
  }
  // The list is the full wanted set, not an addition: leaving out a tag that the record has
  // removes it.
  StorageResult<RecordTagsResult> set_tags(RecordKind kind, const std::string& id, std::vector<std::string> wanted) {
    return tx<RecordTagsResult>([&](Connection& conn) { return record_tags_set(conn, kind, id, wanted); });
  }
  // expected is the row version the caller last saw, with 0 standing for a record that has no note
  // yet.
  StorageResult<RecordNote> write_note(RecordKind kind, const std::string& id, std::int64_t expected,
                                       const std::string& text) {
    return tx<RecordNote>([&](Connection& conn) { return record_note_write(conn, kind, id, expected, text); });
  }
};

using Tags = std::vector<std::string>;

TEST_F(RecordFacets, TagListOrderAndVirtualTags) {
  add_tag("t-b", "b");
  add_tag("t-a", "a");
  fx.add_ocr("r1", 1000);
  // Both the creation and the request put t-b first, so the expected t-a, t-b shows that neither
  // order carries over to the list.
  ASSERT_TRUE(set_tags(RecordKind::kOcr, "r1", {"t-b", "t-a"}).has_value());
  ASSERT_TRUE(write_note(RecordKind::kOcr, "r1", 0, "hello").has_value());
  fx.exec("UPDATE ocr_records SET archived_month = '2025-01' WHERE id = 'r1'");
  // Linked tags come first and the virtual ones follow in a fixed order. No link was made for
  // system:note or system:archive; they follow from the note text and from archived_month.
  Tags expected{"t-a", "t-b", "system:note", "system:archive"};
  EXPECT_EQ(tags_of(RecordKind::kOcr, "r1"), expected);
  // Sending the list back changes nothing: the virtual tags hold and are dropped.
  auto same = set_tags(RecordKind::kOcr, "r1", expected);
  ASSERT_TRUE(same.has_value()) << same.error().display();
  EXPECT_EQ(same->tag_ids, expected);

  fx.add_paste_text("p1", "text", 1000);
  fx.exec("INSERT INTO paste_text_versions (id, item_pk, ordinal, saved_at_ms, text_content) "
          "SELECT 'v1', item_pk, 1, 1, 'old' FROM paste_items WHERE id = 'p1'");
  fx.exec("INSERT INTO ai_cleanup_suggestions (kind, record_id, reason, content_version, state, created_at_ms) "
          "VALUES ('paste', 'p1', 'r', 'v', 'suggested', 1)");
  // A saved text version and an open suggestion are each enough to show their tag, again without a
  // link.
  EXPECT_EQ(tags_of(RecordKind::kPaste, "p1"), (Tags{"system:ai-cleanup", "system:paste-versions"}));
  // The filter looks at the prefix alone and keeps the order: a bare "system:" passes, while "sys"
  // does not.
  EXPECT_EQ(system_tag_ids_only({"t-a", "system:x", "system:", "sys"}), (Tags{"system:x", "system:"}));
}

TEST_F(RecordFacets, ReadOnlySystemTagRefusals) {
  fx.add_ocr("r1", 1000);
  add_tag("t-a", "a");
  struct Case {
    Tags request;
    const char* refusal;
  };
  const Case cases[] = {
      {{"system:archive"}, "Archive is a read-only system tag"},
      {{"system:paste-versions"}, "Version history is a read-only system tag"},
      {{"system:note"}, "Notes require the dedicated note editor"},
      {{"system:ai-cleanup"}, "Only the dedicated AI tool can add cleanup suggestions"},
      {{"t-a", "t-a", " "}, "标签 ID 不能为空"},
  };
  // Record r1 is not archived and has no note, versions or suggestion, so none of the virtual tags
  // hold and each request is refused. The last case shows that a blank id fails the whole list
  // even beside valid entries.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal);
    auto r = set_tags(RecordKind::kOcr, "r1", c.request);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), std::string("数据格式错误：") + c.refusal);
  }
  // t-a exists and comes first, yet the unknown id after it must stop the request before any link
  // is written, as the empty tag list below confirms.
  auto unknown = set_tags(RecordKind::kOcr, "r1", {"t-a", "nope"});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().display(), "未找到标签：nope");
  EXPECT_TRUE(tags_of(RecordKind::kOcr, "r1").empty()) << "a refused request changes no link";
  // A blank record id is refused as bad input with wording for its kind, whereas a well-formed id
  // with no record gives a not-found error.
  auto blank_id = set_tags(RecordKind::kPathRef, "  ", {});
  EXPECT_EQ(blank_id.error().display(), "数据格式错误：文件引用 ID 不能为空");
  auto missing = set_tags(RecordKind::kOcr, "zz", {});
  EXPECT_EQ(missing.error().display(), "未找到图片处理记录：zz");

  // Validation for adding refuses every virtual tag, even one that holds.
  const std::pair<const char*, const char*> adding[] = {
      {"system:archive", "Archive is a read-only system tag"},
      {"system:paste-versions", "Version history is a read-only system tag"},
      {"system:note", "Notes require the dedicated note editor"},
      {"system:ai-cleanup",
       "AI cleanup suggestions require the dedicated AI tool; local users may keep the record or undo the operation"}};
  // These compare message, which lacks the category prefix that display() puts in front. No
  // connection is passed, so t-a is not looked up here.
  for (auto [tag, text] : adding) EXPECT_EQ(tag_ids_validate({"t-a", tag}).error().message, text);
  // Duplicates collapse to their first occurrence and the order is otherwise kept.
  EXPECT_EQ(tag_ids_validate({"a", "b", "a"}).value(), (Tags{"a", "b"}));

  auto twice = set_tags(RecordKind::kOcr, "r1", {"t-a", "t-a"});
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(twice->tag_ids, Tags{"t-a"});
}

TEST_F(RecordFacets, PrivateTagCreatedOnceAndReconciled) {
  fx.add_ocr("r1", 1000, ", result", ", 'secret text'");
  // The test adds no tags row for system:private; its first use has to create it, and the count
  // below checks that exactly one exists.
  auto added = set_tags(RecordKind::kOcr, "r1", {"system:private"});
  ASSERT_TRUE(added.has_value()) << added.error().display();
  EXPECT_EQ(added->tag_ids, Tags{"system:private"});
  EXPECT_EQ(fx.query_int("SELECT count(*) FROM tags WHERE id = 'system:private'"), 1);
  EXPECT_EQ(fx.query_text("SELECT name FROM tags WHERE id = 'system:private'"), "Private");
  // The hex escape ends at the s, which is no hex digit, so the key is the single byte 0x1F
  // followed by system:private.
  EXPECT_EQ(fx.query_text("SELECT name_key FROM tags WHERE id = 'system:private'"), "\x1fsystem:private");
  EXPECT_EQ(fx.query_text("SELECT json_extract(unknown_json, '$.privacyManagement.reason') FROM ocr_records"), "manual");
  // The time is kept so that the repeated request can be shown to leave the mark unwritten.
  auto marked_at = fx.query_int("SELECT json_extract(unknown_json, '$.privacyManagement.marked_at_ms') FROM ocr_records");
  EXPECT_GT(marked_at, 0);

  // Present again with a manual mark: nothing changes.
  ASSERT_TRUE(set_tags(RecordKind::kOcr, "r1", {"system:private"}).has_value());
  EXPECT_EQ(fx.query_int("SELECT json_extract(unknown_json, '$.privacyManagement.marked_at_ms') FROM ocr_records"),
            marked_at);
  // An automatic mark with a known reason is replaced by a manual one.
  fx.exec("UPDATE ocr_records SET unknown_json = json_set(unknown_json, '$.privacyManagement.automatic', json('true'), "
          "'$.privacyManagement.reason', 'review_required', '$.privacyManagement.source', 'model')");
  ASSERT_TRUE(set_tags(RecordKind::kOcr, "r1", {"system:private"}).has_value());
  EXPECT_EQ(fx.query_text("SELECT json_extract(unknown_json, '$.privacyManagement.reason') FROM ocr_records"), "manual");
  // The source is put on the manual mark by hand so that the removal has something to carry over
  // into the dismissal.
  fx.exec("UPDATE ocr_records SET unknown_json = json_set(unknown_json, '$.privacyManagement.source', 'model')");

  // Removing it leaves a dismissal with the source kept and a content fingerprint.
  auto removed = set_tags(RecordKind::kOcr, "r1", {});
  ASSERT_TRUE(removed.has_value());
  EXPECT_TRUE(removed->tag_ids.empty());
  EXPECT_EQ(fx.query_text("SELECT json_extract(unknown_json, '$.privacyManagement.reason') FROM ocr_records"),
            "dismissed");
  EXPECT_EQ(fx.query_text("SELECT json_extract(unknown_json, '$.privacyManagement.source') FROM ocr_records"), "model");
  // The fingerprint hashes the hex hash of the result text followed by the image file key. This
  // record has no image, which is written as None.
  EXPECT_EQ(fx.query_text("SELECT json_extract(unknown_json, '$.privacyManagement.content_hash') FROM ocr_records"),
            sha256_hex(sha256_hex("secret text") + ":None"));

  // Changes under suppression leave the mark alone.
  auto quiet = tx<RecordTagsResult>([&](Connection& conn) { return record_tags_set_quiet(conn, RecordKind::kOcr, "r1", {"system:private"}); });
  ASSERT_TRUE(quiet.has_value());
  EXPECT_EQ(fx.query_text("SELECT json_extract(unknown_json, '$.privacyManagement.reason') FROM ocr_records"),
            "dismissed");
}

TEST_F(RecordFacets, PrivacyFacts) {
  auto img = fx.add_managed_file("assets/i.png", "img");
  fx.add_ocr("r1", 1000, ", result, image_asset_file_pk, ocr_status", ", 'abc', " + std::to_string(img) + ", 'incomplete'");
  fx.add_path_ref("p1", "/x", 1);
  auto facts = tx<bool>([&](Connection& conn) -> StorageResult<bool> {
    auto hash = record_privacy_content_hash(conn, RecordKind::kOcr, "r1");
    // With an image the suffix holds its key, so a file key of 3 would end the hashed text in
    // ":Some(3)". Changing either the text or the image changes the fingerprint.
    EXPECT_EQ(hash.value().value_or(""), sha256_hex(sha256_hex("abc") + ":Some(" + std::to_string(img) + ")"));
    // A path reference gives a successful result with no hash inside, which is different from an
    // error.
    EXPECT_FALSE(record_privacy_content_hash(conn, RecordKind::kPathRef, "p1").value().has_value());
    EXPECT_TRUE(ocr_record_is_incomplete(conn, RecordKind::kOcr, "r1").value());
    EXPECT_EQ(record_privacy_mark_read(conn, RecordKind::kOcr, "r1").value().reason, "");
    return true;
  });
  ASSERT_TRUE(facts.has_value());
  // ocr_status stays 'incomplete', so the next check shows that deletion alone makes the answer
  // false. The mark becomes a number where an object is expected.
  fx.exec("UPDATE ocr_records SET deleted_at_ms = 5, unknown_json = '{\"privacyManagement\": 7}'");
  auto deleted = tx<bool>([&](Connection& conn) -> StorageResult<bool> {
    EXPECT_FALSE(ocr_record_is_incomplete(conn, RecordKind::kOcr, "r1").value());
    EXPECT_EQ(record_privacy_mark_read(conn, RecordKind::kOcr, "r1").value().reason, "") << "unreadable mark is empty";
    return true;
  });
  ASSERT_TRUE(deleted.has_value());
}

TEST_F(RecordFacets, NotesWithOptimisticVersions) {
  fx.add_ocr("r1", 1000);
  auto empty = tx<RecordNote>([&](Connection& conn) { return record_note_read(conn, RecordKind::kOcr, "r1"); });
  ASSERT_TRUE(empty.has_value());
  // Reading a record without a note succeeds and gives version 0, which is the value to pass for
  // the first write.
  EXPECT_EQ(empty->row_version, 0);
  EXPECT_FALSE(empty->updated_at_ms.has_value());

  auto first = write_note(RecordKind::kOcr, "r1", 0, "x");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->row_version, 1);
  EXPECT_EQ(first->tag_ids, Tags{"system:note"});
  // The text differs and the version is stale, so the write is refused, and the error names both
  // versions for the caller.
  auto conflict = write_note(RecordKind::kOcr, "r1", 0, "y");
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().display(), "备注已被其他操作修改：id=r1, expected=0, actual=1");
  EXPECT_EQ(write_note(RecordKind::kOcr, "r1", 0, "x")->row_version, 1) << "same text with a stale version is a no-op";

  auto normalized = write_note(RecordKind::kOcr, "r1", 1, "x\r\ny\rz");
  ASSERT_TRUE(normalized.has_value());
  // A CR LF pair becomes one newline and a lone CR becomes another, so the text ends with three
  // lines and not four.
  EXPECT_EQ(normalized->content, "x\ny\nz");
  EXPECT_EQ(normalized->row_version, 2);
  // Text of spaces alone is stored as empty. Clearing still counts as a change, so the version
  // goes to 3 instead of starting over, and the note tag disappears.
  auto cleared = write_note(RecordKind::kOcr, "r1", 2, "   ");
  ASSERT_TRUE(cleared.has_value());
  EXPECT_EQ(cleared->content, "");
  EXPECT_EQ(cleared->row_version, 3);
  EXPECT_TRUE(cleared->tag_ids.empty());
  EXPECT_EQ(write_note(RecordKind::kOcr, "r1", 0, " ")->row_version, 3) << "already empty: nothing written";

  std::string bmp(10000, 'a');
  EXPECT_TRUE(note_content_normalize(bmp).has_value());
  EXPECT_FALSE(note_content_normalize(bmp + "a").has_value());
  // The four bytes are one character outside the Basic Multilingual Plane, which takes two UTF-16
  // units. 9999 plus 2 gives 10001, one over the limit of 10000.
  EXPECT_FALSE(note_content_normalize(std::string(9999, 'a') + "\xF0\x9F\x98\x80").has_value()) << "counts twice";
  // Covers a NUL, the control character U+0085 in its UTF-8 form, and ESC. The explicit length 3
  // is needed because a string built from the bare literal would end at the NUL.
  for (std::string bad : {std::string("a\0b", 3), std::string("a\xC2\x85"), std::string("\x1b")}) {
    auto r = note_content_normalize(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "数据格式错误：note_invalid_content");
  }
  // A negative version is rejected as invalid input, although the text itself would be accepted.
  EXPECT_EQ(write_note(RecordKind::kOcr, "r1", -1, "z").error().message, "note_invalid_content");
  // The overlong id gets a validation error, not the not-found error that a short unknown id gets
  // below.
  auto long_id = tx<RecordNote>([&](Connection& conn) { return record_note_read(conn, RecordKind::kOcr, std::string(513, 'i')); });
  EXPECT_EQ(long_id.error().message, "note_invalid_record");
  auto missing = tx<RecordNote>([&](Connection& conn) { return record_note_read(conn, RecordKind::kOcr, "zz"); });
  EXPECT_EQ(missing.error().display(), "未找到备注记录：zz");
  fx.exec("UPDATE ocr_records SET deleted_at_ms = 1");
  // Version 3 is the current one, so the refusal comes from the soft delete and not from a
  // conflict.
  EXPECT_EQ(write_note(RecordKind::kOcr, "r1", 3, "q").error().display(), "未找到备注记录：r1");
}

TEST_F(RecordFacets, NoteTagAndPinLeaveChangeMarksOnlyInScope) {
  fx.add_ocr("r1", 1000);
  add_tag("t-a", "key-a");
  // The change-mark table is per connection: run mark-making writes on one connection.
  auto lease = store_access::lock_write(fx.state());
  ASSERT_TRUE(lease.has_value());
  // These calls use the leased connection directly instead of tx, because the temp table created
  // next is visible only on the connection that made it.
  Connection& conn = lease->conn();
  sqlite3* db = conn.handle();
  ASSERT_TRUE(facet_sql::exec(db, "CREATE TEMP TABLE tessmark_lan_mark_intents(kind TEXT, id TEXT, marker TEXT, "
                                  "PRIMARY KEY(kind, id, marker))")
                  .has_value());
  ASSERT_TRUE(record_note_write(conn, RecordKind::kOcr, "r1", 0, "a").has_value());
  // The table exists but no scope is active, so the write leaves no mark.
  EXPECT_EQ(facet_sql::query_int(conn, "SELECT count(*) FROM temp.tessmark_lan_mark_intents").value(), 0);
  {
    // Marks are recorded while this object lives, so the closing brace of the block ends the
    // recording.
    LanMarkIntentScope scope;
    ASSERT_TRUE(record_note_write(conn, RecordKind::kOcr, "r1", 1, "b").has_value());
    ASSERT_TRUE(record_pin_set(conn, "ocr", "history", "r1", true).has_value());
    // The expected version is 2 because the two earlier writes each raised it. Emptying the note
    // is a real write but adds no mark.
    ASSERT_TRUE(record_note_write(conn, RecordKind::kOcr, "r1", 2, "").has_value());
    ASSERT_TRUE(record_tags_set(conn, RecordKind::kOcr, "r1", {"t-a", "system:private"}).has_value());
  }
  EXPECT_EQ(facet_sql::query_int(conn, "SELECT count(*) FROM temp.tessmark_lan_mark_intents").value(), 3);
  // The tag's marker carries name_key, key-a, and not the id t-a. Together with the total of 3
  // above, this shows that nothing else was recorded.
  EXPECT_EQ(facet_sql::query_int(conn, "SELECT count(*) FROM temp.tessmark_lan_mark_intents WHERE "
                                       "marker IN ('note','pin','tag:key-a')")
                .value(),
            3)
      << "no mark for clearing a note, none for the system tag";
}

TEST_F(RecordFacets, PinsStayDenseAndBounded) {
  for (int i = 1; i <= 4; ++i) fx.add_ocr("r" + std::to_string(i), 1000 + i);
  // Starts from positions 0, 5 and 9, so the next pin has gaps to close.
  fx.exec("INSERT INTO history_pins (record_pk, position, pinned_at_ms) SELECT record_pk, "
          "CASE id WHEN 'r1' THEN 0 WHEN 'r2' THEN 5 ELSE 9 END, 1 FROM ocr_records WHERE id IN ('r1','r2','r3')");
  ASSERT_TRUE(tx<bool>([&](Connection& conn) -> StorageResult<bool> {
                auto r = record_pin_set(conn, "ocr", "history", "r4", true);
                if (!r) return std::unexpected(r.error());
                return true;
              }).has_value());
  // Pinning r4 renumbers the existing pins in their old order to 0, 1 and 2 and puts the new one
  // at the end, at 3.
  EXPECT_EQ(fx.query_text("SELECT group_concat(o.id || ':' || p.position, ',') FROM (SELECT * FROM history_pins ORDER BY "
                          "position) p JOIN ocr_records o USING (record_pk)"),
            "r1:0,r2:1,r3:2,r4:3");
  // Each call gets its own tx, and the pin result is reduced to success or error because the
  // checks below read positions from the tables.
  auto pin = [&](const char* kind, const char* scope, const std::string& id, bool pinned) {
    return tx<bool>([&](Connection& conn) -> StorageResult<bool> {
      auto r = record_pin_set(conn, kind, scope, id, pinned);
      if (!r) return std::unexpected(r.error());
      return true;
    });
  };
  // A recognisable time makes a rewrite visible: pinning r1 again must leave the 7 in place.
  fx.exec("UPDATE history_pins SET pinned_at_ms = 7 WHERE record_pk = (SELECT record_pk FROM ocr_records WHERE id='r1')");
  ASSERT_TRUE(pin("ocr", "history", "r1", true).has_value());
  EXPECT_EQ(fx.query_int("SELECT pinned_at_ms FROM history_pins JOIN ocr_records USING (record_pk) WHERE id='r1'"), 7);
  ASSERT_TRUE(pin("ocr", "history", "r2", false).has_value());
  // Positions are closed up when a pin is added, not when one is removed, so dropping position 1
  // leaves 0, 2 and 3.
  EXPECT_EQ(fx.query_text("SELECT group_concat(position, ',') FROM (SELECT position FROM history_pins ORDER BY position)"),
            "0,2,3") << "unpinning leaves a gap";
  EXPECT_TRUE(pin("ocr", "history", "r2", false).has_value()) << "unpinning an unpinned record succeeds";

  // The favourites scope needs a positive favourite time on the record. The same call succeeds
  // once favoriteAtMs is set to 5.
  EXPECT_EQ(pin("ocr", "favorites", "r2", true).error().display(), "数据格式错误：只有收藏记录可以在收藏页置顶");
  fx.exec("UPDATE ocr_records SET unknown_json = '{\"favoriteAtMs\": 5}' WHERE id = 'r2'");
  EXPECT_TRUE(pin("ocr", "favorites", "r2", true).has_value());
  EXPECT_EQ(pin("ocr", "nope", "r2", true).error().display(), "数据格式错误：未知的置顶类型或范围");
  EXPECT_EQ(pin("note", "history", "r2", true).error().display(), "数据格式错误：未知的置顶类型或范围");
  fx.exec("UPDATE ocr_records SET deleted_at_ms = 1 WHERE id = 'r3'");
  // A soft-deleted record counts as missing even for unpinning, unlike the live unpinned record
  // above, where the call succeeds.
  EXPECT_EQ(pin("ocr", "history", "r3", false).error().display(), "未找到置顶记录：r3");

  // The limit: 9999 pins take one more; 10000 refuse.
  fx.exec("DELETE FROM paste_pins");
  fx.add_paste_text("p-new", "x", 1);
  fx.add_paste_text("p-last", "x", 1);
  // Makes p1 to p9999 in one statement, all sharing the asset file of p-new, which must therefore
  // be added first.
  fx.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 9999) "
          "INSERT INTO paste_items (id, kind, text_content, asset_file_pk, filename, modified_at_ms) "
          "SELECT 'p' || i, 'text', 't', (SELECT asset_file_pk FROM paste_items WHERE id = 'p-new'), 'f', 1 FROM n");
  // The modulo repeats positions across the 9999 pins, so the next pin must also sort out
  // duplicates. The pattern wants a digit after p, which leaves out p-new and p-last.
  fx.exec("INSERT INTO paste_pins (item_pk, position, pinned_at_ms) SELECT item_pk, item_pk % 1000, 1 FROM paste_items "
          "WHERE id GLOB 'p[0-9]*'");
  ASSERT_TRUE(pin("paste", "history", "p-new", true).has_value());
  EXPECT_EQ(fx.query_int("SELECT count(*) FROM paste_pins"), 10000);
  // With 10000 pins numbered densely from 0 the highest position is 9999, and the new pin holds
  // it.
  EXPECT_EQ(fx.query_int("SELECT max(position) FROM paste_pins"), 9999);
  EXPECT_EQ(fx.query_int("SELECT position FROM paste_pins JOIN paste_items USING (item_pk) WHERE id = 'p-new'"), 9999);
  EXPECT_EQ(pin("paste", "history", "p-last", true).error().display(), "数据格式错误：每类内容最多置顶 10000 条");
}

TEST_F(RecordFacets, RetentionCandidatesByCountAndAge) {
  const std::int64_t day = 86400000;
  // A fixed time is passed in, so the ages in this test are exact and do not depend on the clock.
  const std::int64_t now = 1000 * day;
  // The limits are read as whether the count limit applies, how many to keep, and an optional age
  // in days. A failed query is reported and then gives an empty selection.
  auto query = [&](RecordKind kind, RetentionLimits limits, std::vector<std::string> protect = {}) {
    auto r = tx<RetentionSelection>(
        [&](Connection& conn) { return retention_candidates_query(conn, kind, limits, now, protect); });
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
    return r.value_or(RetentionSelection{});
  };
  auto ids = [](const RetentionSelection& s) {
    std::vector<std::string> out;
    for (const auto& c : s.candidates) out.push_back(c.id);
    return out;
  };
  // f1 is five days old and f5 one day old, so a higher number means a newer record.
  for (int i = 1; i <= 5; ++i) fx.add_path_ref("f" + std::to_string(i), "/x", now - (6 - i) * day);
  auto by_count = query(RecordKind::kPathRef, {true, 2, std::nullopt});
  // Keeping two leaves f5 and f4; the rest are listed from newest to oldest.
  EXPECT_EQ(ids(by_count), (Tags{"f3", "f2", "f1"}));
  EXPECT_EQ(by_count.remaining, 2u);
  EXPECT_EQ(by_count.candidates[0].created_at_ms, now - 3 * day);
  // With the count limit switched off its 0 is ignored, so all five records remain.
  EXPECT_EQ(query(RecordKind::kPathRef, {false, 0, std::nullopt}).remaining, 5u);

  // Age: 0 days counts as 1; a cutoff of 2 days selects the records older than that.
  EXPECT_EQ(ids(query(RecordKind::kPathRef, {false, 0, 0u})), (Tags{"f4", "f3", "f2", "f1"}));
  // The cutoff is strict: f3 is exactly three days old and stays, while f2 at four days and f1 at
  // five go.
  EXPECT_EQ(ids(query(RecordKind::kPathRef, {false, 0, 3u})), (Tags{"f2", "f1"}));
  EXPECT_TRUE(ids(query(RecordKind::kPathRef, {false, 0, 3u}, {"f1", "f2"})).empty()) << "protected by id";

  // A pinned newest record neither counts nor goes.
  fx.exec("INSERT INTO path_reference_pins (path_ref_pk, position, pinned_at_ms) SELECT path_ref_pk, 0, 1 FROM "
          "path_references WHERE id = 'f5'");
  auto pinned = query(RecordKind::kPathRef, {true, 1, std::nullopt});
  EXPECT_EQ(ids(pinned), (Tags{"f3", "f2", "f1"}));
  // The remaining two are the pinned f5 and f4, which fills the count limit of one.
  EXPECT_EQ(pinned.remaining, 2u);

  // A group is one unit: newest group of three stays whole, every other record goes.
  for (int i = 1; i <= 5; ++i) fx.add_ocr("o" + std::to_string(i), now - (6 - i) * day);
  fx.exec("INSERT INTO content_groups (id, name) VALUES ('g', 'G')");
  fx.exec("INSERT INTO content_group_members (kind, record_id, group_id, position) VALUES "
          "('ocr', 'o5', 'g', 0), ('ocr', 'o4', 'g', 1), ('ocr', 'o1', 'g', 2)");
  auto grouped = query(RecordKind::kOcr, {true, 1, std::nullopt});
  EXPECT_EQ(ids(grouped), (Tags{"o3", "o2"}));
  // remaining counts units, so the three records of group g give 1. Old o1 survives because the
  // group's newest member, o5, puts the whole group first.
  EXPECT_EQ(grouped.remaining, 1u);
  // A protected member keeps its group's pending records, even past the count limit.
  auto protected_group = query(RecordKind::kOcr, {true, 0, std::nullopt}, {"o1"});
  // A count limit of 0 would otherwise select everything, but protecting o1 also spares o4 and o5.
  EXPECT_EQ(ids(protected_group), (Tags{"o3", "o2"}));
  // Legacy group objects in unknown_json group records the same way.
  fx.exec("UPDATE ocr_records SET unknown_json = '{\"imageGroup\":{\"id\":\"L\"}}' WHERE id IN ('o2', 'o3')");
  auto legacy = query(RecordKind::kOcr, {true, 1, std::nullopt});
  EXPECT_EQ(ids(legacy), (Tags{"o3", "o2"}));
  // o2 and o3 now form unit L, which is older than g, so a limit of one drops both together.
  EXPECT_EQ(legacy.remaining, 1u);
  EXPECT_EQ(query(RecordKind::kOcr, {true, 2, std::nullopt}).remaining, 2u);

  auto overflow = tx<RetentionSelection>([&](Connection& conn) {
    // 4000000000 days in milliseconds still fits in 64 bits, but taking them from a time this
    // close to INT64_MIN does not. The query must report that instead of wrapping round to a wrong
    // cutoff.
    return retention_candidates_query(conn, RecordKind::kOcr, {false, 0, 4000000000u}, INT64_MIN + 1000, {});
  });
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().message, "retention_time_overflow");
}

TEST_F(RecordFacets, RestoredRecordCountsFromItsRestoreTime) {
  const std::int64_t day = 86400000;
  // The real clock is needed because the updates below give no restore time, so the store has to
  // take its own.
  std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  fx.add_path_ref("old", "/x", now - 100 * day);
  // Archiving must come first, since setting archived_month back to NULL counts as a restore only
  // if it held a month.
  fx.exec("UPDATE path_references SET archived_month = '2020-01'");
  fx.exec("UPDATE path_references SET archived_month = NULL");  // restored now
  auto r = tx<RetentionSelection>([&](Connection& conn) {
    return retention_candidates_query(conn, RecordKind::kPathRef, {false, 0, 30u}, now, {});
  });
  ASSERT_TRUE(r.has_value());
  // Created 100 days ago against a limit of 30, the record would be selected by its creation time;
  // the fresh restore keeps it.
  EXPECT_TRUE(r->candidates.empty());
  EXPECT_EQ(r->remaining, 1u);
}

TEST(ArchiveMonthKey, LocalMonthWithFallback) {
  // The month is taken in local time, so the zone is fixed here, and tzset makes the C library
  // pick up the new value.
  setenv("TZ", "America/New_York", 1);
  tzset();
  // A first argument of 0 means no usable time, so the second one decides the month.
  EXPECT_EQ(archive_month_key(0, 1735732800000), "2025-01");           // fallback: 2025-01-01T12:00Z
  EXPECT_EQ(archive_month_key(1740787260000, 0), "2025-02");           // 2025-03-01T00:01Z is February in New York
  setenv("TZ", "UTC", 1);
  tzset();
  // The same instant falls in March under UTC, which shows that the zone and not the timestamp
  // made the difference.
  EXPECT_EQ(archive_month_key(1740787260000, 0), "2025-03");
  // The zone belongs to the whole process, so it is cleared for tests that run later.
  unsetenv("TZ");
  tzset();
}

TEST(ReceivedImages, PlacementByRoleAndOrigin) {
  struct Case {
    const char* sync_id;
    ReceivedImageFormat format;
    ReceivedImageRole role;
    const char* folder;
    const char* name;
    const char* media;
    const char* ext;
  };
  const Case cases[] = {
      {"dev:abc", ReceivedImageFormat::kPng, ReceivedImageRole::kRecordImage, "assets/lan-sync", "ocr_image",
       "image/png", "png"},
      {"dev:transfer-1", ReceivedImageFormat::kJpeg, ReceivedImageRole::kRecordImage, "assets/lan-transfer",
       "ocr_image", "image/jpeg", "jpg"},
      {"dev:transfer-1", ReceivedImageFormat::kPng, ReceivedImageRole::kRenderedAnnotation,
       "assets/annotations/lan-transfer", "rendered_png", "image/png", "png"},
      {"dev-transfer-1", ReceivedImageFormat::kTiff, ReceivedImageRole::kRenderedAnnotation,
       "assets/annotations/lan-sync", "rendered_png", "image/tiff", "tiff"},
      {"x", ReceivedImageFormat::kBmp, ReceivedImageRole::kRecordImage, "assets/lan-sync", "ocr_image", "image/bmp",
       "bmp"},
  };
  // The folder depends on what follows the colon in the sync id: "dev:transfer-1" counts as a
  // transfer, but "dev-transfer-1" has no colon and is treated as ordinary sync. The name follows
  // the role alone, so a TIFF annotation is still called rendered_png while its media type and
  // extension say tiff.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sync_id);
    auto p = lan_sync_image_placement(c.sync_id, c.format, c.role);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->folder, c.folder);
    EXPECT_EQ(p->name, c.name);
    EXPECT_EQ(p->media_type, c.media);
    EXPECT_EQ(p->extension, c.ext);
    EXPECT_EQ(p->kind, "image");
  }
  // GIF and WebP are refused in the same way as an unknown format, so callers get an error and no
  // placement.
  for (auto format : {ReceivedImageFormat::kGif, ReceivedImageFormat::kWebp, ReceivedImageFormat::kOther})
    EXPECT_EQ(lan_sync_image_placement("x", format, ReceivedImageRole::kRecordImage).error().display(),
              "数据格式错误：同步图片格式不受支持");
  // The path and the system's own text for the error code both go into the message, so its last
  // part depends on the platform's wording.
  EXPECT_EQ(lan_image_inspect_error("/p", std::make_error_code(std::errc::io_error)).display(),
            "检查同步图片失败（/p）：Input/output error");
  EXPECT_EQ(lan_annotation_missing_local_source_error().display(), "数据格式错误：标注缺少本地原图");
}

}  // namespace
}  // namespace tessmark::storage
