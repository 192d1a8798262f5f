// platform/data_protection.h: per-user protection of small secrets at rest (provider keys).
// A protected value is text that carries its own marker, so a reader tells it from a value
// an older file holds in the clear; it opens only with this user's key file.
#pragma once
#include <string>
#include <string_view>

#include "support/result.h"

namespace tessmark::platform {

// Every protected value starts with this marker.
inline constexpr std::string_view kProtectedMarker = "tmsealed:v1:";

bool is_protected_value(std::string_view text);

// Seals `plain` under the user's key file in `key_dir` (created 0600 on first use).
Result<std::string> protect_for_user(const std::string& key_dir, std::string_view plain);
// Opens a value protect_for_user made. Fails when the key file is missing or another one,
// or the value was changed (the cipher authenticates it).
Result<std::string> unprotect_for_user(const std::string& key_dir, std::string_view sealed);

}  // namespace tessmark::platform
