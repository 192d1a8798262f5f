// The note commands: read a record's note, and replace it under two guards (the note's row
// version and the storage revision the editor started from) so no edit is lost silently.
#include "record_tags/record_tags_internal.h"
#include "records/record_sync.h"
#include "storage/record_facets.h"
#include "storage/storage_sql.h"

namespace tessmark::record_tags {
namespace {

using commands::CommandResult;
using commands::Invocation;

// The note answers' own codes for a missing record and a stale version.
std::string note_error_text(const StorageError& e) {
  if (e.kind == StorageError::Kind::kNotFound) return "note_missing";
  if (e.kind == StorageError::Kind::kConflict) return "note_conflict";
  return storage::storage_error_into_string(e);
}

Json note_to_json(const storage::RecordNote& note, std::uint64_t storage_revision) {
  Json j = Json::object();
  j["content"] = note.content;
  j["rowVersion"] = note.row_version;
  j["updatedAtMs"] = note.updated_at_ms ? Json(*note.updated_at_ms) : Json(nullptr);
  j["tagIds"] = Json::array();
  for (const auto& id : note.tag_ids) j["tagIds"].push_back(id);
  j["privacyReviewPending"] = note.automatic_privacy_reason.has_value();
  j["storageRevision"] = storage_revision;
  return j;
}

CommandResult get_record_note(Invocation& inv) {
  TRY_ARG(store, inv.state<StorageState>("storage"));
  TRY_ARG(kind, inv.arg<RecordKind>("kind"));
  TRY_ARG(record_id, inv.arg<std::string>("recordId"));
  return answer_storage(inv, "history_load", [&]() -> std::expected<Json, std::string> {
    std::vector<records::KeptNote> kept;
    auto note = storage::storage_read_transaction(*store, [&](Connection& conn) -> storage::StorageResult<storage::RecordNote> {
      auto read = storage::record_note_read(conn, kind, record_id);
      if (!read) return read;
      auto versions = records::record_note_kept_versions(conn, kind, record_id);
      if (!versions) return std::unexpected(versions.error());
      kept = std::move(*versions);
      return read;
    });
    if (!note) return std::unexpected(note_error_text(note.error()));
    Json answer = note_to_json(*note, store->revision.load());
    // Notes that lost to another device's edit of the same note at the same moment.
    answer["keptVersions"] = Json::array();
    for (const auto& k : kept) answer["keptVersions"].push_back(Json{{"content", k.content}, {"keptAtMs", k.kept_at_ms}});
    return answer;
  });
}

CommandResult save_record_note(Invocation& inv) {
  TRY_ARG(store, inv.state<StorageState>("storage"));
  TRY_ARG(kind, inv.arg<RecordKind>("kind"));
  TRY_ARG(record_id, inv.arg<std::string>("recordId"));
  TRY_ARG(expected, inv.arg<std::int64_t>("expectedRowVersion"));
  TRY_ARG(revision, inv.arg<std::uint64_t>("storageRevision"));
  TRY_ARG(content, inv.arg<std::string>("content"));
  return answer_storage(inv, "history_write", [&]() -> std::expected<Json, std::string> {
    // Another store was put in place since the editor read the note: its version says nothing here.
    if (revision != store->revision.load()) return std::unexpected("note_storage_changed");
    storage::LanMarkIntentScope local_edit(true);
    auto note = storage::storage_write_transaction(*store, [&](Connection& conn) {
      return storage::record_note_write(conn, kind, record_id, expected, content);
    });
    if (!note) return std::unexpected(note_error_text(note.error()));
    return note_to_json(*note, store->revision.load());
  });
}

}  // namespace

Result<void> register_note_commands(commands::Dispatcher& dispatcher) {
  const commands::CommandOptions storage_task{true};
  if (auto r = commands::register_command(dispatcher, "get_record_note", get_record_note, storage_task); !r) return r;
  return commands::register_command(dispatcher, "save_record_note", save_record_note, storage_task);
}

}  // namespace tessmark::record_tags
