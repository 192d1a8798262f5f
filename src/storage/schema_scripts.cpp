// The seven scripts of the numbered schema layout, in order. Their text is what the
// schema check compares stored definitions against: change a definition only together
// with a new schema version.
#include "storage/schema.h"

namespace tessmark::storage {
namespace {

// 1: base
constexpr std::string_view kScript1 = R"sql(
CREATE TABLE assets (
  asset_pk INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  content_sha256 TEXT,
  media_type TEXT,
  byte_size INTEGER CHECK (byte_size IS NULL OR byte_size >= 0),
  created_at_ms INTEGER NOT NULL,
  status TEXT NOT NULL DEFAULT 'available' CHECK (status IN ('available', 'missing', 'pending_delete')),
  unknown_json TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(unknown_json))
) STRICT;
CREATE UNIQUE INDEX idx_assets_sha256 ON assets(content_sha256) WHERE content_sha256 IS NOT NULL;

CREATE TABLE asset_files (
  asset_file_pk INTEGER PRIMARY KEY,
  asset_pk INTEGER NOT NULL REFERENCES assets(asset_pk) ON DELETE CASCADE,
  managed_path TEXT,
  external_path TEXT,
  role TEXT NOT NULL DEFAULT 'primary',
  byte_size INTEGER CHECK (byte_size IS NULL OR byte_size >= 0),
  modified_at_ms INTEGER,
  sha256 TEXT,
  is_present INTEGER NOT NULL DEFAULT 1 CHECK (is_present IN (0, 1)),
  retained_at_ms INTEGER,
  retained_reason TEXT,
  unknown_json TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(unknown_json)),
  CHECK ((managed_path IS NULL) <> (external_path IS NULL)),
  CHECK ((retained_at_ms IS NULL) = (retained_reason IS NULL))
) STRICT;
CREATE UNIQUE INDEX idx_asset_files_managed_identity ON asset_files(managed_path, sha256) WHERE managed_path IS NOT NULL AND sha256 IS NOT NULL;
CREATE UNIQUE INDEX idx_asset_files_external_identity ON asset_files(external_path, sha256) WHERE external_path IS NOT NULL AND sha256 IS NOT NULL;
CREATE INDEX idx_asset_files_managed_path ON asset_files(managed_path, asset_file_pk) WHERE managed_path IS NOT NULL;
CREATE INDEX idx_asset_files_external_path ON asset_files(external_path, asset_file_pk) WHERE external_path IS NOT NULL;
CREATE INDEX idx_asset_files_asset ON asset_files(asset_pk);

CREATE TABLE asset_gc_queue (
  gc_pk INTEGER PRIMARY KEY,
  asset_file_pk INTEGER NOT NULL UNIQUE REFERENCES asset_files(asset_file_pk) ON DELETE CASCADE,
  managed_path TEXT NOT NULL,
  expected_sha256 TEXT NOT NULL CHECK (length(expected_sha256) = 64),
  expected_byte_size INTEGER NOT NULL CHECK (expected_byte_size >= 0),
  quarantine_path TEXT,
  state TEXT NOT NULL DEFAULT 'pending' CHECK (state IN ('pending', 'moving', 'retry')),
  attempts INTEGER NOT NULL DEFAULT 0 CHECK (attempts >= 0),
  eligible_at_ms INTEGER NOT NULL,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  last_error TEXT
) STRICT;
CREATE INDEX idx_asset_gc_due ON asset_gc_queue(eligible_at_ms, gc_pk);

CREATE TABLE ocr_records (
  record_pk INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  timestamp_ms INTEGER NOT NULL,
  result TEXT NOT NULL DEFAULT '',
  ocr_status TEXT,
  prompt_name TEXT,
  prompt_text TEXT,
  engine TEXT,
  model TEXT,
  image_asset_file_pk INTEGER REFERENCES asset_files(asset_file_pk) ON DELETE SET NULL,
  archived_month TEXT,
  sort_key INTEGER NOT NULL,
  row_version INTEGER NOT NULL DEFAULT 1 CHECK (row_version >= 1),
  deleted_at_ms INTEGER,
  delete_batch_id TEXT,
  unknown_json TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(unknown_json)),
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
) STRICT;
CREATE INDEX idx_ocr_sort_key_global ON ocr_records(sort_key DESC);
CREATE INDEX idx_ocr_active_time ON ocr_records(sort_key DESC, record_pk DESC) WHERE archived_month IS NULL AND deleted_at_ms IS NULL;
CREATE INDEX idx_ocr_active_age ON ocr_records(timestamp_ms, record_pk) WHERE deleted_at_ms IS NULL AND archived_month IS NULL;
CREATE INDEX idx_ocr_archived_time_global ON ocr_records(sort_key DESC, record_pk DESC) WHERE archived_month IS NOT NULL AND deleted_at_ms IS NULL;
CREATE INDEX idx_ocr_all_time ON ocr_records(sort_key DESC, record_pk DESC) WHERE deleted_at_ms IS NULL;
CREATE INDEX idx_ocr_archive_month_time ON ocr_records(archived_month, sort_key DESC, record_pk DESC) WHERE archived_month IS NOT NULL AND deleted_at_ms IS NULL;
CREATE INDEX idx_ocr_deleted_batch ON ocr_records(delete_batch_id, deleted_at_ms) WHERE deleted_at_ms IS NOT NULL;

CREATE TABLE ocr_versions (
  version_pk INTEGER PRIMARY KEY,
  id TEXT NOT NULL,
  record_pk INTEGER NOT NULL REFERENCES ocr_records(record_pk) ON DELETE CASCADE,
  ordinal INTEGER NOT NULL,
  result TEXT NOT NULL,
  prompt_name TEXT,
  prompt_text TEXT,
  engine TEXT,
  model TEXT,
  timestamp_ms INTEGER NOT NULL,
  unknown_json TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(unknown_json)),
  UNIQUE (record_pk, id),
  UNIQUE (record_pk, ordinal)
) STRICT;
CREATE INDEX idx_ocr_versions_record_time ON ocr_versions(record_pk, timestamp_ms DESC, version_pk DESC);

CREATE TABLE paste_items (
  item_pk INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  kind TEXT NOT NULL CHECK (kind IN ('text', 'image')),
  text_content TEXT,
  asset_file_pk INTEGER NOT NULL REFERENCES asset_files(asset_file_pk) ON DELETE RESTRICT,
  filename TEXT NOT NULL,
  byte_size INTEGER NOT NULL DEFAULT 0 CHECK (byte_size >= 0),
  line_count INTEGER NOT NULL DEFAULT 0 CHECK (line_count >= 0),
  modified_at_ms INTEGER NOT NULL,
  archived_month TEXT,
  unknown_json TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(unknown_json)),
  CHECK (kind <> 'text' OR text_content IS NOT NULL)
) STRICT;
CREATE INDEX idx_paste_active_time ON paste_items(modified_at_ms DESC, item_pk DESC) WHERE archived_month IS NULL;
CREATE INDEX idx_paste_active_age ON paste_items(modified_at_ms, item_pk) WHERE archived_month IS NULL;
CREATE INDEX idx_paste_archived_time_global ON paste_items(modified_at_ms DESC, item_pk DESC) WHERE archived_month IS NOT NULL;
CREATE INDEX idx_paste_all_time ON paste_items(modified_at_ms DESC, item_pk DESC);
CREATE INDEX idx_paste_archive_month_time ON paste_items(archived_month, modified_at_ms DESC, item_pk DESC) WHERE archived_month IS NOT NULL;

CREATE TABLE path_references (
  path_ref_pk INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  original_path TEXT NOT NULL,
  backup_asset_file_pk INTEGER REFERENCES asset_files(asset_file_pk) ON DELETE SET NULL,
  backup_path TEXT,
  filename TEXT NOT NULL,
  byte_size INTEGER NOT NULL CHECK (byte_size >= 0),
  created_at_ms INTEGER NOT NULL,
  archived_month TEXT,
  unknown_json TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(unknown_json))
) STRICT;
CREATE INDEX idx_path_refs_active_time ON path_references(created_at_ms DESC, path_ref_pk DESC) WHERE archived_month IS NULL;
CREATE INDEX idx_path_refs_active_age ON path_references(created_at_ms, path_ref_pk) WHERE archived_month IS NULL;
CREATE INDEX idx_path_refs_archived_time_global ON path_references(created_at_ms DESC, path_ref_pk DESC) WHERE archived_month IS NOT NULL;
CREATE INDEX idx_path_refs_all_time ON path_references(created_at_ms DESC, path_ref_pk DESC);
CREATE INDEX idx_path_refs_archive_month_time ON path_references(archived_month, created_at_ms DESC, path_ref_pk DESC) WHERE archived_month IS NOT NULL;

CREATE VIRTUAL TABLE ocr_records_fts USING fts5(result, content='ocr_records', content_rowid='record_pk', tokenize='trigram');
CREATE TRIGGER ocr_records_fts_ai AFTER INSERT ON ocr_records BEGIN
  INSERT INTO ocr_records_fts(rowid, result) VALUES (new.record_pk, new.result);
END;
CREATE TRIGGER ocr_records_fts_ad AFTER DELETE ON ocr_records BEGIN
  INSERT INTO ocr_records_fts(ocr_records_fts, rowid, result) VALUES ('delete', old.record_pk, old.result);
END;
CREATE TRIGGER ocr_records_fts_au AFTER UPDATE OF result ON ocr_records BEGIN
  INSERT INTO ocr_records_fts(ocr_records_fts, rowid, result) VALUES ('delete', old.record_pk, old.result);
  INSERT INTO ocr_records_fts(rowid, result) VALUES (new.record_pk, new.result);
END;

CREATE VIRTUAL TABLE paste_items_fts USING fts5(text_content, content='paste_items', content_rowid='item_pk', tokenize='trigram');
CREATE TRIGGER paste_items_fts_ai AFTER INSERT ON paste_items BEGIN
  INSERT INTO paste_items_fts(rowid, text_content) VALUES (new.item_pk, new.text_content);
END;
CREATE TRIGGER paste_items_fts_ad AFTER DELETE ON paste_items BEGIN
  INSERT INTO paste_items_fts(paste_items_fts, rowid, text_content) VALUES ('delete', old.item_pk, old.text_content);
END;
CREATE TRIGGER paste_items_fts_au AFTER UPDATE OF text_content ON paste_items BEGIN
  INSERT INTO paste_items_fts(paste_items_fts, rowid, text_content) VALUES ('delete', old.item_pk, old.text_content);
  INSERT INTO paste_items_fts(rowid, text_content) VALUES (new.item_pk, new.text_content);
END;

CREATE VIRTUAL TABLE path_references_fts USING fts5(original_path, filename, id, content='path_references', content_rowid='path_ref_pk', tokenize='trigram');
CREATE TRIGGER path_references_fts_ai AFTER INSERT ON path_references BEGIN
  INSERT INTO path_references_fts(rowid, original_path, filename, id) VALUES (new.path_ref_pk, new.original_path, new.filename, new.id);
END;
CREATE TRIGGER path_references_fts_ad AFTER DELETE ON path_references BEGIN
  INSERT INTO path_references_fts(path_references_fts, rowid, original_path, filename, id) VALUES ('delete', old.path_ref_pk, old.original_path, old.filename, old.id);
END;
CREATE TRIGGER path_references_fts_au AFTER UPDATE OF original_path, filename, id ON path_references BEGIN
  INSERT INTO path_references_fts(path_references_fts, rowid, original_path, filename, id) VALUES ('delete', old.path_ref_pk, old.original_path, old.filename, old.id);
  INSERT INTO path_references_fts(rowid, original_path, filename, id) VALUES (new.path_ref_pk, new.original_path, new.filename, new.id);
END;

CREATE TABLE pdf_projects (
  project_pk INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  source_path TEXT NOT NULL,
  source_asset_file_pk INTEGER REFERENCES asset_files(asset_file_pk) ON DELETE SET NULL,
  page_count INTEGER NOT NULL CHECK (page_count >= 0),
  created_at_ms INTEGER NOT NULL,
  title TEXT,
  unknown_json TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(unknown_json))
) STRICT;
CREATE INDEX idx_pdf_projects_time ON pdf_projects(created_at_ms DESC, project_pk DESC);

CREATE TABLE pdf_project_files (
  project_file_pk INTEGER PRIMARY KEY,
  project_pk INTEGER NOT NULL REFERENCES pdf_projects(project_pk) ON DELETE CASCADE,
  asset_file_pk INTEGER NOT NULL REFERENCES asset_files(asset_file_pk) ON DELETE CASCADE,
  role TEXT NOT NULL,
  page_index INTEGER NOT NULL DEFAULT -1 CHECK (page_index >= -1),
  variant_key TEXT NOT NULL DEFAULT '',
  unknown_json TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(unknown_json)),
  UNIQUE (project_pk, role, page_index, variant_key)
) STRICT;
CREATE INDEX idx_pdf_project_files_project_role ON pdf_project_files(project_pk, role, page_index, project_file_pk);

CREATE TABLE pdf_pages (
  page_pk INTEGER PRIMARY KEY,
  project_pk INTEGER NOT NULL REFERENCES pdf_projects(project_pk) ON DELETE CASCADE,
  page_index INTEGER NOT NULL CHECK (page_index >= 0),
  status TEXT NOT NULL,
  current_text TEXT,
  char_count INTEGER NOT NULL DEFAULT 0 CHECK (char_count >= 0),
  prompt_name TEXT,
  updated_at_ms INTEGER NOT NULL,
  verified INTEGER NOT NULL DEFAULT 0 CHECK (verified IN (0, 1)),
  unknown_json TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(unknown_json)),
  UNIQUE (project_pk, page_index)
) STRICT;
CREATE INDEX idx_pdf_pages_project_status ON pdf_pages(project_pk, status, page_index);

CREATE TABLE pdf_page_versions (
  version_pk INTEGER PRIMARY KEY,
  id TEXT NOT NULL,
  page_pk INTEGER NOT NULL REFERENCES pdf_pages(page_pk) ON DELETE CASCADE,
  ordinal INTEGER NOT NULL,
  text TEXT NOT NULL,
  prompt_name TEXT,
  source TEXT NOT NULL,
  timestamp_ms INTEGER NOT NULL,
  unknown_json TEXT NOT NULL DEFAULT '{}' CHECK (json_valid(unknown_json)),
  UNIQUE (page_pk, id),
  UNIQUE (page_pk, ordinal)
) STRICT;
CREATE INDEX idx_pdf_versions_page_time ON pdf_page_versions(page_pk, timestamp_ms DESC, version_pk DESC);

CREATE VIRTUAL TABLE pdf_pages_fts USING fts5(current_text, content='pdf_pages', content_rowid='page_pk', tokenize='trigram');
CREATE TRIGGER pdf_pages_fts_ai AFTER INSERT ON pdf_pages BEGIN
  INSERT INTO pdf_pages_fts(rowid, current_text) VALUES (new.page_pk, new.current_text);
END;
CREATE TRIGGER pdf_pages_fts_ad AFTER DELETE ON pdf_pages BEGIN
  INSERT INTO pdf_pages_fts(pdf_pages_fts, rowid, current_text) VALUES ('delete', old.page_pk, old.current_text);
END;
CREATE TRIGGER pdf_pages_fts_au AFTER UPDATE OF current_text ON pdf_pages BEGIN
  INSERT INTO pdf_pages_fts(pdf_pages_fts, rowid, current_text) VALUES ('delete', old.page_pk, old.current_text);
  INSERT INTO pdf_pages_fts(rowid, current_text) VALUES (new.page_pk, new.current_text);
END;
)sql";

// 2: annotations
constexpr std::string_view kScript2 = R"sql(
CREATE TABLE annotation_documents (
  annotation_document_pk INTEGER PRIMARY KEY,
  source_asset_file_pk INTEGER NOT NULL UNIQUE REFERENCES asset_files(asset_file_pk) ON DELETE RESTRICT,
  rendered_asset_file_pk INTEGER NOT NULL REFERENCES asset_files(asset_file_pk) ON DELETE RESTRICT,
  document_json TEXT NOT NULL CHECK (json_valid(document_json) AND json_type(document_json) = 'object'),
  source_width INTEGER NOT NULL CHECK (source_width > 0),
  source_height INTEGER NOT NULL CHECK (source_height > 0),
  output_width INTEGER NOT NULL CHECK (output_width > 0),
  output_height INTEGER NOT NULL CHECK (output_height > 0),
  updated_at_ms INTEGER NOT NULL,
  CHECK (source_asset_file_pk <> rendered_asset_file_pk)
) STRICT;
CREATE INDEX idx_annotation_documents_rendered_asset ON annotation_documents(rendered_asset_file_pk);
)sql";

// 3: tags
constexpr std::string_view kScript3 = R"sql(
CREATE TABLE tags (
  tag_pk INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  name_key TEXT NOT NULL UNIQUE,
  row_version INTEGER NOT NULL DEFAULT 1 CHECK (row_version >= 1)
) STRICT;
CREATE TABLE ocr_record_tags (
  record_pk INTEGER NOT NULL REFERENCES ocr_records(record_pk) ON DELETE CASCADE,
  tag_pk INTEGER NOT NULL REFERENCES tags(tag_pk) ON DELETE CASCADE,
  PRIMARY KEY (record_pk, tag_pk)
) STRICT;
CREATE INDEX idx_ocr_record_tags_tag_record ON ocr_record_tags(tag_pk, record_pk);
CREATE TABLE paste_item_tags (
  item_pk INTEGER NOT NULL REFERENCES paste_items(item_pk) ON DELETE CASCADE,
  tag_pk INTEGER NOT NULL REFERENCES tags(tag_pk) ON DELETE CASCADE,
  PRIMARY KEY (item_pk, tag_pk)
) STRICT;
CREATE INDEX idx_paste_item_tags_tag_item ON paste_item_tags(tag_pk, item_pk);
CREATE TABLE path_reference_tags (
  path_ref_pk INTEGER NOT NULL REFERENCES path_references(path_ref_pk) ON DELETE CASCADE,
  tag_pk INTEGER NOT NULL REFERENCES tags(tag_pk) ON DELETE CASCADE,
  PRIMARY KEY (path_ref_pk, tag_pk)
) STRICT;
CREATE INDEX idx_path_reference_tags_tag_path_ref ON path_reference_tags(tag_pk, path_ref_pk);
)sql";

// 4: favourite pins
constexpr std::string_view kScript4 = R"sql(
CREATE TABLE favorite_pins (
  record_pk INTEGER PRIMARY KEY REFERENCES ocr_records(record_pk) ON DELETE CASCADE,
  position INTEGER NOT NULL CHECK (position BETWEEN 0 AND 1000000),
  pinned_at_ms INTEGER NOT NULL CHECK (pinned_at_ms > 0)
) STRICT;
CREATE INDEX idx_favorite_pins_position ON favorite_pins(position, record_pk);
)sql";

// 5: pins of paste items and path references
constexpr std::string_view kScript5 = R"sql(
CREATE TABLE paste_pins (
  item_pk INTEGER PRIMARY KEY REFERENCES paste_items(item_pk) ON DELETE CASCADE,
  position INTEGER NOT NULL CHECK (position BETWEEN 0 AND 1000000),
  pinned_at_ms INTEGER NOT NULL CHECK (pinned_at_ms > 0)
) STRICT;
CREATE INDEX idx_paste_pins_position ON paste_pins(position, item_pk);
CREATE TABLE path_reference_pins (
  path_ref_pk INTEGER PRIMARY KEY REFERENCES path_references(path_ref_pk) ON DELETE CASCADE,
  position INTEGER NOT NULL CHECK (position BETWEEN 0 AND 1000000),
  pinned_at_ms INTEGER NOT NULL CHECK (pinned_at_ms > 0)
) STRICT;
CREATE INDEX idx_path_reference_pins_position ON path_reference_pins(position, path_ref_pk);
)sql";

// 6: history pins and the favourite pins of paste items and path references
constexpr std::string_view kScript6 = R"sql(
CREATE TABLE history_pins (
  record_pk INTEGER PRIMARY KEY REFERENCES ocr_records(record_pk) ON DELETE CASCADE,
  position INTEGER NOT NULL CHECK (position BETWEEN 0 AND 1000000),
  pinned_at_ms INTEGER NOT NULL CHECK (pinned_at_ms > 0)
) STRICT;
CREATE INDEX idx_history_pins_position ON history_pins(position, record_pk);
CREATE TABLE paste_favorite_pins (
  item_pk INTEGER PRIMARY KEY REFERENCES paste_items(item_pk) ON DELETE CASCADE,
  position INTEGER NOT NULL CHECK (position BETWEEN 0 AND 1000000),
  pinned_at_ms INTEGER NOT NULL CHECK (pinned_at_ms > 0)
) STRICT;
CREATE INDEX idx_paste_favorite_pins_position ON paste_favorite_pins(position, item_pk);
CREATE TABLE path_reference_favorite_pins (
  path_ref_pk INTEGER PRIMARY KEY REFERENCES path_references(path_ref_pk) ON DELETE CASCADE,
  position INTEGER NOT NULL CHECK (position BETWEEN 0 AND 1000000),
  pinned_at_ms INTEGER NOT NULL CHECK (pinned_at_ms > 0)
) STRICT;
CREATE INDEX idx_path_reference_favorite_pins_position ON path_reference_favorite_pins(position, path_ref_pk);
)sql";

// 7: archive pins
constexpr std::string_view kScript7 = R"sql(
CREATE TABLE ocr_archive_pins (
  record_pk INTEGER PRIMARY KEY REFERENCES ocr_records(record_pk) ON DELETE CASCADE,
  position INTEGER NOT NULL CHECK (position BETWEEN 0 AND 1000000),
  pinned_at_ms INTEGER NOT NULL CHECK (pinned_at_ms > 0)
) STRICT;
CREATE INDEX idx_ocr_archive_pins_position ON ocr_archive_pins(position, record_pk);
INSERT INTO ocr_archive_pins(record_pk, position, pinned_at_ms)
  SELECT p.record_pk, p.position, p.pinned_at_ms FROM history_pins p JOIN ocr_records r ON r.record_pk = p.record_pk
  WHERE r.archived_month IS NOT NULL;
CREATE TABLE paste_archive_pins (
  item_pk INTEGER PRIMARY KEY REFERENCES paste_items(item_pk) ON DELETE CASCADE,
  position INTEGER NOT NULL CHECK (position BETWEEN 0 AND 1000000),
  pinned_at_ms INTEGER NOT NULL CHECK (pinned_at_ms > 0)
) STRICT;
CREATE INDEX idx_paste_archive_pins_position ON paste_archive_pins(position, item_pk);
INSERT INTO paste_archive_pins(item_pk, position, pinned_at_ms)
  SELECT p.item_pk, p.position, p.pinned_at_ms FROM paste_pins p JOIN paste_items r ON r.item_pk = p.item_pk
  WHERE r.archived_month IS NOT NULL;
CREATE TABLE path_reference_archive_pins (
  path_ref_pk INTEGER PRIMARY KEY REFERENCES path_references(path_ref_pk) ON DELETE CASCADE,
  position INTEGER NOT NULL CHECK (position BETWEEN 0 AND 1000000),
  pinned_at_ms INTEGER NOT NULL CHECK (pinned_at_ms > 0)
) STRICT;
CREATE INDEX idx_path_reference_archive_pins_position ON path_reference_archive_pins(position, path_ref_pk);
INSERT INTO path_reference_archive_pins(path_ref_pk, position, pinned_at_ms)
  SELECT p.path_ref_pk, p.position, p.pinned_at_ms FROM path_reference_pins p JOIN path_references r ON r.path_ref_pk = p.path_ref_pk
  WHERE r.archived_month IS NOT NULL;
)sql";

}  // namespace

// Hands out one script as a view into a constant of the program, so nothing is copied or freed and
// the view stays valid throughout. A script is a batch of many statements, and the trigger bodies
// hold semicolons of their own, so it cannot be cut at each semicolon. It opens no transaction and
// does not set user_version: both are left to whoever runs it. The CREATE statements have no IF
// NOT EXISTS, so running a script again on a store that holds its objects fails at the first one
// instead of passing quietly.
std::string_view schema_script(int number) {
  // Numbers start at 1 and give the running order. The foreign keys of scripts 2 to 7 point at
  // tables of script 1 or of their own script, and script 7 also reads the pin tables of 5 and 6.
  // The tables are STRICT, so a value that cannot be turned into the column's type is refused. The
  // ON DELETE rules work only on a connection where SQLite's foreign_keys setting is on; without
  // it, deleting a record would leave its tags, versions and pins behind.
  switch (number) {
    // The full-text tables keep no text of their own: they index the content table's rows, so only
    // the triggers keep them in step. The 'delete' command must be given the very text that was
    // indexed, which is why the update triggers first remove the old values and then add the new.
    // In asset_files exactly one of managed_path and external_path is set: with both NULL the
    // check compares 1 <> 1 and refuses the row. Deleting a file row clears an OCR record's image
    // reference, but is refused while a paste item uses it.
    case 1: return kScript1;
    // A source file has at most one annotation document, by the UNIQUE on its key, while several
    // documents may name the same rendered file; source and rendered must differ. Both references
    // are RESTRICT, so neither file row can go while the document exists, and deleting the asset
    // above it fails too, since that cascades to the file row. document_json must be a JSON
    // object: '[]' is valid JSON but is refused. The index on the rendered key spares a table scan
    // when a file row's deletion is checked; the source key has the index of its UNIQUE.
    case 2: return kScript2;
    // Two tags may have the same name but not the same name_key. The script does not derive the
    // key, so the code that writes a tag must set it whenever the name changes. In the link tables
    // the primary key refuses a second link of the same pair and finds the tags of a record; the
    // index with the columns turned round finds the records of a tag, and also the links to remove
    // when a tag is deleted. Deleting a tag takes its links and leaves the records. row_version
    // starts at 1 and no trigger here raises it.
    case 3: return kScript3;
    // The primary key is the record's own key, so a record has at most one favourite pin and a
    // second plain insert fails. Positions run from 0 to 1000000 inclusive: 1000001 is refused,
    // and so is a pin time of 0. Two pins may share a position; the index carries the key behind
    // it, so a listing by position and key has a fixed order. The cascade acts only when the OCR
    // row is really deleted. Setting deleted_at_ms is an update and leaves the pin, so a reader
    // has to check the record's state itself.
    case 4: return kScript4;
    // Each kind gets a table of its own because a foreign key can name only one parent table, and
    // because keys are unique only within a kind: paste item 7 and path reference 7 are different
    // records. The key column is called as in the parent table, item_pk or path_ref_pk, and SQL
    // built for several kinds has to follow that. Archiving is marked in archived_month on the
    // same row, so it does not remove a pin; script 7 relies on this when it looks in these two
    // tables for pins of archived records.
    case 5: return kScript5;
    // Evens out the kinds: OCR records had favourite pins but no history pins, the other two the
    // reverse. The names do not follow one pattern, so take care when choosing a table: history
    // pins are in history_pins, paste_pins and path_reference_pins, favourites in favorite_pins,
    // paste_favorite_pins and path_reference_favorite_pins. The new tables start empty; no
    // existing pin is copied into them, so an OCR favourite does not become a history pin. A
    // record may be in both tables of its kind, with a separate position in each.
    case 6: return kScript6;
    // Besides making tables, this script copies rows, so 5 and 6 must have run before it. A
    // history pin of an archived record is added to the archive pins with its position and time
    // unchanged: record 12 at position 3 is at position 3 in both tables afterwards, since the
    // source row stays. Pins of records whose archived_month is NULL are left out, while an
    // archived OCR record with deleted_at_ms set is still copied. In a new store the pin tables
    // are empty and nothing is copied. No trigger made here carries over pins of records archived
    // later.
    case 7: return kScript7;
    // Any other number, such as 0, 8 or a negative one, gives an empty view and not an error. None
    // of the seven scripts is empty, so empty() tells the two apart. The caller should check it,
    // because SQLite takes empty text as no statement at all and reports success. A further script
    // needs its case above this line as well as higher values of kSchemaScriptCount and
    // kSchemaVersion; without the case, its number would end up here.
    default: return {};
  }
}

}  // namespace tessmark::storage
