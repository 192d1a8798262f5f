// Images staged in memory under an OCR request id until a streamed OCR takes
// them, or the request is cancelled or finished. Nothing expires by time.
#pragma once
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace tessmark::ocr_service {

inline constexpr std::size_t kMaxStagedImageBytes = 100'663'296;    // 96 MiB
inline constexpr std::size_t kMaxStagedImages = 64;
inline constexpr std::size_t kMaxStagedTotalBytes = 268'435'456;    // 256 MiB

struct StagedOcrImage {
  std::string request_id;
  std::string bytes;  // the file as received; never decoded here
};

class OcrImageRegistry {
 public:
  // Size checks, a fresh id "<request>:<n>" and the insertion under the limits.
  std::expected<std::string, std::string> stage(const std::string& request_id, std::string&& bytes);
  // Takes the listed images of `request_id` in list order; on failure nothing is removed.
  std::expected<std::vector<std::string>, std::string> take(const std::string& request_id,
                                                            const std::vector<std::string>& ids);
  // Drops every image staged under `request_id` (exact match).
  void remove_request(const std::string& request_id);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, StagedOcrImage> images_;
  // Numbers are never reused during a run, also for images the limits refuse.
  std::atomic<std::uint64_t> counter_{0};
};

}  // namespace tessmark::ocr_service
