// Reading CaptureLogEventInput (see capture_event_input.h).
#include "capture_diagnostics/capture_event_input.h"

#include <limits>

#include "capture_diagnostics/request_decode.h"

namespace tessmark::capture_diagnostics {
namespace {

using Err = std::unexpected<std::string>;

template <std::size_t N>
std::expected<std::optional<EnumIndex>, std::string> enum_field(const Json& v, const std::array<std::string_view, N>& names,
                                                                 std::string_view key) {
  if (v.is_null()) return std::optional<EnumIndex>();
  if (!v.is_string()) return Err("invalid type: " + json_kind_text(v) + ", expected a string for `" + std::string(key) + "`");
  return std::optional<EnumIndex>(enum_match(names, v.get<std::string>()));
}

template <class T>
std::expected<std::optional<T>, std::string> uint_field(const Json& v, std::string_view key) {
  if (v.is_null()) return std::optional<T>();
  auto n = json_unsigned(v, std::numeric_limits<T>::max());
  if (!n) return Err("invalid value: " + json_kind_text(v) + " for `" + std::string(key) + "`");
  return std::optional<T>(static_cast<T>(*n));
}

template <class T>
std::expected<std::optional<T>, std::string> int_field(const Json& v, std::string_view key) {
  if (v.is_null()) return std::optional<T>();
  auto n = json_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
  if (!n) return Err("invalid value: " + json_kind_text(v) + " for `" + std::string(key) + "`");
  return std::optional<T>(static_cast<T>(*n));
}

std::expected<std::optional<bool>, std::string> bool_field(const Json& v, std::string_view key) {
  if (v.is_null()) return std::optional<bool>();
  if (!v.is_boolean()) return Err("invalid type: " + json_kind_text(v) + ", expected a boolean for `" + std::string(key) + "`");
  return std::optional<bool>(v.get<bool>());
}

#define TAKE(target, expr)            \
  do {                                \
    auto taken = (expr);              \
    if (!taken) return Err(taken.error()); \
    target = *taken;                  \
  } while (0)

std::expected<std::optional<CaptureScrollMetadata>, std::string> scroll_field(const Json& v) {
  if (v.is_null()) return std::optional<CaptureScrollMetadata>();
  if (!v.is_object()) return Err("invalid type: " + json_kind_text(v) + ", expected struct CaptureScrollMetadata");
  CaptureScrollMetadata m;
  bool has_mode = false, has_frames = false;
  for (const auto& [key, item] : v.items()) {
    if (key == "captureId") {
      if (item.is_null()) continue;
      if (!item.is_string()) return Err("invalid type for `captureId`");
      m.capture_id = item.get<std::string>();
    } else if (key == "mode") {
      if (!item.is_string()) return Err("invalid type for `mode`");
      m.mode = enum_match(kScrollModeNames, item.get<std::string>());
      has_mode = true;
    } else if (key == "frameCount") {
      auto n = json_unsigned(item, std::numeric_limits<std::uint32_t>::max());
      if (!n) return Err("invalid value for `frameCount`");
      m.frame_count = static_cast<std::uint32_t>(*n);
      has_frames = true;
    } else if (key == "imageWidth") {
      TAKE(m.image_width, uint_field<std::uint32_t>(item, key));
    } else if (key == "imageHeight") {
      TAKE(m.image_height, uint_field<std::uint32_t>(item, key));
    } else if (key == "partialReason") {
      TAKE(m.partial_reason, enum_field(item, kPartialReasonNames, key));
    } else if (key == "errorRecoverable") {
      TAKE(m.error_recoverable, bool_field(item, key));
    }
  }
  if (!has_mode) return Err("missing field `mode`");
  if (!has_frames) return Err("missing field `frameCount`");
  return std::optional<CaptureScrollMetadata>(std::move(m));
}

}  // namespace

std::expected<CaptureLogEvent, std::string> capture_log_event_input_decode(const Json& value) {
  if (!value.is_object()) return Err("invalid type: " + json_kind_text(value) + ", expected struct CaptureLogEventInput");
  CaptureLogEvent e;
  bool has_id = false, has_stage = false;
  for (const auto& [key, v] : value.items()) {
    if (key == "captureId") {
      if (!v.is_string()) return Err("invalid type: " + json_kind_text(v) + ", expected a string");
      e.capture_id = v.get<std::string>();
      has_id = true;
    } else if (key == "stage") {
      if (!v.is_string()) return Err("invalid type: " + json_kind_text(v) + ", expected a string");
      e.stage = capture_stage_parse(v.get<std::string>());
      has_stage = true;
    } else if (key == "outcome") TAKE(e.outcome, enum_field(v, kOutcomeNames, key));
    else if (key == "errorKind") TAKE(e.error_kind, enum_field(v, kErrorKindNames, key));
    else if (key == "elapsedMs") TAKE(e.elapsed_ms, uint_field<std::uint64_t>(v, key));
    else if (key == "timeoutMs") TAKE(e.timeout_ms, uint_field<std::uint64_t>(v, key));
    else if (key == "shortcutToFrontendMs") TAKE(e.shortcut_to_frontend_ms, uint_field<std::uint64_t>(v, key));
    else if (key == "byteLength") TAKE(e.byte_length, uint_field<std::uint64_t>(v, key));
    else if (key == "queueDepth") TAKE(e.queue_depth, uint_field<std::uint32_t>(v, key));
    else if (key == "clipboardSequence") TAKE(e.clipboard_sequence, uint_field<std::uint32_t>(v, key));
    else if (key == "sessionGeneration") TAKE(e.session_generation, uint_field<std::uint64_t>(v, key));
    else if (key == "osErrorCode") TAKE(e.os_error_code, int_field<std::int32_t>(v, key));
    else if (key == "nativeResult") TAKE(e.native_result, int_field<std::int64_t>(v, key));
    else if (key == "assetFilePk") TAKE(e.asset_file_pk, int_field<std::int64_t>(v, key));
    else if (key == "recordId") {
      if (v.is_null()) continue;
      if (!v.is_string()) return Err("invalid type: " + json_kind_text(v) + ", expected a string");
      e.record_id = v.get<std::string>();
    } else if (key == "copyMode") TAKE(e.copy_mode, enum_field(v, kCopyModeNames, key));
    else if (key == "ocrEngine") TAKE(e.ocr_engine, enum_field(v, kOcrEngineNames, key));
    else if (key == "mainView") TAKE(e.main_view, enum_field(v, kMainViewNames, key));
    else if (key == "leftPaneMode") TAKE(e.left_pane_mode, enum_field(v, kLeftPaneModeNames, key));
    else if (key == "historySearchActive") TAKE(e.history_search_active, bool_field(v, key));
    else if (key == "viewingHistoryActive") TAKE(e.viewing_history_active, bool_field(v, key));
    else if (key == "windowVisible") TAKE(e.window_visible, bool_field(v, key));
    else if (key == "windowMinimized") TAKE(e.window_minimized, bool_field(v, key));
    else if (key == "windowFocused") TAKE(e.window_focused, bool_field(v, key));
    else if (key == "screenshotShortcutEnabled") TAKE(e.screenshot_shortcut_enabled, bool_field(v, key));
    else if (key == "clipboardFormats") {
      if (v.is_null()) continue;
      if (!v.is_array()) return Err("invalid type: " + json_kind_text(v) + ", expected a sequence");
      for (const auto& item : v) {
        if (!item.is_string()) return Err("invalid type: " + json_kind_text(item) + ", expected a string");
        e.clipboard_formats.push_back(enum_match(kClipboardFormatNames, item.get<std::string>()));
      }
    } else if (key == "scrollCapture") TAKE(e.scroll_capture, scroll_field(v));
  }
  if (!has_id) return Err("missing field `captureId`");
  if (!has_stage) return Err("missing field `stage`");
  return e;
}

#undef TAKE

}  // namespace tessmark::capture_diagnostics
