// The record mix seeded into a fresh store under a test home.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "storage/schema.h"
#include "storage/storage_sql.h"
#include "testing/record_mix.h"
#include "testing/temp_dir.h"

namespace tessmark::testing {

// Must stay under the same directory that seed_record_mix_store opens.
inline std::string record_mix_database(const TempDir& home) { return home.path() + "/.pix_hub/pix_hub.sqlite3"; }

inline void seed_record_mix_store(const TempDir& home, std::int64_t records) {
  auto state = storage::open_record_store(home.path() + "/.pix_hub").value();
  // One guard spans the whole seeding, because the mix begins its transaction in the first batch
  // and commits in the last, on this connection.
  auto guard = storage::storage_lock_write_connection(*state).value();
  seed_record_mix(
      [&](const std::string& sql) {
        // Throwing leaves seed_record_mix before its COMMIT.
        if (auto r = guard.connection().execute_batch(sql); !r) throw std::runtime_error(r.error().display() + sql);
      },
      records);
}

}  // namespace tessmark::testing
