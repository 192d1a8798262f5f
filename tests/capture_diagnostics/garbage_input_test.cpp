// Damaged journal bytes never crash a reader: random and mutated lines go
// through every parser and the snapshot builder and are only counted or refused.
#include <gtest/gtest.h>

#include <random>

#include "capture_diagnostics/app_event.h"
#include "capture_diagnostics/journal_test_util.h"
#include "capture_diagnostics/snapshot.h"

namespace tessmark::capture_diagnostics {
namespace {

using namespace test;

// Feeds 3000 damaged lines to the capture and application parsers and then, joined into one file,
// to the snapshot builder. A third are random bytes and the rest are valid lines with one to four
// edits. Parser results are discarded, since returning at all is the check. The fixed seed gives
// the same lines on each run, so a failure can be repeated.
TEST(GarbageInput, RandomAndMutatedLinesAreRefusedOrReadNeverACrash) {
  std::mt19937 rng(12345);
  auto full = record("cap-1-2-3", 5);
  full.scroll_capture = CaptureScrollMetadata{"scroll-1-2", 1, 3, 4, 5, 2, false};
  full.clipboard_formats = {0, 3};
  const std::string valid = line(full);
  AppDiagnosticEvent ev;
  ev.app_version = "1.2.3";
  const std::string valid_app = app_diagnostic_event_serialize(ev);
  std::string file;
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    if (i % 3 == 0) {
      s.resize(rng() % 300);
      for (auto& c : s) c = static_cast<char>(rng());
    } else {
      s = (i % 3 == 1) ? valid : valid_app;
      for (int k = 0, n = 1 + static_cast<int>(rng() % 4); k < n; ++k) {
        std::size_t at = rng() % s.size();
        switch (rng() % 3) {
          case 0: s[at] = static_cast<char>(rng()); break;
          case 1: s.erase(at, 1 + rng() % 8); break;
          // The string has 12 characters that matter to JSON, so the index stays clear of its
          // terminating NUL.
          default: s.insert(at, std::string(1 + rng() % 3, "{}[]\",:0\\-e."[rng() % 12])); break;
        }
        // Keeps the next `rng() % s.size()` from dividing by zero.
        if (s.empty()) s = "x";
      }
    }
    (void)capture_log_line_parse(s);
    (void)capture_log_line_accept(s);
    (void)capture_schema_probe(s);
    if (auto e = app_diagnostic_event_parse(s)) (void)app_diagnostic_event_is_valid(*e);
    file += s;
    file += '\n';
  }
  CaptureSnapshotFiles read;
  // Adds one long run of NULs and one of opening braces, both without a newline.
  read.files = {file, std::string(100'000, '\0'), std::string(20'000, '{')};
  auto snap = capture_diagnostics_snapshot_build(read, "run-1-1", {}, false, 1);
  ASSERT_TRUE(snap);
  EXPECT_GT((*snap)->malformed_line_count, 1000u);
}

}  // namespace
}  // namespace tessmark::capture_diagnostics
