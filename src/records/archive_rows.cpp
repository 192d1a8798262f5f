// Archived records: loading an archived path reference with its derived facts, writing one
// back, and the month batches of the OCR and path-reference archives (removals, put-backs,
// writes) inside the caller's record write transaction.
#include <algorithm>
#include <climits>
#include <map>
#include <set>

#include "platform/file_facts.h"
#include "records/record_archive.h"
#include "records/record_writers.h"
#include "records/records.h"
#include "storage/privacy_marks.h"
#include "storage/record_facets.h"
#include "storage/record_rows.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/clock.h"
#include "support/json.h"
#include "support/text.h"

namespace tessmark::records {
namespace {

using storage::RecordKind;
using storage::StorageError;

// An absolute path passes through unchanged; a relative one is joined to the data directory, so
// "files/a.txt" under "/data" becomes "/data/files/a.txt".
std::string resolve_under(const std::string& data_dir, const std::string& path) {
  return path.starts_with("/") ? path : data_dir + "/" + path;
}

// The removals of a month batch: each id once, and only records of `month`; answers them as
// they were just before their removal and adds their ids to `removed_ids`.
template <class Dto, class Load, class Remove>
StorageResult<std::vector<Dto>> remove_from_month(const std::vector<std::string>& ids, const std::string& month,
                                                  Load load, Remove remove, std::vector<std::string>& removed_ids) {
  std::vector<Dto> removed;
  std::set<std::string> seen;
  for (const auto& id : ids) {
    // A repeated id is dropped before it is loaded, so its second mention can neither be removed
    // nor reported twice.
    if (!seen.insert(id).second) continue;
    auto loaded = load(id);
    if (!loaded) return std::unexpected(loaded.error());
    // An id without a record, or one whose record sits in another month, is passed over silently;
    // the batch goes on and the caller sees the id missing from the answer.
    if (!*loaded || (*loaded)->archive_month != month) continue;
    auto changed = remove(id);
    if (!changed) return std::unexpected(changed.error());
    // The record was loaded before the removal, since afterwards its facts could not be read as
    // they were. It is reported only once the statement confirms that one row changed, so the
    // answer and `removed_ids` stay in step.
    if (*changed == 1) {
      removed_ids.push_back(id);
      removed.push_back(std::move(**loaded));
    }
  }
  return removed;
}

}  // namespace

// Answers empty when the id has no row or its row is not archived. One query reads the stored
// columns; the flags are then derived from the extra JSON, tags and restore time come from further
// lookups, and `exists` is probed on disk at load time.
StorageResult<std::optional<PathRefArchiveDto>> load_path_ref_archive_dto(storage::Connection& conn,
                                                                          const std::string& data_dir,
                                                                          const std::string& id) {
  struct Raw {
    std::string id, original, filename, month;
    std::optional<std::int64_t> backup_pk, favorite;
    std::optional<std::string> backup_col;
    std::int64_t size = 0, created = 0;
    Json extra;
  };
  // The getters below read by position, so the select list and the indexes 0 to 9 must change
  // together. The CASE lets a favourite time through only when the JSON holds an integer; a string
  // such as "1700" reads as NULL, meaning not a favourite.
  auto raw = conn.query_row(
      "SELECT id, original_path, backup_asset_file_pk, backup_path, filename, byte_size, created_at_ms, "
      "archived_month, CASE WHEN json_type(unknown_json, '$.favoriteAtMs') = 'integer' THEN "
      "json_extract(unknown_json, '$.favoriteAtMs') END, unknown_json FROM path_references WHERE id = ?1 AND "
      "archived_month IS NOT NULL",
      [](const storage::Row& r) -> StorageResult<Raw> {
        Raw x;
        auto id = r.get_text(0);
        auto original = r.get_text(1);
        auto backup_pk = r.get_opt_i64(2);
        auto backup_col = r.get_opt_text(3);
        auto filename = r.get_text(4);
        auto size = r.get_i64(5);
        auto created = r.get_i64(6);
        auto month = r.get_text(7);
        auto favorite = r.get_opt_i64(8);
        auto extra = r.get_json(9);
        // Every column's result is tested before the first value is moved out, because
        // dereferencing a failed result is undefined. The first failing column in select order
        // supplies the error.
        if (!id) return std::unexpected(id.error());
        if (!original) return std::unexpected(original.error());
        if (!backup_pk) return std::unexpected(backup_pk.error());
        if (!backup_col) return std::unexpected(backup_col.error());
        if (!filename) return std::unexpected(filename.error());
        if (!size) return std::unexpected(size.error());
        if (!created) return std::unexpected(created.error());
        if (!month) return std::unexpected(month.error());
        if (!favorite) return std::unexpected(favorite.error());
        if (!extra) return std::unexpected(extra.error());
        x.id = std::move(*id);
        x.original = std::move(*original);
        x.backup_pk = *backup_pk;
        x.backup_col = std::move(*backup_col);
        x.filename = std::move(*filename);
        x.size = *size;
        x.created = *created;
        x.month = std::move(*month);
        x.favorite = *favorite;
        x.extra = std::move(*extra);
        return x;
      },
      id);
  if (!raw) return std::unexpected(raw.error());
  // Two layers are unwrapped here: the outer result failing means the query broke, the inner one
  // being empty means no archived row matched, which is no error.
  if (!*raw) return std::optional<PathRefArchiveDto>();
  Raw& row = **raw;
  PathRefArchiveDto d;
  d.id = std::move(row.id);
  d.original_path = std::move(row.original);
  d.filename = std::move(row.filename);
  // A negative stored size is raised to 0 first; cast directly, -1 would become
  // 18446744073709551615.
  d.size = static_cast<std::uint64_t>(std::max<std::int64_t>(row.size, 0));
  d.created_at = d.timestamp = row.created;
  d.archive_month = std::move(row.month);
  d.favorited_at = row.favorite;
  const Json& x = row.extra;
  // The flag holds only for a JSON boolean true; a 1 or a "true" counts as false. The tests must
  // stay in this order, since reading an absent key of a const object, or a non-boolean as bool,
  // is not allowed.
  d.clipboard_manually_saved = x.is_object() && x.contains("clipboard_collection_manual") &&
                               x["clipboard_collection_manual"].is_boolean() &&
                               x["clipboard_collection_manual"].get<bool>();
  // From here on the id is read from `d`, because `row.id` was moved out above and no longer holds
  // it.
  d.clipboard_collected = storage::json_clipboard_collection_flag(RecordKind::kPathRef, d.id, x);
  d.clipboard_collected_at = storage::record_json_clipboard_collected_at(RecordKind::kPathRef, d.id, x, row.created);
  d.lan_sync_received = storage::record_json_lan_received(RecordKind::kPathRef, d.id, x);
  d.lan_transfer_received = x.is_object() && x.contains("lanTransferReceived") &&
                            x["lanTransferReceived"].is_boolean() && x["lanTransferReceived"].get<bool>();
  d.privacy_review_pending = storage::privacy_automatic_reason_of(x).has_value();
  auto tags = storage::record_tag_ids(conn, RecordKind::kPathRef, d.id);
  if (!tags) return std::unexpected(tags.error());
  d.tag_ids = std::move(*tags);
  auto restored = storage::record_restored_at(conn, RecordKind::kPathRef, d.id);
  if (!restored) return std::unexpected(restored.error());
  d.restored_at = *restored;
  std::optional<std::string> backup;
  // The asset file key takes precedence over the path column. The column is consulted only while
  // `backup` is still empty, and it may hold a path relative to the data directory.
  if (row.backup_pk) {
    auto p = storage::asset_file_paths_by_pk(conn, data_dir, *row.backup_pk);
    if (!p) return std::unexpected(p.error());
    backup = *p;
  }
  if (!backup && row.backup_col) backup = resolve_under(data_dir, *row.backup_col);
  // The record carries a UTF-8 rendering, which may differ from the real bytes of the name. The
  // disk probe below therefore uses the raw `backup`, not this copy.
  if (backup) d.backup_path = utf8_lossy(*backup);
  // For a record received by LAN sync that has a backup, the backup decides whether the file
  // exists. Otherwise the original path does: a local record whose original is gone reports false
  // even if its backup is still there.
  const std::string& probe = d.backup_path && d.lan_sync_received ? *backup : d.original_path;
  d.exists = platform::path_facts(probe, true).has_value();
  return std::optional<PathRefArchiveDto>(std::move(d));
}

// Validates first, then inserts a new row or, with `overwrite`, updates the present one. An update
// replaces the main columns and the favourite time but leaves the clipboard marks and tags alone;
// those are written for a new row only.
StorageResult<void> upsert_path_ref_archive_dto(storage::Connection& conn, const PathRefArchiveDto& d,
                                                std::optional<std::int64_t> backup_asset_file_pk, bool overwrite) {
  if (trim_unicode_white_space(d.id).empty() || trim_unicode_white_space(d.original_path).empty())
    return storage::storage_fail(StorageError::invalid_data("文件引用 id/original_path 不能为空"));
  if (auto m = validate_archive_month(d.archive_month); !m) return m;
  // SQLite integers are signed 64-bit, so a larger size would turn negative in the cast below.
  if (d.size > static_cast<std::uint64_t>(INT64_MAX))
    return storage::storage_fail(StorageError::invalid_data("文件引用 size 超出 SQLite INTEGER"));
  // With an asset file key the path column is written as NULL, so a row written here never names
  // its backup in both columns.
  const std::optional<std::string> backup_path = backup_asset_file_pk ? std::nullopt : d.backup_path;
  const auto size = static_cast<std::int64_t>(d.size);
  auto found = conn.query_row(
      "SELECT path_ref_pk FROM path_references WHERE id = ?1", [](const storage::Row& r) { return r.get_i64(0); },
      d.id);
  if (!found) return std::unexpected(found.error());
  const std::optional<std::int64_t> key = *found;
  // Without `overwrite` a present record counts as success: nothing is written and no change is
  // noted.
  if (key && !overwrite) return {};
  auto run = [&](std::string_view sql, const auto&... args) -> StorageResult<void> {
    auto r = conn.execute(sql, args...);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  // One change of the row's extra JSON.
  auto mark = [&](std::string_view change, const auto&... args) {
    // `change` is spliced into the statement as SQL text, so it must be a fixed expression; data
    // goes through the arguments. The id takes ?1, hence the first extra argument is ?2.
    return run("UPDATE path_references SET unknown_json = " + std::string(change) + " WHERE id = ?1", d.id, args...);
  };
  if (key) {
    if (auto r = run("UPDATE path_references SET original_path = ?2, backup_asset_file_pk = ?3, backup_path = ?4, "
                     "filename = ?5, byte_size = ?6, created_at_ms = ?7, archived_month = ?8 WHERE path_ref_pk = ?1",
                     *key, d.original_path, backup_asset_file_pk, backup_path, d.filename, size, d.created_at,
                     d.archive_month);
        !r)
      return r;
  } else {
    // The extra JSON starts as an empty object because the marks below edit it in place, and
    // json_set on NULL would stay NULL.
    if (auto r = run("INSERT INTO path_references (id, original_path, backup_asset_file_pk, backup_path, filename, "
                     "byte_size, created_at_ms, archived_month, unknown_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
                     "'{}')",
                     d.id, d.original_path, backup_asset_file_pk, backup_path, d.filename, size, d.created_at,
                     d.archive_month);
        !r)
      return r;
    // The manual mark wins: a record flagged both as manually saved and as collected gets the
    // manual mark alone.
    if (d.clipboard_manually_saved) {
      if (auto r = mark("json_set(unknown_json, '$.clipboard_collection_manual', json('true'))"); !r) return r;
    } else if (d.clipboard_collected) {
      // A missing, zero or negative collection time falls back to the creation time: with 0 and a
      // record created at 5000, 5000 is stored.
      Json at = Json::object();
      at["collected_at_ms"] =
          d.clipboard_collected_at && *d.clipboard_collected_at > 0 ? *d.clipboard_collected_at : d.created_at;
      if (auto r = mark("json_set(unknown_json, '$.clipboard_collection', json(?2))", json_compact(at)); !r) return r;
    }
  }
  // LAN marks are only ever added here.
  const char* lan = d.lan_transfer_received
                        ? "json_set(unknown_json, '$.lanSyncReceived', json('true'), '$.lanTransferReceived', json('true'))"
                    : d.lan_sync_received ? "json_set(unknown_json, '$.lanSyncReceived', json('true'))"
                                          : nullptr;
  // A received transfer sets the sync mark too, whatever the record's own sync flag says. With
  // neither flag no statement runs.
  if (lan)
    if (auto r = mark(lan); !r) return r;
  // Unlike the LAN marks, the favourite time follows the record both ways: a positive value is
  // stored, while an absent, zero or negative one clears what an overwritten row had.
  auto fav = d.favorited_at && *d.favorited_at > 0 ? mark("json_set(unknown_json, '$.favoriteAtMs', ?2)", *d.favorited_at)
                                                   : mark("json_remove(unknown_json, '$.favoriteAtMs')");
  if (!fav) return fav;
  if (!key) {
    auto tags = storage::record_tags_set(conn, RecordKind::kPathRef, d.id, d.tag_ids);
    if (!tags) return std::unexpected(tags.error());
  }
  note_record_change(conn, RecordKind::kPathRef, {d.id}, key ? RecordChange::kUpdated : RecordChange::kCreated);
  return {};
}

// Runs removals, then put-backs, then writes, so an id both removed and restored ends up live.
// `restore` and `upsert` are changed in place, each record being given `month`. The answer holds
// the removed records as they were.
StorageResult<std::vector<HistoryRecordDto>> write_history_archive_month(
    storage::Connection& conn, const std::string& data_dir, const std::string& month, const std::string& batch_id,
    const std::vector<std::string>& remove_ids, std::vector<HistoryRecordDto>& restore,
    std::vector<HistoryRecordDto>& upsert, std::map<std::string, std::optional<std::int64_t>>& images) {
  std::vector<std::string> removed_ids, restored_ids;
  auto removed = remove_from_month<HistoryRecordDto>(
      remove_ids, month, [&](const std::string& id) { return load_history_record_dto(conn, data_dir, id); },
      [&](const std::string& id) {
        const std::int64_t now = unix_now_ms();
        // The row is kept and only marked deleted, under the batch id. Repeating the month and the
        // live state in the condition makes a count of 1 mean that this call deleted it.
        return conn.execute(
            "UPDATE ocr_records SET deleted_at_ms = ?3, delete_batch_id = ?4, row_version = "
            "row_version + 1, updated_at_ms = ?3 WHERE id = ?1 AND archived_month = ?2 AND "
            "deleted_at_ms IS NULL",
            id, month, now, batch_id);
      },
      removed_ids);
  if (!removed) return removed;
  for (auto& record : restore) {
    record.archive_month = month;
    // Three cases follow: no row at all is written from the given record, a live row is left
    // untouched, and a deleted row is revived.
    auto state = conn.query_row(
        "SELECT deleted_at_ms IS NOT NULL FROM ocr_records WHERE id = ?1",
        [](const storage::Row& r) { return r.get_bool(0); }, record.id);
    if (!state) return std::unexpected(state.error());
    if (!*state) {
      auto w = upsert_history_record_dto(conn, record, images[record.id], false);
      if (!w) return std::unexpected(w.error());
      continue;
    }
    if (!**state) continue;
    // Reviving takes only the id and month from the given record; the row's other content returns
    // as it was stored when deleted.
    auto r = conn.execute(
        "UPDATE ocr_records SET deleted_at_ms = NULL, delete_batch_id = NULL, archived_month = "
        "?2, row_version = row_version + 1, updated_at_ms = ?3 WHERE id = ?1 AND deleted_at_ms "
        "IS NOT NULL",
        record.id, month, unix_now_ms());
    if (!r) return std::unexpected(r.error());
    if (*r > 0) restored_ids.push_back(record.id);
  }
  for (auto& record : upsert) {
    record.archive_month = month;
    // Indexing the map adds an empty entry for an id it lacks, so a record without an image key is
    // passed none, and the caller's map grows.
    auto w = upsert_history_record_dto(conn, record, images[record.id], true);
    if (!w) return std::unexpected(w.error());
  }
  // Both notes wait until every write has succeeded. Deletions go first, so an id that was removed
  // and then revived in the same batch is last noted as created.
  note_record_change(conn, RecordKind::kOcr, std::move(removed_ids), RecordChange::kDeleted);
  note_record_change(conn, RecordKind::kOcr, std::move(restored_ids), RecordChange::kCreated);
  return removed;
}

StorageResult<std::vector<PathRefArchiveDto>> write_path_ref_archive_month(
    storage::Connection& conn, const std::string& data_dir, const std::string& month,
    const std::vector<std::string>& remove_ids, std::vector<PathRefArchiveDto>& restore,
    std::vector<PathRefArchiveDto>& upsert, std::map<std::string, std::optional<std::int64_t>>& backups) {
  std::vector<std::string> removed_ids;
  auto removed = remove_from_month<PathRefArchiveDto>(
      remove_ids, month, [&](const std::string& id) { return load_path_ref_archive_dto(conn, data_dir, id); },
      [&](const std::string& id) {
        // Path references have no deleted state here: the row itself goes, and a later put-back
        // has to rebuild it from the given record.
        return conn.execute("DELETE FROM path_references WHERE id = ?1 AND archived_month = ?2", id, month);
      },
      removed_ids);
  if (!removed) return removed;
  for (auto& record : restore) {
    record.archive_month = month;
    // Any present row, in whatever month or not archived at all, blocks the put-back and keeps its
    // content.
    auto exists = conn.query_value<std::int64_t>("SELECT EXISTS(SELECT 1 FROM path_references WHERE id = ?1)", record.id);
    if (!exists) return std::unexpected(exists.error());
    if (*exists != 0) continue;
    // The writer notes its own change, so no list of restored ids is gathered here as the OCR
    // batch does.
    if (auto w = upsert_path_ref_archive_dto(conn, record, backups[record.id], false); !w)
      return std::unexpected(w.error());
  }
  for (auto& record : upsert) {
    record.archive_month = month;
    if (auto w = upsert_path_ref_archive_dto(conn, record, backups[record.id], true); !w)
      return std::unexpected(w.error());
  }
  note_record_change(conn, RecordKind::kPathRef, std::move(removed_ids), RecordChange::kDeleted);
  return removed;
}

// A month archives the record, an empty one restores it. An id that matches no row is still a
// success, but no change is noted.
StorageResult<void> write_record_archive_month(storage::Connection& conn, RecordKind kind, const std::string& id,
                                               const std::optional<std::string>& month, std::int64_t now) {
  if (kind == RecordKind::kOcr) {
    // A restore moves the record above every other OCR record; an archive keeps its key.
    auto r = conn.execute(
        "UPDATE ocr_records SET archived_month=?2,row_version=row_version+1,updated_at_ms=?3,sort_key=CASE WHEN ?2 IS "
        "NULL THEN (SELECT COALESCE(MAX(sort_key),0)+1 FROM ocr_records) ELSE sort_key END WHERE id=?1 AND "
        "deleted_at_ms IS NULL",
        id, month, now);
    if (!r) return std::unexpected(r.error());
    if (*r > 0) note_record_change(conn, kind, {id}, RecordChange::kUpdated);
    return {};
  }
  // The other kinds change their month column alone, so `now` goes unused. The table name is
  // joined into the text because SQL cannot bind one as a parameter.
  auto r = conn.execute("UPDATE " + std::string(storage::record_kind_table(kind).record_table) +
                            " SET archived_month=?2 WHERE id=?1",
                        id, month);
  if (!r) return std::unexpected(r.error());
  if (*r > 0) note_record_change(conn, kind, {id}, RecordChange::kUpdated);
  return {};
}

// Puts back a given month and order key exactly, where write_record_archive_month would compute a
// new key on restoring. The OCR statement also reaches deleted rows, and `sort_key` is ignored for
// the other kinds.
StorageResult<void> restore_record_archive_month(storage::Connection& conn, RecordKind kind, const std::string& id,
                                                 const std::optional<std::string>& month,
                                                 const std::optional<std::int64_t>& sort_key) {
  StorageResult<std::int64_t> written =
      kind == RecordKind::kOcr
          ? conn.execute("UPDATE ocr_records SET archived_month=?2,sort_key=?3,row_version=row_version+1,updated_at_ms=?4 "
                         "WHERE id=?1",
                         id, month, sort_key, unix_now_ms())
          : conn.execute("UPDATE " + std::string(storage::record_kind_table(kind).record_table) +
                             " SET archived_month=?2 WHERE id=?1",
                         id, month);
  if (!written) return std::unexpected(written.error());
  if (*written > 0) note_record_change(conn, kind, {id}, RecordChange::kUpdated);
  return {};
}

}  // namespace tessmark::records
