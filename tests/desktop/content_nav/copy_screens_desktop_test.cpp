// The views a new user reads first, in WebKitGTK in both languages: the getting-started guide
// (every step), every settings tab with its sub-tabs, About, the AI access panel and each
// title-bar drawer. Each opens, is photographed (kept when TESSMARK_SCREENSHOT_DIR names a folder)
// and shows no message key in place of its text.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "testing/screen_texts.h"
#include "testing/running_app.h"

namespace tessmark {
namespace {

using screen_texts::in_page;
using screen_texts::kScreenTexts;
using screen_texts::message_keys;
using screen_texts::raw_keys;

// Prepended to each script that page() runs. wait() polls every 50 ms and hands back the truthy
// value its probe found, so a caller can click the element straight away; after `ms` it throws,
// which fails the script. The probe is not awaited, so it must be synchronous: a promise would
// count as truthy at once. closeAll() swallows its own timeout, so a view that is slow to close
// does not fail the script there.
const char* kHelpers = R"(
  const wait = async (probe, ms = 20000) => {
    const until = Date.now() + ms;
    for (;;) {
      const value = probe();
      if (value) return value;
      if (Date.now() > until) throw new Error('timed out: ' + probe);
      await new Promise((r) => setTimeout(r, 50));
    }
  };
  const escape = () => document.activeElement?.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', code: 'Escape', bubbles: true}))
    || document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', code: 'Escape', bubbles: true}));
  const closeAll = async () => {
    // The whole-window drawers close from their own title bar.
    for (const close of document.querySelectorAll('.ant-modal-close, .ant-drawer-close, .drawer-titlebar .window-close')) if (close.offsetParent) close.click();
    await wait(() => ![...document.querySelectorAll('.ant-modal-wrap, .ant-drawer-content-wrapper')].some((e) => e.offsetParent), 5000).catch(() => {});
  };
)";

// The parameter is the settings code of the language, such as "zh_CN". Each parameter gets its own
// fixture, with its own home folder and application, so the two walks share no state. page() runs
// the scripts, look() takes and checks one picture, and look_scrolled() repeats look() down a long
// tab.
class CopyScreens : public ::testing::TestWithParam<const char*> {
 protected:
  // Declared before `app` because members are destroyed in reverse order: the application goes
  // first, while its home folder still exists.
  testing::TempDir home;
  // Left empty by the fixture and created in the test body, since settings.json has to be in the
  // home folder before the application starts.
  std::unique_ptr<RunningApp> app;
  std::set<std::string> keys = message_keys();

  // Runs a script after kHelpers and returns its value. A script that throws is recorded as a
  // non-fatal failure and yields a null Json, so the walk goes on; code that uses the answer
  // therefore checks its type first.
  Json page(const std::string& script) {
    const Json answer = app->eval("main", std::string(kHelpers) + script);
    EXPECT_TRUE(answer.contains("ok")) << json_compact(answer) << "\n" << script;
    return answer.contains("ok") ? answer["ok"] : Json();
  }
  // Photographs a settings tab page by page down its scrolling content.
  void look_scrolled(const std::string& name, const std::string& language) {
    // Starts at the settings content that is laid out now and climbs to the first ancestor that
    // both overflows by more than 8 px and has an auto or scroll overflow. `box` ends up null when
    // the tab fits without scrolling.
    const char* scroller = "const content = [...document.querySelectorAll('.settings-content')].find((e) => e.getClientRects().length > 0);"
                           "let box = content; while (box && !(box.scrollHeight > box.clientHeight + 8 && /(auto|scroll)/.test(getComputedStyle(box).overflowY))) box = box.parentElement;";
    // Goes back to the top first, so the picture without a part number starts there whatever
    // position was left before.
    page(std::string(scroller) + "if (box) box.scrollTop = 0; return true;");
    look(name, language);
    // At most four pictures a tab: the plain name, then -part2 to -part4. Anything further down is
    // neither photographed nor checked.
    for (int part = 2; part <= 4; ++part) {
      // Each step keeps 40 px of the previous picture in view. With a client height of 600 and a
      // scroll height of 1500, part 2 is taken at 560; the next step asks for 1120 but the browser
      // stops it at 900, which gives part 3; then 900 + 600 reaches 1492 and the script returns
      // false.
      const Json moved = page(std::string(scroller) + "if (!box || box.scrollTop + box.clientHeight >= box.scrollHeight - 8) return false;"
                              "box.scrollTop += box.clientHeight - 40; return true;");
      // Ends the loop at the bottom (false) and also after a failed script (null).
      if (moved != true) break;
      look(name + "-part" + std::to_string(part), language);
    }
  }
  // Photographs the window as it is now and checks its texts.
  void look(const std::string& name, const std::string& language) {
    // The assertions below are fatal only to look() itself: a failed picture returns to the
    // caller, and the walk carries on with the next view. The trace tells which view and language
    // a failure belongs to.
    SCOPED_TRACE(name + " " + language);
    // The picture shows the view at rest, after its opening animations.
    // Only what is drawn can move in the picture: a closed dialog keeps its content as last shown
    // (the guide's loading button, a click wave) with a motion class whose transition never runs.
    const Json still = page("const moving = () => [...document.querySelectorAll('[class*=\"-enter\"], [class*=\"-appear\"], [class*=\"-leave\"]')]"
         ".filter((e) => e.getClientRects().length > 0);"
         "const settled = await wait(() => moving().length === 0 && document.getAnimations().every((a) => a.playState !== 'running'), 5000).catch(() => false);"
         "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
         "return settled ? true : moving().map((e) => String(e.className)).join(' | ') || 'animations';");
    // Unrest is only reported, not failed. `still` holds the class names of the elements still in
    // motion, or "animations" when none carries a motion class but an animation is running; the
    // picture is taken anyway.
    if (still != true) std::fprintf(stderr, "NOT SETTLED %s: %s\n", name.c_str(), json_compact(still).c_str());
    // For example guide-1-roles-zh_CN.png. The language in the name keeps the two walks from
    // overwriting each other's pictures in a shared folder.
    const std::string file = name + "-" + language + ".png";
    const std::string shot = home / file;
    const Json snap = app->snapshot("main", shot);
    ASSERT_TRUE(snap.contains("ok")) << json_compact(snap);
    // A PNG file begins with one non-text byte followed by the letters PNG, hence the offset of 1.
    EXPECT_EQ(slurp(shot).substr(1, 3), "PNG");
    // The named folder must already exist, because this form of copy_file throws on an error.
    // Overwriting lets repeated runs use the same folder.
    if (const char* keep = std::getenv("TESSMARK_SCREENSHOT_DIR"))
      std::filesystem::copy_file(shot, std::string(keep) + "/" + file, std::filesystem::copy_options::overwrite_existing);
    const Json texts = in_page(*app, kScreenTexts);
    ASSERT_TRUE(texts.is_array()) << json_compact(texts);
    // A blank view would otherwise pass, having no text that could be a raw key.
    EXPECT_FALSE(texts.empty());
    EXPECT_EQ(raw_keys(texts, keys), std::vector<std::string>{}) << "message keys shown instead of their texts";
  }
};

// One language a test, so each walk stays a few minutes long and the two run side by side.
TEST_P(CopyScreens, GuideSettingsAboutAiAccessAndDrawers) {
  // Guards the check itself: with an empty or cut-down key set, raw keys on screen would go
  // unrecognised and every view would pass.
  ASSERT_GT(keys.size(), 4000u);
  std::filesystem::create_directories(home / ".pix_hub");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // launch below. Both walks start in Chinese; the en_US one thus goes through a real change of
  // language.
  std::ofstream(home / ".pix_hub/settings.json") << R"({"language": "zh_CN", "ocr_engine": "local"})";
  app = std::make_unique<RunningApp>(home);
  ASSERT_TRUE(app->connect()) << app->log();
  ASSERT_TRUE(app->wait_for([&] { return app->window("main")["ready"] == true; })) << app->log();
  // Waits for the button itself as well as the ready flag, since the walk opens the settings
  // through it.
  ASSERT_TRUE(app->wait_for([&] { return in_page(*app, "return !!document.querySelector('[data-topbar-action=settings]')") == true; }, 30s));
  page("await __TESSMARK_IPC__.invoke('show_main_window'); return true;");

  {
    const std::string language = GetParam();
    SCOPED_TRACE(language);
    // Loads the settings, replaces the language alone and saves the whole object, so the other
    // values, such as ocr_engine, are kept. The event then has the page reload them.
    page("await closeAll(); const s = await __TESSMARK_IPC__.invoke('load_settings');"
         "await __TESSMARK_IPC__.invoke('save_settings', {settingsData: {...s, language: " + json_compact(Json(language)) + "}});"
         "window.dispatchEvent(new CustomEvent('tessmark-test:frame-settings', {detail: {reload: true}})); return true;");
    // The page's lang attribute uses a hyphen where the setting uses an underscore. Anything but
    // zh_CN maps to en-US, so a third language needs its own case here.
    const std::string lang_attr = language == "zh_CN" ? "zh-CN" : "en-US";
    ASSERT_TRUE(app->wait_for([&] { return in_page(*app, "return document.documentElement.lang") == lang_attr; }, 20s));

    // The guide: the roles, the capture example once played through, the features.
    page("window.dispatchEvent(new CustomEvent('tessmark:open-onboarding')); await wait(() => document.querySelector('.onboarding-dialog [data-onboarding-role]'));"
         "document.querySelector('[data-onboarding-role=research]').click(); return true;");
    look("guide-1-roles", language);
    // Stage 3 is reached by the demo playing on after the click, so the picture shows the example
    // played through.
    page("document.querySelector('[data-onboarding=next]').click(); await wait(() => document.querySelector('[data-demo-stage=\"3\"]')); return true;");
    look("guide-2-capture", language);
    page("document.querySelector('[data-onboarding=next]').click(); await wait(() => document.querySelector('[data-onboarding-feature]')); return true;");
    look("guide-3-features", language);
    // The optional chaining accepts a dialog that was removed as well as one that is merely
    // hidden.
    page("document.querySelector('[data-onboarding=skip]').click(); await wait(() => !document.querySelector('.onboarding-dialog [data-onboarding-feature]')?.offsetParent); return true;");

    // Every settings tab, and each sub-tab of those that have them.
    const Json tabs = page("(await wait(() => document.querySelector('.topbar [data-topbar-action=settings]'))).click();"
                           "await wait(() => document.querySelector('.dialog-settings .settings-nav'));"
                           "return [...document.querySelectorAll('[data-settings-nav]')].map((e) => e.dataset.settingsNav);");
    // The tabs are read from the page, so a new one is walked without a change here; the lower
    // bound catches a navigation that is only partly drawn.
    ASSERT_TRUE(tabs.is_array() && tabs.size() >= 10) << json_compact(tabs);
    for (const auto& tab : tabs) {
      const std::string key = tab.get<std::string>();
      const Json subtabs = page("document.querySelector('[data-settings-nav=\"" + key + "\"]').click();"
                                "await wait(() => document.querySelector('.settings-dialog')?.dataset.settingsTab === \"" + key + "\");"
                                "const content = await wait(() => document.querySelector('.settings-content[data-settings-content=\"" + key + "\"]'));"
                                "await wait(() => content.innerText.trim().length > 20);"
                                "const bar = [...content.querySelectorAll('.settings-subtabs')].find((e) => e.getClientRects().length > 0);"
                                "return bar?.querySelectorAll('.ant-segmented-item').length ?? 0;");
      // No visible sub-tab bar gives 0, as does a failed script; the tab is then photographed once
      // as a whole.
      const int count = subtabs.is_number() ? subtabs.get<int>() : 0;
      if (count == 0) look_scrolled("settings-" + key, language);
      for (int i = 0; i < count; ++i) {
        // The bar and its item are looked up again because each page() call is a separate script
        // and element references do not carry over.
        page("const content = document.querySelector('.settings-content[data-settings-content=\"" + key + "\"]');"
             "const bar = [...content.querySelectorAll('.settings-subtabs')].find((e) => e.getClientRects().length > 0);"
             "const item = bar.querySelectorAll('.ant-segmented-item')[" + std::to_string(i) + "]; item.click();"
             "await wait(() => item.classList.contains('ant-segmented-item-selected'));"
             "await wait(() => content.innerText.trim().length > 20); return true;");
        look_scrolled("settings-" + key + "-" + std::to_string(i + 1), language);
      }
    }
    page("await closeAll(); return true;");

    // The title bar's drawers and dialogs, the AI access panel with each of its tabs.
    for (const std::string action : {"ai", "stats", "favorites", "archive", "tags", "sync", "support"}) {
      page("await closeAll(); (await wait(() => document.querySelector('.topbar [data-topbar-action=" + action + "]'))).click();"
           "await wait(() => [...document.querySelectorAll('.ant-drawer-content-wrapper, .ant-modal-wrap')].some((e) => e.getClientRects().length > 0 && e.innerText.trim().length > 10));"
           "return true;");
      // The other actions need one picture each; only "ai" goes on to its tabs and cards.
      if (action != "ai") {
        look("drawer-" + action, language);
        continue;
      }
      // The child selectors count the panel's own tabs and leave out any tab bar nested inside a
      // pane.
      const Json panes = page("await wait(() => document.querySelector('[data-testid=ai-access-settings]'));"
                              "return document.querySelectorAll('.ai-access-tabs > .ant-tabs-nav .ant-tabs-tab').length;");
      const int count = panes.is_number() ? panes.get<int>() : 0;
      // Takes the tab shown on opening, which is why the loop below starts at index 1 and names
      // its first picture ai-access-2.
      look("ai-access-1", language);
      // Each workspace card shows its whole title: nothing cut off or running past the card.
      const Json titles = page("return [...document.querySelectorAll('[data-workspace] .ant-card-head-title')].map((title) => {"
                               "  const card = title.closest('[data-workspace]').getBoundingClientRect();"
                               "  const name = (title.querySelector('.ai-workspace-name') ?? title).getBoundingClientRect();"
                               "  return {workspace: title.closest('[data-workspace]').dataset.workspace, text: title.innerText.trim(),"
                               "          cut: title.scrollWidth > title.clientWidth || title.scrollHeight > title.clientHeight,"
                               "          inside: name.width > 0 && name.left >= card.left && name.right <= card.right};});");
      // An exact count, so a missing card cannot slip past the loop; adding a workspace card means
      // changing it.
      ASSERT_TRUE(titles.is_array() && titles.size() == 4) << json_compact(titles);
      for (const auto& title : titles) {
        EXPECT_EQ(title["cut"], false) << json_compact(title);
        // Compares drawn edges, which the overflow test may miss: on a card from 100 to 400, a
        // name ending at 410 is outside.
        EXPECT_EQ(title["inside"], true) << json_compact(title);
      }
      for (int i = 1; i < count; ++i) {
        page("const tab = document.querySelectorAll('.ai-access-tabs > .ant-tabs-nav .ant-tabs-tab')[" + std::to_string(i) + "]; tab.click();"
             "await wait(() => tab.classList.contains('ant-tabs-tab-active')); return true;");
        look("ai-access-" + std::to_string(i + 1), language);
      }
    }
    page("await closeAll(); return true;");
  }
}

// The language code becomes the test name's suffix. GoogleTest accepts letters, digits and
// underscores there, so zh_CN works where zh-CN would not.
INSTANTIATE_TEST_SUITE_P(Languages, CopyScreens, ::testing::Values("zh_CN", "en_US"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace tessmark
