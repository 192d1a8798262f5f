// How long a screenshot takes through the Wayland desktop portal (headless sway with
// xdg-desktop-portal-wlr) beside an X11 grab of the same size (Xvfb), and how long the
// desktop's key binding takes to bring up the application's capture overlay, and Enter in that
// overlay to the record's text (beside bench/main_window/capture_to_text_bench on X11).
//   wayland_capture_bench [--benchmark_filter=...]   (as root: the desktop runs as a user it makes)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "platform/linux/wayland.h"
#include "platform/screen.h"
#include "testing/record_text.h"
#include "testing/temp_dir.h"
#include "testing/wayland_desktop.h"
#include "testing/x_session.h"

namespace tessmark {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kGrabs = 20;

// Seconds per whole-display grab through the portal, measured in a child of the desktop's user
// (the portal answers only processes it can see); empty when the desktop did not start.
const std::vector<double>& portal_grab_seconds() {
  static const std::vector<double> seconds = [] {
    std::vector<double> out;
    testing::WaylandDesktop desktop;
    if (!desktop.ok()) return out;
    const std::string text = desktop.in_child_as_user([] {
      auto screen = platform::system_screen();
      auto displays = screen->displays();
      if (!displays || displays->empty()) return std::string();
      const auto& d = displays->front();
      std::ostringstream times;
      (void)screen->grab({d.id, 0, 0, d.width, d.height});  // the bus connection comes first
      for (int i = 0; i < kGrabs; ++i) {
        std::this_thread::sleep_for(5ms);  // a later grab never shares the earlier one's screenshot
        const auto start = Clock::now();
        if (!screen->grab({d.id, 0, 0, d.width, d.height})) return std::string();
        times << std::chrono::duration<double>(Clock::now() - start).count() << "\n";
      }
      return times.str();
    });
    std::istringstream in(text);
    for (double s; in >> s;) out.push_back(s);
    return out;
  }();
  return seconds;
}

void BM_PortalScreenshot1024x768(benchmark::State& state) {
  const auto& seconds = portal_grab_seconds();
  if (seconds.empty()) return state.SkipWithError("no headless Wayland desktop with the portal");
  std::size_t i = 0;
  for (auto _ : state) state.SetIterationTime(seconds[i++ % seconds.size()]);
}
BENCHMARK(BM_PortalScreenshot1024x768)->UseManualTime()->Iterations(kGrabs)->Unit(benchmark::kMillisecond);

// Runs after the portal's: the platform picks its backend once per process.
void BM_X11Grab1280x800(benchmark::State& state) {
  testing::XSession x;
  if (!x.ok()) return state.SkipWithError("no Xvfb");
  setenv("DISPLAY", x.display().c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  auto screen = platform::system_screen();
  auto displays = screen->displays();
  if (!displays || displays->empty()) return state.SkipWithError("no X11 display");
  const auto& d = displays->front();
  for (auto _ : state) {
    auto image = screen->grab({d.id, 0, 0, d.width, d.height});
    if (!image) return state.SkipWithError(image.error().detail.c_str());
    benchmark::DoNotOptimize(image->rgba.data());
  }
}
BENCHMARK(BM_X11Grab1280x800)->Iterations(kGrabs)->Unit(benchmark::kMillisecond);

// The desktop's key binding (pressed with wtype) to the overlay window in sway's tree, with
// the application already running; Escape closes the overlay between rounds.
void BM_ShortcutToOverlayOnSway(benchmark::State& state) {
  const std::string app = testing::build_dir() + "/src/main/tessmark";
  testing::WaylandDesktop desktop("bindsym Ctrl+Alt+c exec " + app + " --capture\n");
  if (!desktop.ok()) return state.SkipWithError(desktop.failure().c_str());
  auto tree = [&] { return desktop.sway_tree(); };
  auto overlay = [&] { return tree().find("Tessmark · Region capture") != std::string::npos; };
  desktop.start({app}, desktop.runtime_dir() + "/app.log");
  for (int i = 0; i < 300 && tree().find("\"app_id\": \"tessmark\"") == std::string::npos; ++i) std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(3s);
  for (auto _ : state) {
    const auto start = Clock::now();
    desktop.run_as({"/usr/bin/wtype", "-M", "ctrl", "-M", "alt", "-k", "c", "-m", "alt", "-m", "ctrl"});
    bool up = false;
    while (!(up = overlay()) && Clock::now() - start < 20s) {
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!up) return state.SkipWithError("the overlay did not come up");
    // wtype's first key after the focus moved can be lost: Escape again until it is gone.
    for (int i = 0; i < 10 && overlay(); ++i) {
      desktop.run_as({"/usr/bin/wtype", "-k", "Escape"});
      std::this_thread::sleep_for(300ms);
    }
    if (overlay()) return state.SkipWithError("Escape did not close the overlay");
    std::this_thread::sleep_for(500ms);
  }
}
BENCHMARK(BM_ShortcutToOverlayOnSway)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Enter in the portal capture's overlay, over a region of 468 x 110 holding a known text, to the
// record's text in the store. One capture first loads the recognition engine.
void BM_EnterToTextOnSway(benchmark::State& state) {
  const std::string app = testing::build_dir() + "/src/main/tessmark";
  testing::WaylandDesktop desktop("bindsym Ctrl+Alt+c exec " + app + " --capture\n"
                                  "for_window [title=\"Tessmark test text\"] floating enable, move position 0 0\n");
  if (!desktop.ok()) return state.SkipWithError(desktop.failure().c_str());
  auto tree = [&] { return desktop.sway_tree(); };
  // The overlay is up and has the keyboard focus.
  auto overlay_focused = [&] {
    const std::string now = tree();
    const auto name = now.find("\"name\": \"Tessmark · Region capture\"");
    const auto node = name == std::string::npos ? name : now.rfind("\"id\":", name);
    return node != std::string::npos && now.substr(node, name - node).find("\"focused\": true") != std::string::npos;
  };
  desktop.start({testing::build_dir() + "/tests/desktop/main_window/x_text_window", "0", "0", "Tessmark 4721 OCR"});
  desktop.start({app}, desktop.runtime_dir() + "/app.log");
  for (int i = 0; i < 300 && tree().find("\"app_id\": \"tessmark\"") == std::string::npos; ++i) std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(3s);
  const std::string db = desktop.home() + "/.pix_hub/pix_hub.sqlite3";
  const std::string drag = testing::build_dir() + "/tests/desktop/wayland/wl_pointer_drag";
  // One capture: answers the seconds from Enter to the text, or a negative number.
  auto capture = [&]() -> double {
    desktop.run_as({"/usr/bin/wtype", "-M", "ctrl", "-M", "alt", "-k", "c", "-m", "alt", "-m", "ctrl"});
    bool up = false;
    for (auto until = Clock::now() + 20s; !(up = overlay_focused()) && Clock::now() < until;) std::this_thread::sleep_for(50ms);
    if (!up) return -2;
    std::this_thread::sleep_for(500ms);
    if (desktop.run_as({drag, "1024", "768", "2", "2", "470", "112"}) != 0) return -3;
    // No table yet before the first record: nothing written.
    const std::int64_t before = std::max<std::int64_t>(testing::last_text_write(db), 0);
    const auto start = Clock::now();
    // A new wtype keyboard's first key can be lost: a Shift goes first, in the same call.
    desktop.run_as({"/usr/bin/wtype", "-k", "Shift_L", "-k", "Return"});
    while (Clock::now() - start < 120s) {
      const std::int64_t now = testing::last_text_write(db);
      if (now > before) return std::chrono::duration<double>(Clock::now() - start).count();
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  };
  if (const double first = capture(); first < 0)
    return state.SkipWithError(("the first capture failed (" + std::to_string(int(first)) + "): " + tree()).c_str());
  for (auto _ : state) {
    std::this_thread::sleep_for(1s);
    const double seconds = capture();
    if (seconds == -2) return state.SkipWithError("the overlay did not come up");
    if (seconds < 0) return state.SkipWithError(("a capture gave no text: " + tree()).c_str());
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_EnterToTextOnSway)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessmark
