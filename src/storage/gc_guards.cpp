// GC file-system guards: before anything is moved, created or deleted, prove the path lies
// inside the data directory lexically, without links on the way, and by its real location,
// that the data directory was not swapped, and that a file is still the queued one.
#include <filesystem>
#include <vector>

#include "platform/file_facts.h"
#include "storage/asset_internal.h"

namespace tessmark::storage {

using namespace asset_detail;

namespace {

// Components of `path` after the data directory, or nullopt when it does not start with it.
std::optional<std::vector<Component>> strip_data_dir(const std::string& data_dir, const std::string& path) {
  auto base = split_components(data_dir);
  auto full = split_components(path);
  // A path with fewer components than the data directory cannot lie in it, and refusing it here
  // keeps `full[i]` and the range below in bounds. A path equal to the data directory passes with
  // an empty rest.
  if (full.size() < base.size()) return std::nullopt;
  // Whole components are compared, not characters: with /srv/data as the data directory,
  // /srv/database/x is refused because "database" differs from "data".
  for (std::size_t i = 0; i < base.size(); ++i)
    if (base[i].kind != full[i].kind || base[i].text != full[i].text) return std::nullopt;
  return std::vector<Component>(full.begin() + static_cast<std::ptrdiff_t>(base.size()), full.end());
}

StorageError outside(const std::string& label, const std::string& path) {
  return StorageError::integrity(label + "不在数据目录词法边界内：" + path);
}
StorageError non_plain(const std::string& label, const std::string& path) {
  return StorageError::integrity(label + "包含非规范路径组件：" + path);
}
StorageError link_refusal(const std::string& label, const std::string& prefix) {
  return StorageError::integrity(label + "包含 symlink/junction/reparse point，拒绝物理操作：" + prefix);
}

StorageResult<std::string> resolve_real(const std::string& path, const char* operation) {
  auto resolved = platform::canonical_path(path);
  if (!resolved) return storage_fail(StorageError::io(operation, path, resolved.error()));
  return std::move(*resolved);
}

StorageResult<void> typed_check(const std::string& data_dir, const GcDataDirReal& real, const std::string& path,
                                const std::string& label, bool want_dir) {
  // The link walk comes first, so that a link is refused before the type behind it is asked for.
  if (auto r = gc_path_components_check(data_dir, path, label); !r) return r;
  auto st = platform::path_facts(path, true);
  if (!st)
    return storage_fail(StorageError::io(want_dir ? "读取资源 GC 目录元数据" : "读取资源 GC 文件元数据", path,
                                         st.error()));
  if (st->type != (want_dir ? platform::FileType::kDirectory : platform::FileType::kRegular))
    return storage_fail(StorageError::integrity(label + (want_dir ? "不是目录：" : "不是普通文件：") + path));
  return gc_real_path_check(data_dir, real, path, label);
}

}  // namespace

StorageResult<GcDataDirReal> gc_data_dir_real(const std::string& data_dir, const char* operation) {
  auto real = resolve_real(data_dir, operation);
  if (!real) return std::unexpected(real.error());
  // Device and inode are kept beside the resolved path because gc_real_path_check compares all
  // three later: another directory put under the same name can show by its inode while the path
  // still matches.
  auto st = platform::path_facts(*real, true);
  if (!st) return storage_fail(StorageError::io(operation, data_dir, st.error()));
  return GcDataDirReal{*real, static_cast<dev_t>(st->device), static_cast<ino_t>(st->inode)};
}

StorageResult<bool> gc_path_exists(const std::string& path) {
  auto st = platform::path_facts(path, false);
  if (st) return true;
  // Only a missing entry counts as absent. Any other failure, such as a denied permission, goes
  // back as an error, so that a caller does not take an unreadable path for a free one.
  if (st.error() == std::errc::no_such_file_or_directory) return false;
  return storage_fail(StorageError::io("检查资源 GC 路径", path, st.error()));
}

StorageResult<void> gc_path_components_check(const std::string& data_dir, const std::string& path,
                                             const std::string& label) {
  auto rest = strip_data_dir(data_dir, path);
  if (!rest) return storage_fail(outside(label, path));
  // Every component is checked before the first lookup, so the prefixes built below go down one
  // plain name at a time.
  for (const auto& c : *rest)
    if (c.kind != ComponentKind::kName) return storage_fail(non_plain(label, path));
  std::string prefix = data_dir;
  // Each level is looked at, since a link in the middle would redirect everything under it. For
  // data directory /d and path /d/a/b these are /d/a and /d/a/b; /d itself is not tested for being
  // a link. A missing level is an error here, unlike in gc_ensure_directory.
  for (const auto& c : *rest) {
    prefix = join_path(prefix, c.text);
    auto st = platform::path_facts(prefix, false);
    if (!st) return storage_fail(StorageError::io("读取资源 GC 路径组件", prefix, st.error()));
    if (st->type == platform::FileType::kSymlink) return storage_fail(link_refusal(label, prefix));
  }
  return {};
}

StorageResult<void> gc_real_path_check(const std::string& data_dir, const GcDataDirReal& real,
                                       const std::string& path, const std::string& label) {
  auto again = gc_data_dir_real(data_dir, "重新解析资源 GC 数据目录");
  if (!again) return std::unexpected(again.error());
  if (again->path != real.path || again->dev != real.dev || again->ino != real.ino)
    return storage_fail(StorageError::integrity("资源 GC 数据目录在操作期间发生替换：" + data_dir));
  auto resolved = resolve_real(path, "解析资源 GC 真实路径");
  if (!resolved) return std::unexpected(resolved.error());
  // Compared with the real data directory and not with `data_dir`, which may itself be reached
  // through a link and then would not be a prefix of a resolved path.
  if (!path_strip_prefix(real.path, *resolved))
    return storage_fail(StorageError::integrity(label + "真实路径逃逸数据目录：" + path + " -> " + *resolved));
  return {};
}

StorageResult<void> gc_regular_file_check(const std::string& data_dir, const GcDataDirReal& real,
                                          const std::string& path, const std::string& label) {
  return typed_check(data_dir, real, path, label, false);
}

StorageResult<void> gc_directory_check(const std::string& data_dir, const GcDataDirReal& real,
                                       const std::string& path, const std::string& label) {
  return typed_check(data_dir, real, path, label, true);
}

StorageResult<void> gc_ensure_directory(const std::string& data_dir, const GcDataDirReal& real,
                                        const std::string& path, const std::string& label) {
  auto rest = strip_data_dir(data_dir, path);
  if (!rest) return storage_fail(outside(label, path));
  for (const auto& c : *rest)
    if (c.kind != ComponentKind::kName) return storage_fail(non_plain(label, path));
  std::string prefix = data_dir;
  for (const auto& c : *rest) {
    prefix = join_path(prefix, c.text);
    auto st = platform::path_facts(prefix, false);
    if (!st) {
      // Nothing can exist beneath a missing level, so the walk ends here without an error.
      if (st.error() == std::errc::no_such_file_or_directory) break;
      return storage_fail(StorageError::io("检查资源 GC 路径组件", prefix, st.error()));
    }
    if (st->type == platform::FileType::kSymlink) return storage_fail(link_refusal(label, prefix));
  }
  // Climbs from the full path to the nearest entry that exists, the part whose real location can
  // be checked. With /d/a present and /d/a/b/c wanted, it tries /d/a/b/c, then /d/a/b, and stops
  // at /d/a.
  std::string ancestor = path;
  for (;;) {
    if (ancestor.empty()) return storage_fail(StorageError::integrity(label + "找不到数据目录内的现有父目录：" + path));
    auto st = platform::path_facts(ancestor, false);
    if (st) break;
    if (st.error() != std::errc::no_such_file_or_directory)
      return storage_fail(StorageError::io("检查资源 GC 路径", ancestor, st.error()));
    std::string up = parent_path(ancestor);
    // When parent_path gives back its own argument there is no higher level; the empty string
    // makes the next turn refuse instead of looping forever.
    ancestor = up == ancestor ? std::string() : up;
  }
  // Must come before the creation, as create_directories would make the new levels wherever the
  // ancestor really leads.
  if (auto r = gc_real_path_check(data_dir, real, ancestor, label); !r) return r;
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return storage_fail(StorageError::io("创建资源 GC 目录", path, ec));
  // The finished path goes through the whole check, as the steps above saw only the levels that
  // existed before.
  return gc_directory_check(data_dir, real, path, label);
}

StorageResult<void> gc_file_identity_check(const std::string& data_dir, const GcDataDirReal& real,
                                           const GcExpectedIdentity& expected, const std::string& path,
                                           const std::string& label, bool* identity_changed) {
  if (auto r = gc_regular_file_check(data_dir, real, path, label); !r) return r;
  auto st = platform::path_facts(path, true);
  if (!st) return storage_fail(StorageError::io("读取 GC 文件身份", path, st.error()));
  auto actual = st->size;
  // Marks the failure as a changed file; I/O errors and refused paths leave the flag as it was. It
  // is never set to false here, so a caller must clear it first, or pass null.
  const auto changed = [&](std::string text) {
    if (identity_changed) *identity_changed = true;
    return storage_fail(StorageError::integrity(label + std::move(text)));
  };
  // Comparing sizes needs no read of the content: a file of 4100 bytes queued as 4096 is refused
  // before any hashing.
  if (actual != expected.byte_size)
    return changed("大小与入队身份不一致，拒绝物理操作：expected=" + std::to_string(expected.byte_size) +
                   ", actual=" + std::to_string(actual) + ", path=" + path);
  auto digest = gc_file_sha256(path);
  if (!digest) return std::unexpected(digest.error());
  if (!sha256_text_equal(*digest, expected.sha256)) return changed(" SHA-256 与入队身份不一致，拒绝物理操作：path=" + path);
  return {};
}

StorageResult<std::string> gc_file_sha256(const std::string& path) {
  auto fd = platform::open_never_waiting(path, true);
  if (!fd) return storage_fail(StorageError::io("打开 GC 文件计算 SHA-256", path, fd.error()));
  std::vector<char> buf(65536, 0);
  Sha256 hash;
  for (;;) {
    auto n = platform::read_some(fd->get(), buf);
    if (!n) return storage_fail(StorageError::io("读取 GC 文件计算 SHA-256", path, n.error()));
    if (*n == 0) break;
    // Only the first `*n` bytes belong to this read; the rest of the buffer may hold older ones. A
    // file of 70000 bytes may come as 65536, then 4464, then 0, which ends the loop.
    hash.update(std::string_view(buf.data(), *n));
  }
  return to_hex(hash.finish());
}

}  // namespace tessmark::storage
