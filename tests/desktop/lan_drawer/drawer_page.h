// What the window tests of the LAN drawer run in the page: finding the drawer, its devices and
// buttons, waiting for it to rest, and the codes left on screen; and a member's join by a link.
#pragma once
#include <string>

#include "support/json.h"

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

}  // namespace tessmark
