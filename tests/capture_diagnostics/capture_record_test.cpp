// The capture journal line: key order, omission rules, reading back, tolerance
// and rejection of damaged lines, sanitising and capture id forms.
#include <gtest/gtest.h>

#include "capture_diagnostics/capture_line.h"
#include "capture_diagnostics/capture_record.h"

namespace tessmark::capture_diagnostics {
namespace {

// Checks how a capture record becomes one journal line and how such a line is read back, repaired
// or refused. Tests start from a fresh minimal() record, change a few fields and pass it through
// line_of() or the sanitiser. The reader tests instead edit the serialized text, so each damaged
// line differs from a valid one in a known place. The last test covers two small text helpers that
// need no record.
CaptureLogRecord minimal() {
  CaptureLogRecord r;
  r.timestamp_ms = 1'772'352'930'042;
  // Derived from the number so that the two agree: 1772352930042 gives 2026-03-01T08:15:30.042Z,
  // the text expected below.
  r.timestamp = capture_log_timestamp_rfc3339(r.timestamp_ms);
  r.monotonic_ms = 5;
  r.event_sequence = 7;
  r.run_id = "run-1-2";
  r.app_version = "0.1.0";
  r.process_id = 42;
  r.source = kSourceBackend;
  r.capture_id = "lifecycle";
  r.stage = capture_stage_parse("shortcut_pressed");
  return r;
}

// The text ends at the closing brace with no newline; the with() helper below relies on that.
std::string line_of(const CaptureLogRecord& r) {
  std::string s;
  capture_log_record_serialize(r, s);
  return s;
}

TEST(CaptureRecord, MinimalRecordWritesTheTwelveKeysInOrder) {
  // Comparing the whole text pins order and spelling together. sessionKnown is written even when
  // false, unlike retentionTruncated, which is left out.
  EXPECT_EQ(line_of(minimal()),
            "{\"schemaVersion\":1,\"timestamp\":\"2026-03-01T08:15:30.042Z\",\"timestampMs\":1772352930042,"
            "\"monotonicMs\":5,\"eventSequence\":7,\"runId\":\"run-1-2\",\"appVersion\":\"0.1.0\",\"processId\":42,"
            "\"source\":\"backend\",\"captureId\":\"lifecycle\",\"sessionKnown\":false,\"stage\":\"shortcut_pressed\"}");
  EXPECT_EQ(capture_log_timestamp_rfc3339(0), "1970-01-01T00:00:00.000Z");
}

TEST(CaptureRecord, AbsentZeroAndFalseFieldsAreLeftOutButPresentFalseIsWritten) {
  auto r = minimal();
  // For these two fields an assigned zero is treated like an absent value, whereas an assigned
  // false in window_visible is information and must be written.
  r.dropped_events = 0;
  r.asset_file_pk = 0;
  r.window_visible = false;
  std::string s = line_of(r);
  EXPECT_EQ(s.find("droppedEvents"), std::string::npos);
  EXPECT_EQ(s.find("retentionTruncated"), std::string::npos);
  EXPECT_EQ(s.find("clipboardFormats"), std::string::npos);
  EXPECT_EQ(s.find("assetFilePk"), std::string::npos);
  EXPECT_NE(s.find("\"windowVisible\":false"), std::string::npos);
  EXPECT_EQ(s.find("null"), std::string::npos);
}

TEST(CaptureRecord, EscapesKeepTheRecordOnOneLine) {
  auto r = minimal();
  // Quote, backslash, newline and control byte 0x01 must come out escaped, while the two UTF-8
  // bytes of é pass through unchanged.
  r.capture_id = "a\"b\\c\nd\x01\xC3\xA9";
  std::string s = line_of(r);
  EXPECT_NE(s.find(R"("a\"b\\c\nd\u0001é")"), std::string::npos) << s;
  EXPECT_EQ(s.find('\n'), std::string::npos);
}

TEST(CaptureRecord, EveryFieldRoundTrips) {
  auto r = minimal();
  r.capture_id = "cap-1-2-3";
  r.session_known = true;
  r.dropped_events = 3;
  r.retention_truncated = true;
  r.outcome = capture_outcome_parse("failed");
  // The six values from here to clipboard_sequence run from 1 to 6, so two keys swapped in the
  // writer or the reader would break the comparison.
  r.elapsed_ms = 1;
  r.shortcut_to_frontend_ms = 2;
  r.timeout_ms = 3;
  r.byte_length = 4;
  r.asset_file_pk = 5;
  r.clipboard_sequence = 6;
  // The repeated 3 shows that order and duplicates survive; the list is not treated as a set.
  r.clipboard_formats = {3, 4, 3};
  r.error_kind = capture_error_kind_parse("copy_failed");
  // The smallest 32-bit value, written as a subtraction because 2147483648 itself does not fit in
  // an int.
  r.os_error_code = -2147483647 - 1;
  r.native_result = -1;
  r.session_generation = 9;
  r.main_view = 1;
  r.left_pane_mode = 2;
  r.history_search_active = true;
  r.viewing_history_active = false;
  r.window_visible = true;
  r.window_minimized = false;
  r.window_focused = true;
  r.screenshot_shortcut_enabled = false;
  r.queue_depth = 100000;
  r.record_id = "1234567890123-1";
  r.ocr_engine = 2;
  r.copy_mode = 4;
  r.scroll_capture = CaptureScrollMetadata{"scroll-1-2", 1, 12, 640, 480, 3, true};
  auto back = capture_log_line_parse(line_of(r));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, r);
}

struct LineCase {
  std::string_view name;
  std::string line;
  bool accepted;
};

TEST(CaptureRecord, ReaderToleratesOddLinesAndRejectsDamagedOnes) {
  const std::string base = line_of(minimal());
  // Cuts the final brace and appends a member, so {"a":1} with "b":2 becomes {"a":1,"b":2}. The
  // extra member follows the twelve regular keys, which makes any of those a duplicate.
  auto with = [&](std::string extra) { return base.substr(0, base.size() - 1) + "," + extra + "}"; };
  // Unknown members are skipped, even when repeated, but a known key may appear once only,
  // whatever its value. Null is fine for outcome and refused for retentionTruncated and
  // clipboardFormats. Integers must be written as integers: 1.0 and 1e3 fail although they are
  // whole. The positional scroll form accepts three entries and refuses two or eight. The binary
  // case passes its length of 5 because the text starts with a zero byte and would otherwise be
  // empty.
  const LineCase cases[] = {
      {"unknown nested member", with(R"("future":{"a":[1,{"b":null}]},"future":2)"), true},
      {"unknown stage string", R"({"stage":"SHORTCUT_PRESSED",)" + base.substr(1), false},  // stage twice
      {"outcome null", with(R"("outcome":null)"), true},
      {"outcome null then value", with(R"("outcome":null,"outcome":"ready")"), false},
      {"runId twice", with(R"("runId":"run-1-2")"), false},
      {"retentionTruncated null", with(R"("retentionTruncated":null)"), false},
      {"clipboardFormats null", with(R"("clipboardFormats":null)"), false},
      {"copyMode object form", with(R"("copyMode":{"image":null})"), true},
      {"copyMode object value 1", with(R"("copyMode":{"image":1})"), false},
      {"copyMode two members", with(R"("copyMode":{"image":null,"none":null})"), false},
      {"scroll without frameCount", with(R"("scrollCapture":{"mode":"manual"})"), false},
      {"scroll unknown mode", with(R"("scrollCapture":{"mode":"zig","frameCount":0})"), true},
      {"scroll positional", with(R"("scrollCapture":[null,"automatic",12])"), true},
      {"scroll positional short", with(R"("scrollCapture":[null,"automatic"])"), false},
      {"scroll positional eight", with(R"("scrollCapture":[null,"automatic",1,1,1,"no_overlap",true,1])"), false},
      {"osErrorCode min", with(R"("osErrorCode":-2147483648)"), true},
      {"osErrorCode over", with(R"("osErrorCode":2147483648)"), false},
      {"elapsed as float", with(R"("elapsedMs":1.0)"), false},
      {"elapsed exponent", with(R"("elapsedMs":1e3)"), false},
      {"byteLength negative", with(R"("byteLength":-1)"), false},
      {"trailing spaces", "  \t" + base + " \t ", true},
      {"trailing garbage", base + "x", false},
      {"two objects", base + base, false},
      {"byte order mark", "\xEF\xBB\xBF" + base, false},
      {"invalid utf-8", with("\"x\":\"\xC3\x28\""), false},
      {"binary garbage", std::string("\x00\xFF\x13{]", 5), false},
      {"empty", "", false},
      {"deep nesting", with("\"x\":" + std::string(200, '[') + std::string(200, ']')), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = capture_log_line_parse(c.line);
    EXPECT_EQ(parsed.has_value(), c.accepted) << (parsed ? "" : parsed.error());
  }
  // The differently cased key counts as unknown and is skipped; the line still parses because the
  // real stage key is present.
  auto stage_case = capture_log_line_parse(with(R"("Stage":"x")"));
  ASSERT_TRUE(stage_case);
  std::string upper = base;
  // 26 is the length of the replaced member: 7 for the quoted key, 1 for the colon and 18 for the
  // quoted value.
  upper.replace(upper.find("\"stage\":\"shortcut_pressed\""), 26, R"("stage":"SHORTCUT_PRESSED")");
  auto unknown = capture_log_line_parse(upper);
  ASSERT_TRUE(unknown);
  // An unrecognised stage value does not cost the line; it maps to the entry named unknown.
  EXPECT_EQ(kStageNames[unknown->stage], "unknown");
  std::string renamed = base;
  renamed.replace(renamed.find("\"stage\""), 7, "\"Stage\"");
  EXPECT_FALSE(capture_log_line_parse(renamed)) << "a differently cased key is skipped, then stage is missing";
}

TEST(CaptureRecord, SanitiserChecksIdentityAndNormalises) {
  struct Case {
    std::string run_id, capture_id, app_version;
    std::int64_t timestamp_ms;
    bool ok;
  };
  // Run ids need two numbers and cap ids three, and a number of 21 digits is too long. The words
  // lifecycle and unknown-session also pass as capture ids. A version needs three parts but may
  // have a leading zero; 49 characters are too many. The last row is one millisecond past the
  // greatest accepted timestamp.
  const Case cases[] = {
      {"run-1-2", "cap-1-2-3", "1.2.3", 0, true},
      {"run-00000000000000000001-9", "lifecycle", "1.2.3-beta.1", 8'210'266'876'799'999, true},
      {"run-1", "cap-1-2-3", "1.2.3", 0, false},
      {"run-1-2-3", "cap-1-2-3", "1.2.3", 0, false},
      {"run--2", "cap-1-2-3", "1.2.3", 0, false},
      {"RUN-1-2", "cap-1-2-3", "1.2.3", 0, false},
      {"run-1-" + std::string(21, '1'), "cap-1-2-3", "1.2.3", 0, false},
      {"run-1-2", "cap-1-2", "1.2.3", 0, false},
      {"run-1-2", "cap-1--3", "1.2.3", 0, false},
      {"run-1-2", "Cap-1-2-3", "1.2.3", 0, false},
      {"run-1-2", "unknown-session", "1.2.3+build.7", 0, true},
      {"run-1-2", "cap-1-2-3", "01.2.3", 0, true},
      {"run-1-2", "cap-1-2-3", "1.2", 0, false},
      {"run-1-2", "cap-1-2-3", "v1.2.3", 0, false},
      {"run-1-2", "cap-1-2-3", "1.2.3_x", 0, false},
      {"run-1-2", "cap-1-2-3", "1.2.3-" + std::string(43, 'a'), 0, false},
      {"run-1-2", "cap-1-2-3", "1.2.3", -1, false},
      {"run-1-2", "cap-1-2-3", "1.2.3", 8'210'266'876'800'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run_id + " " + c.capture_id + " " + c.app_version + " " + std::to_string(c.timestamp_ms));
    // Everything but the four listed fields stays valid, so a refusal can only come from the row
    // itself.
    auto r = minimal();
    r.run_id = c.run_id;
    r.capture_id = c.capture_id;
    r.app_version = c.app_version;
    r.timestamp_ms = c.timestamp_ms;
    EXPECT_EQ(capture_log_record_sanitize(r).has_value(), c.ok);
  }
  // Damage outside the identity fields is repaired and the record kept. Oversized values are cut
  // to their limits: nine formats to 8, depth 250000 to 100000, two million frames to one million.
  // Malformed ids are dropped, here a record id with an 11-digit suffix and a scroll id without
  // its second number.
  auto r = minimal();
  r.timestamp = "nonsense";
  r.session_known = true;
  r.clipboard_formats.assign(9, 3);
  r.queue_depth = 250000;
  r.asset_file_pk = 0;
  r.record_id = "1234567890123-12345678901";
  r.scroll_capture = CaptureScrollMetadata{"scroll-1-", 0, 2'000'000, {}, {}, {}, {}};
  auto s = capture_log_record_sanitize(r);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->timestamp, capture_log_timestamp_rfc3339(r.timestamp_ms));
  // The flag was set to true, but the record still carries the capture id lifecycle, and the
  // sanitiser clears it.
  EXPECT_FALSE(s->session_known);
  EXPECT_EQ(s->clipboard_formats.size(), 8u);
  EXPECT_EQ(s->queue_depth, 100000u);
  EXPECT_FALSE(s->asset_file_pk);
  EXPECT_FALSE(s->record_id);
  EXPECT_FALSE(s->scroll_capture->capture_id);
  EXPECT_EQ(s->scroll_capture->frame_count, 1'000'000u);
}

TEST(CaptureRecord, TrailingNumberAndSchemaProbe) {
  // The number after the last hyphen counts, or the whole text if there is none; a leading plus is
  // allowed. Zero stands for no usable number: nothing after the hyphen, a stray letter, or a
  // value one past the 64-bit maximum.
  const std::pair<std::string_view, std::uint64_t> numbers[] = {
      {"cap-1-2-3", 3}, {"cap-1-2-", 0}, {"42", 42}, {"x-+7", 7}, {"x-18446744073709551615", 18446744073709551615ull},
      {"x-18446744073709551616", 0}, {"x-1a", 0}};
  for (auto [text, n] : numbers) EXPECT_EQ(capture_id_trailing_number(text), n) << text;
  // The probe skips other members and returns version 2 as it stands; it does not judge whether
  // that version is supported.
  EXPECT_EQ(capture_schema_probe(R"({"x":[1],"schemaVersion":2})"), 2u);
  // A string, a fraction, a negative number, a missing key and a repeated key all yield no value
  // rather than a guess.
  for (std::string_view bad : {R"({"schemaVersion":"1"})", R"({"schemaVersion":1.0})", R"({"schemaVersion":-1})",
                               R"({"a":1})", R"({"schemaVersion":1,"schemaVersion":1})"})
    EXPECT_FALSE(capture_schema_probe(bad)) << bad;
}

}  // namespace
}  // namespace tessmark::capture_diagnostics
