// The assistant's settings file: reading (object or array form, strict types, duplicate
// fields refused), normalisation, the sealed form of keys on disk, and the public view.
#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "ai_assistant/ai_assistant.h"
#include "ai_assistant/assistant_internal.h"
#include "platform/data_protection.h"
#include "support/atomic_file.h"
#include "support/clock.h"
#include "support/text.h"

namespace tessmark::ai_assistant {

namespace {

constexpr const char* kInvalid = "AI_ASSISTANT_SETTINGS_INVALID";
constexpr const char* kReadFailed = "AI_ASSISTANT_SETTINGS_READ_FAILED";
constexpr const char* kSaveFailed = "AI_ASSISTANT_SETTINGS_SAVE_FAILED";

// Carries no detail on which field failed: load_config turns it into LoadFailure::kInvalid for the
// whole file.
struct Invalid {};

// Why the settings file could not be loaded, as the loader's callers act on it.
enum class LoadFailure { kReadFailed, kInvalid };

std::unexpected<std::string> load_failure_code(LoadFailure failure) {
  return std::unexpected(std::string(failure == LoadFailure::kInvalid ? kInvalid : kReadFailed));
}

template <class T>
using Parsed = std::expected<T, Invalid>;

// Reads an object by field name or an array by position; `fields` are in declaration order.
// A field given twice in the object form is refused by the caller's repeat check.
template <class Apply>
Parsed<void> read_fields(const Json& value, const std::vector<std::string_view>& fields, Apply apply) {
  if (value.is_array()) {
    // A shorter array is accepted and leaves the remaining fields at their preset values: [1,
    // true] read by read_config sets only version and enabled. A longer one has values without a
    // field name and is refused.
    if (value.size() > fields.size()) return std::unexpected(Invalid{});
    for (std::size_t i = 0; i < value.size(); ++i)
      if (!apply(fields[i], value[i])) return std::unexpected(Invalid{});
    return {};
  }
  if (!value.is_object()) return std::unexpected(Invalid{});
  for (const auto& [key, item] : value.items()) {
    // Unknown names are skipped, not refused. They are not kept either, so the next save drops
    // them from the file.
    if (std::find(fields.begin(), fields.end(), key) == fields.end()) continue;
    if (!apply(key, item)) return std::unexpected(Invalid{});
  }
  return {};
}

Parsed<ProviderConfig> read_provider(const Json& value) {
  ProviderConfig entry;
  auto ok = read_fields(value, {"apiKey", "baseUrl", "model", "thinkingEnabled", "reasoningEffort"},
                        [&](std::string_view key, const Json& v) {
                          if (key == "apiKey") {
                            if (!v.is_string()) return false;
                            entry.api_key = v.get<std::string>();
                          } else if (key == "baseUrl") {
                            // Null is accepted for this field alone and means no base URL; null in
                            // any other provider field refuses the entry.
                            if (v.is_null()) entry.base_url.reset();
                            else if (v.is_string()) entry.base_url = v.get<std::string>();
                            else return false;
                          } else if (key == "model") {
                            if (!v.is_string()) return false;
                            entry.model = v.get<std::string>();
                          } else if (key == "thinkingEnabled") {
                            if (!v.is_boolean()) return false;
                            entry.thinking_enabled = v.get<bool>();
                          } else {
                            // Only reasoningEffort is left here, since read_fields passes on
                            // listed names alone. A name added to that list needs its own branch
                            // above.
                            if (!v.is_string()) return false;
                            auto effort = reasoning_effort_from_name(v.get_ref<const std::string&>());
                            if (!effort) return false;
                            entry.reasoning_effort = *effort;
                          }
                          return true;
                        });
  if (!ok) return std::unexpected(Invalid{});
  return entry;
}

Parsed<AiAssistantConfig> read_config(const Json& value) {
  AiAssistantConfig config;
  config.enabled = true;  // a file without the key counts as enabled before normalisation
  // Starts from an empty map, so the result holds just the providers in the file;
  // normalize_ai_assistant_config puts "deepseek" back if it is absent.
  config.providers.clear();
  auto ok = read_fields(value, {"version", "enabled", "activeProvider", "allowSettingsDiagnosis", "sidebarCompact", "providers"},
                        [&](std::string_view key, const Json& v) {
                          if (key == "version") {
                            // The version is checked but not stored, because normalisation sets it
                            // to 1. It must be a whole number from 0 to 4294967295: 7 passes,
                            // while -1, 1.0 and 4294967296 are refused.
                            if (!v.is_number_integer() && !v.is_number_unsigned()) return false;
                            // Unsigned values are compared as unsigned first, since the largest of
                            // them would not fit the signed type used below.
                            if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= 0xFFFFFFFFull;
                            const auto n = v.get<std::int64_t>();
                            return n >= 0 && n <= 0xFFFFFFFFll;
                          }
                          if (key == "activeProvider") {
                            if (!v.is_string()) return false;
                            config.active_provider = v.get<std::string>();
                            return true;
                          }
                          if (key == "providers") {
                            if (!v.is_object()) return false;
                            for (const auto& [id, entry] : v.items()) {
                              auto provider = read_provider(entry);
                              // One bad entry refuses the whole file, even when it belongs to a
                              // provider that is not active.
                              if (!provider) return false;
                              config.providers[id] = std::move(*provider);  // a later entry wins
                            }
                            return true;
                          }
                          if (!v.is_boolean()) return false;
                          // The three names left are all switches, and sidebarCompact is the
                          // fallback of this chain. A new field without its own case would end up
                          // writing sidebar_compact.
                          bool& target = key == "enabled" ? config.enabled
                                         : key == "allowSettingsDiagnosis" ? config.allow_settings_diagnosis
                                                                           : config.sidebar_compact;
                          target = v.get<bool>();
                          return true;
                        });
  if (!ok) return std::unexpected(Invalid{});
  return config;
}

// Only ids repeated directly inside `providers` are allowed (the later entry wins).
bool repeats_allowed(const Json& value, const std::vector<RepeatedJsonKey>& repeats) {
  // In the array form providers is the sixth field, at index 5, so this text must follow the field
  // order in read_config. A repeat is let through only when its path is exactly this one element;
  // a field repeated inside a single provider has a longer path and refuses the file.
  const std::string providers_path = value.is_array() ? "5" : "providers";
  for (const RepeatedJsonKey& r : repeats)
    if (!(r.path.size() == 1 && r.path[0] == providers_path)) return false;
  return true;
}

}  // namespace

// These names go to disk and into the settings view. They must match reasoning_effort_from_name
// exactly, or read_provider would refuse a file this program saved.
std::string_view reasoning_effort_name(ReasoningEffort effort) {
  switch (effort) {
    case ReasoningEffort::kLow: return "low";
    case ReasoningEffort::kMedium: return "medium";
    case ReasoningEffort::kHigh: return "high";
    case ReasoningEffort::kMax: return "max";
  }
  return "high";
}

// The match is exact and case-sensitive: "high" is found, "High" gives nullopt.
std::optional<ReasoningEffort> reasoning_effort_from_name(std::string_view name) {
  if (name == "low") return ReasoningEffort::kLow;
  if (name == "medium") return ReasoningEffort::kMedium;
  if (name == "high") return ReasoningEffort::kHigh;
  if (name == "max") return ReasoningEffort::kMax;
  return std::nullopt;
}

AiAssistantConfig default_ai_assistant_config() {
  AiAssistantConfig config;
  config.providers["deepseek"] = ProviderConfig{};
  return config;
}

// The provider id is not used, so a blank model gets the same default whichever provider it
// belongs to.
std::string normalize_provider_model(std::string_view, std::string_view model) {
  std::string trimmed = trim_unicode_white_space(model);
  return trimmed.empty() ? "deepseek-flash" : trimmed;
}

// Trims, then lowercases ASCII letters: " DeepSeek " becomes "deepseek", and a blank id falls back
// to the same value.
std::string normalize_provider_id(std::string_view id) {
  std::string trimmed = ascii_lower(trim_unicode_white_space(id));
  return trimmed.empty() ? "deepseek" : trimmed;
}

// Returns a copy, and a default entry when the active provider has none. The map is not changed,
// so editing the result does not edit the configuration.
ProviderConfig resolve_provider_config(const AiAssistantConfig& config) {
  auto it = config.providers.find(config.active_provider);
  return it == config.providers.end() ? ProviderConfig{} : it->second;
}

void normalize_ai_assistant_config(AiAssistantConfig& config) {
  config.version = 1;
  // Done before the key check at the end, which looks the provider up under this normalised id.
  config.active_provider = normalize_provider_id(config.active_provider);
  if (!config.providers.contains("deepseek")) config.providers["deepseek"] = ProviderConfig{};
  for (auto& [id, entry] : config.providers) {
    entry.api_key = trim_unicode_white_space(entry.api_key);
    entry.model = normalize_provider_model(id, entry.model);
    if (entry.base_url) {
      entry.base_url = trim_unicode_white_space(*entry.base_url);
      // A blank URL becomes unset, so having no base URL has a single form in memory and is left
      // out of the saved file.
      if (entry.base_url->empty()) entry.base_url.reset();
    }
  }
  // Only the active provider's key counts. With a key stored for another provider alone, the
  // assistant is still switched off.
  if (resolve_provider_config(config).api_key.empty()) config.enabled = false;
}

namespace {

std::expected<AiAssistantConfig, LoadFailure> load_config(const std::string& dir) {
  std::string text;
  if (std::error_code ec = read_file(dir + "/" + kSettingsFileName, text)) {
    // A missing file, or a path whose parent is not a directory, means nothing was saved yet and
    // yields the defaults. Other read errors are reported, so an unreadable file is not mistaken
    // for an empty one.
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return default_ai_assistant_config();
    return std::unexpected(LoadFailure::kReadFailed);
  }
  std::vector<RepeatedJsonKey> repeats;
  auto value = json_parse_noting_repeats(text, repeats);
  if (!value || !repeats_allowed(*value, repeats)) return std::unexpected(LoadFailure::kInvalid);
  auto config = read_config(*value);
  if (!config) return std::unexpected(LoadFailure::kInvalid);
  for (auto& [id, entry] : config->providers) {
    if (!platform::is_protected_value(entry.api_key)) continue;  // an older file's key in the clear
    auto plain = platform::unprotect_for_user(dir, entry.api_key);
    // A key sealed for another account or key file cannot be recovered here: no key, and
    // the window says so instead of showing the key as never set.
    if (!plain) entry.unopened_key = std::move(entry.api_key);
    // Assigned in both cases: when opening failed, the line above has moved the sealed text away
    // and the key must be left definitely empty.
    entry.api_key = plain ? std::move(*plain) : std::string();
  }
  // Has to follow the unsealing. A key that did not open is empty by now, so normalisation
  // switches the assistant off; run earlier, it would take the sealed text for a usable key.
  normalize_ai_assistant_config(*config);
  return std::move(*config);
}

}  // namespace

// The strict loader: a damaged file is reported as invalid and stays where it is.
std::expected<AiAssistantConfig, std::string> load_ai_assistant_config(const std::string& dir) {
  auto loaded = load_config(dir);
  if (!loaded) return load_failure_code(loaded.error());
  return std::move(*loaded);
}

// The loader used before saving: a damaged file is renamed and replaced by defaults, so it does
// not block every later change. A read failure is still returned, because the file's content may
// be intact.
std::expected<AiAssistantConfig, std::string> load_ai_assistant_config_recovering(const std::string& dir) {
  auto loaded = load_config(dir);
  if (!loaded && loaded.error() != LoadFailure::kInvalid) return load_failure_code(loaded.error());
  if (loaded) return std::move(*loaded);
  const std::string path = dir + "/" + kSettingsFileName;
  // The time in milliseconds keeps copies from separate occasions apart, with names ending like
  // ".damaged-1700000000000".
  const std::string aside = path + ".damaged-" + std::to_string(unix_now_ms());
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  // If the file could not be moved, stop here: going on with defaults would let the caller's save
  // overwrite it.
  if (ec) return load_failure_code(loaded.error());
  std::fprintf(stderr, "ai assistant: the damaged settings file was set aside as %s\n", aside.c_str());
  return default_ai_assistant_config();
}

std::expected<std::string, std::string> serialize_ai_assistant_settings_file(const std::string& dir,
                                                                             const AiAssistantConfig& config) {
  Json providers = Json::object();
  for (const auto& [id, entry] : config.providers) {
    Json e = Json::object();
    if (entry.api_key.empty()) {
      // Writes back the sealed text that could not be opened, so changing an unrelated setting
      // does not destroy it. With no key at all this is an empty string.
      e["apiKey"] = entry.unopened_key;
    } else {
      // Every non-empty key is sealed on each save, so a key read in the clear from an older file
      // is stored sealed from then on.
      auto sealed = platform::protect_for_user(dir, entry.api_key);
      // One failed sealing abandons the whole text; the key is not written in the clear instead.
      if (!sealed) return std::unexpected(kSaveFailed);
      e["apiKey"] = *sealed;
    }
    if (entry.base_url) e["baseUrl"] = *entry.base_url;
    e["model"] = entry.model;
    e["thinkingEnabled"] = entry.thinking_enabled;
    e["reasoningEffort"] = std::string(reasoning_effort_name(entry.reasoning_effort));
    providers[id] = std::move(e);
  }
  Json doc = Json::object();
  doc["version"] = config.version;
  doc["enabled"] = config.enabled;
  doc["activeProvider"] = config.active_provider;
  doc["allowSettingsDiagnosis"] = config.allow_settings_diagnosis;
  doc["sidebarCompact"] = config.sidebar_compact;
  doc["providers"] = std::move(providers);
  return json_pretty(doc);
}

std::optional<std::string> api_key_hint(std::string_view key) {
  const std::string trimmed = trim_unicode_white_space(key);
  if (trimmed.empty()) return std::nullopt;
  // Character starts, so the last four are whole characters.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < trimmed.size(); ++i)
    if ((static_cast<unsigned char>(trimmed[i]) & 0xC0) != 0x80) starts.push_back(i);
  // A short key would be half shown by its tail: it shows nothing. Longer ones show only
  // their last four characters, never their head.
  if (starts.size() < 8) return "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
  // With "sk-12345abcd" there are 12 character starts, so the tail begins at the ninth and the
  // hint is four bullets followed by "abcd".
  return "\u2022\u2022\u2022\u2022" + trimmed.substr(starts[starts.size() - 4]);
}

// Builds what the window is given: the key appears only as a flag and a hint, never as its full
// text.
Json ai_assistant_settings_view(const AiAssistantConfig& config) {
  const ProviderConfig active = resolve_provider_config(config);
  const bool has_key = !trim_unicode_white_space(active.api_key).empty();
  Json models = Json::array();
  // Any other active provider gets an empty model list.
  if (config.active_provider == "deepseek") {
    models.push_back({{"id", "deepseek-flash"}, {"provider", "deepseek"}, {"supportsThinking", true},
                      {"supportsVision", true}, {"supportsTools", true}, {"recommended", true}});
    models.push_back({{"id", "deepseek-v4-pro"}, {"provider", "deepseek"}, {"supportsThinking", true},
                      {"supportsVision", false}, {"supportsTools", true}, {"recommended", false}});
  }
  auto hint = has_key ? api_key_hint(active.api_key) : std::nullopt;
  // The key is checked again because the defaults returned for a missing file have not been
  // through normalisation. apiKeyUnreadable is true only when no key is usable but sealed text is
  // still held, which tells that case from a key never entered.
  return Json{{"enabled", config.enabled && has_key},
              {"activeProvider", config.active_provider},
              {"hasApiKey", has_key},
              {"apiKeyUnreadable", !has_key && !active.unopened_key.empty()},
              {"apiKeyHint", hint ? Json(*hint) : Json()},
              {"model", active.model},
              {"thinkingEnabled", active.thinking_enabled},
              {"reasoningEffort", std::string(reasoning_effort_name(active.reasoning_effort))},
              {"allowSettingsDiagnosis", config.allow_settings_diagnosis},
              {"sidebarCompact", config.sidebar_compact},
              {"availableModels", std::move(models)}};
}

// ---- the settings update ----

namespace {

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080..U+009F in UTF-8: C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
  }
  return false;
}

}  // namespace

// Loads, changes and saves the whole configuration. An absent or null field leaves its setting as
// it is, and each refusal returns before the new file is written.
std::expected<Json, std::string> apply_ai_assistant_settings_patch(AiAssistantState& state, app::AppContext& app,
                                                                   const Json& patch) {
  // Held from load to save, so two patches cannot both start from the same file and lose one's
  // changes. state.mutex is taken inside it further down; keep that order.
  std::lock_guard lock(state.settings_lock);
  const std::string dir = assistant_config_dir(app);
  auto loaded = load_ai_assistant_config_recovering(dir);
  if (!loaded) return std::unexpected(loaded.error());
  AiAssistantConfig config = std::move(*loaded);
  if (patch.contains("activeProvider") && !patch["activeProvider"].is_null()) {
    const std::string id = normalize_provider_id(patch["activeProvider"].get<std::string>());
    // Compared after normalisation, so " DeepSeek" is accepted.
    if (id != "deepseek") return std::unexpected("AI_ASSISTANT_UNSUPPORTED_PROVIDER");
    config.active_provider = id;
  }
  // Chosen after the provider change, so a key or model in the same patch goes to the newly active
  // provider. A missing entry is created.
  ProviderConfig& entry = config.providers[config.active_provider];
  if (patch.contains("apiKey") && !patch["apiKey"].is_null()) {
    const std::string key = trim_unicode_white_space(patch["apiKey"].get<std::string>());
    // Limits are in bytes after trimming: 512 passes, 513 does not. An empty key is valid and
    // clears the stored one.
    if (key.size() > 512 || has_control_character(key)) return std::unexpected("AI_ASSISTANT_API_KEY_INVALID");
    entry.api_key = key;
    entry.unopened_key.clear();  // a key entered again (or cleared) replaces the one that did not open
  }
  if (patch.contains("model") && !patch["model"].is_null()) {
    const std::string model = trim_unicode_white_space(patch["model"].get<std::string>());
    // A blank model is refused here, although normalisation would turn it into the default: a
    // caller who names a model must name a real one.
    if (model.empty() || model.size() > 128 || has_control_character(model))
      return std::unexpected("AI_ASSISTANT_MODEL_INVALID");
    entry.model = normalize_provider_model(config.active_provider, model);
  }
  if (patch.contains("thinkingEnabled") && !patch["thinkingEnabled"].is_null())
    entry.thinking_enabled = patch["thinkingEnabled"].get<bool>();
  if (patch.contains("reasoningEffort") && !patch["reasoningEffort"].is_null())
    entry.reasoning_effort = *reasoning_effort_from_name(patch["reasoningEffort"].get<std::string>());
  // Keeps three cases apart: nullopt for absent or null, otherwise the given true or false.
  const auto flag = [&](const char* key) -> std::optional<bool> {
    if (!patch.contains(key) || patch[key].is_null()) return std::nullopt;
    return patch[key].get<bool>();
  };
  // Checked after the key was applied, so one patch can set the key and enable the assistant.
  // Without this, normalisation would quietly switch it off again. A key that did not open counts
  // as missing.
  if (flag("enabled") == true && entry.api_key.empty()) return std::unexpected("AI_ASSISTANT_API_KEY_MISSING");
  if (auto v = flag("enabled")) config.enabled = *v;
  if (auto v = flag("allowSettingsDiagnosis")) config.allow_settings_diagnosis = *v;
  if (auto v = flag("sidebarCompact")) config.sidebar_compact = *v;
  // Clearing the key therefore also disables the assistant, even if the patch does not mention
  // "enabled".
  normalize_ai_assistant_config(config);

  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(kSaveFailed);
  auto text = serialize_ai_assistant_settings_file(dir, config);
  if (!text) return std::unexpected(text.error());
  // It holds the providers' keys: the owner's alone, as every file of the data directory.
  auto writer = AtomicFileWriter::create(dir + "/" + kSettingsFileName, 0600);
  // write and commit each yield a true value on failure, and the commit is tried only after a
  // successful write.
  if (!writer || writer->write(*text) || writer->commit()) return std::unexpected(kSaveFailed);
  // Comes after the commit, so a failed save leaves running turns alone. It tests the normalised
  // value, so a cleared key stops them too.
  if (!config.enabled) stop_all_ai_assistant_turns(state, TurnStopReason::kAssistantDisabled);
  Json view = ai_assistant_settings_view(config);
  app.emit("ai-assistant-settings-changed", view, "main");
  return view;
}

}  // namespace tessmark::ai_assistant
