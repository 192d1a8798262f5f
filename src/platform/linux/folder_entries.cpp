// Folder entries on Linux: renameat2(RENAME_NOREPLACE), rename, link, unlink, mkdir, rmdir, fsync of
// an O_DIRECTORY descriptor and readdir.
#include "platform/folder_entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessmark::platform {

namespace {
std::error_code entries_last_error(int e = errno) { return std::error_code(e, std::generic_category()); }
// Pass the system call's own return value directly, because errno is read here.
std::error_code result(int rc) { return rc == 0 ? std::error_code() : entries_last_error(); }
}  // namespace

// The check for an existing target and the rename are one kernel step, so no other process can
// slip a file in between; a taken name gives EEXIST.
std::error_code rename_no_replace(const std::string& from, const std::string& to) {
  return result(::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE));
}

// Anyone opening the target sees either the old file or the new one, never a gap. Both paths must
// be on the same file system.
std::error_code rename_replace(const std::string& from, const std::string& to) {
  return result(::rename(from.c_str(), to.c_str()));
}

// Fails with EEXIST when the new name is taken, so it never replaces a file.
std::error_code hard_link(const std::string& existing, const std::string& new_name) {
  return result(::link(existing.c_str(), new_name.c_str()));
}

std::error_code remove_file(const std::string& path) { return result(::unlink(path.c_str())); }

std::error_code make_folder(const std::string& path, std::uint32_t mode) {
  return result(::mkdir(path.c_str(), static_cast<mode_t>(mode)));
}

std::error_code remove_empty_folder(const std::string& path) { return result(::rmdir(path.c_str())); }

// Makes creations, renames and removals in the folder survive a power loss, which syncing the
// files alone does not promise.
std::error_code sync_folder(const std::string& path) {
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return entries_last_error();
  const int rc = ::fsync(fd);
  // Saved first, since close may change errno.
  const int e = errno;
  ::close(fd);
  return rc == 0 ? std::error_code() : entries_last_error(e);
}

std::expected<std::vector<std::string>, std::error_code> folder_names(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return std::unexpected(entries_last_error());
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure. Only errno tells them apart, so it is
  // cleared before every call.
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
    errno = 0;
  }
  const int e = errno;
  ::closedir(dir);
  // Names read before the failure are dropped, so a caller never takes a partial list for a whole
  // one.
  if (e != 0) return std::unexpected(entries_last_error(e));
  return names;
}

}  // namespace tessmark::platform
