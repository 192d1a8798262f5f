// The hub's side of the sync apply path: one member's batch routed into the change log
// and pulled by another member from its cursor, the hub-lock stall of a scope update
// while the change log is near its 96 MiB limit (every heartbeat waits that long), and
// the requests of a session that has already sent thousands of one-time records.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "lan_sync/hub/hub.h"

namespace tessmark::lan_sync {
namespace {

SyncScope paste_scope() {
  SyncScope s = default_sync_scope();
  s.flag("paste") = true;
  s.flag("pasteText") = true;
  return s;
}

SyncChange paste(const std::string& key, std::size_t text_bytes) {
  SyncChange c;
  c.key = key;
  c.record_kind = SyncRecordKind::kPasteText;
  c.created = true;
  c.timestamp = 1'700'000'000'000;
  c.text = std::string(text_bytes, 'x');
  return c;
}

struct Group {
  HubState hub = hub_state_new("00000000000000000000000000000001", "Host", 5, paste_scope());
  std::string b, c;
  std::uint64_t b_seq = 0, c_seq = 0, b_cursor = 0, c_cursor = 0;
  Group() {
    b = hub_join_member(hub, "B")->peer_id;
    c = hub_join_member(hub, "C")->peer_id;
    exchange(b, {});
    exchange(c, {});
  }
  Response exchange(const std::string& who, std::vector<SyncChange> changes) {
    // A member acknowledges the cursor of its last answer with its next exchange.
    std::uint64_t& seq = who == b ? b_seq : c_seq;
    std::uint64_t& cursor = who == b ? b_cursor : c_cursor;
    auto r = hub_handle_exchange(hub, who, ++seq, cursor, std::move(changes), std::nullopt, std::nullopt);
    if (!r) return Response{};
    cursor = r->cursor;
    return *r;
  }
};

void BM_HubRouteAndPull(benchmark::State& state) {
  const auto batch = static_cast<std::size_t>(state.range(0));
  std::size_t n = 0;
  std::size_t delivered = 0;
  std::unique_ptr<Group> group;
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh group every 40 batches keeps the session under its 10,000 record keys.
    if (!group || n % 40 == 0) group = std::make_unique<Group>();
    std::vector<SyncChange> changes;
    for (std::size_t i = 0; i < batch; ++i)
      changes.push_back(paste(group->b + ":r" + std::to_string(n) + "-" + std::to_string(i), 200));
    ++n;
    state.ResumeTiming();
    group->exchange(group->b, std::move(changes));
    Response pulled = group->exchange(group->c, {});
    hub_ack_host_cursor(group->hub, group->hub.change_sequence);
    group->exchange(group->b, {});
    group->exchange(group->c, {});
    delivered += pulled.events.size();
  }
  if (delivered != n * batch) state.SkipWithError("not every change reached the other member");
  // Everyone acknowledged everything: the log must have settled to nothing.
  if (group && !group->hub.change_log.empty()) state.SkipWithError("the change log did not settle");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
}
BENCHMARK(BM_HubRouteAndPull)->Arg(200)->Unit(benchmark::kMillisecond);

// 1,440 queued changes of 64 KiB (about 92 MiB of log); the update flips a category that
// leaves every queued change as it was, as most scope changes do.
void BM_HubScopeUpdateStallNearFullLog(benchmark::State& state) {
  Group group;
  for (int round = 0; round < 8; ++round) {
    std::vector<SyncChange> changes;
    for (int i = 0; i < 180; ++i)
      changes.push_back(paste(group.b + ":big" + std::to_string(round) + "-" + std::to_string(i), 64 * 1024));
    group.exchange(group.b, std::move(changes));
  }
  if (group.hub.change_log_bytes < 90u * 1024 * 1024) state.SkipWithError("log not filled");
  bool images = true;
  for (auto _ : state) {
    ScopePatch patch;
    images = !images;
    patch.flags[0] = images;
    hub_apply_scope_update(group.hub, group.hub.host_peer_id, patch);
  }
  state.counters["log_MiB"] = static_cast<double>(group.hub.change_log_bytes) / (1024.0 * 1024.0);
}
BENCHMARK(BM_HubScopeUpdateStallNearFullLog)->Unit(benchmark::kMillisecond)->Iterations(10);

// A member's heartbeat every 5 ms through the request path while the host changes the
// scope with about 92 MiB queued; the counter is the longest a heartbeat waited. Arg 0
// flips a category no queued change carries; arg 1 switches notes off, so every queued
// change loses its note and is measured again.
void BM_HubHeartbeatStallDuringScopeChange(benchmark::State& state) {
  const bool trims = state.range(0) == 1;
  HubContext context;
  SyncScope scope = paste_scope();
  scope.flag("pasteNotes") = true;
  context.hub = hub_state_new("00000000000000000000000000000001", "Host", 5, scope);
  HubState& hub = context.hub;
  const std::string b = hub_join_member(hub, "B")->peer_id;
  const std::string c = hub_join_member(hub, "C")->peer_id;
  std::uint64_t seq = 0;
  (void)hub_handle_exchange(hub, c, 1, 0, {}, std::nullopt, std::nullopt);
  for (int round = 0; round < 8; ++round) {
    std::vector<SyncChange> changes;
    for (int i = 0; i < 180; ++i) {
      SyncChange change = paste(b + ":big" + std::to_string(round) + "-" + std::to_string(i), 64 * 1024);
      change.organization = SyncOrganization{};
      change.organization->note = std::string("a note");
      changes.push_back(std::move(change));
    }
    (void)hub_handle_exchange(hub, b, ++seq, 0, std::move(changes), std::nullopt, std::nullopt);
  }
  if (hub.change_log_bytes < 90u * 1024 * 1024) state.SkipWithError("log not filled");
  double worst_ms = 0;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::int64_t longest_us = 0;
    std::thread beats([&] {
      while (!done.load()) {
        const auto asked = std::chrono::steady_clock::now();
        (void)hub_handle_request(context, Heartbeat{c}, false, true);
        const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - asked);
        longest_us = std::max<std::int64_t>(longest_us, waited.count());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ScopePatch patch;
    if (trims)
      patch.flags[18] = false;  // "pasteNotes"
    else
      patch.flags[0] = false;  // "images"
    {
      std::lock_guard lock(context.hub_mutex);
      hub_apply_scope_update(hub, hub.host_peer_id, patch);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    done.store(true);
    beats.join();
    worst_ms = std::max(worst_ms, static_cast<double>(longest_us) / 1000.0);
    // Back to the wider scope for the next iteration; the notes stay trimmed.
    state.PauseTiming();
    std::lock_guard lock(context.hub_mutex);
    hub.host_scope = scope;
    state.ResumeTiming();
  }
  state.counters["longest_heartbeat_ms"] = worst_ms;
  state.counters["log_MiB"] = static_cast<double>(hub.change_log_bytes) / (1024.0 * 1024.0);
}
BENCHMARK(BM_HubHeartbeatStallDuringScopeChange)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

// A session that has sent `N` one-time records from B to C, all received: a repeat of one
// of them, C's next exchange (which runs the settle pass) and B's heartbeat must cost the
// same at 1 and at 9,999 sent. The counter is what each sent record still holds at the hub.
void BM_HubRequestsAfterManyTransfers(benchmark::State& state) {
  const auto sent = static_cast<std::size_t>(state.range(0));
  HubContext context;
  context.hub = hub_state_new("00000000000000000000000000000001", "Host", 5, paste_scope());
  HubState& hub = context.hub;
  const std::string b = hub_join_member(hub, "B")->peer_id;
  const std::string c = hub_join_member(hub, "C")->peer_id;
  const auto transfer = [&](std::size_t i) {
    return hub_handle_transfer(hub, b, {c}, paste(b + ":transfer-" + std::to_string(i), 200));
  };
  std::uint64_t seq = 0, cursor = 0;
  const auto c_exchange = [&] {
    auto r = hub_handle_exchange(hub, c, ++seq, cursor, {}, std::nullopt, std::nullopt);
    if (r) cursor = r->cursor;
    return r.has_value();
  };
  c_exchange();
  c_exchange();
  const std::size_t heap_before = mallinfo2().uordblks;
  for (std::size_t i = 0; i < sent; ++i)
    if (!transfer(i)) state.SkipWithError("a transfer was refused");
  c_exchange();
  c_exchange();
  const std::size_t heap_after = mallinfo2().uordblks;
  if (!hub.change_log.empty()) state.SkipWithError("the log did not settle");
  const std::size_t repeated = sent / 2;
  for (auto _ : state) {
    if (!transfer(repeated)) state.SkipWithError("the repeat was refused");
    if (!c_exchange()) state.SkipWithError("the exchange failed");
    benchmark::DoNotOptimize(hub_handle_request(context, Heartbeat{b}, false, true));
  }
  if (!hub.change_log.empty()) state.SkipWithError("a repeat was queued again");
  state.counters["bytes_per_sent"] =
      static_cast<double>(heap_after > heap_before ? heap_after - heap_before : 0) / static_cast<double>(sent);
}
BENCHMARK(BM_HubRequestsAfterManyTransfers)->Arg(1)->Arg(1000)->Arg(9999)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tessmark::lan_sync
