// File facts on Linux: stat/lstat/fstat, realpath, O_NONBLOCK and O_NOFOLLOW opens, getrandom,
// and the copy that keeps holes (SEEK_DATA/SEEK_HOLE).
#include "platform/file_facts.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace tessmark::platform {

namespace {

// The default argument is evaluated at each call, so a bare call reads errno at that moment. Call
// it straight after the failing system call, before anything else can overwrite errno.
std::error_code facts_last_error(int e = errno) { return std::error_code(e, std::generic_category()); }

// path_facts and open_file_facts both go through here, so facts taken by path and by descriptor
// can be compared field by field.
FileFacts facts_of(const struct stat& st) {
  FileFacts f;
  if (S_ISREG(st.st_mode)) f.type = FileType::kRegular;
  else if (S_ISDIR(st.st_mode)) f.type = FileType::kDirectory;
  else if (S_ISLNK(st.st_mode)) f.type = FileType::kSymlink;
  else f.type = FileType::kOther;
  // A negative size would turn into a huge number in the unsigned field, so it is stored as 0.
  f.size = st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
  f.modified_sec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  f.modified_nsec = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  f.device = static_cast<std::uint64_t>(st.st_dev);
  f.inode = static_cast<std::uint64_t>(st.st_ino);
  // Drops the file type bits and keeps rwx plus setuid, setgid and sticky: a mode of 0100644 gives
  // 0644.
  f.permissions = static_cast<std::uint32_t>(st.st_mode & 07777);
  f.links = static_cast<std::uint64_t>(st.st_nlink);
  // The change time cannot be set by a program, so it still moves when a file's modified time is
  // put back, as copy_file_times does.
  f.changed_sec = static_cast<std::int64_t>(st.st_ctim.tv_sec);
  f.changed_nsec = static_cast<std::int64_t>(st.st_ctim.tv_nsec);
  return f;
}

}  // namespace

std::expected<FileFacts, std::error_code> path_facts(const std::string& path, bool follow_links) {
  struct stat st {};
  // A link whose target is gone still has facts through lstat, while stat fails on it with ENOENT.
  const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return std::unexpected(facts_last_error());
  return facts_of(st);
}

// Describes the file that was opened, even if its path has since been renamed or now names another
// file.
std::expected<FileFacts, std::error_code> open_file_facts(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(facts_last_error());
  return facts_of(st);
}

std::expected<std::string, std::error_code> canonical_path(const std::string& path) {
  if (path.empty()) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  // With a null buffer realpath allocates the result with malloc, which is why it is copied and
  // then given to std::free. Every part of the path must exist.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::unexpected(facts_last_error());
  std::string out(resolved);
  std::free(resolved);
  return out;
}

namespace {

// open(2) with interrupted calls retried; with no_follow a final link is refused.
std::expected<UniqueFd, std::error_code> open_with(const std::string& path, int flags, bool no_follow) {
  // O_NOFOLLOW looks at the last part of the path only; links in the folders before it are still
  // followed.
  if (no_follow) flags |= O_NOFOLLOW;
  int fd;
  do fd = ::open(path.c_str(), flags);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(facts_last_error());
  return UniqueFd(fd);
}

}  // namespace

std::expected<UniqueFd, std::error_code> open_for_reading(const std::string& path, bool no_follow) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer. O_NOCTTY keeps an opened terminal
  // from becoming the controlling terminal.
  auto owned = open_with(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, no_follow);
  if (!owned) return owned;
  // Reads of a regular file block as usual; the flag only kept the open from waiting.
  const int current = ::fcntl(owned->get(), F_GETFL);
  // F_SETFL replaces the flags as a whole, so the current ones are read first and only O_NONBLOCK
  // is taken out. If they cannot be read, the descriptor is returned as it is.
  if (current >= 0) ::fcntl(owned->get(), F_SETFL, current & ~O_NONBLOCK);
  return owned;
}

// An O_PATH descriptor serves for fstat but not for reading. Combined with O_NOFOLLOW it opens a
// final link itself instead of failing, so open_file_facts then reports kSymlink.
std::expected<UniqueFd, std::error_code> open_for_facts(const std::string& path, bool no_follow) {
  return open_with(path, O_PATH | O_CLOEXEC, no_follow);
}

// Unlike open_for_reading this leaves O_NONBLOCK set, so a later read of an empty FIFO or terminal
// fails with EAGAIN instead of waiting.
std::expected<UniqueFd, std::error_code> open_never_waiting(const std::string& path, bool no_follow) {
  return open_with(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, no_follow);
}

// One successful read, which may return less than asked. For a non-empty span, 0 means end of
// file; EAGAIN is passed on as an error.
std::expected<std::size_t, std::error_code> read_some(int fd, std::span<char> out) {
  for (;;) {
    const ssize_t n = ::read(fd, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(facts_last_error());
  }
}

// O_EXCL makes the call fail with EEXIST if the name is taken, even by a dangling link. The
// process umask still removes bits from mode.
std::expected<UniqueFd, std::error_code> create_new_file(const std::string& path, std::uint32_t mode) {
  int fd;
  do fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(facts_last_error());
  return UniqueFd(fd);
}

// Without append an existing file is emptied by the open itself, before the first write. The 0644
// applies only when the file is created.
std::expected<UniqueFd, std::error_code> open_for_writing(const std::string& path, bool append) {
  int fd;
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  do fd = ::open(path.c_str(), flags, 0644);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(facts_last_error());
  return UniqueFd(fd);
}

// Every write lands at the current end of the file. On Linux that holds for pwrite too, so
// write_at on this descriptor would ignore its offset. Without create_new a missing file is ENOENT
// and mode goes unused.
std::expected<UniqueFd, std::error_code> open_for_append(const std::string& path, bool create_new, std::uint32_t mode) {
  int fd;
  const int flags = O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW | (create_new ? O_CREAT | O_EXCL : 0);
  do fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(facts_last_error());
  return UniqueFd(fd);
}

// Has no O_APPEND, so write_at can place bytes at chosen offsets. An existing file keeps its
// content.
std::expected<UniqueFd, std::error_code> open_read_write_no_follow(const std::string& path, bool create_new,
                                                                   std::uint32_t mode) {
  int fd;
  const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create_new ? O_CREAT | O_EXCL : 0);
  do fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(facts_last_error());
  return UniqueFd(fd);
}

// Creates the file if it is missing and otherwise keeps its content. A final link is followed
// here.
std::expected<UniqueFd, std::error_code> open_read_write(const std::string& path, std::uint32_t mode) {
  int fd;
  do fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(facts_last_error());
  return UniqueFd(fd);
}

// Growing adds zero bytes: a 4-byte file resized to 10 reads as zero from byte 4 to 9. The
// descriptor's position does not move.
std::error_code resize_open_file(int fd, std::uint64_t size) {
  return ::ftruncate(fd, static_cast<off_t>(size)) == 0 ? std::error_code() : facts_last_error();
}

// Returns fewer bytes than asked only at end of file. For a 10-byte file, offset 6 and room for 8,
// the first pread gives 4, the next starts at 10 and gives 0, and the result is 4. The
// descriptor's own position is untouched.
std::expected<std::size_t, std::error_code> read_at(int fd, std::uint64_t offset, std::span<char> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// On an error, part of the bytes may already be in the file; the count is not reported.
std::error_code write_at(int fd, std::uint64_t offset, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // Going round again after a write of nothing could loop forever, so it counts as an I/O error.
    if (n == 0) return std::make_error_code(std::errc::io_error);
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

std::error_code truncate_file(int fd, std::uint64_t size) {
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return facts_last_error();
  return {};
}

std::expected<std::uint64_t, std::error_code> free_bytes(const std::string& path) {
  struct statvfs facts {};
  if (::statvfs(path.c_str(), &facts) != 0) return std::unexpected(last_error());
  // f_bavail leaves out blocks reserved for root and is counted in units of f_frsize. Both are
  // widened before multiplying: 2,000,000 blocks of 4096 give 8,192,000,000, which would not fit
  // in 32 bits.
  return static_cast<std::uint64_t>(facts.f_bavail) * static_cast<std::uint64_t>(facts.f_frsize);
}

// Writes at the descriptor's current position and moves it on. After an error, a first part may
// have been written.
std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return facts_last_error();
    }
    if (n == 0) return std::make_error_code(std::errc::io_error);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Makes the file's content durable, but not the name of a new or renamed file; that takes
// sync_folder on its folder.
std::error_code sync_file(int fd) { return ::fsync(fd) == 0 ? std::error_code() : facts_last_error(); }

// Call this after the last write to the target, since a later write sets its modified time anew.
std::error_code copy_file_times(int from, int to) {
  struct stat st {};
  if (::fstat(from, &st) != 0) return facts_last_error();
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  return ::futimens(to, times) == 0 ? std::error_code() : facts_last_error();
}

std::error_code random_bytes(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // Flags of 0 mean the call waits until the kernel's generator is ready. Large requests can
    // come back short when a signal arrives, hence the loop.
    const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return facts_last_error();
    }
    filled += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace tessmark::platform
