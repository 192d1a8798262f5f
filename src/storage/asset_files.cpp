// Resolution of asset_files occurrences to verified paths, and hashing with change detection.
// Managed paths are walked one name at a time, never through a link, from the data directory, so a link
// planted inside the data directory never serves a file from elsewhere.
#include <sys/stat.h>

#include <vector>

#include "platform/anchored_files.h"
#include "platform/file_facts.h"
#include "storage/asset_internal.h"
#include "storage/facet_sql.h"
#include "storage/storage_sql.h"
#include "storage/store_access.h"
#include "support/unique_fd.h"

namespace tessmark::storage {

using namespace asset_detail;

namespace {


using Fd = UniqueFd;

// Turns an asset row into a usable path, into an empty result when the row or its file is gone, or
// into an error when disk and row disagree. asset_file_resolve_verified loads the row, counts the
// rows sharing its path and hands both to asset_file_check_occurrence, which locates the file,
// compares size and time, and hashes the content unless those settle it. Managed files are reached
// through folder handles, and the last handle is kept so that hashing opens the file in that same
// folder. Both hashing routes end in hash_open_file.
bool same_time(const std::optional<std::int64_t>& a, const std::optional<std::int64_t>& b) { return a == b; }

// Takes the facts of the open handle before and after reading, then those of the path, and accepts
// the digest only if all three agree. The handle checks catch a write during the read; the path
// check catches another file having been put under the same name.
StorageResult<VerifiedFileInfo> hash_open_file(int fd, const std::string& path) {
  auto s0 = platform::open_file_facts(fd);
  if (!s0) return storage_fail(StorageError::io("读取资源文件句柄元数据", path, s0.error()));
  if (!s0->is_regular()) return storage_fail(StorageError::invalid_data("资源路径不是文件：" + path));
  auto digest = hash_fd(fd, path, "读取资源文件", "资源文件大小溢出", AssetStep::kVerifiedHashChunk);
  if (!digest) return std::unexpected(digest.error());
  const std::uint64_t count = digest->byte_size;
  auto s1 = platform::open_file_facts(fd);
  if (!s1) return storage_fail(StorageError::io("复核资源文件句柄元数据", path, s1.error()));
  auto s2 = platform::path_facts(path, false);
  if (!s2) return storage_fail(StorageError::io("复核资源文件路径元数据", path, s2.error()));
  // Times are compared in whole milliseconds. A time before 1970 is absent, and two absent times
  // count as equal.
  auto t0 = modified_ms(*s0), t1 = modified_ms(*s1), t2 = modified_ms(*s2);
  bool unchanged = count == s0->size && s0->size == s1->size && s1->size == s2->size && same_time(t0, t1) &&
                   same_time(t1, t2) && s2->device == s0->device && s2->inode == s0->inode;
  if (!unchanged) return storage_fail(StorageError::invalid_data("读取期间资源文件发生变化：" + path));
  VerifiedFileInfo info;
  info.size = s2->size;
  info.modified_at_ms = t2;
  // The same file as the regular one opened (device and inode agree).
  info.mode = S_IFREG | s2->permissions;
  info.sha256 = std::move(digest->sha256);
  return info;
}

// What sits at an occurrence's location, looked at without following any link.
struct Located {
  bool exists = false;
  bool is_file = false;
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified_at_ms;
  Fd dir;  // managed: the folder holding the file; none for external paths
  std::string name;
};

StorageError not_a_file(std::int64_t pk, const std::string& path) {
  return StorageError::integrity("资源 occurrence 当前路径不是文件：asset_file_pk=" + std::to_string(pk) +
                                 ", path=" + path);
}

// A missing data directory, folder or file is a normal result with exists left false; other
// failures are errors. On success the result owns the handle of the containing folder.
StorageResult<Located> locate_managed(const std::string& data_dir, const std::string& managed_path,
                                      const std::string& full, std::int64_t pk) {
  Located out;
  std::vector<std::string> names;
  // Keeps names only, so "a/./b.png" gives "a" and "b.png". Dropping the other kinds is sound
  // because the caller has managed_path_resolve refuse "..", roots and prefixes first.
  for (const auto& c : split_components(managed_path))
    if (c.kind == ComponentKind::kName) names.push_back(c.text);
  auto dir = platform::open_folder_to_walk(data_dir);
  if (!dir) {
    if (dir.error() == std::errc::no_such_file_or_directory) return out;
    return storage_fail(StorageError::io("读取资源 occurrence", full, dir.error()));
  }
  // A path such as "" or "." names the data directory itself, which is not a file.
  if (names.empty()) return storage_fail(not_a_file(pk, full));
  // Stops before the last name: for "a/b/c.png" it opens "a" and "b", and "c.png" is only looked
  // at below.
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    auto next = platform::open_child_folder_to_walk(dir->get(), names[i]);
    if (!next) {
      const std::error_code err = next.error();
      if (err == std::errc::no_such_file_or_directory) return out;
      // A link or a plain file in a folder's place is reported as an error, not as a missing file.
      if (err == std::errc::too_many_symbolic_link_levels || err == std::errc::not_a_directory)
        return storage_fail(not_a_file(pk, full));
      return storage_fail(StorageError::io("读取资源 occurrence", full, err));
    }
    *dir = std::move(*next);
  }
  auto facts = platform::entry_facts(dir->get(), names.back());
  if (!facts) return storage_fail(StorageError::io("读取资源 occurrence", full, facts.error()));
  if (facts->type == platform::EntryType::kMissing) return out;
  out.exists = true;
  out.is_file = facts->type == platform::EntryType::kFile;
  out.size = facts->identity.size;
  out.modified_at_ms = modified_ms(facts->identity.modified_ns);
  out.dir = std::move(*dir);
  out.name = names.back();
  return out;
}

}  // namespace

StorageResult<VerifiedFileInfo> asset_file_open_verified(const std::string& path) {
  auto fd = platform::open_never_waiting(path, true);
  if (!fd) {
    if (fd.error() == std::errc::too_many_symbolic_link_levels)
      return storage_fail(StorageError::invalid_data("资源路径不是文件：" + path));
    return storage_fail(StorageError::io("打开资源文件", path, fd.error()));
  }
  return hash_open_file(fd->get(), path);
}

// The count includes the row itself once it is stored, so 1 means that nothing else shares the
// path. The managed path takes precedence when both are set.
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
  // Declared outside the block so that the read lease ends before the file is examined; hashing a
  // large file then does not hold it.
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

// An empty result means the file is absent. A file that exists but does not match its row is an
// error, so callers can tell loss from change.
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
    where = std::move(*located);
  } else if (row.external_path) {
    path = *row.external_path;
    auto facts = platform::path_facts(path, false);
    if (!facts) {
      if (facts.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>{};
      return storage_fail(StorageError::io("读取资源 occurrence", path, facts.error()));
    }
    where.exists = true;
    where.is_file = facts->is_regular();
    where.size = facts->size;
    where.modified_at_ms = modified_ms(*facts);
  } else {
    return storage_fail(StorageError::integrity("资源文件既没有 managed_path 也没有 external_path：asset_file_pk=" +
                                                std::to_string(pk)));
  }
  if (!where.exists) return std::optional<std::string>{};
  if (!where.is_file) return storage_fail(not_a_file(pk, path));
  // A row without a recorded size skips this test. It comes before hashing because a different
  // size already proves different content.
  if (row.byte_size && *row.byte_size != static_cast<std::int64_t>(where.size))
    return storage_fail(StorageError::integrity("资源 occurrence 大小已变化：asset_file_pk=" + std::to_string(pk) +
                                                ", path=" + path));
  const auto& mtime = where.modified_at_ms;
  // The only way to succeed without hashing. With a recorded time of 5000, a managed file at 5000
  // with one use passes at once; at 5001, or with two uses, it is hashed. A row with no recorded
  // time also passes, but one whose file has no readable time does not.
  if (row.managed_path && !row.external_path && uses <= 1 &&
      (!row.modified_at_ms || (mtime && *mtime == *row.modified_at_ms)))
    return std::optional<std::string>(path);
  if (!row.sha256)
    return storage_fail(StorageError::integrity("资源 occurrence 缺少 sha256：asset_file_pk=" + std::to_string(pk)));
  StorageResult<VerifiedFileInfo> info;
  if (where.dir) {
    // Opens by name inside the folder already held, so renaming or replacing a parent folder after
    // the lookup cannot redirect this open.
    auto fd = platform::open_file_at(where.dir.get(), where.name, false);
    if (!fd) {
      // A link, or anything but a regular file that took the file's place since it was looked at.
      if (fd.error() == std::errc::too_many_symbolic_link_levels || fd.error() == std::errc::invalid_argument)
        return storage_fail(StorageError::invalid_data("资源路径不是文件：" + path));
      return storage_fail(StorageError::io("打开资源文件", path, fd.error()));
    }
    info = hash_open_file(fd->get(), path);
  } else {
    info = asset_file_open_verified(path);
  }
  if (!info) return std::unexpected(info.error());
  if (!sha256_text_equal(info->sha256, *row.sha256))
    return storage_fail(StorageError::integrity("资源 occurrence 内容已变化，拒绝把旧引用解析为新内容：asset_file_pk=" +
                                                std::to_string(pk) + ", path=" + path));
  return std::optional<std::string>(path);
}

// Reads the row only and does not touch the disk. An unknown row and a row without a hash both
// give an empty result.
StorageResult<std::optional<std::string>> asset_file_recorded_sha256(StorageState& state, std::int64_t asset_file_pk) {
  auto row = storage_get_asset_file(state, asset_file_pk);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>();
  return (*row)->sha256;
}

}  // namespace tessmark::storage
