// The thread "application-error-writer": housekeeping at start, then appends,
// snapshots, clears and the final flush, all through the private file operations.
#include <algorithm>
#include <cerrno>
#include <ctime>
#include <span>

#include "capture_diagnostics/app_diagnostics.h"
#include "capture_diagnostics/capture_writer_state.h"
#include "capture_diagnostics/private_files.h"
#include "platform/file_facts.h"
#include "support/thread_name.h"

namespace tessmark::capture_diagnostics {
namespace {

// Takes messages from the channel one at a time and does the journal's file work for them. It
// first deletes files that are too old or over the budget, then appends events to the run's file,
// answers snapshot and clear requests, and syncs the file on shutdown. A failure does not end the
// loop: it is counted and, except in the final sync, lowers writer_ready until an append succeeds
// again. Before an append, a rebuild or a housekeeping deletion, the open file is checked to be
// still the one at its path.
constexpr std::uint64_t kAppBudgetBytes = 23'068'672;
// Equals the budget plus one full run file: 23,068,672 + 2,097,152.
constexpr std::uint64_t kAppSnapshotCap = 25'165'824;
// Rebuilding down to this size leaves 524,288 bytes of room; cutting only to the file limit would
// force a rewrite on nearly every later append.
constexpr std::uint64_t kRebuildKeep = 1'572'864;

const std::vector<std::string>& fixed_names() {
  static const std::vector<std::string> kNames = {"application-errors.previous.jsonl", "application-errors.jsonl"};
  return kNames;
}

IoResult<std::vector<std::string>> list_set(const std::string& dir) {
  return journal_files_by_date(dir, kAppPrefix, fixed_names());
}

// The journal's files; none for a folder that does not exist yet, an error for a non-folder.
IoResult<std::vector<std::string>> list_existing_set(const std::string& dir) {
  auto st = entry_stat(dir);
  if (!st) {
    if (st.error() != ENOENT) return std::unexpected(os_error(st.error()));
  } else if (!is_plain_dir(*st)) {
    return std::unexpected(io_error(std::string(kNotPrivateText)));
  }
  return list_set(dir);
}

// Wall-clock time, because it is compared with file modification times.
std::int64_t now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Reads may come back short, hence the loop. A result of exactly max bytes does not tell whether
// more follows, so the snapshot asks for one byte over the file limit.
IoResult<std::string> read_up_to(int fd, std::uint64_t max, std::uint64_t offset = 0) {
  std::string out;
  char buf[65536];
  while (out.size() < max) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, max - out.size()));
    auto n = platform::read_at(fd, offset + out.size(), std::span<char>(buf, want));
    if (!n) return std::unexpected(os_error(n.error().value()));
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

IoResult<void> housekeeping(const std::string& dir, const AppDiagnosticsCounters& counters) {
  if (auto ok = app_diagnostics_ensure_directory(dir, true); !ok) return ok;
  std::uint64_t days = counters.retention_days.load();
  // A setting of 0 counts as one day; the upper bound also keeps the nanosecond product well
  // inside 64 bits.
  days = days == 0 ? 1 : std::min<std::uint64_t>(days, 365);
  const std::int64_t limit_ns = static_cast<std::int64_t>(days) * 86'400 * 1'000'000'000;
  const std::int64_t now = now_ns();
  auto listed = list_set(dir);
  if (!listed) return std::unexpected(listed.error());
  for (const auto& path : *listed) {
    auto fd = app_diagnostics_open_private_file(path, PrivateFileMode::kRead);
    if (!fd) {
      if (fd.error().os_code == ENOENT) continue;
      return std::unexpected(fd.error());
    }
    auto st = platform::open_file_facts(fd->get());
    if (!st) return std::unexpected(os_error(st.error().value()));
    std::int64_t written = st->modified_sec * 1'000'000'000 + st->modified_nsec;
    // The first test keeps files dated in the future, as after a clock set back. With 14 days, a
    // file goes once it is more than 1,209,600 seconds old.
    if (written <= now && now - written > limit_ns) {
      // The age came from the open file but removal goes by path; without this check a file put
      // there meanwhile could be deleted unjudged.
      if (auto same = app_diagnostics_verify_same_file(path, fd->get()); !same) return same;
      if (auto removed = app_diagnostics_remove_entry(path, false); !removed) return removed;
    }
  }
  // Listed again so that the budget is measured without the files just removed.
  auto again = list_set(dir);
  if (!again) return std::unexpected(again.error());
  auto over = journal_files_over_budget(*again, kAppBudgetBytes);
  if (!over) return std::unexpected(over.error());
  for (const auto& path : *over) {
    auto fd = app_diagnostics_open_private_file(path, PrivateFileMode::kRead);
    if (!fd) return std::unexpected(fd.error());
    if (auto same = app_diagnostics_verify_same_file(path, fd->get()); !same) return same;
    if (auto removed = app_diagnostics_remove_entry(path, false); !removed) return removed;
  }
  return {};
}

struct RunFile {
  std::string path;
  bool opened_once = false;
};

IoResult<void> append_event(const std::string& dir, RunFile& run, AppDiagnosticEvent& ev,
                            const AppDiagnosticsCounters& c) {
  // Stamped at writing time, so the line includes losses that happened while it waited in the
  // queue.
  ev.dropped_events = std::min(c.dropped_events.load(), kCounterCap);
  ev.suppressed_events = std::min(c.suppressed_events.load(), kCounterCap);
  ev.io_failures = std::min(c.io_failures.load(), kCounterCap);
  if (auto ok = app_diagnostics_ensure_directory(dir, true); !ok) return ok;
  std::string line = app_diagnostic_event_serialize(ev);
  // Refusing equality leaves room for the line end added next.
  if (line.size() >= kAppRunFileLimit) return std::unexpected(io_error("application diagnostic event exceeds capacity"));
  line += '\n';
  auto opened = app_diagnostics_open_private_file(run.path, run.opened_once ? PrivateFileMode::kAppend
                                                                            : PrivateFileMode::kCreateNew);
  if (!opened) return std::unexpected(opened.error());
  // Set as soon as the open succeeds: if a later step fails, the file exists and the next event
  // must not ask for a new one.
  run.opened_once = true;
  Fd fd = std::move(*opened);
  auto st = platform::open_file_facts(fd.get());
  if (!st) return std::unexpected(os_error(st.error().value()));
  const std::uint64_t size = st->size;
  if (size != 0) {
    char last = 0;
    auto n = platform::read_at(fd.get(), size - 1, std::span<char>(&last, 1));
    if (!n) return std::unexpected(os_error(n.error().value()));
    if (*n != 1) return std::unexpected(io_error("failed to fill whole buffer"));
    // The extra byte is the line end an unfinished last line needs first. A size of 2,097,000 and
    // a 200-byte line give 2,097,200, over 2,097,152, so the file is rebuilt.
    std::uint64_t total = size + line.size() + (last != '\n' ? 1 : 0);
    if (total > kAppRunFileLimit) {
      // Rebuild from the newest whole lines that fit with the new line.
      std::uint64_t keep_from = size > kAppRunFileLimit ? size - kAppRunFileLimit : 0;
      auto tail = read_up_to(fd.get(), size - keep_from, keep_from);
      if (!tail) return std::unexpected(tail.error());
      std::size_t start = 0;
      // Reading began inside the file, so the first piece may be half a line; start moves past it.
      if (size > kAppRunFileLimit && !tail->empty()) {
        auto lf = tail->find('\n');
        start = lf == std::string::npos ? tail->size() : lf + 1;
      }
      // Text after the last line end is an unfinished line and is not kept.
      auto last_lf = tail->rfind('\n');
      std::size_t end = last_lf == std::string::npos ? 0 : last_lf + 1;
      // Old lines go from the front until they fit; with a 200-byte line at most 1,572,664 old
      // bytes stay. A line above kRebuildKeep raises the limit to its own size and ends up alone
      // in the file.
      const std::uint64_t limit = std::max<std::uint64_t>(kRebuildKeep, line.size());
      while (start < end && (end - start) + line.size() > limit) {
        auto lf = tail->find('\n', start);
        start = lf == std::string::npos ? end : lf + 1;
      }
      std::string content = start < end ? tail->substr(start, end - start) : std::string();
      content += line;
      if (auto same = app_diagnostics_verify_same_file(run.path, fd.get()); !same) return same;
      fd.reset();
      return app_diagnostics_replace_file(run.path, content);
    }
    // Closes a line left unfinished, so the new event does not join it and become unreadable too.
    if (last != '\n') {
      if (auto same = app_diagnostics_verify_same_file(run.path, fd.get()); !same) return same;
      if (auto w = write_all(fd.get(), "\n", 1); !w) return w;
    }
  }
  if (auto same = app_diagnostics_verify_same_file(run.path, fd.get()); !same) return same;
  return write_all(fd.get(), line.data(), line.size());
}

// Stops at the first entry that cannot be removed, so an error may leave the journal partly
// cleared.
IoResult<void> clear_journal(const std::string& dir) {
  auto listed = list_existing_set(dir);
  if (!listed) return std::unexpected(listed.error());
  for (const auto& path : *listed)
    if (auto removed = app_diagnostics_remove_entry(path, true); !removed) return removed;
  return {};
}

}  // namespace

// Bad lines are only counted, whereas a read error or passing the total cap fails the whole
// snapshot.
IoResult<AppDiagnosticsSnapshot> app_diagnostics_load_snapshot(const std::string& dir) {
  AppDiagnosticsSnapshot snap;
  auto listed = list_existing_set(dir);
  if (!listed) return std::unexpected(listed.error());
  std::uint64_t total = 0;
  for (const auto& path : *listed) {
    auto fd = app_diagnostics_open_private_file(path, PrivateFileMode::kRead);
    if (!fd) {
      if (fd.error().os_code == ENOENT) continue;
      return std::unexpected(fd.error());
    }
    auto bytes = read_up_to(fd->get(), kAppRunFileLimit + 1);
    if (!bytes) return std::unexpected(bytes.error());
    if (auto same = app_diagnostics_verify_same_file(path, fd->get()); !same) return std::unexpected(same.error());
    total += bytes->size();
    if (total > kAppSnapshotCap) return std::unexpected(io_error("application diagnostic snapshot exceeds capacity"));
    // A file over the limit counts as a single malformed line and is not parsed, though its bytes
    // already went into the total.
    if (bytes->size() > kAppRunFileLimit) {
      ++snap.malformed_lines;
      continue;
    }
    std::size_t pos = 0;
    for (;;) {
      auto lf = bytes->find('\n', pos);
      std::string_view line(bytes->data() + pos, (lf == std::string::npos ? bytes->size() : lf) - pos);
      bool blank = line.find_first_not_of(" \t\f\r") == std::string_view::npos;
      if (!blank) {
        auto ev = app_diagnostic_event_parse(line);
        // An event with a schema version other than 1 parses but is not valid, so it counts as
        // malformed.
        if (ev && app_diagnostic_event_is_valid(*ev)) snap.events.push_back(std::move(*ev));
        else ++snap.malformed_lines;
      }
      if (lf == std::string::npos) break;
      pos = lf + 1;
    }
  }
  std::stable_sort(snap.events.begin(), snap.events.end(),
                   [](const auto& a, const auto& b) { return app_diagnostic_event_order(a, b) < 0; });
  return snap;
}

void app_diagnostics_writer_loop(std::shared_ptr<AppChannel> channel, std::string dir, std::string run_file_name,
                                 std::shared_ptr<AppDiagnosticsCounters> counters, AppWriterHooks hooks) {
  set_thread_name("application-error-writer");
  auto& c = *counters;
  auto failed = [&] {
    ++c.io_failures;
    c.writer_ready = false;
  };
  if (housekeeping(dir, c)) c.writer_ready = true;
  else failed();
  // Only the path is set here; the file is first opened for the first event.
  RunFile run{join_path(dir, run_file_name), false};
  for (;;) {
    auto message = channel->receive();
    if (!message) {
      c.writer_ready = false;
      channel->close_receiver();
      return;
    }
    if (hooks.before_message) hooks.before_message();
    if (auto* ev = std::get_if<AppEventMessage>(&*message)) {
      // Lowered before the enabled test, or discarded events would stay in the queue count for
      // good.
      --c.queued_events;
      if (!c.enabled) continue;
      if (append_event(dir, run, ev->event, c)) {
        c.writer_ready = true;
      } else {
        failed();
        // The loss shows in the next line that does get written.
        ++c.dropped_events;
      }
    } else if (auto* snap = std::get_if<AppSnapshotMessage>(&*message)) {
      auto loaded = app_diagnostics_load_snapshot(dir);
      if (loaded) {
        snap->reply->send(std::move(*loaded));
      } else {
        failed();
        snap->reply->send(std::unexpected(std::string("app_diagnostics_io_failed")));
      }
    } else if (auto* clear = std::get_if<AppClearMessage>(&*message)) {
      if (clear_journal(dir)) {
        clear->reply->send({});
      } else {
        failed();
        clear->reply->send(std::unexpected(std::string("app_diagnostics_io_failed")));
      }
    } else if (auto* stop = std::get_if<AppShutdownMessage>(&*message)) {
      // A missing file is no failure here, as a run that wrote no event has none.
      auto fd = app_diagnostics_open_private_file(run.path, PrivateFileMode::kWrite);
      if (fd) {
        if (platform::sync_file(fd->get())) ++c.io_failures;
      } else if (fd.error().os_code != ENOENT) {
        ++c.io_failures;
      }
      c.writer_ready = false;
      channel->close_receiver();
      // Sent last, so whoever waits finds writer_ready already lowered. It is true even after a
      // failed sync, which shows only in io_failures.
      stop->reply->send(true);
      return;
    }
  }
}

}  // namespace tessmark::capture_diagnostics
