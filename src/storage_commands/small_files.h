// Private to storage_commands: the replace-by-rename writer of the small files whose
// loss would break the next start (the data-directory pointer, image-dedup.json).
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace tessmark::storage_commands {

enum class SmallFileStage { kCreate, kWrite, kSync, kReplace };
struct SmallFileError {
  SmallFileStage stage = SmallFileStage::kCreate;
  std::string temp_path;
  std::error_code error;
};

// Writes `text` to "." + name + "." + pid + "." + counter + ".tmp" beside `target`
// (created new), flushes it and renames it over `target` write-through. On failure the
// temporary file is removed and `target` is untouched.
std::expected<void, SmallFileError> small_file_replace(const std::string& target, std::string_view text,
                                                       std::atomic<std::uint64_t>& counter);

}  // namespace tessmark::storage_commands
