// POSIX implementation of the write-through file primitives.
#include "support/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace tessmark {
namespace {

// Replaces or creates files so that the final name does not show half-written content: bytes go to
// a temporary file, are flushed, and take the final name by a rename followed by a flush of the
// folder. AtomicFileWriter owns the temporary file and unlinks it on destruction unless a
// publishing step has set done_. Names made by create carry the writer's pid and a process-wide
// counter, so the sweep functions can later tell leftovers of dead processes from files still
// being written.
std::error_code last_error() { return {errno, std::generic_category()}; }

std::string parent_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::atomic<std::uint64_t> g_temp_counter{0};

std::string file_name_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Nineteen digits is the cap because 9999999999999999999 still fits in 64 bits, so std::stoull in
// temp_file_writer cannot throw for range.
bool all_digits(std::string_view text) {
  if (text.empty() || text.size() > 19) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// Reads the name from its end, so dots inside the target's own name do no harm. With separator '.'
// and an empty naming.head, ".a.json.1234.7.tmp" loses ".tmp", then "7", then yields pid 1234,
// with ".a.json." left as head.
std::optional<pid_t> temp_file_writer(std::string_view name, TempFileNaming naming) {
  if (!name.ends_with(".tmp")) return std::nullopt;
  name.remove_suffix(4);
  auto last = name.rfind(naming.separator);
  if (last == std::string_view::npos || !all_digits(name.substr(last + 1))) return std::nullopt;
  name = name.substr(0, last);
  auto before = name.rfind(naming.separator);
  if (before == std::string_view::npos) return std::nullopt;
  std::string_view pid_text = name.substr(before + 1);
  std::string_view head = name.substr(0, before + 1);
  if (!all_digits(pid_text)) return std::nullopt;
  if (naming.head.empty() ? (head.size() < 3 || head.front() != '.') : head != naming.head) return std::nullopt;
  const unsigned long long pid = std::stoull(std::string(pid_text));
  // Zero must not get through: kill(0, 0) in process_runs would address the caller's own process
  // group and succeed.
  if (pid == 0 || pid > static_cast<unsigned long long>(std::numeric_limits<pid_t>::max())) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// Signal 0 sends nothing and only tests for existence. EPERM means the process exists under
// another user, so ESRCH alone counts as gone.
bool process_runs(pid_t pid) { return pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH; }

namespace {

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

// A rename is a change to the directory, so it is sure to survive a power loss only once the
// directory itself is flushed; flushing the file is not enough.
std::error_code fsync_directory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  std::error_code ec;
  if (::fsync(fd) != 0) ec = last_error();
  ::close(fd);
  return ec;
}

AtomicFileWriter::AtomicFileWriter(std::string target, std::string temp, int fd)
    : target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {}

AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      fd_(std::move(other.fd_)),
      done_(std::exchange(other.done_, true)) {}

AtomicFileWriter::~AtomicFileWriter() {
  if (done_) return;
  fd_.reset();
  ::unlink(temp_.c_str());
}

std::expected<AtomicFileWriter, std::error_code> AtomicFileWriter::create(const std::string& target, mode_t mode) {
  // ".<name>.<pid>.<n>.tmp": remove_stale_temp_files recognises a dead writer's leftovers.
  const auto slash = target.find_last_of('/');
  const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  // A long name is cut so that the temporary name stays within NAME_MAX (255 bytes).
  const std::string name = file_name_of(target).substr(0, 200);
  // The longest name is 1 + 200 + 1 + 10 + 1 + 20 + 4 = 237 bytes, with a ten-digit pid and a
  // twenty-digit counter. The folder is the target's own because rename cannot cross file systems.
  const std::string temp = dir + "." + name + "." + std::to_string(::getpid()) + "." +
                           std::to_string(g_temp_counter.fetch_add(1)) + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return std::unexpected(last_error());
  return AtomicFileWriter(target, temp, fd);
}

std::expected<AtomicFileWriter, std::error_code> AtomicFileWriter::create_named(const std::string& target,
                                                                                const std::string& temp,
                                                                                mode_t mode, ModeRule rule) {
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return std::unexpected(last_error());
  AtomicFileWriter writer(target, temp, fd);
  // The umask trims the mode given to open, so kExact sets it again. The writer already owns the
  // file here, so a failed fchmod also removes it.
  if (rule == ModeRule::kExact && ::fchmod(fd, mode) != 0) return std::unexpected(last_error());
  return writer;
}

std::error_code AtomicFileWriter::write(std::string_view bytes) { return write_all(fd_.get(), bytes); }

namespace {

// Writes `length` bytes at `offset` of `in` to the same offset of `out`.
std::error_code copy_extent(int in, int out, off_t offset, off_t length, std::vector<char>& buffer) {
  while (length > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<off_t>(length, static_cast<off_t>(buffer.size())));
    const ssize_t n = ::pread(in, buffer.data(), want, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return {};  // the source shrank meanwhile
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::pwrite(out, buffer.data() + done, static_cast<std::size_t>(n - done), offset + done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      if (w == 0) return std::make_error_code(std::errc::io_error);
      done += w;
    }
    offset += n;
    length -= n;
  }
  return {};
}

}  // namespace

// Copies only the data extents, so holes stay holes. For 10 MiB with data at 0-1 and 8-9 MiB, two
// extents are copied, the next SEEK_DATA from 9 MiB gives ENXIO, and ftruncate sets the length to
// 10 MiB.
std::error_code AtomicFileWriter::copy_from(int source) {
  struct stat info {};
  if (::fstat(source, &info) != 0) return last_error();
  if (!S_ISREG(info.st_mode)) return std::make_error_code(std::errc::invalid_argument);
  std::vector<char> buffer(1 << 20);
  const off_t size = info.st_size;
  for (off_t at = 0; at < size;) {
    off_t data = ::lseek(source, at, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // only a hole is left
      if (errno != EINVAL && errno != EOPNOTSUPP) return last_error();
      data = at;  // a file system that cannot tell: everything is data
    }
    off_t hole = ::lseek(source, data, SEEK_HOLE);
    if (hole < 0) {
      if (errno != EINVAL && errno != EOPNOTSUPP) return last_error();
      hole = size;
    }
    // The size from fstat bounds the copy if the source grows meanwhile. When `data` itself lies
    // past it, hole - data is negative and copy_extent writes nothing.
    if (hole > size) hole = size;
    if (auto ec = copy_extent(source, fd_.get(), data, hole - data, buffer)) return ec;
    at = hole;
  }
  // A trailing hole has no extent to write: the length makes it.
  if (::ftruncate(fd_.get(), size) != 0) return last_error();
  return {};
}

std::error_code AtomicFileWriter::sync() {
  if (::fsync(fd_.get()) != 0) return last_error();
  return {};
}

// Call sync first: without it the rename could reach the disk before the content. The descriptor
// is closed before the rename so that a late write error reported by close still leaves the target
// alone.
std::error_code AtomicFileWriter::replace_target() {
  if (::close(fd_.release()) != 0) return last_error();
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return last_error();
  // From here the temporary name is gone and the destructor must not unlink it. An error from the
  // folder flush therefore comes with the new content already in place.
  done_ = true;
  return fsync_directory(parent_of(target_));
}

std::error_code AtomicFileWriter::commit() {
  if (auto ec = sync()) return ec;
  return replace_target();
}

std::error_code AtomicFileWriter::publish_new(const std::string& target) {
  // The descriptor is closed only on the first call, so after file_exists the same writer can be
  // published again under another name.
  if (fd_) {
    if (::close(fd_.release()) != 0) return last_error();
  }
  if (auto ec = move_file_no_replace(temp_, target)) return ec;
  done_ = true;
  return {};
}

// Writes and flushes once; after that only the name is retried. If path_at(0) and path_at(1)
// exist, the third attempt publishes and returns path_at(2).
std::expected<std::string, std::error_code> write_new_file(const std::function<std::string(std::uint64_t)>& path_at,
                                                           std::string_view bytes, mode_t mode) {
  std::string target = path_at(0);
  auto writer = AtomicFileWriter::create(target, mode);
  if (!writer) return std::unexpected(writer.error());
  if (auto ec = writer->write(bytes)) return std::unexpected(ec);
  if (auto ec = writer->sync()) return std::unexpected(ec);
  for (std::uint64_t k = 1;; ++k) {
    const std::error_code ec = writer->publish_new(target);
    if (!ec) return target;
    if (ec != std::errc::file_exists) return std::unexpected(ec);
    target = path_at(k);
  }
}

std::error_code atomic_replace_file(const std::string& path, std::string_view bytes) {
  auto writer = AtomicFileWriter::create(path);
  if (!writer) return writer.error();
  if (auto ec = writer->write(bytes)) return ec;
  return writer->commit();
}

namespace {

// One pass over `dir`: removes the temporary files of dead writers under any of
// `namings`, and hands each subfolder (never a link) to `subfolder` when one is given.
std::size_t sweep_folder(const std::string& dir, std::span<const TempFileNaming> namings,
                         const std::function<void(std::string_view)>& subfolder) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::optional<pid_t> owner;
    for (const TempFileNaming& naming : namings)
      if ((owner = temp_file_writer(name, naming))) break;
    const bool stale = owner && !process_runs(*owner);
    // readdir's type spares a stat per file; only stale names and unknown types need one.
    const bool maybe_folder = subfolder && (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN);
    if (!stale && !maybe_folder) continue;
    struct stat info {};
    // A link with a stale-looking name fails both type tests below and stays, and a directory with
    // such a name is handed on, not unlinked.
    if (::fstatat(::dirfd(d), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      if (subfolder) subfolder(name);
    } else if (stale && S_ISREG(info.st_mode) && ::unlinkat(::dirfd(d), entry->d_name, 0) == 0) {
      ++removed;
    }
  }
  ::closedir(d);
  return removed;
}

}  // namespace

std::size_t remove_stale_temp_files(const std::string& dir, TempFileNaming naming) {
  return sweep_folder(dir, std::span(&naming, 1), nullptr);
}

std::size_t remove_stale_temp_files_below(const std::string& root, std::span<const TempFileNaming> namings) {
  std::size_t removed = 0;
  std::vector<std::string> folders{root};
  while (!folders.empty()) {
    // Moved out of the vector because the callback pushes to that same vector, which can
    // reallocate and would leave a reference dangling.
    const std::string dir = std::move(folders.back());
    folders.pop_back();
    removed += sweep_folder(dir, namings, [&](std::string_view name) { folders.push_back(dir + "/" + std::string(name)); });
  }
  return removed;
}

// Both ways report EEXIST for a taken target, which write_new_file relies on to try the next name.
// In the fallback both names exist between link and unlink.
std::error_code move_file_no_replace(const std::string& from, const std::string& to) {
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return last_error();
    // File systems without RENAME_NOREPLACE: a hard link refuses an existing target too.
    if (::link(from.c_str(), to.c_str()) != 0) return last_error();
    if (::unlink(from.c_str()) != 0) return last_error();
  }
  if (auto ec = fsync_directory(parent_of(to))) return ec;
  if (parent_of(to) != parent_of(from)) return fsync_directory(parent_of(from));
  return {};
}

std::error_code rename_write_through(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  if (auto ec = fsync_directory(parent_of(to))) return ec;
  if (parent_of(to) != parent_of(from)) return fsync_directory(parent_of(from));
  return {};
}

namespace {

class FileErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "file"; }
  std::string message(int) const override { return "not a regular file"; }
};

}  // namespace

// The value is 1 because an error_code of 0 tests as success. The category is static since
// categories are compared by address.
std::error_code not_regular_file_error() {
  static const FileErrorCategory category;
  return {1, category};
}

std::error_code read_file(const std::string& path, std::string& out, std::size_t max_bytes) {
  // Non-blocking so that a FIFO without a writer cannot hold the open; the type is
  // then checked on the descriptor itself, not on a path that may change meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return last_error();
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    auto ec = last_error();
    ::close(fd);
    return ec;
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    // A folder keeps the system's own answer, the one reading it would give.
    if (S_ISDIR(info.st_mode)) return std::make_error_code(std::errc::is_a_directory);
    return not_regular_file_error();
  }
  out.clear();
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto ec = last_error();
      ::close(fd);
      return ec;
    }
    if (n == 0) break;
    // `out` never exceeds max_bytes, so the subtraction cannot wrap. With a limit of 100000, a
    // first read of 65536 is kept and a second of 40000 exceeds the 34464 left, so `out` is
    // cleared.
    if (static_cast<std::size_t>(n) > max_bytes - out.size()) {
      ::close(fd);
      out.clear();
      return std::make_error_code(std::errc::file_too_large);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {};
}

// Collects missing levels deepest first, then creates them in reverse. If only /a exists, /a/b/c
// leads to /a/b and then /a/b/c, each set to 0700, while the mode of /a is left alone.
void create_owner_directories(const std::filesystem::path& dir, std::error_code& ec) {
  namespace fs = std::filesystem;
  ec.clear();
  std::vector<fs::path> missing;
  for (fs::path level = dir; !level.empty() && !fs::exists(fs::symlink_status(level, ec)); level = level.parent_path()) {
    missing.push_back(level);
    // The root is its own parent, so without this stop the loop could go on forever.
    if (level == level.parent_path()) break;
  }
  ec.clear();
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // create_directory returns false without an error when the directory exists by now, for
    // instance made by another process, and that is accepted.
    if (!fs::create_directory(*it, ec) && ec) return;
    fs::permissions(*it, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return;
  }
  if (!fs::is_directory(dir, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
}

}  // namespace tessmark
