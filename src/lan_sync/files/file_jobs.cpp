// Sending a file through the hub and taking one in from it.
#include "lan_sync/files/file_jobs.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "lan_sync/files/upload_registry.h"
#include "lan_sync/wire/failure_code.h"
#include "platform/anchored_files.h"

namespace tessmark::lan_sync {

namespace {

using namespace std::chrono_literals;

static_assert(kLanChunksInFlight <= kSpoolWriteAheadChunks, "an upload's chunks in flight all land at once at the hub");

LanStatus wait_while_paused(const LanFileLink& link, const LanTransferFlags& flags) {
  for (;;) {
    if (lan_file_link_stopped(link)) return lan_fail(LanFailure::kStopped);
    if (flags.cancelled) return lan_fail(LanFailure::kTransferCancelled);
    if (!flags.paused) return {};
    std::this_thread::sleep_for(50ms);
  }
}

// A download's counted bytes go to the disk while the rest arrives, so the store's flush at
// the end has little left to do. A thread of its own starts that writeback: a busy disk holds
// the thread that starts it back, and the chunk writers must not wait for the disk.
class WriteBehind {
 public:
  static constexpr std::uint64_t kStep = 8 * kSpoolChunkBytes;

  WriteBehind(UniqueFd fd, std::uint64_t from) : fd_(std::move(fd)), started_(from), counted_(from) {
    thread_ = std::thread([this] { run(); });
  }
  ~WriteBehind() {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    more_.notify_one();
    thread_.join();
  }
  void counted(std::uint64_t until) {
    std::lock_guard lock(mutex_);
    counted_ = std::max(counted_, until);
    if (counted_ - started_ >= kStep) more_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      more_.wait(lock, [&] { return ending_ || counted_ - started_ >= kStep; });
      // What is left at the end the flush writes anyway.
      if (ending_) return;
      const std::uint64_t from = started_, to = counted_;
      started_ = to;
      lock.unlock();
      platform::start_writeback(fd_.get(), from, to - from);
      lock.lock();
    }
  }

  UniqueFd fd_;
  std::mutex mutex_;
  std::condition_variable more_;
  std::uint64_t started_, counted_;
  bool ending_ = false;
  std::thread thread_;
};

// The chunks of one transfer in both directions: offsets handed out in file order to a few
// requesting threads, at most kLanChunksInFlight ahead of what is done (a download: of what
// its writers took), the first failure ending every thread. Requesters and writers wait
// apart, and a step wakes only the threads it lets go on: one wake for all cost each chunk a
// crowd of threads woken for nothing.
class ChunkPipe {
 public:
  ChunkPipe(std::uint64_t from, std::uint64_t size) : next_(from), done_(from), handed_(from), size_(size) {}

  // The next offset to ask for, or none once all are handed out or the pipe failed.
  std::optional<std::uint64_t> take() {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return failure_ || next_ >= size_ || next_ < window_start() + kLanChunksInFlight * kSpoolChunkBytes; });
    if (failure_ || next_ >= size_) return std::nullopt;
    const std::uint64_t at = next_;
    next_ = std::min(size_, next_ + kSpoolChunkBytes);
    ++outstanding_;
    if (next_ >= size_) room_.notify_all();  // the last one: the others end
    return at;
  }
  void fail(LanError code) {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = std::move(code);
    wake_all();
  }
  // A taken offset that will not arrive.
  void lost(LanError code) {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = std::move(code);
    --outstanding_;
    wake_all();
  }
  bool failed() {
    std::lock_guard lock(mutex_);
    return failure_.has_value();
  }
  std::optional<LanError> failure() {
    std::lock_guard lock(mutex_);
    return failure_;
  }
  // Downloads: a chunk that arrived, and the one the writer needs next (none once failed).
  void arrived(std::uint64_t at, FileChunk bytes) {
    std::lock_guard lock(mutex_);
    ready_.emplace(at, std::move(bytes));
    --outstanding_;
    if (failure_ && outstanding_ == 0) ready_wait_.notify_all();
    else if (at == handed_) ready_wait_.notify_one();
  }
  // The next chunk for the writers, in file order, with its offset; none once all are
  // handed out. After a failure the chunks that arrived in order are still written, once
  // every request under way has ended, so a resumed download does not fetch them again.
  std::optional<std::pair<std::uint64_t, FileChunk>> next_ready() {
    std::unique_lock lock(mutex_);
    ready_wait_.wait(lock, [&] { return handed_ >= size_ || ready_.contains(handed_) || (failure_ && outstanding_ == 0); });
    if (!ready_.contains(handed_)) {
      ready_wait_.notify_all();  // the other writer ends too
      return std::nullopt;
    }
    auto node = ready_.extract(handed_);
    const std::uint64_t at = handed_;
    handed_ += node.mapped().size();
    if (handed_ > done_) room_.notify_one();  // room for one more chunk
    if (handed_ >= size_) ready_wait_.notify_all();
    else if (ready_.contains(handed_)) ready_wait_.notify_one();
    return std::pair(at, std::move(node.mapped()));
  }
  // Everything before `end` is done; each step of the contiguous done offset is reported.
  void done_until(std::uint64_t end, const std::function<void(std::uint64_t)>& report) {
    std::lock_guard lock(mutex_);
    ends_.insert(end);
    while (!ends_.empty() && *ends_.begin() <= std::min(size_, done_ + kSpoolChunkBytes)) {
      done_ = std::max(done_, *ends_.begin());
      ends_.erase(ends_.begin());
      if (report) report(done_);
      if (done_ > handed_) room_.notify_one();  // room for one more chunk
    }
  }
  std::uint64_t done() {
    std::lock_guard lock(mutex_);
    return done_;
  }

 private:
  // A download's window starts at the chunks handed to its writers, an upload's at what the
  // hub took: the chunks being written and hashed are no longer waited for from the hub.
  std::uint64_t window_start() const { return std::max(done_, handed_); }
  void wake_all() {
    room_.notify_all();
    ready_wait_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable room_;        // requesters, for room in the window
  std::condition_variable ready_wait_;  // writers, for the chunk next in the file
  std::uint64_t next_, done_, handed_, size_;
  std::size_t outstanding_ = 0;
  std::optional<LanError> failure_;
  std::map<std::uint64_t, FileChunk> ready_;
  std::set<std::uint64_t> ends_;
};

// Runs `work` on up to kLanChunksInFlight threads (fewer for a short rest) and waits for them.
void run_requesters(std::uint64_t from, std::uint64_t size, const std::function<void()>& work) {
  const std::uint64_t chunks = (size - from + kSpoolChunkBytes - 1) / kSpoolChunkBytes;
  const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(kLanChunksInFlight, chunks));
  std::vector<std::thread> threads;
  threads.reserve(count);
  for (std::size_t i = 0; i < count; ++i) threads.emplace_back(work);
  for (std::thread& t : threads) t.join();
}

// Counts a chunk request in flight for a pause to wait on; none starts while one holds.
class InFlight {
 public:
  explicit InFlight(LanTransferFlags& flags) : flags_(flags) {}
  // False while a pause is being asked for: the caller waits and tries again.
  bool enter() {
    ++flags_.in_flight;
    if (!flags_.holding) return true;
    --flags_.in_flight;
    return false;
  }
  void leave() { --flags_.in_flight; }

 private:
  LanTransferFlags& flags_;
};

}  // namespace

bool lan_file_link_stopped(const LanFileLink& link) { return link.stop && link.stop->load(); }

LanResult<Response> lan_file_ask(const LanFileLink& link, const Request& request) {
  auto answer = link.request(request);
  if (!answer) return answer;
  if (answer->error) return std::unexpected(*answer->error);
  return answer;
}

bool lan_request_id_is_valid(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::string lan_transfer_key(const std::string& local_peer_id, const std::string& request_id) {
  return local_peer_id + ":transfer-" + request_id;
}

LanStatus lan_send_file(const LanFileLink& link, LanSendSpool& spool, const std::string& path,
                        const std::string& request_id, const std::vector<std::string>& targets,
                        LanTransferFlags& flags, const std::function<void(const LanSendProgress&)>& progress) {
  if (!lan_request_id_is_valid(request_id)) return lan_fail(LanFailure::kInvalidData);
  if (targets.empty() || std::find(targets.begin(), targets.end(), link.local_peer_id) != targets.end())
    return lan_fail(LanFailure::kTransferInvalidTarget);
  const std::string key = lan_transfer_key(link.local_peer_id, request_id);
  const auto report = [&](std::string phase, std::uint64_t bytes, std::uint64_t total) {
    if (progress) progress(LanSendProgress{std::move(phase), bytes, total});
  };
  if (auto ok = wait_while_paused(link, flags); !ok) return ok;
  const auto gate = [&]() -> LanStatus { return wait_while_paused(link, flags); };
  const std::string name = std::filesystem::path(path).filename().string();
  auto file = lan_stage_file_for_sending(
      spool, path, name, [&](std::uint64_t done, std::uint64_t total) { report("preparing", done, total); }, gate, key);
  if (!file) return std::unexpected(file.error());
  // Whatever happens from here, the staged copy is given up once the job ends: the hub
  // holds its own once the upload is complete.
  const LanStagedCopyRelease release{spool, key, *file};
  auto fd = lan_spool_open_completed(spool, file->sha256);
  if (!fd) return std::unexpected(fd.error());

  // A break of the connection mid-upload is resumed from the hub's offset: up to three times
  // in a row without a chunk accepted in between.
  std::uint64_t offset = 0;
  std::uint64_t landed = 0;  // what the hub has taken so far
  for (int retries = 0;;) {
    for (bool begun = false; !begun;) {
      if (auto ok = wait_while_paused(link, flags); !ok) return ok;
      auto answer = lan_file_ask(link, FileBegin{link.local_peer_id, *file, key});
      if (!answer) return std::unexpected(answer.error());
      if (!answer->file_reply) return lan_fail(LanFailure::kInvalidResponse);
      if (answer->file_reply->paused) {
        std::this_thread::sleep_for(50ms);
        continue;
      }
      offset = answer->file_reply->offset;
      begun = true;
    }
    if (offset > file->size || offset < landed) return lan_fail(LanFailure::kInvalidResponse);
    report("sending", offset, file->size);
    if (offset == file->size) break;
    ChunkPipe pipe(offset, file->size);
    const int source = fd->get();
    run_requesters(offset, file->size, [&] {
      InFlight counted(flags);
      std::vector<std::uint8_t> buffer;  // each chunk read into the last one's bytes
      while (auto at = pipe.take()) {
        for (;;) {
          if (auto ok = wait_while_paused(link, flags); !ok) return pipe.fail(ok.error());
          if (pipe.failed()) return;
          if (!counted.enter()) {
            std::this_thread::sleep_for(5ms);
            continue;
          }
          if (auto read = lan_spool_read_chunk_into(source, file->size, *at, buffer); !read) {
            counted.leave();
            return pipe.fail(read.error());
          }
          const std::uint64_t end = *at + buffer.size();
          Request write = FileWrite{link.local_peer_id, file->sha256, *at, key, std::move(buffer)};
          auto answer = lan_file_ask(link, write);
          buffer = std::move(std::get<FileWrite>(write).data);
          counted.leave();
          if (!answer) return pipe.fail(answer.error());
          if (!answer->file_reply) return pipe.fail(LanFailure::kInvalidResponse);
          if (answer->file_reply->paused) {
            // Paused at the hub: wait, then send the chunk again.
            std::this_thread::sleep_for(50ms);
            continue;
          }
          if (answer->file_reply->offset != end) return pipe.fail(LanFailure::kInvalidResponse);
          pipe.done_until(end, [&](std::uint64_t done) { report("sending", done, file->size); });
          break;
        }
      }
    });
    if (pipe.done() > landed) {
      landed = pipe.done();
      retries = 0;
    }
    if (auto failed = pipe.failure()) {
      // A hub that no longer knows the upload (a new host after the old one was killed)
      // takes it again from its start, as a broken connection is resumed.
      const LanFailure code = failed->code;
      const bool lost = code == LanFailure::kFileNotReady;
      if ((!lost && !lan_failure_broke_connection(code)) || retries == 3) return std::unexpected(*failed);
      if (lost) landed = 0;
      ++retries;
      continue;
    }
    offset = pipe.done();
    if (offset != file->size) return lan_fail(LanFailure::kInvalidResponse);
    break;
  }
  SyncChange change;
  change.key = key;
  change.record_kind = SyncRecordKind::kPathFile;
  change.created = true;
  change.timestamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  change.file = *file;
  auto accepted = lan_file_ask(link, Transfer{link.local_peer_id, targets, change});
  if (!accepted) return std::unexpected(accepted.error());
  if (accepted->peer_id != link.local_peer_id) return lan_fail(LanFailure::kInvalidResponse);
  if (flags.cancelled) return lan_fail(LanFailure::kTransferCancelled);
  report("receiving", file->size, file->size);
  return {};
}

LanStatus lan_control_transfer(const LanFileLink& link, LanSendSpool& spool, const std::string& request_id,
                               bool paused, bool cancel, LanTransferFlags& flags) {
  if (!lan_request_id_is_valid(request_id)) return lan_fail(LanFailure::kInvalidData);
  if (!cancel && flags.cancelled) return lan_fail(LanFailure::kTransferCancelled);
  const std::string key = lan_transfer_key(link.local_peer_id, request_id);
  // A pause first lets the chunks already on their way land, so the hub takes each of them
  // once; a cancel need not wait.
  struct Hold {
    LanTransferFlags& flags;
    ~Hold() { flags.holding = false; }
  } hold{flags};
  if (paused && !cancel) {
    flags.holding = true;
    const auto until = std::chrono::steady_clock::now() + kSyncDeadline;
    while (flags.in_flight.load() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  }
  auto answer = lan_file_ask(link, FileControl{link.local_peer_id, key, paused, cancel});
  if (!answer) return std::unexpected(answer.error());
  if (!answer->file_reply) return lan_fail(LanFailure::kInvalidResponse);
  if (answer->file_reply->cancelled) {
    flags.cancelled = true;
    flags.paused = false;
    // The staged copy of this key, if the job has not let it go yet.
    std::vector<SyncFile> held;
    {
      std::lock_guard lock(spool.mutex);
      for (const auto& [digest, file] : spool.files)
        if (spool.grants.contains(key + ":" + digest)) held.push_back(file);
    }
    for (const SyncFile& f : held) (void)lan_upload_release(spool, key, f);
    return cancel ? LanStatus{} : lan_fail(LanFailure::kTransferCancelled);
  }
  flags.paused = answer->file_reply->paused;
  return {};
}

LanResult<FileReply> lan_transfer_status(const LanFileLink& link, const std::string& request_id) {
  auto answer = lan_file_ask(link, FileStatus{link.local_peer_id, lan_transfer_key(link.local_peer_id, request_id)});
  if (!answer) return std::unexpected(answer.error());
  if (!answer->file_reply) return lan_fail(LanFailure::kInvalidResponse);
  return *answer->file_reply;
}

LanStatus lan_confirm_received(const LanFileLink& link, const std::string& key) {
  // The confirmation is repeated only while the connection is the trouble.
  for (int attempt = 0;; ++attempt) {
    if (lan_file_link_stopped(link)) return lan_fail(LanFailure::kStopped);
    auto confirmed = lan_file_ask(link, FileReceived{link.local_peer_id, key});
    if (confirmed) return {};
    if (!lan_failure_is_transient(confirmed.error().code) || attempt >= 120)
      return std::unexpected(confirmed.error());
    std::this_thread::sleep_for(250ms);
  }
}

LanResult<std::string> lan_receive_file(const LanFileLink& link, LanSendSpool& spool, const std::string& key,
                                        const SyncFile& file, const std::atomic<bool>* paused,
                                        const std::function<void(std::uint64_t)>& progress, bool confirm) {
  const std::string owner = "receive:" + key;
  const auto fail = [&](const LanError& code) -> LanResult<std::string> {
    const LanFailure failure = code.code;
    if (failure == LanFailure::kTransferCancelled) {
      lan_upload_cancel(spool, owner, file.sha256);
    } else if (failure != LanFailure::kStopped) {
      (void)link.request(FileFailed{link.local_peer_id, key, lan_peer_error(code)});
    }
    return std::unexpected(code);
  };
  // A name this device cannot store, or a full spool, is told to the hub like any failure:
  // the sender must not wait for a file that never comes.
  auto begun = lan_upload_begin(spool, owner, file);
  if (!begun) return fail(begun.error());
  std::uint64_t offset = *begun;
  if (progress) progress(offset);
  if (offset < file.size) {
    // Requesting threads fetch the chunks; two writers take them in file order, so one
    // chunk is written while the one before it is hashed.
    ChunkPipe pipe(offset, file.size);
    std::optional<WriteBehind> behind;
    // Without the handle the download only loses the early writeback; a download shorter
    // than one step would start none.
    if (file.size - offset > WriteBehind::kStep)
      if (auto fd = lan_upload_open_unfinished(spool, owner, file.sha256)) behind.emplace(std::move(*fd), offset);
    std::atomic<int> writers_ended{0};
    // A chunk waits only for the one the other writer holds: with that writer gone, it
    // never comes.
    const auto alone = [&] { return lan_file_link_stopped(link) || writers_ended.load() > 0; };
    const auto write_chunks = [&] {
      for (;;) {
        auto next = pipe.next_ready();
        if (!next) break;
        const auto& [at, chunk] = *next;
        auto written = lan_upload_write(spool, owner, file.sha256, at, chunk.bytes(), alone);
        // A digest mismatch ended the upload; nothing of it is kept.
        if (!written) {
          pipe.fail(written.error());
          break;
        }
        if (*written != at + chunk.size() || *written > file.size) {
          pipe.fail(LanFailure::kInvalidResponse);
          break;
        }
        pipe.done_until(*written, progress);
        if (behind) behind->counted(*written);
      }
      ++writers_ended;
    };
    std::thread writer(write_chunks), second_writer(write_chunks);
    run_requesters(offset, file.size, [&] {
      while (auto at = pipe.take()) {
        for (;;) {
          if (lan_file_link_stopped(link)) return pipe.lost(LanFailure::kStopped);
          if (pipe.failed()) return pipe.lost(LanFailure::kStopped);
          if (paused && paused->load()) {
            std::this_thread::sleep_for(100ms);
            continue;
          }
          auto answer = lan_file_ask(link, FileRead{link.local_peer_id, key, *at});
          if (!answer) return pipe.lost(answer.error());
          if (!answer->file_reply) return pipe.lost(LanFailure::kInvalidResponse);
          if (answer->file_reply->paused) {
            std::this_thread::sleep_for(100ms);
            continue;
          }
          auto& chunk = answer->file_reply->chunk;
          const std::uint64_t want = std::min<std::uint64_t>(kSpoolChunkBytes, file.size - *at);
          if (answer->file_reply->offset != *at || !chunk || chunk->size() != want)
            return pipe.lost(LanFailure::kInvalidResponse);
          pipe.arrived(*at, std::move(*chunk));
          break;
        }
      }
    });
    // Every offset handed out either arrived or failed the pipe, so the writers end.
    writer.join();
    second_writer.join();
    if (auto failed = pipe.failure()) return fail(*failed);
    offset = pipe.done();
    if (offset != file.size) return fail(LanFailure::kInvalidResponse);
  }
  if (confirm)
    if (auto done = lan_confirm_received(link, key); !done) return std::unexpected(done.error());
  auto dir = spool.spool_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir + "/" + file.sha256;
}

}  // namespace tessmark::lan_sync
