// The records nested in the settings and the settings values with readers of
// their own: their fields, defaults, JSON forms and readers.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "settings/json_values.h"

namespace tessmark::settings {

struct RecordingSources {
  bool screenshot = true;
  bool paste = false;
  bool path_reference = false;
  bool clipboard = false;
  bool operator==(const RecordingSources&) const = default;
};

// Stored numbers are positions in the member lists below; append only.
enum class LocalOcrReadingOrder : std::uint8_t { kSingleColumn = 0, kMultiColumn = 1 };
enum class LocalOcrTextFormat : std::uint8_t { kLines = 0, kParagraphs = 1, kSingleLine = 2, kIndented = 3 };
inline constexpr std::string_view kReadingOrderNames[] = {"single_column", "multi_column"};
inline constexpr std::string_view kTextFormatNames[] = {"lines", "paragraphs", "single_line", "indented"};

struct ToolbarLayout {
  std::vector<std::string> order;
  std::vector<std::string> hidden;
  bool operator==(const ToolbarLayout&) const = default;
};

struct RecordToolbarPreferences {
  ToolbarLayout ocr, paste, path_ref, selection;
  bool operator==(const RecordToolbarPreferences&) const = default;
};

inline constexpr std::string_view kRecordActionIds[] = {"pin",          "tags",       "note-view",  "note-edit",
                                                        "favorite",     "copy-content", "copy-image", "copy-path",
                                                        "reveal-file",  "delete"};
inline constexpr std::string_view kSelectionActionIds[] = {
    "copy-content", "copy-text", "copy-path", "group",    "tags",               "recognize",   "delete",
    "favorite",     "pin",       "archive",   "transfer", "continue-selection", "choose-group"};

struct PromptTemplate {
  std::string id, name, prompt;
  bool operator==(const PromptTemplate&) const = default;
};

struct PdfExportPreset {
  std::string format = "pdf_text";
  std::string range = "all";
  std::string page_number = "visible";
  std::uint32_t page_start = 1;
  std::uint32_t roman_prefix = 0;
  bool bookmarks = true;
  std::uint32_t image_dpi = 200;
  bool operator==(const PdfExportPreset&) const = default;
};

struct PreprocessOptions {
  bool grayscale = false, binarize = false, adaptive_threshold = false, denoise = false, contrast = false;
  bool operator==(const PreprocessOptions&) const = default;
};

// One global shortcut per screenshot output mode; the empty text binds none.
struct ScreenshotOutputShortcutProfile {
  std::string none, image, image_path, ocr_markdown, ocr_plaintext;
  bool operator==(const ScreenshotOutputShortcutProfile&) const = default;
};
inline constexpr std::string_view kScreenshotOutputModes[] = {"none", "image", "image_path", "ocr_markdown",
                                                              "ocr_plaintext"};
inline constexpr std::string_view kOcrEngines[] = {"local", "ollama", "llama_cpp"};
inline constexpr std::string_view kScreenshotCaptureModes[] = {"region", "scroll_manual", "scroll_auto"};
inline constexpr std::string_view kSoundNames[] = {"tap", "tick", "soft", "pluck", "chime", "bright"};

// Defaults.
ScreenshotOutputShortcutProfile screenshot_output_shortcut_profile_default(bool five_mode);
ToolbarLayout toolbar_layout_default();
ToolbarLayout selection_toolbar_layout_default();
RecordToolbarPreferences record_toolbar_preferences_default();
PdfExportPreset pdf_export_preset_default();
std::vector<std::string> default_text_paste_detection_order();

bool is_known_sound_name(std::string_view name);
// True when every string is in `allowed` and none repeats.
bool all_allowed_and_distinct(std::span<const std::string_view> allowed, const std::vector<std::string>& list);
// Pointer to the field of `profile` named by an output mode, or null.
std::string* output_profile_field(ScreenshotOutputShortcutProfile& profile, std::string_view mode);

// Readers.
ReadResult<RecordingSources> recording_sources_from_value(const Json& value);
ReadResult<LocalOcrReadingOrder> local_ocr_reading_order_from_value(const Json& value);
ReadResult<LocalOcrTextFormat> local_ocr_text_format_from_value(const Json& value);
RecordToolbarPreferences record_toolbar_preferences_from_value(const Json& value);
ToolbarLayout toolbar_layout_normalize(const Json* value, const ToolbarLayout& fallback);
std::vector<std::string> toolbar_ids_filter(const Json* value, const std::vector<std::string>& allowed);
ReadResult<std::optional<std::vector<std::uint64_t>>> payment_support_history_from_value(const Json& value);
ReadResult<std::vector<PromptTemplate>> prompt_templates_from_value(const Json& value);
ReadResult<PdfExportPreset> pdf_export_preset_from_value(const Json& value);
ReadResult<PreprocessOptions> pdf_preprocess_from_value(const Json& value);
ReadResult<ScreenshotOutputShortcutProfile> output_shortcut_profile_from_value(const Json& value);
// Lenient names: a value outside the accepted strings gives the default.
std::string accent_color_from_value(const Json& value);
std::string surface_style_from_value(const Json& value);
std::string startup_page_from_value(const Json& value);
ReadResult<std::string> notification_sound_from_value(const Json& value);
ReadResult<std::string> lan_sync_receive_sound_from_value(const Json& value);

// Written forms.
Json recording_sources_to_json(const RecordingSources& v);
Json record_toolbar_preferences_to_json(const RecordToolbarPreferences& v);
Json prompt_templates_to_json(const std::vector<PromptTemplate>& v);
Json pdf_export_preset_to_json(const PdfExportPreset& v);
Json pdf_preprocess_to_json(const PreprocessOptions& v);
Json output_shortcut_profile_to_json(const ScreenshotOutputShortcutProfile& v);

}  // namespace tessmark::settings
