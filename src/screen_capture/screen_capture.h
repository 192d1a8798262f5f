// screen_capture/screen_capture.h: the displays as capture sees them, the one
// error type of every capture, and capture streams that turn a rectangle of a
// display into RGBA frames on a worker thread. Pixels come from platform::Screen.
// Also the managed states of the screenshot flow and the recorder of capture sources.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/screen.h"
#include "app/app_context.h"
#include "support/json.h"

namespace tessmark::screen_capture {

// One monitor. Ids are compared byte for byte across enumerations.
struct CaptureDisplay {
  std::string id;  // the platform's id: compared byte for byte
  std::int32_t origin_x = 0, origin_y = 0;
  std::uint32_t width = 0, height = 0;
  double scale_factor = 1.0;
  std::string name;
  bool primary = false;

  bool operator==(const CaptureDisplay&) const = default;  // scale compared exactly
};

// Keys id, originX, originY, width, height, scaleFactor, name, primary in that order.
Json display_json(const CaptureDisplay& display);

class ScreenCaptureError {
 public:
  // Stored order; append only.
  enum class Kind : std::uint8_t {
    kUnsupportedCapability = 0,
    kPermissionDenied = 1,
    kDisplayUnavailable = 2,
    kInvalidRegion = 3,
    kInvalidFrame = 4,
    kPlatformFailure = 5,
    kInitializationTimedOut = 6,
    kStopped = 7,
    kWorkerTerminated = 8,
  };
  static ScreenCaptureError unsupported(std::string detail) { return {Kind::kUnsupportedCapability, std::move(detail)}; }
  static ScreenCaptureError display_unavailable(std::string detail) { return {Kind::kDisplayUnavailable, std::move(detail)}; }
  static ScreenCaptureError invalid_region(std::string detail) { return {Kind::kInvalidRegion, std::move(detail)}; }
  static ScreenCaptureError invalid_frame(std::string detail) { return {Kind::kInvalidFrame, std::move(detail)}; }
  static ScreenCaptureError platform_failure(std::string operation, std::string message) {
    ScreenCaptureError e{Kind::kPlatformFailure, std::move(message)};
    e.operation_ = std::move(operation);
    return e;
  }
  static ScreenCaptureError timed_out() { return {Kind::kInitializationTimedOut, {}}; }
  static ScreenCaptureError stopped() { return {Kind::kStopped, {}}; }
  static ScreenCaptureError worker_terminated() { return {Kind::kWorkerTerminated, {}}; }

  Kind kind() const { return kind_; }
  // The text callers pass on unchanged ("<operation> failed: <message>", "capture has stopped", ...).
  std::string text() const;

 private:
  ScreenCaptureError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;     // the message of a platform failure
  std::string operation_;  // platform failure only
};

template <class T>
using CaptureResult = std::expected<T, ScreenCaptureError>;

// A rectangle of one display, in its physical pixels relative to its top-left corner.
struct DisplayCaptureRequest {
  std::string display_id;
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
};

// One RGBA frame: rows packed top to bottom, A always 255.
struct CapturedFrame {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> pixels;
};

inline constexpr std::uint64_t kFrameByteLimit = 536870912;  // 512 MiB

// Byte count of a width x height RGBA image, or InvalidFrame.
CaptureResult<std::uint64_t> check_frame_size(std::uint32_t width, std::uint32_t height);
// Byte count of the requested RGBA image, or why the request cannot be captured on `display`.
CaptureResult<std::uint64_t> check_capture_region(const DisplayCaptureRequest& request, const CaptureDisplay& display);
// The display as capture sees it.
CaptureDisplay capture_display(const platform::Display& display);

// The displays as they are now, in the server's order (may be empty).
CaptureResult<std::vector<CaptureDisplay>> list_capture_displays(platform::Screen& screen);

// Whether the display server can be captured at all (it can be reached), asked on
// a thread of its own ("tessmark-x11-support") and never cached.
CaptureResult<bool> spawn_capability_worker(platform::Screen& screen);

// One capture stream: a worker thread grabs the rectangle about every 45 ms and
// keeps only the newest frame (or the error that ended the stream).
class CaptureWorker {
 public:
  ~CaptureWorker();
  CaptureWorker(const CaptureWorker&) = delete;
  CaptureWorker& operator=(const CaptureWorker&) = delete;

  // The newest frame published since the last call; nullopt when none came within `timeout`.
  CaptureResult<std::optional<CapturedFrame>> wait_frame(std::chrono::milliseconds timeout);
  // Ends the stream and joins the worker; later calls succeed at once.
  CaptureResult<void> stop();

  struct Slot;

 private:
  friend CaptureResult<std::unique_ptr<CaptureWorker>> spawn_capture_worker(platform::Screen&,
                                                                            const DisplayCaptureRequest&);
  CaptureWorker() = default;
  std::shared_ptr<Slot> slot_;
  std::thread thread_;
  std::uint64_t last_generation_ = 0;
  bool stopped_ = false;
};

// Opens a stream on `request`; fails before any thread starts when the display is
// unknown or the rectangle does not fit it. The screen must outlive the stream.
CaptureResult<std::unique_ptr<CaptureWorker>> spawn_capture_worker(platform::Screen& screen,
                                                                  const DisplayCaptureRequest& request);

// ---- the screenshot flow's managed states ----
// A region a capture kept, in virtual-screen pixels.
struct ScreenRect {
  double x = 0, y = 0, width = 0, height = 0;
};

// Where the capture roads report what they saw of the programs on screen, by capture
// id; the source-application subsystem keeps it. Never fails and never blocks long.
class CaptureSourceRecorder {
 public:
  virtual ~CaptureSourceRecorder() = default;
  // At the press: the program in the foreground.
  virtual void note_foreground(const std::string& capture_id) = 0;
  // While the screen is frozen: the windows on it, front-most first.
  virtual void note_windows(const std::string& capture_id) = 0;
  // At confirmation: the program whose windows cover the region; none when the region
  // could not be placed on the screen.
  virtual void attribute_region(const std::string& capture_id, const std::optional<ScreenRect>& region) = 0;
};

// The capture whose output may still go to the clipboard: every screenshot press stores its
// id (a JSON string) here, so an older capture's late copy is skipped.
struct ScreenshotClipboardIntent {
  std::mutex mutex;
  std::optional<Json> pending;
};

// Grows with every cancel, so a capture that started before it can tell it was cancelled.
struct ScreenshotCancelGen {
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// The region selector that stands in for the system's snipping tool: counts the selectors
// open in clipboard mode, from their launch until the region is on the clipboard or the
// selection ended. The clipboard wait watches it as it would watch the tool in front.
struct ScreenClipTool {
  std::atomic<int> open{0};
};

struct ScreenshotPlatformState {};

// The screenshot flow's states (the recorder belongs to the source applications).
inline void manage_screen_capture(app::AppContext& context) {
  app::manage_once(context, std::make_shared<ScreenshotClipboardIntent>());
  app::manage_once(context, std::make_shared<ScreenshotCancelGen>());
  app::manage_once(context, std::make_shared<ScreenClipTool>());
  app::manage_once(context, std::make_shared<ScreenshotPlatformState>());
}

}  // namespace tessmark::screen_capture
