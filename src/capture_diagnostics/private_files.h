// Private journal files: an entry is touched only when it is a plain file with
// exactly one link, reached without following a link, and still the same file
// when its path is opened a second time. Replacement goes through a temporary file.
#pragma once
#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "capture_diagnostics/journal_files.h"
#include "support/unique_fd.h"

namespace tessmark::capture_diagnostics {

inline constexpr std::string_view kNotPrivateText = "application diagnostic entry is not a private plain file";

enum class PrivateFileMode : std::uint8_t { kRead = 0, kAppend = 1, kWrite = 2, kCreateNew = 3 };

using Fd = UniqueFd;

struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileIdentity&) const = default;
};

IoResult<void> app_diagnostics_ensure_directory(const std::string& path, bool create);
IoResult<Fd> app_diagnostics_open_private_file(const std::string& path, PrivateFileMode mode);
IoResult<FileIdentity> app_diagnostics_file_identity(int fd);
IoResult<void> app_diagnostics_verify_same_file(const std::string& path, int fd);
IoResult<void> app_diagnostics_remove_entry(const std::string& path, bool links_allowed);
IoResult<void> app_diagnostics_replace_file(const std::string& target, std::string_view bytes);

}  // namespace tessmark::capture_diagnostics
