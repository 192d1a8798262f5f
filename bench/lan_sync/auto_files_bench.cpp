// The hub-lock cost of automatic files: one member announces 200 new path references in
// one request, then reports each file ready (its file already in the hub's spool), which
// turns every reservation into a delivery and a log entry for the two other members.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "lan_sync/files/upload_registry.h"
#include "lan_sync/hub/hub.h"
#include "support/hash.h"

namespace tessmark::lan_sync::auto_files_bench {
namespace {

namespace fs = std::filesystem;

SyncChange reference(const std::string& key) {
  SyncChange c;
  c.key = key;
  c.record_kind = SyncRecordKind::kPathFile;
  c.created = true;
  c.timestamp = 1'700'000'000'000;
  c.favorite = false;
  return c;
}

void BM_HubReserveAndReadyTwoHundredReferences(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("tm-auto-files-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string content(4096, 'f');
  const SyncFile file{"notes.txt", content.size(), sha256_hex(content)};
  std::size_t queued = 0;
  for (auto _ : state) {
    state.PauseTiming();
    SyncScope scope = default_sync_scope();
    scope.flag("files") = true;
    HubState hub = hub_state_new("00000000000000000000000000000001", "Host", 5, scope);
    auto spool = std::make_shared<LanSendSpool>();
    spool->spool_dir = [dir]() -> LanResult<std::string> { return dir.string(); };
    hub.spool = spool;
    const std::string b = hub_join_member(hub, "B")->peer_id;
    (void)hub_join_member(hub, "C");
    // One completed copy in the spool that every report's key holds.
    (void)lan_upload_begin(*spool, "seed", file);
    (void)lan_upload_write(*spool, "seed", file.sha256, 0,
                           std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
    std::vector<SyncChange> announced;
    for (int k = 0; k < 200; ++k) announced.push_back(reference(b + ":path-" + std::to_string(k)));
    for (const SyncChange& c : announced) (void)lan_upload_attach(*spool, c.key, file);
    state.ResumeTiming();
    auto reserved = hub_auto_file_reservations(hub, b, announced);
    benchmark::DoNotOptimize(reserved);
    for (SyncChange& c : announced) {
      c.file = file;
      auto ready = hub_accept_auto_file_ready(hub, b, c);
      if (!ready) state.SkipWithError(ready.error().text().c_str());
    }
    state.PauseTiming();
    queued += hub.change_log.size();
    (void)lan_upload_release(*spool, "seed", file);
    state.ResumeTiming();
  }
  fs::remove_all(dir);
  state.counters["queued_per_run"] = benchmark::Counter(static_cast<double>(queued) / state.iterations());
  state.counters["us_per_reference"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 200, benchmark::Counter::kIsRate |
                                                                           benchmark::Counter::kInvert);
}
BENCHMARK(BM_HubReserveAndReadyTwoHundredReferences)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessmark::lan_sync::auto_files_bench
