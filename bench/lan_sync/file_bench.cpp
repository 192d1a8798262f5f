// A file through the hub in-process (no network): a member's upload in 512 KiB chunks into
// the hub's spool and another member's download of the delivery, the hub's per-chunk cost
// with its disk work, and the staging of a local file alone. Also how long one chunk keeps
// the hub lock (every heartbeat, poll and exchange of the group waits that long).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>

#include "lan_sync/files/file_jobs.h"
#include "lan_sync/session/transfer_service.h"
#include "lan_sync/files/upload_registry.h"
#include "lan_sync/hub/hub.h"

namespace tessmark::lan_sync {
namespace {

namespace fs = std::filesystem;

struct Files {
  fs::path dir = fs::temp_directory_path() / ("tm-file-bench-" + std::to_string(::getpid()));
  HubContext context;
  std::string b, c;
  std::shared_ptr<LanSendSpool> b_spool = spool(dir / "b"), c_spool = spool(dir / "c");
  std::string source = (dir / "source.bin").string();
  Files(std::uint64_t bytes) {
    context.hub = hub_state_new("00000000000000000000000000000001", "Host", 5, default_sync_scope());
    context.hub.spool = spool(dir / "hub");
    b = hub_join_member(context.hub, "B")->peer_id;
    c = hub_join_member(context.hub, "C")->peer_id;
    std::mt19937_64 gen(1);
    std::vector<std::uint64_t> block(65'536);
    std::FILE* f = std::fopen(source.c_str(), "wb");
    for (std::uint64_t done = 0; done < bytes; done += block.size() * 8) {
      for (auto& w : block) w = gen();
      std::fwrite(block.data(), 8, block.size(), f);
    }
    std::fclose(f);
  }
  ~Files() { fs::remove_all(dir); }
  static std::shared_ptr<LanSendSpool> spool(const fs::path& d) {
    fs::create_directories(d);
    auto s = std::make_shared<LanSendSpool>();
    s->spool_dir = [d]() -> LanResult<std::string> { return d.string(); };
    return s;
  }
  LanFileLink link(const std::string& peer) {
    LanFileLink l;
    l.local_peer_id = peer;
    l.request = [this](const Request& r) {
      return hub_handle_request(context, r, request_carries_scope(r), request_is_membership(r));
    };
    return l;
  }
};

void BM_FileThroughTheHubInProcess(benchmark::State& state) {
  const std::uint64_t bytes = static_cast<std::uint64_t>(state.range(0)) << 20;
  Files f(bytes);
  int round = 0;
  for (auto _ : state) {
    const std::string id = "bench-" + std::to_string(++round);
    LanTransferFlags flags;
    if (auto ok = lan_send_file(f.link(f.b), *f.b_spool, f.source, id, {f.c}, flags); !ok) state.SkipWithError(ok.error().text().c_str());
    const std::string key = lan_transfer_key(f.b, id);
    const SyncFile file = f.context.hub.deliveries.at(key).file;
    auto got = lan_receive_file(f.link(f.c), *f.c_spool, key, file);
    if (!got) state.SkipWithError(got.error().text().c_str());
    (void)lan_upload_release(*f.c_spool, "receive:" + key, file);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_FileThroughTheHubInProcess)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

// A local file staged into the send spool: its copy and digest, before the upload can begin.
void BM_StagingAFile(benchmark::State& state) {
  const std::uint64_t bytes = static_cast<std::uint64_t>(state.range(0)) << 20;
  Files f(bytes);
  int round = 0;
  for (auto _ : state) {
    const std::string owner = "bench-" + std::to_string(++round);
    auto staged = lan_stage_file_for_sending(*f.b_spool, f.source, "source.bin", nullptr,
                                             [] { return LanStatus{}; }, owner);
    if (!staged) {
      state.SkipWithError(staged.error().text().c_str());
      break;
    }
    (void)lan_upload_release(*f.b_spool, owner, *staged);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_StagingAFile)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

// 1,000 different files of 4 KiB sent by hand, each under its own request id, through a
// member's transfer service (staging, upload, transfer, progress) and taken in by another
// member: files per second, end to end without the network.
void BM_ThousandSmallFilesSentByHand(benchmark::State& state) {
  Files f(0);
  const int count = static_cast<int>(state.range(0));
  std::vector<std::string> sources;
  for (int i = 0; i < count; ++i) {
    sources.push_back((f.dir / ("small-" + std::to_string(i) + ".txt")).string());
    std::string content(4096, char('a' + i % 26));
    std::memcpy(content.data(), &i, sizeof i);
    std::FILE* out = std::fopen(sources.back().c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), out);
    std::fclose(out);
  }
  fs::create_directories(f.dir / "service");
  int round = 0;
  for (auto _ : state) {
    auto service = LanFileService::for_member(f.link(f.b), (f.dir / "service").string());
    ++round;
    for (int i = 0; i < count; ++i) {
      const std::string id = "r" + std::to_string(round) + "-" + std::to_string(i);
      if (auto ok = service->run(id, sources[i], "small.txt", "path:" + sources[i], {f.c}); !ok) {
        state.SkipWithError(ok.error().text().c_str());
        return;
      }
      const std::string key = lan_transfer_key(f.b, id);
      SyncFile file;
      {
        std::lock_guard lock(f.context.hub_mutex);
        file = f.context.hub.deliveries.at(key).file;
      }
      auto got = lan_receive_file(f.link(f.c), *f.c_spool, key, file);
      if (!got) {
        state.SkipWithError(got.error().text().c_str());
        return;
      }
      (void)lan_upload_release(*f.c_spool, "receive:" + key, file);
      auto seen = service->snapshot(id);
      if (!seen || !*seen || (*seen)->phase != "complete") {
        state.SkipWithError("not complete");
        return;
      }
    }
  }
  state.counters["files_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * count), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ThousandSmallFilesSentByHand)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The longest the hub lock is held by one request while another thread writes chunks.
void BM_HubLockHeldPerChunk(benchmark::State& state) {
  Files f(64ull << 20);
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::thread sender([&] {
      LanTransferFlags flags;
      (void)lan_send_file(f.link(f.b), *f.b_spool, f.source, "lock-" + std::to_string(state.iterations()), {f.c}, flags);
      done = true;
    });
    std::int64_t worst_ns = 0;
    while (!done) {
      const auto t0 = std::chrono::steady_clock::now();
      { std::lock_guard lock(f.context.hub_mutex); }
      worst_ns = std::max<std::int64_t>(worst_ns, (std::chrono::steady_clock::now() - t0).count());
    }
    sender.join();
    state.counters["worst_wait_us"] = static_cast<double>(worst_ns) / 1000.0;
  }
}
BENCHMARK(BM_HubLockHeldPerChunk)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tessmark::lan_sync
