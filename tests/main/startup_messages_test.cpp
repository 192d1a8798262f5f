// Start-up failure texts and the language they are shown in.
#include <gtest/gtest.h>

#include <fstream>

#include "main/startup_messages.h"
#include "testing/temp_dir.h"

namespace tessmark::main {
namespace {

// The messages take two, one or no arguments. Those given follow the text after an empty line,
// each on its own line and in the order passed.
TEST(StartupMessages, ArgumentsFillTheirPlaces) {
  EXPECT_EQ(startup_message(StartupMessage::kDataFailed, "en_US", "/data", "Permission denied"),
            "The data folder cannot be accessed. Reconnect the storage device and check folder permissions, then "
            "open Tessmark again.\n\n/data\nPermission denied");
  EXPECT_EQ(startup_message(StartupMessage::kWindowFailed, "zh_CN", "no display"),
            "无法初始化 Tessmark 窗口。请重新打开应用。\n\nno display");
  EXPECT_EQ(startup_message(StartupMessage::kExistingWindow, "zh_CN"),
            "Tessmark 已在运行。请从托盘或菜单栏的 Tessmark 图标打开已有窗口。");
}

TEST(StartupMessages, LanguageFromTheSettingsFileThenTheLocale) {
  testing::TempDir dir;
  ::setenv("LANG", "zh_CN.UTF-8", 1);
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  // No settings file exists yet, so LANG decides, without its encoding part. LC_ALL and
  // LC_MESSAGES are unset because they rank above LANG.
  EXPECT_EQ(startup_ui_language(dir.path()), "zh_CN");
  std::ofstream(dir / "settings.json") << R"({"language":"en_US"})";
  EXPECT_EQ(startup_ui_language(dir.path()), "en_US");
  // The temporary stream truncates the old file and closes at the end of the statement, so the
  // next call reads just this text. It names no language, which leaves the locale to decide.
  std::ofstream(dir / "settings.json") << "{broken";
  ::setenv("LANG", "C.UTF-8", 1);
  EXPECT_EQ(startup_ui_language(dir.path()), "en_US");  // "C" names no language: English
}

}  // namespace
}  // namespace tessmark::main
