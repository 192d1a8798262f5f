// The device name shown to peers.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "lan_sync/discovery/discovery_state.h"
#include "lan_sync/lan_sync.h"
#include "lan_sync/device/sending_rule.h"
#include "lan_sync/device/trust.h"
#include "support/text.h"

namespace tessmark::lan_sync {

// Picks this device's name from a file, then the environment, then a fixed fallback, and sets up
// the shared LAN state around it. manage_lan_sync fills the state from the data directory before
// registering it, then connects discovery to it, so later users find both ready.
std::string lan_device_name(const std::string& data_dir) {
  const std::string fallback = "Tessmark \u00b7 linux";
  std::ifstream in(data_dir + "/lan-device-name.txt", std::ios::binary);
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    // Text that is not UTF-8 counts like a missing file, and the environment is asked instead.
    if (is_valid_utf8(text.str())) {
      // A present but invalid file never falls through to the environment.
      std::string name = trim_unicode_white_space(text.str());
      return validate_device_name(name).has_value() ? name : fallback;
    }
  }
  const char* env = std::getenv("COMPUTERNAME");
  // HOSTNAME is asked only if COMPUTERNAME is unset or not UTF-8. A COMPUTERNAME that merely fails
  // validation leads to the fallback.
  if (!env || !is_valid_utf8(env)) env = std::getenv("HOSTNAME");
  if (env && is_valid_utf8(env)) {
    std::string name = trim_unicode_white_space(env);
    if (validate_device_name(name).has_value()) return name;
  }
  return fallback;
}

std::shared_ptr<LanSyncState> load_lan_device_name(const std::string& data_dir) {
  auto state = std::make_shared<LanSyncState>();
  state->session.device_name = lan_device_name(data_dir);
  return state;
}

void manage_lan_sync(app::AppContext& context) {
  auto state = load_lan_device_name(context.data_dir());
  load_sending_rule_into(*state, context.data_dir());
  lan_change_totals_load(state->totals, context.data_dir());
  app::manage_once(context, state);
  auto drops = std::make_shared<DropFileState>();
  state->drops = drops;
  app::manage_once(context, drops);
  auto discovery = make_discovery_state();
  // The group, recovery and forget hooks are in place before the discovery state is registered.
  lan_discovery_connect_group(*discovery->core, context, state);
  lan_discovery_connect_recovery(*discovery->core, context, state);
  lan_discovery_connect_forget(discovery->core, *state);
  app::manage_once(context, discovery);
}

}  // namespace tessmark::lan_sync
