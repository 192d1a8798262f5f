// Session changes shared by the commands, the session loop and result staging.
#pragma once
#include "scroll_capture/scroll_capture.h"

namespace tessmark::scroll_capture {

void raise_revision(ScrollCaptureSession& session);
// Phase cancelled: result, error and keyboard controls cleared; the revision is raised
// unless the session was cancelled already.
void end_as_cancelled(ScrollCaptureSession& session);
// Both publish the change; false when the session is no longer `id`.
bool cancel_scroll_capture_if_current(app::AppContext& app, ScrollCaptureManager& manager, const std::string& id);
// Ends as cancelled instead when the session's cancellation flag is set.
bool fail_scroll_capture_if_current(app::AppContext& app, ScrollCaptureManager& manager, const std::string& id,
                                    ScrollCaptureSessionError error);

void stage_scroll_capture_png(app::AppContext& app, ScrollCaptureManager& manager, const std::string& id,
                              const ScrollStitcher& stitcher, std::uint8_t partial_reason);

}  // namespace tessmark::scroll_capture
