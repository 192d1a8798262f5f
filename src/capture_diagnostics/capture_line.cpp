// Journal line parsing and sanitising (see capture_line.h).
#include "capture_diagnostics/capture_line.h"

#include <limits>
#include <vector>

namespace tessmark::capture_diagnostics {
namespace {

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

bool digit_run(std::string_view s, std::size_t max) {
  if (s.empty() || s.size() > max) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_pseudo_capture_id(std::string_view id) { return id == "unknown-session" || id == "lifecycle"; }

}  // namespace

std::expected<CaptureLogRecord, std::string> capture_log_line_parse(std::string_view line) {
  if (line.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("byte-order mark"));
  auto value = parse_json_text(line, 127);
  if (!value) return std::unexpected(value.error());
  if (value->kind != JValue::Kind::kObject && value->kind != JValue::Kind::kArray)
    return std::unexpected(std::string("invalid type: expected a record"));
  return capture_log_record_deserialize(*value);
}

bool run_id_is_valid(std::string_view text) {
  auto parts = split(text, '-');
  return parts.size() == 3 && parts[0] == "run" && digit_run(parts[1], 20) && digit_run(parts[2], 20);
}

bool capture_id_is_valid(std::string_view text) {
  auto parts = split(text, '-');
  return parts.size() == 4 && parts[0] == "cap" && digit_run(parts[1], 20) && digit_run(parts[2], 20) &&
         digit_run(parts[3], 20);
}

bool app_version_is_valid(std::string_view text) {
  if (text.empty() || text.size() > 48) return false;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    bool ok = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '.' || u == '+' ||
              u == '-';
    if (!ok) return false;
  }
  auto core_end = text.find_first_of("+-");
  auto parts = split(text.substr(0, core_end), '.');
  if (parts.size() != 3) return false;
  for (auto p : parts)
    if (!digit_run(p, 20)) return false;
  return true;
}

bool identifier_is_valid(std::string_view text) {
  if (text.empty() || text.size() > 96) return false;
  for (char c : text) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::uint64_t capture_id_trailing_number(std::string_view text) {
  auto dash = text.rfind('-');
  std::string_view segment = dash == std::string_view::npos ? text : text.substr(dash + 1);
  if (segment.empty() || segment == "+" || segment == "-") return 0;
  if (segment.front() == '+') segment.remove_prefix(1);
  std::uint64_t value = 0;
  for (char c : segment) {
    if (c < '0' || c > '9') return 0;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return 0;
    value = value * 10 + d;
  }
  return value;
}

std::optional<CaptureLogRecord> capture_log_record_sanitize(CaptureLogRecord r) {
  if (r.schema_version != 1) return std::nullopt;
  if (!run_id_is_valid(r.run_id)) return std::nullopt;
  if (!is_pseudo_capture_id(r.capture_id) && !capture_id_is_valid(r.capture_id)) return std::nullopt;
  if (!app_version_is_valid(r.app_version)) return std::nullopt;
  if (r.timestamp_ms < 0 || r.timestamp_ms > kMaxTimestampMs) return std::nullopt;
  r.timestamp = capture_log_timestamp_rfc3339(r.timestamp_ms);
  if (is_pseudo_capture_id(r.capture_id)) r.session_known = false;
  capture_log_record_normalize(r);
  return r;
}

std::optional<CaptureLogRecord> capture_log_line_accept(std::string_view line) {
  auto parsed = capture_log_line_parse(line);
  if (!parsed) return std::nullopt;
  return capture_log_record_sanitize(std::move(*parsed));
}

std::string capture_log_record_write_line(const CaptureLogRecord& record) {
  CaptureLogRecord copy = record;
  copy.retention_truncated = true;
  std::string out;
  out.reserve(128);
  capture_log_record_serialize(copy, out);
  out += '\n';
  return out;
}

std::optional<std::uint64_t> capture_schema_probe(std::string_view line) {
  auto value = parse_json_text(line, 127);
  if (!value || value->kind != JValue::Kind::kObject) return std::nullopt;
  std::optional<std::uint64_t> version;
  for (const auto& [key, v] : value->members) {
    if (key != "schemaVersion") continue;
    if (version) return std::nullopt;  // given twice
    auto n = v.as_unsigned(std::numeric_limits<std::uint64_t>::max());
    if (!n) return std::nullopt;
    version = n;
  }
  return version;
}

}  // namespace tessmark::capture_diagnostics
