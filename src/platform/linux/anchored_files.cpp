// The descriptor-anchored file operations over openat, fstatat, renameat2 and flock.
#include "platform/anchored_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tessmark::platform {
namespace {

// Works on files relative to an already open folder descriptor, so a caller opens a folder once
// and then reaches entries below it by single names, without resolving the whole path again. The
// functions that take a name pass it through plain_name first and answer invalid_argument when it
// is refused. Opened descriptors are handed back as UniqueFd, which the caller then owns. Failures
// carry errno, which last_error reads at the point of the call, so it has to run before anything
// else can change errno.
std::error_code last_error(int e = errno) { return std::error_code(e, std::generic_category()); }

// Accepts exactly one path component, which keeps the *at calls inside the given folder: "a/b" and
// ".." could lead elsewhere. A NUL is refused because c_str() would end there, and "a\0b" would
// act on "a".
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Returns -1 with errno still set by openat, so callers can go straight to last_error. `mode`
// matters only when the flags contain O_CREAT.
int open_retry(int folder, const std::string& name, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::openat(folder, name.c_str(), flags, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// Size and modification time are part of the identity, so a file rewritten in place usually
// compares as changed although device and inode stay the same. The time is one count of
// nanoseconds: 2 s and 5 ns give 2,000,000,005.
FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::uint64_t>(st.st_size),
                      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

}  // namespace

// O_NOFOLLOW covers only the last component of `path`; links in earlier components are still
// followed.
std::expected<UniqueFd, std::error_code> open_folder_no_follow(const std::string& path) {
  int fd = open_retry(AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  return UniqueFd(fd);
}

// Neither attempt follows a link at `name`, and O_DIRECTORY refuses anything that is not a folder.
// A created folder is open to its owner only.
std::expected<UniqueFd, std::error_code> open_child_folder(int folder, std::string_view name, bool create) {
  if (!plain_name(name)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::string n(name);
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  // Opened first: most folders exist, and a mkdir that fails with EEXIST still locks the parent.
  int fd = open_retry(folder, n, flags);
  if (fd < 0 && errno == ENOENT && create) {
    // EEXIST means someone else made the entry after the first open failed. That is accepted, and
    // the second open decides whether the entry really is a folder.
    if (::mkdirat(folder, n.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
    fd = open_retry(folder, n, flags);
  }
  if (fd < 0) return std::unexpected(last_error());
  return UniqueFd(fd);
}

// O_PATH needs no read permission on the folder itself. The descriptor serves as a base for
// further *at calls but cannot be listed or synced. A link at `path` is followed here, unlike in
// open_child_folder_to_walk.
std::expected<UniqueFd, std::error_code> open_folder_to_walk(const std::string& path) {
  int fd = open_retry(AT_FDCWD, path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  return UniqueFd(fd);
}

std::expected<UniqueFd, std::error_code> open_child_folder_to_walk(int folder, std::string_view name) {
  if (!plain_name(name)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  int fd = open_retry(folder, std::string(name), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  return UniqueFd(fd);
}

// A missing entry is a success with default EntryFacts, not an error. A link is described itself
// and comes out as kOther, whatever it points to.
std::expected<EntryFacts, std::error_code> entry_facts(int folder, std::string_view name) {
  if (!plain_name(name)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  struct stat st {};
  if (::fstatat(folder, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return EntryFacts{};
    return std::unexpected(last_error());
  }
  EntryType type = S_ISREG(st.st_mode) ? EntryType::kFile : S_ISDIR(st.st_mode) ? EntryType::kFolder : EntryType::kOther;
  return EntryFacts{type, identity_of(st)};
}

std::expected<FileIdentity, std::error_code> open_file_identity(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  return identity_of(st);
}

// O_EXCL makes an existing name, even a dangling link, fail with EEXIST, so success means this
// call created the file.
std::expected<UniqueFd, std::error_code> create_new_file_at(int folder, std::string_view name) {
  if (!plain_name(name)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  int fd = open_retry(folder, std::string(name), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(last_error());
  return UniqueFd(fd);
}

// Opens first and checks the type on the descriptor, so the file checked is the file returned even
// if the name is replaced meanwhile. O_NONBLOCK keeps a read-only open of a FIFO from waiting for
// a writer.
std::expected<UniqueFd, std::error_code> open_file_at(int folder, std::string_view name, bool writable) {
  if (!plain_name(name)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  int fd = open_retry(folder, std::string(name), (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  // Takes ownership before the checks, so the early returns below close the descriptor.
  UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  return owned;
}

// Flags of 0 mean a link at `from` gets a second name itself instead of its target. An existing
// `to` fails with EEXIST, and both folders must lie on the same file system.
std::error_code link_at(int from_folder, std::string_view from, int to_folder, std::string_view to) {
  if (!plain_name(from) || !plain_name(to)) return std::make_error_code(std::errc::invalid_argument);
  if (::linkat(from_folder, std::string(from).c_str(), to_folder, std::string(to).c_str(), 0) != 0) return last_error();
  return {};
}

std::error_code make_owner_only(int fd) { return ::fchmod(fd, 0600) == 0 ? std::error_code() : last_error(); }

std::error_code rename_no_replace_at(int folder, std::string_view from, std::string_view to) {
  if (!plain_name(from) || !plain_name(to)) return std::make_error_code(std::errc::invalid_argument);
  std::string f(from), t(to);
  if (::renameat2(folder, f.c_str(), folder, t.c_str(), RENAME_NOREPLACE) == 0) return {};
  // EINVAL comes from a file system without this flag and ENOSYS from a kernel without the call;
  // only these lead to the fallback. Others, such as EEXIST, are the final answer.
  if (errno != EINVAL && errno != ENOSYS) return last_error();
  // No RENAME_NOREPLACE here: a link refuses an existing target just as well.
  if (::linkat(folder, f.c_str(), folder, t.c_str(), 0) != 0) return last_error();
  // Until this succeeds the file has both names; if it fails, both remain and the caller gets the
  // error.
  if (::unlinkat(folder, f.c_str(), 0) != 0) return last_error();
  return {};
}

// An entry that is already gone counts as removed. Without AT_REMOVEDIR a folder is refused.
std::error_code remove_file_at(int folder, std::string_view name) {
  if (!plain_name(name)) return std::make_error_code(std::errc::invalid_argument);
  if (::unlinkat(folder, std::string(name).c_str(), 0) != 0 && errno != ENOENT) return last_error();
  return {};
}

// The duplicate shares the file offset and any flock with the original, so closing just one of the
// two does not release the lock.
std::expected<UniqueFd, std::error_code> duplicate_fd(int fd) {
  const int second = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (second < 0) return std::unexpected(last_error());
  return UniqueFd(second);
}

std::expected<std::vector<std::string>, std::error_code> list_folder(int folder) {
  // closedir closes the descriptor it was given, so the stream gets a duplicate and the caller's
  // stays open. The two share one offset, hence the rewind before reading: an earlier listing
  // would have left it at the end.
  int fd = ::dup(folder);
  if (fd < 0) return std::unexpected(last_error());
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    // Saved because close may overwrite errno; the duplicate is still ours to close when fdopendir
    // fails.
    int e = errno;
    ::close(fd);
    return std::unexpected(last_error(e));
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only a nonzero errno tells them apart.
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string_view n(e->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int e = errno;
  ::closedir(dir);
  if (e != 0) return std::unexpected(last_error(e));
  return names;
}

std::error_code sync_fd(int fd) { return ::fsync(fd) == 0 ? std::error_code() : last_error(); }

// Offset 0 with length 0 means the whole file. This only starts writing dirty pages and promises
// no durability; sync_fd is what waits for that.
void start_writeback(int fd) { (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

// A `length` of 0 reaches to the end of the file instead of covering nothing.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) {
  (void)::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
}

// Only a hint to fill the page cache; a failure is dropped because later reads work without it.
void load_pages(int fd, std::uint64_t offset, std::uint64_t length) {
  (void)::readahead(fd, static_cast<off64_t>(offset), static_cast<std::size_t>(length));
}

// The lock belongs to the open file description, not the process, so a separate open of the same
// file in this process can conflict too. A conflicting holder gives EWOULDBLOCK at once.
std::error_code lock_fd_shared_no_wait(int fd) {
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) return last_error();
  return {};
}

std::error_code lock_fd_no_wait(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return last_error();
  return {};
}

}  // namespace tessmark::platform
