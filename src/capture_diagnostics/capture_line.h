// Reading journal lines back: parse, sanitise, capture id forms, and the
// retention-truncated re-serialisation the writer uses when it rebuilds.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "capture_diagnostics/capture_record.h"

namespace tessmark::capture_diagnostics {

inline constexpr std::size_t kMaxLineContentBytes = 16'384;
inline constexpr std::int64_t kMaxTimestampMs = 8'210'266'876'799'999;

// One line (with or without its line feed): a record or the JSON reader's error.
std::expected<CaptureLogRecord, std::string> capture_log_line_parse(std::string_view line);
// Checks identity fields and normalises; nullopt rejects the record.
std::optional<CaptureLogRecord> capture_log_record_sanitize(CaptureLogRecord record);
// Parse then sanitise.
std::optional<CaptureLogRecord> capture_log_line_accept(std::string_view line);

bool capture_id_is_valid(std::string_view text);
bool run_id_is_valid(std::string_view text);
bool app_version_is_valid(std::string_view text);
std::uint64_t capture_id_trailing_number(std::string_view text);
// 1 to 96 bytes of ASCII letters, digits and "-" (capture ids and renderer ids from callers).
bool identifier_is_valid(std::string_view text);

// The record with `retentionTruncated` set, serialised and line-feed terminated.
std::string capture_log_record_write_line(const CaptureLogRecord& record);

// Reads only `schemaVersion` of a line: nullopt when malformed.
std::optional<std::uint64_t> capture_schema_probe(std::string_view line);

}  // namespace tessmark::capture_diagnostics
