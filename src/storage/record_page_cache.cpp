// Pinned-first orderings kept while the store is unchanged.
#include "storage/page_cache.h"
#include "storage/storage.h"

namespace tessmark::storage {

StorageResult<PinnedOrderRows> RecordPageCache::get_or_compute(
    const StorageState& store, std::uint64_t generation, const std::string& key,
    const std::function<StorageResult<std::vector<PinnedOrderRow>>()>& compute) {
  auto guard = contents_.lock();
  if (!guard) return std::unexpected(guard.error());
  Contents& c = **guard;
  if (c.store != &store || generation > c.generation) {
    c.entries.clear();
    c.bytes = 0;
    c.store = &store;
    c.generation = generation;
  }
  const bool storable = generation == c.generation;
  if (storable) {
    for (auto it = c.entries.begin(); it != c.entries.end(); ++it) {
      if (it->key != key) continue;
      Entry hit = std::move(*it);
      c.entries.erase(it);
      c.entries.push_back(std::move(hit));
      return c.entries.back().rows;
    }
  }
  // The computation runs under the cache lock so that concurrent misses of one query wait
  // for the first instead of evaluating the ordering twice.
  auto rows = compute();
  if (!rows) return std::unexpected(rows.error());
  ++c.evaluations;
  Entry entry{key, std::make_shared<const std::vector<PinnedOrderRow>>(std::move(*rows)), key.size()};
  for (const auto& r : *entry.rows) entry.bytes += r.id.size() + 64;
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

std::uint64_t RecordPageCache::evaluations() const {
  auto guard = contents_.lock();
  return guard ? (**guard).evaluations : 0;
}

std::size_t RecordPageCache::size() const {
  auto guard = contents_.lock();
  return guard ? (**guard).entries.size() : 0;
}

}  // namespace tessmark::storage
