// Archiving and restoring from the content browser through tessmark-ipc, with the retention
// rules after a restore, and the undo of both through the receipt: what it puts back, and
// when the receipt refuses because a record changed, expired or is unreadable.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <thread>

#include "testing/ipc_session.h"
#include "testing/seed_store.h"
#include "support/clock.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

using testing::IpcSession;
using testing::SeedStore;
using testing::TempDir;

// The same shape serves as request argument and as expected answer, so the tests can compare
// `changed` and `autoArchived` directly with lists of these.
Json ref(const std::string& kind, const std::string& id) { return Json{{"kind", kind}, {"id", id}}; }

// Wrap a single reference in Json::array at the call site: a brace list holding one Json may be
// taken as a copy of that object instead of a list of one.
Json archive(IpcSession& ipc, const Json& refs, bool archived) {
  return ipc.call("set_content_archive", {{"references", refs}, {"archived", archived}});
}
// The token is Json rather than a string so that a test can also send a wrongly typed one, such as
// the number 5.
Json undo(IpcSession& ipc, const Json& token) { return ipc.call("undo_content_archive", {{"undoToken", token}}); }

// Milliseconds of a local calendar time.
std::int64_t local_ms(int year, int month, int day, int hour, int minute) {
  // Zeroing the struct sets the seconds to 0, which no parameter covers.
  std::tm t{};
  t.tm_year = year - 1900;
  // std::tm counts months from 0 and years from 1900, so March 2025 is stored as 2 and 125.
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  // A negative value lets mktime work out whether summer time applies. With the 0 left by the
  // initialiser, 23:30 on 31 March would be read as standard time, and in a zone already on summer
  // time that is 00:30 on 1 April, in the wrong month.
  t.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&t)) * 1000;
}

// The inverse of local_ms down to the month: local_ms(2025, 3, 31, 23, 30) gives "2025-03". It
// uses the local time zone, so expected months hold only if the program under test works in the
// same zone.
std::string local_month(std::int64_t ms) {
  std::time_t s = ms / 1000;
  std::tm t{};
  localtime_r(&s, &t);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m", &t);
  return buf;
}

// "month|sort|row_version" of an OCR record; "month" of the others.
std::string ocr_state(SeedStore& seed, const std::string& id) {
  // quote() turns a null month into the text NULL and a set one into '2025-03' with its quotes.
  // Without it a null month would make the whole || expression null and hide the sort key and the
  // version.
  return seed.value("SELECT quote(archived_month) || '|' || sort_key || '|' || row_version FROM ocr_records WHERE id='" +
                    id + "'");
}
// Expected values carry SQL quotes: "'2024-07'" for an archived record, the bare word "NULL" for
// an active one. Table and id go into the statement as they stand, so pass only plain names.
std::string month_of(SeedStore& seed, const std::string& table, const std::string& id) {
  return seed.value("SELECT quote(archived_month) FROM " + table + " WHERE id='" + id + "'");
}
// Joins creation time, restore time and restore order so that one comparison covers the row. Only
// the restore time is quoted, as it is null until a first restore. The tests expect "no row" where
// the record has no activity row.
std::string activity(SeedStore& seed, const std::string& kind, const std::string& id) {
  return seed.value("SELECT created_at_ms || ',' || quote(restored_at_ms) || ',' || restore_order FROM record_activity "
                    "WHERE kind='" + kind + "' AND record_id='" + id + "'");
}

TEST(ContentArchive, ArchivesUnderTheEntryMonthAndUndoPutsItBack) {
  TempDir home;
  SeedStore seed(home.path());
  // Half an hour before the month ends, so a month worked out in UTC would be April in any zone
  // west of it. The record itself is dated 2 April, so '2025-03' can come only from the activity
  // row's creation time read as local time.
  const std::int64_t late_march = local_ms(2025, 3, 31, 23, 30);
  seed.ocr("o1", local_ms(2025, 4, 2, 10, 0), "image");
  seed.exec("UPDATE record_activity SET created_at_ms=" + std::to_string(late_march) + " WHERE record_id='o1'");
  // With neither a time of its own nor an activity row, p1 has no entry month to use and must fall
  // back to the current one.
  seed.paste("p1", 0, "no time, no activity row");
  seed.exec("DELETE FROM record_activity WHERE record_id='p1'");
  seed.path("f1", local_ms(2024, 7, 1, 12, 0), "/tmp/f1");
  seed.path("f0", 1000, "/tmp/f0", "2020-01");  // archived already
  // Distinctive start values: a rewritten sort key would no longer be 42, and the version shows
  // each write by counting on from 3.
  seed.exec("UPDATE ocr_records SET sort_key=42, row_version=3 WHERE id='o1'");
  // Taken before the archive call, to show later that archiving leaves the modification time and
  // the extra JSON untouched.
  const std::string p1_row = seed.value("SELECT modified_at_ms || unknown_json FROM paste_items WHERE id='p1'");
  const std::string o1_activity = activity(seed, "ocr", "o1");
  IpcSession ipc(home.path());

  // Read ahead of the call as the lower bound for the receipt's expiry, and used as the current
  // month expected for p1.
  const std::int64_t before = unix_now_ms();
  Json answer = archive(ipc, {ref("path_ref", "f0"), ref("ocr", "o1"), ref("paste", "p1"), ref("path_ref", "f1")}, true);
  ASSERT_TRUE(answer.contains("ok")) << answer;
  const Json& out = answer["ok"];
  // f0 is left out because it already had a month. A record already in the requested state is
  // skipped without failing the request.
  EXPECT_EQ(out["changed"], Json({ref("ocr", "o1"), ref("paste", "p1"), ref("path_ref", "f1")}));
  EXPECT_EQ(out["autoArchived"], Json::array());
  EXPECT_EQ(out["deferred"], Json::array());
  const std::string token = out["undoToken"];
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}")));
  const std::int64_t expires = std::stoll(seed.value("SELECT expires_at_ms FROM content_archive_undo"));
  // A receipt lives 120000 ms, two minutes. The program reads its own clock somewhere between the
  // two readings here, so the expiry is checked as a range.
  EXPECT_GE(expires, before + 120000);
  EXPECT_LE(expires, unix_now_ms() + 120000);

  EXPECT_EQ(ocr_state(seed, "o1"), "'2025-03'|42|4");  // entry month, sort key kept
  EXPECT_EQ(month_of(seed, "paste_items", "p1"), "'" + local_month(before) + "'");
  EXPECT_EQ(month_of(seed, "path_references", "f1"), "'2024-07'");
  EXPECT_EQ(seed.value("SELECT modified_at_ms || unknown_json FROM paste_items WHERE id='p1'"), p1_row);

  // Archiving again changes nothing and writes no receipt.
  Json again = archive(ipc, {ref("ocr", "o1"), ref("path_ref", "f0")}, true)["ok"];
  EXPECT_EQ(again, (Json{{"changed", Json::array()}, {"autoArchived", Json::array()}, {"deferred", Json::array()},
                         {"undoToken", nullptr}}));
  EXPECT_EQ(seed.value("SELECT count(*) FROM content_archive_undo"), "1");

  EXPECT_EQ(undo(ipc, token)["ok"], nullptr);
  // The undo is a write of its own: the version goes on from 4 to 5 instead of back to 3, while
  // the month returns to null.
  EXPECT_EQ(ocr_state(seed, "o1"), "NULL|42|5");
  EXPECT_EQ(month_of(seed, "paste_items", "p1"), "NULL");
  EXPECT_EQ(month_of(seed, "path_references", "f1"), "NULL");
  EXPECT_EQ(activity(seed, "ocr", "o1"), o1_activity);
  EXPECT_EQ(activity(seed, "paste", "p1"), "no row");  // the row the archive step made is gone again
  // A successful undo deletes its receipt, so a token works once and a second use gets the same
  // error as an expired one.
  EXPECT_EQ(seed.value("SELECT count(*) FROM content_archive_undo"), "0");
  EXPECT_EQ(undo(ipc, token)["err"], "数据格式错误：content_archive_undo_expired");

  // Archived, restored and archived once more: still the entry month.
  ASSERT_TRUE(archive(ipc, Json::array({ref("ocr", "o1")}), true).contains("ok"));
  // The restore writes a new restore time to the activity row. The archive after it must still
  // read the creation time, or o1 would land in the current month.
  ASSERT_TRUE(archive(ipc, Json::array({ref("ocr", "o1")}), false).contains("ok"));
  ASSERT_TRUE(archive(ipc, Json::array({ref("ocr", "o1")}), true).contains("ok"));
  EXPECT_EQ(month_of(seed, "ocr_records", "o1"), "'2025-03'");
}

TEST(ContentArchive, RestoreOrdersTheNewestFirstAndUndoRewindsIt) {
  TempDir home;
  SeedStore seed(home.path());
  // All three share one time and one month, so their order after the restore can come only from
  // their order in the request.
  for (const char* id : {"A", "B", "C"}) seed.ocr(id, 1000, id, "2023-05");
  seed.ocr("top", 2000, "active, highest sort key");
  seed.exec("UPDATE ocr_records SET sort_key=5000 WHERE id='top'");
  // B was restored once before. The undo has to bring back these values, 7 and 3, and not simply
  // clear the columns.
  seed.exec("UPDATE record_activity SET restored_at_ms=7, restore_order=3 WHERE record_id='B'");
  seed.paste("p", 5000, "archived paste", "2023-06");
  // Without an activity row for p the restore has to create one, and the undo has to remove it
  // again.
  seed.exec("DELETE FROM record_activity WHERE record_id='p'");
  const std::string b_activity = activity(seed, "ocr", "B");
  // group_concat follows the order in which rows reach it, hence the sorted subquery. The result
  // is the keys in id order: A, B, C, top.
  const std::string sorts_before = seed.value("SELECT group_concat(sort_key) FROM (SELECT sort_key FROM ocr_records ORDER BY id)");
  IpcSession ipc(home.path());

  const std::int64_t before = unix_now_ms();
  // The paste sits between OCR records on purpose: restore_order has to follow the request across
  // kinds, while sort_key is checked among the OCR records alone.
  Json out = archive(ipc, {ref("ocr", "A"), ref("ocr", "B"), ref("paste", "p"), ref("ocr", "C")}, false)["ok"];
  ASSERT_EQ(out["changed"].size(), 4u) << out;
  // A above B above C above every other record; one restore time for all.
  EXPECT_EQ(seed.value("SELECT group_concat(id) FROM (SELECT id FROM ocr_records ORDER BY sort_key DESC)"), "A,B,C,top");
  // The first reference in the request gets the highest restore_order. As the restore time is the
  // same for the four, this column alone tells them apart.
  EXPECT_EQ(seed.value("SELECT group_concat(record_id) FROM (SELECT record_id FROM record_activity WHERE "
                       "restored_at_ms IS NOT NULL AND record_id IN ('A','B','C','p') ORDER BY restore_order DESC)"),
            "A,B,p,C");
  EXPECT_EQ(seed.value("SELECT count(DISTINCT restored_at_ms) FROM record_activity WHERE record_id IN ('A','B','C','p')"),
            "1");
  // Checking A is enough, since the query above found a single time for all four. It also means
  // B's old value of 7 was replaced.
  EXPECT_GE(std::stoll(seed.value("SELECT restored_at_ms FROM record_activity WHERE record_id='A'")), before);
  EXPECT_EQ(seed.value("SELECT group_concat(row_version) FROM ocr_records WHERE id IN ('A','B','C')"), "2,2,2");
  // The new activity row takes p's own time of 5000 as its creation time, not the moment of the
  // restore.
  EXPECT_EQ(seed.value("SELECT created_at_ms FROM record_activity WHERE record_id='p'"), "5000");

  ASSERT_EQ(undo(ipc, out["undoToken"])["ok"], nullptr);
  EXPECT_EQ(seed.value("SELECT group_concat(sort_key) FROM (SELECT sort_key FROM ocr_records ORDER BY id)"), sorts_before);
  EXPECT_EQ(seed.value("SELECT group_concat(archived_month) FROM (SELECT archived_month FROM ocr_records WHERE id IN "
                       "('A','B','C') ORDER BY id)"),
            "2023-05,2023-05,2023-05");
  EXPECT_EQ(month_of(seed, "paste_items", "p"), "'2023-06'");
  EXPECT_EQ(activity(seed, "ocr", "B"), b_activity);
  EXPECT_EQ(activity(seed, "paste", "p"), "no row");
}

TEST(ContentArchive, RestoreLetsRetentionArchiveOlderRecordsOfTheRestoredKinds) {
  TempDir home;
  SeedStore seed(home.path());
  const std::int64_t now = unix_now_ms();
  // old3 is the newest of the three, at now - 99997, and old1 the oldest, at now - 99999. The
  // order expected in `autoArchived` rests on this.
  for (int i = 1; i <= 3; ++i) seed.ocr("old" + std::to_string(i), now - 100000 + i, "active");
  // The archived two are older than the active ones. Ranked by entry time they would be the first
  // to go again, so they stay only because they were just restored.
  seed.ocr("back1", now - 500000, "archived", "2020-01");
  seed.ocr("back2", now - 400000, "archived", "2020-01");
  for (int i = 1; i <= 3; ++i) seed.paste("paste" + std::to_string(i), now - 1000 + i, "over its limit too");
  IpcSession ipc(home.path());
  // The settings are loaded, edited and sent back whole, so the fields not named here keep their
  // values.
  Json settings = ipc.call("load_settings")["ok"];
  settings["history_retention_mode"] = "archive";
  settings["enable_max_history_count"] = true;
  settings["max_history_count"] = 2;
  settings["enable_text_paste_history_limit"] = true;
  settings["text_paste_history_limit"] = 1;
  ASSERT_TRUE(ipc.call("save_settings", {{"settingsData", settings}}).contains("ok"));

  const std::string old3_activity = activity(seed, "ocr", "old3");
  // old1 is named although it is already active, to show that being in the request is not what
  // protects a record from the rules; being restored by it is.
  Json out = archive(ipc, {ref("ocr", "back1"), ref("ocr", "back2"), ref("ocr", "old1")}, false)["ok"];
  ASSERT_TRUE(out.is_object()) << out;
  EXPECT_EQ(out["changed"], Json({ref("ocr", "back1"), ref("ocr", "back2")}));
  // The restored two fill the limit: every other OCR record goes, old1 too (already active,
  // so not protected); the paste kind was not restored and stays over its limit.
  EXPECT_EQ(out["autoArchived"], Json({ref("ocr", "old3"), ref("ocr", "old2"), ref("ocr", "old1")}));
  // Three active and two restored make five; archiving three leaves two, exactly the limit, so
  // there is no surplus to report.
  EXPECT_EQ(out["deferred"], Json::array());
  EXPECT_EQ(seed.value("SELECT count(*) FROM paste_items WHERE archived_month IS NULL"), "3");
  const std::string receipt = seed.value("SELECT receipt FROM content_archive_undo");
  Json parsed = Json::parse(receipt);
  // Two restored plus three archived by the rules make five. The restored ones come first, so
  // index 2 is old3, the first entry of `autoArchived`.
  ASSERT_EQ(parsed["before"].size(), 5u);
  ASSERT_EQ(parsed["after"].size(), 5u);
  EXPECT_EQ(parsed["before"][2]["month"], nullptr);
  EXPECT_EQ(parsed["before"][2]["reference"], ref("ocr", "old3"));
  // Records archived by the rules also go under their entry month, here that of now - 99997, the
  // time old3 was seeded with.
  EXPECT_EQ(parsed["after"][2]["month"], local_month(now - 100000 + 3));

  // The undo brings all five back to where they were, activity rows included.
  ASSERT_EQ(undo(ipc, out["undoToken"])["ok"], nullptr);
  EXPECT_EQ(seed.value("SELECT group_concat(id) FROM (SELECT id FROM ocr_records WHERE archived_month IS NULL ORDER BY id)"),
            "old1,old2,old3");
  EXPECT_EQ(activity(seed, "ocr", "old3"), old3_activity);

  // More restored than the limit allows: the surplus stays active and is reported.
  seed.exec("UPDATE ocr_records SET archived_month='2020-01'");
  // back1 and back2 are archived at this point, so the rules find nothing to archive beside the
  // three records just restored.
  Json over = archive(ipc, {ref("ocr", "old1"), ref("ocr", "old2"), ref("ocr", "old3")}, false)["ok"];
  EXPECT_EQ(over["autoArchived"].size(), 0u);
  // `count` is the three records left active, not the one above the limit.
  EXPECT_EQ(over["deferred"], Json({{{"kind", "ocr"}, {"count", 3}, {"limit", 2}}}));

  // Archiving never runs the rules; with "keep" neither does a restore.
  EXPECT_EQ(archive(ipc, Json::array({ref("ocr", "old1")}), true)["ok"]["deferred"], Json::array());
  settings["history_retention_mode"] = "keep";
  ASSERT_TRUE(ipc.call("save_settings", {{"settingsData", settings}}).contains("ok"));
  // old2 and old3 are still active, so this brings the count to five against a limit of two that
  // is still switched on. Only the mode keeps both lists empty.
  Json kept = archive(ipc, {ref("ocr", "back1"), ref("ocr", "back2"), ref("ocr", "old1")}, false)["ok"];
  EXPECT_EQ(kept["changed"].size(), 3u);
  EXPECT_EQ(kept["autoArchived"], Json::array());
  EXPECT_EQ(kept["deferred"], Json::array());
}

TEST(ContentArchive, BadSelectionsAndMissingRecordsChangeNothing) {
  TempDir home;
  SeedStore seed(home.path());
  seed.ocr("x", 1000, "ocr x");
  seed.paste("x", 1000, "paste x");
  seed.ocr("gone", 1000, "deleted");
  // The row stays in the table with a deletion time, so a lookup by id alone would still find it.
  seed.exec("UPDATE ocr_records SET deleted_at_ms=1 WHERE id='gone'");
  // One receipt long expired and one valid for another hour, to see which of them a later request
  // removes.
  seed.exec("INSERT INTO content_archive_undo(id, receipt, expires_at_ms) VALUES ('stale', '{}', 1), ('fresh', '{}', " +
            std::to_string(unix_now_ms() + 3600000) + ")");
  IpcSession ipc(home.path());
  Json many = Json::array();
  for (int i = 0; i < 1001; ++i) many.push_back(ref("paste", "n" + std::to_string(i)));
  Json thousand = many;
  // Dropping the last entry leaves exactly 1000. None of these ids exists, so the error changes
  // from an invalid selection to an unavailable record, which shows that 1000 is still allowed and
  // the lookup comes after the size check.
  thousand.erase(thousand.size() - 1);
  struct Case {
    const char* what;
    Json refs;
    std::string err;
  };
  const Case cases[] = {
      {"none", Json::array(), "数据格式错误：content_selection_invalid"},
      {"1001", many, "数据格式错误：content_selection_invalid"},
      {"1000 pass the check", thousand, "数据格式错误：content_record_unavailable"},
      {"a pair twice", {ref("ocr", "x"), ref("ocr", "x")}, "数据格式错误：content_selection_invalid"},
      {"a missing record after a good one", {ref("ocr", "x"), ref("paste", "nope")},
       "数据格式错误：content_record_unavailable"},
      {"a deleted OCR record", {ref("paste", "x"), ref("ocr", "gone")}, "数据格式错误：content_record_unavailable"},
  };
  // The cases share one store, and several name a good record before the bad one. A partial write
  // in any of them would show in the two counts after the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(archive(ipc, c.refs, true)["err"], c.err);
  }
  EXPECT_EQ(seed.value("SELECT count(*) FROM ocr_records WHERE archived_month IS NOT NULL"), "0");
  EXPECT_EQ(seed.value("SELECT count(*) FROM paste_items WHERE archived_month IS NOT NULL"), "0");
  // x was never archived, so restoring it changes nothing and the answer has no token.
  EXPECT_EQ(archive(ipc, Json::array({ref("ocr", "x")}), false)["ok"]["undoToken"], nullptr);
  EXPECT_EQ(seed.value("SELECT count(*) FROM content_archive_undo"), "2");  // nothing changed, nothing purged
  EXPECT_TRUE(ipc.call("set_content_archive", {{"references", Json::array({ref("ocr", "x")})}, {"archived", "yes"}})["err"].get<std::string>().starts_with(
      "invalid args `archived` for command `set_content_archive`"));

  // The same id under two kinds is two records; a receipt purges only expired ones.
  Json both = archive(ipc, {ref("ocr", "x"), ref("paste", "x")}, true)["ok"];
  EXPECT_EQ(both["changed"].size(), 2u);
  // Writing the new receipt is what removes the stale one. The filter on the two ids keeps that
  // new receipt out of the result.
  EXPECT_EQ(seed.value("SELECT group_concat(id) FROM (SELECT id FROM content_archive_undo WHERE id IN ('stale','fresh'))"),
            "fresh");
}

TEST(ContentArchive, UndoRefusesWhenARecordChangedAndKeepsTheReceipt) {
  TempDir home;
  SeedStore seed(home.path());
  for (const char* id : {"tag", "pin", "group", "grow", "row", "del", "other"}) seed.paste(id, 1000, id);
  seed.paste("extra", 1000, "joins the group later");
  // Two cases share this group. The rename made for the first does not disturb the second, whose
  // receipt is written afterwards and records the group under its new name.
  seed.group("g", "Group", 1, {{"paste", "group"}, {"paste", "grow"}});
  IpcSession ipc(home.path());

  struct Case {
    const char* record;
    std::string change;
    std::string err;
  };
  // The first four changes leave the paste's own row alone and touch only its tags, its pin or its
  // group, yet must block the undo too. A deleted record gives a different error from a changed
  // one.
  const Case cases[] = {
      {"tag", "INSERT INTO tags(id, name, name_key) VALUES ('t1','t1','t1'); INSERT INTO paste_item_tags(item_pk, "
              "tag_pk) SELECT p.item_pk, t.tag_pk FROM paste_items p, tags t WHERE p.id='tag' AND t.id='t1'",
       "content_archive_changed"},
      {"pin", "INSERT INTO paste_archive_pins(item_pk, position, pinned_at_ms) SELECT item_pk, 1, 1 FROM paste_items "
              "WHERE id='pin'",
       "content_archive_changed"},
      {"group", "UPDATE content_groups SET name='Renamed' WHERE id='g'", "content_archive_changed"},
      {"grow", "INSERT INTO content_group_members(kind, record_id, group_id, position) VALUES ('paste','extra','g',5)",
       "content_archive_changed"},
      {"row", "UPDATE paste_items SET filename='renamed.txt' WHERE id='row'", "content_archive_changed"},
      {"del", "DELETE FROM paste_items WHERE id='del'", "content_record_unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    // Each archive call holds its record and the untouched one.
    seed.exec("UPDATE paste_items SET archived_month=NULL WHERE id='other'");
    // "other" comes first, so an undo working record by record would have brought it back before
    // reaching the one that is refused.
    Json out = archive(ipc, {ref("paste", "other"), ref("paste", c.record)}, true)["ok"];
    ASSERT_EQ(out["changed"].size(), 2u) << out;
    // The change has to fall between the archive and its undo; made earlier, it would be part of
    // the state the receipt records.
    seed.exec(c.change);
    EXPECT_EQ(undo(ipc, out["undoToken"])["err"], "数据格式错误：" + c.err);
    EXPECT_NE(month_of(seed, "paste_items", "other"), "NULL");  // nothing was undone
    // Looked up by token because the receipts of the earlier cases are still in the table as well.
    EXPECT_EQ(seed.value("SELECT count(*) FROM content_archive_undo WHERE id='" + out["undoToken"].get<std::string>() + "'"),
              "1");
  }

  // Expiry is decided by the stored time; unknown and empty tokens read as expired.
  seed.exec("UPDATE paste_items SET archived_month=NULL WHERE id='other'");
  Json out = archive(ipc, Json::array({ref("paste", "other")}), true)["ok"];
  const std::string token = out["undoToken"];
  // Moving the stored time one millisecond into the past saves waiting out the two minutes. The
  // refusal leaves the row in place, and the steps below use it again.
  seed.exec("UPDATE content_archive_undo SET expires_at_ms=" + std::to_string(unix_now_ms() - 1) + " WHERE id='" + token +
            "'");
  for (const std::string& t : {token, std::string("unknown"), std::string("")}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(undo(ipc, t)["err"], "数据格式错误：content_archive_undo_expired");
  }
  EXPECT_TRUE(undo(ipc, 5)["err"].get<std::string>().starts_with("invalid args `undoToken`"));

  // A receipt without `after` is unreadable, and stays; snapshots without month or activity
  // read them as null (the record returns to the history without an activity row).
  seed.exec("UPDATE content_archive_undo SET expires_at_ms=" + std::to_string(unix_now_ms() + 60000) + " WHERE id='" +
            token + "'");
  // Keep the full text: the next statement cuts `after` out of the stored copy, and the last step
  // builds its variant from this one.
  const std::string receipt = seed.value("SELECT receipt FROM content_archive_undo WHERE id='" + token + "'");
  seed.exec("UPDATE content_archive_undo SET receipt=json_remove(receipt, '$.after') WHERE id='" + token + "'");
  EXPECT_EQ(undo(ipc, token)["err"], "JSON 解析失败：missing field `after`");
  seed.exec("UPDATE content_archive_undo SET receipt=json_remove(" + SeedStore::q(receipt) +
            ", '$.before[0].month', '$.before[0].activity', '$.after[0].month', '$.after[0].activity') WHERE id='" + token +
            "'");
  EXPECT_EQ(undo(ipc, token)["ok"], nullptr);
  EXPECT_EQ(month_of(seed, "paste_items", "other"), "NULL");
  // A snapshot without activity means that the record had no activity row, so the undo leaves none
  // behind.
  EXPECT_EQ(activity(seed, "paste", "other"), "no row");
}

// Failed moves are journalled as history writes; argument errors are not.
TEST(ContentArchive, FailuresReachTheErrorJournal) {
  TempDir home;
  SeedStore seed(home.path());
  IpcSession ipc(home.path());
  EXPECT_TRUE(archive(ipc, Json::array({ref("ocr", "nope")}), true).contains("err"));
  EXPECT_TRUE(undo(ipc, "unknown").contains("err"));
  // An empty selection is a well-formed argument that is refused later, so it counts as a failed
  // write, unlike the call below.
  EXPECT_TRUE(ipc.call("set_content_favorite", {{"references", Json::array()}, {"favorite", true}}).contains("err"));
  EXPECT_TRUE(ipc.call("set_content_archive", {{"references", Json::array()}}).contains("err"));  // no `archived`
  Json events;
  // The events may not be there at once, so this polls up to 50 times, 100 ms apart, for about
  // five seconds in all. Four calls failed, but three events are expected, as the last one failed
  // on its arguments.
  for (int attempt = 0; attempt < 50; ++attempt) {
    events = ipc.call("get_app_diagnostics_events")["ok"];
    if (events["totalEvents"] == 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(events["totalEvents"], 3) << events;
  // The failed favorite request is filed under the same operation as the archive and the undo.
  for (const auto& e : events["events"]) EXPECT_EQ(e["operation"], "history_write") << e;
}

}  // namespace
}  // namespace tessmark
