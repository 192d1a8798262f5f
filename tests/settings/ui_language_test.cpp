// The message catalogue: which language a string selects, the start-up
// language choice, lookups with their fallbacks and placeholder filling.
#include <gtest/gtest.h>

#include "settings/settings_store.h"
#include "settings/ui_catalogue.h"
#include "settings/ui_language.h"
#include "settings_env.h"

namespace tessmark::settings {
namespace {

// Matching ignores case and surrounding blanks and treats `-` like `_`. Beyond the full codes only
// bare `en` and `zh` are recognised; other tags are not shortened, so `en-GB` and `en_US.UTF-8`
// both end at the default, zh_CN.
TEST(UiLanguage, LanguageStringsSelectACatalogueLanguage) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"zh_CN", "zh_CN"}, {"zh-cn", "zh_CN"}, {"ZH_cn", "zh_CN"}, {" zh-CN\t", "zh_CN"}, {"EN_us", "en_US"},
      {"en", "en_US"},    {"EN", "en_US"},    {"zh", "zh_CN"},    {"fr", "zh_CN"},       {"en-GB", "zh_CN"},
      {"", "zh_CN"},      {"en_US.UTF-8", "zh_CN"},
  };
  for (const auto& [requested, code] : cases) {
    SCOPED_TRACE(requested);
    EXPECT_EQ(normalize_locale_tag(requested), code);
  }
  EXPECT_EQ(default_ui_language(), "zh_CN");
  EXPECT_EQ(update_language_of("en_US"), "en");
  // An unknown language follows the catalogue's default, hence `zh` and not `en`.
  EXPECT_EQ(update_language_of("fr"), "zh");
}

// A null variable means unset, which differs from an empty string: the table has a case for an
// empty LC_MESSAGES, which is passed over in favour of LANG.
struct DetectCase {
  const char* settings;  // nullptr: no settings file
  const char* lc_all;
  const char* lc_messages;
  const char* lang;
  std::string_view expected;
};

TEST(UiLanguage, StartUpLanguageFromTheSettingsFileThenTheEnvironment) {
  // A null language, a repeated language key and a trailing comma all count as no usable setting,
  // so the environment decides. A wrong type in another field, such as `many` for the history
  // count, does not spoil the language. Among the variables LC_ALL comes before LC_MESSAGES, and
  // even a blank LC_ALL counts as set, giving English although LANG is Chinese. `en@euro` is cut
  // at the `@`.
  const DetectCase cases[] = {
      {R"({"language":"en-GB"})", nullptr, nullptr, "en_US.UTF-8", "zh_CN"},  // a setting is never cut
      {nullptr, nullptr, nullptr, "en_GB.UTF-8", "en_US"},                      // a locale name is
      {R"({"language":null})", nullptr, nullptr, "en_US.UTF-8", "en_US"},
      {R"({"language":"zh_CN","language":"zh_CN"})", nullptr, nullptr, "en_US.UTF-8", "en_US"},
      {R"({"language":"zh_CN",})", nullptr, nullptr, "en_US.UTF-8", "en_US"},
      {R"({"language":"en_US","max_history_count":"many"})", nullptr, nullptr, "zh_CN.UTF-8", "en_US"},
      {nullptr, nullptr, "", "en_US.UTF-8", "en_US"},
      // A locale of a language the catalogue lacks reads English.
      {nullptr, nullptr, nullptr, "C.UTF-8", "en_US"},
      {nullptr, nullptr, nullptr, "de_DE.UTF-8", "en_US"},
      {nullptr, nullptr, nullptr, "zh_TW.UTF-8", "zh_CN"},
      {nullptr, "   ", nullptr, "zh_CN.UTF-8", "en_US"},  // the first one set decides
      {nullptr, "en@euro", "zh_CN", nullptr, "en_US"},
      {nullptr, nullptr, nullptr, nullptr, "en_US"},
      {R"({"language":"fr"})", nullptr, nullptr, "en_US.UTF-8", "zh_CN"},  // a stored value: the catalogue's default
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.settings ? c.settings : "(no file)") + " LANG=" + (c.lang ? c.lang : "-"));
    test::SettingsHome home;
    if (c.settings) test::write_text(home.settings_path(), c.settings);
    const std::pair<const char*, const char*> vars[] = {{"LC_ALL", c.lc_all}, {"LC_MESSAGES", c.lc_messages}, {"LANG", c.lang}};
    // Null entries are actively unset, or a value from the previous case or from the shell running
    // the tests would take part in the choice.
    for (const auto& [name, value] : vars) value ? ::setenv(name, value, 1) : ::unsetenv(name);
    EXPECT_EQ(detect_ui_language(home.settings_path()), c.expected);
  }
  // The environment belongs to the whole process, so leftovers would reach later tests.
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) ::unsetenv(var);
}

// With no settings file the locale supplies the language field of the settings returned; with one,
// the stored language stands even when LANG disagrees.
TEST(UiLanguage, AFirstStartTakesTheLocalesLanguage) {
  struct Case {
    const char* lang;
    const char* settings;  // nullptr: no settings file
    std::string_view language;
  };
  const Case cases[] = {
      {"en_US.UTF-8", nullptr, "en_US"}, {"zh_CN.UTF-8", nullptr, "zh_CN"}, {"C.UTF-8", nullptr, "en_US"},
      {"fr_FR.UTF-8", nullptr, "en_US"}, {"zh_HK.UTF-8", nullptr, "zh_CN"},
      // Once a file is there, its language holds whatever the locale says.
      {"en_US.UTF-8", R"({"language":"zh_CN"})", "zh_CN"}, {"zh_CN.UTF-8", R"({"language":"en_US"})", "en_US"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lang) + " " + (c.settings ? c.settings : "(no file)"));
    test::SettingsHome home;
    if (c.settings) test::write_text(home.settings_path(), c.settings);
    ::setenv("LANG", c.lang, 1);
    auto read = settings_read_file(home.settings_path());
    // A missing file is not an error: the read must still give a value, and that value carries the
    // language picked from LANG.
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->language, c.language);
  }
  ::unsetenv("LANG");
}

TEST(UiLanguage, LookupsFallBackToTheDefaultThenTheKey) {
  EXPECT_EQ(ui_text("en_US", "tray_quit"), "Quit");
  // `de` is not in the catalogue, so the text comes from the default language, Chinese, and not
  // from English.
  EXPECT_EQ(ui_text("de", "tray_quit"), "退出");
  EXPECT_EQ(ui_text("en_US", "no_such_key"), "no_such_key");
}

TEST(UiLanguage, PlaceholdersAreFilledOnlyWhenWellFormed) {
  EXPECT_EQ(format_ui_text("en_US", "settings_invalid_json", {"a.json", "3", "7"}),
            "a.json contains invalid JSON at line 3, column 7.");
  // Placeholders without a matching argument stay in the text as written, so a short argument list
  // neither fails nor leaves gaps.
  EXPECT_EQ(format_ui_text("en_US", "settings_invalid_json", {"a.json"}),
            "a.json contains invalid JSON at line {1}, column {2}.");
  // A placeholder is a brace pair around digits that form a valid index. Leading zeros are
  // allowed, so `{01}` picks argument 1, `B`; an index too large to represent is left alone. In
  // `{{0}` the first brace is plain text and the second opens the placeholder, giving `{A`.
  const std::pair<std::string_view, std::string_view> texts[] = {
      {"{}", "{}"},
      {"{a}", "{a}"},
      {"{0", "{0"},
      {"{99999999999999999999999}", "{99999999999999999999999}"},
      {"{01}", "B"},
      {"}{0}}", "}A}"},
      {"{{0}", "{A"},
  };
  for (const auto& [text, filled] : texts) {
    SCOPED_TRACE(text);
    // A key the catalogue lacks is its own text, so the key serves as the template.
    EXPECT_EQ(format_ui_text("en_US", text, {"A", "B"}), filled);
  }
  // Inserted text is not scanned again: argument 0 is itself `{1}` and stays literal, giving
  // `{1}x`, where repeated replacement would give `xx`.
  EXPECT_EQ(format_ui_text("en_US", "{0}{1}", {"{1}", "x"}), "{1}x");
}

TEST(UiLanguage, SettingsFilesThatDoNotLoadAreDescribedInTheirLanguage) {
  test::SettingsHome home;
  // Neither file names its language readably: the locale decides.
  ::setenv("LANG", "en_US.UTF-8", 1);
  // The closing brace is missing, so the file as a whole is invalid JSON, even though a language
  // can be seen in its text.
  test::write_text(home.settings_path(), "{\"language\": \"en_US\"");
  auto broken = settings_read_file(home.settings_path());
  ASSERT_FALSE(broken);
  // Only the start of the position is compared; the exact column is left open.
  EXPECT_NE(broken.error().find("contains invalid JSON at line 1, column"), std::string::npos) << broken.error();
  ::setenv("LANG", "zh_CN.UTF-8", 1);
  // This is valid JSON with a number where a string belongs, so the message speaks of an
  // unreadable value and gives no line or column.
  test::write_text(home.settings_path(), R"({"language": 5})");
  auto wrong = settings_read_file(home.settings_path());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), home.settings_path() + " 包含当前版本无法读取的设置值。");
  ::unsetenv("LANG");
}

}  // namespace
}  // namespace tessmark::settings
