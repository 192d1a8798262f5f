// Capture-journal lines written by the clipboard's capture roads (the wait and the image read).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture_diagnostics/capture_diagnostics.h"

namespace tessmark::clipboard_collection {

// One journal line; `capture_id` is the resolved one. Fields beyond these are set by the caller.
capture_diagnostics::CaptureLogEvent journal_event(const std::string& capture_id, std::string_view stage,
                                                   std::string_view outcome,
                                                   std::optional<std::uint64_t> generation = std::nullopt);

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since);

// Format codes as the journal names them. X11 owners offer MIME targets: image/png is "png";
// the other image targets (BMP, JPEG, ...) are read by converting them, and count as "cf_dib".
std::vector<capture_diagnostics::EnumIndex> clipboard_available_image_formats(const std::vector<std::string>& targets);

}  // namespace tessmark::clipboard_collection
