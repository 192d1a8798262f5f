// Private journal file operations (see private_files.h).
#include "capture_diagnostics/private_files.h"

#include <atomic>
#include <cerrno>

#include "capture_diagnostics/capture_writer_state.h"
#include "platform/file_facts.h"
#include "platform/folder_entries.h"
#include "support/atomic_file.h"

namespace tessmark::capture_diagnostics {
namespace {


// Opens, identifies, removes and replaces journal files, refusing an entry of the wrong kind with
// kNotPrivateText and no OS error number. Opening looks at the path, opens it, then hands the
// descriptor to app_diagnostics_verify_same_file, which opens the path again and compares device
// and inode. app_diagnostics_replace_file applies the same check to its temporary file and to an
// existing target before the swap.
IoError not_private() { return io_error(std::string(kNotPrivateText)); }

}  // namespace

// Success does not prove that the directory exists: with create false, a missing path is accepted
// and nothing is made.
IoResult<void> app_diagnostics_ensure_directory(const std::string& path, bool create) {
  auto st = entry_stat(path);
  if (!st) {
    if (st.error() != ENOENT) return std::unexpected(os_error(st.error()));
    if (!create) return {};
    if (int err = make_directories(path)) return std::unexpected(os_error(err));
    // make_directories accepts a link to a directory, but this second look does not follow links,
    // so a link that appeared meanwhile is refused.
    st = entry_stat(path);
    if (!st) {
      if (st.error() == ENOENT) return {};
      return std::unexpected(os_error(st.error()));
    }
  }
  if (!is_plain_dir(*st)) return std::unexpected(not_private());
  return {};
}

IoResult<FileIdentity> app_diagnostics_file_identity(int fd) {
  auto st = platform::open_file_facts(fd);
  if (!st) return std::unexpected(os_error(st.error().value()));
  // A second hard link would let the same content be reached and changed under another name. A
  // count of 0, a file already unlinked, is refused too.
  if (!is_plain_file(*st) || st->links != 1) return std::unexpected(not_private());
  return FileIdentity{static_cast<dev_t>(st->device), static_cast<ino_t>(st->inode)};
}

IoResult<void> app_diagnostics_verify_same_file(const std::string& path, int fd) {
  auto first = app_diagnostics_file_identity(fd);
  if (!first) return std::unexpected(first.error());
  auto st = entry_stat(path);
  if (!st) return std::unexpected(os_error(st.error()));
  if (!is_plain_file(*st)) return std::unexpected(not_private());
  auto second = platform::open_for_reading(path, true);
  if (!second) return std::unexpected(second.error().value() == ELOOP ? not_private() : os_error(second.error().value()));
  // second stays open until the comparison is done; with both descriptors held, neither inode
  // number can pass to a new file.
  auto again = app_diagnostics_file_identity(second->get());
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
  } else if (!is_plain_file(*st)) {
    return std::unexpected(not_private());
  }
  std::expected<Fd, std::error_code> fd = std::unexpected(std::error_code());
  switch (mode) {
    case PrivateFileMode::kRead: fd = platform::open_for_reading(path, true); break;
    case PrivateFileMode::kAppend: fd = platform::open_for_append(path, missing, 0600); break;
    case PrivateFileMode::kWrite: fd = platform::open_read_write_no_follow(path, false, 0600); break;
    case PrivateFileMode::kCreateNew: fd = platform::open_read_write_no_follow(path, true, 0600); break;
  }
  // ELOOP means a link took the path's place after entry_stat looked, so it gets the same text as
  // a link found earlier.
  if (!fd) return std::unexpected(fd.error().value() == ELOOP ? not_private() : os_error(fd.error().value()));
  if (auto same = app_diagnostics_verify_same_file(path, fd->get()); !same) return std::unexpected(same.error());
  return std::move(*fd);
}

IoResult<void> app_diagnostics_remove_entry(const std::string& path, bool links_allowed) {
  auto st = entry_stat(path);
  if (!st) {
    if (st.error() == ENOENT) return {};
    return std::unexpected(os_error(st.error()));
  }
  const bool link = is_link(*st);
  if (is_plain_dir(*st) || (link && !links_allowed) || (!link && !is_plain_file(*st)))
    return std::unexpected(not_private());
  // unlink removes a link itself, never what it points to.
  const std::error_code removed = platform::remove_file(path);
  if (!removed || removed.value() == ENOENT) return {};
  return std::unexpected(os_error(removed.value()));
}

IoResult<void> app_diagnostics_replace_file(const std::string& target, std::string_view bytes) {
  auto slash = target.rfind('/');
  // "name", "/" and "dir/" are refused: the target needs a slash with a file name after it.
  if (slash == std::string::npos || target.size() == 1 || slash + 1 == target.size())
    return std::unexpected(io_error("invalid destination"));
  auto writer = AtomicFileWriter::create(target, 0600);
  if (!writer) return std::unexpected(os_error(writer.error().value()));
  if (auto ec = writer->write(bytes)) return std::unexpected(os_error(ec.value()));
  // The bytes must reach the disk before the swap; otherwise a crash could leave the target's name
  // on incomplete content.
  if (auto ec = writer->sync()) return std::unexpected(os_error(ec.value()));
  if (auto same = app_diagnostics_verify_same_file(writer->temp_path(), writer->fd()); !same)
    return std::unexpected(same.error());
  auto tst = entry_stat(target);
  if (tst) {
    // An existing target is opened just for the checks, so a link, a directory or a file with two
    // hard links is refused rather than replaced. A missing target is accepted.
    auto check = app_diagnostics_open_private_file(target, PrivateFileMode::kRead);
    if (!check) return std::unexpected(check.error());
  } else if (tst.error() != ENOENT) {
    return std::unexpected(os_error(tst.error()));
  }
  if (auto ec = writer->replace_target()) return std::unexpected(os_error(ec.value()));
  return {};
}

}  // namespace tessmark::capture_diagnostics
