// Batch jobs through tessmark-ipc over 10,000 seeded records: exactly the records with
// private text become system:private with a rules mark, the status events come in order, a
// cancel stops the job with every record either committed or untouched, and a harness killed
// midway leaves a consistent store that a new job completes. Also the slot's refusals.
#include <signal.h>

#include "privacy_management/batch_fixture.h"

namespace tessmark {
namespace {

using namespace privacy_test;

constexpr int kRecords = 10000;

// Records 1..n alternate OCR record / paste item; one in 7 holds a mobile number and one in
// 11 an e-mail address; the rest hold short numbers that match no detector.
std::set<std::string> seed_records(SeedStore& seed, int n) {
  const std::string series =
      "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM s WHERE i<" + std::to_string(n) + ") ";
  const std::string text =
      "CASE WHEN i % 7 = 0 THEN 'call me on 1380013' || printf('%04d', i % 10000) WHEN i % 11 = 0 THEN 'write to user' "
      "|| i || '@example.com' ELSE 'note ' || i || ' about lunch at 12' END";
  seed.exec("BEGIN");
  seed.exec(series + "INSERT INTO ocr_records(id, timestamp_ms, result, sort_key, unknown_json, created_at_ms, "
                     "updated_at_ms) SELECT 'o' || i, " + std::to_string(kDay0) + " + i, " + text + ", i, '{}', i, i "
                     "FROM s WHERE i % 2 = 1");
  seed.exec(series + "INSERT INTO paste_items(id, kind, text_content, asset_file_pk, filename, modified_at_ms, "
                     "unknown_json) SELECT 'p' || i, 'text', " + text + ", 1, 'p.txt', " + std::to_string(kDay0) +
            " + i, '{}' FROM s WHERE i % 2 = 0");
  seed.exec("COMMIT");
  std::set<std::string> expected;
  for (int i = 1; i <= n; ++i)
    if (i % 7 == 0 || i % 11 == 0) expected.insert((i % 2 ? "ocr:o" : "paste:p") + std::to_string(i));
  return expected;
}

const Json kBoth = {{"filter", {{"kinds", {"ocr", "paste"}}}}};

// Every private record carries an automatic rules mark with categories and a redaction.
void expect_rules_marks(SeedStore& seed) {
  EXPECT_EQ(seed.value("SELECT count(*) FROM ocr_records r JOIN ocr_record_tags rt ON rt.record_pk=r.record_pk "
                       "JOIN tags t ON t.tag_pk=rt.tag_pk WHERE t.id='system:private' AND NOT ("
                       "json_extract(r.unknown_json,'$.privacyManagement.reason')='rules' AND "
                       "json_extract(r.unknown_json,'$.privacyManagement.automatic')=1 AND "
                       "json_array_length(r.unknown_json,'$.privacyManagement.categories')>0 AND "
                       "json_array_length(r.unknown_json,'$.privacyManagement.redaction.spans')>0)"),
            "0");
}

TEST(PrivacyBatchJob, MarksExactlyThePrivateRecordsWithOrderedProgress) {
  TempDir home;
  SeedStore seed(home.path());
  const auto expected = seed_records(seed, kRecords);
  IpcSession ipc(home.path(), kZone);
  Json started = ok(ipc.call("privacy_management_batch_start", kBoth));
  EXPECT_EQ(started["phase"], "preparing");
  EXPECT_EQ(started["filter"], Json({{"kinds", {"ocr", "paste"}}, {"scope", "all"}, {"start_ms", nullptr},
                                     {"end_ms", nullptr}, {"include_private", false}}));
  const std::string job = started["job_id"];
  EXPECT_EQ(job.rfind("privacy-batch-", 0), 0u);
  // A second start while this one runs is refused and changes nothing.
  Json busy = ipc.call("privacy_management_batch_start", kBoth);
  EXPECT_EQ(err_text(busy), "privacy_batch_busy");

  Json done = wait_final(ipc);
  ASSERT_EQ(done["phase"], "completed") << done.dump();
  EXPECT_EQ(done["job_id"], job);
  EXPECT_EQ(done["total"], kRecords);
  EXPECT_EQ(done["processed"], kRecords);
  EXPECT_EQ(done["checked"], kRecords);
  EXPECT_EQ(done["matched"], expected.size());
  EXPECT_EQ(done["marked"], expected.size());
  EXPECT_EQ(done["skipped"], 0);
  EXPECT_EQ(done["failed"], 0);
  EXPECT_TRUE(done["error"].is_null());
  EXPECT_TRUE(done["stage"].is_null());
  EXPECT_TRUE(done["current_kind"].is_null());
  EXPECT_EQ(private_ids(seed), expected);
  expect_rules_marks(seed);
  // Clear records got a clear mark, not a tag.
  EXPECT_EQ(seed.value("SELECT json_extract(unknown_json,'$.privacyManagement.reason') FROM paste_items WHERE id='p2'"),
            "clear");

  // Status events of this job: revisions only grow, progress never goes back, the last is final.
  std::uint64_t revision = 0, processed = 0;
  std::vector<std::string> phases;
  std::set<std::string> changed;
  for (const Json& e : ipc.events()) {
    if (e["event"] == "privacy-management-changed") {
      for (const auto& id : e["payload"]["ids"]) changed.insert(e["payload"]["kind"].get<std::string>() + ":" + id.get<std::string>());
      continue;
    }
    if (e["event"] != "privacy-management-batch-changed" || e["payload"]["job_id"] != job) continue;
    const Json& s = e["payload"];
    EXPECT_GT(s["revision"].get<std::uint64_t>(), revision);
    EXPECT_GE(s["processed"].get<std::uint64_t>(), processed);
    EXPECT_GE(s["total"].get<std::uint64_t>(), s["processed"].get<std::uint64_t>());
    revision = s["revision"];
    processed = s["processed"];
    if (phases.empty() || phases.back() != s["phase"]) phases.push_back(s["phase"]);
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"preparing", "running", "completed"}));
  EXPECT_EQ(changed, expected);

  // A second job over the same records finds them already private and marks nothing.
  Json again = ok(ipc.call("privacy_management_batch_start", kBoth));
  EXPECT_NE(again["job_id"], job);
  EXPECT_GT(again["revision"].get<std::uint64_t>(), revision);
  Json second = wait_final(ipc);
  EXPECT_EQ(second["phase"], "completed");
  EXPECT_EQ(second["total"], kRecords - expected.size());
  EXPECT_EQ(second["marked"], 0);
  EXPECT_EQ(err_text(ipc.call("privacy_management_batch_cancel", {{"jobId", job}})), "privacy_batch_job_not_found");
  // Cancelling a finished job answers it unchanged.
  Json after = ok(ipc.call("privacy_management_batch_cancel", {{"jobId", second["job_id"]}}));
  EXPECT_EQ(after["phase"], "completed");
  EXPECT_EQ(after["revision"], second["revision"]);
}

TEST(PrivacyBatchJob, CancelStopsWithEveryRecordWhole) {
  TempDir home;
  SeedStore seed(home.path());
  const auto expected = seed_records(seed, kRecords);
  IpcSession ipc(home.path(), kZone);
  EXPECT_TRUE(ok(ipc.call("privacy_management_batch_status")).is_null());
  EXPECT_EQ(err_text(ipc.call("privacy_management_batch_cancel", {{"jobId", "nope"}})), "privacy_batch_job_not_found");
  const std::string job = ok(ipc.call("privacy_management_batch_start", kBoth))["job_id"];
  wait_status(ipc, [](const Json& s) { return final_phase(s) || s["processed"].get<std::uint64_t>() >= 200; });
  Json first = ok(ipc.call("privacy_management_batch_cancel", {{"jobId", job}}));
  Json second = ok(ipc.call("privacy_management_batch_cancel", {{"jobId", job}}));
  // A cancelling job may end at any moment, so a start here could race it; the refusal of a
  // start while a job runs is checked where the job certainly runs.
  if (first["phase"] == "cancelling")
    EXPECT_GT(second["revision"].get<std::uint64_t>(), first["revision"].get<std::uint64_t>());
  Json done = wait_final(ipc);
  ASSERT_EQ(done["phase"], first["phase"] == "cancelling" ? "cancelled" : "completed") << done.dump();
  EXPECT_TRUE(done["error"].is_null());
  const auto marked = private_ids(seed);
  EXPECT_EQ(marked.size(), done["marked"].get<std::size_t>());
  for (const auto& id : marked) EXPECT_TRUE(expected.contains(id)) << id;
  EXPECT_EQ(seed.value("SELECT count(*) FROM (SELECT unknown_json FROM ocr_records UNION ALL SELECT unknown_json FROM "
                       "paste_items) WHERE json_extract(unknown_json,'$.privacyManagement') IS NOT NULL"),
            std::to_string(done["checked"].get<std::uint64_t>()));
  expect_rules_marks(seed);
  // Once the job has ended, a new one starts.
  EXPECT_TRUE(ipc.call("privacy_management_batch_start", kBoth).contains("ok"));
  EXPECT_EQ(wait_final(ipc)["phase"], "completed");
  EXPECT_EQ(private_ids(seed), expected);
}

TEST(PrivacyBatchJob, KilledHarnessLeavesCommittedRecordsAndANewJobCompletes) {
  TempDir home;
  SeedStore seed(home.path());
  const auto expected = seed_records(seed, kRecords);
  std::size_t kept = 0;
  {
    IpcSession ipc(home.path(), kZone);
    ok(ipc.call("privacy_management_batch_start", kBoth));
    Json midway = wait_status(ipc, [](const Json& s) { return final_phase(s) || s["processed"].get<std::uint64_t>() >= 500; });
    ASSERT_FALSE(final_phase(midway)) << "the job ended before the harness could be stopped";
    ASSERT_EQ(::kill(ipc.pid(), SIGKILL), 0);
  }
  const auto marked = private_ids(seed);
  for (const auto& id : marked) EXPECT_TRUE(expected.contains(id)) << id;
  expect_rules_marks(seed);
  kept = marked.size();
  EXPECT_GT(kept, 0u);

  // The job does not resume: a new process has no job; a new job starts from the first key.
  IpcSession ipc(home.path(), kZone);
  EXPECT_TRUE(ok(ipc.call("privacy_management_batch_status")).is_null());
  Json preview = ok(ipc.call("privacy_management_batch_preview", kBoth));
  EXPECT_EQ(preview["total"], kRecords - kept);
  EXPECT_TRUE(preview["has_private"]);
  ok(ipc.call("privacy_management_batch_start", kBoth));
  Json done = wait_final(ipc);
  ASSERT_EQ(done["phase"], "completed") << done.dump();
  EXPECT_EQ(done["processed"], kRecords - kept);
  EXPECT_EQ(done["marked"], expected.size() - kept);
  EXPECT_EQ(private_ids(seed), expected);
  expect_rules_marks(seed);
}

}  // namespace
}  // namespace tessmark
