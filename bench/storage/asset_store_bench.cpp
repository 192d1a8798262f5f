// Asset store hot paths: snapshotting a 20 MB file (hash pass, copy pass, publish, register)
// and one GC pass over 10,000 queued files.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "storage/assets.h"
#include "storage/facet_sql.h"
#include "storage/storage.h"
#include "storage/store_access.h"
#include "support/hash.h"
#include "testing/temp_dir.h"

namespace tessmark::storage {
namespace {

// Measures taking a file into the asset store and clearing queued files out of it. Two benchmarks
// snapshot a 20 MiB source, one with new content in each iteration and one with content the store
// has already taken in. The third fills a fresh store with small registered files, queues them and
// times one collection pass. This helper turns a failed open into a null pointer, and the
// benchmarks need a store that opened.
std::shared_ptr<StorageState> open_store(const std::string& data_dir) {
  auto state = open_record_store(data_dir);
  return state ? *state : nullptr;
}

void BM_SnapshotNew20MB(benchmark::State& bench) {
  tessmark::testing::TempDir tmp;
  auto state = open_store(tmp.path() + "/data");
  std::string content(20 * 1024 * 1024, 'x');
  std::string source = tmp.path() + "/source.png";
  std::uint64_t n = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    std::string prefix = std::to_string(n++);
    // The counter overwrites the first bytes, so the size stays the same while the content, and
    // with it the hash, differs in each iteration: 0xxx, then 1xxx. Without this, later rounds
    // would measure the existing-content case.
    std::copy(prefix.begin(), prefix.end(), content.begin());
    // The temporary stream closes at the end of this statement, so the file is complete before
    // timing resumes.
    std::ofstream(source, std::ios::binary | std::ios::trunc) << content;
    bench.ResumeTiming();
    auto snap = asset_snapshot_create(*state, source, "bench", "primary", "bench");
    if (!snap) bench.SkipWithError(snap.error().display().c_str());
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations()) * static_cast<std::int64_t>(content.size()));
}
BENCHMARK(BM_SnapshotNew20MB)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_SnapshotExisting20MB(benchmark::State& bench) {
  tessmark::testing::TempDir tmp;
  auto state = open_store(tmp.path() + "/data");
  std::string source = tmp.path() + "/source.png";
  std::ofstream(source, std::ios::binary) << std::string(20 * 1024 * 1024, 'y');
  (void)asset_snapshot_create(*state, source, "bench", "primary", "bench");
  for (auto _ : bench) {
    auto snap = asset_snapshot_create(*state, source, "bench", "primary", "bench");
    if (!snap) bench.SkipWithError(snap.error().display().c_str());
  }
}
BENCHMARK(BM_SnapshotExisting20MB)->Unit(benchmark::kMillisecond)->Iterations(10);

// 10,000 small managed files, registered and queued, then one pass takes them all.
void BM_GcPass10000(benchmark::State& bench) {
  // GC_BENCH_FILES overrides the count. The same number sets the files created, the limit given to
  // the pass and the expected deletions, so these must stay tied together.
  const int kFiles = std::getenv("GC_BENCH_FILES") ? std::atoi(std::getenv("GC_BENCH_FILES")) : 10000;
  for (auto _ : bench) {
    bench.PauseTiming();
    tessmark::testing::TempDir tmp;
    std::string data = tmp.path() + "/data";
    auto state = open_store(data);
    std::filesystem::create_directories(data + "/assets/bench");
    {
      // The lease lives in this inner block and is released before the collection pass begins.
      auto lease = store_access::lock_write(*state);
      Connection& conn = lease->conn();
      sqlite3* db = conn.handle();
      (void)facet_sql::exec(db, "BEGIN IMMEDIATE");
      // The inserts share one transaction, which saves a commit per file during setup.
      for (int i = 0; i < kFiles; ++i) {
        std::string bytes = "file " + std::to_string(i);
        std::string managed = "assets/bench/" + std::to_string(i) + ".bin";
        std::ofstream(data + "/" + managed, std::ios::binary) << bytes;
        std::string digest = sha256_hex(bytes);
        auto size = static_cast<std::int64_t>(bytes.size());
        (void)facet_sql::execute(conn, "INSERT INTO assets (kind, content_sha256, byte_size, created_at_ms) VALUES ('b', ?1, ?2, 1)",
                                 digest, size);
        // The row id has to be read before the next insert on this connection replaces it; the
        // enqueue below relies on the same rule for the asset_files row.
        auto asset_pk = sqlite3_last_insert_rowid(db);
        (void)facet_sql::execute(conn, "INSERT INTO asset_files (asset_pk, managed_path, byte_size, sha256) VALUES (?1, ?2, ?3, ?4)",
                                 asset_pk, managed, size, digest);
        (void)asset_gc_enqueue(conn, sqlite3_last_insert_rowid(db), 1, 1);
      }
      (void)facet_sql::exec(db, "COMMIT");
    }
    bench.ResumeTiming();
    AssetGcReport report;
    auto r = asset_gc_run(*state, 2, kFiles, std::nullopt, report);
    bench.PauseTiming();
    // A pass that fails or leaves files behind is marked as skipped, because its time would not
    // stand for the full count.
    if (!r) bench.SkipWithError(r.error().display().c_str());
    else if (report.files_deleted.size() != static_cast<std::size_t>(kFiles)) bench.SkipWithError("not every file was collected");
    // The store is dropped while the clock is paused, which keeps its closing out of the figure.
    state.reset();
    bench.ResumeTiming();
  }
  bench.SetItemsProcessed(static_cast<std::int64_t>(bench.iterations()) * kFiles);
}
BENCHMARK(BM_GcPass10000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace tessmark::storage
