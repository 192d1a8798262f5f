// Asset GC worker: the physical phase of deleting queued managed files. Each due entry is
// proven unreferenced and unchanged, moved into .asset-trash, proven again, then deleted with
// its rows, or put back when it became needed. Every step is resumable from the queue row.
//
// Entry states:  pending --(collectable, identity ok)--> moving --(rows deleted)--> (gone)
//                any --(failure)--> retry (eligible_at_ms = now + backoff)
//                any --(needed again)--> (row deleted, file back home)
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/folder_entries.h"
#include "storage/asset_internal.h"
#include "storage/facet_sql.h"
#include "storage/storage_sql.h"
#include "storage/store_access.h"
#include "support/text.h"

namespace tessmark::storage {

using namespace asset_detail;

namespace {

// Works through due queue rows: asset_gc_run reads a batch, process_entry takes an entry through
// its checks, file moves and row deletes, and an error becomes a retry row plus a failure in the
// report. Database writes and file operations are separate steps with no transaction around them,
// so a later run learns how far an entry got from which of its home and quarantine paths exists.
// Identity and references are checked before the move and again before the delete, because no lock
// is held in between.
std::string join_names(const std::string& base, std::string_view relative) {
  std::string out = base;
  // Components that are not plain names are dropped, so the result is `base` followed by names
  // alone.
  for (const auto& c : split_components(relative))
    if (c.kind == ComponentKind::kName) out = join_path(out, c.text);
  return out;
}

StorageResult<std::vector<AssetGcQueueEntry>> read_batch(StorageState& state, std::int64_t now_ms,
                                                         std::uint32_t limit,
                                                         const std::optional<std::string>& filter) {
  // The lease ends with this function. Rows are copied into `out`, so the slow file work later
  // does not hold the read lock.
  auto lease = store_access::lock_read(state);
  if (!lease) return std::unexpected(lease.error());
  // A NULL ?3 switches the id filter off, while an empty JSON array matches no row. The
  // longest-due entries come first, with gc_pk settling ties, so a small limit does not starve old
  // ones.
  auto st = facet_sql::prepare_bound(
      lease->conn(),
      "SELECT gc_pk, asset_file_pk, managed_path, expected_sha256, expected_byte_size, quarantine_path, state, "
      "attempts, eligible_at_ms, last_error FROM asset_gc_queue WHERE eligible_at_ms <= ?1 AND (?3 IS NULL OR "
      "asset_file_pk IN (SELECT value FROM json_each(?3))) ORDER BY eligible_at_ms, gc_pk LIMIT ?2",
      now_ms, static_cast<std::int64_t>(limit), filter);
  if (!st) return std::unexpected(st.error());
  std::vector<AssetGcQueueEntry> out;
  // A row that cannot be read fails the whole batch, and asset_gc_run then ends before it touches
  // an entry.
  auto walked = st->each_row([&](const facet_sql::Stmt&) -> StorageResult<void> {
    AssetGcQueueEntry e;
    auto gc_pk = st->int_at(0);
    auto file_pk = st->int_at(1);
    auto managed = st->text_at(2);
    auto sha = st->text_at(3);
    auto size = st->int_at(4);
    auto quarantine = st->opt_text_at(5);
    auto state_text = st->text_at(6);
    auto attempts = st->int_at(7);
    auto eligible = st->int_at(8);
    auto last_error = st->opt_text_at(9);
    if (!gc_pk) return std::unexpected(gc_pk.error());
    if (!file_pk) return std::unexpected(file_pk.error());
    if (!managed) return std::unexpected(managed.error());
    if (!sha) return std::unexpected(sha.error());
    if (!size) return std::unexpected(size.error());
    // SQLite integers are signed, so a negative size has to be refused before the cast below: -1
    // would turn into the largest 64-bit value.
    if (*size < 0) return storage_fail(StorageError::sqlite("Integer " + std::to_string(*size) + " out of range at index 4"));
    if (!quarantine) return std::unexpected(quarantine.error());
    if (!state_text) return std::unexpected(state_text.error());
    if (!attempts) return std::unexpected(attempts.error());
    if (*attempts < 0 || *attempts > UINT32_MAX)
      return storage_fail(StorageError::sqlite("Integer " + std::to_string(*attempts) + " out of range at index 7"));
    if (!eligible) return std::unexpected(eligible.error());
    if (!last_error) return std::unexpected(last_error.error());
    e.gc_pk = *gc_pk;
    e.asset_file_pk = *file_pk;
    e.managed_path = *managed;
    e.expected_sha256 = *sha;
    e.expected_byte_size = static_cast<std::uint64_t>(*size);
    e.quarantine_path = *quarantine;
    e.state = *state_text;
    e.attempts = static_cast<std::uint32_t>(*attempts);
    e.eligible_at_ms = *eligible;
    e.last_error = *last_error;
    out.push_back(std::move(e));
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return out;
}

// Takes a write lease for one statement and gives it up on return, so the file work between two
// calls runs without it. The count of changed rows is dropped: an UPDATE that matches nothing
// still succeeds.
template <class... Args>
StorageResult<void> write_step(StorageState& state, std::string_view sql, const Args&... args) {
  auto lease = store_access::lock_write(state);
  if (!lease) return std::unexpected(lease.error());
  auto r = facet_sql::execute(lease->conn(), sql, args...);
  if (!r) return std::unexpected(r.error());
  return {};
}

enum class Outcome { kDeleted, kRestored };
// asset_deleted is true when the file was the last one of its asset and the asset row went with
// it. The default outcome, kRestored, adds nothing to the report.
struct EntryResult {
  Outcome outcome = Outcome::kRestored;
  bool asset_deleted = false;
};

// Puts the file back first, then records whether it is present, and removes the queue row last. If
// a step fails, the queue row is still there and a later run can repeat the work, since
// asset_gc_restore accepts a file that is already home. When neither path has the file, is_present
// becomes 0 and the entry is still dropped.
StorageResult<EntryResult> restore_entry(StorageState& state, const std::string& data_dir, const GcDataDirReal& real,
                                         const AssetGcQueueEntry& entry, const std::string& home,
                                         const std::string& quarantine, bool& identity_changed) {
  auto present = asset_gc_restore(data_dir, real, entry, home, quarantine, &identity_changed);
  if (!present) return std::unexpected(present.error());
  if (auto r = write_step(state, "UPDATE asset_files SET is_present = ?2 WHERE asset_file_pk = ?1", entry.asset_file_pk,
                          static_cast<std::int64_t>(*present ? 1 : 0));
      !r)
    return std::unexpected(r.error());
  if (auto r = write_step(state, "DELETE FROM asset_gc_queue WHERE gc_pk = ?1", entry.gc_pk); !r)
    return std::unexpected(r.error());
  return EntryResult{Outcome::kRestored, false};
}

// `identity_changed` is set when a file no longer matches the identity it was queued with.
StorageResult<EntryResult> process_entry(StorageState& state, const std::string& data_dir,
                                         const AssetGcQueueEntry& entry, std::int64_t now_ms, bool& identity_changed) {
  auto managed = gc_managed_path_resolve(entry.managed_path);
  if (!managed) return std::unexpected(managed.error());
  std::string home = join_names(data_dir, *managed);
  std::string quarantine_relative;
  // A stored path is used again, so a resumed entry looks for its file where the earlier run put
  // it.
  if (entry.quarantine_path) {
    auto q = gc_managed_path_resolve(*entry.quarantine_path);
    if (!q) return std::unexpected(q.error());
    quarantine_relative = *q;
  } else {
    std::string last = file_name(*managed);
    if (last.empty() || !is_valid_utf8(last)) last = "asset";
    // The gc_pk prefix keeps equal file names from different folders apart: entry 42 for
    // "img/a.png" gets ".asset-trash/42-a.png".
    quarantine_relative = ".asset-trash/" + std::to_string(entry.gc_pk) + "-" + last;
  }
  std::string quarantine = join_names(data_dir, quarantine_relative);
  auto real = gc_data_dir_real(data_dir, "解析资源 GC 数据目录");
  if (!real) return std::unexpected(real.error());

  if (auto r = asset_gc_identity_check(state, entry); !r) return std::unexpected(r.error());
  auto collectable = asset_gc_collectable(state, entry.asset_file_pk);
  if (!collectable) return std::unexpected(collectable.error());
  // This also covers a file left in quarantine by an earlier run: if it is needed by now, it is
  // moved home from there.
  if (!*collectable) return restore_entry(state, data_dir, *real, entry, home, quarantine, identity_changed);
  run_step_hook(AssetStep::kGcBeforeMoving);

  // The quarantine path is stored before the file moves. In the reverse order, a stop between the
  // two would leave a moved file that no row points to. Attempts are counted here, so an entry
  // that fails in the checks above keeps its old count.
  if (auto r = write_step(state,
                          "UPDATE asset_gc_queue SET state = 'moving', quarantine_path = ?2, attempts = attempts + 1, "
                          "updated_at_ms = ?3, last_error = NULL WHERE gc_pk = ?1",
                          entry.gc_pk, asset_gc_quarantine_text(quarantine_relative), now_ms);
      !r)
    return std::unexpected(r.error());
  run_step_hook(AssetStep::kGcAfterMovingMark);

  GcExpectedIdentity expected{entry.expected_byte_size, entry.expected_sha256};
  // The two answers tell how far an earlier run got. Home alone means the move is still to be
  // done, and quarantine alone means it has been done. With neither, the file is already gone and
  // just the rows are left to finish. With both, it is unclear which file counts, so the entry
  // fails and both stay.
  auto home_exists = gc_path_exists(home);
  if (!home_exists) return std::unexpected(home_exists.error());
  auto quarantine_exists = gc_path_exists(quarantine);
  if (!quarantine_exists) return std::unexpected(quarantine_exists.error());
  if (*home_exists && *quarantine_exists)
    return storage_fail(StorageError::integrity("资源 GC 原路径与隔离路径同时存在：" + home + " / " + quarantine));
  if (*home_exists) {
    std::string parent = parent_path(quarantine);
    if (parent.empty()) return storage_fail(StorageError::integrity("GC 隔离资源缺少父目录"));
    if (auto r = gc_ensure_directory(data_dir, *real, parent, "GC 隔离目录"); !r) return std::unexpected(r.error());
    // Time has passed since the first look and a folder may have been created, so the target is
    // looked up again. A file found there now ends the entry instead of being replaced.
    auto appeared = gc_path_exists(quarantine);
    if (!appeared) return std::unexpected(appeared.error());
    if (*appeared)
      return storage_fail(StorageError::integrity("GC 隔离目标在检查后出现，拒绝覆盖：" + quarantine));
    // The file is checked against the queued size and hash right before the move, so changed
    // content stays at home. The target folder is checked once more after that, because hashing a
    // large file can take a while.
    if (auto r = gc_file_identity_check(data_dir, *real, expected, home, "GC 原资源", &identity_changed); !r)
      return std::unexpected(r.error());
    if (auto r = gc_directory_check(data_dir, *real, parent, "GC 隔离目录"); !r) return std::unexpected(r.error());
    if (auto ec = move_file_write_through(home, quarantine))
      return storage_fail(StorageError::io("隔离待删除资源", home, ec));
    run_step_hook(AssetStep::kGcAfterQuarantine);
  } else if (*quarantine_exists) {
    // An earlier run made the move, so the file is checked where it lies now before the entry goes
    // on.
    if (auto r = gc_file_identity_check(data_dir, *real, expected, quarantine, "GC 隔离资源", &identity_changed); !r)
      return std::unexpected(r.error());
  }

  // From here the row says that the home path is empty, which holds whether the file was moved
  // just now, moved earlier or already gone.
  if (auto r = write_step(state, "UPDATE asset_files SET is_present = 0 WHERE asset_file_pk = ?1", entry.asset_file_pk);
      !r)
    return std::unexpected(r.error());
  run_step_hook(AssetStep::kGcAfterAbsentMark);

  // A reference may have been added after the first check, while the file was being moved. The
  // file still exists in quarantine, so this is the last point at which it can be put back.
  collectable = asset_gc_collectable(state, entry.asset_file_pk);
  if (!collectable) return std::unexpected(collectable.error());
  if (!*collectable) return restore_entry(state, data_dir, *real, entry, home, quarantine, identity_changed);

  quarantine_exists = gc_path_exists(quarantine);
  if (!quarantine_exists) return std::unexpected(quarantine_exists.error());
  if (*quarantine_exists) {
    if (auto r = asset_gc_identity_check(state, entry); !r) return std::unexpected(r.error());
    if (auto r = gc_file_identity_check(data_dir, *real, expected, quarantine, "待删除的 GC 隔离资源", &identity_changed); !r)
      return std::unexpected(r.error());
    // The file goes before its rows. If the run stops between the two, the next one finds neither
    // path and finishes the rows; the other order could leave a file in the trash with no row to
    // find it by.
    if (auto ec = platform::remove_file(quarantine))
      return storage_fail(StorageError::io("删除隔离资源", quarantine, ec));
    run_step_hook(AssetStep::kGcAfterDelete);
  }
  auto deleted = asset_gc_delete_rows(state, entry);
  if (!deleted) return std::unexpected(deleted.error());
  return EntryResult{Outcome::kDeleted, *deleted};
}

}  // namespace

// `report` is filled as entries finish, so what was done before an error stays visible to the
// caller. Without `ids`, due entries of all files qualify; an empty list becomes "[]" and selects
// none.
StorageResult<void> asset_gc_run(StorageState& state, std::int64_t now_ms, std::uint32_t limit,
                                 const std::optional<std::vector<std::int64_t>>& ids, AssetGcReport& report) {
  std::optional<std::string> filter;
  if (ids) {
    Json array = Json::array();
    for (auto id : *ids) array.push_back(id);
    filter = json_compact(array);
  }
  auto data_dir = store_access::data_directory(state);
  if (!data_dir) return storage_fail(StorageError::invalid_data("内存数据库不能执行 managed-file GC"));
  auto batch = read_batch(state, now_ms, limit, filter);
  if (!batch) return std::unexpected(batch.error());
  for (const auto& entry : *batch) {
    bool identity_changed = false;
    auto result = process_entry(state, *data_dir, entry, now_ms, identity_changed);
    if (result) {
      if (result->outcome == Outcome::kDeleted) {
        report.files_deleted.push_back(entry.asset_file_pk);
        if (result->asset_deleted) report.assets_deleted += 1;
      }
      continue;
    }
    std::string text = result.error().display();
    // One failing entry does not stop the others; it is pushed back and the loop goes on. The wait
    // doubles with the stored attempts: 0 gives 1 minute, 1 gives 2 minutes, 10 gives about 17
    // hours. At 11 the product is 122880000 ms, so the cap of 86400000 ms, one day, applies. The
    // inner MIN keeps the shift small however high the count climbs.
    auto updated = write_step(state,
                              "UPDATE asset_gc_queue SET state = 'retry', updated_at_ms = ?2, last_error = ?3, "
                              "eligible_at_ms = ?2 + MIN(86400000, 60000 * (1 << MIN(attempts, 11))) WHERE gc_pk = ?1",
                              entry.gc_pk, now_ms, text);
    // If the retry mark cannot be written, the run ends here and this entry is missing from the
    // failures.
    if (!updated) return std::unexpected(updated.error());
    report.failures.push_back(
        AssetGcFailure{entry.managed_path, text, entry.gc_pk, entry.asset_file_pk, identity_changed});
  }
  return {};
}

// Handles at most 256 due entries per call. `pending` is counted afterwards and covers the whole
// queue, so it can be above zero after a pass without failures, for example when entries are not
// due yet.
StorageResult<AssetGcReport> asset_gc_collect(StorageState& state, std::int64_t now_ms) {
  AssetGcReport report;
  if (auto r = asset_gc_run(state, now_ms, 256, std::nullopt, report); !r) return std::unexpected(r.error());
  auto pending = asset_gc_queue_count(state);
  if (!pending) return std::unexpected(pending.error());
  report.pending = *pending;
  return report;
}

StorageResult<std::uint64_t> asset_gc_queue_count(StorageState& state) {
  auto lease = store_access::lock_read(state);
  if (!lease) return std::unexpected(lease.error());
  auto count = facet_sql::query_int(lease->conn(), "SELECT count(*) FROM asset_gc_queue");
  if (!count) return std::unexpected(count.error());
  if (*count < 0) return storage_fail(StorageError::integrity("GC pending count 超出 usize"));
  return static_cast<std::uint64_t>(*count);
}

// Compares the database with itself: the path, hash and size copied into the queue row must still
// match the asset_files row. The file on disk is not read here; gc_file_identity_check is called
// for that.
StorageResult<void> asset_gc_identity_check(StorageState& state, const AssetGcQueueEntry& entry) {
  auto lease = store_access::lock_read(state);
  if (!lease) return std::unexpected(lease.error());
  auto st = facet_sql::prepare_bound(lease->conn(),
                                     "SELECT managed_path, sha256, byte_size FROM asset_files WHERE asset_file_pk = ?1",
                                     entry.asset_file_pk);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  std::string key = std::to_string(entry.asset_file_pk);
  if (!*row) return storage_fail(StorageError::integrity("GC 队列引用的 asset_file 已不存在：" + key));
  // The optional readers let a NULL path or hash through as an empty value, so it ends as an
  // identity mismatch below and not as a column type error.
  auto managed = st->opt_text_at(0);
  auto sha = st->opt_text_at(1);
  auto size = st->opt_int_at(2);
  if (!managed) return std::unexpected(managed.error());
  if (!sha) return std::unexpected(sha.error());
  if (!size) return std::unexpected(size.error());
  if (!*size || **size < 0)
    return storage_fail(StorageError::integrity("GC 队列引用的 asset_file 缺少合法 byte_size：" + key));
  bool same = *managed && **managed == entry.managed_path && *sha && sha256_text_equal(**sha, entry.expected_sha256) &&
              static_cast<std::uint64_t>(**size) == entry.expected_byte_size;
  if (!same)
    return storage_fail(
        StorageError::integrity("GC 队列身份与当前 asset_file 不一致，拒绝物理操作：asset_file_pk=" + key));
  return {};
}

namespace {

// Where a stored path reference points: its real path, else its real folder plus its name,
// else the text as it stands.
std::string resolve_reference_path(const std::string& stored) {
  if (auto r = platform::canonical_path(stored)) return std::move(*r);
  std::string parent = parent_path(stored);
  std::string name = file_name(stored);
  // Lets a reference match by its folder when the file itself does not resolve. The second
  // collectable check depends on this, because by then the file has left its home path.
  if (!parent.empty() && !name.empty()) {
    if (auto r = platform::canonical_path(parent)) return join_path(*r, name);
  }
  return stored;
}

// A file is kept if it has counted references, carries a retained mark, or is the target of a
// stored path reference. The database checks come first, so the walk that resolves paths on disk
// is reached just for files that passed them. An error is passed on and never read as
// "collectable".
StorageResult<bool> collectable_in(Connection& conn, StorageState& state, std::int64_t pk) {
  auto refs = asset_file_reference_count(conn, pk);
  if (!refs) return std::unexpected(refs.error());
  if (*refs > 0) return false;
  auto retained = facet_sql::query_bool(
      conn, "SELECT EXISTS( SELECT 1 FROM asset_files WHERE asset_file_pk = ?1 AND retained_at_ms IS NOT NULL )", pk);
  if (!retained) return std::unexpected(retained.error());
  if (*retained) return false;
  auto st = facet_sql::prepare_bound(conn, "SELECT managed_path FROM asset_files WHERE asset_file_pk = ?1", pk);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return storage_fail(StorageError::sqlite("Query returned no rows"));
  auto managed = st->opt_text_at(0);
  if (!managed) return std::unexpected(managed.error());
  auto data_dir = store_access::data_directory(state);
  // Without a managed path or a data directory there is no disk path to compare with the path
  // references, so the two checks above decide.
  if (!*managed || !data_dir) return true;
  auto real = gc_data_dir_real(*data_dir, "解析资源 GC 数据目录");
  if (!real) return std::unexpected(real.error());
  auto relative = gc_managed_path_resolve(**managed);
  if (!relative) return std::unexpected(relative.error());
  // Built on the real data directory because the references are resolved to real paths as well; a
  // symlinked data directory would otherwise hide a match.
  std::string target = join_names(real->path, *relative);
  auto refs_st = facet_sql::Stmt::prepare(conn, "SELECT original_path FROM path_references");
  if (!refs_st) return std::unexpected(refs_st.error());
  bool unreferenced = true;
  auto walked = refs_st->each_row([&](const facet_sql::Stmt& row) -> StorageResult<bool> {
    auto original = row.text_at(0);
    if (!original) return std::unexpected(original.error());
    std::string resolved = resolve_reference_path(*original);
    auto below = path_strip_prefix_ignore_case(target, resolved);
    // An empty remainder means that both paths are the same apart from case. A reference to a
    // folder above the file leaves a remainder and does not keep the file.
    unreferenced = !(below && below->empty());
    // Returning false ends the walk at the first match.
    return unreferenced;
  });
  if (!walked) return std::unexpected(walked.error());
  return unreferenced;
}

}  // namespace

StorageResult<bool> asset_gc_collectable(StorageState& state, std::int64_t pk) {
  auto lease = store_access::lock_read(state);
  if (!lease) return std::unexpected(lease.error());
  Connection& conn = lease->conn();
  sqlite3* db = conn.handle();
  // The transaction gives the separate SELECTs one snapshot. Without it, a reference that changes
  // between two of them could be missed by both.
  if (auto r = facet_sql::exec(db, "BEGIN"); !r) return std::unexpected(r.error());
  auto result = collectable_in(conn, state, pk);
  if (!result) {
    // Ends the transaction before the lease is given up, so the next user of this connection does
    // not find it open.
    store_access::rollback_if_open(db);
    return result;
  }
  if (auto r = facet_sql::exec(db, "COMMIT"); !r) {
    store_access::rollback_if_open(db);
    return std::unexpected(r.error());
  }
  return result;
}

// Returns true when the file is at home at the end and false when neither path has it. It touches
// no database rows; restore_entry writes the answer to is_present.
StorageResult<bool> asset_gc_restore(const std::string& data_dir, const GcDataDirReal& real,
                                     const AssetGcQueueEntry& entry, const std::string& home,
                                     const std::string& quarantine, bool* identity_changed) {
  auto home_exists = gc_path_exists(home);
  if (!home_exists) return std::unexpected(home_exists.error());
  auto quarantine_exists = gc_path_exists(quarantine);
  if (!quarantine_exists) return std::unexpected(quarantine_exists.error());
  GcExpectedIdentity expected{entry.expected_byte_size, entry.expected_sha256};
  if (*home_exists && *quarantine_exists)
    return storage_fail(
        StorageError::integrity("资源 GC 恢复时原路径与隔离路径同时存在：" + home + " / " + quarantine));
  // Either the file was never moved or an earlier run already put it back. Nothing is moved, but
  // the content must still match.
  if (*home_exists) {
    if (auto r = gc_file_identity_check(data_dir, real, expected, home, "GC 已恢复资源", identity_changed); !r)
      return std::unexpected(r.error());
    return true;
  }
  if (!*quarantine_exists) return false;
  std::string parent = parent_path(home);
  if (parent.empty()) return storage_fail(StorageError::integrity("GC 原资源缺少父目录"));
  if (auto r = gc_ensure_directory(data_dir, real, parent, "GC 恢复目录"); !r) return std::unexpected(r.error());
  auto appeared = gc_path_exists(home);
  if (!appeared) return std::unexpected(appeared.error());
  if (*appeared) return storage_fail(StorageError::integrity("GC 恢复目标在检查后出现，拒绝覆盖：" + home));
  // A quarantined file that no longer matches stays where it is, so altered content does not come
  // back under the old path.
  if (auto r = gc_file_identity_check(data_dir, real, expected, quarantine, "待恢复的 GC 隔离资源", identity_changed); !r)
    return std::unexpected(r.error());
  if (auto r = gc_directory_check(data_dir, real, parent, "GC 恢复目录"); !r) return std::unexpected(r.error());
  if (auto ec = move_file_write_through(quarantine, home))
    return storage_fail(StorageError::io("恢复被重新引用的资源", home, ec));
  run_step_hook(AssetStep::kGcAfterRestoreMove);
  return true;
}

// Removes the file's row and, if it was the last one, its asset's row in one write transaction, so
// the two deletes take effect together. The result is true when an asset row was deleted.
StorageResult<bool> asset_gc_delete_rows(StorageState& state, const AssetGcQueueEntry& entry) {
  return store_access::write_transaction<bool>(state, [&](Connection& conn) -> StorageResult<bool> {
    auto st = facet_sql::prepare_bound(conn, "SELECT asset_pk FROM asset_files WHERE asset_file_pk = ?1",
                                       entry.asset_file_pk);
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    // The asset_files row is already gone, so all that remains is to clear the queue entry.
    if (!*row) {
      auto del = facet_sql::execute(conn, "DELETE FROM asset_gc_queue WHERE gc_pk = ?1", entry.gc_pk);
      if (!del) return std::unexpected(del.error());
      return false;
    }
    auto asset_pk = st->int_at(0);
    if (!asset_pk) return std::unexpected(asset_pk.error());
    // Counted again inside the write transaction, since the earlier check ran under a lease that
    // has ended. A new reference stops the call before a row is deleted, and the entry goes to
    // retry.
    auto refs = asset_file_reference_count(conn, entry.asset_file_pk);
    if (!refs) return std::unexpected(refs.error());
    if (*refs > 0)
      return storage_fail(StorageError::integrity("资源文件在物理删除后被重新引用：asset_file_pk=" +
                                                  std::to_string(entry.asset_file_pk)));
    auto del = facet_sql::execute(conn, "DELETE FROM asset_files WHERE asset_file_pk = ?1", entry.asset_file_pk);
    if (!del) return std::unexpected(del.error());
    auto left = facet_sql::query_int(conn, "SELECT count(*) FROM asset_files WHERE asset_pk = ?1", *asset_pk);
    if (!left) return std::unexpected(left.error());
    // An asset can have several files. With two, deleting the first leaves one row and returns
    // false; deleting the second leaves none, and the asset row follows.
    if (*left != 0) return false;
    auto gone = facet_sql::execute(conn, "DELETE FROM assets WHERE asset_pk = ?1", *asset_pk);
    if (!gone) return std::unexpected(gone.error());
    return *gone > 0;
  });
}

}  // namespace tessmark::storage
