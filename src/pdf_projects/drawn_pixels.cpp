// Pixels of page images this process drew lately, kept beside their published files so that
// reading such a file back soon after (recognition, the export) needs no PNG decode.
#include <algorithm>

#include "pdf_projects/pdf_internal.h"
#include "pdf_projects/pdf_projects.h"
#include "platform/memory.h"
#include "support/hash.h"

namespace tessmark::pdf_projects {

void DrawnPagePixels::put(std::string sha256_hex, std::uint64_t byte_size, DrawnPixels pixels, Clock::time_point now) {
  Timer timer;
  {
    std::lock_guard hold(lock_);
    drop_stale(now);
    std::erase_if(entries_, [&](const Entry& e) { return e.sha256 == sha256_hex; });
    while (entries_.size() >= kMaxEntries) entries_.erase(entries_.begin());
    entries_.push_back({std::move(sha256_hex), byte_size, now, std::move(pixels)});
    timer = timer_;
  }
  if (timer) {
    timer(kKeepFor, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->expire(Clock::now());
    });
  }
}

std::optional<DrawnPixels> DrawnPagePixels::take(std::string_view file_bytes, Clock::time_point now) {
  {
    // Only bytes as long as a kept file are worth their digest.
    std::lock_guard hold(lock_);
    drop_stale(now);
    if (std::none_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.byte_size == file_bytes.size(); }))
      return std::nullopt;
  }
  const std::string digest = sha256_hex(file_bytes);
  std::lock_guard hold(lock_);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.byte_size == file_bytes.size() && e.sha256 == digest; });
  if (it == entries_.end()) return std::nullopt;
  DrawnPixels pixels = std::move(it->pixels);
  entries_.erase(it);
  return pixels;
}

void DrawnPagePixels::expire(Clock::time_point now) {
  std::vector<Entry> gone;
  {
    std::lock_guard hold(lock_);
    auto stale = std::stable_partition(entries_.begin(), entries_.end(),
                                       [&](const Entry& e) { return now - e.at < kKeepFor; });
    gone.assign(std::make_move_iterator(stale), std::make_move_iterator(entries_.end()));
    entries_.erase(stale, entries_.end());
  }
  // Freed outside the lock, and handed back to the system: a page's pixels are tens of MiB.
  if (gone.empty()) return;
  gone.clear();
  platform::return_free_heap_memory();
}

std::size_t DrawnPagePixels::size() const {
  std::lock_guard hold(lock_);
  return entries_.size();
}

void DrawnPagePixels::set_timer(Timer timer) {
  std::lock_guard hold(lock_);
  timer_ = std::move(timer);
}

void DrawnPagePixels::drop_stale(Clock::time_point now) {
  std::erase_if(entries_, [&](const Entry& e) { return now - e.at >= kKeepFor; });
}

std::optional<DrawnPixels> take_drawn_page_pixels(app::AppContext& context, std::string_view file_bytes) {
  auto state = context.try_state<PdfProjectsState>();
  if (!state || !state->drawn) return std::nullopt;
  return state->drawn->take(file_bytes);
}

}  // namespace tessmark::pdf_projects
