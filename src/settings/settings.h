// Settings: `AppSettings` and its one table of keys (TESSMARK_SETTINGS_FIELDS), the records
// nested in it with their defaults, readers and written forms, save checks and load repairs.
// The store, the value readers, the privacy rules and the interface language have public
// headers of their own (see layout.txt).
#pragma once
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "settings/privacy_rules.h"
#include "settings/ui_language.h"
#include "settings/value_readers.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::settings {

// The records nested in the settings and the settings values with readers of
// their own: their fields, defaults, JSON forms and readers.
struct RecordingSources {
  // Both default columns of the recording_sources row use RecordingSources{}, so these
  // initialisers decide the value for a brand-new settings object and for an existing file that
  // lacks the key. Switching a source on here switches it on for those existing files too.
  bool screenshot = true;
  bool paste = false;
  bool path_reference = false;
  bool clipboard = false;
  // The defaulted comparison covers a newly added field without further work, and AppSettings
  // relies on it, because its own defaulted == compares this record as one member.
  bool operator==(const RecordingSources&) const = default;
};

// Stored numbers are positions in the member lists below; append only.
enum class LocalOcrReadingOrder : std::uint8_t { kSingleColumn = 0, kMultiColumn = 1 };
// The numbers must stay in step with kTextFormatNames: kSingleLine is 2 and entry 2 there is
// "single_line". Nothing in these declarations ties the two together, so a format added here needs
// its name added at the same position.
enum class LocalOcrTextFormat : std::uint8_t { kLines = 0, kParagraphs = 1, kSingleLine = 2, kIndented = 3 };
// Indexed by the number of a LocalOcrReadingOrder value: kMultiColumn is 1, which gives
// "multi_column". Swapping entries would compile and silently exchange the two meanings.
inline constexpr std::string_view kReadingOrderNames[] = {"single_column", "multi_column"};
// Four names for the four LocalOcrTextFormat values, 0 to 3. An enumerator without an entry here
// would index past the end of the array.
inline constexpr std::string_view kTextFormatNames[] = {"lines", "paragraphs", "single_line", "indented"};

// Both lists hold action ids as text, not positions, so the id lists further down can be
// rearranged without changing what a stored layout means. Renaming an id does change it, because
// stored layouts still carry the old spelling.
struct ToolbarLayout {
  std::vector<std::string> order;
  std::vector<std::string> hidden;
  // Vector comparison depends on sequence. Two layouts whose `hidden` lists hold the same ids in a
  // different order therefore compare unequal, and so do the AppSettings that contain them.
  bool operator==(const ToolbarLayout&) const = default;
};

// Four independent layouts. The selection toolbar has its own default function and its own id
// list, and the two id lists overlap only in part, so a layout cannot be moved freely between
// toolbars.
struct RecordToolbarPreferences {
  ToolbarLayout ocr, paste, path_ref, selection;
  bool operator==(const RecordToolbarPreferences&) const = default;
};

// Shares six ids with kSelectionActionIds: pin, tags, favorite, copy-content, copy-path and
// delete. The other four, note-view, note-edit, copy-image and reveal-file, occur only here, so a
// layout using them does not fit the selection list.
inline constexpr std::string_view kRecordActionIds[] = {"pin",          "tags",       "note-view",  "note-edit",
                                                        "favorite",     "copy-content", "copy-image", "copy-path",
                                                        "reveal-file",  "delete"};
// Seven of these thirteen ids are missing from kRecordActionIds, for example "archive" and
// "transfer". Ids are compared as text with stored layouts, so the hyphenated spelling is part of
// the file format.
inline constexpr std::string_view kSelectionActionIds[] = {
    "copy-content", "copy-text", "copy-path", "group",    "tags",               "recognize",   "delete",
    "favorite",     "pin",       "archive",   "transfer", "continue-selection", "choose-group"};

// The three texts start empty, and the custom_prompt_templates row starts with an empty list in
// both default columns, so these declarations supply no built-in template.
struct PromptTemplate {
  std::string id, name, prompt;
  bool operator==(const PromptTemplate&) const = default;
};

// The pdf_export_preset row takes its defaults from pdf_export_preset_default() rather than from
// PdfExportPreset{}. Change an initialiser here together with that function, or a preset built in
// code and one taken from the table can start out different.
struct PdfExportPreset {
  std::string format = "pdf_text";
  std::string range = "all";
  std::string page_number = "visible";
  // Unsigned, so a negative page cannot be represented. The row of this record uses no_rule(), so
  // the table itself sets no bounds on the numbers in it.
  std::uint32_t page_start = 1;
  std::uint32_t roman_prefix = 0;
  bool bookmarks = true;
  // Separate from the top-level pdf_default_dpi member, which starts at 300. Changing one leaves
  // the other as it is.
  std::uint32_t image_dpi = 200;
  bool operator==(const PdfExportPreset&) const = default;
};

// The pdf_preprocess row uses PreprocessOptions{} for both default columns, so these initialisers
// are the stored defaults: every step off, for new and existing settings alike.
struct PreprocessOptions {
  bool grayscale = false, binarize = false, adaptive_threshold = false, denoise = false, contrast = false;
  bool operator==(const PreprocessOptions&) const = default;
};

// One global shortcut per screenshot output mode; the empty text binds none.
struct ScreenshotOutputShortcutProfile {
  // `none` is an output mode with a shortcut of its own, not the state of having no shortcut; that
  // state is an empty string in the field concerned. Field names match the entries of
  // kScreenshotOutputModes, which is how output_profile_field finds a field from a mode's text.
  std::string none, image, image_path, ocr_markdown, ocr_plaintext;
  bool operator==(const ScreenshotOutputShortcutProfile&) const = default;
};
// Spelled exactly like the fields of ScreenshotOutputShortcutProfile. A new mode needs a field
// there, an entry here and a case in output_profile_field, which otherwise has no field to point
// to and gives null.
inline constexpr std::string_view kScreenshotOutputModes[] = {"none", "image", "image_path", "ocr_markdown",
                                                              "ocr_plaintext"};
// The default of the ocr_engine member, "local", is the first entry. That member's row uses
// no_rule(), so this list is not attached to it as a save check or load repair.
inline constexpr std::string_view kOcrEngines[] = {"local", "ollama", "llama_cpp"};
// Attached to the screenshot_shortcut_capture_mode row, whose rule sits third among the save
// checks. The row's default, "region", must stay in this list, or the load repair would put back a
// value that the next save refuses.
inline constexpr std::string_view kScreenshotCaptureModes[] = {"region", "scroll_manual", "scroll_auto"};
// Must keep "pluck" and "soft", the defaults of notification_sound and lan_sync_receive_sound.
// Removing either would leave a settings default that is no longer a known sound.
inline constexpr std::string_view kSoundNames[] = {"tap", "tick", "soft", "pluck", "chime", "bright"};

// Defaults.
// Ctrl+Alt+digit: what a file written before the Super defaults holds when it lacks the member.
ScreenshotOutputShortcutProfile screenshot_output_shortcut_profile_default(bool five_mode);
// Alt+Super with the mode's letter (None, Image, Path, Markdown, Text) for a brand-new settings
// object: Ctrl+digit and Ctrl+Alt+digit belong to the programs the user works in.
ScreenshotOutputShortcutProfile screenshot_output_shortcut_profile_fresh(bool five_mode);
// Returns a fresh object, as the other default functions here do, so a caller may change the
// result without affecting later defaults.
ToolbarLayout toolbar_layout_default();
// Kept apart from toolbar_layout_default() because the selection toolbar draws on a different id
// list; the general layout could contain ids that kSelectionActionIds lacks.
ToolbarLayout selection_toolbar_layout_default();
// Used for both the absent and the fresh column, and called again for each default-constructed
// AppSettings because it is part of a member initialiser.
RecordToolbarPreferences record_toolbar_preferences_default();
// Serves new settings and existing files without the key alike, so a changed result also reaches
// users whose file has no stored preset.
PdfExportPreset pdf_export_preset_default();
// The result must satisfy the detection order rule, exactly "image" and "text" in either order,
// because it is also what the load repair restores. A default outside that rule would be found
// faulty again at the next load.
std::vector<std::string> default_text_paste_detection_order();

// Takes a view and keeps nothing, so a name cut out of a larger text can be tested without copying
// it.
bool is_known_sound_name(std::string_view name);
// True when every string is in `allowed` and none repeats.
bool all_allowed_and_distinct(std::span<const std::string_view> allowed, const std::vector<std::string>& list);
// Pointer to the field of `profile` named by an output mode, or null.
std::string* output_profile_field(ScreenshotOutputShortcutProfile& profile, std::string_view mode);

// Readers.
ReadResult<RecordingSources> recording_sources_from_value(const Json& value);
// Returns a ReadResult, so unlike the lenient name readers below it can report a value it cannot
// use instead of quietly choosing the default, kSingleColumn.
ReadResult<LocalOcrReadingOrder> local_ocr_reading_order_from_value(const Json& value);
// Has an error path as well; the caller must check the result before using the format, since an
// error carries no LocalOcrTextFormat.
ReadResult<LocalOcrTextFormat> local_ocr_text_format_from_value(const Json& value);
// Returns the record itself, not a ReadResult, so damaged toolbar data cannot make the whole
// settings load fail. The cost is that a caller cannot tell a repaired layout from a stored one.
RecordToolbarPreferences record_toolbar_preferences_from_value(const Json& value);
// Takes a pointer where most readers take a reference, so a missing value can be passed as null.
// The caller supplies `fallback` because the toolbars do not share one default: the selection
// toolbar has its own.
ToolbarLayout toolbar_layout_normalize(const Json* value, const ToolbarLayout& fallback);
// `allowed` is a vector of owning strings, so kRecordActionIds and kSelectionActionIds, arrays of
// views, have to be copied into one before the call. all_allowed_and_distinct takes a span of
// views and accepts those arrays directly.
std::vector<std::string> toolbar_ids_filter(const Json* value, const std::vector<std::string>& allowed);
// Three outcomes must be kept apart: an error, a successful read that holds no history, and a
// successful read that holds a list, which may be empty. Testing the outer result alone does not
// show that there is a list; the inner optional needs its own test.
ReadResult<std::optional<std::vector<std::uint64_t>>> payment_support_history_from_value(const Json& value);
// Gives the whole list or an error. A caller that wants to keep the good entries of a damaged list
// cannot get them from this result.
ReadResult<std::vector<PromptTemplate>> prompt_templates_from_value(const Json& value);
// Can fail, and its failure reaches the load of the whole settings object, because a settings read
// returns nothing partial.
ReadResult<PdfExportPreset> pdf_export_preset_from_value(const Json& value);
// Reads the record type PreprocessOptions, although the name follows the pdf_preprocess member.
// The same pairing holds for pdf_preprocess_to_json, its written form.
ReadResult<PreprocessOptions> pdf_preprocess_from_value(const Json& value);
// Serves both the local and the ollama profile rows, so it cannot know which one it reads. The ban
// on ocr_markdown for the local profile is therefore a rule on that row, applied after reading.
ReadResult<ScreenshotOutputShortcutProfile> output_shortcut_profile_from_value(const Json& value);
// Lenient names: a value outside the accepted strings gives the default.
std::string accent_color_from_value(const Json& value);
// With no error path, an unknown style name reads as "glass" and the load goes on. The unknown
// text is gone from the result, so the next save writes the default in its place.
std::string surface_style_from_value(const Json& value);
// Same behaviour, with "image" as the default. This is why the row can use no_rule(): by the time
// a rule would run, the text is already an accepted one.
std::string startup_page_from_value(const Json& value);
// Unlike the three lenient readers above it can return an error, so the caller must test the
// result before taking the name.
ReadResult<std::string> notification_sound_from_value(const Json& value);
// Separate from the notification reader because the two members have different defaults: "soft"
// here and "pluck" there. Using one reader for both rows would blur that difference.
ReadResult<std::string> lan_sync_receive_sound_from_value(const Json& value);

// Written forms.
Json recording_sources_to_json(const RecordingSources& v);
// Must write the keys that record_toolbar_preferences_from_value looks for. That reader cannot
// report an error, so a key renamed on one side alone would lose users' layouts without a message.
Json record_toolbar_preferences_to_json(const RecordToolbarPreferences& v);
// Keeps the list as an ordered sequence, so that reading it back with prompt_templates_from_value
// can give a vector equal to the one written.
Json prompt_templates_to_json(const std::vector<PromptTemplate>& v);
// A field added to PdfExportPreset has to be added here and in pdf_export_preset_from_value. With
// only one of them changed, the value would not survive a save and a load.
Json pdf_export_preset_to_json(const PdfExportPreset& v);
// The counterpart of pdf_preprocess_from_value; the two must agree on the key of every switch.
Json pdf_preprocess_to_json(const PreprocessOptions& v);
// Used for both profile rows. An empty shortcut is a real value meaning that nothing is bound, so
// it must stay distinguishable from a profile that is missing from the file.
Json output_shortcut_profile_to_json(const ScreenshotOutputShortcutProfile& v);

// The settings members, one row each, in their fixed order (the order of the
// file and of the array form; append only). Columns:
//   name, C++ type, reading rule (codec), value when the key is absent from an
//   existing file or object, value of a brand-new settings object, and the
//   check/repair rule (save refusal and load repair).
// Everything that reads, writes, defaults, repairs or validates settings comes
// from this table; keep it the only list of members.
// clang-format off
#define TESSMARK_SETTINGS_FIELDS(F) \
F(onboarding_pending,                   bool,                      BoolCodec,          false,                     true,                      no_rule()) \
F(privacy_management,                   PrivacyManagementSettings, PrivacyCodec,       privacy_management_settings_default(), privacy_management_settings_default(), privacy_rule()) \
F(privacy_recent_cleared_at,            std::uint64_t,             U64Codec,           0,                         0,                         no_rule()) \
F(privacy_model_china_mirror,           bool,                      BoolCodec,          false,                     false,                     no_rule()) \
F(privacy_model_proxy_enabled,          bool,                      BoolCodec,          false,                     false,                     no_rule()) \
F(privacy_model_proxy_url,              std::string,               TextCodec,          "",                        "",                        no_rule()) \
F(screenshot_shortcut,                  std::string,               TextCodec,          "Alt+Super+C",             "Alt+Super+C",             no_rule()) \
F(screenshot_shortcut_capture_mode,     std::string,               TextCodec,          "region",                  "region",                  one_of(kScreenshotCaptureModes, 3, "未知的主截图快捷键捕获方式：")) \
F(screenshot_annotate_shortcut_enabled, bool,                      BoolCodec,          false,                     false,                     no_rule()) \
F(screenshot_annotate_shortcut,         std::string,               TextCodec,          "Alt+Super+A",             "Alt+Super+A",             no_rule()) \
F(screenshot_merge_shortcut_enabled,    bool,                      BoolCodec,          false,                     false,                     no_rule()) \
F(screenshot_merge_shortcut,            std::string,               TextCodec,          "Alt+Super+X",             "Alt+Super+X",             no_rule()) \
F(recording_sources,                    RecordingSources,          RecordingSourcesCodec, RecordingSources{},     RecordingSources{},        no_rule()) \
F(recording_hud_enabled,                bool,                      BoolCodec,          true,                      true,                      no_rule()) \
F(recording_hud_hide_on_capture,        bool,                      BoolCodec,          false,                     false,                     no_rule()) \
F(scroll_capture_shortcut_enabled,      bool,                      BoolCodec,          false,                     false,                     no_rule()) \
F(scroll_capture_shortcut,              std::string,               TextCodec,          "Alt+Super+S",             "Alt+Super+S",             no_rule()) \
F(scroll_capture_shortcut_mode,         std::string,               TextCodec,          "manual",                  "manual",                  one_of(kScrollShortcutModes, 4, "未知的滚动截图快捷键模式：")) \
F(scroll_capture_auto_scroll_speed,     std::string,               TextCodec,          "normal",                  "normal",                  one_of(kAutoScrollSpeeds, 5, "未知的自动滚动截图速度：")) \
F(clipboard_collection_shortcut_enabled, bool,                     BoolCodec,          false,                     false,                     no_rule()) \
F(clipboard_collection_shortcut,        std::string,               TextCodec,          "Ctrl+Alt+Shift+C",        "Ctrl+Alt+Shift+C",        no_rule()) \
F(notify_clipboard_collection_toggle,   bool,                      BoolCodec,          true,                      true,                      no_rule()) \
F(launch_at_startup,                    bool,                      BoolCodec,          false,                     false,                     no_rule()) \
F(launch_at_startup_as_administrator,   bool,                      BoolCodec,          false,                     false,                     no_rule()) \
F(check_updates_on_startup,             bool,                      BoolCodec,          true,                      true,                      no_rule()) \
F(hide_to_tray_on_startup,              bool,                      BoolCodec,          false,                     false,                     no_rule()) \
F(app_diagnostics_enabled,              bool,                      BoolCodec,          true,                      true,                      no_rule()) \
F(capture_diagnostics_enabled,          bool,                      BoolCodec,          false,                     false,                     no_rule()) \
F(capture_diagnostics_retention_days,   std::uint64_t,             U64Codec,           14,                        14,                        range(1, 365, 6, "诊断日志保留天数必须在 1 到 365 天之间")) \
F(auto_send_clipboard_image,            bool,                      BoolCodec,          true,                      true,                      no_rule()) \
F(auto_ocr_on_paste,                    bool,                      BoolCodec,          true,                      true,                      no_rule()) \
F(auto_ocr_on_receive,                  bool,                      BoolCodec,          true,                      true,                      no_rule()) \
F(clipboard_collection_enabled,         bool,                      BoolCodec,          false,                     true,                      no_rule()) \
F(clipboard_collection_text,            bool,                      BoolCodec,          true,                      true,                      no_rule()) \
F(clipboard_collection_images,          bool,                      BoolCodec,          true,                      true,                      no_rule()) \
F(clipboard_collection_files,           bool,                      BoolCodec,          true,                      true,                      no_rule()) \
F(notification_system_enabled,          bool,                      BoolCodec,          true,                      false,                     no_rule()) \
F(notification_sound_enabled,           bool,                      BoolCodec,          false,                     true,                      no_rule()) \
F(notification_sound,                   std::string,               NotificationSoundCodec, "pluck",               "pluck",                   no_rule()) \
F(notify_screenshot,                    bool,                      BoolCodec,          true,                      true,                      no_rule()) \
F(notify_ocr_done,                      bool,                      BoolCodec,          true,                      false,                     no_rule()) \
F(macos_hide_on_screenshot,             bool,                      BoolCodec,          false,                     false,                     no_rule()) \
F(freeze_on_screenshot,                 bool,                      BoolCodec,          false,                     false,                     no_rule()) \
F(hide_on_screenshot,                   bool,                      BoolCodec,          true,                      true,                      no_rule()) \
F(silent_screenshot,                    bool,                      BoolCodec,          true,                      true,                      no_rule()) \
F(ocr_engine,                           std::string,               TextCodec,          "local",                   "local",                   no_rule()) \
F(local_ocr_reading_order,              LocalOcrReadingOrder,      ReadingOrderCodec,  LocalOcrReadingOrder::kSingleColumn, LocalOcrReadingOrder::kSingleColumn, no_rule()) \
F(local_ocr_text_format,                LocalOcrTextFormat,        TextFormatCodec,    LocalOcrTextFormat::kLines, LocalOcrTextFormat::kLines, no_rule()) \
F(selected_model,                       std::string,               TextCodec,          "",                        "",                        no_rule()) \
F(custom_prompt,                        std::string,               TextCodec,          kDefaultCustomPrompt,      kDefaultCustomPrompt,      no_rule()) \
F(ocr_prompt_preset,                    std::string,               TextCodec,          "auto",                    "auto",                    no_rule()) \
F(ocr_prompt_profile,                   std::string,               TextCodec,          "auto",                    "auto",                    no_rule()) \
F(ollama_host,                          std::string,               TextCodec,          kDefaultOllamaHost,        kDefaultOllamaHost,        no_rule()) \
F(ollama_num_ctx,                       std::uint32_t,             U32Codec,           0,                         0,                         no_rule()) \
F(llama_cpp_host,                       std::string,               TextCodec,          kDefaultLlamaCppHost,      kDefaultLlamaCppHost,      no_rule()) \
F(llama_cpp_model,                      std::string,               TextCodec,          "",                        "",                        no_rule()) \
F(enable_max_history_count,             bool,                      BoolCodec,          true,                      true,                      no_rule()) \
F(max_history_count,                    std::uint32_t,             U32Codec,           50,                        50,                        range(1, 5000, 9, "图片处理历史条数必须在 1 到 5000 之间")) \
F(enable_max_history_days,              bool,                      BoolCodec,          false,                     false,                     no_rule()) \
F(theme,                                std::string,               TextCodec,          "system",                  "system",                  no_rule()) \
F(accent_color,                         std::string,               AccentColorCodec,   "emerald",                 "emerald",                 no_rule()) \
F(surface_style,                        std::string,               SurfaceStyleCodec,  "glass",                   "glass",                   no_rule()) \
F(mac_style,                            bool,                      BoolCodec,          false,                     false,                     no_rule()) \
F(ocr_toolbar_collapsed,                std::optional<bool>,       OptBoolCodec,       std::nullopt,              std::nullopt,              no_rule()) \
F(startup_page,                         std::string,               StartupPageCodec,   "image",                   "image",                   no_rule()) \
F(auto_switch_workspace,                bool,                      BoolCodec,          false,                     false,                     no_rule()) \
F(auto_switch_workspace_background,     bool,                      BoolCodec,          true,                      true,                      no_rule()) \
F(language,                             std::string,               TextCodec,          ui_catalogue_default_language(), ui_catalogue_default_language(), no_rule()) \
F(text_paste_shortcut,                  std::string,               TextCodec,          "Ctrl+Shift+V",            "Alt+Super+V",             no_rule()) \
F(notify_text_paste,                    bool,                      BoolCodec,          true,                      true,                      no_rule()) \
F(screenshot_shortcut_enabled,          bool,                      BoolCodec,          true,                      true,                      no_rule()) \
F(print_screen_auto_recovery_enabled,   bool,                      BoolCodec,          false,                     false,                     no_rule()) \
F(text_paste_shortcut_enabled,          bool,                      BoolCodec,          true,                      true,                      no_rule()) \
F(text_paste_copy_selection,            bool,                      BoolCodec,          true,                      true,                      no_rule()) \
F(screenshot_copy_mode,                 std::string,               TextCodec,          "image_path",              "image_path",              no_rule()) \
F(screenshot_dedup_enabled,             bool,                      BoolCodec,          true,                      true,                      no_rule()) \
F(image_dedup_mode,                     std::string,               TextCodec,          "sha256",                  "sha256",                  no_rule()) \
F(local_screenshot_output_shortcuts,    ScreenshotOutputShortcutProfile, OutputProfileCodec, screenshot_output_shortcut_profile_default(false), screenshot_output_shortcut_profile_fresh(false), local_profile_rule()) \
F(ollama_screenshot_output_shortcuts,   ScreenshotOutputShortcutProfile, OutputProfileCodec, screenshot_output_shortcut_profile_default(true), screenshot_output_shortcut_profile_fresh(true), no_rule()) \
F(text_paste_copy_mode,                 std::string,               TextCodec,          "path",                    "path",                    no_rule()) \
F(text_paste_save_versions,             bool,                      BoolCodec,          false,                     false,                     no_rule()) \
F(text_paste_enable_text,               bool,                      BoolCodec,          true,                      true,                      no_rule()) \
F(text_paste_enable_image,              bool,                      BoolCodec,          true,                      true,                      no_rule()) \
F(text_paste_images_to_ocr,             bool,                      BoolCodec,          false,                     false,                     no_rule()) \
F(text_paste_detection_order,           std::vector<std::string>,  TextListCodec,      default_text_paste_detection_order(), default_text_paste_detection_order(), detection_order_rule()) \
F(text_paste_image_size_limit_enabled,  bool,                      BoolCodec,          false,                     false,                     no_rule()) \
F(text_paste_max_image_mb,              std::uint32_t,             U32Codec,           10,                        10,                        checked_range(1, 512, 2, "图片大小限制必须在 1–512 MiB 之间")) \
F(path_ref_shortcut_enabled,            bool,                      BoolCodec,          true,                      true,                      no_rule()) \
F(path_ref_copy_selection,              bool,                      BoolCodec,          true,                      true,                      no_rule()) \
F(path_ref_shortcut,                    std::string,               TextCodec,          "Alt+Super+L",             "Alt+Super+L",             no_rule()) \
F(toggle_window_shortcut_enabled,       bool,                      BoolCodec,          true,                      true,                      no_rule()) \
F(toggle_window_shortcut,               std::string,               TextCodec,          "Ctrl+0",                  "Alt+Super+W",             no_rule()) \
F(path_ref_also_backup,                 bool,                      BoolCodec,          false,                     false,                     no_rule()) \
F(path_ref_max_backup_mb,               std::uint32_t,             U32Codec,           10,                        10,                        no_rule()) \
F(notify_path_ref,                      bool,                      BoolCodec,          true,                      true,                      no_rule()) \
F(path_ref_history_limit,               std::uint32_t,             U32Codec,           200,                       200,                       range(1, 10000, 11, "文件引用历史条数必须在 1 到 10000 之间")) \
F(enable_path_ref_history_limit,        bool,                      BoolCodec,          true,                      true,                      no_rule()) \
F(enable_text_paste_history_limit,      bool,                      BoolCodec,          false,                     false,                     no_rule()) \
F(text_paste_history_limit,             std::uint32_t,             U32Codec,           200,                       200,                       range(1, 5000, 10, "粘贴内容历史条数必须在 1 到 5000 之间")) \
F(segment_height,                       std::uint32_t,             U32Codec,           2000,                      2000,                      no_rule()) \
F(enable_segment,                       bool,                      BoolCodec,          true,                      true,                      no_rule()) \
F(history_retention_mode,               std::string,               TextCodec,          "archive",                 "archive",                 one_of_fixed(kRetentionModes, 7, "历史处置方式必须是 keep 或 archive")) \
F(delete_ocr_files_immediately,         bool,                      BoolCodec,          false,                     false,                     no_rule()) \
F(delete_paste_files_immediately,       bool,                      BoolCodec,          false,                     false,                     no_rule()) \
F(delete_path_files_immediately,        bool,                      BoolCodec,          false,                     false,                     no_rule()) \
F(history_archive_days,                 std::uint32_t,             U32Codec,           30,                        30,                        range(1, 365, 8, "历史归档天数必须在 1 到 365 之间")) \
F(lan_transfer_save_received_text,      bool,                      BoolCodec,          false,                     false,                     no_rule()) \
F(lan_transfer_sidebar_compact,         bool,                      BoolCodec,          false,                     false,                     no_rule()) \
F(lan_transfer_copy_received_text,      bool,                      BoolCodec,          false,                     false,                     no_rule()) \
F(lan_transfer_copy_received_files,     bool,                      BoolCodec,          false,                     false,                     no_rule()) \
F(lan_sync_copy_received_image_paths,   bool,                      BoolCodec,          false,                     false,                     no_rule()) \
F(lan_sync_copy_received_paste_paths,   bool,                      BoolCodec,          false,                     false,                     no_rule()) \
F(lan_sync_copy_received_file_paths,    bool,                      BoolCodec,          false,                     false,                     no_rule()) \
F(lan_sync_receive_sound_enabled,       bool,                      BoolCodec,          false,                     false,                     no_rule()) \
F(lan_sync_receive_sound,               std::string,               LanSoundCodec,      "soft",                    "soft",                    no_rule()) \
F(lan_sync_keep_received_badges,        bool,                      BoolCodec,          true,                      true,                      no_rule()) \
F(hidden_tag_ids,                       std::vector<std::string>,  TextListCodec,      std::vector<std::string>{}, std::vector<std::string>{}, no_rule()) \
F(hidden_source_app_ids,                std::vector<std::string>,  TextListCodec,      std::vector<std::string>{}, std::vector<std::string>{}, no_rule()) \
F(tag_display_order,                    std::vector<std::string>,  TextListCodec,      std::vector<std::string>{}, std::vector<std::string>{}, no_rule()) \
F(record_toolbar_preferences,           RecordToolbarPreferences,  ToolbarCodec,       record_toolbar_preferences_default(), record_toolbar_preferences_default(), toolbar_rule()) \
F(show_tooltips,                        bool,                      BoolCodec,          true,                      true,                      no_rule()) \
F(payment_confirmed_at,                 std::uint64_t,             U64Codec,           0,                         0,                         no_rule()) \
F(payment_support_history,              std::optional<std::vector<std::uint64_t>>, PaymentHistoryCodec, std::nullopt, std::nullopt,       no_rule()) \
F(payment_muted,                        bool,                      BoolCodec,          false,                     false,                     no_rule()) \
F(payment_dismiss_count,                std::uint32_t,             U32Codec,           0,                         0,                         no_rule()) \
F(payment_last_shown,                   std::uint64_t,             U64Codec,           0,                         0,                         no_rule()) \
F(payment_activation_time,              std::uint64_t,             U64Codec,           0,                         0,                         no_rule()) \
F(custom_prompt_templates,              std::vector<PromptTemplate>, PromptTemplatesCodec, std::vector<PromptTemplate>{}, std::vector<PromptTemplate>{}, no_rule()) \
F(ocr_enabled,                          bool,                      BoolCodec,          true,                      true,                      no_rule()) \
F(auto_switch_to_result,                bool,                      BoolCodec,          true,                      true,                      no_rule()) \
F(pdf_default_dpi,                      std::uint32_t,             U32Codec,           300,                       300,                       no_rule()) \
F(pdf_export_preset,                    PdfExportPreset,           PdfPresetCodec,     pdf_export_preset_default(), pdf_export_preset_default(), no_rule()) \
F(pdf_preprocess,                       PreprocessOptions,         PdfPreprocessCodec, PreprocessOptions{},       PreprocessOptions{},       no_rule())
// clang-format on

// AppSettings: the one flat settings record of the application, its 133
// members in a fixed order, and the table that drives reading, writing,
// defaults, repair and validation of every member (TESSMARK_SETTINGS_FIELDS above).
inline constexpr std::size_t kAppSettingsFieldCount = 133;
// TESSMARK_SETTINGS_FIELDS names this constant earlier in the header, which works because a macro
// body is looked up where it is expanded. The constants have to stand before AppSettings, the
// first expansion, not before the #define.
inline constexpr const char* kDefaultCustomPrompt = "请识别图片中的全部内容，并保持原有排版格式，使用 Markdown 输出。";
// A loopback address, so with untouched settings requests for this engine stay on the user's
// machine. The same constant fills both default columns, so a change also reaches existing files
// that lack the key.
inline constexpr const char* kDefaultOllamaHost = "http://127.0.0.1:11434";
// Also loopback, on port 8080 where the Ollama default uses 11434, so both servers can run on one
// machine with their defaults.
inline constexpr const char* kDefaultLlamaCppHost = "http://127.0.0.1:8080";

// A default-constructed AppSettings holds the values of a brand-new settings
// object (no stored settings); app_settings_default() returns the same.
struct AppSettings {
// Picks three of the six columns: type, name and fresh. Commas inside parentheses, as in range(1,
// 365, ...), do not split a macro argument, but those inside angle brackets do. A type such as a
// map with two parameters would need an alias before it could go into a row.
#define TESSMARK_SETTINGS_MEMBER(name, type, codec, absent, fresh, rule) type name = fresh;
  // Declares one member per row, so declaration order, file order and table position are the same
  // thing. The `absent` column plays no part here: a default-constructed object has
  // notification_system_enabled false, while an existing file without that key must get true.
  // Adding a row also means raising kAppSettingsFieldCount.
  TESSMARK_SETTINGS_FIELDS(TESSMARK_SETTINGS_MEMBER)
#undef TESSMARK_SETTINGS_MEMBER
  bool operator==(const AppSettings&) const = default;
};

// What a save refuses and what a load repairs, per member.
enum class RuleKind : std::uint8_t {
  // The kind of a default-made FieldRule. A member with it is neither refused on save nor changed
  // on load, whatever value its reader accepted.
  kNone = 0,
  // Used for the capture mode, scroll mode, scroll speed and history retention rows. In these rows
  // the absent and fresh values are equal, so a repair back to the default has one possible
  // result, for example "region" for an unknown capture mode.
  kOneOf = 1,             // a text from `names`
  // Both ends belong to the range. For capture_diagnostics_retention_days, 1 to 365, the values 1
  // and 365 pass, while 0 and 366 are refused on save.
  kRange = 2,             // an integer in [min, max]
  // Passes {"text", "image"} as well as {"image", "text"}. An empty list, {"image"} alone and
  // {"text", "text"} fail and are replaced by the default order. A save does not refuse them, so a
  // wrong list can be stored and is put right at the next load.
  kDetectionOrder = 3,    // exactly "image" and "text", either order (load repair only)
  // Delegates to privacy_settings.h: privacy_management_settings_validate for the save and
  // privacy_management_settings_normalize for the load. The generic fields of FieldRule cannot
  // express checks that look inside a nested record.
  kPrivacy = 4,           // the privacy sub-record's own checks and repairs
  // Needs no load repair because the toolbar reader returns a usable record in place of an error.
  // The save check covers layouts that were changed in memory after the load.
  kToolbar = 5,           // every toolbar an arrangement of its actions (save check only)
  // Applies to local_screenshot_output_shortcuts alone. The ollama profile has no_rule() and may
  // bind ocr_markdown. Repairing means leaving that one field empty, which binds nothing, so the
  // other shortcuts need not be reset.
  kLocalProfile = 6,      // the local output profile never binds ocr_markdown (load repair only)
};

// One flat record for every kind of rule, so `kind` decides which other fields mean something:
// `names` for kOneOf, `min` and `max` for kRange. Code that reads the range of another kind sees 0
// and 0, not a limit.
struct FieldRule {
  RuleKind kind = RuleKind::kNone;
  // Sets the order in which refusals are reported, independently of the table order.
  // text_paste_max_image_mb is row 87 but check 2, and screenshot_shortcut_capture_mode is row 8
  // but check 3, so with both wrong the user sees the image size message. Two rows must not share
  // a number.
  int save_check = 0;  // position among the save checks (1 first), 0 = not checked on save
  // Independent of save_check, since a rule may act on one side only: the detection order has no
  // save check but is repaired, and the toolbar rule is the reverse.
  bool repaired_on_load = false;
  // A span does not own its entries. The arrays used here are constants at namespace scope and
  // live as long as the program; a span over a local array would dangle once the table is built.
  std::span<const std::string_view> names;
  // Sixty-four bits wide so that one pair serves both u64 members, such as the diagnostics
  // retention days, and u32 members, such as max_history_count. Compare in this width; narrowing
  // first could bring a too large value back into range.
  std::uint64_t min = 0, max = 0;
  // Also a view, so it must refer to text that outlives the table, such as the string literals in
  // the rows.
  std::string_view message;          // the save's refusal text
  // True for messages that end in a colon: a capture mode of "window" gives 未知的主截图快捷键捕获方式：window.
  // The history_retention_mode message already lists its accepted values and stands alone, as the
  // range messages do.
  bool message_takes_value = false;  // the refused text follows the message
};

// One table row in a form that code can loop over. The function pointers hide the member's C++
// type, so reading, writing and repair need no branch per member. They are plain pointers, so a
// lambda stored in them cannot capture anything.
struct FieldSpec {
  // Doubles as the JSON key, so renaming a member in the table makes existing files look as if
  // they lacked it, and their stored value gives way to the absent default.
  std::string_view name;
  // Descriptive text, not to be confused with rule.kind, which is a RuleKind and selects the check
  // or repair.
  std::string_view kind;  // the reading rule's name, e.g. "bool", "u32", "record RecordingSources"
  FieldRule rule;
  // The empty optional means success, the opposite of a ReadResult, where having a value is the
  // good case. A test copied from one to the other would treat good reads as failures.
  std::optional<ReadError> (*read)(AppSettings&, const Json&);
  Json (*write)(const AppSettings&);
  // Needed for each key that an existing file lacks, since a default-constructed AppSettings holds
  // the fresh values. Without it, text_paste_shortcut would become "Alt+Super+V" for an old file,
  // where the absent column keeps "Ctrl+Shift+V".
  void (*set_absent)(AppSettings&);
  // Assigns this one member and leaves the other 132 alone, so a single value can be taken from
  // another settings object, for instance a default one.
  void (*copy)(AppSettings& to, const AppSettings& from);
  // Gives the absent value without needing an AppSettings. For toggle_window_shortcut it is
  // "Ctrl+0", while fresh_json gives "Alt+Super+W".
  Json (*absent_json)();
  // Corresponds to the member initialiser in AppSettings, because both come from the same column
  // of the table.
  Json (*fresh_json)();
};

// The view does not own the rows. Its order is the table's, so a position from
// app_settings_field_from_str is an index into it: 0 is onboarding_pending and 132 is
// pdf_preprocess.
std::span<const FieldSpec> app_settings_fields();

// Not suited to filling gaps in an existing file. clipboard_collection_enabled is true here but
// false in the absent column, so using this object for a missing key would switch clipboard
// collection on for a user who never chose it.
AppSettings app_settings_default();
// Member name (byte for byte) to position 0..132.
std::optional<std::size_t> app_settings_field_from_str(std::string_view name);

// Readers; the error is the JSON reader's text. Nothing partial is returned.
ReadResult<AppSettings> app_settings_deserialize(const Json& object);
// Values are matched by position alone: element 0 is onboarding_pending and element 6 is
// screenshot_shortcut. A row inserted in the middle of the table would shift all later elements
// onto the wrong members, and neighbouring switches of the same type would do so without an error.
ReadResult<AppSettings> app_settings_from_array(const Json& array);
// Object or array form; anything else is "invalid type: ..., expected struct AppSettings".
ReadResult<AppSettings> app_settings_read_value(const Json& value);

// The written form: all members in order.
Json app_settings_to_json(const AppSettings& settings);
// The exact text of settings.json (two-space indentation, no final line break).
std::string app_settings_file_text(const AppSettings& settings);
// Writes the whole file atomically through a temporary file beside it.
std::expected<void, std::string> app_settings_write_json(const std::string& path, const AppSettings& settings);

// Save checks in their fixed order; the first failure's message.
std::optional<std::string> settings_validate(const AppSettings& settings);
// An empty result means accepted, as with settings_validate. The numeric history limits hold save
// positions 8 to 11: archive days, image history, pasted content, file references. The order of
// the last two differs from the table, where path_ref_history_limit comes first.
std::optional<std::string> settings_validate_history_limits(const AppSettings& settings);
// Takes just the toolbar record, so a changed layout can be checked without a complete
// AppSettings. An empty result means every toolbar is acceptable; otherwise the text is the
// refusal message.
std::optional<std::string> record_toolbar_preferences_validate(const RecordToolbarPreferences& prefs);
// Load repairs: every out-of-set or out-of-range value back to its default;
// true when anything changed.
bool app_settings_repair(AppSettings& settings);

}  // namespace tessmark::settings
