// settings.json and image-dedup.json readers.
#include "platform/file_facts.h"
#include "settings/privacy_rules.h"
#include "settings/settings.h"
#include "settings/settings_store.h"
#include "settings/ui_language.h"
#include "settings/value_readers.h"
#include "support/json.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "settings/ui_catalogue.h"
#include "support/atomic_file.h"
#include "support/text.h"

namespace tessmark::settings {
namespace {

// Turns settings.json and the image-dedup.json beside it into one AppSettings value.
// settings_read_file drives the work: it parses the text, lets settings_legacy_rewrite update an
// object in place, decodes it, overlays the deduplication file and finally repairs the result.
// That order matters, because the decoder has to see current member names and the repair has to
// see the overlaid values. Failures come back as texts that contain the path, with JSON syntax and
// format errors worded in the user's interface language.
std::string sibling(const std::string& path, std::string_view name) {
  return (std::filesystem::path(path).parent_path() / std::string(name)).string();
}

std::string io_error_text(const std::string& path, std::string_view cause) { return path + " — " + std::string(cause); }

// The caller supplies the language because its source differs: the deduplication reader has
// decoded settings to ask, while settings_read_file must detect it from a file it couldn't decode.
std::string invalid_json_text(const std::string& path, std::string_view language, const JsonSyntaxError& e) {
  return resolve_ui_language(language, "settings_invalid_json",
                             {path, std::to_string(e.line), std::to_string(e.column)});
}

std::string invalid_format_text(const std::string& path, std::string_view language) {
  return resolve_ui_language(language, "settings_invalid_format", {path});
}

}  // namespace

// Edits `object` in place and expects a JSON object; settings_read_file skips it for the array
// form.
void settings_legacy_rewrite(Json& object) {
  // 1. The proxy switch, derived from the URL when missing.
  privacy_model_proxy_flag_migrate(object);
  // 2-3. The image size limit switch, then the size brought into 1..512.
  if (!object.contains("text_paste_image_size_limit_enabled")) {
    auto it = object.find("text_paste_max_image_mb");
    bool enabled = false;
    if (it != object.end() && is_non_negative_integer(*it)) {
      auto n = it->get<std::uint64_t>();
      // The switch is derived from the raw size, so this has to run before the clamp below. A size
      // of 0 gives false and then becomes 1; clamped first, it would give true. 10 also gives
      // false, 25 gives true, and 600 gives true and is then cut to 512. A missing, negative or
      // non-integer size gives false.
      enabled = n != 0 && n != 10;
    }
    object["text_paste_image_size_limit_enabled"] = enabled;
  }
  if (auto it = object.find("text_paste_max_image_mb"); it != object.end() && is_non_negative_integer(*it)) {
    auto n = it->get<std::uint64_t>();
    if (n == 0) *it = 1u;
    else if (n > 512) *it = 512u;
  }
  // 4-10. Older notification members folded into the current three.
  object.erase("notify_clipboard_collection");
  object.erase("notify_copy");
  bool legacy_sound_on = false;
  if (auto it = object.find("clipboard_collection_sound_enabled"); it != object.end()) {
    // A value that isn't a boolean counts as off.
    legacy_sound_on = it->is_boolean() && it->get<bool>();
    object.erase(it);
  }
  std::optional<Json> legacy_sound;
  if (auto it = object.find("clipboard_collection_sound"); it != object.end()) {
    // Copied before the erase, which destroys the member the iterator points to.
    legacy_sound = *it;
    object.erase(it);
  }
  bool system_on = true;
  if (auto it = object.find("notification_system_enabled"); it != object.end() && it->is_boolean())
    system_on = it->get<bool>();
  // The older switch counts only when the current one is absent. Old true with no current member
  // gives true; old true with current false, or with a current value that isn't a boolean, gives
  // false.
  bool sound_on = legacy_sound_on;
  if (auto it = object.find("notification_sound_enabled"); it != object.end())
    sound_on = it->is_boolean() && it->get<bool>();
  std::optional<Json> candidate;
  // The current name wins by being present, even if it is unusable: an unknown current sound falls
  // back to "pluck", not to the older member's sound.
  if (auto it = object.find("notification_sound"); it != object.end()) candidate = *it;
  else candidate = legacy_sound;
  std::string sound = "pluck";
  if (candidate && candidate->is_string() && is_known_sound_name(candidate->get_ref<const std::string&>()))
    sound = candidate->get<std::string>();
  // Written unconditionally, so after this step the three members exist with the right types
  // whatever the file held.
  object["notification_system_enabled"] = system_on;
  object["notification_sound_enabled"] = sound_on;
  object["notification_sound"] = sound;
}

// `settings` is assigned only after every check has passed, so an error leaves it unchanged.
std::expected<void, std::string> image_dedup_file_apply(const std::string& path, AppSettings& settings) {
  std::string text;
  if (auto ec = read_file(path, text)) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(io_error_text(path, ec.message()));
  }
  if (!is_valid_utf8(text)) return std::unexpected(io_error_text(path, "stream did not contain valid UTF-8"));
  bool duplicate = false;
  auto parsed = parse_json_document_unique_top_keys(text, &duplicate);
  if (!parsed) return std::unexpected(invalid_json_text(path, settings.language, parsed.error()));
  const Json& v = *parsed;
  const Json* enabled = nullptr;
  const Json* mode = nullptr;
  // An object with the duplicate flag set matches neither branch, so both pointers stay null and
  // it ends as a format error. Other members of an object are ignored.
  if (v.is_object() && !duplicate) {
    if (auto it = v.find("screenshot_dedup_enabled"); it != v.end()) enabled = &*it;
    if (auto it = v.find("image_dedup_mode"); it != v.end()) mode = &*it;
  } else if (v.is_array() && v.size() == 2) {
    // The array form is positional, switch first and mode second, as in [true, "pixels"].
    enabled = &v[0];
    mode = &v[1];
  }
  if (!enabled || !mode || !enabled->is_boolean() || !mode->is_string())
    return std::unexpected(invalid_format_text(path, settings.language));
  const auto& m = mode->get_ref<const std::string&>();
  if (m != "sha256" && m != "pixels") return std::unexpected(invalid_format_text(path, settings.language));
  settings.screenshot_dedup_enabled = enabled->get<bool>();
  settings.image_dedup_mode = m;
  return {};
}

std::expected<AppSettings, std::string> settings_read_file(const std::string& path) {
  const std::string dedup_path = sibling(path, kImageDedupFileName);
  if (!platform::path_facts(path, true)) {
    AppSettings fresh = app_settings_default();
    // No language was ever chosen: the system's locale gives it.
    fresh.language = system_ui_language();
    // The overlay applies to fresh defaults too, so an existing image-dedup.json still counts when
    // settings.json is absent. Nothing is written on this path.
    if (auto r = image_dedup_file_apply(dedup_path, fresh); !r) return std::unexpected(r.error());
    return fresh;
  }
  std::string text;
  if (auto ec = read_file(path, text)) return std::unexpected(io_error_text(path, ec.message()));
  if (!is_valid_utf8(text)) return std::unexpected(io_error_text(path, "stream did not contain valid UTF-8"));

  auto parsed = parse_json_document(text);
  if (!parsed) return std::unexpected(invalid_json_text(path, detect_ui_language(path), parsed.error()));
  Json& value = *parsed;
  if (value.is_object()) settings_legacy_rewrite(value);
  // A bare number, string or null is refused without reaching the decoder. The decoder's own error
  // text is dropped in favour of the translated format message.
  auto decoded = (value.is_object() || value.is_array()) ? app_settings_read_value(value)
                                                          : ReadResult<AppSettings>(std::unexpected("not a settings value"));
  if (!decoded) return std::unexpected(invalid_format_text(path, detect_ui_language(path)));
  AppSettings settings = std::move(*decoded);

  if (auto r = image_dedup_file_apply(dedup_path, settings); !r) return std::unexpected(r.error());
  // Runs after the overlay, so the value written back already includes it. A successful write
  // changes the file's stamp, so load_cached does not cache that read.
  if (app_settings_repair(settings)) {
    // The repaired value serves this read either way; a failed write-back is
    // logged, and the next read repairs again.
    if (auto written = app_settings_write_json(path, settings); !written)
      std::fprintf(stderr, "settings: writing the repaired %s failed: %s\n", path.c_str(), written.error().c_str());
  }
  return settings;
}

}  // namespace tessmark::settings
