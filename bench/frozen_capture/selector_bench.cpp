// Time from the capture request to both selector windows painted, in the real
// application on two 1920x1080 monitors (the main window's page presents them). "Painted" is when both selector pages
// have drawn their frozen image at full size and reported ready. Needs the application built.
#include <benchmark/benchmark.h>

#include "testing/running_app.h"

namespace tessmark {
namespace {

// Times a capture request in a running application, from just before it is sent until two selector
// pages report ready. The main page collects the capture ids that arrive by event; each pass waits
// for a new id, builds both window labels from it and polls the pages. It then cancels the capture
// and waits until the first selector is gone before the next pass begins.
void BM_RequestToSelectorsPainted(benchmark::State& state) {
  testing::TempDir home;
  AppDisplay display;
  // The screen is 3840 wide to hold two 1920 monitors side by side, the second starting at x =
  // 1920.
  display.screen = "3840x1080x24";
  display.prepare = testing::build_dir() + "/tests/frozen_capture/x_test_screen 1920x1080+0+0 1920x1080+1920+0";
  RunningApp app(home, display);
  if (!app.connect() || !app.wait_for([&] { return app.window("main")["ready"] == true; }))
    return state.SkipWithError("application did not start");
  app.eval("main", R"(
    const settings = await __TESSMARK_IPC__.invoke('load_settings');
    await __TESSMARK_IPC__.invoke('save_settings', {settingsData: {...settings, freeze_on_screenshot: true}});
    window.__ids = [];
    await __TESSMARK_IPC__.listen('screenshot-shortcut-triggered', (e) => window.__ids.push(e.payload.captureId));
    return true;)");
  for (auto _ : state) {
    // Notes how many ids are known before the clock starts, so the wait below ends only on an id
    // that arrives afterwards.
    app.post("/__test/eval", {{"window", "main"}, {"script", "window.__wanted = window.__ids.length; return true;"}});
    const auto start = std::chrono::steady_clock::now();
    // The id arrives through the listener, so the script yields for 1 ms at a time to let that
    // event run.
    const Json id = app.eval("main", R"(
      await __TESSMARK_IPC__.invoke('request_screenshot_capture');
      while (window.__ids.length === window.__wanted) await new Promise((r) => setTimeout(r, 1));
      return window.__ids[window.__ids.length - 1];)")["ok"];
    if (!id.is_string()) return state.SkipWithError("no capture started");
    const std::string prefix = "frozen-capture-" + id.get<std::string>() + "-";
    for (const std::string& label : {prefix + "0", prefix + "1"}) {
      const auto until = std::chrono::steady_clock::now() + 30s;
      while (app.eval(label, "return document.documentElement.dataset.frozenCaptureReady === 'true';")["ok"] != true) {
        if (std::chrono::steady_clock::now() > until) return state.SkipWithError("selector never became ready");
        std::this_thread::sleep_for(1ms);
      }
    }
    const auto painted = std::chrono::steady_clock::now();
    // With manual time only this interval counts; the cancel and the wait for the window to close
    // stay out of the result.
    state.SetIterationTime(std::chrono::duration<double>(painted - start).count());
    app.eval("frozen-capture-" + id.get<std::string>() + "-0", "await __TESSMARK_IPC__.invoke('cancel_frozen_capture'); return true;");
    while (app.window("frozen-capture-" + id.get<std::string>() + "-0").is_object()) std::this_thread::sleep_for(5ms);
  }
}
BENCHMARK(BM_RequestToSelectorsPainted)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessmark
