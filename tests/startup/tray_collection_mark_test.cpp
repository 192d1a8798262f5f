// The tray's clipboard-collection check mark follows the switch whichever road changes it:
// the command's on and off and the shortcut's toggle; a toggle that cannot switch on says why.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "clipboard_collection/clipboard_collection.h"
#include "main/settings_bridges.h"
#include "platform/fake/fake_platform.h"
#include "startup/startup.h"
#include "testing/temp_dir.h"

namespace tessmark::startup {
namespace {

namespace cc = clipboard_collection;

// Collection is switched through the command function and through the shortcut's toggle task, and
// the tests look at what each leaves behind. Both build an application context by hand around a
// fake clipboard, after pointing HOME and XDG_DATA_HOME at a temporary directory. The first
// compares the check mark on a fake tray with the stored setting; the second builds no tray and
// listens for the failure event instead. The toggle task finishes on another thread, so its
// outcome is polled, and the runtime is shut down while the test's locals still exist.
TEST(TrayCollectionMark, FollowsTheCommandAndTheShortcut) {
  testing::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  app::AppContext context;
  context.manage(std::make_shared<settings::SettingsState>());
  context.manage(std::make_shared<LifecycleHooks>());
  context.manage(std::make_shared<cc::ClipboardCollectionState>(std::make_shared<platform::fake::FakeClipboard>()));
  main::manage_clipboard_collection(context);
  std::shared_ptr<platform::fake::FakeTray> tray;
  // The factory stores the fake it returns in the test's own tray pointer, so mark() later reads
  // the very object that build_tray received.
  ASSERT_TRUE(build_tray(context, "en_US", [&](const platform::TraySpec& spec) -> Result<std::shared_ptr<platform::Tray>> {
    tray = std::make_shared<platform::fake::FakeTray>(spec);
    return tray;
  }));
  auto mark = [&] { return tray->item("clipboard_collection").checked; };
  EXPECT_EQ(mark(), context.state<settings::SettingsState>().store.load()->clipboard_collection_enabled);

  // The command's switch, both ways.
  ASSERT_EQ(cc::clipboard_collection_set_enabled(context, cc::CollectionSwitch::kOff), false);
  EXPECT_FALSE(mark());
  ASSERT_EQ(cc::clipboard_collection_set_enabled(context, cc::CollectionSwitch::kOn), true);
  EXPECT_TRUE(mark());
  ASSERT_EQ(cc::clipboard_collection_set_enabled(context, cc::CollectionSwitch::kOff), false);
  EXPECT_FALSE(mark());
  // The shortcut's toggle runs on the blocking pool, both ways.
  for (const bool expected : {true, false}) {
    cc::clipboard_collection_toggle_task(context);
    // Waits at most 200 times 10 ms, about two seconds, and leaves as soon as the mark matches; a
    // timeout shows up in the EXPECT_EQ that follows.
    for (int i = 0; i < 200 && mark() != expected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(mark(), expected);
    EXPECT_EQ(context.state<settings::SettingsState>().store.load()->clipboard_collection_enabled, expected);
  }
  context.runtime().shutdown();
}

TEST(TrayCollectionMark, AShortcutToggleWithoutAContentTypeSaysSo) {
  testing::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  app::AppContext context;
  context.manage(std::make_shared<settings::SettingsState>());
  context.manage(std::make_shared<LifecycleHooks>());
  context.manage(std::make_shared<cc::ClipboardCollectionState>(std::make_shared<platform::fake::FakeClipboard>()));
  main::manage_clipboard_collection(context);
  auto& store = context.state<settings::SettingsState>().store;
  auto none = *store.load();
  none.clipboard_collection_enabled = false;
  // With all three content types off there is nothing to collect, which is the one condition that
  // makes switching on fail here.
  none.clipboard_collection_text = none.clipboard_collection_images = none.clipboard_collection_files = false;
  ASSERT_TRUE(store.save(none));

  const auto refused = cc::clipboard_collection_set_enabled(context, cc::CollectionSwitch::kOn);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, cc::SwitchError::Code::kNoContentTypes);
  EXPECT_EQ(refused.error().text, "Select at least one clipboard content type");

  std::mutex mutex;
  std::optional<Json> failed;
  // The sink may be called from the pool's thread while the test polls, so both sides take the
  // mutex before touching failed.
  context.add_event_sink([&](std::string_view name, const Json& payload, std::string_view) {
    std::lock_guard lock(mutex);
    if (name == "clipboard-collection-shortcut-toggle-failed") failed = payload;
  });
  cc::clipboard_collection_toggle_task(context);
  auto seen = [&] {
    std::lock_guard lock(mutex);
    return failed;
  };
  for (int i = 0; i < 200 && !seen(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(seen(), std::optional<Json>(Json("no_types")));
  EXPECT_FALSE(store.load()->clipboard_collection_enabled);
  // mutex and failed are declared after context and are destroyed before it, so the runtime has to
  // stop here, while the sink's references are still valid.
  context.runtime().shutdown();
}

}  // namespace
}  // namespace tessmark::startup
