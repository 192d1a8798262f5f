// The capture journal writer thread: appends, size limit and rebuild, clear,
// snapshot, start-up retention, and refusal of links and second hard links.
#include <gtest/gtest.h>

#include <thread>

#include "capture_diagnostics/capture_writer.h"
#include "capture_diagnostics/journal_files.h"
#include "capture_diagnostics/journal_test_util.h"
#include "testing/temp_dir.h"

namespace tessmark::capture_diagnostics {
namespace {

using namespace test;
namespace fs = std::filesystem;

// Runs the journal writer on temporary directories and checks the files it leaves together with
// the queue's counters. Most tests fill a queue first and then call drain(), which closes it and
// runs the writer loop on the test's own thread, so the results are settled when it returns. Clear
// and snapshot requests travel through the same queue as control messages and answer through a
// reply channel. One snapshot case needs a real writer thread because files must change while the
// writer runs. The JournalFiles tests call the naming, retention and budget functions directly.
constexpr const char* kRunName = "screenshot-capture-2026-01-01_00-00-00.000-1-0.jsonl";

// Runs the writer loop over a prepared queue until the queue is closed.
CaptureWriterExit drain(CaptureDiagnosticsQueue& q, const std::string& dir, std::uint64_t limit = kCaptureRunFileLimit) {
  // Closing first is what lets the loop return: it still handles the messages already queued, then
  // ends instead of waiting for more.
  q.close();
  return capture_diagnostics_writer_loop(CaptureWriterConfig{dir, kRunName, 14 * 86'400, limit}, q);
}

void put(CaptureDiagnosticsQueue& q, const std::string& l, bool keep = false) {
  // capture_journal_enqueue expects its caller to hold the queue lock. The ASSERT leaves only this
  // helper, so a failure here is reported but the calling test goes on.
  std::lock_guard g(q.lock);
  ASSERT_TRUE(capture_journal_enqueue(q, l, keep));
}

TEST(CaptureWriter, WritesQueuedRecordsInOrderAndDrainsAtClose) {
  testing::TempDir tmp;
  const std::string dir = tmp / "logs";
  CaptureDiagnosticsQueue q;
  for (int i = 1; i <= 5; ++i) put(q, line(record("lifecycle", static_cast<std::uint64_t>(i))));
  auto exit = drain(q, dir);
  EXPECT_TRUE(exit.completed);
  EXPECT_EQ(exit.failure_count, 0u);
  auto lines = lines_of(slurp(dir + "/" + kRunName));
  ASSERT_EQ(lines.size(), 5u);
  // Sequence numbers 1 to 5 were queued, so line i must carry i + 1.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(capture_log_line_accept(lines[i])->event_sequence, static_cast<std::uint64_t>(i + 1));
  EXPECT_EQ(q.queue_depth.load(), 0u);
}

TEST(CaptureWriter, QueueFullEvictsTheOldestLineWithoutKeepForALineWithKeep) {
  CaptureDiagnosticsQueue q;
  // Held for the whole test, since no writer runs and each enqueue needs the lock.
  std::lock_guard g(q.lock);
  // Fills the queue to its limit, with keep set on the first line only.
  for (std::size_t i = 0; i < kMaxQueuedRecords; ++i) ASSERT_TRUE(capture_journal_enqueue(q, "x\n", i == 0));
  auto rev = q.revision.load();
  EXPECT_TRUE(capture_journal_enqueue(q, "keep\n", true));
  // The new line took the place of the one at index 1, the oldest without keep. The evicted line
  // counts as dropped.
  EXPECT_EQ(q.dropped_events.load(), 1u);
  EXPECT_EQ(std::get<RecordMessage>(q.messages[0]).keep, true) << "a line with keep is never evicted";
  // A line without keep cannot push out another: on a full queue it is refused, and that loss is
  // counted too.
  EXPECT_FALSE(capture_journal_enqueue(q, "plain\n", false));
  EXPECT_EQ(q.dropped_events.load(), 2u);
  EXPECT_GT(q.revision.load(), rev);
  q.accepting = false;
  auto dropped = q.dropped_events.load();
  EXPECT_FALSE(capture_journal_enqueue(q, "late\n", true));
  EXPECT_EQ(q.dropped_events.load(), dropped) << "a closed queue discards without counting";
}

TEST(CaptureWriter, SizeLimitAndExistingRunFileAndTornLastByte) {
  testing::TempDir tmp;
  const std::string dir = tmp / "logs";
  fs::create_directories(dir);
  {  // A file that exists before the first open is not appended to.
    spit(dir + "/" + kRunName, "foreign\n");
    CaptureDiagnosticsQueue q;
    put(q, line(record("lifecycle", 1)));
    drain(q, dir);
    EXPECT_EQ(slurp(dir + "/" + kRunName), "foreign\n");
    // The refusal costs one failure and the one queued record, and the foreign text stays as it
    // was.
    EXPECT_EQ(q.writer_failures.load(), 1u);
    EXPECT_EQ(q.dropped_events.load(), 1u);
    fs::remove(dir + "/" + kRunName);
  }
  {  // A line over the limit is dropped; one exactly at the limit is accepted.
    CaptureDiagnosticsQueue q;
    const std::uint64_t limit = 4096;
    // 4095 letters and a newline make exactly 4096 bytes, the limit. The next line has 4097 and
    // must be dropped, so the file size stays at 4096.
    put(q, std::string(limit, 'a').substr(0, limit - 1) + "\n");
    put(q, std::string(limit + 1, 'b'));
    auto exit = drain(q, dir, limit);
    EXPECT_EQ(exit.failure_count, 1u);
    EXPECT_EQ(fs::file_size(dir + "/" + kRunName), limit);
    fs::remove(dir + "/" + kRunName);
  }
}

TEST(CaptureWriter, RunFileThatIsALinkOrHasASecondHardLinkIsNeverWritten) {
  testing::TempDir tmp;
  const std::string dir = tmp / "logs";
  fs::create_directories(dir);
  const std::string target = tmp / "target.txt";
  spit(target, "precious\n");
  // Writing through either kind of link would change target.txt, so its unchanged bytes are the
  // evidence.
  for (bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard link" : "symbolic link");
    const std::string run = dir + "/" + kRunName;
    if (hard) fs::create_hard_link(target, run);
    else fs::create_symlink(target, run);
    // The writer has opened its file before (so it would append to an existing one).
    CaptureDiagnosticsQueue q;
    put(q, line(record("lifecycle", 1)));
    drain(q, dir);
    EXPECT_EQ(slurp(target), "precious\n");
    EXPECT_EQ(q.writer_failures.load(), 1u);
    // Removes only the link's name, which frees it for the next round and leaves the target in
    // place.
    fs::remove(run);
  }
}

TEST(CaptureWriter, RebuildKeepsTheIncomingLineAndSessionsInProgressAndMarksTruncation) {
  testing::TempDir tmp;
  const std::string dir = tmp / "logs";
  const std::uint64_t limit = 64 * 1024;
  CaptureDiagnosticsQueue q;
  // An old finished session, then a live session with many lines, then its next line.
  std::uint64_t seq = 0;
  for (int i = 0; i < 30; ++i) {
    auto r = record("cap-1-1-1", ++seq);
    r.record_id = "1234567890123-1";
    put(q, line(r));
  }
  put(q, line(record("cap-1-1-1", ++seq, "run-1-1", "final_outcome")));
  for (int i = 0; i < 400; ++i) put(q, line(record("cap-1-1-2", ++seq)));
  auto incoming = record("cap-1-1-2", ++seq);
  put(q, line(incoming));
  auto next = record("cap-1-1-2", ++seq);
  put(q, line(next));
  auto exit = drain(q, dir, limit);
  EXPECT_EQ(exit.failure_count, 0u);
  const std::string text = slurp(dir + "/" + kRunName);
  // The limit holds after the rebuild and after the later appends.
  EXPECT_LE(text.size(), limit);
  auto lines = lines_of(text);
  ASSERT_FALSE(lines.empty());
  auto last = capture_log_line_accept(lines.back());
  ASSERT_TRUE(last);
  EXPECT_EQ(last->event_sequence, next.event_sequence);
  EXPECT_TRUE(last->retention_truncated) << "later lines of a truncated session arrive marked";
  bool saw_marker = false;
  for (const auto& l : lines) {
    auto r = capture_log_line_accept(l);
    ASSERT_TRUE(r) << l;
    EXPECT_EQ(r->capture_id, "cap-1-1-2") << "the finished older session is dropped whole, the live one served first";
    // The flag stays false if the line is missing altogether, so the check below covers both its
    // survival and its marker.
    if (r->event_sequence == incoming.event_sequence) saw_marker = r->retention_truncated;
  }
  EXPECT_TRUE(saw_marker) << "the newest kept line of the cut session carries the marker";
  EXPECT_TRUE(names_in(dir).size() == 1u) << "no rebuild file is left behind";
}

TEST(CaptureWriter, RebuildDropsMalformedLinesAndAcceptsARecordOnlyLine) {
  testing::TempDir tmp;
  const std::string dir = tmp / "logs";
  const std::uint64_t limit = 8192;
  fs::create_directories(dir);
  CaptureDiagnosticsQueue q;
  put(q, line(record("lifecycle", 1)));
  // 3001 bytes here and over 5500 in the last record exceed the 8192 limit together, so the last
  // record cannot simply be appended and the malformed line has to give way.
  put(q, std::string(3000, 'z') + "\n");  // not a record
  put(q, line(record("lifecycle", 2)));
  auto big = record("lifecycle", 3);
  big.record_id = std::string(5500, '1');  // sanitised away on read, but the line is long
  put(q, line(big));
  drain(q, dir, limit);
  auto text = slurp(dir + "/" + kRunName);
  EXPECT_EQ(text.find("zzz"), std::string::npos);
  EXPECT_LE(text.size(), limit);
  // The long line is stored byte for byte as queued; only the newline is cut for the comparison.
  // The oversized record id is not cleaned on the way to the file.
  EXPECT_EQ(lines_of(text).back(), line(big).substr(0, line(big).size() - 1));
}

TEST(CaptureWriter, ClearRemovesJournalFilesAndLinksButNotDirectoriesOrTargets) {
  testing::TempDir tmp;
  const std::string dir = tmp / "logs";
  // A directory that bears a journal file's name, there to show that clear removes files and links
  // only.
  fs::create_directories(dir + "/screenshot-capture.2.jsonl");
  spit(dir + "/screenshot-capture.jsonl", "12345");
  spit(dir + "/screenshot-capture-2025-01-31_23-59-58.123-7-1.jsonl", "abc");
  spit(tmp / "outside.txt", "keep");
  fs::create_symlink(tmp / "outside.txt", dir + "/screenshot-capture-2025-02-01_00-00-00.000-7-1.jsonl");
  spit(dir + "/unrelated.txt", "x");
  CaptureDiagnosticsQueue q;
  auto reply = std::make_shared<ReplyChannel<ClearReply>>();
  {
    // The message is pushed by hand, so queued_controls must be raised with it under the same
    // lock.
    std::lock_guard g(q.lock);
    q.messages.push_back(ClearMessage{std::make_shared<ReplySender<ClearReply>>(reply)});
    ++q.queued_controls;
  }
  q.dropped_events = 4;
  const auto rev = q.revision.load();
  drain(q, dir);
  bool closed = false;
  // drain() has returned and the reply is already there, so a deadline of now is enough.
  auto answer = reply->wait_until(std::chrono::steady_clock::now(), closed);
  ASSERT_TRUE(answer && *answer);
  // Two regular files and one link. The bytes are 5 + 3 = 8: the link counts as a removed file but
  // adds no bytes.
  EXPECT_EQ((*answer)->removed_file_count, 3u);
  EXPECT_EQ((*answer)->removed_bytes, 8u);
  // A clear moves the revision on by exactly one step and also resets the four dropped events set
  // above.
  EXPECT_EQ((*answer)->revision, rev + 1);
  EXPECT_EQ(q.clear_generation.load(), 1u);
  EXPECT_EQ(q.dropped_events.load(), 0u);
  EXPECT_EQ(slurp(tmp / "outside.txt"), "keep");
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"screenshot-capture.2.jsonl", "unrelated.txt"}));
}

TEST(CaptureWriter, SnapshotReadsFilesAndRefusesLinksAndOversizedSets) {
  testing::TempDir tmp;
  const std::string dir = tmp / "logs";
  fs::create_directories(dir);
  auto snapshot = [&](CaptureDiagnosticsQueue& q) {
    auto reply = std::make_shared<ReplyChannel<SnapshotReply>>();
    {
      std::lock_guard g(q.lock);
      // 77 is an arbitrary revision, which the reply must hand back as request_revision.
      q.messages.push_back(SnapshotMessage{std::make_shared<ReplySender<SnapshotReply>>(reply), 77});
      ++q.queued_controls;
    }
    drain(q, dir);
    bool closed = false;
    return *reply->wait_until(std::chrono::steady_clock::now(), closed);
  };
  spit(dir + "/screenshot-capture.jsonl", "a\n");
  {
    CaptureDiagnosticsQueue q;
    // Queued ahead of the snapshot request, so the record is already in the run file when the
    // files are read.
    put(q, line(record("lifecycle", 1)));
    auto r = snapshot(q);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->files.size(), 2u);
    // The plain screenshot-capture.jsonl comes before the dated run file.
    EXPECT_EQ(r->files[0], "a\n");
    EXPECT_EQ(r->files[1], line(record("lifecycle", 1)));
    EXPECT_EQ(r->request_revision, 77u);
  }
  fs::remove(dir + "/screenshot-capture.jsonl");
  // A run file left from the first case would count as a failure of its own and spoil the exact
  // count below.
  fs::remove(dir + "/" + kRunName);
  spit(tmp / "secret", "s\n");
  fs::create_symlink(tmp / "secret", dir + "/screenshot-capture.jsonl");
  {
    CaptureDiagnosticsQueue q;
    auto r = snapshot(q);
    // One link fails the whole snapshot; it is not skipped in favour of the remaining files.
    ASSERT_FALSE(r) << r->files.size();
    EXPECT_EQ(r.error(), diag_error(DiagnosticsErrorCode::kIoFailed, false));
    EXPECT_EQ(q.writer_failures.load(), 1u);
  }
  fs::remove(dir + "/screenshot-capture.jsonl");
  fs::create_hard_link(tmp / "secret", dir + "/screenshot-capture.jsonl");
  {
    CaptureDiagnosticsQueue q;
    auto r = snapshot(q);
    ASSERT_FALSE(r) << r->files.size() << " " << fs::hard_link_count(tmp / "secret");
    EXPECT_EQ(r.error(), diag_error(DiagnosticsErrorCode::kIoFailed, false));
  }
  fs::remove(dir + "/screenshot-capture.jsonl");
  {  // Files that grew past 24 MiB after the writer started (its start-up budget is 19 MiB).
    CaptureDiagnosticsQueue q;
    // The writer needs its own thread here: the large files have to appear after its start-up
    // clean-up, which would otherwise trim them. Waiting for the run file to exist shows that this
    // stage is over.
    std::thread writer([&] { capture_diagnostics_writer_loop(CaptureWriterConfig{dir, kRunName, 86'400, kCaptureRunFileLimit}, q); });
    put(q, line(record("lifecycle", 1)));
    while (!fs::exists(dir + "/" + kRunName)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (int i = 0; i < 3; ++i) {
      std::string name = dir + "/screenshot-capture-2025-01-0" + std::to_string(i + 1) + "_00-00-00.000-1-1.jsonl";
      spit(name, "");
      // Resizing an empty file gives it its length without writing the data. Three files of 8 MiB
      // make 24 MiB, and the record already in the run file takes the total over the limit.
      fs::resize_file(name, 8 * 1024 * 1024);
    }
    auto reply = std::make_shared<ReplyChannel<SnapshotReply>>();
    ASSERT_TRUE(capture_journal_send_control(q, SnapshotMessage{std::make_shared<ReplySender<SnapshotReply>>(reply), 0},
                                             std::chrono::steady_clock::now() + std::chrono::seconds(2)));
    bool closed = false;
    auto r = reply->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(10), closed);
    // Closing ends the loop so that join() can return. The checks come after it, because a failed
    // ASSERT would otherwise destroy a thread that is still joinable.
    q.close();
    writer.join();
    ASSERT_TRUE(r);
    // Too much data is reported as malformed data, not as the I/O error given for links.
    EXPECT_EQ(r->error(), diag_error(DiagnosticsErrorCode::kMalformedData, false));
  }
}

TEST(JournalFiles, RunFileNamesAndListing) {
  // Both date styles are accepted, but the date must exist: 30 February fails, while 29 February
  // 2024 passes. Milliseconds need three digits, a 21-digit number is too long, and another
  // journal's prefix does not match.
  const std::pair<std::string_view, bool> names[] = {
      {"screenshot-capture-2025-01-31_23-59-58.123-1234-7.jsonl", true},
      {"screenshot-capture-20250131T235958.123Z-1234-7.jsonl", true},
      {"screenshot-capture-2025-02-30_00-00-00.000-1-1.jsonl", false},
      {"screenshot-capture-2024-02-29_00-00-00.000-1-1.jsonl", true},
      {"screenshot-capture-2025-01-31_23-59-58.123-123456789012345678901-7.jsonl", false},
      {"screenshot-capture-2025-01-31_23-59-58.12-1-7.jsonl", false},
      {"application-errors-2025-01-31_23-59-58.123-1-7.jsonl", false},
  };
  for (auto [n, ok] : names) EXPECT_EQ(is_run_file_name(n, kCapturePrefix), ok) << n;
  EXPECT_TRUE(is_rebuild_leftover_name(".screenshot-capture.rebuild-123-4.tmp"));
  EXPECT_FALSE(is_rebuild_leftover_name(".screenshot-capture.rebuild-12a-4.tmp"));
  testing::TempDir tmp;
  // A missing directory yields an empty list, not an error.
  EXPECT_TRUE(journal_files_by_date(tmp / "missing", kCapturePrefix, {"x.jsonl"})->empty());
}

TEST(JournalFiles, StartupRetentionByAgeCountAndSizeAndLeftovers) {
  testing::TempDir tmp;
  const std::string dir = tmp / "logs";
  fs::create_directories(dir);
  auto name = [&](int i) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "/screenshot-capture-2025-01-01_00-00-00.000-%d-1.jsonl", i);
    return dir + buf;
  };
  for (int i = 0; i < 300; ++i) {
    spit(name(i), std::string(1024, 'x'));
    // Ages fall from 3600 seconds for name(0) to 3301 for name(299), so the order is fixed and
    // none comes near the 14-day limit.
    age_file(name(i), 3600.0 - i);  // name(0) oldest
  }
  spit(dir + "/old.tmp", "");
  spit(dir + "/screenshot-capture.jsonl", "old");
  age_file(dir + "/screenshot-capture.jsonl", 15 * 86'400.0);
  spit(dir + "/future", "");
  const std::string future = name(999);
  spit(future, "f");
  // A negative age sets the write time 400 days ahead.
  age_file(future, -86'400.0 * 400);
  spit(dir + "/.screenshot-capture.rebuild-123-4.tmp", "");
  spit(dir + "/.screenshot-capture.rebuild-12a-4.tmp", "");
  fs::create_directories(dir + "/screenshot-capture.2.jsonl");
  spit(dir + "/screenshot-capture.3.jsonl", "");
  EXPECT_EQ(capture_startup_retention(dir, 14 * 86'400), 0);
  EXPECT_FALSE(fs::exists(dir + "/screenshot-capture.jsonl")) << "older than the retention";
  EXPECT_TRUE(fs::exists(future)) << "a future write time is never old";
  int left = 0;
  for (int i = 0; i < 300; ++i) left += fs::exists(name(i));
  // With the future file there are 301 candidates, so the 46 oldest go, name(0) to name(45). Their
  // 300 KiB are far below the size budget, which leaves the count as the deciding limit.
  EXPECT_EQ(left, 254) << "255 files stay, one of them the future one";
  EXPECT_FALSE(fs::exists(name(0)));
  EXPECT_TRUE(fs::exists(name(299)));
  EXPECT_FALSE(fs::exists(dir + "/.screenshot-capture.rebuild-123-4.tmp"));
  // The letter in 12a breaks the leftover pattern, so this file is not taken for the writer's own.
  EXPECT_TRUE(fs::exists(dir + "/.screenshot-capture.rebuild-12a-4.tmp"));
  EXPECT_TRUE(fs::is_directory(dir + "/screenshot-capture.2.jsonl"));
  // It was written a moment ago, so age is not why it goes; the directory with a similar name
  // stays.
  EXPECT_FALSE(fs::exists(dir + "/screenshot-capture.3.jsonl"));
  EXPECT_TRUE(fs::exists(dir + "/old.tmp"));
}

TEST(JournalFiles, BudgetKeepsAtMostTheBudgetNewestFirst) {
  testing::TempDir tmp;
  std::vector<std::string> paths;
  for (int i = 0; i < 5; ++i) {
    paths.push_back(tmp / ("f" + std::to_string(i)));
    spit(paths.back(), std::string(100, 'x'));
    age_file(paths.back(), 100.0 - i);
  }
  auto over = journal_files_over_budget(paths, 250);
  ASSERT_TRUE(over);
  // Counting from the newest, f4 and f3 use 200 of 250 bytes and f2 would make 300. So f2 and
  // everything older is over budget, returned oldest first.
  EXPECT_EQ(*over, (std::vector<std::string>{paths[0], paths[1], paths[2]}));
}

}  // namespace
}  // namespace tessmark::capture_diagnostics
