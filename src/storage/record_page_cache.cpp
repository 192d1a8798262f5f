// Pinned-first orderings kept while the store is unchanged, and those kept through writes
// while the state they depend on is unchanged.
#include "storage/page_cache.h"

#include <algorithm>

#include "storage/storage.h"

namespace tessmark::storage {

RecordPageCache::Entry RecordPageCache::made_entry(const std::string& key, std::vector<PinnedOrderRow> rows) {
  Entry entry{key, std::make_shared<const std::vector<PinnedOrderRow>>(std::move(rows)), key.size()};
  for (const auto& r : *entry.rows) entry.bytes += r.id.size() + 64;
  return entry;
}

void RecordPageCache::follow(Contents& c, const StorageState& store, std::uint64_t generation) {
  if (c.store != &store) {
    c.lasting.clear();
    c.lasting_bytes = 0;
  }
  if (c.store != &store || generation > c.generation) {
    c.entries.clear();
    c.bytes = 0;
    c.store = &store;
    c.generation = generation;
  }
}

std::optional<PinnedOrderRows> RecordPageCache::kept_at_generation(Contents& c, std::uint64_t generation,
                                                                   const std::string& key) {
  if (generation != c.generation) return std::nullopt;
  for (auto it = c.entries.begin(); it != c.entries.end(); ++it) {
    if (it->key != key) continue;
    Entry hit = std::move(*it);
    c.entries.erase(it);
    c.entries.push_back(std::move(hit));
    return c.entries.back().rows;
  }
  return std::nullopt;
}

StorageResult<PinnedOrderRows> RecordPageCache::get_or_compute(
    const StorageState& store, std::uint64_t generation, const std::string& key,
    const std::function<StorageResult<std::vector<PinnedOrderRow>>()>& compute) {
  auto guard = contents_.lock();
  if (!guard) return std::unexpected(guard.error());
  Contents& c = **guard;
  follow(c, store, generation);
  if (auto hit = kept_at_generation(c, generation, key)) return *hit;
  const bool storable = generation == c.generation;
  // The computation runs under the cache lock so that concurrent misses of one query wait
  // for the first instead of evaluating the ordering twice.
  auto rows = compute();
  if (!rows) return std::unexpected(rows.error());
  ++c.evaluations;
  Entry entry = made_entry(key, std::move(*rows));
  PinnedOrderRows result = entry.rows;
  if (!storable) return result;
  c.bytes += entry.bytes;
  c.entries.push_back(std::move(entry));
  while (!c.entries.empty() && (c.entries.size() > kMaxEntries || c.bytes > kMaxBytes)) {
    c.bytes -= c.entries.front().bytes;
    c.entries.pop_front();
  }
  return result;
}

StorageResult<PinnedOrderRows> RecordPageCache::get_or_compute_lasting(
    const StorageState& store, std::uint64_t generation, const std::string& key, const std::string& stamp,
    const std::function<StorageResult<std::vector<PinnedOrderRow>>()>& compute) {
  auto guard = contents_.lock();
  if (!guard) return std::unexpected(guard.error());
  Contents& c = **guard;
  follow(c, store, generation);
  auto same_key = std::find_if(c.lasting.begin(), c.lasting.end(), [&](const Lasting& l) { return l.entry.key == key; });
  if (same_key != c.lasting.end() && same_key->stamp == stamp) {
    Lasting hit = std::move(*same_key);
    c.lasting.erase(same_key);
    c.lasting.push_back(std::move(hit));
    return c.lasting.back().entry.rows;
  }
  // One made while the stamp could not yet be read serves until the next write.
  if (auto hit = kept_at_generation(c, generation, key)) return *hit;
  // Under the lock, as above: concurrent misses of one list wait for the first.
  auto rows = compute();
  if (!rows) return std::unexpected(rows.error());
  ++c.evaluations;
  if (same_key != c.lasting.end()) {
    // Another state's ordering of the same list: the one made now takes its place.
    c.lasting_bytes -= same_key->entry.bytes;
    c.lasting.erase(same_key);
  }
  Lasting made{made_entry(key, std::move(*rows)), stamp};
  PinnedOrderRows result = made.entry.rows;
  c.lasting_bytes += made.entry.bytes;
  c.lasting.push_back(std::move(made));
  while (!c.lasting.empty() && (c.lasting.size() > kMaxLastingEntries || c.lasting_bytes > kMaxLastingBytes)) {
    c.lasting_bytes -= c.lasting.front().entry.bytes;
    c.lasting.pop_front();
  }
  return result;
}

std::uint64_t RecordPageCache::evaluations() const {
  auto guard = contents_.lock();
  return guard ? (**guard).evaluations : 0;
}

std::size_t RecordPageCache::size() const {
  auto guard = contents_.lock();
  return guard ? (**guard).entries.size() : 0;
}

}  // namespace tessmark::storage
