// The capture journal record: its fields, enumerations, normalisation, the one
// serialiser every writer uses, and the reader that turns a JSON value back into it.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture_diagnostics/capture_diagnostics.h"
#include "capture_diagnostics/journal_json.h"

namespace tessmark::capture_diagnostics {

// One journal line; field order here is the order of the keys in the line.
struct CaptureLogRecord {
  std::uint8_t schema_version = 1;
  std::string timestamp;
  std::int64_t timestamp_ms = 0;
  std::uint64_t monotonic_ms = 0;
  std::uint64_t event_sequence = 0;
  std::string run_id;
  std::string app_version;
  std::uint32_t process_id = 0;
  EnumIndex source = 0;
  std::string capture_id;
  bool session_known = false;
  std::optional<std::uint64_t> dropped_events;  // written only when not 0
  bool retention_truncated = false;
  EnumIndex stage = 0;
  std::optional<EnumIndex> outcome;
  std::optional<std::uint64_t> elapsed_ms;
  std::optional<std::uint64_t> shortcut_to_frontend_ms;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::uint64_t> byte_length;
  std::optional<std::int64_t> asset_file_pk;  // written only when above 0
  std::optional<std::uint32_t> clipboard_sequence;
  std::vector<EnumIndex> clipboard_formats;
  std::optional<EnumIndex> error_kind;
  std::optional<std::int32_t> os_error_code;
  std::optional<std::int64_t> native_result;
  std::optional<std::uint64_t> session_generation;
  std::optional<EnumIndex> main_view;
  std::optional<EnumIndex> left_pane_mode;
  std::optional<bool> history_search_active;
  std::optional<bool> viewing_history_active;
  std::optional<bool> window_visible;
  std::optional<bool> window_minimized;
  std::optional<bool> window_focused;
  std::optional<bool> screenshot_shortcut_enabled;
  std::optional<std::uint32_t> queue_depth;
  std::optional<std::string> record_id;
  std::optional<EnumIndex> ocr_engine;
  std::optional<EnumIndex> copy_mode;
  std::optional<CaptureScrollMetadata> scroll_capture;
  bool operator==(const CaptureLogRecord&) const = default;
};

// Appends the record as one compact JSON object (no line feed).
void capture_log_record_serialize(const CaptureLogRecord& record, std::string& out);
// "2026-03-01T08:15:30.042Z" for milliseconds since 1970 (must be within the renderable range).
std::string capture_log_timestamp_rfc3339(std::int64_t timestamp_ms);
std::optional<std::string> capture_record_id_sanitize(const std::optional<std::string>& record_id);
std::optional<CaptureScrollMetadata> capture_scroll_metadata_sanitize(std::optional<CaptureScrollMetadata> scroll);
// Brings a record within the bounds of its fields (before writing, after reading).
void capture_log_record_normalize(CaptureLogRecord& record);

// Reads a JSON object (or the positional array form) into a record, all or nothing.
std::expected<CaptureLogRecord, std::string> capture_log_record_deserialize(const JValue& value);
// null gives nullopt; an object or positional array gives the metadata; anything else fails.
std::expected<std::optional<CaptureScrollMetadata>, std::string> capture_scroll_metadata_deserialize(const JValue& value);

}  // namespace tessmark::capture_diagnostics
