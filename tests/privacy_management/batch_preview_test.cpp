// Batch filters through tessmark-ipc: the refusals of preview and start (argument errors,
// invalid filters, ranges off local-day boundaries), and the preview's counts per kind and
// side with half-open ranges, private and deleted records.
#include "privacy_management/batch_fixture.h"

namespace tessmark {
namespace {

using namespace privacy_test;

std::string n(std::int64_t v) { return std::to_string(v); }

TEST(PrivacyBatchFilter, RefusesBadFiltersWithTheirCodes) {
  TempDir home;
  SeedStore seed(home.path());
  IpcSession ipc(home.path(), kZone);
  struct Case {
    // Kept as text, since some cases cannot be built as a Json value, such as an object with the
    // key scope twice.
    std::string filter;  // JSON text of the argument
    std::string preview_error;  // "" accepted; "ARG" the argument error
    std::string start_error;
  };
  const std::string range = ",\"start_ms\":";
  // Preview accepts missing or empty kinds, where start refuses them. A range needs both ends, a
  // start before its end, and both on local midnights: kDay0 + 1 is a millisecond past one and
  // kDay1 - 3600000 is 23:00. The far bounds lie before year 1 and after year 9999.
  // 9223372036854775808 is one more than a signed 64-bit integer holds, so it already fails as an
  // argument, as do wrong types, unknown names and a repeated key.
  const Case cases[] = {
      {R"({"kinds":[]})", "", "privacy_batch_invalid_filter"},
      {R"({})", "", "privacy_batch_invalid_filter"},
      {R"({"kinds":["ocr","ocr"]})", "privacy_batch_invalid_filter", "privacy_batch_invalid_filter"},
      {R"({"kinds":["ocr","paste","ocr"]})", "privacy_batch_invalid_filter", "privacy_batch_invalid_filter"},
      {R"({"kinds":["ocr"],"start_ms":)" + n(kDay0) + "}", "privacy_batch_invalid_filter",
       "privacy_batch_invalid_filter"},
      {R"({"kinds":["ocr"],"end_ms":)" + n(kDay1) + "}", "privacy_batch_invalid_filter", "privacy_batch_invalid_filter"},
      {R"({"kinds":["ocr"],"start_ms":)" + n(kDay0) + ",\"end_ms\":" + n(kDay0) + "}", "privacy_invalid_time_range",
       "privacy_invalid_time_range"},
      {R"({"kinds":["ocr"],"start_ms":)" + n(kDay1) + ",\"end_ms\":" + n(kDay0) + "}", "privacy_invalid_time_range",
       "privacy_invalid_time_range"},
      {R"({"kinds":["ocr"],"start_ms":)" + n(kDay0 + 1) + ",\"end_ms\":" + n(kDay1) + "}",
       "privacy_invalid_time_range", "privacy_invalid_time_range"},
      {R"({"kinds":["ocr"],"start_ms":)" + n(kDay0) + ",\"end_ms\":" + n(kDay1 - 3600000) + "}",
       "privacy_invalid_time_range", "privacy_invalid_time_range"},
      {R"({"kinds":["ocr"],"start_ms":-70000000000000,"end_ms":)" + n(kDay0) + "}", "privacy_invalid_time_range",
       "privacy_invalid_time_range"},
      {R"({"kinds":["ocr"],"start_ms":)" + n(kDay0) + ",\"end_ms\":300000000000000}", "privacy_invalid_time_range",
       "privacy_invalid_time_range"},
      {R"({"kinds":["path_ref"]})", "ARG", "ARG"},
      {R"({"kinds":null})", "ARG", "ARG"},
      {R"({"scope":null})", "ARG", "ARG"},
      {R"({"scope":"favorites"})", "ARG", "ARG"},
      {R"({"include_private":"yes"})", "ARG", "ARG"},
      {R"({"kinds":["ocr"],"start_ms":1.5,"end_ms":)" + n(kDay1) + "}", "ARG", "ARG"},
      {R"({"kinds":["ocr"],"start_ms":9223372036854775808,"end_ms":)" + n(kDay1) + "}", "ARG", "ARG"},
      {R"({"kinds":["ocr"],"scope":"all","scope":"history"})", "ARG", "ARG"},
      {R"("ocr")", "ARG", "ARG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    // Both commands get the same filter, each with its own expected answer, because they differ on
    // empty kinds.
    for (const auto& [command, expected] : {std::pair{"privacy_management_batch_preview", c.preview_error},
                                            std::pair{"privacy_management_batch_start", c.start_error}}) {
      // Sent as raw text so that the repeated key and the odd numbers reach the parser unchanged.
      Json reply = ipc.call_raw(command, "{\"filter\":" + c.filter + "}");
      if (expected.empty()) {
        EXPECT_TRUE(reply.contains("ok")) << reply.dump();
      } else if (expected == "ARG") {
        // rfind at position 0 tests for a prefix: the rest of the message depends on what was
        // wrong with the argument.
        EXPECT_EQ(err_text(reply).rfind(filter_error(command), 0), 0u) << reply.dump();
      } else {
        EXPECT_EQ(err_text(reply), expected);
      }
    }
  }
  // No refused start left a job behind.
  EXPECT_TRUE(ok(ipc.call("privacy_management_batch_status")).is_null());
}

// Builds the reply's list from numbers in the order ocr history, ocr archive, paste history, paste
// archive. Takes at most four, the length of kinds.
Json counts(std::initializer_list<int> v) {
  const char* kinds[] = {"ocr", "ocr", "paste", "paste"};
  Json out = Json::array();
  int i = 0;
  for (int c : v) {
    out.push_back({{"kind", kinds[i]}, {"scope", i % 2 == 0 ? "history" : "archive"}, {"count", c}});
    ++i;
  }
  return out;
}

TEST(PrivacyBatchFilter, PreviewCountsHalfOpenRangesPerKindAndSide) {
  TempDir home;
  SeedStore seed(home.path());
  seed.ocr("o-start", kDay0, "at the start");
  // Exactly at the end of the first day, so a range ending at kDay1 leaves it out and one starting
  // there takes it in.
  seed.ocr("o-end", kDay1, "at the end");
  // The last argument puts the record on the archive side.
  seed.ocr("o-archived", kDay0 + 5, "archived", "2024-03");
  seed.ocr("o-deleted", kDay0 + 6, "deleted");
  seed.exec("UPDATE ocr_records SET deleted_at_ms=1 WHERE id='o-deleted'");
  // Tagged private although deleted, to show that neither has_private nor the counts take it in.
  seed.tag("system:private", "ocr_record_tags", "ocr_records", "record_pk", "o-deleted");
  seed.ocr("o-private", kDay0 + 7, "private");
  seed.paste("p-history", kDay0 + 1, "paste");
  seed.paste("p-archived", kDay0 + 2, "paste archived", "2024-03");
  IpcSession ipc(home.path(), kZone);
  auto preview = [&](const Json& filter) {
    return ok(ipc.call("privacy_management_batch_preview", {{"filter", filter}}));
  };
  const Json day = {{"kinds", {"ocr", "paste"}}, {"start_ms", kDay0}, {"end_ms", kDay1}};

  // A deleted record's tag does not count as private.
  Json p = preview(day);
  EXPECT_FALSE(p["has_private"]);
  // The 2 are o-start and o-private, which has no tag yet; o-end and o-deleted are left out.
  EXPECT_EQ(p["counts"], counts({2, 1, 1, 1}));
  // Tagged while the session is running: the next preview has to read the store again to see it.
  seed.tag("system:private", "ocr_record_tags", "ocr_records", "record_pk", "o-private");

  p = preview(day);
  const Json expected_keys = {"total",        "counts",         "available_counts", "model_enabled", "combine_rules",
                              "model_ready",  "model_provider", "model_categories", "has_private"};
  // Collected into an array, so the comparison checks the order of the keys as well as their
  // names.
  Json keys = Json::array();
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, expected_keys);
  // Now that o-private is private and the filter does not include such records, ocr history falls
  // from 2 to 1.
  EXPECT_EQ(p["counts"], counts({1, 1, 1, 1}));
  // These counts ignore range and privacy: the 3 are o-start, o-end and o-private. Only the
  // deleted record stays out.
  EXPECT_EQ(p["available_counts"], counts({3, 1, 1, 1}));
  EXPECT_EQ(p["total"], 4);
  EXPECT_TRUE(p["has_private"]);
  EXPECT_FALSE(p["model_enabled"]);
  EXPECT_FALSE(p["combine_rules"]);
  EXPECT_FALSE(p["model_ready"]);
  EXPECT_TRUE(p["model_provider"].is_null());
  EXPECT_TRUE(p["model_categories"].is_null());

  struct Case {
    Json filter;
    Json counts;
    int total;
  };
  // The counts follow the range and include_private but not kinds or scope, which narrow only the
  // total. For paste in history without a range, ocr history still counts 2, o-start and o-end,
  // while the total is 1, p-history alone. With empty kinds the counts stay and the total is 0.
  const Case cases[] = {
      {{{"kinds", {"ocr", "paste"}}, {"start_ms", kDay0}, {"end_ms", kDay1}, {"include_private", true}},
       counts({2, 1, 1, 1}), 5},
      {{{"kinds", {"ocr"}}, {"scope", "archive"}, {"start_ms", kDay0}, {"end_ms", kDay1}}, counts({1, 1, 1, 1}), 1},
      {{{"kinds", {"paste"}}, {"scope", "history"}}, counts({2, 1, 1, 1}), 1},
      {{{"kinds", {"paste", "ocr"}}}, counts({2, 1, 1, 1}), 5},
      {{{"kinds", Json::array()}}, counts({2, 1, 1, 1}), 0},
      {{{"kinds", {"ocr"}}, {"start_ms", kDay1}, {"end_ms", kDay2}}, counts({1, 0, 0, 0}), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter.dump());
    Json got = preview(c.filter);
    EXPECT_EQ(got["counts"], c.counts);
    // The same for each filter, as nothing in the filter narrows these counts.
    EXPECT_EQ(got["available_counts"], counts({3, 1, 1, 1}));
    EXPECT_EQ(got["total"], c.total);
  }
}

}  // namespace
}  // namespace tessmark
