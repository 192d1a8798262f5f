// Small PNG previews of images for the front end: made on demand, at most two at a
// time (further requests wait in arrival order without holding a worker thread), and
// kept in a process-wide LRU cache bounded by count and bytes. Nothing goes to disk.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>

#include "app/app_context.h"
#include "commands/commands.h"
#include "storage/storage.h"
#include "support/result.h"

namespace tessmark::image_thumbnail {

inline constexpr int kThumbnailBox = 144;
inline constexpr std::uint64_t kSourceLimitBytes = 536'870'912;
inline constexpr std::size_t kCacheMaxEntries = 256;
inline constexpr std::uint64_t kCacheMaxBytes = 16'777'216;
inline constexpr int kConcurrentThumbnails = 2;

// Width and height of the preview of a width x height image (aspect kept, each >= 1).
std::pair<int, int> thumbnail_geometry(std::uint64_t width, std::uint64_t height);

struct ThumbnailCacheEntry {
  std::string path;
  std::uint64_t len = 0;
  std::int64_t modified_ns = 0;
  std::string bytes;  // PNG
};

// The managed state: the cache, the admission queue and counters for diagnostics.
class ThumbnailState {
 public:
  // The preview of an asset occurrence (when given) or of an image file the front end
  // may read; the error is the command's answer text.
  std::expected<std::string, std::string> load(storage::StorageState* store, const std::string& path,
                                               std::optional<std::int64_t> asset_file_pk);

  // Runs `job` on the runtime's blocking pool once fewer than two jobs run, in arrival
  // order. `job` must call `finished()` when done.
  void admit(app::Runtime& runtime, std::function<void()> job);
  void finished(app::Runtime& runtime);

  std::uint64_t decodes() const { return decodes_.load(); }
  int peak_running() const { return peak_running_.load(); }
  std::size_t cache_entries() const;

 private:
  std::optional<std::string> cache_find(const std::string& path, std::uint64_t len, std::int64_t modified_ns);
  void cache_insert(ThumbnailCacheEntry entry);

  mutable std::mutex cache_mutex_;
  std::list<ThumbnailCacheEntry> entries_;  // least recently used first
  std::uint64_t total_bytes_ = 0;

  std::mutex admission_mutex_;
  int running_ = 0;
  std::deque<std::function<void()>> waiting_;

  std::atomic<std::uint64_t> decodes_{0};
  std::atomic<int> peak_running_{0};
};

void manage_thumbnails(app::AppContext& context);
Result<void> register_thumbnail_commands(commands::Dispatcher& dispatcher);

}  // namespace tessmark::image_thumbnail
