// The coded diagnostics command error and its JSON form.
#include "capture_diagnostics/diagnostics_error.h"

namespace tessmark::capture_diagnostics {

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// newly added code. The return after it catches a value outside the enumerators, which then reads
// as "unavailable".
const char* diagnostics_error_code_text(DiagnosticsErrorCode code) {
  switch (code) {
    case DiagnosticsErrorCode::kUnavailable: return "unavailable";
    case DiagnosticsErrorCode::kBusy: return "busy";
    case DiagnosticsErrorCode::kSnapshotExpired: return "snapshot_expired";
    case DiagnosticsErrorCode::kInvalidRequest: return "invalid_request";
    case DiagnosticsErrorCode::kMalformedData: return "malformed_data";
    case DiagnosticsErrorCode::kIoFailed: return "io_failed";
    case DiagnosticsErrorCode::kExportFailed: return "export_failed";
    case DiagnosticsErrorCode::kClearPartial: return "clear_partial";
    case DiagnosticsErrorCode::kShuttingDown: return "shutting_down";
  }
  return "unavailable";
}

Json diagnostics_command_error_serialize(const DiagnosticsCommandError& error) {
  Json j = Json::object();
  j["code"] = diagnostics_error_code_text(error.code);
  j["retryable"] = error.retryable;
  // The key is left out when no code was set, rather than sent as null. The test is on the
  // optional, so a stored 0 is still written.
  if (error.os_error_code) j["osErrorCode"] = *error.os_error_code;
  return j;
}

}  // namespace tessmark::capture_diagnostics
