// Snapshots of the capture journal: line framing and counts, record and session
// order, session summaries, and the cache that refuses expired or cleared snapshots.
#include <gtest/gtest.h>

#include "capture_diagnostics/diagnostics_commands.h"
#include "capture_diagnostics/journal_test_util.h"
#include "capture_diagnostics/snapshot.h"
#include "testing/temp_dir.h"

namespace tessmark::capture_diagnostics {
namespace {

using namespace test;

// Builds snapshots from journal text held in memory and checks what is derived from it: line
// counts, session summaries and dropped-event totals. The helper takes whole file contents, the
// run that counts as current, the ids of sessions still open and the snapshot number that goes
// into the ids; a failed build is reported and yields null. The cache test inserts such snapshots
// into a CaptureDiagnostics, after changing their age, generation or size, and looks them up by
// id. The last test is separate and checks the path rules of text exports against a temporary
// directory.
SnapshotPtr build(std::vector<std::string> files, const std::string& run = "run-1-1", std::set<std::string> open = {},
                  std::uint64_t number = 1) {
  CaptureSnapshotFiles read;
  read.files = std::move(files);
  auto s = capture_diagnostics_snapshot_build(read, run, open, false, number);
  EXPECT_TRUE(s);
  return s ? *s : nullptr;
}

// Drops the line feed that line() appends, so that each test can choose its own line ending.
std::string no_lf(const CaptureLogRecord& r) {
  auto l = line(r);
  l.pop_back();
  return l;
}

TEST(Snapshot, LineFramingAndCounts) {
  const std::string a = no_lf(record("lifecycle", 1));
  auto schema2 = record("lifecycle", 2);
  schema2.schema_version = 2;
  // Pads the record to the exact limit. Removing the closing brace takes 1 byte, the pad key with
  // its quotes adds 8 and the ending adds 2, a net 9 besides the padding itself.
  const std::string exact = a.substr(0, a.size() - 1) + ",\"pad\":\"" + std::string(16'384 - a.size() - 9, 'p') + "\"}";
  ASSERT_EQ(exact.size(), 16'384u);
  auto s = build({a + "\n\n" + a + "\r\n" + "\r\n" + exact + "\r\n" + exact + "x\n" + no_lf(schema2) + "\n" +
                  R"({"schemaVersion":"1"})" + "\n" + no_lf(record("cap-x", 3)) + "\n" + a});
  // The three are the plain line, its CRLF twin and the padded line, whose CR does not count
  // towards the 16,384 bytes. The bare LF between the first two is skipped without being counted
  // as malformed.
  EXPECT_EQ(s->records.size(), 3u);
  EXPECT_EQ(s->malformed_line_count, 5u) << "CR only, 16,385 bytes, string schema, rejected record, unterminated tail";
  EXPECT_EQ(s->unsupported_schema_count, 1u);
  auto empty = build({});
  EXPECT_FALSE(empty->oldest_event_at_ms);
  EXPECT_EQ(empty->snapshot_id, "snapshot-" + std::to_string(empty->generated_at_ms) + "-1");
}

TEST(Snapshot, SessionsSummariesAndOrder) {
  std::vector<std::string> lines;
  auto add = [&](CaptureLogRecord r) { lines.push_back(line(r)); };
  // Session A (current run): success after a failure, then a conflicting terminal, then a late record.
  auto a1 = record("cap-1-1-12", 10);
  a1.error_kind = capture_error_kind_parse("copy_failed");
  add(a1);
  auto a2 = record("cap-1-1-12", 11, "run-1-1", "final_outcome");
  a2.outcome = capture_outcome_parse("success");
  a2.elapsed_ms = 77;
  add(a2);
  auto a3 = record("cap-1-1-12", 12, "run-1-1", "final_outcome");
  // The later terminal decides: success at 11 followed by failed at 12 gives a failed session that
  // is also flagged as conflicting.
  a3.outcome = capture_outcome_parse("failed");
  add(a3);
  auto late = record("cap-1-1-12", 13, "run-1-1", "preview_overwritten_by_history");
  late.timestamp_ms = 1;  // earlier than everything: does not move the start
  late.timestamp = capture_log_timestamp_rfc3339(1);
  add(late);
  // The same capture id in another run; two unattributed records; a lifecycle session.
  add(record("cap-1-1-12", 20, "run-2-2"));
  add(record("unknown-session", 30));
  add(record("unknown-session", 31));
  add(record("lifecycle", 40));
  add(record("lifecycle", 41));
  // An open and an abandoned session of this run without terminals.
  add(record("cap-1-1-50", 50));
  add(record("cap-1-1-60", 60));
  std::string file;
  for (const auto& l : lines) file += l;
  auto s = build({file}, "run-1-1", {"cap-1-1-50"}, 4);
  // Seven sessions: cap-1-1-12 once per run, each unknown-session record on its own, both
  // lifecycle records together, and the ids ending in 50 and 60.
  ASSERT_EQ(s->sessions.size(), 7u);
  std::map<std::string, CaptureSessionSummary> by;
  // The first event time has to be part of the key, because the two unknown-session summaries
  // share both id and run and would otherwise overwrite each other.
  for (const auto& x : s->sessions) by[x.capture_id + "/" + std::to_string(x.current_run) + "/" + std::to_string(x.first_event_at_ms)] = x;
  EXPECT_EQ(s->sessions[0].session_key, "session-4-1");
  EXPECT_EQ(s->sessions[0].capture_id, "cap-1-1-60") << "newest first";
  const auto& a = by["cap-1-1-12/1/" + std::to_string(a1.timestamp_ms)];
  EXPECT_EQ(a.terminal_count, 2u);
  EXPECT_TRUE(a.has_conflicting_terminals);
  EXPECT_EQ(a.final_outcome, capture_outcome_parse("failed"));
  EXPECT_EQ(a.status, CaptureSessionStatus::kFailed);
  EXPECT_EQ(a.event_count, 4u);
  EXPECT_EQ(a.last_event_at_ms, a3.timestamp_ms);
  EXPECT_TRUE(a.has_preview_overwrite);
  // Taken from the last part of the capture id, not from the event sequence, which reaches 13 in
  // this session.
  EXPECT_EQ(a.capture_sequence, 12u);
  EXPECT_EQ(a.first_error_kind, capture_error_kind_parse("copy_failed"));
  EXPECT_TRUE(capture_session_needs_attention(a));
  int unknown = 0, lifecycle = 0;
  for (const auto& x : s->sessions) {
    SCOPED_TRACE(x.capture_id);
    if (x.capture_id == "unknown-session") {
      ++unknown;
      EXPECT_EQ(x.status, CaptureSessionStatus::kUnknown);
    }
    if (x.is_lifecycle) {
      ++lifecycle;
      EXPECT_EQ(x.status, CaptureSessionStatus::kLifecycle);
      EXPECT_EQ(x.event_count, 2u);
    }
    if (x.capture_id == "cap-1-1-50") {
      EXPECT_EQ(x.status, CaptureSessionStatus::kInProgress);
    }
    // Without a terminal, only being in the open set keeps a session in progress; the id ending in
    // 60 is not in it, and the copy from run-2-2 belongs to another run.
    if (x.capture_id == "cap-1-1-60" || (x.capture_id == "cap-1-1-12" && !x.current_run)) {
      EXPECT_EQ(x.status, CaptureSessionStatus::kIncomplete);
    }
  }
  EXPECT_EQ(unknown, 2);
  EXPECT_EQ(lifecycle, 1);
  EXPECT_EQ(s->incomplete_count, 2u);
  // The timeline's positions of a session follow eventSequence.
  const auto& positions = s->session_index.at(a.session_key);
  // The expected order is 10, 11, 12, 13. Sorting by time would put the late record first, as its
  // timestamp is 1.
  for (std::size_t i = 1; i < positions.size(); ++i)
    EXPECT_LT(s->records[positions[i - 1]].event_sequence, s->records[positions[i]].event_sequence);
}

TEST(Snapshot, DroppedEventsAreTheSumOfPerRunMaxima) {
  std::string file;
  // Run run-1-1 contributes its maximum 7, not its last value 5 nor the sum 15, and run-2-2
  // contributes 2, which makes 9.
  for (auto [seq, dropped, run] : {std::tuple{1, 3, "run-1-1"}, {2, 7, "run-1-1"}, {3, 5, "run-1-1"}, {4, 2, "run-2-2"}}) {
    auto r = record("lifecycle", seq, run);
    r.dropped_events = dropped;
    file += line(r);
  }
  auto s = build({file}, "run-2-2");
  EXPECT_EQ(s->dropped_events, 9u);
  EXPECT_EQ(s->current_run_dropped_events, 2u);
}

TEST(SnapshotCache, AtMostTwoAndExpiredOrClearedSnapshotsAreRefused) {
  CaptureDiagnostics state;
  auto make = [&](std::uint64_t n) {
    // The cast removes const so that the cases below can change the age, generation and size of a
    // built snapshot.
    auto s = std::const_pointer_cast<CaptureDiagnosticsSnapshot>(build({}, "run-1-1", {}, n));
    return s;
  };
  auto s1 = make(1), s2 = make(2), s3 = make(3);
  for (auto& s : {s1, s2, s3}) ASSERT_TRUE(capture_snapshot_cache_insert(state, s));
  // Inserting the third snapshot pushed out the first, which now answers the same way as one that
  // is too old.
  EXPECT_EQ(capture_snapshot_lookup(state, s1->snapshot_id).error(), diag_error(DiagnosticsErrorCode::kSnapshotExpired, true));
  EXPECT_TRUE(capture_snapshot_lookup(state, s3->snapshot_id));
  // A malformed id, too long here and non-ASCII below, is an invalid request rather than an
  // expired snapshot.
  EXPECT_EQ(capture_snapshot_lookup(state, std::string(97, 'a')).error(), diag_error(DiagnosticsErrorCode::kInvalidRequest, false));
  EXPECT_EQ(capture_snapshot_lookup(state, "snapshot-\xC3\xA9").error(), diag_error(DiagnosticsErrorCode::kInvalidRequest, false));
  // Exactly 300 seconds old is alive; 301 is not.
  auto old = make(4);
  old->created = std::chrono::steady_clock::now() - std::chrono::seconds(301);
  // Insertion accepts the aged snapshot; its age is judged at lookup.
  ASSERT_TRUE(capture_snapshot_cache_insert(state, old));
  EXPECT_EQ(capture_snapshot_lookup(state, old->snapshot_id).error().code, DiagnosticsErrorCode::kSnapshotExpired);
  auto other_generation = make(5);
  // A generation that differs from the state's is refused already at insertion, with the error
  // used for expiry.
  other_generation->generation = 1;
  EXPECT_EQ(capture_snapshot_cache_insert(state, other_generation).error(), diag_error(DiagnosticsErrorCode::kSnapshotExpired, true));
  auto huge = make(6);
  huge->estimated_bytes = kSnapshotBudgetBytes + 1;
  EXPECT_EQ(capture_snapshot_cache_insert(state, huge).error(), diag_error(DiagnosticsErrorCode::kMalformedData, false));
}

TEST(WriteFile, GuardedTextExports) {
  testing::TempDir tmp;
  // The ".." case is refused although it would resolve inside the directory, and ".json" counts as
  // a name without an extension.
  const std::pair<std::string, std::string> refused[] = {
      {"rel.json", "write_file: path must be absolute"},
      {tmp / "a/../b.json", "write_file: path must not contain '..' segments"},
      {tmp / "noext", "write_file: only .json/.txt/.md exports are allowed"},
      {tmp / ".json", "write_file: only .json/.txt/.md exports are allowed"},
      {tmp / "x.", "write_file: only .json/.txt/.md exports are allowed"},
      {tmp / "x.csv", "write_file: only .json/.txt/.md exports are allowed"},
  };
  for (const auto& [path, text] : refused) EXPECT_EQ(write_file_run(path, "x").error(), text) << path;
  EXPECT_TRUE(write_file_run(tmp / "A.JSON", "{}"));
  // Writing empty text over the existing export must truncate it, not leave the earlier "{}"
  // behind.
  EXPECT_TRUE(write_file_run(tmp / "A.JSON", ""));
  EXPECT_EQ(slurp(tmp / "A.JSON"), "");
  EXPECT_TRUE(write_file_run(tmp / "notes.Md", "# hi"));
  // A missing parent directory is not created; the system's error is passed on in the text.
  EXPECT_EQ(write_file_run(tmp / "missing/x.txt", "x").error(), "Failed to write file: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tessmark::capture_diagnostics
