// Screen capture: the managed states of capture sources, frozen-screen captures,
// the recording HUD and the screenshot flow. Knows nothing of storage or the UI.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "support/json.h"

namespace tessmark::capture {

// The application each capture or clip came from, by source key.
struct CaptureSources {
  std::mutex mutex;
  std::map<std::string, Json> entries;
};

struct FreezeOptions {
  std::string language;
  bool hide_on_screenshot = false;
  bool recording_hud_hide_on_capture = false;
};

// The settings keys that decide how a capture freezes the screen.
struct FreezeSettings {
  bool freeze_on_screenshot = false;
  std::string language;
  bool hide_on_screenshot = true;
  bool recording_hud_hide_on_capture = false;
};

struct FrozenCaptureManager {
  std::mutex mutex;
  std::optional<Json> active;
  std::optional<FreezeOptions> freeze_options;  // none: captures do not freeze the screen
};
void apply_frozen_capture_settings(FrozenCaptureManager& manager, const FreezeSettings& settings);

struct RecordingHudState {
  std::mutex mutex;
  std::optional<Json> snapshot;
};

// Whether the screenshot in progress goes to the clipboard when it ends.
struct ScreenshotClipboardIntent {
  std::mutex mutex;
  std::optional<Json> pending;
};

// Grows with every cancel, so a capture that started before it can tell it was cancelled.
struct ScreenshotCancelGen {
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(0);
};

struct ScreenshotPlatformState {};

}  // namespace tessmark::capture
