// Private: the bodies of the record commands, run on the blocking worker by commands.cpp.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/app_context.h"
#include "clipboard_collection/clipboard_collection.h"
#include "history_commands/history_commands.h"
#include "settings/settings_store.h"
#include "support/json.h"

namespace tessmark::history_commands {

std::expected<Json, std::string> create_history_record_body(app::AppContext& app, storage::StorageState& state,
                                                            HistoryCommandsState& commands_state,
                                                            const HistoryRecordDto& record,
                                                            const std::optional<std::string>& capture_id);

// An empty ids list is accepted and changes nothing. The undoToken of the answer is what
// undo_history_delete_body expects.
std::expected<Json, std::string> delete_history_records_body(storage::StorageState& state,
                                                             const std::vector<std::string>& ids);
std::expected<Json, std::string> undo_history_delete_body(storage::StorageState& state, const std::string& token);
// Answers with the whole record as it stands after the delete, in upserted.
std::expected<Json, std::string> delete_history_version_body(storage::StorageState& state, const std::string& record_id,
                                                             const std::string& version_id);
std::expected<Json, std::string> move_archived_history_to_active_body(storage::StorageState& state,
                                                                      const std::vector<std::string>& ids,
                                                                      const std::vector<std::string>& approved);
// expected is the row version the caller last saw; any other stored version is a conflict. With
// move_to_front the record's own sort key is ignored.
std::expected<Json, std::string> update_history_record_body(storage::StorageState& state,
                                                            const HistoryRecordDto& record, std::int64_t expected,
                                                            bool move_to_front);
// Answers {record, storageRevision}. The caller sends the revision and the record's row version
// back in a TextRevision, which ties the edit to the state it was based on.
std::expected<Json, std::string> get_ocr_text_edit_snapshot_body(storage::StorageState& state,
                                                                 const std::string& record_id);
// One manual edit of a record's text. The two revision numbers guard against saving over newer
// data, and request_id makes a repeated save harmless.
struct TextRevision {
  std::string record_id;
  std::int64_t expected_row_version = 0;
  // Must equal the store's current revision exactly, or the save is refused before the record is
  // read.
  std::uint64_t storage_revision = 0;
  // The version the edit started from; when absent, the record's current text is the base.
  std::optional<std::string> base_version_id;
  // 1 to 80 ASCII letters, digits or hyphens. Use a new one for each different text, and the same
  // one when retrying.
  std::string request_id;
  // Not blank, and at most 4,194,304 bytes.
  std::string text;
  std::vector<std::string> approved;  // AI change ids the user approved
};
std::expected<Json, std::string> save_ocr_text_revision_body(storage::StorageState& state, const TextRevision& in);
// kind is ocr, paste or path, and the setting for deleting that kind's files at once must be on.
// At most 10000 ids, none blank.
std::expected<Json, std::string> delete_records_with_files_body(storage::StorageState& state, settings::SettingsStore& settings,
                                                                const std::string& kind,
                                                                const std::vector<std::string>& ids);
std::expected<Json, std::string> get_image_annotation_document_body(storage::StorageState& state,
                                                                    std::int64_t source_asset_file_pk);
std::expected<Json, std::string> upsert_image_annotation_document_body(storage::StorageState& state, const Json& input);
std::expected<Json, std::string> delete_image_annotation_document_body(storage::StorageState& state,
                                                                       std::int64_t source_asset_file_pk);

// The caller passes in its own clipboard guard, so it has to hold one before the call.
void capture_save_register(HistoryCommandsState& state, const std::string& capture_id, const std::string& data_dir,
                           const records::SavedItemOutcome& record,
                           clipboard_collection::ClipboardCollectionRegistry::Guard& clipboard);

}  // namespace tessmark::history_commands
