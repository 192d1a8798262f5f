// Recording capture events: the reporter's cost per event (it never waits for the
// disk) and whether the writer thread keeps up with 100,000 events.
#include <benchmark/benchmark.h>

#include <thread>

#include "capture_diagnostics/app_event.h"
#include "capture_diagnostics/capture_diagnostics.h"
#include "capture_diagnostics/capture_record.h"
#include "capture_diagnostics/capture_writer.h"
#include "support/json.h"
#include "testing/temp_dir.h"

namespace tessmark::capture_diagnostics {
namespace {

CaptureLogEvent typical_event(const std::string& capture_id) {
  CaptureLogEvent e;
  e.stage = capture_stage_parse("clipboard_read_finished");
  e.capture_id = capture_id;
  e.outcome = capture_outcome_parse("success");
  e.elapsed_ms = 12;
  e.byte_length = 1'234'567;
  e.clipboard_formats = {3, 1};
  e.window_visible = true;
  return e;
}

void BM_RecordCaptureEvent(benchmark::State& state) {
  testing::TempDir tmp;
  CaptureDiagnostics diag;
  diag.enabled = true;
  if (!diag.start_writer(tmp / "logs")) state.SkipWithError("writer did not start");
  auto [id, created] = register_capture_session(diag, Json::object());
  std::uint64_t queued = 0;
  for (auto _ : state) queued += record_capture_event(diag, typical_event(id)) ? 1 : 0;
  // The writer keeps up when it drains the queue promptly and dropped (almost) nothing.
  auto queue = diag.writer();
  auto start = std::chrono::steady_clock::now();
  while (queue->queue_depth.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto drain_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  state.counters["queued"] = static_cast<double>(queued);
  state.counters["dropped"] = static_cast<double>(queue->dropped_events.load());
  state.counters["drain_after_ms"] = drain_ms;
  state.counters["writer_failures"] = static_cast<double>(queue->writer_failures.load());
  diag.shutdown();
}
BENCHMARK(BM_RecordCaptureEvent)->Iterations(100'000)->Unit(benchmark::kMicrosecond);

// The same 100,000 events at a steady rate (argument: microseconds between events).
// The writer's sustained rate is bounded by the rebuilds the 5 MiB cap forces
// (3.75 MiB rewritten and flushed every ~1.25 MiB appended).
void BM_RecordCaptureEventPaced(benchmark::State& state) {
  testing::TempDir tmp;
  CaptureDiagnostics diag;
  diag.enabled = true;
  if (!diag.start_writer(tmp / "logs")) state.SkipWithError("writer did not start");
  auto [id, created] = register_capture_session(diag, Json::object());
  auto next = std::chrono::steady_clock::now();
  double busy_us = 0;
  for (auto _ : state) {
    while (std::chrono::steady_clock::now() < next) {
    }
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(record_capture_event(diag, typical_event(id)));
    busy_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    next += std::chrono::microseconds(state.range(0));
  }
  auto queue = diag.writer();
  while (queue->queue_depth.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  state.counters["caller_us_per_event"] = busy_us / static_cast<double>(state.iterations());
  state.counters["dropped"] = static_cast<double>(queue->dropped_events.load());
  diag.shutdown();
}
BENCHMARK(BM_RecordCaptureEventPaced)->Arg(10)->Arg(100)->Iterations(100'000)->Unit(benchmark::kMicrosecond);

// The writer thread alone: lines per second it appends (512 queued at a time).
void BM_WriterThroughput(benchmark::State& state) {
  testing::TempDir tmp;
  CaptureDiagnostics diag;
  diag.enabled = true;
  if (!diag.start_writer(tmp / "logs")) state.SkipWithError("writer did not start");
  auto [id, created] = register_capture_session(diag, Json::object());
  auto queue = diag.writer();
  std::uint64_t written = 0;
  for (auto _ : state) {
    for (int i = 0; i < 512; ++i) written += record_capture_event(diag, typical_event(id)) ? 1 : 0;
    while (queue->queue_depth.load() != 0) std::this_thread::yield();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(written));
  state.counters["dropped"] = static_cast<double>(queue->dropped_events.load());
  diag.shutdown();
}
BENCHMARK(BM_WriterThroughput)->Iterations(200)->Unit(benchmark::kMillisecond);

// Serialising one record, the part of the reporter's cost that grows with the record.
void BM_SerializeRecord(benchmark::State& state) {
  CaptureLogRecord r;
  r.timestamp_ms = 1'772'352'930'042;
  r.timestamp = capture_log_timestamp_rfc3339(r.timestamp_ms);
  r.run_id = "run-1772352930042-1234";
  r.app_version = "0.1.0";
  r.capture_id = "cap-1772352930042-1234-17";
  r.stage = capture_stage_parse("clipboard_read_finished");
  r.outcome = capture_outcome_parse("success");
  r.byte_length = 1'234'567;
  for (auto _ : state) {
    std::string line;
    line.reserve(128);
    capture_log_record_serialize(r, line);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_SerializeRecord);

// Classifying one error text: a list of records journals one such text for each unreadable
// legacy group mark it leaves out, on every call (5,000 at a million records).
void BM_ClassifyAppError(benchmark::State& state) {
  const std::string message =
      "malformed legacy group object in paste record p123456 left out: legacy group object of the wrong form";
  for (auto _ : state) benchmark::DoNotOptimize(app_error_classify(0, message));
}
BENCHMARK(BM_ClassifyAppError);

}  // namespace
}  // namespace tessmark::capture_diagnostics
