// Records: what LAN sync reads of a record before it sends it (the row, the OCR text with its
// versions, the asset rows, the organisation), the retention pass and the small writes the
// exchange shares, and the sync session's temporary tables and triggers on the write
// connection. Turning these rows into changes is lan_sync's.
#pragma once
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/records.h"
#include "storage/record_facets.h"
#include "storage/storage.h"

namespace tessmark::records {

// ---- rows read for sending ----

// The asset file columns the exchange reads of an image or backup file.
struct AssetFileColumns {
  std::int64_t asset_file_pk = 0;
  std::optional<std::string> managed_path;   // relative to the data directory
  std::optional<std::string> external_path;  // absolute
  std::optional<std::string> sha256;         // recorded at import
  std::optional<std::int64_t> byte_size;
  bool is_present = false;
  bool operator==(const AssetFileColumns&) const = default;
};

struct OcrAnnotationMeta {
  std::int64_t updated_at_ms = 0;
  std::uint32_t source_width = 0, source_height = 0, output_width = 0, output_height = 0;
  bool operator==(const OcrAnnotationMeta&) const = default;
};

// A live OCR record's row, its image and the rendering of its annotation. The annotation
// metadata is read only together with the rendered file.
struct OcrSyncRow {
  std::int64_t record_pk = 0;
  std::string id;
  std::int64_t row_version = 0;
  bool favorite = false;
  std::optional<AssetFileColumns> image;
  std::optional<AssetFileColumns> rendered;
  std::optional<OcrAnnotationMeta> annotation;
};
// None when no live (not soft-deleted) record has that id.
StorageResult<std::optional<OcrSyncRow>> read_ocr_sync_row(storage::Connection& conn, const std::string& id);

struct OcrSyncVersionRow {
  std::string id;
  std::string result;
  std::optional<std::string> prompt_name, prompt_text;
  std::int64_t timestamp = 0;
  std::optional<std::string> engine, model;
};
struct OcrSyncContentRow {
  std::int64_t timestamp = 0;
  std::string result;
  std::optional<std::string> ocr_status, prompt_name, prompt_text, engine, model;
  std::vector<OcrSyncVersionRow> versions;  // by ordinal, then version key
};
StorageResult<OcrSyncContentRow> read_ocr_sync_content(storage::Connection& conn, std::int64_t record_pk);
// The annotation document's text of the image with that asset file key (exactly one row).
StorageResult<std::string> read_annotation_document_text(storage::Connection& conn, std::int64_t source_asset_file_pk);

struct PasteSyncRow {
  std::int64_t item_pk = 0;
  std::string id;
  std::string kind;  // "text" or "image" as stored
  std::optional<std::string> text;
  std::int64_t modified_at_ms = 0;
  bool favorite = false;
  AssetFileColumns asset;
};
StorageResult<std::optional<PasteSyncRow>> read_paste_sync_row(storage::Connection& conn, const std::string& id);

struct PathSyncRow {
  std::int64_t path_ref_pk = 0;
  std::string id;
  std::string original_path;
  // The backup file's managed path, else its external path, else the row's own backup path.
  std::optional<std::string> backup_location;
  std::string filename;
  std::int64_t created_at_ms = 0;
  bool favorite = false;
};
StorageResult<std::optional<PathSyncRow>> read_path_sync_row(storage::Connection& conn, const std::string& id);

// ---- organisation ----

// A record's content group as the exchange sees it.
struct Membership {
  std::string id;
  std::string name;
  std::uint64_t position = 0;
  std::optional<std::int64_t> created_at_ms;
  bool operator==(const Membership&) const = default;
};
// The object (id, name, position, optional createdAtMs; other members ignored) or the array of
// those four values; anything else is no membership.
std::optional<Membership> membership_from_text(std::string_view text);

struct RecordOrganization {
  std::optional<Membership> group;
  std::vector<std::string> tags;  // names by name_key, then id; no system tags
  std::string note;
  bool pinned_history = false;
  bool pinned_favorites = false;
  bool pinned_archive = false;
  bool clipboard_collected = false;  // takes no part in the comparison
};
// Group, tags, note and pins equal; the collected mark does not count.
bool organization_equal(const RecordOrganization& a, const RecordOrganization& b);

// The stored content group a record belongs to (none: in no stored group).
StorageResult<std::optional<Membership>> record_stored_group_read(storage::Connection& conn, storage::RecordKind kind,
                                                                 const std::string& id);
// A record's organisation; an unknown id gives the empty one. The group is the stored content
// group the record belongs to, else the one kept in its extra JSON.
StorageResult<RecordOrganization> record_organization_read(storage::Connection& conn, storage::RecordKind kind,
                                                           const std::string& id);
// The note's text, none when the record has no note.
StorageResult<std::optional<std::string>> record_note_content_read(storage::Connection& conn, storage::RecordKind kind,
                                                                   const std::string& id);

// A note that lost to another device's edit of the same note, kept beside the record (the
// newest kNoteVersionsKept of a record; an empty note or a repeat of the newest is not kept).
inline constexpr std::size_t kNoteVersionsKept = 20;
struct KeptNote {
  std::string content;
  std::int64_t kept_at_ms = 0;
};
StorageResult<void> record_note_keep_version(storage::Connection& conn, storage::RecordKind kind,
                                             const std::string& id, const std::string& content);
// Newest first.
StorageResult<std::vector<KeptNote>> record_note_kept_versions(storage::Connection& conn, storage::RecordKind kind,
                                                               const std::string& id);

// ---- shared writes of the exchange (inside the caller's transaction) ----

struct RetentionArchiveSettings {
  std::optional<std::int64_t> fixed_now_ms;  // none: the current time
  storage::RetentionRule ocr, paste, path_ref;
  bool archiving_enabled = false;
};
// The archive pass over the three kinds; a record in `keep_ids` is kept only for its own kind.
// Each kind's archived ids and changed-row count, in the order archived.
StorageResult<storage::ArchivedRecords> run_retention_archive_pass(
    storage::Connection& conn, const RetentionArchiveSettings& settings,
    const std::vector<std::pair<storage::RecordKind, std::string>>& keep_ids);
// Sets $.lanSyncClipboardCollected when `collected`; a marked or missing record is no error.
StorageResult<void> mark_lan_sync_clipboard_collected(storage::Connection& conn, storage::RecordKind kind,
                                                      const std::string& id, bool collected);
// One above the largest sort key of every OCR record, deleted and archived ones too.
StorageResult<std::int64_t> next_ocr_sort_key(storage::Connection& conn);

// ---- the sync session's temporary tables (write connection only) ----

// Drops what an earlier session left and creates the change tables, the session records,
// the mark intents and the group wire keys (emptied), with the triggers that fill them.
StorageResult<void> create_lan_session_tables(storage::Connection& conn);
StorageResult<void> drop_lan_session_tables(storage::Connection& conn);
// Counts the records made on this device since `since_ms` as created in the session, so that
// its first round sends them (made while the device was away from its group).
StorageResult<void> lan_mark_own_records_since(storage::Connection& conn, std::int64_t since_ms);
// A place in this device's own records, oldest first: (time, kind, id).
struct LanOwnRecordMark {
  std::int64_t time = std::numeric_limits<std::int64_t>::min();
  std::string kind, id;
  bool operator==(const LanOwnRecordMark&) const = default;
};
// Counts up to `limit` of the own records made before `before_ms` and after `after` (oldest
// first) as created in the session; answers the last one counted, none when none is left.
struct LanOwnRecordSlice {
  std::int64_t marked = 0;
  std::optional<LanOwnRecordMark> last;
};
StorageResult<LanOwnRecordSlice> lan_mark_own_records_after(storage::Connection& conn, const LanOwnRecordMark& after,
                                                            std::int64_t before_ms, std::int64_t limit);
// How many own records there are after `after` (in the order of the slices) and before `before_ms`.
StorageResult<std::int64_t> lan_count_own_records(storage::Connection& conn, const LanOwnRecordMark& after,
                                                  std::int64_t before_ms);
// Notes `ids` of `kind` as changed, for the next cycle to look at them again; `created` when
// the group never had them, so the cycle sends them whole rather than as edits it would drop.
StorageResult<void> lan_mark_records_changed(storage::Connection& conn, storage::RecordKind kind,
                                             const std::vector<std::string>& ids, bool created = false);
// Runs one statement that takes no parameters; answers the rows it changed.
StorageResult<std::int64_t> execute_sql_no_params(storage::Connection& conn, std::string_view sql);

struct LanChangeRow {
  std::string id;
  bool created = false;
};
StorageResult<std::vector<LanChangeRow>> lan_change_rows(storage::Connection& conn, storage::RecordKind kind);
StorageResult<void> lan_clear_change_rows(storage::Connection& conn, storage::RecordKind kind);
// Source image keys of annotation documents written since the last cycle.
StorageResult<std::vector<std::int64_t>> lan_changed_annotation_sources(storage::Connection& conn);
StorageResult<void> lan_clear_changed_annotations(storage::Connection& conn);
StorageResult<void> lan_clear_mark_intents(storage::Connection& conn);
StorageResult<bool> lan_session_record_exists(storage::Connection& conn, std::string_view kind_text,
                                              const std::string& id);

struct LanMarkIntent {
  std::string kind;  // as stored: may be any text
  std::string id;
  std::string marker;
};
StorageResult<std::vector<std::string>> lan_mark_intent_markers(storage::Connection& conn, std::string_view kind_text,
                                                                const std::string& id);
StorageResult<std::vector<LanMarkIntent>> lan_group_mark_intents(storage::Connection& conn);
StorageResult<void> lan_mark_intent_insert(storage::Connection& conn, std::string_view kind_text,
                                           const std::string& id, const std::string& marker);
// Every record with a mark intent into its kind's change table (created 0, rows kept).
StorageResult<void> lan_copy_mark_intents_to_changes(storage::Connection& conn);
// Live records of the kind in the group with that id (stored members and extra-JSON ones).
StorageResult<std::vector<std::string>> lan_group_member_ids(storage::Connection& conn, storage::RecordKind kind,
                                                             const std::string& group_id);

StorageResult<std::optional<std::string>> lan_group_wire_key(storage::Connection& conn, std::string_view kind_text,
                                                             const std::string& local_id);
StorageResult<void> lan_group_wire_key_insert(storage::Connection& conn, std::string_view kind_text,
                                              const std::string& local_id, const std::string& wire_key);

struct FavoriteAndKind {
  bool favorite = false;
  std::optional<std::string> paste_kind;  // paste items only
};
// None when no live row has that id.
StorageResult<std::optional<FavoriteAndKind>> lan_read_favorite_and_kind(storage::Connection& conn,
                                                                         storage::RecordKind kind,
                                                                         const std::string& id);
// False only for a record that clipboard collection stored (or a peer marked collected);
// a missing row is true.
StorageResult<bool> lan_record_not_clipboard_collected(storage::Connection& conn, storage::RecordKind kind,
                                                       const std::string& id);

}  // namespace tessmark::records
