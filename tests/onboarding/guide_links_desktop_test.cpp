// The guide's links into the settings in the real window: "Shortcut settings" in step 2, the
// feature buttons of step 3 ("Settings › OCR", "Settings › AI assistant") and the AI access
// panel's "Model settings" each open the tab they name, not the one shown last.
#include <string>

#include "testing/app_page_test.h"
#include "testing/screen_reading.h"
#include "testing/window_pointer.h"

namespace tessmark {
namespace {

constexpr const char* kGuideHelpers = R"(
  const guide = () => { const d = document.querySelector('.onboarding-dialog'); return d && d.offsetParent !== null ? d : null; };
  const settingsShown = () => { const w = document.querySelector('.dialog-settings'); return !!w && getComputedStyle(w).display !== 'none'; };
  // The tab the open settings dialog shows, once it has settled.
  const shownTab = async () => {
    await wait(() => settingsShown() && document.querySelector('.dialog-settings .settings-nav [aria-current="page"]'));
    await new Promise((r) => setTimeout(r, 500));
    return document.querySelector('.dialog-settings .settings-nav [aria-current="page"]').dataset.settingsNav;
  };
  const closeSettings = async () => {
    document.querySelector('.dialog-settings .ant-modal-close').click();
    await wait(() => !settingsShown());
  };
  const resume = async () => {
    (await wait(() => document.querySelector('.onboarding-resume'))).click();
    await wait(() => guide());
  };
)";

class GuideLinks : public AppPageTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(GuideLinks, EachOpensTheSettingsTabItNames) {
  const std::string language = GetParam();
  helpers = kGuideHelpers;
  start(R"({"onboarding_pending":true,"language":")" + language + R"("})", kWithOpenbox);
  if (HasFatalFailure()) return;
  page("await __TESSMARK_IPC__.invoke('show_main_window'); return true;");
  // The smallest window: the window manager keeps the least size the window allows.
  ASSERT_TRUE(app->wait_for([&] { return !main_window_place(x_env).id.empty(); }, 30s));
  xdotool({"windowsize", "--sync", main_window_place(x_env).id, "400", "300"});
  EXPECT_TRUE(app->wait_for([&] { return page("return innerWidth;") == 900; }, 20s)) << page("return [innerWidth, innerHeight];");
  // The developer role offers both the OCR and the AI assistant feature in step 3.
  page(R"(
    window.__step = 'guide'; await wait(() => guide());
    const role = await wait(() => document.querySelector('[data-onboarding-role="developer"]'));
    (role.matches('input') ? role : role.querySelector('input')).click();
    window.__step = 'role';
    document.querySelector('[data-onboarding="next"]').click();
    await wait(() => document.querySelector('[data-onboarding="shortcut-settings"]'));
    return true;)");
  // The demonstration says what the default output ("Image path") copies.
  const Json demo = page(R"(
    await wait(() => document.querySelector('.onboarding-demo[data-demo-stage="3"]'));
    return document.querySelector('.onboarding-demo').innerText;)");
  EXPECT_NE(demo.get<std::string>().find(language == "en_US" ? "file path is copied" : "文件路径已复制"), std::string::npos) << demo;
  window_shot(*app, "main", home / "guide-demo.png", "guide-demo-" + language + ".png");
  EXPECT_EQ(page(R"(
    document.querySelector('[data-onboarding="shortcut-settings"]').click();
    return await shownTab();)"), "shortcuts");
  window_shot(*app, "main", home / "guide-link.png", "guide-shortcut-settings-" + language + ".png");
  page(R"(
    await closeSettings();
    await resume();
    (await wait(() => document.querySelector('[data-onboarding="next"]'))).click();
    await wait(() => document.querySelector('[data-onboarding-feature="ocr"]'));
    return true;)");
  for (const auto& [feature, tab] : {std::pair{"ocr", "ocr"}, std::pair{"ai", "ai_assistant"}}) {
    SCOPED_TRACE(feature);
    EXPECT_EQ(page(std::string("document.querySelector('[data-onboarding-feature=\"") + feature + "\"]').click();" +
                   "return await shownTab();"), tab);
    page("await closeSettings(); await resume(); return true;");
  }
  // The AI access panel's "Model settings", opened after another tab was shown last.
  page("document.querySelector('[data-onboarding=\"skip\"]').click(); await wait(() => !guide()); return true;");
  EXPECT_EQ(page(R"(
    await openSettings();
    document.querySelector('[data-settings-nav="ocr"]').click();
    await wait(() => document.querySelector('.dialog-settings [aria-current="page"]')?.dataset.settingsNav === 'ocr');
    await closeSettings();
    document.querySelector('.topbar [data-topbar-action="ai"]').click();
    (await wait(() => [...document.querySelectorAll('[data-ai-model-settings]')].find((b) => b.offsetParent !== null))).click();
    return await shownTab();)"), "ai_assistant");
  window_shot(*app, "main", home / "guide-link.png", "model-settings-" + language + ".png");
  // About says the same of the clipboard.
  const Json about = page(R"(
    document.querySelector('[data-settings-nav="software_about"]').click();
    const item = await wait(() => [...document.querySelectorAll('.settings-content *')].find((e) => e.childElementCount === 0 &&
      /Screenshot output: Image path|截图输出：图片路径/.test(e.textContent)));
    item.scrollIntoView({block: 'center'});
    await new Promise((r) => setTimeout(r, 400));
    return item.textContent;)");
  EXPECT_TRUE(about.is_string()) << about;
  window_shot(*app, "main", home / "about.png", "about-clipboard-" + language + ".png");
}

INSTANTIATE_TEST_SUITE_P(Languages, GuideLinks, ::testing::Values("en_US", "zh_CN"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace tessmark
