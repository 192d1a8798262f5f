// Tables, triggers and small repairs ensured at every open (idempotent statements),
// run inside the ensure transaction after the schema check; none touches user_version.
#include <set>
#include <string>
#include <utility>

#include "storage/schema.h"
#include "support/text.h"

namespace tessmark::storage {
namespace {

// One record kind: the name stored in `kind` columns, the table its records live in, and the
// column that gives a record's time.
struct KindTables {
  const char* kind;
  const char* table;
  const char* time_column;
};
// The kind names are repeated in the CHECK lists of the tables below. A new kind needs both, and
// existing stores keep their old CHECK, because CREATE TABLE IF NOT EXISTS does not change a
// table.
constexpr KindTables kKinds[] = {
    {"ocr", "ocr_records", "timestamp_ms"},
    {"paste", "paste_items", "modified_at_ms"},
    {"path_ref", "path_references", "created_at_ms"},
};

// `from` must not be empty, since an empty pattern matches at every position.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // expanded again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Trigger bodies never rely on OR IGNORE / OR REPLACE: when a foreign-key action (ON
// DELETE SET NULL, CASCADE) fires them, SQLite runs them with ABORT instead, and the
// conflict would fail the user's statement. They test for the row themselves.

// Expands {kind}, {table}, {time} and {now} for each record kind in turn.
std::string per_kind(std::string_view tmpl) {
  // Builds one copy of the template for each kind. "record_notes_{kind}_deleted ... ON {table}"
  // yields record_notes_ocr_deleted on ocr_records, then the paste and path_ref versions. {kind}
  // has to be part of each trigger name, or the second copy would be skipped as already existing.
  // {now} is the same for all kinds and is filled in once at the end.
  std::string out;
  for (const KindTables& k : kKinds) {
    std::string s(tmpl);
    s = replace_all(s, "{kind}", k.kind);
    s = replace_all(s, "{table}", k.table);
    s = replace_all(s, "{time}", k.time_column);
    out += s;
  }
  return replace_all(out, "{now}", kNowMsSql);
}

StorageResult<bool> has_column(Connection& conn, std::string_view table, std::string_view column) {
  auto names = conn.query_all("SELECT name FROM pragma_table_info(?1)", [](const Row& r) { return r.get_text(0); },
                              table);
  if (!names) return std::unexpected(names.error());
  for (const auto& n : *names) {
    if (n == column) return true;
  }
  return false;
}

// A note belongs to a record by kind and id. The record may be in any of three tables, so no
// foreign key can express this, and the triggers in kRecordNotesTriggers remove the rows instead.
// There is one current note per record, while record_note_versions may hold many.
constexpr std::string_view kRecordNotes = R"sql(
CREATE TABLE IF NOT EXISTS record_notes (
  kind TEXT NOT NULL CHECK (kind IN ('ocr', 'paste', 'path_ref')),
  record_id TEXT NOT NULL,
  content TEXT NOT NULL,
  row_version INTEGER NOT NULL CHECK (row_version > 0),
  updated_at_ms INTEGER NOT NULL,
  PRIMARY KEY (kind, record_id)
) STRICT;
CREATE TABLE IF NOT EXISTS record_note_versions (
  version_pk INTEGER PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ('ocr', 'paste', 'path_ref')),
  record_id TEXT NOT NULL,
  content TEXT NOT NULL,
  kept_at_ms INTEGER NOT NULL
) STRICT;
CREATE INDEX IF NOT EXISTS record_note_versions_record ON record_note_versions (kind, record_id, version_pk);
)sql";

// Parts edited here until a round of LAN sync's group took them (storage/local_edits.h); the
// row of kind '' says since when, written once when the table is made.
constexpr std::string_view kLocalEdits = R"sql(
CREATE TABLE IF NOT EXISTS record_local_edits (
  kind TEXT NOT NULL CHECK (kind IN ('ocr', 'paste', 'path_ref', '')),
  record_id TEXT NOT NULL,
  part TEXT NOT NULL,
  edited_at_ms INTEGER NOT NULL,
  PRIMARY KEY (kind, record_id, part)
) STRICT, WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS record_local_edits_time ON record_local_edits (edited_at_ms);
INSERT INTO record_local_edits(kind, record_id, part, edited_at_ms)
  SELECT '', '', 'since', {now} WHERE NOT EXISTS (SELECT 1 FROM record_local_edits WHERE kind = '');
)sql";
// Drops a deleted record's edit marks. The 'since' row has the kind '' and is therefore out of
// reach of these triggers.
constexpr std::string_view kLocalEditsTriggers = R"sql(
CREATE TRIGGER IF NOT EXISTS record_local_edits_{kind}_deleted BEFORE DELETE ON {table} BEGIN
  DELETE FROM record_local_edits WHERE kind = '{kind}' AND record_id = old.id;
END;
)sql";

// Stands in for ON DELETE CASCADE, for both the note and its kept versions. Without it, a later
// record with the same id would inherit the old note.
constexpr std::string_view kRecordNotesTriggers = R"sql(
CREATE TRIGGER IF NOT EXISTS record_notes_{kind}_deleted BEFORE DELETE ON {table} BEGIN
  DELETE FROM record_notes WHERE kind = '{kind}' AND record_id = old.id;
END;
CREATE TRIGGER IF NOT EXISTS record_note_versions_{kind}_deleted BEFORE DELETE ON {table} BEGIN
  DELETE FROM record_note_versions WHERE kind = '{kind}' AND record_id = old.id;
END;
)sql";

// The closing UPDATE is no CREATE statement, so it runs at every open. An answer still marked
// streaming then was cut off by the end of the earlier run and becomes cancelled. An error text
// already present is kept; only a NULL or empty one becomes AI_STREAM_INTERRUPTED. Messages refer
// to their conversation with ON DELETE CASCADE, so deleting the conversation row is enough.
constexpr std::string_view kAssistant = R"sql(
CREATE TABLE IF NOT EXISTS ai_assistant_conversations (
  conversation_pk INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  title TEXT NOT NULL DEFAULT '',
  provider TEXT NOT NULL DEFAULT 'deepseek',
  model TEXT NOT NULL DEFAULT 'deepseek-flash',
  thinking_enabled INTEGER NOT NULL DEFAULT 1 CHECK (thinking_enabled IN (0, 1)),
  reasoning_effort TEXT NOT NULL DEFAULT 'high',
  guide_only INTEGER NOT NULL DEFAULT 0 CHECK (guide_only IN (0, 1)),
  pinned_at_ms INTEGER,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  extra_json TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(extra_json))
) STRICT;
CREATE INDEX IF NOT EXISTS idx_ai_assistant_conversations_updated
  ON ai_assistant_conversations(updated_at_ms DESC, conversation_pk DESC);
CREATE TABLE IF NOT EXISTS ai_assistant_messages (
  message_pk INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  conversation_pk INTEGER NOT NULL REFERENCES ai_assistant_conversations(conversation_pk) ON DELETE CASCADE,
  ordinal INTEGER NOT NULL,
  role TEXT NOT NULL CHECK (role IN ('user', 'assistant', 'tool')),
  content TEXT NOT NULL DEFAULT '',
  reasoning_content TEXT,
  tool_calls_json TEXT CHECK (tool_calls_json IS NULL OR json_valid(tool_calls_json)),
  tool_call_id TEXT,
  tool_name TEXT,
  operation_ids_json TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(operation_ids_json)),
  nav_targets_json TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(nav_targets_json)),
  tool_traces_json TEXT NOT NULL DEFAULT '[]' CHECK (json_valid(tool_traces_json)),
  status TEXT NOT NULL DEFAULT 'completed' CHECK (status IN ('streaming', 'completed', 'cancelled', 'error')),
  error_message TEXT,
  usage_json TEXT CHECK (usage_json IS NULL OR json_valid(usage_json)),
  model TEXT,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
) STRICT;
CREATE INDEX IF NOT EXISTS idx_ai_assistant_messages_conv
  ON ai_assistant_messages(conversation_pk, ordinal, message_pk);
UPDATE ai_assistant_messages
  SET status = 'cancelled',
      error_message = CASE WHEN error_message IS NULL OR error_message = '' THEN 'AI_STREAM_INTERRUPTED' ELSE error_message END,
      updated_at_ms = max(1, {now})
  WHERE status = 'streaming';
)sql";

// The singleton CHECK limits each settings table to one row, and INSERT OR IGNORE adds the
// defaults without undoing a choice made earlier. Switching the main setting raises the revision
// of every integration; writing the same value again does not. source_app_records refers to
// source_apps without a cascade, so its rows have to go before their app can.
constexpr std::string_view kSourceApps = R"sql(
CREATE TABLE IF NOT EXISTS source_app_settings (
  singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
  enabled INTEGER NOT NULL CHECK (enabled IN (0, 1))
) STRICT;
CREATE TABLE IF NOT EXISTS source_app_tag_settings (
  singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
  enabled INTEGER NOT NULL CHECK (enabled IN (0, 1))
) STRICT;
CREATE TABLE IF NOT EXISTS source_app_integrations (
  id TEXT PRIMARY KEY,
  enabled INTEGER NOT NULL DEFAULT 0 CHECK (enabled IN (0, 1)),
  revision INTEGER NOT NULL DEFAULT 0
) STRICT;
CREATE TABLE IF NOT EXISTS source_apps (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  path TEXT NOT NULL,
  platform TEXT NOT NULL,
  last_seen_at INTEGER,
  excluded INTEGER NOT NULL DEFAULT 0 CHECK (excluded IN (0, 1)),
  allow_inferred INTEGER NOT NULL DEFAULT 0 CHECK (allow_inferred IN (0, 1)),
  row_version INTEGER NOT NULL DEFAULT 1,
  inference_confirmed INTEGER NOT NULL DEFAULT 0 CHECK (inference_confirmed IN (0, 1)),
  last_evidence TEXT
) STRICT;
CREATE TABLE IF NOT EXISTS source_app_tags (
  app_id TEXT NOT NULL REFERENCES source_apps(id) ON DELETE CASCADE,
  tag_pk INTEGER NOT NULL REFERENCES tags(tag_pk) ON DELETE CASCADE,
  PRIMARY KEY (app_id, tag_pk)
) STRICT;
CREATE TABLE IF NOT EXISTS source_app_records (
  kind TEXT NOT NULL CHECK (kind IN ('ocr', 'paste', 'path_ref')),
  record_id TEXT NOT NULL,
  app_id TEXT NOT NULL REFERENCES source_apps(id),
  evidence TEXT NOT NULL,
  PRIMARY KEY (kind, record_id)
) STRICT;
INSERT OR IGNORE INTO source_app_settings(singleton, enabled) VALUES (1, 1);
INSERT OR IGNORE INTO source_app_integrations(id, enabled, revision) VALUES ('handy', 0, 0);
CREATE TRIGGER IF NOT EXISTS source_app_integrations_rebaseline
AFTER UPDATE OF enabled ON source_app_settings
WHEN old.enabled IS NOT new.enabled
BEGIN
  UPDATE source_app_integrations SET revision = revision + 1;
END;
)sql";

// Removes the link between a deleted record and its app; the app's own row stays.
constexpr std::string_view kSourceAppKindTriggers = R"sql(
CREATE TRIGGER IF NOT EXISTS source_app_{kind}_deleted AFTER DELETE ON {table} BEGIN
  DELETE FROM source_app_records WHERE kind = '{kind}' AND record_id = old.id;
END;
)sql";

// Has to run before the delete: source_app_tags rows go with their tag by cascade, and an AFTER
// trigger would find no apps left to update. Deleting a tag used by two apps raises the
// row_version of both by one.
constexpr std::string_view kSourceAppTagDeleted = R"sql(
CREATE TRIGGER IF NOT EXISTS source_app_tag_deleted BEFORE DELETE ON tags BEGIN
  UPDATE source_apps SET row_version = row_version + 1
    WHERE id IN (SELECT sat.app_id FROM source_app_tags sat WHERE sat.tag_pk = old.tag_pk);
END;
)sql";

// The trigger compares with IS NOT, so a change from or to NULL counts and writing the same value
// does not. It clears selected_version_id whenever the text or the file of an item changes. Code
// that selects a version must therefore update paste_items first and set the selection afterwards,
// or the trigger wipes it. The other tables hang on the item by cascade, and the privacy checks on
// the version.
constexpr std::string_view kPasteTextEdits = R"sql(
CREATE TABLE IF NOT EXISTS paste_text_edits (
  item_pk INTEGER PRIMARY KEY REFERENCES paste_items(item_pk) ON DELETE CASCADE,
  revision INTEGER NOT NULL DEFAULT 0,
  last_edited_at_ms INTEGER,
  selected_version_id TEXT,
  next_ordinal INTEGER NOT NULL DEFAULT 1
) STRICT;
CREATE TABLE IF NOT EXISTS paste_text_versions (
  id TEXT PRIMARY KEY,
  item_pk INTEGER NOT NULL REFERENCES paste_items(item_pk) ON DELETE CASCADE,
  ordinal INTEGER NOT NULL,
  saved_at_ms INTEGER NOT NULL,
  text_content TEXT NOT NULL,
  UNIQUE (item_pk, ordinal)
) STRICT;
CREATE TABLE IF NOT EXISTS paste_text_edit_receipts (
  item_pk INTEGER NOT NULL REFERENCES paste_items(item_pk) ON DELETE CASCADE,
  request_id TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  PRIMARY KEY (item_pk, request_id)
) STRICT;
CREATE TABLE IF NOT EXISTS paste_text_privacy_checks (
  version_id TEXT PRIMARY KEY REFERENCES paste_text_versions(id) ON DELETE CASCADE,
  content_hash TEXT NOT NULL,
  config_hash TEXT NOT NULL
) STRICT;
CREATE TRIGGER IF NOT EXISTS paste_text_selection_changed
AFTER UPDATE OF text_content, asset_file_pk ON paste_items
WHEN old.text_content IS NOT new.text_content OR old.asset_file_pk IS NOT new.asset_file_pk
BEGIN
  UPDATE paste_text_edits SET revision = revision + 1, selected_version_id = NULL WHERE item_pk = new.item_pk;
END;
)sql";

// No default row is inserted here, so a reader must cope with an empty table.
constexpr std::string_view kContentPreferences = R"sql(
CREATE TABLE IF NOT EXISTS content_preferences (
  singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
  workspace_order TEXT NOT NULL CHECK (json_valid(workspace_order)),
  browse_mode TEXT NOT NULL CHECK (browse_mode IN ('separate', 'combined'))
) STRICT;
)sql";

// Keeps a record's first known time and its latest restore apart from the record's own row.
// restore_order stays 0 until the first restore.
constexpr std::string_view kRecordActivity = R"sql(
CREATE TABLE IF NOT EXISTS record_activity (
  kind TEXT NOT NULL CHECK (kind IN ('ocr', 'paste', 'path_ref')),
  record_id TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL,
  restored_at_ms INTEGER,
  restore_order INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (kind, record_id)
) STRICT;
CREATE INDEX IF NOT EXISTS idx_record_activity_restore_order ON record_activity(restore_order);
)sql";

// The capture trigger serves records older than this table: it saves the time before an update can
// change it. A paste item edited from modified_at_ms 100 to 200 is thus kept with 100. The restore
// trigger fires only when archived_month goes from set to NULL. It takes the highest restore_order
// plus one, so after 4 comes 5, and two restores within the same millisecond still have an order.
// Each insert tests for the row first, so the earliest captured time stays.
constexpr std::string_view kRecordActivityTriggers = R"sql(
CREATE TRIGGER IF NOT EXISTS record_activity_delete_{kind} AFTER DELETE ON {table} BEGIN
  DELETE FROM record_activity WHERE kind = '{kind}' AND record_id = old.id;
END;
CREATE TRIGGER IF NOT EXISTS record_activity_create_{kind} AFTER INSERT ON {table} BEGIN
  INSERT INTO record_activity(kind, record_id, created_at_ms) SELECT '{kind}', new.id, new.{time}
    WHERE NOT EXISTS (SELECT 1 FROM record_activity ra WHERE ra.kind = '{kind}' AND ra.record_id = new.id);
END;
CREATE TRIGGER IF NOT EXISTS record_activity_restore_{kind}
AFTER UPDATE OF archived_month ON {table}
WHEN old.archived_month IS NOT NULL AND new.archived_month IS NULL
BEGIN
  INSERT INTO record_activity(kind, record_id, created_at_ms) SELECT '{kind}', old.id, old.{time}
    WHERE NOT EXISTS (SELECT 1 FROM record_activity ra WHERE ra.kind = '{kind}' AND ra.record_id = old.id);
  UPDATE record_activity
    SET restored_at_ms = {now},
        restore_order = (SELECT COALESCE(MAX(ra.restore_order), 0) + 1 FROM record_activity ra)
    WHERE kind = '{kind}' AND record_id = old.id;
END;
CREATE TRIGGER IF NOT EXISTS record_activity_capture_{kind} BEFORE UPDATE ON {table} BEGIN
  INSERT INTO record_activity(kind, record_id, created_at_ms) SELECT '{kind}', old.id, old.{time}
    WHERE NOT EXISTS (SELECT 1 FROM record_activity ra WHERE ra.kind = '{kind}' AND ra.record_id = old.id);
END;
)sql";

// The primary key of the members table is the record, not the group, so a record can be in one
// group at most. The two legacy columns are both set or both NULL, and the partial unique index
// allows one group for each legacy pair while leaving groups without one unrestricted.
constexpr std::string_view kContentGroups = R"sql(
CREATE TABLE IF NOT EXISTS content_groups (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  created_at_ms INTEGER,
  legacy_kind TEXT,
  legacy_id TEXT,
  CHECK ((legacy_kind IS NULL) = (legacy_id IS NULL))
) STRICT;
CREATE TABLE IF NOT EXISTS content_group_members (
  kind TEXT NOT NULL CHECK (kind IN ('ocr', 'paste', 'path_ref')),
  record_id TEXT NOT NULL,
  group_id TEXT NOT NULL REFERENCES content_groups(id) ON DELETE CASCADE,
  position INTEGER NOT NULL CHECK (position >= 0),
  PRIMARY KEY (kind, record_id)
) STRICT;
CREATE INDEX IF NOT EXISTS idx_content_group_members_order ON content_group_members(group_id, position);
CREATE UNIQUE INDEX IF NOT EXISTS idx_content_group_legacy
  ON content_groups(legacy_kind, legacy_id) WHERE legacy_id IS NOT NULL;
)sql";

// Every stored group written, renamed, deleted or given or losing a member leaves its id here,
// so the groups held in memory re-read only those. Pruned as the key change log is.
constexpr std::string_view kContentGroupChanges = R"sql(
CREATE TABLE IF NOT EXISTS content_group_changes (
  seq INTEGER PRIMARY KEY,
  group_id TEXT NOT NULL
) STRICT;
CREATE TRIGGER IF NOT EXISTS content_group_changes_insert AFTER INSERT ON content_groups BEGIN
  INSERT INTO content_group_changes(group_id) VALUES (new.id);
END;
CREATE TRIGGER IF NOT EXISTS content_group_changes_update AFTER UPDATE ON content_groups BEGIN
  INSERT INTO content_group_changes(group_id) VALUES (old.id);
  INSERT INTO content_group_changes(group_id) VALUES (new.id);
END;
CREATE TRIGGER IF NOT EXISTS content_group_changes_delete AFTER DELETE ON content_groups BEGIN
  INSERT INTO content_group_changes(group_id) VALUES (old.id);
END;
CREATE TRIGGER IF NOT EXISTS content_group_member_changes_insert AFTER INSERT ON content_group_members BEGIN
  INSERT INTO content_group_changes(group_id) VALUES (new.group_id);
END;
CREATE TRIGGER IF NOT EXISTS content_group_member_changes_update AFTER UPDATE ON content_group_members BEGIN
  INSERT INTO content_group_changes(group_id) VALUES (old.group_id);
  INSERT INTO content_group_changes(group_id) VALUES (new.group_id);
END;
CREATE TRIGGER IF NOT EXISTS content_group_member_changes_delete AFTER DELETE ON content_group_members BEGIN
  INSERT INTO content_group_changes(group_id) VALUES (old.group_id);
END;
CREATE TRIGGER IF NOT EXISTS content_group_changes_prune AFTER INSERT ON content_group_changes
WHEN new.seq % 4096 = 0 BEGIN
  DELETE FROM content_group_changes WHERE seq <= new.seq - 65536;
END;
)sql";

// Takes a deleted record out of its group. The group remains even when this was its last member,
// and the delete is logged by the member trigger of kContentGroupChanges.
constexpr std::string_view kContentGroupKindTriggers = R"sql(
CREATE TRIGGER IF NOT EXISTS content_group_delete_{kind} AFTER DELETE ON {table} BEGIN
  DELETE FROM content_group_members WHERE kind = '{kind}' AND record_id = old.id;
END;
)sql";

// The table does not drop a row when expires_at_ms passes; whoever reads a receipt has to compare
// the time.
constexpr std::string_view kContentArchiveUndo = R"sql(
CREATE TABLE IF NOT EXISTS content_archive_undo (
  id TEXT PRIMARY KEY,
  receipt TEXT NOT NULL CHECK (json_valid(receipt)),
  expires_at_ms INTEGER NOT NULL
) STRICT;
)sql";

// Indexes the record lists and look-ups need beyond the numbered layout, added to existing
// stores once (CREATE ... IF NOT EXISTS costs nothing later). Favorites are marked in
// unknown_json: the partial indexes hold only marked rows, keyed by the favorite time the
// favorite pages sort on. The file keys serve the duplicate look-ups of new images. Word
// searches read their candidates from the file names and the few records with a legacy group
// name. The origin mark indexes hold the few records marked as received or collected (see
// kOriginMarksSql), which the filter tag offers look for. The archive's short searches test prompt
// names only where one is set. The agent order indexes give list_records its page without sorting
// the whole kind. The legacy group indexes hold the few records still naming a group in their
// extra JSON, which the group lists read. The backup file key answers whether a file is still in
// use (each purge of a deleted image asks) without reading every file reference.
constexpr std::string_view kRecordQueryIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_ocr_favorite_time ON ocr_records(CAST(json_extract(unknown_json, '$.favoriteAtMs') AS INTEGER) DESC, record_pk DESC)
  WHERE json_type(unknown_json, '$.favoriteAtMs') = 'integer';
CREATE INDEX IF NOT EXISTS idx_paste_favorite_time ON paste_items(CAST(json_extract(unknown_json, '$.favoriteAtMs') AS INTEGER) DESC, item_pk DESC)
  WHERE json_type(unknown_json, '$.favoriteAtMs') = 'integer';
CREATE INDEX IF NOT EXISTS idx_path_refs_favorite_time ON path_references(CAST(json_extract(unknown_json, '$.favoriteAtMs') AS INTEGER) DESC, path_ref_pk DESC)
  WHERE json_type(unknown_json, '$.favoriteAtMs') = 'integer';
CREATE INDEX IF NOT EXISTS idx_ocr_image_file ON ocr_records(image_asset_file_pk) WHERE image_asset_file_pk IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_paste_file ON paste_items(asset_file_pk);
CREATE INDEX IF NOT EXISTS idx_path_ref_backup_file ON path_references(backup_asset_file_pk)
  WHERE backup_asset_file_pk IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_paste_filename ON paste_items(filename);
CREATE INDEX IF NOT EXISTS idx_ocr_legacy_group_name ON ocr_records(record_pk)
  WHERE json_extract(unknown_json, '$.imageGroup.name') IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_paste_legacy_group_name ON paste_items(item_pk)
  WHERE json_extract(unknown_json, '$.recordGroup.name') IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_path_ref_legacy_group_name ON path_references(path_ref_pk)
  WHERE json_extract(unknown_json, '$.recordGroup.name') IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_ocr_origin_marks ON ocr_records(record_pk) WHERE {origin_marks};
CREATE INDEX IF NOT EXISTS idx_ocr_prompt_named ON ocr_records(prompt_name) WHERE prompt_name IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_paste_origin_marks ON paste_items(item_pk) WHERE {origin_marks};
CREATE INDEX IF NOT EXISTS idx_path_ref_origin_marks ON path_references(path_ref_pk) WHERE {origin_marks};
CREATE INDEX IF NOT EXISTS idx_ocr_agent_order ON ocr_records(timestamp_ms DESC, sort_key DESC, record_pk DESC)
  WHERE deleted_at_ms IS NULL;
CREATE INDEX IF NOT EXISTS idx_paste_agent_order ON paste_items(modified_at_ms DESC, item_pk DESC);
CREATE INDEX IF NOT EXISTS idx_path_refs_agent_order ON path_references(created_at_ms DESC, path_ref_pk DESC);
CREATE INDEX IF NOT EXISTS idx_ocr_legacy_group ON ocr_records(record_pk) WHERE json_type(unknown_json, '$.imageGroup') = 'object';
CREATE INDEX IF NOT EXISTS idx_paste_legacy_group ON paste_items(item_pk) WHERE json_type(unknown_json, '$.recordGroup') = 'object';
CREATE INDEX IF NOT EXISTS idx_path_ref_legacy_group ON path_references(path_ref_pk)
  WHERE json_type(unknown_json, '$.recordGroup') = 'object';
)sql";

// Safe to repeat at each open: every step tests for its result or ignores a row that is already
// there. The tables come first, then the old switch is moved, then defaults and added columns, and
// last the triggers that name these tables.
StorageResult<void> ensure_source_apps(Connection& conn) {
  if (auto r = execute_ensure_batch(conn, kSourceApps); !r) return r;
  // Older layouts kept the tag switch as a column of the general settings row.
  auto legacy = has_column(conn, "source_app_settings", "auto_tag_enabled");
  if (!legacy) return std::unexpected(legacy.error());
  // Dropping the column marks the move as done. If it stayed, the next open would copy the old
  // value over a choice made since.
  if (*legacy) {
    // The WHERE clause also has a part in parsing: in an INSERT from a SELECT, SQLite could
    // otherwise read ON CONFLICT as the start of a join condition.
    if (auto r = conn.execute_batch(
            "INSERT INTO source_app_tag_settings(singleton, enabled) "
            "SELECT 1, CASE WHEN auto_tag_enabled THEN 1 ELSE 0 END FROM source_app_settings WHERE singleton = 1 "
            "ON CONFLICT(singleton) DO UPDATE SET enabled = excluded.enabled;"
            "ALTER TABLE source_app_settings DROP COLUMN auto_tag_enabled;");
        !r) {
      return r;
    }
  }
  // Must come after the move above. It supplies 1 only where neither an old switch nor an earlier
  // open has left a row.
  if (auto r = conn.execute_batch("INSERT OR IGNORE INTO source_app_tag_settings(singleton, enabled) VALUES (1, 1)");
      !r) {
    return r;
  }
  // CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so columns that such a table may
  // lack are added one at a time. SQLite accepts a NOT NULL column in ADD COLUMN only with a
  // non-NULL default, which existing rows then take.
  const std::pair<const char*, const char*> additions[] = {
      {"inference_confirmed", "INTEGER NOT NULL DEFAULT 0 CHECK (inference_confirmed IN (0, 1))"},
      {"last_evidence", "TEXT"},
  };
  for (const auto& [column, declaration] : additions) {
    auto present = has_column(conn, "source_apps", column);
    if (!present) return std::unexpected(present.error());
    if (!*present) {
      // Column names cannot be bound as parameters, so the text is joined; both parts come from
      // the constant list above.
      auto r = conn.execute_batch(std::string("ALTER TABLE source_apps ADD COLUMN ") + column + " " + declaration);
      if (!r) return r;
    }
  }
  if (auto r = execute_ensure_batch(conn, per_kind(kSourceAppKindTriggers)); !r) return r;
  return execute_ensure_batch(conn, kSourceAppTagDeleted);
}

// After creating the tables, confirms that each name really is one.
StorageResult<void> ensure_paste_text_edits(Connection& conn) {
  if (auto r = execute_ensure_batch(conn, kPasteTextEdits); !r) return r;
  for (const char* name :
       {"paste_text_edits", "paste_text_versions", "paste_text_edit_receipts", "paste_text_privacy_checks"}) {
    // A view of the same name satisfies CREATE TABLE IF NOT EXISTS without an error, so the type
    // has to be read from the schema.
    auto type = conn.query_value<std::string>("SELECT type FROM sqlite_schema WHERE name = ?1", name);
    if (!type) return std::unexpected(type.error());
    if (*type != "table") return storage_fail(StorageError::integrity("paste edit history schema is not a table"));
  }
  return {};
}

}  // namespace

namespace {

// Takes the next word of `text` when it is `word` (ASCII case ignored) followed by a space.
bool take_word(std::string_view& text, std::string_view word) {
  // `text` is shortened only on success. A failed try leaves it untouched, which lets callers test
  // several words in turn at the same place. `word` must be given in lower case.
  std::size_t at = text.find_first_not_of(" \t\r\n");
  // At least one character must follow the word, so "drop" at the very end of the text does not
  // match.
  if (at == std::string_view::npos || text.size() - at <= word.size()) return false;
  if (ascii_lower(text.substr(at, word.size())) != word) return false;
  // Requiring white space after the word keeps "table" from matching the start of "tables".
  const char after = text[at + word.size()];
  if (after != ' ' && after != '\t' && after != '\r' && after != '\n') return false;
  text.remove_prefix(at + word.size());
  return true;
}

// The type and folded name a "CREATE ... IF NOT EXISTS <name>" statement makes; nothing for
// any other statement (or a quoted name).
std::optional<std::pair<std::string, std::string>> created_if_absent(std::string_view statement) {
  // "CREATE UNIQUE INDEX IF NOT EXISTS Foo(a)" gives {"index", "foo"}. An empty result is no
  // error; it only means that the statement is handed to SQLite instead of being skipped.
  if (!take_word(statement, "create")) return std::nullopt;
  std::string type;
  // sqlite_schema lists unique indexes as "index" and virtual tables as "table", so the types
  // returned here use the same words.
  if (take_word(statement, "unique")) {
    if (take_word(statement, "index")) type = "index";
  } else if (take_word(statement, "virtual")) {
    if (take_word(statement, "table")) type = "table";
  } else if (take_word(statement, "table")) {
    type = "table";
  } else if (take_word(statement, "index")) {
    type = "index";
  } else if (take_word(statement, "trigger")) {
    type = "trigger";
  }
  if (type.empty() || !take_word(statement, "if") || !take_word(statement, "not") || !take_word(statement, "exists"))
    return std::nullopt;
  const std::size_t at = statement.find_first_not_of(" \t\r\n");
  if (at == std::string_view::npos) return std::nullopt;
  // The name ends at white space or at the opening bracket, since "t(a" and "t (a" are both valid.
  const std::size_t end = statement.find_first_of(" \t\r\n(", at);
  const std::string_view name = statement.substr(at, end == std::string_view::npos ? end : end - at);
  // Quoted and schema-qualified names would not equal the plain names of sqlite_schema, so they
  // are left to SQLite's own IF NOT EXISTS.
  if (name.empty() || name.find_first_of("\"'`[.") != std::string_view::npos) return std::nullopt;
  return std::pair{type, ascii_lower(name)};
}

using SchemaNames = std::set<std::pair<std::string, std::string>>;

// Names are folded to lower case as in created_if_absent; both sides must fold alike, or existing
// objects would not be recognised.
StorageResult<SchemaNames> schema_names(Connection& conn) {
  auto rows = conn.query_all("SELECT type, lower(name) FROM sqlite_schema",
                             [](const Row& r) -> StorageResult<std::pair<std::string, std::string>> {
                               auto type = r.get_text(0);
                               if (!type) return std::unexpected(type.error());
                               auto name = r.get_text(1);
                               if (!name) return std::unexpected(name.error());
                               return std::pair{*type, *name};
                             });
  if (!rows) return std::unexpected(rows.error());
  return SchemaNames(rows->begin(), rows->end());
}

}  // namespace

// Runs a script statement by statement and skips each CREATE whose object is already in the
// schema. Only type and name are compared, not the definition: a changed trigger body or index
// under an old name does not reach existing stores unless the old object is dropped first. On a
// failure it stops, with earlier statements already run, so undoing them is up to the enclosing
// transaction.
StorageResult<void> execute_ensure_batch(Connection& conn, std::string_view sql) {
  auto names = schema_names(conn);
  if (!names) return std::unexpected(names.error());
  std::size_t start = 0;
  auto run = [&](std::string_view statement) -> StorageResult<void> {
    // Objects created during this batch are not added to `names`; a repeated CREATE then goes to
    // SQLite, whose IF NOT EXISTS makes it do nothing.
    if (auto made = created_if_absent(statement); made && names->contains(*made)) return {};
    if (auto r = conn.execute_batch(statement); !r) return r;
    // A later statement may make again what this one dropped or renamed.
    std::string_view rest = statement;
    // With the old names, a CREATE that follows a DROP of the same object would be skipped and the
    // object would be missing.
    if (take_word(rest, "drop") || take_word(rest, "alter")) {
      auto fresh = schema_names(conn);
      if (!fresh) return std::unexpected(fresh.error());
      *names = std::move(*fresh);
    }
    return {};
  };
  for (std::size_t semicolon = sql.find(';'); semicolon != std::string_view::npos; semicolon = sql.find(';', semicolon + 1)) {
    // A semicolon inside a trigger body or a string does not end the statement.
    const std::string piece(sql.substr(start, semicolon + 1 - start));
    // An incomplete piece leaves `start` where it is, so the next round tests a longer one. For a
    // trigger with two statements in its body, the first two semicolons are passed over and the
    // one after END completes it.
    if (!sqlite3_complete(piece.c_str())) continue;
    if (auto r = run(piece); !r) return r;
    start = semicolon + 1;
  }
  const std::string_view tail = sql.substr(start);
  // White space after the last semicolon is ignored, while a final statement without a semicolon
  // is still run.
  if (tail.find_first_not_of(" \t\r\n") == std::string_view::npos) return {};
  return run(tail);
}

// The order matters: tables come before the triggers and indexes that name them. The first failure
// ends the sequence and is returned as it is.
StorageResult<void> run_ensure_sequence(Connection& conn) {
  // The plain script and the expanded template are joined into one batch, so the schema is read
  // once for both and the tables exist before their triggers.
  if (auto r = execute_ensure_batch(conn, std::string(kRecordNotes) + per_kind(kRecordNotesTriggers)); !r) return r;
  // {now} is filled in separately here because per_kind expands only the template it is given, and
  // the table script must not be repeated for each kind.
  if (auto r = execute_ensure_batch(conn, replace_all(std::string(kLocalEdits), "{now}", kNowMsSql) +
                                               per_kind(kLocalEditsTriggers));
      !r)
    return r;
  // The receipt triggers name content_group_members; it must exist before them, or a
  // later ALTER TABLE of this sequence (which re-checks every trigger) fails.
  if (auto r = execute_ensure_batch(conn, kContentGroups); !r) return r;
  if (auto r = ensure_ai_history(conn); !r) return r;
  // Also closes the answers left streaming, so this has to run before a new answer is started in
  // this store.
  if (auto r = execute_ensure_batch(conn, replace_all(std::string(kAssistant), "{now}", kNowMsSql)); !r) return r;
  if (auto r = ensure_source_apps(conn); !r) return r;
  if (auto r = ensure_paste_text_edits(conn); !r) return r;
  if (auto r = execute_ensure_batch(conn, kContentPreferences); !r) return r;
  // From here on each insert or update of a record leaves an activity row, including updates made
  // by later steps of this sequence.
  if (auto r = execute_ensure_batch(conn, std::string(kRecordActivity) + per_kind(kRecordActivityTriggers)); !r) return r;
  // The group tables exist already, so their statements are skipped and just the triggers for each
  // kind can be new.
  if (auto r = execute_ensure_batch(conn, std::string(kContentGroups) + per_kind(kContentGroupKindTriggers)); !r) return r;
  // The change log is pruned when seq is a multiple of 4096. At 69632 the rows up to 4096 go,
  // which leaves 65536; at 4096 the limit is negative and nothing goes. A reader further behind
  // than that can no longer rely on the log alone. Moving a member logs both the old and the new
  // group.
  if (auto r = execute_ensure_batch(conn, kContentGroupChanges); !r) return r;
  if (auto r = ensure_content_group_ai_triggers(conn); !r) return r;
  if (auto r = execute_ensure_batch(conn, kContentArchiveUndo); !r) return r;
  if (auto r = ensure_record_tallies(conn); !r) return r;
  if (auto r = ensure_record_list_keys(conn); !r) return r;
  if (auto r = ensure_short_text_index(conn); !r) return r;
  // SQLite uses a partial index only where the query's own conditions imply the index's WHERE
  // clause. Queries must therefore repeat these expressions, and the origin mark indexes take
  // theirs from the shared kOriginMarksSql. If that text changes, a store that has the indexes
  // keeps the old condition, because they are found by name and skipped.
  return execute_ensure_batch(conn, replace_all(std::string(kRecordQueryIndexes), "{origin_marks}", kOriginMarksSql));
}

}  // namespace tessmark::storage
