// The first-run guide and the update notice in the real application window (WebKitGTK under
// Xvfb): the guide opens on a first start in either language and not after it was finished, and
// the settings button carries the update notice only for a newer release.
#include <cstdlib>
#include <fstream>

#include "app_update/manifest_server.h"
#include "testing/running_app.h"

namespace tessmark {
namespace {

using testing::Answer;
using testing::manifest;
using testing::ManifestServer;

// The script's value; null while the page cannot answer yet (starting, reloading).
Json page_value(RunningApp& app, const std::string& script) {
  const Json reply = app.eval("main", script);
  return reply.is_object() && reply.contains("ok") ? reply["ok"] : Json();
}

// Every test serves the manifest from loopback, so the automatic check never leaves the machine.
class GuideAndUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TESSMARK_UPDATE_BASE_URL", server.base().c_str(), 1);
    for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) ::unsetenv(proxy);
    server.answer({404, ""});
  }
  void TearDown() override { ::unsetenv("TESSMARK_UPDATE_BASE_URL"); }
  ManifestServer server;
};

constexpr const char* kGuideTitle = R"(
  const title = document.querySelector('.onboarding-dialog .onboarding-title');
  return title && title.offsetParent !== null ? title.textContent : null;)";
constexpr const char* kGuideSeen = R"(
  return [document.querySelector('[data-onboarding-completed]')?.outerHTML ?? 'no marker',
          document.querySelector('.onboarding-dialog')?.outerHTML?.slice(0, 400) ?? 'no dialog'];)";
constexpr const char* kGuideState = R"(
  const marker = document.querySelector('[data-onboarding-completed]');
  return marker ? marker.dataset.onboardingCompleted : null;)";

TEST_F(GuideAndUpdate, TheGuideShowsOnAFirstStartUntilItIsFinished) {
  const std::pair<const char*, const char*> languages[] = {{nullptr, "Tessmark · 开始使用"}, {"en_US", "Tessmark · Get started"}};
  for (const auto& [language, title] : languages) {
    SCOPED_TRACE(title);
    testing::TempDir home;
    // The settings a first start writes: the guide pending (a file that lacks the key reads as
    // not pending). Without them the test fixture would mark the guide finished.
    std::filesystem::create_directories(home / ".pix_hub");
    if (language)
      std::ofstream(home / ".pix_hub/settings.json") << R"({"onboarding_pending":true,"language":")" << language << R"("})";
    else
      std::ofstream(home / ".pix_hub/settings.json") << R"({"onboarding_pending":true})";
    {
      RunningApp app(home);
      ASSERT_TRUE(app.connect()) << app.log();
      ASSERT_TRUE(app.wait_for([&] { return page_value(app, kGuideTitle).is_string(); }, 90s))
          << app.eval("main", kGuideSeen) << app.log();
      EXPECT_EQ(page_value(app, kGuideTitle), title);
      EXPECT_EQ(page_value(app, kGuideState), "false");
      app.eval("main", "document.querySelector('[data-onboarding=\"skip\"]').click()");
      // On a loaded machine the first click can come before the guide takes input: click again
      // now and then while it still shows.
      auto last_click = std::chrono::steady_clock::now();
      ASSERT_TRUE(app.wait_for([&] {
        if (std::chrono::steady_clock::now() - last_click > 10s && page_value(app, kGuideTitle).is_string()) {
          app.eval("main", "document.querySelector('[data-onboarding=\"skip\"]')?.click()");
          last_click = std::chrono::steady_clock::now();
        }
        return page_value(app, kGuideState) == "true" && page_value(app, kGuideTitle).is_null();
      }, 90s))
          << app.log();
      // Without a tray host the close button quits; the next start needs the run lock free.
      app.eval("main", "document.querySelector('.topbar .window-close').click()");
      ASSERT_TRUE(app.wait_exit(60s)) << app.log();
    }
    // The next start knows the guide was finished and does not open it (its bridge file is new).
    std::filesystem::remove(home / "bridge.json");
    RunningApp again(home);
    ASSERT_TRUE(again.connect()) << again.log();
    ASSERT_TRUE(again.wait_for([&] { return page_value(again, kGuideState) == "true"; }, 90s)) << again.log();
    EXPECT_TRUE(page_value(again, kGuideTitle).is_null());
  }
}

TEST_F(GuideAndUpdate, TheSettingsButtonShowsTheNoticeOnlyForANewerRelease) {
  testing::TempDir home;
  // A finished guide keeps the window free; the interface language is Chinese, so the "zh" manifest is asked for.
  std::filesystem::create_directories(home / ".pix_hub");
  std::ofstream(home / ".pix_hub/onboarding.json")
      << R"({"completed":true,"roles":[],"tipsEnabled":false,"dismissedTips":[],"copyCount":0})";
  server.answer({200, manifest("6.34.0", "zh")});
  RunningApp app(home);
  ASSERT_TRUE(app.connect()) << app.log();
  const std::string button = "document.querySelector('[data-topbar-action=\"settings\"]')";
  ASSERT_TRUE(app.wait_for([&] { return page_value(app, "return " + button + "?.dataset.updateStatus ?? null") == "available"; }, 90s))
      << app.log();
  EXPECT_EQ(page_value(app, "return " + button + ".dataset.updateAvailable"), "true");
  EXPECT_EQ(page_value(app, "return " + button + ".getAttribute('aria-label')"), "软件更新 · 有新版本 v6.34.0");

  const std::pair<Answer, const char*> others[] = {
      {{200, manifest("6.33.0", "zh")}, "current"},
      {{200, manifest("6.34.0-rc.1", "zh")}, "error"},
      {{200, manifest("6.34.0", "en")}, "error"},
      {{200, manifest("6.34.0", "zh", 1)}, "error"},
      {{200, manifest("6.34.0", "zh", 2, "http://example.org/download")}, "error"},
      {{200, "{\"schemaVersion\":2,"}, "error"},
      {{404, ""}, "unavailable"},  // the server could not answer: no failure, just nothing to tell
  };
  for (const auto& [answer, status] : others) {
    SCOPED_TRACE(answer.body);
    server.answer(answer);
    const int before = server.requests();
    // A new page load runs the automatic check again.
    app.eval("main", "setTimeout(() => location.reload(), 0); return true");
    ASSERT_TRUE(app.wait_for([&] {
      return server.requests() > before && page_value(app, "return " + button + "?.dataset.updateStatus ?? null") == status;
    }, 90s)) << app.log();
    EXPECT_TRUE(page_value(app, "return " + button + ".dataset.updateAvailable ?? null").is_null());
  }
}

}  // namespace
}  // namespace tessmark
