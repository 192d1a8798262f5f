// The content archive through the real commands (tessmark-ipc) on a store of 100,000 OCR
// records: archiving 1,000 of them in one call (two snapshots per record, the receipt), the
// undo of that call (a fresh proof per record, then the writes), and a restore of 1,000.
#include <benchmark/benchmark.h>

#include <memory>

#include "capture_diagnostics/ipc_session.h"
#include "storage/storage.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

constexpr int kRecords = 100000;
constexpr int kSelection = 1000;

struct Seeded {
  testing::TempDir home;
  std::unique_ptr<testing::IpcSession> ipc;
  Json refs = Json::array();
};

// OCR records o1..oN, one in ten tagged; the selection is every 100th record.
Seeded& seeded() {
  static std::unique_ptr<Seeded> s;
  if (s) return *s;
  s = std::make_unique<Seeded>();
  {
    auto state = storage::open_record_store(s->home.path() + "/.pix_hub").value();
    auto guard = storage::storage_lock_write_connection(*state).value();
    auto run = [&](const std::string& sql) {
      if (auto r = guard.connection().execute_batch(sql); !r) throw std::runtime_error(r.error().display());
    };
    run("BEGIN; WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM s WHERE i<" + std::to_string(kRecords) +
        ") INSERT INTO ocr_records(id, timestamp_ms, result, sort_key, unknown_json, created_at_ms, updated_at_ms) "
        "SELECT 'o' || i, 1700000000000 + i*1000, 'record ' || i, i, '{}', 1700000000000 + i*1000, 1 FROM s;"
        "INSERT INTO tags(id, name, name_key) VALUES ('t1', 'one', 'one');"
        "INSERT INTO ocr_record_tags(record_pk, tag_pk) SELECT record_pk, 1 FROM ocr_records WHERE record_pk % 10 = 0;"
        "COMMIT; PRAGMA optimize;");
  }
  for (int i = 1; i <= kSelection; ++i) s->refs.push_back(Json{{"kind", "ocr"}, {"id", "o" + std::to_string(i * 100)}});
  s->ipc = std::make_unique<testing::IpcSession>(s->home.path());
  return *s;
}

Json call(benchmark::State& bench, const std::string& cmd, const Json& args) {
  Json reply = seeded().ipc->call(cmd, args);
  if (!reply.contains("ok")) bench.SkipWithError(reply.dump().c_str());
  return reply.value("ok", Json());
}

Json move(benchmark::State& bench, bool archived) {
  return call(bench, "set_content_archive", {{"references", seeded().refs}, {"archived", archived}});
}

void BM_ArchiveThousand(benchmark::State& bench) {
  for (auto _ : bench) {
    Json out = move(bench, true);
    bench.PauseTiming();
    call(bench, "undo_content_archive", {{"undoToken", out["undoToken"]}});
    bench.ResumeTiming();
  }
}

void BM_UndoArchiveOfAThousand(benchmark::State& bench) {
  for (auto _ : bench) {
    bench.PauseTiming();
    Json out = move(bench, true);
    bench.ResumeTiming();
    call(bench, "undo_content_archive", {{"undoToken", out["undoToken"]}});
  }
}

void BM_RestoreThousand(benchmark::State& bench) {
  for (auto _ : bench) {
    bench.PauseTiming();
    move(bench, true);
    bench.ResumeTiming();
    move(bench, false);
  }
}

BENCHMARK(BM_ArchiveThousand)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_UndoArchiveOfAThousand)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RestoreThousand)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace tessmark
