// Text exports (write_file) and the image-dedup preferences file.
#include <sys/stat.h>

#include "settings/settings_store.h"
#include "storage_commands/app_fixture.h"
#include "support/json.h"

namespace tessmark::storage_commands::testing {
namespace {

using TextFiles = AppFixture;

// Each refused case breaks one rule while its extension, form and folder are otherwise acceptable,
// so the exact message tells which check stopped it.
TEST_F(TextFiles, WriteFileAcceptsOnlyExportsOutsideTheProgramsOwnFolders) {
  std::filesystem::create_directories(home / "exports");
  // The folder exists, so the refusal of x.json below cannot come from a missing parent.
  std::filesystem::create_directories(home / "config/com.pix-hub.desktop");
  put_file(data_dir() + "/settings.json", "{}");
  struct Case {
    std::string path;
    std::string error;  // empty: written
  };
  // Report.JSON passes, so the extension is compared without regard to case. A name that is only
  // ".md" has no extension, and ".jsonl" is not taken for ".json". The '..' path would resolve
  // back into exports, yet the segment alone gets it refused.
  const Case cases[] = {
      {home / "exports/Report.JSON", ""},
      {home / "exports/notes.md", ""},
      {"exports/relative.txt", "write_file: path must be absolute"},
      {home / "exports/../exports/x.txt", "write_file: path must not contain '..' segments"},
      {home / "exports/data.jsonl", "write_file: only .json/.txt/.md exports are allowed"},
      {home / "exports/.md", "write_file: only .json/.txt/.md exports are allowed"},
      {data_dir() + "/settings.json", "write_file: refusing to write into the program's own data or configuration folder"},
      {data_dir() + "/lan-peers.json", "write_file: refusing to write into the program's own data or configuration folder"},
      {home / "config/com.pix-hub.desktop/x.json", "write_file: refusing to write into the program's own data or configuration folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Json answer = call("write_file", {{"path", c.path}, {"contents", "{\"a\":1}"}});
    if (c.error.empty()) {
      EXPECT_TRUE(answer.contains("ok")) << answer.dump();
      EXPECT_EQ(file_text(c.path), "{\"a\":1}");
    } else {
      EXPECT_EQ(err_text(answer), c.error);
    }
  }
  // Still the text put there before the loop, so the refused write to this path changed nothing.
  EXPECT_EQ(file_text(data_dir() + "/settings.json"), "{}");

  // A link to the data directory does not open a way in.
  std::filesystem::create_directory_symlink(data_dir(), home / "exports/link");
  // By its text this path lies under exports and ends in .json, so only following the link can
  // lead to the refusal.
  EXPECT_EQ(err_text(call("write_file", {{"path", home / "exports/link/settings.json"}, {"contents", "x"}})),
            "write_file: refusing to write into the program's own data or configuration folder");

  // Replacing an export leaves the whole new text and no temporary file.
  const std::string target = home / "exports/report.txt";
  // The old text is longer than the new one, so writing over it in place without truncating would
  // leave old bytes behind. Empty contents are a valid export and give a file of 0 bytes.
  put_file(target, std::string(4096, 'o'));
  ASSERT_TRUE(call("write_file", {{"path", target}, {"contents", ""}}).contains("ok"));
  EXPECT_EQ(file_text(target), "");
  std::size_t files = 0;
  // The iterator also returns dot files, so a leftover temporary would be counted. The link points
  // to a directory and adds 0.
  for (const auto& e : std::filesystem::directory_iterator(home / "exports")) files += e.is_regular_file();
  EXPECT_EQ(files, 3u);  // Report.JSON, notes.md, report.txt
  // A missing parent folder is an error passed back to the caller, not a folder to create.
  EXPECT_TRUE(err_text(call("write_file", {{"path", home / "missing/x.txt"}, {"contents", "x"}}))
                  .starts_with("Failed to write file: "));
}

TEST_F(TextFiles, DedupPreferencesAreWrittenAsTheSettingsReadThem) {
  // With no file there beforehand, the text compared below can only come from this call.
  std::filesystem::remove_all(data_dir() + "/image-dedup.json");
  Json ok = call("set_image_dedup_preferences",
                 {{"preferences", {{"screenshot_dedup_enabled", false}, {"image_dedup_mode", "pixels"}, {"extra", 1}}}});
  ASSERT_TRUE(ok.contains("ok")) << ok.dump();
  // Compared byte for byte: two-space indent, this key order and no final newline. The unknown key
  // "extra" is accepted but not written.
  EXPECT_EQ(file_text(data_dir() + "/image-dedup.json"),
            "{\n  \"screenshot_dedup_enabled\": false,\n  \"image_dedup_mode\": \"pixels\"\n}");
  settings::SettingsStore store;
  auto loaded = store.load();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_FALSE(loaded->screenshot_dedup_enabled);
  EXPECT_EQ(loaded->image_dedup_mode, "pixels");

  // The array form fills the fields by position, the flag first and then the mode. Both values
  // differ from those stored before, so the same store must read the file again to pass.
  ASSERT_TRUE(call("set_image_dedup_preferences", {{"preferences", Json::array({true, "sha256"})}}).contains("ok"));
  loaded = store.load();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->screenshot_dedup_enabled);
  EXPECT_EQ(loaded->image_dedup_mode, "sha256");

  struct Case {
    Json preferences;
    std::string error;
  };
  // The mode must match in case, both fields are required in either form, and the number 1 does
  // not count as true.
  const Case cases[] = {
      {{{"screenshot_dedup_enabled", true}, {"image_dedup_mode", "SHA256"}}, "Invalid image deduplication method"},
      {{{"screenshot_dedup_enabled", true}},
       "invalid args `preferences` for command `set_image_dedup_preferences`: missing field `image_dedup_mode`"},
      {Json::array({true}),
       "invalid args `preferences` for command `set_image_dedup_preferences`: invalid length 1, expected struct "
       "ImageDedupPreferences with 2 elements"},
      {{{"screenshot_dedup_enabled", 1}, {"image_dedup_mode", "sha256"}},
       "invalid args `preferences` for command `set_image_dedup_preferences`: invalid type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preferences.dump());
    EXPECT_TRUE(err_text(call("set_image_dedup_preferences", {{"preferences", c.preferences}})).starts_with(c.error));
  }
  // The four rejected calls leave what the array call wrote.
  EXPECT_EQ(file_text(data_dir() + "/image-dedup.json"),
            "{\n  \"screenshot_dedup_enabled\": true,\n  \"image_dedup_mode\": \"sha256\"\n}");
}

}  // namespace
}  // namespace tessmark::storage_commands::testing
