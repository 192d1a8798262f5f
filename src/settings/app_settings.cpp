// The members table turned into readers, writers, defaults, checks and repairs.
#include "settings/privacy_rules.h"
#include "settings/settings.h"
#include "settings/value_readers.h"
#include "support/json.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <unordered_map>

#include "support/atomic_file.h"
#include "support/text.h"

namespace tessmark::settings {
namespace {

// ---- Reading rules, one per kind of member -------------------------------

template <class T, ReadResult<T> (*Reader)(const Json&)>
struct StrictCodec {
  using type = T;
  // Forwards to a reader fixed at compile time by the template argument, so a codec derived from
  // this one adds only kKind and write.
  static ReadResult<T> read(const Json& v) { return Reader(v); }
};

struct BoolCodec : StrictCodec<bool, read_bool_value> {
  static constexpr std::string_view kKind = "bool";
  static Json write(bool v) { return v; }
};
struct TextCodec : StrictCodec<std::string, read_text_value> {
  static constexpr std::string_view kKind = "string";
  static Json write(const std::string& v) { return v; }
};
struct U32Codec : StrictCodec<std::uint32_t, read_u32_value> {
  static constexpr std::string_view kKind = "u32";
  static Json write(std::uint32_t v) { return v; }
};
struct U64Codec : StrictCodec<std::uint64_t, read_u64_value> {
  static constexpr std::string_view kKind = "u64";
  static Json write(std::uint64_t v) { return v; }
};
struct OptBoolCodec : StrictCodec<std::optional<bool>, read_optional_bool_value> {
  static constexpr std::string_view kKind = "bool or null";
  // An empty optional is written as null, which read_optional_bool_value turns back into an empty
  // optional, so "not set" stays distinct from false across a save and a load.
  static Json write(const std::optional<bool>& v) { return v ? Json(*v) : Json(nullptr); }
};
struct TextListCodec : StrictCodec<std::vector<std::string>, read_text_list_value> {
  static constexpr std::string_view kKind = "list of strings";
  static Json write(const std::vector<std::string>& v) { return v; }
};
struct ReadingOrderCodec : StrictCodec<LocalOcrReadingOrder, local_ocr_reading_order_from_value> {
  static constexpr std::string_view kKind = "enum LocalOcrReadingOrder";
  // The enum's numeric value is used as the index into kReadingOrderNames, so the enumerators and
  // that name table must keep the same order and length.
  static Json write(LocalOcrReadingOrder v) { return kReadingOrderNames[static_cast<std::size_t>(v)]; }
};
struct TextFormatCodec : StrictCodec<LocalOcrTextFormat, local_ocr_text_format_from_value> {
  static constexpr std::string_view kKind = "enum LocalOcrTextFormat";
  // Indexed the same way as the reading order: a format added to the enum needs its name at the
  // same position in kTextFormatNames.
  static Json write(LocalOcrTextFormat v) { return kTextFormatNames[static_cast<std::size_t>(v)]; }
};
template <std::string (*Reader)(const Json&)>
struct LenientNameCodec {
  using type = std::string;
  static constexpr std::string_view kKind = "any JSON value";
  // Reader returns a plain string here, not a ReadResult, so this codec has no error path: a value
  // of an unexpected JSON type still becomes some text and does not fail the load of the whole
  // record.
  static ReadResult<std::string> read(const Json& v) { return Reader(v); }
  static Json write(const std::string& v) { return v; }
};
using AccentColorCodec = LenientNameCodec<accent_color_from_value>;
using SurfaceStyleCodec = LenientNameCodec<surface_style_from_value>;
using StartupPageCodec = LenientNameCodec<startup_page_from_value>;
struct NotificationSoundCodec : StrictCodec<std::string, notification_sound_from_value> {
  static constexpr std::string_view kKind = "sound name";
  static Json write(const std::string& v) { return v; }
};
struct LanSoundCodec : StrictCodec<std::string, lan_sync_receive_sound_from_value> {
  static constexpr std::string_view kKind = "sound name";
  static Json write(const std::string& v) { return v; }
};
struct PaymentHistoryCodec
    : StrictCodec<std::optional<std::vector<std::uint64_t>>, payment_support_history_from_value> {
  static constexpr std::string_view kKind = "list of u64 or null";
  // An empty optional gives null, while a list that is present but has no entries gives an empty
  // array; the two states stay apart in the file.
  static Json write(const std::optional<std::vector<std::uint64_t>>& v) { return v ? Json(*v) : Json(nullptr); }
};
struct PrivacyCodec : StrictCodec<PrivacyManagementSettings, privacy_management_settings_from_value> {
  static constexpr std::string_view kKind = "record PrivacyManagementSettings";
  static Json write(const PrivacyManagementSettings& v) { return privacy_management_settings_to_json(v); }
};
struct RecordingSourcesCodec : StrictCodec<RecordingSources, recording_sources_from_value> {
  static constexpr std::string_view kKind = "record RecordingSources";
  static Json write(const RecordingSources& v) { return recording_sources_to_json(v); }
};
struct OutputProfileCodec : StrictCodec<ScreenshotOutputShortcutProfile, output_shortcut_profile_from_value> {
  static constexpr std::string_view kKind = "record ScreenshotOutputShortcutProfile";
  static Json write(const ScreenshotOutputShortcutProfile& v) { return output_shortcut_profile_to_json(v); }
};
struct ToolbarCodec {
  using type = RecordToolbarPreferences;
  static constexpr std::string_view kKind = "record RecordToolbarPreferences";
  static ReadResult<RecordToolbarPreferences> read(const Json& v) { return record_toolbar_preferences_from_value(v); }
  static Json write(const RecordToolbarPreferences& v) { return record_toolbar_preferences_to_json(v); }
};
struct PromptTemplatesCodec : StrictCodec<std::vector<PromptTemplate>, prompt_templates_from_value> {
  static constexpr std::string_view kKind = "list of record PromptTemplate";
  static Json write(const std::vector<PromptTemplate>& v) { return prompt_templates_to_json(v); }
};
struct PdfPresetCodec : StrictCodec<PdfExportPreset, pdf_export_preset_from_value> {
  static constexpr std::string_view kKind = "record PdfExportPreset";
  static Json write(const PdfExportPreset& v) { return pdf_export_preset_to_json(v); }
};
struct PdfPreprocessCodec : StrictCodec<PreprocessOptions, pdf_preprocess_from_value> {
  static constexpr std::string_view kKind = "record PreprocessOptions";
  static Json write(const PreprocessOptions& v) { return pdf_preprocess_to_json(v); }
};

// ---- Rule builders used by the table --------------------------------------

constexpr std::string_view kScrollShortcutModes[] = {"auto", "manual"};
constexpr std::string_view kAutoScrollSpeeds[] = {"normal", "slow", "fast"};
constexpr std::string_view kRetentionModes[] = {"keep", "archive"};

// A default FieldRule has kind kNone, check position 0 and no load repair, so the member is
// neither refused on save nor changed by app_settings_repair.
constexpr FieldRule no_rule() { return {}; }
// The member is both checked on save and repaired on load. The refused text is appended straight
// to message_prefix, so the prefix has to carry its own separator. The rule keeps only views of
// the names and the message, so both must outlive the table, as static arrays and string literals
// do.
constexpr FieldRule one_of(std::span<const std::string_view> names, int check, std::string_view message_prefix) {
  return {RuleKind::kOneOf, check, true, names, 0, 0, message_prefix, true};
}
// Same test and repair as one_of, but the message is returned whole, without the refused text
// after it.
constexpr FieldRule one_of_fixed(std::span<const std::string_view> names, int check, std::string_view message) {
  return {RuleKind::kOneOf, check, true, names, 0, 0, message, false};
}
// Both bounds are inclusive. An out-of-range value is refused on save, and on load it is replaced
// by the member's absent default, not clamped to the nearer bound.
constexpr FieldRule range(std::uint64_t min, std::uint64_t max, int check, std::string_view message) {
  return {RuleKind::kRange, check, true, {}, min, max, message, false};
}
// Checked on save only: the load brings the value into range before decoding.
constexpr FieldRule checked_range(std::uint64_t min, std::uint64_t max, int check, std::string_view message) {
  return {RuleKind::kRange, check, false, {}, min, max, message, false};
}
// Position 0 keeps this rule out of settings_validate, whose loop starts at 1; the order is tested
// in repair_field only.
constexpr FieldRule detection_order_rule() { return {RuleKind::kDetectionOrder, 0, true, {}, 0, 0, {}, false}; }
// The message stays blank because check_field passes on the text of
// privacy_management_settings_validate. Position 1 puts this check in the first round of a save.
constexpr FieldRule privacy_rule() { return {RuleKind::kPrivacy, 1, true, {}, 0, 0, {}, false}; }
// Position 12 is the upper bound of the loop in settings_validate. A rule with a higher position
// would not run until that bound is raised too.
constexpr FieldRule toolbar_rule() {
  return {RuleKind::kToolbar, 12, false, {}, 0, 0, "记录工具栏设置无效，请恢复默认后重试", false};
}
constexpr FieldRule local_profile_rule() { return {RuleKind::kLocalProfile, 0, true, {}, 0, 0, {}, false}; }

// ---- The table ------------------------------------------------------------

#define TESSMARK_SETTINGS_SPEC(name, type, codec, absent, fresh, rule)                 \
  FieldSpec{#name,                                                                     \
            codec::kKind,                                                              \
            rule,                                                                      \
            [](AppSettings& s, const Json& v) -> std::optional<ReadError> {            \
              auto r = codec::read(v);                                                 \
              if (!r) return r.error();                                                \
              s.name = std::move(*r);                                                  \
              return std::nullopt;                                                     \
            },                                                                         \
            [](const AppSettings& s) -> Json { return codec::write(s.name); },         \
            [](AppSettings& s) { s.name = type(absent); },                             \
            [](AppSettings& to, const AppSettings& from) { to.name = from.name; },     \
            []() -> Json { return codec::write(type(absent)); },                       \
            []() -> Json { return codec::write(type(fresh)); }},

// One entry per row of the members table, in row order; that order also fixes the index, the array
// form and the written form. Surplus rows fail to compile, but too few would leave trailing
// entries with null function pointers, so kAppSettingsFieldCount must change together with the
// table. Each read function assigns its member only after the codec has succeeded, so a failed
// read leaves that member as it was.
const std::array<FieldSpec, kAppSettingsFieldCount> kFields = {
    TESSMARK_SETTINGS_FIELDS(TESSMARK_SETTINGS_SPEC)};
#undef TESSMARK_SETTINGS_SPEC

const std::unordered_map<std::string_view, std::size_t>& field_index() {
  // Built once, on the first call; C++ makes the initialisation of a local static thread-safe. The
  // string_view keys stay valid because the names come from string literals made by the macro.
  static const auto index = [] {
    std::unordered_map<std::string_view, std::size_t> m;
    for (std::size_t i = 0; i < kFields.size(); ++i) m.emplace(kFields[i].name, i);
    return m;
  }();
  return index;
}

// The size is tested first, so the two index accesses stay within the list. A repeated entry such
// as "image", "image" fails, since each accepted form needs both words.
bool detection_order_ok(const std::vector<std::string>& order) {
  return order.size() == 2 && ((order[0] == "image" && order[1] == "text") || (order[0] == "text" && order[1] == "image"));
}

// The save check of one member, or nothing when it passes.
std::optional<std::string> check_field(const FieldSpec& f, const AppSettings& s) {
  switch (f.rule.kind) {
    case RuleKind::kOneOf: {
      // Going through write lets one test serve text members and enum members alike, as both are
      // written as strings. get_ref throws for a value of another JSON type, so a one_of rule
      // belongs only on a member whose codec writes a string.
      Json v = f.write(s);
      const auto& text = v.get_ref<const std::string&>();
      for (auto n : f.rule.names)
        if (n == text) return std::nullopt;
      // With the prefix "bad speed: " and the value "warp", a one_of rule gives "bad speed: warp",
      // while one_of_fixed gives its message alone.
      return std::string(f.rule.message) + (f.rule.message_takes_value ? text : "");
    }
    case RuleKind::kRange: {
      // Taking the number from the written JSON lets u32 and u64 members share this branch. A
      // member that writes something other than a number would throw here.
      auto n = f.write(s).get<std::uint64_t>();
      if (n >= f.rule.min && n <= f.rule.max) return std::nullopt;
      return std::string(f.rule.message);
    }
    case RuleKind::kPrivacy: return privacy_management_settings_validate(s.privacy_management);
    case RuleKind::kToolbar: return record_toolbar_preferences_validate(s.record_toolbar_preferences);
    // Members with no rule, the detection order and the local profile pass a save; the last two
    // are handled in repair_field alone.
    default: return std::nullopt;
  }
}

// Repairs one member in place; true when it changed.
bool repair_field(const FieldSpec& f, AppSettings& s) {
  // Rules built by checked_range and toolbar_rule end here, so a bad value of that kind stays as
  // loaded until a save refuses it.
  if (!f.rule.repaired_on_load) return false;
  switch (f.rule.kind) {
    case RuleKind::kOneOf:
    case RuleKind::kRange:
      // Reuses the save check as the test and drops its message, so load and save agree on what is
      // valid.
      if (!check_field(f, s)) return false;
      // The absent default has to satisfy the member's own rule; otherwise each load would repair
      // the member again and report a change.
      f.set_absent(s);
      return true;
    case RuleKind::kDetectionOrder:
      if (detection_order_ok(s.text_paste_detection_order)) return false;
      f.set_absent(s);
      return true;
    case RuleKind::kLocalProfile:
      // Only the ocr_markdown binding is cleared; the other shortcuts of the profile keep their
      // values.
      if (s.local_screenshot_output_shortcuts.ocr_markdown.empty()) return false;
      s.local_screenshot_output_shortcuts.ocr_markdown.clear();
      return true;
    case RuleKind::kPrivacy: {
      // The record is edited in place, so a copy taken beforehand is compared with the result to
      // tell whether anything changed.
      PrivacyManagementSettings before = s.privacy_management;
      privacy_management_settings_normalize(s.privacy_management);
      return !(before == s.privacy_management);
    }
    default: return false;
  }
}

}  // namespace

std::span<const FieldSpec> app_settings_fields() { return kFields; }

// These are the values of the table's fresh column. A member missing from stored settings gets the
// absent column instead, and the two may differ for the same member.
AppSettings app_settings_default() { return AppSettings{}; }

std::optional<std::size_t> app_settings_field_from_str(std::string_view name) {
  const auto& index = field_index();
  auto it = index.find(name);
  if (it == index.end()) return std::nullopt;
  return it->second;
}

// The record starts with fresh values, but none is meant to remain: a member found in the object
// is read from it, and the final loop sets the rest to their absent defaults. Without that loop, a
// settings object lacking a member would silently take on the value of a new installation.
ReadResult<AppSettings> app_settings_deserialize(const Json& object) {
  AppSettings s;
  std::array<bool, kAppSettingsFieldCount> seen{};
  for (auto it = object.begin(); it != object.end(); ++it) {
    auto i = app_settings_field_from_str(it.key());
    if (!i) continue;  // unknown members are skipped without looking at their value
    if (seen[*i]) return std::unexpected("duplicate field `" + it.key() + "`");
    if (auto err = kFields[*i].read(s, it.value())) return std::unexpected(*err);
    seen[*i] = true;
  }
  for (std::size_t i = 0; i < kFields.size(); ++i)
    if (!seen[i]) kFields[i].set_absent(s);
  return s;
}

// Element i belongs to table row i, so moving or inserting a row changes the meaning of a stored
// array. A short array is accepted: with 2 elements, rows 0 and 1 are read and the other 131 get
// their absent defaults. One with more than 133 elements is refused before anything is read.
ReadResult<AppSettings> app_settings_from_array(const Json& array) {
  if (array.size() > kFields.size())
    return std::unexpected(json_invalid_length_error(array.size(), "fewer elements in array"));
  AppSettings s;
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (i < array.size()) {
      if (auto err = kFields[i].read(s, array[i])) return std::unexpected(*err);
    } else {
      kFields[i].set_absent(s);
    }
  }
  return s;
}

ReadResult<AppSettings> app_settings_read_value(const Json& value) {
  if (value.is_object()) return app_settings_deserialize(value);
  if (value.is_array()) return app_settings_from_array(value);
  return std::unexpected(json_invalid_type_error(value, "struct AppSettings"));
}

Json app_settings_to_json(const AppSettings& s) {
  Json out = Json::object();
  for (const auto& f : kFields) out[std::string(f.name)] = f.write(s);
  return out;
}

std::string app_settings_file_text(const AppSettings& s) { return json_pretty(app_settings_to_json(s)); }

// Parent folders come first, then the complete text is built in memory, then it is written and
// committed. A failure in an earlier step returns its message before commit is called.
std::expected<void, std::string> app_settings_write_json(const std::string& path, const AppSettings& settings) {
  std::filesystem::path target(path);
  // A bare file name has an empty parent path, so there is no folder to create.
  if (target.has_parent_path()) {
    std::error_code ec;
    // Folders that already exist are not an error, and the error_code overload reports file system
    // failures through ec instead of throwing.
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
  }
  const std::string text = app_settings_file_text(settings);
  auto writer = AtomicFileWriter::create(path);
  if (!writer) return std::unexpected(writer.error().message());
  if (auto ec = writer->write(text)) return std::unexpected(ec.message());
  if (auto ec = writer->commit()) return std::unexpected(ec.message());
  return {};
}

// The table is scanned once per position, so the order of checks does not depend on the order of
// members. Members sharing a position are tested in table order, and the first failure ends the
// run.
std::optional<std::string> settings_validate(const AppSettings& s) {
  // Members carry their position among the save checks; run them in that order.
  for (int check = 1; check <= 12; ++check)
    for (const auto& f : kFields)
      if (f.rule.save_check == check)
        if (auto message = check_field(f, s)) return message;
  return std::nullopt;
}

std::optional<std::string> settings_validate_history_limits(const AppSettings& s) {
  // Runs a subset of the checks in settings_validate, with the same messages. Renumbering the save
  // checks means keeping the intended members within 7 to 11 here.
  for (int check = 7; check <= 11; ++check)
    for (const auto& f : kFields)
      if (f.rule.save_check == check)
        if (auto message = check_field(f, s)) return message;
  return std::nullopt;
}

std::optional<std::string> record_toolbar_preferences_validate(const RecordToolbarPreferences& p) {
  const std::string message = "记录工具栏设置无效，请恢复默认后重试";
  // The length test completes the test for allowed, distinct ids: as many distinct ids as the list
  // holds means each appears exactly once. With ids a, b, c, the order c, a, b passes and a, b
  // fails. The hidden list has no length test, so it may name just some of the ids.
  for (const auto* layout : {&p.ocr, &p.paste, &p.path_ref}) {
    if (layout->order.size() != std::size(kRecordActionIds) || !all_allowed_and_distinct(kRecordActionIds, layout->order) ||
        !all_allowed_and_distinct(kRecordActionIds, layout->hidden))
      return message;
  }
  // The selection toolbar follows the same rule but has its own list of ids, which is why it stays
  // outside the loop.
  if (p.selection.order.size() != std::size(kSelectionActionIds) ||
      !all_allowed_and_distinct(kSelectionActionIds, p.selection.order) ||
      !all_allowed_and_distinct(kSelectionActionIds, p.selection.hidden))
    return message;
  return std::nullopt;
}

bool app_settings_repair(AppSettings& s) {
  bool changed = false;
  // repair_field must stand on the left of ||. With changed first, short-circuiting would skip the
  // repair of each member after the first one that changed.
  for (const auto& f : kFields) changed = repair_field(f, s) || changed;
  return changed;
}

}  // namespace tessmark::settings
