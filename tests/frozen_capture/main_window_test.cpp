// The main window's verified hide, restore and no-activation show/hide.
#include "fixture.h"

namespace tessmark::frozen_capture {
namespace {

TEST(MainWindow, VerifiedHideFallsBackToMinimizeOnce) {
  FakeHost host;
  host.windows["main"].visible = true;
  EXPECT_TRUE(hide_main_window_verified(host, "main").has_value());
  EXPECT_EQ(host.log, (std::vector<std::string>{"hide main"}));

  // The log accumulates across calls, so it is emptied here to let the last check see the second
  // hide alone.
  host.log.clear();
  host.windows["main"].visible = true;
  // From here a hide reports success but leaves the window visible, which is the case the error
  // text describes.
  host.hides_take = false;
  EXPECT_EQ(hide_main_window_verified(host, "main").error(),
            "Failed to hide the main window (hide returned success but the window remained visible); it remained "
            "visible after the Windows minimize fallback");
  // Comparing the whole log pins both order and count: one minimize between two hides, so a
  // further retry would fail here.
  EXPECT_EQ(host.log, (std::vector<std::string>{"hide main", "minimize main", "hide main"}));
}

TEST(MainWindow, RestoreUnminimizesShowsAndFocuses) {
  app::AppContext app;
  std::vector<std::string> emitted;
  app.add_event_sink([&](std::string_view name, const Json&, std::string_view) { emitted.emplace_back(name); });
  FakeHost host;
  // No window has been registered yet. This failed call must also emit nothing, because the check
  // on emitted below allows one event for both calls.
  EXPECT_EQ(restore_main_window(app, host).error(), "Main window not found");
  host.windows["main"].minimized = true;
  EXPECT_TRUE(restore_main_window(app, host).has_value());
  EXPECT_EQ(emitted, std::vector<std::string>{"main-window-restoring"});
  EXPECT_EQ(host.log, (std::vector<std::string>{"unminimize main", "show main", "focus main"}));
}

TEST(MainWindow, ShowWithoutActivationOnlyForMain) {
  FakeHost host;
  // The bare subscript is enough to register a window with default state.
  host.windows["main"];
  host.windows["frozen-capture-x-0"];
  // The overlay window exists, so the refusal comes from its label and not from a failed lookup.
  EXPECT_EQ(main_window_show_no_activate(host, "frozen-capture-x-0", true).error(), kRequiresMain);
  EXPECT_TRUE(host.log.empty());
  EXPECT_TRUE(main_window_show_no_activate(host, "main", true).has_value());
  EXPECT_TRUE(host.windows["main"].visible);
  EXPECT_FALSE(host.windows["main"].focused);
}

}  // namespace
}  // namespace tessmark::frozen_capture
