// A member round's store work with the running application's store pieces, one round a
// second: device B makes 200 paste texts, its session collects them into changes (the
// selection cycle and the exporters, through the session's store side), and device A's session
// applies them (the appliers, one transaction per change, and the asset cleanup pass).
// The transport and the hub are left out (their share is in the hub and exchange benches).
// Reports the round's p50/p99 and both halves'.
// BM_ApplyIntoLargeSession: 20,000 received texts, a batch of 200 at a time, into a session
// that already knows 100,000 keys (a big history joined): what one batch's apply costs
// when the session is large.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "lan_sync/session/store_side.h"
#include "lan_sync/device/sending_rule.h"
#include "lan_sync/sync_store_fixture.h"

namespace tessmark::lan_sync {
namespace {

using testing::SyncStore;

struct Device {
  SyncStore db;
  std::shared_ptr<storage::StorageState> store;
  std::shared_ptr<LanSyncState> state = std::make_shared<LanSyncState>();
  LanSessionData data;
  std::string database_path;
  std::unique_ptr<RecordSessionStore> session_store;

  Device(const std::string& me, const std::string& other) {
    store = std::shared_ptr<storage::StorageState>(&db.store(), [](storage::StorageState*) {});
    state->session.scope = sync_scope_json(testing::all_on());
    state->session.peers = {{me, me}, {other, other}};
    auto made = create_lan_session_tables(*store, me);
    if (!made) throw std::runtime_error(made.error().text());
    data = std::move(made->first);
    database_path = made->second;
    session_store = std::make_unique<RecordSessionStore>(store, state);
  }
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_SessionStoreRound(benchmark::State& state) {
  const std::string a_id(32, 'a'), b_id(32, 'b');
  Device a(a_id, b_id), b(b_id, a_id);
  const SyncScope scope = testing::all_on();
  std::vector<double> rounds, collects, applies;
  std::int64_t made = 0;
  b.db.exec("INSERT INTO assets(asset_pk, kind, created_at_ms) VALUES (1, 'file', 1);"
            "INSERT INTO asset_files(asset_file_pk, asset_pk, external_path, is_present) VALUES (1, 1, '/none', 0);");
  for (auto _ : state) {
    state.PauseTiming();
    // One second's texts in one write, as a burst of clipboard items lands.
    std::string sql;
    for (int i = 0; i < 200; ++i, ++made) {
      const std::string id = "p" + std::to_string(made);
      sql += "INSERT INTO paste_items(id, kind, text_content, asset_file_pk, filename, modified_at_ms) VALUES ('" + id +
             "','text','clipboard text number " + std::to_string(made) + " with a line of ordinary length',1,'" + id +
             ".txt'," + std::to_string(1'700'000'000'000 + made) + ");";
    }
    b.db.exec(sql);
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    auto collected = collect_local_sync_changes_tx(b.data, *b.store, scope.selection, *b.session_store);
    if (!collected || collected->changes.size() != 200) {
      state.SkipWithError(collected ? "not every text was collected" : collected.error().text().c_str());
      return;
    }
    const auto t1 = std::chrono::steady_clock::now();
    std::vector<SyncEvent> events;
    for (auto& c : collected->changes) events.push_back({0, std::move(c), false});
    LanResult<std::uint64_t> applied;
    {
      LanSyncApplyScope applying;
      applied = lan_handle_received_transfer(a.data, *a.store, a.database_path, events, scope, nullptr, *a.session_store);
    }
    if (!applied || *applied != 200) {
      state.SkipWithError(applied ? "not every text was applied" : applied.error().text().c_str());
      return;
    }
    const auto t2 = std::chrono::steady_clock::now();
    const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    collects.push_back(ms(t1 - t0));
    applies.push_back(ms(t2 - t1));
    rounds.push_back(ms(t2 - t0));
  }
  state.counters["round_p50_ms"] = percentile(rounds, 0.5);
  state.counters["round_p99_ms"] = percentile(rounds, 0.99);
  state.counters["collect_p50_ms"] = percentile(collects, 0.5);
  state.counters["apply_p50_ms"] = percentile(applies, 0.5);
  state.counters["apply_p99_ms"] = percentile(applies, 0.99);
  state.SetItemsProcessed(made);
}
// One iteration stands for one second at 200 changes a second.
BENCHMARK(BM_SessionStoreRound)->Iterations(20)->Unit(benchmark::kMillisecond);

// The bookkeeping of `count` paste items the session exchanged earlier, as a joined history
// leaves it: entries in the session data and in the store side's ledgers.
void know_pastes(LanSessionData& data, StoreSide& side, const std::string& peer, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::string key = peer + ":known-" + std::to_string(i);
    const std::string id = lan_paste_local_id(key, false);
    RecordSnapshot baseline;
    baseline.kind = SyncRecordKind::kPasteText;
    baseline.timestamp = 1'600'000'000'000 + static_cast<std::int64_t>(i);
    baseline.text = "an earlier clipboard text of ordinary length, number " + std::to_string(i);
    data.paste_by_key[key] = SessionEntry{id, SessionEntry::State::kRecorded, baseline};
    data.paste_key_by_id[id] = key;
    data.known_paste_ids.insert(id);
    side.paste_ledger.entries[key] = PasteLedgerEntry{baseline, id, SyncRecordKind::kPasteText};
    side.paste_ledger.key_by_id[id] = key;
    PasteSyncSnapshot sent;
    sent.id = id;
    sent.text = baseline.text;
    sent.modified_at_ms = baseline.timestamp;
    side.paste.ledger[key] = SelectionLedgerEntry<PasteSyncSnapshot>{sent, id};
    side.paste.key_by_id[id] = key;
  }
}

// What `rounds` rounds of 200 edits each, taken within the window after a failover could
// need them, keep of the exporter's ledger.
void keep_delivered_rounds(StoreSide& side, const std::string& peer, int rounds) {
  for (int r = 0; r < rounds; ++r) {
    DeliveredRound round;
    round.at_ms = lan_steady_ms();
    for (int i = 0; i < 200; ++i) {
      const std::string key = peer + ":known-" + std::to_string(r * 200 + i);
      if (auto e = side.paste.ledger.find(key); e != side.paste.ledger.end()) round.paste.emplace(key, e->second);
    }
    side.delivered.push_back(std::move(round));
  }
}

void apply_into_large_session(benchmark::State& state, int delivered_rounds) {
  const std::string a_id(32, 'a'), b_id(32, 'b');
  const SyncScope scope = testing::all_on();
  std::vector<double> batches;
  for (auto _ : state) {
    state.PauseTiming();
    Device a(a_id, b_id);
    if (auto ok = a.session_store->begin_session(a.data); !ok || !a.data.store_side) {
      state.SkipWithError("the store side did not begin");
      return;
    }
    know_pastes(a.data, *a.data.store_side, b_id, 100'000);
    keep_delivered_rounds(*a.data.store_side, b_id, delivered_rounds);
    state.ResumeTiming();
    for (int batch = 0; batch < 100; ++batch) {
      std::vector<SyncEvent> events;
      for (int i = 0; i < 200; ++i) {
        const std::string n = std::to_string(batch * 200 + i);
        SyncChange c;
        c.key = b_id + ":new-" + n;
        c.record_kind = SyncRecordKind::kPasteText;
        c.created = true;
        c.timestamp = 1'700'000'000'000 + batch * 200 + i;
        c.text = "clipboard text number " + n + " with a line of ordinary length";
        events.push_back({static_cast<std::uint64_t>(batch * 200 + i + 1), std::move(c), false});
      }
      const auto t0 = std::chrono::steady_clock::now();
      LanResult<std::uint64_t> applied;
      {
        LanSyncApplyScope applying;
        applied = lan_handle_received_transfer(a.data, *a.store, a.database_path, events, scope, nullptr,
                                               *a.session_store);
      }
      if (!applied || *applied != 200) {
        state.SkipWithError(applied ? "not every text was applied" : applied.error().text().c_str());
        return;
      }
      batches.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    state.SetItemsProcessed(state.items_processed() + 20'000);
  }
  state.counters["batch_p50_ms"] = percentile(batches, 0.5);
  state.counters["batch_p99_ms"] = percentile(batches, 0.99);
}
void BM_ApplyIntoLargeSession(benchmark::State& state) { apply_into_large_session(state, 0); }
BENCHMARK(BM_ApplyIntoLargeSession)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same beside the rounds a member keeps after they were taken (each applied change leaves
// them): 29 rounds, as many as the window holds at 3 s when busy rounds go every second.
void BM_ApplyIntoLargeSessionBesideDeliveredRounds(benchmark::State& state) { apply_into_large_session(state, 29); }
BENCHMARK(BM_ApplyIntoLargeSessionBesideDeliveredRounds)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessmark::lan_sync
