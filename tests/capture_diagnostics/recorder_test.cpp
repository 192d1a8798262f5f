// The recorder and the session tables: identity and numbering of records,
// session checks, final outcomes, and what happens without a writer or when disabled.
#include <gtest/gtest.h>

#include <thread>

#include "capture_diagnostics/capture_diagnostics.h"
#include "capture_diagnostics/capture_sessions.h"
#include "capture_diagnostics/capture_writer.h"
#include "capture_diagnostics/journal_test_util.h"
#include "support/json.h"
#include "testing/temp_dir.h"

namespace tessmark::capture_diagnostics {
namespace {

using namespace test;

// Exercises the path from a capture event to a line in the run file, and the session tables that
// decide which capture id a record is filed under. The recorder tests build an event here, pass it
// to the record calls of a CaptureDiagnostics with or without a started writer, and read the
// accepted lines back through written(). The session tables belong to that shared state, so a test
// that touches them directly takes session_lock first. The session store test works on bare stores
// instead, with neither lock nor writer.
CaptureLogEvent event(std::string capture_id, std::string_view stage = "shortcut_pressed") {
  CaptureLogEvent e;
  e.capture_id = std::move(capture_id);
  e.stage = capture_stage_parse(stage);
  return e;
}

// Stops the writer and returns the accepted records of the run file.
std::vector<CaptureLogRecord> written(CaptureDiagnostics& state, const std::string& dir) {
  // The writer has to stop before the file is read, otherwise the read would race with lines still
  // being written.
  state.shutdown();
  std::vector<CaptureLogRecord> out;
  for (const auto& l : lines_of(slurp(dir + "/" + state.run_file_name()))) {
    auto r = capture_log_line_accept(l);
    // A refused line fails the test but does not end the helper, because the fatal ASSERT macros
    // need a function returning void.
    EXPECT_TRUE(r) << l;
    if (r) out.push_back(*r);
  }
  return out;
}

TEST(Recorder, RecordsCarryIdentityClocksAndSessionCheck) {
  testing::TempDir tmp;
  const std::string dir = tmp / "logs";
  CaptureDiagnostics state;
  state.enabled = true;
  ASSERT_TRUE(state.start_writer(dir));
  auto [id, created] = register_capture_session(state, Json::object());
  EXPECT_TRUE(capture_id_is_valid(id));
  // An empty id stands for an event outside any capture; it is filed as "lifecycle" without an
  // error kind.
  EXPECT_TRUE(record_capture_event(state, event("")));
  EXPECT_TRUE(record_capture_event(state, event(id, "capture_flow_started")));
  // Neither this id nor the 97-digit one names a registered session. Both events are still
  // recorded, but under "unknown-session" and with the matching error kind.
  EXPECT_TRUE(record_capture_event(state, event("cap_1")));
  EXPECT_TRUE(record_capture_event(state, event(std::string(97, '1'))));
  auto withkind = event("cap-9-9-9");
  withkind.error_kind = capture_error_kind_parse("copy_failed");
  EXPECT_TRUE(record_capture_event(state, withkind));
  auto big = event(id);
  // Values out of range cost only the excess, not the record: depth 250000 is written as 100000,
  // nine formats as eight, and asset key 0 is left out.
  big.queue_depth = 250000;
  big.clipboard_formats.assign(9, 3);
  big.asset_file_pk = 0;
  EXPECT_TRUE(record_capture_event(state, big));
  auto recs = written(state, dir);
  // Fatal on purpose, since the checks below index up to recs[5].
  ASSERT_EQ(recs.size(), 6u);
  for (std::size_t i = 0; i < recs.size(); ++i) {
    EXPECT_EQ(recs[i].event_sequence, i + 1);
    EXPECT_EQ(recs[i].run_id, state.run_id());
    EXPECT_EQ(recs[i].schema_version, 1);
    EXPECT_EQ(recs[i].process_id, static_cast<std::uint32_t>(::getpid()));
  }
  EXPECT_EQ(recs[0].capture_id, "lifecycle");
  EXPECT_FALSE(recs[0].error_kind);
  EXPECT_EQ(recs[1].capture_id, id);
  EXPECT_TRUE(recs[1].session_known);
  for (int i : {2, 3}) {
    EXPECT_EQ(recs[i].capture_id, "unknown-session");
    EXPECT_EQ(recs[i].error_kind, kErrorUnknownSession);
  }
  EXPECT_EQ(recs[4].error_kind, capture_error_kind_parse("copy_failed")) << "an errorKind already present is kept";
  EXPECT_EQ(recs[5].queue_depth, 100000u);
  EXPECT_EQ(recs[5].clipboard_formats.size(), 8u);
  EXPECT_FALSE(recs[5].asset_file_pk);
  EXPECT_TRUE(recs[0].timestamp.ends_with("Z"));
}

TEST(Recorder, WithoutWriterOrDisabledNothingIsWrittenButFinalOutcomesCloseSessions) {
  CaptureDiagnostics state;
  state.enabled = true;
  EXPECT_FALSE(record_capture_event(state, event("")));
  EXPECT_EQ(state.event_counter.load(), 0u) << "no sequence number is consumed before the writer";
  state.enabled = false;
  auto [id, created] = register_capture_session(state, Json::object());
  EXPECT_FALSE(record_capture_event(state, event(id)));
  // A final outcome answers true even while disabled and without a writer, because it still has to
  // close the session; the ordinary stage above answers false.
  EXPECT_TRUE(record_capture_event(state, event(id, "final_outcome")));
  std::lock_guard g(state.session_lock);
  EXPECT_FALSE(state.sessions.any_active());
  EXPECT_TRUE(state.sessions.known_ids.contains(id));
}

TEST(Recorder, FinalOutcomesFromRenderersAreTrackedOnce) {
  testing::TempDir tmp;
  CaptureDiagnostics state;
  state.enabled = true;
  ASSERT_TRUE(state.start_writer(tmp / "logs"));
  auto [id, created] = register_capture_session(state, Json::object());
  {
    std::lock_guard g(state.session_lock);
    state.sessions.current_renderer = "renderer-a";
  }
  auto fin = event(id, "final_outcome");
  EXPECT_FALSE(capture_diagnostics_record_event(state, kSourceFrontend, fin, std::nullopt, false));
  EXPECT_FALSE(capture_diagnostics_record_event(state, kSourceFrontend, fin, std::string("renderer-b"), false))
      << "a renderer that neither holds the lease nor is current is refused";
  {
    // The two refusals must leave the session open, or the report from the current renderer below
    // would have nothing left to close.
    std::lock_guard g(state.session_lock);
    EXPECT_TRUE(state.sessions.any_active());
  }
  EXPECT_TRUE(capture_diagnostics_record_event(state, kSourceFrontend, fin, std::string("renderer-a"), false));
  EXPECT_TRUE(capture_diagnostics_record_event(state, kSourceFrontend, fin, std::string("renderer-a"), false))
      << "a repeated final outcome already written answers true without a line";
  auto recs = written(state, tmp / "logs");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].stage, kStageFinalOutcome);
}

TEST(SessionStore, TrackingCodesAndHistoryTrim) {
  CaptureSessionStore s;
  capture_session_add_known(s, "cap-1-1-1", 1);
  s.handed_off.insert("cap-1-1-1");
  CaptureSessionCloser expiry{CaptureSessionCloser::Kind::kExpiry, {}};
  // A session that was handed off cannot be closed by expiry (code 4), while the backend closer is
  // accepted for the same id (code 0).
  EXPECT_EQ(capture_sessions_track(s, "cap-1-1-1", expiry, false).code, 4);
  CaptureSessionCloser backend{CaptureSessionCloser::Kind::kBackend, {}};
  auto first = capture_sessions_track(s, "cap-1-1-1", backend, true);
  EXPECT_EQ(first.code, 0);
  EXPECT_EQ(capture_sessions_track(s, "cap-1-1-1", backend, false).code, 2);
  // A repeat answers 2 as long as the first outcome is not marked written, and 3 once it is; the
  // state is set by hand because no writer runs here.
  s.final_outcomes["cap-1-1-1"].second = FinalOutcomeState::kWritten;
  EXPECT_EQ(capture_sessions_track(s, "cap-1-1-1", backend, false).code, 3);
  EXPECT_FALSE(capture_session_remove(s, "cap-9-9-9"));

  CaptureSessionStore h;
  // The inclusive bound adds one id more than the history limit, so the trim has exactly one to
  // drop. Id 0 is active, so id 1 goes instead.
  for (int i = 0; i <= static_cast<int>(kMaxSessionHistory); ++i) capture_session_add_known(h, "cap-1-1-" + std::to_string(i), i);
  h.handed_off.insert("cap-1-1-0");
  capture_session_history_trim(h);
  EXPECT_TRUE(h.known_ids.contains("cap-1-1-0")) << "the active oldest id moves to the back";
  EXPECT_FALSE(h.known_ids.contains("cap-1-1-1"));
  CaptureSessionStore all;
  for (int i = 0; i <= static_cast<int>(kMaxSessionHistory); ++i) {
    capture_session_add_known(all, "cap-1-1-" + std::to_string(i), i);
    all.handed_off.insert("cap-1-1-" + std::to_string(i));
  }
  capture_session_history_trim(all);
  EXPECT_EQ(all.known_ids.size(), kMaxSessionHistory + 1) << "nothing active is forgotten";
}

TEST(Recorder, ConcurrentReportersGetDistinctSequenceNumbers) {
  testing::TempDir tmp;
  CaptureDiagnostics state;
  state.enabled = true;
  ASSERT_TRUE(state.start_writer(tmp / "logs"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) record_capture_event(state, event(""));
    });
  // The reporters must finish before written() shuts the writer down beneath them.
  for (auto& t : threads) t.join();
  auto recs = written(state, tmp / "logs");
  std::set<std::uint64_t> seqs;
  for (const auto& r : recs) seqs.insert(r.event_sequence);
  EXPECT_EQ(seqs.size(), recs.size());
  // Four threads of 100 events make 400. A dropped event is allowed, but it must be counted, so
  // lines and drops together account for every call.
  EXPECT_EQ(recs.size() + state.writer()->dropped_events.load(), 400u);
}

}  // namespace
}  // namespace tessmark::capture_diagnostics
