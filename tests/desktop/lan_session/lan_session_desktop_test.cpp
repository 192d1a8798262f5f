// The LAN view of the real application, driven from Chromium through the test bridge,
// against a scripted coordinator, and the list of a member whose group a tessmark-ipc
// instance hosts. Everything runs in network namespaces these tests make and remove (as
// root): the application, Xvfb, Chromium, the bridge on the namespace's 127.0.0.1 and the
// coordinator.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

#include "lan_sync/ipc_instance.h"
#include "lan_sync/netns_fixture.h"
#include "lan_sync/device/sending_rule.h"
#include "testing/printable.h"
#include "testing/running_app.h"

using tessmark::testing::printable;

namespace tessmark {
namespace {

using lan_sync::netns::Child;
using namespace std::chrono_literals;

TEST(LanSessionWindow, TheViewShowsConnectedThenDisconnectedInChromium) {
  if (const std::string why = lan_sync::netns::peer_test_unavailable("cryptography"); !why.empty()) GTEST_SKIP() << why;
  const std::string ns = "tmsw" + std::to_string(::getpid());
  ASSERT_TRUE(lan_sync::netns::run("ip netns add " + ns) && lan_sync::netns::run("ip -n " + ns + " link set lo up") &&
              lan_sync::netns::run("ip -n " + ns + " addr add 10.69.1.1/24 dev lo"));
  const int own = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(target, 0);
  ASSERT_EQ(::setns(target, CLONE_NEWNET), 0) << "children started from here live in the namespace";
  ::close(target);
  {
    testing::TempDir home;
    const std::string labels = home / "labels.json", shots = home / "shots";
    std::filesystem::create_directories(shots);
    lan_sync::netns::write_our_labels(labels);
    auto coordinator = std::make_unique<Child>(
        ns, std::vector<std::string>{"/usr/bin/python3", lan_sync::netns::lan_script("session_coordinator.py"),
                                     lan_sync::netns::lan_peer_dir(), labels, "10.69.1.1", "3"});
    Json hosting = coordinator->event("hosting");
    ASSERT_TRUE(hosting.is_object());
    // Joining needs LAN sync switched on (discovery runs inside this namespace only).
    std::filesystem::create_directories(home / ".pix_hub");
    std::ofstream(home / ".pix_hub/lan-network-settings.json") << R"({"version":1,"enabled":true})";
    RunningApp app(home);
    ASSERT_TRUE(app.connect()) << app.log();
    ASSERT_TRUE(app.wait_for([&] { return app.window("main")["ready"] == true; })) << app.log();
    testing::ProcessResult page;
    std::thread browser([&] {
      page = run_browser_page(app, "lan_session_page.mjs", {hosting["link"].get<std::string>(), shots});
    });
    for (int i = 0; i < 1200 && !std::filesystem::exists(shots + "/connected.png"); ++i)
      std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(std::filesystem::exists(shots + "/connected.png"));
    EXPECT_TRUE(coordinator->event("request", 20s, [](const Json& j) { return j["kind"] == "exchange"; }).is_object())
        << "the joined session exchanges with the coordinator";
    coordinator->send("gone");
    browser.join();
    expect_page_plan(page, 10);
    if (const char* keep = std::getenv("TESSMARK_KEEP_SHOTS"))
      for (const char* shot : {"connected.png", "disconnected.png"})
        std::filesystem::copy_file(shots + "/" + shot, std::string(keep) + "/" + shot,
                                   std::filesystem::copy_options::overwrite_existing);
  }
  EXPECT_EQ(::setns(own, CLONE_NEWNET), 0);
  ::close(own);
  lan_sync::netns::run("ip netns del " + ns);
}

// A group that a tessmark-ipc instance hosts in one namespace, and the real application (with
// its browser) in the other: `body` gets the host, its answer to the start, the application,
// its home and the folder of the screenshots.
using WindowMemberBody = std::function<void(lan_sync::ipc_instance::Instance& host, const Json& hosted, RunningApp& app,
                                            const testing::TempDir& home, const std::string& shots)>;
void with_window_member(const std::string& subnet, const WindowMemberBody& body) {
  lan_sync::netns::Namespaces net(subnet, 2);
  ASSERT_TRUE(net.ok());
  // A browser whose link gets its address while a page loads fails the page's requests: the
  // window then shows its failure screen instead of the list.
  ASSERT_TRUE(net.settled()) << "the namespaces' links keep a tentative address";
  testing::TempDir tmp;
  lan_sync::ipc_instance::Instance host(net.b(), tmp / "host");
  host.enable_lan();
  lan_sync::SyncScope scope = lan_sync::default_sync_scope();
  for (auto& f : scope.flags) f = true;
  Json hosted = host.ok("start_lan_sync", {{"deviceName", "Host"}, {"intervalSeconds", 3}, {"scope", lan_sync::sync_scope_json(scope)}});
  ASSERT_EQ(hosted["state"], "hosting") << printable(hosted);
  const int own = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = ::open(("/var/run/netns/" + net.a()).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(target, 0);
  ASSERT_EQ(::setns(target, CLONE_NEWNET), 0) << "the application and its browser live in the member's namespace";
  ::close(target);
  [&] {
    testing::TempDir home;
    const std::string shots = home / "shots";
    std::filesystem::create_directories(shots);
    std::filesystem::create_directories(home / ".pix_hub");
    std::ofstream(home / ".pix_hub/lan-network-settings.json") << R"({"version":1,"enabled":true})";
    RunningApp app(home);
    ASSERT_TRUE(app.connect()) << app.log();
    ASSERT_TRUE(app.wait_for([&] { return app.window("main")["ready"] == true; })) << app.log();
    body(host, hosted, app, home, shots);
  }();
  EXPECT_EQ(::setns(own, CLONE_NEWNET), 0);
  ::close(own);
}

// The host saves `content` as the note of its text record `text`.
void save_host_note(lan_sync::ipc_instance::Instance& host, const std::string& text, const std::string& content) {
  const std::string id = host.one("SELECT id FROM paste_items WHERE text_content = '" + text + "'");
  Json now = host.ok("get_record_note", {{"kind", "paste"}, {"recordId", id}});
  host.ok("save_record_note", {{"kind", "paste"}, {"recordId", id}, {"expectedRowVersion", now["rowVersion"]},
                               {"storageRevision", now["storageRevision"]}, {"content", content}});
}

// The host makes `text` once the window's application is in its group; true once the
// application's store holds it.
bool shared_with_window(lan_sync::ipc_instance::Instance& host, const testing::TempDir& home, const std::string& text) {
  EXPECT_TRUE(lan_sync::ipc_instance::until([&] { return host.ok("get_lan_sync_status")["peers"].size() == 2; }, 90s));
  host.ok("save_text_snippet", {{"content", text}});
  return lan_sync::ipc_instance::until([&] {
    return lan_sync::ipc_instance::query(home.path(), "SELECT count(*) FROM paste_items WHERE text_content = '" + text + "'") ==
           std::vector<std::string>{"1"};
  }, 90s);
}

void keep_shots(const std::string& shots, std::initializer_list<const char*> names) {
  if (const char* keep = std::getenv("TESSMARK_KEEP_SHOTS"))
    for (const char* shot : names)
      if (std::filesystem::exists(shots + "/" + shot))
        std::filesystem::copy_file(shots + "/" + shot, std::string(keep) + "/" + shot,
                                   std::filesystem::copy_options::overwrite_existing);
}

// The application is a member of a group that a tessmark-ipc instance hosts in another
// namespace; the note the host writes on a shared text, and then edits, shows on the card
// of the window's list each time, without a reload.
TEST(LanSessionWindow, ANoteEditedOnAnotherDeviceShowsOnTheCardWithoutAReload) {
  if (const std::string why = lan_sync::netns::peer_test_unavailable("json"); !why.empty()) GTEST_SKIP() << why;
  with_window_member("10.79.0", [](auto& host, const Json& hosted, RunningApp& app, const testing::TempDir& home,
                                   const std::string& shots) {
    const std::string text = "shared with the window";
    testing::ProcessResult page;
    std::thread browser([&] {
      page = run_browser_page(app, "lan_note_page.mjs",
                              {hosted["invitation"].get<std::string>(), text, "first note", "second note", shots});
    });
    EXPECT_TRUE(shared_with_window(host, home, text));
    save_host_note(host, text, "first note");
    for (int i = 0; i < 1200 && !std::filesystem::exists(shots + "/first-note.png"); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(std::filesystem::exists(shots + "/first-note.png"));
    save_host_note(host, text, "second note");
    EXPECT_TRUE(lan_sync::ipc_instance::until([&] {
      return lan_sync::ipc_instance::query(home.path(), "SELECT count(*) FROM record_notes WHERE content = 'second note'") ==
             std::vector<std::string>{"1"};
    }, 90s));
    browser.join();
    expect_page_plan(page, 3);
    keep_shots(shots, {"first-note.png", "second-note.png", "failure.png"});
  });
}

// The same note changed on the window's device and on the host at once: the window says the
// yielded edit, whichever device made it, and its note editor offers that text again.
TEST(LanSessionWindow, ANoteChangedOnTwoDevicesAtOnceIsSaidAndOfferedAgainInTheWindow) {
  if (const std::string why = lan_sync::netns::peer_test_unavailable("json"); !why.empty()) GTEST_SKIP() << why;
  with_window_member("10.80.0", [](auto& host, const Json& hosted, RunningApp& app, const testing::TempDir& home,
                                   const std::string& shots) {
    const std::string text = "noted on two devices";
    testing::ProcessResult page;
    std::thread browser([&] {
      page = run_browser_page(app, "lan_note_conflict_page.mjs",
                              {hosted["invitation"].get<std::string>(), text, "first note", "the window's edit",
                               "the host's edit", shots});
    });
    EXPECT_TRUE(shared_with_window(host, home, text));
    save_host_note(host, text, "first note");
    // The host's edit goes as soon as the window's is on its way, before either has heard of the other.
    for (int i = 0; i < 1200 && !std::filesystem::exists(shots + "/before-conflict.png"); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(std::filesystem::exists(shots + "/before-conflict.png"));
    save_host_note(host, text, "the host's edit");
    browser.join();
    expect_page_plan(page, 5);
    // Both devices end with the same one of the two.
    const auto note_on = [&](const std::vector<std::string>& got) { return got.empty() ? std::string() : got.front(); };
    const std::string of_text = "SELECT n.content FROM record_notes n JOIN paste_items p ON p.id = n.record_id "
                                "WHERE n.kind = 'paste' AND p.text_content = '" + text + "'";
    EXPECT_TRUE(lan_sync::ipc_instance::until([&] {
      const std::string here = note_on(lan_sync::ipc_instance::query(home.path(), of_text));
      return here == host.one(of_text) && (here == "the window's edit" || here == "the host's edit");
    }, 30s)) << "window: " << note_on(lan_sync::ipc_instance::query(home.path(), of_text)) << ", host: " << host.one(of_text);
    keep_shots(shots, {"conflict-notice.png", "kept-note.png", "failure.png"});
  });
}

// A text's tags, then its favorite mark, set in the window and changed again on the host right
// after: the window says which part gave way, in Chinese and then in English.
TEST(LanSessionWindow, ATagOrFavoriteThatGaveWayToAnotherDeviceIsSaidInTheWindow) {
  if (const std::string why = lan_sync::netns::peer_test_unavailable("json"); !why.empty()) GTEST_SKIP() << why;
  with_window_member("10.81.0", [](auto& host, const Json& hosted, RunningApp& app, const testing::TempDir& home,
                                   const std::string& shots) {
    const std::string text = "tagged on two devices";
    testing::ProcessResult page;
    std::thread browser([&] {
      page = run_browser_page(app, "lan_parts_replaced_page.mjs", {hosted["invitation"].get<std::string>(), text, shots});
    });
    EXPECT_TRUE(shared_with_window(host, home, text));
    const std::string id = host.one("SELECT id FROM paste_items WHERE text_content = '" + text + "'");
    const auto when_shot = [&](const char* name) {
      for (int i = 0; i < 1800 && !std::filesystem::exists(shots + "/" + name); ++i) std::this_thread::sleep_for(50ms);
      return std::filesystem::exists(shots + "/" + name);
    };
    // The host changes each part again once the window's edit reached it.
    EXPECT_TRUE(when_shot("tagged-here.png"));
    EXPECT_TRUE(lan_sync::ipc_instance::until([&] {
      return host.one("SELECT group_concat(t.name) FROM paste_item_tags l JOIN tags t ON t.tag_pk = l.tag_pk "
                      "JOIN paste_items p ON p.item_pk = l.item_pk WHERE p.id = '" + id + "' AND t.id NOT LIKE 'system:%'") ==
             "window-tag";
    }, 30s));
    Json tag = host.ok("create_tag", {{"name", "host-tag"}});
    host.ok("set_record_tags", {{"kind", "paste"}, {"recordId", id}, {"tagIds", {tag["id"]}}});
    EXPECT_TRUE(when_shot("favorite-here.png"));
    const std::string favorite = "SELECT COALESCE(json_extract(unknown_json, '$.favoriteAtMs'), 0) > 0 FROM paste_items "
                                 "WHERE id = '" + id + "'";
    EXPECT_TRUE(lan_sync::ipc_instance::until([&] { return host.one(favorite) == "1"; }, 30s));
    host.ok("set_paste_favorite", {{"recordId", id}, {"favorite", false}});
    browser.join();
    expect_page_plan(page, 3);
    keep_shots(shots, {"tags-replaced-zh.png", "favorite-replaced-en.png", "failure.png"});
  });
}

}  // namespace
}  // namespace tessmark
