// Discovery's per-second costs: the discovery status the drawer polls every second, built
// with a full device table (64) and a full invitation queue (8); and draining 300 queued
// browse events into the device table, as the worker does in three passes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>

#include "lan_sync/discovery/discovery_state.h"
#include "lan_sync/discovery/service_record.h"

namespace tessmark::lan_sync {
namespace {

// The + 1 keeps index 0 from giving an all-zero id: hex_id(0) ends in 01 and hex_id(100) in 65.
// The buffer holds 32 digits and the terminating NUL.
std::string hex_id(int i) {
  char id[33];
  std::snprintf(id, sizeof id, "%032x", i + 1);
  return id;
}

platform::MdnsBrowseEvent resolved(int i) {
  platform::MdnsBrowseEvent e;
  e.full_name = hex_id(i) + "._tessmark-sync._tcp.local.";
  e.port = 4000;
  e.ipv4 = {"10.0." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200)};
  // Every third device, starting with 0, is announced as "hosting" and the others as "stopped", so
  // the table holds both states.
  e.txt = service_txt({hex_id(i), "Device " + std::to_string(i), i % 3 ? "stopped" : "hosting", "", "", 4100});
  return e;
}

void BM_DiscoveryStatusFullTables(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("tessmark-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  DiscoveryCore core;
  core.settings = {true, Setting::kOn};
  auto run = std::make_unique<RunningDiscovery>();
  run->context = std::make_shared<LanServiceContext>();
  run->context->lan = std::make_shared<LanSyncState>();
  run->context->recovery = core.recovery;
  run->context->seams = core.seams;
  auto trust = TrustStore::load(dir.string());
  if (!trust) {
    state.SkipWithError("no trust store");
    return;
  }
  run->context->trust = std::shared_ptr<TrustStore>(std::move(*trust));
  std::optional<DiscoveryClock::time_point> soon;
  std::vector<platform::MdnsBrowseEvent> events;
  for (int i = 0; i < 64; ++i) events.push_back(resolved(i));
  // This has to come before run is moved into core.runtime, because run is null afterwards. The id
  // of 32 f's equals none of the 64 device ids, which end in 01 to 40 hex.
  discovery_apply_browse_events(*run->shared, events, std::string(32, 'f'), DiscoveryClock::now(), soon);
  // Invitation ids start at index 100, so they differ from the device ids, while the second id of
  // each invitation belongs to one of the first eight devices in the table. Even indexes are
  // outgoing, odd ones incoming.
  for (int i = 0; i < 8; ++i)
    (void)invitation_table_insert(*run->invitations, hex_id(100 + i), hex_id(i), "Device", i % 2 ? "incoming" : "outgoing",
                                  "pending");
  core.runtime = std::move(run);
  // Turning the status into text with dump() is part of the measured time.
  for (auto _ : state) benchmark::DoNotOptimize(lan_discovery_status(core).dump());
  // The runtime holds the trust store loaded from dir, so it is released before the directory is
  // deleted.
  core.runtime.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DiscoveryStatusFullTables)->Repetitions(20)->ReportAggregatesOnly(true);

void BM_DrainThreeHundredBrowseEvents(benchmark::State& state) {
  std::vector<platform::MdnsBrowseEvent> events;
  // Only 100 different services occur, each three times, so the last 200 events repeat names that
  // were already applied.
  for (int i = 0; i < 300; ++i) events.push_back(resolved(i % 100));
  for (auto _ : state) {
    // A new table for each iteration makes the first 100 events meet an empty one again.
    DiscoveryShared shared;
    std::optional<DiscoveryClock::time_point> soon;
    // The passes take events 0 to 127, 128 to 255 and 256 to 299; the min cuts the last one to 44.
    // Copying each slice is timed too.
    for (std::size_t start = 0; start < events.size(); start += 128) {
      std::vector<platform::MdnsBrowseEvent> pass(events.begin() + static_cast<long>(start),
                                                  events.begin() + static_cast<long>(std::min(events.size(), start + 128)));
      discovery_apply_browse_events(shared, pass, std::string(32, 'f'), DiscoveryClock::now(), soon);
    }
    benchmark::DoNotOptimize(shared.peers.size());
  }
}
BENCHMARK(BM_DrainThreeHundredBrowseEvents)->Repetitions(20)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace tessmark::lan_sync
