// Pins and favorites through the real commands (tessmark-ipc): the favorite history page
// (first page, a later page, a search) on stores of 10,000 and 100,000 OCR records of which
// one in ten is a favorite (the page has no cache: every call counts and numbers the whole
// favorite list); a single pin into a list of 9,999 pins (it compacts the whole
// list); an unpin of one history pin with its receipt, and its undo.
#include <benchmark/benchmark.h>

#include "support/seeded_store.h"

namespace tessmark {
namespace {

using bench_store::call;
using bench_store::series;

// OCR records i = 1..n, a favorite when i % 10 == 0 (favorite time i), one in 50,000 holding
// the rare word "xylophone"; 9,999 paste items pinned in their history list, and two more.
void seed(const std::string& home, std::int64_t n) {
  bench_store::seed_with_sql(home, [&](auto run) {
    run("BEGIN; INSERT INTO assets(asset_pk, kind, created_at_ms) VALUES (1, 'file', 1);"
        "INSERT INTO asset_files(asset_file_pk, asset_pk, external_path, is_present) VALUES (1, 1, '/none', 0);");
    run(series(n) + "INSERT INTO ocr_records(id, timestamp_ms, result, sort_key, unknown_json, created_at_ms, updated_at_ms) "
                 "SELECT 'o' || i, i*1000, 'record ' || i || ' common words' || CASE WHEN i % 50000 = 10 THEN ' xylophone' "
                 "ELSE '' END, i*1000, CASE WHEN i % 10 = 0 THEN json_object('favoriteAtMs', i) ELSE '{}' END, i*1000, "
                 "i*1000 FROM s;");
    run(series(10001) + "INSERT INTO paste_items(id, kind, "
        "text_content, asset_file_pk, filename, modified_at_ms) SELECT 'p' || i, 'text', 't', 1, 'p.txt', i FROM s;");
    run("INSERT INTO paste_pins(item_pk, position, pinned_at_ms) SELECT item_pk, item_pk, 1 FROM paste_items WHERE "
        "item_pk <= 9999; COMMIT; PRAGMA optimize;");
  });
}

bench_store::SeededStore& seeded(std::int64_t n) { return bench_store::seeded_store(n, seed); }

void favorite_page(benchmark::State& bench, Json args, bool later) {
  auto& s = seeded(bench.range(0));
  if (later) args["cursor"] = call(bench, *s.ipc, "query_favorite_history", args)["nextCursor"];
  call(bench, *s.ipc, "query_favorite_history", args);  // warm-up
  for (auto _ : bench) benchmark::DoNotOptimize(call(bench, *s.ipc, "query_favorite_history", args));
}

void BM_FavoriteHistoryFirstPage(benchmark::State& bench) { favorite_page(bench, {{"limit", 50}}, false); }
void BM_FavoriteHistoryLaterPage(benchmark::State& bench) { favorite_page(bench, {{"limit", 50}}, true); }
void BM_FavoriteHistorySearch(benchmark::State& bench) {
  favorite_page(bench, {{"limit", 50}, {"search", "xylophone"}}, false);
}

// Pin and unpin one record in a list of 9,999: the pin rewrites every position.
void BM_SinglePinIntoAFullList(benchmark::State& bench) {
  auto& s = seeded(10000);
  for (auto _ : bench) {
    call(bench, *s.ipc, "set_record_pin", {{"kind", "paste"}, {"recordId", "p10000"}, {"pinned", true}});
    bench.PauseTiming();
    call(bench, *s.ipc, "set_record_pin", {{"kind", "paste"}, {"recordId", "p10000"}, {"pinned", false}});
    bench.ResumeTiming();
  }
}

// One history unpin from a list of 9,999 pins (the receipt holds the whole list), then its undo.
void BM_UnpinWithReceiptAndUndo(benchmark::State& bench) {
  auto& s = seeded(10000);
  for (auto _ : bench) {
    Json answer = call(bench, *s.ipc, "unpin_history_records", {{"kind", "paste"}, {"recordIds", {"p5000"}}});
    call(bench, *s.ipc, "undo_history_unpin", {{"undoToken", answer["undoToken"]}});
  }
}

BENCHMARK(BM_FavoriteHistoryFirstPage)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FavoriteHistoryLaterPage)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FavoriteHistorySearch)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SinglePinIntoAFullList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnpinWithReceiptAndUndo)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessmark
