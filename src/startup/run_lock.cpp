// flock-based run lock; the lock file's contents are informative only.
#include "startup/startup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "platform/folders.h"

namespace tessmark::startup {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

storage::StorageError io(const char* operation, const std::string& path, std::error_code error) {
  return storage::StorageError::io(operation, path, error);
}

}  // namespace

RuntimeProcessLock::~RuntimeProcessLock() {
  if (fd >= 0) ::close(fd);
}

std::string runtime_lock_path() {
  std::filesystem::path base = platform::system_folders().data_home();
  if (base.empty()) {
    std::error_code ec;
    base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
  }
  return (base / "com.pix-hub.desktop" / "runtime.lock").string();
}

storage::StorageResult<std::unique_ptr<RuntimeProcessLock>> acquire_runtime_lock(const std::string& path) {
  const std::filesystem::path file(path);
  if (!file.has_parent_path() || file.parent_path() == file) {
    return storage::storage_fail(storage::StorageError::invalid_data("运行锁缺少父目录：" + path));
  }
  const std::string dir = file.parent_path().string();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return storage::storage_fail(io("创建 Tessmark 运行锁目录", dir, ec));

  auto lock = std::make_unique<RuntimeProcessLock>();
  lock->path = path;
  lock->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock->fd < 0) {
    const std::error_code first = last_error();
    if (first.value() != EACCES) return storage::storage_fail(io("打开 Tessmark 运行锁", path, first));
    // Readable but not writable: a holder elsewhere still means "already running".
    int ro = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ro >= 0) {
      const bool held = ::flock(ro, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
      ::close(ro);
      if (held) return storage::storage_fail(storage::StorageError::runtime_already_running(path));
    }
    return storage::storage_fail(io("打开 Tessmark 运行锁", path, first));
  }
  if (::flock(lock->fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return storage::storage_fail(storage::StorageError::runtime_already_running(path));
    return storage::storage_fail(io("获取 Tessmark 跨进程独占锁", path, last_error()));
  }
  if (::ftruncate(lock->fd, 0) != 0) return storage::storage_fail(io("重置 Tessmark 运行锁", path, last_error()));
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::string text = "pid=" + std::to_string(::getpid()) + "\nlocked_at_ms=" +
                           std::to_string(now_ms < 0 ? 0 : now_ms) + "\n";
  if (::pwrite(lock->fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    return storage::storage_fail(io("写入 Tessmark 运行锁", path, last_error()));
  }
  if (::fsync(lock->fd) != 0) return storage::storage_fail(io("同步 Tessmark 运行锁", path, last_error()));
  return lock;
}

}  // namespace tessmark::startup
