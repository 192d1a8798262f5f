// The write road of the history through the real dispatcher and command road: a new
// record (insert and retention pass), the second save of a capture (merge), and the import
// of a 1920x1080 screenshot-sized PNG. Run: build/bench/history_commands/history_bench
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "history_commands/history_commands.h"
#include "lan_sync/lan_sync.h"
#include "ocr_images/ocr_images.h"
#include "testing/test_app.h"
#include "storage/storage.h"
#include "support/json.h"
#include "testing/temp_dir.h"

namespace {

using tessmark::Json;

// Sends history commands through the dispatcher of one test application and times the answers. The
// application, its store and its temporary home are static and set up once, so what one benchmark
// saves is still there for the next. For that reason each benchmark takes its ids or image seeds
// from a static counter that keeps growing. Costly input, such as encoded images and the first
// save of a capture, is prepared while the timing is paused.
class HistoryApp : public benchmark::Fixture {
 public:
  void SetUp(benchmark::State& state) override {
    // The library calls SetUp again for each benchmark run; after the first success the existing
    // application is kept.
    if (app_) return;
    // HOME is switched before the store and the commands are set up, so code that reads it finds
    // the temporary directory and not the user's own.
    home_ = std::make_unique<tessmark::testing::TempDir>();
    ::setenv("HOME", home_->path().c_str(), 1);
    auto store = tessmark::storage::open_record_store(home_->path() + "/.pix_hub");
    if (!store) {
      state.SkipWithError(store.error().display().c_str());
      return;
    }
    // Assigned only once the store is open. After a failed open app_ stays null, the skip keeps
    // the benchmark loop from running, and the next SetUp tries again.
    app_ = std::make_unique<tessmark::testing::TestApp>();
    app_->context.manage(*store);
    app_->context.manage(std::make_shared<tessmark::lan_sync::LanSyncState>());
    tessmark::history_commands::manage_history_commands(app_->context);
    tessmark::ocr_images::manage_ocr_images(app_->context);
    if (!tessmark::history_commands::register_history_commands(app_->dispatcher) ||
        !tessmark::ocr_images::register_ocr_image_commands(app_->dispatcher))
      state.SkipWithError("register");
  }

 protected:
  static Json record(const std::string& id, const std::string& text) {
    return Json{{"id", id}, {"timestamp", 1700000000000}, {"result", text}};
  }
  // Declared before app_, so that at exit the application is destroyed first, while its directory
  // still exists.
  static inline std::unique_ptr<tessmark::testing::TempDir> home_;
  static inline std::unique_ptr<tessmark::testing::TestApp> app_;
};

BENCHMARK_DEFINE_F(HistoryApp, CreateInsert)(benchmark::State& state) {
  // Static, so the numbering goes on if the function is called again and no id is sent twice.
  static int n = 0;
  for (auto _ : state) {
    Json answer = app_->call("create_history_record", Json{{"record", record("insert-" + std::to_string(++n), "text")}});
    if (!answer.contains("ok")) {
      state.SkipWithError(tessmark::json_compact(answer).c_str());
      break;
    }
  }
}
// The store grows with every pass, so a fixed count makes runs end with the same number of added
// records and keeps them comparable.
BENCHMARK_REGISTER_F(HistoryApp, CreateInsert)->Unit(benchmark::kMicrosecond)->Iterations(1000);

std::string screenshot_png(int seed) {
  cv::Mat m(1080, 1920, CV_8UC3);
  // The seed shifts the blue ramp, so successive images differ: at x = 80 with seed 3, blue is 80
  // / 8 + 3 = 13.
  for (int y = 0; y < m.rows; ++y)
    for (int x = 0; x < m.cols; ++x)
      m.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>((x / 8 + seed) % 256), static_cast<uchar>((y / 8) % 256),
                                        static_cast<uchar>(((x ^ y) / 32) % 256));
  std::vector<std::uint8_t> out;
  cv::imencode(".png", m, out);
  return std::string(out.begin(), out.end());
}

std::string small_png(int seed) {
  // Spreading the seed over two channels gives 65,536 different colours before one repeats; seed
  // 300 becomes blue 44 and green 1.
  cv::Mat m(48, 64, CV_8UC3, cv::Scalar(seed % 256, (seed / 256) % 256, 7));
  std::vector<std::uint8_t> out;
  cv::imencode(".png", m, out);
  return std::string(out.begin(), out.end());
}

// The second save of a capture (final text after the placeholder) merges into its record.
BENCHMARK_DEFINE_F(HistoryApp, CreateMergeSecondCaptureSave)(benchmark::State& state) {
  static int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string id = "capture-" + std::to_string(++n);
    // The image is saved first because both saves of the record refer to it by the key in this
    // answer.
    Json saved = app_->call("save_ocr_image_binary", tessmark::commands::Bytes{small_png(n)},
                            {{"x-ocr-filename", "c.png"}, {"x-capture-id", id}});
    // The first save carries partial text marked incomplete, with a matching version entry, which
    // gives the timed save something to merge into.
    Json placeholder = record(id, "partial");
    placeholder["ocrStatus"] = "incomplete";
    placeholder["versions"] = Json::array(
        {{{"id", "partial-ocr:capture-result-" + id}, {"result", "partial"}, {"timestamp", 1}, {"ocrStatus", "incomplete"}}});
    placeholder["imageAssetFilePk"] = saved["ok"]["assetFilePk"];
    Json first = app_->call("create_history_record", Json{{"record", placeholder}, {"captureId", id}});
    Json final_record = record(id, "the final recognised text");
    final_record["imageAssetFilePk"] = saved["ok"]["assetFilePk"];
    state.ResumeTiming();
    Json answer = app_->call("create_history_record", Json{{"record", final_record}, {"captureId", id}});
    // Checking the text proves that the final result replaced "partial". The untimed first save is
    // checked here too, after the timed call.
    if (!first.contains("ok") || !answer.contains("ok") || answer["ok"]["savedRecord"]["result"] != "the final recognised text") {
      state.SkipWithError(tessmark::json_compact(answer).c_str());
      break;
    }
  }
}
BENCHMARK_REGISTER_F(HistoryApp, CreateMergeSecondCaptureSave)->Unit(benchmark::kMicrosecond)->Iterations(300);

BENCHMARK_DEFINE_F(HistoryApp, SaveImported1920x1080Png)(benchmark::State& state) {
  static int seed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Drawing and encoding the picture stays untimed, and the string is then moved into the
    // request rather than copied.
    std::string png = screenshot_png(++seed);
    state.ResumeTiming();
    Json answer = app_->call("save_imported_ocr_image_binary", tessmark::commands::Bytes{std::move(png)},
                             {{"x-ocr-filename", "screen.png"}});
    if (!answer.contains("ok")) {
      state.SkipWithError(tessmark::json_compact(answer).c_str());
      break;
    }
  }
}
BENCHMARK_REGISTER_F(HistoryApp, SaveImported1920x1080Png)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
