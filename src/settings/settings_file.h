// Reading settings.json of any age: legacy members rewritten, the object or
// array form decoded, image-dedup.json overlaid, out-of-range values repaired
// and the repaired file written back at once.
#pragma once
#include <expected>
#include <string>

#include "settings/app_settings.h"

namespace tessmark::settings {

inline constexpr std::string_view kSettingsFileName = "settings.json";
inline constexpr std::string_view kImageDedupFileName = "image-dedup.json";

// The legacy rewrites on a parsed settings object, before decoding.
void settings_legacy_rewrite(Json& object);
// Reads the file at `path` (settings.json); a missing file gives the fresh
// defaults. May rewrite the file after repairing it.
std::expected<AppSettings, std::string> settings_read_file(const std::string& path);
// Overlays image-dedup.json (at `path`) onto `settings`; a missing file changes nothing.
std::expected<void, std::string> image_dedup_file_apply(const std::string& path, AppSettings& settings);

}  // namespace tessmark::settings
