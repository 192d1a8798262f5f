// Program identities, the region vote and the per-capture evidence cache, through the
// subsystem's public header with a hand-driven clock and the fake desktop.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/app_context.h"
#include "platform/fake/fake_platform.h"
#include "source_apps/source_apps.h"
#include "storage/storage_sql.h"
#include "testing/temp_dir.h"

namespace tessmark::source_apps {
namespace {

using namespace std::chrono_literals;
using screen_capture::ScreenRect;

TEST(SourceAppIdentity, NameIsTheStemAndIdFollowsThePathExactly) {
  struct Case {
    const char* path;
    const char* name;
  };
  const Case cases[] = {
      {"/usr/bin/xterm", "xterm"},          {"/opt/App/app.bin", "app"},   {"/opt/app.tar.gz", "app.tar"},
      {"/home/u/.hidden", ".hidden"},        {"/home/u/..", ".."},          {"/", ""},
      {"relative", "relative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto id = source_app_identity_from_path(c.path);
    EXPECT_EQ(id.name, c.name);
    EXPECT_EQ(id.path, c.path);
    EXPECT_EQ(id.platform, "linux");
    EXPECT_TRUE(id.id.starts_with("linux:"));
    EXPECT_EQ(id.id.size(), 6u + 64u);
  }
  // Linux names files case-sensitively: two spellings are two programs.
  EXPECT_NE(source_app_identity_from_path("/usr/bin/Foo").id, source_app_identity_from_path("/usr/bin/foo").id);
  EXPECT_EQ(source_app_identity_from_path("/usr/bin/foo").id, source_app_identity_from_path("/usr/bin/foo").id);
}

TEST(SourceAppIdentity, ChosenPathMustResolveToAnExecutableFile) {
  testing::TempDir dir;
  const std::string program = dir / "tool";
  std::ofstream(program) << "#!/bin/sh\n";
  ::chmod(program.c_str(), 0755);
  const std::string text = dir / "notes.txt";
  std::ofstream(text) << "x";
  const std::string link = dir / "tool-link";
  std::filesystem::create_symlink(program, link);

  auto direct = source_app_from_exe_path(program);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->name, "tool");
  // A link is followed to the program itself: one identity for both ways to it.
  auto through_link = source_app_from_exe_path(link);
  ASSERT_TRUE(through_link);
  EXPECT_EQ(through_link->id, direct->id);
  auto dotted = source_app_from_exe_path(dir.path() + "/./tool");
  ASSERT_TRUE(dotted);
  EXPECT_EQ(dotted->id, direct->id);

  for (const std::string& bad : {text, dir.path(), dir / "missing", std::string(""), std::string("tool\0x", 6)}) {
    SCOPED_TRACE(bad);
    auto r = source_app_from_exe_path(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "SOURCE_APP_INVALID_PATH");
  }
}

TEST(SourceAppIdentity, ProcessWithoutReadableExecutableFallsBackToItsCommandLine) {
  testing::TempDir dir;
  const std::string program = dir / "daemon";
  std::ofstream(program) << "#!/bin/sh\n";
  ::chmod(program.c_str(), 0755);
  EXPECT_EQ(source_app_identity_for_process("/usr/bin/xterm", "xterm -e sh")->path, "/usr/bin/xterm");
  EXPECT_EQ(source_app_identity_for_process("", program + " --serve")->path, program);
  EXPECT_FALSE(source_app_identity_for_process("", "daemon --serve"));
  EXPECT_FALSE(source_app_identity_for_process("", ""));
}

WindowCandidate window(std::optional<std::string> program, double x, double y, double w, double h) {
  WindowCandidate c{std::nullopt, x, y, w, h};
  if (program) c.source = source_app_identity_from_path(*program);
  return c;
}

TEST(RegionVote, SixtyPercentOfTheGridWins) {
  // 40 columns over x 0..400: column c samples x = 10c + 5. A window 0..width covers
  // the columns whose sample lies inside it.
  struct Case {
    const char* name;
    double editor_width;  // the editor covers x in [0, width), the rest is empty desktop
    bool wins;
  };
  const Case cases[] = {{"24 of 40 columns: 960 samples", 240, true}, {"23 columns: 920 samples", 235, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto winner = region_winner({window("/usr/bin/editor", 0, 0, c.editor_width, 400)}, ScreenRect{0, 0, 400, 400});
    EXPECT_EQ(winner.has_value(), c.wins);
    if (winner) {
      EXPECT_EQ(winner->name, "editor");
    }
  }
  // 959 samples: 23 full columns (920) plus 39 rows of the 24th column.
  std::vector<WindowCandidate> almost = {window("/usr/bin/editor", 0, 0, 230, 400),
                                         window("/usr/bin/editor", 230, 0, 10, 390)};
  EXPECT_FALSE(region_winner(almost, ScreenRect{0, 0, 400, 400}));
  almost[1].height = 400;
  EXPECT_TRUE(region_winner(almost, ScreenRect{0, 0, 400, 400}));
}

TEST(RegionVote, FrontMostWindowDecidesEvenWithoutAProgram) {
  const ScreenRect region{100, 100, 200, 100};
  // An unknown window in front hides the editor behind it entirely.
  EXPECT_FALSE(region_winner({window(std::nullopt, 0, 0, 1000, 1000), window("/usr/bin/editor", 0, 0, 1000, 1000)}, region));
  // The editor in front of a browser takes the region.
  auto winner = region_winner({window("/usr/bin/editor", 50, 50, 400, 400), window("/usr/bin/browser", 0, 0, 1000, 1000)}, region);
  ASSERT_TRUE(winner);
  EXPECT_EQ(winner->name, "editor");
  // Right and bottom edges are outside a window.
  EXPECT_FALSE(region_winner({window("/usr/bin/editor", 300, 100, 100, 100)}, region));
  EXPECT_FALSE(region_winner({window("/usr/bin/editor", 0, 0, 1000, 1000)}, ScreenRect{0, 0, 0, 10}));
}

struct ManualClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  CaptureSources::Clock fn() {
    return [this] { return now; };
  }
};

CaptureForeground front(const char* path) {
  return CaptureForeground{source_app_identity_from_path(path), SourceAppEvidence::kScreenshotForeground};
}

TEST(CaptureSources, FirstForegroundWinsAndAWindowListReplacesIt) {
  ManualClock clock;
  CaptureSources sources(clock.fn());
  sources.record("cap-1", {}, front("/usr/bin/first"), false);
  sources.record("cap-1", {}, front("/usr/bin/second"), false);
  EXPECT_EQ(sources.foreground_for("cap-1")->app.name, "first");
  sources.record("cap-1", {window("/usr/bin/editor", 0, 0, 100, 100)}, std::nullopt, true);
  EXPECT_FALSE(sources.foreground_for("cap-1"));
  sources.attribute_region("cap-1", ScreenRect{10, 10, 50, 50});
  ASSERT_TRUE(sources.foreground_for("cap-1"));
  EXPECT_EQ(sources.foreground_for("cap-1")->app.name, "editor");
  EXPECT_EQ(sources.foreground_for("cap-1")->evidence, SourceAppEvidence::kScreenshotRegion);
  // A region that could not be placed clears what the entry held.
  sources.attribute_region("cap-1", std::nullopt);
  EXPECT_FALSE(sources.foreground_for("cap-1"));
  // No entry: the vote changes nothing and creates nothing.
  sources.attribute_region("cap-2", ScreenRect{10, 10, 50, 50});
  EXPECT_EQ(sources.size(), 1u);
}

TEST(CaptureSources, HoldsSixtyFourCapturesForThirtyMinutes) {
  ManualClock clock;
  CaptureSources sources(clock.fn());
  for (int i = 0; i < 64; ++i) {
    sources.record("cap-" + std::to_string(i), {}, front("/usr/bin/a"), false);
    clock.now += 1s;
  }
  sources.record("cap-64", {}, front("/usr/bin/a"), false);
  EXPECT_EQ(sources.size(), 64u);
  EXPECT_FALSE(sources.entry("cap-0"));
  EXPECT_TRUE(sources.entry("cap-1"));

  clock.now += 1800s - 64s;  // cap-1 was noted 1799 s ago
  EXPECT_TRUE(sources.foreground_for("cap-1"));
  clock.now += 1s;  // now exactly 30 minutes: no evidence, swept by the next recording
  EXPECT_FALSE(sources.foreground_for("cap-1"));
  EXPECT_TRUE(sources.entry("cap-1"));
  sources.record("fresh", {}, std::nullopt, false);
  EXPECT_FALSE(sources.entry("cap-1"));
  EXPECT_TRUE(sources.entry("cap-64"));
}

TEST(CaptureSources, TheDesktopFeedsTheRecorderOnlyWhileTrackingIsOn) {
  app::AppContext app;
  auto desktop = std::make_shared<platform::fake::FakeWindows>();
  desktop->focused = platform::ForegroundWindow{7, "Editor", 42, "/usr/bin/editor", "editor", ""};
  desktop->windows = std::vector<platform::DesktopWindow>{{8, 43, "", "", 0, 0, 640, 480},
                                                          {7, 42, "/usr/bin/editor", "editor", 0, 0, 1280, 800}};
  SourceApps apps(app, desktop);
  // No store: tracking counts as off, nothing is noted.
  apps.note_foreground("cap-1");
  apps.note_windows("cap-1");
  EXPECT_EQ(apps.sources().size(), 0u);

  testing::TempDir dir;
  auto store = storage::open_record_store(dir.path());
  ASSERT_TRUE(store);
  app.manage(*store);
  apps.note_foreground("cap-1");
  ASSERT_TRUE(apps.sources().foreground_for("cap-1"));
  EXPECT_EQ(apps.sources().foreground_for("cap-1")->app.path, "/usr/bin/editor");
  apps.note_windows("cap-1");
  auto entry = apps.sources().entry("cap-1");
  ASSERT_TRUE(entry);
  ASSERT_EQ(entry->windows.size(), 2u);
  EXPECT_FALSE(entry->windows[0].source);  // its process could not be seen
  EXPECT_EQ(entry->windows[1].source->name, "editor");
  EXPECT_FALSE(entry->foreground);

  // A desktop of more than 512 windows, or one that cannot be listed, gives an empty list.
  desktop->windows = std::vector<platform::DesktopWindow>(513, platform::DesktopWindow{1, 42, "/usr/bin/editor", "", 0, 0, 9, 9});
  apps.note_windows("cap-1");
  EXPECT_TRUE(apps.sources().entry("cap-1")->windows.empty());
  desktop->windows = std::nullopt;
  apps.note_windows("cap-2");
  EXPECT_TRUE(apps.sources().entry("cap-2")->windows.empty());

  {
    auto conn = storage::storage_lock_write_connection(**store);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->connection().execute("UPDATE source_app_settings SET enabled=0"));
  }
  apps.note_foreground("cap-3");
  apps.note_windows("cap-3");
  EXPECT_FALSE(apps.sources().entry("cap-3"));
}

}  // namespace
}  // namespace tessmark::source_apps
