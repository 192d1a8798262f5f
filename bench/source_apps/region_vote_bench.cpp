// The region vote at a capture's confirmation: 1,600 samples against the windows recorded
// for it, front-most first. The worst case is a full desktop of 512 windows where most
// samples fall through many small windows before meeting a large one at the back.
#include <benchmark/benchmark.h>

#include "source_apps/source_apps.h"

namespace tessmark::source_apps {
namespace {

std::vector<WindowCandidate> desktop(int windows) {
  std::vector<WindowCandidate> out;
  for (int i = 0; i < windows - 1; ++i) {
    // Small windows along the top edge, none under the region.
    out.push_back(WindowCandidate{source_app_identity_from_path("/usr/bin/tool" + std::to_string(i % 40)),
                                  static_cast<double>(i % 64) * 20, 0, 18, 18});
  }
  out.push_back(WindowCandidate{source_app_identity_from_path("/usr/bin/editor"), 0, 0, 2560, 1440});
  return out;
}

void BM_RegionVote(benchmark::State& state) {
  const auto windows = desktop(static_cast<int>(state.range(0)));
  const screen_capture::ScreenRect region{100, 100, 1600, 900};
  for (auto _ : state) benchmark::DoNotOptimize(region_winner(windows, region));
}
BENCHMARK(BM_RegionVote)->Arg(8)->Arg(64)->Arg(512)->Unit(benchmark::kMicrosecond);

void BM_CaptureSourcesRecordAndVote(benchmark::State& state) {
  CaptureSources sources;
  const auto windows = desktop(64);
  std::uint64_t n = 0;
  for (auto _ : state) {
    const std::string id = "cap-" + std::to_string(n++);
    sources.record(id, windows, std::nullopt, true);
    sources.attribute_region(id, screen_capture::ScreenRect{100, 100, 800, 600});
    benchmark::DoNotOptimize(sources.foreground_for(id));
  }
}
BENCHMARK(BM_CaptureSourcesRecordAndVote)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tessmark::source_apps
