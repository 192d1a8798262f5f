// Soft delete of records in one batch with its undo token, version delete, and moving
// archived records back to the top of the active history.
#include "storage/storage.h"
#include "history_commands/command_support.h"
#include "history_commands/record_commands.h"
#include "support/text.h"

namespace tessmark::history_commands {

using storage::Connection;

namespace {

StorageResult<std::vector<std::string>> ocr_record_ids_in_delete_batch(storage::StorageState& state,
                                                                       const std::string& batch) {
  auto guard = storage::storage_lock_connection(state);
  if (!guard) return std::unexpected(guard.error());
  return guard->connection().query_all(
      "SELECT id FROM ocr_records WHERE delete_batch_id = ?1 AND deleted_at_ms IS NOT NULL "
      "ORDER BY sort_key DESC, record_pk DESC",
      [](const storage::Row& r) { return r.get_text(0); }, batch);
}

// Live, active records by id, as list items, in the given order.
std::expected<std::vector<HistoryRecordDto>, std::string> active_items(storage::StorageState& state,
                                                                       const std::vector<std::string>& ids) {
  std::vector<HistoryRecordDto> out;
  for (const auto& id : ids) {
    auto row = load_live_row(state, id);
    if (!row) return fail_text(row.error());
    if (!*row || (*row)->archived_month) continue;
    auto dto = records::history_records_to_dtos(state, std::move(**row));
    if (!dto) return fail_text(dto.error());
    out.push_back(std::move(*dto));
  }
  return out;
}

}  // namespace

std::expected<Json, std::string> delete_history_records_body(storage::StorageState& state,
                                                             const std::vector<std::string>& ids) {
  const std::string batch = new_delete_batch_id();
  const std::int64_t now = unix_now_ms();
  std::int64_t changed = 0;
  if (!ids.empty()) {
    auto r = storage::storage_write_transaction(state, [&](Connection& conn) -> StorageResult<std::int64_t> {
      auto st = conn.prepare(
          "UPDATE ocr_records SET deleted_at_ms = ?2, delete_batch_id = ?3, row_version = row_version + 1, "
          "updated_at_ms = ?2 WHERE id = ?1 AND deleted_at_ms IS NULL");
      if (!st) return std::unexpected(st.error());
      std::int64_t total = 0;
      for (const auto& id : ids) {
        st->reset();
        if (auto b = st->bind_all(id, now, batch); !b) return std::unexpected(b.error());
        auto n = st->run();
        if (!n) return std::unexpected(n.error());
        total += *n;
      }
      return total;
    });
    if (!r) return fail_text(r.error());
    changed = *r;
  }
  auto removed = ocr_record_ids_in_delete_batch(state, batch);
  if (!removed) return fail_text(removed.error());
  HistoryMutationResult out;
  out.removed_ids = std::move(*removed);
  if (changed > 0) out.undo_token = batch;
  return history_mutation_result_json(out);
}

std::expected<Json, std::string> undo_history_delete_body(storage::StorageState& state, const std::string& token) {
  auto listed = ocr_record_ids_in_delete_batch(state, token);
  if (!listed) return fail_text(listed.error());
  if (trim_unicode_white_space(token).empty())
    return fail_text(StorageError::invalid_data("删除撤销 token 不能为空"));
  auto r = storage::storage_write_transaction(state, [&](Connection& conn) -> StorageResult<std::int64_t> {
    return conn.execute(
        "UPDATE ocr_records SET deleted_at_ms = NULL, delete_batch_id = NULL, row_version = row_version + 1, "
        "updated_at_ms = ?2 WHERE delete_batch_id = ?1 AND deleted_at_ms IS NOT NULL",
        token, unix_now_ms());
  });
  if (!r) return fail_text(r.error());
  auto items = active_items(state, *listed);
  if (!items) return std::unexpected(items.error());
  HistoryMutationResult out;
  out.upserted = std::move(*items);
  return history_mutation_result_json(out);
}

std::expected<Json, std::string> delete_history_version_body(storage::StorageState& state, const std::string& record_id,
                                                             const std::string& version_id) {
  auto loaded = load_live_row(state, record_id);
  if (!loaded) return fail_text(loaded.error());
  if (!*loaded) return fail_text(StorageError::not_found("图片处理记录", record_id));
  const std::int64_t expected = (*loaded)->row_version;
  auto pk = storage::storage_write_transaction(state, [&](Connection& conn) -> StorageResult<std::int64_t> {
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
    if ((*row)->version != expected)
      return storage::storage_fail(StorageError::conflict("图片处理记录", record_id, expected, (*row)->version));
    const std::int64_t record_pk = (*row)->pk;
    auto count = conn.query_value<std::int64_t>("SELECT count(*) FROM ocr_versions WHERE record_pk = ?1", record_pk);
    if (!count) return std::unexpected(count.error());
    if (*count < 2)
      return storage::storage_fail(StorageError::invalid_data("不能删除 图片处理记录的最后一个有效版本"));
    auto gone = conn.execute("DELETE FROM ocr_versions WHERE record_pk = ?1 AND id = ?2", record_pk, version_id);
    if (!gone) return std::unexpected(gone.error());
    if (*gone == 0) return storage::storage_fail(StorageError::not_found("OCR 版本", version_id));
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
        records::record_json_ocr_status(v.id, v.unknown_json), unix_now_ms());
    if (!u) return std::unexpected(u.error());
    return record_pk;
  });
  if (!pk) return fail_text(pk.error());
  auto row = history_record_load_tx(state, *pk);
  if (!row) return fail_text(row.error());
  if (!*row) return fail_text(StorageError::not_found("图片处理记录", record_id));
  auto dto = records::history_records_to_dtos(state, std::move(**row));
  if (!dto) return fail_text(dto.error());
  HistoryMutationResult out;
  out.upserted.push_back(std::move(*dto));
  return history_mutation_result_json(out);
}

std::expected<Json, std::string> move_archived_history_to_active_body(storage::StorageState& state,
                                                                      const std::vector<std::string>& ids,
                                                                      const std::vector<std::string>& approved) {
  storage::AiWriteContext context;
  context.source = "manual";
  context.approved = approved;
  storage::AiWriteContextScope scope(context);
  auto moved = storage::storage_write_transaction(state, [&](Connection& conn) -> StorageResult<std::vector<std::string>> {
    auto key = records::ocr_records_max_sort_key(conn);
    if (!key) return std::unexpected(key.error());
    std::int64_t next = *key;
    auto st = conn.prepare(
        "UPDATE ocr_records SET archived_month = NULL, sort_key = ?2, row_version = row_version + 1, "
        "updated_at_ms = ?3 WHERE id = ?1 AND archived_month IS NOT NULL AND deleted_at_ms IS NULL");
    if (!st) return std::unexpected(st.error());
    std::vector<std::string> out;
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
      st->reset();
      if (auto b = st->bind_all(*it, next, unix_now_ms()); !b) return std::unexpected(b.error());
      auto n = st->run();
      if (!n) return std::unexpected(n.error());
      if (*n > 0) out.push_back(*it);
      if (__builtin_add_overflow(next, 1, &next))
        return storage::storage_fail(StorageError::integrity("OCR sort_key 已达到 INTEGER 上限"));
    }
    return out;
  });
  if (!moved) return fail_text(moved.error());
  auto items = active_items(state, *moved);
  if (!items) return std::unexpected(items.error());
  HistoryMutationResult out;
  out.upserted = std::move(*items);
  return history_mutation_result_json(out);
}

}  // namespace tessmark::history_commands
