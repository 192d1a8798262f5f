// The application error journal: producers hand classified failures over without
// ever blocking; one thread "application-error-writer" alone touches the files.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

#include "capture_diagnostics/app_errors.h"
#include "capture_diagnostics/app_event.h"
#include "capture_diagnostics/capture_writer.h"
#include "capture_diagnostics/journal_files.h"

namespace tessmark::capture_diagnostics {

inline constexpr std::uint64_t kAppRunFileLimit = 2'097'152;
inline constexpr std::size_t kAppChannelCapacity = 128;
inline constexpr std::uint64_t kCounterCap = 9'007'199'254'740'991;
inline constexpr std::string_view kAppPrefix = "application-errors";

struct AppDiagnosticsCounters {
  std::atomic<std::uint64_t> retention_days{14};
  std::atomic<std::uint64_t> queued_events{0};
  std::atomic<std::uint64_t> dropped_events{0};
  std::atomic<std::uint64_t> suppressed_events{0};
  std::atomic<std::uint64_t> io_failures{0};
  std::atomic<bool> writer_ready{false};
  std::atomic<bool> enabled{true};
  std::atomic<bool> accepting{true};
};

struct AppDiagnosticsSnapshot {
  std::vector<AppDiagnosticEvent> events;  // oldest first
  std::uint64_t malformed_lines = 0;
};

using AppSnapshotReply = std::expected<AppDiagnosticsSnapshot, std::string>;
using AppClearReply = std::expected<void, std::string>;
struct AppEventMessage { AppDiagnosticEvent event; };
struct AppSnapshotMessage { std::shared_ptr<ReplySender<AppSnapshotReply>> reply; };
struct AppClearMessage { std::shared_ptr<ReplySender<AppClearReply>> reply; };
struct AppShutdownMessage { std::shared_ptr<ReplySender<bool>> reply; };
using AppDiagnosticsMessage = std::variant<AppEventMessage, AppSnapshotMessage, AppClearMessage, AppShutdownMessage>;

// Bounded multi-producer channel; sending never blocks.
class AppChannel {
 public:
  enum class Send : std::uint8_t { kSent, kFull, kClosed };
  Send try_send(AppDiagnosticsMessage message);
  // Waits for a message; nullopt once every sender is gone and nothing is left.
  std::optional<AppDiagnosticsMessage> receive();
  void add_sender();
  void drop_sender();
  void close_receiver();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<AppDiagnosticsMessage> queue_;
  std::size_t senders_ = 0;
  bool receiver_alive_ = true;
};

// Test seams of the writer: a hook run before each message is handled.
struct AppWriterHooks {
  std::function<void()> before_message;
};

// Key of the duplicate window: (osCode, httpStatus, source, ocrEngine, errorKind, operation).
using AppWindowKey = std::tuple<std::optional<std::int32_t>, std::optional<std::uint16_t>, std::uint8_t,
                                std::optional<std::uint8_t>, std::uint8_t, std::uint8_t>;

class AppDiagnostics {
 public:
  AppDiagnostics(bool enabled, std::uint64_t retention_days, std::uint64_t run_id);
  ~AppDiagnostics();
  AppDiagnostics(const AppDiagnostics&) = delete;
  AppDiagnostics& operator=(const AppDiagnostics&) = delete;

  const std::shared_ptr<AppDiagnosticsCounters> counters = std::make_shared<AppDiagnosticsCounters>();
  std::uint64_t run_id() const { return run_id_; }

  // Starts the writer once; the same directory again is a no-op, another fails.
  IoResult<void> writer_start(const std::string& directory, const std::string& run_file_name,
                              AppWriterHooks hooks = {});
  bool writer_started() const;
  std::optional<std::string> directory() const;

  // Never blocks; true when an event was queued.
  bool send(const AppDiagnosticReport& report, AppDiagnosticSource source,
            const std::optional<AppDiagnosticsLocation>& location = std::nullopt);
  // Stops accepting, lets the writer finish what is queued; true when acknowledged within 2 seconds.
  bool shutdown();

  // Requests answered by the writer within 2 seconds; errors are the journal's codes.
  std::expected<AppDiagnosticsSnapshot, std::string> request_snapshot();
  std::expected<void, std::string> request_clear();

  void clear_window();
  // Replaces the monotonic clock of the duplicate window (tests).
  void set_clock(std::function<std::chrono::steady_clock::time_point()> clock) { clock_ = std::move(clock); }

 private:
  std::expected<void, std::string> send_control(AppDiagnosticsMessage message,
                                                std::chrono::steady_clock::time_point deadline);

  std::uint64_t run_id_;
  std::atomic<std::uint64_t> sequence_{0};
  std::mutex window_lock_;
  std::map<AppWindowKey, std::chrono::steady_clock::time_point> window_;
  std::mutex start_lock_;
  mutable std::mutex slots_mutex_;
  std::shared_ptr<AppChannel> channel_;  // set once
  std::optional<std::string> directory_;  // set once
  std::thread thread_;
  std::atomic<bool> stopped_{false};  // the writer acknowledged a shutdown
  std::function<std::chrono::steady_clock::time_point()> clock_ = [] { return std::chrono::steady_clock::now(); };
};

// The writer thread's body.
void app_diagnostics_writer_loop(std::shared_ptr<AppChannel> channel, std::string directory, std::string run_file_name,
                                 std::shared_ptr<AppDiagnosticsCounters> counters, AppWriterHooks hooks);
IoResult<AppDiagnosticsSnapshot> app_diagnostics_load_snapshot(const std::string& directory);

// The process-wide handle through which every subsystem reports failures.
void app_diagnostics_install_handle(const std::shared_ptr<AppDiagnostics>& state);
// The journal in the slot, taken without waiting; null when the slot is busy or empty.
std::shared_ptr<AppDiagnostics> app_diagnostics_try_handle();
// Back-end error path: never blocks, never fails.
void app_diagnostics_record_error(const AppDiagnosticReport& report);
// Convenience for failing commands: classify the message, add the duration, record.
void record_app_error(AppOperation operation, std::string_view message, std::optional<std::uint64_t> duration_ms);

// The status object sent to the front end.
struct AppDiagnosticsStatusView {
  bool enabled, writer_ready;
  std::uint64_t queued_events, dropped_events, suppressed_events, io_failures, retention_days;
};
AppDiagnosticsStatusView app_diagnostics_status(const AppDiagnosticsCounters& counters);

}  // namespace tessmark::capture_diagnostics
