// Asset references, the GC queue and the GC pass: deletion through .asset-trash, restore of
// files needed again, backoff after failures, and resumption after a pass killed at any step.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "testing/asset_store_fixture.h"

namespace tessmark::storage {
namespace {

using testing::exists;
using testing::StepHookGuard;
using testing::StoreFixture;
using testing::write_file;

// Files and their database rows are taken through the asset GC: a file that lost its last
// reference is queued, moved to .asset-trash, checked for references again and then deleted or
// moved back. The fixture wraps enqueueing and running a pass, and most tests set the clock by
// passing their own times. Step hooks reach into the middle of a pass, either to add a reference
// there or, in a forked child, to end the process. The tests hold the GC to one rule above the
// rest: a file that is referenced while it still exists is kept.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Each test gets a store of its own in fx. The helpers take times as arguments, so due dates and
// backoff can be tested without waiting.
class AssetGc : public ::testing::Test {
 protected:
  StoreFixture fx;
  std::string path(const std::string& managed) { return fx.data_dir() + "/" + managed; }

  // Runs in a write transaction of its own. The result has three outcomes: true when queued, false
  // when the file is deliberately not queued, and an error when the request is refused.
  StorageResult<bool> enqueue(std::int64_t pk, std::int64_t now, std::int64_t eligible) {
    return fx.write<bool>([&](Connection& conn) { return asset_gc_enqueue(conn, pk, now, eligible); });
  }
  // A pass that works but fails on some file still succeeds as a whole; such failures are listed
  // in the report. Without ids, any due entry may be picked, up to the limit.
  AssetGcReport run(std::int64_t now, std::uint32_t limit = 256,
                    const std::optional<std::vector<std::int64_t>>& ids = std::nullopt) {
    AssetGcReport report;
    auto r = asset_gc_run(fx.state(), now, limit, ids, report);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
    return report;
  }
  std::string key(std::int64_t pk) { return std::to_string(pk); }
  // Adds an OCR record whose image is the given file, the usual way in these tests to make a file
  // needed again.
  void reference_from_ocr(const std::string& id, std::int64_t pk) {
    fx.add_ocr(id, 1000, ", image_asset_file_pk", ", " + key(pk));
  }
};

TEST_F(AssetGc, EnqueueRefreshesOneRowAndKeepsIdentity) {
  auto pk = fx.add_managed_file("assets/ocr/a.png", "aaa");
  ASSERT_TRUE(enqueue(pk, 100, 5000).value());
  // Puts the entry in the state of one that has failed three times and is waiting far in the
  // future, to see which of these columns a second enqueue resets.
  fx.exec("UPDATE asset_gc_queue SET state = 'retry', attempts = 3, last_error = 'x', eligible_at_ms = 90000");
  fx.exec("UPDATE asset_files SET sha256 = '" + std::string(64, 'b') + "'");
  ASSERT_TRUE(enqueue(pk, 200, 7000).value());
  EXPECT_EQ(fx.query_int("SELECT count(*) FROM asset_gc_queue"), 1);
  // The hash noted at the first enqueue stays, although the asset row now carries another. Taking
  // over the new one would let the GC delete content that was never queued.
  EXPECT_EQ(fx.query_text("SELECT expected_sha256 FROM asset_gc_queue"), sha256_hex("aaa"));
  EXPECT_EQ(fx.query_int("SELECT eligible_at_ms FROM asset_gc_queue"), 7000);
  // Attempts and state survive as well, so enqueueing again brings the due time forward but does
  // not restart the backoff count.
  EXPECT_EQ(fx.query_int("SELECT attempts FROM asset_gc_queue"), 3);
  EXPECT_EQ(fx.query_text("SELECT state FROM asset_gc_queue"), "retry");
  EXPECT_EQ(fx.query_text("SELECT last_error FROM asset_gc_queue"), "<null>");
  EXPECT_EQ(fx.query_int("SELECT updated_at_ms FROM asset_gc_queue"), 200);
  EXPECT_EQ(fx.query_int("SELECT created_at_ms FROM asset_gc_queue"), 100);
}

TEST_F(AssetGc, EnqueueRefusals) {
  auto pk = fx.add_managed_file("assets/ocr/a.png", "aaa");
  reference_from_ocr("r1", pk);
  auto referenced = enqueue(pk, 1, 1);
  ASSERT_FALSE(referenced.has_value());
  EXPECT_EQ(referenced.error().display(),
            "数据格式错误：资源文件仍被业务实体引用，必须在同一事务先删除引用：asset_file_pk=" + key(pk));
  auto missing = enqueue(9999, 1, 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "未找到资源文件：9999");

  // With the reference gone, the cases below can fail only for the reason each of them sets up.
  fx.exec("DELETE FROM ocr_records");
  // A path that climbs out of the data directory would make the GC move and delete files that are
  // not its own.
  fx.exec("UPDATE asset_files SET managed_path = '../x.png'");
  EXPECT_EQ(enqueue(pk, 1, 1).error().display(), "数据完整性检查失败：GC managed path 不是安全相对路径：../x.png");
  fx.exec("UPDATE asset_files SET managed_path = NULL, external_path = '/tmp/x.png'");
  EXPECT_EQ(enqueue(pk, 1, 1).error().display(), "数据格式错误：只允许持久删除 managed asset_file：asset_file_pk=" + key(pk));
  fx.exec("UPDATE asset_files SET managed_path = 'a', external_path = NULL, sha256 = NULL");
  // Without a stored hash a later pass could not tell whether the file on disk is still the one
  // that was queued. message is the text without the category prefix that display adds.
  EXPECT_EQ(enqueue(pk, 1, 1).error().message, "managed asset_file 缺少不可变 SHA-256，拒绝入队：asset_file_pk=" + key(pk));
  EXPECT_EQ(fx.query_int("SELECT count(*) FROM asset_gc_queue"), 0);
}

TEST_F(AssetGc, RetainedFileIsNotQueued) {
  auto a = fx.add_managed_file("assets/a.png", "a");
  auto b = fx.add_managed_file("assets/b.png", "b");
  ASSERT_TRUE(enqueue(a, 1, 1).value());
  ASSERT_TRUE(enqueue(b, 1, 1).value());
  // b's entry is set to the phase in which its file may already be on the way to the trash.
  fx.exec("UPDATE asset_gc_queue SET state = 'moving', quarantine_path = '.asset-trash/2-b.png' WHERE asset_file_pk = " +
          key(b));
  fx.exec("UPDATE asset_files SET retained_at_ms = 5, retained_reason = 'keep'");
  // Retention is a quiet no and not an error. The call also removes the entry a already had, while
  // b's must stay, since it is the record of where b's file may be.
  EXPECT_FALSE(enqueue(a, 2, 2).value());
  EXPECT_FALSE(enqueue(b, 2, 2).value());
  EXPECT_EQ(fx.query_int("SELECT count(*) FROM asset_gc_queue"), 1) << "only the physical-phase entry stays";
  EXPECT_FALSE(asset_gc_collectable(fx.state(), a).value());
}

TEST_F(AssetGc, AnnotationDocumentGoesWithItsLastImage) {
  auto source = fx.add_managed_file("assets/src.png", "src");
  auto rendered = fx.add_managed_file("assets/rendered.png", "rendered");
  fx.exec("INSERT INTO annotation_documents (source_asset_file_pk, rendered_asset_file_pk, document_json, source_width, "
          "source_height, output_width, output_height, updated_at_ms) VALUES (" +
          key(source) + ", " + key(rendered) + ", '{}', 1, 1, 1, 1, 1)");
  // No business record uses the source at this point, yet the enqueue is refused: an annotation
  // document counts as a reference too.
  EXPECT_FALSE(enqueue(source, 1, 1).has_value()) << "an annotation document still references it";
  reference_from_ocr("r1", source);
  // While r1 uses the source as its image the document is still needed, so the call answers false
  // and deletes nothing.
  EXPECT_FALSE(fx.write<bool>([&](Connection& conn) { return annotation_documents_delete_for_asset(conn, source, 10); }).value());
  fx.exec("DELETE FROM ocr_records");
  EXPECT_TRUE(fx.write<bool>([&](Connection& conn) { return annotation_documents_delete_for_asset(conn, source, 10); }).value());
  EXPECT_EQ(fx.query_int("SELECT count(*) FROM annotation_documents"), 0);
  // One call queues both the source and the rendered file, because the document was the last
  // reference to either.
  EXPECT_EQ(fx.query_int("SELECT count(*) FROM asset_gc_queue"), 2);
  EXPECT_EQ(fx.query_int("SELECT min(eligible_at_ms) FROM asset_gc_queue"), 10);
  // With no document left, a repeated call answers false, so it can be made again without harm.
  EXPECT_FALSE(fx.write<bool>([&](Connection& conn) { return annotation_documents_delete_for_asset(conn, source, 10); }).value());
}

// The existence tests the purge asks answer as the reference counts do, for each kind of use.
TEST_F(AssetGc, AFileIsInUseExactlyWhileItsReferencesCountAny) {
  auto pk = fx.add_managed_file("assets/a.png", "aaa");
  auto other = fx.add_managed_file("assets/b.png", "bbb");
  const std::string k = key(pk), o = key(other);
  // Each entry creates exactly one use of the file, so a kind missing from one of the queries
  // shows up under its own name.
  const std::pair<const char*, std::string> uses[] = {
      {"image", "INSERT INTO ocr_records(id, timestamp_ms, sort_key, created_at_ms, updated_at_ms, image_asset_file_pk) "
                "VALUES ('r1', 1, 1, 1, 1, " + k + ")"},
      {"paste file", "INSERT INTO paste_items(id, kind, text_content, asset_file_pk, filename, modified_at_ms) "
                     "VALUES ('p1', 'image', '', " + k + ", 'a.png', 1)"},
      {"file reference backup", "INSERT INTO path_references(id, original_path, filename, byte_size, created_at_ms, "
                                "backup_asset_file_pk) VALUES ('f1', '/tmp/a', 'a', 1, 1, " + k + ")"},
      {"PDF source", "INSERT INTO pdf_projects(id, source_path, source_asset_file_pk, page_count, created_at_ms) "
                     "VALUES ('d1', '/tmp/a.pdf', " + k + ", 1, 1)"},
      {"PDF file", "INSERT INTO pdf_projects(project_pk, id, source_path, page_count, created_at_ms) VALUES (7, 'd2', "
                   "'/tmp/b.pdf', 1, 1); INSERT INTO pdf_project_files(project_pk, asset_file_pk, role) VALUES (7, " + k +
                   ", 'page')"},
      {"annotation source", "INSERT INTO annotation_documents (source_asset_file_pk, rendered_asset_file_pk, document_json, "
                            "source_width, source_height, output_width, output_height, updated_at_ms) VALUES (" + k + ", " +
                            o + ", '{}', 1, 1, 1, 1, 1)"},
      {"annotation rendering", "INSERT INTO annotation_documents (source_asset_file_pk, rendered_asset_file_pk, "
                               "document_json, source_width, source_height, output_width, output_height, updated_at_ms) "
                               "VALUES (" + o + ", " + k + ", '{}', 1, 1, 1, 1, 1)"},
  };
  // Writes the four answers as letters: business use and any use by the existence tests, then the
  // same two by the counts. Agreement means that the first pair equals the second, as in BABA or
  // -A-A.
  auto answers = [&] {
    return fx.write<std::string>([&](Connection& conn) -> StorageResult<std::string> {
      auto business = asset_file_in_business_use(conn, pk);
      auto any = asset_file_in_use(conn, pk);
      auto counted = asset_file_business_reference_count(conn, pk);
      auto all = asset_file_reference_count(conn, pk);
      // An error from any of the four queries becomes a failed result, so value() throws and a
      // broken query cannot pass for an unused file.
      if (!business || !any || !counted || !all) return storage_fail(StorageError::sqlite("unanswered"));
      return std::string(*business ? "B" : "-") + (*any ? "A" : "-") + (*counted > 0 ? "B" : "-") + (*all > 0 ? "A" : "-");
    }).value();
  };
  EXPECT_EQ(answers(), "----");
  for (const auto& [name, sql] : uses) {
    SCOPED_TRACE(name);
    fx.exec(sql);
    const bool annotation = std::string(name).starts_with("annotation");
    // Annotation documents count as a reference but not as business use, so the file is held by
    // them while a business record is not.
    EXPECT_EQ(answers(), annotation ? "-A-A" : "BABA");
    // pdf_project_files is not in the list, so the answer after it also depends on those rows
    // going away with their project.
    fx.exec("DELETE FROM ocr_records; DELETE FROM paste_items; DELETE FROM path_references; DELETE FROM pdf_projects; "
            "DELETE FROM annotation_documents");
    EXPECT_EQ(answers(), "----");
  }
}

TEST_F(AssetGc, DroppingLastReferenceQueuesInSameTransaction) {
  auto pk = fx.add_managed_file("assets/ocr/a.png", "aaa");
  reference_from_ocr("r1", pk);
  // A failing transaction rolls back the reference removal together with the queue row.
  auto failed = fx.write<bool>([&](Connection& conn) -> StorageResult<bool> {
    if (auto r = facet_sql::execute(conn, "DELETE FROM ocr_records WHERE id = 'r1'"); !r) return std::unexpected(r.error());
    // Has to follow the delete: while r1 exists the file is still referenced and would not be
    // queued.
    if (auto r = asset_gc_enqueue_if_unreferenced(conn, pk, 1); !r) return std::unexpected(r.error());
    // Returning an error is what makes the transaction roll back. Otherwise the file could be
    // queued for deletion while its record is still there, or the record be gone with nothing
    // queued.
    return storage_fail(StorageError::invalid_data("later step failed"));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(fx.query_int("SELECT count(*) FROM ocr_records"), 1);
  EXPECT_EQ(fx.query_int("SELECT count(*) FROM asset_gc_queue"), 0);
  // The same two steps without the failure, to show that the empty queue above was due to the
  // rollback.
  auto done = fx.write<bool>([&](Connection& conn) -> StorageResult<bool> {
    if (auto r = facet_sql::execute(conn, "DELETE FROM ocr_records WHERE id = 'r1'"); !r) return std::unexpected(r.error());
    if (auto r = asset_gc_enqueue_if_unreferenced(conn, pk, 1); !r) return std::unexpected(r.error());
    return true;
  });
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(fx.query_int("SELECT count(*) FROM asset_gc_queue"), 1);
}

TEST_F(AssetGc, PassDeletesFileAndRows) {
  auto pk = fx.add_managed_file("assets/ocr/a.png", "aaa");
  auto keep = fx.add_managed_file("assets/ocr/b.png", "bbb");
  ASSERT_TRUE(enqueue(pk, 1, 1).value());
  auto report = asset_gc_collect(fx.state(), now_ms());
  ASSERT_TRUE(report.has_value()) << report.error().display();
  EXPECT_EQ(report->files_deleted, std::vector<std::int64_t>{pk});
  // The asset row goes together with its last file.
  EXPECT_EQ(report->assets_deleted, 1u);
  EXPECT_TRUE(report->failures.empty());
  EXPECT_EQ(report->pending, 0u);
  EXPECT_FALSE(exists(path("assets/ocr/a.png")));
  EXPECT_TRUE(exists(path("assets/ocr/b.png")));
  // The trash is only a stopover; a finished pass leaves nothing in it.
  EXPECT_TRUE(std::filesystem::is_empty(path(".asset-trash")));
  EXPECT_EQ(fx.query_int("SELECT count(*) FROM asset_files WHERE asset_file_pk = " + key(pk)), 0);
  EXPECT_EQ(fx.query_int("SELECT count(*) FROM asset_files WHERE asset_file_pk = " + key(keep)), 1);
  EXPECT_EQ(fx.query_int("SELECT count(*) FROM assets"), 1);
}

TEST_F(AssetGc, SelectionByDueTimeLimitAndIds) {
  auto a = fx.add_managed_file("assets/a.png", "a");
  auto b = fx.add_managed_file("assets/b.png", "b");
  ASSERT_TRUE(enqueue(a, 1, 100).value());
  ASSERT_TRUE(enqueue(b, 1, 5000).value());
  EXPECT_TRUE(run(1000, 0).files_deleted.empty());
  // An empty list selects nothing, unlike an absent one, which puts no restriction on the entries.
  // A caller with nothing to delete must not set off a full pass.
  EXPECT_TRUE(run(1000, 256, std::vector<std::int64_t>{}).files_deleted.empty());
  EXPECT_TRUE(run(1000, 256, std::vector<std::int64_t>{b}).files_deleted.empty()) << "b is not due yet";
  // At time 1000, a is due since 100 and b not before 5000, so a pass over all entries takes a
  // alone.
  EXPECT_EQ(run(1000).files_deleted, std::vector<std::int64_t>{a});
  EXPECT_TRUE(exists(path("assets/b.png")));
  EXPECT_EQ(run(6000, 256, std::vector<std::int64_t>{b}).files_deleted, std::vector<std::int64_t>{b});
}

TEST_F(AssetGc, FileNeededAgainIsKeptOrRestored) {
  // Referenced between enqueue and pass: nothing moves, the entry goes.
  auto a = fx.add_managed_file("assets/a.png", "a");
  ASSERT_TRUE(enqueue(a, 1, 1).value());
  // The reference has to come after the enqueue, which would refuse a file already in use. The
  // pass must therefore check again and not rely on the state at queueing.
  reference_from_ocr("r1", a);
  EXPECT_TRUE(run(now_ms()).files_deleted.empty());
  EXPECT_EQ(fx.query_int("SELECT count(*) FROM asset_gc_queue"), 0);
  EXPECT_TRUE(exists(path("assets/a.png")));
  EXPECT_EQ(fx.query_int("SELECT is_present FROM asset_files WHERE asset_file_pk = " + key(a)), 1);

  // Referenced after the move into quarantine: moved back home.
  auto b = fx.add_managed_file("assets/sub/b.png", "b");
  ASSERT_TRUE(enqueue(b, 1, 1).value());
  {
    // The hook runs inside the pass, when the file is already in the trash but not yet deleted,
    // which is the last stretch in which a new reference can still save it.
    StepHookGuard hook([&](AssetStep step) {
      if (step == AssetStep::kGcAfterQuarantine) {
        EXPECT_FALSE(exists(path("assets/sub/b.png")));
        // Works because the move left the folder empty; remove would throw on a folder with
        // content.
        std::filesystem::remove(path("assets/sub"));  // the way home must be rebuilt
        reference_from_ocr("r2", b);
      }
    });
    auto report = run(now_ms());
    EXPECT_TRUE(report.files_deleted.empty());
    // The message is built only when the expectation fails, that is when failures has an element,
    // so the index is valid.
    EXPECT_TRUE(report.failures.empty()) << report.failures[0].error;
  }
  EXPECT_EQ(testing::read_file_text(path("assets/sub/b.png")), "b");
  EXPECT_EQ(fx.query_int("SELECT is_present FROM asset_files WHERE asset_file_pk = " + key(b)), 1);
  EXPECT_EQ(fx.query_int("SELECT count(*) FROM asset_gc_queue"), 0);
}

// A path reference names a place on disk and no asset_file_pk, so it has to be matched by path.
// ASSETS/A.PNG blocks the deletion of assets/a.png; assets/gone.png in the same folder does not.
TEST_F(AssetGc, PathReferenceProtectsFileByLocation) {
  auto pk = fx.add_managed_file("assets/a.png", "a");
  ASSERT_TRUE(enqueue(pk, 1, 1).value());
  fx.add_path_ref("p1", path("ASSETS/A.PNG"), 1);  // other letter case, no such file on disk
  EXPECT_FALSE(asset_gc_collectable(fx.state(), pk).value());
  fx.exec("DELETE FROM path_references");
  fx.add_path_ref("p2", path("assets/gone.png"), 1);  // folder exists, file does not: other name
  EXPECT_TRUE(asset_gc_collectable(fx.state(), pk).value());
}

TEST_F(AssetGc, FailuresBackOffAndKeepTheFile) {
  auto pk = fx.add_managed_file("assets/a.png", "aaaa");
  ASSERT_TRUE(enqueue(pk, 1, 1).value());
  // With the size unchanged, only the hash can show that this is no longer the file that was
  // queued.
  write_file(path("assets/a.png"), "AAAA");  // same size, other content
  std::int64_t now = now_ms();
  auto report = run(now);
  ASSERT_EQ(report.failures.size(), 1u);
  EXPECT_EQ(report.failures[0].error, "数据完整性检查失败：GC 原资源 SHA-256 与入队身份不一致，拒绝物理操作：path=" +
                                          path("assets/a.png"));
  EXPECT_TRUE(report.failures[0].identity_changed) << "the delete answer gives it its code";
  EXPECT_EQ(fx.query_text("SELECT state FROM asset_gc_queue"), "retry");
  EXPECT_EQ(fx.query_int("SELECT attempts FROM asset_gc_queue"), 1);
  // The failed pass has already counted its attempt, so the delay is taken at attempts 1: 60000
  // times 2 is 120000 ms.
  EXPECT_EQ(fx.query_int("SELECT eligible_at_ms FROM asset_gc_queue"), now + 120000);
  EXPECT_EQ(fx.query_text("SELECT last_error FROM asset_gc_queue"), report.failures[0].error);
  // One millisecond before the due time the entry is not picked at all, so there is no new failure
  // and the backoff is not extended.
  EXPECT_TRUE(run(now + 119999).failures.empty()) << "not due before its backoff";
  EXPECT_EQ(testing::read_file_text(path("assets/a.png")), "AAAA");

  // Backoff table: 1 minute at attempts 0, doubling, capped at a day from 11 on.
  fx.exec("UPDATE asset_files SET sha256 = '" + std::string(64, 'c') + "'");  // identity check fails before moving
  // At 10 attempts the delay is 60000 times 1024, or 61440000 ms. At 11 it would be 122880000,
  // above a day, so 86400000 is used. The case of 40 checks that a large count stays at the cap
  // and does not overflow.
  for (auto [attempts, delay] : {std::pair{0, 60000}, {1, 120000}, {10, 61440000}, {11, 86400000}, {40, 86400000}}) {
    // A due time of 0 makes the entry eligible at once. This failure comes before the move and
    // does not add to attempts, so the delay belongs to the number set here.
    fx.exec("UPDATE asset_gc_queue SET attempts = " + std::to_string(attempts) + ", eligible_at_ms = 0");
    run(now);
    EXPECT_EQ(fx.query_int("SELECT eligible_at_ms FROM asset_gc_queue") - now, delay) << attempts;
  }
  EXPECT_NE(fx.query_text("SELECT last_error FROM asset_gc_queue").find("GC 队列身份与当前 asset_file 不一致"),
            std::string::npos);
}

TEST_F(AssetGc, QuarantinedOrMissingFilesComplete) {
  auto a = fx.add_managed_file("assets/a.png", "a");
  ASSERT_TRUE(enqueue(a, 1, 1).value());
  // The name in the trash starts with the entry's gc_pk, so the test needs it to put the file
  // where the pass will look.
  auto gc_pk = fx.query_int("SELECT gc_pk FROM asset_gc_queue");
  std::filesystem::create_directories(path(".asset-trash"));
  // Imitates a pass that moved the file but never recorded it: the row still says queued while the
  // file is already in the trash.
  std::filesystem::rename(path("assets/a.png"), path(".asset-trash/" + key(gc_pk) + "-a.png"));
  EXPECT_EQ(run(now_ms()).files_deleted, std::vector<std::int64_t>{a});
  EXPECT_FALSE(exists(path(".asset-trash/" + key(gc_pk) + "-a.png")));

  auto b = fx.add_managed_file("assets/b.png", "b");
  ASSERT_TRUE(enqueue(b, 1, 1).value());
  ::unlink(path("assets/b.png").c_str());
  // A file that has vanished is what the GC wanted in the first place, so the entry is completed
  // and its rows deleted, not retried forever.
  EXPECT_EQ(run(now_ms()).files_deleted, std::vector<std::int64_t>{b});
  EXPECT_EQ(fx.query_int("SELECT count(*) FROM asset_files"), 0);
  EXPECT_EQ(fx.query_int("SELECT count(*) FROM assets"), 0);
}

// A pass killed between any two of its steps (a child process that dies at the step) is
// completed by the next pass; a file that became referenced meanwhile is never lost.
TEST_F(AssetGc, KilledPassResumesWithoutLosingReferencedFiles) {
  const AssetStep steps[] = {AssetStep::kGcBeforeMoving, AssetStep::kGcAfterMovingMark,
                             AssetStep::kGcAfterQuarantine, AssetStep::kGcAfterAbsentMark,
                             AssetStep::kGcAfterDelete};
  int n = 0;
  for (AssetStep step : steps) {
    // Each step is tried with and without a new reference, on a fresh file numbered by n, so the
    // ten cases do not disturb one another.
    for (bool referenced_meanwhile : {false, true}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(step)) + (referenced_meanwhile ? " referenced" : " unreferenced"));
      std::string managed = "assets/k/" + std::to_string(n) + ".png";
      std::string bytes = "content " + std::to_string(n++);
      auto pk = fx.add_managed_file(managed, bytes);
      ASSERT_TRUE(enqueue(pk, 1, 1).value());
      std::int64_t now = now_ms();
      // A separate process lets the pass really end at the step, while the parent survives to
      // inspect the files and rows it left.
      pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // The child opens the store itself, because an SQLite connection must not be used across a
        // fork.
        auto own = open_record_store(fx.data_dir());
        if (!own) ::_exit(3);
        set_asset_step_hook([step](AssetStep s) {
          // _exit skips destructors and exit handlers, so nothing gets a chance to tidy up, as in
          // a kill. Code 0 means that the step was reached, 3 that the store did not open, 4 that
          // the pass ran past the step.
          if (s == step) ::_exit(0);
        });
        AssetGcReport report;
        (void)asset_gc_run(**own, now, 256, std::vector<std::int64_t>{pk}, report);
        ::_exit(4);  // the step was never reached
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_EQ(WEXITSTATUS(status), 0) << "the child died at its step";
      // After the delete step the bytes no longer exist, so a reference that arrives later cannot
      // bring them back; at the four earlier steps it still can.
      bool file_gone = step == AssetStep::kGcAfterDelete;
      if (referenced_meanwhile) reference_from_ocr("ref" + std::to_string(n), pk);
      // The same time and the same single id as the child used, so the entry is due and this pass
      // deals with nothing else.
      auto report = run(now, 256, std::vector<std::int64_t>{pk});
      EXPECT_EQ(fx.query_int("SELECT count(*) FROM asset_gc_queue WHERE asset_file_pk = " + key(pk)), 0);
      // Three outcomes: referenced in time, the file is home with its bytes and marked present;
      // never referenced, file and row are gone; referenced too late, only the row is left.
      if (referenced_meanwhile && !file_gone) {
        EXPECT_TRUE(report.files_deleted.empty());
        EXPECT_EQ(testing::read_file_text(path(managed)), bytes);
        EXPECT_EQ(fx.query_int("SELECT is_present FROM asset_files WHERE asset_file_pk = " + key(pk)), 1);
      } else if (!referenced_meanwhile) {
        EXPECT_EQ(report.files_deleted, std::vector<std::int64_t>{pk});
        EXPECT_FALSE(exists(path(managed)));
        EXPECT_EQ(fx.query_int("SELECT count(*) FROM asset_files WHERE asset_file_pk = " + key(pk)), 0);
      } else {
        // Deleted before the reference came: the row stays for the referrer, marked absent.
        EXPECT_EQ(fx.query_int("SELECT is_present FROM asset_files WHERE asset_file_pk = " + key(pk)), 0);
      }
      // Whatever the outcome, nothing may stay in the trash. If the pass died before the first
      // move, the folder may not exist yet.
      EXPECT_TRUE(!exists(path(".asset-trash")) || std::filesystem::is_empty(path(".asset-trash")));
    }
  }
}

TEST_F(AssetGc, KilledRestoreResumes) {
  auto pk = fx.add_managed_file("assets/r.png", "restore me");
  ASSERT_TRUE(enqueue(pk, 1, 1).value());
  std::int64_t now = now_ms();
  // First a pass killed right after the quarantine move.
  for (AssetStep step : {AssetStep::kGcAfterQuarantine, AssetStep::kGcAfterRestoreMove}) {
    // The reference comes between the two kills. The first child has left the file in the trash,
    // and the second finds it needed and dies just after moving it back.
    if (step == AssetStep::kGcAfterRestoreMove) reference_from_ocr("r1", pk);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto own = open_record_store(fx.data_dir());
      if (!own) ::_exit(3);
      set_asset_step_hook([step](AssetStep s) {
        if (s == step) ::_exit(0);
      });
      AssetGcReport report;
      (void)asset_gc_run(**own, now, 256, std::nullopt, report);
      ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(WEXITSTATUS(status), 0);
  }
  EXPECT_TRUE(exists(path("assets/r.png"))) << "moved back before the kill";
  // The file is home but its queue entry is still there, since the second child died before the
  // database caught up with the move.
  EXPECT_EQ(fx.query_int("SELECT count(*) FROM asset_gc_queue"), 1);
  // The third pass has to accept a file that is already back in place, and just finish the
  // bookkeeping.
  auto report = run(now);
  EXPECT_TRUE(report.files_deleted.empty());
  EXPECT_TRUE(report.failures.empty());
  EXPECT_EQ(testing::read_file_text(path("assets/r.png")), "restore me");
  EXPECT_EQ(fx.query_int("SELECT is_present FROM asset_files"), 1);
  EXPECT_EQ(fx.query_int("SELECT count(*) FROM asset_gc_queue"), 0);
}

// Both calls must return an error before any file work, since without a data directory there is no
// place for the trash or for a snapshot.
TEST(AssetStoreWithoutFile, RefusesFileWork) {
  StorageState memory;  // no database file, so no data directory
  AssetGcReport report;
  auto gc = asset_gc_run(memory, 1, 10, std::nullopt, report);
  ASSERT_FALSE(gc.has_value());
  EXPECT_EQ(gc.error().display(), "数据格式错误：内存数据库不能执行 managed-file GC");
  auto snap = asset_snapshot_create(memory, "/etc/hostname", "k", "primary", "ocr");
  ASSERT_FALSE(snap.has_value());
  EXPECT_EQ(snap.error().display(), "数据格式错误：资源快照要求磁盘数据库数据目录");
}

TEST_F(AssetGc, QuarantineNameAndDeleteRows) {
  auto pk = fx.add_managed_file("assets/ocr/a.png", "a");
  ASSERT_TRUE(enqueue(pk, 1, 1).value());
  auto gc_pk = fx.query_int("SELECT gc_pk FROM asset_gc_queue");
  std::string stored;
  {
    StepHookGuard hook([&](AssetStep step) {
      // The name has to be read while the pass is running, because the queue row is deleted once
      // the file is gone.
      if (step == AssetStep::kGcAfterMovingMark) stored = fx.query_text("SELECT quarantine_path FROM asset_gc_queue");
    });
    run(now_ms());
  }
  // The name is the entry's gc_pk and the bare file name, without its folder: for gc_pk 3,
  // assets/ocr/a.png becomes .asset-trash/3-a.png. The number keeps files of the same name apart.
  EXPECT_EQ(stored, ".asset-trash/" + key(gc_pk) + "-a.png");

  // An entry made by hand that matches no row, as when the rows went away after the entry had been
  // read.
  AssetGcQueueEntry gone;
  gone.gc_pk = 77;
  gone.asset_file_pk = 12345;
  // Deleting rows that are not there answers false and is no error, whereas the identity check
  // below reports the missing file as one.
  EXPECT_FALSE(asset_gc_delete_rows(fx.state(), gone).value());
  auto err = asset_gc_identity_check(fx.state(), gone);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().display(), "数据完整性检查失败：GC 队列引用的 asset_file 已不存在：12345");
}

}  // namespace
}  // namespace tessmark::storage
