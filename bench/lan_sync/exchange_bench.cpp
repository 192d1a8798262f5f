// The exchange's pure path per change: delta against the baseline, written form, strict
// read, the receiver's shape and event checks, the three-way plan and the next baseline.
// The store's reads and writes around it are not part of this figure.
#include <benchmark/benchmark.h>

#include "lan_sync/data/three_way.h"
#include "lan_sync/wire/change_checks.h"
#include "support/strict_json.h"

namespace tessmark::lan_sync {
namespace {

RecordSnapshot paste_snapshot(std::size_t i) {
  RecordSnapshot s;
  s.kind = SyncRecordKind::kPasteText;
  s.timestamp = 1'700'000'000'000 + static_cast<std::int64_t>(i);
  s.text = "clipboard text number " + std::to_string(i) + " with a line of ordinary length";
  s.tags = {"work", "inbox"};
  s.note = "note " + std::to_string(i);
  return s;
}

void run(benchmark::State& state, std::size_t count) {
  std::vector<RecordSnapshot> base(count), local(count), edited(count);
  for (std::size_t i = 0; i < count; ++i) {
    base[i] = local[i] = edited[i] = paste_snapshot(i);
    edited[i].text = *edited[i].text + " (edited)";
    edited[i].pins.history = true;
  }
  ExportPayloads none;
  for (auto _ : state) {
    std::size_t applied = 0;
    for (std::size_t i = 0; i < count; ++i) {
      auto change = sync_change_delta("peer:paste-" + std::to_string(i), base[i], edited[i], none);
      std::string text = serialize_sync_change(*change);
      auto parsed = json_read_strict(text);
      auto received = sync_change_deserialize(*parsed);
      if (!received || !validate_sync_change_size(*received) || !validate_sync_event(*received)) state.SkipWithError("refused");
      MergePlan plan = plan_merge(base[i], local[i], received_parts(*received), false);
      RecordSnapshot after = local[i];
      after.text = received->text;
      after.pins = *received->organization->pins;
      benchmark::DoNotOptimize(next_baseline(base[i], local[i], after, plan));
      applied += plan.writes_anything();
    }
    benchmark::DoNotOptimize(applied);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}

void BM_TwoHundredTextChanges(benchmark::State& state) { run(state, 200); }
void BM_TenThousandTextChanges(benchmark::State& state) { run(state, 10'000); }

BENCHMARK(BM_TwoHundredTextChanges)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TenThousandTextChanges)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessmark::lan_sync
