// Loading through the pin and the file-stamp cache, saving whole validated
// values, and the save checks with their exact messages.
#include <gtest/gtest.h>

#include <filesystem>
#include <atomic>
#include <thread>

#include "settings/settings.h"
#include "settings/settings_store.h"
#include "settings_env.h"

namespace tessmark::settings {
namespace {

using test::read_text;
using test::SettingsHome;
using test::write_text;

// File stamps must change between writes even on coarse clocks.
void touch_later(const std::string& path, const std::string& text) {
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  write_text(path, text);
}

// The hit counter is how the test tells a cached load from a real read: a load that goes to disk
// leaves it unchanged.
TEST(SettingsLoad, CachesByFileStampsAndRereadsOnChange) {
  SettingsHome home;
  SettingsStore store;
  auto hits = store.cache_hits();
  auto first = store.load();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, app_settings_default());
  ASSERT_TRUE(store.load());
  EXPECT_EQ(store.cache_hits(), hits + 1) << "no files, two absent stamps, cached";

  // Only the dedup file changes here, yet the next load must see it, so the cache has to compare
  // the stamps of both files and not just that of settings.json.
  touch_later(home.dedup_path(), R"({"screenshot_dedup_enabled": false, "image_dedup_mode": "pixels"})");
  EXPECT_EQ(store.load()->image_dedup_mode, "pixels");
  touch_later(home.settings_path(),
              R"({"theme": "dark", "image_dedup_mode": "sha256", "privacy_management": {"display_mode": "partial"}})");
  // Taken just before the load that brings in the `partial` display mode, so that exactly one new
  // privacy revision can be attributed to it.
  const auto revision = store.privacy().revision();
  auto s = store.load();
  EXPECT_EQ(s->theme, "dark");
  EXPECT_EQ(store.privacy().snapshot().settings.display_mode, "partial") << "every load publishes its privacy record";
  EXPECT_EQ(store.privacy().revision(), revision + 1);
  EXPECT_EQ(s->image_dedup_mode, "pixels") << "image-dedup.json wins";
  hits = store.cache_hits();
  ASSERT_TRUE(store.load());
  EXPECT_EQ(store.cache_hits(), hits + 1);
}

// An out-of-range value in the file is repaired on load instead of failing it: 0 archive days
// becomes 30, and the repaired settings are written back as a complete file.
TEST(SettingsLoad, RepairedFileIsRewrittenAndNotCachedUntilReadAgain) {
  SettingsHome home;
  SettingsStore store;
  write_text(home.settings_path(), R"({"history_archive_days": 0})");
  // Three loads follow but only one hit is expected: the first repairs, the second reads the
  // rewritten file, and the third is served from the cache.
  auto hits = store.cache_hits();
  auto a = store.load();
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->history_archive_days, 30u);
  EXPECT_EQ(read_text(home.settings_path()), app_settings_file_text(*a));
  ASSERT_TRUE(store.load());  // reads the rewritten file, caches it
  ASSERT_TRUE(store.load());
  EXPECT_EQ(store.cache_hits(), hits + 1);
}

TEST(SettingsLoad, ErrorsReachTheCallerAndNothingIsWritten) {
  SettingsHome home;
  SettingsStore store;
  write_text(home.settings_path(), "{ not json");
  auto r = store.load();
  ASSERT_FALSE(r);
  // Counting from 1, column 4 is the `o` of `not`: the `n` before it could still have begun
  // `null`, so parsing breaks one character later.
  EXPECT_EQ(r.error(), home.settings_path() + " 的 JSON 无法解析（第 1 行，第 4 列）。");
  // Text that cannot be parsed stays as the user left it, unlike the out-of-range value above,
  // which is rewritten.
  EXPECT_EQ(read_text(home.settings_path()), "{ not json");
  std::filesystem::remove(home.settings_path());
  // A directory in the file's place makes the read itself fail, so the error carries the system's
  // reason instead of a parse position. The file has to be removed first for the directory to take
  // its name.
  std::filesystem::create_directories(home.settings_path());
  EXPECT_EQ(store.load().error(), home.settings_path() + " — Is a directory");
}

// Each case starts from valid defaults and applies its change, so a refusal can only come from
// that change. Limits are tried on both sides of the edge, for example 512 accepted and 513
// refused for the image size.
TEST(SettingsSave, RefusesOutOfRangeValuesWithTheirMessageAndLeavesTheFile) {
  struct Case {
    const char* name;
    std::function<void(AppSettings&)> change;
    const char* message;  // nullptr: accepted
  };
  // Messages that quote the value show it exactly as given, so an empty scroll speed leaves
  // nothing after the colon. For the toolbar, dropping an action from the order or repeating one
  // is refused, while an action may be both ordered and hidden.
  const Case cases[] = {
      {"image mb 0", [](auto& s) { s.text_paste_max_image_mb = 0; }, "图片大小限制必须在 1–512 MiB 之间"},
      {"image mb 513", [](auto& s) { s.text_paste_max_image_mb = 513; }, "图片大小限制必须在 1–512 MiB 之间"},
      {"image mb 1", [](auto& s) { s.text_paste_max_image_mb = 1; }, nullptr},
      {"image mb 512", [](auto& s) { s.text_paste_max_image_mb = 512; }, nullptr},
      {"capture mode", [](auto& s) { s.screenshot_shortcut_capture_mode = "Region"; }, "未知的主截图快捷键捕获方式：Region"},
      {"scroll mode", [](auto& s) { s.scroll_capture_shortcut_mode = "x"; }, "未知的滚动截图快捷键模式：x"},
      {"scroll speed", [](auto& s) { s.scroll_capture_auto_scroll_speed = ""; }, "未知的自动滚动截图速度："},
      {"diagnostics 0", [](auto& s) { s.capture_diagnostics_retention_days = 0; }, "诊断日志保留天数必须在 1 到 365 天之间"},
      {"diagnostics 366", [](auto& s) { s.capture_diagnostics_retention_days = 366; }, "诊断日志保留天数必须在 1 到 365 天之间"},
      {"retention before limits",
       [](auto& s) {
         // Two fields are wrong at once. The expected message names the mode, which fixes that the
         // mode is checked before the history count.
         s.history_retention_mode = "delete";
         s.max_history_count = 0;
       },
       "历史处置方式必须是 keep 或 archive"},
      {"archive days 0", [](auto& s) { s.history_archive_days = 0; }, "历史归档天数必须在 1 到 365 之间"},
      {"history count", [](auto& s) { s.max_history_count = 5001; }, "图片处理历史条数必须在 1 到 5000 之间"},
      {"paste limit", [](auto& s) { s.text_paste_history_limit = 0; }, "粘贴内容历史条数必须在 1 到 5000 之间"},
      {"path limit 10000", [](auto& s) { s.path_ref_history_limit = 10000; }, nullptr},
      {"path limit 10001", [](auto& s) { s.path_ref_history_limit = 10001; }, "文件引用历史条数必须在 1 到 10000 之间"},
      {"toolbar nine", [](auto& s) { s.record_toolbar_preferences.ocr.order.pop_back(); }, "记录工具栏设置无效，请恢复默认后重试"},
      {"toolbar repeat",
       [](auto& s) { s.record_toolbar_preferences.ocr.order[1] = "pin"; },
       "记录工具栏设置无效，请恢复默认后重试"},
      {"selection hides a record action",
       [](auto& s) { s.record_toolbar_preferences.selection.hidden.push_back("note-view"); },
       "记录工具栏设置无效，请恢复默认后重试"},
      {"hidden and ordered", [](auto& s) { s.record_toolbar_preferences.selection.hidden = {"transfer"}; }, nullptr},
      {"privacy first",
       [](auto& s) {
         // Again two faults in one value: the privacy error must win over the image size error, so
         // privacy settings are checked ahead of it.
         s.privacy_management.display_mode = "x";
         s.text_paste_max_image_mb = 0;
       },
       "privacy_invalid_mode"},
      {"categories", [](auto& s) { s.privacy_management.model_categories.morvanta_guard.clear(); },
       "privacy_model_invalid_categories"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh home and store for each case keep a file saved by an accepted case from reaching the
    // next one.
    SettingsHome home;
    SettingsStore store;
    write_text(home.settings_path(), "{\"theme\": \"before\"}");
    // The stamp is kept as well as the text because a save that rewrote identical content would
    // pass a text comparison alone.
    auto before_stamp = file_stamp_read(home.settings_path()).value();
    AppSettings s = app_settings_default();
    c.change(s);
    auto r = store.save(s);
    if (!c.message) {
      ASSERT_TRUE(r) << r.error();
      // An accepted save replaces the file with the full text of the value; the earlier theme
      // `before` is not merged in.
      EXPECT_EQ(read_text(home.settings_path()), app_settings_file_text(s));
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
    EXPECT_EQ(read_text(home.settings_path()), "{\"theme\": \"before\"}");
    EXPECT_EQ(file_stamp_read(home.settings_path()).value(), before_stamp);
  }
}

TEST(SettingsSave, ReplacesTheFileEmptiesPinAndCacheAndPublishesPrivacy) {
  SettingsHome home;
  SettingsStore store;
  ASSERT_TRUE(store.load());
  {
    // The inner scope releases the write lock before load() consults the pin.
    auto pin = store.pin_write_lock();
    AppSettings pinned = app_settings_default();
    pinned.theme = "pinned";
    pin.value() = pinned;
  }
  EXPECT_EQ(store.load()->theme, "pinned") << "a pinned value is served without reading";

  AppSettings s = app_settings_default();
  s.theme = "saved";
  s.privacy_management.custom_regex_rules = {{"card", "Card", "\\d{16}", true}};
  // Read after the pinned load, so the single step expected below belongs to the save. The later
  // load of equal settings must not add another.
  const auto revision = store.privacy().revision();
  ASSERT_TRUE(store.save(s));
  EXPECT_EQ(store.privacy().revision(), revision + 1);
  // The one custom rule saved above must show up in the published snapshot, so the rules there
  // follow the settings and not just the stored record.
  EXPECT_EQ(store.privacy().snapshot().rules->custom.size(), 1u);
  auto loaded = store.load();
  EXPECT_EQ(loaded->theme, "saved");
  EXPECT_EQ(*loaded, s);
  EXPECT_EQ(store.privacy().revision(), revision + 1) << "loading the same settings changes nothing";
  // Had the save left the pin filled, the load above would still have returned `pinned` in place
  // of the saved value.
  EXPECT_FALSE(store.pin_write_lock().value().has_value());
  // A successful save must not leave a temporary file beside the settings.
  for (const auto& entry : std::filesystem::directory_iterator(home.data_dir()))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp"));
}

TEST(SettingsSave, FollowsTheDataDirectoryPointer) {
  SettingsHome home;
  SettingsStore store;
  const std::string moved = home.home() + "/elsewhere";
  // The pointer is written after the store was constructed, so the data directory has to be looked
  // up when saving, not fixed at construction. The trailing newline is not part of the path.
  write_text(home.data_dir() + "/config_dir.txt", moved + "\n");
  AppSettings s = app_settings_default();
  s.theme = "moved";
  ASSERT_TRUE(store.save(s));
  EXPECT_TRUE(std::filesystem::exists(moved + "/settings.json"));
  EXPECT_FALSE(std::filesystem::exists(home.settings_path()));
  EXPECT_EQ(store.load()->theme, "moved");
}

}  // namespace
}  // namespace tessmark::settings

namespace tessmark::settings {
namespace {

// Four readers load without pause while the main thread saves 60 times. A reader may see the
// defaults or either saved value, but never a failed load or fields from two different saves.
TEST(SettingsConcurrency, LoadsBesideSavesSeeOneWholeValueOrTheOther) {
  test::SettingsHome home;
  SettingsStore store;
  std::atomic<bool> done{false};
  // Readers only count what goes wrong; the main thread checks the totals once they have been
  // joined.
  std::atomic<int> failures{0}, mixtures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        auto s = store.load();
        if (!s) {
          ++failures;
          continue;
        }
        // Each save writes theme and max_history_count together.
        bool a = s->theme == "a" && s->max_history_count == 100;
        bool b = s->theme == "b" && s->max_history_count == 200;
        // Before the first save lands there is no file, so readers get the defaults, theme
        // `system` with a count of 50.
        bool initial = s->theme == "system" && s->max_history_count == 50;
        // A theme of `a` with a count of 200, for example, matches none of the three and counts as
        // a mixture.
        if (!a && !b && !initial) ++mixtures;
      }
    });
  }
  for (int i = 0; i < 60; ++i) {
    AppSettings s = app_settings_default();
    // Even rounds write `b` with 200 and odd rounds `a` with 100, so consecutive saves differ in
    // both fields.
    s.theme = i % 2 ? "a" : "b";
    s.max_history_count = i % 2 ? 100 : 200;
    ASSERT_TRUE(store.save(s));
  }
  // The readers leave their loop only on this flag, so it must be set before the joins.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(mixtures.load(), 0);
}

}  // namespace
}  // namespace tessmark::settings
