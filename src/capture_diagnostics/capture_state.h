// The capture diagnostics state: the capture-session journal's recorder, its
// sessions and leases. Reached from outside through capture_diagnostics.h.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture_diagnostics/capture_record.h"
#include "capture_diagnostics/capture_sessions.h"
#include "capture_diagnostics/capture_writer.h"
#include "capture_diagnostics/diagnostics_settings.h"
#include "support/run_names.h"

namespace tessmark::capture_diagnostics {

inline constexpr std::string_view kAppVersion = "0.1.0";

struct CaptureDiagnosticsSnapshot;  // snapshot.h

// What a reporter hands over; the recorder adds identity, clocks and counters.
struct CaptureLogEvent {
  EnumIndex stage = 0;
  std::string capture_id;  // may be empty: a lifecycle event
  std::optional<EnumIndex> outcome;
  std::optional<EnumIndex> error_kind;
  std::optional<std::uint64_t> elapsed_ms, shortcut_to_frontend_ms, timeout_ms, byte_length;
  std::optional<std::int64_t> asset_file_pk, native_result;
  std::optional<std::uint64_t> session_generation;
  std::optional<std::uint32_t> clipboard_sequence;
  std::optional<std::int32_t> os_error_code;
  std::optional<std::uint32_t> queue_depth;
  std::vector<EnumIndex> clipboard_formats;
  std::optional<std::string> record_id;
  std::optional<CaptureScrollMetadata> scroll_capture;
  std::optional<EnumIndex> main_view, left_pane_mode, ocr_engine, copy_mode;
  std::optional<bool> history_search_active, viewing_history_active, window_visible, window_minimized,
      window_focused, screenshot_shortcut_enabled;
};

// Writer lifecycle as the commands see it (values are stored).
enum class WriterLifecycle : std::uint8_t { kNotStarted = 0, kRunning = 1, kStopping = 2 };

// The capture diagnostics state, one per process. Lock order: maintenance,
// lifecycle, session, then the snapshot cache lock or the queue's lock; the
// session lock is never held while the queue's lock is taken.
class CaptureDiagnostics {
 public:
  CaptureDiagnostics();
  ~CaptureDiagnostics();

  const std::string& run_id() const { return run_id_; }
  const std::string& run_file_name() const { return run_file_name_; }
  std::chrono::steady_clock::time_point start_instant() const { return start_; }

  std::atomic<bool> enabled{false};
  std::atomic<std::uint64_t> retention_days{14};
  std::atomic<std::uint64_t> event_counter{0};
  std::atomic<std::uint64_t> session_counter{0};
  std::atomic<std::uint64_t> snapshot_counter{0};
  std::atomic<WriterLifecycle> lifecycle{WriterLifecycle::kNotStarted};

  std::mutex maintenance_lock;
  std::mutex lifecycle_lock;
  std::mutex session_lock;
  CaptureSessionStore sessions;  // guarded by session_lock
  std::mutex renderer_lock;      // serialises the renderer registration and renewal commands

  // Set once by start_writer; read without a lock after that.
  std::shared_ptr<CaptureDiagnosticsQueue> writer() const;
  std::optional<std::string> journal_directory() const;

  // Snapshot cache (at most two), behind its own lock.
  std::mutex cache_lock;
  std::deque<std::shared_ptr<const CaptureDiagnosticsSnapshot>> cache;
  std::uint64_t cache_total_bytes = 0;

  // Called (outside every lock) when a session ends through a front-end final
  // outcome or complete_capture_session: other subsystems drop their per-capture state.
  void add_session_closed_hook(std::function<void(const std::string& capture_id)> hook);
  void run_session_closed_hooks(const std::string& capture_id) const;
  // Called (outside every lock) after a renderer registered, with its instance id: a capture
  // another renderer still presents has nobody left to finish it.
  void add_renderer_registered_hook(std::function<void(const std::string& renderer)> hook);
  void run_renderer_registered_hooks(const std::string& renderer) const;

  // Start-up: starts the writer thread for `directory` (once; another directory fails).
  std::expected<void, std::string> start_writer(const std::string& directory);
  // Shutdown: stops accepting, lets the writer drain, waits at most 2 seconds.
  void shutdown();

  void bump_revision() const;

 private:
  std::string run_id_;
  std::string run_file_name_;
  std::chrono::steady_clock::time_point start_;
  mutable std::mutex writer_mutex_;
  std::shared_ptr<CaptureDiagnosticsQueue> queue_;
  std::shared_ptr<CaptureWriterControl> control_;
  std::optional<std::string> directory_;
  mutable std::mutex hooks_mutex_;
  std::vector<std::function<void(const std::string&)>> closed_hooks_;
  std::vector<std::function<void(const std::string&)>> registered_hooks_;
  bool shut_down_ = false;
};

// The recorder: completes the event into a record and queues its line without
// waiting for the disk. True when queued (or a repeated final outcome was already written).
bool capture_diagnostics_record_event(CaptureDiagnostics& state, EnumIndex source, CaptureLogEvent event,
                                      const std::optional<std::string>& renderer_instance_id, bool try_only);

// Back-end reporters: source backend, waits for the session lock only briefly.
bool record_capture_event(CaptureDiagnostics& state, CaptureLogEvent event);

// Registers a back-end capture waiting for a renderer; returns its id and creation time (ms).
std::pair<std::string, std::int64_t> register_capture_session(CaptureDiagnostics& state, Json shortcut_payload);
// Registers a capture that a renderer started (a capture command naming its
// rendererInstanceId); its lease runs 300 seconds and is renewed by the renderer.
std::string register_renderer_capture_session(CaptureDiagnostics& state, const std::string& renderer_instance_id);
// Registers a capture owned by a back-end flow (scroll capture).
std::string register_handed_off_session(CaptureDiagnostics& state);

// The screenshot-shortcut-triggered payload replayed to a renderer that registers late.
void capture_session_set_delivery_payload(CaptureDiagnostics& state, const std::string& capture_id, Json payload);
// A renderer takes up a registered session for a capture command. Renewed: it
// already held the lease, which now runs 300 seconds from now.
enum class SessionBegin : std::uint8_t { kAccepted = 0, kRenewed = 1, kRejected = 2 };
SessionBegin capture_session_begin(CaptureDiagnostics& state, const std::string& renderer_instance_id,
                                   const std::string& capture_id);
// After a launch that failed: the renderer's claim of the capture is taken back and its
// lease runs 300 seconds from now, so that the same renderer may ask again.
void capture_session_unclaim(CaptureDiagnostics& state, const std::string& renderer_instance_id,
                             const std::string& capture_id);
// The journal session of a request's capture id: a known valid id as is, an
// unknown valid id "unknown-session", no or a malformed id the latest session
// (registering one when none exists).
std::string capture_diagnostics_session_for(CaptureDiagnostics* state, const std::optional<std::string>& capture_id);

// Closes a session owned by the renderer; nullopt when an identifier is malformed.
std::optional<bool> capture_session_finish(CaptureDiagnostics& state, const std::string& renderer_instance_id,
                                           const std::string& capture_id);
void capture_session_release(CaptureDiagnostics& state, const std::string& capture_id);
void capture_session_final_written(CaptureDiagnostics& state, const std::string& capture_id);
void capture_session_final_reopen(CaptureDiagnostics& state, const std::string& capture_id);

// Leases of commands working for an open capture (OCR): while one is held the
// session does not expire; taking one and dropping the last push its expiry
// 300 seconds out. Acquire answers false (no lease) for an unknown or closed session.
bool capture_session_lease_acquire(CaptureDiagnostics& state, const std::string& capture_id);
void capture_session_lease_release(CaptureDiagnostics& state, const std::string& capture_id);
std::uint64_t capture_session_lease_count(CaptureDiagnostics& state, const std::string& capture_id);

// Run milliseconds and journal names come from the one process-wide counter.
using ::tessmark::next_run_ms;
using ::tessmark::unique_timestamp_name;
std::int64_t wall_clock_ms();

}  // namespace tessmark::capture_diagnostics
