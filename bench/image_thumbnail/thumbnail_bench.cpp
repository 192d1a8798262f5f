// A page of 50 thumbnails of screenshot-sized PNGs: made from the files (cold cache)
// and answered again from the cache (warm).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "image_thumbnail/image_thumbnail.h"
#include "storage/storage.h"
#include "testing/temp_dir.h"

namespace {

using tessmark::image_thumbnail::ThumbnailState;

// Times loading 50 thumbnails one after another, with an empty and with a filled cache. The images
// and their store are built once, on first use, and shared by both benchmarks. The cache goes with
// the ThumbnailState, so the cold benchmark makes a new state for each pass, while the warm one
// keeps a single state throughout.
constexpr int kPage = 50;

struct Page {
  // Declared before the store, so the store is released before its directory is removed.
  tessmark::testing::TempDir tmp;
  std::shared_ptr<tessmark::storage::StorageState> store;
  std::vector<std::string> paths;
  Page() {
    store = *tessmark::storage::open_record_store(tmp / "data");
    std::filesystem::create_directories(tmp / "data/images");
    for (int i = 0; i < kPage; ++i) {
      // Screenshot-like: flat areas, a photo-like noisy panel and many small blocks.
      cv::Mat image(1080, 1920, CV_8UC3, cv::Scalar(240, 240, 240));
      // The panel is a view into the image, so the noise written to it lands in the picture
      // itself.
      cv::Mat panel = image(cv::Rect(1200, 200, 480, 360));
      cv::randu(panel, 0, 255);
      for (int y = 0; y < 1000; y += 24) {
        // The start depends on i, so blocks sit at 40, 100, ... in image 0 and at 45, 105, ... in
        // image 5.
        for (int x = 40 + i; x < 1100; x += 60) {
          cv::rectangle(image, {x, y + 10}, {x + 40, y + 22}, cv::Scalar(x % 200, y % 200, 60), cv::FILLED);
        }
      }
      std::vector<std::uint8_t> png;
      cv::imencode(".png", image, png);
      paths.push_back(tmp / ("data/images/shot" + std::to_string(i) + ".png"));
      std::ofstream(paths.back(), std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                                           static_cast<std::streamsize>(png.size()));
    }
  }
};

Page& page() {
  static Page p;
  return p;
}

void load_page(ThumbnailState& state, benchmark::State& bench) {
  for (const auto& path : page().paths) {
    auto png = state.load(page().store.get(), path, std::nullopt);
    if (!png) bench.SkipWithError(png.error().c_str());
    benchmark::DoNotOptimize(png);
  }
}

void BM_ThumbnailPageCold(benchmark::State& bench) {
  for (auto _ : bench) {
    ThumbnailState state;
    load_page(state, bench);
  }
  bench.SetItemsProcessed(bench.iterations() * kPage);
}
BENCHMARK(BM_ThumbnailPageCold)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ThumbnailPageWarm(benchmark::State& bench) {
  ThumbnailState state;
  // Fills the cache before the loop, so the timed passes ask only for paths already loaded.
  load_page(state, bench);
  for (auto _ : bench) load_page(state, bench);
  bench.SetItemsProcessed(bench.iterations() * kPage);
}
BENCHMARK(BM_ThumbnailPageWarm)->Unit(benchmark::kMicrosecond);

}  // namespace
