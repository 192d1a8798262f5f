// The session's temporary tables and triggers on a real store: which writes mark which
// record and how, the device id rule, and a teardown and resume that keep the group keys.
// Writes are seeded as plain SQL on the write connection, where every writer goes.
#include <gtest/gtest.h>

#include "lan_sync/session/session.h"
#include "memory_session_store.h"
#include "records/record_sync.h"
#include "storage/local_edits.h"
#include "storage/storage_sql.h"
#include "testing/temp_dir.h"

namespace tessmark::lan_sync {
namespace {

using storage::Connection;
using storage::StorageResult;

class SessionTables : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = storage::open_record_store(tmp_ / "data");
    ASSERT_TRUE(store.has_value()) << store.error().display();
    store_ = *store;
  }
  void exec(const std::string& sql) {
    auto r = storage::storage_write_transaction(*store_, [&](Connection& c) { return c.execute_batch(sql); });
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().display();
  }
  // Rows of a query as "a|b" texts.
  std::vector<std::string> rows(const std::string& sql) {
    auto out = storage::storage_write_transaction(*store_, [&](Connection& c) -> StorageResult<std::vector<std::string>> {
      std::vector<std::string> found;
      auto s = c.prepare(sql);
      if (!s) return std::unexpected(s.error());
      for (;;) {
        auto more = s->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) return found;
        std::string line;
        for (int i = 0; i < s->row().column_count(); ++i) {
          if (i) line += "|";
          auto text = s->row().get_text(i);
          line += text ? *text : std::to_string(*s->row().get_i64(i));
        }
        found.push_back(line);
      }
    });
    EXPECT_TRUE(out.has_value());
    return out.value_or(std::vector<std::string>{});
  }
  std::vector<std::string> changed() {
    auto r = rows("SELECT 'ocr', id, created FROM temp.tessmark_lan_records UNION ALL SELECT 'path', id, created FROM "
                  "temp.tessmark_lan_paths ORDER BY 1, 2");
    exec("DELETE FROM temp.tessmark_lan_records; DELETE FROM temp.tessmark_lan_paths;");
    return r;
  }
  testing::TempDir tmp_;
  std::shared_ptr<storage::StorageState> store_;
};

TEST_F(SessionTables, WritesMarkTheirRecords) {
  auto data = create_lan_session_tables(*store_, std::string(32, 'a'));
  ASSERT_TRUE(data.has_value()) << data.error().text();
  EXPECT_EQ(data->second, store_->database_file());
  struct Step {
    std::string what, sql;
    std::vector<std::string> marked;
  };
  const std::string ocr = "INSERT INTO ocr_records(record_pk, id, timestamp_ms, sort_key, unknown_json, created_at_ms, "
                          "updated_at_ms) VALUES (7, 'o1', 1, 1, '{}', 1, 1);";
  const Step steps[] = {
      {"a new record stays new through an update and its delete",
       ocr + "UPDATE ocr_records SET timestamp_ms = 2 WHERE id = 'o1'; DELETE FROM ocr_records WHERE id = 'o1';",
       {"ocr|o1|1"}},
      {"a new path reference",
       "INSERT INTO path_references(path_ref_pk, id, original_path, filename, byte_size, created_at_ms) "
       "VALUES (9, 'f1', '/tmp/a', 'a', 1, 2); " + ocr,
       {"ocr|o1|1", "path|f1|1"}},
      {"an ordinary update is a change", "UPDATE path_references SET filename = 'b' WHERE id = 'f1';", {"path|f1|0"}},
      {"turning manual collection on counts as new",
       "UPDATE path_references SET unknown_json = json_set(unknown_json, '$.clipboard_collection_manual', json('true')) "
       "WHERE id = 'f1';",
       {"path|f1|1"}},
      {"a favourites pin", "INSERT INTO path_reference_favorite_pins VALUES (9, 0, 5);", {"path|f1|0"}},
      {"an unpin", "DELETE FROM path_reference_favorite_pins WHERE path_ref_pk = 9;", {"path|f1|0"}},
      {"a note marks only its own kind",
       "INSERT INTO record_notes(kind, record_id, content, row_version, updated_at_ms) VALUES ('path_ref','f1','n',1,1);",
       {"path|f1|0"}},
      {"a history pin of an OCR record", "INSERT INTO history_pins VALUES (7, 0, 5);", {"ocr|o1|0"}},
      {"a tag renamed marks every record carrying it",
       "INSERT INTO tags(tag_pk, id, name, name_key) VALUES (3, 't', 'T', 't'); INSERT INTO ocr_record_tags VALUES (7, 3);"
       "INSERT INTO path_reference_tags VALUES (9, 3);",
       {"ocr|o1|0", "path|f1|0"}},
      {"(rename)", "UPDATE tags SET name = 'U' WHERE tag_pk = 3;", {"ocr|o1|0", "path|f1|0"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    exec(s.sql);
    EXPECT_EQ(changed(), s.marked);
  }
  EXPECT_EQ(rows("SELECT kind, id FROM temp.tessmark_lan_session_records ORDER BY 1, 2"),
            (std::vector<std::string>{"ocr|o1", "path_ref|f1"}));
}

// A rule that includes existing records sends the device's own records as its history when
// it is new to the group; received copies are not its own, and a device the group already
// knows (its resend mark) only sends what it made since.
TEST_F(SessionTables, ExistingOwnRecordsAreMarkedOnlyForADeviceNewToTheGroup) {
  exec("INSERT INTO ocr_records(record_pk, id, timestamp_ms, sort_key, unknown_json, created_at_ms, updated_at_ms) "
       "VALUES (7, 'o1', 1, 1, '{}', 1, 1), (8, 'lan-r1', 1, 1, '{}', 1, 1);"
       "INSERT INTO path_references(path_ref_pk, id, original_path, filename, byte_size, created_at_ms) "
       "VALUES (9, 'f1', '/tmp/a', 'a', 1, 2);");
  const std::string peer(32, 'b');
  struct Case {
    std::string what;
    bool include_existing, known_to_group;
    std::vector<std::string> marked;
  };
  const Case cases[] = {
      {"the rule leaves them out", false, false, {}},
      {"new to the group", true, false, {"ocr|o1|1", "path|f1|1"}},
      {"the group had them already", true, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.known_to_group) {
      LanSessionData seen;
      seen.device_id = peer;
      lan_resend_note_delivered(*store_, seen, now_unix_ms());
    }
    auto data = create_lan_session_tables(*store_, peer, std::nullopt, c.include_existing);
    ASSERT_TRUE(data.has_value()) << data.error().text();
    EXPECT_EQ(changed(), std::vector<std::string>{}) << "the history goes a slice a round";
    EXPECT_EQ(data->first.history_before_ms != 0, !c.marked.empty());
    auto marked = lan_history_mark_next(*store_, data->first);
    ASSERT_TRUE(marked.has_value()) << marked.error().text();
    EXPECT_EQ(*marked, c.marked.size());
    EXPECT_EQ(changed(), c.marked);
    EXPECT_FALSE(lan_history_more(data->first));
    ASSERT_TRUE(drop_lan_session_tables(data->first, *store_).has_value());
  }
}

// What a failover sends again starts where the launch's first session in the room began
// sending: its resend mark, else its join; a next session at the key limit keeps that start.
TEST_F(SessionTables, AFailoverSendsAgainFromTheLaunchsFirstSessionInTheRoom) {
  const std::string fresh(32, 'i'), known(32, 'j');
  const std::int64_t before = now_unix_ms();
  auto joined = create_lan_session_tables(*store_, fresh);
  ASSERT_TRUE(joined.has_value()) << joined.error().text();
  EXPECT_GE(joined->first.own_sent_since_ms, before - 2'000);
  EXPECT_LE(joined->first.own_sent_since_ms, now_unix_ms());
  ASSERT_TRUE(drop_lan_session_tables(joined->first, *store_).has_value());

  LanSessionData seen;
  seen.device_id = known;
  lan_resend_note_delivered(*store_, seen, before - 100'000);
  auto resumed = create_lan_session_tables(*store_, known);
  ASSERT_TRUE(resumed.has_value()) << resumed.error().text();
  EXPECT_EQ(resumed->first.own_sent_since_ms, before - 160'000) << "the mark less its minute of slack";
  ASSERT_TRUE(drop_lan_session_tables(resumed->first, *store_).has_value());
  auto next = lan_next_session_tables(*store_, resumed->first, before);
  ASSERT_TRUE(next.has_value()) << next.error().text();
  EXPECT_EQ(next->first.own_sent_since_ms, before - 160'000);
  ASSERT_TRUE(drop_lan_session_tables(next->first, *store_).has_value());

  // A history the failover was to send again, or was sending, goes from its oldest record in
  // the next session; one it was not sending goes on where it was.
  for (int road = 0; road < 3; ++road) {
    SCOPED_TRACE(road);
    LanSessionData ended = resumed->first;
    ended.history_before_ms = before;
    ended.history_next = records::LanOwnRecordMark{before - 50'000, "paste", "p9"};
    ended.history_again = road == 1;
    ended.history_again_whole = road == 2;
    auto carried = lan_next_session_tables(*store_, ended, before - 10'000);
    ASSERT_TRUE(carried.has_value()) << carried.error().text();
    EXPECT_EQ(carried->first.history_next.time, road == 0 ? before - 50'000 : 0);
    EXPECT_TRUE(lan_history_more(carried->first));
    ASSERT_TRUE(drop_lan_session_tables(carried->first, *store_).has_value());
  }
}

// An edit made here before a restart waits for the group's state of its record however many
// rounds go by first (a long catch-up): it stays newer than the launch's mark, so the applier
// still tells it from the group's older value.
TEST_F(SessionTables, AnEditMadeHereStillMeetsAGroupStateThatArrivesRoundsLater) {
  const std::string peer(32, 'd');
  LanSessionData before;
  before.device_id = peer;
  const std::int64_t start = now_unix_ms();
  lan_resend_note_delivered(*store_, before, start - 5'000);  // the last launch's delivered round
  exec("INSERT INTO record_local_edits(kind, record_id, part, edited_at_ms) VALUES ('paste', 'p1', 'tags', " +
       std::to_string(start - 1'000) + ")");
  const auto mark = lan_resend_mark_for_edits(*store_, peer);
  ASSERT_EQ(mark, start - 5'000);
  LanSessionData data;
  data.device_id = peer;
  for (const std::int64_t after : {1'000, 61'000, 130'000, 600'000}) lan_resend_note_delivered(*store_, data, start + after);
  auto edits = storage::storage_write_transaction(
      *store_, [&](Connection& c) { return storage::local_edits_read(c, storage::RecordKind::kPaste, "p1"); });
  ASSERT_TRUE(edits.has_value());
  ASSERT_TRUE(edits->contains(storage::EditedPart::kTags));
  EXPECT_GT(edits->at(storage::EditedPart::kTags), *mark);
}

// A launch forgets the edits at or before its mark (they are never read again: later marks
// are later still); another peer id's mark forgets nothing, and leaving the group forgets
// every edit. The row saying since when edits are kept stays.
TEST_F(SessionTables, EditsAreForgottenAtTheLaunchsMarkAndAllOfThemOnLeaving) {
  const std::string peer(32, 'e');
  LanSessionData data;
  data.device_id = peer;
  lan_resend_note_delivered(*store_, data, 50'000);
  exec("INSERT INTO record_local_edits(kind, record_id, part, edited_at_ms) VALUES "
       "('paste', 'p1', 'tags', 40000), ('ocr', 'o1', 'note', 50000), ('paste', 'p2', 'pins', 50001)");
  const auto kept = [&] { return rows("SELECT kind || ':' || record_id FROM record_local_edits ORDER BY 1"); };
  EXPECT_EQ(lan_resend_mark_for_edits(*store_, std::string(32, 'f')), std::nullopt);
  EXPECT_EQ(kept(), (std::vector<std::string>{":", "ocr:o1", "paste:p1", "paste:p2"}));
  EXPECT_EQ(lan_resend_mark_for_edits(*store_, peer), 50'000);
  EXPECT_EQ(kept(), (std::vector<std::string>{":", "paste:p2"}));
  lan_edits_forget_all(*store_);
  EXPECT_EQ(kept(), (std::vector<std::string>{":"}));
}

// The mark is written at most every 10 s, so the last rounds before a stop or a quit would
// count as undelivered; the session's end writes the last round taken whole, and an edit that
// round delivered is no edit made here at the next start. A history not sent whole keeps the
// mark where it was even then.
TEST_F(SessionTables, TheSessionsEndWritesItsLastDeliveredRoundSoItsEditsAreNotMadeHereAtTheNextStart) {
  for (const bool history_unsent : {false, true}) {
    SCOPED_TRACE(history_unsent ? "a history not sent whole" : "every round taken whole");
    const std::string peer(32, history_unsent ? 'h' : 'g');
    auto made = create_lan_session_tables(*store_, peer);
    ASSERT_TRUE(made.has_value()) << made.error().text();
    LanSessionData& data = made->first;
    const std::int64_t start = now_unix_ms();
    lan_resend_note_delivered(*store_, data, start);
    exec("INSERT OR REPLACE INTO record_local_edits(kind, record_id, part, edited_at_ms) VALUES ('paste', 'p1', "
         "'tags', " + std::to_string(start + 2'000) + ")");
    data.history_unsent = history_unsent;
    lan_resend_note_delivered(*store_, data, start + 3'000);  // within 10 s of the last write
    EXPECT_EQ(lan_resend_delivered_ms(*store_, peer), start);
    ASSERT_TRUE(drop_lan_session_tables(data, *store_).has_value());
    const std::int64_t written = history_unsent ? start : start + 3'000;
    EXPECT_EQ(lan_resend_delivered_ms(*store_, peer), written);
    // The next launch reads the mark.
    EXPECT_EQ(lan_resend_mark_for_edits(*store_, peer), written);
    auto edits = storage::storage_write_transaction(
        *store_, [&](Connection& c) { return storage::local_edits_read(c, storage::RecordKind::kPaste, "p1"); });
    ASSERT_TRUE(edits.has_value());
    EXPECT_EQ(edits->contains(storage::EditedPart::kTags), history_unsent);
  }
}

// Slices go oldest first from the record after the last one, ties by kind and id, only records
// made before the device entered the group; the count of what is left starts at a time.
TEST_F(SessionTables, HistorySlicesGoOldestFirstAndEndWhenNoneIsLeft) {
  exec("INSERT INTO ocr_records(record_pk, id, timestamp_ms, sort_key, unknown_json, created_at_ms, updated_at_ms) "
       "VALUES (7, 'o1', 1, 1, '{}', 5, 1), (8, 'o2', 1, 1, '{}', 5, 1), (6, 'o0', 1, 1, '{}', 900, 1);"
       "INSERT INTO path_references(path_ref_pk, id, original_path, filename, byte_size, created_at_ms) "
       "VALUES (9, 'f1', '/tmp/a', 'a', 1, 2);");
  auto data = create_lan_session_tables(*store_, std::string(32, 'c'));
  ASSERT_TRUE(data.has_value()) << data.error().text();
  std::vector<std::vector<std::string>> slices;
  records::LanOwnRecordMark after;
  for (int round = 0; round < 4; ++round) {
    auto slice = storage::storage_write_transaction(
        *store_, [&](Connection& c) { return records::lan_mark_own_records_after(c, after, 100, 2); });
    ASSERT_TRUE(slice.has_value());
    if (slice->last) after = *slice->last;
    slices.push_back(changed());
  }
  EXPECT_EQ(slices, (std::vector<std::vector<std::string>>{{"ocr|o1|1", "path|f1|1"}, {"ocr|o2|1"}, {}, {}}));
  // What is left after a mark: o0 is newer than the history, f1 older than the time.
  const std::pair<records::LanOwnRecordMark, std::int64_t> left_after[] = {
      {{5, "", ""}, 2}, {{5, "ocr", "o1"}, 1}, {{5, "ocr", "o2"}, 0}};
  for (const auto& [mark, want] : left_after) {
    auto left = storage::storage_write_transaction(*store_, [&](Connection& c) { return records::lan_count_own_records(c, mark, 100); });
    ASSERT_TRUE(left.has_value());
    EXPECT_EQ(*left, want) << mark.time << " " << mark.kind << " " << mark.id;
  }
  ASSERT_TRUE(drop_lan_session_tables(data->first, *store_).has_value());
}

// A session that carries on a history counts what is left after the last record taken, so a
// history sent whole stays whole across sessions (it once showed one record fewer), and what
// it sends again is not counted twice.
TEST_F(SessionTables, ACarriedOnHistoryCountsOnlyWhatIsLeftAfterItsLastRecord) {
  exec("INSERT INTO ocr_records(record_pk, id, timestamp_ms, sort_key, unknown_json, created_at_ms, updated_at_ms) "
       "VALUES (7, 'o1', 1, 1, '{}', 5, 1), (8, 'o2', 1, 1, '{}', 5, 1);"
       "INSERT INTO path_references(path_ref_pk, id, original_path, filename, byte_size, created_at_ms) "
       "VALUES (9, 'f1', '/tmp/a', 'a', 1, 2);");
  struct Case {
    std::string what;
    records::LanOwnRecordMark next;
    bool all_marked, is_new;
    LanHistoryProgress before, after;
    std::uint64_t counted_again = 0;  // of the next records taken, already counted
  };
  const Case cases[] = {
      {"sent whole", {5, "ocr", "o2"}, true, false, {3, 3}, {3, 3}},
      {"after its first record", {2, "path_ref", "f1"}, false, false, {1, 3}, {1, 3}},
      {"from a time", {5, "", ""}, false, false, {1, 3}, {1, 3}},
      {"from a time whose millisecond went in part", {5, "", ""}, false, false, {2, 3}, {2, 3}, 1},
      {"fewer left than not sent", {2, "path_ref", "f1"}, false, false, {0, 3}, {1, 3}},
      {"begun now", {}, false, true, {2, 7}, {0, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LanSessionData data;
    data.history_before_ms = 100;
    data.history_next = c.next;
    data.history_all_marked = c.all_marked;
    data.history_new = c.is_new;
    LanHistoryProgress progress = c.before;
    ASSERT_TRUE(lan_history_begin(*store_, data, progress).has_value());
    EXPECT_EQ(progress.synced, c.after.synced);
    EXPECT_EQ(progress.total, c.after.total);
    EXPECT_EQ(lan_history_fresh(data, 2), 2 - c.counted_again);
    EXPECT_EQ(lan_history_fresh(data, 2), 2u);
  }
}

// The history goes oldest first, so the session after one the key limit ended starts from the
// first record not taken; what the rule left out of a slice has nothing more to send.
TEST(SessionHistory, OldestFirstWithEachRecordsSecondPartAndWhatTheRuleLeftOutCounted) {
  const auto change = [](std::string key, bool created, std::optional<std::int64_t> at) {
    SyncChange c;
    c.key = std::move(key);
    c.created = created;
    c.timestamp = at;
    return c;
  };
  const auto keys = [](const std::vector<SyncChange>& changes) {
    std::vector<std::string> out;
    for (const auto& c : changes) out.push_back(c.key + (c.created ? "+" : ""));
    return out;
  };
  LanSessionData data;
  data.history_before_ms = 100;
  std::vector<SyncChange> collected{change("p:edit", false, std::nullopt), change("p:c", true, 30),
                                    change("p:c", false, std::nullopt),  // its annotation
                                    change("p:a", true, 10), change("p:late", true, 200), change("p:b", true, 10)};
  LanHistoryProgress progress{0, 5};
  lan_history_collected(data, collected, 4, progress);  // a slice of 4 of which the rule left one out
  EXPECT_EQ(keys(collected), (std::vector<std::string>{"p:a+", "p:b+", "p:c+", "p:c", "p:late+", "p:edit"}));
  EXPECT_EQ(progress.synced, 1u);
  EXPECT_EQ(lan_history_count(data, std::span(collected).first(2)), 2u);
  EXPECT_EQ(lan_history_count(data, collected), 3u);  // p:late was made later: no history
  lan_history_taken(progress, 7);  // never past the whole
  EXPECT_EQ(progress.synced, 5u);
}

TEST_F(SessionTables, DeviceIdRule) {
  const std::pair<std::string, bool> cases[] = {
      {"", false}, {std::string(129, 'a'), false}, {"a:b", false}, {std::string(128, 'a'), true}};
  for (const auto& [id, ok] : cases) {
    SCOPED_TRACE(id.size());
    auto data = create_lan_session_tables(*store_, id);
    EXPECT_EQ(data.has_value(), ok);
    if (!ok) {
      EXPECT_EQ(data.error().text(), "同步设备标识无效");
    }
  }
}

TEST_F(SessionTables, TeardownKeepsGroupKeysForAResume) {
  auto first = create_lan_session_tables(*store_, "dev");
  ASSERT_TRUE(first.has_value());
  exec("INSERT INTO temp.tessmark_lan_group_keys VALUES ('ocr', 'g1', 'w1');");
  // A fresh start on a connection that still holds the tables starts over, keys emptied.
  auto again = create_lan_session_tables(*store_, "dev");
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_TRUE(rows("SELECT * FROM temp.tessmark_lan_group_keys").empty());
  exec("INSERT INTO temp.tessmark_lan_group_keys VALUES ('ocr', 'g1', 'w1');");
  LanSessionData data = std::move(again->first);
  ASSERT_TRUE(drop_lan_session_tables(data, *store_).has_value());
  ASSERT_TRUE(drop_lan_session_tables(data, *store_).has_value()) << "a second teardown does nothing";
  EXPECT_TRUE(data.tables_dropped);
  EXPECT_EQ(rows("SELECT count(*) FROM sqlite_temp_master WHERE name LIKE 'tessmark_lan_%'"),
            std::vector<std::string>{"0"});
  testing::MemorySessionStore session_store;
  EXPECT_EQ(collect_local_sync_changes_tx(data, *store_, default_selection_rule(), session_store).error().text(),
            "同步会话已关闭");
  ASSERT_TRUE(resume_lan_session_tables(data, *store_).has_value());
  EXPECT_FALSE(data.tables_dropped);
  EXPECT_EQ(rows("SELECT kind, local_id, wire_key FROM temp.tessmark_lan_group_keys"),
            std::vector<std::string>{"ocr|g1|w1"});
  // The organisation triggers are back: a note marks its record again.
  exec("INSERT INTO ocr_records(record_pk, id, timestamp_ms, sort_key, unknown_json, created_at_ms, updated_at_ms) "
       "VALUES (7, 'o1', 1, 1, '{}', 1, 1); DELETE FROM temp.tessmark_lan_records;"
       "INSERT INTO record_notes(kind, record_id, content, row_version, updated_at_ms) VALUES ('ocr','o1','n',1,1);");
  EXPECT_EQ(changed(), std::vector<std::string>{"ocr|o1|0"});
}

// Notes that lost a conflict stay beside their record: newest first, an empty note or a repeat
// of the newest is not kept again, only the newest 20 stay, and they go with the record.
TEST_F(SessionTables, KeptNotesStayNewestFirstBoundedAndGoWithTheirRecord) {
  exec("INSERT INTO ocr_records(record_pk, id, timestamp_ms, sort_key, unknown_json, created_at_ms, updated_at_ms) "
       "VALUES (7, 'o1', 1, 1, '{}', 1, 1), (8, 'o2', 1, 1, '{}', 1, 1);");
  auto keep = [&](const std::string& id, const std::string& text) {
    auto r = storage::storage_write_transaction(*store_, [&](Connection& c) {
      return records::record_note_keep_version(c, storage::RecordKind::kOcr, id, text);
    });
    ASSERT_TRUE(r.has_value()) << r.error().display();
  };
  auto kept = [&](const std::string& id) {
    std::vector<std::string> out;
    auto r = storage::storage_write_transaction(*store_, [&](Connection& c) {
      return records::record_note_kept_versions(c, storage::RecordKind::kOcr, id);
    });
    EXPECT_TRUE(r.has_value());
    for (const auto& k : r.value_or(std::vector<records::KeptNote>{})) out.push_back(k.content);
    return out;
  };
  keep("o1", "first");
  keep("o1", "first");
  keep("o1", "");
  keep("o1", "second");
  keep("o2", "other record");
  EXPECT_EQ(kept("o1"), (std::vector<std::string>{"second", "first"}));
  for (int i = 0; i < 25; ++i) keep("o1", "note " + std::to_string(i));
  const auto bounded = kept("o1");
  ASSERT_EQ(bounded.size(), records::kNoteVersionsKept);
  EXPECT_EQ(bounded.front(), "note 24");
  EXPECT_EQ(bounded.back(), "note 5");
  exec("DELETE FROM ocr_records WHERE id = 'o1';");
  EXPECT_TRUE(kept("o1").empty());
  EXPECT_EQ(kept("o2"), std::vector<std::string>{"other record"});
}

}  // namespace
}  // namespace tessmark::lan_sync
