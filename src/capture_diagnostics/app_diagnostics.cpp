// The application error journal's shared state and producers (see app_diagnostics.h).
#include "capture_diagnostics/app_diagnostics.h"

#include <cstdio>
#include <exception>
#include <thread>

#include "capture_diagnostics/app_errors.h"
#include "capture_diagnostics/capture_diagnostics.h"
#include "support/thread_name.h"

namespace tessmark::capture_diagnostics {

// ---- channel ----

AppChannel::Send AppChannel::try_send(AppDiagnosticsMessage message) {
  // Does not wait for room: a full queue is reported at once and the caller decides whether to
  // drop or retry. A closed receiver is reported first, since no retry could help then.
  std::lock_guard guard(mutex_);
  if (!receiver_alive_) return Send::kClosed;
  if (queue_.size() >= kAppChannelCapacity) return Send::kFull;
  queue_.push_back(std::move(message));
  cv_.notify_one();
  return Send::kSent;
}

std::optional<AppDiagnosticsMessage> AppChannel::receive() {
  std::unique_lock guard(mutex_);
  // Wakes for a message or for the loss of the last sender. Messages still queued are handed out
  // even with no sender left; only an empty queue then gives nullopt, which ends the reader's
  // loop.
  cv_.wait(guard, [&] { return !queue_.empty() || senders_ == 0; });
  if (queue_.empty()) return std::nullopt;
  AppDiagnosticsMessage m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

void AppChannel::add_sender() {
  std::lock_guard guard(mutex_);
  ++senders_;
}

void AppChannel::drop_sender() {
  std::lock_guard guard(mutex_);
  if (senders_ > 0) --senders_;
  // All waiters are woken so that a blocked receiver can see that the sender count has reached
  // zero.
  cv_.notify_all();
}

void AppChannel::close_receiver() {
  // The messages are moved out under the lock but destroyed after it is released, so their
  // destructors run without holding the queue's mutex.
  std::deque<AppDiagnosticsMessage> left;
  {
    std::lock_guard guard(mutex_);
    receiver_alive_ = false;
    left.swap(queue_);
  }
  // Dropping the messages closes their reply channels.
}

// ---- state ----

AppDiagnostics::AppDiagnostics(bool enabled, std::uint64_t retention_days, std::uint64_t run_id) : run_id_(run_id) {
  // Retention is kept within 1 to 365 days: 0 becomes 1 and 400 becomes 365.
  counters->enabled = enabled;
  counters->retention_days = retention_days == 0 ? 1 : std::min<std::uint64_t>(retention_days, 365);
}

AppDiagnostics::~AppDiagnostics() {
  // A timeout here is only reported. The sender is dropped below in either case, which lets a
  // writer that is still running drain its queue and end on its own.
  if (!shutdown()) std::fputs("application diagnostic writer shutdown timed out\n", stderr);
  std::shared_ptr<AppChannel> channel;
  {
    std::lock_guard guard(slots_mutex_);
    channel = channel_;
  }
  if (channel) channel->drop_sender();
  if (thread_.joinable()) {
    // The writer ends once the last sender is gone; it holds only its own references.
    thread_.detach();
  }
}

bool AppDiagnostics::writer_started() const {
  std::lock_guard guard(slots_mutex_);
  return channel_ != nullptr;
}

std::optional<std::string> AppDiagnostics::directory() const {
  std::lock_guard guard(slots_mutex_);
  return directory_;
}

IoResult<void> AppDiagnostics::writer_start(const std::string& directory, const std::string& run_file_name,
                                            AppWriterHooks hooks) {
  // Serialises starts, so two callers cannot both find no directory and create two writers. A
  // repeated start with the same directory succeeds and does nothing; another directory is an
  // error.
  std::lock_guard start(start_lock_);
  if (auto dir = this->directory()) {
    if (*dir == directory) return {};
    return std::unexpected(io_error("application diagnostics already initialized"));
  }
  auto channel = std::make_shared<AppChannel>();
  // The sender is registered before the thread exists. Otherwise the writer could find an empty
  // queue and no senders, and end at once.
  channel->add_sender();
  try {
    thread_ = std::thread(app_diagnostics_writer_loop, channel, directory, run_file_name, counters, std::move(hooks));
  } catch (const std::system_error& e) {
    return std::unexpected(IoError{e.code().value(), e.what()});
  }
  // The directory and channel are published together, and only once the thread is running. If the
  // thread cannot be created both stay unset, and a later start can try again.
  std::lock_guard guard(slots_mutex_);
  directory_ = directory;
  channel_ = std::move(channel);
  return {};
}

// Forgets which reports were sent recently, so the next report of a known error is queued again
// and not suppressed.
void AppDiagnostics::clear_window() {
  std::lock_guard guard(window_lock_);
  window_.clear();
}

// Queues one report without waiting for the writer or for another sender, and returns true only if
// it was queued. Refusals by the repeat window and by lack of room are counted separately; a
// disabled journal and cancelled operations are not counted at all.
bool AppDiagnostics::send(const AppDiagnosticReport& report, AppDiagnosticSource source,
                          const std::optional<AppDiagnosticsLocation>& location) {
  auto& c = *counters;
  if (!c.enabled || !c.accepting) return false;
  if (report.error_kind == kAppKindCancelled) return false;
  // The frontend's own losses are added before the steps that can refuse this report, so they are
  // kept even if it is suppressed or dropped.
  if (source == AppDiagnosticSource::kFrontend) c.dropped_events += report.client_dropped_events.value_or(0);
  std::shared_ptr<AppChannel> channel;
  {
    std::lock_guard guard(slots_mutex_);
    channel = channel_;
  }
  if (!channel) {
    ++c.dropped_events;
    return false;
  }
  // Guards the repeat window and stays held until the event is queued. A busy lock drops the
  // report, so that an error path is never held up.
  std::unique_lock window(window_lock_, std::try_to_lock);
  if (!window.owns_lock()) {
    ++c.dropped_events;
    return false;
  }
  // Checked again under the lock, because shutdown may have cleared the flag since the first test.
  // Shutdown takes this same lock afterwards, so no event can be queued behind it.
  if (!c.enabled || !c.accepting) return false;
  std::optional<std::uint16_t> status;
  // A status outside 100 to 599 is treated as absent both in the key and in the event: 700 gives
  // none.
  if (report.http_status && *report.http_status >= 100 && *report.http_status <= 599) status = report.http_status;
  AppWindowKey key{report.os_code, status, static_cast<std::uint8_t>(source), report.ocr_engine, report.error_kind,
                   report.operation};
  const auto now = clock_();
  if (auto it = window_.find(key); it != window_.end()) {
    // The same key is held back for 30 seconds after it was last queued: a repeat at 29 seconds is
    // suppressed, one at 30 passes. Suppressed repeats do not renew the time, so a steady error
    // still shows up now and then. A stored time ahead of the clock also counts as recent and
    // keeps the subtraction from going negative.
    if (it->second > now || now - it->second < std::chrono::seconds(30)) {
      ++c.suppressed_events;
      return false;
    }
  }
  std::uint64_t seq = sequence_.load();
  // Claims the next number with a compare and swap, so the cap is tested against the very value
  // that is raised. A failed swap reloads `seq` and tests again. If the queue then refuses the
  // event, its number stays used and leaves a gap.
  do {
    if (seq >= kCounterCap) {
      ++c.dropped_events;
      return false;
    }
  } while (!sequence_.compare_exchange_weak(seq, seq + 1));
  AppDiagnosticEvent ev;
  ev.app_version = std::string(kAppVersion);
  ev.run_id = run_id_;
  ev.sequence = seq + 1;
  ev.timestamp_ms = static_cast<std::uint64_t>(wall_clock_ms());
  ev.source = source;
  ev.operation = report.operation;
  ev.error_kind = report.error_kind;
  ev.os_code = report.os_code;
  ev.ocr_engine = report.ocr_engine;
  if (report.duration_ms) ev.duration_ms = std::min<std::uint64_t>(*report.duration_ms, 604'800'000);
  ev.http_status = status;
  // Line and column mean nothing without the module, so the location is copied whole or not at
  // all.
  if (location && location->source_module) {
    ev.source_module = location->source_module;
    ev.source_line = location->source_line;
    ev.source_column = location->source_column;
  }
  // Counted before the push, since the writer may take the event as soon as it is queued. A failed
  // push takes the count back.
  ++c.queued_events;
  if (channel->try_send(AppEventMessage{std::move(ev)}) != AppChannel::Send::kSent) {
    --c.queued_events;
    ++c.dropped_events;
    return false;
  }
  // Makes room before the insert, so the window holds at most 128 keys. Entries that share the
  // oldest time go together, which may free more than one place.
  if (window_.size() > 127) {
    auto oldest = window_.begin()->second;
    for (const auto& [k, t] : window_) oldest = std::min(oldest, t);
    std::erase_if(window_, [&](const auto& entry) { return entry.second == oldest; });
  }
  // The time is stored only after a successful push; a dropped report must not suppress its next
  // repeat.
  window_[key] = now;
  return true;
}

// Unlike send, this retries a full queue until the deadline, because a caller waits for the
// answer. A closed channel or a writer that was never started fails at once.
std::expected<void, std::string> AppDiagnostics::send_control(AppDiagnosticsMessage message,
                                                              std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<AppChannel> channel;
  {
    std::lock_guard guard(slots_mutex_);
    channel = channel_;
  }
  if (!channel) return std::unexpected(std::string("app_diagnostics_unavailable"));
  for (;;) {
    // The message is copied only as a variant of shared pointers, so retrying is cheap.
    switch (channel->try_send(message)) {
      case AppChannel::Send::kSent: return {};
      case AppChannel::Send::kClosed: return std::unexpected(std::string("app_diagnostics_unavailable"));
      case AppChannel::Send::kFull: break;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::unexpected(std::string("app_diagnostics_timeout"));
    // Sleeps 2 ms between tries, or less when the deadline is nearer.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(2)));
  }
}

// Stops new events, then asks the writer to finish, with one 2-second deadline for all the steps.
// Returns true at once if no writer was started or it has already stopped; after a timeout it can
// be called again.
bool AppDiagnostics::shutdown() {
  counters->accepting = false;
  if (!writer_started() || stopped_) return true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    // Taking the window lock once, with the flag already cleared, waits out a send that passed its
    // check earlier. The lock is released straight away, and later sends see the flag and give up.
    std::unique_lock window(window_lock_, std::try_to_lock);
    if (window.owns_lock()) break;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto channel = std::make_shared<ReplyChannel<bool>>();
  auto sent = send_control(AppShutdownMessage{std::make_shared<ReplySender<bool>>(channel)}, deadline);
  if (!sent) return false;
  bool closed = false;
  auto ack = channel->wait_until(deadline, closed);
  // The join happens only after the writer has answered, so a stuck writer cannot block shutdown
  // past its deadline here. Whether an answer came is what counts; its value is not looked at.
  if (ack && thread_.joinable()) thread_.join();
  if (ack) stopped_ = true;
  return ack.has_value();
}

bool app_diagnostics_shutdown(AppDiagnostics& journal) { return journal.shutdown(); }

// The 2 seconds cover both queueing the request and waiting for the reply. The request goes
// through the same queue as the events, so the answer comes after those already waiting.
std::expected<AppDiagnosticsSnapshot, std::string> AppDiagnostics::request_snapshot() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  auto channel = std::make_shared<ReplyChannel<AppSnapshotReply>>();
  auto sent = send_control(AppSnapshotMessage{std::make_shared<ReplySender<AppSnapshotReply>>(channel)}, deadline);
  if (!sent) return std::unexpected(sent.error());
  bool closed = false;
  auto reply = channel->wait_until(deadline, closed);
  // A reply channel that closed without an answer means the writer has gone, while one still open
  // means it was too slow.
  if (!reply) return std::unexpected(std::string(closed ? "app_diagnostics_unavailable" : "app_diagnostics_timeout"));
  return std::move(*reply);
}

std::expected<void, std::string> AppDiagnostics::request_clear() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  auto channel = std::make_shared<ReplyChannel<AppClearReply>>();
  auto sent = send_control(AppClearMessage{std::make_shared<ReplySender<AppClearReply>>(channel)}, deadline);
  if (!sent) return std::unexpected(sent.error());
  bool closed = false;
  auto reply = channel->wait_until(deadline, closed);
  if (!reply) return std::unexpected(std::string(closed ? "app_diagnostics_unavailable" : "app_diagnostics_timeout"));
  return std::move(*reply);
}

// Each counter is loaded on its own, so the view is not a single moment in time. The dropped,
// suppressed and failure counts are cut at the cap for the reader; the counters themselves are
// left alone.
AppDiagnosticsStatusView app_diagnostics_status(const AppDiagnosticsCounters& c) {
  return AppDiagnosticsStatusView{c.enabled.load(),
                                  c.writer_ready.load(),
                                  c.queued_events.load(),
                                  std::min(c.dropped_events.load(), kCounterCap),
                                  std::min(c.suppressed_events.load(), kCounterCap),
                                  std::min(c.io_failures.load(), kCounterCap),
                                  c.retention_days.load()};
}

// ---- process-wide handle ----

namespace {
std::mutex g_handle_mutex;
// A weak reference, so this global does not keep the journal alive; after its owner lets go,
// lookups give null and reports are ignored.
std::weak_ptr<AppDiagnostics> g_handle;
}  // namespace

void app_diagnostics_install_handle(const std::shared_ptr<AppDiagnostics>& state) {
  std::lock_guard guard(g_handle_mutex);
  g_handle = state;
}

std::shared_ptr<AppDiagnostics> app_diagnostics_try_handle() {
  // Does not wait for the lock: a busy handle looks the same as none, which keeps error and panic
  // paths from blocking.
  std::unique_lock guard(g_handle_mutex, std::try_to_lock);
  return guard.owns_lock() ? g_handle.lock() : nullptr;
}

// Returns whether the event was queued, not whether it reached the disk: a wait that times out
// still gives true.
bool app_diagnostics_record_panic(const std::optional<AppDiagnosticsLocation>& location, bool wait_written) {
  auto state = app_diagnostics_try_handle();
  if (!state) return false;
  AppDiagnosticReport report;
  report.operation = kAppOperationPanic;
  report.error_kind = kAppKindPanic;
  if (!state->send(report, AppDiagnosticSource::kPanic, location)) return false;
  // A request queued behind the event is answered once the event is written;
  // bounded by its 2-second deadline, also when the writer itself is failing.
  // Only waits for the write; the snapshot itself is not wanted, and a failing writer ends it by its deadline.
  if (wait_written) (void)state->request_snapshot();
  return true;
}

void app_diagnostics_record_error(const AppDiagnosticReport& report) {
  if (auto state = app_diagnostics_try_handle()) state->send(report, AppDiagnosticSource::kBackend);
}

void record_app_error(AppOperation operation, std::string_view message, std::optional<std::uint64_t> duration_ms) {
  AppDiagnosticReport report = app_error_classify(operation, message);
  // The cap of 604,800,000 ms is seven days, the same as in send.
  if (duration_ms) report.duration_ms = std::min<std::uint64_t>(*duration_ms, 604'800'000);
  app_diagnostics_record_error(report);
}

}  // namespace tessmark::capture_diagnostics
