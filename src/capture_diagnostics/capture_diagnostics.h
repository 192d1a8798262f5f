// Capture diagnostics: capture flows report capture events without blocking on the disk
// or failing (losses are counted by the journal); the journals' states, their start-up and
// their commands. The application error journal that failing commands and tasks report to
// is capture_diagnostics/app_errors.h.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/app_context.h"
#include "capture_diagnostics/app_errors.h"
#include "commands/commands.h"
#include "support/json.h"
#include "support/result.h"
#include "support/run_names.h"

namespace tessmark::capture_diagnostics {

// Enumeration names as written in the journal; the last of each is the catch-all "unknown".
inline constexpr std::array<std::string_view, 107> kStageNames = {
    "shortcut_pressed",
    "shortcut_event_emitted",
    "print_screen_hook_pressed",
    "print_screen_hook_released",
    "print_screen_hook_bypassed",
    "print_screen_hotkey_received",
    "shortcut_registration_succeeded",
    "shortcut_registration_failed",
    "listener_setup_succeeded",
    "listener_setup_failed",
    "listener_received",
    "storage_gate",
    "cancel_previous_wait_requested",
    "cancel_previous_wait_completed",
    "cancel_previous_wait_failed",
    "capture_flow_started",
    "baseline_started",
    "baseline_captured",
    "baseline_failed",
    "window_hide_started",
    "window_hidden",
    "hide_skipped",
    "window_state_observed",
    "tool_invoke_started",
    "tool_invoked",
    "tool_invoke_failed",
    "screenclip_launch_requested",
    "screenclip_launched",
    "wait_requested",
    "wait_started",
    "clipboard_wait_started",
    "clipboard_wait_completed",
    "listener_thread_started",
    "listener_class_registered",
    "listener_window_created",
    "listener_registered",
    "listener_timeout_timer_created",
    "listener_foreground_timer_created",
    "listener_cancel_timer_created",
    "listener_message_loop_failed",
    "listener_ready",
    "clipboard_update",
    "clipboard_image_detected",
    "clipboard_debounce_started",
    "snipping_tool_seen",
    "snipping_tool_gone",
    "cancel_requested",
    "cancel_observed",
    "wait_changed",
    "wait_cancelled",
    "wait_timeout",
    "wait_finished",
    "clipboard_sequence_checked",
    "clipboard_read_started",
    "clipboard_read_finished",
    "clipboard_read_succeeded",
    "clipboard_read_failed",
    "window_show_started",
    "window_shown",
    "show_skipped",
    "preview_updated",
    "image_persist_started",
    "image_persist_finished",
    "asset_save_started",
    "asset_save_succeeded",
    "asset_save_failed",
    "superseded",
    "superseded_asset_cleanup",
    "copy_started",
    "copy_completed",
    "copy_failed",
    "copy_skipped",
    "ocr_queued",
    "ocr_started",
    "ocr_completed",
    "ocr_failed",
    "ocr_preserved",
    "history_persist_started",
    "history_persist_finished",
    "history_create_started",
    "history_create_completed",
    "history_create_failed",
    "capture_preserved",
    "preview_overwritten_by_history",
    "preview_overwritten_by_ocr_queue",
    "preview_overwritten_by_new_capture",
    "preview_overwritten_by_manual_image",
    "preview_cleared_by_user",
    "window_restore_started",
    "window_restored",
    "capture_completed",
    "capture_failed",
    "capture_superseded",
    "scroll_start_requested",
    "scroll_start_failed",
    "scroll_selecting",
    "scroll_ready",
    "scroll_capturing",
    "scroll_paused",
    "scroll_finalizing",
    "scroll_saving",
    "scroll_completed",
    "scroll_partial",
    "scroll_cancelled",
    "scroll_error",
    "final_outcome",
    "unknown"};
inline constexpr std::array<std::string_view, 59> kErrorKindNames = {
    "event_emit_failed",
    "shortcut_delivery_expired",
    "renderer_lease_expired",
    "shortcut_registration_failed",
    "listener_setup_failed",
    "storage_gate_active",
    "cancel_previous_wait_failed",
    "baseline_failed",
    "window_hide_failed",
    "tool_invoke_failed",
    "clipboard_wait_failed",
    "clipboard_sequence_failed",
    "clipboard_read_failed",
    "window_show_failed",
    "asset_save_failed",
    "superseded_asset_cleanup_failed",
    "copy_failed",
    "ocr_failed",
    "history_create_failed",
    "preview_overwritten_by_history",
    "preview_overwritten_by_ocr_queue",
    "preview_update_failed",
    "screenclip_launch_failed",
    "listener_class_registration_failed",
    "listener_window_creation_failed",
    "clipboard_listener_registration_failed",
    "timeout_timer_creation_failed",
    "foreground_timer_creation_failed",
    "cancel_timer_creation_failed",
    "debounce_timer_creation_failed",
    "listener_message_loop_failed",
    "monitor_channel_closed",
    "clipboard_open_failed",
    "clipboard_lock_failed",
    "clipboard_data_too_small",
    "clipboard_data_too_large",
    "clipboard_image_missing",
    "clipboard_image_unavailable",
    "clipboard_content_changed",
    "clipboard_decode_failed",
    "png_encode_failed",
    "task_join_failed",
    "image_input_empty",
    "image_input_too_large",
    "image_normalization_failed",
    "image_file_write_failed",
    "asset_registration_failed",
    "storage_unavailable",
    "scroll_capture_busy",
    "scroll_permission_required",
    "scroll_platform_unavailable",
    "scroll_invalid_region",
    "scroll_frame_capture_failed",
    "scroll_frame_source_lost",
    "scroll_stitch_failed",
    "scroll_window_failed",
    "scroll_session_interrupted",
    "unknown_session",
    "unknown"};
inline constexpr std::array<std::string_view, 3> kSourceNames = {
    "backend",
    "frontend",
    "unknown"};
inline constexpr std::array<std::string_view, 19> kOutcomeNames = {
    "requested",
    "received",
    "started",
    "ready",
    "success",
    "failed",
    "error",
    "ignored",
    "changed",
    "cancelled",
    "timeout",
    "no_image",
    "superseded",
    "dropped",
    "degraded",
    "skipped",
    "completed",
    "preserved",
    "unknown"};
inline constexpr std::array<std::string_view, 5> kClipboardFormatNames = {
    "cf_bitmap",
    "cf_dib",
    "cf_dib_v5",
    "png",
    "unknown"};
inline constexpr std::array<std::string_view, 3> kMainViewNames = {
    "instant",
    "pdf",
    "unknown"};
inline constexpr std::array<std::string_view, 5> kLeftPaneModeNames = {
    "image",
    "paste",
    "path",
    "transfer",
    "unknown"};
inline constexpr std::array<std::string_view, 4> kOcrEngineNames = {
    "local",
    "ollama",
    "llama_cpp",
    "unknown"};
inline constexpr std::array<std::string_view, 6> kCopyModeNames = {
    "none",
    "image",
    "image_path",
    "ocr_markdown",
    "ocr_plaintext",
    "unknown"};
inline constexpr std::array<std::string_view, 3> kScrollModeNames = {
    "manual",
    "automatic",
    "unknown"};
inline constexpr std::array<std::string_view, 8> kPartialReasonNames = {
    "capture_limit_reached",
    "content_changed",
    "frame_source_lost",
    "low_match_confidence",
    "no_overlap",
    "stitch_failed",
    "user_finished_early",
    "unknown"};

using EnumIndex = std::uint16_t;

// Exact, case-sensitive match; any other text gives the last ("unknown") index.
template <std::size_t N>
constexpr EnumIndex enum_match(const std::array<std::string_view, N>& names, std::string_view text) {
  for (std::size_t i = 0; i + 1 < N; ++i)
    if (names[i] == text) return static_cast<EnumIndex>(i);
  return static_cast<EnumIndex>(N - 1);
}

inline constexpr EnumIndex kSourceBackend = enum_match(kSourceNames, "backend");
inline constexpr EnumIndex kSourceFrontend = enum_match(kSourceNames, "frontend");
inline constexpr EnumIndex kStageFinalOutcome = enum_match(kStageNames, "final_outcome");
inline constexpr EnumIndex kErrorUnknownSession = enum_match(kErrorKindNames, "unknown_session");

EnumIndex capture_stage_parse(std::string_view text);
EnumIndex capture_outcome_parse(std::string_view text);
EnumIndex capture_error_kind_parse(std::string_view text);
EnumIndex copy_mode_parse(std::string_view text);
EnumIndex partial_reason_parse(std::string_view text);

struct CaptureScrollMetadata {
  std::optional<std::string> capture_id;
  EnumIndex mode = 0;
  std::uint32_t frame_count = 0;
  std::optional<std::uint32_t> image_width;
  std::optional<std::uint32_t> image_height;
  std::optional<EnumIndex> partial_reason;
  std::optional<bool> error_recoverable;
  bool operator==(const CaptureScrollMetadata&) const = default;
};

struct DiagnosticsSettings {
  bool app_diagnostics_enabled = true;
  bool capture_diagnostics_enabled = false;
  std::uint64_t capture_diagnostics_retention_days = 14;
};

inline constexpr std::uint64_t kRetentionDaysMin = 1;
inline constexpr std::uint64_t kRetentionDaysMax = 365;
std::string retention_range_message();

// Load-modify-save of these three keys, serialised by update_lock().
class DiagnosticsSettingsStore {
 public:
  virtual ~DiagnosticsSettingsStore() = default;
  virtual std::expected<DiagnosticsSettings, std::string> load() = 0;
  // Validates (retention 1 to 365) and persists; on failure nothing changes.
  virtual std::expected<void, std::string> save(const DiagnosticsSettings& settings) = 0;
  virtual std::mutex& update_lock() = 0;
};

class InMemoryDiagnosticsSettings final : public DiagnosticsSettingsStore {
 public:
  explicit InMemoryDiagnosticsSettings(DiagnosticsSettings initial = {}) : values_(initial) {}
  std::expected<DiagnosticsSettings, std::string> load() override;
  std::expected<void, std::string> save(const DiagnosticsSettings& settings) override;
  std::mutex& update_lock() override { return update_lock_; }

 private:
  std::mutex mutex_;
  std::mutex update_lock_;
  DiagnosticsSettings values_;
};

// Managed state through which the diagnostics commands reach the settings.
struct DiagnosticsSettingsPort {
  std::shared_ptr<DiagnosticsSettingsStore> store;
};

using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr std::size_t kMaxSessionHistory = 4096;
inline constexpr std::size_t kMaxPendingDeliveries = 512;
inline constexpr std::chrono::seconds kLeaseDuration{300};

struct CaptureSessionCloser {
  enum class Kind : std::uint8_t { kBackend = 0, kExpiry = 1, kRenderer = 2 };
  Kind kind = Kind::kBackend;
  std::string renderer_instance_id;  // kRenderer only
};

enum class FinalOutcomeState : std::uint8_t { kOpen = 0, kPending = 1, kWritten = 2 };

struct PendingDelivery {
  std::string capture_id;
  Json payload;  // the screenshot-shortcut-triggered payload as first emitted
  SteadyTime deadline;
};

struct RendererLease {
  std::string renderer_instance_id;
  SteadyTime deadline;
  bool claimed = false;  // a capture command took the session up (capture_session_begin)
};

inline constexpr std::size_t kMaxLeases = 512;

struct CaptureSessionStore {
  std::deque<std::string> history;
  std::deque<PendingDelivery> pending_deliveries;
  std::optional<std::string> current_capture;
  std::optional<std::string> current_renderer;
  std::map<std::string, RendererLease> leases;
  std::set<std::string> handed_off;
  std::unordered_set<std::string> known_ids;
  std::unordered_map<std::string, std::uint64_t> session_numbers;
  std::unordered_map<std::string, std::pair<CaptureSessionCloser, FinalOutcomeState>> final_outcomes;
  std::unordered_set<std::string> closed_ids;  // ended sessions, forgotten with the history
  std::unordered_map<std::string, std::uint64_t> command_leases;  // open sessions only; absent means 0

  bool is_active(const std::string& id) const;
  bool any_active() const { return !pending_deliveries.empty() || !leases.empty() || !handed_off.empty(); }
  std::set<std::string> active_ids() const;
  bool command_leased(const std::string& id) const { return command_leases.contains(id); }
  // Sets the expiry of an open session's delivery wait or renderer lease.
  void push_expiry(const std::string& id, SteadyTime deadline);
};

inline constexpr std::string_view kAppVersion = "0.1.0";

struct CaptureDiagnosticsSnapshot;  // snapshot.h
struct CaptureDiagnosticsQueue;     // capture_writer.h
struct CaptureWriterControl;        // capture_writer.h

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

// Start-up: creates and manages CaptureDiagnostics and AppDiagnostics from the
// diagnostics settings (defaults when `settings` is null), starts both writers.
// The capture journal goes to <data dir>/logs. Failing settings commands are
// reported to the application journal when a settings state is managed.
// `app` is the application error journal the run sequence already started;
// without one it is started here.
void manage_diagnostics(app::AppContext& context, std::shared_ptr<DiagnosticsSettingsStore> settings = nullptr,
                        std::shared_ptr<AppDiagnostics> app = nullptr);
Result<void> register_diagnostics_commands(commands::Dispatcher& dispatcher);

// Start-up: the application error journal from the switches, its writer started
// in `directory` (none when empty), and stored in the process-wide slot.
std::shared_ptr<AppDiagnostics> start_app_diagnostics(const DiagnosticsSettings& values, const std::string& directory);
// Shutdown: both writers drain what is queued (at most 2 seconds each).
void shutdown_diagnostics(app::AppContext& context);

// A back-end capture event (source "backend"); false when it was not queued.
bool record_capture_event(app::AppContext& context, CaptureLogEvent event);

// Shows a path in the desktop's file manager without waiting for it; "路径不存在: <path>"
// when the path has no metadata, else the system's text when it cannot be started.
std::expected<void, std::string> explorer_open_path(const std::string& path);

}  // namespace tessmark::capture_diagnostics
