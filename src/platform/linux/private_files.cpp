// Per-user temporary folders and link-safe sweeping: openat walks with O_NOFOLLOW,
// flock for the owner markers.
#include "platform/private_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/folders.h"
#include "support/unique_fd.h"

namespace tessmark::platform {
namespace {

// Creates and checks folders that only the current user can enter, lists and deletes directory
// trees without following links, and locks marker files. The folder functions create first and
// then inspect what is really at the path, since an existing entry is accepted by mkdir. Deletion
// works relative to open directory descriptors, so a path renamed meanwhile does not redirect it.
// Failures come back as Error values, with a missing path kept distinct from other system errors.
Error sys_error(const std::string& what, int err) {
  return Error{err == ENOENT ? ErrorCode::kNotFound : ErrorCode::kIo, what + ": " + std::strerror(err)};
}

class FlockedFile final : public LockedFile {
 public:
  // Takes over a descriptor that is already locked; the flock lasts as long as that open file
  // does.
  explicit FlockedFile(UniqueFd fd) : fd_(std::move(fd)) {}
  Result<std::string> read_start(std::size_t max_bytes) override {
    // Asks for one byte more than the limit, so a result longer than max_bytes shows that the file
    // is larger: with 16, up to 17 bytes come back.
    std::string out(max_bytes + 1, '\0');
    std::size_t got = 0;
    while (got < out.size()) {
      // The explicit offset leaves the file position alone, so each call reads from the start
      // again. Short reads are continued until the buffer is full or the file ends.
      const ssize_t n = ::pread(fd_.get(), out.data() + got, out.size() - got, static_cast<off_t>(got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(sys_error("read", errno));
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
  }

 private:
  UniqueFd fd_;
};

// Empties the directory open as `dir` (which it closes), never following links.
bool empty_directory(int dir, std::string_view last) {
  // On success the stream owns `dir` and closedir closes it; on failure the descriptor is still
  // ours to close.
  DIR* d = ::fdopendir(dir);
  if (!d) {
    ::close(dir);
    return false;
  }
  bool ok = true;
  bool has_last = false;
  while (dirent* entry = ::readdir(d)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Put off until the other entries have been handled, so a marker file stays in place during
    // the sweep. Subfolders are swept with an empty `last`, so the name counts only at the top
    // level.
    if (!last.empty() && name == last) {
      has_last = true;
      continue;
    }
    struct stat st {};
    if (::fstatat(::dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = false;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // If the entry was replaced by a link after the fstatat, O_NOFOLLOW makes this open fail
      // instead of leaving the tree.
      const int sub = ::openat(::dirfd(d), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0 || !empty_directory(sub, {})) ok = false;
      // Tried even after a failed sweep; a folder that still has entries refuses removal, which
      // also clears `ok`.
      if (::unlinkat(::dirfd(d), entry->d_name, AT_REMOVEDIR) != 0) ok = false;
    } else if (::unlinkat(::dirfd(d), entry->d_name, 0) != 0) {
      ok = false;
    }
  }
  // The copy supplies the terminating null that a string_view need not have.
  if (has_last && ::unlinkat(::dirfd(d), std::string(last).c_str(), 0) != 0) ok = false;
  ::closedir(d);
  return ok;
}

}  // namespace

Result<std::string> private_temp_folder(std::string_view name) {
  const std::string runtime = system_folders().runtime_dir();
  // For the name "x" and uid 1000 without a runtime folder this gives /tmp/x-1000; the uid keeps
  // users apart in the shared /tmp.
  const std::string folder =
      runtime.empty() ? "/tmp/" + std::string(name) + "-" + std::to_string(::getuid()) : runtime + "/" + std::string(name);
  // EEXIST is no failure here, so the checks below must decide whether the existing entry is
  // acceptable.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(sys_error("create " + folder, errno));
  struct stat st {};
  // lstat reports a link itself rather than its target, so a link fails the directory test.
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(sys_error("inspect " + folder, errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(Error{ErrorCode::kIo, folder + " is not a directory (or is a link)"});
  if (st.st_uid != ::getuid()) return std::unexpected(Error{ErrorCode::kIo, folder + " belongs to another user"});
  // Group and other bits must all be clear: 0750 leaves 050 and is refused. Nothing is repaired
  // here, unlike in private_cache_folder.
  if ((st.st_mode & 077) != 0) return std::unexpected(Error{ErrorCode::kIo, folder + " is open to other users"});
  return folder;
}

Result<std::string> private_cache_folder(std::string_view name) {
  const char* env = std::getenv("XDG_CACHE_HOME");
  // A relative value is ignored like an unset one, and the home folder is used instead.
  std::string base = env && env[0] == '/' ? std::string(env) : std::string();
  if (base.empty()) {
    const std::string home = system_folders().home();
    if (home.empty() || home[0] != '/') return std::unexpected(Error{ErrorCode::kNotFound, "no cache folder"});
    base = home + "/.cache";
  }
  const std::string folder = base + "/" + std::string(name);
  // Narrows the mode of an existing folder too, so the permission test below normally passes; the
  // owner test still has to be made.
  if (auto made = make_private_directory(folder); !made) return std::unexpected(made.error());
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(sys_error("inspect " + folder, errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(Error{ErrorCode::kIo, folder + " is not a directory (or is a link)"});
  if (st.st_uid != ::getuid()) return std::unexpected(Error{ErrorCode::kIo, folder + " belongs to another user"});
  if ((st.st_mode & 077) != 0) return std::unexpected(Error{ErrorCode::kIo, folder + " is open to other users"});
  return folder;
}

Result<std::vector<std::string>> list_real_directories(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sys_error("open " + folder, errno));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    // Saved first because close may change errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(sys_error("list " + folder, err));
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(d)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // An entry that vanished or cannot be inspected is left out rather than failing the whole
    // list.
    if (::fstatat(::dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
      names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

Result<std::unique_ptr<LockedFile>> lock_file_no_wait(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a special file before the regular-file test can
  // reject it.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(sys_error("open " + path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(sys_error("inspect " + path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error{ErrorCode::kIo, path + " is not a regular file"});
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // A held lock gets its own code, so callers can tell a live owner from an I/O failure.
    if (errno == EWOULDBLOCK) return std::unexpected(Error{ErrorCode::kUnsupported, path + " is locked by another process"});
    return std::unexpected(sys_error("lock " + path, errno));
  }
  return std::unique_ptr<LockedFile>(new FlockedFile(std::move(fd)));
}

Result<void> remove_tree_no_follow(const std::string& folder, std::string_view last) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sys_error("open " + folder, errno));
  const bool emptied = empty_directory(fd, last);
  // Checked before `emptied`, since leftovers make rmdir fail with a more exact reason. The later
  // message remains for an entry that failed but was gone by the time of the rmdir.
  if (::rmdir(folder.c_str()) != 0) return std::unexpected(sys_error("remove " + folder, errno));
  if (!emptied) return std::unexpected(Error{ErrorCode::kIo, "some entries of " + folder + " could not be removed"});
  return {};
}

Result<void> make_private_directory(const std::string& folder) {
  if (folder.empty()) return std::unexpected(Error{ErrorCode::kInvalidInput, "empty folder"});
  // The search starts at 1 to skip a leading slash: "/a/b" makes "/a", then "/a/b". Existing
  // parents pass through EEXIST and keep their modes.
  for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    const std::string part = slash == std::string::npos ? folder : folder.substr(0, slash);
    if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(sys_error("mkdir " + part, errno));
    if (slash == std::string::npos) break;
  }
  // The mode is read and changed through this descriptor, so both steps concern the same
  // directory.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sys_error("open " + folder, errno));
  UniqueFd dir(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(sys_error("stat " + folder, errno));
  // Bits are only taken away, never added: 0755 becomes 0700 and 0500 stays as it is.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0)
    return std::unexpected(sys_error("chmod " + folder, errno));
  return {};
}

}  // namespace tessmark::platform
