// Records: the rows LAN sync reads and writes when it applies a change received from a
// peer: one record's state as the exchange compares it, and one writer per part (content,
// image, annotation, favourite, marks, group, tags, paste and path rows). Every writer runs
// inside the caller's record_write_transaction; the three-way decision is LAN sync's.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/records.h"
#include "storage/record_rows.h"
#include "storage/storage.h"
#include "support/json.h"

namespace tessmark::records {

// The legacy group membership kept in a record's unknown_json ("imageGroup" for OCR
// records, "recordGroup" for the other kinds).
struct SyncMembership {
  std::string id;
  std::string name;
  std::uint64_t position = 0;
  std::optional<std::int64_t> created_at_ms;
  bool operator==(const SyncMembership&) const = default;
};

struct SyncAnnotationRow {
  Json document;
  std::int64_t source_width = 0, source_height = 0, output_width = 0, output_height = 0;
  std::int64_t rendered_asset_file_pk = 0;
  std::optional<std::string> rendered_sha256;
};

// One live record (OCR records soft-deleted count as gone) with what the exchange compares.
struct SyncRecordRow {
  storage::RecordKind kind = storage::RecordKind::kOcr;
  std::string id;
  std::int64_t pk = 0;
  std::optional<storage::OcrRecordRow> ocr;  // with its versions in order
  std::optional<storage::PasteItemRow> paste;
  std::optional<storage::PathReferenceRow> path;
  // The record's file: the OCR image, the paste file, the path reference's backup.
  std::optional<std::int64_t> asset_file_pk;
  std::optional<std::string> asset_sha256;        // as recorded, lower case
  std::optional<std::string> asset_managed_path;
  std::optional<SyncAnnotationRow> annotation;    // OCR records with an annotated image
  bool favorite = false;
  bool collected = false;
  std::optional<SyncMembership> group;
  // The peer's key of the group, when this session received it under one.
  std::optional<std::string> group_wire_key;
  std::vector<std::string> tag_names;  // the record's own tags (no system tags), sorted
  std::string note;
  std::int64_t note_updated_at_ms = 0;  // 0: no note row
  bool pin_history = false, pin_favorites = false, pin_archive = false;
};

StorageResult<std::optional<SyncRecordRow>> sync_record_row_read(storage::Connection& conn, storage::RecordKind kind,
                                                                 const std::string& id);
// Any row with the id, soft-deleted OCR records included.
StorageResult<bool> sync_record_id_exists(storage::Connection& conn, storage::RecordKind kind, const std::string& id);

// ---- OCR records ----

struct SyncOcrContent {
  std::int64_t timestamp_ms = 0;
  std::string result;
  std::optional<std::string> ocr_status, prompt_name, prompt_text, engine, model;
  std::vector<storage::OcrVersionRow> versions;  // ordinals follow the order
};
// A new record: empty result, row_version 1, the next sort key; answers record_pk.
StorageResult<std::int64_t> sync_ocr_record_insert(storage::Connection& conn, const std::string& id,
                                                   std::int64_t timestamp_ms, std::optional<std::int64_t> image_pk,
                                                   std::int64_t now_ms);
// The content and the versions, replaced as a whole.
StorageResult<void> sync_ocr_content_write(storage::Connection& conn, std::int64_t record_pk,
                                           const SyncOcrContent& content);
StorageResult<void> sync_ocr_image_set(storage::Connection& conn, std::int64_t record_pk, std::int64_t image_pk);
StorageResult<void> sync_ocr_row_version_bump(storage::Connection& conn, std::int64_t record_pk, std::int64_t now_ms);

// The rendering of the source image's annotation document, none without one.
StorageResult<std::optional<std::int64_t>> sync_annotation_rendered_pk(storage::Connection& conn,
                                                                       std::int64_t source_asset_file_pk);
StorageResult<void> sync_annotation_clear(storage::Connection& conn, std::int64_t source_asset_file_pk);
StorageResult<void> sync_annotation_write(storage::Connection& conn, std::int64_t source_asset_file_pk,
                                          const SyncAnnotationRow& annotation, std::int64_t now_ms);

// ---- marks kept in unknown_json ----

// Set only, never cleared by a peer. Stored by name: keep the values.
enum class SyncMark : std::uint8_t { kSyncReceived = 0, kTransferReceived = 1, kClipboardCollected = 2 };
StorageResult<void> sync_mark_set(storage::Connection& conn, storage::RecordKind kind, const std::string& id,
                                  SyncMark mark);
// favoriteAtMs set to `now_ms`, or removed (with the OCR record's favourites pin).
StorageResult<void> sync_favorite_write(storage::Connection& conn, storage::RecordKind kind, const std::string& id,
                                        bool favorite, std::int64_t now_ms);

// ---- organisation ----

// The session's map between peers' group keys and local group ids (a temporary table of
// the write connection, created when missing).
StorageResult<std::optional<std::string>> sync_group_local_id(storage::Connection& conn, storage::RecordKind kind,
                                                              const std::string& wire_key);
StorageResult<void> sync_group_key_remember(storage::Connection& conn, storage::RecordKind kind,
                                            const std::string& local_id, const std::string& wire_key);
// Records of the kind in the group other than `id`.
StorageResult<std::int64_t> sync_group_other_members(storage::Connection& conn, storage::RecordKind kind,
                                                     const std::string& id, const std::string& group_id);
// The membership written, or removed for none.
StorageResult<void> sync_group_write(storage::Connection& conn, storage::RecordKind kind, const std::string& id,
                                     const std::optional<SyncMembership>& membership);
// The record's tags become its system tags and then `names` (normalised; tags created when
// no tag has the name's key), without the privacy re-evaluation of a user's tag change.
StorageResult<void> sync_tags_replace(storage::Connection& conn, storage::RecordKind kind, const std::string& id,
                                      const std::vector<std::string>& names);

StorageResult<bool> sync_record_is_favorite(storage::Connection& conn, storage::RecordKind kind, const std::string& id);

// A transferred group's membership: joined only by a record without a group, and only
// when no member of the group tells another story (InvalidData "SYNC_TRANSFER_CHANGED").
struct SyncTransferGroup {
  std::string id;
  std::string name;
  std::uint64_t position = 0;
  std::optional<std::int64_t> created_at_ms;
  std::uint64_t count = 0;
};
StorageResult<void> sync_transfer_group_join(storage::Connection& conn, storage::RecordKind kind, const std::string& id,
                                             const SyncTransferGroup& group);

// ---- paste items and path references ----

// A paste text that lost an edit made on both devices, kept once as a version of the item
// (the item's version list), so neither device loses it. False when the item is gone or
// already keeps that text as such a version.
StorageResult<bool> sync_paste_text_version_keep(storage::Connection& conn, const std::string& id,
                                                 const std::string& text, std::int64_t now_ms);

struct SyncPasteWrite {
  std::string id;
  bool is_image = false;
  std::optional<std::string> text;
  std::int64_t asset_file_pk = 0;
  std::string filename;
  std::int64_t byte_size = 0;
  std::int64_t line_count = 0;
  std::int64_t modified_at_ms = 0;
};
StorageResult<void> sync_paste_item_insert(storage::Connection& conn, const SyncPasteWrite& item);
StorageResult<void> sync_paste_item_update(storage::Connection& conn, const SyncPasteWrite& item);
struct SyncPathReferenceWrite {
  std::string id;
  std::string original_path;
  std::int64_t backup_asset_file_pk = 0;
  std::string backup_path;
  std::string filename;
  std::int64_t byte_size = 0;
  std::int64_t created_at_ms = 0;
};
StorageResult<void> sync_path_reference_insert(storage::Connection& conn, const SyncPathReferenceWrite& reference);
StorageResult<void> sync_paste_item_time_set(storage::Connection& conn, const std::string& id, std::int64_t modified_at_ms);

}  // namespace tessmark::records
