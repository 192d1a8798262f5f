// Stitching cost per 1920x1080 frame: one scroll step shown twice (seen, then settled),
// so each iteration pays one full match and one byte comparison, as a capture does.
#include <benchmark/benchmark.h>

#include "scroll_capture/synthetic_page.h"

namespace tessmark::scroll_capture {
namespace {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;

void BM_StitchFullHdStep(benchmark::State& state) {
  const testing::Rgba page = testing::make_page(kWidth, kHeight * 6, 21);
  const testing::Viewport v{&page, nullptr, nullptr, kHeight};
  std::vector<FramePtr> frames;
  for (std::uint32_t y = 0; y + kHeight <= page.height; y += 240) frames.push_back(v.frame(y));
  std::size_t next = 0;
  ScrollStitcher st = stitcher_new(default_stitch_settings(kWidth, kHeight));
  for (auto _ : state) {
    if (next == 0) {
      state.PauseTiming();
      st = stitcher_new(default_stitch_settings(kWidth, kHeight));
      stitcher_ingest_frame(st, frames[0]);
      next = 1;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(stitcher_ingest_frame(st, frames[next]));
    benchmark::DoNotOptimize(stitcher_ingest_frame(st, frames[next]));
    next = (next + 1) % frames.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StitchFullHdStep)->Unit(benchmark::kMillisecond);

void BM_GrayFullHd(benchmark::State& state) {
  const testing::Rgba page = testing::make_page(kWidth, kHeight, 22);
  const testing::Viewport v{&page, nullptr, nullptr, kHeight};
  const FramePtr f = v.frame(0);
  for (auto _ : state) benchmark::DoNotOptimize(to_gray(*f));
}
BENCHMARK(BM_GrayFullHd)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessmark::scroll_capture

#include <sys/resource.h>

namespace tessmark::scroll_capture {
namespace {

// A 20-screen page stitched from 1920x1080 frames; reports the process's peak resident size.
// Frames are made one at a time, as a capture receives them, so the peak is the stitcher's.
void BM_TwentyScreenPagePeakRss(benchmark::State& state) {
  const testing::Rgba page = testing::make_page(kWidth, kHeight * 20, 23);
  const testing::Viewport v{&page, nullptr, nullptr, kHeight};
  std::uint32_t height = 0;
  for (auto _ : state) {
    ScrollStitcher st = stitcher_new(default_stitch_settings(kWidth, kHeight));
    for (std::uint32_t y = 0;; y = std::min(y + 700, v.last_position())) {
      stitcher_ingest_frame(st, v.frame(y));
      stitcher_ingest_frame(st, v.frame(y));
      if (y == v.last_position()) break;
    }
    height = stitcher_compose(st).height;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["canvas_rows"] = height;
  state.counters["page_MiB"] = double(page.px.size()) / (1 << 20);
  state.counters["peak_rss_MiB"] = double(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_TwentyScreenPagePeakRss)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace tessmark::scroll_capture
