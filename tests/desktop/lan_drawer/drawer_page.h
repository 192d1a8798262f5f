// What the window tests of the LAN drawer share: in the page, finding the drawer, its devices
// and buttons, waiting for it to rest, the codes left on screen and a member's join by a link;
// around it, the namespace the application runs in, its home and a host sharing everything.
#pragma once
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "lan_sync/device/sending_rule.h"
#include "lan_sync/ipc_instance.h"
#include "support/json.h"
#include "testing/temp_dir.h"

namespace tessmark {

inline constexpr const char* kDrawerHelpers = R"(
  const drawer = () => document.querySelector('[data-testid=lan-devices]');
  const device = (name) => [...document.querySelectorAll('[data-testid=lan-device]')].find((d) => d.innerText.includes(name));
  const button = (root, label) => [...root.querySelectorAll('button')].find((b) => b.innerText.replace(/\s/g, '') === label.replace(/\s/g, ''));
  // Waits for a probe that answers a promise (a command's answer), 200 ms apart.
  const until = async (probe, ms) => {
    const end = Date.now() + ms;
    for (;;) {
      if (await probe()) return true;
      if (Date.now() > end) throw new Error('timed out: ' + probe);
      await new Promise((r) => setTimeout(r, 200));
    }
  };
  // The drawer at rest: no slide (a motion class while it runs), inside the window.
  const atRest = () => {
    const w = document.querySelector('.drawer-sync .ant-drawer-content-wrapper');
    if (!w || /motion/.test(w.className)) return false;
    const r = w.getBoundingClientRect();
    return r.width > 0 && r.right <= window.innerWidth + 1;
  };
  // Controls whose box leaves the window once the drawer is at rest (texts that only
  // restate a key: rawKeys(drawer())).
  const layoutFaults = async () => {
    await wait(atRest, 60000);
    return [...drawer().querySelectorAll('button, input, textarea, .ant-switch, .ant-checkbox')]
      .filter((e) => e.offsetParent !== null)
      .filter((e) => { const r = e.getBoundingClientRect(); return r.left < 0 || r.right > window.innerWidth + 1; })
      .map((e) => e.outerHTML.slice(0, 80));
  };
  // A code such as SYNC_INVALID_INVITATION outside the details lines.
  const codesOnScreen = (root) => {
    const copy = root.cloneNode(true);
    copy.querySelectorAll('.lan-error-details').forEach((d) => d.remove());
    document.body.appendChild(copy);
    const found = copy.innerText.match(/SYNC_[A-Z_]+/g) || [];
    copy.remove();
    return found;
  };
)";

// A page script that joins the group of `link` as `name` and answers the join's status. A join
// is refused until LAN discovery runs, which starts with the application: tried for a minute.
inline std::string join_by_link_script(const std::string& link, const std::string& name) {
  return R"(
    const joinBy = Date.now() + 60000;
    for (;;) {
      try {
        return await ipc('join_lan_sync', {invitation: )" + Json(link).dump() + ", deviceName: " + Json(name).dump() + R"(});
      } catch (e) {
        if (Date.now() > joinBy) throw e;
        await new Promise((r) => setTimeout(r, 500));
      }
    })";
}

// Moves this process into network namespace `ns`: the application it starts from then on,
// its display and its test bridge all run there. False when the namespace refused it.
inline bool enter_namespace(const std::string& ns) {
  const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return entered;
}

// An application home with LAN network access on, the device named `name` (when given) and
// `settings` as its settings.json (when given).
inline void prepare_lan_home(const testing::TempDir& home, const std::string& name, const std::string& settings = "") {
  std::filesystem::create_directories(home / ".pix_hub");
  std::ofstream(home / ".pix_hub/lan-network-settings.json") << R"({"version":1,"enabled":true})";
  if (!name.empty()) std::ofstream(home / ".pix_hub/lan-device-name.txt") << name;
  if (!settings.empty()) std::ofstream(home / ".pix_hub/settings.json") << settings;
}

// `host` switches LAN sync on and hosts a group as `name` that shares every category (pasted
// content too) every `interval` seconds; the start's answer.
inline Json host_sharing_everything(lan_sync::ipc_instance::Instance& host, const std::string& name, int interval) {
  host.enable_lan();
  lan_sync::SyncScope scope = lan_sync::default_sync_scope();
  for (auto& f : scope.flags) f = true;
  return host.ok("start_lan_sync", {{"deviceName", name}, {"intervalSeconds", interval}, {"scope", lan_sync::sync_scope_json(scope)}});
}

}  // namespace tessmark
