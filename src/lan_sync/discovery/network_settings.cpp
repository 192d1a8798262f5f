// The LAN setting in "lan-network-settings.json" (read strictly, written whole), its
// derivation for devices that paired before the file existed, and the start-up that
// brings discovery up when the setting is on.
#include <fstream>
#include <sstream>

#include "lan_sync/discovery/discovery_state.h"

namespace tessmark::lan_sync {
namespace {

// Keeps the LAN on/off setting in a small versioned JSON file and decides at start-up whether a
// discovery run begins. Loading fills NetworkSettingsState once; an absent file leads to a
// derivation from the identity and recovery files, while an unreadable or malformed one is an
// error. Startup holds the settings lock and then the runtime lock across load and start, so two
// callers cannot both create a run. Its outcome, an error text or nothing, replaces the core's
// last error.
constexpr std::string_view kSettingsFileName = "lan-network-settings.json";
constexpr std::size_t kSettingsLimit = 1024;

// Accepts two shapes, an object with the keys version and enabled or a two-element array in that
// order: {"version":1,"enabled":true} and [1,true] both give true. Any version other than 1 gives
// no value, which the loader reports as a load failure and not as "off".
std::optional<bool> parse_settings(std::string_view bytes) {
  auto parsed = json_read_strict(bytes);
  if (!parsed) return std::nullopt;
  const JsonValue* version = nullptr;
  const JsonValue* enabled = nullptr;
  if (parsed->type == JsonValue::Type::kArray) {
    if (parsed->items.size() != 2) return std::nullopt;
    version = &parsed->items[0];
    enabled = &parsed->items[1];
  } else {
    static constexpr std::string_view kKeys[] = {"version", "enabled"};
    auto members = json_exact_members(*parsed, kKeys);
    if (!members) return std::nullopt;
    version = (*members)[0];
    enabled = (*members)[1];
  }
  auto v = json_take_u32(*version, "version");
  auto e = json_take_bool(*enabled, "enabled");
  if (!v || !e || *v != 1) return std::nullopt;
  return *e;
}

// Derivation: a device that trusts a peer, or remembers a group, had LAN sync on.
LanStatus migrate(NetworkSettingsState& settings, const std::string& data_dir) {
  // Stays false when the identity file is absent, unreadable or invalid, so trouble with that file
  // ends in kUnset and not in an error.
  bool derive_on = false;
  auto identity = read_state_file(data_dir + "/" + std::string(kIdentityFileName), kIdentityFileLimit,
                                  LanFailure::kTrustLoadFailed);
  if (identity && *identity) {
    auto doc = trust_store_read(**identity);
    if (doc && trust_store_validate(*doc)) {
      if (!doc->peers.empty()) {
        derive_on = true;
      } else {
        // A scratch state, so this probe leaves the core's own recovery record untouched.
        GroupRecoveryState fresh;
        if (group_recovery_read_file(fresh, data_dir, doc->id) && fresh.record.room) derive_on = true;
      }
    }
  }
  // Only a derived "on" is written to disk. kUnset stays in memory, so a later application run
  // without the file derives again. If the write fails, loaded stays false and the next load
  // retries.
  if (derive_on) return lan_network_settings_write(settings, data_dir, true);
  settings.loaded = true;
  settings.enabled = Setting::kUnset;
  return {};
}

}  // namespace

LanStatus lan_network_settings_load(NetworkSettingsState& settings, const std::string& data_dir) {
  if (settings.loaded) return {};
  auto bytes = read_state_file(data_dir + "/" + std::string(kSettingsFileName), kSettingsLimit,
                               LanFailure::kNetworkLoadFailed);
  // Failures leave loaded false, so the next call reads the file again.
  if (!bytes) return lan_fail(LanFailure::kNetworkLoadFailed);
  if (!*bytes) return migrate(settings, data_dir);
  auto flag = parse_settings(**bytes);
  if (!flag) return lan_fail(LanFailure::kNetworkLoadFailed);
  settings.enabled = *flag ? Setting::kOn : Setting::kOff;
  settings.loaded = true;
  return {};
}

LanStatus lan_network_settings_write(NetworkSettingsState& settings, const std::string& data_dir, bool enabled) {
  const std::string text = enabled ? R"({"version":1,"enabled":true})" : R"({"version":1,"enabled":false})";
  auto written =
      write_state_file(data_dir, kSettingsFileName, ".lan-network-settings-", text, LanFailure::kNetworkSaveFailed);
  if (!written) return lan_fail(LanFailure::kNetworkSaveFailed);
  // Memory changes only after the file was written, so a failed save keeps the previous setting in
  // force.
  settings.loaded = true;
  settings.enabled = enabled ? Setting::kOn : Setting::kOff;
  return {};
}

void lan_discovery_startup(DiscoveryCore& core, app::AppContext* app, std::shared_ptr<LanSyncState> lan,
                           const std::string& data_dir) {
  std::lock_guard settings_lock(core.settings_mutex);
  std::lock_guard runtime_lock(core.runtime_mutex);
  // An existing run or a begun shutdown leaves last_error as it was.
  if (core.runtime || core.shutdown_flag.load()) return;
  std::optional<std::string> outcome;
  if (data_dir.empty()) {
    outcome = std::string(lan_failure_text(LanFailure::kNetworkLoadFailed));
  } else if (auto loaded = lan_network_settings_load(core.settings, data_dir); !loaded) {
    outcome = loaded.error().text();
  } else if (core.settings.enabled == Setting::kOn) {
    auto run = lan_discovery_start(core, app, std::move(lan), data_dir);
    if (!run) {
      outcome = run.error().text();
    } else {
      discovery_identity_refresh(core, *(*run)->context->trust);
      core.runtime = std::move(*run);
    }
  }
  std::lock_guard error_lock(core.last_error_mutex);
  // An empty outcome clears an earlier error, also when the setting is off or unset and no run was
  // started.
  core.last_error = outcome;
}

}  // namespace tessmark::lan_sync
