// The run lock: one running instance per user account, held by an flock on
// "runtime.lock" for the whole life of the process.
#pragma once
#include <memory>
#include <string>

#include "storage/storage.h"

namespace tessmark::startup {

// Held run lock; closing `fd` (when the process ends) releases it.
struct RuntimeProcessLock {
  std::string path;
  int fd = -1;
  RuntimeProcessLock() = default;
  RuntimeProcessLock(const RuntimeProcessLock&) = delete;
  RuntimeProcessLock& operator=(const RuntimeProcessLock&) = delete;
  ~RuntimeProcessLock();
};

// $XDG_DATA_HOME (default ~/.local/share, else the temporary folder) /com.pix-hub.desktop/runtime.lock.
std::string runtime_lock_path();

// Takes the lock at `path`; StorageError kRuntimeAlreadyRunning when another process holds it.
storage::StorageResult<std::unique_ptr<RuntimeProcessLock>> acquire_runtime_lock(const std::string& path);
inline storage::StorageResult<std::unique_ptr<RuntimeProcessLock>> acquire_runtime_lock() {
  return acquire_runtime_lock(runtime_lock_path());
}

}  // namespace tessmark::startup
