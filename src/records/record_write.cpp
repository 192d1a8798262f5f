// Writing a record given in its transfer form into the store, inside the caller's write
// transaction: insert, or replace the row with the same id.
#include <chrono>
#include <limits>
#include <set>

#include "records/record_writers.h"
#include "records/records.h"
#include "storage/record_facets.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/clock.h"
#include "support/json.h"
#include "support/text.h"

namespace tessmark::records {

using storage::Connection;
using storage::StorageError;

namespace {


// Writes the list in its given order, with the index as ordinal: three versions get ordinals 0, 1
// and 2. It only adds rows, so a caller replacing a record's versions has to delete the old ones
// first. A failure midway leaves the earlier rows for the caller's transaction to undo.
StorageResult<void> insert_versions(Connection& conn, std::int64_t record_pk,
                                    const std::vector<HistoryVersionDto>& versions) {
  auto st = conn.prepare(
      "INSERT INTO ocr_versions (id, record_pk, ordinal, result, prompt_name, prompt_text, engine, model, "
      "timestamp_ms, unknown_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
  if (!st) return std::unexpected(st.error());
  for (std::size_t i = 0; i < versions.size(); ++i) {
    if (i > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max()))
      return storage::storage_fail(StorageError::invalid_data("OCR version 数量超出 i64"));
    const auto& v = versions[i];
    // The one prepared statement serves the whole list; SQLite refuses new bindings on a statement
    // that has been stepped but not reset.
    st->reset();
    if (auto b = st->bind_all(v.id, record_pk, static_cast<std::int64_t>(i), v.result, v.prompt_name, v.prompt_text,
                              v.engine, v.model, v.timestamp, json_compact(ocr_status_extra_json(v.ocr_status)));
        !b)
      return std::unexpected(b.error());
    if (auto r = st->run(); !r) return std::unexpected(r.error());
  }
  return {};
}

}  // namespace

// Despite its name, this answers the next free key, not the current maximum: with a largest key of
// 41 it gives 42.
StorageResult<std::int64_t> ocr_records_max_sort_key(Connection& conn) {
  // MAX over an empty table still yields one row, holding NULL, hence the optional inside the
  // result.
  auto max = conn.query_value<std::optional<std::int64_t>>("SELECT MAX(sort_key) FROM ocr_records");
  if (!max) return std::unexpected(max.error());
  if (!*max) return 1;
  // Tested before the addition, because signed overflow is undefined in C++.
  if (**max == std::numeric_limits<std::int64_t>::max())
    return storage::storage_fail(StorageError::integrity("OCR sort_key 已达到 INTEGER 上限"));
  return **max + 1;
}

StorageResult<void> upsert_history_record_dto(Connection& conn, const HistoryRecordDto& record,
                                              std::optional<std::int64_t> image_asset_file_pk, bool overwrite) {
  if (trim_unicode_white_space(record.id).empty())
    return storage::storage_fail(StorageError::invalid_data("图片处理记录 id 不能为空"));
  if (auto m = validate_archive_month(record.archive_month); !m) return std::unexpected(m.error());
  {
    std::set<std::string_view> seen;
    // insert().second is false for an id already seen, so "a", "b", "a" fails on the third entry.
    // The views point into record.versions, which outlives the set.
    for (const auto& v : record.versions)
      if (trim_unicode_white_space(v.id).empty() || !seen.insert(v.id).second)
        return storage::storage_fail(
            StorageError::invalid_data("图片处理记录 " + record.id + " 包含空或重复 version id"));
  }
  const std::string extra = json_compact(history_record_extra_json(record));

  // Soft-deleted rows match too, so without `overwrite` a deleted record stays deleted and the
  // call still succeeds.
  auto existing = conn.query_row("SELECT record_pk FROM ocr_records WHERE id = ?1",
                                 [](const storage::Row& r) { return r.get_i64(0); }, record.id);
  if (!existing) return std::unexpected(existing.error());
  if (*existing && !overwrite) return {};

  if (*existing) {
    const std::int64_t pk = **existing;
    // An absent sort key keeps the row's place through COALESCE, whereas an absent image key or
    // archive month is written as NULL, which detaches the image or takes the record out of the
    // archive. Clearing both delete columns brings a soft-deleted record back.
    auto u = conn.execute(
        "UPDATE ocr_records SET result = ?2, ocr_status = ?3, prompt_name = ?4, prompt_text = ?5, engine = ?6, "
        "model = ?7, image_asset_file_pk = ?8, archived_month = ?9, sort_key = COALESCE(?10, sort_key), "
        "row_version = row_version + 1, deleted_at_ms = NULL, delete_batch_id = NULL, updated_at_ms = ?11 "
        "WHERE record_pk = ?1",
        pk, record.result, record.ocr_status, record.prompt_name, record.prompt_text, record.engine, record.model,
        image_asset_file_pk, record.archive_month, record.sort_key, unix_now_ms());
    if (!u) return std::unexpected(u.error());
    // Old versions go first, since the new list starts again at ordinal 0 and may reuse their ids.
    if (auto d = conn.execute("DELETE FROM ocr_versions WHERE record_pk = ?1", pk); !d) return std::unexpected(d.error());
    if (auto v = insert_versions(conn, pk, record.versions); !v) return v;
    note_record_change(conn, storage::RecordKind::kOcr, {record.id}, RecordChange::kUpdated);
    return {};
  }

  std::int64_t sort_key = 0;
  if (record.sort_key) {
    sort_key = *record.sort_key;
  } else {
    auto next = ocr_records_max_sort_key(conn);
    if (!next) return std::unexpected(next.error());
    sort_key = *next;
  }
  // One reading of the clock, bound once as ?13, so a new row's creation and update times are
  // equal.
  const std::int64_t now = unix_now_ms();
  auto ins = conn.execute(
      "INSERT INTO ocr_records (id, timestamp_ms, result, ocr_status, prompt_name, prompt_text, engine, model, "
      "image_asset_file_pk, archived_month, sort_key, row_version, unknown_json, created_at_ms, updated_at_ms) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, 1, ?12, ?13, ?13)",
      record.id, record.timestamp, record.result, record.ocr_status, record.prompt_name, record.prompt_text,
      record.engine, record.model, image_asset_file_pk, record.archive_month, sort_key, extra, now);
  if (!ins) return std::unexpected(ins.error());
  // Read before the versions are inserted, as each of those inserts changes the connection's last
  // rowid.
  const std::int64_t pk = conn.last_insert_rowid();
  if (auto v = insert_versions(conn, pk, record.versions); !v) return v;
  // Tags are set only for a new record; the overwrite branch has returned by now.
  auto tags = storage::record_tags_set(conn, storage::RecordKind::kOcr, record.id, record.tag_ids);
  if (!tags) return std::unexpected(tags.error());
  note_record_change(conn, storage::RecordKind::kOcr, {record.id}, RecordChange::kCreated);
  return {};
}

}  // namespace tessmark::records
