// The real application (Alpha, in Chinese) is a member of a group that tessmark-ipc hosts
// (Beta), with a second member (Gamma); each in a network namespace of its own, pasted
// content shared. Alpha's link goes down past its expiry while Gamma and Alpha each make
// texts; once it is back, Alpha's paste list shows Gamma's texts, once each, and Alpha's text
// reaches Gamma. Then Beta is killed: Alpha's window says its host is lost as soon as the
// member knows it, in a sentence (no code on screen), never lists the killed host as still
// syncing, and says connected again once the group re-formed. Root only.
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
using lan_sync::ipc_instance::query;
using lan_sync::ipc_instance::until;
using lan_sync::netns::Namespaces;
using namespace std::chrono_literals;

constexpr int kInterval = 3;

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string count_of(const std::string& home, const std::string& text) {
  const auto rows = query(home, "SELECT count(*) FROM paste_items WHERE text_content = '" + text + "'");
  return rows.empty() ? "no row" : rows.front();
}

// What the window shows of the group, sampled whenever it changes (kept in the page across
// calls): the title-bar button, the session's tag, alert and offer of a new group (with the
// state the drawer drew them for), the killed host's row among the devices, a SYNC_ code
// outside a details line, and what the member's status says meanwhile.
constexpr const char* kTimeline = R"(
  const timeline = (window.__timeline ??= { samples: [], last: '' });
  const look = async () => {
    const b = document.querySelector('.topbar [data-topbar-shortcut="6"]');
    const tag = document.querySelector('.lan-session-state');
    const beta = device('Beta');
    const alert = document.querySelector('.lan-session-error, [data-testid=lan-devices] .ant-alert');
    const session = document.querySelector('.lan-session-error');
    const drawn = document.querySelector('.lan-session');
    const repair = document.querySelector('[data-testid=lan-repair-state]');
    const status = await ipc('get_lan_sync_status');
    const s = { button: b.dataset.syncState, label: b.getAttribute('aria-label'), tag: tag ? tag.innerText : '',
                beta: beta ? beta.querySelector('[data-testid=lan-device-state]').innerText : '',
                alert: alert ? alert.innerText : '', repair: repair ? repair.innerText : '', codes: codesOnScreen(document.body).join(' '),
                session: session ? session.innerText : '', offer: !!document.querySelector('.lan-session-start, .lan-session-mode'),
                drawn: drawn ? drawn.dataset.lanState : '', silent: tag ? tag.dataset.hostSilent === 'true' : false,
                state: status.state, hostLost: !!status.hostLost, peers: status.peers.length };
    const key = JSON.stringify(s);
    if (key !== timeline.last) {
      timeline.last = key;
      timeline.samples.push({ at: Date.now(), ...s });
    }
    return s;
  };
  // Looks every 200 ms until `done` holds for a look, 50 s at most (a page call has a minute).
  const follow = async (done, ms = 50000) => {
    const end = Date.now() + ms;
    for (;;) {
      const s = await look();
      if (done(s) || Date.now() > end) return { reached: done(s), samples: timeline.samples };
      await new Promise((r) => setTimeout(r, 200));
    }
  };
)";

TEST(LanAwayWindow, WhatAnOutageAndAFailoverLeaveReachesTheWindowAndItSaysWhatHappened) {
  if (const std::string why = lan_sync::netns::peer_test_unavailable("json"); !why.empty()) GTEST_SKIP() << why;
  Namespaces net("10.81.0", 3);
  ASSERT_TRUE(net.ok());
  testing::TempDir home, others;
  // Beta hosts with every category shared (pasted content too); Gamma joins later.
  Instance b(net.b(), others / "b");
  Json hosted = host_sharing_everything(b, "Beta", kInterval);
  ASSERT_EQ(hosted["state"], "hosting") << printable(hosted);
  const std::string link = hosted["invitation"];
  ASSERT_TRUE(enter_namespace(net.a()));
  prepare_lan_home(home, "Alpha", R"({"clipboard_collection_enabled":true})");
  RunningApp app(home, {});
  ASSERT_TRUE(app.connect()) << app.log();
  ASSERT_TRUE(app.wait_for([&] { return app.window("main")["ready"] == true; })) << app.log();
  const auto page = [&](const std::string& script) {
    return app.eval("main", std::string(kPageHelpers) + kDrawerHelpers + kTimeline + script);
  };
  const auto shot = [&](const std::string& name) {
    EXPECT_TRUE(app.snapshot("main", home / (name + ".png")).contains("ok")) << name;
    std::filesystem::copy_file(home / (name + ".png"), "/tmp/lan_away_" + name + ".png",
                               std::filesystem::copy_options::overwrite_existing);
  };
  Json joined = page(join_by_link_script(link, "Alpha"));
  ASSERT_TRUE(joined.contains("ok") && joined["ok"]["state"] == "connected") << printable(joined) << app.log();
  Instance c(net.c(), others / "c");
  c.enable_lan();
  ASSERT_EQ(c.ok("join_lan_sync", {{"invitation", link}, {"deviceName", "Gamma"}})["state"], "connected");
  // Everyone remembers the room of three (for the repair after the cut and the failover).
  ASSERT_TRUE(until([&] {
    return lan_sync::ipc_instance::remembered_members(home.path()) == 3 &&
           lan_sync::ipc_instance::remembered_members(b.home) == 3 && lan_sync::ipc_instance::remembered_members(c.home) == 3;
  }, 60s));
  ASSERT_TRUE(page("(await wait(() => document.querySelector('[data-workspace-option=\"paste\"]'))).click(); return true;")
                  .contains("ok"));

  // Alpha's link goes down; Gamma makes two texts and Alpha's user copies one meanwhile.
  ASSERT_TRUE(net.set_link(0, false));
  const std::vector<std::string> gammas = {"made on Gamma while Alpha was cut off 1", "made on Gamma while Alpha was cut off 2"};
  for (const auto& t : gammas) c.ok("save_text_snippet", {{"content", t}});
  const std::string alphas = "copied on Alpha while it was cut off";
  const std::vector<std::string> x_env = {"DISPLAY=" + app.app_environment("DISPLAY"),
                                          "XAUTHORITY=" + app.app_environment("XAUTHORITY")};
  ASSERT_EQ(testing::run_process({"/bin/sh", "-c", "xclip -selection clipboard -i >/dev/null 2>&1"}, alphas, x_env).exit_code, 0);
  ASSERT_TRUE(page("return await ipc('retry_clipboard_collection');").contains("ok"));
  EXPECT_TRUE(until([&] { return count_of(home.path(), alphas) == "1"; }, 30s)) << "the copy was not collected";
  // Past the expiry: the host lets Alpha go (three intervals and 15 s of silence).
  ASSERT_TRUE(until([&] { return b.ok("get_lan_sync_status")["peers"].size() == 2; }, 60s))
      << printable(b.ok("get_lan_sync_status"));
  const Json cut_off = page("return await look();");
  // Nothing says connected while the host cannot be reached.
  EXPECT_NE(cut_off["ok"]["button"], "connected") << printable(cut_off);
  EXPECT_EQ(cut_off["ok"]["codes"], "") << printable(cut_off);
  ASSERT_TRUE(net.set_link(0, true));
  const std::int64_t back_at = wall_ms();

  // Back: the list shows what Gamma made, each once, without a reload by hand; Gamma gets Alpha's.
  Json listed = page("const TEXTS = " + Json(gammas).dump() + ", OWN = " + Json(alphas).dump() + ";" + R"(
    const rows = () => [...document.querySelectorAll('[data-history-row]')].map((r) => r.innerText);
    const times = (t) => rows().filter((r) => r.includes(t)).length;
    let connectedAt = null, shownAt = null;
    const end = Date.now() + 55000;
    while ((connectedAt === null || shownAt === null) && Date.now() < end) {
      const s = await ipc('get_lan_sync_status');
      if (connectedAt === null && s.state === 'connected' && s.peers.length === 3 && !s.hostLost) connectedAt = Date.now();
      if (shownAt === null && TEXTS.every((t) => times(t) >= 1)) shownAt = Date.now();
      await new Promise((r) => setTimeout(r, 200));
    }
    return { connectedAt, shownAt, counts: [...TEXTS, OWN].map(times), status: await ipc('get_lan_sync_status') };)");
  ASSERT_TRUE(listed.contains("ok")) << printable(listed);
  const Json& l = listed["ok"];
  EXPECT_EQ(l["counts"], Json::array({1, 1, 1})) << printable(l) << printable(cut_off);
  ASSERT_TRUE(l["connectedAt"].is_number()) << "never back in the group of three: " << printable(l);
  ASSERT_TRUE(l["shownAt"].is_number()) << "the list never showed Gamma's texts: " << printable(l);
  const double connected_s = (l["connectedAt"].get<std::int64_t>() - back_at) / 1000.0;
  const double shown_s = (l["shownAt"].get<std::int64_t>() - l["connectedAt"].get<std::int64_t>()) / 1000.0;
  EXPECT_TRUE(until([&] { return count_of(c.home, alphas) == "1"; }, 30s)) << "Alpha's text never left it";
  const double left_s = (wall_ms() - l["connectedAt"].get<std::int64_t>()) / 1000.0;
  std::cout << "[ figure ] back in the group " << connected_s << " s after the link; Gamma's texts in the list "
            << shown_s << " s later, Alpha's on Gamma " << left_s << " s after it was back\n";
  EXPECT_LE(shown_s, 2 * kInterval + 1.0) << printable(l);
  EXPECT_LE(left_s, 2 * kInterval + 1.0);
  for (const std::string& h : {home.path(), b.home, c.home})
    EXPECT_TRUE(query(h, "SELECT text_content FROM paste_items GROUP BY text_content HAVING count(*) > 1").empty()) << h;
  EXPECT_EQ(count_of(b.home, alphas), "1");
  shot("outage_back");

  // The failover: with the drawer open, Beta is killed.
  ASSERT_TRUE(page(R"(
    (await wait(() => document.querySelector('.topbar [data-topbar-shortcut="6"]'))).click();
    await wait(() => document.querySelector('.ant-drawer-open') && drawer() && document.querySelector('.lan-session'));
    await wait(atRest, 60000);
    await until(async () => { const s = await look(); return s.state === 'connected' && s.peers === 3 && s.button === 'connected'; }, 30000);
    return true;)").contains("ok"));
  ASSERT_EQ(b.ok("get_lan_sync_status")["state"], "hosting");
  b.kill_now();
  const std::int64_t killed_at = wall_ms();
  // The member knows its host is gone (its session ended, or it says the host is lost).
  const std::string noticed = "(s) => s.state !== 'connected' || s.hostLost";
  const std::string told = "(s) => s.button !== 'connected' && !s.tag.includes('已连接')";
  Json lost = page("return await follow((s) => (" + noticed + ")(s) && (" + told + ")(s));");
  ASSERT_TRUE(lost.contains("ok")) << printable(lost);
  shot("failover_lost");
  // Recovery takes over a second or so later: what the drawer says while the group re-forms.
  ASSERT_TRUE(page("return await follow((s) => s.tag === '正在恢复连接' || s.button === 'connected', 15000);").contains("ok"));
  shot("failover_reforming");
  Json reformed = page(R"(return await follow((s) => s.button === 'connected' && s.label.includes('已连接 1 台设备') &&
                                                        (s.state === 'hosting' || s.state === 'connected') && !s.hostLost);)");
  ASSERT_TRUE(reformed.contains("ok")) << printable(reformed);
  if (!reformed["ok"]["reached"].get<bool>())
    reformed = page(R"(return await follow((s) => s.button === 'connected' && s.label.includes('已连接 1 台设备') &&
                                                          (s.state === 'hosting' || s.state === 'connected') && !s.hostLost);)");
  shot("failover_reformed");
  // Recovery looks again every 2 s: its tag follows the group, and its failure to reach the
  // killed host goes once the group is back.
  Json settled = page("return await follow((s) => s.repair.includes('已连接') && !s.alert, 20000);");
  ASSERT_TRUE(settled.contains("ok")) << printable(settled);
  shot("failover_settled");
  const Json& samples = settled["ok"]["samples"];
  std::cout << "window after the kill:\n";
  std::int64_t noticed_at = 0, told_at = 0, reformed_at = 0;
  for (const Json& s : samples) {
    const std::int64_t at = s["at"].get<std::int64_t>();
    if (at < killed_at) continue;
    std::cout << "  +" << (at - killed_at) / 1000.0 << " s " << s.dump() << "\n";
    if (!noticed_at && (s["state"] != "connected" || s["hostLost"].get<bool>())) noticed_at = at;
    if (!told_at && s["button"] != "connected" && s["tag"].get<std::string>().find("已连接") == std::string::npos) told_at = at;
    if (told_at && !reformed_at && s["button"] == "connected") reformed_at = at;
    EXPECT_EQ(s["codes"], "") << "a code on screen: " << s.dump();
  }
  // The killed host's last record said it hosts; it is asked again once it left the session
  // (2 s for its answer, a second each for the check and the drawer's read). A sample holds
  // until the next one.
  for (std::size_t i = 0; i + 1 < samples.size(); ++i) {
    if (told_at && samples[i]["beta"] == "正在同步中") {
      EXPECT_LE(samples[i + 1]["at"].get<std::int64_t>(), told_at + 4000)
          << "the killed host still listed as syncing: " << samples[i].dump();
    }
  }
  // While recovery re-forms the group the drawer says so, tags it as the title bar does and
  // offers no new group (it would split the group coming back). The drawer and the title bar
  // read the status apart, a second each: a stretch where they differ may last 2 s.
  const std::string reforming_tag = "正在恢复连接", silent_tag = "主机无响应，正在重新连接…";
  bool said_reforming = false;
  std::int64_t apart_since = 0, offered_since = 0;
  for (std::size_t i = 0; i + 1 < samples.size(); ++i) {
    const Json& s = samples[i];
    const std::int64_t at = s["at"].get<std::int64_t>(), until = samples[i + 1]["at"].get<std::int64_t>();
    if (at < killed_at) continue;
    const std::string tag = s["tag"].get<std::string>(), session = s["session"].get<std::string>();
    if (tag == reforming_tag) {
      EXPECT_FALSE(s["offer"].get<bool>()) << "a new group offered while re-forming: " << s.dump();
      if (!session.empty()) {
        EXPECT_NE(session.find("同步组的主机没有响应"), std::string::npos) << s.dump();
        EXPECT_EQ(session.find("同一网络"), std::string::npos) << "told to check the network while re-forming: " << s.dump();
        said_reforming = true;
      }
    }
    const bool recovering = s["button"] == "recovering";
    const bool apart = recovering && tag != reforming_tag && tag != silent_tag;
    apart_since = apart ? (apart_since ? apart_since : at) : 0;
    if (apart) {
      EXPECT_LE(until - apart_since, 2000) << "the tag is not the title bar's: " << s.dump();
    }
    const bool offered = recovering && s["offer"].get<bool>();
    offered_since = offered ? (offered_since ? offered_since : at) : 0;
    if (offered) {
      EXPECT_LE(until - offered_since, 2000) << "a new group offered while recovering: " << s.dump();
    }
    // In the group again (this device hosts it or is a member), an earlier attempt's failure is over.
    if ((s["drawn"] == "hosting" || s["drawn"] == "connected") && !s["silent"].get<bool>()) {
      EXPECT_EQ(s["alert"].get<std::string>().find("无法联系之前同步组中的设备"), std::string::npos) << s.dump();
    }
  }
  EXPECT_TRUE(said_reforming) << "the window never said the group is re-forming";
  EXPECT_TRUE(lost["ok"]["reached"].get<bool>()) << printable(lost);
  ASSERT_NE(noticed_at, 0) << "the member never noticed";
  ASSERT_NE(told_at, 0) << "the window never said the host was lost";
  // The title bar and the drawer read the status each second.
  EXPECT_LE(told_at - noticed_at, 2500) << "told " << (told_at - noticed_at) << " ms after the member knew";
  // Silent for two intervals and 5 s at most, with the poll's margin.
  EXPECT_LE(noticed_at - killed_at, (2 * kInterval + 5 + 3) * 1000);
  EXPECT_TRUE(reformed["ok"]["reached"].get<bool>()) << printable(reformed);
  EXPECT_TRUE(settled["ok"]["reached"].get<bool>()) << "recovery still says it cannot reach the group";
  EXPECT_LE(samples.back()["at"].get<std::int64_t>() - reformed_at, 8000) << "recovery settled late";
  std::cout << "[ figure ] host lost on screen " << (told_at - killed_at) / 1000.0 << " s after the kill (the member knew "
            << (noticed_at - killed_at) / 1000.0 << " s after it); connected again "
            << (reformed_at - killed_at) / 1000.0 << " s after it, recovery's tag " << (samples.back()["at"].get<std::int64_t>() - killed_at) / 1000.0
            << " s after it\n";
}

}  // namespace
}  // namespace tessmark
