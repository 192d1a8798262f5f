// Soft delete of records in one batch with its undo token, version delete, and moving
// archived records back to the top of the active history.
#include "history_commands/command_support.h"
#include "history_commands/record_commands.h"
#include "records/record_edits.h"
#include "storage/record_facets.h"
#include "storage/storage.h"
#include "support/json.h"
#include "support/text.h"

namespace tessmark::history_commands {

using storage::Connection;

namespace {

// Live, active records by id, as list items, in the given order.
std::expected<std::vector<HistoryRecordDto>, std::string> active_items(storage::StorageState& state,
                                                                       const std::vector<std::string>& ids) {
  // Results follow the order of ids, but the list can be shorter because skipped ids leave no gap.
  // The first load or conversion error abandons the whole list.
  std::vector<HistoryRecordDto> out;
  for (const auto& id : ids) {
    auto row = load_live_row(state, id);
    if (!row) return fail_text(row.error());
    // A record that is no longer live, or that sits in an archive month, is passed over without an
    // error.
    if (!*row || (*row)->archived_month) continue;
    auto dto = records::history_records_to_dtos(state, std::move(**row));
    if (!dto) return fail_text(dto.error());
    out.push_back(std::move(*dto));
  }
  return out;
}

}  // namespace

// One batch id marks the whole delete. The removed ids are then read back by that batch instead of
// being copied from the request, so the answer lists what the batch holds.
std::expected<Json, std::string> delete_history_records_body(storage::StorageState& state,
                                                             const std::vector<std::string>& ids) {
  const std::string batch = new_delete_batch_id();
  const std::int64_t now = unix_now_ms();
  std::int64_t changed = 0;
  // An empty request opens no write transaction. The lookup below still runs with the new batch
  // id, and changed stays 0, so the answer carries no undo token.
  if (!ids.empty()) {
    auto r = records::record_write_transaction(
        state, [&](Connection& conn) { return records::soft_delete_ocr_records(conn, ids, now, batch); });
    if (!r) return fail_text(r.error());
    changed = *r;
  }
  auto removed = records::ocr_record_ids_in_delete_batch(state, batch);
  if (!removed) return fail_text(removed.error());
  HistoryMutationResult out;
  out.removed_ids = std::move(*removed);
  // The token is the batch id itself, which undo_history_delete_body takes back to find the same
  // records. It is handed out only when the delete changed something.
  if (changed > 0) out.undo_token = batch;
  return history_mutation_result_json(out);
}

std::expected<Json, std::string> undo_history_delete_body(storage::StorageState& state, const std::string& token) {
  // The ids are listed before the undo runs, so the answer does not depend on the batch still
  // being there to query afterwards.
  auto listed = records::ocr_record_ids_in_delete_batch(state, token);
  if (!listed) return fail_text(listed.error());
  if (trim_unicode_white_space(token).empty())
    return fail_text(StorageError::invalid_data("删除撤销 token 不能为空"));
  auto r = records::record_write_transaction(
      state, [&](Connection& conn) { return records::undo_ocr_delete_batch(conn, token, unix_now_ms()); });
  if (!r) return fail_text(r.error());
  // Only records that are live and active after the undo come back as upserted; one that belongs
  // to an archive month is left out.
  auto items = active_items(state, *listed);
  if (!items) return std::unexpected(items.error());
  HistoryMutationResult out;
  out.upserted = std::move(*items);
  return history_mutation_result_json(out);
}

std::expected<Json, std::string> delete_history_version_body(storage::StorageState& state, const std::string& record_id,
                                                             const std::string& version_id) {
  // The user's write, like the whole-record update: refused over an unreviewed AI change.
  storage::AiWriteContext manual;
  manual.source = "manual";
  // A named local keeps the context in force until the body returns, which covers the transaction
  // below. An unnamed temporary would end on this line.
  storage::AiWriteContextScope scope(manual);
  auto loaded = load_live_row(state, record_id);
  if (!loaded) return fail_text(loaded.error());
  if (!*loaded) return fail_text(StorageError::not_found("图片处理记录", record_id));
  // The row version is read before the transaction and handed to the delete, so a change to the
  // record in between can be noticed.
  const std::int64_t expected = (*loaded)->row_version;
  auto pk = records::record_write_transaction(state, [&](Connection& conn) {
    return records::delete_ocr_record_version(conn, record_id, version_id, expected);
  });
  if (!pk) return fail_text(pk.error());
  // The record is loaded again by its key after the write, so the answer shows its state without
  // the deleted version.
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
  // The approved ids travel in the write context, not as an argument of the move.
  context.approved = approved;
  storage::AiWriteContextScope scope(context);
  auto moved = records::record_write_transaction(
      state, [&](Connection& conn) { return records::move_archived_ocr_to_active(conn, ids); });
  if (!moved) return fail_text(moved.error());
  // The answer is built from the ids the move returned, not from those requested, and then
  // filtered to records that are active now.
  auto items = active_items(state, *moved);
  if (!items) return std::unexpected(items.error());
  HistoryMutationResult out;
  out.upserted = std::move(*items);
  return history_mutation_result_json(out);
}

}  // namespace tessmark::history_commands
