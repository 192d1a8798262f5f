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

#include "capture_diagnostics/journal_json.h"

namespace tessmark::capture_diagnostics {

// Enumeration names as written in the journal; the last of each is the catch-all "unknown".
inline constexpr std::array<std::string_view, 107> kStageNames = {
    "shortcut_pressed",
    "shortcut_event_emitted",
    "print_screen_hook_pressed",
    "print_screen_hook_released",
    "print_screen_hook_bypassed",
    "print_screen_hotkey_received",
    "shortcut_registration_succeeded",
    "shortcut_registration_failed",
    "listener_setup_succeeded",
    "listener_setup_failed",
    "listener_received",
    "storage_gate",
    "cancel_previous_wait_requested",
    "cancel_previous_wait_completed",
    "cancel_previous_wait_failed",
    "capture_flow_started",
    "baseline_started",
    "baseline_captured",
    "baseline_failed",
    "window_hide_started",
    "window_hidden",
    "hide_skipped",
    "window_state_observed",
    "tool_invoke_started",
    "tool_invoked",
    "tool_invoke_failed",
    "screenclip_launch_requested",
    "screenclip_launched",
    "wait_requested",
    "wait_started",
    "clipboard_wait_started",
    "clipboard_wait_completed",
    "listener_thread_started",
    "listener_class_registered",
    "listener_window_created",
    "listener_registered",
    "listener_timeout_timer_created",
    "listener_foreground_timer_created",
    "listener_cancel_timer_created",
    "listener_message_loop_failed",
    "listener_ready",
    "clipboard_update",
    "clipboard_image_detected",
    "clipboard_debounce_started",
    "snipping_tool_seen",
    "snipping_tool_gone",
    "cancel_requested",
    "cancel_observed",
    "wait_changed",
    "wait_cancelled",
    "wait_timeout",
    "wait_finished",
    "clipboard_sequence_checked",
    "clipboard_read_started",
    "clipboard_read_finished",
    "clipboard_read_succeeded",
    "clipboard_read_failed",
    "window_show_started",
    "window_shown",
    "show_skipped",
    "preview_updated",
    "image_persist_started",
    "image_persist_finished",
    "asset_save_started",
    "asset_save_succeeded",
    "asset_save_failed",
    "superseded",
    "superseded_asset_cleanup",
    "copy_started",
    "copy_completed",
    "copy_failed",
    "copy_skipped",
    "ocr_queued",
    "ocr_started",
    "ocr_completed",
    "ocr_failed",
    "ocr_preserved",
    "history_persist_started",
    "history_persist_finished",
    "history_create_started",
    "history_create_completed",
    "history_create_failed",
    "capture_preserved",
    "preview_overwritten_by_history",
    "preview_overwritten_by_ocr_queue",
    "preview_overwritten_by_new_capture",
    "preview_overwritten_by_manual_image",
    "preview_cleared_by_user",
    "window_restore_started",
    "window_restored",
    "capture_completed",
    "capture_failed",
    "capture_superseded",
    "scroll_start_requested",
    "scroll_start_failed",
    "scroll_selecting",
    "scroll_ready",
    "scroll_capturing",
    "scroll_paused",
    "scroll_finalizing",
    "scroll_saving",
    "scroll_completed",
    "scroll_partial",
    "scroll_cancelled",
    "scroll_error",
    "final_outcome",
    "unknown"};
inline constexpr std::array<std::string_view, 59> kErrorKindNames = {
    "event_emit_failed",
    "shortcut_delivery_expired",
    "renderer_lease_expired",
    "shortcut_registration_failed",
    "listener_setup_failed",
    "storage_gate_active",
    "cancel_previous_wait_failed",
    "baseline_failed",
    "window_hide_failed",
    "tool_invoke_failed",
    "clipboard_wait_failed",
    "clipboard_sequence_failed",
    "clipboard_read_failed",
    "window_show_failed",
    "asset_save_failed",
    "superseded_asset_cleanup_failed",
    "copy_failed",
    "ocr_failed",
    "history_create_failed",
    "preview_overwritten_by_history",
    "preview_overwritten_by_ocr_queue",
    "preview_update_failed",
    "screenclip_launch_failed",
    "listener_class_registration_failed",
    "listener_window_creation_failed",
    "clipboard_listener_registration_failed",
    "timeout_timer_creation_failed",
    "foreground_timer_creation_failed",
    "cancel_timer_creation_failed",
    "debounce_timer_creation_failed",
    "listener_message_loop_failed",
    "monitor_channel_closed",
    "clipboard_open_failed",
    "clipboard_lock_failed",
    "clipboard_data_too_small",
    "clipboard_data_too_large",
    "clipboard_image_missing",
    "clipboard_image_unavailable",
    "clipboard_content_changed",
    "clipboard_decode_failed",
    "png_encode_failed",
    "task_join_failed",
    "image_input_empty",
    "image_input_too_large",
    "image_normalization_failed",
    "image_file_write_failed",
    "asset_registration_failed",
    "storage_unavailable",
    "scroll_capture_busy",
    "scroll_permission_required",
    "scroll_platform_unavailable",
    "scroll_invalid_region",
    "scroll_frame_capture_failed",
    "scroll_frame_source_lost",
    "scroll_stitch_failed",
    "scroll_window_failed",
    "scroll_session_interrupted",
    "unknown_session",
    "unknown"};
inline constexpr std::array<std::string_view, 3> kSourceNames = {
    "backend",
    "frontend",
    "unknown"};
inline constexpr std::array<std::string_view, 19> kOutcomeNames = {
    "requested",
    "received",
    "started",
    "ready",
    "success",
    "failed",
    "error",
    "ignored",
    "changed",
    "cancelled",
    "timeout",
    "no_image",
    "superseded",
    "dropped",
    "degraded",
    "skipped",
    "completed",
    "preserved",
    "unknown"};
inline constexpr std::array<std::string_view, 5> kClipboardFormatNames = {
    "cf_bitmap",
    "cf_dib",
    "cf_dib_v5",
    "png",
    "unknown"};
inline constexpr std::array<std::string_view, 3> kMainViewNames = {
    "instant",
    "pdf",
    "unknown"};
inline constexpr std::array<std::string_view, 5> kLeftPaneModeNames = {
    "image",
    "paste",
    "path",
    "transfer",
    "unknown"};
inline constexpr std::array<std::string_view, 4> kOcrEngineNames = {
    "local",
    "ollama",
    "llama_cpp",
    "unknown"};
inline constexpr std::array<std::string_view, 6> kCopyModeNames = {
    "none",
    "image",
    "image_path",
    "ocr_markdown",
    "ocr_plaintext",
    "unknown"};
inline constexpr std::array<std::string_view, 3> kScrollModeNames = {
    "manual",
    "automatic",
    "unknown"};
inline constexpr std::array<std::string_view, 8> kPartialReasonNames = {
    "capture_limit_reached",
    "content_changed",
    "frame_source_lost",
    "low_match_confidence",
    "no_overlap",
    "stitch_failed",
    "user_finished_early",
    "unknown"};

using EnumIndex = std::uint16_t;

// Exact, case-sensitive match; any other text gives the last ("unknown") index.
template <std::size_t N>
constexpr EnumIndex enum_match(const std::array<std::string_view, N>& names, std::string_view text) {
  for (std::size_t i = 0; i + 1 < N; ++i)
    if (names[i] == text) return static_cast<EnumIndex>(i);
  return static_cast<EnumIndex>(N - 1);
}

inline constexpr EnumIndex kSourceBackend = enum_match(kSourceNames, "backend");
inline constexpr EnumIndex kSourceFrontend = enum_match(kSourceNames, "frontend");
inline constexpr EnumIndex kStageFinalOutcome = enum_match(kStageNames, "final_outcome");
inline constexpr EnumIndex kErrorUnknownSession = enum_match(kErrorKindNames, "unknown_session");

EnumIndex capture_stage_parse(std::string_view text);
EnumIndex capture_outcome_parse(std::string_view text);
EnumIndex capture_error_kind_parse(std::string_view text);
EnumIndex copy_mode_parse(std::string_view text);
EnumIndex partial_reason_parse(std::string_view text);

struct CaptureScrollMetadata {
  std::optional<std::string> capture_id;
  EnumIndex mode = 0;
  std::uint32_t frame_count = 0;
  std::optional<std::uint32_t> image_width;
  std::optional<std::uint32_t> image_height;
  std::optional<EnumIndex> partial_reason;
  std::optional<bool> error_recoverable;
  bool operator==(const CaptureScrollMetadata&) const = default;
};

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
