// The text editor's statements on a text paste item: the token over everything a change could
// touch, and the new text replacing the item's inside the caller's record write transaction.
#include <filesystem>

#include "records/record_writers.h"
#include "records/records.h"
#include "storage/assets.h"
#include "storage/local_edits.h"
#include "storage/record_rows.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/hash.h"
#include "support/json.h"
#include "support/text.h"

namespace tessmark::records {

using storage::Connection;
using storage::StorageError;

StorageResult<std::string> paste_text_token(Connection& conn, const std::string& record_id, const std::string& text,
                                            bool history) {
  auto row = conn.query_row(
      "SELECT p.asset_file_pk, COALESCE(p.text_content, ''), COALESCE(e.revision, 0), e.selected_version_id "
      "FROM paste_items p LEFT JOIN paste_text_edits e ON e.item_pk = p.item_pk WHERE p.id = ?1 AND p.kind = 'text'",
      [](const storage::Row& r) -> StorageResult<Json> {
        auto pk = r.get_i64(0);
        if (!pk) return std::unexpected(pk.error());
        auto stored = r.get_text(1);
        if (!stored) return std::unexpected(stored.error());
        auto revision = r.get_i64(2);
        if (!revision) return std::unexpected(revision.error());
        auto selected = r.get_opt_text(3);
        if (!selected) return std::unexpected(selected.error());
        return Json::array({*pk, *stored, *revision, *selected ? Json(**selected) : Json(nullptr)});
      },
      record_id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return storage::storage_fail(StorageError::invalid_data("paste_edit_missing"));
  return sha256_hex(json_compact(Json::array({**row, text, history})));
}

// The new text and its registered file become the item's; the trigger on paste_items raises
// the revision and clears the selection.
StorageResult<void> paste_text_item_replace(Connection& conn, const storage::PasteItemRow& row, const std::string& text,
                                            const std::string& new_file, const storage::AssetRegistration& reg) {
  auto files = storage::register_asset_by_sha256(conn, reg);
  if (!files) return std::unexpected(files.error());
  if (files->size() != 1)
    return storage::storage_fail(
        StorageError::invalid_data("期望资源恰好注册一个文件，实际为 " + std::to_string(files->size()) + " 个"));
  const std::string name = std::filesystem::path(new_file).filename().string();
  if (name.empty() || !is_valid_utf8(name)) return storage::storage_fail(StorageError::invalid_data("paste_edit_failed"));
  auto r = conn.execute(
      "UPDATE paste_items SET text_content=?2,asset_file_pk=?3,filename=?4,byte_size=?5,line_count=?6 WHERE item_pk=?1",
      row.item_pk, text, files->front(), name, static_cast<std::int64_t>(text.size()),
      static_cast<std::int64_t>(paste_text_line_count(text)));
  if (!r) return std::unexpected(r.error());
  if (auto e = storage::local_edit_note(conn, storage::RecordKind::kPaste, row.id, storage::EditedPart::kText); !e)
    return std::unexpected(e.error());
  note_record_change(conn, storage::RecordKind::kPaste, {row.id}, RecordChange::kUpdated);
  return {};
}

}  // namespace tessmark::records
