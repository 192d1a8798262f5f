// AppSettings: the one flat settings record of the application, its 133
// members in a fixed order, and the table that drives reading, writing,
// defaults, repair and validation of every member (settings_fields.inc).
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "settings/json_values.h"
#include "settings/privacy_settings.h"
#include "settings/settings_fields.inc"
#include "settings/sub_records.h"
#include "settings/ui_language.h"

namespace tessmark::settings {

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

}  // namespace tessmark::settings
