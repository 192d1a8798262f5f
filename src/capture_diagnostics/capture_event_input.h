// Lenient reader of the front end's capture event reports (log_capture_event).
#pragma once
#include <expected>
#include <string>

#include "capture_diagnostics/capture_diagnostics.h"
#include "support/json.h"

namespace tessmark::capture_diagnostics {

// Unknown keys are skipped and unknown names read as "unknown"; a wrong type,
// an integer out of range or a missing captureId or stage fails.
std::expected<CaptureLogEvent, std::string> capture_log_event_input_decode(const Json& value);

}  // namespace tessmark::capture_diagnostics
