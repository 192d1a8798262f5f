// History ZIP export throughput: 10,000 records (8,000 pasted texts, 2,000 OCR records whose
// 64 KiB images are stored in the archive), in records per second and bytes read per second.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include "history_export/export_internal.h"
#include "support/hash.h"
#include "storage/schema.h"
#include "testing/temp_dir.h"

namespace tessmark::history_export {
namespace {

// Fills a record store with plain SQL and image files, then times its export to one ZIP file. The
// store is opened once so that its database exists, let go while a separate SQLite connection
// writes the rows, and opened again for the export. The image bytes come from a generator with a
// fixed start, so every run exports the same content. An export that fails or reports another
// record count marks the benchmark as failed.
constexpr int kRecords = 10000;
constexpr int kImages = 2000;
constexpr std::size_t kImageBytes = 65536;

void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    // The message belongs to SQLite, so it is copied before being freed; it can be null, hence the
    // fallback.
    std::string text = err ? err : "?";
    sqlite3_free(err);
    throw std::runtime_error(text);
  }
}

// Images are half noise, half runs, so deflate has real work on both.
std::shared_ptr<storage::StorageState> seeded_store(const std::string& data_dir) {
  auto opened = storage::open_record_store(data_dir);
  if (!opened) throw std::runtime_error(opened.error().display());
  // Drops this handle on the store before the separate connection starts writing to the same
  // database.
  opened->reset();
  sqlite3* db = nullptr;
  sqlite3_open((data_dir + "/pix_hub.sqlite3").c_str(), &db);
  // The record tables' text index needs its tokenizer on every connection that writes them.
  (void)storage::register_short_text_tokenizer(db);
  // One transaction around all the inserts avoids a commit, and its wait for the disk, per
  // statement.
  exec(db, "BEGIN");
  exec(db, "INSERT INTO assets(asset_pk, kind, created_at_ms) VALUES (1, 'file', 1)");
  exec(db, "INSERT INTO asset_files(asset_file_pk, asset_pk, external_path, is_present) VALUES (1, 1, '/nonexistent/t', 0)");
  std::string bytes(kImageBytes, '\0');
  std::uint64_t x = 88172645463325252ULL;
  for (int i = 0; i < kImages; ++i) {
    for (std::size_t b = 0; b < bytes.size(); ++b) {
      // A xorshift step: its state must never be zero, or it would stay zero. The state carries
      // over from image to image, so their contents differ.
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      // Odd bytes are noise, while even bytes keep one value for 512 positions: b = 1024 gives 2,
      // and the last even one, 65534, gives 127.
      bytes[b] = b % 2 ? static_cast<char>(x) : static_cast<char>(b / 512);
    }
    const std::string rel = "assets/bench/" + std::to_string(i) + ".png";
    std::filesystem::create_directories(std::filesystem::path(data_dir + "/" + rel).parent_path());
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // row with its size and hash is added.
    std::ofstream(data_dir + "/" + rel, std::ios::binary) << bytes;
    // Keys start at 10 to stay clear of key 1, the file shared by the pasted texts. Image 0 gets
    // 10 and image 1999 gets 2009, used alike in both asset tables and in the record.
    const std::string pk = std::to_string(10 + i);
    exec(db, "INSERT INTO assets(asset_pk, kind, created_at_ms) VALUES (" + pk + ", 'image', 1)");
    exec(db, "INSERT INTO asset_files(asset_file_pk, asset_pk, managed_path, byte_size, sha256) VALUES (" + pk + "," + pk +
                 ",'" + rel + "'," + std::to_string(kImageBytes) + ",'" + sha256_hex(bytes) + "')");
    exec(db, "INSERT INTO ocr_records(id, timestamp_ms, result, image_asset_file_pk, sort_key, unknown_json, created_at_ms, "
             "updated_at_ms) VALUES ('o" + std::to_string(i) + "', " + std::to_string(i) + ", 'recognised text " +
                 std::to_string(i) + "', " + pk + ", " + std::to_string(i) + ", '{}', 1, 1)");
  }
  for (int i = 0; i < kRecords - kImages; ++i)
    exec(db, "INSERT INTO paste_items(id, kind, text_content, asset_file_pk, filename, modified_at_ms, unknown_json) "
             "VALUES ('p" + std::to_string(i) + "', 'text', 'pasted text number " + std::to_string(i) +
                 " with a few words of content', 1, 'p.txt', " + std::to_string(i) + ", '{}')");
  exec(db, "COMMIT");
  sqlite3_close(db);
  auto state = storage::open_record_store(data_dir);
  if (!state) throw std::runtime_error(state.error().display());
  return *state;
}

void BM_ExportZip10kRecords2kImages(benchmark::State& bench) {
  tessmark::testing::TempDir tmp;
  auto state = seeded_store(tmp.path() + "/data");
  ExportFilter filter;
  // All the seeded kinds are listed, because the check below expects the full 10,000 records.
  filter.kinds = {storage::RecordKind::kOcr, storage::RecordKind::kPaste, storage::RecordKind::kPathRef};
  filter.scopes = {ExportScope::kHistory, ExportScope::kFavorites, ExportScope::kArchive};
  const std::string dest = tmp.path() + "/out.zip";
  for (auto _ : bench) {
    auto summary = history_export_run(*state, filter, dest, "en_US", {});
    if (!summary || summary->records != kRecords) bench.SkipWithError(summary ? "wrong count" : summary.error().c_str());
  }
  // The library multiplies this by the passes and divides by the time, so a pass of 2 seconds
  // shows 5,000 records/s.
  bench.counters["records/s"] = benchmark::Counter(double(kRecords), benchmark::Counter::kIsIterationInvariantRate);
  // Counts image bytes only, 2,000 * 65,536 = 131,072,000 per pass; the texts are left out.
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations()) * kImages * static_cast<std::int64_t>(kImageBytes));
  bench.counters["zip_MB"] = double(std::filesystem::file_size(dest)) / 1e6;
}
// Rates use wall-clock time, so waiting for files counts as well as processor time.
BENCHMARK(BM_ExportZip10kRecords2kImages)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace tessmark::history_export
