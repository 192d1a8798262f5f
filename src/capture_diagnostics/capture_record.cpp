// Capture journal record: serialiser, normalisation and reader (see capture_record.h).
#include "capture_diagnostics/capture_record.h"
#include "support/json.h"

#include <charconv>
#include <cstdio>
#include <limits>

namespace tessmark::capture_diagnostics {

EnumIndex capture_stage_parse(std::string_view text) { return enum_match(kStageNames, text); }
EnumIndex capture_outcome_parse(std::string_view text) { return enum_match(kOutcomeNames, text); }
EnumIndex capture_error_kind_parse(std::string_view text) { return enum_match(kErrorKindNames, text); }
EnumIndex copy_mode_parse(std::string_view text) { return enum_match(kCopyModeNames, text); }
EnumIndex partial_reason_parse(std::string_view text) { return enum_match(kPartialReasonNames, text); }

namespace {


class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ~ObjectWriter() { out_ += '}'; }
  void key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += k;
    out_ += "\":";
  }
  void u(std::string_view k, std::uint64_t v) { key(k); number(v); }
  void i(std::string_view k, std::int64_t v) { key(k); number(v); }
  template <class N>
  void number(N v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, res.ptr);
  }
  void s(std::string_view k, std::string_view v) { key(k); append_json_string(out_, v); }
  void b(std::string_view k, bool v) { key(k); out_ += v ? "true" : "false"; }
  template <std::size_t N>
  void e(std::string_view k, const std::array<std::string_view, N>& names, EnumIndex v) {
    key(k);
    append_json_string(out_, names[v < N ? v : N - 1]);
  }
  template <class T>
  void ou(std::string_view k, const std::optional<T>& v) { if (v) u(k, static_cast<std::uint64_t>(*v)); }
  template <class T>
  void oi(std::string_view k, const std::optional<T>& v) { if (v) i(k, static_cast<std::int64_t>(*v)); }
  void ob(std::string_view k, const std::optional<bool>& v) { if (v) b(k, *v); }
  template <std::size_t N>
  void oe(std::string_view k, const std::array<std::string_view, N>& names, const std::optional<EnumIndex>& v) {
    if (v) e(k, names, *v);
  }
  std::string& out() { return out_; }

 private:
  std::string& out_;
  bool first_ = true;
};

void serialize_scroll(const CaptureScrollMetadata& m, std::string& out) {
  ObjectWriter w(out);
  if (m.capture_id) w.s("captureId", *m.capture_id);
  w.e("mode", kScrollModeNames, m.mode);
  w.u("frameCount", m.frame_count);
  w.ou("imageWidth", m.image_width);
  w.ou("imageHeight", m.image_height);
  w.oe("partialReason", kPartialReasonNames, m.partial_reason);
  w.ob("errorRecoverable", m.error_recoverable);
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

void capture_log_record_serialize(const CaptureLogRecord& r, std::string& out) {
  ObjectWriter w(out);
  w.u("schemaVersion", r.schema_version);
  w.s("timestamp", r.timestamp);
  w.i("timestampMs", r.timestamp_ms);
  w.u("monotonicMs", r.monotonic_ms);
  w.u("eventSequence", r.event_sequence);
  w.s("runId", r.run_id);
  w.s("appVersion", r.app_version);
  w.u("processId", r.process_id);
  w.e("source", kSourceNames, r.source);
  w.s("captureId", r.capture_id);
  w.b("sessionKnown", r.session_known);
  if (r.dropped_events && *r.dropped_events != 0) w.u("droppedEvents", *r.dropped_events);
  if (r.retention_truncated) w.b("retentionTruncated", true);
  w.e("stage", kStageNames, r.stage);
  w.oe("outcome", kOutcomeNames, r.outcome);
  w.ou("elapsedMs", r.elapsed_ms);
  w.ou("shortcutToFrontendMs", r.shortcut_to_frontend_ms);
  w.ou("timeoutMs", r.timeout_ms);
  w.ou("byteLength", r.byte_length);
  if (r.asset_file_pk && *r.asset_file_pk > 0) w.i("assetFilePk", *r.asset_file_pk);
  w.ou("clipboardSequence", r.clipboard_sequence);
  if (!r.clipboard_formats.empty()) {
    w.key("clipboardFormats");
    out += '[';
    for (std::size_t i = 0; i < r.clipboard_formats.size(); ++i) {
      if (i) out += ',';
      EnumIndex f = r.clipboard_formats[i];
      append_json_string(out, kClipboardFormatNames[f < kClipboardFormatNames.size() ? f : kClipboardFormatNames.size() - 1]);
    }
    out += ']';
  }
  w.oe("errorKind", kErrorKindNames, r.error_kind);
  w.oi("osErrorCode", r.os_error_code);
  w.oi("nativeResult", r.native_result);
  w.ou("sessionGeneration", r.session_generation);
  w.oe("mainView", kMainViewNames, r.main_view);
  w.oe("leftPaneMode", kLeftPaneModeNames, r.left_pane_mode);
  w.ob("historySearchActive", r.history_search_active);
  w.ob("viewingHistoryActive", r.viewing_history_active);
  w.ob("windowVisible", r.window_visible);
  w.ob("windowMinimized", r.window_minimized);
  w.ob("windowFocused", r.window_focused);
  w.ob("screenshotShortcutEnabled", r.screenshot_shortcut_enabled);
  w.ou("queueDepth", r.queue_depth);
  if (r.record_id) w.s("recordId", *r.record_id);
  w.oe("ocrEngine", kOcrEngineNames, r.ocr_engine);
  w.oe("copyMode", kCopyModeNames, r.copy_mode);
  if (r.scroll_capture) {
    w.key("scrollCapture");
    serialize_scroll(*r.scroll_capture, out);
  }
}

std::string capture_log_timestamp_rfc3339(std::int64_t timestamp_ms) {
  std::int64_t ms = timestamp_ms;
  std::int64_t days = ms / 86'400'000;
  std::int64_t rem = ms % 86'400'000;
  if (rem < 0) {
    rem += 86'400'000;
    --days;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  std::int64_t z = days + 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ", static_cast<long long>(y),
                static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(rem / 3'600'000),
                static_cast<long long>(rem / 60'000 % 60), static_cast<long long>(rem / 1000 % 60),
                static_cast<long long>(rem % 1000));
  return buf;
}

std::optional<std::string> capture_record_id_sanitize(const std::optional<std::string>& record_id) {
  if (!record_id) return std::nullopt;
  const std::string& s = *record_id;
  if (s.size() < 15 || s.size() > 24 || s[13] != '-') return std::nullopt;
  if (!all_digits(std::string_view(s).substr(0, 13)) || !all_digits(std::string_view(s).substr(14))) return std::nullopt;
  return s;
}

std::optional<CaptureScrollMetadata> capture_scroll_metadata_sanitize(std::optional<CaptureScrollMetadata> scroll) {
  if (!scroll) return scroll;
  if (scroll->capture_id) {
    std::string_view id = *scroll->capture_id;
    bool ok = id.size() <= 96 && id.starts_with("scroll-");
    if (ok) {
      std::string_view rest = id.substr(7);
      auto dash = rest.find('-');
      ok = dash != std::string_view::npos && all_digits(rest.substr(0, dash)) && all_digits(rest.substr(dash + 1));
    }
    if (!ok) scroll->capture_id.reset();
  }
  constexpr std::uint32_t kCap = 1'000'000;
  scroll->frame_count = std::min(scroll->frame_count, kCap);
  if (scroll->image_width) scroll->image_width = std::min(*scroll->image_width, kCap);
  if (scroll->image_height) scroll->image_height = std::min(*scroll->image_height, kCap);
  return scroll;
}

void capture_log_record_normalize(CaptureLogRecord& r) {
  if (r.asset_file_pk && *r.asset_file_pk < 1) r.asset_file_pk.reset();
  if (r.clipboard_formats.size() > 8) r.clipboard_formats.resize(8);
  if (r.queue_depth) r.queue_depth = std::min<std::uint32_t>(*r.queue_depth, 100'000);
  r.record_id = capture_record_id_sanitize(r.record_id);
  r.scroll_capture = capture_scroll_metadata_sanitize(std::move(r.scroll_capture));
}

// ---- Reading ----

namespace {

using Err = std::unexpected<std::string>;

std::optional<EnumIndex> read_enum_value(const JValue& v, EnumIndex (*match)(std::string_view)) {
  if (v.kind == JValue::Kind::kString) return match(v.text);
  if (v.kind == JValue::Kind::kObject && v.members.size() == 1 && v.members[0].second.is_null())
    return match(v.members[0].first);
  return std::nullopt;
}

EnumIndex m_source(std::string_view t) { return enum_match(kSourceNames, t); }
EnumIndex m_format(std::string_view t) { return enum_match(kClipboardFormatNames, t); }
EnumIndex m_main_view(std::string_view t) { return enum_match(kMainViewNames, t); }
EnumIndex m_left_pane(std::string_view t) { return enum_match(kLeftPaneModeNames, t); }
EnumIndex m_ocr(std::string_view t) { return enum_match(kOcrEngineNames, t); }
EnumIndex m_scroll_mode(std::string_view t) { return enum_match(kScrollModeNames, t); }

constexpr std::array<std::string_view, 7> kScrollKeys = {"captureId", "mode", "frameCount", "imageWidth",
                                                         "imageHeight", "partialReason", "errorRecoverable"};

// Reads scroll member `idx` from a non-null value; false rejects.
bool read_scroll_member(std::size_t idx, const JValue& v, CaptureScrollMetadata& m) {
  constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
  switch (idx) {
    case 0:
      if (v.kind != JValue::Kind::kString) return false;
      m.capture_id = v.text;
      return true;
    case 1: {
      auto e = read_enum_value(v, m_scroll_mode);
      if (!e) return false;
      m.mode = *e;
      return true;
    }
    case 2: case 3: case 4: {
      auto n = v.as_unsigned(kU32);
      if (!n) return false;
      auto n32 = static_cast<std::uint32_t>(*n);
      if (idx == 2) m.frame_count = n32;
      else if (idx == 3) m.image_width = n32;
      else m.image_height = n32;
      return true;
    }
    case 5: {
      auto e = read_enum_value(v, partial_reason_parse);
      if (!e) return false;
      m.partial_reason = *e;
      return true;
    }
    case 6:
      if (v.kind != JValue::Kind::kBool) return false;
      m.error_recoverable = v.boolean;
      return true;
  }
  return false;
}

constexpr std::array<std::string_view, 39> kRecordKeys = {
    "schemaVersion", "timestamp", "timestampMs", "monotonicMs", "eventSequence", "runId", "appVersion",
    "processId", "source", "captureId", "sessionKnown", "droppedEvents", "retentionTruncated", "stage",
    "outcome", "elapsedMs", "shortcutToFrontendMs", "timeoutMs", "byteLength", "assetFilePk",
    "clipboardSequence", "clipboardFormats", "errorKind", "osErrorCode", "nativeResult", "sessionGeneration",
    "mainView", "leftPaneMode", "historySearchActive", "viewingHistoryActive", "windowVisible",
    "windowMinimized", "windowFocused", "screenshotShortcutEnabled", "queueDepth", "recordId", "ocrEngine",
    "copyMode", "scrollCapture"};

enum class Presence { kRequired, kDefaulted, kOptional };

Presence presence_of(std::size_t idx) {
  if (idx <= 10 || idx == 13) return Presence::kRequired;
  if (idx == 12 || idx == 21) return Presence::kDefaulted;
  return Presence::kOptional;
}

// Reads record member `idx` from a non-null value; false rejects.
bool read_record_member(std::size_t idx, const JValue& v, CaptureLogRecord& r) {
  constexpr std::uint64_t kU64 = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
  constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
  auto str = [&](std::string& out) {
    if (v.kind != JValue::Kind::kString) return false;
    out = v.text;
    return true;
  };
  auto u64 = [&](auto& out) {
    auto n = v.as_unsigned(kU64);
    if (!n) return false;
    out = *n;
    return true;
  };
  auto u32 = [&](auto& out) {
    auto n = v.as_unsigned(kU32);
    if (!n) return false;
    out = static_cast<std::uint32_t>(*n);
    return true;
  };
  auto i64 = [&](auto& out) {
    auto n = v.as_signed(kI64Min, kI64Max);
    if (!n) return false;
    out = *n;
    return true;
  };
  auto boolean = [&](auto& out) {
    if (v.kind != JValue::Kind::kBool) return false;
    out = v.boolean;
    return true;
  };
  auto enumeration = [&](auto& out, EnumIndex (*match)(std::string_view)) {
    auto e = read_enum_value(v, match);
    if (!e) return false;
    out = *e;
    return true;
  };
  switch (idx) {
    case 0: {
      auto n = v.as_unsigned(255);
      if (!n) return false;
      r.schema_version = static_cast<std::uint8_t>(*n);
      return true;
    }
    case 1: return str(r.timestamp);
    case 2: return i64(r.timestamp_ms);
    case 3: return u64(r.monotonic_ms);
    case 4: return u64(r.event_sequence);
    case 5: return str(r.run_id);
    case 6: return str(r.app_version);
    case 7: return u32(r.process_id);
    case 8: return enumeration(r.source, m_source);
    case 9: return str(r.capture_id);
    case 10: return boolean(r.session_known);
    case 11: return u64(r.dropped_events);
    case 12: return boolean(r.retention_truncated);
    case 13: return enumeration(r.stage, capture_stage_parse);
    case 14: return enumeration(r.outcome, capture_outcome_parse);
    case 15: return u64(r.elapsed_ms);
    case 16: return u64(r.shortcut_to_frontend_ms);
    case 17: return u64(r.timeout_ms);
    case 18: return u64(r.byte_length);
    case 19: return i64(r.asset_file_pk);
    case 20: return u32(r.clipboard_sequence);
    case 21: {
      if (v.kind != JValue::Kind::kArray) return false;
      r.clipboard_formats.clear();
      for (const auto& item : v.items) {
        auto e = read_enum_value(item, m_format);
        if (!e) return false;
        r.clipboard_formats.push_back(*e);
      }
      return true;
    }
    case 22: return enumeration(r.error_kind, capture_error_kind_parse);
    case 23: {
      auto n = v.as_signed(std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
      if (!n) return false;
      r.os_error_code = static_cast<std::int32_t>(*n);
      return true;
    }
    case 24: return i64(r.native_result);
    case 25: return u64(r.session_generation);
    case 26: return enumeration(r.main_view, m_main_view);
    case 27: return enumeration(r.left_pane_mode, m_left_pane);
    case 28: return boolean(r.history_search_active);
    case 29: return boolean(r.viewing_history_active);
    case 30: return boolean(r.window_visible);
    case 31: return boolean(r.window_minimized);
    case 32: return boolean(r.window_focused);
    case 33: return boolean(r.screenshot_shortcut_enabled);
    case 34: return u32(r.queue_depth);
    case 35: {
      std::string s;
      if (!str(s)) return false;
      r.record_id = std::move(s);
      return true;
    }
    case 36: return enumeration(r.ocr_engine, m_ocr);
    case 37: return enumeration(r.copy_mode, copy_mode_parse);
    case 38: {
      auto m = capture_scroll_metadata_deserialize(v);
      if (!m) return false;
      r.scroll_capture = std::move(*m);
      return true;
    }
  }
  return false;
}

std::size_t record_key_index(std::string_view key) {
  for (std::size_t i = 0; i < kRecordKeys.size(); ++i)
    if (kRecordKeys[i] == key) return i;
  return kRecordKeys.size();
}

}  // namespace

std::expected<std::optional<CaptureScrollMetadata>, std::string> capture_scroll_metadata_deserialize(
    const JValue& value) {
  if (value.is_null()) return std::optional<CaptureScrollMetadata>();
  CaptureScrollMetadata m;
  if (value.kind == JValue::Kind::kObject) {
    unsigned seen = 0;
    for (const auto& [key, v] : value.members) {
      std::size_t idx = 0;
      while (idx < kScrollKeys.size() && kScrollKeys[idx] != key) ++idx;
      if (idx == kScrollKeys.size()) continue;  // unrecognised member
      if (seen & (1u << idx)) return Err("duplicate field `" + key + "`");
      seen |= 1u << idx;
      if (v.is_null()) {
        if (idx == 1 || idx == 2) return Err("invalid type: null for `" + key + "`");
        continue;
      }
      if (!read_scroll_member(idx, v, m)) return Err("invalid value for `" + key + "`");
    }
    if (!(seen & 2u)) return Err("missing field `mode`");
    if (!(seen & 4u)) return Err("missing field `frameCount`");
    return std::optional<CaptureScrollMetadata>(std::move(m));
  }
  if (value.kind == JValue::Kind::kArray) {
    if (value.items.size() < 3 || value.items.size() > 7) return Err("invalid length for scrollCapture");
    for (std::size_t i = 0; i < value.items.size(); ++i) {
      const JValue& v = value.items[i];
      if (v.is_null()) {
        if (i == 1 || i == 2) return Err("invalid type: null in scrollCapture");
        continue;
      }
      if (!read_scroll_member(i, v, m)) return Err("invalid value in scrollCapture");
    }
    return std::optional<CaptureScrollMetadata>(std::move(m));
  }
  return Err("invalid type for scrollCapture");
}

std::expected<CaptureLogRecord, std::string> capture_log_record_deserialize(const JValue& value) {
  CaptureLogRecord r;
  std::uint64_t seen = 0;
  auto take = [&](std::size_t idx, const JValue& v) -> std::expected<void, std::string> {
    if (v.is_null()) {
      if (presence_of(idx) != Presence::kOptional)
        return Err("invalid type: null, for `" + std::string(kRecordKeys[idx]) + "`");
      return {};
    }
    if (!read_record_member(idx, v, r)) return Err("invalid value for `" + std::string(kRecordKeys[idx]) + "`");
    return {};
  };
  if (value.kind == JValue::Kind::kObject) {
    for (const auto& [key, v] : value.members) {
      std::size_t idx = record_key_index(key);
      if (idx == kRecordKeys.size()) continue;
      if (seen & (std::uint64_t{1} << idx)) return Err("duplicate field `" + key + "`");
      seen |= std::uint64_t{1} << idx;
      auto ok = take(idx, v);
      if (!ok) return Err(ok.error());
    }
    for (std::size_t idx = 0; idx < kRecordKeys.size(); ++idx)
      if (presence_of(idx) == Presence::kRequired && !(seen & (std::uint64_t{1} << idx)))
        return Err("missing field `" + std::string(kRecordKeys[idx]) + "`");
    return r;
  }
  if (value.kind == JValue::Kind::kArray) {
    if (value.items.size() < 38 || value.items.size() > 39) return Err("invalid length for a record");
    for (std::size_t idx = 0; idx < value.items.size(); ++idx) {
      auto ok = take(idx, value.items[idx]);
      if (!ok) return Err(ok.error());
    }
    return r;
  }
  return Err("invalid type: expected a record");
}

}  // namespace tessmark::capture_diagnostics
