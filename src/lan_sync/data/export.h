// The sending side of the exchange: one local record read into a snapshot, and the change that
// carries only what differs from the baseline (the snapshot last exchanged for it). Rows come
// from records/record_sync.h; every call runs on the connection and inside the transaction of
// its caller and writes nothing but the session's group wire keys.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lan_sync/wire/records.h"
#include "records/record_sync.h"
#include "storage/storage.h"
#include "support/clock.h"

namespace tessmark::image_codec {
struct DecodedImage;
}

namespace tessmark::lan_sync {

using records::AssetFileColumns;
using records::Membership;
using records::RecordOrganization;


// ---- organisation ----

// The organisation part of an outgoing change from the current organisation and the one last
// exchanged (none: never exchanged). New group wire keys are `key_namespace` + ":" + the local
// group id, kept in the session's wire-key table. None: nothing to send.
storage::StorageResult<std::optional<SyncOrganization>> lan_build_organization_change(
    storage::Connection& conn, std::string_view key_namespace, SyncRecordKind kind, const RecordOrganization& current,
    const std::optional<RecordOrganization>& base, const SyncScope& scope);

// The last step of an apply: a part this device changed since the baseline (`before` differs
// from `baseline`) keeps the baseline's value in `fresh`, so the next export still sends it.
void keep_local_organisation_changes(RecordOrganization& fresh, const std::optional<RecordOrganization>& before,
                                     const std::optional<RecordOrganization>& baseline);

// ---- OCR records ----

struct OcrAnnotationPart {
  std::string rendered_identity;  // rendered digest, else "asset:<pk>:<updated_at_ms>"
  Json document;
  std::uint32_t source_width = 0, source_height = 0, output_width = 0, output_height = 0;
};

struct OcrSyncSnapshot {
  RecordOrganization organisation;
  std::optional<AssetFileColumns> image;
  std::optional<AssetFileColumns> rendered;
  std::optional<records::OcrAnnotationMeta> annotation_meta;  // only with `rendered`
  std::string id;
  std::int64_t record_pk = 0;
  std::int64_t row_version = 0;
  bool favorite = false;
  // Filled by lan_load_ocr_versions:
  SyncContent content;
  std::optional<std::string> image_digest;
  std::optional<OcrAnnotationPart> annotation;
};

// The row part of the snapshot (no content, digest or annotation); none when no live record
// has that id.
storage::StorageResult<std::optional<OcrSyncSnapshot>> lan_load_ocr_record_for_sync(storage::Connection& conn,
                                                                                    const std::string& id);
// Completes the row part, taking content, digest and annotation from the baseline where the
// row version, asset rows and annotation metadata are unchanged.
storage::StorageResult<OcrSyncSnapshot> lan_load_ocr_versions(storage::Connection& conn, storage::StorageState& store,
                                                              OcrSyncSnapshot row,
                                                              const std::optional<OcrSyncSnapshot>& baseline);
storage::StorageResult<std::optional<SyncChange>> lan_build_ocr_change(
    storage::Connection& conn, std::string_view group_key_prefix, storage::StorageState& store, const std::string& key,
    const OcrSyncSnapshot& current, const std::optional<OcrSyncSnapshot>& baseline, const SyncScope& scope);

// ---- paste items and path references ----

struct PasteSyncSnapshot {
  AssetFileColumns asset;
  RecordOrganization organisation;
  std::int64_t item_pk = 0;
  std::string id;
  SyncRecordKind kind = SyncRecordKind::kPasteText;
  std::optional<std::string> text;  // text items
  std::int64_t modified_at_ms = 0;
  bool favorite = false;
  std::optional<std::string> image_digest;  // image items
};

// The row (path_ref_pk, id, original_path, backup location, filename, created_at_ms,
// favourite) and its organisation.
struct PathSyncSnapshot : records::PathSyncRow {
  RecordOrganization organisation;
};

storage::StorageResult<std::optional<PasteSyncSnapshot>> lan_load_paste_item_for_sync(storage::Connection& conn,
                                                                                      storage::StorageState& store,
                                                                                      const std::string& id);
storage::StorageResult<std::optional<SyncChange>> lan_build_paste_change(
    storage::Connection& conn, std::string_view group_key_prefix, storage::StorageState& store, const std::string& key,
    const PasteSyncSnapshot& current, const std::optional<PasteSyncSnapshot>& baseline, const SyncScope& scope);

storage::StorageResult<std::optional<PathSyncSnapshot>> lan_load_path_reference_for_sync(storage::Connection& conn,
                                                                                        const std::string& id);
// The local file to send: the original when it is reachable, else the backup (a relative one
// under the data directory). Reads no content.
storage::StorageResult<std::string> lan_choose_path_file(storage::StorageState& store, const PathSyncSnapshot& snapshot);
// The created path_file change of a one-off transfer around a staged file.
SyncChange lan_build_path_file_change(const std::string& key, std::int64_t created_at_ms, bool favorite,
                                      const SyncFile& file);
// The transfer group when it still describes the sender's content group; none without one;
// "SYNC_TRANSFER_CHANGED" (or a check's text) when it does not.
LanResult<std::optional<TransferGroup>> lan_resolve_local_groups(storage::StorageState& store, storage::RecordKind kind,
                                                                 const std::string& record_id,
                                                                 const std::optional<TransferGroup>& group);
// Adds a transfer group to a one-off transfer's change once it still matches the content group.
LanStatus attach_transfer_group(storage::StorageState& store, storage::RecordKind kind, const std::string& record_id,
                                const std::optional<TransferGroup>& group, SyncChange& change);

// The name and size of a local file for a path_file change (digest left to the staging):
// "SYNC_FILE_UNAVAILABLE", "SYNC_FILE_NOT_REGULAR", "SYNC_FILE_INVALID" or "SYNC_FILE_TOO_LARGE".
LanStatus check_sync_file_path(std::string_view path);
LanResult<std::pair<std::string, std::uint64_t>> describe_sync_file(const std::string& path);

// ---- image payloads ----

// The bytes of an image asset, checked to be the imported file: present, at most 24 MiB, inside
// the data directory (or a plain local path), a regular file, equal to its recorded digest.
storage::StorageResult<std::string> lan_read_sync_image(storage::StorageState& store, const AssetFileColumns& row);
// The recorded digest when well formed, else the digest of the bytes read.
storage::StorageResult<std::string> lan_image_digest(storage::StorageState& store, const AssetFileColumns& row);
// The image as it travels: a still WebP becomes PNG; then the image check of received images.
storage::StorageResult<SyncImage> lan_export_image_payload(storage::StorageState& store, const AssetFileColumns& row);
// PNG of decoded pixels with the colour profile and EXIF block kept; at most 24 MiB.
storage::StorageResult<std::string> encode_sync_png_snapshot(const image_codec::DecodedImage& image,
                                                            const std::optional<std::string>& icc,
                                                            const std::optional<std::string>& exif);

}  // namespace tessmark::lan_sync
