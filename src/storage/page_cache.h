// Storage: the record-page cache of pinned-first orderings.
#pragma once
#include <sys/stat.h>
#include <time.h>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/storage.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::storage {

// ---- the record-page cache ----

// One record of a pinned-first ordering, in final order.
struct PinnedOrderRow {
  std::string id;
  std::int64_t stamp = 0;         // sort time after the group adjustment, ms
  std::int64_t pk = 0;            // record_pk, item_pk or path_ref_pk
  std::int64_t pin_position = 0;  // minus the pin position; INT64_MAX when unpinned
  std::int64_t display_index = 0; // unit number within its part, last unit 1
  std::int64_t restoration = 0;
};
using PinnedOrderRows = std::shared_ptr<const std::vector<PinnedOrderRow>>;

class RecordPageCache {
 public:
  static constexpr std::size_t kMaxEntries = 8;
  static constexpr std::size_t kMaxBytes = 16u * 1024u * 1024u;

  // The rows under `key` for the store state as of `generation` (read before the caller's
  // snapshot), or those `compute` gives, which are then kept. A generation older than the
  // cache's is served but never stored: its snapshot may predate a newer entry's.
  StorageResult<PinnedOrderRows> get_or_compute(const StorageState& store, std::uint64_t generation,
                                                const std::string& key,
                                                const std::function<StorageResult<std::vector<PinnedOrderRow>>()>& compute);

  // The same for an ordering that holds beyond writes while `stamp` (read in the caller's
  // snapshot, naming every state the ordering depends on) stays the same: kept apart from the
  // entries above, through writes.
  StorageResult<PinnedOrderRows> get_or_compute_lasting(
      const StorageState& store, std::uint64_t generation, const std::string& key, const std::string& stamp,
      const std::function<StorageResult<std::vector<PinnedOrderRow>>()>& compute);

  // Orderings computed so far (misses), for tests and benchmarks.
  std::uint64_t evaluations() const;
  std::size_t size() const;

 private:
  struct Entry {
    std::string key;
    PinnedOrderRows rows;
    std::size_t bytes = 0;
  };
  static Entry made_entry(const std::string& key, std::vector<PinnedOrderRow> rows);
  static constexpr std::size_t kMaxLastingEntries = 6;
  static constexpr std::size_t kMaxLastingBytes = 32u * 1024u * 1024u;
  struct Lasting {
    Entry entry;
    std::string stamp;
  };
  struct Contents {
    const StorageState* store = nullptr;
    std::uint64_t generation = 0;
    std::deque<Entry> entries;  // least recently used first
    std::size_t bytes = 0;
    std::deque<Lasting> lasting;  // least recently used first
    std::size_t lasting_bytes = 0;
    std::uint64_t evaluations = 0;
  };
  // Drops what another store's or an older generation's entries hold.
  static void follow(Contents& c, const StorageState& store, std::uint64_t generation);
  static std::optional<PinnedOrderRows> kept_at_generation(Contents& c, std::uint64_t generation, const std::string& key);
  mutable PoisonMutex<Contents> contents_;
};

}  // namespace tessmark::storage
