// Time from the screenshot press to the first frame of the overlay that shows the screen,
// on one 1280x800 display with the screen frozen, as read back from the X server: the
// overlay window is viewable and the screen where the main window stood shows the desktop
// pattern (the frozen image leaves the main window out). Needs the application built.
#include <benchmark/benchmark.h>

#include "frozen_capture/test_pattern.h"
#include "testing/running_app.h"
// After the test headers: Xlib's macros (None, Bool, Status) clash with their names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tessmark {
namespace {

constexpr const char* kOverlayTitle = "Tessmark · Frozen capture";

// Whether a viewable top-level window carries the overlay's title.
bool overlay_viewable(Display* d) {
  Window root_return, parent, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &count)) return false;
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False), net_name = XInternAtom(d, "_NET_WM_NAME", False);
  bool found = false;
  for (unsigned i = 0; i < count && !found; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
    Atom type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* name = nullptr;
    if (XGetWindowProperty(d, children[i], net_name, 0, 256, False, utf8, &type, &format, &n, &after, &name) == Success && name) {
      found = std::string(reinterpret_cast<char*>(name), n) == kOverlayTitle;
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}

// Whether the block at (x, y) shows the desktop pattern exactly.
bool shows_pattern(Display* d, int x, int y) {
  XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, 32, 32, AllPlanes, ZPixmap);
  if (!image) return false;
  bool same = true;
  for (int j = 0; j < 32 && same; ++j)
    for (int i = 0; i < 32 && same; ++i) {
      const unsigned long p = XGetPixel(image, i, j);
      const auto want = test_pattern(x + i, y + j);
      same = ((p >> 16) & 0xFF) == want[0] && ((p >> 8) & 0xFF) == want[1] && (p & 0xFF) == want[2];
    }
  XDestroyImage(image);
  return same;
}

void BM_PressToOverlayShowsTheScreen(benchmark::State& state) {
  testing::TempDir home;
  AppDisplay display;
  display.screen = "1280x800x24";
  display.prepare = "echo \"$DISPLAY\" > '" + home / "display" + "' && " + testing::build_dir() +
                    "/tests/frozen_capture/x_test_screen 1280x800+0+0";
  RunningApp app(home, display);
  if (!app.connect() || !app.wait_for([&] { return app.window("main")["ready"] == true; }))
    return state.SkipWithError("application did not start");
  std::string name = slurp(home / "display");
  name.erase(name.find_last_not_of("\n") + 1);
  setenv("XAUTHORITY", app.app_environment("XAUTHORITY").c_str(), 1);
  Display* x = XOpenDisplay(name.c_str());
  if (!x) return state.SkipWithError("cannot open the application's display");
  app.eval("main", R"(
    const settings = await __TESSMARK_IPC__.invoke('load_settings');
    await __TESSMARK_IPC__.invoke('save_settings', {settingsData: {...settings, language: 'en_US', freeze_on_screenshot: true}});
    window.__ids = [];
    await __TESSMARK_IPC__.listen('screenshot-shortcut-triggered', (e) => window.__ids.push(e.payload.captureId));
    return true;)");
  // The centre of the main window, which the frozen image shows without it.
  const int probe_x = 624, probe_y = 384;
  for (auto _ : state) {
    if (!app.wait_for([&] { return app.window("main")["visible"] == true && !shows_pattern(x, probe_x, probe_y); }, 30s))
      return state.SkipWithError("main window not on screen before the press");
    const auto start = std::chrono::steady_clock::now();
    app.post("/__test/eval", {{"window", "main"}, {"script", "__TESSMARK_IPC__.invoke('request_screenshot_capture'); return true;"}});
    const auto until = start + 30s;
    while (!(overlay_viewable(x) && shows_pattern(x, probe_x, probe_y))) {
      if (std::chrono::steady_clock::now() > until) return state.SkipWithError("overlay never showed the screen");
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // Cancel once the page is up, and wait for the overlay to go.
    Json label;
    app.wait_for([&] {
      for (const auto& w : app.windows())
        if (w["label"].get<std::string>().starts_with("frozen-capture-") && w["ready"] == true) label = w["label"];
      return label.is_string() &&
             app.eval(label.get<std::string>(), "return document.documentElement.dataset.frozenCaptureReady === 'true';")["ok"] == true;
    }, 30s);
    if (!label.is_string()) return state.SkipWithError("overlay page never became ready");
    app.eval(label.get<std::string>(), "await __TESSMARK_IPC__.invoke('cancel_frozen_capture'); return true;");
    app.wait_for([&] { return app.window(label.get<std::string>()).is_null(); }, 30s);
  }
  XCloseDisplay(x);
}
BENCHMARK(BM_PressToOverlayShowsTheScreen)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessmark
