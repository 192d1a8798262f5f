// The global shortcuts a new user gets, in the window under a window manager: a fresh settings
// file leaves the keys other programs use every day (Ctrl+Shift+V, Ctrl+0, Ctrl+Alt+digit) free
// and the shortcut settings say which Super keys the defaults are; a stored file keeps its
// shortcuts; a shortcut another program holds is said once, in the row where it is set.
#include <string>

#include "testing/app_page_test.h"
#include "testing/screen_reading.h"
#include "testing/window_pointer.h"

namespace tessmark {
namespace {

struct DefaultsCase {
  const char* lang;
  const char* html_lang;
};

void PrintTo(const DefaultsCase& c, std::ostream* os) { *os << c.lang; }

class DefaultShortcuts : public AppPageTest, public ::testing::WithParamInterface<DefaultsCase> {
 protected:
  // "grabbed" or "refused": whether another client may take `key` with `mods` now.
  std::string grab_elsewhere(const std::vector<std::string>& key_and_mods) {
    std::vector<std::string> argv = {testing::build_dir() + "/tests/shortcuts/x_grab_key"};
    argv.insert(argv.end(), key_and_mods.begin(), key_and_mods.end());
    const auto run = testing::run_process(argv, "", x_env);
    return run.out.substr(0, run.out.find('\n'));
  }
  void show_smallest() {
    page("await __TESSMARK_IPC__.invoke('show_main_window'); return true;");
    ASSERT_TRUE(app->wait_for([&] { return !main_window_place(x_env).id.empty(); }, 60s));
    xdotool({"windowsize", "--sync", main_window_place(x_env).id, "400", "300"});
    EXPECT_TRUE(app->wait_for([&] { return page("return innerWidth;") == 900; }, 20s)) << page("return [innerWidth, innerHeight];");
  }
  Json open_shortcuts() {
    return page(R"(
      await openSettings();
      document.querySelector('[data-settings-nav="shortcuts"]').click();
      await wait(() => document.querySelector('.settings-content[data-settings-content="shortcuts"] [data-shortcut-recorder="text_paste"]'));
      await new Promise((r) => setTimeout(r, 800));
      const kbd = (name) => document.querySelector(`[data-shortcut-recorder="${name}"] kbd`)?.textContent ?? null;
      return {text_paste: kbd('text_paste'), toggle_window: kbd('toggle_window'), screenshot: kbd('screenshot'),
              note: document.querySelector('[data-shortcut-defaults]')?.innerText ?? null};)");
  }
};

TEST_P(DefaultShortcuts, AFreshFileLeavesTheKeysOfOtherProgramsFree) {
  const DefaultsCase& c = GetParam();
  start("", std::string(" && unset LC_ALL LC_MESSAGES && export LANG=") + c.lang + kWithOpenbox);
  ASSERT_TRUE(app->wait_for([&] { return page("return document.documentElement.lang;") == c.html_lang; }, 60s));
  // The application's own defaults are Super keys, and it holds them once it has registered.
  ASSERT_TRUE(app->wait_for([&] { return grab_elsewhere({"v", "alt", "super"}) == "refused"; }, 60s));
  for (const auto& keys : std::vector<std::vector<std::string>>{{"v", "ctrl", "shift"}, {"0", "ctrl"}, {"1", "ctrl", "alt"}, {"3", "ctrl", "alt"}}) {
    SCOPED_TRACE(keys[0] + "+" + keys[1]);
    EXPECT_EQ(grab_elsewhere(keys), "grabbed");
  }
  show_smallest();
  const Json shown = open_shortcuts();
  EXPECT_EQ(shown["text_paste"], "Alt+Super+V");
  EXPECT_EQ(shown["toggle_window"], "Alt+Super+W");
  EXPECT_EQ(shown["screenshot"], "Alt+Super+C");
  ASSERT_TRUE(shown["note"].is_string()) << shown;
  EXPECT_NE(shown["note"].get<std::string>().find("Alt+Super+V"), std::string::npos) << shown;
  window_shot(*app, "main", home / "defaults.png", std::string("default-shortcuts-") + c.html_lang + ".png");
}

TEST_P(DefaultShortcuts, AStoredFileKeepsItsKeysAndAHeldOneIsSaidOnceWhereItIsSet) {
  const DefaultsCase& c = GetParam();
  // A settings file from before the Super defaults: its shortcuts are not written out, so the
  // ones it was made with hold. Another program holds the text-paste key before the start.
  const std::string grab_out = home / "grab.out";
  start(std::string(R"({"language":")") + (std::string(c.html_lang) == "en-US" ? "en_US" : "zh_CN") + R"("})",
        std::string(kWithOpenbox) + " && (sleep 3600 | " + testing::build_dir() + "/tests/shortcuts/x_grab_key v ctrl shift > '" +
            grab_out + "' 2>&1 &) && until grep -q grabbed '" + grab_out + "'; do sleep 0.1; done");
  if (HasFatalFailure()) return;
  EXPECT_EQ(stored("text_paste_shortcut"), "Ctrl+Shift+V");
  EXPECT_EQ(stored("local_screenshot_output_shortcuts")["image"], "Ctrl+Alt+1");
  show_smallest();
  // Without the settings open, the notice under the title bar tells of it.
  EXPECT_TRUE(app->wait_for([&] { return page("return !!document.querySelector('[data-shortcut-notice] [data-notice-feature=\"text_paste\"]');") == true; }, 60s));
  const Json shown = open_shortcuts();
  EXPECT_EQ(shown["text_paste"], "Ctrl+Shift+V");
  // In the settings, the row says it, and nothing else on the screen does.
  const Json told = page(R"(
    await wait(() => document.querySelector('[data-shortcut-failure="text_paste"]'));
    await new Promise((r) => setTimeout(r, 2500));
    const visible = (e) => e.getClientRects().length > 0;
    return {row: [...document.querySelectorAll('[data-shortcut-failure="text_paste"]')].filter(visible).length,
            bar: [...document.querySelectorAll('[data-shortcut-notice]')].filter(visible).length};)");
  EXPECT_EQ(told["row"], 1) << told;
  EXPECT_EQ(told["bar"], 0) << told;
  page("document.querySelector('[data-shortcut-failure=\"text_paste\"]').scrollIntoView({block: 'center'}); "
       "await new Promise((r) => setTimeout(r, 400)); return true;");
  window_shot(*app, "main", home / "held.png", std::string("held-shortcut-") + c.html_lang + ".png");
}

INSTANTIATE_TEST_SUITE_P(Languages, DefaultShortcuts,
                         ::testing::Values(DefaultsCase{"en_US.UTF-8", "en-US"}, DefaultsCase{"zh_CN.UTF-8", "zh-CN"}),
                         [](const auto& info) { return std::string(info.param.html_lang[0] == 'e' ? "en" : "zh"); });

}  // namespace
}  // namespace tessmark
