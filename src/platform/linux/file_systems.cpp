// File-system kinds on Linux from statfs's magic numbers.
#include "platform/file_systems.h"

#include <limits.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace tessmark::platform {

bool is_remote_filesystem_type(long f_type) {
  switch (static_cast<unsigned long>(f_type) & 0xFFFFFFFFul) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFE534D42:  // SMB2
    case 0xFF534D42:  // CIFS
    case 0x564C:      // NCP
    case 0x73757245:  // Coda
    case 0x5346414F:  // AFS
    case 0x6B414653:  // kAFS
    case 0x65735546:  // FUSE (sshfs, rclone, ...)
    case 0x00C36400:  // Ceph
    case 0x01021997:  // 9P
    case 0x0BD00BD0:  // Lustre
    case 0x47504653:  // GPFS
    case 0x01161970:  // GFS2
    case 0x7461636F:  // OCFS2
    case 0x20030528:  // OrangeFS
    case 0xBEEFDEAD:  // SNFS
      return true;
    default:
      return false;
  }
}

namespace {

class LinuxFileSystems final : public FileSystems {
 public:
  FileSystemKind kind_of(const std::string& existing_path) const override {
    struct statfs info {};
    if (::statfs(existing_path.c_str(), &info) != 0) return FileSystemKind::kUnknown;
    return is_remote_filesystem_type(static_cast<long>(info.f_type)) ? FileSystemKind::kRemote
                                                                     : FileSystemKind::kLocal;
  }
  std::optional<std::string> path_of_open_file(int fd) const override {
    char buf[PATH_MAX + 1];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buf, PATH_MAX);
    if (n <= 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }
};

}  // namespace

const FileSystems& system_file_systems() {
  static const LinuxFileSystems file_systems;
  return file_systems;
}

}  // namespace tessmark::platform
