// Folder locks as flock on the folder itself: nothing is added to the folder, and the
// kernel releases the lock with the process, so a crash leaves none behind. flock is
// per open file, so holders in this process share one descriptor per folder identity.
#include "platform/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

namespace tessmark::platform {
namespace {

using Identity = std::pair<dev_t, ino_t>;

// The descriptor that holds a folder's flock, and the holder object that owns it now.
struct Entry {
  int fd = -1;
  std::weak_ptr<FolderLock> holder;
  const FolderLock* owner = nullptr;
};

std::mutex g_mutex;
std::map<Identity, Entry> g_held;

class FlockFolderLock final : public FolderLock {
 public:
  explicit FlockFolderLock(Identity id) : id_(id) {}
  ~FlockFolderLock() override {
    // A holder made while this one was ending took the descriptor over: leave it be.
    std::lock_guard lock(g_mutex);
    auto it = g_held.find(id_);
    if (it == g_held.end() || it->second.owner != this) return;
    ::close(it->second.fd);
    g_held.erase(it);
  }

 private:
  Identity id_;
};

std::shared_ptr<FolderLock> adopt(Entry& entry, Identity id) {
  auto holder = std::make_shared<FlockFolderLock>(id);
  entry.holder = holder;
  entry.owner = holder.get();
  return holder;
}

}  // namespace

std::expected<std::shared_ptr<FolderLock>, std::error_code> lock_folder(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(std::error_code(e, std::generic_category()));
  }
  const Identity id{info.st_dev, info.st_ino};
  std::lock_guard lock(g_mutex);
  if (auto it = g_held.find(id); it != g_held.end()) {
    ::close(fd);
    if (auto held = it->second.holder.lock()) return held;
    return adopt(it->second, id);  // its last holder is ending: the lock is still ours
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno == EWOULDBLOCK ? EAGAIN : errno;
    ::close(fd);
    return std::unexpected(std::error_code(e, std::generic_category()));
  }
  Entry& entry = g_held[id];
  entry.fd = fd;
  return adopt(entry, id);
}

}  // namespace tessmark::platform
