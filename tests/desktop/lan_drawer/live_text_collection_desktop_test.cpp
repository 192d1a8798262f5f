// Live text handed to a member's clipboard while that member collects its clipboard: the
// real application joins a group hosted by tessmark-ipc in another network namespace, with
// collection on and received text kept and copied. A minute of live text from the host
// ends on the member's clipboard and in its history, yet collection makes no item of it
// and nothing travels back; a text the user copies there is still collected and reaches
// the host. Root only.
#include <fcntl.h>
#include <sched.h>

#include <gtest/gtest.h>

#include "drawer_page.h"
#include "lan_sync/ipc_instance.h"
#include "lan_sync/device/sending_rule.h"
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
using Clock = std::chrono::steady_clock;

std::string one(const std::string& home, const std::string& sql) {
  auto rows = query(home, sql);
  return rows.empty() ? "no row" : rows.front();
}

TEST(LanLiveTextWindow, LiveTextOnACollectingMembersClipboardMakesNoItemThereAndTravelsNowhere) {
  if (const std::string why = lan_sync::netns::peer_test_unavailable("json"); !why.empty()) GTEST_SKIP() << why;
  Namespaces net("10.79.0", 2);
  ASSERT_TRUE(net.ok());
  testing::TempDir home, others;
  Instance a(net.a(), others / "a");
  // Every category travels (paste texts too), so anything the member kept could go back.
  Json hosted = host_sharing_everything(a, "Device A", 3);
  ASSERT_EQ(hosted["state"], "hosting") << printable(hosted);
  const std::string link = hosted["invitation"], host_id = hosted["localPeerId"];
  ASSERT_TRUE(enter_namespace(net.b()));
  prepare_lan_home(home, "",
                   R"({"clipboard_collection_enabled":true,"lan_transfer_save_received_text":true,"lan_transfer_copy_received_text":true})");
  RunningApp app(home, {});
  ASSERT_TRUE(app.connect()) << app.log();
  ASSERT_TRUE(app.wait_for([&] { return app.window("main")["ready"] == true; })) << app.log();
  const auto page = [&](const std::string& script) { return app.eval("main", std::string(kPageHelpers) + script); };
  Json joined = page(join_by_link_script(link, "Bee"));
  ASSERT_TRUE(joined.contains("ok") && joined["ok"]["state"] == "connected") << printable(joined) << app.log();
  const std::string b_id = joined["ok"]["localPeerId"];
  const std::vector<std::string> x_env = {"DISPLAY=" + app.app_environment("DISPLAY"),
                                          "XAUTHORITY=" + app.app_environment("XAUTHORITY")};
  const auto clipboard = [&] {
    return testing::run_process({"/usr/bin/xclip", "-selection", "clipboard", "-o"}, "", x_env).out;
  };
  // Received live text is kept under ids of its own; anything else is collection's or the user's.
  const std::string not_live = "SELECT count(*) FROM paste_items WHERE id NOT LIKE 'lan-live-%'";
  const std::string b_items = one(home.path(), not_live), a_items = one(others / "a", "SELECT count(*) FROM paste_items");

  // A minute of live text, two texts a second; the member's clipboard follows it.
  const auto started = Clock::now();
  int sent = 0;
  std::string last;
  for (; Clock::now() - started < 60s; ++sent) {
    last = "live text for the collecting member " + std::to_string(sent);
    a.ok("update_lan_live_text", {{"localPeerId", host_id}, {"text", last}, {"targets", {b_id}},
                                  {"revision", sent + 1}, {"manual", true}});
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(until([&] { return clipboard() == last; }, 60s)) << "clipboard: " << clipboard();
  EXPECT_TRUE(until([&] { return one(home.path(), "SELECT count(*) FROM paste_items WHERE text_content = '" + last + "'") == "1"; },
                    60s));
  // Two rounds later still: no item of collection's, nothing sent, nothing new on the host.
  const Json before = page("return await ipc('get_lan_sync_status');");
  EXPECT_TRUE(until([&] {
    const Json now = page("return await ipc('get_lan_sync_status');");
    return now["ok"]["lastSyncAt"].is_number() && now["ok"]["lastSyncAt"].get<double>() >
                                                      before["ok"]["lastSyncAt"].get<double>() + 6000;
  }, 60s));
  const Json status = page("return await ipc('get_lan_sync_status');")["ok"];
  std::cout << sent << " live texts sent; the member holds "
            << one(home.path(), "SELECT count(*) FROM paste_items WHERE id LIKE 'lan-live-%'") << " of them in its history, "
            << "sent " << status["sentChanges"] << " changes\n";
  EXPECT_EQ(status["state"], "connected") << printable(status);
  EXPECT_EQ(one(home.path(), not_live), b_items);
  EXPECT_EQ(one(home.path(), "SELECT count(*) FROM paste_items WHERE text_content LIKE 'live text for the collecting member %' "
                      "GROUP BY text_content HAVING count(*) > 1"),
            "no row");
  EXPECT_EQ(status["sentChanges"], 0) << printable(status);
  EXPECT_EQ(one(others / "a", "SELECT count(*) FROM paste_items"), a_items);

  // Collection still runs: a text the user copies there is kept and reaches the host.
  const std::string copied = "copied by the user on the member";
  ASSERT_EQ(testing::run_process({"/bin/sh", "-c", "printf '%s' '" + copied + "' | xclip -selection clipboard -i >/dev/null 2>&1"}, "", x_env)
                .exit_code,
            0);
  EXPECT_TRUE(until([&] { return one(home.path(), "SELECT count(*) FROM paste_items WHERE text_content = '" + copied + "'") == "1"; },
                    60s));
  EXPECT_TRUE(until([&] {
    return one(others / "a", "SELECT count(*) FROM paste_items WHERE text_content = '" + copied + "'") == "1";
  }, 60s));
  // The member's paste history shows both, and only the user's copy as collected.
  Json shown = page(R"(
    (await wait(() => document.querySelector('[data-workspace-option="paste"]'))).click();
    await wait(() => { const t = document.body.innerText;
      return t.includes()" + Json(copied).dump() + R"() && t.includes()" + Json(last).dump() + R"(); });
    const entries = [...document.querySelectorAll('[data-history-row]')].map((e) => e.innerText)
        .filter((t) => t.includes('live text for the collecting member') || t.includes()" + Json(copied).dump() + R"());
    return { collected: entries.filter((t) => t.includes('自动收集')), live: entries.filter((t) => !t.includes('自动收集')).length };)");
  ASSERT_TRUE(shown.contains("ok")) << printable(shown);
  ASSERT_EQ(shown["ok"]["collected"].size(), 1u) << printable(shown);
  EXPECT_NE(shown["ok"]["collected"][0].get<std::string>().find(copied), std::string::npos) << printable(shown);
  EXPECT_GT(shown["ok"]["live"].get<int>(), 0) << printable(shown);
  EXPECT_TRUE(app.snapshot("main", home / "member.png").contains("ok"));
  std::filesystem::copy_file(home / "member.png", "/tmp/lan_live_text_member.png",
                             std::filesystem::copy_options::overwrite_existing);
}

}  // namespace
}  // namespace tessmark
