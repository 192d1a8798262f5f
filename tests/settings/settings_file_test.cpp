// settings.json: the exact written form, reading files of every age, the
// repairs written back, and bad input that must neither crash nor lose data.
#include <gtest/gtest.h>

#include <filesystem>

#include "settings/settings.h"
#include "settings/settings_store.h"
#include "settings_env.h"
#include "support/json.h"

namespace tessmark::settings {
namespace {

using test::read_text;
using test::SettingsHome;
using test::write_text;

// The message for JSON that parses but holds a value the settings cannot take. It gives the path
// but no line or column, unlike the one for broken JSON.
std::string invalid_format(const std::string& path) { return path + " 包含当前版本无法读取的设置值。"; }

TEST(SettingsFileForm, DefaultObjectIsWrittenInItsExactFormAndReadsBack) {
  SettingsHome home;
  AppSettings defaults = app_settings_default();
  ASSERT_TRUE(app_settings_write_json(home.settings_path(), defaults));
  const std::string text = read_text(home.settings_path());
  // Pins the indent of two blanks, the space after the colon and the order of the first members.
  // Searching for whole lines below does the same for single members.
  EXPECT_TRUE(text.starts_with("{\n  \"onboarding_pending\": true,\n  \"privacy_management\": {\n    \"display_mode\": \"full\",\n"))
      << text.substr(0, 200);
  EXPECT_TRUE(text.ends_with("\n}")) << "no line break after the closing brace";
  // Optional members without a value are written as null and not left out, so the file names each
  // member.
  EXPECT_NE(text.find("\n  \"ocr_toolbar_collapsed\": null,\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"payment_support_history\": null,\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"hidden_tag_ids\": [],\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"custom_prompt_templates\": [],\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"text_paste_detection_order\": [\n    \"image\",\n    \"text\"\n  ],\n"), std::string::npos);

  // 133 top-level members in table order.
  auto parsed = json_parse(text);
  ASSERT_TRUE(parsed);
  // Must end the test when it fails, since the loop uses the running number as an index into the
  // table. The loop itself relies on the parser keeping the members in the order of the text.
  ASSERT_EQ(parsed->size(), 133u);
  std::size_t i = 0;
  for (auto it = parsed->begin(); it != parsed->end(); ++it, ++i) EXPECT_EQ(it.key(), app_settings_fields()[i].name);

  auto back = settings_read_file(home.settings_path());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, defaults);
  EXPECT_EQ(read_text(home.settings_path()), text) << "a clean file is not rewritten";
}

TEST(SettingsFileForm, ChangedValuesAndEscapesRoundTrip) {
  SettingsHome home;
  AppSettings s = app_settings_default();
  s.theme = "line\nbreak\ttab \"quote\" é \x01 /";
  s.ocr_toolbar_collapsed = false;
  // The second number is the largest 64-bit one, 2 to the power of 64 minus 1. It comes back
  // unchanged only if it is handled as an integer throughout, as a double cannot hold it.
  s.payment_support_history = std::vector<std::uint64_t>{1, 18446744073709551615ull};
  s.custom_prompt_templates = {{"a", "b", "c"}};
  s.local_ocr_text_format = LocalOcrTextFormat::kSingleLine;
  s.recording_sources.clipboard = true;
  s.privacy_management.custom_regex_rules = {{"r1", "Rule", "\\d{4}", true}};
  s.pdf_preprocess.denoise = true;
  // Neither the repeated entry nor the empty one is removed: this list has no repairs.
  s.hidden_tag_ids = {"x", "x", ""};
  ASSERT_TRUE(app_settings_write_json(home.settings_path(), s));
  const std::string text = read_text(home.settings_path());
  // In the raw literal a backslash and n are two characters, which is what the file must contain
  // instead of a real line break.
  EXPECT_NE(text.find(R"("theme": "line\nbreak\ttab \"quote\" é \u0001 /")"), std::string::npos);
  EXPECT_NE(text.find("\"local_ocr_text_format\": \"single_line\""), std::string::npos);
  auto back = settings_read_file(home.settings_path());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);
}

TEST(SettingsFileForm, WriterCreatesTheFolderAndLeavesNoTemporaryFileOnFailure) {
  SettingsHome home;
  // Two levels of this path do not exist yet, so the writer has to create both.
  const std::string nested = home.home() + "/a/b/settings.json";
  ASSERT_TRUE(app_settings_write_json(nested, app_settings_default()));
  EXPECT_TRUE(std::filesystem::exists(nested));

  // A target that cannot be replaced (a non-empty folder): the write fails, nothing is left behind.
  const std::string blocked = home.data_dir() + "/blocked.json";
  // The folder inside makes the target non-empty, so putting a file in its place must fail, and
  // its content must survive the attempt.
  std::filesystem::create_directories(blocked + "/inside");
  auto r = app_settings_write_json(blocked, app_settings_default());
  EXPECT_FALSE(r);
  EXPECT_TRUE(std::filesystem::is_directory(blocked + "/inside"));
  // The whole data directory is searched, so a leftover is found whatever the writer called it, as
  // long as it ends in .tmp.
  for (const auto& entry : std::filesystem::directory_iterator(home.data_dir()))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
}

// One older file and one member to look at after reading; files with several effects appear in
// several rows.
struct LegacyCase {
  const char* name;
  const char* file;
  const char* member;
  Json expected;
};

// Older switches and names are carried over when their successors are absent. The sound name chime
// moves to notification_sound, but a notification_sound in the file wins even when it is unknown:
// gong becomes pluck and not chime. A proxy address that is more than blanks turns the proxy on
// unless the file has the switch itself.
TEST(SettingsFileLegacy, OlderMembersAreRewrittenBeforeDecoding) {
  // The image size is pulled into 1 to 512: 0 gives 1, 4096 gives 512, and so does 4294967296,
  // which no longer fits 32 bits and would be an error for other numbers. An absent limit switch
  // is worked out from the size: off for 0 and 10, on for 25. A switch of the wrong type takes its
  // absent value, which is off for the sound and on for system notifications.
  const LegacyCase cases[] = {
      {"size 0", R"({"text_paste_max_image_mb": 0})", "text_paste_max_image_mb", 1},
      {"size 0 switch", R"({"text_paste_max_image_mb": 0})", "text_paste_image_size_limit_enabled", false},
      {"size 10 switch", R"({"text_paste_max_image_mb": 10})", "text_paste_image_size_limit_enabled", false},
      {"size 25", R"({"text_paste_max_image_mb": 25})", "text_paste_max_image_mb", 25},
      {"size 25 switch", R"({"text_paste_max_image_mb": 25})", "text_paste_image_size_limit_enabled", true},
      {"size 4096", R"({"text_paste_max_image_mb": 4096})", "text_paste_max_image_mb", 512},
      {"size above u32", R"({"text_paste_max_image_mb": 4294967296})", "text_paste_max_image_mb", 512},
      {"switch kept", R"({"text_paste_image_size_limit_enabled": false, "text_paste_max_image_mb": 25})",
       "text_paste_image_size_limit_enabled", false},
      {"legacy sound on", R"({"clipboard_collection_sound_enabled": true, "clipboard_collection_sound": "chime"})",
       "notification_sound_enabled", true},
      {"legacy sound name", R"({"clipboard_collection_sound_enabled": true, "clipboard_collection_sound": "chime"})",
       "notification_sound", "chime"},
      {"legacy system on", R"({"clipboard_collection_sound_enabled": true, "clipboard_collection_sound": "chime"})",
       "notification_system_enabled", true},
      {"present sound wins", R"({"clipboard_collection_sound": "chime", "notification_sound": "gong"})",
       "notification_sound", "pluck"},
      {"legacy name in capitals", R"({"clipboard_collection_sound": "Chime"})", "notification_sound", "pluck"},
      {"sound switch string", R"({"notification_sound_enabled": "yes"})", "notification_sound_enabled", false},
      {"system switch number", R"({"notification_system_enabled": 1})", "notification_system_enabled", true},
      {"proxy url", R"({"privacy_model_proxy_url": "http://p:1"})", "privacy_model_proxy_enabled", true},
      {"proxy blank", R"({"privacy_model_proxy_url": "   "})", "privacy_model_proxy_enabled", false},
      {"proxy explicit", R"({"privacy_model_proxy_url": "http://p:1", "privacy_model_proxy_enabled": false})",
       "privacy_model_proxy_enabled", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home per row, because reading may write repairs back and the next row must not see
    // them.
    SettingsHome home;
    write_text(home.settings_path(), c.file);
    auto s = settings_read_file(home.settings_path());
    ASSERT_TRUE(s) << s.error();
    // Unwrapped without a check, so the member names in the rows must exist in the table.
    auto i = *app_settings_field_from_str(c.member);
    // The table's own writer gives the member as JSON, so one comparison serves members of
    // different types.
    EXPECT_EQ(app_settings_fields()[i].write(*s), c.expected);
  }
}

TEST(SettingsFileLegacy, EmptyObjectGivesTheAbsentValuesNotTheFreshOnes) {
  SettingsHome home;
  // An empty object is a file of an existing user, and no file at all is a new one. That is why
  // the two give different values: onboarding, for one, is pending just for the new user.
  write_text(home.settings_path(), "{}");
  auto s = settings_read_file(home.settings_path());
  ASSERT_TRUE(s) << s.error();
  EXPECT_FALSE(s->onboarding_pending);
  EXPECT_FALSE(s->clipboard_collection_enabled);
  EXPECT_TRUE(s->notify_ocr_done);
  EXPECT_TRUE(s->notification_system_enabled);
  EXPECT_FALSE(s->notification_sound_enabled);
  EXPECT_EQ(s->theme, "system");
  // Filling in absent members is not a repair, so the file is not extended to the full record.
  EXPECT_EQ(read_text(home.settings_path()), "{}") << "nothing needed repair";

  // No file at all: the brand-new values.
  SettingsHome fresh;
  auto d = settings_read_file(fresh.settings_path());
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, app_settings_default());
  // Reading alone does not create the file; it appears with the first write.
  EXPECT_FALSE(std::filesystem::exists(fresh.settings_path()));
}

TEST(SettingsFileRead, MemberNamesAreExactUnknownOnesDropAndTheLastRepeatCounts) {
  SettingsHome home;
  // "Theme" differs in case and "theme " by a blank, so both are unknown and the theme stays at
  // its absent value. An accent colour of the wrong type falls back instead of failing the load,
  // which a theme of the wrong type would do. The sound bell is unknown and is replaced; the
  // received-sync sound is kept.
  write_text(home.settings_path(),
             R"({"Theme": "dark", "theme ": "dark", "future_member": {"deep": [1, [2, [3]]]},)"
             R"( "history_retention_mode": "keep", "history_retention_mode": "archive", "accent_color": 5,)"
             R"( "lan_sync_receive_sound": "chime", "notification_sound": "bell", "max_history_count": 5000})");
  auto s = settings_read_file(home.settings_path());
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->theme, "system");
  EXPECT_EQ(s->history_retention_mode, "archive");
  EXPECT_EQ(s->accent_color, "emerald");
  EXPECT_EQ(s->lan_sync_receive_sound, "chime");
  EXPECT_EQ(s->notification_sound, "pluck");
  EXPECT_EQ(s->max_history_count, 5000u);
  // Unknown members are not carried through the record, so the next write removes them from the
  // file.
  ASSERT_TRUE(app_settings_write_json(home.settings_path(), *s));
  EXPECT_EQ(read_text(home.settings_path()).find("future_member"), std::string::npos);
}

struct RepairCase {
  const char* name;
  const char* member;
  // Raw JSON, put into the file as it stands, so a text needs its own quotes here.
  const char* stored;
  Json repaired;
};

TEST(SettingsFileRepair, OutOfSetValuesTakeTheirDefaultAndTheFileIsRewrittenAtOnce) {
  // The numbers lie just outside their ranges, 366 days or 5001 entries for example, and are
  // replaced by the default, not by the nearest allowed value: 5001 becomes 50. The detection
  // order must hold both names once. In the last row the shortcut for ocr_markdown is emptied, and
  // the modes the file leaves out get the values for older files.
  const RepairCase cases[] = {
      {"order text only", "text_paste_detection_order", R"(["text"])", Json::array({"image", "text"})},
      {"order image twice", "text_paste_detection_order", R"(["image", "image"])", Json::array({"image", "text"})},
      {"capture mode", "screenshot_shortcut_capture_mode", R"("Region")", "region"},
      {"scroll mode", "scroll_capture_shortcut_mode", R"("both")", "manual"},
      {"scroll speed", "scroll_capture_auto_scroll_speed", R"("warp")", "normal"},
      {"diagnostics days 0", "capture_diagnostics_retention_days", "0", 14},
      {"diagnostics days 366", "capture_diagnostics_retention_days", "366", 14},
      {"retention mode", "history_retention_mode", R"("delete")", "archive"},
      {"archive days 0", "history_archive_days", "0", 30},
      {"history count 5001", "max_history_count", "5001", 50},
      {"paste limit 0", "text_paste_history_limit", "0", 200},
      {"path limit 10001", "path_ref_history_limit", "10001", 200},
      {"local markdown shortcut", "local_screenshot_output_shortcuts", R"({"ocr_markdown": "Ctrl+M"})",
       Json{{"none", "Ctrl+Alt+0"}, {"image", "Ctrl+Alt+1"}, {"image_path", "Ctrl+Alt+2"}, {"ocr_markdown", ""},
            {"ocr_plaintext", "Ctrl+Alt+4"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsHome home;
    write_text(home.settings_path(), std::string("{\"") + c.member + "\": " + c.stored + "}");
    auto s = settings_read_file(home.settings_path());
    ASSERT_TRUE(s) << s.error();
    auto i = *app_settings_field_from_str(c.member);
    EXPECT_EQ(app_settings_fields()[i].write(*s), c.repaired);
    // Written back whole, in the current form.
    EXPECT_EQ(read_text(home.settings_path()), app_settings_file_text(*s));
  }
}

TEST(SettingsFileRepair, ValuesInRangeAreKeptWithoutRewrite) {
  SettingsHome home;
  // The upper ends of the ranges are allowed, and the detection order may be either way round. The
  // text is compact and partial, which differs from the written form, so any rewrite would show in
  // the comparison.
  const std::string text =
      R"({"max_history_count": 5000, "path_ref_history_limit": 10000, "history_archive_days": 365, "text_paste_detection_order": ["text", "image"]})";
  write_text(home.settings_path(), text);
  auto s = settings_read_file(home.settings_path());
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->text_paste_detection_order, (std::vector<std::string>{"text", "image"}));
  EXPECT_EQ(read_text(home.settings_path()), text);
}

TEST(SettingsFileArrayForm, IsReadByPositionWithoutLegacyRewritesButWithRepairs) {
  SettingsHome home;
  write_text(home.settings_path(), "[]");
  auto empty = settings_read_file(home.settings_path());
  ASSERT_TRUE(empty) << empty.error();
  AppSettings absent;
  // Checked first, because the next statement unwraps the same result.
  ASSERT_TRUE(app_settings_deserialize(Json::object()).has_value());
  absent = *app_settings_deserialize(Json::object());
  // The object form's legacy rewrite does not run; the absent values are the same here.
  EXPECT_EQ(*empty, absent);

  // The first three places are onboarding_pending, the privacy record and
  // privacy_recent_cleared_at. The privacy record is itself an array, with the provider in sixth
  // place. Members after the third are missing and take the absent values, not the brand-new ones,
  // as clipboard_collection_enabled shows below.
  write_text(home.settings_path(), R"([true, ["partial", "detect", "off", false, false, "other", [], [], []], 7])");
  auto s = settings_read_file(home.settings_path());
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(s->onboarding_pending);
  EXPECT_EQ(s->privacy_management.display_mode, "partial");
  EXPECT_EQ(s->privacy_management.model_provider, "morvanta_guard");  // repaired
  EXPECT_EQ(s->privacy_recent_cleared_at, 7u);
  EXPECT_FALSE(s->clipboard_collection_enabled);
  EXPECT_EQ(read_text(home.settings_path()), app_settings_file_text(*s)) << "repaired and rewritten as an object";

  Json long_array = Json::array();
  // One entry more than the 133 members. The length is reported although the entries are null too,
  // so it is checked before they are read.
  for (int i = 0; i < 134; ++i) long_array.push_back(nullptr);
  write_text(home.settings_path(), long_array.dump());
  // Through the file the user gets the general message; the exact reason is seen when the array
  // reader is called directly.
  EXPECT_EQ(settings_read_file(home.settings_path()).error(), invalid_format(home.settings_path()));
  EXPECT_EQ(app_settings_from_array(long_array).error(), "invalid length 134, expected fewer elements in array");
  // The first true fits its member; the second stands where the privacy record belongs, so the
  // error is about position 1.
  EXPECT_EQ(app_settings_from_array(Json::array({true, true})).error(),
            "invalid type: boolean `true`, expected struct PrivacyManagementSettings");
}

TEST(SettingsFileBadInput, NeverCrashesNeverTouchesTheFileAndReportsAsTheMessagesSay) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;  // with {path} for the file path
  };
  std::string garbage(10 * 1024 * 1024, '\0');
  // Steps through the eleven characters by seven; as 7 and 11 share no factor, each of them turns
  // up. The text starts with "{" and then "]", character number 7, so the parser stops at column 2
  // of the 10 MiB.
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = "{[\"x:,}]0 \n"[i * 7 % 11];
  // Columns count from 1 and point at the offending character or just behind the end: the cut-off
  // third line has 12 characters, which gives 13. For nesting it is the 129th open level: column
  // 129 for plain brackets, and 134 behind the six characters of {"x": , where the object is the
  // first level and the 128th bracket the last straw. Unknown members are held to the same limit.
  const Case cases[] = {
      {"empty", "", "{path} 的 JSON 无法解析（第 1 行，第 1 列）。"},
      {"not JSON", "hello", "{path} 的 JSON 无法解析（第 1 行，第 1 列）。"},
      {"cut off inside an object", "{\n  \"theme\": \"dark\",\n  \"language\"", "{path} 的 JSON 无法解析（第 3 行，第 13 列）。"},
      {"text after the value", "{} x", "{path} 的 JSON 无法解析（第 1 行，第 4 列）。"},
      {"garbage", garbage, "{path} 的 JSON 无法解析（第 1 行，第 2 列）。"},
      {"nested 10000 deep", std::string(10000, '[') + std::string(10000, ']'),
       "{path} 的 JSON 无法解析（第 1 行，第 129 列）。"},
      {"deep under an unknown member", "{\"x\": " + std::string(200, '[') + std::string(200, ']') + "}",
       "{path} 的 JSON 无法解析（第 1 行，第 134 列）。"},
      {"top-level string", "\"settings\"", "{path} 包含当前版本无法读取的设置值。"},
      {"top-level number", "42", "{path} 包含当前版本无法读取的设置值。"},
      {"bool as number", R"({"mac_style": 1})", "{path} 包含当前版本无法读取的设置值。"},
      {"u32 as fraction", R"({"max_history_count": 50.0})", "{path} 包含当前版本无法读取的设置值。"},
      {"u32 negative", R"({"max_history_count": -1})", "{path} 包含当前版本无法读取的设置值。"},
      {"u32 too large", R"({"max_history_count": 4294967296})", "{path} 包含当前版本无法读取的设置值。"},
      {"sound as number", R"({"notification_sound": 5, "lan_sync_receive_sound": 5})",
       "{path} 包含当前版本无法读取的设置值。"},
      {"string as null", R"({"theme": null})", "{path} 包含当前版本无法读取的设置值。"},
      {"language as number", R"({"language": 7})", "{path} 包含当前版本无法读取的设置值。"},
      {"not UTF-8", "{\"theme\": \"\xff\"}", "{path} — stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsHome home;
    write_text(home.settings_path(), c.text);
    auto r = settings_read_file(home.settings_path());
    ASSERT_FALSE(r);
    std::string expected = c.expected;
    // The path changes with each home, so it is put in here; 6 is the length of {path}, which each
    // message must contain.
    expected.replace(expected.find("{path}"), 6, home.settings_path());
    EXPECT_EQ(r.error(), expected);
    // Compared as a condition, because an equality check would print both texts on failure, and
    // one of them is 10 MiB long.
    EXPECT_TRUE(read_text(home.settings_path()) == c.text) << "the user's file is left as it was";
  }
}

TEST(SettingsFileBadInput, MessagesFollowTheFilesLanguage) {
  SettingsHome home;
  // The JSON parses, so its language can be taken from it even though another member is unusable;
  // it wins over the Chinese locale of the home.
  write_text(home.settings_path(), R"({"language": "en_US", "mac_style": "yes"})");
  EXPECT_EQ(settings_read_file(home.settings_path()).error(),
            home.settings_path() + " contains a setting this version cannot read.");
  // The 21 characters end with a comma, so the error is at column 22. The language is there to
  // read but is not used, and the message follows the locale.
  write_text(home.settings_path(), "{\"language\": \"en_US\",");
  EXPECT_EQ(settings_read_file(home.settings_path()).error(),
            home.settings_path() + " 的 JSON 无法解析（第 1 行，第 22 列）。")
      << "broken JSON gives no language of its own";
  ::setenv("LANG", "en_US.UTF-8", 1);
  // The locale is looked up again for each message, so the change made within this process takes
  // effect at once.
  EXPECT_EQ(settings_read_file(home.settings_path()).error(),
            home.settings_path() + " contains invalid JSON at line 1, column 22.");
}

TEST(ImageDedupFile, OverridesTheTwoMembersOrFailsTheLoad) {
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file
    bool ok;
    bool dedup;
    const char* mode;
    const char* message;  // {path} = image-dedup.json
  };
  // Both members are required here, and they are checked more strictly than in settings.json: the
  // mode must match in case, and a member given twice is an error instead of the last one
  // counting. An extra member is ignored, and the array form is accepted.
  const Case cases[] = {
      {"no file", nullptr, true, true, "sha256", ""},
      {"extra member", R"({"screenshot_dedup_enabled": false, "image_dedup_mode": "pixels", "note": 1})", true, false,
       "pixels", ""},
      {"array form", R"([false, "pixels"])", true, false, "pixels", ""},
      {"only mode", R"({"image_dedup_mode": "pixels"})", false, false, "", "{path} 包含当前版本无法读取的设置值。"},
      {"mode in capitals", R"({"screenshot_dedup_enabled": true, "image_dedup_mode": "SHA256"})", false, false, "",
       "{path} 包含当前版本无法读取的设置值。"},
      {"switch as string", R"({"screenshot_dedup_enabled": "true", "image_dedup_mode": "sha256"})", false, false, "",
       "{path} 包含当前版本无法读取的设置值。"},
      {"member twice",
       R"({"screenshot_dedup_enabled": true, "image_dedup_mode": "sha256", "image_dedup_mode": "pixels"})", false,
       false, "", "{path} 包含当前版本无法读取的设置值。"},
      {"ends after brace", "{", false, false, "", "{path} 的 JSON 无法解析（第 1 行，第 2 列）。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsHome home;
    // No settings.json is written, so apart from these two members the record is the brand-new
    // one, and a failure can come just from this file.
    if (c.text) write_text(home.dedup_path(), c.text);
    auto s = settings_read_file(home.settings_path());
    if (c.ok) {
      ASSERT_TRUE(s) << s.error();
      EXPECT_EQ(s->screenshot_dedup_enabled, c.dedup);
      EXPECT_EQ(s->image_dedup_mode, c.mode);
    } else {
      ASSERT_FALSE(s);
      std::string expected = c.message;
      // The message must name image-dedup.json although the caller asked for settings.json, so the
      // user learns which of the two to mend.
      expected.replace(expected.find("{path}"), 6, home.dedup_path());
      EXPECT_EQ(s.error(), expected);
    }
  }
  // The file wins over settings.json, and speaks the settings' language.
  SettingsHome home;
  // Sets a mode that differs from the other file's, so the result shows which one counts. It also
  // sets English, which the error about the other file has to follow.
  write_text(home.settings_path(), R"({"image_dedup_mode": "pixels", "language": "en_US"})");
  write_text(home.dedup_path(), R"([true, "sha256"])");
  EXPECT_EQ(settings_read_file(home.settings_path())->image_dedup_mode, "sha256");
  write_text(home.dedup_path(), R"([true, "md5"])");
  EXPECT_EQ(settings_read_file(home.settings_path()).error(),
            home.dedup_path() + " contains a setting this version cannot read.");
}

}  // namespace
}  // namespace tessmark::settings
