// Application error records: classification, the event line and its reading rules.
#include <gtest/gtest.h>

#include "capture_diagnostics/app_event.h"

namespace tessmark::capture_diagnostics {
namespace {

// Checks how free-text error messages become diagnostic fields, and how an event is written as one
// JSON line and read back. The classification and reading tests are tables whose rows hold an
// input and its expected result, with a trace naming the row that fails. base_event supplies the
// minimal event that the serialisation and reading tests start from. Parsing and validity are
// judged separately, because a line can have the right form and still hold a value out of range.
struct ClassifyCase {
  std::string message;
  std::string_view kind;
  std::optional<std::uint16_t> status;
  std::optional<std::int32_t> os;
};

TEST(AppClassify, MessagesBecomeKindsStatusesAndCodes) {
  // "Aborted" counts as cancelled only as the whole message, after trimming and ignoring case;
  // "aborted." does not. A keyword behind 4096 other characters is not found. Numbers must fit
  // their field: 99999999999 exceeds 32 bits, so no OS code is set, and "status: -1" still gives
  // the http kind but no status. The literal before "borted" is split because a hex escape would
  // otherwise swallow the b as another digit.
  const ClassifyCase cases[] = {
      {"", "unknown", {}, {}},
      {"Aborted", "cancelled", {}, {}},
      {"  ABORTED\t", "cancelled", {}, {}},
      {"aborted.", "unknown", {}, {}},
      {"Connection aborted", "network", {}, {}},
      {std::string(4096, 'x') + "timeout", "unknown", {}, {}},
      {"Access is denied. (os error 5)", "unknown", {}, 5},
      {"No such file or directory (os error 2)", "not_found", {}, 2},
      {"HTTP 404", "http", 404, {}},
      {"HTTP 503 Service Unavailable", "resource_unavailable", 503, {}},
      {"Request failed with status code 404", "http", {}, {}},
      {"HTTP status: 503", "http", 503, {}},
      {"status 99", "unknown", {}, {}},
      {"status: -1", "http", {}, {}},
      {"HTTP status 200", "http", 200, {}},
      {"os error -5", "unknown", {}, -5},
      {"os error 99999999999", "unknown", {}, {}},
      {"Timed out while resolving DNS", "timeout", {}, {}},
      {"Model not found", "model_unavailable", {}, {}},
      {"磁盘空间不足", "disk_full", {}, {}},
      {"SQLITE_BUSY: database is locked", "database", {}, {}},
      // The first group with a keyword anywhere wins, whatever comes first in the text.
      {"Timeout after the request was CANCELLED", "cancelled", {}, {}},
      {"DATABASE TIMEOUT", "timeout", {}, {}},
      {"corrupt index: no such file", "not_found", {}, {}},
      {"lookup failed: dns", "network", {}, {}},
      {"timed ou", "unknown", {}, {}},
      {"\xff\xfe timeout \xe5", "timeout", {}, {}},
      {"\xc4\xb0nvalid input", "invalid_data", {}, {}},
      {"\xc3\x84" "borted", "unknown", {}, {}},
      {"操作超时", "timeout", {}, {}},
      {"malformed legacy group object in paste record p17 left out: legacy group object of the wrong form",
       "invalid_data", {}, {}},
  };
  for (const auto& c : cases) {
    // Cut to 60 bytes so that the row with 4096 filler characters does not flood the failure
    // output.
    SCOPED_TRACE(c.message.substr(0, 60));
    auto r = app_error_classify(0, c.message);
    // error_kind is an index into the name table; comparing names keeps the rows readable and
    // independent of the table's order.
    EXPECT_EQ(kAppErrorKindNames[r.error_kind], c.kind);
    EXPECT_EQ(r.http_status, c.status);
    EXPECT_EQ(r.os_code, c.os);
    EXPECT_FALSE(r.duration_ms);
  }
}

// Fields not set here keep their defaults, which the expected line below shows as backend,
// startup, unknown and zero counters.
AppDiagnosticEvent base_event() {
  AppDiagnosticEvent e;
  e.app_version = "1.2.3";
  e.run_id = 5;
  e.sequence = 1;
  e.timestamp_ms = 1000;
  return e;
}

TEST(AppEvent, SerialisesAlwaysKeysInOrderAndReadsBack) {
  auto e = base_event();
  // Comparing the exact text fixes the key order too. Counters are written even at zero, while
  // unset optional fields leave no key.
  EXPECT_EQ(app_diagnostic_event_serialize(e),
            R"({"schemaVersion":1,"appVersion":"1.2.3","runId":5,"sequence":1,"timestampMs":1000,"source":"backend",)"
            R"("operation":"startup","errorKind":"unknown","droppedEvents":0,"suppressedEvents":0,"ioFailures":0})");
  // Fills in fields that the minimal line omits, including a negative OS code, so the round trip
  // covers them as well.
  e.os_code = -3;
  e.http_status = 404;
  e.duration_ms = 7;
  e.ocr_engine = 2;
  e.source_module = 7;
  e.source_line = 10;
  e.source_column = 4;
  e.source = AppDiagnosticSource::kPanic;
  e.operation = kAppOperationPanic;
  auto back = app_diagnostic_event_parse(app_diagnostic_event_serialize(e));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, e);
}

TEST(AppEvent, ReadingAndValidityRules) {
  const std::string good = app_diagnostic_event_serialize(base_event());
  // Cuts off the closing brace, appends one member and closes the object again. Adding runId this
  // way therefore produces a duplicate key.
  auto with = [&](std::string_view extra) { return good.substr(0, good.size() - 1) + "," + std::string(extra) + "}"; };
  // `from` must occur in the good line; otherwise find gives npos and std::string::replace throws.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    std::string line;
    bool parses, valid;
  };
  // Unknown keys, duplicates, wrong types, unknown kind names and trailing text already fail the
  // parse, while a null httpStatus is accepted. Range limits only affect validity: a duration of
  // 604800000 ms, seven days, passes and one more does not; the largest run id is
  // 9007199254740991, which is 2^53 - 1.
  const Case cases[] = {
      {good, true, true},
      {"  " + good + " ", true, true},
      {with(R"("clientDroppedEvents":1)"), false, false},
      {replace(R"("errorKind":"unknown")", R"("errorKind":"Timeout")"), false, false},
      {replace(R"("runId":5)", R"("runId":"5")"), false, false},
      {with(R"("httpStatus":null)"), true, true},
      {with(R"("runId":5)"), false, false},
      {replace(R"("schemaVersion":1)", R"("schemaVersion":2)"), true, false},
      {with(R"("durationMs":604800000)"), true, true},
      {with(R"("durationMs":604800001)"), true, false},
      {replace(R"("runId":5)", R"("runId":9007199254740991)"), true, true},
      {replace(R"("runId":5)", R"("runId":9007199254740992)"), true, false},
      {replace(R"("appVersion":"1.2.3")", R"("appVersion":"01.2.3")"), true, true},
      {replace(R"("appVersion":"1.2.3")", R"("appVersion":"1.2.3-beta")"), true, false},
      {replace(R"("appVersion":"1.2.3")", R"("appVersion":"1..3")"), true, false},
      {replace(R"("appVersion":"1.2.3")", R"("appVersion":"1.2.")"), true, false},
      {with(R"("httpStatus":600)"), true, false},
      {with(R"("osCode":1.5)"), false, false},
      {good.substr(0, good.size() - 1), false, false},
      {good + "x", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto e = app_diagnostic_event_parse(c.line);
    EXPECT_EQ(e.has_value(), c.parses);
    // Rows that do not parse have no event to judge, so their second flag is not looked at.
    if (e) {
      EXPECT_EQ(app_diagnostic_event_is_valid(*e), c.valid);
    }
  }
  // The timestamps are equal, b has the lower run id (4 against 5) and the higher sequence (9
  // against 1). A positive result shows that the run id is compared before the sequence.
  auto a = base_event(), b = base_event();
  b.run_id = 4;
  b.sequence = 9;
  EXPECT_TRUE(app_diagnostic_event_order(a, b) > 0);
}

}  // namespace
}  // namespace tessmark::capture_diagnostics
