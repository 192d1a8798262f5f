// Scroll capture: the session, its frames and the stitched result.
// The stitcher joins frames of one screen region, taken while the content under it
// scrolls, into one tall image; it keeps no state beyond one capture and stores nothing.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app_context.h"
#include "commands/commands.h"
#include "platform/hotkeys.h"
#include "platform/pointer.h"
#include "platform/screen.h"
#include "platform/windows.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::scroll_capture {

enum class ScrollCapturePhase : std::uint8_t {
  kSelecting = 0,
  kReady = 1,
  kCapturing = 2,
  kPaused = 3,
  kFinalizing = 4,
  kSaving = 5,
  kCompleted = 6,
  kPartial = 7,
  kError = 8,
  kCancelled = 9,
};

struct ScrollCaptureRegion {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
};

struct ScrollCaptureAlignment {
  std::string kind = "seeking_overlap";  // seeking_overlap, scroll_down, ready
  std::uint32_t reference_frame = 1;
  std::optional<std::uint8_t> overlap_percent;
  std::optional<std::uint32_t> distance_px;
  bool resume_requested = false;
};

struct ScrollCaptureResult {
  std::string path;
  std::int64_t asset_file_pk = 0;
  std::uint32_t width = 0, height = 0, frame_count = 0;
  std::optional<std::string> partial_reason;
};

// What failed or paused a capture; the window gets its name (scroll_error_kind_name).
enum class ScrollErrorKind : std::uint8_t {
  kCapturePermissionDenied,
  kFrameCaptureFailed,
  kFrameSourceLost,
  kSaveFailed,
  kStitchFailed,
  kWindowClosed,
};
// "capture_permission_denied", "frame_capture_failed", "frame_source_lost", "save_failed",
// "stitch_failed", "window_closed".
std::string_view scroll_error_kind_name(ScrollErrorKind kind);

struct ScrollCaptureSessionError {
  ScrollErrorKind kind = ScrollErrorKind::kFrameCaptureFailed;
  bool recoverable = false;
  bool can_save_partial = false;
  std::optional<std::string> detail;
};

// The window automatic scrolling turns the wheel of, and the point it turns it at.
struct ScrollTarget {
  std::uint64_t window = 0;
  int pid = 0;
  std::int32_t x = 0, y = 0;  // virtual-screen pixels, inside the region
};

// The control block shared by the commands, the session loop and the keyboard thread.
// Lock order: the manager's state lock first, then `mutex`.
struct ScrollCaptureSignals {
  std::mutex mutex;
  bool pause_requested = false, finish_requested = false, reset_counters = false;
  bool auto_scroll = false, auto_scroll_restart = false, activate_target = false;
  bool target_unavailable = false, no_motion = false, input_permission_required = false;
  bool awaiting_recovery = false, resume_requested = false, cancelled = false;
  bool running = false;  // a session loop serves these signals
  std::atomic<std::uint64_t> paused_passes{0};  // times the loop looked round while paused
  bool keyboard_wanted = false;
  std::optional<ScrollTarget> target;  // resolved at confirmation; wheel steps go to it
  bool region_moved = false;           // the region moved since the target was resolved
  std::uint8_t partial_reason = 255;  // first recorded ScrollCapturePartialReason; 255 none
  // Fixed at creation by the automatic-scroll speed.
  std::uint32_t interval_ms = 800;
  std::int32_t wheel_amount = 240;

  // Region moves: the commands queue wanted tops, the session loop replays them.
  // Lock order: the manager's state lock, `move_mutex`, then `mutex`.
  std::mutex move_mutex;
  std::deque<std::uint32_t> move_queue;  // oldest first, at most 64
  std::uint32_t last_move_y = 0;         // top of the last accepted move
  std::optional<std::chrono::steady_clock::time_point> last_move_input, last_move_step;
  double move_speed = 0;  // smoothed drag speed, pixels per second
};

// Indexes of the result's `partialReason`.
enum class PartialReason : std::uint8_t {
  kCaptureLimitReached = 0,
  kContentChanged = 1,
  kFrameSourceLost = 2,
  kLowMatchConfidence = 3,
  kNoOverlap = 4,
  kStitchFailed = 5,
  kUserFinishedEarly = 6,
  kUnknown = 7,
};

struct ScrollCaptureSession {
  // Public part: exactly what the state snapshot shows.
  std::string capture_id;
  std::uint64_t revision = 0;
  ScrollCapturePhase phase = ScrollCapturePhase::kSelecting;
  bool keyboard_controls = false;
  std::optional<ScrollCaptureRegion> region;
  bool region_moving = false;
  std::optional<std::string> region_revisit_hint;  // already_captured, move_down
  std::optional<ScrollCaptureAlignment> alignment;
  std::uint32_t frame_count = 0;
  std::optional<std::uint32_t> captured_height;
  std::optional<ScrollCaptureResult> result;
  std::optional<ScrollCaptureSessionError> error;
  // Private part.
  std::shared_ptr<ScrollCaptureSignals> signals = std::make_shared<ScrollCaptureSignals>();
  std::shared_ptr<const platform::Image> frozen_frame;
  platform::Display display;  // the captured display; `region` is relative to its top-left corner
  bool main_window_was_visible = false;
  std::shared_ptr<const std::string> preview;  // the frozen frame as PNG, for the selector
  bool selector_ready = false;                 // the selector has drawn the frozen frame
  std::uint64_t window_generation = 0;         // raised by every confirmation
  std::optional<std::string> window_suffix;    // capture id "-" generation, names the bar's window
  bool hud_ready = false;                      // the control bar's page has rendered
  bool confirming = false;                     // a confirmation is building this generation's windows
  std::optional<ScrollCaptureRegion> initial_region;  // the last confirmed region, for the selector
  std::string language;                        // the user's language at the start, for the windows' texts
};

// Phases 0..5 are active; completed, partial and cancelled are final, and so is an error
// without a recoverable session error.
bool is_active(ScrollCapturePhase phase);

// What the capture journal last heard of one capture.
struct ScrollCapturePhaseTracker {
  std::string journal_id;  // the capture's id in the journal
  std::chrono::steady_clock::time_point requested_at;
  bool automatic = false;
  std::optional<std::uint64_t> last_revision;
  std::optional<ScrollCapturePhase> last_phase;
  std::optional<ScrollErrorKind> last_error_kind;
  std::optional<bool> last_recoverable;
};

struct ScrollCaptureManager {
  std::mutex mutex;  // guards the two fields below
  std::optional<std::string> pending_selector_preparation;
  std::optional<ScrollCaptureSession> session;
  std::atomic<std::uint64_t> capture_sequence{1};
  std::shared_ptr<platform::Screen> screen;    // frames, and whether capture is possible here
  std::shared_ptr<platform::Pointer> pointer;  // automatic scrolling's wheel
  std::shared_ptr<platform::Windows> windows;  // the window under the region
  std::shared_ptr<platform::Hotkeys> keys;     // Space and Escape while a capture runs
  std::mutex trackers_mutex;  // taken alone
  std::map<std::string, ScrollCapturePhaseTracker> trackers;  // by capture id, until the capture is final
};

// Registers the manager over the display server's screen.
void manage_scroll_capture(app::AppContext& context);

enum class ScrollCaptureCommandErrorKind : std::uint8_t {
  kBusy = 0,
  kInvalidSession = 1,
  kInvalidState = 2,
  kInvalidRegion = 3,
  kPermissionDenied = 4,
  kPermissionRequired = 5,
  kPlatformUnavailable = 6,
  kCaptureFailed = 7,
  kWindowFailed = 8,
  kSaveFailed = 9,
  kInternal = 10,
};

struct ScrollCaptureCommandError {
  std::string message;
  bool recoverable = false;
  bool diagnostics_handled = false;
  ScrollCaptureCommandErrorKind kind = ScrollCaptureCommandErrorKind::kInternal;
  std::string_view code;  // when the front end acts on this failure; sent beside the message
};

Json scroll_capture_command_error(const ScrollCaptureCommandError& error);
Json scroll_capture_state_json(const ScrollCaptureSession& session);
// The window shell was asked to close `label`: a window of the current capture cancels it, as
// its Cancel would. True when the window belongs to the capture; the capture then closes it.
bool scroll_capture_window_close_requested(app::AppContext& app, const std::string& label);
// Publishes a snapshot to every window as `scroll-capture-state-changed`.
void emit_scroll_capture_state(app::AppContext& app, const ScrollCaptureSession& snapshot);

// The control commands, the replacement request and the permission commands.
Result<void> register_scroll_capture_commands(commands::Dispatcher& dispatcher);
// The start, which hides the main window and shows the region selector, and the region confirmation.
Result<void> register_scroll_capture_start(commands::Dispatcher& dispatcher);
// The capture windows' context, the selector's preview and both ready reports.
Result<void> register_scroll_capture_window_commands(commands::Dispatcher& dispatcher);

// Runs a confirmed capture (phase ready, with a region) to its end on the calling thread:
// frames, stitching, automatic steps, the controls' flags, and result staging into the
// asset store. All results go through the manager's session and its events.
void scroll_capture_run_session(app::AppContext& app, std::shared_ptr<ScrollCaptureManager> manager,
                                const std::string& capture_id);

// The automatic-scroll speed's step interval and wheel amount: "slow", "fast", else normal.
std::pair<std::uint32_t, std::int32_t> auto_scroll_parameters(std::string_view speed);

// ---- Frame stitcher -------------------------------------------------------------------

// RGBA, 4 bytes per pixel, rows top to bottom; `meta` is carried along unchanged.
struct StitchFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  std::uint64_t meta = 0;
};
using FramePtr = std::shared_ptr<const StitchFrame>;

struct GrayImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
  std::uint8_t at(std::uint32_t x, std::uint32_t y) const { return pixels[std::size_t(y) * width + x]; }
};
using GrayPtr = std::shared_ptr<const GrayImage>;

// Rows (top, bottom) or columns (left, right) at each edge that do not scroll.
struct StaticBands {
  std::uint32_t top = 0, bottom = 0, left = 0, right = 0;
  bool operator==(const StaticBands&) const = default;
};

// `shift`: rows the content moved up from the earlier frame to the later one.
struct OverlapMatch {
  bool found = false;
  std::int32_t shift = 0;
  float ncc = 0, mean_diff = 0, holdout_diff = 0, confidence = 0, margin = 0;
};

struct StitchSettings {
  std::uint64_t profile_strips = 4;
  std::uint64_t profile_samples_per_strip = 5;
  std::uint64_t coarse_candidates = 12;
  std::uint64_t fine_sample_columns = 48;
  std::uint64_t fine_sample_rows = 96;
  std::uint32_t min_overlap_rows = 96;
  std::uint32_t min_commit_shift = 8;
  std::uint32_t max_canvas_height = 32768;
  float static_changed_fraction = 0.08f;
  float static_mean_diff = 3.0f;
  float max_band_fraction = 0.3f;
  std::uint32_t coarse_row_step = 2;
  std::int32_t refine_radius = 2;
  float min_ncc = 0.9f;
  float max_mean_diff = 18.0f;
  float max_holdout_diff = 20.0f;
  float min_margin = 0.018f;
  std::int32_t distinct_radius = 2;
  std::uint32_t seam_search_rows = 72;
  std::uint8_t pixel_tolerance = 4;
  std::uint8_t confirm_count = 2;
};

// The defaults for a region of this size (only the canvas limit depends on it).
StitchSettings default_stitch_settings(std::uint32_t region_width, std::uint32_t region_height);
StitchSettings clamp_stitch_settings(StitchSettings settings);

GrayImage to_gray(const StitchFrame& frame);
std::vector<std::uint32_t> sample_positions(std::uint32_t start, std::uint32_t end, std::uint64_t max_count);
StaticBands detect_static_bands(const GrayImage& earlier, const GrayImage& later, const StitchSettings& settings);
OverlapMatch search_offset(const GrayImage& earlier, const GrayImage& later, const StaticBands& bands,
                           std::int32_t prior_shift, const StitchSettings& settings);
struct FoundOverlap {
  OverlapMatch match;
  StaticBands bands;
};
FoundOverlap stitcher_find_overlap(const GrayImage& earlier, const GrayImage& later,
                                   const StaticBands& prior_bands, const StitchSettings& settings);
StaticBands verify_bands(const GrayImage& earlier, const GrayImage& later, const StaticBands& bands,
                         std::int32_t shift);
std::optional<float> region_mean_diff(const GrayImage& a, const GrayImage& b, std::uint32_t row_start,
                                      std::uint32_t row_end);

enum class StitchKind : std::uint8_t {
  kStarted = 0,
  kAppended = 1,
  kUnchanged = 2,
  kPending = 3,
  kBackwardAtStart = 4,
  kBackward = 5,
  kRejected = 6,
  kSizeChanged = 7,
  kLimitReached = 8,
};

struct StitchOutcome {
  StaticBands bands;
  std::int32_t shift = 0;
  std::uint32_t rows_added = 0;
  std::uint32_t canvas_height = 0;
  float confidence = 0, margin = 0;
  float difference = 0;  // held-out mean difference; the largest float when nothing was measured
  StitchKind kind = StitchKind::kRejected;
  bool progress = false;  // Pending only
};

struct FrameLocation {
  std::int64_t offset = 0;  // rows relative to the latest frame, positive downwards
  std::uint32_t frame_count = 0;
  std::uint8_t overlap_percent = 0;
  std::uint8_t source = 2;  // 0 an earlier accepted frame, 1 the latest frame, 2 no unique match
};

struct CanvasStrip {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  std::uint64_t meta = 0;
};

struct StitchCandidate {
  FramePtr frame;
  GrayPtr gray;
  StaticBands bands;
  StaticBands budget_bands;
  std::uint32_t shift = 0;
  float confidence = 0, margin = 0, holdout_diff = 0;
  std::array<std::uint8_t, 4> band_counters{};
  std::uint8_t confirmations = 1;
  std::uint32_t min_overlap = 0;  // of the attempt that matched; bounds the budget bands
};

struct HistoryEntry {
  GrayPtr gray;
  std::int64_t appended_total_rows = 0;
  StaticBands bands;
  std::uint32_t frame_count = 0;
};

struct RefreshStrip {
  std::size_t index = 0;
  std::uint32_t row = 0;
  std::uint32_t count = 0;
};

// The canvas is a first frame, strips cut from later frames and a footer taken from the
// latest frame; it is composed once, at the end. Used by one thread at a time.
struct ScrollStitcher {
  StitchSettings settings;
  FramePtr first_frame;
  FramePtr latest_frame;
  GrayPtr latest_gray;
  std::vector<CanvasStrip> appended_strips;
  std::vector<CanvasStrip> prepended_strips;
  std::optional<std::uint32_t> trailing_band_rows;
  std::optional<std::uint32_t> footer_rows;
  std::uint32_t first_frame_trimmed_rows = 0;
  std::uint32_t canvas_height = 0;
  std::uint32_t frame_count = 0;
  std::int32_t last_shift = 0;
  StaticBands bands;
  StaticBands budget_bands;
  std::array<std::uint8_t, 4> band_counters{};
  std::array<bool, 4> band_locks{};
  std::uint32_t anchor_rows = 0;
  std::int64_t appended_total_rows = 0;
  std::optional<StitchCandidate> pending;
  bool refresh_mode = false;
  std::optional<RefreshStrip> refresh_strip;
  std::uint8_t identical_count = 0;
  std::deque<HistoryEntry> history;
  std::optional<std::pair<FramePtr, std::int32_t>> parked_reference;
};

ScrollStitcher stitcher_new(const StitchSettings& settings);
StitchOutcome stitcher_ingest_frame(ScrollStitcher& stitcher, FramePtr frame);
std::optional<StitchOutcome> stitcher_commit_pending(ScrollStitcher& stitcher, bool refresh);
FrameLocation stitcher_locate_frame(const ScrollStitcher& stitcher, const StitchFrame& frame);
StitchOutcome stitcher_append_at_offset(ScrollStitcher& stitcher, FramePtr frame, std::int32_t offset);
// The stitched image so far; empty before the first frame.
platform::Image stitcher_compose(const ScrollStitcher& stitcher);

}  // namespace tessmark::scroll_capture
