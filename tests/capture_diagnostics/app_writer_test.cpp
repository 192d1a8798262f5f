// The application error journal: private file rules, the non-blocking producers
// with duplicate suppression and counted losses, and the writer thread.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "capture_diagnostics/app_diagnostics.h"
#include "capture_diagnostics/app_errors.h"
#include "capture_diagnostics/journal_test_util.h"
#include "capture_diagnostics/private_files.h"
#include "testing/temp_dir.h"

namespace tessmark::capture_diagnostics {
namespace {

using namespace test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Tests the journal from the bottom up: first the private file helpers, then send on the producer
// side, then the writer thread that moves queued events into a file for the run. A typical test
// starts a writer in a temporary directory, sends reports, and looks at the files only after
// request_snapshot, request_clear or shutdown has returned. Shared counters tell what was dropped,
// suppressed or failed. send succeeds only between writer_start and shutdown, so the order of
// these calls matters.
TEST(PrivateFiles, LinksAndSecondHardLinksAreNeverTouched) {
  testing::TempDir tmp;
  spit(tmp / "target", "t");
  fs::create_symlink(tmp / "target", tmp / "sym");
  spit(tmp / "plain", "p");
  // Both names now lead to one file with a link count of 2, and opening it through either would
  // reach the same data.
  fs::create_hard_link(tmp / "plain", tmp / "hard");
  // The writing modes matter most: a refusal has to come before any truncation or creation, which
  // the check of the target's content afterwards confirms.
  for (auto mode : {PrivateFileMode::kRead, PrivateFileMode::kAppend, PrivateFileMode::kWrite}) {
    auto s = app_diagnostics_open_private_file(tmp / "sym", mode);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, kNotPrivateText);
    auto h = app_diagnostics_open_private_file(tmp / "hard", mode);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message, kNotPrivateText);
  }
  EXPECT_EQ(slurp(tmp / "target"), "t");
  EXPECT_TRUE(app_diagnostics_open_private_file(tmp / "new", PrivateFileMode::kAppend)) << "append creates";
  // The append just above created the file, so creating it as new has to fail with EEXIST.
  EXPECT_EQ(app_diagnostics_open_private_file(tmp / "new", PrivateFileMode::kCreateNew).error().os_code, EEXIST);
  // Replaced between the open and the second open.
  auto fd = app_diagnostics_open_private_file(tmp / "new", PrivateFileMode::kRead);
  ASSERT_TRUE(fd);
  // The open descriptor keeps the removed file alive, so the file written next under the same name
  // is certain to be a different one.
  fs::remove(tmp / "new");
  spit(tmp / "new", "other");
  EXPECT_EQ(app_diagnostics_verify_same_file(tmp / "new", fd->get()).error().message, kNotPrivateText);
  // Removal: missing is fine, a link goes (not its target), a directory never.
  EXPECT_TRUE(app_diagnostics_remove_entry(tmp / "missing", false));
  // The second argument decides whether a link may be removed: with false it is refused, with true
  // the link itself goes.
  EXPECT_FALSE(app_diagnostics_remove_entry(tmp / "sym", false));
  EXPECT_TRUE(app_diagnostics_remove_entry(tmp / "sym", true));
  // symlink_status looks at the link itself; a plain exists would follow it and answer for the
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "sym")));
  EXPECT_TRUE(fs::exists(tmp / "target"));
  fs::create_directory(tmp / "dir");
  EXPECT_FALSE(app_diagnostics_remove_entry(tmp / "dir", true));
  // Something other than a directory already has this name, so the call fails and leaves it alone.
  EXPECT_FALSE(app_diagnostics_ensure_directory(tmp / "target", false));
  fs::create_directory_symlink(tmp / "dir", tmp / "dirlink");
  EXPECT_FALSE(app_diagnostics_ensure_directory(tmp / "dirlink", true));
  // With false, a missing directory counts as success but is not created.
  EXPECT_TRUE(app_diagnostics_ensure_directory(tmp / "absent", false));
  EXPECT_FALSE(fs::exists(tmp / "absent"));
  // Replacement: whole or not at all, never over a directory, nothing left behind.
  EXPECT_TRUE(app_diagnostics_replace_file(tmp / "out.jsonl", "abc"));
  EXPECT_EQ(slurp(tmp / "out.jsonl"), "abc");
  EXPECT_FALSE(app_diagnostics_replace_file(tmp / "dir", "abc"));
  // plain shares its data with hard, so reading it afterwards shows whether the refused
  // replacement wrote anything.
  EXPECT_FALSE(app_diagnostics_replace_file(tmp / "hard", "abc"));
  EXPECT_EQ(slurp(tmp / "plain"), "p");
  EXPECT_EQ(app_diagnostics_replace_file("/", "x").error().message, "invalid destination");
  for (const auto& n : names_in(tmp.path())) EXPECT_FALSE(n.starts_with(".tessmark-app-log-")) << n;
}

// `kind` must be a name in kAppErrorKindNames, since the lookup result is dereferenced unchecked.
// Varying `os` gives reports that do not suppress one another.
AppDiagnosticReport report(std::string_view kind = "timeout", std::optional<std::int32_t> os = {}) {
  AppDiagnosticReport r;
  r.operation = 3;
  r.error_kind = *app_enum_find(kAppErrorKindNames, kind);
  r.os_code = os;
  return r;
}

TEST(AppProducers, SuppressionCountsAndCancelledReports) {
  testing::TempDir tmp;
  // The third argument is the run id, which comes back in the stored event at the end.
  AppDiagnostics state(true, 14, 77);
  auto now = Clock::now();
  // The clock reads `now` by reference, so the test moves time forward by changing the variable
  // and needs no sleeping.
  state.set_clock([&] { return now; });
  EXPECT_FALSE(state.send(report(), AppDiagnosticSource::kBackend));
  EXPECT_EQ(state.counters->dropped_events.load(), 1u) << "no writer yet: one dropped";
  ASSERT_TRUE(state.writer_start(tmp / "logs", "application-errors-2026-01-01_00-00-00.000-1-0.jsonl"));
  // Starting again in the same directory succeeds even with another file name; a different
  // directory is an error.
  EXPECT_TRUE(state.writer_start(tmp / "logs", "other"));
  EXPECT_EQ(state.writer_start(tmp / "elsewhere", "x").error().message, "application diagnostics already initialized");
  EXPECT_TRUE(state.send(report(), AppDiagnosticSource::kBackend));
  // Still inside the suppression window that the first report opened. The suppressed repeat does
  // not extend it, since the same report passes two seconds later, at 31 seconds.
  now += std::chrono::seconds(29);
  EXPECT_FALSE(state.send(report(), AppDiagnosticSource::kBackend));
  EXPECT_EQ(state.counters->suppressed_events.load(), 1u);
  EXPECT_TRUE(state.send(report("timeout", 5), AppDiagnosticSource::kBackend)) << "another osCode is another key";
  now += std::chrono::seconds(2);
  EXPECT_TRUE(state.send(report(), AppDiagnosticSource::kBackend)) << "31 seconds after the first";
  // A cancelled report is not an error worth recording: it is refused, and the 9 client drops it
  // carries are not added either.
  auto cancelled = report("cancelled");
  cancelled.client_dropped_events = 9;
  const auto dropped = state.counters->dropped_events.load();
  EXPECT_FALSE(state.send(cancelled, AppDiagnosticSource::kFrontend));
  EXPECT_EQ(state.counters->dropped_events.load(), dropped);
  auto front = report("type_error");
  front.client_dropped_events = 5;
  EXPECT_TRUE(state.send(front, AppDiagnosticSource::kFrontend));
  // Both calls add their 5 client drops, which makes 10. The suppressed report is not itself
  // counted as dropped.
  EXPECT_FALSE(state.send(front, AppDiagnosticSource::kFrontend));
  EXPECT_EQ(state.counters->dropped_events.load(), dropped + 10) << "client drops count even when suppressed";
  ASSERT_TRUE(state.shutdown());
  EXPECT_FALSE(state.send(report("network"), AppDiagnosticSource::kBackend));
  auto snap = app_diagnostics_load_snapshot(tmp / "logs");
  ASSERT_TRUE(snap);
  // The four are the first timeout, the one with OS code 5, the timeout after 31 seconds and the
  // type_error.
  ASSERT_EQ(snap->events.size(), 4u) << "queued events are all in the file once shutdown returns";
  EXPECT_EQ(snap->events[0].sequence, 1u);
  EXPECT_EQ(snap->events[0].run_id, 77u);
}

TEST(AppProducers, AStalledWriterMakesTheProducerDropInsteadOfWaiting) {
  testing::TempDir tmp;
  AppDiagnostics state(true, 14, 1);
  std::atomic<bool> release{false};
  std::atomic<bool> first{true};
  AppWriterHooks hooks;
  // Runs on the writer thread before a message is handled. The exchange lets only the first
  // message wait; later ones pass straight through.
  hooks.before_message = [&] {
    if (first.exchange(false))
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  ASSERT_TRUE(state.writer_start(tmp / "logs", "application-errors-2026-01-01_00-00-00.000-1-0.jsonl", hooks));
  // The writer takes the first event and stalls; 128 more fill the channel.
  int queued = 0;
  for (int i = 0; i < 200; ++i) {
    // Each report gets its own OS code, so none is suppressed and every refusal comes from the
    // full channel.
    AppDiagnosticReport r = report("timeout", i);
    if (state.send(r, AppDiagnosticSource::kBackend)) ++queued;
  }
  // If the writer has already taken the first event out, 1 held plus 128 waiting makes 129; if it
  // has not, the channel is full at 128. The drops are then 71 or 72 of the 200.
  EXPECT_LE(queued, 129);
  EXPECT_GE(queued, 128);
  EXPECT_EQ(state.counters->dropped_events.load(), static_cast<std::uint64_t>(200 - queued));
  EXPECT_LE(state.counters->queued_events.load(), 129u);
  // Must come before shutdown, which waits for the queue to be written and would otherwise hang on
  // the stalled writer.
  release = true;
  ASSERT_TRUE(state.shutdown());
  EXPECT_EQ(app_diagnostics_load_snapshot(tmp / "logs")->events.size(), static_cast<std::size_t>(queued));
}

TEST(AppWriter, RebuildSnapshotLimitsAndClear) {
  testing::TempDir tmp;
  const std::string dir = tmp / "logs";
  fs::create_directories(dir);
  const std::string run = "application-errors-2026-01-01_00-00-00.000-1-0.jsonl";
  // An old fixed-name file far over 2 MiB is skipped and counted by snapshots.
  spit(dir + "/application-errors.jsonl", std::string(3'000'000, 'x'));
  spit(dir + "/application-errors.previous.jsonl", "\n \t\n{\"unknown\":1}\n");
  AppDiagnostics state(true, 14, 1);
  ASSERT_TRUE(state.writer_start(dir, run));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(state.send(report("timeout", i), AppDiagnosticSource::kBackend));
  // Taken right after the sends, yet it holds all three events: a snapshot covers what was queued
  // before it.
  auto snap = state.request_snapshot();
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ(snap->events.size(), 3u);
  EXPECT_EQ(snap->malformed_lines, 2u) << "the oversized file and the unknown key; blank lines count nothing";
  // A run file that grew past the cap is rebuilt from its newest whole lines.
  {
    // The inner block closes this stream, so the filler is on disk before the next event is sent.
    std::ofstream out(dir + "/" + run, std::ios::app | std::ios::binary);
    // The values are positional and must follow the field order of AppDiagnosticEvent; only the
    // length of the resulting line matters here.
    std::string filler = app_diagnostic_event_serialize(AppDiagnosticEvent{1, "1.2.3", 1, 9, 1, {}, 0, 0, {}, {}, {}, {}, {}, {}, {}, 0, 0, 0});
    // 2,100,000 bytes is just above 2 MiB, which is 2,097,152.
    for (std::size_t written = 0; written < 2'100'000; written += filler.size() + 1) out << filler << '\n';
  }
  // This write finds the file too large and sets off the rebuild.
  ASSERT_TRUE(state.send(report("network"), AppDiagnosticSource::kBackend));
  auto after = state.request_snapshot();
  ASSERT_TRUE(after);
  // The rebuilt file keeps at most 1,572,864 bytes, or 1.5 MiB, of old lines; the extra 400 leave
  // room for the new event.
  EXPECT_LE(fs::file_size(dir + "/" + run), 1'572'864u + 400);
  EXPECT_EQ(after->events.back().error_kind, *app_enum_find(kAppErrorKindNames, "network"));
  ASSERT_TRUE(state.request_clear());
  // Clearing removes the run file and both fixed-name files, but the writer stays usable, as the
  // next send shows.
  EXPECT_EQ(names_in(dir), std::vector<std::string>{});
  ASSERT_TRUE(state.send(report("database"), AppDiagnosticSource::kBackend));
  ASSERT_TRUE(state.shutdown());
  EXPECT_EQ(lines_of(slurp(dir + "/" + run)).size(), 1u) << "the next event creates the run file anew";
}

TEST(AppWriter, JournalFileThatIsALinkFailsSnapshotsAndClearRemovesOnlyTheLink) {
  testing::TempDir tmp;
  const std::string dir = tmp / "logs";
  fs::create_directories(dir);
  spit(tmp / "secret.txt", "secret\n");
  // The link has a journal file's name but leads out of the directory, so following it would pull
  // foreign content into a snapshot.
  fs::create_symlink(tmp / "secret.txt", dir + "/application-errors.jsonl");
  AppDiagnostics state(true, 14, 1);
  ASSERT_TRUE(state.writer_start(dir, "application-errors-2026-01-01_00-00-00.000-1-0.jsonl"));
  // One bad journal file fails the whole snapshot, unlike an oversized one, which is skipped and
  // counted.
  EXPECT_EQ(state.request_snapshot().error(), "app_diagnostics_io_failed");
  EXPECT_GE(state.counters->io_failures.load(), 1u);
  ASSERT_TRUE(state.request_clear());
  EXPECT_EQ(slurp(tmp / "secret.txt"), "secret\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/application-errors.jsonl")));
  EXPECT_TRUE(state.shutdown());
}

TEST(AppWriter, HousekeepingRemovesOldFilesAndAJunctionDirectoryFailsEveryEvent) {
  testing::TempDir tmp;
  const std::string dir = tmp / "logs";
  fs::create_directories(dir);
  spit(dir + "/application-errors-2025-01-01_00-00-00.000-1-1.jsonl", "");
  // One second past a day old, so it is removed under the one-day limit; the other file is a
  // minute short of a day and stays.
  age_file(dir + "/application-errors-2025-01-01_00-00-00.000-1-1.jsonl", 86'400 + 1);
  spit(dir + "/application-errors-2025-01-02_00-00-00.000-1-1.jsonl", "");
  age_file(dir + "/application-errors-2025-01-02_00-00-00.000-1-1.jsonl", 86'400 - 60);
  {
    AppDiagnostics state(true, 0, 1);  // 0 days act as 1
    ASSERT_TRUE(state.writer_start(dir, "application-errors-2026-01-01_00-00-00.000-1-0.jsonl"));
    EXPECT_TRUE(state.shutdown());
    // The run's own file is missing from the list because no event was sent: starting the writer
    // does not create it.
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"application-errors-2025-01-02_00-00-00.000-1-1.jsonl"});
  }
  fs::create_directory_symlink(dir, tmp / "junction");
  AppDiagnostics state(true, 14, 1);
  // Start and send both succeed here, since the link is only noticed on the writer's side. The
  // failure shows in the counters, which are read after shutdown.
  ASSERT_TRUE(state.writer_start(tmp / "junction", "application-errors-2026-01-01_00-00-00.000-1-0.jsonl"));
  EXPECT_TRUE(state.send(report(), AppDiagnosticSource::kBackend));
  EXPECT_TRUE(state.shutdown());
  // Failures and lost events are counted separately: two failed operations, but only one event was
  // sent and lost.
  EXPECT_EQ(state.counters->io_failures.load(), 2u);
  EXPECT_EQ(state.counters->dropped_events.load(), 1u);
  EXPECT_FALSE(state.counters->writer_ready.load());
}

TEST(AppFacade, FailingCommandsReportThroughTheProcessWideHandle) {
  testing::TempDir tmp;
  auto state = std::make_shared<AppDiagnostics>(true, 14, 1);
  ASSERT_TRUE(state->writer_start(tmp / "logs", "application-errors-2026-01-01_00-00-00.000-1-0.jsonl"));
  // From here on record_app_error, which takes no state argument, reaches this journal.
  app_diagnostics_install_handle(state);
  record_app_error("file_write", "No such file or directory (os error 2)", 5);
  // An operation name that is not in the table records nothing, which is why the snapshot holds a
  // single event.
  record_app_error("no_such_operation", "timeout", 1);
  auto snap = state->request_snapshot();
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->events.size(), 1u);
  const auto& e = snap->events[0];
  EXPECT_EQ(e.source, AppDiagnosticSource::kBackend);
  EXPECT_EQ(kAppOperationNames[e.operation], "file_write");
  // Kind and OS code are not passed in; they come from classifying the message text.
  EXPECT_EQ(kAppErrorKindNames[e.error_kind], "not_found");
  EXPECT_EQ(e.os_code, 2);
  EXPECT_EQ(e.duration_ms, 5u);
  // The handle is shared by the whole process, so it is reset to keep later tests from writing
  // into this journal.
  app_diagnostics_install_handle(nullptr);
  record_app_error("file_write", "later", 1);  // no journal: nothing happens
}

}  // namespace
}  // namespace tessmark::capture_diagnostics
