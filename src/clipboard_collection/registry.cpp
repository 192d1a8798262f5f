// The process-wide clipboard registry (recent items, own writes) and the capture marker map.
#include <algorithm>

#include "clipboard_collection/clipboard_collection.h"
#include "records/record_writers.h"

namespace tessmark::clipboard_collection {

ClipboardCollectionRegistry& clipboard_registry() {
  static ClipboardCollectionRegistry registry;
  return registry;
}

std::optional<RecentClipboardItem> ClipboardCollectionRegistry::Guard::file_cache_find(std::string_view data_dir,
                                                                                     std::int64_t sequence) const {
  const auto& items = registry_.recent_;
  for (auto it = items.rbegin(); it != items.rend(); ++it)
    if (it->data_dir == data_dir && it->sequence == sequence) return *it;
  return std::nullopt;
}

void ClipboardCollectionRegistry::Guard::file_cache_remove(std::string_view data_dir, std::int64_t sequence) {
  std::erase_if(registry_.recent_,
                [&](const RecentClipboardItem& i) { return i.data_dir == data_dir && i.sequence == sequence; });
}

void ClipboardCollectionRegistry::Guard::file_cache_insert(std::string_view data_dir, std::int64_t sequence,
                                                           std::string_view fingerprint,
                                                           const SavedItemOutcome& outcome) {
  file_cache_remove(data_dir, sequence);
  registry_.recent_.push_back(RecentClipboardItem{std::string(data_dir), std::string(fingerprint), outcome.record_ids,
                                                  outcome.paths, outcome.kind, sequence});
  while (registry_.recent_.size() > kLimit) registry_.recent_.erase(registry_.recent_.begin());
}

void ClipboardCollectionRegistry::Guard::own_write_add(std::int64_t sequence) {
  std::erase(registry_.own_writes_, sequence);
  registry_.own_writes_.push_back(sequence);
  while (registry_.own_writes_.size() > kLimit) registry_.own_writes_.erase(registry_.own_writes_.begin());
}

bool ClipboardCollectionRegistry::Guard::is_own_write(std::int64_t sequence) const {
  return std::find(registry_.own_writes_.begin(), registry_.own_writes_.end(), sequence) != registry_.own_writes_.end();
}

void clipboard_own_write_register(ClipboardCollectionRegistry::Guard& clipboard, std::string_view data_dir,
                                  std::int64_t sequence, const SavedItemOutcome& outcome) {
  clipboard.file_cache_insert(data_dir, sequence, "", outcome);
  clipboard.own_write_add(sequence);
}

ClipboardMarkerRegistry& clipboard_marker_registry() {
  static ClipboardMarkerRegistry registry;
  return registry;
}

void ClipboardMarkerRegistry::set_trigger(const std::string& capture_id, Clock::time_point now) {
  std::lock_guard lock(trigger_mutex_);
  trigger_ = std::make_pair(capture_id, now);
}

bool ClipboardMarkerRegistry::trigger_recent(Clock::time_point now) const {
  std::lock_guard lock(trigger_mutex_);
  if (!trigger_) return false;
  const auto age = now > trigger_->second ? now - trigger_->second : Clock::duration::zero();
  return age <= std::chrono::seconds(120);
}

void ClipboardMarkerRegistry::register_capture_sequence(const std::string& capture_id, std::int64_t sequence) {
  std::lock_guard trigger(trigger_mutex_);
  if (!trigger_ || trigger_->first != capture_id) return;
  std::lock_guard lock(map_mutex_);
  if (entries_.size() >= kMapLimit) entries_.clear();
  for (auto& e : entries_) {
    if (e.first == capture_id) {
      e.second = sequence;
      return;
    }
  }
  entries_.emplace_back(capture_id, sequence);
}

std::optional<std::int64_t> ClipboardMarkerRegistry::get(const std::string& capture_id) const {
  std::lock_guard lock(map_mutex_);
  for (const auto& e : entries_)
    if (e.first == capture_id) return e.second;
  return std::nullopt;
}

void ClipboardMarkerRegistry::remove(const std::string& capture_id) {
  std::lock_guard trigger(trigger_mutex_);
  if (trigger_ && trigger_->first == capture_id) trigger_.reset();
  std::lock_guard lock(map_mutex_);
  std::erase_if(entries_, [&](const auto& e) { return e.first == capture_id; });
}

}  // namespace tessmark::clipboard_collection
