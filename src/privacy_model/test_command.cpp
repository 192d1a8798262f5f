// privacy_management_test_model: the sample sentence through the model, with the given settings.
#include <algorithm>

#include "commands/commands.h"
#include "morvanta_guard/morvanta_guard.h"
#include "privacy_model/privacy_model.h"
#include "settings/privacy_rules.h"
#include "support/json.h"

namespace tessmark::privacy_model {
namespace {
// A type of this file's own, so that the Decoder below can be specialised for it and
// inv.arg<ConfigArg> picks the settings conversion.
struct ConfigArg {
  settings::PrivacyManagementSettings settings;
};
}  // namespace
}  // namespace tessmark::privacy_model

namespace tessmark::commands {
template <>
struct Decoder<privacy_model::ConfigArg> {
  // Parses through the shared settings reader and hands its error string on unchanged, so a
  // malformed config is refused before the model is called.
  static std::expected<privacy_model::ConfigArg, std::string> decode(const Json& value) {
    auto s = settings::privacy_management_settings_from_value(value);
    if (!s) return std::unexpected(s.error());
    return privacy_model::ConfigArg{std::move(*s)};
  }
};
}  // namespace tessmark::commands

namespace tessmark::privacy_model {
namespace {

commands::CommandResult test_model(commands::Invocation& inv) {
  auto config = inv.arg<ConfigArg>("config");
  if (!config) return std::unexpected(config.error());
  const auto& s = config->settings;
  // Starts out as a failure: if the call below throws, the empty catch leaves this value and the
  // command answers privacy_model_unavailable.
  std::expected<morvanta_guard::Classification, morvanta_guard::ClassifyFailure> result =
      std::unexpected(morvanta_guard::ClassifyFailure("privacy_model_unavailable"));
  try {
    result = morvanta_guard::privacy_model_classify_text({s.model_provider, s.model_enabled, kSampleText, nullptr, {}});
  } catch (...) {
  }
  if (!result) return commands::error_text(result.error().code);
  // A successful classification is not enough. Categories without private_email, an empty list
  // included, still end in an error.
  if (std::ranges::find(result->categories, "private_email") == result->categories.end())
    return commands::error_text("privacy_model_sample_not_detected");
  return commands::Reply(Json{{"categories", result->categories}});
}

}  // namespace

void register_privacy_model_test_command(commands::Dispatcher& dispatcher) {
  commands::register_command(dispatcher, "privacy_management_test_model", test_model);
}

}  // namespace tessmark::privacy_model
