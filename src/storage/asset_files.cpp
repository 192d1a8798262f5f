// Resolution of asset_files occurrences to verified paths, and hashing with change detection.
// Managed paths are walked with openat and O_NOFOLLOW from the data directory, so a link
// planted inside the data directory never serves a file from elsewhere.
#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "storage/asset_internal.h"
#include "storage/facet_sql.h"
#include "storage/storage_sql.h"
#include "storage/store_access.h"
#include "support/unique_fd.h"

namespace tessmark::storage {

using namespace asset_detail;

namespace {


using Fd = UniqueFd;

bool same_time(const std::optional<std::int64_t>& a, const std::optional<std::int64_t>& b) { return a == b; }

StorageResult<VerifiedFileInfo> hash_open_file(int fd, const std::string& path) {
  struct stat s0 {};
  if (::fstat(fd, &s0) != 0) return storage_fail(StorageError::io("读取资源文件句柄元数据", path, errno_code()));
  if (!S_ISREG(s0.st_mode)) return storage_fail(StorageError::invalid_data("资源路径不是文件：" + path));
  auto digest = hash_fd(fd, path, "读取资源文件", "资源文件大小溢出", AssetStep::kVerifiedHashChunk);
  if (!digest) return std::unexpected(digest.error());
  const std::uint64_t count = digest->byte_size;
  struct stat s1 {};
  if (::fstat(fd, &s1) != 0) return storage_fail(StorageError::io("复核资源文件句柄元数据", path, errno_code()));
  struct stat s2 {};
  if (::lstat(path.c_str(), &s2) != 0)
    return storage_fail(StorageError::io("复核资源文件路径元数据", path, errno_code()));
  auto t0 = filetime_to_unix_ms(s0.st_mtim), t1 = filetime_to_unix_ms(s1.st_mtim), t2 = filetime_to_unix_ms(s2.st_mtim);
  bool unchanged = count == static_cast<std::uint64_t>(s0.st_size) && s0.st_size == s1.st_size &&
                   s1.st_size == s2.st_size && same_time(t0, t1) && same_time(t1, t2) &&
                   s2.st_dev == s0.st_dev && s2.st_ino == s0.st_ino;
  if (!unchanged) return storage_fail(StorageError::invalid_data("读取期间资源文件发生变化：" + path));
  VerifiedFileInfo info;
  info.size = static_cast<std::uint64_t>(s2.st_size);
  info.modified_at_ms = t2;
  info.mode = s2.st_mode;
  info.sha256 = std::move(digest->sha256);
  return info;
}

// What sits at an occurrence's location, looked at without following any link.
struct Located {
  bool exists = false;
  struct stat st {};
  int dir_fd = -1;  // managed: the folder holding the file (owned); -1 for external paths
  std::string name;
};

StorageError not_a_file(std::int64_t pk, const std::string& path) {
  return StorageError::integrity("资源 occurrence 当前路径不是文件：asset_file_pk=" + std::to_string(pk) +
                                 ", path=" + path);
}

StorageResult<Located> locate_managed(const std::string& data_dir, const std::string& managed_path,
                                      const std::string& full, std::int64_t pk) {
  Located out;
  std::vector<std::string> names;
  for (const auto& c : split_components(managed_path))
    if (c.kind == ComponentKind::kName) names.push_back(c.text);
  int dir = ::open(data_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    if (errno == ENOENT) return out;
    return storage_fail(StorageError::io("读取资源 occurrence", full, errno_code()));
  }
  if (names.empty()) {
    ::close(dir);
    return storage_fail(not_a_file(pk, full));
  }
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    int next = ::openat(dir, names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = errno;
    ::close(dir);
    if (next < 0) {
      if (err == ENOENT) return out;
      if (err == ELOOP || err == ENOTDIR) return storage_fail(not_a_file(pk, full));
      return storage_fail(StorageError::io("读取资源 occurrence", full, errno_code(err)));
    }
    dir = next;
  }
  if (::fstatat(dir, names.back().c_str(), &out.st, AT_SYMLINK_NOFOLLOW) != 0) {
    int err = errno;
    ::close(dir);
    if (err == ENOENT) return out;
    return storage_fail(StorageError::io("读取资源 occurrence", full, errno_code(err)));
  }
  out.exists = true;
  out.dir_fd = dir;
  out.name = names.back();
  return out;
}

}  // namespace

StorageResult<VerifiedFileInfo> asset_file_open_verified(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) return storage_fail(StorageError::invalid_data("资源路径不是文件：" + path));
    return storage_fail(StorageError::io("打开资源文件", path, errno_code()));
  }
  Fd guard(fd);
  return hash_open_file(fd, path);
}

StorageResult<std::int64_t> asset_file_path_use_count(Connection& conn, const AssetFileRow& row) {
  if (row.managed_path)
    return facet_sql::query_int(conn, "SELECT count(*) FROM asset_files WHERE managed_path = ?1", *row.managed_path);
  if (row.external_path)
    return facet_sql::query_int(conn, "SELECT count(*) FROM asset_files WHERE external_path = ?1", *row.external_path);
  return 0;
}

StorageResult<std::optional<std::string>> asset_file_resolve_verified(StorageState& state, std::int64_t pk) {
  auto loaded = storage_get_asset_file(state, pk);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return std::optional<std::string>{};
  const AssetFileRow& row = **loaded;
  if (!row.is_present) return std::optional<std::string>{};
  std::int64_t uses = 0;
  {
    auto lease = store_access::lock_read(state);
    if (!lease) return std::unexpected(lease.error());
    auto count = asset_file_path_use_count(lease->conn(), row);
    if (!count) return std::unexpected(count.error());
    uses = *count;
  }
  return asset_file_check_occurrence(store_access::data_directory(state), row, uses);
}

StorageResult<std::optional<std::string>> asset_file_check_occurrence(const std::optional<std::string>& data_dir,
                                                                      const AssetFileRow& row, std::int64_t uses) {
  const std::int64_t pk = row.asset_file_pk;
  std::string path;
  Located where;
  if (row.managed_path) {
    if (!data_dir)
      return storage_fail(StorageError::invalid_data("当前存储没有磁盘数据目录，无法解析 managed asset"));
    auto joined = managed_path_resolve(*data_dir, *row.managed_path);
    if (!joined) return std::unexpected(joined.error());
    path = *joined;
    auto located = locate_managed(*data_dir, *row.managed_path, path, pk);
    if (!located) return std::unexpected(located.error());
    where = *located;
  } else if (row.external_path) {
    path = *row.external_path;
    if (::lstat(path.c_str(), &where.st) != 0) {
      if (errno == ENOENT) return std::optional<std::string>{};
      return storage_fail(StorageError::io("读取资源 occurrence", path, errno_code()));
    }
    where.exists = true;
  } else {
    return storage_fail(StorageError::integrity("资源文件既没有 managed_path 也没有 external_path：asset_file_pk=" +
                                                std::to_string(pk)));
  }
  Fd dir_guard(where.dir_fd);
  if (!where.exists) return std::optional<std::string>{};
  if (!S_ISREG(where.st.st_mode)) return storage_fail(not_a_file(pk, path));
  if (row.byte_size && *row.byte_size != static_cast<std::int64_t>(where.st.st_size))
    return storage_fail(StorageError::integrity("资源 occurrence 大小已变化：asset_file_pk=" + std::to_string(pk) +
                                                ", path=" + path));
  auto mtime = filetime_to_unix_ms(where.st.st_mtim);
  if (row.managed_path && !row.external_path && uses <= 1 &&
      (!row.modified_at_ms || (mtime && *mtime == *row.modified_at_ms)))
    return std::optional<std::string>(path);
  if (!row.sha256)
    return storage_fail(StorageError::integrity("资源 occurrence 缺少 sha256：asset_file_pk=" + std::to_string(pk)));
  StorageResult<VerifiedFileInfo> info;
  if (where.dir_fd >= 0) {
    int fd = ::openat(where.dir_fd, where.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
      if (errno == ELOOP) return storage_fail(StorageError::invalid_data("资源路径不是文件：" + path));
      return storage_fail(StorageError::io("打开资源文件", path, errno_code()));
    }
    Fd guard(fd);
    info = hash_open_file(fd, path);
  } else {
    info = asset_file_open_verified(path);
  }
  if (!info) return std::unexpected(info.error());
  if (!sha256_text_equal(info->sha256, *row.sha256))
    return storage_fail(StorageError::integrity("资源 occurrence 内容已变化，拒绝把旧引用解析为新内容：asset_file_pk=" +
                                                std::to_string(pk) + ", path=" + path));
  return std::optional<std::string>(path);
}

StorageResult<std::optional<std::string>> asset_file_recorded_sha256(StorageState& state, std::int64_t asset_file_pk) {
  auto row = storage_get_asset_file(state, asset_file_pk);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>();
  return (*row)->sha256;
}

}  // namespace tessmark::storage
