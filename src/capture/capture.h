// Screen capture: the managed states of capture sources, the recording HUD and
// the screenshot flow. Knows nothing of storage or the UI.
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

struct RecordingHudState {
  std::mutex mutex;
  std::optional<Json> snapshot;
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

struct ScreenshotPlatformState {};

}  // namespace tessmark::capture
