// Tables the asset store and facet tests need, for a store opened before the full schema
// is in place (created only when `assets` is missing).
#pragma once

namespace tessmark::storage::testing {

// Holds the SQL that gives a test store its asset, record, tag, pin, group and activity tables,
// together with their indexes and triggers. Most owner tables point at asset_files, which in turn
// points at assets, and the delete rules on those links decide whether removing a file clears,
// blocks or cascades. The statements run in order, so a trigger must follow the table it is
// attached to. None of them uses IF NOT EXISTS, so running the script on a database that already
// has one of these tables stops with an error.
inline constexpr const char* kInterimSchema = R"sql(
CREATE TABLE assets (asset_pk INTEGER PRIMARY KEY, kind TEXT NOT NULL, content_sha256 TEXT, media_type TEXT,
  byte_size INTEGER CHECK (byte_size IS NULL OR byte_size >= 0), created_at_ms INTEGER NOT NULL,
  status TEXT NOT NULL DEFAULT 'available', unknown_json TEXT NOT NULL DEFAULT '{}') STRICT;
CREATE UNIQUE INDEX idx_assets_sha256 ON assets(content_sha256) WHERE content_sha256 IS NOT NULL;
CREATE TABLE asset_files (asset_file_pk INTEGER PRIMARY KEY,
  asset_pk INTEGER NOT NULL REFERENCES assets(asset_pk) ON DELETE CASCADE, managed_path TEXT, external_path TEXT,
  role TEXT NOT NULL DEFAULT 'primary', byte_size INTEGER, modified_at_ms INTEGER, sha256 TEXT,
  is_present INTEGER NOT NULL DEFAULT 1, retained_at_ms INTEGER, retained_reason TEXT,
  unknown_json TEXT NOT NULL DEFAULT '{}', CHECK ((managed_path IS NULL) <> (external_path IS NULL)),
  CHECK ((retained_at_ms IS NULL) = (retained_reason IS NULL))) STRICT;
CREATE UNIQUE INDEX idx_asset_files_managed_identity ON asset_files(managed_path, sha256) WHERE managed_path IS NOT NULL AND sha256 IS NOT NULL;
CREATE TABLE asset_gc_queue (gc_pk INTEGER PRIMARY KEY,
  asset_file_pk INTEGER NOT NULL UNIQUE REFERENCES asset_files(asset_file_pk) ON DELETE CASCADE,
  managed_path TEXT NOT NULL, expected_sha256 TEXT NOT NULL CHECK (length(expected_sha256) = 64),
  expected_byte_size INTEGER NOT NULL CHECK (expected_byte_size >= 0), quarantine_path TEXT,
  state TEXT NOT NULL DEFAULT 'pending' CHECK (state IN ('pending', 'moving', 'retry')),
  attempts INTEGER NOT NULL DEFAULT 0, eligible_at_ms INTEGER NOT NULL, created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL, last_error TEXT) STRICT;
CREATE TABLE ocr_records (record_pk INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE, timestamp_ms INTEGER NOT NULL,
  result TEXT NOT NULL DEFAULT '', ocr_status TEXT,
  image_asset_file_pk INTEGER REFERENCES asset_files(asset_file_pk) ON DELETE SET NULL, archived_month TEXT,
  sort_key INTEGER NOT NULL, deleted_at_ms INTEGER, unknown_json TEXT NOT NULL DEFAULT '{}',
  created_at_ms INTEGER NOT NULL, updated_at_ms INTEGER NOT NULL) STRICT;
CREATE TABLE paste_items (item_pk INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE, kind TEXT NOT NULL,
  text_content TEXT, asset_file_pk INTEGER NOT NULL REFERENCES asset_files(asset_file_pk) ON DELETE RESTRICT,
  filename TEXT NOT NULL, modified_at_ms INTEGER NOT NULL, archived_month TEXT,
  unknown_json TEXT NOT NULL DEFAULT '{}') STRICT;
CREATE TABLE path_references (path_ref_pk INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE, original_path TEXT NOT NULL,
  backup_asset_file_pk INTEGER REFERENCES asset_files(asset_file_pk) ON DELETE SET NULL, filename TEXT NOT NULL,
  byte_size INTEGER NOT NULL, created_at_ms INTEGER NOT NULL, archived_month TEXT,
  unknown_json TEXT NOT NULL DEFAULT '{}') STRICT;
CREATE TABLE pdf_projects (project_pk INTEGER PRIMARY KEY, source_asset_file_pk INTEGER) STRICT;
CREATE TABLE pdf_project_files (project_file_pk INTEGER PRIMARY KEY, asset_file_pk INTEGER NOT NULL) STRICT;
CREATE TABLE ai_asset_refs (asset_file_pk INTEGER NOT NULL) STRICT;
CREATE TABLE annotation_documents (annotation_document_pk INTEGER PRIMARY KEY,
  source_asset_file_pk INTEGER NOT NULL UNIQUE REFERENCES asset_files(asset_file_pk) ON DELETE RESTRICT,
  rendered_asset_file_pk INTEGER NOT NULL REFERENCES asset_files(asset_file_pk) ON DELETE RESTRICT,
  document_json TEXT NOT NULL, source_width INTEGER NOT NULL, source_height INTEGER NOT NULL,
  output_width INTEGER NOT NULL, output_height INTEGER NOT NULL, updated_at_ms INTEGER NOT NULL) STRICT;
CREATE TABLE tags (tag_pk INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE, name TEXT NOT NULL,
  name_key TEXT NOT NULL UNIQUE, row_version INTEGER NOT NULL DEFAULT 1) STRICT;
CREATE TABLE ocr_record_tags (record_pk INTEGER NOT NULL REFERENCES ocr_records(record_pk) ON DELETE CASCADE,
  tag_pk INTEGER NOT NULL REFERENCES tags(tag_pk) ON DELETE CASCADE, PRIMARY KEY (record_pk, tag_pk)) STRICT;
CREATE TABLE paste_item_tags (item_pk INTEGER NOT NULL REFERENCES paste_items(item_pk) ON DELETE CASCADE,
  tag_pk INTEGER NOT NULL REFERENCES tags(tag_pk) ON DELETE CASCADE, PRIMARY KEY (item_pk, tag_pk)) STRICT;
CREATE TABLE path_reference_tags (path_ref_pk INTEGER NOT NULL REFERENCES path_references(path_ref_pk) ON DELETE CASCADE,
  tag_pk INTEGER NOT NULL REFERENCES tags(tag_pk) ON DELETE CASCADE, PRIMARY KEY (path_ref_pk, tag_pk)) STRICT;
CREATE TABLE favorite_pins (record_pk INTEGER PRIMARY KEY REFERENCES ocr_records(record_pk) ON DELETE CASCADE, position INTEGER NOT NULL CHECK (position BETWEEN 0 AND 1000000), pinned_at_ms INTEGER NOT NULL CHECK (pinned_at_ms > 0)) STRICT;
CREATE TABLE history_pins (record_pk INTEGER PRIMARY KEY REFERENCES ocr_records(record_pk) ON DELETE CASCADE, position INTEGER NOT NULL CHECK (position BETWEEN 0 AND 1000000), pinned_at_ms INTEGER NOT NULL CHECK (pinned_at_ms > 0)) STRICT;
CREATE TABLE ocr_archive_pins (record_pk INTEGER PRIMARY KEY REFERENCES ocr_records(record_pk) ON DELETE CASCADE, position INTEGER NOT NULL CHECK (position BETWEEN 0 AND 1000000), pinned_at_ms INTEGER NOT NULL CHECK (pinned_at_ms > 0)) STRICT;
CREATE TABLE paste_pins (item_pk INTEGER PRIMARY KEY REFERENCES paste_items(item_pk) ON DELETE CASCADE, position INTEGER NOT NULL CHECK (position BETWEEN 0 AND 1000000), pinned_at_ms INTEGER NOT NULL CHECK (pinned_at_ms > 0)) STRICT;
CREATE TABLE paste_archive_pins (item_pk INTEGER PRIMARY KEY REFERENCES paste_items(item_pk) ON DELETE CASCADE, position INTEGER NOT NULL CHECK (position BETWEEN 0 AND 1000000), pinned_at_ms INTEGER NOT NULL CHECK (pinned_at_ms > 0)) STRICT;
CREATE TABLE paste_favorite_pins (item_pk INTEGER PRIMARY KEY REFERENCES paste_items(item_pk) ON DELETE CASCADE, position INTEGER NOT NULL CHECK (position BETWEEN 0 AND 1000000), pinned_at_ms INTEGER NOT NULL CHECK (pinned_at_ms > 0)) STRICT;
CREATE TABLE path_reference_pins (path_ref_pk INTEGER PRIMARY KEY REFERENCES path_references(path_ref_pk) ON DELETE CASCADE, position INTEGER NOT NULL CHECK (position BETWEEN 0 AND 1000000), pinned_at_ms INTEGER NOT NULL CHECK (pinned_at_ms > 0)) STRICT;
CREATE TABLE path_reference_archive_pins (path_ref_pk INTEGER PRIMARY KEY REFERENCES path_references(path_ref_pk) ON DELETE CASCADE, position INTEGER NOT NULL CHECK (position BETWEEN 0 AND 1000000), pinned_at_ms INTEGER NOT NULL CHECK (pinned_at_ms > 0)) STRICT;
CREATE TABLE path_reference_favorite_pins (path_ref_pk INTEGER PRIMARY KEY REFERENCES path_references(path_ref_pk) ON DELETE CASCADE, position INTEGER NOT NULL CHECK (position BETWEEN 0 AND 1000000), pinned_at_ms INTEGER NOT NULL CHECK (pinned_at_ms > 0)) STRICT;
CREATE TABLE record_notes (kind TEXT NOT NULL, record_id TEXT NOT NULL, content TEXT NOT NULL,
  row_version INTEGER NOT NULL CHECK (row_version > 0), updated_at_ms INTEGER NOT NULL, PRIMARY KEY (kind, record_id)) STRICT;
CREATE TABLE ai_cleanup_suggestions (kind TEXT NOT NULL, record_id TEXT NOT NULL, reason TEXT NOT NULL,
  content_version TEXT NOT NULL, state TEXT NOT NULL, created_at_ms INTEGER NOT NULL, PRIMARY KEY (kind, record_id)) STRICT;
CREATE TABLE paste_text_versions (id TEXT PRIMARY KEY, item_pk INTEGER NOT NULL REFERENCES paste_items(item_pk) ON DELETE CASCADE,
  ordinal INTEGER NOT NULL, saved_at_ms INTEGER NOT NULL, text_content TEXT NOT NULL) STRICT;
CREATE TABLE record_activity (kind TEXT NOT NULL, record_id TEXT NOT NULL, created_at_ms INTEGER NOT NULL,
  restored_at_ms INTEGER, restore_order INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (kind, record_id)) STRICT;
CREATE TRIGGER record_activity_create_path_ref AFTER INSERT ON path_references BEGIN
  INSERT OR IGNORE INTO record_activity (kind, record_id, created_at_ms) VALUES ('path_ref', new.id, new.created_at_ms);
END;
CREATE TRIGGER record_activity_create_ocr AFTER INSERT ON ocr_records BEGIN
  INSERT OR IGNORE INTO record_activity (kind, record_id, created_at_ms) VALUES ('ocr', new.id, new.timestamp_ms);
END;
CREATE TRIGGER record_activity_restore_path_ref AFTER UPDATE OF archived_month ON path_references
  WHEN old.archived_month IS NOT NULL AND new.archived_month IS NULL BEGIN
  UPDATE record_activity SET restored_at_ms = CAST(strftime('%s','now') AS INTEGER) * 1000,
    restore_order = (SELECT COALESCE(max(restore_order), 0) + 1 FROM record_activity)
    WHERE kind = 'path_ref' AND record_id = new.id;
END;
CREATE TABLE content_groups (id TEXT PRIMARY KEY, name TEXT NOT NULL, created_at_ms INTEGER) STRICT;
CREATE TABLE content_group_members (kind TEXT NOT NULL, record_id TEXT NOT NULL,
  group_id TEXT NOT NULL REFERENCES content_groups(id) ON DELETE CASCADE, position INTEGER NOT NULL,
  PRIMARY KEY (kind, record_id)) STRICT;
)sql";

}  // namespace tessmark::storage::testing
