// The privacy model's hot path on a 2 KB text: tokenising it, and one classification
// round trip through the real worker process (tessmark-ipc) with the test's tiny model, so
// the figure is the cost of the tokenizer, the protocol and the client rather than a model.
#include <benchmark/benchmark.h>

#include "morvanta_guard/model_fixture.h"
#include "morvanta_guard/morvanta_guard.h"

namespace tessmark::morvanta_guard {
namespace {

namespace pa = privacy_model_assets;

struct Fixture {
  testing::TempDir dir;
  std::string folder = dir / "model";
  std::string text;
  Fixture() {
    testing::make_test_model(folder);
    testing::write_all_to(dir / "config.json", testing::model_config_for(folder).dump());
    ::setenv(pa::kConfigVariable, (dir / "config.json").c_str(), 1);
    while (text.size() < 2048) text += "Meeting notes: Alice Smith called about the draft, 你好 👍 see you at 12. ";
    text.resize(2048);
    while ((static_cast<unsigned char>(text.back()) & 0xC0) == 0x80 || static_cast<unsigned char>(text.back()) >= 0xC0)
      text.pop_back();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Tokenize2KB(benchmark::State& state) {
  auto tokenizer = Tokenizer::from_file(fixture().folder + "/tokenizer.json");
  for (auto _ : state) benchmark::DoNotOptimize(tokenizer->encode(fixture().text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fixture().text.size()));
}
BENCHMARK(BM_Tokenize2KB)->Unit(benchmark::kMicrosecond);

void BM_WorkerClassify2KB(benchmark::State& state) {
  const std::string folder = fixture().folder;
  WorkerLaunch l;
  l.executable = testing::ipc_executable();
  l.model = folder + "/model_int8.onnx";
  l.runtime = testing::runtime_library();
  l.executable_snapshot = *pa::privacy_worker_executable_snapshot(l.executable);
  l.model_snapshot = *pa::file_snapshot(l.model);
  l.others = {*pa::file_snapshot(folder + "/model_int8.onnx_data"), *pa::file_snapshot(folder + "/tokenizer.json"),
              *pa::file_snapshot(l.runtime, true)};
  if (!worker_classify(l, "warm up", worker_generation(), nullptr, {})) state.SkipWithError("worker did not start");
  for (auto _ : state) {
    auto r = worker_classify(l, fixture().text, worker_generation(), nullptr, {});
    if (!r) state.SkipWithError(r.error().code.c_str());
  }
  worker_stop_global();
}
BENCHMARK(BM_WorkerClassify2KB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tessmark::morvanta_guard
