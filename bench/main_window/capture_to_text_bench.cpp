// Time from Enter in the frozen-capture window to the record's final text in the database,
// for a 1280x800 region holding a known text, in the real application (built-in engine,
// default settings otherwise). Ten captures; each waits for its record's text to appear.
#include <benchmark/benchmark.h>

#include <fstream>

#include "testing/record_text.h"
#include "testing/running_app.h"
#include "testing/process.h"

namespace tessmark {
namespace {

void BM_EnterToRecordedText(benchmark::State& state) {
  testing::TempDir home;
  std::filesystem::create_directories(home / ".pix_hub");
  std::ofstream(home / ".pix_hub/settings.json") << R"({"freeze_on_screenshot": true, "notification_system_enabled": false})";
  AppDisplay display;
  display.screen = "1920x1080x24";
  display.prepare = "echo \"DISPLAY=$DISPLAY XAUTHORITY=$XAUTHORITY\" > '" + home / "display" + "' && (" + testing::build_dir() +
                    "/tests/desktop/main_window/x_text_window 120 160 'Tessmark 4721 OCR' &) && sleep 1";
  RunningApp app(home, display);
  if (!app.connect() || !app.wait_for([&] { return app.window("main")["ready"] == true; }))
    return state.SkipWithError("application did not start");
  const std::string vars = slurp(home / "display");
  const std::vector<std::string> x_env = {vars.substr(0, vars.find(' ')),
                                          vars.substr(vars.find(' ') + 1, vars.find('\n') - vars.find(' ') - 1)};
  auto x = [&](const std::vector<std::string>& argv) { return testing::run_process(argv, "", x_env).exit_code; };
  // The built-in engine has loaded before the first capture.
  if (!app.wait_for([&] { return app.eval("main", "return document.querySelector('.ocr-runtime-selector')?.dataset.status;")["ok"] == "ready"; }, 120s))
    return state.SkipWithError("the recognition engine did not load");
  // The main window goes to the tray, as when a user takes screenshots of other programs.
  app.eval("main", "await __TESSMARK_IPC__.invoke('shell:window.hide'); return true;");
  const std::string db = home / ".pix_hub/pix_hub.sqlite3";
  for (auto _ : state) {
    app.eval("main", "await __TESSMARK_IPC__.invoke('request_screenshot_capture'); return true;");
    std::string selector;
    const bool up = app.wait_for([&] {
      for (const auto& w : app.windows()) {
        const std::string label = w["label"];
        if (label.starts_with("frozen-capture-") && w["visible"] == true &&
            app.eval(label, "return document.documentElement.dataset.frozenCaptureReady === 'true';")["ok"] == true) {
          selector = label;
          return true;
        }
      }
      return false;
    }, 30s);
    if (!up) return state.SkipWithError("selector never became ready");
    std::this_thread::sleep_for(300ms);
    x({"/usr/bin/xdotool", "mousemove", "40", "100", "mousedown", "1", "mousemove", "700", "500", "mousemove", "1320", "900",
       "mouseup", "1"});
    std::this_thread::sleep_for(300ms);
    const auto enter = std::chrono::steady_clock::now();
    const std::int64_t enter_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    x({"/usr/bin/xdotool", "key", "Return"});
    const auto until = enter + 60s;
    while (testing::last_text_write(db) < enter_ms) {
      if (std::chrono::steady_clock::now() > until) return state.SkipWithError("no recorded text within 60 s");
      std::this_thread::sleep_for(2ms);
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - enter).count());
    while (app.window(selector).is_object()) std::this_thread::sleep_for(5ms);
  }
}
BENCHMARK(BM_EnterToRecordedText)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessmark
