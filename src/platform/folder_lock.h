// platform/folder_lock.h: one process's exclusive hold on a folder, so that two
// processes never write into the same one. Holders inside the process share it.
#pragma once
#include <expected>
#include <memory>
#include <string>
#include <system_error>

namespace tessmark::platform {

// Held while any copy lives; the last copy's end (or the process's) releases it.
class FolderLock {
 public:
  virtual ~FolderLock() = default;
};

// Takes the folder's lock without waiting, or joins this process's hold on it.
// std::errc::resource_unavailable_try_again: another process holds it. Other errors
// are the operating system's (a file system without locks, say).
std::expected<std::shared_ptr<FolderLock>, std::error_code> lock_folder(const std::string& dir);

}  // namespace tessmark::platform
