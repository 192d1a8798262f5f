// Paste text and image items and path references of files, on a fresh store: what is
// written, what is found again instead of written twice, and what a failure leaves behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "clipboard_collection/clipboard_collection.h"
#include "clipboard_collection/collection_internal.h"
#include "records/record_writers.h"
#include "settings/settings_store.h"
#include "testing/asset_store_fixture.h"
#include "support/json.h"

namespace tessmark::clipboard_collection {
namespace {

using storage::testing::exists;
using storage::testing::read_file_text;
using storage::testing::StoreFixture;
using storage::testing::write_file;
namespace fs = std::filesystem;

// The settings as the program reads them (defaults: no retention rule in force).
settings::SettingsStore& settings_store() {
  static settings::SettingsStore store;
  return store;
}

std::size_t files_under(const std::string& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) ++n;
  return n;
}

TEST(PasteTextLines, CountLineFeedsAndAnUnfinishedLastLine) {
  struct Case {
    std::string_view text;
    std::uint64_t lines;
  };
  for (const Case& c : {Case{"", 0}, Case{"a", 1}, Case{"a\n", 1}, Case{"a\r\n", 1}, Case{"a\nb", 2},
                        Case{"\n\n", 2}, Case{"a\rb", 1}}) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(paste_text_line_count(c.text), c.lines);
  }
}

TEST(PasteTextItems, FileHoldsExactlyTheTextAndTheSameTextIsFoundAgain) {
  StoreFixture f;
  const std::string text = "第一行\r\n second line";
  auto saved = save_paste_text_item(f.state(), settings_store(), text, Json{{"privacyManagement", {{"automatic", true}}}, {"k", 1}},
                                    std::nullopt);
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(read_file_text(saved->path), text);
  EXPECT_TRUE(saved->id.starts_with("paste-file-"));
  EXPECT_EQ(f.query_text("SELECT unknown_json FROM paste_items"), "{\"k\":1}");
  EXPECT_EQ(f.query_int("SELECT line_count FROM paste_items"), 2);
  EXPECT_EQ(f.query_int("SELECT byte_size FROM paste_items"), static_cast<std::int64_t>(text.size()));

  auto found = find_paste_text_by_content(f.state(), text);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->record_ids, std::vector<std::string>{saved->id});
  EXPECT_FALSE(*find_paste_text_by_content(f.state(), text + " "));
  // A file edited behind the store's back no longer stands for the text.
  write_file(saved->path, "changed");
  EXPECT_FALSE(*find_paste_text_by_content(f.state(), text));
}

TEST(PasteTextItems, TwoSavesInOneMillisecondNeverShareAFile) {
  StoreFixture f;
  const std::string dir = paste_asset_month_dir(f.data_dir());
  std::vector<std::string> paths;
  for (int i = 0; i < 5; ++i) {
    auto p = write_text_derived_file(f.data_dir(), "t" + std::to_string(i));
    ASSERT_TRUE(p) << p.error().display();
    paths.push_back(*p);
  }
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(std::unique(paths.begin(), paths.end()), paths.end());
  for (const auto& p : paths) EXPECT_EQ(fs::path(p).parent_path().string(), dir);
}

TEST(PasteTextItems, AFailedRowLeavesNoFile) {
  StoreFixture f;
  // A trigger standing for any failure of the row write.
  f.exec("CREATE TRIGGER refuse BEFORE INSERT ON paste_items BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto saved = save_paste_text_item(f.state(), settings_store(), "x", Json::object(), std::nullopt);
  ASSERT_FALSE(saved);
  EXPECT_EQ(files_under(f.data_dir() + "/assets"), 0u);
  EXPECT_EQ(f.query_int("SELECT count(*) FROM asset_files"), 0);
}

TEST(PasteImageItems, MoveIntoTheMonthFolderOnceAndRefuseFilesOutside) {
  StoreFixture f;
  const std::string png = "\x89PNG\r\n\x1a\n-not-decoded";
  write_file(f.data_dir() + "/incoming/PHOTO.PNG", png);
  auto saved = save_image_paste_file(f.state(), settings_store(), f.data_dir() + "/incoming/PHOTO.PNG", std::nullopt);
  ASSERT_TRUE(saved) << saved.error().display();
  const std::string stored = saved->paths.front();
  EXPECT_EQ(fs::path(stored).parent_path().string(), fs::canonical(paste_asset_month_dir(f.data_dir())).string());
  EXPECT_TRUE(stored.ends_with(".png"));
  EXPECT_FALSE(exists(f.data_dir() + "/incoming/PHOTO.PNG"));
  // Saving the file that already lies in the month folder keeps its name and its item.
  auto again = save_image_paste_file(f.state(), settings_store(), stored, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->record_ids, saved->record_ids);
  EXPECT_EQ(f.query_int("SELECT count(*) FROM paste_items WHERE kind='image'"), 1);

  write_file(f.tmp() + "/outside.png", png);
  auto outside = save_image_paste_file(f.state(), settings_store(), f.tmp() + "/outside.png", std::nullopt);
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().display().find("图片 paste 必须先写入当前 managed 数据目录") != std::string::npos);
  EXPECT_TRUE(exists(f.tmp() + "/outside.png"));
  write_file(f.data_dir() + "/incoming/a.gif", "GIF89a");
  auto gif = save_image_paste_file(f.state(), settings_store(), f.data_dir() + "/incoming/a.gif", std::nullopt);
  ASSERT_FALSE(gif);
  EXPECT_EQ(gif.error().display(), "数据格式错误：不支持的图片 paste 扩展名：gif");
}

TEST(PathReferences, OneReferencePerFileFoundAgainBySizeAndTime) {
  StoreFixture f;
  const std::string file = f.tmp() + "/docs/a.txt";
  write_file(file, "hello");
  fs::create_symlink(file, f.tmp() + "/link.txt");
  auto first = clipboard_collection_save_files(f.state(), settings_store(), {file, f.tmp() + "/link.txt"}, true, std::nullopt);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->record_ids.size(), 1u);
  EXPECT_EQ(first->created_count, 1u);
  EXPECT_TRUE(f.query_text("SELECT unknown_json FROM path_references").find("clipboard_collection") != std::string::npos);

  auto again = clipboard_collection_save_files(f.state(), settings_store(), {file}, false, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->record_ids, first->record_ids);
  EXPECT_EQ(again->created_count, 0u);
  EXPECT_GT(f.query_int("SELECT json_extract(unknown_json,'$.lastImportedAtMs') FROM path_references"), 0);

  write_file(file, "hello, longer");
  auto changed = clipboard_collection_save_files(f.state(), settings_store(), {file}, false, std::nullopt);
  ASSERT_TRUE(changed);
  EXPECT_NE(changed->record_ids, first->record_ids);
  EXPECT_EQ(f.query_int("SELECT count(*) FROM path_references"), 2);
}

TEST(PathReferences, OneBadPathWritesNothing) {
  StoreFixture f;
  write_file(f.tmp() + "/ok.txt", "x");
  fs::create_directories(f.tmp() + "/folder");
  ::mkfifo((f.tmp() + "/pipe").c_str(), 0600);
  struct Case {
    std::string bad;
    std::string text;
  };
  for (const Case& c : {Case{f.tmp() + "/folder", "数据格式错误：剪贴板引用不是普通文件：" + f.tmp() + "/folder"},
                        Case{f.tmp() + "/pipe", "数据格式错误：剪贴板引用不是普通文件：" + f.tmp() + "/pipe"},
                        Case{f.tmp() + "/missing", "解析自动收集文件路径失败（" + f.tmp() + "/missing）："}}) {
    SCOPED_TRACE(c.bad);
    auto r = clipboard_collection_save_files(f.state(), settings_store(), {f.tmp() + "/ok.txt", c.bad}, false, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with(c.text)) << r.error().display();
  }
  EXPECT_EQ(f.query_int("SELECT count(*) FROM path_references"), 0);
}

TEST(PathReferences, BackupCopiesRespectTheLimitAndKeepAPresentCopy) {
  StoreFixture f;
  write_file(f.tmp() + "/small.bin", std::string(10, 's'));
  write_file(f.tmp() + "/big.bin", std::string(11, 'b'));
  auto small = clipboard_collection_save_files(f.state(), settings_store(), {f.tmp() + "/small.bin"}, false, std::nullopt);
  auto big = clipboard_collection_save_files(f.state(), settings_store(), {f.tmp() + "/big.bin"}, false, std::nullopt);
  ASSERT_TRUE(small && big);
  auto over = backup_saved_path_references(f.state(), *big, 10);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(), "数据格式错误：__OVER_SIZE__");
  auto copied = backup_saved_path_references(f.state(), *small, 10);
  ASSERT_TRUE(copied) << copied.error().display();
  EXPECT_TRUE(copied->paths.front().starts_with(f.data_dir() + "/assets/path/"));
  EXPECT_EQ(read_file_text(copied->paths.front()), std::string(10, 's'));
  // The copy is there: a second backup copies nothing, whatever the limit.
  auto kept = backup_saved_path_references(f.state(), *small, 0);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->paths, copied->paths);
  EXPECT_EQ(f.query_int("SELECT count(*) FROM asset_files"), 1);
}

// The collector's saved-record event lets the window keep its tag list: only a save that gave
// no record a tag and archived none says so.
TEST(CollectedSaves, SayWhetherTheTagListCouldHaveChanged) {
  StoreFixture f;
  settings::SettingsStore limited;
  {
    settings::AppSettings s;
    s.history_retention_mode = "archive";
    s.enable_text_paste_history_limit = true;
    s.text_paste_history_limit = 1;
    limited.pin_write_lock().value() = s;
  }
  const SourceAppInfo notepad{"np", "Note Pad", "/usr/bin/np", "linux", SourceAppEvidence::kClipboardOwner};
  struct Case {
    const char* what;
    const char* tag_switch;  // source_app_tag_settings.enabled before the save
    std::string text;
    std::optional<SourceAppInfo> source;
    settings::SettingsStore* settings;
    bool unchanged;
  };
  const Case cases[] = {
      {"a text from nowhere, the paste limit with nothing over it", "0", "one", std::nullopt, &limited, true},
      {"a text its program is known for, tagging off", "0", "two", notepad, &settings_store(), true},
      {"the program's name tag is made and given", "1", "three", notepad, &settings_store(), false},
      {"the name tag, now there, given again", "1", "four", notepad, &settings_store(), false},
      {"the paste limit archives the older items", "0", "five", std::nullopt, &limited, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    f.exec(std::string("UPDATE source_app_tag_settings SET enabled = ") + c.tag_switch);
    auto saved = clipboard_collection_save_item(f.state(), *c.settings, ReadText{c.text}, c.source);
    ASSERT_TRUE(saved && *saved) << (saved ? "nothing saved" : saved.error().display());
    EXPECT_EQ((*saved)->outcome.tags_unchanged, c.unchanged);
    const Json event = collection_saved_event_record("paste", 1, {}, (*saved)->outcome.tags_unchanged);
    EXPECT_EQ(event.contains("tagsUnchanged"), c.unchanged);
  }
  EXPECT_EQ(f.query_int("SELECT count(*) FROM paste_item_tags"), 2);

  write_file(f.tmp() + "/a.txt", "a");
  auto file = clipboard_collection_save_item(f.state(), settings_store(), ReadFiles{{f.tmp() + "/a.txt"}}, std::nullopt);
  ASSERT_TRUE(file && *file);
  EXPECT_TRUE((*file)->outcome.tags_unchanged);
  write_file(f.tmp() + "/b.txt", "b");
  f.exec("UPDATE source_app_tag_settings SET enabled = 1");
  auto tagged = clipboard_collection_save_item(f.state(), settings_store(), ReadFiles{{f.tmp() + "/b.txt"}}, notepad);
  ASSERT_TRUE(tagged && *tagged);
  EXPECT_FALSE((*tagged)->outcome.tags_unchanged);
}

}  // namespace
}  // namespace tessmark::clipboard_collection
