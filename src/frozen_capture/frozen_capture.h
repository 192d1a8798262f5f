// frozen_capture/frozen_capture.h: the screenshot that freezes every display
// the moment it is asked for, keeps the still images until the user has picked
// a region in one selector window per display, and cuts that region out as PNG.
// Knows displays and windows through interfaces; nothing of storage or OCR.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/app_context.h"
#include "commands/commands.h"
#include "platform/screen.h"
#include "screen_capture/screen_capture.h"
#include "support/result.h"

namespace tessmark::capture {
class CaptureSourceRecorder;
}

namespace tessmark::frozen_capture {

using screen_capture::CaptureDisplay;
using Millis = std::chrono::milliseconds;

// Failure codes that travel as whole error strings.
inline constexpr const char* kSuperseded = "FROZEN_CAPTURE_SUPERSEDED";
inline constexpr const char* kExpired = "FROZEN_CAPTURE_EXPIRED";
inline constexpr const char* kDisplayLimit = "FROZEN_CAPTURE_DISPLAY_LIMIT";
inline constexpr const char* kDisplayChanged = "FROZEN_CAPTURE_DISPLAY_CHANGED";
inline constexpr const char* kExclusionUnsupported = "FROZEN_CAPTURE_EXCLUSION_UNSUPPORTED";
inline constexpr const char* kWorkerFailed = "FROZEN_CAPTURE_WORKER_FAILED";
inline constexpr const char* kPreviewFailed = "FROZEN_CAPTURE_PREVIEW_FAILED";
inline constexpr const char* kSelectorTimeout = "FROZEN_CAPTURE_SELECTOR_TIMEOUT";
inline constexpr const char* kInvalidRegion = "FROZEN_CAPTURE_INVALID_REGION";
inline constexpr const char* kPermissionDenied = "SCREEN_CAPTURE_PERMISSION_DENIED";
inline constexpr const char* kRequiresMain = "capture requires main renderer";

inline constexpr Millis kExpiry{30'000};
inline constexpr Millis kSelectorReadyLimit{15'000};
inline constexpr Millis kOutcomeLimit{600'000};
inline constexpr Millis kFrameWait{3'000};

// Time for the expiry and the command limits; tests advance it by hand.
class Clock {
 public:
  virtual ~Clock() = default;
  // Runs `job` once `delay` has passed, on a thread of the clock's choosing.
  virtual void schedule(Millis delay, std::function<void()> job) = 0;
};

// The real clock: timers on the runtime's io_context.
std::shared_ptr<Clock> make_runtime_clock(app::Runtime& runtime);

// A selector window as the shell creates it: hidden, undecorated, above all others, no
// taskbar entry; `x`/`y`/`width`/`height` in physical pixels. With `background` (a PNG of
// the whole display) the shell paints that image under the page from the window's first
// frame; without it the window is transparent and shows the live screen beneath.
struct SelectorWindowSpec {
  std::string label;
  std::string title;
  std::string init_script;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  double scale_factor = 1.0;
  std::shared_ptr<const std::string> background;
};

// The window operations capture needs of the window shell. Failures carry the
// shell's error text. Calls may come from any thread; the shell carries them out
// on its event loop in the order sent, and queries wait for their answer.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual std::vector<std::string> window_labels() = 0;
  virtual bool has_window(const std::string& label) = 0;
  virtual Result<void> create_selector_window(const SelectorWindowSpec& spec) = 0;
  // Moves and sizes the window, makes it unfocusable and click-through, shows it.
  virtual Result<void> show_passive(const std::string& label, std::int32_t x, std::int32_t y, std::uint32_t width,
                                    std::uint32_t height) = 0;
  // Focusable again, and takes the mouse.
  virtual Result<void> make_interactive(const std::string& label) = 0;
  // Keyboard focus to the window and its web view.
  virtual Result<void> focus(const std::string& label) = 0;
  // Posted; the window goes without a close request of its own.
  virtual void destroy(const std::string& label) = 0;
  virtual Result<bool> is_visible(const std::string& label) = 0;
  virtual Result<bool> is_minimized(const std::string& label) = 0;
  // Whether the window has the keyboard focus.
  virtual Result<bool> is_focused(const std::string&) { return fail(ErrorCode::kUnsupported, "focus query unsupported"); }
  virtual Result<void> show(const std::string& label) = 0;
  virtual Result<void> hide(const std::string& label) = 0;
  virtual Result<void> minimize(const std::string& label) = 0;
  virtual Result<void> unminimize(const std::string& label) = 0;
  // Shows or hides without activating, moving or restacking.
  virtual Result<void> show_no_activate(const std::string& label, bool visible) = 0;
  virtual Result<void> set_always_on_top(const std::string& label, bool on_top) = 0;
  // Whether a compositing manager runs, so that a transparent window shows what lies below.
  virtual bool is_composited() { return false; }
};

struct FrozenCaptureOptions {
  std::string language;
  bool hide_main = false;
  bool hide_hud = false;
  // False for the selector of the clipboard road, which shows the screen without freezing it.
  bool frozen = true;
};

// The settings keys that decide how a press freezes the screen.
struct FreezeSettings {
  bool freeze_on_screenshot = false;
  std::string language;
  bool hide_on_screenshot = true;
  bool recording_hud_hide_on_capture = false;
};

struct FrozenDisplay {
  CaptureDisplay display;     // as it was when the screen was frozen
  std::string window_label;   // "frozen-capture-<capture id>-<index>"
  std::shared_ptr<const std::string> preview;  // PNG of the whole display; shared, never copied
};

// How a capture ended: completed with PNG bytes (empty: no image) or failed with a text;
// `superseded` when a newer capture took its place (the text is then kSuperseded).
struct Outcome {
  bool failed = false;
  std::string value;
  bool superseded = false;
  static Outcome completed(std::string png = {}) { return {false, std::move(png)}; }
  static Outcome failure(std::string text) { return {true, std::move(text)}; }
  static Outcome replaced() { return {true, kSuperseded, true}; }
};

// Stored; append only.
enum class SessionStatus : std::uint8_t { kPending = 0, kPresenting = 1, kConfirmed = 2, kFinished = 3 };

// One frozen capture, shared by everyone working on it.
//
//   pending(0) --frames stored--> pending + frames_ready
//   pending(0) --capture_frozen_screenshot claims--> presenting(1)
//   presenting(1) --confirm_frozen_capture--> confirmed(2)
//   any but finished --finish--> finished(3)   (confirmed only when keep_confirmed is unset)
//   pending(0) --30 s expiry--> finished(3), FROZEN_CAPTURE_EXPIRED
//
// Waiters sleep on `waiters` under `mutex`; every stored outcome, frames_ready,
// move to finished and ready label wakes them all.
class FrozenCaptureSession : public std::enable_shared_from_this<FrozenCaptureSession> {
 public:
  FrozenCaptureSession(std::string capture_id, const FrozenCaptureOptions& options)
      : capture_id(std::move(capture_id)), language(options.language), hide_main(options.hide_main),
        hide_hud(options.hide_hud), frozen(options.frozen) {}

  const std::string capture_id;
  const std::string language;
  const bool hide_main;
  const bool hide_hud;
  const bool frozen;

  std::mutex mutex;
  std::condition_variable waiters;
  // Guarded by `mutex`:
  std::optional<Outcome> outcome;
  std::vector<FrozenDisplay> displays;
  std::optional<std::string> renderer_instance_id;
  std::set<std::string> ready_windows;
  bool frames_ready = false;
  std::optional<bool> main_backgrounded;
  SessionStatus status = SessionStatus::kPending;

  // Ends the session with `outcome` unless it has ended (or is confirmed and `keep_confirmed`).
  void finish(Outcome outcome, bool keep_confirmed);
  void mark_window_ready(const std::string& label);
  SessionStatus current_status();
  // Waits (holding `lock` on `mutex`) until `done()` or `limit` passes on `clock`; answers done().
  bool wait_for(std::unique_lock<std::mutex>& lock, Clock& clock, Millis limit, const std::function<bool()>& done);
};

using SessionPtr = std::shared_ptr<FrozenCaptureSession>;

// The managed state: at most one held session, the current capture id, the freeze options.
class FrozenCaptureManager : public std::enable_shared_from_this<FrozenCaptureManager> {
 public:
  // `spawn` runs a job on the blocking pool.
  FrozenCaptureManager(std::shared_ptr<platform::Screen> screen, std::shared_ptr<Clock> clock,
                       std::function<void(std::function<void()>)> spawn);

  platform::Screen& screen() { return *screen_; }
  Clock& clock() { return *clock_; }
  void spawn(std::function<void()> job) { spawn_(std::move(job)); }
  // The shell, once it runs; null in the headless harness.
  std::shared_ptr<WindowHost> window_host() const;
  void set_window_host(std::shared_ptr<WindowHost> host);

  void apply_settings(const FreezeSettings& settings);
  std::optional<FrozenCaptureOptions> options() const;
  // The options of a selector in clipboard mode, whatever freeze_on_screenshot says: the
  // main window stays as its page left it.
  FrozenCaptureOptions clipboard_selector_options() const;
  bool is_current_capture(const std::string& capture_id) const;
  void set_current_capture(std::string capture_id);
  // The held session when its id matches, else FROZEN_CAPTURE_EXPIRED.
  std::expected<SessionPtr, std::string> held_session_for(const std::string& capture_id) const;
  SessionPtr held_session() const;
  void install(SessionPtr session);
  // Takes the held session out when `capture_id` is none or matches it.
  SessionPtr take_held(const std::optional<std::string>& capture_id);

  std::mutex shortcut_gate;  // one screenshot press at a time
  std::mutex capture_gate;   // one frozen display capture at a time

 private:
  std::shared_ptr<platform::Screen> screen_;
  std::shared_ptr<Clock> clock_;
  std::function<void(std::function<void()>)> spawn_;
  mutable std::mutex host_mutex_, current_mutex_, held_mutex_, options_mutex_;
  std::shared_ptr<WindowHost> host_;
  std::optional<std::string> current_capture_id_;
  SessionPtr held_;
  std::optional<FrozenCaptureOptions> options_;
  FrozenCaptureOptions clipboard_options_;
};

// ---- manager operations ----
void frozen_capture_release(FrozenCaptureManager& manager, const std::optional<std::string>& capture_id, Outcome outcome);
// Ends the held capture when a renderer other than `renderer` presents it (that page is
// gone, nobody else can finish it): journals its failed outcome, closes its windows and
// brings the main window back.
void frozen_capture_abandon_foreign(app::AppContext& app, FrozenCaptureManager& manager, const std::string& renderer);
// Destroys every window labelled "frozen-capture-<capture id>-...".
void frozen_capture_close_windows(FrozenCaptureManager& manager, const std::string& capture_id);
struct WindowCapture {
  SessionPtr session;
  FrozenDisplay display;
};
std::expected<WindowCapture, std::string> frozen_capture_find_for_window(FrozenCaptureManager& manager,
                                                                         const std::string& label);
void start_frozen_capture_expiry(FrozenCaptureManager& manager, const SessionPtr& session);

// ---- freezing the displays ----
// Grabs every display, encodes each as PNG and stores them (or the failure) in the session.
// The windows on screen go to `sources` while our own are out of the way.
void frozen_capture_blocking(FrozenCaptureManager& manager, const SessionPtr& session,
                             const std::shared_ptr<screen_capture::CaptureSourceRecorder>& sources = nullptr);
std::string frozen_window_label(const std::string& capture_id, std::size_t index);

// ---- the confirmed region ----
struct FrozenRegion {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
};
// An object {x, y, width, height} or an array of four; non-negative integers up to 2^32-1.
std::expected<FrozenRegion, std::string> decode_frozen_region(const Json& value);
// PNG of the region cut out of the display's frozen image, or a failure text.
std::expected<std::string, std::string> crop_frozen_display(const FrozenDisplay& display, const FrozenRegion& region);
// The region in virtual-screen pixels (x and y taken from the display's origin); none when
// it does not lie inside the display.
struct RegionOnScreen {
  double x = 0, y = 0, width = 0, height = 0;
};
std::optional<RegionOnScreen> region_on_screen(const CaptureDisplay& display, const FrozenRegion& region);

// ---- presenting the selectors ----
// Waits for the frozen frames, opens one selector window per display, makes them usable
// and waits for the user's answer; closes the windows and releases the session after it.
Outcome present_frozen_selectors(FrozenCaptureManager& manager, const SessionPtr& session,
                                 const std::optional<std::string>& renderer_id, bool background_main);

// The region selector in clipboard mode, which stands in for the system's snipping tool:
// supersedes the held capture, freezes the displays for `capture_id` and presents the
// selectors on a blocking worker, then hands the outcome to `deliver` there (a completed
// outcome with the region's PNG, an empty one when cancelled, or a failure). The
// ScreenClipTool count covers the selector until `deliver` has returned. Fails (and
// calls nothing) when no window shell runs or the worker cannot be started.
std::expected<void, std::string> start_clipboard_selector(app::AppContext& app, FrozenCaptureManager& manager,
                                                          const std::string& capture_id,
                                                          std::function<void(const Outcome&)> deliver);

// ---- the screenshot press ----
enum class CaptureMode : std::uint8_t { kRegion = 0, kScrollManual = 1, kScrollAuto = 2 };
enum class CopyMode : std::uint8_t { kNone = 0, kImage = 1, kImagePath = 2, kOcrMarkdown = 3, kOcrPlaintext = 4 };
enum class OcrEngine : std::uint8_t { kLocal = 0, kOllama = 1, kLlamaCpp = 2 };
struct ScreenshotPress {
  CaptureMode mode = CaptureMode::kRegion;
  std::optional<CopyMode> copy_mode;
  std::optional<OcrEngine> ocr_engine;
  bool annotate = false;
  // The main window stays on screen for this capture (the guide's example is in it).
  bool keep_main_window = false;
};
// One press: supersedes the held capture, freezes the screen when the settings
// ask for it, and emits "screenshot-shortcut-triggered". Answers the capture id.
std::string handle_screenshot_press(app::AppContext& app, FrozenCaptureManager& manager, const ScreenshotPress& press);

// ---- the main window ----
std::expected<void, std::string> restore_main_window(app::AppContext& app, WindowHost& host);
std::expected<void, std::string> hide_main_window_verified(WindowHost& host, const std::string& label);
std::expected<void, std::string> main_window_show_no_activate(WindowHost& host, const std::string& label, bool visible);

// ---- commands and wiring ----
// Answer of capture_frozen_screenshot: a status byte, then the PNG when there is one.
std::expected<std::string, std::string> encode_frozen_reply(const Outcome& outcome, bool is_current);

std::shared_ptr<FrozenCaptureManager> manage_frozen_capture(app::AppContext& context,
                                                            std::shared_ptr<platform::Screen> screen,
                                                            const FreezeSettings& settings);
// The manager over the system screen, its options from the settings at start-up and
// again after every save.
void manage_frozen_capture(app::AppContext& context);
// The frozen capture's commands and cancel_screenshot_wait.
Result<void> register_frozen_capture_commands(commands::Dispatcher& dispatcher);

}  // namespace tessmark::frozen_capture
