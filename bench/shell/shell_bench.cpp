// Per-call costs of the window shell: the permission check of every shell
// operation, event fan-out to pages, and serving an embedded file.
#include <benchmark/benchmark.h>

#include "app_config/app_config.h"
#include "shell/ipc.h"

namespace {

// Times a permission check, an event sent to several pages and the load of one embedded page.
// Config, hub and page setup run ahead of the loops, so the figures cover the calls alone. The
// check rotates through three window labels, which makes its figure an average over them.
void BM_CheckOperation(benchmark::State& state) {
  const auto config = tessmark::app_config::build_app_context();
  const char* labels[] = {"main", "frozen-capture-42", "scroll-capture-frame-left-scroll-1-2"};
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tessmark::app_config::check_operation(config, "window.inner_size", labels[i++ % 3]));
  }
}
BENCHMARK(BM_CheckOperation);

void BM_EmitToReadyPages(benchmark::State& state) {
  tessmark::shell::EventHub hub;
  std::size_t delivered = 0;
  for (int p = 0; p < state.range(0); ++p) {
    const std::string key = "window:" + std::to_string(p);
    // The handler captures the counter by reference and ignores the payload, keeping the receiving
    // side's own cost close to nothing.
    hub.attach(key, key, [&](const tessmark::Json&) { ++delivered; });
    hub.page_ready(key);
  }
  const tessmark::Json payload = {{"id", 12345}, {"text", "clipboard changed"}};
  for (auto _ : state) hub.emit("clipboard-changed", payload, "");
  benchmark::DoNotOptimize(delivered);
}
BENCHMARK(BM_EmitToReadyPages)->Arg(1)->Arg(4);

void BM_LoadEntryPage(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tessmark::app_config::load_asset("/index.html"));
}
BENCHMARK(BM_LoadEntryPage);

}  // namespace
