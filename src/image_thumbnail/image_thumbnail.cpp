// Thumbnail generation (header check, upright decode, area-averaging scale, PNG),
// its LRU cache and the two-at-a-time admission of the thumbnail command.
#include "image_thumbnail/image_thumbnail.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "commands/commands.h"
#include "image_codec/image_codec.h"
#include "platform/file_facts.h"
#include "storage/assets.h"
#include "storage/storage.h"
#include "storage_commands/storage_commands.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::image_thumbnail {
namespace {

// A request enters through the registered command, which hands a job to admit; the job calls load,
// which opens the source and looks in the cache by path, length and modification time. Only a miss
// reads, decodes, scales and encodes the image. The file's facts are taken again afterwards, so a
// PNG is stored only when they match those seen at the start. The cache and the admission queue
// have a mutex each, and neither is held while an image is decoded. A job given to admit has to
// call finished once, because that call frees its slot or passes it on.
constexpr std::uint64_t kDecoderSideLimit = 65'536;
constexpr const char* kNotRegular = "Image is not a regular file or exceeds the image size limit";

std::string os_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// One integer holds the whole time stamp, so two are compared in one step: 2 s and 5 ns give
// 2'000'000'005.
std::int64_t modified_ns(const platform::FileFacts& st) { return st.modified_sec * 1'000'000'000 + st.modified_nsec; }

// Paths equal component by component: "." parts and repeated or trailing separators
// do not count; no links are resolved, so two spellings of one file are two keys.
std::vector<std::string> key_components(const std::string& path) {
  std::vector<std::string> out;
  for (const auto& part : std::filesystem::path(path)) {
    std::string s = part.string();
    // The path iterator gives an empty last part for a trailing separator, so "a/b/" and "a/./b"
    // both become a, b. A ".." part is kept.
    if (s.empty() || s == ".") continue;
    out.push_back(std::move(s));
  }
  return out;
}

// The plain comparison comes first and spares splitting both paths when they are spelled alike.
bool same_key_path(const std::string& a, const std::string& b) { return a == b || key_components(a) == key_components(b); }

// The source opened, with its metadata; the error is the command's text.
struct Source {
  UniqueFd fd;
  platform::FileFacts st;
  // The resolved path for an asset, the requested one otherwise. It is both the cache key and the
  // path whose facts load checks again.
  std::string path;
};

std::expected<Source, std::string> open_source(storage::StorageState* store, const std::string& path,
                                               std::optional<std::int64_t> asset_file_pk) {
  // An asset key takes precedence: `path` is not looked at once one is given.
  if (asset_file_pk) {
    if (!store) return std::unexpected(std::string("Image asset not found"));
    auto resolved = storage::asset_file_resolve_verified(*store, *asset_file_pk);
    if (!resolved) return std::unexpected(storage::storage_error_into_string(resolved.error()));
    // The lookup can succeed and still hold no path, which is a different case from the storage
    // error above.
    if (!*resolved) return std::unexpected(std::string("Image asset not found"));
    auto fd = platform::open_for_reading(**resolved, true);
    if (!fd) return std::unexpected(os_text(fd.error().value()));
    auto facts = platform::open_file_facts(fd->get());
    if (!facts) return std::unexpected(os_text(facts.error().value()));
    return Source{std::move(*fd), *facts, **resolved};
  }
  auto file = storage_commands::open_served_image_file(store, path);
  if (!file) {
    using Kind = storage_commands::ServedFileError::Kind;
    // A directory gets the same text as load gives for a source that is not a regular file.
    if (file.error().kind == Kind::kDirectory) {
      return std::unexpected(std::string(kNotRegular));
    }
    return std::unexpected(file.error().text);
  }
  return Source{std::move(file->fd), file->facts, path};
}

std::expected<std::string, std::string> make_thumbnail(const std::string& bytes) {
  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  // The header is judged before the decoder allocates any pixels. Where no size can be read from
  // it, the image goes on to the decoder and is measured afterwards.
  if (auto size = image_codec::image_header_size(data)) {
    // A long thin image needs this check of its own: 70000 x 10 takes only 2'800'000 bytes and
    // would pass the area limit below.
    if (size->width > kDecoderSideLimit || size->height > kDecoderSideLimit) {
      return std::unexpected("image of " + std::to_string(size->width) + " x " + std::to_string(size->height) +
                             " pixels exceeds the decoder's side limit of 65536");
    }
    // Four bytes are counted for each pixel. 16384 x 8192 comes to exactly 536'870'912 and passes;
    // one more row does not.
    if (size->width == 0 || size->height == 0 || size->width * size->height * 4 > kSourceLimitBytes) {
      return std::unexpected(std::string("Image exceeds the thumbnail decode limit"));
    }
  }
  auto decoded = image_codec::decode_image_upright(data);
  if (!decoded) return std::unexpected(decoded.error().text);
  cv::Mat pixels = *decoded;
  // The decoded size is what counts from here on, and the header may have given none. This also
  // keeps a zero side out of the divisions in thumbnail_geometry.
  if (pixels.cols <= 0 || pixels.rows <= 0 ||
      static_cast<std::uint64_t>(pixels.cols) * static_cast<std::uint64_t>(pixels.rows) * 4 > kSourceLimitBytes) {
    return std::unexpected(std::string("Image exceeds the thumbnail decode limit"));
  }
  const auto [w, h] = thumbnail_geometry(static_cast<std::uint64_t>(pixels.cols), static_cast<std::uint64_t>(pixels.rows));
  cv::Mat scaled;
  // Small images are enlarged to the box, and area averaging is of use only when shrinking, so
  // those take linear interpolation.
  const bool shrinking = w <= pixels.cols && h <= pixels.rows;
  cv::resize(pixels, scaled, cv::Size(w, h), 0, 0, shrinking ? cv::INTER_AREA : cv::INTER_LINEAR);
  auto png = image_codec::encode_png(scaled);
  if (!png) return std::unexpected(std::string("PNG encoding failed"));
  return std::move(*png);
}

}  // namespace

// The smaller of the two ratios makes both sides fit: 4000 x 3000 gives r = 0.036 and 144 x 108,
// while 100 x 50 gives 1.44 and 144 x 72. For 10000 x 10 the height rounds to 0 and is raised to
// 1. Neither side may be zero.
std::pair<int, int> thumbnail_geometry(std::uint64_t width, std::uint64_t height) {
  const double r = std::min(static_cast<double>(kThumbnailBox) / static_cast<double>(width),
                            static_cast<double>(kThumbnailBox) / static_cast<double>(height));
  const int w = std::max(1, static_cast<int>(std::lround(static_cast<double>(width) * r)));
  const int h = std::max(1, static_cast<int>(std::lround(static_cast<double>(height) * r)));
  return {w, h};
}

std::expected<std::string, std::string> ThumbnailState::load(storage::StorageState* store, const std::string& path,
                                                             std::optional<std::int64_t> asset_file_pk) {
  auto source = open_source(store, path, asset_file_pk);
  if (!source) return std::unexpected(source.error());
  if (!source->st.is_regular() || source->st.size > kSourceLimitBytes) return std::unexpected(std::string(kNotRegular));
  const auto len = source->st.size;
  const std::int64_t modified = modified_ns(source->st);
  // Even a hit has opened the source first, since the length and time it is matched by come from
  // the open file.
  if (auto hit = cache_find(source->path, len, modified)) return std::move(*hit);

  auto bytes = storage_commands::read_whole_fd(source->fd.get());
  if (!bytes) return std::unexpected(bytes.error());
  // Counts attempts, including those that fail to decode; cache hits are not counted.
  decodes_.fetch_add(1);
  auto png = make_thumbnail(*bytes);
  if (!png) return std::unexpected(png.error());

  // Asked by path and not through the descriptor, so a file put in its place meanwhile is noticed
  // too if its length or time differs.
  auto after = platform::path_facts(source->path, true);
  if (!after) return std::unexpected(os_text(after.error().value()));
  if (after->size != len || modified_ns(*after) != modified) {
    return std::unexpected(std::string("Image changed while generating thumbnail"));
  }
  cache_insert(ThumbnailCacheEntry{source->path, len, modified, *png});
  return png;
}

std::optional<std::string> ThumbnailState::cache_find(const std::string& path, std::uint64_t len,
                                                      std::int64_t modified_ns) {
  std::lock_guard lock(cache_mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->len == len && it->modified_ns == modified_ns && same_key_path(it->path, path)) {
      // Splicing moves the node to the back, the most recently used end, without copying the
      // entry.
      entries_.splice(entries_.end(), entries_, it);
      return entries_.back().bytes;
    }
  }
  return std::nullopt;
}

void ThumbnailState::cache_insert(ThumbnailCacheEntry entry) {
  std::lock_guard lock(cache_mutex_);
  // An older preview of the same path (the file has changed since) goes.
  entries_.remove_if([&](const ThumbnailCacheEntry& e) { return same_key_path(e.path, entry.path); });
  // The total is summed afresh because remove_if does not tell how many bytes went with the old
  // entry.
  total_bytes_ = entry.bytes.size();
  for (const auto& e : entries_) total_bytes_ += e.bytes.size();
  entries_.push_back(std::move(entry));
  // Eviction starts at the front, so the new entry would be the last to go. A single PNG above
  // kCacheMaxBytes therefore empties the whole list, itself included.
  while (!entries_.empty() && (entries_.size() > kCacheMaxEntries || total_bytes_ > kCacheMaxBytes)) {
    total_bytes_ -= entries_.front().bytes.size();
    entries_.pop_front();
  }
}

std::size_t ThumbnailState::cache_entries() const {
  std::lock_guard lock(cache_mutex_);
  return entries_.size();
}

void ThumbnailState::admit(app::Runtime& runtime, std::function<void()> job) {
  {
    std::lock_guard lock(admission_mutex_);
    if (running_ >= kConcurrentThumbnails) {
      waiting_.push_back(std::move(job));
      return;
    }
    ++running_;
    int peak = peak_running_.load();
    // A failed exchange reloads `peak`, so the loop ends once the stored peak is no longer below
    // running_.
    while (running_ > peak && !peak_running_.compare_exchange_weak(peak, running_)) {
    }
  }
  // Started after the lock is released, so the runtime is not called with admission_mutex_ held.
  runtime.spawn_blocking(std::move(job));
}

void ThumbnailState::finished(app::Runtime& runtime) {
  std::function<void()> next;
  {
    std::lock_guard lock(admission_mutex_);
    // running_ drops only when nobody waits. With two running and one waiting, the first finish
    // leaves it at 2 and starts the third job; the next one lowers it to 1.
    if (waiting_.empty()) {
      --running_;
      return;
    }
    next = std::move(waiting_.front());
    waiting_.pop_front();
  }
  runtime.spawn_blocking(std::move(next));  // the permit passes to the next in line
}

void manage_thumbnails(app::AppContext& context) { context.manage(std::make_shared<ThumbnailState>()); }

Result<void> register_thumbnail_commands(commands::Dispatcher& dispatcher) {
  return dispatcher.register_wrapper("read_image_thumbnail_binary", [](commands::Call&& call) {
    // Shared because std::function needs a copyable job, and the job outlives this handler.
    auto inv = std::make_shared<commands::Invocation>(std::move(call));
    auto path = inv->path_arg("path");
    if (!path) return inv->resolver().reject(path.error());
    auto pk = inv->optional_arg<std::int64_t>("assetFilePk");
    if (!pk) return inv->resolver().reject(pk.error());
    // A call without an app ends in the rejection below, so inv->app() is reached only when there
    // is one.
    auto state = inv->call().app ? inv->app().try_state<ThumbnailState>() : nullptr;
    if (!state) return inv->resolver().reject(Json(inv->state_missing_text("state")));
    app::AppContext& app = inv->app();
    // The app is captured by reference and has to outlive the job, also while the job waits in the
    // queue.
    auto job = [inv, state, path = *path, pk = *pk, &app] {
      try {
        auto store = app.try_state<storage::StorageState>();
        auto png = state->load(store.get(), path, pk);
        if (png) {
          inv->resolver().resolve(commands::Bytes{std::move(*png)});
        } else {
          inv->resolver().reject_text(png.error());
        }
      } catch (const std::exception& e) {
        // The exception is turned into an answer here so that finished is still reached; otherwise
        // the slot would stay taken.
        inv->resolver().reject_text(e.what());
      }
      state->finished(app.runtime());
    };
    state->admit(app.runtime(), std::move(job));
  });
}

}  // namespace tessmark::image_thumbnail
