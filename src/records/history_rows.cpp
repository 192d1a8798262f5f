// The OCR record statements of the history commands: soft delete in a batch and its undo,
// deleting one version, moving archived records back, whole-record and manual-text updates,
// the re-import move to the top, and permanent deletion of records of one kind with the
// files only they used. Each runs inside the caller's record write transaction.
#include <set>

#include "records/record_edits.h"
#include "records/record_writers.h"
#include "records/records.h"
#include "storage/local_edits.h"
#include "storage/assets.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/clock.h"

namespace tessmark::records {

using storage::Connection;
using storage::RecordKind;
using storage::StorageError;

namespace {

// Ties an outside kind name to the table it lives in. The strings are joined straight into SQL
// text, so they must stay fixed literals and never come from a caller.
struct KindRule {
  const char* table;
  const char* file_column;
  // Starts with " AND " because it is appended to a WHERE clause that already holds a condition.
  // Empty for tables whose rows are removed outright.
  const char* live;  // extra row condition
};

// An unknown kind gives nullopt, which both callers use as the check on the name. Of the three
// rules, just the OCR one carries a live condition, since those rows can be soft deleted and must
// then be left alone here.
std::optional<KindRule> kind_rule(std::string_view kind) {
  if (kind == "ocr") return KindRule{"ocr_records", "image_asset_file_pk", " AND deleted_at_ms IS NULL"};
  if (kind == "paste") return KindRule{"paste_items", "asset_file_pk", ""};
  if (kind == "path") return KindRule{"path_references", "backup_asset_file_pk", ""};
  return std::nullopt;
}

// Whatever is neither "ocr" nor "paste" comes out as kPathRef, so call this after kind_rule has
// accepted the name.
RecordKind rule_kind(std::string_view kind) {
  return kind == "ocr" ? RecordKind::kOcr : kind == "paste" ? RecordKind::kPaste : RecordKind::kPathRef;
}

}  // namespace

// Takes the connection lock itself, unlike the functions below that are handed a Connection.
// Records come back with the highest sort key first, record_pk settling ties.
StorageResult<std::vector<std::string>> ocr_record_ids_in_delete_batch(storage::StorageState& state,
                                                                       const std::string& batch) {
  auto guard = storage::storage_lock_connection(state);
  if (!guard) return std::unexpected(guard.error());
  return guard->connection().query_all(
      "SELECT id FROM ocr_records WHERE delete_batch_id = ?1 AND deleted_at_ms IS NOT NULL "
      "ORDER BY sort_key DESC, record_pk DESC",
      [](const storage::Row& r) { return r.get_text(0); }, batch);
}

// The condition on deleted_at_ms makes repeats harmless: with ids [a, a, b], a live and b already
// deleted, the first a changes one row and the others none, so the result is 1. It also leaves b
// with its earlier batch id, so undoing this batch does not bring b back.
StorageResult<std::int64_t> soft_delete_ocr_records(Connection& conn, const std::vector<std::string>& ids,
                                                    std::int64_t now, const std::string& batch) {
  auto st = conn.prepare(
      "UPDATE ocr_records SET deleted_at_ms = ?2, delete_batch_id = ?3, row_version = row_version + 1, "
      "updated_at_ms = ?2 WHERE id = ?1 AND deleted_at_ms IS NULL");
  if (!st) return std::unexpected(st.error());
  std::int64_t total = 0;
  std::vector<std::string> deleted;
  for (const auto& id : ids) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so this has
    // to come before bind_all on each round.
    st->reset();
    if (auto b = st->bind_all(id, now, batch); !b) return std::unexpected(b.error());
    auto n = st->run();
    if (!n) return std::unexpected(n.error());
    total += *n;
    // Ids that changed no row are left out, so the change note names just the records deleted by
    // this call.
    if (*n > 0) deleted.push_back(id);
  }
  note_record_change(conn, RecordKind::kOcr, std::move(deleted), RecordChange::kDeleted);
  return total;
}

// Brings back every record that still carries the batch token. The row version goes up once more,
// so a version number read before the delete or during it no longer matches.
StorageResult<std::int64_t> undo_ocr_delete_batch(Connection& conn, const std::string& token, std::int64_t now) {
  // The ids have to be read before the update, because the update clears delete_batch_id and the
  // batch could not be found afterwards. Both statements use the same condition and so cover the
  // same rows.
  auto ids = conn.query_all("SELECT id FROM ocr_records WHERE delete_batch_id = ?1 AND deleted_at_ms IS NOT NULL",
                            [](const storage::Row& r) { return r.get_text(0); }, token);
  if (!ids) return std::unexpected(ids.error());
  auto n = conn.execute(
      "UPDATE ocr_records SET deleted_at_ms = NULL, delete_batch_id = NULL, row_version = row_version + 1, "
      "updated_at_ms = ?2 WHERE delete_batch_id = ?1 AND deleted_at_ms IS NOT NULL",
      token, now);
  if (!n) return n;
  // Restored records are noted as created, the counterpart of the kDeleted note that
  // soft_delete_ocr_records left for them.
  note_record_change(conn, RecordKind::kOcr, std::move(*ids), RecordChange::kCreated);
  return n;
}

// Removes one version and then copies the newest remaining one into the record row. A failure
// after the DELETE leaves the two out of step until the caller's transaction rolls back, so an
// error must not be followed by a commit. Returns the record's integer key, not a row count.
StorageResult<std::int64_t> delete_ocr_record_version(Connection& conn, const std::string& record_id,
                                                      const std::string& version_id, std::int64_t expected) {
  struct Live {
    std::int64_t pk, version;
  };
  auto row = conn.query_row(
      "SELECT record_pk, row_version FROM ocr_records WHERE id = ?1 AND deleted_at_ms IS NULL",
      [](const storage::Row& r) -> StorageResult<Live> {
        auto a = r.get_i64(0); if (!a) return std::unexpected(a.error());
        auto b = r.get_i64(1); if (!b) return std::unexpected(b.error());
        return Live{*a, *b};
      },
      record_id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return storage::storage_fail(StorageError::not_found("图片处理记录", record_id));
  // Guards against a stale view: a caller that read row_version 5 gets a conflict if another edit
  // has since made it 6, and nothing has been changed at that point.
  if ((*row)->version != expected)
    return storage::storage_fail(StorageError::conflict("图片处理记录", record_id, expected, (*row)->version));
  const std::int64_t record_pk = (*row)->pk;
  // One version must remain to supply the record's text. This is checked before the version id is
  // looked up, so a record with a single version reports invalid data even when version_id does
  // not exist.
  auto count = conn.query_value<std::int64_t>("SELECT count(*) FROM ocr_versions WHERE record_pk = ?1", record_pk);
  if (!count) return std::unexpected(count.error());
  if (*count < 2)
    return storage::storage_fail(StorageError::invalid_data("不能删除 图片处理记录的最后一个有效版本"));
  // Matching record_pk as well as the id keeps a version that belongs to another record from being
  // removed.
  auto gone = conn.execute("DELETE FROM ocr_versions WHERE record_pk = ?1 AND id = ?2", record_pk, version_id);
  if (!gone) return std::unexpected(gone.error());
  if (*gone == 0) return storage::storage_fail(StorageError::not_found("OCR 版本", version_id));
  // With ordinals 1, 2 and 3, deleting 3 copies version 2 into the record, while deleting 1 copies
  // version 3 again. version_pk decides between equal ordinals.
  auto latest = conn.query_row(
      "SELECT " + std::string(storage::kOcrVersionColumns) +
          " FROM ocr_versions WHERE record_pk = ?1 ORDER BY ordinal DESC, version_pk DESC LIMIT 1",
      [](const storage::Row& r) { return storage::ocr_version_from_row(r); }, record_pk);
  if (!latest) return std::unexpected(latest.error());
  if (!*latest) return storage::storage_fail(StorageError::sqlite("Query returned no rows"));
  const auto& v = **latest;
  auto u = conn.execute(
      "UPDATE ocr_records SET result = ?2, prompt_name = ?3, prompt_text = ?4, engine = ?5, model = ?6, "
      "ocr_status = ?7, row_version = row_version + 1, updated_at_ms = ?8 WHERE record_pk = ?1",
      record_pk, v.result, v.prompt_name, v.prompt_text, v.engine, v.model,
      record_json_ocr_status(v.id, v.unknown_json), unix_now_ms());
  if (!u) return std::unexpected(u.error());
  if (auto e = storage::local_edit_note(conn, RecordKind::kOcr, record_id, storage::EditedPart::kText); !e)
    return std::unexpected(e.error());
  note_record_change(conn, RecordKind::kOcr, {record_id}, RecordChange::kUpdated);
  return record_pk;
}

// Clears the archive month and hands out new sort keys counting up from the value
// ocr_records_max_sort_key returns. Ids that are not archived, are soft deleted or do not exist
// are skipped without an error.
StorageResult<std::vector<std::string>> move_archived_ocr_to_active(Connection& conn,
                                                                    const std::vector<std::string>& ids) {
  auto key = ocr_records_max_sort_key(conn);
  if (!key) return std::unexpected(key.error());
  std::int64_t next = *key;
  auto st = conn.prepare(
      "UPDATE ocr_records SET archived_month = NULL, sort_key = ?2, row_version = row_version + 1, "
      "updated_at_ms = ?3 WHERE id = ?1 AND archived_month IS NOT NULL AND deleted_at_ms IS NULL");
  if (!st) return std::unexpected(st.error());
  std::vector<std::string> out;
  // Walks the list backwards so that the first id ends with the highest key. Starting at 100 with
  // [a, b, c], c gets 100, b 101 and a 102. The returned ids are in this walking order, the
  // reverse of the input.
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    st->reset();
    if (auto b = st->bind_all(*it, next, unix_now_ms()); !b) return std::unexpected(b.error());
    auto n = st->run();
    if (!n) return std::unexpected(n.error());
    if (*n > 0) out.push_back(*it);
    // The key moves on even when no row matched, which leaves gaps but keeps the order. Signed
    // overflow is undefined in C++, so the builtin detects it and the call fails instead of
    // wrapping to a negative key.
    if (__builtin_add_overflow(next, 1, &next))
      return storage::storage_fail(StorageError::integrity("OCR sort_key 已达到 INTEGER 上限"));
  }
  note_record_change(conn, RecordKind::kOcr, out, RecordChange::kUpdated);
  return out;
}

// An empty optional means no live record: a soft-deleted one looks the same as a missing one.
StorageResult<std::optional<OcrLiveKey>> ocr_live_key(Connection& conn, const std::string& id) {
  return conn.query_row(
      "SELECT record_pk, row_version FROM ocr_records WHERE id = ?1 AND deleted_at_ms IS NULL",
      [](const storage::Row& r) -> StorageResult<OcrLiveKey> {
        auto a = r.get_i64(0); if (!a) return std::unexpected(a.error());
        auto b = r.get_i64(1); if (!b) return std::unexpected(b.error());
        return OcrLiveKey{*a, *b};
      },
      id);
}

// The two optional levels differ in meaning: the outer one is empty when there is no live record,
// the inner one when the record exists but has no image.
StorageResult<std::optional<std::optional<std::int64_t>>> ocr_live_image_asset_pk(Connection& conn,
                                                                                  const std::string& id) {
  return conn.query_row(
      "SELECT image_asset_file_pk FROM ocr_records WHERE id = ?1 AND deleted_at_ms IS NULL",
      [](const storage::Row& r) { return r.get_opt_i64(0); }, id);
}

// The row is found by record_pk but the change is noted under input.id, so both must name the same
// record. There is no test for soft deletion or row version here; a caller that needs them must
// check first, for instance with ocr_live_key.
StorageResult<void> update_ocr_record_fields(Connection& conn, std::int64_t record_pk, const OcrRecordInput& input,
                                             std::optional<std::int64_t> image_pk,
                                             std::optional<std::int64_t> sort_key) {
  // Absent values are not all treated alike: an empty image_pk clears the image column, while an
  // empty sort_key keeps the present position through COALESCE.
  auto u = conn.execute(
      "UPDATE ocr_records SET result = ?2, ocr_status = ?3, prompt_name = ?4, prompt_text = ?5, engine = ?6, "
      "model = ?7, image_asset_file_pk = ?8, archived_month = ?9, sort_key = COALESCE(?10, sort_key), "
      "row_version = row_version + 1, updated_at_ms = ?11 WHERE record_pk = ?1",
      record_pk, input.result, input.ocr_status, input.prompt_name, input.prompt_text, input.engine, input.model,
      image_pk, input.archived_month, sort_key, unix_now_ms());
  if (!u) return std::unexpected(u.error());
  note_record_change(conn, RecordKind::kOcr, {input.id}, RecordChange::kUpdated);
  return {};
}

// Replaces the text and clears the prompt text, model and status that described the earlier
// result. It writes the record row alone and adds no row to ocr_versions. record_pk and id must
// belong to the same record, since the update uses one and the notes use the other.
StorageResult<void> set_ocr_manual_edit_text(Connection& conn, std::int64_t record_pk, const std::string& id,
                                             const std::string& text, const std::optional<std::string>& engine,
                                             std::int64_t now) {
  auto u = conn.execute(
      "UPDATE ocr_records SET result = ?2, prompt_name = 'Manual edit', prompt_text = NULL, model = NULL, "
      "ocr_status = NULL, engine = ?3, row_version = row_version + 1, updated_at_ms = ?4 WHERE record_pk = ?1",
      record_pk, text, engine, now);
  if (!u) return std::unexpected(u.error());
  if (auto e = storage::local_edit_note(conn, RecordKind::kOcr, id, storage::EditedPart::kText); !e)
    return std::unexpected(e.error());
  note_record_change(conn, RecordKind::kOcr, {id}, RecordChange::kUpdated);
  return {};
}

// The caller picks the sort key; nothing here compares it with other records. json_set changes one
// key of unknown_json and keeps the rest.
StorageResult<void> move_ocr_record_to_top_reimported(Connection& conn, const std::string& id, std::int64_t sort_key,
                                                      std::int64_t now) {
  auto r = conn.execute(
      "UPDATE ocr_records SET sort_key = ?2, updated_at_ms = ?3, "
      "unknown_json = json_set(unknown_json, '$.lastImportedAtMs', ?3), row_version = row_version + 1 "
      "WHERE id = ?1 AND deleted_at_ms IS NULL",
      id, sort_key, now);
  if (!r) return std::unexpected(r.error());
  note_record_change(conn, RecordKind::kOcr, {id}, RecordChange::kUpdated);
  return {};
}

// Reads the same rules as delete_records_with_files_rows, so a kind accepted here is not refused
// there.
bool record_files_kind_known(std::string_view kind) { return kind_rule(kind).has_value(); }

// Works in three passes: delete the records, delete the annotation documents of their images, then
// judge each file. Files come last so that one shared by two deleted records is judged when
// neither row is left to refer to it.
StorageResult<RecordFilesRemoval> delete_records_with_files_rows(Connection& conn, std::string_view kind,
                                                                 const std::vector<std::string>& ids,
                                                                 std::int64_t now) {
  auto rule = kind_rule(kind);
  if (!rule) return storage::storage_fail(StorageError::invalid_data("unknown record kind " + std::string(kind)));
  RecordFilesRemoval w;
  // Being sets, these make a file used by several records count once, either in w.kept or in
  // w.queued.
  std::set<std::int64_t> candidates, images;
  // Drops repeated ids and sorts them, so w.removed is in id order and not in the caller's order.
  const std::set<std::string> ordered(ids.begin(), ids.end());
  // Table and column names cannot be bound as parameters, so they are joined in from the fixed
  // rule. The select and the delete share the live condition and thus agree on which row is meant.
  const std::string select = std::string("SELECT ") + rule->file_column + " FROM " + rule->table + " WHERE id = ?1" + rule->live;
  const std::string remove = std::string("DELETE FROM ") + rule->table + " WHERE id = ?1" + rule->live;
  for (const auto& id : ordered) {
    auto file = conn.query_row(select, [](const storage::Row& r) { return r.get_opt_i64(0); }, id);
    if (!file) return std::unexpected(file.error());
    // No matching row: the id is passed over and does not appear in w.removed.
    if (!*file) continue;
    if (auto d = conn.execute(remove, id); !d) return std::unexpected(d.error());
    w.removed.push_back(id);
    // *file tells whether the row exists, **file whether it names a file, and ***file is the
    // file's key.
    if (**file) {
      candidates.insert(***file);
      if (kind == "ocr") images.insert(***file);
    }
  }
  for (std::int64_t image : images) {
    // The rendered file's key is held in the annotation row, so it must be read before that row is
    // deleted.
    auto rendered = conn.query_row(
        "SELECT rendered_asset_file_pk FROM annotation_documents WHERE source_asset_file_pk = ?1",
        [](const storage::Row& r) { return r.get_i64(0); }, image);
    if (!rendered) return std::unexpected(rendered.error());
    auto deleted = storage::annotation_documents_delete_for_asset(conn, image, now);
    if (!deleted) return std::unexpected(deleted.error());
    // The rendered image is considered for removal just when its document really went; otherwise
    // the document still needs it.
    if (*rendered && *deleted) candidates.insert(**rendered);
  }
  for (std::int64_t file : candidates) {
    auto managed = conn.query_row("SELECT managed_path FROM asset_files WHERE asset_file_pk = ?1",
                                  [](const storage::Row& r) { return r.get_opt_text(0); }, file);
    if (!managed) return std::unexpected(managed.error());
    if (!*managed) return storage::storage_fail(StorageError::sqlite("Query returned no rows"));
    // A file without a managed path is counted as kept and never queued. For candidates 7 (no
    // managed path), 9 (still referenced) and 12 (unreferenced, accepted by the queue), the result
    // is kept 2 and queued [12].
    if (!**managed) {
      ++w.kept;
      continue;
    }
    auto refs = storage::asset_file_reference_count(conn, file);
    if (!refs) return std::unexpected(refs.error());
    if (*refs > 0) {
      ++w.kept;
      continue;
    }
    // Files are queued for collection here, not removed from disk. If the queue does not take the
    // file, it counts as kept.
    auto queued = storage::asset_gc_enqueue(conn, file, now, now);
    if (!queued) return std::unexpected(queued.error());
    if (*queued) w.queued.push_back(file);
    else ++w.kept;
  }
  note_record_change(conn, rule_kind(kind), w.removed, RecordChange::kDeleted);
  return w;
}

}  // namespace tessmark::records
