// Changing a month of the OCR and path-reference archive through tessmark-ipc.
#include <gtest/gtest.h>

#include <fstream>

#include "testing/ipc_session.h"
#include "testing/seed_store.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

using testing::IpcSession;
using testing::SeedStore;
using testing::TempDir;

// Builds the arguments for both archive commands; the path-reference tests use it too. All three
// lists are sent even when empty, because a call that leaves one out is refused. The defaults are
// spelled Json::array() since empty braces would make a null.
Json ocr_batch(const std::string& month, const Json& remove, const Json& restore = Json::array(),
               const Json& upsert = Json::array()) {
  return {{"month", month}, {"removeIds", remove}, {"restoreRecords", restore}, {"upsertRecords", upsert}};
}

// Removing an OCR record from the archive is a soft delete: the row stays, marked with a time and
// a batch id, and its row version goes up. That is what lets a later restore bring back the stored
// row instead of the sent copy.
TEST(HistoryArchiveMutation, RemovesOnlyRecordsOfTheMonthAndPutsThemBack) {
  TempDir home;
  SeedStore seed(home.path());
  seed.ocr("a1", 100, "may one", "2024-05");
  seed.ocr("a2", 200, "may two", "2024-05");
  seed.ocr("b1", 300, "june", "2024-06");
  seed.ocr("live", 400, "active");
  // The session starts after the seeding. From then on seed reads the same store directly, so the
  // checks below do not depend on what the commands answer.
  IpcSession ipc(home.path());

  // Only a1 qualifies, and naming it twice reports it once. b1 belongs to June, live is in no
  // month and nope does not exist; such ids are skipped without an error.
  Json removed = ipc.call("mutate_history_archive", ocr_batch("2024-05", {"a1", "a1", "b1", "live", "nope"}));
  ASSERT_TRUE(removed.contains("ok")) << removed.dump();
  ASSERT_EQ(removed["ok"]["removed"].size(), 1u);
  const Json record = removed["ok"]["removed"][0];
  EXPECT_EQ(record["id"], "a1");
  EXPECT_EQ(record["result"], "may one");
  EXPECT_EQ(record["archiveMonth"], "2024-05");
  EXPECT_EQ(record["rowVersion"], 1);  // as read before the removal
  EXPECT_NE(seed.value("SELECT deleted_at_ms FROM ocr_records WHERE id='a1'"), "NULL");
  EXPECT_EQ(seed.value("SELECT delete_batch_id LIKE 'archive-mutation-%-%' FROM ocr_records WHERE id='a1'"), "1");
  EXPECT_EQ(seed.value("SELECT row_version FROM ocr_records WHERE id='a1'"), "2");
  // A count of one shows that b1 and live, though named in the call, were not marked.
  EXPECT_EQ(seed.value("SELECT count(*) FROM ocr_records WHERE deleted_at_ms IS NOT NULL"), "1");

  // Put back: the removed row comes back as it is (the sent text is ignored); a record
  // whose row is gone is inserted into the call's month, whatever month it names.
  Json sent = record;
  sent["result"] = "ignored";
  Json fresh = {{"id", "n1"}, {"timestamp", 50}, {"result", "new one"}, {"archiveMonth", "2030-01"}};
  Json back = ipc.call("mutate_history_archive", ocr_batch("2024-05", Json::array(), Json::array({sent, fresh})));
  ASSERT_TRUE(back.contains("ok")) << back.dump();
  EXPECT_EQ(back["ok"]["removed"], Json::array());
  EXPECT_EQ(seed.value("SELECT deleted_at_ms IS NULL AND delete_batch_id IS NULL FROM ocr_records WHERE id='a1'"), "1");
  EXPECT_EQ(seed.value("SELECT result FROM ocr_records WHERE id='a1'"), "may one");
  EXPECT_EQ(seed.value("SELECT archived_month || '/' || result FROM ocr_records WHERE id='n1'"), "2024-05/new one");

  // Writing an active record into the month moves it there with the sent text; an id both
  // removed and put back in one call is reported and comes back.
  Json live = {{"id", "live"}, {"timestamp", 400}, {"result", "rewritten"}};
  // For a2 to end up present and still be reported, the removal has to run before the restore; the
  // other way round it would stay deleted. The record for live goes in the upsert list, where the
  // sent text replaces the stored one, unlike in a restore.
  Json both = ipc.call("mutate_history_archive", ocr_batch("2024-05", {"a2"}, Json::array({Json{{"id", "a2"}, {"timestamp", 200}}}),
                                                           Json::array({live})));
  ASSERT_TRUE(both.contains("ok")) << both.dump();
  EXPECT_EQ(both["ok"]["removed"][0]["id"], "a2");
  EXPECT_EQ(seed.value("SELECT deleted_at_ms IS NULL FROM ocr_records WHERE id='a2'"), "1");
  EXPECT_EQ(seed.value("SELECT archived_month || '/' || result FROM ocr_records WHERE id='live'"), "2024-05/rewritten");
}

// First come batches turned down for their arguments, then one that passes those checks and fails
// inside the database, after other changes of the same call.
TEST(HistoryArchiveMutation, RefusesBadBatchesBeforeWritingAndRollsBackAFailingOne) {
  TempDir home;
  SeedStore seed(home.path());
  seed.ocr("a1", 100, "may one", "2024-05");
  // The trigger gives a failure that the argument checks cannot foresee. In SQLite, RAISE(ABORT)
  // undoes only the statement that failed and leaves earlier changes of the transaction in place,
  // so the command itself has to roll those back.
  seed.exec("CREATE TRIGGER refuse_boom BEFORE INSERT ON ocr_records WHEN NEW.id = 'boom' "
            "BEGIN SELECT RAISE(ABORT, 'boom refused'); END");
  IpcSession ipc(home.path());
  const Json rec = {{"id", "x"}, {"timestamp", 1}};
  struct Case {
    Json args;
    std::string err;
  };
  // A month is four digits, a dash and 01 to 12, with no trimming: 2024-13, 2024-1 and a leading
  // blank all fail. An id of blanks counts as empty. An id may not be both restored and upserted
  // in one call, though removing and restoring the same id is allowed. An image key has to be at
  // least 1.
  const Case cases[] = {
      {ocr_batch("2024-13", Json::array()), "数据格式错误：无效的归档月份：2024-13"},
      {ocr_batch("2024-1", Json::array()), "数据格式错误：无效的归档月份：2024-1"},
      {ocr_batch(" 2024-01", Json::array()), "数据格式错误：无效的归档月份： 2024-01"},
      {ocr_batch("2024/01", Json::array()), "数据格式错误：无效的归档月份：2024/01"},
      {ocr_batch("2024-05", Json::array(), Json::array({Json{{"id", "  "}, {"timestamp", 1}}})),
       "数据格式错误：archive mutation 记录 id 不能为空"},
      {ocr_batch("2024-05", Json::array(), Json::array({rec}), Json::array({rec})), "数据格式错误：archive mutation 包含重复 id：x"},
      {ocr_batch("2024-05", Json::array(), Json::array(),
                 Json::array({Json{{"id", "y"}, {"timestamp", 1}, {"imageAssetFilePk", 0}}})),
       "OCR 图片 assetFilePk 必须为正整数：0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // The expected text is searched for as a part of the error. The second call below runs only
    // when the check fails, to print the answer.
    EXPECT_EQ(ipc.call("mutate_history_archive", c.args)["err"].get<std::string>().find(c.err) != std::string::npos,
              true)
        << ipc.call("mutate_history_archive", c.args).dump();
  }
  // The year has no lower bound above 0000, and a batch with three empty lists is valid.
  EXPECT_TRUE(ipc.call("mutate_history_archive", ocr_batch("0000-12", Json::array())).contains("ok"));
  // A missing list is an error that names the field; it is not read as empty.
  Json missing = ipc.call("mutate_history_archive", {{"month", "2024-05"}, {"removeIds", Json::array()}});
  EXPECT_NE(missing["err"].get<std::string>().find("restoreRecords"), std::string::npos);

  // The removal of a1 and the insert of ok1 go back with the failing insert of boom.
  Json failed = ipc.call("mutate_history_archive",
                         ocr_batch("2024-05", {"a1"}, Json::array(),
                                   Json::array({Json{{"id", "ok1"}, {"timestamp", 1}}, Json{{"id", "boom"}, {"timestamp", 2}}})));
  EXPECT_NE(failed["err"].get<std::string>().find("boom refused"), std::string::npos) << failed.dump();
  // The row version tells a rollback from a removal that was undone by a second write: the removal
  // raises it to 2, so 1 means that no change was kept.
  EXPECT_EQ(seed.value("SELECT deleted_at_ms IS NULL AND row_version = 1 FROM ocr_records WHERE id='a1'"), "1");
  EXPECT_EQ(seed.value("SELECT count(*) FROM ocr_records WHERE id IN ('ok1','boom')"), "0");
}

// The month 1999-01 differs from the month of every call, so a row that took its month from the
// record would show up. Size 3 matches the "abc" that the tests write to their files.
Json path_record(const std::string& id, const std::string& original, const Json& backup = nullptr) {
  return {{"id", id},          {"original_path", original}, {"backup_path", backup}, {"filename", "f.txt"},
          {"size", 3},         {"created_at", 1000},        {"timestamp", 1000},     {"exists", false},
          {"archiveMonth", "1999-01"}};
}

// Unlike OCR records, removed path references lose their row. The answer to the removal therefore
// has to carry what a restore needs, including the favorite time and the tags, and the test sends
// that answer back unchanged.
TEST(PathRefArchiveMutation, DeletesPutsBackAndRewritesWithRegisteredBackups) {
  TempDir home;
  SeedStore seed(home.path());
  const std::string original = home / "doc.txt";
  // The temporary stream closes at the end of this statement, so the file is complete on disk
  // before the command looks for it and answers exists as true.
  std::ofstream(original) << "abc";
  seed.path("p1", 1000, original, "2024-05", R"({"favoriteAtMs":7,"lanSyncReceived":true})");
  seed.path("p2", 2000, "/nowhere/two.txt", "2024-06");
  seed.path("live", 3000, "/nowhere/live.txt");
  seed.tag("t1", "path_reference_tags", "path_references", "path_ref_pk", "p1");
  IpcSession ipc(home.path());

  Json removed = ipc.call("mutate_path_ref_archive", ocr_batch("2024-05", {"p1", "p2", "live", "p1"}));
  ASSERT_TRUE(removed.contains("ok")) << removed.dump();
  ASSERT_EQ(removed["ok"]["removed"].size(), 1u);
  const Json p1 = removed["ok"]["removed"][0];
  EXPECT_EQ(p1["id"], "p1");
  EXPECT_EQ(p1["exists"], true);
  EXPECT_EQ(p1["favoritedAt"], 7);
  EXPECT_EQ(p1["lanSyncReceived"], true);
  // Only t1 is stored as a tag of the row. system:archive is added to the answer for an archived
  // record, and restoring p1 must not store it, which the count of 1 below checks.
  EXPECT_EQ(p1["tagIds"], Json::array({"t1", "system:archive"}));
  EXPECT_TRUE(p1["backup_path"].is_null());
  EXPECT_EQ(seed.value("SELECT count(*) FROM path_references WHERE id='p1'"), "0");

  // Put back what was removed; a record whose row exists (active) stays as it is.
  Json back = ipc.call("mutate_path_ref_archive", ocr_batch("2024-05", Json::array(),
                                                            Json::array({p1, path_record("live", "/elsewhere")})));
  ASSERT_TRUE(back.contains("ok")) << back.dump();
  // The two values are joined without a separator: month 2024-05 and favorite time 7 give
  // 2024-057.
  EXPECT_EQ(seed.value("SELECT archived_month || json_extract(unknown_json,'$.favoriteAtMs') FROM path_references "
                       "WHERE id='p1'"),
            "2024-057");
  EXPECT_EQ(seed.value("SELECT count(*) FROM path_reference_tags t JOIN path_references r USING(path_ref_pk) "
                       "WHERE r.id='p1'"),
            "1");
  // The dash stands for a null month. The row keeps its old path and stays active, so neither
  // /elsewhere nor the month of the call was applied.
  EXPECT_EQ(seed.value("SELECT original_path || coalesce(archived_month,'-') FROM path_references WHERE id='live'"),
            "/nowhere/live.txt-");

  // Writing names a backup copy under the data directory: it is registered and the row
  // keeps its key, never the path.
  std::ofstream(seed.data_dir() + "/backup.txt") << "abc";
  Json written = ipc.call("mutate_path_ref_archive", ocr_batch("2024-05", Json::array(), Json::array(),
                                                               Json::array({path_record("live", "/moved.txt", "backup.txt")})));
  ASSERT_TRUE(written.contains("ok")) << written.dump();
  // The expected text reads in four parts: month 2024-05, path /moved.txt, a dash for the null
  // backup_path, and 1 because the key of the registered file is set.
  EXPECT_EQ(seed.value("SELECT archived_month || original_path || coalesce(backup_path,'-') || "
                       "(backup_asset_file_pk IS NOT NULL) FROM path_references WHERE id='live'"),
            "2024-05/moved.txt-1");

  // The removal of live is paired with a record whose backup file does not exist, so the failure
  // has to undo the removal too. The count below would be 0 if live had stayed deleted, and 2 if n
  // had been written beside it.
  Json bad = ipc.call("mutate_path_ref_archive", ocr_batch("2024-05", {"live"}, Json::array(),
                                                           Json::array({path_record("n", "/a", "missing-backup.txt")})));
  EXPECT_TRUE(bad.contains("err"));
  EXPECT_EQ(seed.value("SELECT count(*) FROM path_references WHERE id IN ('live','n')"), "1");
  EXPECT_NE(ipc.call("mutate_path_ref_archive", {{"month", "2024-05"}, {"removeIds", Json::array()},
                                                 {"restoreRecords", Json::array({Json::object()})},
                                                 {"upsertRecords", Json::array()}})["err"]
                .get<std::string>()
                .find("missing field `id`"),
            std::string::npos);
}

}  // namespace
}  // namespace tessmark
