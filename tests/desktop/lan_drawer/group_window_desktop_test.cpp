// The real application hosts a group from its drawer inside a network namespace; two real
// instances (tessmark-ipc, own homes) join it from two other namespaces by the shown link,
// and the session panel lists both. Root only.
#include <fcntl.h>
#include <sched.h>

#include <gtest/gtest.h>

#include "drawer_page.h"
#include "lan_sync/ipc_instance.h"
#include "testing/app_page_test.h"
#include "testing/printable.h"
#include "testing/running_app.h"

using tessmark::testing::printable;

namespace tessmark {
namespace {

using lan_sync::ipc_instance::Instance;
using lan_sync::netns::Namespaces;

// Starts the real application as a group's host in namespace a and lets two back-end instances in
// b and c join by the link the page shows. The process enters namespace a before the application
// starts, so the application inherits that network. Page scripts hand their value back under "ok",
// and the link read by the first one is what the members are given. Once both have joined, a
// second script reads the session panel and measures its controls against the window's width.
TEST(LanGroupWindow, TheHostsSessionPanelListsBothJoinedDevices) {
  if (const std::string why = lan_sync::netns::peer_test_unavailable("json"); !why.empty()) GTEST_SKIP() << why;
  Namespaces net("10.77.0", 3);
  ASSERT_TRUE(net.ok());
  ASSERT_TRUE(enter_namespace(net.a()));
  testing::TempDir home, others;
  // The name given here is looked for in the panel's text at the end, so the host has to be listed
  // beside its two members.
  prepare_lan_home(home, "Alpha");
  RunningApp app(home, {});
  ASSERT_TRUE(app.connect()) << app.log();
  ASSERT_TRUE(app.wait_for([&] { return app.window("main")["ready"] == true; })) << app.log();
  // Puts the shared helpers and two local ones in front of a script. `session` looks the panel up
  // anew on each use, so a redrawn panel is not read through an old element. `settled` allows one
  // pixel for fractional edges: in a window 1000 wide a right edge at 1000.6 passes, one at 1012
  // does not.
  const auto page = [&](const std::string& script) {
    return app.eval("main", std::string(kPageHelpers) + R"(
      const session = () => document.querySelector('.lan-session');
      const settled = () => {
        const w = document.querySelector('.drawer-sync .ant-drawer-content-wrapper');
        if (!w || /motion/.test(w.className)) return false;
        const r = w.getBoundingClientRect();
        return r.width > 0 && r.right <= window.innerWidth + 1;
      };
    )" + script);
  };
  // The start button is used once the panel reports 'stopped'. The last wait gives a falsy value
  // until the textarea has text, so the script ends with a link that is not empty.
  Json hosting = page(R"(
    (await wait(() => document.querySelector('.topbar [data-topbar-shortcut="6"]'))).click();
    await wait(() => document.querySelector('.ant-drawer-open') && session());
    await wait(() => session().dataset.lanState === 'stopped', 60000);
    (await wait(() => session().querySelector('.lan-session-start'))).click();
    await wait(() => session().dataset.lanState === 'hosting', 60000);
    return await wait(() => { const i = session().querySelector('.lan-session-invitation textarea'); return i && i.value; });)");
  // Both checks come before the conversion on the next line, which would throw for a value that is
  // not a string.
  ASSERT_TRUE(hosting.contains("ok") && hosting["ok"].is_string()) << printable(hosting) << app.log();
  const std::string link = hosting["ok"];

  Instance b(net.b(), others / "b"), c(net.c(), others / "c");
  for (auto [member, name] : {std::pair{&b, "Device B"}, std::pair{&c, "Device C"}}) {
    member->enable_lan();
    Json joined = member->ok("join_lan_sync", {{"invitation", link}, {"deviceName", name}});
    ASSERT_EQ(joined["state"], "connected") << printable(joined);
  }
  // Controls without an `offsetParent` are not displayed and are left out of the measuring. A
  // fault is reported as the first 80 characters of its HTML, enough to name the control in the
  // failure.
  Json shown = page(R"(
    await wait(() => session().innerText.includes('Device B') && session().innerText.includes('Device C'), 60000);
    await wait(settled, 60000);
    const faults = [...session().querySelectorAll('button, input, textarea')]
        .filter((e) => e.offsetParent !== null)
        .filter((e) => { const r = e.getBoundingClientRect(); return r.left < 0 || r.right > window.innerWidth + 1; })
        .map((e) => e.outerHTML.slice(0, 80));
    return { text: session().innerText, state: session().dataset.lanState, faults, raw: rawKeys(session()) };)");
  ASSERT_TRUE(shown.contains("ok")) << printable(shown) << app.log();
  EXPECT_EQ(shown["ok"]["state"], "hosting");
  EXPECT_NE(shown["ok"]["text"].get<std::string>().find("Alpha"), std::string::npos) << printable(shown);
  EXPECT_EQ(shown["ok"]["faults"], Json::array());
  EXPECT_EQ(shown["ok"]["raw"], Json::array());
  EXPECT_TRUE(app.snapshot("main", home / "group.png").contains("ok"));
  // The name in /tmp is the same on each run, so the copy must be allowed to overwrite:
  // `copy_file` otherwise fails when the target exists.
  std::filesystem::copy_file(home / "group.png", "/tmp/lan_group_window.png",
                             std::filesystem::copy_options::overwrite_existing);
}

}  // namespace
}  // namespace tessmark
