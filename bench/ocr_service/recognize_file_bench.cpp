// recognize_local_ocr_file through the real command road (dispatcher, task,
// cancellation registry, lease, engine) on a 1280x800 screenshot-like image,
// engine warm. Run: build/bench/ocr_service/ocr_service_bench
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>

#include "testing/text_render.h"
#include "ocr_service/ocr_service.h"
#include "testing/test_app.h"
#include "testing/temp_dir.h"

namespace {

namespace ocr = tessmark::ocr_engine;
using tessmark::Json;

// A window-like page: title bar, sidebar entries, a body of mixed text lines.
std::vector<std::uint8_t> screenshot() {
  ocr::testing::TextImage page{1280, 800, {}, false, 0};
  page.lines.push_back({"Tessmark - Project notes - 16 Dec 2026", 20, 8, 18});
  const char* sidebar[] = {"Inbox", "Today", "Screenshots", "Clipboard", "Archive", "设置", "Trash"};
  // The bound must match the length of the sidebar array. Entries sit 44 px apart, the last at
  // 334.
  for (int i = 0; i < 7; ++i) page.lines.push_back({sidebar[i], 24, 70.0 + 44 * i, 18});
  const char* body[] = {"Quarterly report: revenue grew 12.4% to 3,402,118 EUR",
                        "Open the settings page and choose Sync now",
                        "今天下午三点在会议室讨论项目进度",
                        "Error 0x80070005: access denied while copying files",
                        "Action items for the release branch, due Friday",
                        "系统更新已完成，请重新启动应用程序"};
  // Cycles through the six body texts, so the modulus must match that array. The last line starts
  // at 70 + 42 * 15 = 700, clear of the status line at 770.
  for (int i = 0; i < 16; ++i) page.lines.push_back({body[i % 6], 260, 70.0 + 42 * i, 20});
  page.lines.push_back({"Ready  |  Ln 12, Col 4  |  UTF-8", 20, 770, 14});
  return ocr::testing::render_png(page);
}

class RecognizeFile : public benchmark::Fixture {
 public:
  void SetUp(benchmark::State& state) override {
    // SetUp runs again for each repetition, so the engine is started and warmed only once. path_
    // is filled only by the object that builds app_, which relies on a single benchmark using this
    // fixture.
    if (app_) return;
    setenv("TESSMARK_RESOURCE_DIR", (tessmark::testing::build_dir() + "/src/main/resources").c_str(), 1);
    app_ = std::make_unique<tessmark::testing::TestApp>();
    tessmark::ocr_service::manage_ocr_service(app_->context);
    if (!tessmark::ocr_service::register_ocr_service_commands(app_->dispatcher)) state.SkipWithError("register");
    Json init = app_->call("initialize_local_ocr", Json::object());
    if (!init.contains("ok")) state.SkipWithError(tessmark::json_compact(init).c_str());
    auto png = screenshot();
    path_ = dir_ / "screenshot.png";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // run() has it read.
    std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                                 static_cast<std::streamsize>(png.size()));
    run();  // warm: first-run allocations and thread pools
  }

  // Used for both the warm-up and the timed loop, so both take the same road. The fixed request id
  // is enough because the calls follow one another.
  Json run() {
    return app_->call("recognize_local_ocr_file",
                      Json{{"request", {{"path", path_}, {"requestId", "bench"}}}});
  }

 private:
  tessmark::testing::TempDir dir_;
  std::string path_;
  static inline std::unique_ptr<tessmark::testing::TestApp> app_;
};

BENCHMARK_DEFINE_F(RecognizeFile, Screenshot1280x800)(benchmark::State& state) {
  std::size_t blocks = 0;
  for (auto _ : state) {
    Json answer = run();
    if (!answer.contains("ok")) {
      // SkipWithError does not leave the loop by itself, hence the break.
      state.SkipWithError(tessmark::json_compact(answer).c_str());
      break;
    }
    blocks = answer["ok"]["blocks"].size();
  }
  // Reports the block count of the last answer, which shows whether two timings recognised the
  // same amount of text.
  state.counters["blocks"] = static_cast<double>(blocks);
}
// Three calls in each of five repetitions make 15 timed calls, of which only the aggregates are
// printed. Wall time is used because work done on other threads would not show in this thread's
// CPU time.
BENCHMARK_REGISTER_F(RecognizeFile, Screenshot1280x800)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

}  // namespace
