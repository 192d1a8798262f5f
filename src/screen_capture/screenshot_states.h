// The managed states of the screenshot flow, and the recorder of capture sources.
// Knows nothing of storage or the UI.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/app_context.h"
#include "support/json.h"

namespace tessmark::screen_capture {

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
