// The coded error of the capture diagnostics commands and of the capture writer's replies.
#pragma once
#include <cstdint>
#include <optional>

#include "support/json.h"

namespace tessmark::capture_diagnostics {

// Sent to the front end as text; values are append-only.
enum class DiagnosticsErrorCode : std::uint8_t {
  kUnavailable = 0,
  kBusy = 1,
  kSnapshotExpired = 2,
  kInvalidRequest = 3,
  kMalformedData = 4,
  kIoFailed = 5,
  kExportFailed = 6,
  kClearPartial = 7,
  kShuttingDown = 8,
};

struct DiagnosticsCommandError {
  DiagnosticsErrorCode code = DiagnosticsErrorCode::kUnavailable;
  bool retryable = true;
  std::optional<std::int32_t> os_error_code;
  bool operator==(const DiagnosticsCommandError&) const = default;
};

const char* diagnostics_error_code_text(DiagnosticsErrorCode code);
// {"code":..,"retryable":..[,"osErrorCode":..]}; never a message.
Json diagnostics_command_error_serialize(const DiagnosticsCommandError& error);

inline DiagnosticsCommandError diag_error(DiagnosticsErrorCode code, bool retryable,
                                          std::optional<std::int32_t> os = std::nullopt) {
  return DiagnosticsCommandError{code, retryable, os};
}

}  // namespace tessmark::capture_diagnostics
