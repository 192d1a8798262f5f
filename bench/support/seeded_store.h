// Benchmark stores: a data directory seeded with plain SQL, then served by the real command
// harness (tessmark-ipc) for the whole run, since seeding a large store takes a while.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "testing/ipc_session.h"
#include "storage/storage_sql.h"
#include "testing/temp_dir.h"

namespace tessmark::bench_store {

struct SeededStore {
  testing::TempDir home;
  std::unique_ptr<testing::IpcSession> ipc;
};

// "WITH RECURSIVE s(i) ..." counting i = 1..to, to prefix an INSERT ... SELECT ... FROM s.
inline std::string series(std::int64_t to) {
  return "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM s WHERE i<" + std::to_string(to) + ") ";
}

// Opens the store under `home` and hands `body` a runner of SQL batches on its write
// connection; a failing batch stops the run, since every figure after it would be wrong.
template <class Body>
void seed_with_sql(const std::string& home, Body&& body) {
  auto state = storage::open_record_store(home + "/.pix_hub").value();
  auto guard = storage::storage_lock_write_connection(*state).value();
  storage::Connection& conn = guard.connection();
  auto run = [&](const std::string& sql) {
    if (auto r = conn.execute_batch(sql); !r) throw std::runtime_error(r.error().display() + " in " + sql);
  };
  body(run);
}

// One store per key (usually the record count), seeded by `seed(home, key)` on first use.
template <class Seed>
SeededStore& seeded_store(std::int64_t key, Seed&& seed) {
  static std::map<std::int64_t, std::unique_ptr<SeededStore>> stores;
  auto& s = stores[key];
  if (!s) {
    s = std::make_unique<SeededStore>();
    seed(s->home.path(), key);
    s->ipc = std::make_unique<testing::IpcSession>(s->home.path());
  }
  return *s;
}

// A command's answer; an error answer marks the benchmark skipped with the reply.
inline Json call(benchmark::State& bench, testing::IpcSession& ipc, const std::string& cmd, const Json& args) {
  Json reply = ipc.call(cmd, args);
  if (!reply.contains("ok")) bench.SkipWithError(reply.dump().c_str());
  return reply.value("ok", Json());
}

}  // namespace tessmark::bench_store
