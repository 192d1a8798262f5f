// Private journal file operations (see private_files.h).
#include "capture_diagnostics/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "capture_diagnostics/capture_writer_state.h"
#include "support/atomic_file.h"

namespace tessmark::capture_diagnostics {
namespace {


IoError not_private() { return io_error(std::string(kNotPrivateText)); }

}  // namespace

IoResult<void> app_diagnostics_ensure_directory(const std::string& path, bool create) {
  auto st = entry_stat(path);
  if (!st) {
    if (st.error() != ENOENT) return std::unexpected(os_error(st.error()));
    if (!create) return {};
    if (int err = make_directories(path)) return std::unexpected(os_error(err));
    st = entry_stat(path);
    if (!st) {
      if (st.error() == ENOENT) return {};
      return std::unexpected(os_error(st.error()));
    }
  }
  if (!S_ISDIR(st->st_mode)) return std::unexpected(not_private());
  return {};
}

IoResult<FileIdentity> app_diagnostics_file_identity(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return std::unexpected(not_private());
  return FileIdentity{st.st_dev, st.st_ino};
}

IoResult<void> app_diagnostics_verify_same_file(const std::string& path, int fd) {
  auto first = app_diagnostics_file_identity(fd);
  if (!first) return std::unexpected(first.error());
  auto st = entry_stat(path);
  if (!st) return std::unexpected(os_error(st.error()));
  if (!S_ISREG(st->st_mode)) return std::unexpected(not_private());
  Fd second(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (second.get() < 0) return std::unexpected(errno == ELOOP ? not_private() : os_error(errno));
  auto again = app_diagnostics_file_identity(second.get());
  if (!again) return std::unexpected(again.error());
  if (!(*first == *again)) return std::unexpected(not_private());
  return {};
}

IoResult<Fd> app_diagnostics_open_private_file(const std::string& path, PrivateFileMode mode) {
  bool missing = false;
  auto st = entry_stat(path);
  if (!st) {
    if (st.error() != ENOENT) return std::unexpected(os_error(st.error()));
    missing = true;
  } else if (!S_ISREG(st->st_mode)) {
    return std::unexpected(not_private());
  }
  int flags = O_NOFOLLOW | O_CLOEXEC;
  switch (mode) {
    case PrivateFileMode::kRead: flags |= O_RDONLY; break;
    case PrivateFileMode::kAppend: flags |= O_RDWR | O_APPEND | (missing ? O_CREAT | O_EXCL : 0); break;
    case PrivateFileMode::kWrite: flags |= O_RDWR; break;
    case PrivateFileMode::kCreateNew: flags |= O_RDWR | O_CREAT | O_EXCL; break;
  }
  Fd fd(::open(path.c_str(), flags, 0600));
  if (fd.get() < 0) return std::unexpected(errno == ELOOP ? not_private() : os_error(errno));
  if (auto same = app_diagnostics_verify_same_file(path, fd.get()); !same) return std::unexpected(same.error());
  return fd;
}

IoResult<void> app_diagnostics_remove_entry(const std::string& path, bool links_allowed) {
  auto st = entry_stat(path);
  if (!st) {
    if (st.error() == ENOENT) return {};
    return std::unexpected(os_error(st.error()));
  }
  bool is_link = S_ISLNK(st->st_mode);
  if (S_ISDIR(st->st_mode) || (is_link && !links_allowed) || (!is_link && !S_ISREG(st->st_mode)))
    return std::unexpected(not_private());
  // unlink removes a link itself, never what it points to.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(os_error(errno));
}

IoResult<void> app_diagnostics_replace_file(const std::string& target, std::string_view bytes) {
  auto slash = target.rfind('/');
  if (slash == std::string::npos || target.size() == 1 || slash + 1 == target.size())
    return std::unexpected(io_error("invalid destination"));
  auto writer = AtomicFileWriter::create(target, 0600);
  if (!writer) return std::unexpected(os_error(writer.error().value()));
  if (auto ec = writer->write(bytes)) return std::unexpected(os_error(ec.value()));
  if (auto ec = writer->sync()) return std::unexpected(os_error(ec.value()));
  if (auto same = app_diagnostics_verify_same_file(writer->temp_path(), writer->fd()); !same)
    return std::unexpected(same.error());
  auto tst = entry_stat(target);
  if (tst) {
    auto check = app_diagnostics_open_private_file(target, PrivateFileMode::kRead);
    if (!check) return std::unexpected(check.error());
  } else if (tst.error() != ENOENT) {
    return std::unexpected(os_error(tst.error()));
  }
  if (auto ec = writer->replace_target()) return std::unexpected(os_error(ec.value()));
  return {};
}

}  // namespace tessmark::capture_diagnostics
