// Start at login over the autostart entry (its Exec quoting, apply, read-back and
// roll-back) and the tray: its items, labels in both languages, and clicks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/fake/fake_platform.h"
#include "startup/startup.h"
#include "testing/temp_dir.h"

namespace tessmark::startup {
namespace {

// Exercises the startup code from outside: paths go through the Exec quoting and splitting, mode
// changes run against a fake autostart entry, and clicks arrive on a fake tray. AutostartFixture
// holds the shared state, and TrayFixture builds a tray on top of it. The tests compare views of
// one change: the entry's content, the saved settings, the emitted events and, for the tray, the
// item's mark. Some click results arrive later, so those are awaited by polling with a time limit.
TEST(DesktopExec, QuotedPathsSurviveTheRoundTrip) {
  const std::string paths[] = {
      "/usr/bin/tessmark",
      "/home/a b/My Apps/tessmark",
      "/opt/it's \"quoted\"/tessmark",
      "/opt/back\\slash/$HOME/`cmd`/tessmark",
      "/opt/100%/tessmark",
      "/opt/tab\there/new\nline/tessmark",
      "/opt/;&|<>*?#()~/tessmark",
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    const std::string exec = desktop_exec_quote(path) + " --startup";
    // A raw newline would end the Exec line inside the entry and cut the command short, so a
    // newline in a path has to be written in escaped form.
    EXPECT_EQ(exec.find('\n'), std::string::npos);
    auto args = desktop_exec_split(exec);
    ASSERT_TRUE(args);
    EXPECT_EQ(*args, (std::vector<std::string>{path, "--startup"}));
  }
  // A backslash in a quoted argument is four in the file.
  EXPECT_EQ(desktop_exec_quote("a\\b"), "\"a\\\\\\\\b\"");
  // In an Exec value a percent sign starts a field code, so a literal one is doubled. Splitting
  // halves it again, as the /opt/100% path above shows.
  EXPECT_EQ(desktop_exec_quote("50%"), "\"50%%\"");
  // An open quote, a field code and an unquoted reserved character each refuse the whole string;
  // no partial argument list comes back.
  for (const char* bad : {"\"unterminated", "/bin/app %f", "a;b"}) EXPECT_FALSE(desktop_exec_split(bad)) << bad;
}

// Owns what the startup code works on. The control holds a plain pointer to entry and the event
// sink captures this, so a fixture has to stay where it was constructed.
struct AutostartFixture {
  // Declared first and therefore destroyed last: the folder outlives the context whose settings
  // are stored under it.
  testing::TempDir home;
  app::AppContext context;
  platform::fake::FakeAutostart entry;
  std::shared_ptr<StartupModeControl> control = std::make_shared<StartupModeControl>();
  std::vector<Json> events;

  explicit AutostartFixture(std::string exe = "/opt/My Apps/tessmark") {
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    // The settings state is created after HOME points at the temporary folder, so loading and
    // saving stay away from the user's own settings.
    context.manage(std::make_shared<settings::SettingsState>());
    control->autostart = &entry;
    // Replaces the lookup of the running program with a fixed path. The default contains a space,
    // so the entry is only right if the path is quoted.
    control->executable = [exe] { return exe; };
    context.manage(control);
    context.add_event_sink([this](std::string_view name, const Json& payload, std::string_view) {
      if (name == "autostart-changed") events.push_back(payload);
    });
  }
  // Goes through the store's load on each call, so assertions see what was saved and not a value
  // remembered from before the change.
  settings::AppSettings saved() { return context.state<settings::SettingsState>().store.load().value(); }
};

TEST(StartAtLogin, EnablingWritesTheEntryAndDisablingRemovesIt) {
  AutostartFixture f;
  EXPECT_EQ(read_startup_status(f.context), (StartupStatus{false, false}));
  auto on = apply_startup_mode(f.context, true, false);
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ(*on, (StartupStatus{true, false}));
  ASSERT_TRUE(f.entry.content);
  const std::string& entry = *f.entry.content;
  // The leading newline ties the match to the start of a line, so a key that merely ends in Exec=,
  // such as TryExec=, is not taken.
  const auto exec_at = entry.find("\nExec=");
  ASSERT_NE(exec_at, std::string::npos);
  // The needle is 6 characters long, and the search for the line's end starts one past its newline
  // to avoid finding that one again. With exec_at 10 and the next newline at 50, the value starts
  // at 16 and is 50 - 10 - 6 = 34 long.
  const std::string exec = entry.substr(exec_at + 6, entry.find('\n', exec_at + 1) - exec_at - 6);
  EXPECT_EQ(desktop_exec_split(exec), (std::vector<std::string>{"/opt/My Apps/tessmark", "--startup"}));
  EXPECT_TRUE(f.saved().launch_at_startup);
  EXPECT_EQ(read_startup_status(f.context), (StartupStatus{true, false}));

  // Off with administrator asked for is simply off.
  auto off = apply_startup_mode(f.context, false, true);
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(*off, (StartupStatus{false, false}));
  EXPECT_FALSE(f.entry.content);
  EXPECT_FALSE(f.saved().launch_at_startup);
  EXPECT_FALSE(f.saved().launch_at_startup_as_administrator);
  // Each successful apply sends one event with the new state as a bare boolean; the status reads
  // in between send none.
  EXPECT_EQ(f.events, (std::vector<Json>{true, false}));
}

TEST(StartAtLogin, AnEntryTheDesktopSkipsCountsAsOff) {
  AutostartFixture f;
  // Hidden=true is appended as a further line of an otherwise normal entry. The status must
  // therefore come from the entry's keys, not from the entry being there.
  f.entry.content = autostart_entry("/x") + "Hidden=true\n";
  EXPECT_EQ(read_startup_status(f.context), (StartupStatus{false, false}));
  f.entry.content = "[Desktop Entry]\nExec=/x\nX-GNOME-Autostart-enabled=false\n";
  EXPECT_EQ(read_startup_status(f.context), (StartupStatus{false, false}));
}

TEST(StartAtLogin, FailuresChangeNothingAndSayWhy) {
  AutostartFixture f;
  // An older entry is in place from the start, so "unchanged" can be told apart from both
  // "removed" and "rewritten".
  f.entry.content = "[Desktop Entry]\nExec=/old\n";
  // Administrator start does not exist here: refused before anything changes.
  auto admin = apply_startup_mode(f.context, true, true);
  ASSERT_FALSE(admin);
  EXPECT_EQ(admin.error(), kAdministratorRelaunchUnsupported);
  EXPECT_EQ(f.entry.content, "[Desktop Entry]\nExec=/old\n");
  // A write that fails leaves the entry as it was.
  f.entry.fail_writes = 1;
  auto off = apply_startup_mode(f.context, false, false);
  ASSERT_FALSE(off);
  // Switching off removes the entry, and the fake's write failure covers removal too; its own text
  // follows the fixed prefix.
  EXPECT_EQ(off.error(), "无法发送登录启动请求：remove failed");
  EXPECT_EQ(f.entry.content, "[Desktop Entry]\nExec=/old\n");
  EXPECT_TRUE(f.events.empty());
  // The entry cannot be read at all.
  f.entry.fail_reads = true;
  auto status = read_startup_status(f.context);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().starts_with("无法查询 Windows 登录启动服务：")) << status.error();
}

TEST(StartAtLogin, ASettingsSaveThatFailsPutsTheEntryBack) {
  AutostartFixture f;
  // settings.json cannot be written: the data folder is a file.
  ASSERT_TRUE(std::ofstream(f.home / ".pix_hub").good());
  // The entry was absent before this call, so putting it back means it is absent again, and no
  // event may announce a state that did not last.
  auto on = apply_startup_mode(f.context, true, false);
  ASSERT_FALSE(on);
  EXPECT_TRUE(on.error().starts_with("无法保存登录启动设置，已恢复原配置：")) << on.error();
  EXPECT_FALSE(f.entry.content);
  EXPECT_TRUE(f.events.empty());
}

struct TrayFixture : AutostartFixture {
  std::shared_ptr<platform::fake::FakeTray> tray;
  std::shared_ptr<LifecycleHooks> hooks = std::make_shared<LifecycleHooks>();
  TrayFixture() {
    context.manage(hooks);
    // The factory passed here stands in for the platform's tray. It keeps the fake it creates,
    // which gives the tests something to click and inspect.
    auto built = build_tray(context, "en_US", [this](const platform::TraySpec& spec) -> Result<std::shared_ptr<platform::Tray>> {
      tray = std::make_shared<platform::fake::FakeTray>(spec);
      return tray;
    });
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(built);
  }
  // The destructor body runs before any member is destroyed, so the runtime is shut down while the
  // entry, the events and the tray still exist for its jobs.
  ~TrayFixture() { context.runtime().shutdown(); }
};

TEST(Tray, SixItemsInMenuOrderWithLabelsInBothLanguages) {
  // The last argument is the startup status; nullopt stands for one that could not be read, which
  // greys out the autostart item.
  auto items = tray_menu_items("zh_CN", true, std::nullopt);
  std::vector<std::string> ids, labels;
  for (const auto& i : items) ids.push_back(i.id), labels.push_back(i.label);
  // Eight entries come back: six items and two separators, the latter with an empty id and an
  // empty label. The indexes used below count the separators.
  EXPECT_EQ(ids, (std::vector<std::string>{"show", "", "clipboard_collection", "topmost", "autostart", "", "screenshot", "quit"}));
  EXPECT_EQ(labels, (std::vector<std::string>{"显示主窗口", "", "自动收集剪贴板", "置顶显示", "登录时启动", "", "截图", "退出"}));
  EXPECT_TRUE(items[2].checked);
  EXPECT_FALSE(items[4].enabled);  // the status could not be read
  // "EN-us", "en" and "en_US" all select English, so neither letter case, separator nor region
  // matters. A language without labels, here French, gets the Chinese ones, and an unknown id gets
  // an empty label.
  EXPECT_EQ(tray_item_label("EN-us", "autostart"), "Launch at Sign-in");
  EXPECT_EQ(tray_item_label("en", "clipboard_collection"), "Collect Clipboard Automatically");
  EXPECT_EQ(tray_item_label("fr_FR", "quit"), "退出");
  EXPECT_EQ(tray_item_label("en_US", "settings"), "");
}

TEST(Tray, ClicksChangeTheWindowAndMarksAndAFailedToggleResetsItsMark) {
  TrayFixture f;
  ASSERT_TRUE(f.context.try_state<TrayMenuState>());
  EXPECT_EQ(f.tray->item("quit").label, "Quit");
  EXPECT_TRUE(f.tray->item("autostart").enabled);
  std::vector<Json> topmost, toggle_failed;
  f.context.add_event_sink([&](std::string_view name, const Json& payload, std::string_view) {
    if (name == "topmost-changed") topmost.push_back(payload);
    if (name == "clipboard-collection-toggle-failed") toggle_failed.push_back(payload);
  });
  f.tray->click("topmost");
  f.tray->click("topmost");
  // Checked without waiting, so a topmost click must have sent its event by the time click
  // returns.
  EXPECT_EQ(topmost, (std::vector<Json>{true, false}));

  // No clipboard collection in this build of the application: the mark goes back to the setting.
  const bool saved = f.saved().clipboard_collection_enabled;
  EXPECT_EQ(f.tray->item("clipboard_collection").checked, saved);
  f.tray->click("clipboard_collection");
  // Waits at most 100 × 20 ms = 2 s and stops at the first failure event.
  for (int i = 0; i < 100 && toggle_failed.empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(toggle_failed.size(), 1u);
  // The failure event may be seen before the item can be clicked again, so that has a wait of its
  // own; the mark is only compared afterwards.
  for (int i = 0; i < 100 && !f.tray->item("clipboard_collection").enabled; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(f.tray->item("clipboard_collection").checked, saved);
  EXPECT_TRUE(f.tray->item("clipboard_collection").enabled);

  // The autostart item toggles the entry and its mark follows.
  std::vector<Json> changes;
  f.context.add_event_sink([&](std::string_view name, const Json& payload, std::string_view) {
    if (name == "autostart-changed") changes.push_back(payload);
  });
  f.tray->click("autostart");
  for (int i = 0; i < 200 && changes.empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(changes, (std::vector<Json>{true}));
  // There is no further wait after the event, so the entry has to be written and the mark updated
  // before the event is sent.
  EXPECT_TRUE(f.entry.content);
  EXPECT_TRUE(f.tray->item("autostart").checked);
}

}  // namespace
}  // namespace tessmark::startup
