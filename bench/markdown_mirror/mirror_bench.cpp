// Markdown mirror passes over 10,000 pasted texts: the timer's run while nothing changed (its
// fast path), a timer run after 10 records changed, and a forced pass that verifies every file.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>

#include "markdown_mirror/markdown_mirror.h"
#include "storage/schema.h"
#include "testing/temp_dir.h"

namespace tessmark::markdown_mirror {
namespace {

// One store of pasted texts is built on first use, mirrored in full once, and then shared by the
// three benchmarks, so each starts from what the one before left. Edits go in through a raw SQLite
// connection, while the mirror runs read through the store handle. A timer run passes no expected
// revisions; a forced one passes the two it has just loaded from the view.
constexpr int kRecords = 10000;

void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    // Copied before the free, because the message's memory belongs to SQLite.
    std::string text = err ? err : "?";
    sqlite3_free(err);
    throw std::runtime_error(text);
  }
}

struct Fixture {
  // Declared first and so destroyed last: the directory outlives the store that keeps its files
  // there.
  testing::TempDir home;
  std::string data_dir, folder;
  std::shared_ptr<storage::StorageState> store;
  Runtime runtime;
  sqlite3* db = nullptr;
  int round = 0;

  Fixture() {
    data_dir = std::filesystem::canonical(home.path()).string() + "/data";
    folder = std::filesystem::canonical(home.path()).string() + "/vault";
    std::filesystem::create_directories(folder);
    auto opened = storage::open_record_store(data_dir);
    if (!opened) throw std::runtime_error(opened.error().display());
    // This first opening is only for the database and its tables; the handle is dropped before the
    // raw connection fills them.
    opened->reset();
    sqlite3_open((data_dir + "/pix_hub.sqlite3").c_str(), &db);
    // The record tables' text index needs its tokenizer on every connection that writes them.
    (void)storage::register_short_text_tokenizer(db);
    // A single transaction spares a commit for each of the 10,000 inserts.
    exec(db, "BEGIN");
    exec(db, "INSERT INTO assets(asset_pk, kind, created_at_ms) VALUES (1, 'file', 1)");
    exec(db, "INSERT INTO asset_files(asset_file_pk, asset_pk, external_path, is_present) VALUES (1, 1, '/nonexistent/t', 0)");
    // Every row points at asset file 1, inserted above. Times lie one second apart, so the last
    // row is 9,999,000 ms after the first.
    for (int i = 0; i < kRecords; ++i)
      exec(db, "INSERT INTO paste_items(id, kind, text_content, asset_file_pk, filename, modified_at_ms, unknown_json) "
               "VALUES ('p" + std::to_string(i) + "','text','pasted text number " + std::to_string(i) + "',1,'p.txt'," +
               std::to_string(1714560000000LL + i * 1000LL) + ",'{}')");
    exec(db, "COMMIT");
    auto reopened = storage::open_record_store(data_dir);
    if (!reopened) throw std::runtime_error(reopened.error().display());
    store = *reopened;
    auto dir = mirror_data_directory(*store).value();
    Config config = mirror_config_load(dir).value();
    // Taken before the edits below, so the write is given the revision of the configuration as it
    // was loaded.
    const std::string revision = mirror_config_revision(config);
    config.enabled = true;
    config.directory = folder;
    config.include_history = true;
    if (!mirror_config_write(dir, config, revision)) throw std::runtime_error("save");
    // Writes out all pages now, so that later runs find only their own changes pending.
    forced();
  }
  ~Fixture() { sqlite3_close(db); }
  void forced() {
    auto view = load_markdown_mirror_view(*store, runtime).value();
    if (!run_markdown_mirror(*store, runtime, RunExpected{view.revision, view.storage_revision}))
      throw std::runtime_error("run");
  }
  void timer() { (void)run_markdown_mirror(*store, runtime, std::nullopt); }
  // Ten records change through the store, as another writer would.
  void change_ten() {
    // The counter goes into the text, so each call really changes the ten records instead of
    // storing the same words again.
    ++round;
    exec(db, "BEGIN");
    // Steps of 997 spread the ids from p0 to p8973, all below kRecords, so each update meets a
    // row.
    for (int i = 0; i < 10; ++i)
      exec(db, "UPDATE paste_items SET text_content='changed " + std::to_string(round) + "' WHERE id='p" +
               std::to_string(i * 997) + "'");
    exec(db, "COMMIT");
  }
  std::uint64_t written() { return runtime.status.lock().value()->written; }
};

Fixture& fixture() {
  // The library may call a benchmark function several times while it settles the iteration count;
  // a static keeps the costly setup to one.
  static Fixture f;
  return f;
}

void BM_NoChangeTimerRun(benchmark::State& state) {
  auto& f = fixture();
  f.timer();  // a clean full run first, so the next ones take the fast path
  for (auto _ : state) f.timer();
}
BENCHMARK(BM_NoChangeTimerRun)->Unit(benchmark::kMillisecond);

void BM_TenChangesTimerRun(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    // Kept out of the timing, which covers the mirror run alone.
    f.change_ten();
    state.ResumeTiming();
    f.timer();
    // A count other than ten would mean that the timed run did a different amount of work.
    if (f.written() != 10) state.SkipWithError("the run did not write exactly the ten changed pages");
  }
}
BENCHMARK(BM_TenChangesTimerRun)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ForcedPass(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) f.forced();
}
BENCHMARK(BM_ForcedPass)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace tessmark::markdown_mirror
