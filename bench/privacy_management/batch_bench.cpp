// Batch check throughput through the real commands (tessmark-ipc): one job over 10,000
// records (OCR records and paste items; one in seven holds a phone number, one in eleven an
// e-mail address), from start to its final status. Private records are included, so every
// iteration scans and commits all of them.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "support/seeded_store.h"

namespace tessmark {
namespace {

void seed(const std::string& home, std::int64_t n) {
  bench_store::seed_with_sql(home, [&](auto run) {
    const std::string series = bench_store::series(n);
    const std::string text =
        "CASE WHEN i % 7 = 0 THEN 'call me on 1380013' || printf('%04d', i % 10000) WHEN i % 11 = 0 THEN "
        "'write to user' || i || '@example.com' ELSE 'note ' || i || ' about lunch at 12, see the attached draft' END";
    run("BEGIN; INSERT INTO assets(asset_pk, kind, created_at_ms) VALUES (1, 'file', 1);"
        "INSERT INTO asset_files(asset_file_pk, asset_pk, external_path, is_present) VALUES (1, 1, '/none', 0);");
    run(series + "INSERT INTO ocr_records(id, timestamp_ms, result, sort_key, created_at_ms, updated_at_ms, unknown_json) "
                 "SELECT 'o' || i, i*1000, " + text + ", i, i, i, '{}' FROM s WHERE i % 2 = 1;");
    run(series + "INSERT INTO paste_items(id, kind, text_content, asset_file_pk, filename, modified_at_ms, unknown_json) "
                 "SELECT 'p' || i, 'text', " + text + ", 1, 'p.txt', i*1000, '{}' FROM s WHERE i % 2 = 0;");
    run("COMMIT;");
  });
}

void BM_BatchCheck(benchmark::State& bench) {
  auto& s = bench_store::seeded_store(bench.range(0), seed);
  const Json args = {{"filter", {{"kinds", {"ocr", "paste"}}, {"include_private", true}}}};
  for (auto _ : bench) {
    Json started = bench_store::call(bench, *s.ipc, "privacy_management_batch_start", args);
    for (;;) {
      Json status = bench_store::call(bench, *s.ipc, "privacy_management_batch_status", Json::object());
      const std::string phase = status.value("phase", "");
      if (phase == "completed" || phase == "failed" || phase == "cancelled") {
        if (phase != "completed" || status["processed"] != bench.range(0)) bench.SkipWithError(status.dump().c_str());
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  bench.SetItemsProcessed(bench.iterations() * bench.range(0));
}
BENCHMARK(BM_BatchCheck)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace tessmark
