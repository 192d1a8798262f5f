// The capture journal writer: the queue every producer feeds, and the thread
// "capture-diagnostic-writer" that alone touches the journal files.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "capture_diagnostics/diagnostics_error.h"

namespace tessmark::capture_diagnostics {

inline constexpr std::uint64_t kCaptureRunFileLimit = 5'242'880;
inline constexpr std::size_t kMaxQueuedRecords = 512;
inline constexpr std::size_t kMaxQueuedControls = 8;

// A one-answer channel. The sending end closes it when dropped unanswered, so a
// waiter learns that the writer went away instead of waiting out its deadline.
template <class T>
class ReplyChannel {
 public:
  void send(T value) {
    std::lock_guard lock(mutex_);
    if (done_) return;
    value_ = std::move(value);
    done_ = true;
    cv_.notify_all();
  }
  void close() {
    std::lock_guard lock(mutex_);
    if (done_) return;
    done_ = true;
    cv_.notify_all();
  }
  // nullopt with `closed` false: deadline passed; with `closed` true: closed unanswered.
  std::optional<T> wait_until(std::chrono::steady_clock::time_point deadline, bool& closed) {
    std::unique_lock lock(mutex_);
    cv_.wait_until(lock, deadline, [&] { return done_; });
    closed = done_ && !value_;
    return value_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::optional<T> value_;
};

template <class T>
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplyChannel<T>> channel) : channel_(std::move(channel)) {}
  ReplySender(ReplySender&&) = default;
  ReplySender& operator=(ReplySender&&) = default;
  ~ReplySender() {
    if (channel_) channel_->close();
  }
  void send(T value) {
    if (channel_) channel_->send(std::move(value));
    channel_.reset();
  }

 private:
  std::shared_ptr<ReplyChannel<T>> channel_;
};

struct CaptureSnapshotFiles {
  std::vector<std::string> files;
  std::uint64_t total_bytes = 0;
  std::uint64_t request_revision = 0;
  std::uint64_t clear_generation = 0;
};

struct CaptureClearSummary {
  std::uint64_t removed_file_count = 0;
  std::uint64_t removed_bytes = 0;
  std::uint64_t revision = 0;
};

using SnapshotReply = std::expected<CaptureSnapshotFiles, DiagnosticsCommandError>;
using ClearReply = std::expected<CaptureClearSummary, DiagnosticsCommandError>;

struct CaptureLogRecord;
struct RecordMessage {
  std::string line;  // serialised record plus line feed
  bool keep = false;
  // The accepted record the line was serialised from, when the recorder made it;
  // spares the writer a parse of its own line (the result would be equal).
  std::shared_ptr<const CaptureLogRecord> record;
};
struct SnapshotMessage {
  std::shared_ptr<ReplySender<SnapshotReply>> reply;
  std::uint64_t revision = 0;
};
struct ClearMessage {
  std::shared_ptr<ReplySender<ClearReply>> reply;
};
using CaptureDiagnosticsMessage = std::variant<RecordMessage, SnapshotMessage, ClearMessage>;

// Shared between producers, the commands and the writer thread. Every increment of
// dropped_events, clear_generation and writer_failures also raises revision.
struct CaptureDiagnosticsQueue {
  std::mutex lock;
  std::deque<CaptureDiagnosticsMessage> messages;  // guarded by lock
  std::uint64_t queued_records = 0;                // guarded by lock
  std::uint64_t queued_controls = 0;               // guarded by lock
  bool accepting = true;                           // guarded by lock
  std::atomic<std::uint64_t> dropped_events{0};
  std::atomic<std::uint64_t> queue_depth{0};
  std::atomic<std::uint64_t> revision{0};
  std::atomic<std::uint64_t> clear_generation{0};
  std::atomic<std::uint64_t> writer_failures{0};
  std::condition_variable not_empty;
  std::condition_variable control_slot_freed;
  std::atomic<bool> running{true};

  void count_drop() {
    dropped_events.fetch_add(1);
    revision.fetch_add(1);
  }
  // Sets accepting and running to false and wakes every waiter.
  void close();
};

// Producer side of a record (lock held): queue, evict the oldest line without
// keep for a line with keep, or drop and count.
bool capture_journal_enqueue(CaptureDiagnosticsQueue& queue, std::string line, bool keep,
                             std::shared_ptr<const CaptureLogRecord> record = nullptr);
bool capture_journal_enqueue_try(CaptureDiagnosticsQueue& queue, std::string line, bool keep,
                                 std::shared_ptr<const CaptureLogRecord> record = nullptr);
bool capture_journal_enqueue_wait(CaptureDiagnosticsQueue& queue, std::string line, bool keep,
                                  std::shared_ptr<const CaptureLogRecord> record = nullptr);

// Control producers: wait for a free control slot until `deadline`.
std::expected<void, DiagnosticsCommandError> capture_journal_send_control(
    CaptureDiagnosticsQueue& queue, CaptureDiagnosticsMessage message, std::chrono::steady_clock::time_point deadline);

struct CaptureWriterExit {
  std::uint64_t failure_count = 0;
  bool completed = false;
  bool panicked = false;
};

struct CaptureWriterControl {
  std::mutex mutex;
  std::condition_variable exit_posted;
  std::thread thread;
  std::optional<CaptureWriterExit> exit;
  bool finished = false;
};

struct CaptureWriterConfig {
  std::string directory;
  std::string run_file_name;
  std::uint64_t retention_seconds = 14 * 86'400;
  std::uint64_t limit = kCaptureRunFileLimit;
};

// The writer loop (on the calling thread); returns when the queue is closed and drained.
CaptureWriterExit capture_diagnostics_writer_loop(const CaptureWriterConfig& config, CaptureDiagnosticsQueue& queue);
// Starts the thread; it runs the loop, closes the queue and posts its exit.
std::expected<void, std::string> capture_diagnostics_writer_spawn(const CaptureWriterConfig& config,
                                                                  std::shared_ptr<CaptureDiagnosticsQueue> queue,
                                                                  std::shared_ptr<CaptureWriterControl> control);

}  // namespace tessmark::capture_diagnostics
