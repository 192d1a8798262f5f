// The application error journal, as other subsystems reach it: failing commands and tasks
// report errors (never blocking on the disk, never failing: losses are counted), a panic
// leaves a record, and start-up finds the journal's folder. It shares the writer and the
// journal files with the capture journal, hence its place in this folder.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessmark::capture_diagnostics {

inline constexpr std::array<std::string_view, 9> kAppSourceModuleNames = {
    "app", "commands", "storage", "settings", "ocr", "pdf", "annotation", "diagnostics", "unknown"};

// Exact match, or nullopt (these lists have no fallback value).
template <std::size_t N>
constexpr std::optional<std::uint8_t> app_enum_find(const std::array<std::string_view, N>& names, std::string_view t) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == t) return static_cast<std::uint8_t>(i);
  return std::nullopt;
}

// The application error journal (app_diagnostics.h inside this folder).
class AppDiagnostics;

struct AppDiagnosticsLocation {
  std::optional<std::uint8_t> source_module;
  std::uint32_t source_line = 0;
  std::uint32_t source_column = 0;
};

// A panic record (source "panic", location only when known). Never blocks unless
// `wait_written`, which waits at most 2 seconds for the writer to append it (the
// process is about to end).
bool app_diagnostics_record_panic(const std::optional<AppDiagnosticsLocation>& location, bool wait_written);
// Stops accepting and lets the writer finish what is queued; true when acknowledged within 2 seconds.
bool app_diagnostics_shutdown(AppDiagnostics& journal);

// <local application data ($XDG_DATA_HOME, default ~/.local/share)>/<identifier>/logs;
// empty when no home folder is known.
std::string app_journal_directory(std::string_view identifier = "com.pix-hub.desktop");

// A failed operation: `operation` is one of kAppOperationNames ("file_write",
// "ocr_recognize", ...), `message` the error's display text (only its kind, HTTP
// status and OS error code are kept), `duration_ms` how long the operation ran.
void record_app_error(std::string_view operation, std::string_view message,
                      std::optional<std::uint64_t> duration_ms = std::nullopt);

}  // namespace tessmark::capture_diagnostics
