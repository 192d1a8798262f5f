// One sync cycle of the sending side against a real store: the session's change tables read,
// each record's snapshot loaded and its change built (text items; OCR records with a 64 x 64
// PNG read, checked and encoded), and the tables emptied. The cycle's transaction is rolled
// back so that every iteration sees the same changes.
#include <benchmark/benchmark.h>

#include "lan_sync/data/selection.h"
#include "lan_sync/sync_store_fixture.h"
#include "records/record_sync.h"

namespace tessmark::lan_sync {
namespace {

using testing::SyncStore;

struct Fixture {
  SyncStore db;
  SyncScope scope = default_sync_scope();
  KindExchangeState<OcrSyncSnapshot> ocr;
  KindExchangeState<PasteSyncSnapshot> paste;
  KindExchangeState<PathSyncSnapshot> path;

  Fixture() {
    for (auto& f : scope.flags) f = true;
    auto r = db.write([](storage::Connection& conn) { return records::create_lan_session_tables(conn); });
    if (!r) throw std::runtime_error(r.error().display());
  }

  // Runs one cycle and rolls it back; answers the number of changes built.
  std::size_t cycle() {
    std::size_t built = 0;
    SelectionContext ctx{SelectionState{}, scope, "PEER", ocr, paste, path, db.store()};
    ctx.selection_state.rule = scope.selection;
    auto r = db.write([&](storage::Connection& conn) -> storage::StorageResult<void> {
      auto changes = lan_prepare_selection(ctx, conn);
      if (!changes) return std::unexpected(changes.error());
      for (const auto& e : changes->ocr.entries) built += e.change.has_value();
      for (const auto& e : changes->paste.entries) built += e.change.has_value();
      return std::unexpected(storage::StorageError::invalid_data("roll back"));
    });
    if (r || r.error().message != "roll back") throw std::runtime_error(r ? "committed" : r.error().display());
    return built;
  }
};

void BM_TextCycle(benchmark::State& state) {
  Fixture f;
  const auto n = static_cast<std::size_t>(state.range(0));
  std::string sql;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string id = "p" + std::to_string(i);
    sql += "INSERT INTO paste_items(id, kind, text_content, asset_file_pk, filename, modified_at_ms) VALUES ('" + id +
           "','text','clipboard text number " + std::to_string(i) + " with a line of ordinary length',1,'" + id +
           ".txt'," + std::to_string(1'700'000'000'000 + i) + ");";
  }
  f.db.exec("INSERT INTO assets(asset_pk, kind, created_at_ms) VALUES (1, 'file', 1);"
            "INSERT INTO asset_files(asset_file_pk, asset_pk, external_path, is_present) VALUES (1, 1, '/none', 0);" + sql);
  for (auto _ : state)
    if (f.cycle() != n) state.SkipWithError("not every item was built");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_TextCycle)->Arg(200)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_OcrImageCycle(benchmark::State& state) {
  Fixture f;
  const auto n = static_cast<std::size_t>(state.range(0));
  for (std::size_t i = 0; i < n; ++i) {
    const std::string id = "r" + std::to_string(i);
    f.db.ocr(id, 1'700'000'000'000 + static_cast<std::int64_t>(i), "recognised text " + id,
             f.db.add_file("assets/" + id + ".png", testing::png_bytes(64, 64, static_cast<std::uint8_t>(i))));
  }
  for (auto _ : state)
    if (f.cycle() != n) state.SkipWithError("not every record was built");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_OcrImageCycle)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessmark::lan_sync
