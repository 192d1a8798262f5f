// The member session's own share of a round: cutting outgoing changes into batches, and
// the receive side of one answer (scope trim, filter, apply walk with the asset cleanup
// pass after it) on a real store. The store's appliers are stand-ins that write nothing,
// so the figure is the session's overhead plus one asset cleanup pass per answer.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "lan_sync/memory_session_store.h"
#include "lan_sync/session/session.h"

namespace tessmark::lan_sync {
namespace {

SyncChange paste_change(std::size_t i) {
  SyncChange c;
  c.key.assign(32, 'a');
  c.key += ":item";
  c.key += std::to_string(i);
  c.record_kind = SyncRecordKind::kPasteText;
  c.created = true;
  c.timestamp = 1'700'000'000'000 + static_cast<std::int64_t>(i);
  c.text = "clipboard text number " + std::to_string(i) + " with a line of ordinary length";
  return c;
}

void BM_SessionChunk(benchmark::State& state) {
  std::vector<SyncChange> changes;
  for (std::int64_t i = 0; i < state.range(0); ++i) changes.push_back(paste_change(static_cast<std::size_t>(i)));
  for (auto _ : state) {
    auto batches = chunk_sync_changes(changes);
    benchmark::DoNotOptimize(batches);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SessionChunk)->Arg(200)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_SessionReceiveAnswer(benchmark::State& state) {
  char pattern[] = "/tmp/tessmark-session-bench-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  auto store = storage::open_record_store(dir + "/data");
  if (!store) {
    state.SkipWithError(store.error().display().c_str());
    return;
  }
  auto shared = lan_session_shared_new();
  shared->store = *store;
  shared->database_path = (*store)->database_file();
  SyncScope scope = default_sync_scope();
  for (auto& f : scope.flags) f = true;
  std::vector<SyncEvent> events;
  for (std::int64_t i = 0; i < state.range(0); ++i)
    events.push_back({static_cast<std::uint64_t>(i + 1), paste_change(static_cast<std::size_t>(i)), false});
  testing::MemorySessionStore session_store;
  LanSessionData data;
  for (auto _ : state) {
    auto kept = session_filter_delivered_events(*shared, events, scope, {}, session_store);
    auto applied = lan_handle_received_transfer(data, **store, shared->database_path, *kept, scope, nullptr, session_store);
    benchmark::DoNotOptimize(applied);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  store->reset();
  shared.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SessionReceiveAnswer)->Arg(0)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessmark::lan_sync
