// platform/private_files.h: per-user temporary folders and the few link-safe file
// operations that sweeping them needs (other users' files and links are never followed).
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace tessmark::platform {

// A folder only this user can enter: <runtime dir>/<name>, else /tmp/<name>-<uid>.
// Created 0700 when missing; refused when it is a link, not a directory, another
// user's, or open to others.
Result<std::string> private_temp_folder(std::string_view name);
// A disk-backed folder only this user can enter, for large temporary files:
// <cache home>/<name> ($XDG_CACHE_HOME when absolute, else ~/.cache), the same checks.
Result<std::string> private_cache_folder(std::string_view name);

// Makes `folder` (and missing parents) and leaves it open to this user only (0700, also
// when it existed with wider rights or the umask is loose); refused when it is a link or
// not a directory.
Result<void> make_private_directory(const std::string& folder);

// The names of the real directories (no links) directly inside `folder`.
Result<std::vector<std::string>> list_real_directories(const std::string& folder);

// A regular file (never through a link) held open under an exclusive lock taken
// without waiting; the lock goes with the object.
class LockedFile {
 public:
  virtual ~LockedFile() = default;
  // At most `max_bytes` + 1 bytes from the start, so a caller sees an oversized file.
  virtual Result<std::string> read_start(std::size_t max_bytes) = 0;
};
// kUnsupported when another process holds the lock; kNotFound/kIo otherwise.
Result<std::unique_ptr<LockedFile>> lock_file_no_wait(const std::string& path);

// Removes `folder` and everything below it without following links; `last` (a name
// directly inside) is removed after everything else.
Result<void> remove_tree_no_follow(const std::string& folder, std::string_view last = {});

}  // namespace tessmark::platform
