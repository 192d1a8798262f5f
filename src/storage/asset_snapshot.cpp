// Asset snapshot store: copies a source file into assets/<namespace>/<YYYY>/<MM>/ under its
// content digest, publishes it without replacing, and registers it in one write transaction.
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "platform/folder_entries.h"
#include "storage/asset_internal.h"
#include "storage/facet_sql.h"
#include "storage/storage_sql.h"
#include "storage/store_access.h"
#include "support/atomic_file.h"
#include "support/text.h"
#include "support/unique_fd.h"

namespace tessmark::storage {

using namespace asset_detail;

namespace {

// Keeps a copy of a source file in the data directory, named by the SHA-256 of its content, and
// records it in the database. asset_snapshot_create drives the whole path: hash the source, derive
// the target name, copy to a temporary file beside it, move that into place, verify the result and
// register it. Threads working on the same target take turns through a shared map of mutexes,
// while a file that appears from elsewhere is accepted only after its content has been hashed.
// asset_snapshot_release is the counterpart, which queues a snapshot for deletion once nothing
// refers to it.
constexpr std::size_t kChunk = 1048576;

using Fd = UniqueFd;

// Errors name the path in shown, so a message carries the spelling the caller passed in.
StorageResult<std::string> real_path(const std::string& path, const char* operation, const std::string& shown) {
  auto resolved = platform::canonical_path(path);
  if (!resolved) return storage_fail(StorageError::io(operation, shown, resolved.error()));
  return std::move(*resolved);
}

// Gives the extension in lower case, or an empty string if it is not 1 to 16 ASCII letters or
// digits. "photo.JPG" gives "jpg" and "a.tar.gz" gives "gz", but ".png" gives nothing because its
// only dot is the first character.
std::string usable_extension(const std::string& canonical_source) {
  std::string name = file_name(canonical_source);
  auto dot = name.rfind('.');
  if (name == ".." || dot == std::string::npos || dot == 0) return "";
  std::string ext = name.substr(dot + 1);
  if (ext.empty() || ext.size() > 16) return "";
  for (char c : ext)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return "";
  return ascii_lower(ext);
}

// Uses local time, so the same content captured in two different months is stored under two
// targets. The text, such as "2024/05", needs 8 bytes with its terminator.
std::string year_month_dir() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y/%m", &local);
  return buf;
}

// Process-wide registry of per-target mutexes; dead entries are swept on every call.
std::mutex g_locks_mutex;
// Weak pointers let a mutex die with its last user; the map alone does not keep it alive.
std::map<std::string, std::weak_ptr<std::mutex>> g_locks;

// Returns the mutex unlocked. g_locks_mutex protects only the map, and the caller must hold the
// returned pointer for as long as it holds the lock.
std::shared_ptr<std::mutex> asset_snapshot_path_lock(const std::string& target) {
  std::lock_guard guard(g_locks_mutex);
  for (auto it = g_locks.begin(); it != g_locks.end();) {
    if (it->second.expired()) it = g_locks.erase(it);
    else ++it;
  }
  // The last user can let go of the mutex between the sweep and this point, so lock() may still
  // give null; a new mutex then replaces the dead entry.
  if (auto it = g_locks.find(target); it != g_locks.end())
    if (auto live = it->second.lock()) return live;
  auto made = std::make_shared<std::mutex>();
  g_locks[target] = made;
  return made;
}

std::atomic<std::uint64_t> g_temp_counter{0};

// The file is created in the directory of the final target, so publishing is a move within one
// folder. Process id and counter make up the name, such as ".snapshot-4321-7.tmp".
StorageResult<std::pair<std::string, Fd>> asset_snapshot_create_temp(const std::string& directory) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::uint64_t n = g_temp_counter.fetch_add(1);
    std::string path =
        join_path(directory, ".snapshot-" + std::to_string(::getpid()) + "-" + std::to_string(n) + ".tmp");
    auto fd = platform::create_new_file(path, 0600);
    if (fd) return std::pair{path, std::move(*fd)};
    // A taken name may be left over from an earlier process with the same id, so the next number
    // is tried. Any other error ends the search at once.
    if (fd.error() == std::errc::file_exists) continue;
    return storage_fail(StorageError::io("创建资源快照临时文件", path, fd.error()));
  }
  return storage_fail(StorageError::integrity("无法为资源快照分配唯一临时文件"));
}

// Hashes the same bytes it writes, which ties the copy to the identity the target name was made
// from. On failure the temporary file is left for the caller to remove.
StorageResult<void> asset_snapshot_copy_to_temp(const std::string& source, const std::string& temp_path, int out_fd,
                                                const AssetSnapshotIdentity& identity) {
  // The source is opened a second time by path, so it may no longer be the file that was hashed;
  // the comparison after the loop settles that.
  auto in = platform::open_never_waiting(source, false);
  if (!in) return storage_fail(StorageError::io("重新打开资源快照源文件", source, in.error()));
  auto s1 = platform::open_file_facts(in->get());
  if (!s1) return storage_fail(StorageError::io("读取资源快照源句柄元数据", source, s1.error()));
  std::vector<char> buf(kChunk, 0);
  Sha256 hash;
  std::uint64_t count = 0;
  for (;;) {
    auto n = platform::read_some(in->get(), buf);
    if (!n) return storage_fail(StorageError::io("复制资源快照源文件", source, n.error()));
    if (*n == 0) break;
    if (auto ec = platform::write_all(out_fd, std::string_view(buf.data(), *n)))
      return storage_fail(StorageError::io("写入资源快照临时文件", temp_path, ec));
    // Tested before the addition, because an unsigned sum would wrap to a small number without
    // notice.
    if (count > UINT64_MAX - static_cast<std::uint64_t>(*n))
      return storage_fail(StorageError::invalid_data("资源快照大小溢出"));
    hash.update(std::string_view(buf.data(), *n));
    count += static_cast<std::uint64_t>(*n);
  }
  auto s2 = platform::open_file_facts(in->get());
  if (!s2) return storage_fail(StorageError::io("复核资源快照源句柄元数据", source, s2.error()));
  // Size and time must agree before and after the copy, and size and digest must equal the
  // identity. If a 100-byte source grows to 120 bytes during the copy, s2 differs from s1 and the
  // copy is refused. A source that was only touched since it was hashed still passes, as the
  // identity's time is not compared.
  bool same = count == s1->size && s1->size == s2->size && modified_ms(*s1) == modified_ms(*s2) &&
              s1->size == identity.byte_size && to_hex(hash.finish()) == identity.sha256;
  if (!same)
    return storage_fail(StorageError::invalid_data("资源快照源文件在身份检查与复制之间发生变化：" + source));
  // The copy carries the source's time, so that later resolutions can trust it without hashing.
  (void)platform::copy_file_times(in->get(), out_fd);  // without the time the next resolution hashes the copy instead
  // The content is flushed before the file gets its final name, so a crash should not leave that
  // name on half-written data.
  if (auto ec = platform::sync_file(out_fd)) return storage_fail(StorageError::io("落盘资源快照临时文件", temp_path, ec));
  return {};
}

// Links are not followed, so even a dangling link at the target counts as present and is then
// rejected by the verification. False means the metadata could not be read, whatever the cause.
bool metadata_readable(const std::string& path) {
  return platform::path_facts(path, false).has_value();
}

// Returns true when this call put the target in place and false when an identical file was already
// there. The caller keeps that answer to know whether it may remove the target after a failed
// registration.
StorageResult<bool> asset_snapshot_publish(const std::string& temp, const std::string& target,
                                           std::uint64_t byte_size, const std::string& sha256) {
  // The existing target is verified before the temporary copy is given up. A copy that has already
  // gone is no error.
  auto reuse = [&](const char* cleanup_op) -> StorageResult<bool> {
    if (auto v = asset_snapshot_verify_existing(target, byte_size, sha256); !v) return std::unexpected(v.error());
    if (auto ec = platform::remove_file(temp); ec && ec != std::errc::no_such_file_or_directory)
      return storage_fail(StorageError::io(cleanup_op, temp, ec));
    return false;
  };
  if (metadata_readable(target)) return reuse("清理重复资源快照临时文件");
  std::error_code moved = move_file_write_through(temp, target);
  if (!moved) return true;
  // The target can appear between the check above and the move, for example from another process.
  // That counts as reuse if the content matches, and only a failure without a target is reported
  // as a failed publish.
  if (moved == std::errc::file_exists || metadata_readable(target)) return reuse("清理并发资源快照临时文件");
  (void)platform::remove_file(temp);
  return storage_fail(StorageError::io("发布资源快照", target, moved));
}

}  // namespace

// Size, digest and time all come from one open handle, so replacing the path during the read
// cannot mix two files.
StorageResult<AssetSnapshotIdentity> asset_snapshot_hash_source(const std::string& source) {
  auto fd = platform::open_never_waiting(source, false);
  if (!fd) return storage_fail(StorageError::io("打开资源快照源文件", source, fd.error()));
  auto s0 = platform::open_file_facts(fd->get());
  if (!s0) return storage_fail(StorageError::io("读取资源快照源句柄元数据", source, s0.error()));
  if (!s0->is_regular()) return storage_fail(StorageError::invalid_data("资源快照源路径不是文件：" + source));
  auto digest = hash_fd(fd->get(), source, "读取资源快照源文件", "资源快照大小溢出", AssetStep::kSnapshotHashChunk);
  if (!digest) return std::unexpected(digest.error());
  const std::uint64_t count = digest->byte_size;
  auto s1 = platform::open_file_facts(fd->get());
  if (!s1) return storage_fail(StorageError::io("复核资源快照源句柄元数据", source, s1.error()));
  auto t0 = modified_ms(*s0);
  // The bytes read must equal the size at the start, and size and time must be the same at the
  // end; otherwise the digest might describe a state the file never had.
  if (count != s0->size || s0->size != s1->size || t0 != modified_ms(*s1))
    return storage_fail(StorageError::invalid_data("读取期间资源快照源文件发生变化：" + source));
  return AssetSnapshotIdentity{std::move(digest->sha256), count, t0};
}

// Reads and hashes the whole file on each call. A path that cannot be read gives an I/O error,
// while a file of the wrong type, size or content gives an integrity error.
StorageResult<void> asset_snapshot_verify_existing(const std::string& path, std::uint64_t byte_size,
                                                   const std::string& sha256) {
  // A link under a content-addressed name is never trusted, so metadata is read without following it.
  auto st = platform::path_facts(path, false);
  if (!st) return storage_fail(StorageError::io("读取既有资源快照", path, st.error()));
  auto mismatch = [&] { return storage_fail(StorageError::integrity("内容寻址资源快照与其文件名身份不符：" + path)); };
  if (!st->is_regular()) return mismatch();
  auto fd = platform::open_never_waiting(path, true);
  if (!fd) return storage_fail(StorageError::io("打开资源快照", path, fd.error()));
  auto digest = hash_fd(fd->get(), path, "读取资源快照", "资源快照大小溢出", std::nullopt);
  if (!digest) return std::unexpected(digest.error());
  if (st->size != byte_size || digest->sha256 != sha256) return mismatch();
  return {};
}

// Runs the registration in one transaction under the write lease. The target must already be in
// place, and created must be true only if this caller published it, because it permits removing
// the file on failure.
StorageResult<AssetSnapshot> asset_snapshot_register(StorageState& state, const AssetRegistration& registration,
                                                     const std::string& target, bool created,
                                                     std::uint64_t byte_size, const std::string& sha256) {
  auto lease = store_access::lock_write(state);
  if (!lease) return std::unexpected(lease.error());
  Connection& conn = lease->conn();
  sqlite3* db = conn.handle();
  // IMMEDIATE takes SQLite's write lock at the start, so no other writer can get between the
  // lookups and the inserts.
  if (auto r = facet_sql::exec(db, "BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
  // Every failure after BEGIN must leave through here, or the connection would be returned with
  // its transaction still open.
  auto abort = [&](StorageError e) -> StorageResult<AssetSnapshot> {
    store_access::rollback_if_open(db);
    return std::unexpected(std::move(e));
  };
  if (auto r = ai_write_context_begin(conn); !r) return abort(r.error());
  auto keys = register_asset_by_sha256(conn, registration);
  StorageResult<std::int64_t> key = keys ? (keys->size() == 1 ? StorageResult<std::int64_t>((*keys)[0])
                                                              : storage_fail(StorageError::invalid_data(
                                                                    "期望资源恰好注册一个文件，实际为 " +
                                                                    std::to_string(keys->size()) + " 个")))
                                         : storage_fail(keys.error());
  if (!key) {
    StorageError error = key.error();
    // A file this call created is removed again if its registration failed. One that was there
    // before is never touched, since earlier rows may depend on it.
    if (created && !registration.files.empty()) {
      const auto& file = registration.files.front();
      auto named = facet_sql::query_int(conn, "SELECT count(*) FROM asset_files WHERE managed_path = ?1 AND sha256 = ?2",
                                        file.managed_path, file.sha256);
      // If the lookup fails it is unknown whether a row names the file, so the file stays and this
      // error replaces the first one.
      if (!named) {
        error = named.error();
      } else if (*named == 0 && asset_snapshot_verify_existing(target, byte_size, sha256)) {
        if (std::error_code cause = platform::remove_file(target); cause && cause != std::errc::no_such_file_or_directory) {
          // Both failures are reported in one message, because the file left on disk has no row to
          // find it by.
          error = StorageError::integrity(error.display() + "；清理未登记资源快照失败（" + utf8_lossy(target) + "）：" +
                                          cause.message());
        }
      }
    }
    return abort(std::move(error));
  }
  if (auto r = ai_write_context_finish(conn); !r) return abort(r.error());
  if (auto r = facet_sql::exec(db, "COMMIT"); !r) return abort(r.error());
  return AssetSnapshot{target, *key};
}

// Returns no value on success and the error text on failure. A snapshot that is still referenced,
// or is retained, also counts as success, so the caller cannot tell queued from kept.
std::optional<std::string> asset_snapshot_release(StorageState& state, std::int64_t asset_file_pk) {
  std::int64_t now = now_unix_ms();
  auto done = store_access::write_transaction<bool>(state, [&](Connection& conn) -> StorageResult<bool> {
    auto count = asset_file_reference_count(conn, asset_file_pk);
    if (!count) return std::unexpected(count.error());
    // Leaves quietly here because asset_gc_enqueue treats a remaining reference as an error. The
    // count and the queueing share one transaction, so no reference can be added between them.
    if (*count > 0) return false;
    return asset_gc_enqueue(conn, asset_file_pk, now, now);
  });
  if (!done) return done.error().display();
  return std::nullopt;
}

// Arguments and paths are checked before the source is hashed, and the database is written only in
// the last step. Repeating the call for unchanged content in the same month reuses the stored
// file.
StorageResult<AssetSnapshot> asset_snapshot_create(StorageState& state, const std::string& source_path,
                                                   const std::string& kind, const std::string& role,
                                                   const std::string& name_space) {
  if (trim_ascii_whitespace(name_space).empty())
    return storage_fail(StorageError::invalid_data("资源快照 namespace 不能为空"));
  // Must be one folder name: "notes/img" fails on the slash, and a backslash is refused as well.
  if (name_space.find('/') != std::string::npos || name_space.find('\\') != std::string::npos ||
      split_components(name_space).size() != 1)
    return storage_fail(StorageError::invalid_data("资源快照 namespace 不是安全的单层目录名：" + name_space));
  // Gives for example "assets/clips/2024/05" for the namespace "clips".
  std::string managed_directory = "assets/" + name_space + "/" + year_month_dir();
  auto data_dir = store_access::data_directory(state);
  if (!data_dir) return storage_fail(StorageError::invalid_data("资源快照要求磁盘数据库数据目录"));
  if (trim_ascii_whitespace(kind).empty() || trim_ascii_whitespace(role).empty())
    return storage_fail(StorageError::invalid_data("资源快照 kind/role 不能为空"));
  // Only plain names and current-directory parts pass, and this runs before any folder is created.
  for (const auto& c : split_components(managed_directory))
    if (c.kind != ComponentKind::kName && c.kind != ComponentKind::kCurDir)
      return storage_fail(
          StorageError::invalid_data("资源快照 managed_directory 不是安全相对路径：" + managed_directory));

  std::error_code ec;
  std::filesystem::create_directories(*data_dir, ec);
  if (ec) return storage_fail(StorageError::io("创建资源快照数据目录", *data_dir, ec));
  // The directory must exist before it can be resolved. This resolved form is the base for both
  // containment checks and for the stored relative path.
  auto data_real = real_path(*data_dir, "解析资源快照数据目录", *data_dir);
  if (!data_real) return std::unexpected(data_real.error());
  // Links are resolved first, so the extension comes from the real file: a link "latest" to
  // "shot.png" gives "png".
  auto source = real_path(source_path, "解析资源快照源文件", source_path);
  if (!source) return std::unexpected(source.error());
  auto sst = platform::path_facts(*source, true);
  if (!sst) return storage_fail(StorageError::io("读取资源快照源文件", *source, sst.error()));
  if (!sst->is_regular()) return storage_fail(StorageError::invalid_data("资源快照源路径不是文件：" + *source));

  std::string shard_joined = join_path(*data_real, managed_directory);
  create_owner_directories(shard_joined, ec);
  if (ec) return storage_fail(StorageError::io("创建资源快照分片目录", shard_joined, ec));
  // Resolved again after creation, because a link inside the shard path could lead out of the data
  // directory; the check below compares real locations.
  auto shard = real_path(shard_joined, "解析资源快照分片目录", shard_joined);
  if (!shard) return std::unexpected(shard.error());
  // Exact-case containment: on Linux two names differing in case are different folders.
  if (!path_strip_prefix(*data_real, *shard))
    return storage_fail(StorageError::invalid_data("资源快照 managed_directory 通过重解析点逃逸数据目录：" + *shard));

  auto identity = asset_snapshot_hash_source(*source);
  if (!identity) return std::unexpected(identity.error());
  run_step_hook(AssetStep::kSnapshotAfterHash);
  std::string ext = usable_extension(*source);
  std::string target = join_path(*shard, ext.empty() ? identity->sha256 : identity->sha256 + "." + ext);

  // The pointer is declared before the guard and so outlives it. The lock is held until
  // registration ends, so a failed registration cannot remove a file that another thread of this
  // process has just found.
  auto target_mutex = asset_snapshot_path_lock(target);
  std::lock_guard target_guard(*target_mutex);

  bool created = false;
  // created stays false on this path, which keeps a failed registration from deleting a file that
  // was already there.
  if (metadata_readable(target)) {
    if (auto v = asset_snapshot_verify_existing(target, identity->byte_size, identity->sha256); !v)
      return std::unexpected(v.error());
  } else {
    auto temp = asset_snapshot_create_temp(*shard);
    if (!temp) return std::unexpected(temp.error());
    Fd out = std::move(temp->second);
    const std::string& temp_path = temp->first;
    auto copied = asset_snapshot_copy_to_temp(*source, temp_path, out.get(), *identity);
    // The handle is closed before the file is removed or moved.
    out.reset();
    if (!copied) {
      (void)platform::remove_file(temp_path);
      return std::unexpected(copied.error());
    }
    run_step_hook(AssetStep::kSnapshotAfterCopy);
    // The temporary name is removed afterwards whatever the outcome, and that result is ignored
    // because a successful move has already taken the name away.
    auto published = asset_snapshot_publish(temp_path, target, identity->byte_size, identity->sha256);
    (void)platform::remove_file(temp_path);
    if (!published) return std::unexpected(published.error());
    created = *published;
  }

  auto canonical = real_path(target, "解析资源快照目标", target);
  if (!canonical) return std::unexpected(canonical.error());
  // Runs for reused and new targets alike, so a freshly published file is read back from its final
  // place before a row points to it.
  if (auto v = asset_snapshot_verify_existing(*canonical, identity->byte_size, identity->sha256); !v)
    return std::unexpected(v.error());
  // The database stores the path relative to the data directory, so the prefix is taken off the
  // resolved target and the rest is brought into the normal form validate_file demands.
  auto relative = path_strip_prefix(*data_real, *canonical);
  if (!relative) return storage_fail(StorageError::integrity("资源快照目标逃逸数据目录：" + *canonical));
  auto managed_path = normalize_managed_path(*relative);
  if (!managed_path) return std::unexpected(managed_path.error());

  AssetRegistration registration;
  registration.byte_size = static_cast<std::int64_t>(identity->byte_size);
  registration.created_at_ms = now_unix_ms();
  registration.kind = kind;
  registration.status = "available";
  registration.content_sha256 = identity->sha256;
  // Taken from the extension, not from the content.
  registration.media_type = image_mime_for_extension(*canonical);
  AssetFileRegistration file;
  file.byte_size = static_cast<std::int64_t>(identity->byte_size);
  // The time of the source when it was hashed, not the time of the copy.
  file.modified_at_ms = identity->modified_at_ms;
  file.role = role;
  file.managed_path = *managed_path;
  file.sha256 = identity->sha256;
  file.is_present = true;
  registration.files.push_back(std::move(file));
  // A bad record is caught before the write lease is taken. register_asset_by_sha256 repeats the
  // check inside the transaction.
  if (auto v = validate_asset_record(registration); !v) return std::unexpected(v.error());
  return asset_snapshot_register(state, registration, *canonical, created, identity->byte_size, identity->sha256);
}

}  // namespace tessmark::storage
