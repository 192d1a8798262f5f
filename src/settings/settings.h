// Settings: `AppSettings` and its one table of keys, settings.json (its file
// names, reader and store, the store in the managed settings state), the data
// directory in force, the privacy sub-record and the settings commands.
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

#include "app/app_context.h"
#include "commands/commands.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::settings {

// Reading settings values out of parsed JSON: the readers of each value kind
// and the error texts they give (these reach the front end unchanged), plus the
// depth-limited parser used for the settings files.
// A reader's failure: one text in the JSON reader's forms.
using ReadError = std::string;
template <class T>
using ReadResult = std::expected<T, ReadError>;

// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string json_found_value_text(const Json& value);
std::string json_float_text(double value);
ReadError json_invalid_type_error(const Json& found, std::string_view expected);
ReadError json_invalid_value_error(const Json& found, std::string_view expected);
ReadError json_invalid_length_error(std::size_t count, std::string_view expected);
ReadError json_bad_variant_error(std::string_view name, std::span<const std::string_view> members);
ReadError json_missing_field_error(std::string_view key);

// An integer that is not negative (values built in code may hold it signed).
bool is_non_negative_integer(const Json& value);

ReadResult<bool> read_bool_value(const Json& value);
ReadResult<std::optional<bool>> read_optional_bool_value(const Json& value);
ReadResult<std::string> read_text_value(const Json& value);
ReadResult<std::uint32_t> read_u32_value(const Json& value);
ReadResult<std::uint64_t> read_u64_value(const Json& value);
ReadResult<std::vector<std::string>> read_text_list_value(const Json& value);
// A member name given as a string or as a one-entry object whose value is null.
// Gives the member's position in `members`.
ReadResult<std::size_t> read_enum_value(const Json& value, std::span<const std::string_view> members);

struct JsonSyntaxError {
  std::size_t line = 1;    // from 1
  std::size_t column = 1;  // from 1, in bytes
  std::string message;
};
// Parses a whole document (only white space may follow the value). Nesting
// deeper than kMaxJsonDepth (128) is refused before the parser sees the text.
std::expected<Json, JsonSyntaxError> parse_json_document(std::string_view text);
// As above, and also refuses a member name given twice in one object at
// nesting level one (files whose members must appear once).
std::expected<Json, JsonSyntaxError> parse_json_document_unique_top_keys(std::string_view text, bool* duplicate);

// Only Unicode White_Space (see support/text.h).
bool is_blank(std::string_view text);
std::size_t count_code_points(std::string_view text);

}  // namespace tessmark::settings

// Privacy regex rules: validation with stable error codes, compilation with
// the linear-time engine under size and nesting limits, and a two-entry cache
// of compiled sets shared by reference.
namespace re2 {
class RE2;
}

namespace tessmark::settings {

struct PrivacyRegexRule {
  std::string id;
  std::string name;
  std::string pattern;
  bool enabled = false;
  bool operator==(const PrivacyRegexRule&) const = default;
};

struct PrivacyRuleError {
  std::string id;  // the rule's id when 1 to 64 bytes long, else empty
  std::string code;
  bool operator==(const PrivacyRuleError&) const = default;
};

struct CompiledPrivacyRule {
  std::string id;
  std::string name;
  std::shared_ptr<const re2::RE2> regex;
  bool enabled = false;
};

// Immutable once built.
struct CompiledPrivacyRules {
  std::vector<CompiledPrivacyRule> custom;
  std::vector<CompiledPrivacyRule> overrides;
  std::vector<PrivacyRuleError> errors;  // custom rules' errors first
  std::vector<std::size_t> failed_custom_positions;
  std::vector<std::size_t> failed_override_positions;
  bool rejected_enabled = false;
};

inline constexpr std::size_t kMaxRuleIdBytes = 64;
inline constexpr std::size_t kMaxRuleNameChars = 80;
inline constexpr std::size_t kMaxPatternBytes = 4096;
inline constexpr std::size_t kMaxBuiltinOverrides = 5;
inline constexpr std::size_t kMaxCompiledPatternBytes = 1u << 20;
inline constexpr int kMaxPatternNesting = 128;

inline constexpr std::string_view kBuiltinRuleIds[] = {
    "builtin:private_email", "builtin:private_phone", "builtin:identity_number", "builtin:account_number",
    "builtin:secret"};

bool privacy_builtin_rule_id_known(std::string_view id);

// Validates and compiles one list (the override list when `is_override_list`).
CompiledPrivacyRules privacy_regex_rule_list_compile(const std::vector<PrivacyRegexRule>& rules, bool is_override_list);
// Both lists, without the cache.
std::shared_ptr<const CompiledPrivacyRules> privacy_regex_rules_build(const std::vector<PrivacyRegexRule>& custom,
                                                                      const std::vector<PrivacyRegexRule>& overrides);
// Both lists through the process-wide two-entry cache; never fails. All
// compilations, cached or not, are serialised by one mutex.
std::shared_ptr<const CompiledPrivacyRules> privacy_regex_rules_compile(const std::vector<PrivacyRegexRule>& custom,
                                                                        const std::vector<PrivacyRegexRule>& overrides);

}  // namespace tessmark::settings

namespace tessmark::settings {

// The privacy sub-record of the settings: its fields and JSON form, the lenient
// reader, the checks a save runs first and the repairs a load applies.
inline constexpr std::string_view kPrivacyModelProvider = "morvanta_guard";
inline constexpr std::string_view kPrivacyCategories[] = {
    "private_person", "private_phone", "private_email", "private_address", "private_date",
    "account",        "payment_card",  "ip_address",    "url",             "secret"};

struct PrivacyModelCategories {
  std::vector<std::string> morvanta_guard;
  bool operator==(const PrivacyModelCategories&) const = default;
};

struct PrivacyManagementSettings {
  std::string display_mode = "full";
  std::string screenshot_mode = "off";
  std::string clipboard_mode = "off";
  bool model_enabled = false;
  bool combine_rules = false;
  std::string model_provider = std::string(kPrivacyModelProvider);
  PrivacyModelCategories model_categories;
  std::vector<PrivacyRegexRule> custom_regex_rules;
  std::vector<PrivacyRegexRule> builtin_regex_overrides;
  bool operator==(const PrivacyManagementSettings&) const = default;
};

PrivacyModelCategories privacy_model_categories_default();
PrivacyManagementSettings privacy_management_settings_default();

ReadResult<PrivacyManagementSettings> privacy_management_settings_from_value(const Json& value);
ReadResult<PrivacyModelCategories> privacy_model_categories_from_value(const Json& value);
ReadResult<PrivacyRegexRule> privacy_regex_rule_from_value(const Json& value);
// Never fails: a value that is not an array gives an empty list, an element
// that cannot be read becomes a switched-off rule.
std::vector<PrivacyRegexRule> privacy_regex_rules_from_value_lenient(const Json& value);

Json privacy_management_settings_to_json(const PrivacyManagementSettings& settings);
Json privacy_regex_rules_to_json(const std::vector<PrivacyRegexRule>& rules);

// Empty on success, else the error code.
std::optional<std::string> privacy_model_categories_validate(const std::vector<std::string>& categories);
std::optional<std::string> privacy_management_settings_validate(const PrivacyManagementSettings& settings);
void privacy_management_settings_normalize(PrivacyManagementSettings& settings);

// On the parsed settings object, before decoding: derives a missing
// `privacy_model_proxy_enabled` from `privacy_model_proxy_url`.
void privacy_model_proxy_flag_migrate(Json& settings_object);

// The records nested in the settings and the settings values with readers of
// their own: their fields, defaults, JSON forms and readers.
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

// The interface message catalogue of the back end's own texts (tray, quit dialog, start-up
// dialogs, settings-load errors, export and mirror headings): the language a string selects,
// the start-up language choice, and message lookup. Callers name their language on every call.
// The catalogue's default language, "zh_CN".
const std::string& ui_catalogue_default_language();
// The catalogue code a language string selects (code, locale or alias, ignoring case and "_"/"-"), else the default.
std::string normalize_locale_tag(std::string_view code);
// settings.json's own `language` member, else LC_ALL, LC_MESSAGES, LANG (the first one set, cut
// before "-", ".", "@" or "_"), else the default.
std::string detect_ui_language(const std::string& settings_path);
// The message of `key` in the language `language_setting` selects (else the default language's,
// else the key), each well-formed {N} replaced by args[N].
std::string resolve_ui_language(std::string_view language_setting, std::string_view key,
                                const std::vector<std::string>& args);

}  // namespace tessmark::settings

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
F(text_paste_shortcut,                  std::string,               TextCodec,          "Ctrl+Shift+V",            "Ctrl+Shift+V",            no_rule()) \
F(notify_text_paste,                    bool,                      BoolCodec,          true,                      true,                      no_rule()) \
F(screenshot_shortcut_enabled,          bool,                      BoolCodec,          true,                      true,                      no_rule()) \
F(print_screen_auto_recovery_enabled,   bool,                      BoolCodec,          false,                     false,                     no_rule()) \
F(text_paste_shortcut_enabled,          bool,                      BoolCodec,          true,                      true,                      no_rule()) \
F(text_paste_copy_selection,            bool,                      BoolCodec,          true,                      true,                      no_rule()) \
F(screenshot_copy_mode,                 std::string,               TextCodec,          "image_path",              "image_path",              no_rule()) \
F(screenshot_dedup_enabled,             bool,                      BoolCodec,          true,                      true,                      no_rule()) \
F(image_dedup_mode,                     std::string,               TextCodec,          "sha256",                  "sha256",                  no_rule()) \
F(local_screenshot_output_shortcuts,    ScreenshotOutputShortcutProfile, OutputProfileCodec, screenshot_output_shortcut_profile_default(false), screenshot_output_shortcut_profile_default(false), local_profile_rule()) \
F(ollama_screenshot_output_shortcuts,   ScreenshotOutputShortcutProfile, OutputProfileCodec, screenshot_output_shortcut_profile_default(true), screenshot_output_shortcut_profile_default(true), no_rule()) \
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
F(toggle_window_shortcut,               std::string,               TextCodec,          "Ctrl+0",                  "Ctrl+0",                  no_rule()) \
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

namespace tessmark::settings {

// AppSettings: the one flat settings record of the application, its 133
// members in a fixed order, and the table that drives reading, writing,
// defaults, repair and validation of every member (TESSMARK_SETTINGS_FIELDS above).
inline constexpr std::size_t kAppSettingsFieldCount = 133;
inline constexpr const char* kDefaultCustomPrompt = "请识别图片中的全部内容，并保持原有排版格式，使用 Markdown 输出。";
inline constexpr const char* kDefaultOllamaHost = "http://127.0.0.1:11434";
inline constexpr const char* kDefaultLlamaCppHost = "http://127.0.0.1:8080";

// A default-constructed AppSettings holds the values of a brand-new settings
// object (no stored settings); app_settings_default() returns the same.
struct AppSettings {
#define TESSMARK_SETTINGS_MEMBER(name, type, codec, absent, fresh, rule) type name = fresh;
  TESSMARK_SETTINGS_FIELDS(TESSMARK_SETTINGS_MEMBER)
#undef TESSMARK_SETTINGS_MEMBER
  bool operator==(const AppSettings&) const = default;
};

// What a save refuses and what a load repairs, per member.
enum class RuleKind : std::uint8_t {
  kNone = 0,
  kOneOf = 1,             // a text from `names`
  kRange = 2,             // an integer in [min, max]
  kDetectionOrder = 3,    // exactly "image" and "text", either order (load repair only)
  kPrivacy = 4,           // the privacy sub-record's own checks and repairs
  kToolbar = 5,           // every toolbar an arrangement of its actions (save check only)
  kLocalProfile = 6,      // the local output profile never binds ocr_markdown (load repair only)
};

struct FieldRule {
  RuleKind kind = RuleKind::kNone;
  int save_check = 0;  // position among the save checks (1 first), 0 = not checked on save
  bool repaired_on_load = false;
  std::span<const std::string_view> names;
  std::uint64_t min = 0, max = 0;
  std::string_view message;          // the save's refusal text
  bool message_takes_value = false;  // the refused text follows the message
};

struct FieldSpec {
  std::string_view name;
  std::string_view kind;  // the reading rule's name, e.g. "bool", "u32", "record RecordingSources"
  FieldRule rule;
  std::optional<ReadError> (*read)(AppSettings&, const Json&);
  Json (*write)(const AppSettings&);
  void (*set_absent)(AppSettings&);
  void (*copy)(AppSettings& to, const AppSettings& from);
  Json (*absent_json)();
  Json (*fresh_json)();
};

std::span<const FieldSpec> app_settings_fields();

AppSettings app_settings_default();
// Member name (byte for byte) to position 0..132.
std::optional<std::size_t> app_settings_field_from_str(std::string_view name);

// Readers; the error is the JSON reader's text. Nothing partial is returned.
ReadResult<AppSettings> app_settings_deserialize(const Json& object);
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
std::optional<std::string> settings_validate_history_limits(const AppSettings& settings);
std::optional<std::string> record_toolbar_preferences_validate(const RecordToolbarPreferences& prefs);
// Load repairs: every out-of-set or out-of-range value back to its default;
// true when anything changed.
bool app_settings_repair(AppSettings& settings);

// The published privacy configuration that privacy management reads instead
// of the settings file: the settings in force, their compiled rules and a
// revision that grows with every change. Also the privacy model worker stop,
// whose work the privacy model registers. Part of the settings state.
struct PrivacyConfigSnapshot {
  PrivacyManagementSettings settings;
  std::shared_ptr<const CompiledPrivacyRules> rules;
};

struct PublishedPrivacyRevision {
  PrivacyManagementSettings settings;
  std::uint64_t revision = 0;
};

class PrivacyConfig {
 public:
  // Takes the settings over when they differ from those in force; stops the
  // worker when the provider changed or the model was switched off. Never fails.
  void publish(const PrivacyManagementSettings& settings);
  PrivacyConfigSnapshot snapshot() const;
  PublishedPrivacyRevision published_revision() const;
  std::uint64_t revision() const { return revision_.load(); }

  // Stops the privacy model worker: advances the stop generation, then runs the
  // stopper the privacy model registered (nothing while none is registered).
  void stop_worker();
  std::uint64_t worker_stop_generation() const { return stop_generation_.load(); }
  // The privacy model registers what a stop does (kill and wait for its worker
  // process, shut its worker state down); an empty function removes it.
  void set_worker_stopper(std::function<void()> stopper);

 private:
  mutable std::shared_mutex lock_;
  PrivacyManagementSettings settings_ = privacy_management_settings_default();
  std::shared_ptr<const CompiledPrivacyRules> rules_ = std::make_shared<const CompiledPrivacyRules>();
  std::atomic<std::uint64_t> revision_{1};
  std::atomic<std::uint64_t> stop_generation_{1};
  std::mutex stopper_mutex_;
  std::function<void()> stopper_;
};

// The single road for reading and writing the settings: every load hands out
// its own deep copy (from the pinned value, or from a cache keyed by the two
// settings files' identities), every save validates the whole value and
// replaces settings.json. Both publish the privacy sub-record. One store lives
// in the managed settings state.
struct SettingsFileStamp {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;  // inode change time: also moves when a file is replaced
  std::uint64_t inode = 0;
  bool operator==(const SettingsFileStamp&) const = default;
};

struct SettingsFileStamps {
  std::string path;
  std::optional<SettingsFileStamp> settings;
  std::optional<SettingsFileStamp> image_dedup;
  bool operator==(const SettingsFileStamps&) const = default;
};

std::expected<std::optional<SettingsFileStamp>, std::string> file_stamp_read(const std::string& path);
std::expected<SettingsFileStamps, std::string> settings_file_stamps(const std::string& settings_path);

// The path of settings.json in the data directory in force.
std::string settings_file_path();

// A reader-writer lock that lets a waiting writer in before new readers, so a
// save is never starved by a stream of loads (glibc's own prefers readers).
class WriterFirstSharedMutex {
 public:
  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int readers_ = 0;
  int waiting_writers_ = 0;
  bool writing_ = false;
};

// Exclusive access to the pinned value (the history-retention enforcement's).
class SettingsPinGuard {
 public:
  SettingsPinGuard(WriterFirstSharedMutex& lock, std::optional<AppSettings>& value) : lock_(lock), value_(&value) {}
  std::optional<AppSettings>& value() { return *value_; }

 private:
  std::unique_lock<WriterFirstSharedMutex> lock_;
  std::optional<AppSettings>* value_;
};

// Lock order: the pin before the cache mutex. The cache mutex is never held
// while a file is read or written.
class SettingsStore {
 public:
  std::expected<AppSettings, std::string> load();
  std::expected<void, std::string> save(const AppSettings& settings);
  // The file-level load with its cache, without the pin.
  std::expected<AppSettings, std::string> load_cached();
  // Writes settings.json and empties the cache, without validation or the pin.
  std::expected<void, std::string> save_file(const AppSettings& settings);

  SettingsPinGuard pin_write_lock() { return SettingsPinGuard(pin_lock_, pinned_); }
  // Held across each load-change-save of the settings with its side effects.
  std::mutex& update_lock() { return update_lock_; }
  // How many loads were served from the cache (for tests and diagnostics).
  std::uint64_t cache_hits() const { return cache_hits_.load(); }
  PrivacyConfig& privacy() { return privacy_; }

 private:
  struct CacheEntry {
    SettingsFileStamps stamps;
    AppSettings settings;
  };
  WriterFirstSharedMutex pin_lock_;
  std::optional<AppSettings> pinned_;
  std::mutex cache_lock_;
  std::optional<CacheEntry> cache_;
  std::atomic<std::uint64_t> cache_hits_{0};
  std::mutex update_lock_;
  PrivacyConfig privacy_;
};

// Reading settings.json of any age: legacy members rewritten, the object or
// array form decoded, image-dedup.json overlaid, out-of-range values repaired
// and the repaired file written back at once.
inline constexpr std::string_view kSettingsFileName = "settings.json";
inline constexpr std::string_view kImageDedupFileName = "image-dedup.json";

// The legacy rewrites on a parsed settings object, before decoding.
void settings_legacy_rewrite(Json& object);
// Reads the file at `path` (settings.json); a missing file gives the fresh
// defaults. May rewrite the file after repairing it.
std::expected<AppSettings, std::string> settings_read_file(const std::string& path);
// Overlays image-dedup.json (at `path`) onto `settings`; a missing file changes nothing.
std::expected<void, std::string> image_dedup_file_apply(const std::string& path, AppSettings& settings);

// The clipboard-collection status record as the back end reports it to the
// front end (command answer and event payload). Produced by the clipboard
// collection; only its JSON form lives here.
struct ClipboardCollectionStatus {
  bool enabled = false;
  std::string state = "off";  // "off", "watching" or "blocked"
  std::optional<std::string> error_code;  // why collection is blocked, e.g. "no_types"
  std::uint64_t saved_count = 0;          // the day's collected items
  bool count_available = false;
  std::optional<std::int64_t> last_saved_at;  // ms since the Unix epoch
};

// Compact JSON, members in a fixed order; absent values are written as null.
std::string clipboard_collection_status_to_json(const ClipboardCollectionStatus& status);

// Where the data directory is: the profile folder plus ".pix_hub", unless the
// pointer file "config_dir.txt" in that default folder names another place.
// Paths are POSIX absolute paths, normalised lexically (the file system is
// never consulted). Also the one primitive that replaces settings-like files.
inline constexpr std::string_view kDataDirName = ".pix_hub";
inline constexpr std::string_view kConfigDirPointerName = "config_dir.txt";

// The user's profile folder: $HOME, else the password database's entry, else
// the current directory, else "".
std::string profile_dir();
// profile folder + ".pix_hub", normalised; never fails.
std::string default_data_dir();
// Lexical normalisation of an absolute path; the error is one of the three
// fixed texts that the data-directory commands show.
std::expected<std::string, std::string> config_dir_normalize(std::string_view path);
// The directory named by the pointer text (trimmed), or the default one when blank.
std::expected<std::string, std::string> config_dir_override_read(std::string_view pointer_text,
                                                                  const std::string& default_dir);
// The data directory in force, recomputed on every call (never cached), never fails.
std::string config_dir_resolve();
// Kept for start-up: the same as config_dir_resolve().
std::string resolve_data_dir();

// The front end's settings commands `load_settings` and `save_settings`, and
// the managed settings state: the settings store, and the services that subscribe
// to what a save changes.
// When a subscriber of the settings state is called.
enum class SettingsEvent : std::uint8_t {
  kSaved = 0,             // after every successful save_settings
  kOcrEngineChanged = 1,  // after a save that changed `ocr_engine`, before kSaved
  kReloaded = 2,          // the settings read again after the data directory moved
};

// A service that keeps itself in line with the settings. Called under the settings
// update lock, so a subscriber takes its own locks only after that one.
struct SettingsSubscriber {
  std::vector<SettingsEvent> events;
  // An error text is written to stderr as "<failure_label>: <text>"; the save stands.
  std::string failure_label;
  std::function<std::optional<std::string>(const AppSettings&)> apply;
};

// A failing command's report (the application error journal): operation, error
// text, duration in whole milliseconds.
using SettingsFailureReport = std::function<void(std::string_view, std::string_view, std::uint64_t)>;

class SettingsState {
 public:
  SettingsStore store;

  // Subscribers are called in the order they subscribed.
  void subscribe(SettingsSubscriber subscriber);
  void subscribe_failures(SettingsFailureReport report);

  // Calls the subscribers of `event` with `settings`.
  void publish(SettingsEvent event, const AppSettings& settings) const;
  void report_failure(std::string_view operation, std::string_view text, std::uint64_t elapsed_ms) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<const SettingsSubscriber>> subscribers_;
  std::vector<SettingsFailureReport> failure_reports_;
};

// The 26 members that `save_settings` keeps from the stored settings.
std::span<const std::string_view> save_settings_kept_keys();

// Registers a new settings state unless one is managed already.
void manage_settings(app::AppContext& context);
// Registers `state` (a new one when null) at start-up; a second settings state is a programming error.
void manage_settings(app::AppContext& context, std::shared_ptr<SettingsState> state);
Result<void> register_settings_commands(commands::Dispatcher& dispatcher, app::AppContext& context);

}  // namespace tessmark::settings
