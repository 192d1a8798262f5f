// OCR record rows written from an insert input, and the saved-item outcome helpers.
#include <chrono>

#include "records/record_writers.h"
#include "records/records.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/clock.h"
#include "support/json.h"
#include "support/text.h"

namespace tessmark::records {

using storage::StorageError;

namespace {
}  // namespace

// Wraps a single id and a single path in one-element lists. created_count is left for the caller
// to set, since the same helper also reports items that already existed.
SavedItemOutcome collected_records_of(SavedItemKind kind, std::string id, std::string path) {
  return SavedItemOutcome{{std::move(id)}, {std::move(path)}, kind};
}

// Text and image pastes share the kind "paste". The return after the switch covers a value outside
// the enumerators.
std::string_view saved_item_event_kind(SavedItemKind kind) {
  switch (kind) {
    case SavedItemKind::kOcrImage: return "ocr";
    case SavedItemKind::kFiles: return "path_ref";
    case SavedItemKind::kText:
    case SavedItemKind::kPasteImage: return "paste";
  }
  return "paste";
}

// Works on a copy, so the caller's value keeps its key. A value that is not an object passes
// through unchanged, because there is no key to erase.
Json unknown_json_without_privacy(const Json& value) {
  Json out = value;
  if (out.is_object()) out.erase("privacyManagement");
  return out;
}

namespace {

// Writes the row without noting a change, so that insert_ocr_record can add several versions and
// still report one creation.
StorageResult<void> insert_version_row(storage::Connection& conn, std::int64_t record_pk, std::int64_t ordinal,
                                       const OcrVersionInput& v) {
  auto r = conn.execute(
      "INSERT INTO ocr_versions (id, record_pk, ordinal, result, prompt_name, prompt_text, engine, model, "
      "timestamp_ms, unknown_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
      v.id, record_pk, ordinal, v.result, v.prompt_name, v.prompt_text, v.engine, v.model, v.timestamp_ms,
      json_compact(v.unknown_json));
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

StorageResult<void> insert_ocr_version(storage::Connection& conn, std::int64_t record_pk, std::int64_t ordinal,
                                       const OcrVersionInput& v) {
  if (auto r = insert_version_row(conn, record_pk, ordinal, v); !r) return r;
  // Change notes carry the record's text id, not its record_pk, so the id is looked up first. If
  // no record has this key, no note is made and the call still succeeds.
  auto id = conn.query_row("SELECT id FROM ocr_records WHERE record_pk = ?1",
                           [](const storage::Row& row) { return row.get_text(0); }, record_pk);
  if (!id) return std::unexpected(id.error());
  if (*id) note_record_change(conn, storage::RecordKind::kOcr, {**id}, RecordChange::kUpdated);
  return {};
}

StorageResult<std::int64_t> insert_ocr_record(storage::Connection& conn, const OcrRecordInput& in) {
  std::int64_t sort_key = 0;
  if (in.sort_key) {
    sort_key = *in.sort_key;
  } else {
    auto max = conn.query_value<std::int64_t>("SELECT COALESCE(MAX(sort_key), 0) FROM ocr_records");
    if (!max) return std::unexpected(max.error());
    // An empty table gives 0 and so a first key of 1. At the largest 64-bit value the addition
    // overflows and the insert is refused instead of wrapping to a negative key.
    if (__builtin_add_overflow(*max, 1, &sort_key))
      return storage::storage_fail(StorageError::integrity("OCR sort_key 已达到 INTEGER 上限"));
  }
  // An explicit creation time wins, then a positive timestamp, then the clock. With timestamp_ms 0
  // and no created_at_ms, the current time is stored as created, and also as updated unless that
  // was given.
  const std::int64_t created = in.created_at_ms.value_or(in.timestamp_ms > 0 ? in.timestamp_ms : unix_now_ms());
  const std::int64_t updated = in.updated_at_ms.value_or(created);
  auto r = conn.execute(
      "INSERT INTO ocr_records (id, timestamp_ms, result, ocr_status, prompt_name, prompt_text, engine, model, "
      "image_asset_file_pk, archived_month, sort_key, row_version, unknown_json, created_at_ms, updated_at_ms) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, 1, ?12, ?13, ?14)",
      in.id, in.timestamp_ms, in.result, in.ocr_status, in.prompt_name, in.prompt_text, in.engine, in.model,
      in.image_asset_file_pk, in.archived_month, sort_key, json_compact(unknown_json_without_privacy(in.extra)),
      created, updated);
  if (!r) return std::unexpected(r.error());
  const std::int64_t pk = conn.last_insert_rowid();
  // Ordinals follow the input order from 0. An error here comes after the record row was written,
  // so the caller's transaction has to undo that row.
  for (std::size_t i = 0; i < in.versions.size(); ++i) {
    if (trim_unicode_white_space(in.versions[i].id).empty())
      return storage::storage_fail(StorageError::invalid_data("OCR 版本 id 不能为空"));
    if (auto v = insert_version_row(conn, pk, static_cast<std::int64_t>(i), in.versions[i]); !v)
      return std::unexpected(v.error());
  }
  note_record_change(conn, storage::RecordKind::kOcr, {in.id}, RecordChange::kCreated);
  return pk;
}

}  // namespace tessmark::records
