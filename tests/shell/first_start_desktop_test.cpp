// A first start with a fresh HOME: the interface language comes from the system's locale (English
// for a locale of a language the catalogue lacks, or none at all), the window shows it (read back from a screenshot), the settings show and keep it, and a later
// start under another locale keeps the language the first one wrote down.
#include <string>

#include "testing/app_page_test.h"
#include "testing/screen_reading.h"

namespace tessmark {
namespace {

struct LocaleCase {
  const char* lang;  // nullptr: LANG unset
  std::string_view language;  // the interface language the locale selects
  const char* html_lang;
  const char* navigation;  // the main-view switch's first label
};

void PrintTo(const LocaleCase& c, std::ostream* os) { *os << "LANG=" << (c.lang ? c.lang : "(unset)"); }


class FirstStart : public AppPageTest, public ::testing::WithParamInterface<LocaleCase> {};

TEST_P(FirstStart, TakesTheLanguageOfTheLocaleAndKeepsIt) {
  const LocaleCase& c = GetParam();
  // No settings file: a fresh HOME as a new user has it.
  start("", c.lang ? std::string(" && unset LC_ALL LC_MESSAGES && export LANG=") + c.lang : " && unset LC_ALL LC_MESSAGES LANG");
  ASSERT_TRUE(app->wait_for([&] { return page("return document.documentElement.lang;") == c.html_lang; }, 30s))
      << page("return document.documentElement.lang;");
  EXPECT_TRUE(app->wait_for([&] {
    return page("return document.querySelector('.topbar-navigation .ant-segmented-item-label')?.textContent ?? '';") == c.navigation;
  }, 30s));
  // The choice is written down and the settings show it.
  EXPECT_TRUE(app->wait_for([&] { return json_parse(slurp(home / ".pix_hub/settings.json")).value_or(Json())["language"] == c.language; }, 30s))
      << slurp(home / ".pix_hub/settings.json");
  EXPECT_EQ(page("await openSettings(); return document.querySelector('[data-setting=\"language\"] .ant-select')?.innerText.trim() ?? '';"),
            c.language == "en_US" ? "English" : "简体中文");
  page("document.querySelector('.ant-modal-wrap .ant-modal-close')?.click(); return true;");

  page("await __TESSMARK_IPC__.invoke('show_main_window'); return true;");
  const std::string shot_name = std::string("first-start-") + (c.lang ? c.lang : "no-LANG") + ".png";
  if (c.language != "en_US") window_shot(*app, "main", home / "first-start.png", shot_name);
  if (c.language == "en_US") {
    // What the screen shows: the title bar reads in English.
    const Json bar = page("return document.querySelector('.topbar').getBoundingClientRect().toJSON();");
    bool english = false;
    std::string seen;
    EXPECT_TRUE(app->wait_for([&] {
      const auto shot = window_shot(*app, "main", home / "first-start.png", shot_name);
      seen = read_screen_text(shot, box_of(bar), 3, home / "ocr.png");
      english = reads(seen, "Content tools");
      return english;
    }, 30s)) << seen;
  }

  // Another locale later: the written language holds (the restart inherits the test's own locale).
  restart();
  EXPECT_TRUE(app->wait_for([&] { return page("return document.documentElement.lang;") == c.html_lang; }, 30s));
  EXPECT_EQ(stored("language"), c.language);
}

INSTANTIATE_TEST_SUITE_P(Locales, FirstStart,
                         ::testing::Values(LocaleCase{"en_US.UTF-8", "en_US", "en-US", "Content tools"},
                                           LocaleCase{"zh_CN.UTF-8", "zh_CN", "zh-CN", "内容工具"},
                                           LocaleCase{"C.UTF-8", "en_US", "en-US", "Content tools"},
                                           LocaleCase{"de_DE.UTF-8", "en_US", "en-US", "Content tools"},
                                           LocaleCase{nullptr, "en_US", "en-US", "Content tools"}),
                         [](const auto& info) { return std::string(info.param.language) + "_from_" + std::to_string(info.index); });

}  // namespace
}  // namespace tessmark
