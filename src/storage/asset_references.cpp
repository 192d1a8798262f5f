// What references an asset file, and the logical phase of deleting one: queueing it in
// asset_gc_queue inside the caller's transaction.
#include "storage/asset_internal.h"
#include "storage/facet_sql.h"
#include "storage/storage_sql.h"
#include "support/text.h"

namespace tessmark::storage {

// Finds the rows that point to an asset file and uses the answer to decide whether that file may
// enter asset_gc_queue. References come in two groups: six business tables, and
// annotation_documents, which can name a file as its source or as its rendered result. Queueing
// reads the asset_files row, refuses while a reference remains and then writes a queue row;
// nothing here moves or deletes a file on disk. Retaining works the other way: it marks the
// asset_files row and drops a queue row that is still pending. No function here begins or commits
// a transaction, so the caller must hold one for a check and its write to stand together.
StorageResult<std::int64_t> asset_file_business_reference_count(Connection& conn, std::int64_t pk) {
  return facet_sql::query_int(
      conn,
      "SELECT (SELECT count(*) FROM ocr_records WHERE image_asset_file_pk = ?1) + "
      "(SELECT count(*) FROM paste_items WHERE asset_file_pk = ?1) + "
      "(SELECT count(*) FROM path_references WHERE backup_asset_file_pk = ?1) + "
      "(SELECT count(*) FROM pdf_projects WHERE source_asset_file_pk = ?1) + "
      "(SELECT count(*) FROM pdf_project_files WHERE asset_file_pk = ?1) + "
      "(SELECT count(*) FROM ai_asset_refs WHERE asset_file_pk = ?1)",
      pk);
}

// Must name the same six tables and columns as asset_file_business_reference_count. A table added
// to only one of them would make the quick test and the check made while queueing disagree.
StorageResult<bool> asset_file_in_business_use(Connection& conn, std::int64_t pk) {
  // Stops at the first use: many records may share one file (the same image captured again),
  // and counting them all cost the start-up purge tens of milliseconds per record.
  return facet_sql::query_bool(
      conn,
      "SELECT EXISTS(SELECT 1 FROM ocr_records WHERE image_asset_file_pk = ?1) OR "
      "EXISTS(SELECT 1 FROM paste_items WHERE asset_file_pk = ?1) OR "
      "EXISTS(SELECT 1 FROM path_references WHERE backup_asset_file_pk = ?1) OR "
      "EXISTS(SELECT 1 FROM pdf_projects WHERE source_asset_file_pk = ?1) OR "
      "EXISTS(SELECT 1 FROM pdf_project_files WHERE asset_file_pk = ?1) OR "
      "EXISTS(SELECT 1 FROM ai_asset_refs WHERE asset_file_pk = ?1)",
      pk);
}

StorageResult<bool> asset_file_in_use(Connection& conn, std::int64_t pk) {
  auto business = asset_file_in_business_use(conn, pk);
  // An error and a true answer both leave here unchanged, so annotation_documents is queried only
  // for a file without business use.
  if (!business || *business) return business;
  return facet_sql::query_bool(
      conn,
      "SELECT EXISTS(SELECT 1 FROM annotation_documents WHERE source_asset_file_pk = ?1) OR "
      "EXISTS(SELECT 1 FROM annotation_documents WHERE rendered_asset_file_pk = ?1)",
      pk);
}

// Counts references, not rows: an annotation document that names this file as both source and
// rendered result adds 2.
StorageResult<std::int64_t> asset_file_reference_count(Connection& conn, std::int64_t pk) {
  auto business = asset_file_business_reference_count(conn, pk);
  if (!business) return business;
  auto annotations = facet_sql::query_int(
      conn,
      "SELECT (SELECT count(*) FROM annotation_documents WHERE source_asset_file_pk = ?1) + "
      "(SELECT count(*) FROM annotation_documents WHERE rendered_asset_file_pk = ?1)",
      pk);
  if (!annotations) return annotations;
  return *business + *annotations;
}

// Returns true when the file is queued and false when it is retained. A missing row, a file
// without a managed path, a missing digest or size, or a remaining reference is an error, so the
// caller must delete the references earlier in the same transaction.
StorageResult<bool> asset_gc_enqueue(Connection& conn, std::int64_t pk, std::int64_t now_ms, std::int64_t eligible_at_ms) {
  auto st = facet_sql::prepare_bound(
      conn, "SELECT managed_path, retained_at_ms, sha256, byte_size FROM asset_files WHERE asset_file_pk = ?1", pk);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return storage_fail(StorageError::not_found("资源文件", std::to_string(pk)));
  auto managed = st->opt_text_at(0);
  auto retained = st->opt_int_at(1);
  auto sha = st->opt_text_at(2);
  auto size = st->opt_int_at(3);
  // Two levels are tested in turn: the outer result reports a failed read, and the inner optional,
  // tested further down, reports a NULL column.
  if (!managed) return std::unexpected(managed.error());
  if (!retained) return std::unexpected(retained.error());
  if (!sha) return std::unexpected(sha.error());
  if (!size) return std::unexpected(size.error());
  std::string key = std::to_string(pk);
  if (!*managed)
    return storage_fail(StorageError::invalid_data("只允许持久删除 managed asset_file：asset_file_pk=" + key));
  // Digest and size are stored in the queue as the expected identity of the file, so a row that
  // lacks either cannot be queued.
  if (!*sha)
    return storage_fail(
        StorageError::invalid_data("managed asset_file 缺少不可变 SHA-256，拒绝入队：asset_file_pk=" + key));
  if (!*size)
    return storage_fail(
        StorageError::invalid_data("managed asset_file 缺少不可变 byte_size，拒绝入队：asset_file_pk=" + key));
  // Only the verdict matters here; the resolved path is dropped and the stored text goes into the
  // queue.
  if (auto v = gc_managed_path_resolve(**managed); !v) return std::unexpected(v.error());
  // A retained file is not an error. Its queue row is withdrawn if nothing has been moved yet,
  // while a row past that stage is left alone by the WHERE clause. This comes before the reference
  // count, so a retained file gives false even when it is still referenced.
  if (*retained) {
    auto del = facet_sql::execute(
        conn, "DELETE FROM asset_gc_queue WHERE asset_file_pk = ?1 AND state = 'pending' AND quarantine_path IS NULL",
        pk);
    if (!del) return std::unexpected(del.error());
    return false;
  }
  auto refs = asset_file_reference_count(conn, pk);
  if (!refs) return std::unexpected(refs.error());
  if (*refs > 0)
    return storage_fail(StorageError::invalid_data(
        "资源文件仍被业务实体引用，必须在同一事务先删除引用：asset_file_pk=" + key));
  // Queueing twice keeps the earlier deadline: a row eligible at 5000 stays at 5000 when queued
  // again with 9000, and drops to 3000 when queued with 3000. State, creation time and the
  // expected digest and size stay as first written, while last_error is cleared.
  auto ins = facet_sql::execute(
      conn,
      "INSERT INTO asset_gc_queue (asset_file_pk, managed_path, expected_sha256, expected_byte_size, "
      "eligible_at_ms, created_at_ms, updated_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6) "
      "ON CONFLICT(asset_file_pk) DO UPDATE SET managed_path = excluded.managed_path, "
      "eligible_at_ms = MIN(asset_gc_queue.eligible_at_ms, excluded.eligible_at_ms), "
      "updated_at_ms = excluded.updated_at_ms, last_error = NULL",
      pk, **managed, **sha, **size, eligible_at_ms, now_ms);
  if (!ins) return std::unexpected(ins.error());
  return true;
}

// Tolerant form of asset_gc_enqueue: a file that is in use, has no row or has no managed path is
// passed over without an error. Whatever is queued is eligible at once, because now_ms serves as
// both times.
StorageResult<void> asset_gc_enqueue_if_unreferenced(Connection& conn, std::int64_t pk, std::int64_t now_ms) {
  auto used = asset_file_in_use(conn, pk);
  if (!used) return std::unexpected(used.error());
  if (*used) return {};
  auto st = facet_sql::prepare_bound(conn, "SELECT managed_path FROM asset_files WHERE asset_file_pk = ?1", pk);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row || st->is_null(0)) return {};
  auto queued = asset_gc_enqueue(conn, pk, now_ms, now_ms);
  if (!queued) return std::unexpected(queued.error());
  return {};
}

// Returns true only when an annotation document was deleted. A source that still has business use
// keeps its document, and a source without a document also gives false.
StorageResult<bool> annotation_documents_delete_for_asset(Connection& conn, std::int64_t source_pk, std::int64_t now_ms) {
  auto business = asset_file_in_business_use(conn, source_pk);
  if (!business) return std::unexpected(business.error());
  if (*business) return false;
  auto st = facet_sql::prepare_bound(
      conn, "SELECT rendered_asset_file_pk FROM annotation_documents WHERE source_asset_file_pk = ?1", source_pk);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return false;
  auto rendered = st->int_at(0);
  if (!rendered) return std::unexpected(rendered.error());
  std::int64_t rendered_pk = *rendered;
  // The key has been copied out, so the finished SELECT can be let go before the DELETE changes
  // the table it was reading.
  st = facet_sql::Stmt();
  auto del = facet_sql::execute(conn, "DELETE FROM annotation_documents WHERE source_asset_file_pk = ?1", source_pk);
  if (!del) return std::unexpected(del.error());
  // Both calls must follow the DELETE, because the document row itself counts as a use of the
  // source and of the rendered file.
  if (auto r = asset_gc_enqueue_if_unreferenced(conn, rendered_pk, now_ms); !r) return std::unexpected(r.error());
  if (auto r = asset_gc_enqueue_if_unreferenced(conn, source_pk, now_ms); !r) return std::unexpected(r.error());
  return true;
}

// Works only while the file has no queue row, or has a pending one without a quarantine path. The
// reason must contain more than white space, but it is stored untrimmed.
StorageResult<void> retain_asset_file(Connection& conn, std::int64_t asset_file_pk, std::string_view reason,
                                     std::int64_t now_ms) {
  if (trim_unicode_white_space(reason).empty()) return storage_fail(StorageError::invalid_data("保留原因不能为空"));
  auto entry = conn.query_row(
      "SELECT state, quarantine_path FROM asset_gc_queue WHERE asset_file_pk = ?1",
      [](const Row& r) -> StorageResult<std::pair<std::string, bool>> {
        auto state = r.get_text(0);
        if (!state) return std::unexpected(state.error());
        return std::pair{std::move(*state), !r.is_null(1)};
      },
      asset_file_pk);
  if (!entry) return std::unexpected(entry.error());
  // An empty entry means the file was never queued or has left the queue, and that passes.
  if (*entry && ((*entry)->first != "pending" || (*entry)->second))
    return storage_fail(StorageError::invalid_data("资源已进入 GC 移动/隔离阶段，不能直接保留：asset_file_pk=" +
                                                   std::to_string(asset_file_pk)));
  // Once retained_at_ms is set, later calls to asset_gc_enqueue return false for this file.
  auto kept = conn.execute("UPDATE asset_files SET retained_at_ms = ?2, retained_reason = ?3 WHERE asset_file_pk = ?1",
                           asset_file_pk, now_ms, reason);
  if (!kept) return std::unexpected(kept.error());
  auto dropped = conn.execute(
      "DELETE FROM asset_gc_queue WHERE asset_file_pk = ?1 AND state = 'pending' AND quarantine_path IS NULL",
      asset_file_pk);
  if (!dropped) return std::unexpected(dropped.error());
  return {};
}

}  // namespace tessmark::storage
