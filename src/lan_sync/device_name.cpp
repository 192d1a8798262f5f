// The device name shown to peers.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "lan_sync/lan_sync.h"
#include "support/text.h"

namespace tessmark::lan_sync {
namespace {

// Not blank, at most 64 characters, no control characters; `name` is valid UTF-8.
bool is_valid_device_name(const std::string& name) {
  if (name.empty()) return false;
  std::size_t count = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    if (c < 0x20 || c == 0x7f) return false;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9f) return false;
    ++count;
  }
  return count <= 64;
}

}  // namespace

std::string lan_device_name(const std::string& data_dir) {
  const std::string fallback = "Tessmark \u00b7 linux";
  std::ifstream in(data_dir + "/lan-device-name.txt", std::ios::binary);
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    if (is_valid_utf8(text.str())) {
      // A present but invalid file never falls through to the environment.
      std::string name = trim_unicode_white_space(text.str());
      return is_valid_device_name(name) ? name : fallback;
    }
  }
  const char* env = std::getenv("COMPUTERNAME");
  if (!env || !is_valid_utf8(env)) env = std::getenv("HOSTNAME");
  if (env && is_valid_utf8(env)) {
    std::string name = trim_unicode_white_space(env);
    if (is_valid_device_name(name)) return name;
  }
  return fallback;
}

std::shared_ptr<LanSyncState> load_lan_device_name(const std::string& data_dir) {
  auto state = std::make_shared<LanSyncState>();
  state->session.device_name = lan_device_name(data_dir);
  return state;
}

void manage_lan_sync(app::AppContext& context) {
  app::manage_once(context, load_lan_device_name(context.data_dir()));
  app::manage_once(context, std::make_shared<DropFileState>());
  app::manage_once(context, std::make_shared<DiscoveryState>());
}

}  // namespace tessmark::lan_sync
