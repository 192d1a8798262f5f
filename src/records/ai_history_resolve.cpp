// Confirm and undo of AI changes: one write transaction under the "undo" write context, so
// the receipt triggers record and supersede nothing while records are put back. Undo takes
// whole bundles newest first; each change must still be the head of what it touched.
#include "records/ai_history_store.h"
#include "records/record_writers.h"
#include "storage/local_edits.h"
#include "storage/record_facets.h"

namespace tessmark::records::ai_history {

namespace {

// Limits the operation ids in one request. The change limit below is tested three times: on the
// ids given, on the selection with the operations' changes added, and on the rows after bundles
// are filled up.
constexpr std::size_t kMaxOperations = 2000;
constexpr std::size_t kMaxChanges = 20000;

// What a resolve needs from one change. before_json is the value an undo puts back, and
// previous_token is the change that was head before it, or none when it was the first.
struct Change {
  std::string id, kind, record_id, field, field_key, before_json;
  std::optional<std::string> previous_token;
  std::string status, operation_id;
  bool undo_retained = false;
};

StorageResult<Change> read_resolve_change(const storage::Row& r) {
  Change c;
  // Column order of the SELECT in resolve_in; the array positions and the indexes 6 to 9 must
  // follow it.
  std::string* texts[] = {&c.id, &c.kind, &c.record_id, &c.field, &c.field_key, &c.before_json};
  for (int i = 0; i < 6; ++i) {
    auto v = r.get_text(i);
    if (!v) return std::unexpected(v.error());
    *texts[i] = std::move(*v);
  }
  auto previous = r.get_opt_text(6);
  auto status = r.get_text(7);
  auto op = r.get_text(8);
  auto retained = r.get_bool(9);
  if (!previous) return std::unexpected(previous.error());
  if (!status) return std::unexpected(status.error());
  if (!op) return std::unexpected(op.error());
  if (!retained) return std::unexpected(retained.error());
  c.previous_token = std::move(*previous);
  c.status = std::move(*status);
  c.operation_id = std::move(*op);
  c.undo_retained = *retained;
  return c;
}

StorageResult<bool> ask(Connection& conn, std::string_view sql, const std::string& a) {
  return conn.query_value<bool>(sql, a);
}

// Whether the change is still the newest write of everything it touched.
StorageResult<bool> undo_guard_passes(Connection& conn, const Change& c) {
  // The first test for all fields: the head must name this very change. A missing head or another
  // token means that something else has written here since.
  auto head = conn.query_row("SELECT token FROM ai_field_heads WHERE kind=?1 AND record_id=?2 AND field_key=?3",
                             [](const storage::Row& r) { return r.get_text(0); }, c.kind, c.record_id, c.field_key);
  if (!head) return std::unexpected(head.error());
  if (!*head || **head != c.id) return false;
  // Undoing a creation removes the whole record, so all its other heads must belong to changes of
  // the same operation. A tag added by another operation afterwards makes this fail, as its work
  // would be lost with the record.
  if (c.field == "record") {
    auto foreign = conn.query_value<bool>(
        "SELECT EXISTS(SELECT 1 FROM ai_field_heads h WHERE kind=?1 AND record_id=?2 AND field_key!='record' AND NOT "
        "EXISTS(SELECT 1 FROM ai_changes c WHERE c.id=h.token AND c.operation_id=?3))",
        c.kind, c.record_id, c.operation_id);
    if (!foreign) return std::unexpected(foreign.error());
    return !*foreign;
  }
  if (c.field == "archive") {
    // An archive change stored the group tokens it saw. IS NOT compares nulls as values, so a
    // group whose head has gone counts as moved unless the stored token is null as well.
    auto moved = ask(conn,
                     "SELECT EXISTS(SELECT 1 FROM ai_group_snapshots s LEFT JOIN ai_group_heads h ON h.kind=s.kind AND "
                     "h.group_id=s.group_id WHERE s.change_id=?1 AND h.token IS NOT s.token)",
                     c.id);
    if (!moved) return std::unexpected(moved.error());
    return !*moved;
  }
  // A group change can span several groups, and it must still be the head of each one it revised.
  if (c.field == "group" || c.field == "content_group") {
    auto moved = ask(conn,
                     "SELECT EXISTS(SELECT 1 FROM ai_group_revisions r LEFT JOIN ai_group_heads h ON h.kind=r.kind AND "
                     "h.group_id=r.group_id WHERE r.change_id=?1 AND h.token IS NOT ?1)",
                     c.id);
    if (!moved) return std::unexpected(moved.error());
    if (*moved) return false;
    // With no revision rows the query above finds nothing moved, which would look like a pass.
    // Requiring at least one row turns that case into a refusal.
    auto exist = ask(conn, "SELECT EXISTS(SELECT 1 FROM ai_group_revisions WHERE change_id=?1)", c.id);
    if (!exist) return std::unexpected(exist.error());
    return *exist;
  }
  return true;
}

// LATER_CHANGE when a newer undoable change of another operation holds the change back.
std::unexpected<StorageError> block_error(Connection& conn, const Change& c) {
  // Runs only after a refusal, to pick the message. An empty answer gives the plain conflict, and
  // a failed lookup returns its own error instead of either.
  auto blocked = undo_blocked_changes(conn, c.operation_id, c.id);
  if (!blocked) return std::unexpected(blocked.error());
  return fail(blocked->empty() ? "AI_HISTORY_CONFLICT" : "AI_HISTORY_LATER_CHANGE");
}

// Reads an integer key from a stored before value. A missing key, a value of another type or a
// non-object gives none, and the undo writes hand that on to the statement.
std::optional<std::int64_t> json_i64(const Json& object, const char* key) {
  if (!object.is_object() || !object.contains(key)) return std::nullopt;
  const Json& v = object[key];
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  return std::nullopt;
}
// The text counterpart of json_i64, with the same rule for missing or mistyped keys.
std::optional<std::string> json_text(const Json& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return std::nullopt;
  return object[key].get<std::string>();
}

// The OCR text write of AI edits: the earlier text stays reachable as a version.
StorageResult<void> ocr_text_write(Connection& conn, const std::string& record_id, const std::string& expected,
                                   const std::string& text, const std::string& request_id, std::int64_t now_ms) {
  // Deleted records are left out, so text cannot be written into a record that is in the trash.
  auto row = conn.query_row(
      "SELECT record_pk,result FROM ocr_records WHERE id=?1 AND deleted_at_ms IS NULL",
      [](const storage::Row& r) -> StorageResult<std::pair<std::int64_t, std::string>> {
        auto pk = r.get_i64(0);
        auto result = r.get_text(1);
        if (!pk) return std::unexpected(pk.error());
        if (!result) return std::unexpected(result.error());
        return std::pair{*pk, std::move(*result)};
      },
      record_id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(StorageError::not_found("图片处理记录", record_id));
  const auto& [record_pk, current] = **row;
  // The caller says which text it believes is there, and a mismatch stops the write before
  // anything is stored. The undo path passes the text it has just read in the same transaction.
  if (current != expected) return fail("AI_TEXT_CHANGED");
  // Writing the same text again adds no version, so the version list does not fill up with copies.
  if (current == text) return {};
  auto versions = conn.query_value<std::int64_t>("SELECT COUNT(*) FROM ocr_versions WHERE record_pk=?1", record_pk);
  if (!versions) return std::unexpected(versions.error());
  auto add_version = [&](const std::string& label, const std::string& result,
                         std::optional<std::string> prompt) -> StorageResult<void> {
    // Ordinals run on from the highest one; without any versions this is -1 + 1 = 0.
    auto ordinal = conn.query_value<std::int64_t>(
        "SELECT COALESCE(MAX(ordinal),-1)+1 FROM ocr_versions WHERE record_pk=?1", record_pk);
    if (!ordinal) return std::unexpected(ordinal.error());
    OcrVersionInput v;
    // The request id makes the version id distinct. An undo passes "undo-" plus the change id,
    // which gives "ai-edit:undo-" and that id.
    v.id = label + ":" + request_id;
    v.result = result;
    v.prompt_name = std::move(prompt);
    v.timestamp_ms = now_ms;
    return insert_ocr_version(conn, record_pk, *ordinal, v);
  };
  // Without versions the present text exists only in the record and would be lost by the
  // overwrite, so it is stored first. Going from "A" to "B" then leaves "A" at ordinal 0 and "B"
  // at ordinal 1; empty text is not worth a version.
  if (*versions == 0 && !current.empty())
    if (auto r = add_version("ai-base", current, std::nullopt); !r) return r;
  if (auto r = add_version("ai-edit", text, std::string("AI edit")); !r) return r;
  return ocr_current_text_set(conn, record_pk, text, now_ms);
}

// What an undo step refused: `conflict` when the value it would put back is no longer the
// change's to restore (the caller then tells a later change from a plain conflict).
struct UndoError {
  // Implicit, so the store's failures pass through an undo step unchanged.
  UndoError(StorageError e, bool is_conflict = false) : error(std::move(e)), conflict(is_conflict) {}
  // Returned as it is by resolve_in unless `conflict` is set.
  StorageError error;
  // When true, resolve_in drops `error` and lets block_error choose between the two conflict
  // codes.
  bool conflict;
};
using UndoResult = std::expected<void, UndoError>;

// For refusals that depend on the data, such as a full pin list. The code given here is only a
// placeholder, since the flag makes resolve_in ask block_error.
std::unexpected<UndoError> undo_conflict() {
  return std::unexpected(UndoError(fail("AI_HISTORY_CONFLICT").error(), true));
}

UndoResult undo_content_group(Connection& conn, const std::string& kind, const std::string& record_id,
                              const Json& before) {
  // The present group is noted before the membership is deleted, because the last step has to know
  // which group may have become empty.
  auto current = conn.query_row("SELECT group_id FROM content_group_members WHERE kind=?1 AND record_id=?2",
                                [](const storage::Row& r) { return r.get_text(0); }, kind, record_id);
  if (!current) return std::unexpected(current.error());
  // The old membership goes in either case: when there was no group before, this is already the
  // whole undo for the record.
  if (auto r = conn.execute("DELETE FROM content_group_members WHERE kind=?1 AND record_id=?2", kind, record_id); !r)
    return std::unexpected(r.error());
  if (!before.is_null()) {
    const auto id = json_text(before, "id"), name = json_text(before, "name");
    const auto position = json_i64(before, "position");
    // A stored group without an id, a name or a position of at least 0 cannot be rebuilt.
    if (!id || !name || !position || *position < 0) return undo_conflict();
    // The group may have been deleted when its last member left, so it is created again if needed.
    // If it still exists, its name and other data are set back to the stored ones, for all its
    // members.
    auto group = conn.execute(
        "INSERT INTO content_groups(id,name,created_at_ms,legacy_kind,legacy_id) VALUES(?1,?2,?3,?4,?5) "
        "ON CONFLICT(id) DO UPDATE SET name=excluded.name,created_at_ms=excluded.created_at_ms,"
        "legacy_kind=excluded.legacy_kind,legacy_id=excluded.legacy_id",
        *id, *name, json_i64(before, "createdAtMs"), json_text(before, "legacyKind"), json_text(before, "legacyId"));
    if (!group) return std::unexpected(group.error());
    auto member = conn.execute(
        "INSERT INTO content_group_members(kind,record_id,group_id,position) VALUES(?1,?2,?3,?4)", kind, record_id, *id,
        *position);
    if (!member) return std::unexpected(member.error());
  }
  // Runs after the insert above, so a record that returns to the same group keeps that group
  // alive. Another group is deleted only when no member is left in it.
  if (*current) {
    auto r = conn.execute(
        "DELETE FROM content_groups WHERE id=?1 AND NOT EXISTS(SELECT 1 FROM content_group_members WHERE group_id=?1)",
        **current);
    if (!r) return std::unexpected(r.error());
  }
  return {};
}

UndoResult undo_pin(Connection& conn, storage::RecordKind kind, const std::string& record_id,
                    const std::string& field_key, const Json& before) {
  std::optional<storage::PinTable> table;
  // The field key holds the name of the pin table. The three scopes are tried until one gives that
  // name, so the table names put into the SQL come from the table definitions and not from the
  // stored key.
  for (const char* scope : {"history", "archive", "favorites"}) {
    auto t = storage::pin_table_for_kind(storage::record_kind_text(kind), scope);
    if (t && "pin:" + t->pin_table == field_key) {
      table = *t;
      break;
    }
  }
  if (!table) return undo_conflict();
  const std::string& pins = table->pin_table;
  const std::string& records = table->record_table;
  const std::string& key = table->key_column;
  // Null means that the record was not pinned before, so its pin is removed.
  if (before.is_null()) {
    auto r = conn.execute("DELETE FROM " + pins + " WHERE " + key + "=(SELECT " + key + " FROM " + records +
                              " WHERE id=?1)",
                          record_id);
    if (!r) return std::unexpected(r.error());
    return {};
  }
  // The limit counts only when a pin would be added. A record that is still pinned just moves to
  // its old position, even in a full list.
  auto full = conn.query_value<bool>("SELECT (SELECT count(*) FROM " + pins + ") >= ?2 AND NOT EXISTS(SELECT 1 FROM " +
                                         pins + " p JOIN " + records + " r USING(" + key + ") WHERE r.id=?1)",
                                     record_id, storage::kPinListLimit);
  if (!full) return std::unexpected(full.error());
  if (*full) return undo_conflict();
  // The pin table refers to the record by its key column, so the key is looked up through the id
  // in the same statement.
  auto r = conn.execute("INSERT INTO " + pins + "(" + key + ",position,pinned_at_ms) SELECT " + key + ",?2,?3 FROM " +
                            records + " WHERE id=?1 ON CONFLICT(" + key +
                            ") DO UPDATE SET position=excluded.position,pinned_at_ms=excluded.pinned_at_ms",
                        record_id, json_i64(before, "position"), json_i64(before, "pinnedAtMs"));
  if (!r) return std::unexpected(r.error());
  return {};
}

// Puts one record field back to the value the change found there.
UndoResult undo_apply_field(Connection& conn, const Change& c, const Json& before, std::int64_t now_ms) {
  if (c.kind == "tag") {
    // Creating a tag is the only tag change that can be undone.
    if (c.field != "record" || !before.is_null()) return undo_conflict();
    // A tag stays while a record of any of the three kinds carries it, or while a tag change that
    // can still be undone names it and might need to put it back. As resolve_in goes newest first,
    // tag assignments undone in the same request no longer count here.
    auto used = conn.query_value<bool>(
        "SELECT EXISTS(SELECT 1 FROM tags t WHERE id=?1 AND (EXISTS(SELECT 1 FROM ocr_record_tags WHERE "
        "tag_pk=t.tag_pk) OR EXISTS(SELECT 1 FROM paste_item_tags WHERE tag_pk=t.tag_pk) OR EXISTS(SELECT 1 FROM "
        "path_reference_tags WHERE tag_pk=t.tag_pk))) OR EXISTS(SELECT 1 FROM ai_changes WHERE field_key='tags:' || ?1 "
        "AND undo_retained=1)",
        c.record_id);
    if (!used) return std::unexpected(used.error());
    if (*used) return undo_conflict();
    if (auto r = conn.execute("DELETE FROM tags WHERE id=?1", c.record_id); !r) return std::unexpected(r.error());
    return {};
  }
  auto tables = kind_tables(c.kind);
  if (!tables) return std::unexpected(StorageError::invalid_data("不支持的标签记录类型：" + c.kind));
  const std::string table(tables->table);
  const bool ocr = tables->kind == storage::RecordKind::kOcr;
  if (c.field == "record") {
    // Only a creation, whose before value is null, can be undone for the record as a whole.
    if (!before.is_null()) return undo_conflict();
    // An OCR record is marked as deleted with a batch id of its own, while the other kinds lose
    // their row. A record that is already in the trash keeps its first deletion time.
    if (ocr) {
      auto r = conn.execute(
          "UPDATE ocr_records SET deleted_at_ms=?2,delete_batch_id=?3,row_version=row_version+1 WHERE id=?1 AND "
          "deleted_at_ms IS NULL",
          c.record_id, now_ms, "ai-undo-" + c.record_id);
      if (!r) return std::unexpected(r.error());
    } else if (auto r = conn.execute("DELETE FROM " + table + " WHERE id=?1", c.record_id); !r) {
      return std::unexpected(r.error());
    }
    note_record_change(conn, tables->kind, {c.record_id}, RecordChange::kDeleted);
    return {};
  }
  // From here on each field needs a record to write to; one deleted since then leads to a
  // conflict.
  auto live = conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM " + table + " WHERE id=?1" +
                                         (ocr ? " AND deleted_at_ms IS NULL" : "") + ")",
                                     c.record_id);
  if (!live) return std::unexpected(live.error());
  if (!*live) return undo_conflict();
  note_record_change(conn, tables->kind, {c.record_id}, RecordChange::kUpdated);
  // OCR rows carry a version and an update time that must move with each write, so this is
  // appended to the statements below; for other kinds it is empty.
  const std::string stamp =
      ocr ? ",row_version=row_version+1,updated_at_ms=CAST(unixepoch('subsec')*1000 AS INTEGER)" : "";
  // One top-level key of the record's extra JSON set back, or removed when it was absent.
  auto extra_restore = [&](const std::string& key) -> StorageResult<void> {
    // json(?2) parses the bound text, so an object is stored as an object; without it json_set
    // would store one long string.
    auto r = before.is_null()
                 ? conn.execute("UPDATE " + table + " SET unknown_json=json_remove(unknown_json,'$." + key + "')" +
                                    stamp + " WHERE id=?1",
                                c.record_id)
                 : conn.execute("UPDATE " + table + " SET unknown_json=json_set(unknown_json,'$." + key + "',json(?2))" +
                                    stamp + " WHERE id=?1",
                                c.record_id, json_compact(before));
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const bool pin_key = c.field_key.starts_with("pin:");
  if (c.field == "pin") {
    if (!pin_key) return undo_conflict();
    return undo_pin(conn, tables->kind, c.record_id, c.field_key, before);
  }
  // A favourite is stored in one of two ways, as a row in a pin table or as a time in the extra
  // JSON. The field key tells which one this change wrote.
  if (c.field == "favorite") {
    if (pin_key) return undo_pin(conn, tables->kind, c.record_id, c.field_key, before);
    return extra_restore("favoriteAtMs");
  }
  if (c.field == "text") {
    if (tables->kind == storage::RecordKind::kPathRef) return undo_conflict();
    if (ocr) {
      // The text just read is passed as the expected one, so the comparison in ocr_text_write
      // holds. The undo itself becomes a new version, and a before value that is not a string
      // restores empty text.
      auto current = conn.query_value<std::string>("SELECT result FROM ocr_records WHERE id=?1", c.record_id);
      if (!current) return std::unexpected(current.error());
      return ocr_text_write(conn, c.record_id, *current, before.is_string() ? before.get<std::string>() : "",
                            "undo-" + c.id, now_ms);
    }
    // Text, file and measures are put back together, because they describe the same content and
    // would contradict each other if only some were restored.
    auto r = conn.execute(
        "UPDATE paste_items SET text_content=?2,asset_file_pk=?3,filename=?4,byte_size=?5,line_count=?6,"
        "modified_at_ms=?7 WHERE id=?1",
        c.record_id, json_text(before, "text"), json_i64(before, "assetFilePk"), json_text(before, "filename"),
        json_i64(before, "byteSize"), json_i64(before, "lineCount"), json_i64(before, "modifiedAtMs"));
    if (!r) return std::unexpected(r.error());
    return {};
  }
  if (c.field == "tags") {
    // A malformed key is no conflict: the error comes without the flag and reaches the caller
    // unchanged.
    if (!c.field_key.starts_with("tags:")) return fail("AI_HISTORY_INVALID");
    const std::string tag = c.field_key.substr(5);
    auto ids = storage::record_tag_ids(conn, tables->kind, c.record_id);
    if (!ids) return std::unexpected(ids.error());
    // A tag change concerns one tag, so the others are taken as they are now and not as they were
    // then. With tags a and b and the key "tags:b", a before value of true keeps both and any
    // other value leaves only a.
    std::vector<std::string> wanted;
    for (const std::string& id : *ids)
      if (id != tag) wanted.push_back(id);
    if (before == Json(true)) {
      wanted = *ids;
      if (std::find(wanted.begin(), wanted.end(), tag) == wanted.end()) wanted.push_back(tag);
    }
    auto r = storage::record_tags_set(conn, tables->kind, c.record_id, wanted);
    if (!r) return std::unexpected(r.error());
    return {};
  }
  // The key differs by kind and is the same one that the group lookup in ai_edit_conflicts reads.
  if (c.field == "group") return extra_restore(ocr ? "imageGroup" : "recordGroup");
  if (c.field == "cleanup") {
    if (tables->kind == storage::RecordKind::kPathRef) return fail("AI_CLEANUP_UNSUPPORTED_KIND");
    // Null means there was no suggestion before the change, so the row goes; otherwise the earlier
    // one is written back over the present one.
    if (before.is_null()) {
      auto r = conn.execute("DELETE FROM ai_cleanup_suggestions WHERE kind=?1 AND record_id=?2", c.kind, c.record_id);
      if (!r) return std::unexpected(r.error());
      return {};
    }
    auto r = conn.execute(
        "INSERT INTO ai_cleanup_suggestions(kind,record_id,reason,content_version,state,created_at_ms) "
        "VALUES(?1,?2,?3,?4,?5,?6) ON CONFLICT(kind,record_id) DO UPDATE SET reason=excluded.reason,"
        "content_version=excluded.content_version,state=excluded.state,created_at_ms=excluded.created_at_ms",
        c.kind, c.record_id, json_text(before, "reason"), json_text(before, "contentVersion"),
        json_text(before, "state"), json_i64(before, "createdAtMs"));
    if (!r) return std::unexpected(r.error());
    return {};
  }
  if (c.field == "archive") {
    // The before value is either the month itself or, for OCR records, an object holding it. With
    // neither, the month stays none and the record becomes active.
    std::optional<std::string> month;
    if (before.is_string()) month = before.get<std::string>();
    else if (ocr) month = json_text(before, "month");
    // Leaving the archive counts as a restore that moves the record to the top of its list;
    // an undo puts the record back where it stood instead.
    auto activity = conn.query_row(
        "SELECT restored_at_ms,restore_order FROM record_activity WHERE kind=?1 AND record_id=?2",
        [](const storage::Row& r) -> StorageResult<std::pair<std::optional<std::int64_t>, std::int64_t>> {
          auto at = r.get_opt_i64(0);
          auto order = r.get_i64(1);
          if (!at) return std::unexpected(at.error());
          if (!order) return std::unexpected(order.error());
          return std::pair{*at, *order};
        },
        c.kind, c.record_id);
    if (!activity) return std::unexpected(activity.error());
    auto r = ocr ? conn.execute(
                       "UPDATE ocr_records SET archived_month=?2,row_version=row_version+1,updated_at_ms=?3 WHERE id=?1",
                       c.record_id, month, now_ms)
                 : conn.execute("UPDATE " + table + " SET archived_month=?2 WHERE id=?1", c.record_id, month);
    if (!r) return std::unexpected(r.error());
    // Written back after the update; a record without an activity row beforehand has nothing to
    // put back.
    if (*activity) {
      auto kept = conn.execute(
          "UPDATE record_activity SET restored_at_ms=?3,restore_order=?4 WHERE kind=?1 AND record_id=?2", c.kind,
          c.record_id, (*activity)->first, (*activity)->second);
      if (!kept) return std::unexpected(kept.error());
    }
    return {};
  }
  if (c.field == "content_group") return undo_content_group(conn, c.kind, c.record_id, before);
  // An unknown field is refused, so a new kind of change cannot be marked undone without its value
  // being restored.
  return undo_conflict();
}

// The part of the record an undo puts back, which LAN sync keeps as an edit made here like
// the user's own; tags note themselves through their writer, archive and cleanup are no part.
std::optional<storage::EditedPart> undone_part(const Change& c) {
  // A favourite kept in a pin table counts as a pin edit, so this test must come before the plain
  // favourite one.
  if (c.field == "pin" || (c.field == "favorite" && c.field_key.starts_with("pin:"))) return storage::EditedPart::kPins;
  if (c.field == "favorite") return storage::EditedPart::kFavorite;
  if (c.field == "text") return storage::EditedPart::kText;
  if (c.field == "group" || c.field == "content_group") return storage::EditedPart::kGroup;
  return std::nullopt;
}

UndoResult undo_apply_change(Connection& conn, const Change& c, const Json& before, std::int64_t now_ms) {
  // The edit is noted only after the value is back, and a refused step leaves no note. Changes
  // without a part, such as archive or a whole record, end after the write.
  if (auto applied = undo_apply_field(conn, c, before, now_ms); !applied) return applied;
  const auto part = undone_part(c);
  const auto kind = storage::record_kind_from_text(c.kind);
  if (!part || !kind) return {};
  if (auto r = storage::local_edit_note(conn, *kind, c.record_id, *part); !r) return std::unexpected(r.error());
  return {};
}

// Moves the field head (and for group changes the group heads) back one step.
StorageResult<void> heads_step_back(Connection& conn, const Change& c) {
  // One change can have a revision for each group it touched. Groups with an earlier token get it
  // back, and groups without one lose their head row, as before their first change.
  if (c.field == "group" || c.field == "content_group") {
    auto moved = conn.execute(
        "UPDATE ai_group_heads SET token=(SELECT r.previous_token FROM ai_group_revisions r WHERE r.change_id=?1 AND "
        "r.kind=ai_group_heads.kind AND r.group_id=ai_group_heads.group_id) WHERE EXISTS(SELECT 1 FROM "
        "ai_group_revisions r WHERE r.change_id=?1 AND r.kind=ai_group_heads.kind AND "
        "r.group_id=ai_group_heads.group_id AND r.previous_token IS NOT NULL)",
        c.id);
    if (!moved) return std::unexpected(moved.error());
    auto gone = conn.execute(
        "DELETE FROM ai_group_heads WHERE EXISTS(SELECT 1 FROM ai_group_revisions r WHERE r.change_id=?1 AND "
        "r.kind=ai_group_heads.kind AND r.group_id=ai_group_heads.group_id AND r.previous_token IS NULL)",
        c.id);
    if (!gone) return std::unexpected(gone.error());
  }
  // If B followed A on a field, undoing B makes A the head again, and A then passes
  // undo_guard_passes. Without an earlier change the head row is removed.
  auto r = c.previous_token
               ? conn.execute("UPDATE ai_field_heads SET token=?4 WHERE kind=?1 AND record_id=?2 AND field_key=?3",
                              c.kind, c.record_id, c.field_key, *c.previous_token)
               : conn.execute("DELETE FROM ai_field_heads WHERE kind=?1 AND record_id=?2 AND field_key=?3", c.kind,
                              c.record_id, c.field_key);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Works in three stages: gather the chosen ids, widen them to the rows to handle, then settle the
// rows one by one. An error at any row ends the whole request, so there is no partly counted
// result.
StorageResult<Json> resolve_in(Connection& conn, const std::string& action, const std::vector<std::string>& change_ids,
                               const std::vector<std::string>& operation_ids, std::int64_t now_ms) {
  std::vector<std::string> selected;
  // An id may be given twice, or directly and through its operation; it is taken once so that it
  // does not count twice towards the limit.
  std::set<std::string> seen;
  for (const std::string& id : change_ids)
    if (seen.insert(id).second) selected.push_back(id);
  if (!operation_ids.empty()) {
    // From whole operations only changes that the action can settle are taken. Ids given directly
    // skip this filter and are judged in the loop, where one that cannot be undone is an error.
    auto ids = conn.query_all(
        "SELECT id FROM ai_changes WHERE ((?2='confirm' AND status='pending') OR (?2='undo' AND undo_retained=1 AND "
        "status IN ('pending','confirmed'))) AND operation_id IN (SELECT value FROM json_each(?1))",
        [](const storage::Row& r) { return r.get_text(0); }, json_compact(string_array(operation_ids)), action);
    if (!ids) return std::unexpected(ids.error());
    for (std::string& id : *ids)
      if (seen.insert(id).second) selected.push_back(std::move(id));
  }
  if (selected.size() > kMaxChanges) return fail("AI_HISTORY_SELECTION_TOO_LARGE");
  // Happens when the named operations have nothing left to settle, which is a result of 0 and not
  // an error.
  if (selected.empty()) return Json{{"changed", 0}};
  // An undo widens each choice to its bundle within the same operation, as half a bundle would
  // leave records out of step. A bundle stays within one kind except for content groups, which mix
  // kinds. A confirm takes just the chosen rows. Descending sequence makes each change the head by
  // the time its turn comes.
  auto rows = conn.query_all(
      "SELECT id,kind,record_id,field,field_key,before_json,previous_token,status,operation_id,undo_retained "
      "FROM ai_changes WHERE id IN (SELECT value FROM json_each(?1)) OR (?2='undo' AND EXISTS(SELECT 1 FROM "
      "ai_changes chosen WHERE chosen.id IN (SELECT value FROM json_each(?1)) AND "
      "chosen.operation_id=ai_changes.operation_id AND chosen.bundle_id=ai_changes.bundle_id AND "
      "(chosen.kind=ai_changes.kind OR chosen.bundle_id LIKE 'content-group:%'))) ORDER BY sequence DESC",
      read_resolve_change, json_compact(string_array(selected)), action);
  if (!rows) return std::unexpected(rows.error());
  // None of the ids exists. Unknown ids among known ones are passed over.
  if (rows->empty()) return fail("AI_HISTORY_NOT_FOUND");
  // Tested again because whole bundles may have added many rows to a selection that was within the
  // limit.
  if (rows->size() > kMaxChanges) return fail("AI_HISTORY_SELECTION_TOO_LARGE");
  std::int64_t changed = 0;
  for (const Change& c : *rows) {
    // Changes of an operation that has not finished can be neither confirmed nor undone.
    auto running = conn.query_value<bool>("SELECT state='running' FROM ai_operations WHERE id=?1", c.operation_id);
    if (!running) return std::unexpected(running.error());
    if (*running) return fail("AI_HISTORY_CONFLICT");
    std::string status;
    if (action == "confirm") {
      // Changes already settled are skipped without an error and are not counted in `changed`.
      if (c.status != "pending") continue;
      status = "confirmed";
    } else {
      // Repeating an undo does no harm: rows already put back are skipped, also when they come in
      // through their bundle.
      if (c.status == "undone") continue;
      // A superseded change, or one whose undo data is no longer kept, stops the whole undo, since
      // its bundle could only be restored in part.
      if (!c.undo_retained || (c.status != "pending" && c.status != "confirmed")) return fail("AI_HISTORY_CONFLICT");
      auto passes = undo_guard_passes(conn, c);
      if (!passes) return std::unexpected(passes.error());
      if (!*passes) return block_error(conn, c);
      JsonParseError error;
      auto before = json_parse(c.before_json, &error);
      if (!before) return std::unexpected(StorageError::json(std::nullopt, error.message));
      // A flagged refusal is explained by block_error; other failures, such as a database error,
      // keep their own code.
      if (auto applied = undo_apply_change(conn, c, *before, now_ms); !applied) {
        if (applied.error().conflict) return block_error(conn, c);
        return std::unexpected(applied.error().error);
      }
      // Must come before the next row: an older change to the same field in this request passes
      // its guard only once the head points back to it.
      if (auto r = heads_step_back(conn, c); !r) return std::unexpected(r.error());
      status = "undone";
    }
    // An undone change gives up its undo data. A confirmed one keeps the flag, so it can still be
    // undone later.
    auto set = conn.execute(
        "UPDATE ai_changes SET status=?2,resolved_at_ms=?3,undo_retained=CASE WHEN ?2='undone' THEN 0 ELSE "
        "undo_retained END WHERE id=?1",
        c.id, status, now_ms);
    if (!set) return std::unexpected(set.error());
    ++changed;
  }
  return Json{{"changed", changed}};
}

}  // namespace

}  // namespace tessmark::records::ai_history

namespace tessmark::records {

StorageResult<Json> ai_history_resolve(storage::StorageState& store, const std::string& action,
                                       const std::vector<std::string>& change_ids,
                                       const std::vector<std::string>& operation_ids, std::int64_t now_ms) {
  // Tested before the transaction is opened, so a malformed request never takes the write lock. At
  // least one of the two lists must hold something.
  if (operation_ids.size() > ai_history::kMaxOperations || change_ids.size() > ai_history::kMaxChanges ||
      (change_ids.empty() && operation_ids.empty()) || (action != "confirm" && action != "undo"))
    return ai_history::fail("AI_HISTORY_INVALID");
  // The scope object must be created before the transaction and live until it has ended, so that
  // each write inside it runs under this context.
  storage::AiWriteContextScope context(storage::AiWriteContext{std::nullopt, "undo", {}, std::nullopt});
  return record_write_transaction(store, [&](storage::Connection& conn) {
    return ai_history::resolve_in(conn, action, change_ids, operation_ids, now_ms);
  });
}

}  // namespace tessmark::records
