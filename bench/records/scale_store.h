// Large record stores for the scale benchmarks, seeded once with the record mix and kept
// between runs (seeding 1,000,000 records takes minutes): <cache>/mix-v<version>-<n>/ is a
// data home, complete once its "seeded" marker exists. The cache folder is
// $TESSMARK_SCALE_STORE_DIR, else /tmp/tessmark-scale-stores.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "storage/storage_sql.h"
#include "testing/record_mix.h"

namespace tessmark::bench_store {

inline std::string scale_store_home(std::int64_t n) {
  const char* dir = std::getenv("TESSMARK_SCALE_STORE_DIR");
  return std::string(dir && *dir ? dir : "/tmp/tessmark-scale-stores") + "/mix-v" +
         std::to_string(testing::kRecordMixVersion) + "-" + std::to_string(n);
}

inline std::string scale_store_database(std::int64_t n) { return scale_store_home(n) + "/.pix_hub/pix_hub.sqlite3"; }

// The home of a store of n records, seeded now unless a complete one is cached. A partly
// seeded folder (an interrupted run) is thrown away and seeded again.
inline std::string cached_scale_store(std::int64_t n) {
  namespace fs = std::filesystem;
  const std::string home = scale_store_home(n);
  if (fs::exists(home + "/seeded")) return home;
  fs::remove_all(home);
  fs::create_directories(home);
  {
    auto state = storage::open_record_store(home + "/.pix_hub");
    if (!state) throw std::runtime_error(state.error().display());
    auto guard = storage::storage_lock_write_connection(**state);
    if (!guard) throw std::runtime_error(guard.error().display());
    testing::seed_record_mix(
        [&](const std::string& sql) {
          if (auto r = guard->connection().execute_batch(sql); !r) throw std::runtime_error(r.error().display() + sql);
        },
        n);
    if (auto r = guard->connection().execute_batch("VACUUM"); !r) throw std::runtime_error(r.error().display());
  }
  std::ofstream(home + "/seeded") << n << "\n";
  return home;
}

}  // namespace tessmark::bench_store
