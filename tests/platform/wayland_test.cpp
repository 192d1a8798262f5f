// The Wayland side of the platform: which sessions choose it, how one display is cut out of
// the desktop's screenshot, and the portal capture, clipboard and window in front against a
// headless sway.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/clipboard.h"
#include "platform/hotkeys.h"
#include "platform/linux/wayland.h"
#include "platform/screen.h"
#include "platform/windows.h"
#include "testing/wayland_desktop.h"

namespace tessmark::platform {
namespace {

// The display variable is needed in each case that holds, and an empty one counts as unset. In a
// list of backends the first entry decides: "wayland,x11" is a Wayland session and "x11,wayland"
// is not.
TEST(WaylandSession, ChosenOnlyWhenTheToolkitOpensTheCompositor) {
  struct Case {
    const char* wayland_display;
    const char* gdk_backend;
    bool wayland;
  };
  const Case cases[] = {
      {nullptr, nullptr, false},        {"", nullptr, false},
      {"wayland-1", nullptr, true},     {"wayland-1", "", true},
      {"wayland-1", "wayland", true},   {"wayland-1", "x11", false},
      {"wayland-1", "x11,wayland", false}, {"wayland-1", "wayland,x11", true},
      {"wayland-1", "*", true},         {nullptr, "wayland", false},
  };
  // A null pointer must not be streamed as a C string, so the failure message puts "(unset)" in
  // its place.
  for (const auto& c : cases)
    EXPECT_EQ(wayland_session_for(c.wayland_display, c.gdk_backend), c.wayland)
        << (c.wayland_display ? c.wayland_display : "(unset)") << " / " << (c.gdk_backend ? c.gdk_backend : "(unset)");
}

TEST(WaylandShortcuts, ChordsBecomeThePortalsPreferredTriggers) {
  struct Case {
    KeyChord chord;
    const char* trigger;
  };
  // Modifiers come out in one fixed order, CTRL, ALT, SHIFT, LOGO, whatever the chord. The key
  // changes its name on the way: KeyC becomes c, Digit1 becomes 1 and PrintScreen becomes Print,
  // while F5 stays.
  const Case cases[] = {
      {{kAlt | kSuper, "KeyC"}, "ALT+LOGO+c"},
      {{kCtrl | kShift, "Digit1"}, "CTRL+SHIFT+1"},
      {{kCtrl | kAlt | kShift | kSuper, "F5"}, "CTRL+ALT+SHIFT+LOGO+F5"},
      {{0, "PrintScreen"}, "Print"},
      {{kShift, "PrintScreen"}, "SHIFT+Print"},
  };
  for (const auto& c : cases) EXPECT_EQ(portal_trigger(c.chord), c.trigger) << c.chord.key;
}

// A screenshot whose pixel at (x, y) says where it is: red = x, green = y.
Image layout_image(std::uint32_t width, std::uint32_t height) {
  // Four bytes per pixel. The width is widened first so that the product is not computed in 32
  // bits.
  Image image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      auto* p = &image.rgba[(std::size_t{y} * width + x) * 4];
      // A byte holds positions up to 255. The largest picture used here is 200 by 120, so no two
      // pixels of one picture share a colour.
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[3] = 255;
    }
  return image;
}

WaylandOutput output(std::string name, int x, int y, int w, int h, int scale = 1) {
  WaylandOutput o;
  o.name = std::move(name);
  o.x = x, o.y = y, o.width = w, o.height = h, o.scale = scale;
  return o;
}

// Regions are given in a display's own pixels, while the screenshot covers the whole layout from
// its leftmost and topmost edge. The cases vary the offset, the origin and the scale separately.
TEST(WaylandLayout, CutsEachDisplayOutOfTheWholeDesktop) {
  struct Case {
    const char* what;
    std::vector<WaylandOutput> outputs;
    std::uint32_t shot_w, shot_h;
    DisplayRegion region;
    std::uint8_t first_red, first_green;  // the screenshot pixel the region starts at
    std::uint8_t step;                    // screenshot pixels per display pixel (1, or 0.5 -> every second)
  };
  const Case cases[] = {
      {"left of two", {output("A", 0, 0, 100, 80), output("B", 100, 0, 100, 80)}, 200, 80, {"A", 5, 7, 10, 10}, 5, 7, 1},
      {"right of two", {output("A", 0, 0, 100, 80), output("B", 100, 0, 100, 80)}, 200, 80, {"B", 5, 7, 10, 10}, 105, 7, 1},
      {"layout not at 0,0", {output("A", -100, 40, 100, 80), output("B", 0, 0, 100, 80)}, 200, 120, {"A", 0, 0, 4, 4}, 0, 40, 1},
      {"screenshot at twice the layout", {output("A", 0, 0, 100, 60)}, 200, 120, {"A", 10, 10, 4, 4}, 20, 20, 2},
  };
  for (const auto& c : cases) {
    // For "right of two", B starts at 100, so x 5 is read at 105. With A at -100 the layout's left
    // edge is -100, so A's column 0 is screenshot column 0, and its y of 40 gives row 40. At twice
    // the layout, (10, 10) is read at (20, 20).
    auto cut = crop_layout_region(layout_image(c.shot_w, c.shot_h), c.outputs, c.region);
    ASSERT_TRUE(cut) << c.what << ": " << cut.error().detail;
    ASSERT_EQ(cut->width, c.region.width) << c.what;
    ASSERT_EQ(cut->height, c.region.height) << c.what;
    // The first pixel proves the offset, the last one the step. At twice the layout the last of
    // four columns is 20 + 3 * 2 = 26; a cut that ignored the scale would end at 23.
    const auto* last = &cut->rgba[((std::size_t{c.region.height} - 1) * c.region.width + c.region.width - 1) * 4];
    EXPECT_EQ(cut->rgba[0], c.first_red) << c.what;
    EXPECT_EQ(cut->rgba[1], c.first_green) << c.what;
    EXPECT_EQ(last[0], c.first_red + (c.region.width - 1) * c.step) << c.what;
    EXPECT_EQ(last[1], c.first_green + (c.region.height - 1) * c.step) << c.what;
  }
  const std::vector<WaylandOutput> one = {output("A", 0, 0, 100, 80)};
  const auto shot = layout_image(100, 80);
  EXPECT_EQ(crop_layout_region(shot, one, {"gone", 0, 0, 1, 1}).error().code, ErrorCode::kNotFound);
  // Columns 95 to 104 would leave a display 100 wide. The region is refused, not shortened, and so
  // is an empty one.
  EXPECT_EQ(crop_layout_region(shot, one, {"A", 95, 0, 10, 1}).error().code, ErrorCode::kInvalidInput);
  EXPECT_EQ(crop_layout_region(shot, one, {"A", 0, 0, 0, 1}).error().code, ErrorCode::kInvalidInput);
  // A screenshot smaller than the layout says so instead of reading past its end.
  EXPECT_FALSE(crop_layout_region(layout_image(100, 40), one, {"A", 0, 0, 100, 80}));
}

// Gives each test a headless compositor of its own. The desktop is a member, so it is constructed
// before SetUp decides whether the test can run, and it lives until the test is over.
class WaylandDesktopTest : public ::testing::Test {
 protected:
  // The order matters: whether the machine can run sway is asked first, because a desktop that
  // failed to start counts as a failure only where it could have started. The session check
  // follows enter(), which moves the test into that desktop.
  void SetUp() override {
    if (!testing::WaylandDesktop::available()) GTEST_SKIP() << "no root or no sway here";
    ASSERT_TRUE(desktop_.ok()) << desktop_.failure();
    if (const auto taken = desktop_.portal_file_taken(); !taken.empty()) GTEST_SKIP() << taken;
    desktop_.enter();
    ASSERT_TRUE(wayland_session());
  }
  // The desktop's background: a colour the screenshot must show.
  testing::WaylandDesktop desktop_{"output HEADLESS-1 bg #1e90ff solid_color"};
};

// What a child of the desktop's user found: "" when all held, else the first fault.
std::string capture_through_portal() {
  // Findings are returned as text because this runs in a child process, where a failed gtest check
  // would not be counted by the parent.
  const auto offered = portal_interfaces();
  auto offers = [&](const char* name) { return std::find(offered.begin(), offered.end(), name) != offered.end(); };
  if (!offers("org.freedesktop.portal.Screenshot")) return "the portal offers no Screenshot";
  if (!offers("org.freedesktop.portal.ScreenCast")) return "the portal offers no ScreenCast";
  if (offers("org.freedesktop.portal.GlobalShortcuts")) return "sway's portals grant shortcuts after all";

  auto screen = system_screen();
  auto displays = screen->displays();
  if (!displays) return "displays: " + displays.error().detail;
  if (displays->size() != 1) return "displays: " + std::to_string(displays->size());
  const auto& d = displays->front();
  // The size is pinned here because the sample points and the edge regions below are worked out
  // from 1024 by 768.
  if (d.id != "HEADLESS-1" || d.width != 1024 || d.height != 768 || !d.primary)
    return "display " + d.id + " " + std::to_string(d.width) + "x" + std::to_string(d.height);

  // swaybg paints the background a moment after the compositor starts.
  Result<Image> image = fail(ErrorCode::kIo, "");
  // Looks at whichever image was grabbed last, since it captures the variable and not a picture.
  // The three bytes are the #1e90ff that the fixture gives sway as background.
  auto blue_at = [&](std::size_t x, std::size_t y) {
    const auto* p = &image->rgba[(y * image->width + x) * 4];
    return p[0] == 0x1e && p[1] == 0x90 && p[2] == 0xff;
  };
  // Tries up to 50 times with 100 ms between, about five seconds plus the grabs. A failed grab or
  // a wrong size ends the check at once; only a missing colour is worth another try. Two opposite
  // corners and the centre have to match.
  for (int i = 0; i < 50; ++i) {
    image = screen->grab({d.id, 0, 0, d.width, d.height});
    if (!image) return "grab: " + image.error().detail;
    if (image->width != 1024 || image->height != 768) return "grab size";
    if (blue_at(0, 0) && blue_at(512, 384) && blue_at(1023, 767)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!blue_at(512, 384)) return "the screenshot does not show the desktop's background";
  // This part ends exactly at the display's edges, 1000 + 24 = 1024 and 700 + 68 = 768, and must
  // be accepted. One more column, as in the next grab, would reach 1025 and is refused.
  auto part = screen->grab({d.id, 1000, 700, 24, 68});
  if (!part || part->width != 24 || part->height != 68) return "a part of the display";
  auto outside = screen->grab({d.id, 1000, 700, 25, 1});
  if (outside || outside.error().code != ErrorCode::kInvalidInput) return "a region leaving the display";
  auto gone = screen->grab({"HEADLESS-9", 0, 0, 1, 1});
  if (gone || gone.error().code != ErrorCode::kNotFound) return "a display that is not there";

  // What the compositor keeps to itself is unknown, never a guess; keys are the desktop's.
  if (system_windows()->foreground() || system_windows()->stacking(10)) return "a window was named";
  auto grabbed = system_hotkeys()->grab(1, {kCtrl | kAlt, "KeyA"});
  if (grabbed || grabbed.error().code != ErrorCode::kUnsupported) return "a key was grabbed";
  return "";
}

TEST_F(WaylandDesktopTest, PortalScreenshotShowsTheDesktopCutToTheDisplay) {
  // The empty string means that each step held. Otherwise the text names the step, and the
  // portal's log is printed beside it.
  EXPECT_EQ(desktop_.in_child_as_user(capture_through_portal), "") << desktop_.log("portal.log");
}

// Waits for the clipboard's change count to pass `count`.
bool wait_past(Clipboard& clipboard, std::uint64_t count) {
  // 100 rounds of 50 ms, so it gives up after about five seconds. The caller must take the count
  // before causing the change, or the change may already be included and the wait runs out.
  for (int i = 0; i < 100; ++i) {
    if (clipboard.change_count() > count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST_F(WaylandDesktopTest, ClipboardSeesAnotherProgramsCopyWithoutFocusAndServesItsOwn) {
  auto clipboard = system_clipboard();
  // The notice may arrive on another thread while the test body waits, so the counter is touched
  // only under the mutex.
  std::mutex mutex;
  std::condition_variable cv;
  int notices = 0;
  auto watch = clipboard->watch([&] {
    std::lock_guard lock(mutex);
    ++notices;
    cv.notify_all();
  });
  ASSERT_TRUE(watch) << watch.error().detail;
  // Taken after the watch is in place and before the copy, so the increase checked below belongs
  // to the copy.
  const std::uint64_t before = clipboard->change_count();
  ASSERT_GT(before, 0u);
  EXPECT_FALSE(clipboard->desktop_keeps_clipboard()) << "sway offers data-control";

  // No window of ours exists at all: the change still arrives.
  const std::string copied = "Wayland 剪贴板 line one\nline two";
  ASSERT_EQ(desktop_.run_as({"/usr/bin/wl-copy", copied}), 0);
  {
    std::unique_lock lock(mutex);
    // The condition is tested before sleeping, so a notice that came while wl-copy was still
    // running is not missed.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return notices > 0; }));
  }
  EXPECT_GT(clipboard->change_count(), before);
  EXPECT_FALSE(clipboard->owned_by_self());
  // The argument is a limit in bytes, here 1 MiB, far more than the copied text needs.
  auto read = clipboard->read(1 << 20);
  ASSERT_TRUE(read) << read.error().detail;
  ASSERT_TRUE(read->text);
  EXPECT_EQ(*read->text, copied);
  EXPECT_FALSE(read->is_concealed);
  EXPECT_EQ(clipboard->read_target("image/png", 100).error().code, ErrorCode::kNotFound);
  // The copied text is longer than four bytes. A limit that is too small gives an error, not the
  // first four bytes, so a caller never takes a cut text for the whole.
  EXPECT_EQ(clipboard->read_target(kTargetTextPlainUtf8, 4).error().code, ErrorCode::kInvalidInput);

  // Our own write, marked secret: other programs get the text and the password manager's mark.
  const std::uint64_t before_write = clipboard->change_count();
  ClipboardContent secret;
  secret.text = "hunter2";
  secret.is_concealed = true;
  ASSERT_TRUE(clipboard->write(secret));
  EXPECT_GT(clipboard->change_count(), before_write) << "the write is counted once it returns";
  EXPECT_TRUE(clipboard->owned_by_self());
  // The text is served by this process, and this thread is held up until wl-paste ends. The
  // clipboard must therefore answer requests without help from the test body.
  ASSERT_EQ(desktop_.run_as({"/usr/bin/wl-paste", "--list-types"}, desktop_.runtime_dir() + "/types"), 0);
  // Without this option wl-paste adds a newline after text, and the comparison with the bare word
  // would fail.
  ASSERT_EQ(desktop_.run_as({"/usr/bin/wl-paste", "--no-newline"}, desktop_.runtime_dir() + "/pasted"), 0);
  auto file = [&](const char* name) {
    std::ifstream in(desktop_.runtime_dir() + "/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_NE(file("types").find(kTargetPasswordHint), std::string::npos) << file("types");
  EXPECT_EQ(file("pasted"), "hunter2");
  auto own = clipboard->read(1 << 20);
  ASSERT_TRUE(own) << own.error().detail;
  // The mark survives the way back as well: reading our own copy still says that it is secret.
  EXPECT_TRUE(own->is_concealed);

  // Another program's copy ends our ownership.
  const std::uint64_t before_other = clipboard->change_count();
  ASSERT_EQ(desktop_.run_as({"/usr/bin/wl-copy", "next"}), 0);
  // Word of the new owner comes from the compositor some time after the copy, so ownership is
  // asked about only once the count has moved.
  ASSERT_TRUE(wait_past(*clipboard, before_other));
  EXPECT_FALSE(clipboard->owned_by_self());
  // The callback refers to the mutex, the condition and the counter on this stack, so it is
  // removed before they go away.
  clipboard->unwatch(*watch);
}

// The window in front as the compositor tells it: its app id and title, nothing guessed.
TEST_F(WaylandDesktopTest, ForegroundIsTheActivatedToplevelByAppId) {
  auto windows = system_windows();
  // The compositor sends a focus change a moment after the window appears in its tree.
  auto wait_front = [&](const std::string& app_id) {
    // Declared outside the loop so that a timeout returns the last window seen, and the caller's
    // comparison then prints which one was in front instead.
    std::optional<ForegroundWindow> front;
    for (int i = 0; i < 100; ++i) {
      front = windows->foreground();
      if (front && front->app_id == app_id) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return front;
  };
  EXPECT_FALSE(windows->foreground()) << "an empty desktop has no window in front";

  // The terminal runs a ten-minute sleep, so its window stays open through all the checks.
  ASSERT_GT(desktop_.start({"/usr/bin/foot", "--app-id=tessmark.test.first", "--title=First window", "/bin/sleep", "600"}, desktop_.runtime_dir() + "/foot.log"), 0);
  // The window must exist before its focus is waited for, so a program that never opened one is
  // reported here with its own log.
  ASSERT_TRUE(desktop_.wait_for_window("tessmark.test.first", std::chrono::seconds(10))) << desktop_.log_of("foot.log");
  auto first = wait_front("tessmark.test.first");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->app_id, "tessmark.test.first");
  EXPECT_EQ(first->title, "First window");
  // The protocol names no process, executable or window id: they stay unknown.
  EXPECT_EQ(first->pid, 0);
  EXPECT_EQ(first->exe_path, "");
  EXPECT_EQ(first->command_line, "");
  EXPECT_EQ(first->id, 0u);
  EXPECT_FALSE(windows->stacking(10)) << "no frames or stacking order on Wayland";

  // A second window takes the focus as it opens; moving the focus back names the first again.
  ASSERT_GT(desktop_.start({"/usr/bin/foot", "--app-id=tessmark.test.second", "--title=Second window", "/bin/sleep", "600"}), 0);
  ASSERT_TRUE(desktop_.wait_for_window("tessmark.test.second", std::chrono::seconds(10)));
  auto second = wait_front("tessmark.test.second");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->app_id, "tessmark.test.second");
  EXPECT_EQ(second->title, "Second window");
  // Both windows are still open and the second was opened last. The first can be named again only
  // if the answer follows the focus and not the order of opening.
  ASSERT_EQ(desktop_.run_as({"/usr/bin/swaymsg", "[app_id=\"tessmark.test.first\"] focus"}), 0);
  auto back = wait_front("tessmark.test.first");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->app_id, "tessmark.test.first");
  EXPECT_EQ(back->title, "First window");
}

}  // namespace
}  // namespace tessmark::platform
