// flock-based run lock; the lock file's contents are informative only.
#include "startup/startup.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "platform/anchored_files.h"
#include "platform/file_facts.h"
#include "platform/folders.h"

namespace tessmark::startup {
namespace {

storage::StorageError io(const char* operation, const std::string& path, std::error_code error) {
  return storage::StorageError::io(operation, path, error);
}

}  // namespace

// No explicit unlock: destroying the `fd` member closes the descriptor, and that drops the lock.
// The file itself stays on disk for the next run.
RuntimeProcessLock::~RuntimeProcessLock() = default;

std::string runtime_lock_path() {
  std::filesystem::path base = platform::system_folders().data_home();
  if (base.empty()) {
    std::error_code ec;
    // The error_code overload reports failure through `ec` instead of throwing, so the lock path
    // can still fall back to /tmp.
    base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
  }
  return (base / "com.pix-hub.desktop" / "runtime.lock").string();
}

storage::StorageResult<std::unique_ptr<RuntimeProcessLock>> acquire_runtime_lock(const std::string& path) {
  const std::filesystem::path file(path);
  // A bare "runtime.lock" has no parent, and "/" is its own parent; neither names a folder to
  // create.
  if (!file.has_parent_path() || file.parent_path() == file) {
    return storage::storage_fail(storage::StorageError::invalid_data("运行锁缺少父目录：" + path));
  }
  const std::string dir = file.parent_path().string();
  std::error_code ec;
  // A folder that already exists is not an error here.
  std::filesystem::create_directories(dir, ec);
  if (ec) return storage::storage_fail(io("创建 Tessmark 运行锁目录", dir, ec));

  auto lock = std::make_unique<RuntimeProcessLock>();
  lock->path = path;
  auto opened = platform::open_read_write(path, 0600);
  if (!opened) {
    const std::error_code first = opened.error();
    if (first.value() != EACCES) return storage::storage_fail(io("打开 Tessmark 运行锁", path, first));
    // Readable but not writable: a holder elsewhere still means "already running".
    if (auto ro = platform::open_for_reading(path, false)) {
      // A shared lock conflicts with the holder's exclusive one, so "would block" proves a live
      // holder. If it is granted, `ro` closes at the end of this block and the first open error is
      // reported.
      const std::error_code shared = platform::lock_fd_shared_no_wait(ro->get());
      if (shared == std::errc::operation_would_block)
        return storage::storage_fail(storage::StorageError::runtime_already_running(path));
    }
    return storage::storage_fail(io("打开 Tessmark 运行锁", path, first));
  }
  // Owned by `lock` before locking, so every failure return below closes the descriptor and gives
  // the lock up.
  lock->fd = std::move(*opened);
  const int fd = lock->fd.get();
  if (auto ec = platform::lock_fd_no_wait(fd)) {
    if (ec == std::errc::operation_would_block)
      return storage::storage_fail(storage::StorageError::runtime_already_running(path));
    return storage::storage_fail(io("获取 Tessmark 跨进程独占锁", path, ec));
  }
  // Emptied only once the lock is held; truncating earlier would wipe the running holder's pid. It
  // also keeps a longer old text from leaving a tail.
  if (auto ec = platform::resize_open_file(fd, 0)) return storage::storage_fail(io("重置 Tessmark 运行锁", path, ec));
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // A clock set before 1970 gives a negative count, written as 0.
  const std::string text = "pid=" + std::to_string(::getpid()) + "\nlocked_at_ms=" +
                           std::to_string(now_ms < 0 ? 0 : now_ms) + "\n";
  if (auto ec = platform::write_at(fd, 0, text)) return storage::storage_fail(io("写入 Tessmark 运行锁", path, ec));
  if (auto ec = platform::sync_file(fd)) return storage::storage_fail(io("同步 Tessmark 运行锁", path, ec));
  return lock;
}

}  // namespace tessmark::startup
