// Capture and application diagnostics, the one header other subsystems include.
// Capture flows report capture events; failing commands and tasks report errors.
// Neither call blocks on the disk or fails: losses are counted by the journals.
// The journals' states, their start-up and their commands are declared here too.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_context.h"
#include "capture_diagnostics/app_diagnostics.h"
#include "capture_diagnostics/capture_state.h"
#include "capture_diagnostics/diagnostics_commands.h"
#include "capture_diagnostics/diagnostics_settings.h"

namespace tessmark::capture_diagnostics {

// A back-end capture event (source "backend"); false when it was not queued.
bool record_capture_event(app::AppContext& context, CaptureLogEvent event);

// A failed operation: `operation` is one of kAppOperationNames ("file_write",
// "ocr_recognize", ...), `message` the error's display text (only its kind, HTTP
// status and OS error code are kept), `duration_ms` how long the operation ran.
void record_app_error(std::string_view operation, std::string_view message,
                      std::optional<std::uint64_t> duration_ms = std::nullopt);

// Shows a path in the desktop's file manager without waiting for it; "路径不存在: <path>"
// when the path has no metadata, else the system's text when it cannot be started.
std::expected<void, std::string> explorer_open_path(const std::string& path);

}  // namespace tessmark::capture_diagnostics
