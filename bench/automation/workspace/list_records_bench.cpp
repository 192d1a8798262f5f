// list_records on 100,000 OCR records, through the tool body the executor calls: the first
// page (count plus page plus per-entry extras) and a substring search that must scan.
#include <benchmark/benchmark.h>

#include "automation/workspace/workspace.h"
#include "support/seeded_store.h"

namespace tessmark::automation::workspace {
namespace {

// Times list_records inside this process, with no separate tessmark-ipc between. One static
// Fixture seeds a store, opens it and grants an access scope; run builds a call from it and
// repeats the tool with the JSON arguments of the benchmark. The scope is shared and mutable, so a
// benchmark that narrows it has to put it back.
constexpr std::int64_t kRecords = 100'000;

// home is declared before store and so is destroyed after it: the directory outlives this handle
// on the database.
struct Fixture {
  testing::TempDir home;
  std::shared_ptr<storage::StorageState> store;
  settings::SettingsStore settings;
  AiAccess scope;

  Fixture() {
    bench_store::seed_with_sql(home.path(), [](auto run) {
      // Every record contains 'common', but only i = 7 and i = 50007 get 'xylophone'. One record
      // in a hundred carries the private tag.
      run("BEGIN;" + bench_store::series(kRecords) +
          "INSERT INTO ocr_records(id, timestamp_ms, result, sort_key, created_at_ms, updated_at_ms) "
          "SELECT 'o' || i, i*1000, 'record ' || i || ' common words ' || (i % 997) || "
          "CASE WHEN i % 50000 = 7 THEN ' xylophone' ELSE '' END, i, i*1000, i*1000 FROM s;"
          "INSERT INTO tags(tag_pk, id, name, name_key) VALUES (1, 'system:private', 'Private', 'private');"
          "INSERT INTO ocr_record_tags(record_pk, tag_pk) SELECT record_pk, 1 FROM ocr_records WHERE record_pk % 100 = 0;"
          "COMMIT; PRAGMA optimize;");
    });
    store = storage::open_record_store(home.path() + "/.pix_hub").value();
    scope.ai_enabled = true;
    scope.permissions.images = scope.permissions.tags = true;
    scope.permissions.read_text.images = true;
    scope.permissions.actions.suggest_cleanup = true;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void run(benchmark::State& state, const Json& args) {
  Fixture& f = fixture();
  // Built anew on each run, after the calling benchmark has set the permissions it wants.
  const WorkspaceCall call{*f.store, f.settings, f.scope, false};
  for (auto _ : state) {
    auto answer = run_workspace_tool(call, "list_records", args);
    if (!answer) {
      state.SkipWithError(answer.error().text.c_str());
      return;
    }
    benchmark::DoNotOptimize(answer);
  }
}

void BM_ListRecordsFirstPage(benchmark::State& state) { run(state, Json{{"kind", "ocr"}, {"limit", 20}}); }
void BM_ListRecordsSearch(benchmark::State& state) {
  // Two matches cannot fill a limit of 20, so the search cannot stop early. The stored word is
  // lower case, so finding it also needs a comparison that ignores case.
  run(state, Json{{"kind", "ocr"}, {"search", "XYLOPHONE"}, {"limit", 20}});
}
void BM_ListRecordsDeepPage(benchmark::State& state) {
  // All 100,000 records match, so 90,000 are passed over and the page of 100 is still full.
  run(state, Json{{"kind", "ocr"}, {"search", "common"}, {"limit", 100}, {"offset", 90000}});
}

void BM_ListRecordsFirstPageNoExtras(benchmark::State& state) {
  fixture().scope.permissions.actions.suggest_cleanup = false;
  fixture().scope.permissions.tags = false;
  run(state, Json{{"kind", "ocr"}, {"limit", 20}});
  // Puts back what the Fixture constructor granted; otherwise the benchmarks registered after this
  // one would also run without the extras.
  fixture().scope.permissions.actions.suggest_cleanup = true;
  fixture().scope.permissions.tags = true;
}
BENCHMARK(BM_ListRecordsFirstPageNoExtras)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListRecordsFirstPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListRecordsSearch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListRecordsDeepPage)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessmark::automation::workspace
