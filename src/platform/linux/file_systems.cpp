// File-system kinds on Linux from statfs's magic numbers.
#include "platform/file_systems.h"

#include <limits.h>
#include <sys/stat.h>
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

bool is_kernel_filesystem_type(long f_type) {
  switch (static_cast<unsigned long>(f_type) & 0xFFFFFFFFul) {
    case 0x9FA0:      // proc
    case 0x62656572:  // sysfs
    case 0x64626720:  // debugfs
    case 0x74726163:  // tracefs
    case 0x73636673:  // securityfs
    case 0x0027E0EB:  // cgroup
    case 0x63677270:  // cgroup2
    case 0x00001CD1:  // devpts
    case 0x62656570:  // configfs
    case 0x6165676C:  // pstore
    case 0xCAFE4A11:  // bpf
    case 0xDE5E81E4:  // efivarfs
    case 0x42494E4D:  // binfmt_misc
    case 0x65735543:  // fusectl
    case 0x19800202:  // mqueue
    case 0x6E736673:  // nsfs
    case 0xF97CFF8C:  // selinuxfs
    case 0x43415D53:  // smackfs
    case 0x09041934:  // anonymous inodes
    case 0x50495045:  // pipes
    case 0x534F434B:  // sockets
      return true;
    default:
      return false;
  }
}

namespace {

// The device folder is a tmpfs like any other by its magic number; it is known by
// being the file system mounted on /dev (when /dev is a mount of its own at all).
bool on_device_folder_mount(dev_t device) {
  struct stat dev {}, root {};
  if (::stat("/dev", &dev) != 0 || ::stat("/", &root) != 0) return false;
  return dev.st_dev != root.st_dev && device == dev.st_dev;
}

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
  bool holds_kernel_files(int fd) const override {
    struct statfs info {};
    struct stat st {};
    if (::fstatfs(fd, &info) != 0 || ::fstat(fd, &st) != 0) return true;
    return is_kernel_filesystem_type(static_cast<long>(info.f_type)) || on_device_folder_mount(st.st_dev);
  }
};

}  // namespace

const FileSystems& system_file_systems() {
  static const LinuxFileSystems file_systems;
  return file_systems;
}

}  // namespace tessmark::platform
