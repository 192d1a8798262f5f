// The update check: fetches the update manifest of one manifest language,
// validates it, and compares its release for this platform with the running
// version. Nothing is stored or downloaded besides the manifest.
#pragma once
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "commands/commands.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::app_update {

inline constexpr std::string_view kUnavailable = "update_check_unavailable";
inline constexpr std::string_view kInvalidManifest = "invalid_update_manifest";
// The manifest's key of the release this build runs on.
inline constexpr std::string_view kPlatformKey = "linux-x64";
inline constexpr std::size_t kMaxManifestBytes = 1048576;

struct ReleaseVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const ReleaseVersion&) const = default;
};

// Exactly three dot-separated decimal parts, no leading zeros, each within 64 bits.
std::expected<ReleaseVersion, std::string> parse_release_version(std::string_view text);

// Reads a manifest body for `language` ("zh" or "en") and answers the check's
// result for `running_version` (semantic version text), or kInvalidManifest.
std::expected<Json, std::string> evaluate_manifest(std::string_view body, std::string_view language,
                                                   std::string_view running_version);

// The manifest server's base address: the build's constant, unless
// TESSMARK_UPDATE_BASE_URL names another. HTTPS, or plain HTTP to a loopback host.
// Empty (the default build) means there is no server: the check answers
// kUnavailable without sending anything.
std::string update_base_url();

// Fetches `/updates/<language>.json` from the base address and evaluates it.
std::expected<Json, std::string> check_app_update(std::string_view language, std::string_view running_version);

Result<void> register_update_commands(commands::Dispatcher& dispatcher);

}  // namespace tessmark::app_update
