// Which managed asset occurrence a file of the data directory is, and the guarded
// release of such a file to the asset garbage collector (never a direct delete).
#include <chrono>
#include <climits>

#include "platform/file_facts.h"
#include "storage/assets.h"
#include "storage/storage_sql.h"
#include "support/text.h"

namespace tessmark::storage {
namespace {

// Shared by resolve_data_dir_file and data_dir_guard for a data directory that is absent, empty or
// not valid UTF-8.
constexpr const char* kNoDataDir = "当前存储没有磁盘数据目录，无法解析 managed asset";

// The path with every link resolved, or absent (missing file, unreadable component).
std::optional<std::string> canonical(const std::string& path) {
  auto real = platform::canonical_path(path);
  if (!real) return std::nullopt;
  return std::move(*real);
}

// Uses the wall clock, counted from the Unix epoch, because the value is handed to the collector's
// queue and must keep its meaning after a restart.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Reads column 0 of every row, so the statement must select the integer first and have its
// parameters bound already.
StorageResult<std::vector<std::int64_t>> collect_i64_column(Statement& statement) {
  return statement.read_all([](const Row& row) { return row.get_i64(0); });
}

// Compares the text exactly and resolves no links, so the path must be given as it was stored. An
// external asset path counts only while its row is marked present; original and backup paths count
// without such a condition.
StorageResult<bool> storage_path_is_recorded(StorageState& state, const std::string& path) {
  auto guard = storage_lock_connection(state);
  if (!guard) return std::unexpected(guard.error());
  return guard->connection().query_value<bool>(
      "SELECT EXISTS(SELECT 1 FROM path_references WHERE original_path = ?1 OR backup_path = ?1) "
      "OR EXISTS(SELECT 1 FROM asset_files WHERE external_path = ?1 AND is_present = 1)",
      path);
}

// Classifies a file rather than refusing it. A file outside the directory comes back without
// managed_path, and a missing one without sha256; the caller decides what either means.
StorageResult<DataDirFileMatch> resolve_data_dir_file(StorageState& state, const std::string& path) {
  auto data_dir = state.data_dir();
  if (!data_dir || data_dir->empty() || !is_valid_utf8(*data_dir)) {
    return storage_fail(StorageError::invalid_data(kNoDataDir));
  }
  // A relative path is taken from the data directory, not the working directory: with "/d" as
  // directory, "a/b.png" becomes "/d/a/b.png".
  const std::string candidate = (!path.empty() && path.front() == '/') ? path : *data_dir + "/" + path;
  const auto dir_c = canonical(*data_dir);
  const auto candidate_c = canonical(candidate);
  const std::string& resolved = candidate_c ? *candidate_c : candidate;

  // Linux names are case-sensitive: a folder that differs in case is another folder.
  // The written form counts only for a file that cannot be resolved (it does not
  // exist): a link inside the data directory to a file elsewhere is outside.
  std::optional<std::string> relative;
  // Both sides must be resolved before they are compared. If "/data" links to "/mnt/d", the file
  // resolves to "/mnt/d/a.png" and would not match the prefix "/data".
  if (dir_c && candidate_c) relative = path_strip_prefix(*dir_c, *candidate_c);
  if (!relative && !candidate_c) relative = path_strip_prefix(*data_dir, candidate);

  DataDirFileMatch match;
  // File names may hold bytes that are not UTF-8. Only the reported path is converted; the file
  // checks below keep using the original bytes.
  match.path = utf8_lossy(resolved);
  if (relative) {
    auto managed = normalize_managed_path(*relative);
    if (!managed) return std::unexpected(managed.error());
    match.managed_path = *managed;
  }
  // A directory or a missing file gets no hash, which data_dir_guard later reports as not found.
  if (auto st = platform::path_facts(resolved, true); st && st->is_regular()) {
    auto verified = asset_file_open_verified(resolved);
    if (!verified) return std::unexpected(verified.error());
    match.sha256 = verified->sha256;
  }
  return match;
}

// The reference count and the queueing share one write transaction, so no reference can be added
// between the two.
StorageResult<bool> release_managed_asset_file(StorageState& state, std::int64_t asset_file_pk,
                                               const std::string& path, std::int64_t now) {
  return storage_write_transaction(state, [&](Connection& conn) -> StorageResult<bool> {
    auto refs = asset_file_reference_count(conn, asset_file_pk);
    if (!refs) return std::unexpected(refs.error());
    if (*refs > 0) {
      return storage_fail(StorageError::invalid_data("资源文件仍被 " + std::to_string(*refs) +
                                                     " 条业务记录引用，拒绝删除：" + path));
    }
    return asset_gc_enqueue(conn, asset_file_pk, now, now);
  });
}

StorageResult<bool> data_dir_guard(StorageState& state, const std::string& path) {
  auto data_dir = state.data_dir();
  if (!data_dir || data_dir->empty() || !is_valid_utf8(*data_dir)) {
    return storage_fail(StorageError::invalid_data(kNoDataDir));
  }
  auto match = resolve_data_dir_file(state, path);
  if (!match) return std::unexpected(match.error());
  if (!match->managed_path) {
    return storage_fail(StorageError::invalid_data("拒绝处理当前数据目录以外的文件：" + path));
  }
  // Called for its verdict alone; the resolved path is dropped.
  if (auto safe = managed_path_resolve(*data_dir, *match->managed_path); !safe) return std::unexpected(safe.error());
  if (!match->sha256) return storage_fail(StorageError::not_found("managed 资源文件", *match->managed_path));

  std::vector<std::int64_t> keys;
  {
    // The inner block ends the statement and the connection guard before
    // release_managed_asset_file starts its own write transaction on the same state.
    auto guard = storage_lock_connection(state);
    if (!guard) return std::unexpected(guard.error());
    // Both path and content hash must match, so a file whose content changed since it was recorded
    // is not released under the old row. Two rows are enough to tell none, one and several apart.
    auto stmt = guard->connection().prepare(
        "SELECT asset_file_pk FROM asset_files WHERE managed_path = ?1 AND sha256 = ?2 ORDER BY asset_file_pk LIMIT 2");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_all(*match->managed_path, *match->sha256); !b) return std::unexpected(b.error());
    auto collected = collect_i64_column(*stmt);
    if (!collected) return std::unexpected(collected.error());
    keys = std::move(*collected);
  }
  if (keys.empty()) return storage_fail(StorageError::not_found("managed 资源文件", *match->managed_path));
  if (keys.size() > 1) {
    return storage_fail(
        StorageError::integrity("同一路径和内容身份存在多个 asset_file occurrence：" + *match->managed_path));
  }
  return release_managed_asset_file(state, keys.front(), path, now_ms());
}

}  // namespace tessmark::storage
