// The staged-image registry and its limits.
#include "ocr_service/image_staging.h"

#include <unordered_set>

namespace tessmark::ocr_service {

// Holds image bytes in a locked map between the call that stages them and the one that takes them.
// stage() checks the image alone first, then the count and the total under the lock. take()
// validates the whole id list before it moves anything out, so a refused list changes nothing.
std::expected<std::string, std::string> OcrImageRegistry::stage(const std::string& request_id, std::string&& bytes) {
  if (bytes.empty()) return std::unexpected("OCR image is empty");
  if (bytes.size() > kMaxStagedImageBytes) return std::unexpected("OCR image is too large");
  const std::uint64_t n = counter_.fetch_add(1, std::memory_order_relaxed) + 1;
  std::string id = request_id + ":" + std::to_string(n);
  std::lock_guard lock(mutex_);
  // The new image counts towards the total: with 200 MiB staged, another 60 MiB is refused, while
  // 56 MiB just fits.
  std::size_t total = bytes.size();
  for (const auto& [key, image] : images_) total += image.bytes.size();
  if (images_.size() >= kMaxStagedImages || total > kMaxStagedTotalBytes) {
    return std::unexpected("too many staged OCR images");
  }
  images_.emplace(id, StagedOcrImage{request_id, std::move(bytes)});
  return id;
}

std::expected<std::vector<std::string>, std::string> OcrImageRegistry::take(const std::string& request_id,
                                                                            const std::vector<std::string>& ids) {
  std::lock_guard lock(mutex_);
  std::unordered_set<std::string> seen;
  for (const auto& id : ids) {
    // Duplicates must be refused here, since a second extract of the same id below would give an
    // empty node with no bytes to move.
    if (!seen.insert(id).second) return std::unexpected("duplicate staged OCR image: " + id);
    auto it = images_.find(id);
    if (it == images_.end()) return std::unexpected("staged OCR image not found: " + id);
    if (it->second.request_id != request_id) return std::unexpected("staged OCR image belongs to another request");
  }
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    auto node = images_.extract(id);
    out.push_back(std::move(node.mapped().bytes));
  }
  return out;
}

void OcrImageRegistry::remove_request(const std::string& request_id) {
  std::lock_guard lock(mutex_);
  std::erase_if(images_, [&](const auto& item) { return item.second.request_id == request_id; });
}

std::size_t OcrImageRegistry::size() const {
  std::lock_guard lock(mutex_);
  return images_.size();
}

}  // namespace tessmark::ocr_service
