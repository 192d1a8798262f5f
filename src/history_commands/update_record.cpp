// Whole-record updates under the row version, and manual text revisions that append a
// version per request id.
#include "history_commands/command_support.h"
#include "history_commands/record_commands.h"
#include "records/record_edits.h"
#include "storage/storage_sql.h"
#include "support/text.h"

namespace tessmark::history_commands {

using storage::Connection;

// The image key is settled first, on its own connection. One transaction then checks the row
// version, rewrites the fields and replaces the versions, and the stored row is read back for the
// answer.
std::expected<Json, std::string> update_history_record_body(storage::StorageState& state,
                                                            const HistoryRecordDto& record, std::int64_t expected,
                                                            bool move_to_front) {
  // The window's whole-record write is the user's: the store refuses it over an AI change
  // of the record that no one reviewed (the command takes no approvals).
  storage::AiWriteContext manual;
  manual.source = "manual";
  storage::AiWriteContextScope scope(manual);
  std::optional<std::int64_t> image_pk;
  if (record.image_asset_file_pk) {
    auto key = record_image_key(state, record.image_asset_file_pk, std::nullopt);
    if (!key) return fail_text(key.error());
    image_pk = *key;
  } else {
    // Two levels of absence: the outer one empty means there is no live record with this id, the
    // inner one empty means the record has no image key stored.
    std::optional<std::optional<std::int64_t>> stored;
    {
      // The guard is confined to this block because record_image_key takes a connection itself and
      // must not be called while one is held.
      auto guard = storage::storage_lock_connection(state);
      if (!guard) return fail_text(guard.error());
      auto v = records::ocr_live_image_asset_pk(guard->connection(), record.id);
      if (!v) return fail_text(v.error());
      stored = *v;
    }
    if (!stored) return fail_text(StorageError::not_found("图片处理记录", record.id));
    // The caller named no key, so the stored one is kept; the image path counts only when the
    // record has none.
    auto key = record_image_key(state, *stored, record.image_path);
    if (!key) return fail_text(key.error());
    image_pk = *key;
  }
  auto input = ocr_record_input_from_dto(record, image_pk);
  if (auto v = history_record_input_validate(input); !v) return fail_text(v.error());
  auto pk = records::record_write_transaction(state, [&](Connection& conn) -> StorageResult<std::int64_t> {
    // Looked up again inside the transaction, since the record may have been deleted after the
    // image key was settled.
    auto key = records::ocr_live_key(conn, input.id);
    if (!key) return std::unexpected(key.error());
    if (!*key) return storage::storage_fail(StorageError::not_found("图片处理记录", input.id));
    // Checked before the first write. If the caller expects 4 and the row is at 5, the update ends
    // in a conflict and the record stays as it was.
    if ((*key)->row_version != expected)
      return storage::storage_fail(StorageError::conflict("图片处理记录", input.id, expected, (*key)->row_version));
    std::optional<std::int64_t> sort_key = record.sort_key;
    if (move_to_front) {
      auto top = records::ocr_records_max_sort_key(conn);
      if (!top) return std::unexpected(top.error());
      sort_key = *top;
    }
    const std::int64_t record_pk = (*key)->pk;
    if (auto u = records::update_ocr_record_fields(conn, record_pk, input, image_pk, sort_key); !u)
      return std::unexpected(u.error());
    // The versions are replaced as a set: the old rows go first, then the input's are inserted
    // with their list position as ordinal, so three versions get 0, 1 and 2. A version the caller
    // leaves out of the input is lost.
    if (auto d = conn.execute("DELETE FROM ocr_versions WHERE record_pk = ?1", record_pk); !d)
      return std::unexpected(d.error());
    for (std::size_t i = 0; i < input.versions.size(); ++i)
      if (auto v = records::insert_ocr_version(conn, record_pk, static_cast<std::int64_t>(i),
                                                            input.versions[i]);
          !v)
        return std::unexpected(v.error());
    return record_pk;
  });
  if (!pk) return fail_text(pk.error());
  auto row = history_record_load_tx(state, *pk);
  if (!row) return fail_text(row.error());
  if (!*row) return fail_text(StorageError::not_found("图片处理记录", record.id));
  HistoryMutationResult out;
  // An archived or deleted record does not belong in the active list, so its id is reported as
  // removed even though the update was stored.
  if ((*row)->archived_month || (*row)->deleted_at_ms) {
    out.removed_ids.push_back(record.id);
  } else {
    auto dto = records::history_records_to_dtos(state, std::move(**row));
    if (!dto) return fail_text(dto.error());
    out.upserted.push_back(std::move(*dto));
  }
  return history_mutation_result_json(out);
}

std::expected<Json, std::string> get_ocr_text_edit_snapshot_body(storage::StorageState& state,
                                                                 const std::string& record_id) {
  auto row = load_live_row(state, record_id);
  if (!row) return fail_text(row.error());
  if (!*row) return std::unexpected("ocr_text_missing");
  auto dto = records::history_records_to_dtos(state, std::move(**row));
  if (!dto) return fail_text(dto.error());
  Json out = Json::object();
  out["record"] = records::history_record_to_json(*dto);
  out["storageRevision"] = state.revision.load();
  return out;
}

// Appends the edit as a new version and makes it the record's text in the same transaction. The
// cheap checks on revision, text and request id come first, so a bad request never opens a
// transaction.
std::expected<Json, std::string> save_ocr_text_revision_body(storage::StorageState& state, const TextRevision& in) {
  storage::AiWriteContext context;
  context.source = "manual";
  context.approved = in.approved;
  storage::AiWriteContextScope scope(context);
  // Turns a missing record and a row version conflict into fixed codes the caller can compare;
  // other errors keep their display text.
  auto map_error = [&](const StorageError& e) -> std::unexpected<std::string> {
    if (e.kind == StorageError::Kind::kNotFound) return std::unexpected(std::string("ocr_text_missing"));
    if (e.kind == StorageError::Kind::kConflict) return std::unexpected(std::string("ocr_text_conflict"));
    return std::unexpected(e.display());
  };
  if (in.storage_revision != state.revision.load()) return std::unexpected("ocr_text_storage_changed");
  if (in.text.size() > 4'194'304 || trim_unicode_white_space(in.text).empty())
    return map_error(StorageError::invalid_data("ocr_text_invalid"));
  // The test for empty is needed because all_of is true for an empty string.
  const bool request_ok = !in.request_id.empty() && in.request_id.size() <= 80 &&
                          std::all_of(in.request_id.begin(), in.request_id.end(), [](char c) {
                            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
                          });
  if (!request_ok) return map_error(StorageError::invalid_data("ocr_text_invalid_request"));
  // The version id is derived from the request id, so "abc-1" gives "manual-edit:abc-1". A retry
  // is recognised by finding that id among the record's versions.
  const std::string edit_id = "manual-edit:" + in.request_id;

  auto row = records::record_write_transaction(state, [&](Connection& conn) -> StorageResult<storage::OcrRecordRow> {
    auto key = records::ocr_live_key(conn, in.record_id);
    if (!key) return std::unexpected(key.error());
    if (!*key) return storage::storage_fail(StorageError::not_found("图片处理记录", in.record_id));
    auto loaded = storage::ocr_record_load_with_versions(conn, (*key)->pk, true);
    if (!loaded) return std::unexpected(loaded.error());
    if (!*loaded) return storage::storage_fail(StorageError::not_found("图片处理记录", in.record_id));
    storage::OcrRecordRow& rec = **loaded;
    // This search must stay ahead of the row version check. A retry still carries the version from
    // before its first save, and would be refused as a conflict if that save had moved it on.
    for (const auto& v : rec.versions)
      if (v.id == edit_id) {
        if (v.result == in.text) return std::move(rec);  // already applied
        // The same request id with a different text is an error, not a second edit.
        return storage::storage_fail(StorageError::invalid_data("ocr_text_request_reused"));
      }
    if (rec.row_version != in.expected_row_version)
      return storage::storage_fail(StorageError::conflict("图片处理记录", in.record_id, in.expected_row_version, rec.row_version));
    std::string base_text = rec.result;
    std::optional<std::string> base_engine = rec.engine;
    if (in.base_version_id) {
      auto it = std::find_if(rec.versions.begin(), rec.versions.end(),
                             [&](const storage::OcrVersionRow& v) { return v.id == *in.base_version_id; });
      if (it == rec.versions.end()) return storage::storage_fail(StorageError::invalid_data("ocr_text_base_missing"));
      base_text = it->result;
      base_engine = it->engine;
    }
    // The text is compared with the base, not with the record's current text. If the base version
    // says A and the record says B, saving B is accepted, while saving A is refused as unchanged.
    if (trim_unicode_white_space(base_text).empty() || base_text == in.text)
      return storage::storage_fail(StorageError::invalid_data("ocr_text_unchanged"));
    std::int64_t ordinal = 0;
    if (!rec.versions.empty()) {
      // One past the highest ordinal, not the number of versions: with 0, 1 and 4 the edit gets 5,
      // where a count would give 3 and sort it before an existing version.
      for (const auto& v : rec.versions) ordinal = std::max(ordinal, v.ordinal);
      ordinal += 1;
    } else {
      // The record has no versions yet, so its present text is first kept as version 0 and the
      // edit becomes version 1; otherwise the original would be overwritten below. An absent
      // status compares unequal and counts as not incomplete.
      const bool incomplete = rec.ocr_status == std::optional<std::string>("incomplete");
      records::OcrVersionInput base{"manual-base:" + std::string(incomplete ? "partial-ocr:" : "") + in.request_id,
                                                 rec.result, rec.prompt_name, rec.prompt_text, rec.engine, rec.model,
                                                 records::ocr_status_extra_json(rec.ocr_status), rec.timestamp_ms};
      if (auto b = records::insert_ocr_version(conn, rec.record_pk, 0, base); !b)
        return std::unexpected(b.error());
      ordinal = 1;
    }
    const std::int64_t now = unix_now_ms();
    // The edit inherits the engine of its base but carries no prompt text or model.
    records::OcrVersionInput edit{edit_id, in.text, std::string("Manual edit"), std::nullopt, base_engine,
                                               std::nullopt, Json::object(), now};
    if (auto e = records::insert_ocr_version(conn, rec.record_pk, ordinal, edit); !e)
      return std::unexpected(e.error());
    // The record's own text follows the new version. Both writes share the transaction, so neither
    // should be moved out of it.
    if (auto u = records::set_ocr_manual_edit_text(conn, rec.record_pk, in.record_id, in.text, base_engine, now); !u)
      return std::unexpected(u.error());
    // Reloaded before the transaction ends, so the caller gets the row version and version list
    // that this save produced, with no other write in between.
    auto again = storage::ocr_record_load_with_versions(conn, rec.record_pk, true);
    if (!again) return std::unexpected(again.error());
    if (!*again) return storage::storage_fail(StorageError::not_found("图片处理记录", in.record_id));
    return std::move(**again);
  });
  if (!row) return map_error(row.error());
  auto dto = records::history_records_to_dtos(state, std::move(*row));
  if (!dto) return fail_text(dto.error());
  return records::history_record_to_json(*dto);
}

}  // namespace tessmark::history_commands
