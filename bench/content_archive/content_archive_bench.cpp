// The content archive through the real commands (tessmark-ipc) on a store of 100,000 OCR
// records: archiving 1,000 of them in one call (two snapshots per record, the receipt), the
// undo of that call (a fresh proof per record, then the writes), and a restore of 1,000.
// Retention is set to "keep": with the default limit of 50 the first restore would archive
// the other 99,000 records (and snapshot each for the receipt), which no later run repeats.
#include <benchmark/benchmark.h>

#include "support/seeded_store.h"

namespace tessmark {
namespace {

using bench_store::series;

constexpr int kSelection = 1000;

// OCR records o1..oN, one in ten tagged.
void seed(const std::string& home, std::int64_t n) {
  bench_store::seed_with_sql(home, [&](auto run) {
    run("BEGIN;" + series(n) +
        "INSERT INTO ocr_records(id, timestamp_ms, result, sort_key, unknown_json, created_at_ms, updated_at_ms) "
        "SELECT 'o' || i, 1700000000000 + i*1000, 'record ' || i, i, '{}', 1700000000000 + i*1000, 1 FROM s;"
        "INSERT INTO tags(id, name, name_key) VALUES ('t1', 'one', 'one');"
        "INSERT INTO ocr_record_tags(record_pk, tag_pk) SELECT record_pk, 1 FROM ocr_records WHERE record_pk % 10 = 0;"
        "COMMIT; PRAGMA optimize;");
  });
}

// Every 100th record.
Json selection() {
  Json refs = Json::array();
  for (int i = 1; i <= kSelection; ++i) refs.push_back(Json{{"kind", "ocr"}, {"id", "o" + std::to_string(i * 100)}});
  return refs;
}

bench_store::SeededStore& store(benchmark::State& bench) {
  static bool kept = false;
  auto& s = bench_store::seeded_store(100000, seed);
  if (!kept) {
    Json settings = bench_store::call(bench, *s.ipc, "load_settings", Json::object());
    settings["history_retention_mode"] = "keep";
    bench_store::call(bench, *s.ipc, "save_settings", {{"settingsData", settings}});
    kept = true;
  }
  return s;
}

Json move(benchmark::State& bench, bool archived) {
  auto& s = store(bench);
  return bench_store::call(bench, *s.ipc, "set_content_archive", {{"references", selection()}, {"archived", archived}});
}

void undo(benchmark::State& bench, const Json& token) {
  auto& s = store(bench);
  bench_store::call(bench, *s.ipc, "undo_content_archive", {{"undoToken", token}});
}

void BM_ArchiveThousand(benchmark::State& bench) {
  store(bench);  // seeded outside the timed loop
  for (auto _ : bench) {
    Json out = move(bench, true);
    bench.PauseTiming();
    undo(bench, out["undoToken"]);
    bench.ResumeTiming();
  }
}

void BM_UndoArchiveOfAThousand(benchmark::State& bench) {
  store(bench);
  for (auto _ : bench) {
    bench.PauseTiming();
    Json out = move(bench, true);
    bench.ResumeTiming();
    undo(bench, out["undoToken"]);
  }
}

void BM_RestoreThousand(benchmark::State& bench) {
  store(bench);
  for (auto _ : bench) {
    bench.PauseTiming();
    move(bench, true);
    bench.ResumeTiming();
    move(bench, false);
  }
}

BENCHMARK(BM_ArchiveThousand)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_UndoArchiveOfAThousand)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RestoreThousand)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace tessmark
