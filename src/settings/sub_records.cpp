// Readers, defaults and written forms of the nested settings records.
#include "settings/settings.h"
#include "settings/value_readers.h"
#include "support/json.h"

#include <algorithm>
#include <functional>

namespace tessmark::settings {
namespace {

using FieldSetter = std::function<std::optional<ReadError>(std::size_t index, const Json& value)>;

struct RecordShape {
  std::string_view struct_name;          // "struct RecordingSources"
  std::span<const std::string_view> fields;
};

// Reads a record given as an object (members by name, others skipped) or an
// array (values by position, at most one per field). `seen` tells which fields
// were given, for the record's own missing-field rule.
std::optional<ReadError> read_record(const Json& value, const RecordShape& shape, std::vector<bool>& seen,
                                     const FieldSetter& set) {
  seen.assign(shape.fields.size(), false);
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      for (std::size_t i = 0; i < shape.fields.size(); ++i) {
        if (shape.fields[i] != it.key()) continue;
        if (auto err = set(i, it.value())) return err;
        seen[i] = true;
      }
    }
    return std::nullopt;
  }
  if (value.is_array()) {
    if (value.size() > shape.fields.size())
      return json_invalid_length_error(value.size(), "fewer elements in array");
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto err = set(i, value[i])) return err;
      seen[i] = true;
    }
    return std::nullopt;
  }
  return json_invalid_type_error(value, shape.struct_name);
}

std::optional<ReadError> set_bool(bool& into, const Json& v) {
  auto r = read_bool_value(v);
  if (!r) return r.error();
  into = *r;
  return std::nullopt;
}
std::optional<ReadError> set_text(std::string& into, const Json& v) {
  auto r = read_text_value(v);
  if (!r) return r.error();
  into = std::move(*r);
  return std::nullopt;
}
std::optional<ReadError> set_u32(std::uint32_t& into, const Json& v) {
  auto r = read_u32_value(v);
  if (!r) return r.error();
  into = *r;
  return std::nullopt;
}

std::vector<std::string> to_strings(std::span<const std::string_view> ids) {
  return std::vector<std::string>(ids.begin(), ids.end());
}

bool has(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

std::string lenient_name(const Json& value, std::initializer_list<std::string_view> accepted, std::string_view fallback) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    for (auto a : accepted)
      if (a == s) return s;
  }
  return std::string(fallback);
}

ReadResult<std::string> sound_from_value(const Json& value, std::string_view fallback) {
  if (!value.is_string()) return std::unexpected(json_invalid_type_error(value, "a string"));
  const auto& s = value.get_ref<const std::string&>();
  return is_known_sound_name(s) ? s : std::string(fallback);
}

Json layout_json(const ToolbarLayout& l) { return Json{{"order", l.order}, {"hidden", l.hidden}}; }

}  // namespace

ScreenshotOutputShortcutProfile screenshot_output_shortcut_profile_default(bool five_mode) {
  const std::string prefix = "Ctrl+Alt";
  auto key = [&](char digit) { return prefix + "+" + digit; };
  if (five_mode) return {key('0'), key('1'), key('2'), key('3'), key('4')};
  return {key('0'), key('1'), key('2'), "", key('3')};
}

// Letters, not digits: the desktop keeps Super with a digit for itself.
ScreenshotOutputShortcutProfile screenshot_output_shortcut_profile_fresh(bool five_mode) {
  return {"Alt+Super+N", "Alt+Super+I", "Alt+Super+P", five_mode ? "Alt+Super+M" : "", "Alt+Super+T"};
}

ToolbarLayout toolbar_layout_default() {
  return {to_strings(kRecordActionIds), {"note-edit", "reveal-file", "delete"}};
}

ToolbarLayout selection_toolbar_layout_default() {
  return {to_strings(kSelectionActionIds),
          {"copy-content", "copy-text", "favorite", "pin", "archive", "transfer", "continue-selection", "choose-group"}};
}

RecordToolbarPreferences record_toolbar_preferences_default() {
  return {toolbar_layout_default(), toolbar_layout_default(), toolbar_layout_default(),
          selection_toolbar_layout_default()};
}

PdfExportPreset pdf_export_preset_default() { return {}; }

std::vector<std::string> default_text_paste_detection_order() { return {"image", "text"}; }

bool is_known_sound_name(std::string_view name) {
  return std::find(std::begin(kSoundNames), std::end(kSoundNames), name) != std::end(kSoundNames);
}

bool all_allowed_and_distinct(std::span<const std::string_view> allowed, const std::vector<std::string>& list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (std::find(allowed.begin(), allowed.end(), list[i]) == allowed.end()) return false;
    for (std::size_t k = 0; k < i; ++k)
      if (list[k] == list[i]) return false;
  }
  return true;
}

std::string* output_profile_field(ScreenshotOutputShortcutProfile& p, std::string_view mode) {
  if (mode == "none") return &p.none;
  if (mode == "image") return &p.image;
  if (mode == "image_path") return &p.image_path;
  if (mode == "ocr_markdown") return &p.ocr_markdown;
  if (mode == "ocr_plaintext") return &p.ocr_plaintext;
  return nullptr;
}

ReadResult<RecordingSources> recording_sources_from_value(const Json& value) {
  static constexpr std::string_view kFields[] = {"screenshot", "paste", "path_reference", "clipboard"};
  RecordingSources out;
  std::vector<bool> seen;
  auto err = read_record(value, {"struct RecordingSources", kFields}, seen, [&](std::size_t i, const Json& v) {
    bool* fields[] = {&out.screenshot, &out.paste, &out.path_reference, &out.clipboard};
    return set_bool(*fields[i], v);
  });
  if (err) return std::unexpected(*err);
  return out;
}

ReadResult<LocalOcrReadingOrder> local_ocr_reading_order_from_value(const Json& value) {
  auto r = read_enum_value(value, kReadingOrderNames);
  if (!r) return std::unexpected(r.error());
  return static_cast<LocalOcrReadingOrder>(*r);
}

ReadResult<LocalOcrTextFormat> local_ocr_text_format_from_value(const Json& value) {
  auto r = read_enum_value(value, kTextFormatNames);
  if (!r) return std::unexpected(r.error());
  return static_cast<LocalOcrTextFormat>(*r);
}

std::vector<std::string> toolbar_ids_filter(const Json* value, const std::vector<std::string>& allowed) {
  std::vector<std::string> out;
  if (!value || !value->is_array()) return out;
  for (const auto& item : *value) {
    if (!item.is_string()) continue;
    const auto& id = item.get_ref<const std::string&>();
    if (has(allowed, id) && !has(out, id)) out.push_back(id);
  }
  return out;
}

ToolbarLayout toolbar_layout_normalize(const Json* value, const ToolbarLayout& fallback) {
  const Json* order = nullptr;
  const Json* hidden = nullptr;
  if (value && value->is_object()) {
    if (auto it = value->find("order"); it != value->end()) order = &*it;
    if (auto it = value->find("hidden"); it != value->end()) hidden = &*it;
  }
  ToolbarLayout out;
  out.order = toolbar_ids_filter(order, fallback.order);
  out.hidden = (hidden && hidden->is_array()) ? toolbar_ids_filter(hidden, fallback.order) : fallback.hidden;
  for (const auto& id : fallback.hidden)
    if (!has(out.order, id) && !has(out.hidden, id)) out.hidden.push_back(id);
  for (const auto& id : fallback.order)
    if (!has(out.order, id)) out.order.push_back(id);
  return out;
}

RecordToolbarPreferences record_toolbar_preferences_from_value(const Json& value) {
  auto member = [&](const char* name) -> const Json* {
    if (!value.is_object()) return nullptr;
    auto it = value.find(name);
    return it == value.end() ? nullptr : &*it;
  };
  return {toolbar_layout_normalize(member("ocr"), toolbar_layout_default()),
          toolbar_layout_normalize(member("paste"), toolbar_layout_default()),
          toolbar_layout_normalize(member("path_ref"), toolbar_layout_default()),
          toolbar_layout_normalize(member("selection"), selection_toolbar_layout_default())};
}

ReadResult<std::optional<std::vector<std::uint64_t>>> payment_support_history_from_value(const Json& value) {
  if (value.is_null()) return std::optional<std::vector<std::uint64_t>>();
  if (!value.is_array()) return std::unexpected(json_invalid_type_error(value, "a sequence"));
  std::vector<std::uint64_t> out;
  for (const auto& item : value) {
    auto n = read_u64_value(item);
    if (!n) return std::unexpected(n.error());
    out.push_back(*n);
  }
  return std::optional<std::vector<std::uint64_t>>(std::move(out));
}

ReadResult<std::vector<PromptTemplate>> prompt_templates_from_value(const Json& value) {
  static constexpr std::string_view kFields[] = {"id", "name", "prompt"};
  if (!value.is_array()) return std::unexpected(json_invalid_type_error(value, "a sequence"));
  std::vector<PromptTemplate> out;
  for (const auto& element : value) {
    PromptTemplate t;
    std::vector<bool> seen;
    auto err = read_record(element, {"struct PromptTemplate", kFields}, seen, [&](std::size_t i, const Json& v) {
      std::string* fields[] = {&t.id, &t.name, &t.prompt};
      return set_text(*fields[i], v);
    });
    if (err) return std::unexpected(*err);
    for (std::size_t i = 0; i < 3; ++i) {
      if (seen[i]) continue;
      if (element.is_array())
        return std::unexpected(json_invalid_length_error(element.size(), "struct PromptTemplate with 3 elements"));
      return std::unexpected(json_missing_field_error(kFields[i]));
    }
    out.push_back(std::move(t));
  }
  return out;
}

ReadResult<PdfExportPreset> pdf_export_preset_from_value(const Json& value) {
  static constexpr std::string_view kFields[] = {"format",       "range",     "page_number", "page_start",
                                                 "roman_prefix", "bookmarks", "image_dpi"};
  PdfExportPreset p;
  std::vector<bool> seen;
  auto err = read_record(value, {"struct PdfExportPreset", kFields}, seen, [&](std::size_t i, const Json& v) {
    switch (i) {
      case 0: return set_text(p.format, v);
      case 1: return set_text(p.range, v);
      case 2: return set_text(p.page_number, v);
      case 3: return set_u32(p.page_start, v);
      case 4: return set_u32(p.roman_prefix, v);
      case 5: return set_bool(p.bookmarks, v);
      default: return set_u32(p.image_dpi, v);
    }
  });
  if (err) return std::unexpected(*err);
  for (std::size_t i = 0; i < std::size(kFields); ++i) {
    if (seen[i]) continue;
    if (value.is_array())
      return std::unexpected(json_invalid_length_error(value.size(), "struct PdfExportPreset with 7 elements"));
    return std::unexpected(json_missing_field_error(kFields[i]));
  }
  return p;
}

ReadResult<PreprocessOptions> pdf_preprocess_from_value(const Json& value) {
  static constexpr std::string_view kFields[] = {"grayscale", "binarize", "adaptive_threshold", "denoise", "contrast"};
  PreprocessOptions o;
  std::vector<bool> seen;
  auto err = read_record(value, {"struct PreprocessOptions", kFields}, seen, [&](std::size_t i, const Json& v) {
    bool* fields[] = {&o.grayscale, &o.binarize, &o.adaptive_threshold, &o.denoise, &o.contrast};
    return set_bool(*fields[i], v);
  });
  if (err) return std::unexpected(*err);
  return o;
}

ReadResult<ScreenshotOutputShortcutProfile> output_shortcut_profile_from_value(const Json& value) {
  ScreenshotOutputShortcutProfile p = screenshot_output_shortcut_profile_default(true);
  std::vector<bool> seen;
  auto err = read_record(value, {"struct ScreenshotOutputShortcutProfile", kScreenshotOutputModes}, seen,
                         [&](std::size_t i, const Json& v) {
                           return set_text(*output_profile_field(p, kScreenshotOutputModes[i]), v);
                         });
  if (err) return std::unexpected(*err);
  return p;
}

std::string accent_color_from_value(const Json& value) {
  return lenient_name(value, {"emerald", "ocean", "berry", "indigo", "violet"}, "emerald");
}
std::string surface_style_from_value(const Json& value) { return lenient_name(value, {"glass", "classic"}, "glass"); }
std::string startup_page_from_value(const Json& value) {
  return lenient_name(value, {"image", "paste", "path", "ai", "transfer"}, "image");
}
ReadResult<std::string> notification_sound_from_value(const Json& value) { return sound_from_value(value, "pluck"); }
ReadResult<std::string> lan_sync_receive_sound_from_value(const Json& value) { return sound_from_value(value, "soft"); }

Json recording_sources_to_json(const RecordingSources& v) {
  return Json{{"screenshot", v.screenshot}, {"paste", v.paste}, {"path_reference", v.path_reference},
              {"clipboard", v.clipboard}};
}

Json record_toolbar_preferences_to_json(const RecordToolbarPreferences& v) {
  return Json{{"ocr", layout_json(v.ocr)},
              {"paste", layout_json(v.paste)},
              {"path_ref", layout_json(v.path_ref)},
              {"selection", layout_json(v.selection)}};
}

Json prompt_templates_to_json(const std::vector<PromptTemplate>& v) {
  Json out = Json::array();
  for (const auto& t : v) out.push_back(Json{{"id", t.id}, {"name", t.name}, {"prompt", t.prompt}});
  return out;
}

Json pdf_export_preset_to_json(const PdfExportPreset& v) {
  return Json{{"format", v.format},         {"range", v.range},         {"page_number", v.page_number},
              {"page_start", v.page_start}, {"roman_prefix", v.roman_prefix}, {"bookmarks", v.bookmarks},
              {"image_dpi", v.image_dpi}};
}

Json pdf_preprocess_to_json(const PreprocessOptions& v) {
  return Json{{"grayscale", v.grayscale}, {"binarize", v.binarize}, {"adaptive_threshold", v.adaptive_threshold},
              {"denoise", v.denoise},     {"contrast", v.contrast}};
}

Json output_shortcut_profile_to_json(const ScreenshotOutputShortcutProfile& v) {
  return Json{{"none", v.none}, {"image", v.image}, {"image_path", v.image_path}, {"ocr_markdown", v.ocr_markdown},
              {"ocr_plaintext", v.ocr_plaintext}};
}

}  // namespace tessmark::settings
