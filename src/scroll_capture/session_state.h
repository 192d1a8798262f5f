// Session changes shared by the commands, the session loop and result staging.
#pragma once
#include "scroll_capture/scroll_capture.h"
#include "screen_capture/screen_capture.h"

namespace tessmark::scroll_capture {

// The smallest region a capture starts from, in physical pixels.
inline constexpr std::uint32_t kMinRegionWidth = 160;
inline constexpr std::uint32_t kMinRegionHeight = 200;
// The frame windows' labels, top, right, bottom, left, before the window suffix.
inline constexpr const char* kFramePrefixes[] = {"scroll-capture-frame-top-", "scroll-capture-frame-right-",
                                                 "scroll-capture-frame-bottom-", "scroll-capture-frame-left-"};

void raise_revision(ScrollCaptureSession& session);
// Once a capture has ended: closes its windows and brings the main window back if the
// capture hid it.
void close_scroll_capture_windows(app::AppContext& app, const ScrollCaptureSession& snapshot);
// The changes behind pause, resume and finish, shared by the commands and the keys; each
// raises the revision. Pause and resume answer their refusal as a command error object.
std::expected<void, Json> apply_pause(ScrollCaptureSession& session);
std::expected<void, Json> apply_resume(ScrollCaptureSession& session);
void apply_finish(ScrollCaptureSession& session);
// Phase cancelled: result, error and keyboard controls cleared; the revision is raised
// unless the session was cancelled already.
void end_as_cancelled(ScrollCaptureSession& session);
// Both publish the change; false when the session is no longer `id`.
bool cancel_scroll_capture_if_current(app::AppContext& app, ScrollCaptureManager& manager, const std::string& id);
// Ends as cancelled instead when the session's cancellation flag is set.
bool fail_scroll_capture_if_current(app::AppContext& app, ScrollCaptureManager& manager, const std::string& id,
                                    ScrollCaptureSessionError error);

// Space (pause or resume) and Escape (finish), grabbed from the whole desktop while a
// capture runs, so the scrolled application keeps the focus and never sees them.
class KeyboardControls {
 public:
  KeyboardControls(app::AppContext& app, std::shared_ptr<ScrollCaptureManager> manager, std::string id,
                   std::shared_ptr<ScrollCaptureSignals> signals);
  ~KeyboardControls();
  KeyboardControls(const KeyboardControls&) = delete;
  KeyboardControls& operator=(const KeyboardControls&) = delete;
  Result<void> start();
  // Until armed, the keys are taken but do nothing.
  void arm();
  void stop();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  bool grabbed_ = false;
  bool enter_grabbed_ = false;
};

// The display a capture freezes: the one under the pointer, else the primary one.
std::expected<screen_capture::CaptureDisplay, Json> display_under_pointer(ScrollCaptureManager& manager);

// The four frame windows around `region` (top, right, bottom, left), in virtual-screen
// pixels; they stay inside the display.
struct FrameRect {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
};
std::array<FrameRect, 4> scroll_capture_frame_rects(const platform::Display& display, const ScrollCaptureRegion& region);
// Moves this confirmation's frame windows, where they exist, around `region`; false when the
// window shell refused.
bool place_scroll_capture_frames(app::AppContext& app, const std::string& suffix, const platform::Display& display,
                                 const ScrollCaptureRegion& region);

// The window under `anchor` (the region's centre when absent) of the region on `display_id`;
// the failure text otherwise. Windows of this program are never a target.
std::expected<ScrollTarget, std::string> resolve_scroll_target(ScrollCaptureManager& manager,
                                                               const std::string& display_id,
                                                               const ScrollCaptureRegion& region,
                                                               std::optional<std::pair<std::int32_t, std::int32_t>> anchor);
// The confirmation's search for the automatic-scroll target: a point of the region clear of
// the control bar, retried for 350 ms; stored in the signals, with the first step bringing
// the window to the front.
std::expected<void, Json> resolve_automatic_scroll_target(ScrollCaptureManager& manager,
                                                          const ScrollCaptureSession& confirmed);

// Enters a capture in the capture journal, when one runs, and journals the request.
void begin_scroll_capture_journal(app::AppContext& app, ScrollCaptureManager& manager, const std::string& id,
                                  bool automatic);
// A start that failed before its session was in place: its last records.
void journal_scroll_capture_start_failed(app::AppContext& app, ScrollCaptureManager& manager, const std::string& id);
// Journals the snapshot's phase when it or the session error differs from what the journal
// last heard; a final phase adds the final outcome and ends the capture's entry.
void journal_scroll_capture_phase(app::AppContext& app, ScrollCaptureManager& manager,
                                  const ScrollCaptureSession& snapshot);

void stage_scroll_capture_png(app::AppContext& app, ScrollCaptureManager& manager, const std::string& id,
                              const ScrollStitcher& stitcher, std::uint8_t partial_reason);

// A command error message, written in the default language, in `language`.
std::string scroll_capture_text(std::string_view language, const std::string& message);
// A window title from the shared catalogue (`capture_title`, `capture_frame_title`, ...).
std::string scroll_capture_window_title(std::string_view language, std::string_view key);
// The language the capture's texts are shown in: the session's, else the settings'.
std::string scroll_capture_language(app::AppContext& app);
// `body`, with the message of its command error object given in the user's language.
commands::Body with_localized_errors(commands::Body body);

}  // namespace tessmark::scroll_capture
