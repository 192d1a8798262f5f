// Store hot paths: opening an existing store (schema check, ensure sequence, pool) and
// loading single records through the row readers.
#include <benchmark/benchmark.h>

#include <string>

#include "storage/storage_sql.h"
#include "testing/temp_dir.h"

namespace tessmark::storage {
namespace {

// A store with `records` rows of each kind, OCR records with three versions each.
std::shared_ptr<StorageState> filled_store(const std::string& dir, int records) {
  auto state = open_record_store(dir).value();
  // The write guard is held until the function returns, so the store comes back with its write
  // connection free again.
  auto guard = storage_lock_write_connection(*state).value();
  Connection& conn = guard.connection();
  (void)conn.execute_batch("BEGIN; INSERT INTO assets(asset_pk, kind, created_at_ms) VALUES (1, 'image', 1);");
  // Row keys equal the loop counter, and text ids are a letter plus that counter: i = 7 gives r7,
  // p7 and f7. The benchmarks build their lookups from this pattern. The file rows share asset 1,
  // and nothing is written to disk for their managed paths.
  for (int i = 1; i <= records; ++i) {
    const std::string n = std::to_string(i);
    (void)conn.execute("INSERT INTO asset_files(asset_file_pk, asset_pk, managed_path, sha256, byte_size) VALUES (?1, 1, ?2, ?3, 10)",
                       i, "assets/" + n + ".png", std::string(64, 'a'));
    (void)conn.execute("INSERT INTO ocr_records(record_pk, id, timestamp_ms, result, sort_key, created_at_ms, updated_at_ms, "
                       "image_asset_file_pk, unknown_json) VALUES (?1, ?2, ?1, ?3, ?1, ?1, ?1, ?1, '{\"favoriteAtMs\":1}')",
                       i, "r" + n, "recognised text of record " + n);
    // Version ids v1 to v3 repeat for each record, so a version is told apart by its record key
    // together with its id.
    for (int v = 1; v <= 3; ++v) {
      (void)conn.execute("INSERT INTO ocr_versions(id, record_pk, ordinal, result, timestamp_ms) VALUES (?1, ?2, ?3, 'v', 1)",
                         "v" + std::to_string(v), i, v);
    }
    (void)conn.execute("INSERT INTO paste_items(item_pk, id, kind, text_content, asset_file_pk, filename, modified_at_ms) "
                       "VALUES (?1, ?2, 'text', 'pasted text', ?1, 'p.txt', ?1)",
                       i, "p" + n);
    (void)conn.execute("INSERT INTO path_references(path_ref_pk, id, original_path, filename, byte_size, created_at_ms) "
                       "VALUES (?1, ?2, '/home/u/file.pdf', 'file.pdf', 100, ?1)",
                       i, "f" + n);
  }
  (void)conn.execute_batch("COMMIT");
  return state;
}

// This is both the seeded row count and the modulus of the lookups, which is why lookups stay
// within existing rows.
constexpr int kRecords = 10000;

void BM_OpenExistingStore(benchmark::State& bench) {
  testing::TempDir home;
  // The seeding handle is dropped first, so the timed opens find a filled store on disk that this
  // benchmark no longer holds open.
  filled_store(home.path(), 1000).reset();
  for (auto _ : bench) {
    // The handle goes out of scope at the end of the iteration, so letting go of the store is
    // timed along with opening it.
    auto state = open_record_store(home.path());
    if (!state) bench.SkipWithError(state.error().display().c_str());
    benchmark::DoNotOptimize(state);
  }
}
BENCHMARK(BM_OpenExistingStore)->Unit(benchmark::kMillisecond);

void BM_GetOcrRecordWithVersions(benchmark::State& bench) {
  testing::TempDir home;
  auto state = filled_store(home.path(), kRecords);
  int i = 0;
  for (auto _ : bench) {
    // The remainder is taken before the 1 is added, so ids run from r1 to r10000 and start again:
    // i = 0 gives r1, i = 9999 gives r10000, i = 10000 gives r1.
    auto row = storage_get_ocr_record(*state, "r" + std::to_string(1 + i++ % kRecords), true);
    // The outer test catches a failed query and the inner one an empty answer, so a quick miss
    // cannot pass for a fast read.
    if (!row || !*row) bench.SkipWithError("missing record");
    benchmark::DoNotOptimize(row);
  }
}
BENCHMARK(BM_GetOcrRecordWithVersions)->Unit(benchmark::kMicrosecond);

void BM_GetPasteItem(benchmark::State& bench) {
  testing::TempDir home;
  auto state = filled_store(home.path(), kRecords);
  int i = 0;
  for (auto _ : bench) {
    // Seeded paste ids begin with p, and walking through them spreads the reads over the table
    // instead of repeating one row.
    auto row = storage_get_paste_item(*state, "p" + std::to_string(1 + i++ % kRecords));
    if (!row || !*row) bench.SkipWithError("missing record");
    benchmark::DoNotOptimize(row);
  }
}
BENCHMARK(BM_GetPasteItem)->Unit(benchmark::kMicrosecond);

void BM_GetPathReference(benchmark::State& bench) {
  testing::TempDir home;
  auto state = filled_store(home.path(), kRecords);
  int i = 0;
  for (auto _ : bench) {
    auto row = storage_get_path_reference(*state, "f" + std::to_string(1 + i++ % kRecords));
    if (!row || !*row) bench.SkipWithError("missing record");
    benchmark::DoNotOptimize(row);
  }
}
BENCHMARK(BM_GetPathReference)->Unit(benchmark::kMicrosecond);

void BM_GetAssetFile(benchmark::State& bench) {
  testing::TempDir home;
  auto state = filled_store(home.path(), kRecords);
  int i = 0;
  for (auto _ : bench) {
    // File rows are looked up by integer key, so this case has no id string to build.
    auto row = storage_get_asset_file(*state, 1 + i++ % kRecords);
    if (!row || !*row) bench.SkipWithError("missing record");
    benchmark::DoNotOptimize(row);
  }
}
BENCHMARK(BM_GetAssetFile)->Unit(benchmark::kMicrosecond);

// A page of rows through the reader, as list queries use it.
void BM_ReadOcrRecordPage(benchmark::State& bench) {
  testing::TempDir home;
  auto state = filled_store(home.path(), kRecords);
  // The column list and ocr_record_from_row belong together: the reader has to match the columns
  // selected here.
  const std::string sql = "SELECT " + std::string(kOcrRecordColumns) +
                          " FROM ocr_records WHERE deleted_at_ms IS NULL ORDER BY sort_key DESC LIMIT 100";
  for (auto _ : bench) {
    // The connection is locked and released inside the loop, so the figure includes that cost as
    // well as the query.
    auto guard = storage_lock_connection(*state);
    auto rows = guard->connection().query_all(sql, ocr_record_from_row);
    // With 10,000 seeded rows a page must be full; a shorter one means the seed or the filter no
    // longer fits.
    if (!rows || rows->size() != 100) bench.SkipWithError("page read failed");
    benchmark::DoNotOptimize(rows);
  }
  // Items are rows, so the reported rate is per record and not per page.
  bench.SetItemsProcessed(bench.iterations() * 100);
}
BENCHMARK(BM_ReadOcrRecordPage)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tessmark::storage
