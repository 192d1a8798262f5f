// The overview counters, the timeline by local day and the paged list of private records
// through tessmark-ipc, on one small fixture holding every mark reason, and the list's
// refusals of bad offsets and ranges.
#include <ctime>
#include <map>

#include "privacy_management/batch_fixture.h"
#include "support/clock.h"

namespace tessmark {
namespace {

using namespace privacy_test;

// The instant local 10000-01-01 00:00 (UTC+8) stands for: the end of usable mark times.
constexpr std::int64_t kHi = 253402272000000;

// One seeded record together with the answer expected for it. The counting test computes its
// expected numbers from shows, so a row added to the fixture changes the counters by itself, but
// the literal orders, indexes and totals in the list checks have to be updated by hand.
struct Row {
  std::string kind, id;
  std::string mark;        // JSON text of the mark, "" for none
  bool is_private = true;  // carries system:private
  bool deleted = false;    // OCR only
  // What the commands should make of it: "pending", "error" (pending model error),
  // "undated", a day key, or "" when it is in no answer at all.
  std::string shows;
};

// The time is pasted in unquoted, so the caller decides its JSON type: "5" gives a number, while a
// value that carries its own quotes gives a string, which is how p-string-time gets a time that
// does not count. An empty time leaves the key out.
std::string mark(bool automatic, const std::string& reason, const std::string& at) {
  return "{\"automatic\":" + std::string(automatic ? "true" : "false") + ",\"reason\":\"" + reason + "\"" +
         (at.empty() ? "" : ",\"marked_at_ms\":" + at) + ",\"categories\":[\"private_phone\"]}";
}

// The times sit on the edges of the local days: kDay1 - 1 still belongs to 2024-03-10 and kDay1
// opens 2024-03-11. In the same way kHi - 1 is the last usable time and kHi itself counts as
// undated. A waiting reason makes a record pending only with automatic true, so p-waiting-off is
// listed like a settled one.
std::vector<Row> fixture(std::int64_t now) {
  const auto t = [](std::int64_t v) { return std::to_string(v); };
  return {
      {"ocr", "o-rules", "{\"automatic\":true,\"reason\":\"rules\",\"marked_at_ms\":" + t(kDay0 + 1000) +
           ",\"categories\":[\"private_phone\"],\"matches\":{\"rules\":[{\"id\":\"builtin:private_phone\",\"name\":"
           "\"Phone\"}],\"model_categories\":[]}}", true, false, "2024-03-10"},
      {"paste", "p-manual", mark(false, "manual", t(kDay1 - 1)), true, false, "2024-03-10"},
      {"path_ref", "f-model", mark(true, "model", t(kDay1)), true, false, "2024-03-11"},
      {"ocr", "o-combined", mark(true, "combined", t(now)), true, false, "today"},
      {"paste", "p-waiting-off", mark(false, "model_pending", t(kDay0 + 5)), true, false, "2024-03-10"},
      {"paste", "p-clear", mark(false, "clear", t(kDay0 + 7)), true, false, "2024-03-10"},
      {"ocr", "o-unchecked", mark(false, "unchecked", t(kHi - 1)), true, false, "9999-12-31"},
      {"ocr", "o-none", "", true, false, "undated"},
      {"paste", "p-string-time", mark(true, "rules", "\"1710000000000\""), true, false, "undated"},
      {"path_ref", "f-at-hi", mark(false, "manual", t(kHi)), true, false, "undated"},
      // Records waiting for the model are path references: the background settling, which runs
      // meanwhile, has no text to judge for them and leaves their marks as they are.
      {"path_ref", "f-model-error", mark(true, "model_error", t(kDay0)), true, false, "error"},
      {"path_ref", "f-model-pending", mark(true, "model_pending", t(kDay0)), true, false, "pending"},
      {"paste", "p-batch-pending", mark(true, "batch_pending", t(kDay0)), true, false, "pending"},
      {"paste", "p-unreadable", mark(true, "unreadable", ""), true, false, "pending"},
      {"path_ref", "f-review", mark(true, "review_required", t(kDay0)), true, false, "pending"},
      {"ocr", "o-too-large", mark(true, "too_large", t(kDay0)), true, false, "pending"},
      {"ocr", "o-deleted", mark(true, "rules", t(kDay0)), true, true, ""},
      {"paste", "p-dismissed", mark(false, "dismissed", t(kDay0)), false, false, ""},
      {"ocr", "o-not-private", mark(true, "rules", t(kDay0)), false, false, ""},
  };
}

// Each record gets the same creation time, kDay0, so differences in day and order can come only
// from the marks. The tag is written apart from the mark, which lets the fixture hold a mark
// without the tag and the tag without a mark.
void seed_rows(SeedStore& seed, const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    const std::string json = r.mark.empty() ? "{}" : "{\"privacyManagement\":" + r.mark + "}";
    if (r.kind == "ocr") {
      seed.ocr(r.id, kDay0, "text of " + r.id, "", json);
      // The row keeps its tag and its mark and differs from a live one only by the deletion time,
      // so its absence from the answers is due to that column.
      if (r.deleted) seed.exec("UPDATE ocr_records SET deleted_at_ms=1 WHERE id=" + SeedStore::q(r.id));
      if (r.is_private) seed.tag("system:private", "ocr_record_tags", "ocr_records", "record_pk", r.id);
    } else if (r.kind == "paste") {
      seed.paste(r.id, kDay0, "text of " + r.id, "", json);
      if (r.is_private) seed.tag("system:private", "paste_item_tags", "paste_items", "item_pk", r.id);
    } else {
      seed.path(r.id, kDay0, "/home/u/" + r.id, "", json);
      if (r.is_private) seed.tag("system:private", "path_reference_tags", "path_references", "path_ref_pk", r.id);
    }
  }
}

// Shifting by eight hours before the division makes whole days start at local midnight, and
// gmtime_r then prints the local date. For 1710000000000, which is 16:00 UTC on 2024-03-09, the
// shifted value divides to exactly 19792 days, giving 2024-03-10.
std::string today_key(std::int64_t now) {
  const std::int64_t days = (now + 8 * 3600000) / 86400000;  // UTC+8
  const std::time_t secs = days * 86400;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// With no records the counters are zeros and the lists are empty arrays, not nulls or missing
// keys.
TEST(PrivacyOverview, EmptyStoreAnswersZeros) {
  TempDir home;
  SeedStore seed(home.path());
  IpcSession ipc(home.path(), kZone);
  EXPECT_EQ(ok(ipc.call("privacy_management_overview")),
            Json({{"today_count", 0}, {"total_count", 0}, {"automatic_count", 0}, {"pending_count", 0},
                  {"model_error_count", 0}}));
  EXPECT_EQ(ok(ipc.call("privacy_management_timeline")), Json({{"buckets", Json::array()}, {"undated_count", 0}}));
  EXPECT_EQ(ok(ipc.call("privacy_management_records", {{"offset", 0}, {"limit", 10}})),
            Json({{"total", 0}, {"records", Json::array()}}));
}

TEST(PrivacyOverview, CountsTimelineAndListOverEveryMarkReason) {
  TempDir home;
  SeedStore seed(home.path());
  // Read once, so the mark of o-combined and the day key expected for it come from the same
  // instant.
  const std::int64_t now = unix_now_ms();
  const auto rows = fixture(now);
  seed_rows(seed, rows);
  IpcSession ipc(home.path(), kZone);

  std::uint64_t total = 0, automatic = 0, pending = 0, errors = 0, undated = 0;
  // The map sorts its keys, and keys of the form year-month-day sort by date, so the buckets built
  // from it run from the oldest day to the newest, as the command must return them.
  std::map<std::string, std::map<std::string, int>> days;
  for (const Row& r : rows) {
    if (r.shows.empty()) continue;
    // Pending rows are kept out of the total, the automatic count and the timeline. A model error
    // counts as pending as well, so this fixture gives six pending, one of them an error, beside a
    // total of ten.
    if (r.shows == "pending" || r.shows == "error") {
      ++pending;
      errors += r.shows == "error";
      continue;
    }
    ++total;
    // The search relies on the exact spelling in the fixture, with no space after the colon. A row
    // without a mark has empty text and is not counted as automatic.
    automatic += r.mark.find("\"automatic\":true") != std::string::npos;
    if (r.shows == "undated") ++undated;
    else ++days[r.shows == "today" ? today_key(now) : r.shows][r.kind == "path_ref" ? "pathRef" : r.kind];
  }
  EXPECT_EQ(ok(ipc.call("privacy_management_overview")),
            Json({{"today_count", 1}, {"total_count", total}, {"automatic_count", automatic},
                  {"pending_count", pending}, {"model_error_count", errors}}));

  Json buckets = Json::array();
  // A kind with no record on a day is expected as 0, and a day with no records has no bucket. For
  // 2024-03-10 the fixture gives ocr 1, paste 3 and pathRef 0.
  for (const auto& [key, kinds] : days)
    buckets.push_back({{"key", key}, {"ocr", kinds.count("ocr") ? kinds.at("ocr") : 0},
                       {"paste", kinds.count("paste") ? kinds.at("paste") : 0},
                       {"pathRef", kinds.count("pathRef") ? kinds.at("pathRef") : 0}});
  EXPECT_EQ(ok(ipc.call("privacy_management_timeline")), Json({{"buckets", buckets}, {"undated_count", undated}}));

  // The whole list: newest mark first, ties by kind then id, undated last.
  Json all = ok(ipc.call("privacy_management_records", {{"offset", 0}, {"limit", 100}}));
  EXPECT_EQ(all["total"], total);
  std::vector<std::string> order;
  for (const auto& e : all["records"]) order.push_back(e["id"]);
  // The three undated records show the tie order, ocr before paste before path_ref. The order also
  // fixes the indexes used below: 4 is o-rules and 7 is o-none.
  const std::vector<std::string> newest_first = {"o-unchecked", "o-combined", "f-model", "p-manual", "o-rules",
                                                 "p-clear", "p-waiting-off", "o-none", "p-string-time", "f-at-hi"};
  EXPECT_EQ(order, newest_first);
  const Json& first = all["records"][4];
  EXPECT_EQ(first, Json({{"kind", "ocr"}, {"id", "o-rules"}, {"marked_at_ms", kDay0 + 1000}, {"reason", "rules"},
                         {"categories", {"private_phone"}},
                         {"matches", {{"rules", {{{"id", "builtin:private_phone"}, {"name", "Phone"}}}},
                                      {"model_categories", Json::array()}}},
                         {"preview", nullptr}}));
  // A private record without a mark is reported with the reason "manual" and a null time. Its
  // entry has no matches key, unlike that of o-rules, whose mark holds one.
  EXPECT_EQ(all["records"][7], Json({{"kind", "ocr"}, {"id", "o-none"}, {"marked_at_ms", nullptr}, {"reason", "manual"},
                                     {"categories", Json::array()}, {"preview", nullptr}}));

  struct Case {
    Json args;
    std::vector<std::string> ids;
    int total;
  };
  // A limit of 0 still returns one record, and an offset at the end returns none while the total
  // stays 10. The total counts what the range selects, not the page. The end of a range is
  // exclusive: endMs of kDay1 keeps p-manual at kDay1 - 1 and drops f-model at kDay1. A range,
  // even with only an end, leaves undated records out, and null arguments act as absent ones.
  const Case cases[] = {
      {{{"offset", 0}, {"limit", 0}}, {"o-unchecked"}, 10},
      {{{"offset", 2}, {"limit", 2}}, {"f-model", "p-manual"}, 10},
      {{{"offset", 10}, {"limit", 5}}, {}, 10},
      {{{"offset", 0}, {"limit", 500}, {"startMs", kDay0}, {"endMs", kDay1}},
       {"p-manual", "o-rules", "p-clear", "p-waiting-off"}, 4},
      {{{"offset", 0}, {"limit", 9}, {"endMs", kDay1}}, {"p-manual", "o-rules", "p-clear", "p-waiting-off"}, 4},
      {{{"offset", 0}, {"limit", 9}, {"startMs", kDay1}, {"endMs", kDay2}}, {"f-model"}, 1},
      {{{"offset", 0}, {"limit", 9}, {"undatedOnly", true}}, {"o-none", "p-string-time", "f-at-hi"}, 3},
      {{{"offset", 0}, {"limit", 9}, {"undatedOnly", nullptr}, {"startMs", nullptr}},
       std::vector<std::string>(newest_first.begin(), newest_first.begin() + 9), 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    Json page = ok(ipc.call("privacy_management_records", c.args));
    EXPECT_EQ(page["total"], c.total);
    std::vector<std::string> ids;
    for (const auto& e : page["records"]) ids.push_back(e["id"]);
    EXPECT_EQ(ids, c.ids);
  }
}

// Refusals come in two forms. An argument of the wrong type or width fails with a message naming
// the key and the command, while a readable value that breaks a rule of the list gives a fixed
// code behind the data error prefix.
TEST(PrivacyOverview, ListRefusesBadOffsetsAndRanges) {
  TempDir home;
  SeedStore seed(home.path());
  IpcSession ipc(home.path(), kZone);
  const std::string data = "数据格式错误：";
  struct Case {
    Json args;
    std::string error;  // "ARG:<key>" for the argument error naming the key
  };
  // The first offset is 2^63, one more than a signed 64-bit integer holds, yet it is refused by
  // code and not as a bad argument. Range ends must lie on local day boundaries, so kDay0 + 1 and
  // kDay1 - 1 fail, and the start must be before the end. A limit of 2^32 is one past the unsigned
  // 32-bit range and so fails as an argument.
  const Case cases[] = {
      {{{"offset", 9223372036854775808ull}, {"limit", 1}}, data + "privacy_invalid_offset"},
      {{{"offset", 0}, {"limit", 1}, {"startMs", kDay0 + 1}}, data + "privacy_invalid_time_range"},
      {{{"offset", 0}, {"limit", 1}, {"startMs", kDay0}, {"endMs", kDay0}}, data + "privacy_invalid_time_range"},
      {{{"offset", 0}, {"limit", 1}, {"startMs", kDay1}, {"endMs", kDay0}}, data + "privacy_invalid_time_range"},
      {{{"offset", 0}, {"limit", 1}, {"endMs", kDay1 - 1}}, data + "privacy_invalid_time_range"},
      {{{"offset", 0}, {"limit", 1}, {"undatedOnly", true}, {"startMs", kDay0}}, data + "privacy_invalid_time_range"},
      {{{"offset", 0}, {"limit", 1}, {"endMs", kHi + 86400000}}, data + "privacy_invalid_time_range"},
      {{{"offset", -1}, {"limit", 1}}, "ARG:offset"},
      {{{"limit", 1}}, "ARG:offset"},
      {{{"offset", 0}, {"limit", 4294967296ull}}, "ARG:limit"},
      {{{"offset", 0}, {"limit", 1.5}}, "ARG:limit"},
      {{{"offset", 0}, {"limit", 1}, {"startMs", "today"}}, "ARG:startMs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const std::string got = err_text(ipc.call("privacy_management_records", c.args));
    // Argument errors are checked for the two names they must contain, not for their full wording;
    // substr(4) drops the "ARG:" marker.
    if (c.error.rfind("ARG:", 0) == 0) {
      EXPECT_NE(got.find(c.error.substr(4)), std::string::npos) << got;
      EXPECT_NE(got.find("privacy_management_records"), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.error);
    }
  }
}

}  // namespace
}  // namespace tessmark
