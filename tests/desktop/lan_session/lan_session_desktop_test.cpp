// The LAN view of the real application, driven from Chromium through the test bridge,
// against a scripted coordinator. Everything runs in a network namespace this test makes
// and removes (as root): the application, Xvfb, Chromium, the bridge on the namespace's
// 127.0.0.1 and the coordinator on 10.69.1.1.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "lan_sync/netns_fixture.h"
#include "testing/running_app.h"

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
    expect_page_plan(page, 8);
    if (const char* keep = std::getenv("TESSMARK_KEEP_SHOTS"))
      for (const char* shot : {"connected.png", "disconnected.png"})
        std::filesystem::copy_file(shots + "/" + shot, std::string(keep) + "/" + shot,
                                   std::filesystem::copy_options::overwrite_existing);
  }
  EXPECT_EQ(::setns(own, CLONE_NEWNET), 0);
  ::close(own);
  lan_sync::netns::run("ip netns del " + ns);
}

}  // namespace
}  // namespace tessmark
