// The first-run guide's state in the data directory (onboarding.json with the
// known tips, onboarding-tips.json with every other dismissed tip), its
// revision token, and the three commands that read and change it.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::onboarding {

struct Preferences {
  bool completed = false;
  std::vector<std::string> roles;
  bool tips_enabled = true;
  std::vector<std::string> dismissed_tips;
  std::uint8_t copy_count = 0;
  bool operator==(const Preferences&) const = default;
};

inline constexpr std::string_view kInvalid = "onboarding_invalid";
inline constexpr std::string_view kChanged = "onboarding_changed";

Json preferences_to_json(const Preferences& preferences);
// The five members exactly (as an object, or an array in member order); the error is the reader's cause.
std::expected<Preferences, std::string> preferences_from_json(const Json& value);

// Roles, tip names, counts and the copy counter within their rules.
bool validate_onboarding_preferences(const Preferences& preferences);
// The stored state; the default one (completed unless onboarding is pending) without onboarding.json.
std::expected<Preferences, std::string> read_onboarding_preferences(const std::string& data_dir,
                                                                    bool onboarding_pending);
// Writes onboarding-tips.json (only when the other tips changed) and then onboarding.json.
std::expected<void, std::string> write_onboarding_preferences(const std::string& data_dir,
                                                              const std::vector<std::string>& previous_dismissed,
                                                              const Preferences& preferences);
// SHA-256 hex of the compact JSON [path of onboarding.json, preferences].
std::expected<std::string, std::string> onboarding_revision(const std::string& data_dir,
                                                            const Preferences& preferences);
// The known tips first, then the others, each group in the given order.
std::vector<std::string> known_tips_first(const std::vector<std::string>& tips);

Result<void> register_onboarding_commands(commands::Dispatcher& dispatcher);

}  // namespace tessmark::onboarding
