// The capture journal writer thread and its queue (see capture_writer.h).
#include "capture_diagnostics/capture_writer.h"

#include <cerrno>
#include <cstdio>
#include <span>

#include "capture_diagnostics/capture_record.h"
#include "capture_diagnostics/capture_writer_state.h"
#include "capture_diagnostics/journal_files.h"
#include "platform/file_facts.h"
#include "support/thread_name.h"

namespace tessmark::capture_diagnostics {

// Shutdown only flips the flags under the lock and wakes both kinds of waiter. The writer loop
// keeps draining what is already queued and returns once the deque is empty, while control senders
// blocked on a slot come back with kShuttingDown. Records offered from then on are refused without
// being counted as drops.
void CaptureDiagnosticsQueue::close() {
  {
    std::lock_guard guard(lock);
    accepting = false;
    running = false;
  }
  not_empty.notify_all();
  control_slot_freed.notify_all();
}

bool capture_journal_enqueue(CaptureDiagnosticsQueue& q, std::string line, bool keep,
                             std::shared_ptr<const CaptureLogRecord> record) {
  if (!q.accepting) return false;
  // The cap counts records alone, so queued controls neither use up record room nor get evicted.
  // With 512 records waiting, a line without keep is dropped. A line with keep takes the place of
  // the oldest one without it, and is itself dropped when all 512 carry keep.
  if (q.queued_records >= kMaxQueuedRecords) {
    bool evicted = false;
    if (keep) {
      for (auto it = q.messages.begin(); it != q.messages.end(); ++it) {
        auto* rec = std::get_if<RecordMessage>(&*it);
        if (rec && !rec->keep) {
          q.messages.erase(it);
          --q.queued_records;
          q.queue_depth.fetch_sub(1);
          // One line is lost either way: here the evicted one is counted, below it is the incoming
          // one.
          q.count_drop();
          evicted = true;
          break;
        }
      }
    }
    if (!evicted) {
      q.count_drop();
      return false;
    }
  }
  q.messages.emplace_back(RecordMessage{std::move(line), keep, std::move(record)});
  ++q.queued_records;
  q.queue_depth.fetch_add(1);
  q.revision.fetch_add(1);
  q.not_empty.notify_one();
  return true;
}

bool capture_journal_enqueue_try(CaptureDiagnosticsQueue& q, std::string line, bool keep,
                                 std::shared_ptr<const CaptureLogRecord> record) {
  // Does not block the producer: if another thread holds the lock, the line is given up and
  // counted as a drop.
  std::unique_lock guard(q.lock, std::try_to_lock);
  if (!guard.owns_lock()) {
    q.count_drop();
    return false;
  }
  return capture_journal_enqueue(q, std::move(line), keep, std::move(record));
}

bool capture_journal_enqueue_wait(CaptureDiagnosticsQueue& q, std::string line, bool keep,
                                  std::shared_ptr<const CaptureLogRecord> record) {
  std::lock_guard guard(q.lock);
  return capture_journal_enqueue(q, std::move(line), keep, std::move(record));
}

std::expected<void, DiagnosticsCommandError> capture_journal_send_control(
    CaptureDiagnosticsQueue& q, CaptureDiagnosticsMessage message, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock guard(q.lock);
  // Loops because a wake-up does not reserve the slot: another sender may have taken it first, or
  // the queue may have closed.
  for (;;) {
    if (!q.accepting) return std::unexpected(diag_error(DiagnosticsErrorCode::kShuttingDown, false));
    if (q.queued_controls < kMaxQueuedControls) break;
    if (q.control_slot_freed.wait_until(guard, deadline) == std::cv_status::timeout) {
      // A slot may come free, or the queue close, just as the deadline passes, so both are checked
      // again before answering kBusy.
      if (!q.accepting) return std::unexpected(diag_error(DiagnosticsErrorCode::kShuttingDown, false));
      if (q.queued_controls >= kMaxQueuedControls) return std::unexpected(diag_error(DiagnosticsErrorCode::kBusy, true));
      break;
    }
  }
  q.messages.push_back(std::move(message));
  ++q.queued_controls;
  q.queue_depth.fetch_add(1);
  guard.unlock();
  q.not_empty.notify_one();
  return {};
}

// Leaves size and needs_separator as they are; the next open_active works both out again from the
// file.
void CaptureJournalWriter::close_active() {
  active_fd.reset();
}

IoResult<void> write_all(int fd, const char* data, std::size_t size) {
  // A write that takes nothing comes back as EIO.
  if (auto ec = platform::write_all(fd, std::string_view(data, size))) return std::unexpected(os_error(ec.value()));
  return {};
}

namespace {

// Adds without wrapping, so an overflowing size still compares as too large: UINT64_MAX - 5 plus
// 10 gives UINT64_MAX, not 4.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Opens the run file without following a link; a file with a second hard link is refused.
IoResult<void> open_active(CaptureJournalWriter& w) {
  if (int err = make_directories(w.directory)) return std::unexpected(os_error(err));
  const std::string path = w.run_path();
  bool create_new = false;
  auto st = entry_stat(path);
  if (!st) {
    if (st.error() != ENOENT) return std::unexpected(os_error(st.error()));
    create_new = true;
  } else if (is_plain_dir(*st) || is_link(*st)) {
    return std::unexpected(io_error("capture diagnostic active path is not a plain file"));
  } else if (!w.opened_before) {
    create_new = true;  // a file that exists before this run's first open is not ours
  }
  auto fd = platform::open_for_append(path, create_new, 0600);
  if (!fd) return std::unexpected(os_error(fd.error().value()));
  w.opened_before = true;
  // Checks the opened handle as well as the path, since the entry could have been replaced between
  // the stat and the open.
  auto hs = platform::open_file_facts(fd->get());
  if (!hs) return std::unexpected(os_error(hs.error().value()));
  if (!hs->is_regular() || hs->links != 1)
    return std::unexpected(io_error("capture diagnostic active handle is not a plain file"));
  w.active_fd = std::move(*fd);
  w.size = hs->size;
  w.needs_separator = false;
  // A file may end in the middle of a line. For a size of 100 the byte at offset 99 is read, and
  // if it is not a line feed the next append writes one first, so that the new record starts on
  // its own line.
  if (w.size != 0) {
    char last = 0;
    auto n = platform::read_at(w.active_fd.get(), w.size - 1, std::span<char>(&last, 1));
    if (!n || *n != 1) {
      // A read that succeeds but delivers no byte has no OS code, hence the separate error text.
      const int err = n ? 0 : n.error().value();
      w.close_active();
      return std::unexpected(err ? os_error(err) : io_error("failed to fill whole buffer"));
    }
    w.needs_separator = last != '\n';
  }
  return {};
}

// Accounts for one lost line: one failure and one drop, which together raise revision by two.
// Closing the file makes the next line go through open_active, which takes the real size from disk
// instead of trusting a count that a partial write may have made wrong.
void record_failed(CaptureJournalWriter& w, CaptureDiagnosticsQueue& q) {
  q.writer_failures.fetch_add(1);
  q.revision.fetch_add(1);
  q.count_drop();
  w.close_active();
  w.size = 0;
  w.needs_separator = false;
}

// Appends a run of record lines. Lines that fit behind the file are gathered and
// written with one write call; a line that does not fit first flushes what was
// gathered and then rebuilds the file. A failed write loses (and counts) every
// line it carried.
void append_records(CaptureJournalWriter& w, CaptureDiagnosticsQueue& q, std::vector<RecordMessage*>& batch) {
  std::string pending;
  std::size_t pending_count = 0;
  auto flush = [&] {
    if (pending_count == 0) return;
    if (auto wrote = write_all(w.active_fd.get(), pending.data(), pending.size()); wrote) {
      w.size = sat_add(w.size, pending.size());
    } else {
      // Called once per gathered line, so a failed write of three lines adds three failures and
      // three drops.
      for (std::size_t i = 0; i < pending_count; ++i) record_failed(w, q);
    }
    pending.clear();
    pending_count = 0;
  };
  for (RecordMessage* rec : batch) {
    MarkedLine marked = capture_mark_incoming(w, rec->line, rec->record.get());
    const std::string& line = marked.line();
    if (line.size() > w.limit) {
      // Gathered lines must reach the file first, because record_failed closes it. The same order
      // before a rebuild means that pending is empty whenever active_fd is.
      flush();
      record_failed(w, q);  // "capture diagnostic record exceeds the active log size limit"
      continue;
    }
    if (!w.active_fd) {
      if (!open_active(w)) {
        record_failed(w, q);
        continue;
      }
    }
    // The line joins what the next write carries.
    auto gather = [&] {
      if (w.needs_separator) pending += '\n';
      w.needs_separator = false;
      pending += line;
      ++pending_count;
      // Runs when the line is gathered, ahead of the write itself, so that marking the next line
      // of the batch already sees its effect.
      capture_bookkeeping_after_append(w, marked);
    };
    const std::uint64_t current = sat_add(w.size, pending.size());
    const std::uint64_t needed = sat_add(sat_add(current, w.needs_separator ? 1 : 0), line.size());
    // With a limit of 5,242,880, a size of 5,242,000 and 500 bytes pending, a 380-byte line fits
    // exactly, while one of 400 bytes needs 5,242,900 and leads to a rebuild. An empty file takes
    // the line at once, as its length was checked against the limit above.
    if (current == 0 || needed <= w.limit) {
      gather();
      continue;
    }
    // The rebuild works from the tail of the file on disk, so gathered lines have to be there
    // before it starts.
    flush();
    if (!w.active_fd) {  // the flush failed and closed the file
      if (!open_active(w)) {
        record_failed(w, q);
        continue;
      }
      // Reopening has read the size afresh, so the line may fit now although it did not before.
      if (w.size == 0 || sat_add(sat_add(w.size, w.needs_separator ? 1 : 0), line.size()) <= w.limit) {
        gather();
        continue;
      }
    }
    // A successful rebuild leaves the file closed, and the next line reopens it.
    if (!capture_rebuild_active_file(w, line)) record_failed(w, q);
  }
  flush();
}

std::optional<std::int32_t> os_code_of(const IoError& e) {
  if (e.os_code == 0) return std::nullopt;
  return e.os_code;
}

// Works in two passes: the whole list is gathered and measured before the first removal, so a
// listing or stat error leaves the files untouched. The active file is closed first; the next
// record creates it anew.
ClearReply handle_clear(CaptureJournalWriter& w, CaptureDiagnosticsQueue& q) {
  w.close_active();
  w.size = 0;
  w.needs_separator = false;
  auto fail = [&](std::optional<std::int32_t> os) -> ClearReply {
    // Raised on failure too, since some files may already be gone. Each of the two counters brings
    // its own step of revision.
    q.clear_generation.fetch_add(1);
    q.revision.fetch_add(1);
    q.writer_failures.fetch_add(1);
    q.revision.fetch_add(1);
    return std::unexpected(diag_error(DiagnosticsErrorCode::kClearPartial, true, os));
  };
  std::vector<std::string> candidates;
  for (const char* n : {"screenshot-capture.3.jsonl", "screenshot-capture.2.jsonl", "screenshot-capture.1.jsonl"})
    candidates.push_back(join_path(w.directory, n));
  auto listed = journal_files_by_date(w.directory, kCapturePrefix, {std::string(kCaptureFixedName)});
  if (!listed) return fail(os_code_of(listed.error()));
  candidates.insert(candidates.end(), listed->begin(), listed->end());
  auto leftovers = capture_rebuild_leftovers(w.directory);
  if (!leftovers) return fail(os_code_of(leftovers.error()));
  candidates.insert(candidates.end(), leftovers->begin(), leftovers->end());

  std::vector<std::pair<std::string, std::uint64_t>> kept;
  for (const auto& p : candidates) {
    auto st = entry_stat(p);
    if (!st) {
      if (st.error() == ENOENT) continue;
      return fail(st.error());
    }
    // A link counts as a removed file but adds no bytes, because its target is not what gets
    // removed.
    if (is_link(*st)) kept.emplace_back(p, 0);
    else if (is_plain_file(*st)) kept.emplace_back(p, st->size);
    else if (is_plain_dir(*st)) continue;
    else kept.emplace_back(p, 0);
  }
  CaptureClearSummary summary;
  for (const auto& [p, size] : kept) {
    auto removed = remove_journal_path(p);
    if (!removed) return fail(os_code_of(removed.error()));
    ++summary.removed_file_count;
    summary.removed_bytes = sat_add(summary.removed_bytes, size);
  }
  // Reached only when every removal worked; a partial clear keeps the retention state and the drop
  // count.
  w.retention_state = CaptureRetentionState{};
  q.clear_generation.fetch_add(1);
  // fetch_add returns the value before the step, so a revision of 41 is stored and reported as 42.
  summary.revision = q.revision.fetch_add(1) + 1;
  q.dropped_events.store(0);
  return summary;
}

// All or nothing: the first error discards the files read so far. Clears run on this same thread,
// so clear_generation cannot change while the files are being read.
SnapshotReply handle_snapshot(CaptureJournalWriter& w, CaptureDiagnosticsQueue& q, std::uint64_t request_revision) {
  constexpr std::uint64_t kSnapshotCap = 25'165'824;
  CaptureSnapshotFiles out;
  out.request_revision = request_revision;
  out.clear_generation = q.clear_generation.load();
  auto fail = [&](DiagnosticsCommandError e) -> SnapshotReply {
    q.writer_failures.fetch_add(1);
    q.revision.fetch_add(1);
    return std::unexpected(e);
  };
  auto listed = journal_files_by_date(w.directory, kCapturePrefix, {std::string(kCaptureFixedName)});
  if (!listed) return fail(diag_error(DiagnosticsErrorCode::kIoFailed, true, os_code_of(listed.error())));
  for (const auto& p : *listed) {
    auto st = entry_stat(p);
    if (!st) {
      // A file that vanished after the listing is left out rather than failing the snapshot.
      if (st.error() == ENOENT) continue;
      return fail(diag_error(DiagnosticsErrorCode::kIoFailed, true, st.error()));
    }
    if (!is_plain_file(*st)) return fail(diag_error(DiagnosticsErrorCode::kIoFailed, false));
    auto fd = platform::open_for_reading(p, true);
    if (!fd) {
      const int err = fd.error().value();
      if (err == ELOOP) return fail(diag_error(DiagnosticsErrorCode::kIoFailed, false));
      return fail(diag_error(DiagnosticsErrorCode::kIoFailed, true, err));
    }
    auto hs = platform::open_file_facts(fd->get());
    if (!hs) return fail(diag_error(DiagnosticsErrorCode::kIoFailed, true, hs.error().value()));
    if (!hs->is_regular() || hs->links != 1) return fail(diag_error(DiagnosticsErrorCode::kIoFailed, false));
    const std::uint64_t size = hs->size;
    out.total_bytes = sat_add(out.total_bytes, size);
    // Checked before the buffer is allocated. Four full run files of 5,242,880 bytes make
    // 20,971,520 and pass; a fifth brings the total to 26,214,400 and fails the whole snapshot.
    if (out.total_bytes > kSnapshotCap) return fail(diag_error(DiagnosticsErrorCode::kMalformedData, false));
    std::string buf(size, '\0');
    auto got = platform::read_at(fd->get(), 0, std::span<char>(buf.data(), buf.size()));
    if (!got) return fail(diag_error(DiagnosticsErrorCode::kIoFailed, true, got.error().value()));
    buf.resize(*got);
    out.files.push_back(std::move(buf));
  }
  return out;
}

}  // namespace

CaptureWriterExit capture_diagnostics_writer_loop(const CaptureWriterConfig& config, CaptureDiagnosticsQueue& q) {
  int failures = capture_startup_retention(config.directory, config.retention_seconds);
  for (int i = 0; i < failures; ++i) {
    q.writer_failures.fetch_add(1);
    q.revision.fetch_add(1);
  }
  CaptureJournalWriter w;
  w.directory = config.directory;
  w.run_file_name = config.run_file_name;
  w.limit = config.limit;
  std::vector<CaptureDiagnosticsMessage> taken;
  for (;;) {
    {
      std::unique_lock guard(q.lock);
      // Closing alone does not end the loop: an empty deque after this wait means that the queue
      // is both closed and drained.
      q.not_empty.wait(guard, [&] { return !q.messages.empty() || !q.accepting; });
      if (q.messages.empty()) {
        guard.unlock();
        w.close_active();
        return CaptureWriterExit{q.writer_failures.load(), true, false};
      }
      // Pop what is there in one go (bounded), so a busy producer and the writer
      // do not hand the lock back and forth for every line; each is still handled alone.
      while (!q.messages.empty() && taken.size() < 64) {
        CaptureDiagnosticsMessage message = std::move(q.messages.front());
        q.messages.pop_front();
        if (std::holds_alternative<RecordMessage>(message)) {
          if (q.queued_records > 0) --q.queued_records;
        } else {
          if (q.queued_controls > 0) --q.queued_controls;
          // One slot was freed, so one waiting sender is woken.
          q.control_slot_freed.notify_one();
        }
        q.queue_depth.fetch_sub(1);
        taken.push_back(std::move(message));
        // A control therefore comes last in its batch, and a batch holds at most one.
        if (!std::holds_alternative<RecordMessage>(taken.back())) break;  // answer requests promptly
      }
    }
    // Points into taken, which must not grow or be cleared until append_records is done.
    std::vector<RecordMessage*> records;
    for (auto& message : taken) {
      if (auto* rec = std::get_if<RecordMessage>(&message)) {
        records.push_back(rec);
        continue;
      }
      // Lines queued ahead of a request are written before it is answered, so a snapshot contains
      // them and a clear removes them.
      append_records(w, q, records);
      records.clear();
      if (auto* snap = std::get_if<SnapshotMessage>(&message)) {
        snap->reply->send(handle_snapshot(w, q, snap->revision));
      } else if (auto* clear = std::get_if<ClearMessage>(&message)) {
        clear->reply->send(handle_clear(w, q));
      }
    }
    append_records(w, q, records);
    taken.clear();
  }
}

std::expected<void, std::string> capture_diagnostics_writer_spawn(const CaptureWriterConfig& config,
                                                                  std::shared_ptr<CaptureDiagnosticsQueue> queue,
                                                                  std::shared_ptr<CaptureWriterControl> control) {
  try {
    std::thread t([config, queue, control] {
      set_thread_name("capture-diagnostic-writer");
      CaptureWriterExit exit;
      try {
        exit = capture_diagnostics_writer_loop(config, *queue);
      } catch (...) {
        // An exception leaving the thread function would end the whole process, so it is turned
        // into an exit value here.
        exit = CaptureWriterExit{0, false, true};
      }
      // Closed before the exit is posted, so whoever sees finished finds a queue that takes no
      // more messages.
      queue->close();
      if (exit.panicked) std::fputs("capture diagnostic writer stopped unexpectedly\n", stderr);
      std::lock_guard guard(control->mutex);
      control->exit = exit;
      control->finished = true;
      control->exit_posted.notify_all();
    });
    // A short-lived writer may post its exit before its handle is stored here. Both sides take the
    // mutex and notify, so a waiter can check for either in any order.
    std::lock_guard guard(control->mutex);
    control->thread = std::move(t);
    control->exit_posted.notify_all();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

}  // namespace tessmark::capture_diagnostics
