// load_settings / save_settings through the headless harness, one request per
// run so that each step sees the previous one's file.
#include <gtest/gtest.h>

#include <filesystem>

#include "settings/settings.h"
#include "settings_env.h"
#include "support/json.h"
#include "testing/process.h"

namespace tessmark::settings {
namespace {

using test::read_text;
using test::SettingsHome;
using test::write_text;

// Sends one request and returns the harness's reply line. Background work
// (the privacy settling, for one) may print event lines before the reply.
Json call(const SettingsHome& home, const Json& request) {
  // Each call starts a new process with one line of input, so what a later call sees can come just
  // from the files under this HOME. The empty locale variables hide those of the machine and leave
  // LANG to choose the Chinese messages.
  auto r = testing::run_process({testing::build_dir() + "/src/main/tessmark-ipc"}, json_compact(request) + "\n",
                                {"HOME=" + home.home(), "LC_ALL=", "LANG=zh_CN.UTF-8", "LC_MESSAGES="});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::size_t start = 0;
  while (start < r.out.size()) {
    std::size_t end = r.out.find('\n', start);
    if (end == std::string::npos) end = r.out.size();
    auto line = json_parse(r.out.substr(start, end - start));
    // Lines that are not JSON, or carry no id or another one, are passed over. The reply is
    // recognised by its id and not by its place in the output.
    if (line && line->contains("id") && (*line)["id"] == request["id"]) return *line;
    start = end + 1;
  }
  ADD_FAILURE() << "no reply to " << json_compact(request) << " in " << r.out;
  // The failure is recorded but does not stop the caller, which goes on with a null value.
  return Json();
}

// The ids are fixed, 1 for loading and 2 for saving, and the expected replies in the tests repeat
// them.
Json load(const SettingsHome& home) { return call(home, {{"id", 1}, {"cmd", "load_settings"}}); }
Json save(const SettingsHome& home, const Json& data) {
  return call(home, {{"id", 2}, {"cmd", "save_settings"}, {"args", {{"settingsData", data}}}});
}

TEST(SettingsCommands, LoadAnswersTheCompactRecordAndSavePersistsAChange) {
  SettingsHome home;
  Json loaded = load(home);
  ASSERT_TRUE(loaded.contains("ok")) << loaded;
  // Comparing the text instead of the values also checks the order of the members.
  EXPECT_EQ(json_compact(loaded["ok"]), json_compact(app_settings_to_json(app_settings_default())));

  Json changed = loaded["ok"];
  changed["theme"] = "dark";
  changed["max_history_count"] = 120;
  EXPECT_EQ(save(home, changed), (Json{{"id", 2}, {"ok", nullptr}}));

  Json again = load(home);
  EXPECT_EQ(again["ok"]["theme"], "dark");
  EXPECT_EQ(again["ok"]["max_history_count"], 120);
  AppSettings expected = app_settings_default();
  expected.theme = "dark";
  expected.max_history_count = 120;
  // The file must match byte for byte what the defaults with these two changes give, so a save
  // that touched any other member would show.
  EXPECT_EQ(read_text(home.settings_path()), app_settings_file_text(expected));
}

TEST(SettingsCommands, SaveRefusesInvalidValuesAndLeavesTheFile) {
  SettingsHome home;
  // A partial record is accepted, as absent members are filled in. This first save gives the
  // refused ones a file that they must leave alone.
  ASSERT_TRUE(save(home, {{"theme", "before"}}).contains("ok"));
  const std::string file = read_text(home.settings_path());
  struct Case {
    Json data;
    std::string error;
  };
  // Values of the wrong type are reported as a bad argument, values that are well typed but not
  // allowed by their own message or code. With two wrong types, as in onboarding_pending and
  // theme, the first one is named. The rule with the pattern "(" has no enabled member and still
  // blocks the save.
  const Case cases[] = {
      {{{"max_history_count", 0}}, "图片处理历史条数必须在 1 到 5000 之间"},
      {{{"privacy_management", {{"display_mode", "hidden"}}}}, "privacy_invalid_mode"},
      {{{"privacy_management", {{"custom_regex_rules", Json::array({{{"id", "a"}, {"name", "A"}, {"pattern", "("}}})}}}},
       "privacy_invalid_regex_rules"},
      {{{"scroll_capture_auto_scroll_speed", "warp"}}, "未知的自动滚动截图速度：warp"},
      {{{"onboarding_pending", 1}, {"theme", true}},
       "invalid args `settingsData` for command `save_settings`: invalid type: integer `1`, expected a boolean"},
      {Json("settings"),
       "invalid args `settingsData` for command `save_settings`: invalid type: string \"settings\", expected struct AppSettings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.dump());
    EXPECT_EQ(save(home, c.data), (Json{{"id", 2}, {"err", c.error}}));
    EXPECT_EQ(read_text(home.settings_path()), file);
  }
  Json missing = call(home, {{"id", 3}, {"cmd", "save_settings"}, {"args", Json::object()}});
  EXPECT_EQ(missing, (Json{{"id", 3}, {"err", "command save_settings missing required key settingsData"}}));
  EXPECT_EQ(read_text(home.settings_path()), file);
}

TEST(SettingsCommands, SaveKeepsTheStoredValuesOfTheKeptKeys) {
  SettingsHome home;
  Json data = load(home)["ok"];
  // This change and the next four go to members whose stored value wins over the one sent. The
  // save succeeds and drops them without an error.
  data["screenshot_shortcut"] = "Ctrl+9";
  data["clipboard_collection_enabled"] = false;
  data["launch_at_startup"] = true;
  data["capture_diagnostics_retention_days"] = 30;
  data["local_screenshot_output_shortcuts"]["none"] = "Ctrl+1";
  data["ocr_engine"] = "local";
  // This copy mode does not go with the local engine set above: it is saved as ocr_plaintext. The
  // same value is kept once the engine is ollama.
  data["screenshot_copy_mode"] = "ocr_markdown";
  data.erase("notify_screenshot");  // absent: its default, not the stored value
  ASSERT_TRUE(save(home, data).contains("ok"));
  Json after = load(home)["ok"];
  EXPECT_EQ(after["screenshot_shortcut"], "Alt+Super+C");
  // No file existed before the save, so the stored value is the brand-new one, true, and not the
  // false that an existing file without this member would give.
  EXPECT_EQ(after["clipboard_collection_enabled"], true);
  EXPECT_EQ(after["launch_at_startup"], false);
  EXPECT_EQ(after["capture_diagnostics_retention_days"], 14);
  EXPECT_EQ(after["local_screenshot_output_shortcuts"]["none"], "Alt+Super+N");
  EXPECT_EQ(after["screenshot_copy_mode"], "ocr_plaintext");
  EXPECT_EQ(after["notify_screenshot"], true);

  data["ocr_engine"] = "ollama";
  ASSERT_TRUE(save(home, data).contains("ok"));
  EXPECT_EQ(load(home)["ok"]["screenshot_copy_mode"], "ocr_markdown");
}

TEST(SettingsCommands, HostileRequestsAreAnsweredAndServingGoesOn) {
  SettingsHome home;
  // Built with equal numbers of opening and closing brackets, so the nesting depth is the one
  // thing wrong with it.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string input =
      "{\"id\":1,\"cmd\":\"save_settings\",\"args\":{\"settingsData\":{\"x\":" + deep + ",\"theme\":" + deep + "}}}\n" +
      "{\"id\":2,\"cmd\":\"save_settings\",\"args\":{\"settingsData\":{\"max_history_count\":1e400}}}\n" +
      "{\"id\":3,\"cmd\":\"save_settings\",\"args\":{\"settingsData\":{\"x\":" + std::string(120, '[') +
      std::string(120, ']') + ",\"theme\":\"ok\"}}}\n";
  // All three requests go to one process; an answer to the third proves that the first two did not
  // end it.
  auto r = testing::run_process({testing::build_dir() + "/src/main/tessmark-ipc"}, input, {"HOME=" + home.home()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The request could not be parsed, so its id is unknown and the reply carries null.
  EXPECT_NE(r.out.find(R"({"id":null,"err":"malformed request: recursion limit exceeded"})"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"({"id":null,"err":"malformed request: [json.exception.out_of_range.406] number overflow parsing '1e400'"})"),
            std::string::npos) << r.out;
  // 120 brackets inside the three objects of the request make 123 levels, which pass. The member x
  // is unknown and is ignored, and the theme next to it is saved.
  EXPECT_NE(r.out.find(R"({"id":3,"ok":null})"), std::string::npos) << r.out;
  EXPECT_EQ(load(home)["ok"]["theme"], "ok");
}

TEST(SettingsCommands, BrokenSettingsFileIsReportedByBothCommandsAndNotOverwritten) {
  SettingsHome home;
  // The text is ten characters long and ends where a value should follow, so the error is placed
  // at column 11, just behind the end.
  write_text(home.settings_path(), "{\"theme\": ");
  const std::string message = home.settings_path() + " 的 JSON 无法解析（第 1 行，第 11 列）。";
  EXPECT_EQ(load(home), (Json{{"id", 1}, {"err", message}}));
  // Saving fails with the message of loading, although the data sent is fine: a file that cannot
  // be read is not replaced by a new one.
  EXPECT_EQ(save(home, {{"theme", "x"}}), (Json{{"id", 2}, {"err", message}}));
  EXPECT_EQ(read_text(home.settings_path()), "{\"theme\": ");
}

}  // namespace
}  // namespace tessmark::settings
