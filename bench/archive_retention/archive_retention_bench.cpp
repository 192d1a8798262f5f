// Archive and retention through the real commands (tessmark-ipc) on a store of 100,000 OCR
// records (half of them archived over 24 months), 20,000 paste items and 20,000 path
// references: the month list, the scope summary, a year of weekly statistics, the retention
// preview (every active record of the three kinds is walked) and a plain OCR archive page.
#include <benchmark/benchmark.h>

#include "support/seeded_store.h"

namespace tessmark {
namespace {

using bench_store::series;

// Fills a store by SQL, then times whole command round trips to tessmark-ipc. On first use, seeded
// hands this function to seeded_store, switches on two history limits through the settings
// commands and keeps the pointer, so later benchmarks share the same data and process. run_command
// fetches that store before its loop, which keeps seeding out of the timings. The row counts are
// fixed here, so the count argument is ignored.
void seed(const std::string& home, std::int64_t) {
  bench_store::seed_with_sql(home, [&](auto run) {
    // Odd i yields NULL, which leaves the record active; even i yields a month. For i = 14 the
    // year is 2023 + 14 / 12 = 2024 and the month 1 + 2 = 3, giving '2024-03'.
    const std::string month = "CASE WHEN i % 2 = 0 THEN printf('%04d-%02d', 2023 + (i % 24) / 12, 1 + i % 12) END";
    // The transaction opened here spans the three run calls and is committed by the last. The
    // asset rows go in first because the paste items below all point at file 1.
    run("BEGIN; INSERT INTO assets(asset_pk, kind, created_at_ms) VALUES (1, 'file', 1);"
        "INSERT INTO asset_files(asset_file_pk, asset_pk, external_path, is_present) VALUES (1, 1, '/none', 0);");
    run(series(100000) +
        "INSERT INTO ocr_records(id, timestamp_ms, result, archived_month, sort_key, unknown_json, created_at_ms, "
        "updated_at_ms) SELECT 'o' || i, 1700000000000 + i * 60000, 'record ' || i, " + month +
        ", i, CASE WHEN i % 10 = 0 THEN json_object('favoriteAtMs', i) ELSE '{}' END, 1700000000000 + i * 60000, 1 "
        "FROM s;");
    run(series(20000) +
        "INSERT INTO paste_items(id, kind, text_content, asset_file_pk, filename, modified_at_ms, archived_month) "
        "SELECT 'p' || i, 'text', 't', 1, 'p.txt', 1700000000000 + i * 60000, " + month + " FROM s;");
    run(series(20000) +
        "INSERT INTO path_references(id, original_path, filename, byte_size, created_at_ms, archived_month) "
        "SELECT 'f' || i, '/x/' || i, 'f', 1, 1700000000000 + i * 60000, " + month + " FROM s; COMMIT; PRAGMA optimize;");
  });
}

bench_store::SeededStore& seeded() {
  static bench_store::SeededStore* s = nullptr;
  if (!s) {
    s = &bench_store::seeded_store(0, seed);
    // The settings are loaded whole, changed in two places and sent back whole, so the other
    // values are carried over.
    Json next = s->ipc->call("load_settings")["ok"];
    next["enable_max_history_days"] = true;
    next["enable_text_paste_history_limit"] = true;
    s->ipc->call("save_settings", {{"settingsData", next}});
  }
  return *s;
}

void run_command(benchmark::State& state, const std::string& cmd, const Json& args) {
  auto& s = seeded();
  for (auto _ : state) {
    Json reply = s.ipc->call(cmd, args);
    // A reply without "ok" marks the benchmark as failed with the reply as its message, so an
    // error is not taken for a fast answer.
    if (!reply.contains("ok")) state.SkipWithError(reply.dump().c_str());
  }
}

void BM_ListArchiveMonths(benchmark::State& state) { run_command(state, "list_archive_months", Json::object()); }
void BM_HistoryScopeSummary(benchmark::State& state) { run_command(state, "get_history_scope_summary", Json::object()); }
void BM_StorageStatsWeekly(benchmark::State& state) {
  run_command(state, "get_storage_stats", {{"granularity", "week"}, {"rangeDays", 0}, {"timezoneOffsetMinutes", -480}});
}
void BM_RetentionPreview(benchmark::State& state) { run_command(state, "preview_history_retention", Json::object()); }
void BM_OcrArchivePageOfMonth(benchmark::State& state) {
  run_command(state, "query_ocr_archive", {{"month", "2024-06"}, {"limit", 50}});
}

BENCHMARK(BM_ListArchiveMonths)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryScopeSummary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StorageStatsWeekly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RetentionPreview)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OcrArchivePageOfMonth)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessmark
