// Received changes applied to a real record store. 200 and 10,000 paste texts, each sent
// as a delta, written, read strictly, checked and applied in a transaction of its own,
// each commit synced, each batch of 200 synced once, or each batch of 200 in one
// transaction; and
// OCR records with 1 MiB images applied while another thread keeps writing, reporting how
// long that writer waits for the write lock (p50, p99, max).
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "image_codec/image_codec.h"
#include "lan_sync/data/apply.h"
#include "records/records.h"
#include "storage/storage.h"
#include "support/hash.h"
#include "support/strict_json.h"
#include "support/text.h"
#include "testing/temp_dir.h"

namespace tessmark::lan_sync {
namespace {

using Clock = std::chrono::steady_clock;

// An empty store of its own, made with the timing paused.
struct FreshStore {
  testing::TempDir tmp;
  std::shared_ptr<storage::StorageState> store;
  ApplyContext context;
  explicit FreshStore(benchmark::State& state) {
    auto opened = storage::open_record_store(tmp.path() + "/data");
    if (!opened) state.SkipWithError("store");
    else store = *opened;
    context.local_peer_id = "peer-b";
  }
};

// Each change commits on its own and waits for its sync (synced), or the changes of each
// batch of 200 commit without waiting and the batch ends with one sync (batched), as a
// received batch is applied. Closing and removing the store are not timed.
void paste_texts(benchmark::State& state, storage::CommitSync sync, bool one_transaction) {
  const auto count = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kBatch = 200;
  for (auto _ : state) {
    state.PauseTiming();
    auto fresh = std::make_unique<FreshStore>(state);
    auto& store = fresh->store;
    auto& context = fresh->context;
    context.commit_sync = sync;
    PasteLedger ledger;
    std::unique_ptr<records::RecordWriteBatch> batch;
    state.ResumeTiming();
    for (std::size_t i = 0; i < count; ++i) {
      if (one_transaction && !batch) {
        auto begun = records::RecordWriteBatch::begin(*store, sync);
        if (!begun || !*begun) state.SkipWithError("batch");
        else batch = std::move(*begun);
      }
      RecordSnapshot s;
      s.kind = SyncRecordKind::kPasteText;
      s.timestamp = 1'700'000'000'000 + static_cast<std::int64_t>(i);
      s.text = "clipboard text number " + std::to_string(i) + " with a line of ordinary length";
      s.tags = {"work"};
      auto change = sync_change_delta("peer-a:paste-" + std::to_string(i), std::nullopt, s, {});
      auto parsed = json_read_strict(serialize_sync_change(*change));
      auto received = sync_change_deserialize(*parsed);
      if (!received || !validate_sync_change_size(*received) || !validate_sync_event(*received))
        state.SkipWithError("refused");
      auto out = lan_apply_paste_change(ledger, *store, *received, context, false);
      if (!out || !out->has_value()) state.SkipWithError("not applied");
      if (sync == storage::CommitSync::kDeferred && ((i + 1) % kBatch == 0 || i + 1 == count)) {
        if (batch && !batch->commit()) state.SkipWithError("batch commit");
        batch.reset();
        if (!lan_apply_sync_batch(*store)) state.SkipWithError("batch sync");
      }
    }
    state.PauseTiming();
    fresh.reset();
    state.ResumeTiming();
  }
  // Seconds per change.
  state.counters["per_change"] = benchmark::Counter(static_cast<double>(state.range(0)) * state.iterations(),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK_CAPTURE(paste_texts, synced, storage::CommitSync::kEach, false)
    ->Name("BM_ApplyPasteTexts")->Arg(200)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(paste_texts, batched, storage::CommitSync::kDeferred, false)
    ->Name("BM_ApplyPasteTextsInBatches")->Arg(200)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);
// As a received batch is applied now: the 200 changes of a batch in one transaction, a
// savepoint each, their files synced together before the commit.
BENCHMARK_CAPTURE(paste_texts, one_transaction, storage::CommitSync::kDeferred, true)
    ->Name("BM_ApplyPasteTextsOneTransactionPerBatch")->Arg(200)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);

std::string noise_png(int side, int seed) {
  cv::Mat m(side, side, CV_8UC3);
  cv::randu(m, cv::Scalar::all(seed), cv::Scalar::all(255));
  return *image_codec::encode_png(m);
}

void ocr_images_beside_a_writer(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::vector<std::string> images;
  for (int i = 0; i < count; ++i) images.push_back(noise_png(590, i));
  std::vector<double> waits_ms;
  double image_bytes = double(images[0].size());
  for (auto _ : state) {
    state.PauseTiming();
    FreshStore fresh(state);
    auto& store = fresh.store;
    auto& context = fresh.context;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      // A user's small write (a note, a favourite) in a loop, timed from asking to commit.
      while (!stop) {
        auto t0 = Clock::now();
        auto r = records::record_write_transaction(*store, [](storage::Connection&) -> storage::StorageResult<void> {
          return {};
        });
        if (!r) break;
        waits_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    state.ResumeTiming();
    for (int i = 0; i < count; ++i) {
      SyncChange c;
      c.key = "peer-a:" + std::to_string(i);
      c.record_kind = SyncRecordKind::kOcr;
      c.created = true;
      c.timestamp = 1'700'000'000'000;
      c.image = SyncImage{sha256_hex(images[i]), base64_encode(images[i])};
      c.content = SyncContent{1, "text " + std::to_string(i), {}, {}, {}, {}, {}, {}};
      std::vector<std::string> created;
      auto out = lan_apply_ocr_record_change(*store, "lan-" + sha256_hex(c.key), std::nullopt, c, created, context);
      if (!out || !out->applied) state.SkipWithError("not applied");
    }
    state.PauseTiming();
    stop = true;
    writer.join();
    state.ResumeTiming();
  }
  std::sort(waits_ms.begin(), waits_ms.end());
  auto at = [&](double q) { return waits_ms.empty() ? 0.0 : waits_ms[std::size_t(q * double(waits_ms.size() - 1))]; };
  state.counters["writer_wait_p50_ms"] = at(0.50);
  state.counters["writer_wait_p99_ms"] = at(0.99);
  state.counters["writer_wait_max_ms"] = waits_ms.empty() ? 0.0 : waits_ms.back();
  state.counters["image_bytes"] = image_bytes;
  state.counters["writer_samples"] = double(waits_ms.size());
}
BENCHMARK(ocr_images_beside_a_writer)->Name("BM_ApplyOcr1MiBImagesBesideAWriter")->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace tessmark::lan_sync
