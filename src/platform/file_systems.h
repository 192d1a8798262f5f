// platform/file_systems.h: what kind of file system holds a path. SQLite's
// locking is unreliable on network file systems, so the store asks first.
#pragma once
#include <optional>
#include <string>

namespace tessmark::platform {

enum class FileSystemKind { kLocal = 1, kRemote = 2, kUnknown = 3 };

class FileSystems {
 public:
  virtual ~FileSystems() = default;
  // The kind of the file system that holds `existing_path` (network and FUSE
  // file systems count as remote); kUnknown when it cannot be asked.
  virtual FileSystemKind kind_of(const std::string& existing_path) const = 0;
  // The path the kernel holds for an open descriptor (links already resolved); none when unknown.
  virtual std::optional<std::string> path_of_open_file(int fd) const = 0;
  // True when the open file lies on a file system whose files the kernel makes up
  // (process and system information, devices): their content is no user's file, and
  // reading it may give away the reader's own state or never end. Asked of the
  // descriptor, so a link or a bind mount cannot hide it; true when it cannot be told.
  virtual bool holds_kernel_files(int fd) const = 0;
};

// The running system's file systems, from the backend that cmake/platform.cmake picks.
const FileSystems& system_file_systems();

// The magic numbers of the remote file systems, for the Linux backend and its tests.
bool is_remote_filesystem_type(long f_type);
// The magic numbers of the file systems whose files the kernel makes up.
bool is_kernel_filesystem_type(long f_type);

}  // namespace tessmark::platform
