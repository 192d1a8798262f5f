// The application error journal's record: failures classified into kinds, the
// event line's JSON form, its reading and validity rules and its order.
#pragma once
#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "capture_diagnostics/capture_diagnostics.h"

namespace tessmark::capture_diagnostics {

// Defines the record of one failure and the name tables behind its compact fields. A report
// carries what is known of the failure itself; an event is the full journal line, with run,
// sequence, time and loss counters. Operations, kinds and engines are small indexes that become
// names only in JSON, so the order of each table matters to the code.
inline constexpr std::array<std::string_view, 3> kAppSourceNames = {"backend", "frontend", "panic"};
// The last value is the operation every back-end panic (uncaught fault) carries.
inline constexpr std::array<std::string_view, 32> kAppOperationNames = {
    "startup", "database_open", "settings_load", "settings_save", "storage_maintenance", "storage_move",
    "storage_backup", "storage_restore", "history_load", "history_write", "ocr_initialize", "ocr_recognize",
    "ocr_models", "pdf_open", "pdf_save", "pdf_render", "pdf_merge", "pdf_split", "pdf_convert", "pdf_export",
    "annotation_load", "annotation_save", "annotation_export", "clipboard_read", "clipboard_write", "file_read",
    "file_write", "shortcut_registration", "frontend_error", "frontend_render", "unhandled_rejection",
    "backend_panic"};
// The classifier's keyword groups and the constants below use these places as plain numbers, so
// inserting a name before the end would shift their meaning.
inline constexpr std::array<std::string_view, 17> kAppErrorKindNames = {
    "unknown", "cancelled", "timeout", "network", "http", "permission_denied", "not_found", "disk_full",
    "database", "invalid_data", "model_unavailable", "resource_unavailable", "out_of_memory", "type_error",
    "reference_error", "syntax_error", "panic"};
inline constexpr std::array<std::string_view, 3> kOcrEngineKindNames = {"local", "ollama", "llama_cpp"};

// Each value is its name's place in kAppSourceNames; writing and reading cast between the two.
enum class AppDiagnosticSource : std::uint8_t { kBackend = 0, kFrontend = 1, kPanic = 2 };
using AppOperation = std::uint8_t;  // index into kAppOperationNames
using AppErrorKind = std::uint8_t;  // index into kAppErrorKindNames

// These must match the tables: "cancelled" stands at 1, "panic" at 16, "backend_panic" at 31.
inline constexpr AppErrorKind kAppKindCancelled = 1;
inline constexpr AppErrorKind kAppKindPanic = 16;
inline constexpr AppOperation kAppOperationPanic = 31;

// Has no field for the message text, so that text cannot reach the journal through a report.
struct AppDiagnosticReport {
  AppOperation operation = 0;
  AppErrorKind error_kind = 0;
  std::optional<std::uint16_t> http_status;
  std::optional<std::int32_t> os_code;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint8_t> ocr_engine;
  std::optional<std::uint32_t> client_dropped_events;
};

// A default-made event is not valid yet: app_version is empty, and the validity check wants three
// numeric parts.
struct AppDiagnosticEvent {
  std::uint8_t schema_version = 1;
  std::string app_version;
  std::uint64_t run_id = 0;
  std::uint64_t sequence = 0;
  std::uint64_t timestamp_ms = 0;
  AppDiagnosticSource source = AppDiagnosticSource::kBackend;
  AppOperation operation = 0;
  AppErrorKind error_kind = 0;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint16_t> http_status;
  std::optional<std::int32_t> os_code;
  std::optional<std::uint8_t> ocr_engine;
  std::optional<std::uint8_t> source_module;
  std::optional<std::uint32_t> source_line;
  std::optional<std::uint32_t> source_column;
  // These three are running totals, overwritten by append_event just before writing, not losses of
  // this one event.
  std::uint64_t dropped_events = 0;
  std::uint64_t suppressed_events = 0;
  std::uint64_t io_failures = 0;
  bool operator==(const AppDiagnosticEvent&) const = default;
};

AppDiagnosticReport app_error_classify(AppOperation operation, std::string_view message);
// The search is exact, so text must be lowered first when the prefixes are lower-case.
std::optional<std::int32_t> app_error_number_after(std::string_view text, std::initializer_list<std::string_view> prefixes);
std::string app_diagnostic_event_serialize(const AppDiagnosticEvent& event);
std::expected<AppDiagnosticEvent, std::string> app_diagnostic_event_parse(std::string_view line);
bool app_diagnostic_event_is_valid(const AppDiagnosticEvent& event);
// Ascending by timestampMs, runId, sequence.
std::strong_ordering app_diagnostic_event_order(const AppDiagnosticEvent& a, const AppDiagnosticEvent& b);

}  // namespace tessmark::capture_diagnostics
