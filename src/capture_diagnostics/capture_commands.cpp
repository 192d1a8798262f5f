// The capture journal's diagnostics commands: overview, sessions, timeline,
// export, clear, folder opening and status.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "app/app_context.h"
#include "capture_diagnostics/capture_diagnostics.h"
#include "capture_diagnostics/capture_line.h"
#include "capture_diagnostics/capture_writer_state.h"
#include "capture_diagnostics/diagnostics_commands.h"
#include "capture_diagnostics/folder_opener.h"
#include "capture_diagnostics/request_decode.h"
#include "capture_diagnostics/snapshot.h"
#include "platform/file_facts.h"
#include "support/atomic_file.h"
#include "support/json.h"
#include "support/path_argument.h"
#include "support/result.h"

namespace tessmark::capture_diagnostics {
namespace {

using Code = DiagnosticsErrorCode;
// Wraps the error in std::unexpected so a handler can return it directly whatever its result type.
// The os value is left empty unless a system call supplied an errno.
std::unexpected<DiagnosticsCommandError> err(Code code, bool retryable, std::optional<std::int32_t> os = std::nullopt) {
  return std::unexpected(diag_error(code, retryable, os));
}


// The journal counts as usable when three things hold together: the lifecycle is kRunning, a queue
// exists whose writer is still running, and a directory is set. The queue pointer is copied first,
// so the null test and the running test look at the same queue.
bool journal_available(const CaptureDiagnostics& state) {
  auto q = state.writer();
  return state.lifecycle.load() == WriterLifecycle::kRunning && q && q->running.load() &&
         state.journal_directory().has_value();
}

// Try the session lock; busy when taken or when a capture is in progress.
std::optional<DiagnosticsCommandError> busy_check(CaptureDiagnostics& state) {
  // try_to_lock keeps a diagnostics command from waiting behind capture work. The guard is
  // released on return, so the answer describes the moment of the call and holds nothing for the
  // caller.
  std::unique_lock guard(state.session_lock, std::try_to_lock);
  if (!guard.owns_lock()) return diag_error(Code::kBusy, true);
  if (state.sessions.any_active()) return diag_error(Code::kBusy, true);
  return std::nullopt;
}

// On failure error receives the system code and the result is empty; on success error is left
// untouched, so read it after an empty result and not before.
std::optional<std::string> canonical(const std::string& path, int& error) {
  auto resolved = platform::canonical_path(path);
  if (!resolved) {
    error = resolved.error().value();
    return std::nullopt;
  }
  return std::move(*resolved);
}

// Both paths are cut back to no trailing slash and then given exactly one, so the prefix test
// compares whole components. With outer "/a/logs", inner "/a/logs2" becomes "/a/logs2/" and does
// not match, while "/a/logs" itself and "/a/logs/x" do. An outer of "/" contains every absolute
// path.
bool path_within_directory(const std::string& inner, const std::string& outer) {
  std::string o = outer;
  while (!o.empty() && o.back() == '/') o.pop_back();
  o += '/';
  std::string i = inner;
  while (!i.empty() && i.back() == '/') i.pop_back();
  i += '/';
  return i.starts_with(o);
}

// Goes through the journal's own serializer and parses the text back, so a timeline item has the
// same fields as the line an export writes for that record. The parse result is dereferenced
// unchecked, which relies on the serializer producing valid JSON.
Json record_json(const CaptureLogRecord& r) {
  std::string text;
  capture_log_record_serialize(r, text);
  return *json_parse(text);
}

}  // namespace

// Reuses a cached snapshot when one fits the current revision and clear generation; otherwise asks
// the writer for its data, builds a new snapshot and caches it. The sessions, timeline and export
// commands then look that snapshot up by the id returned here.
DiagResult capture_overview_run(app::AppContext& context) {
  auto state = context.try_state<CaptureDiagnostics>();
  if (!state) return err(Code::kUnavailable, true);
  SnapshotPtr snapshot;
  {
    // Held for the whole lookup and build. The clear command takes the same lock, so the two
    // commands cannot overlap, and a second overview waits and can then find the snapshot the
    // first one cached.
    std::lock_guard maintenance(state->maintenance_lock);
    if (!journal_available(*state)) return err(Code::kUnavailable, true);
    std::set<std::string> open_ids;
    bool in_progress;
    {
      // The session lock covers just these two reads, so the ids and the flag agree with each
      // other. It is dropped before the writer is asked, because that wait can last seconds and
      // capture work needs this lock.
      std::lock_guard guard(state->session_lock);
      open_ids = state->sessions.active_ids();
      in_progress = state->sessions.any_active();
    }
    auto queue = state->writer();
    // Read once and used both for the cache lookup and in the request to the writer, so the two
    // refer to the same revision even if sessions change meanwhile.
    const std::uint64_t revision = queue->revision.load();
    snapshot = capture_snapshot_find_reusable(*state, revision, queue->clear_generation.load());
    if (!snapshot) {
      auto reply = std::make_shared<ReplyChannel<SnapshotReply>>();
      // Two separate limits apply: up to 2 seconds to hand the request over, then up to 5 seconds
      // for the reply, so a slow writer can hold this command for about 7 seconds.
      auto sent = capture_journal_send_control(
          *queue, SnapshotMessage{std::make_shared<ReplySender<SnapshotReply>>(reply), revision},
          std::chrono::steady_clock::now() + std::chrono::seconds(2));
      if (!sent) return std::unexpected(sent.error());
      bool closed = false;
      auto answer = reply->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(5), closed);
      // An empty answer has two causes. A closed channel means no reply will come and is reported
      // as unavailable; a plain timeout is reported as busy. Both are marked retryable.
      if (!answer) return err(closed ? Code::kUnavailable : Code::kBusy, true);
      if (!*answer) return std::unexpected(answer->error());
      // fetch_add returns the old value, so adding 1 gives this build the number it has just
      // claimed, and concurrent callers cannot share one.
      const std::uint64_t number = state->snapshot_counter.fetch_add(1) + 1;
      auto built = capture_diagnostics_snapshot_build(**answer, state->run_id(), open_ids, in_progress, number);
      if (!built) return std::unexpected(built.error());
      // If the clear generation moved on since the writer answered, the snapshot may describe
      // records that are gone. It is refused before it reaches the cache, and the caller may
      // retry.
      if ((*built)->generation != queue->clear_generation.load()) return err(Code::kSnapshotExpired, true);
      if (auto inserted = capture_snapshot_cache_insert(*state, *built); !inserted)
        return std::unexpected(inserted.error());
      snapshot = *built;
    }
  }
  // Checked again because the writer may have stopped during the wait, and the code below uses
  // writer() without a null test.
  if (!journal_available(*state)) return err(Code::kUnavailable, true);
  const auto& s = *snapshot;
  std::uint64_t live = state->writer()->dropped_events.load();
  // The live counter may have grown since the snapshot, so the larger value wins. With 12 dropped
  // in total, 5 of them in this run, and a live count of 7, current is 7, base is 12 - 5 = 7 and
  // dropped is 14. Both the subtraction and the addition are clamped so they cannot wrap.
  std::uint64_t current = std::max(s.current_run_dropped_events, live);
  std::uint64_t base = s.dropped_events > s.current_run_dropped_events ? s.dropped_events - s.current_run_dropped_events : 0;
  std::uint64_t dropped = base > UINT64_MAX - current ? UINT64_MAX : base + current;
  std::uint64_t capture_sessions = 0;
  // Lifecycle rows share the session list but are not captures, so they are left out of this
  // count.
  for (const auto& session : s.sessions)
    if (!session.is_lifecycle) ++capture_sessions;
  Json j = Json::object();
  j["snapshotId"] = s.snapshot_id;
  j["generatedAtMs"] = s.generated_at_ms;
  j["expiresAtMs"] = s.expires_at_ms;
  j["revision"] = s.revision;
  j["currentRunId"] = state->run_id();
  j["captureInProgress"] = s.capture_in_progress;
  j["fileCount"] = s.file_count;
  j["totalBytes"] = s.total_bytes;
  j["eventCount"] = s.records.size();
  j["captureSessionCount"] = capture_sessions;
  j["attentionCount"] = s.attention_count;
  j["incompleteCount"] = s.incomplete_count;
  j["lifecycleEventCount"] = s.lifecycle_event_count;
  j["unattributedEventCount"] = s.unattributed_event_count;
  j["malformedLineCount"] = s.malformed_line_count;
  j["unsupportedSchemaCount"] = s.unsupported_schema_count;
  j["droppedEvents"] = dropped;
  j["currentRunDroppedEvents"] = current;
  // The two event times are left out of the reply when the snapshot has none, so a reader must
  // treat the keys as optional.
  if (s.oldest_event_at_ms) j["oldestEventAtMs"] = *s.oldest_event_at_ms;
  if (s.newest_event_at_ms) j["newestEventAtMs"] = *s.newest_event_at_ms;
  j["logDirectory"] = state->journal_directory().value_or("");
  j["retentionDays"] = state->retention_days.load();
  j["maxFileBytes"] = kCaptureRunFileLimit;
  return j;
}

DiagResult capture_sessions_list_run(app::AppContext& context, const Json& req) {
  auto state = context.try_state<CaptureDiagnostics>();
  if (!state) return err(Code::kUnavailable, true);
  const std::uint64_t limit = req.at("limit").get<std::uint64_t>();
  const std::uint64_t offset = req.at("offset").get<std::uint64_t>();
  // The page size must be 1 to 100. An offset past the end is not an error; it gives an empty page
  // with the true total.
  if (limit == 0 || limit > 100) return err(Code::kInvalidRequest, false);
  std::optional<std::string> capture_id;
  if (auto it = req.find("captureId"); it != req.end() && it->is_string()) capture_id = it->get<std::string>();
  // The two fixed ids name groups of records that belong to no real capture, so they are let
  // through before the format check that other ids must pass.
  if (capture_id && *capture_id != "unknown-session" && *capture_id != "lifecycle" && !capture_id_is_valid(*capture_id))
    return err(Code::kInvalidRequest, false);
  auto snapshot = capture_snapshot_lookup(*state, req.at("snapshotId").get<std::string>());
  if (!snapshot) return std::unexpected(snapshot.error());
  const std::string filter = req.at("filter").get<std::string>();
  const bool current_only = req.at("runScope").get<std::string>() == "current";
  Json items = Json::array();
  std::uint64_t total = 0;
  // The tests are cumulative: a session must pass each one that is switched on. A filter other
  // than "attention" or "unfinished" restricts nothing, and a runScope other than "current"
  // includes earlier runs.
  for (const auto& s : (*snapshot)->sessions) {
    if (capture_id && s.capture_id != *capture_id) continue;
    if (filter == "attention" && !capture_session_needs_attention(s)) continue;
    if (filter == "unfinished" && !capture_session_is_unfinished(s)) continue;
    if (current_only && !s.current_run) continue;
    // total counts matches, not rows returned, so it keeps rising after the page is full. With 45
    // matches, offset 20 and limit 10, the matches at 20 to 29 are added and total still ends at
    // 45.
    if (total >= offset && items.size() < limit) items.push_back(capture_session_summary_json(s));
    ++total;
  }
  Json j = Json::object();
  j["snapshotId"] = (*snapshot)->snapshot_id;
  j["total"] = total;
  j["offset"] = offset;
  j["limit"] = limit;
  j["items"] = std::move(items);
  return j;
}

DiagResult capture_timeline_run(app::AppContext& context, const Json& req) {
  auto state = context.try_state<CaptureDiagnostics>();
  if (!state) return err(Code::kUnavailable, true);
  const std::uint64_t limit = req.at("limit").get<std::uint64_t>();
  const std::uint64_t offset = req.at("offset").get<std::uint64_t>();
  if (limit == 0 || limit > 200) return err(Code::kInvalidRequest, false);
  auto snapshot = capture_snapshot_lookup(*state, req.at("snapshotId").get<std::string>());
  if (!snapshot) return std::unexpected(snapshot.error());
  const std::string key = req.at("sessionKey").get<std::string>();
  // The index maps a session key to positions in the snapshot's record list. An unknown key is an
  // invalid request, not an empty timeline.
  auto it = (*snapshot)->session_index.find(key);
  if (it == (*snapshot)->session_index.end()) return err(Code::kInvalidRequest, false);
  const auto& positions = it->second;
  const std::uint64_t n = positions.size();
  Json items = Json::array();
  if (offset < n) {
    // Walks the positions from the last one backwards. With n = 10, offset 3 and limit 4, k runs
    // 6, 5, 4, 3. The exit test sits inside the loop because k is unsigned: k >= 0 would hold for
    // every value and --k at 0 would wrap. The test on offset above keeps the start from wrapping
    // too.
    for (std::uint64_t k = n - 1 - offset;; --k) {
      items.push_back(record_json((*snapshot)->records[positions[k]]));
      if (items.size() >= limit || k == 0) break;
    }
  }
  Json j = Json::object();
  j["snapshotId"] = (*snapshot)->snapshot_id;
  j["sessionKey"] = key;
  j["total"] = n;
  j["offset"] = offset;
  j["limit"] = limit;
  j["items"] = std::move(items);
  return j;
}

// Validates everything and picks the records under the lifecycle lock, then writes the file with
// the lock released. The locals declared before the block carry the results across.
DiagResult export_capture_diagnostics_run(app::AppContext& context, const Json& req) {
  auto state = context.try_state<CaptureDiagnostics>();
  if (!state) return err(Code::kUnavailable, true);
  const std::string destination = req.at("destinationPath").get<std::string>();
  std::optional<std::string> session_key;
  if (auto it = req.find("sessionKey"); it != req.end() && it->is_string()) session_key = it->get<std::string>();
  SnapshotPtr snapshot;
  std::vector<std::size_t> positions;
  std::string parent_as_given, file_name;
  {
    std::unique_lock life(state->lifecycle_lock);
    if (auto busy = busy_check(*state)) return std::unexpected(*busy);
    auto found = capture_snapshot_lookup(*state, req.at("snapshotId").get<std::string>());
    if (!found) return std::unexpected(found.error());
    snapshot = *found;
    if (!journal_available(*state)) return err(Code::kUnavailable, true);
    const std::string journal_dir = *state->journal_directory();
    if (destination.empty() || destination.size() > 32'768) return err(Code::kInvalidRequest, false);
    // Absolute, no "..", a file name with the extension jsonl, a parent.
    if (destination.front() != '/') return err(Code::kInvalidRequest, false);
    std::size_t start = 0;
    std::string last;
    // Splits on '/' and inspects each part. Empty parts from doubled slashes are skipped, so
    // "/a//b.jsonl" gives last = "b.jsonl". A ".." part is refused anywhere in the path, while a
    // name that merely contains two dots passes.
    while (start <= destination.size()) {
      auto slash = destination.find('/', start);
      std::string part = destination.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      if (part == "..") return err(Code::kInvalidRequest, false);
      if (!part.empty()) last = part;
      if (slash == std::string::npos) {
        last = part;  // a trailing slash leaves no file name
        break;
      }
      start = slash + 1;
    }
    if (last.empty() || last == "." || destination.back() == '/') return err(Code::kInvalidRequest, false);
    file_name = last;
    auto dot = file_name.rfind('.');
    // A name with no dot has no extension, and a dot at position 0 means a hidden file without
    // one, so ".jsonl" is refused and "x.jsonl" is accepted.
    if (dot == std::string::npos || dot == 0) return err(Code::kInvalidRequest, false);
    std::string ext = file_name.substr(dot + 1);
    // Lower-cased so "X.JSONL" passes too. The cast to unsigned char is needed because
    // std::tolower is undefined for negative char values.
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext != "jsonl") return err(Code::kInvalidRequest, false);
    if (path_argument_refusal(destination)) return err(Code::kExportFailed, false);
    // Cutting the name off "/tmp/x.jsonl" leaves "/tmp/", which becomes "/tmp". For "/x.jsonl" the
    // rest is just "/", and the size test keeps that root slash.
    parent_as_given = destination.substr(0, destination.size() - file_name.size());
    if (parent_as_given.size() > 1) parent_as_given.pop_back();
    // The journal directory must exist before it can be resolved to its canonical form below, so
    // it is created here if it is missing.
    if (int e = make_directories(journal_dir)) return err(Code::kExportFailed, true, e);
    int error = 0;
    auto parent = canonical(parent_as_given, error);
    if (!parent) return err(Code::kExportFailed, false, error);
    auto journal = canonical(journal_dir, error);
    if (!journal) return err(Code::kExportFailed, true, error);
    // Keeps exports out of the journal directory and its subfolders. The comparison uses canonical
    // paths on both sides, so a symbolic link or a different spelling of the same folder does not
    // hide a match.
    if (path_within_directory(*parent, *journal)) return err(Code::kInvalidRequest, false);
    if (!session_key) {
      // Without a session key the export covers the whole snapshot: positions becomes 0, 1, 2 and
      // so on, and the write loop handles both cases alike.
      positions.resize(snapshot->records.size());
      for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = i;
    } else {
      auto it = snapshot->session_index.find(*session_key);
      if (it == snapshot->session_index.end()) return err(Code::kInvalidRequest, false);
      positions = it->second;
    }
  }
  // Written under a temporary name beside the destination, then moved over it whole.
  auto writer = AtomicFileWriter::create(destination, 0600);
  if (!writer) return err(Code::kExportFailed, false, writer.error().value());
  auto fail = [](std::error_code ec) -> DiagResult {
    return std::unexpected(diag_error(Code::kExportFailed, false, ec.value()));
  };
  std::uint64_t count = 0, bytes = 0;
  // Works from the local snapshot and position list, so it needs no lock. A return before commit()
  // skips the step that replaces the destination.
  for (std::size_t p : positions) {
    if (p >= snapshot->records.size()) return std::unexpected(diag_error(Code::kInvalidRequest, false));
    std::string line;
    line.reserve(128);
    capture_log_record_serialize(snapshot->records[p], line);
    line += '\n';
    if (auto ec = writer->write(line)) return fail(ec);
    ++count;
    // Counts the newline as well, since it was appended to line before the write. The sum stops at
    // UINT64_MAX instead of wrapping.
    bytes = bytes > UINT64_MAX - line.size() ? UINT64_MAX : bytes + line.size();
  }
  if (auto ec = writer->commit()) return fail(ec);
  Json j = Json::object();
  j["eventCount"] = count;
  j["byteLength"] = bytes;
  return j;
}

DiagResult clear_capture_diagnostics_run(app::AppContext& context) {
  auto state = context.try_state<CaptureDiagnostics>();
  if (!state) return err(Code::kUnavailable, true);
  // Lock order is maintenance, then lifecycle, then the session lock inside busy_check. Keep that
  // order in new code, or two commands can block each other.
  std::lock_guard maintenance(state->maintenance_lock);
  std::unique_lock life(state->lifecycle_lock);
  if (auto busy = busy_check(*state)) return std::unexpected(*busy);
  if (state->lifecycle.load() != WriterLifecycle::kRunning || !state->journal_directory())
    return err(Code::kUnavailable, true);
  auto queue = state->writer();
  if (!queue) return err(Code::kUnavailable, true);
  auto reply = std::make_shared<ReplyChannel<ClearReply>>();
  auto sent = capture_journal_send_control(*queue, ClearMessage{std::make_shared<ReplySender<ClearReply>>(reply)},
                                           std::chrono::steady_clock::now() + std::chrono::seconds(2));
  if (!sent) return std::unexpected(sent.error());
  // Released before the wait so that sessions can be registered and finished while the writer
  // works. The maintenance lock stays held, which keeps an overview from building a snapshot in
  // the middle of a clear.
  life.unlock();
  bool closed = false;
  auto answer = reply->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(5), closed);
  if (!answer) return err(closed ? Code::kUnavailable : Code::kBusy, true);
  // Runs before the answer is checked, so cached snapshots are dropped even when the writer
  // reports an error.
  capture_snapshot_cache_clear(*state);
  if (!*answer) return std::unexpected(answer->error());
  Json j = Json::object();
  j["removedFileCount"] = (*answer)->removed_file_count;
  j["removedBytes"] = (*answer)->removed_bytes;
  j["revision"] = (*answer)->revision;
  return j;
}

DiagResult open_capture_diagnostics_folder_run(app::AppContext& context) {
  auto state = context.try_state<CaptureDiagnostics>();
  if (!state) return err(Code::kUnavailable, true);
  std::string directory;
  {
    std::lock_guard life(state->lifecycle_lock);
    if (auto busy = busy_check(*state)) return std::unexpected(*busy);
    if (state->lifecycle.load() != WriterLifecycle::kRunning || !state->journal_directory())
      return err(Code::kUnavailable, true);
    // The path is copied under the lock; creating the directory and starting the file manager can
    // be slow and happen after it is released.
    directory = *state->journal_directory();
    if (!state->writer()) return err(Code::kUnavailable, true);
  }
  if (int e = make_directories(directory)) return err(Code::kIoFailed, true, e);
  if (!open_folder_in_file_manager(directory)) return err(Code::kIoFailed, true);
  return Json(nullptr);
}

// Returns an object with the same keys in each case, so a reader needs no special handling when
// the diagnostics state does not exist.
Json capture_diagnostics_status(app::AppContext& context) {
  Json j = Json::object();
  auto state = context.try_state<CaptureDiagnostics>();
  if (!state) {
    j["available"] = false;
    j["recordingEnabled"] = false;
    j["revision"] = 0;
    j["currentRunId"] = "";
    j["captureInProgress"] = false;
    j["queueDepth"] = 0;
    j["writerFailureCount"] = 0;
    j["writerState"] = "unavailable";
    return j;
  }
  auto lifecycle = state->lifecycle.load();
  auto queue = state->writer();
  bool running = queue && queue->running.load();
  bool in_progress;
  {
    std::lock_guard life(state->lifecycle_lock);
    std::unique_lock guard(state->session_lock, std::try_to_lock);
    // If another thread holds the session lock, the status says a capture is in progress instead
    // of waiting to find out. This matches what busy_check would answer at that moment.
    in_progress = !guard.owns_lock() || state->sessions.any_active();
  }
  std::uint64_t failures = queue ? queue->writer_failures.load() : 0;
  // Stopping takes priority, then a running writer is "ready" with no failures and "degraded" with
  // one or more. Other combinations, such as a running lifecycle whose writer thread has ended,
  // stay "unavailable".
  const char* writer_state = "unavailable";
  if (lifecycle == WriterLifecycle::kStopping) writer_state = "shutting_down";
  else if (lifecycle == WriterLifecycle::kRunning && running) writer_state = failures ? "degraded" : "ready";
  j["available"] = lifecycle == WriterLifecycle::kRunning && running;
  j["recordingEnabled"] = state->enabled.load();
  j["revision"] = queue ? queue->revision.load() : 0;
  j["currentRunId"] = state->run_id();
  j["captureInProgress"] = in_progress;
  j["queueDepth"] = queue ? queue->queue_depth.load() : 0;
  j["writerFailureCount"] = failures;
  j["writerState"] = writer_state;
  return j;
}

// Writes text to an absolute path, limited to three extensions. Unlike the journal export it
// returns plain message strings and opens the destination directly, so existing contents are
// truncated before the new ones are written.
std::expected<void, std::string> write_file_run(const std::string& path, const std::string& contents) {
  if (path.empty() || path.front() != '/') return std::unexpected(std::string("write_file: path must be absolute"));
  std::size_t start = 0;
  std::string last;
  for (;;) {
    auto slash = path.find('/', start);
    std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // Compares whole segments, so "/a/../b.txt" is refused but "/a/b..c.txt" is not.
    if (part == "..") return std::unexpected(std::string("write_file: path must not contain '..' segments"));
    if (slash == std::string::npos) {
      last = part;
      break;
    }
    start = slash + 1;
  }
  const std::string refused = "write_file: only .json/.txt/.md exports are allowed";
  auto dot = last.rfind('.');
  // last is empty when the path ends in a slash. The dot tests refuse names such as "notes" and
  // ".json", which have no extension after a base name.
  if (last.empty() || last == "." || dot == std::string::npos || dot == 0) return std::unexpected(refused);
  std::string ext = last.substr(dot + 1);
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext != "json" && ext != "txt" && ext != "md") return std::unexpected(refused);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    // errno is saved at once, because building the message makes library calls that may overwrite
    // it.
    int e = errno;
    return std::unexpected("Failed to write file: " + std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")");
  }
  auto wrote = write_all(fd, contents.data(), contents.size());
  ::close(fd);
  // Checked after the descriptor is closed, so the failure path does not leak it. The system code
  // is added to the message when it is not zero.
  if (!wrote) {
    const auto& e = wrote.error();
    return std::unexpected("Failed to write file: " + e.message +
                           (e.os_code ? " (os error " + std::to_string(e.os_code) + ")" : std::string()));
  }
  return {};
}

}  // namespace tessmark::capture_diagnostics
