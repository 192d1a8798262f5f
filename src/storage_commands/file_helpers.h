// Private to storage_commands: system error texts, resolved paths, and the
// replace-by-rename writer of the small files whose loss would break the next start
// (the data-directory pointer, image-dedup.json).
#pragma once
#include <atomic>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace tessmark::storage_commands {

// "No such file or directory (os error 2)".
inline std::string os_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}
// The path with every link resolved, or the errno of the failure.
std::expected<std::string, int> realpath_of(const std::string& path);

enum class SmallFileStage { kCreate, kWrite, kSync, kReplace };
struct SmallFileError {
  SmallFileStage stage = SmallFileStage::kCreate;
  std::string temp_path;
  std::error_code error;
};

// Replaces `target` with `text` through the atomic file writer. On failure the
// temporary file is removed and `target` is untouched; a temporary file that could
// not be created is named by its folder.
std::expected<void, SmallFileError> small_file_replace(const std::string& target, std::string_view text);

}  // namespace tessmark::storage_commands
