// Application error records: classification, JSON line form, reading rules and order.
#include "capture_diagnostics/app_event.h"
#include "support/json.h"

#include <utf8proc.h>

#include <algorithm>
#include <iterator>
#include <limits>

#include "capture_diagnostics/journal_json.h"
#include "support/text.h"

namespace tessmark::capture_diagnostics {
namespace {

// Reduces an error's display text to a kind, an HTTP status and an OS code, and converts event
// records to and from one-line JSON. Classification lowers a bounded prefix of the text, tests for
// the bare word "aborted", then for keywords ranked by group, and reads numbers behind known
// prefixes. On reading, app_diagnostic_event_parse checks structure and types and
// app_diagnostic_event_is_valid the value ranges, so a reader needs both, in that order.
struct KeywordGroup {
  AppErrorKind kind;
  std::initializer_list<std::string_view> keywords;
};

// Order is priority: the earliest matching group wins, wherever its keyword stands in the text.
// "model not found" gives kind 10 from the sixth group, although "not found" in the tenth would
// give 6. Keywords must be non-empty, since the index reads their first byte, and lower-case,
// since the text is lowered.
const KeywordGroup kGroups[] = {
    {1, {"cancelled", "canceled", "aborterror", "已取消", "用户取消", "operation was aborted", "operation aborted",
         "request was aborted", "request aborted", "aborted by user"}},
    {2, {"timeout", "timed out", "超时"}},
    {7, {"no space left", "disk full", "磁盘空间不足"}},
    {5, {"permission denied", "access denied", "拒绝访问", "权限不足"}},
    {12, {"out of memory", "allocation failed", "内存不足"}},
    {10, {"model not found", "model is not", "model unavailable", "model not loaded", "模型未", "模型不可用"}},
    {3, {"connection refused", "connection reset", "connection aborted", "network", "failed to fetch", "dns",
         "连接失败", "连接被拒绝"}},
    {4, {"http status", "status code", "status:"}},
    {8, {"sqlite", "database", "数据库"}},
    {6, {"no such file", "not found", "找不到", "不存在"}},
    {9, {"invalid", "corrupt", "malformed", "decode", "parse", "无效", "损坏"}},
    {11, {"not initialized", "not available", "unavailable", "未初始化", "不可用"}},
};

// The keywords by their first byte, each with its group's place in kGroups: one walk over a
// text finds the first group with a keyword anywhere in it (a search per keyword cost ~2 µs a
// text, and some lists journal thousands of texts a call).
struct KeywordIndex {
  std::vector<std::pair<std::string_view, std::size_t>> by_first[256];
};

const KeywordIndex& keyword_index() {
  // Built on the first call, with concurrent first callers made to wait by the language;
  // afterwards it is only read, so no lock is needed.
  static const KeywordIndex index = [] {
    KeywordIndex k;
    for (std::size_t g = 0; g < std::size(kGroups); ++g)
      for (std::string_view word : kGroups[g].keywords) k.by_first[static_cast<unsigned char>(word[0])].emplace_back(word, g);
    return k;
  }();
  return index;
}

// Tries each byte position as a keyword start and keeps the lowest group number. In "database
// connection refused", "database" sets best to 8, then "connection refused" lowers it to 6, so the
// result is kind 3.
std::optional<AppErrorKind> keyword_kind(std::string_view t) {
  const KeywordIndex& index = keyword_index();
  std::size_t best = std::size(kGroups);
  for (std::size_t i = 0; i < t.size() && best > 0; ++i)
    for (const auto& [word, group] : index.by_first[static_cast<unsigned char>(t[i])])
      // The second byte is looked at before a whole compare.
      if (group < best && word.size() <= t.size() - i && (word.size() < 2 || t[i + 1] == word[1]) &&
          t.compare(i, word.size(), word) == 0)
        best = group;
  if (best == std::size(kGroups)) return std::nullopt;
  return kGroups[best].kind;
}

bool is_white_space(utf8proc_int32_t cp) { return is_unicode_white_space(static_cast<char32_t>(cp)); }

// The first 4,096 scalar values, lower-cased; invalid bytes become U+FFFD.
std::string lowered_prefix(std::string_view message, std::vector<utf8proc_int32_t>& points) {
  // The caller must pass points empty, because its size is also the loop's limit.
  std::string out;
  out.reserve(std::min<std::size_t>(message.size(), 4096));
  points.reserve(std::min<std::size_t>(message.size(), 4096));
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(message.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(message.size());
  while (left > 0 && points.size() < 4096) {
    // ASCII lowers to ASCII by itself (only A-Z change): most texts need no decoding.
    if (*p < 0x80) {
      const char c = static_cast<char>(*p >= 'A' && *p <= 'Z' ? *p + 32 : *p);
      points.push_back(static_cast<unsigned char>(c));
      out += c;
      ++p;
      --left;
      continue;
    }
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // Bad UTF-8 gives a negative length; stepping over one byte keeps the loop moving and lets
    // decoding resume at the next.
    if (n <= 0) {
      cp = 0xFFFD;
      n = 1;
    }
    p += n;
    left -= n;
    cp = utf8proc_tolower(cp);
    points.push_back(cp);
    utf8proc_uint8_t buf[4];
    auto len = utf8proc_encode_char(cp, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
  }
  return out;
}

}  // namespace

// Tries the prefixes in order and reads the number right behind the first occurrence of each; one
// without a usable number gives way to the next. "os error: 13" does not contain "os error " and
// is caught by "os error: ".
std::optional<std::int32_t> app_error_number_after(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  for (auto prefix : prefixes) {
    auto at = text.find(prefix);
    if (at == std::string_view::npos) continue;
    std::string_view rest = text.substr(at + prefix.size());
    std::size_t len = 0;
    while (len < rest.size() && len < 12 && (rest[len] == '-' || (rest[len] >= '0' && rest[len] <= '9'))) ++len;
    std::string_view run = rest.substr(0, len);
    // A minus sign counts at the front only; "12-3" is collected whole by the scan and then
    // refused by the digit check.
    bool negative = !run.empty() && run[0] == '-';
    std::string_view digits = negative ? run.substr(1) : run;
    bool ok = !digits.empty();
    std::int64_t value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      value = value * 10 + (c - '0');
      // Stopping just above 2^32 keeps the sum far from 64-bit overflow; the exact range is tested
      // once the sign is applied.
      if (value > std::int64_t{1} << 32) {
        ok = false;
        break;
      }
    }
    if (ok) {
      if (negative) value = -value;
      // Tested after negation because the range is lopsided: -2147483648 passes, 2147483648 sends
      // the search on to the next prefix.
      if (value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max())
        return static_cast<std::int32_t>(value);
    }
  }
  return std::nullopt;
}

// Kind and numbers are found independently: "HTTP 404 Not Found" gets kind 6 from its keyword and
// status 404 as well, while "HTTP 503" has no keyword and becomes kind 4 through its status.
AppDiagnosticReport app_error_classify(AppOperation operation, std::string_view message) {
  AppDiagnosticReport report;
  report.operation = operation;
  std::vector<utf8proc_int32_t> points;
  const std::string t = lowered_prefix(message, points);
  std::optional<AppErrorKind> kind;
  // Exactly "aborted" once white space is trimmed.
  std::size_t b = 0, e = points.size();
  while (b < e && is_white_space(points[b])) ++b;
  while (e > b && is_white_space(points[e - 1])) --e;
  // Compared with the whole message, not listed as a keyword: otherwise "connection aborted" would
  // rank as cancelled instead of network.
  static const std::u32string_view kAborted = U"aborted";
  if (e - b == kAborted.size()) {
    bool same = true;
    for (std::size_t i = 0; i < kAborted.size(); ++i)
      if (points[b + i] != static_cast<utf8proc_int32_t>(kAborted[i])) same = false;
    if (same) kind = kAppKindCancelled;
  }
  if (!kind) kind = keyword_kind(t);
  // Only the first prefix that yields a number counts, even when out of range.
  if (auto status = app_error_number_after(t, {"http status ", "http status: ", "status: ", "status ", "http "});
      status && *status >= 100 && *status <= 599)
    report.http_status = static_cast<std::uint16_t>(*status);
  report.os_code = app_error_number_after(t, {"os error ", "os error: "});
  // A status outside 100 to 599 was not stored, so "http 700" alone ends as kind 0.
  report.error_kind = kind.value_or(report.http_status ? AppErrorKind{4} : AppErrorKind{0});
  return report;
}

namespace {


// A key's place is its bit in the parser's seen mask and its case in the parser's switch, and
// always_present relies on it too. Moving or inserting a key means changing all of these together.
constexpr std::array<std::string_view, 18> kEventKeys = {
    "schemaVersion", "appVersion",   "runId",        "sequence",      "timestampMs",   "source",
    "operation",     "errorKind",    "durationMs",   "httpStatus",    "osCode",        "ocrEngine",
    "sourceModule",  "sourceLine",   "sourceColumn", "droppedEvents", "suppressedEvents", "ioFailures"};

// Places 0 to 7 and 15 to 17 are mandatory and not null; 8 to 14, durationMs to sourceColumn, may
// be absent or null.
bool always_present(std::size_t idx) { return idx <= 7 || idx >= 15; }

}  // namespace

// Optional fields without a value are left out, not written as null. Source, operation, kind,
// engine and module index the name tables directly, so each must lie within its table.
// append_event adds the line end.
std::string app_diagnostic_event_serialize(const AppDiagnosticEvent& ev) {
  std::string out = "{";
  auto key = [&](std::string_view k) {
    if (out.size() > 1) out += ',';
    out += '"';
    out += k;
    out += "\":";
  };
  auto num = [&](std::string_view k, auto v) {
    key(k);
    out += std::to_string(v);
  };
  auto str = [&](std::string_view k, std::string_view v) {
    key(k);
    append_json_string(out, v);
  };
  num("schemaVersion", static_cast<unsigned>(ev.schema_version));
  str("appVersion", ev.app_version);
  num("runId", ev.run_id);
  num("sequence", ev.sequence);
  num("timestampMs", ev.timestamp_ms);
  str("source", kAppSourceNames[static_cast<int>(ev.source)]);
  str("operation", kAppOperationNames[ev.operation]);
  str("errorKind", kAppErrorKindNames[ev.error_kind]);
  if (ev.duration_ms) num("durationMs", *ev.duration_ms);
  if (ev.http_status) num("httpStatus", static_cast<unsigned>(*ev.http_status));
  if (ev.os_code) num("osCode", *ev.os_code);
  if (ev.ocr_engine) str("ocrEngine", kOcrEngineKindNames[*ev.ocr_engine]);
  if (ev.source_module) str("sourceModule", kAppSourceModuleNames[*ev.source_module]);
  if (ev.source_line) num("sourceLine", *ev.source_line);
  if (ev.source_column) num("sourceColumn", *ev.source_column);
  num("droppedEvents", ev.dropped_events);
  num("suppressedEvents", ev.suppressed_events);
  num("ioFailures", ev.io_failures);
  out += '}';
  return out;
}

// Refuses wrong JSON types, unknown or repeated keys, unknown names, numbers outside the field's
// type and missing mandatory keys. Narrower ranges are left to app_diagnostic_event_is_valid: an
// httpStatus of 700 parses here and fails there.
std::expected<AppDiagnosticEvent, std::string> app_diagnostic_event_parse(std::string_view line) {
  using Err = std::unexpected<std::string>;
  auto value = parse_json_text(line, 127);
  if (!value) return Err(value.error());
  if (value->kind != JValue::Kind::kObject) return Err("expected an object");
  AppDiagnosticEvent ev;
  std::uint32_t seen = 0;
  constexpr std::uint64_t kU64 = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
  for (const auto& [key, v] : value->members) {
    std::size_t idx = 0;
    while (idx < kEventKeys.size() && kEventKeys[idx] != key) ++idx;
    if (idx == kEventKeys.size()) return Err("unknown field `" + key + "`");
    if (seen & (1u << idx)) return Err("duplicate field `" + key + "`");
    // Marked before the null test, so a repeated key is refused even if its first value was null.
    seen |= 1u << idx;
    if (v.is_null()) {
      if (always_present(idx)) return Err("invalid type: null");
      continue;
    }
    auto bad = [&] { return Err("invalid value for `" + key + "`"); };
    auto text_enum = [&](const auto& names) -> std::optional<std::uint8_t> {
      if (v.kind != JValue::Kind::kString) return std::nullopt;
      return app_enum_find(names, v.text);
    };
    switch (idx) {
      case 0: { auto n = v.as_unsigned(255); if (!n) return bad(); ev.schema_version = static_cast<std::uint8_t>(*n); break; }
      case 1: if (v.kind != JValue::Kind::kString) return bad(); ev.app_version = v.text; break;
      case 2: { auto n = v.as_unsigned(kU64); if (!n) return bad(); ev.run_id = *n; break; }
      case 3: { auto n = v.as_unsigned(kU64); if (!n) return bad(); ev.sequence = *n; break; }
      case 4: { auto n = v.as_unsigned(kU64); if (!n) return bad(); ev.timestamp_ms = *n; break; }
      case 5: { auto e = text_enum(kAppSourceNames); if (!e) return bad(); ev.source = static_cast<AppDiagnosticSource>(*e); break; }
      case 6: { auto e = text_enum(kAppOperationNames); if (!e) return bad(); ev.operation = *e; break; }
      case 7: { auto e = text_enum(kAppErrorKindNames); if (!e) return bad(); ev.error_kind = *e; break; }
      case 8: { auto n = v.as_unsigned(kU64); if (!n) return bad(); ev.duration_ms = *n; break; }
      case 9: { auto n = v.as_unsigned(65535); if (!n) return bad(); ev.http_status = static_cast<std::uint16_t>(*n); break; }
      case 10: {
        auto n = v.as_signed(std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
        if (!n) return bad();
        ev.os_code = static_cast<std::int32_t>(*n);
        break;
      }
      case 11: { auto e = text_enum(kOcrEngineKindNames); if (!e) return bad(); ev.ocr_engine = *e; break; }
      case 12: { auto e = text_enum(kAppSourceModuleNames); if (!e) return bad(); ev.source_module = *e; break; }
      case 13: { auto n = v.as_unsigned(kU32); if (!n) return bad(); ev.source_line = static_cast<std::uint32_t>(*n); break; }
      case 14: { auto n = v.as_unsigned(kU32); if (!n) return bad(); ev.source_column = static_cast<std::uint32_t>(*n); break; }
      case 15: { auto n = v.as_unsigned(kU64); if (!n) return bad(); ev.dropped_events = *n; break; }
      case 16: { auto n = v.as_unsigned(kU64); if (!n) return bad(); ev.suppressed_events = *n; break; }
      case 17: { auto n = v.as_unsigned(kU64); if (!n) return bad(); ev.io_failures = *n; break; }
    }
  }
  // Keys may come in any order, so absence is known only after the loop; an empty object fails
  // here on schemaVersion.
  for (std::size_t idx = 0; idx < kEventKeys.size(); ++idx)
    if (always_present(idx) && !(seen & (1u << idx))) return Err("missing field `" + std::string(kEventKeys[idx]) + "`");
  return ev;
}

// Ids and counters must stay below 2^53, under which a double holds each integer exactly.
// append_event caps its counters at one less, so a saturated counter is still accepted.
bool app_diagnostic_event_is_valid(const AppDiagnosticEvent& ev) {
  constexpr std::uint64_t k2p53 = 9'007'199'254'740'992;
  if (ev.schema_version != 1) return false;
  if (ev.timestamp_ms > 8'640'000'000'000'000) return false;
  if (ev.run_id >= k2p53 || ev.sequence >= k2p53 || ev.dropped_events >= k2p53 || ev.suppressed_events >= k2p53 ||
      ev.io_failures >= k2p53)
    return false;
  std::string_view v = ev.app_version;
  int parts = 0;
  std::size_t start = 0;
  // Exactly three runs of 1 to 10 digits: "1.20.3" passes, "1.2" has too few parts, "1..3" an
  // empty one.
  for (;;) {
    auto dot = v.find('.', start);
    std::string_view segment = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (segment.empty() || segment.size() > 10) return false;
    for (char c : segment)
      if (c < '0' || c > '9') return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts != 3) return false;
  // The longest accepted duration is seven days, 7 × 86,400,000 ms.
  if (ev.duration_ms && *ev.duration_ms > 604'800'000) return false;
  if (ev.http_status && (*ev.http_status < 100 || *ev.http_status > 599)) return false;
  return true;
}

// A later key counts only on a tie in the earlier ones, so events of one millisecond fall into
// run, then sequence order.
std::strong_ordering app_diagnostic_event_order(const AppDiagnosticEvent& a, const AppDiagnosticEvent& b) {
  if (auto c = a.timestamp_ms <=> b.timestamp_ms; c != 0) return c;
  if (auto c = a.run_id <=> b.run_id; c != 0) return c;
  return a.sequence <=> b.sequence;
}

}  // namespace tessmark::capture_diagnostics
