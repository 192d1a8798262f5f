// Frozen-capture options from the settings in force.
#include "capture/capture.h"

namespace tessmark::capture {

// Builds the freeze options before taking the manager's lock, then replaces the old ones in one
// step; with freezing switched off, they become none.
void apply_frozen_capture_settings(FrozenCaptureManager& manager, const FreezeSettings& settings) {
  std::optional<FreezeOptions> options;
  if (settings.freeze_on_screenshot) {
    options = FreezeOptions{settings.language, settings.hide_on_screenshot, settings.recording_hud_hide_on_capture};
  }
  std::lock_guard lock(manager.mutex);
  manager.freeze_options = std::move(options);
}

}  // namespace tessmark::capture
