// AI change-history tables, their start-up repairs, and the receipt triggers generated
// from one template: they record AI changes field by field and refuse manual writes
// over changes the user has not reviewed ("AI_REVIEW_REQUIRED").
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "storage/schema.h"

namespace tessmark::storage {
namespace {

const std::string kSrc = "COALESCE((SELECT w.source FROM ai_write_context w WHERE w.singleton = 1), 'system')";
const std::string kOpId = "(SELECT w.operation_id FROM ai_write_context w WHERE w.singleton = 1)";
const std::string kApproved =
    "(SELECT value FROM json_each(COALESCE((SELECT w.approved_json FROM ai_write_context w WHERE w.singleton = 1), "
    "'[]')))";
const std::string kLastChangeId = "(SELECT s.id FROM ai_changes s ORDER BY s.sequence DESC LIMIT 1)";
const std::string kRandomToken = "lower(hex(randomblob(16)))";

std::string now_ms() { return std::string(kNowMsSql); }

constexpr std::string_view kTables = R"sql(
CREATE TABLE IF NOT EXISTS ai_operations (
  id TEXT PRIMARY KEY,
  task_id TEXT NOT NULL,
  task_name TEXT NOT NULL,
  tool TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  response_json TEXT,
  created_at_ms INTEGER NOT NULL,
  ended_at_ms INTEGER,
  state TEXT NOT NULL,
  error TEXT,
  category TEXT NOT NULL DEFAULT 'write',
  activity_json TEXT NOT NULL DEFAULT '{}'
);
CREATE TABLE IF NOT EXISTS ai_request_receipts (
  id TEXT PRIMARY KEY,
  fingerprint TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ai_changes (
  id TEXT PRIMARY KEY,
  operation_id TEXT NOT NULL REFERENCES ai_operations(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  record_id TEXT NOT NULL,
  field TEXT NOT NULL,
  field_key TEXT NOT NULL,
  bundle_id TEXT NOT NULL DEFAULT '',
  label TEXT NOT NULL DEFAULT '',
  record_label TEXT NOT NULL DEFAULT '',
  tag_name TEXT,
  before_json TEXT NOT NULL,
  after_json TEXT NOT NULL,
  previous_token TEXT,
  status TEXT NOT NULL DEFAULT 'pending',
  reason TEXT,
  resolved_at_ms INTEGER,
  undo_retained INTEGER NOT NULL DEFAULT 0,
  sequence INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS ai_field_heads (
  kind TEXT NOT NULL,
  record_id TEXT NOT NULL,
  field_key TEXT NOT NULL,
  token TEXT NOT NULL,
  PRIMARY KEY (kind, record_id, field_key)
);
CREATE TABLE IF NOT EXISTS ai_group_heads (
  kind TEXT NOT NULL,
  group_id TEXT NOT NULL,
  token TEXT NOT NULL,
  PRIMARY KEY (kind, group_id)
);
CREATE TABLE IF NOT EXISTS ai_group_revisions (
  change_id TEXT NOT NULL REFERENCES ai_changes(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  group_id TEXT NOT NULL,
  previous_token TEXT,
  PRIMARY KEY (change_id, kind, group_id)
);
CREATE TABLE IF NOT EXISTS ai_group_snapshots (
  change_id TEXT PRIMARY KEY REFERENCES ai_changes(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  group_id TEXT NOT NULL,
  token TEXT
);
CREATE TABLE IF NOT EXISTS ai_private_records (
  kind TEXT NOT NULL,
  record_id TEXT NOT NULL,
  PRIMARY KEY (kind, record_id)
);
CREATE TABLE IF NOT EXISTS ai_asset_refs (
  change_id TEXT NOT NULL REFERENCES ai_changes(id) ON DELETE CASCADE,
  asset_file_pk INTEGER NOT NULL REFERENCES asset_files(asset_file_pk) ON DELETE RESTRICT,
  PRIMARY KEY (change_id, asset_file_pk)
);
CREATE TABLE IF NOT EXISTS ai_write_context (
  singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
  operation_id TEXT,
  source TEXT NOT NULL,
  approved_json TEXT NOT NULL,
  sequence_start INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS ai_write_scope (
  kind TEXT NOT NULL,
  record_id TEXT NOT NULL,
  PRIMARY KEY (kind, record_id)
);
CREATE INDEX IF NOT EXISTS ai_operations_time ON ai_operations(created_at_ms DESC, id);
CREATE INDEX IF NOT EXISTS ai_changes_operation ON ai_changes(operation_id, sequence);
CREATE INDEX IF NOT EXISTS ai_changes_pending ON ai_changes(kind, record_id, field_key, status);
CREATE UNIQUE INDEX IF NOT EXISTS ai_changes_sequence ON ai_changes(sequence);
)sql";

constexpr std::string_view kCleanupSuggestions = R"sql(
CREATE TABLE IF NOT EXISTS ai_cleanup_suggestions (
  kind TEXT NOT NULL CHECK (kind IN ('ocr', 'paste')),
  record_id TEXT NOT NULL,
  reason TEXT NOT NULL,
  content_version TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('suggested', 'kept')),
  created_at_ms INTEGER NOT NULL,
  PRIMARY KEY (kind, record_id)
) STRICT;
CREATE TRIGGER IF NOT EXISTS cleanup_ocr_deleted BEFORE DELETE ON ocr_records BEGIN
  DELETE FROM ai_cleanup_suggestions WHERE kind = 'ocr' AND record_id = old.id;
END;
CREATE TRIGGER IF NOT EXISTS cleanup_paste_deleted BEFORE DELETE ON paste_items BEGIN
  DELETE FROM ai_cleanup_suggestions WHERE kind = 'paste' AND record_id = old.id;
END;
)sql";

// Trigger bodies test for existing rows instead of using OR IGNORE / OR REPLACE: under a
// foreign-key action SQLite runs them with ABORT, and a conflict would fail the write.

// Per-kind names the receipts need.
struct KindInfo {
  std::string kind, table, key, tag_table, group_path;
  std::string history_pins, archive_pins, favorite_pins;
};
const KindInfo kOcr{"ocr", "ocr_records", "record_pk", "ocr_record_tags", "$.imageGroup",
                    "history_pins", "ocr_archive_pins", "favorite_pins"};
const KindInfo kPaste{"paste", "paste_items", "item_pk", "paste_item_tags", "$.recordGroup",
                      "paste_pins", "paste_archive_pins", "paste_favorite_pins"};
const KindInfo kPathRef{"path_ref", "path_references", "path_ref_pk", "path_reference_tags", "$.recordGroup",
                        "path_reference_pins", "path_reference_archive_pins", "path_reference_favorite_pins"};

std::string quote(const std::string& text) { return "'" + text + "'"; }

// Label of a record by id: what the history shows for it.
std::string record_label_sql(const std::string& kind, const std::string& rid) {
  std::string pick;
  if (kind == "ocr") {
    pick = "SELECT CASE WHEN r.result <> '' THEN substr(r.result, 1, 80) ELSE r.id END FROM ocr_records r WHERE r.id = " + rid;
  } else if (kind == "paste") {
    pick = "SELECT CASE WHEN r.text_content IS NOT NULL AND r.text_content <> '' THEN substr(r.text_content, 1, 80) "
           "WHEN r.filename <> '' THEN r.filename ELSE r.id END FROM paste_items r WHERE r.id = " + rid;
  } else if (kind == "path_ref") {
    pick = "SELECT CASE WHEN r.filename <> '' THEN r.filename ELSE r.id END FROM path_references r WHERE r.id = " + rid;
  } else {
    pick = "SELECT CASE WHEN t.name <> '' THEN t.name ELSE t.id END FROM tags t WHERE t.id = " + rid;
  }
  return "COALESCE((" + pick + "), " + rid + ")";
}

struct Receipt {
  std::string prefix = "ai_receipt_";
  std::string name;
  std::string timing;  // "AFTER INSERT", "AFTER UPDATE", "BEFORE DELETE"
  std::string table;
  std::string condition = "1";
  const KindInfo* record_kind = nullptr;  // null for tags
  std::string kind;                       // SQL literal
  std::string rid;                        // SQL expression
  std::string field;                      // field name
  std::string field_key;                  // SQL expression
  std::string before = "'null'", after = "'null'";
  std::string bundle;                     // SQL expression; default field || ':' || rid
  std::string extra_match;                // OR'ed into the match rule
  std::string group_ids;                  // group fields: JSON array of old and new group ids
  std::string group_kind;                 // kind of those groups' heads (SQL literal); default the record kind
  std::string archive_group_id;           // archive field: the record's group id
  std::string tag_name = "NULL";
};

std::string match_sql(const Receipt& r, const std::string& c) {
  std::string fields = c + "field_key = " + r.field_key + " OR " + c + "field = 'record'";
  if (r.field == "record") fields = "1";
  if (r.field == "favorite") fields += " OR " + c + "field = 'favorite'";
  if (r.field == "identity" && r.record_kind && (r.record_kind->kind == "ocr" || r.record_kind->kind == "paste")) {
    fields += " OR " + c + "field = 'text'";
  }
  std::string base = "(" + c + "kind = " + r.kind + " AND " + c + "record_id = " + r.rid + " AND (" + fields + "))";
  if (!r.extra_match.empty()) {
    std::string extra = r.extra_match;
    for (std::size_t at = extra.find("c."); at != std::string::npos; at = extra.find("c.", at + c.size())) {
      extra.replace(at, 2, c);
    }
    base = "(" + base + " OR (" + extra + "))";
  }
  return base;
}

std::string supersede_set(const std::string& reason) {
  return "status = CASE WHEN status = 'pending' THEN 'superseded' ELSE status END, undo_retained = 0, reason = " +
         reason + ", resolved_at_ms = " + now_ms();
}

std::string build_receipt(const Receipt& r) {
  const std::string& rid = r.rid;
  const std::string& fkey = r.field_key;
  std::string sql = "CREATE TRIGGER " + r.prefix + r.name + " " + r.timing + " ON " + r.table + "\nWHEN (" +
                    r.condition + ") AND (" + rid + ") IS NOT NULL AND (" + fkey + ") IS NOT NULL AND NOT (" + kSrc +
                    " = 'privacy' AND (" + fkey + ") = 'tags:system:private')\nBEGIN\n";
  // Review guard.
  sql += "  SELECT RAISE(ABORT, 'AI_REVIEW_REQUIRED') WHERE " + kSrc +
         " = 'manual' AND EXISTS (SELECT 1 FROM ai_changes c WHERE c.status = 'pending' AND " + match_sql(r, "c.") +
         " AND c.id NOT IN " + kApproved + ");\n";
  // Private records.
  if (r.record_kind) {
    const KindInfo& k = *r.record_kind;
    std::string cond = "EXISTS (SELECT 1 FROM " + k.tag_table + " l JOIN tags t ON t.tag_pk = l.tag_pk JOIN " + k.table +
                       " x ON x." + k.key + " = l." + k.key + " WHERE x.id = " + rid + " AND t.id = 'system:private')";
    if (r.field != "identity" && r.field != "record" && r.field != "text") {
      cond += " AND NOT EXISTS (SELECT 1 FROM " + k.table + " x WHERE x.id = " + rid +
              " AND json_extract(x.unknown_json, '$.privacyManagement.automatic') = 1 AND "
              "json_extract(x.unknown_json, '$.privacyManagement.reason') IN ('unreadable', 'model_pending', "
              "'batch_pending', 'model_error', 'review_required', 'too_large'))";
    }
    sql += "  INSERT INTO ai_private_records(kind, record_id) SELECT " + r.kind + ", " + rid + " WHERE " + cond +
           " AND NOT EXISTS (SELECT 1 FROM ai_private_records p WHERE p.kind = " + r.kind + " AND p.record_id = " + rid +
           ");\n";
  }
  // Supersede what this write replaces.
  sql += "  UPDATE ai_changes SET " + supersede_set("CASE WHEN " + kSrc + " = 'manual' THEN 'manual' ELSE 'later_change' END") +
         " WHERE undo_retained = 1 AND " + match_sql(r, "ai_changes.") + " AND " + kSrc + " NOT IN ('ai', 'undo');\n";
  // Tag links over an AI-created tag.
  if (r.field == "tags") {
    sql += "  UPDATE ai_changes SET " + supersede_set("'later_change'") +
           " WHERE kind = 'tag' AND field = 'record' AND record_id = substr(" + fkey + ", 6) AND undo_retained = 1 AND " +
           kSrc + " NOT IN ('ai', 'undo') AND operation_id IS NOT " + kOpId + ";\n";
  }
  // Record the AI change.
  if (r.field != "identity") {
    std::string record_label = record_label_sql(r.record_kind ? r.record_kind->kind : "tag", rid);
    std::string label = record_label;
    if (r.field == "tags") label = record_label + " || ' · ' || COALESCE(" + r.tag_name + ", substr(" + fkey + ", 6))";
    const std::string bundle = r.bundle.empty() ? quote(r.field) + " || ':' || " + rid : r.bundle;
    sql += "  INSERT INTO ai_changes(id, operation_id, kind, record_id, field, field_key, bundle_id, label, "
           "record_label, tag_name, before_json, after_json, previous_token, status, undo_retained, sequence) SELECT " +
           kRandomToken + ", " + kOpId + ", " + r.kind + ", " + rid + ", " + quote(r.field) + ", " + fkey + ", " +
           bundle + ", CASE WHEN (SELECT o.tool FROM ai_operations o WHERE o.id = " + kOpId +
           ") IN ('add_image', 'add_paste_text', 'add_paste_image', 'add_file_reference') THEN 'creation' ELSE " +
           label + " END, " + record_label + ", " + r.tag_name + ", " + r.before + ", " + r.after +
           ", (SELECT h.token FROM ai_field_heads h WHERE h.kind = " + r.kind + " AND h.record_id = " + rid +
           " AND h.field_key = " + fkey + "), 'pending', 1, COALESCE((SELECT MAX(s.sequence) FROM ai_changes s), 0) + 1 WHERE " +
           kSrc + " = 'ai';\n";
  }
  // Group bookkeeping.
  if (!r.group_ids.empty()) {
    const std::string& gkind = r.group_kind.empty() ? r.kind : r.group_kind;
    const std::string groups = "(SELECT DISTINCT g.value AS gid FROM json_each(" + r.group_ids + ") g WHERE g.value IS NOT NULL)";
    sql += "  INSERT INTO ai_group_revisions(change_id, kind, group_id, previous_token) SELECT " + kLastChangeId +
           ", " + gkind + ", gs.gid, (SELECT h.token FROM ai_group_heads h WHERE h.kind = " + gkind +
           " AND h.group_id = gs.gid) FROM " + groups + " gs WHERE " + kSrc + " = 'ai';\n";
    const std::string token = "CASE WHEN " + kSrc + " = 'ai' THEN " + kLastChangeId + " ELSE " + kRandomToken + " END";
    sql += "  UPDATE ai_group_heads SET token = " + token + " WHERE kind = " + gkind + " AND group_id IN (SELECT gid FROM " +
           groups + ") AND " + kSrc + " <> 'undo';\n";
    sql += "  INSERT INTO ai_group_heads(kind, group_id, token) SELECT " + gkind + ", gs.gid, " + token + " FROM " +
           groups + " gs WHERE " + kSrc + " <> 'undo' AND NOT EXISTS (SELECT 1 FROM ai_group_heads h WHERE h.kind = " +
           gkind + " AND h.group_id = gs.gid);\n";
  }
  if (!r.archive_group_id.empty()) {
    sql += "  INSERT INTO ai_group_snapshots(change_id, kind, group_id, token) SELECT " + kLastChangeId + ", " +
           r.kind + ", " + r.archive_group_id + ", (SELECT h.token FROM ai_group_heads h WHERE h.kind = " + r.kind +
           " AND h.group_id = " + r.archive_group_id + ") WHERE " + kSrc + " = 'ai' AND " + r.archive_group_id +
           " IS NOT NULL;\n";
  }
  // Head token of the field.
  std::string head_when = kSrc + " <> 'undo'";
  if (r.field == "identity") head_when += " AND " + kSrc + " <> 'ai'";
  const std::string token = "CASE WHEN " + kSrc + " = 'ai' THEN " + kLastChangeId + " ELSE " + kRandomToken + " END";
  const std::string head = "kind = " + r.kind + " AND record_id = " + rid + " AND field_key = " + fkey;
  sql += "  UPDATE ai_field_heads SET token = " + token + " WHERE " + head + " AND " + head_when + ";\n";
  sql += "  INSERT INTO ai_field_heads(kind, record_id, field_key, token) SELECT " + r.kind + ", " + rid + ", " + fkey +
         ", " + token + " WHERE " + head_when + " AND NOT EXISTS (SELECT 1 FROM ai_field_heads h WHERE h.kind = " + r.kind +
         " AND h.record_id = " + rid + " AND h.field_key = " + fkey + ");\n";
  sql += "END;\n";
  return sql;
}

std::string changed(const std::vector<std::string>& columns) {
  std::string out;
  for (const auto& c : columns) out += (out.empty() ? "" : " OR ") + ("old." + c + " IS NOT new." + c);
  return out;
}

// The record's group value (legacy group object) and its id, for one row alias.
std::string group_value(const KindInfo& k, const std::string& row) {
  return "json_quote(json_extract(" + row + ".unknown_json, '" + k.group_path + "'))";
}
std::string group_id(const KindInfo& k, const std::string& row) {
  return "json_extract(" + row + ".unknown_json, '" + k.group_path + ".id')";
}

std::vector<Receipt> record_receipts(const KindInfo& k) {
  std::vector<Receipt> out;
  const std::string kind = quote(k.kind);
  auto base = [&](std::string name, std::string timing, std::string table, std::string field) {
    Receipt r;
    r.name = k.kind + "_" + std::move(name);
    r.timing = std::move(timing);
    r.table = std::move(table);
    r.record_kind = &k;
    r.kind = kind;
    r.field = field;
    r.field_key = quote(field);
    return r;
  };

  // Created.
  {
    Receipt r = base("created", "AFTER INSERT", k.table, "record");
    r.rid = "new.id";
    if (k.kind == "ocr") {
      r.after = "json_object('id', new.id, 'text', new.result, 'textComplete', json('true'))";
    } else if (k.kind == "paste") {
      r.after = "json_object('id', new.id, 'filename', new.filename, 'text', new.text_content, 'textComplete', json('true'))";
    } else {
      r.after = "json_object('id', new.id, 'filename', new.filename)";
    }
    out.push_back(r);
  }
  // Deleted.
  {
    Receipt r = base("deleted", "BEFORE DELETE", k.table, "record");
    r.rid = "old.id";
    r.before = "json_object('id', old.id)";
    out.push_back(r);
  }
  // Identity.
  {
    Receipt r = base("identity", "AFTER UPDATE", k.table, "identity");
    r.rid = "new.id";
    if (k.kind == "ocr") {
      r.condition = changed({"deleted_at_ms", "image_asset_file_pk", "ocr_status", "prompt_name", "prompt_text", "engine", "model"});
    } else if (k.kind == "paste") {
      r.condition = changed({"asset_file_pk", "filename"});
    } else {
      r.condition = changed({"original_path", "backup_asset_file_pk", "filename", "backup_path"});
    }
    out.push_back(r);
  }
  if (k.kind == "ocr") {
    Receipt r = base("soft_deleted", "AFTER UPDATE", k.table, "record");
    r.name = "ocr_soft_deleted";
    r.rid = "new.id";
    r.condition = "old.deleted_at_ms IS NOT new.deleted_at_ms AND new.deleted_at_ms IS NOT NULL";
    r.before = "json_object('id', old.id)";
    out.push_back(r);
  }
  // Text.
  if (k.kind == "ocr") {
    Receipt r = base("text", "AFTER UPDATE", k.table, "text");
    r.rid = "new.id";
    r.condition = "old.result IS NOT new.result";
    r.before = "json_quote(old.result)";
    r.after = "json_quote(new.result)";
    out.push_back(r);
  } else if (k.kind == "paste") {
    Receipt r = base("text", "AFTER UPDATE", k.table, "text");
    r.rid = "new.id";
    r.condition = "old.text_content IS NOT new.text_content";
    auto obj = [](const std::string& row) {
      return "json_object('text', " + row + ".text_content, 'assetFilePk', " + row + ".asset_file_pk, 'filename', " +
             row + ".filename, 'byteSize', " + row + ".byte_size, 'lineCount', " + row + ".line_count, 'modifiedAtMs', " +
             row + ".modified_at_ms)";
    };
    r.before = obj("old");
    r.after = obj("new");
    out.push_back(r);
  }
  // Favourite.
  {
    Receipt r = base("favorite", "AFTER UPDATE", k.table, "favorite");
    r.rid = "new.id";
    const std::string o = "json_quote(json_extract(old.unknown_json, '$.favoriteAtMs'))";
    const std::string n = "json_quote(json_extract(new.unknown_json, '$.favoriteAtMs'))";
    r.condition = o + " IS NOT " + n;
    r.before = o;
    r.after = n;
    r.bundle = "'favorite:' || new.id";
    out.push_back(r);
  }
  // Archive.
  {
    Receipt r = base("archive", "AFTER UPDATE", k.table, "archive");
    r.rid = "new.id";
    r.condition = "old.archived_month IS NOT new.archived_month";
    if (k.kind == "ocr") {
      r.before = "json_object('month', old.archived_month)";
      r.after = "json_object('month', new.archived_month)";
    } else {
      r.before = "json_quote(old.archived_month)";
      r.after = "json_quote(new.archived_month)";
    }
    const std::string gid = group_id(k, "new");
    r.bundle = "CASE WHEN " + gid + " IS NOT NULL THEN 'group:' || " + gid + " ELSE 'archive:' || new.id END";
    r.archive_group_id = gid;
    out.push_back(r);
  }
  // Group.
  {
    Receipt r = base("group", "AFTER UPDATE", k.table, "group");
    r.rid = "new.id";
    const std::string o = group_value(k, "old"), n = group_value(k, "new");
    r.condition = "json_type(old.unknown_json, '" + k.group_path + "') IS NOT json_type(new.unknown_json, '" +
                  k.group_path + "') OR " + o + " IS NOT " + n;
    r.before = o;
    r.after = n;
    const std::string og = group_id(k, "old"), ng = group_id(k, "new");
    r.group_ids = "json_array(" + og + ", " + ng + ")";
    const std::string member =
        "(SELECT m.group_id FROM content_group_members m WHERE m.kind = " + kind + " AND m.record_id = new.id)";
    r.bundle = "CASE WHEN " + member + " IS NOT NULL THEN 'content-group:' || " + member + " WHEN " + ng +
               " IS NOT NULL THEN 'group:' || " + ng + " WHEN " + og + " IS NOT NULL THEN 'group:' || " + og +
               " ELSE new.id END";
    r.extra_match = "c.field IN ('group', 'archive') AND c.bundle_id IN (SELECT 'group:' || g.value FROM json_each(" +
                    r.group_ids + ") g WHERE g.value IS NOT NULL)";
    out.push_back(r);
  }
  // Tag links.
  for (const char* event : {"insert", "delete"}) {
    const bool ins = std::string(event) == "insert";
    const std::string row = ins ? "new" : "old";
    Receipt r = base(std::string("tag_") + event, ins ? "AFTER INSERT" : "BEFORE DELETE", k.tag_table, "tags");
    r.rid = "(SELECT x.id FROM " + k.table + " x WHERE x." + k.key + " = " + row + "." + k.key + ")";
    r.field_key = "(SELECT 'tags:' || t.id FROM tags t WHERE t.tag_pk = " + row + ".tag_pk)";
    r.tag_name = "(SELECT t.name FROM tags t WHERE t.tag_pk = " + row + ".tag_pk)";
    r.before = ins ? "'false'" : "'true'";
    r.after = ins ? "'true'" : "'false'";
    out.push_back(r);
  }
  // Pins of the three lists.
  const std::pair<std::string, std::string> pins[] = {
      {"history", k.history_pins}, {"archive", k.archive_pins}, {"favorites", k.favorite_pins}};
  for (const auto& [scope, table] : pins) {
    auto obj = [&](const std::string& row) {
      return "json_object('position', " + row + ".position, 'pinnedAtMs', " + row + ".pinned_at_ms, 'scope', '" +
             scope + "')";
    };
    for (const char* event : {"insert", "update", "delete"}) {
      const std::string e = event;
      const std::string row = e == "delete" ? "old" : "new";
      Receipt r = base("pin_" + scope + "_" + e,
                       e == "insert" ? "AFTER INSERT" : e == "update" ? "AFTER UPDATE" : "BEFORE DELETE", table,
                       "pin");
      r.rid = "(SELECT x.id FROM " + k.table + " x WHERE x." + k.key + " = " + row + "." + k.key + ")";
      // The head of a pin is keyed by its table: what the unpin guards and the pin undo read.
      r.field_key = quote("pin:" + table);
      r.bundle = r.field_key + " || ':' || " + r.rid;
      if (e == "update") r.condition = changed({"position", "pinned_at_ms"});
      r.before = e == "insert" ? "'null'" : obj("old");
      r.after = e == "delete" ? "'null'" : obj("new");
      out.push_back(r);
    }
  }
  // OCR versions count as identity changes of their record.
  if (k.kind == "ocr") {
    for (const char* event : {"insert", "update", "delete"}) {
      const std::string e = event;
      const std::string row = e == "delete" ? "old" : "new";
      Receipt r = base("version_" + e, e == "insert" ? "AFTER INSERT" : e == "update" ? "AFTER UPDATE" : "BEFORE DELETE",
                       "ocr_versions", "identity");
      r.rid = "(SELECT x.id FROM ocr_records x WHERE x.record_pk = " + row + ".record_pk)";
      out.push_back(r);
    }
  }
  // Cleanup suggestions of this kind.
  if (k.kind == "ocr" || k.kind == "paste") {
    auto obj = [](const std::string& row) {
      return "json_object('reason', " + row + ".reason, 'contentVersion', " + row + ".content_version, 'state', " + row +
             ".state, 'createdAtMs', " + row + ".created_at_ms)";
    };
    for (const char* event : {"insert", "update", "delete"}) {
      const std::string e = event;
      const std::string row = e == "delete" ? "old" : "new";
      Receipt r = base("cleanup_" + e, e == "insert" ? "AFTER INSERT" : e == "update" ? "AFTER UPDATE" : "BEFORE DELETE",
                       "ai_cleanup_suggestions", "cleanup");
      r.condition = row + ".kind = " + kind;
      r.rid = row + ".record_id";
      r.before = e == "insert" ? "'null'" : obj("old");
      r.after = e == "delete" ? "'null'" : obj("new");
      out.push_back(r);
    }
  }
  return out;
}

std::vector<Receipt> tag_receipts() {
  std::vector<Receipt> out;
  Receipt created;
  created.name = "tags_created";
  created.timing = "AFTER INSERT";
  created.table = "tags";
  created.kind = "'tag'";
  created.rid = "new.id";
  created.field = "record";
  created.field_key = "'record'";
  created.after = "json_object('id', new.id, 'name', new.name)";
  out.push_back(created);
  for (const char* event : {"update", "delete"}) {
    const std::string e = event;
    Receipt r = created;
    r.name = "tags_" + e;
    r.timing = e == "update" ? "AFTER UPDATE" : "BEFORE DELETE";
    r.rid = e == "update" ? "new.id" : "old.id";
    r.field = "identity";
    r.field_key = "'identity'";
    r.after = "'null'";
    out.push_back(r);
  }
  return out;
}

std::string fixed_triggers() {
  const std::string supersede = supersede_set("'later_change'");
  std::string sql = R"sql(
CREATE TRIGGER ai_receipt_asset_refs AFTER INSERT ON ai_changes
WHEN new.kind = 'paste' AND new.field = 'text'
BEGIN
  INSERT INTO ai_asset_refs(change_id, asset_file_pk)
    SELECT DISTINCT new.id, v.pk FROM (
      SELECT json_extract(new.before_json, '$.assetFilePk') AS pk WHERE json_valid(new.before_json)
      UNION SELECT json_extract(new.after_json, '$.assetFilePk') WHERE json_valid(new.after_json)
    ) v
    WHERE typeof(v.pk) = 'integer' AND EXISTS (SELECT 1 FROM asset_files f WHERE f.asset_file_pk = v.pk)
      AND NOT EXISTS (SELECT 1 FROM ai_asset_refs a WHERE a.change_id = new.id AND a.asset_file_pk = v.pk);
END;
CREATE TRIGGER ai_receipt_release_assets AFTER UPDATE OF status, undo_retained ON ai_changes
WHEN new.undo_retained = 0 OR new.status IN ('undone', 'superseded', 'failed')
BEGIN
  UPDATE ai_changes SET undo_retained = 0 WHERE id = new.id AND undo_retained <> 0;
  DELETE FROM ai_asset_refs WHERE change_id = new.id;
END;
)sql";
  sql += "CREATE TRIGGER ai_receipt_tag_removed BEFORE DELETE ON tags\nWHEN " + kSrc +
         " <> 'undo'\nBEGIN\n  UPDATE ai_changes SET " + supersede +
         " WHERE undo_retained = 1 AND field_key = 'tags:' || old.id;\nEND;\n";
  const std::pair<const char*, const char*> events[] = {
      {"insert", "AFTER INSERT"}, {"update", "AFTER UPDATE"}, {"delete", "BEFORE DELETE"}};
  for (const auto& [name, timing] : events) {
    const std::string row = std::string(name) == "delete" ? "old" : "new";
    sql += std::string("CREATE TRIGGER ai_receipt_annotation_") + name + " " + timing +
           " ON annotation_documents\nBEGIN\n  UPDATE ai_changes SET " + supersede +
           " WHERE undo_retained = 1 AND field = 'record' AND ((kind = 'ocr' AND record_id IN (SELECT x.id FROM "
           "ocr_records x WHERE x.image_asset_file_pk = " + row + ".source_asset_file_pk)) OR (kind = 'paste' AND "
           "record_id IN (SELECT x.id FROM paste_items x WHERE x.asset_file_pk = " + row +
           ".source_asset_file_pk)));\nEND;\n";
  }
  return sql;
}

StorageResult<void> add_missing_columns(Connection& conn) {
  struct Addition {
    const char* table;
    const char* column;
    const char* declaration;
  };
  constexpr Addition kAdditions[] = {
      {"ai_operations", "ended_at_ms", "INTEGER"},
      {"ai_operations", "category", "TEXT NOT NULL DEFAULT 'write'"},
      {"ai_operations", "activity_json", "TEXT NOT NULL DEFAULT '{}'"},
      {"ai_changes", "undo_retained", "INTEGER NOT NULL DEFAULT 0"},
      {"ai_changes", "label", "TEXT NOT NULL DEFAULT ''"},
      {"ai_changes", "record_label", "TEXT NOT NULL DEFAULT ''"},
      {"ai_changes", "tag_name", "TEXT"},
      {"ai_changes", "bundle_id", "TEXT NOT NULL DEFAULT ''"},
      {"ai_write_context", "sequence_start", "INTEGER NOT NULL DEFAULT 0"},
  };
  for (const Addition& a : kAdditions) {
    auto present = conn.query_value<std::int64_t>("SELECT count(*) FROM pragma_table_info(?1) WHERE name = ?2", a.table,
                                                  a.column);
    if (!present) return std::unexpected(present.error());
    if (*present == 0) {
      auto r = conn.execute_batch(std::string("ALTER TABLE ") + a.table + " ADD COLUMN " + a.column + " " + a.declaration);
      if (!r) return r;
    }
  }
  return {};
}

// One trigger as the store keeps it: sqlite_schema holds a trigger's text from CREATE to its
// END, without the closing semicolon.
struct StoredTrigger {
  std::string name, sql;
};

// Splits generated "CREATE TRIGGER <name> ... END;" statements (no IF NOT EXISTS, single
// spaces after the first two words, as SQLite keeps them) into their stored form.
std::vector<StoredTrigger> stored_form(std::string_view statements) {
  std::vector<StoredTrigger> out;
  constexpr std::string_view kHead = "CREATE TRIGGER ", kEnd = "\nEND;\n";
  for (std::size_t at = statements.find(kHead); at != std::string_view::npos; at = statements.find(kHead, at)) {
    const std::size_t end = statements.find(kEnd, at);
    if (end == std::string_view::npos) break;
    const std::size_t name_end = statements.find_first_of(" \n", at + kHead.size());
    out.push_back({std::string(statements.substr(at + kHead.size(), name_end - at - kHead.size())),
                   std::string(statements.substr(at, end + 4 - at))});
    at = end + kEnd.size();
  }
  return out;
}

// True when the triggers `listing` selects (name, sql) are exactly `expected`, text for text:
// an up-to-date store keeps them rather than having them dropped and made again at every open.
StorageResult<bool> holds_exactly(Connection& conn, const std::string& listing, const std::vector<StoredTrigger>& expected) {
  auto stored = conn.query_all(listing, [](const Row& r) -> StorageResult<StoredTrigger> {
    auto name = r.get_text(0);
    if (!name) return std::unexpected(name.error());
    auto sql = r.get_opt_text(1);
    if (!sql) return std::unexpected(sql.error());
    return StoredTrigger{*name, sql->value_or("")};
  });
  if (!stored) return std::unexpected(stored.error());
  if (stored->size() != expected.size()) return false;
  std::vector<std::string_view> wanted, held;
  for (const StoredTrigger& t : expected) wanted.push_back(t.sql);
  for (const StoredTrigger& t : *stored) held.push_back(t.sql);
  std::sort(wanted.begin(), wanted.end());
  std::sort(held.begin(), held.end());
  return wanted == held;
}

StorageResult<void> drop_receipt_triggers(Connection& conn) {
  auto names = conn.query_all("SELECT name FROM sqlite_schema WHERE type = 'trigger' AND name LIKE 'ai_receipt_%'",
                              [](const Row& r) { return r.get_text(0); });
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    std::string quoted = "\"";
    for (char ch : name) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    quoted += "\"";
    if (auto r = conn.execute_batch("DROP TRIGGER " + quoted); !r) return r;
  }
  return {};
}

struct ReceiptTriggers {
  std::string statements;  // in the order they are made
  std::vector<StoredTrigger> stored;
};

// The same text every time in a process: built once.
const ReceiptTriggers& receipt_triggers() {
  static const ReceiptTriggers built = [] {
    ReceiptTriggers t;
    for (const KindInfo* k : {&kOcr, &kPaste, &kPathRef}) {
      for (const Receipt& r : record_receipts(*k)) t.statements += build_receipt(r);
    }
    for (const Receipt& r : tag_receipts()) t.statements += build_receipt(r);
    t.statements += fixed_triggers();
    t.stored = stored_form(t.statements);
    return t;
  }();
  return built;
}

}  // namespace

StorageResult<void> ensure_ai_history(Connection& conn) {
  if (auto r = execute_ensure_batch(conn, kTables); !r) return r;
  if (auto r = add_missing_columns(conn); !r) return r;

  // Databases from before the release trigger kept undo_retained for settled changes.
  auto release = conn.query_row("SELECT sql FROM sqlite_schema WHERE type = 'trigger' AND name = 'ai_receipt_release_assets'",
                                [](const Row& r) { return r.get_opt_text(0); });
  if (!release) return std::unexpected(release.error());
  if (*release && (**release).value_or("").find("undo_retained") == std::string::npos) {
    if (auto r = conn.execute_batch("UPDATE ai_changes SET undo_retained = 0 WHERE status <> 'pending'"); !r) return r;
  }
  if (auto r = conn.execute_batch("UPDATE ai_changes SET undo_retained = 1 WHERE status = 'pending'"); !r) return r;
  // Made and parsed again, these triggers were most of the cost of opening a store; a store
  // holding every one of them with the same text, and no other, keeps them. The repairs run
  // between the drop and the re-making touch no table they watch for the events they watch,
  // so running them with the triggers in place gives the same rows.
  const ReceiptTriggers& receipts = receipt_triggers();
  auto current = holds_exactly(
      conn, "SELECT name, sql FROM sqlite_schema WHERE type = 'trigger' AND name LIKE 'ai_receipt_%'", receipts.stored);
  if (!current) return std::unexpected(current.error());
  if (!*current) {
    if (auto r = drop_receipt_triggers(conn); !r) return r;
  }

  const std::string repairs =
      "UPDATE ai_changes SET label = record_id WHERE label = '';"
      "UPDATE ai_changes SET bundle_id = field || ':' || record_id WHERE bundle_id = '';"
      "UPDATE ai_operations SET ended_at_ms = created_at_ms WHERE state <> 'running' AND ended_at_ms IS NULL;"
      "INSERT OR IGNORE INTO ai_request_receipts(id, fingerprint) SELECT id, fingerprint FROM ai_operations WHERE category = 'write';"
      "DELETE FROM ai_write_context;"
      "DELETE FROM ai_write_scope;"
      "UPDATE ai_operations SET activity_json = json_set(CASE WHEN json_valid(activity_json) THEN activity_json ELSE '{}' END, "
      "'$.outcome', 'interrupted') WHERE state = 'running' AND category <> 'write';"
      "UPDATE ai_operations SET state = 'failed', error = 'AI_OPERATION_INTERRUPTED', ended_at_ms = " + now_ms() +
      " WHERE state = 'running';";
  if (auto r = conn.execute_batch(repairs); !r) return r;
  if (auto r = execute_ensure_batch(conn, kCleanupSuggestions); !r) return r;

  if (!*current) {
    if (auto r = conn.execute_batch(receipts.statements); !r) return r;
  }

  return conn.execute_batch(
      "UPDATE ai_changes SET status = 'superseded', reason = 'later_history_upgrade', resolved_at_ms = " + now_ms() +
      " WHERE status = 'pending' AND ((field = 'group' AND NOT EXISTS (SELECT 1 FROM ai_group_revisions gr WHERE "
      "gr.change_id = ai_changes.id)) OR (field = 'archive' AND substr(bundle_id, 1, 6) = 'group:' AND NOT EXISTS "
      "(SELECT 1 FROM ai_group_snapshots gs WHERE gs.change_id = ai_changes.id)))");
}

namespace {

// The content-group triggers, each dropped by name and made again; built once.
const ReceiptTriggers& content_group_triggers() {
  static const ReceiptTriggers built = [] {
    std::string sql;
    for (const KindInfo* k : {&kOcr, &kPaste, &kPathRef}) {
      for (const char* event : {"insert", "update", "delete"}) {
        const std::string e = event;
        const std::string row = e == "delete" ? "old" : "new";
        Receipt r;
        r.prefix = "ai_content_receipt_";
        r.name = "native_group_" + k->kind + "_" + e;
        r.timing = e == "insert" ? "AFTER INSERT" : e == "update" ? "AFTER UPDATE" : "BEFORE DELETE";
        r.table = "content_group_members";
        r.record_kind = k;
        r.kind = quote(k->kind);
        r.condition = row + ".kind = " + r.kind;
        r.rid = row + ".record_id";
        r.field = "content_group";
        r.field_key = "'content_group'";
        auto obj = [](const std::string& rw) {
          const std::string g = "(SELECT cg.%s FROM content_groups cg WHERE cg.id = " + rw + ".group_id)";
          auto col = [&](const char* c) {
            std::string s = g;
            s.replace(s.find("%s"), 2, c);
            return s;
          };
          return "json_object('id', " + rw + ".group_id, 'position', " + rw + ".position, 'name', " + col("name") +
                 ", 'createdAtMs', " + col("created_at_ms") + ", 'legacyKind', " + col("legacy_kind") + ", 'legacyId', " +
                 col("legacy_id") + ")";
        };
        r.before = e == "insert" ? "'null'" : obj("old");
        r.after = e == "delete" ? "'null'" : obj("new");
        r.bundle = "'content-group:' || " + row + ".group_id";
        // The group's head moves with each membership change, so its undo can tell a later one.
        r.group_ids = e == "insert" ? "json_array(new.group_id)" : e == "delete" ? "json_array(old.group_id)"
                                                                                 : "json_array(old.group_id, new.group_id)";
        r.group_kind = "'content'";
        std::string bundles = e == "insert"   ? "'content-group:' || new.group_id"
                              : e == "delete" ? "'content-group:' || old.group_id"
                                              : "'content-group:' || old.group_id, 'content-group:' || new.group_id";
        r.extra_match = "c.field = 'content_group' AND c.bundle_id IN (" + bundles + ")";
        sql += "DROP TRIGGER IF EXISTS " + r.prefix + r.name + ";\n" + build_receipt(r);
      }
    }
    sql += "DROP TRIGGER IF EXISTS ai_content_group_delete;\n"
           "CREATE TRIGGER ai_content_group_delete BEFORE DELETE ON content_groups\nBEGIN\n"
           "  DELETE FROM content_group_members WHERE group_id = old.id;\nEND;\n";
    sql += "DROP TRIGGER IF EXISTS ai_content_group_metadata;\n"
           "CREATE TRIGGER ai_content_group_metadata BEFORE UPDATE ON content_groups\nWHEN (" +
           changed({"name", "created_at_ms", "legacy_kind", "legacy_id"}) + ") AND " + kSrc +
           " NOT IN ('ai', 'undo')\nBEGIN\n"
           "  SELECT RAISE(ABORT, 'AI_REVIEW_REQUIRED') WHERE " + kSrc +
           " = 'manual' AND EXISTS (SELECT 1 FROM ai_changes c WHERE c.status = 'pending' AND c.bundle_id = "
           "'content-group:' || old.id AND c.id NOT IN " + kApproved + ");\n"
           "  UPDATE ai_changes SET " + supersede_set("'later_change'") +
           " WHERE undo_retained = 1 AND bundle_id = 'content-group:' || old.id;\n"
           "  UPDATE ai_group_heads SET token = " + kRandomToken + " WHERE kind = 'content' AND group_id = old.id;\n"
           "  INSERT INTO ai_group_heads(kind, group_id, token) SELECT 'content', old.id, " + kRandomToken +
           " WHERE NOT EXISTS (SELECT 1 FROM ai_group_heads h WHERE h.kind = 'content' AND h.group_id = old.id);\nEND;\n";
    ReceiptTriggers t;
    t.stored = stored_form(sql);
    t.statements = std::move(sql);
    return t;
  }();
  return built;
}

}  // namespace

StorageResult<void> ensure_content_group_ai_triggers(Connection& conn) {
  const ReceiptTriggers& triggers = content_group_triggers();
  std::string listing = "SELECT name, sql FROM sqlite_schema WHERE type = 'trigger' AND name IN (";
  for (std::size_t i = 0; i < triggers.stored.size(); ++i) listing += (i ? ", '" : "'") + triggers.stored[i].name + "'";
  listing += ")";
  auto current = holds_exactly(conn, listing, triggers.stored);
  if (!current) return std::unexpected(current.error());
  if (*current) return {};
  return conn.execute_batch(triggers.statements);
}

}  // namespace tessmark::storage
