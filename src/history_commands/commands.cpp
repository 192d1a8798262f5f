// Registration of the record commands: argument decoding on the task, bodies on the worker.
#include "app/app_context.h"
#include "lan_sync/lan_sync.h"
#include "history_commands/command_support.h"
#include "history_commands/record_commands.h"

namespace tessmark::history_commands {

namespace {

using commands::CommandResult;
using commands::Invocation;

// Connects command names to the record and annotation bodies. A wrapper decodes its arguments and
// state first, answering at once if one is bad, and then passes the body to run_history_body,
// which handles exceptions and journals failures under an operation name. Work that must follow
// the outcome, such as announcing new content or marking changes for sync, stays in the wrapper.
// The state has to be managed before creating a record, since that command asks for it. This
// helper words the argument errors found by hand.
std::string invalid_args(const Invocation& inv, std::string_view key, const std::string& cause) {
  return "invalid args `" + std::string(key) + "` for command `" + inv.command() + "`: " + cause;
}

// `aiReview`: {"changeIds": [...]} or absent/null.
std::expected<std::vector<std::string>, Json> ai_review_arg(Invocation& inv) {
  auto raw = inv.optional_arg<Json>("aiReview");
  if (!raw) return std::unexpected(raw.error());
  // An absent review means that no change ids were approved, the same as an empty list.
  if (!*raw) return std::vector<std::string>{};
  // Must come before `value`, which throws on JSON that is not an object.
  if (!(*raw)->is_object()) return std::unexpected(Json(invalid_args(inv, "aiReview", "invalid type: expected struct ManualReview")));
  // A missing changeIds falls back to an empty array, while one of the wrong type is an error.
  auto ids = commands::decode_json<std::vector<std::string>>((*raw)->value("changeIds", Json::array()));
  if (!ids) return std::unexpected(Json(invalid_args(inv, "aiReview", ids.error())));
  return *ids;
}

// Needs two states: the storage, and the memory of recent captures that lets a second save find
// the first record.
CommandResult create_history_record(Invocation& inv) {
  TRY_ARG(state, inv.state<storage::StorageState>("state"));
  TRY_ARG(record, inv.arg<HistoryRecordDto>("record"));
  TRY_ARG(capture_id, inv.optional_arg<std::string>("captureId"));
  TRY_ARG(commands_state, inv.state<HistoryCommandsState>("state"));
  auto result = run_history_body(inv, "history_write", [&]() -> std::expected<Json, std::string> {
    auto r = create_history_record_body(inv.app(), *state, *commands_state, record, capture_id);
    // The announcement is sent for merges as well as for new records, since both come back as
    // success.
    if (r) {
      inv.app().emit("workspace-content-added", Json{{"workspace", "image"}, {"source", "manual"}}, "main");
    } else if (capture_id) {
      clipboard_collection::clipboard_marker_registry().remove(*capture_id);
    }
    return r;
  });
  return result;
}

CommandResult update_history_record(Invocation& inv) {
  TRY_ARG(state, inv.state<storage::StorageState>("state"));
  TRY_ARG(record, inv.arg<HistoryRecordDto>("record"));
  TRY_ARG(move_to_front, inv.arg<bool>("moveToFront"));
  // Checked before the body is built, because the lambda dereferences the optional. A refusal here
  // returns directly and is not journalled.
  if (!record.row_version || *record.row_version <= 0)
    return commands::error_text("update_history_record 需要有效的 rowVersion");
  auto result = run_history_body(inv, "history_write", [&] {
    return update_history_record_body(*state, record, *record.row_version, move_to_front);
  });
  return result;
}

CommandResult get_ocr_text_edit_snapshot(Invocation& inv) {
  TRY_ARG(state, inv.state<storage::StorageState>("state"));
  TRY_ARG(record_id, inv.arg<std::string>("recordId"));
  return run_history_body(inv, "history_load", [&] { return get_ocr_text_edit_snapshot_body(*state, record_id); });
}

// Arguments are decoded into locals first and moved into the revision together, so the body sees a
// complete one. The expected row version and the storage revision both go along with the text.
CommandResult save_ocr_text_revision(Invocation& inv) {
  TRY_ARG(state, inv.state<storage::StorageState>("state"));
  TextRevision in;
  TRY_ARG(record_id, inv.arg<std::string>("recordId"));
  TRY_ARG(expected, inv.arg<std::int64_t>("expectedRowVersion"));
  TRY_ARG(revision, inv.arg<std::uint64_t>("storageRevision"));
  TRY_ARG(base, inv.optional_arg<std::string>("baseVersionId"));
  TRY_ARG(request_id, inv.arg<std::string>("requestId"));
  TRY_ARG(text, inv.arg<std::string>("text"));
  // Approved change ids come from the same optional aiReview argument that
  // move_archived_history_to_active accepts.
  TRY_ARG(approved, ai_review_arg(inv));
  in.record_id = std::move(record_id);
  in.expected_row_version = expected;
  in.storage_revision = revision;
  in.base_version_id = std::move(base);
  in.request_id = std::move(request_id);
  in.text = std::move(text);
  in.approved = std::move(approved);
  return run_history_body(inv, "history_write", [&] { return save_ocr_text_revision_body(*state, in); });
}

CommandResult delete_history_records(Invocation& inv) {
  TRY_ARG(state, inv.state<storage::StorageState>("state"));
  TRY_ARG(ids, inv.arg<std::vector<std::string>>("ids"));
  return run_history_body(inv, "history_write", [&] { return delete_history_records_body(*state, ids); });
}

// Takes the token that a deletion result carries as undoToken.
CommandResult undo_history_delete(Invocation& inv) {
  TRY_ARG(state, inv.state<storage::StorageState>("state"));
  TRY_ARG(token, inv.arg<std::string>("undoToken"));
  return run_history_body(inv, "history_write", [&] { return undo_history_delete_body(*state, token); });
}

CommandResult delete_history_version(Invocation& inv) {
  TRY_ARG(state, inv.state<storage::StorageState>("state"));
  TRY_ARG(record_id, inv.arg<std::string>("recordId"));
  TRY_ARG(version_id, inv.arg<std::string>("versionId"));
  return run_history_body(inv, "history_write",
                          [&] { return delete_history_version_body(*state, record_id, version_id); });
}

CommandResult delete_records_with_files(Invocation& inv) {
  TRY_ARG(state, inv.state<storage::StorageState>("state"));
  TRY_ARG(kind, inv.arg<std::string>("kind"));
  // The body receives the kind as plain text, so unknown words are stopped here. The match is
  // exact: "OCR" is refused.
  if (kind != "ocr" && kind != "paste" && kind != "path")
    return commands::error_text(
        invalid_args(inv, "kind", "unknown variant `" + kind + "`, expected one of `ocr`, `paste`, `path`"));
  TRY_ARG(ids, inv.arg<std::vector<std::string>>("ids"));
  // The body is handed the settings store itself, not a loaded copy of the settings.
  TRY_ARG(settings_state, inv.state<settings::SettingsState>("settings"));
  return run_history_body(inv, "history_write",
                          [&] { return delete_records_with_files_body(*state, settings_state->store, kind, ids); });
}

CommandResult move_archived_history_to_active(Invocation& inv) {
  TRY_ARG(state, inv.state<storage::StorageState>("state"));
  TRY_ARG(ids, inv.arg<std::vector<std::string>>("ids"));
  TRY_ARG(approved, ai_review_arg(inv));
  return run_history_body(inv, "history_write",
                          [&] { return move_archived_history_to_active_body(*state, ids, approved); });
}

CommandResult get_image_annotation_document(Invocation& inv) {
  TRY_ARG(state, inv.state<storage::StorageState>("state"));
  TRY_ARG(source, inv.arg<std::int64_t>("sourceAssetFilePk"));
  return run_history_body(inv, "annotation_load", [&] { return get_image_annotation_document_body(*state, source); });
}

// Checks the shape of the input before the body reads it with throwing accessors. What the values
// may be, such as positive keys or non-zero sizes, is left to the body.
CommandResult upsert_image_annotation_document(Invocation& inv) {
  TRY_ARG(state, inv.state<storage::StorageState>("state"));
  TRY_ARG(sync, inv.state<lan_sync::LanSyncState>("sync"));
  TRY_ARG(input, inv.arg<Json>("input"));
  if (!input.is_object()) return commands::error_text(invalid_args(inv, "input", "invalid type: expected a map"));
  // Presence is tested before indexing, because `input[key]` on a non-const object would insert a
  // null for a missing key.
  for (const char* key : {"sourceAssetFilePk", "renderedAssetFilePk"}) {
    if (!input.contains(key)) return commands::error_text(invalid_args(inv, "input", std::string("missing field `") + key + "`"));
    if (auto v = commands::decode_json<std::int64_t>(input[key]); !v) return commands::error_text(invalid_args(inv, "input", v.error()));
  }
  // Presence is enough at this point; the body itself refuses a document that is not a JSON
  // object.
  if (!input.contains("documentJson")) return commands::error_text(invalid_args(inv, "input", "missing field `documentJson`"));
  // Sizes are decoded as 32-bit unsigned, the same type the body reads them as. Keep the two in
  // step.
  for (const char* key : {"sourceWidth", "sourceHeight", "outputWidth", "outputHeight"}) {
    if (!input.contains(key)) return commands::error_text(invalid_args(inv, "input", std::string("missing field `") + key + "`"));
    if (auto v = commands::decode_json<std::uint32_t>(input[key]); !v) return commands::error_text(invalid_args(inv, "input", v.error()));
  }
  auto result = run_history_body(inv, "annotation_save", [&] { return upsert_image_annotation_document_body(*state, input); });
  // Set after the body has returned and just for a success, so a refused save does not announce
  // local changes.
  if (result) sync->local_changes_pending.store(true);
  return result;
}

CommandResult delete_image_annotation_document(Invocation& inv) {
  TRY_ARG(state, inv.state<storage::StorageState>("state"));
  TRY_ARG(sync, inv.state<lan_sync::LanSyncState>("sync"));
  TRY_ARG(source, inv.arg<std::int64_t>("sourceAssetFilePk"));
  auto result = run_history_body(inv, "annotation_save", [&] { return delete_image_annotation_document_body(*state, source); });
  // A delete that found no document is also a success, so the flag is raised for it too.
  if (result) sync->local_changes_pending.store(true);
  return result;
}

}  // namespace

// create_history_record requests this state as an argument, whereas run_history_body merely looks
// for it and carries on if it is absent.
void manage_history_commands(app::AppContext& context) { context.manage(std::make_shared<HistoryCommandsState>()); }

// Stops at the first registration that fails and returns its error; entries earlier in the table
// have been registered by then.
Result<void> register_history_commands(commands::Dispatcher& dispatcher) {
  using commands::register_command;
  // Shared by the whole table, so a command added there is also registered as a storage task.
  const commands::CommandOptions storage_task{.storage_task = true};
  // The strings are the names under which the commands are registered; renaming a function does
  // not change them.
  const std::pair<const char*, commands::Body> table[] = {
      {"create_history_record", create_history_record},
      {"update_history_record", update_history_record},
      {"get_ocr_text_edit_snapshot", get_ocr_text_edit_snapshot},
      {"save_ocr_text_revision", save_ocr_text_revision},
      {"delete_history_records", delete_history_records},
      {"undo_history_delete", undo_history_delete},
      {"delete_history_version", delete_history_version},
      {"delete_records_with_files", delete_records_with_files},
      {"move_archived_history_to_active", move_archived_history_to_active},
      {"get_image_annotation_document", get_image_annotation_document},
      {"upsert_image_annotation_document", upsert_image_annotation_document},
      {"delete_image_annotation_document", delete_image_annotation_document},
  };
  for (const auto& [name, body] : table)
    if (auto r = register_command(dispatcher, name, body, storage_task); !r) return r;
  return {};
}

}  // namespace tessmark::history_commands
