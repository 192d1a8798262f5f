// Storage: the asset store. Managed paths, verified resolution, registration, snapshots,
// references and garbage collection of files, files of the data directory, images received
// from peers, and the test seams of the asset steps.
#pragma once
#include <sys/stat.h>
#include <time.h>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "storage/record_rows.h"
#include "storage/storage.h"
#include "support/json.h"
#include "support/result.h"

namespace tessmark::storage {

// ---- images received from peers ----

enum class ReceivedImageFormat { kPng, kJpeg, kTiff, kBmp, kGif, kWebp, kOther };
enum class ReceivedImageRole { kRecordImage, kRenderedAnnotation };

// Where and how a received image is stored (what the LAN import is handed).
struct ReceivedImagePlacement {
  std::string media_type;
  std::string extension;
  std::string kind;    // "image"
  std::string folder;  // relative to the data directory
  std::string name;    // "ocr_image" or "rendered_png"
};
StorageResult<ReceivedImagePlacement> lan_sync_image_placement(std::string_view record_sync_id,
                                                               ReceivedImageFormat format, ReceivedImageRole role);
// The rendered image of a source image's annotation document; the wrapper's no-rows error when none.
StorageResult<std::int64_t> annotation_rendered_asset_lookup(Connection& conn, std::int64_t source_asset_file_pk);
StorageError lan_image_inspect_error(const std::string& path, std::error_code cause);
StorageError lan_image_verify_error(const std::string& path, std::error_code cause);
StorageError lan_annotation_missing_source_error();
StorageError lan_annotation_missing_local_source_error();
StorageError lan_apply_refusal(std::string text);
// Inside the caller's write transaction, after a record stopped using the file: queued for
// collection when nothing refers to it any more and it lies in the data directory.
StorageResult<void> release_replaced_asset_file(Connection& conn, std::int64_t asset_file_pk, std::int64_t now_ms);

// ---- the asset store ----

// ---- paths and small helpers ----

// Media type by the file name's last extension (png, jpg/jpeg, bmp, tif/tiff, webp, txt, pdf).
std::optional<std::string> image_mime_for_extension(std::string_view path);
// Data directory joined with a stored relative path; refuses anything but plain names and ".".
StorageResult<std::string> managed_path_resolve(const std::string& data_dir, std::string_view managed_path);
// Plain names joined with "/"; the stored form of a managed path.
StorageResult<std::string> normalize_managed_path(std::string_view relative_path);
// Validation of a queued managed path; returns it unchanged.
StorageResult<std::string> gc_managed_path_resolve(std::string_view managed_path);
// Stored text of a quarantine location: its name components joined by "/".
std::string asset_gc_quarantine_text(std::string_view relative_path);
// Remainder of `candidate` below `base` (both absolute, plain names), names compared ignoring case.
std::optional<std::string> path_strip_prefix_ignore_case(std::string_view base, std::string_view candidate);
// Same, with names compared exactly (Linux file names are case-sensitive).
std::optional<std::string> path_strip_prefix(std::string_view base, std::string_view candidate);
// Milliseconds since the Unix epoch; absent before 1970.
std::optional<std::int64_t> filetime_to_unix_ms(const struct timespec& time);
// SHA-256 texts compared by length, then ignoring ASCII letter case.
bool sha256_text_equal(std::string_view a, std::string_view b);

// Moves `from` to `to` with write-through and never replaces an existing target
// (std::errc::file_exists then).
std::error_code move_file_write_through(const std::string& from, const std::string& to);

// ---- verified resolution of occurrences ----

struct VerifiedFileInfo {
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified_at_ms;
  mode_t mode = 0;
  std::string sha256;  // lower-case hex
};

// Hashes a file and proves it did not change while it was read. A symbolic link at the
// path is refused, never followed.
StorageResult<VerifiedFileInfo> asset_file_open_verified(const std::string& path);
// The path of the occurrence when the file there is still that occurrence; absent when the
// row is missing, not present, or nothing is at the path.
StorageResult<std::optional<std::string>> asset_file_resolve_verified(StorageState& state, std::int64_t asset_file_pk);
// The verification itself, for a row already read and the number of rows sharing its path:
// absent when nothing is at the path; Integrity errors for a file that is not (or no longer)
// the occurrence. Takes no connection.
StorageResult<std::optional<std::string>> asset_file_check_occurrence(const std::optional<std::string>& data_dir,
                                                                      const AssetFileRow& row, std::int64_t uses);
// The recorded SHA-256 of an asset file: none when no row has the key or it records no digest.
StorageResult<std::optional<std::string>> asset_file_recorded_sha256(StorageState& state, std::int64_t asset_file_pk);
// Rows that name the same location (same managed_path, or same external_path).
StorageResult<std::int64_t> asset_file_path_use_count(Connection& conn, const AssetFileRow& row);

// ---- registration ----

struct AssetFileRegistration {
  std::optional<std::int64_t> byte_size;
  std::optional<std::int64_t> modified_at_ms;
  std::string role = "primary";
  std::optional<std::string> managed_path;
  std::optional<std::string> external_path;
  std::optional<std::string> sha256;
  Json unknown_json = Json::object();
  bool is_present = true;
};

struct AssetRegistration {
  std::optional<std::int64_t> byte_size;
  std::optional<std::int64_t> created_at_ms;
  std::string kind;
  std::string status = "available";
  std::vector<AssetFileRegistration> files;
  std::optional<std::string> content_sha256;
  std::optional<std::string> media_type;
  Json unknown_json = Json::object();
};

StorageResult<void> validate_asset_record(const AssetRegistration& registration);
// Inside the caller's write transaction: reuses or inserts the assets row and one
// asset_files row per entry; returns their keys in entry order.
StorageResult<std::vector<std::int64_t>> register_asset_by_sha256(Connection& conn, const AssetRegistration& registration);
// The one key of a registration of one file; InvalidData naming the count otherwise.
StorageResult<std::int64_t> expect_single_asset_file(const std::vector<std::int64_t>& asset_file_pks);

// ---- snapshots ----

struct AssetSnapshotIdentity {
  std::string sha256;
  std::uint64_t byte_size = 0;
  std::optional<std::int64_t> modified_at_ms;
};

struct AssetSnapshot {
  std::string file_path;
  std::int64_t asset_file_pk = 0;
};

// Copies `source_path` into assets/<namespace>/<YYYY>/<MM>/<sha256>[.ext] and registers it.
StorageResult<AssetSnapshot> asset_snapshot_create(StorageState& state, const std::string& source_path,
                                                   const std::string& kind, const std::string& role,
                                                   const std::string& name_space);
StorageResult<AssetSnapshotIdentity> asset_snapshot_hash_source(const std::string& source);
StorageResult<void> asset_snapshot_verify_existing(const std::string& path, std::uint64_t byte_size,
                                                   const std::string& sha256);
StorageResult<AssetSnapshot> asset_snapshot_register(StorageState& state, const AssetRegistration& registration,
                                                     const std::string& target, bool created,
                                                     std::uint64_t byte_size, const std::string& sha256);
// Hands an unneeded snapshot to GC; on failure the error's display text.
std::optional<std::string> asset_snapshot_release(StorageState& state, std::int64_t asset_file_pk);

// ---- references and the GC queue ----

StorageResult<std::int64_t> asset_file_business_reference_count(Connection& conn, std::int64_t asset_file_pk);
StorageResult<std::int64_t> asset_file_reference_count(Connection& conn, std::int64_t asset_file_pk);
// Whether the counts above would be non-zero, without counting.
StorageResult<bool> asset_file_in_business_use(Connection& conn, std::int64_t asset_file_pk);
StorageResult<bool> asset_file_in_use(Connection& conn, std::int64_t asset_file_pk);
StorageResult<bool> asset_gc_enqueue(Connection& conn, std::int64_t asset_file_pk, std::int64_t now_ms,
                                     std::int64_t eligible_at_ms);
StorageResult<void> asset_gc_enqueue_if_unreferenced(Connection& conn, std::int64_t asset_file_pk, std::int64_t now_ms);
// Inside the caller's write transaction: keeps the file from collection for `reason` and
// withdraws its pending queue entry; refused once the collection started moving it.
StorageResult<void> retain_asset_file(Connection& conn, std::int64_t asset_file_pk, std::string_view reason,
                                      std::int64_t now_ms);
StorageResult<bool> annotation_documents_delete_for_asset(Connection& conn, std::int64_t source_asset_file_pk,
                                                          std::int64_t now_ms);

// ---- GC file-system guards ----

// The data directory as the GC found it at the start of an operation: its real path and
// its file identity, so that a folder swapped in at the same path is noticed.
struct GcDataDirReal {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
};
StorageResult<GcDataDirReal> gc_data_dir_real(const std::string& data_dir, const char* operation);

struct GcExpectedIdentity {
  std::uint64_t byte_size = 0;
  std::string sha256;
};

StorageResult<bool> gc_path_exists(const std::string& path);
StorageResult<void> gc_path_components_check(const std::string& data_dir, const std::string& path,
                                             const std::string& label);
StorageResult<void> gc_real_path_check(const std::string& data_dir, const GcDataDirReal& data_dir_real,
                                       const std::string& path, const std::string& label);
StorageResult<void> gc_regular_file_check(const std::string& data_dir, const GcDataDirReal& data_dir_real,
                                          const std::string& path, const std::string& label);
StorageResult<void> gc_directory_check(const std::string& data_dir, const GcDataDirReal& data_dir_real,
                                       const std::string& path, const std::string& label);
StorageResult<void> gc_ensure_directory(const std::string& data_dir, const GcDataDirReal& data_dir_real,
                                        const std::string& path, const std::string& label);
// A size or digest that differs from `expected` also sets *identity_changed (when given).
StorageResult<void> gc_file_identity_check(const std::string& data_dir, const GcDataDirReal& data_dir_real,
                                           const GcExpectedIdentity& expected, const std::string& path,
                                           const std::string& label, bool* identity_changed = nullptr);
StorageResult<std::string> gc_file_sha256(const std::string& path);

// ---- garbage collection ----

struct AssetGcQueueEntry {
  std::int64_t gc_pk = 0;
  std::int64_t asset_file_pk = 0;
  std::string managed_path;
  std::string expected_sha256;
  std::uint64_t expected_byte_size = 0;
  std::optional<std::string> quarantine_path;
  std::string state;
  std::uint32_t attempts = 0;
  std::int64_t eligible_at_ms = 0;
  std::optional<std::string> last_error;
};

struct AssetGcFailure {
  std::string managed_path;
  std::string error;
  std::int64_t gc_pk = 0;
  std::int64_t asset_file_pk = 0;
  bool identity_changed = false;  // the file no longer matches the identity it was queued with
};

struct AssetGcReport {
  std::vector<std::string> ocr_purged;
  std::vector<std::int64_t> files_enqueued;
  std::vector<std::int64_t> files_deleted;
  std::vector<AssetGcFailure> failures;
  std::uint64_t assets_deleted = 0;
  std::uint64_t pending = 0;
};

StorageResult<void> asset_gc_run(StorageState& state, std::int64_t now_ms, std::uint32_t limit,
                                 const std::optional<std::vector<std::int64_t>>& ids, AssetGcReport& report);
StorageResult<AssetGcReport> asset_gc_collect(StorageState& state, std::int64_t now_ms);
StorageResult<std::uint64_t> asset_gc_queue_count(StorageState& state);

StorageResult<void> asset_gc_identity_check(StorageState& state, const AssetGcQueueEntry& entry);
StorageResult<bool> asset_gc_collectable(StorageState& state, std::int64_t asset_file_pk);
StorageResult<bool> asset_gc_restore(const std::string& data_dir, const GcDataDirReal& data_dir_real,
                                     const AssetGcQueueEntry& entry, const std::string& home,
                                     const std::string& quarantine, bool* identity_changed = nullptr);
StorageResult<bool> asset_gc_delete_rows(StorageState& state, const AssetGcQueueEntry& entry);

// ---- files of the data directory ----

// Where a path lies relative to the data directory, and its content digest.
struct DataDirFileMatch {
  std::string path;                         // canonical when it could be resolved
  std::optional<std::string> managed_path;  // absent outside the data directory
  std::optional<std::string> sha256;        // absent unless a regular file
};
// A relative `path` is taken inside the data directory.
StorageResult<DataDirFileMatch> resolve_data_dir_file(StorageState& state, const std::string& path);
// Identifies `path` as exactly one unreferenced managed occurrence and queues it for the
// collector; false when the row is retained (nothing queued).
StorageResult<bool> data_dir_guard(StorageState& state, const std::string& path);
StorageResult<bool> release_managed_asset_file(StorageState& state, std::int64_t asset_file_pk,
                                               const std::string& path, std::int64_t now_ms);
// True when a record stores `path` as the location of its file (a path reference's
// original or backup path, an external asset occurrence that is present).
StorageResult<bool> storage_path_is_recorded(StorageState& state, const std::string& path);

// ---- test seams ----
// Fault-injection points: tests install a hook to change a source file between the passes
// of a snapshot, or to stop a GC pass dead between two of its steps.
enum class AssetStep {
  kSnapshotHashChunk = 1,   // after each chunk of the hash pass
  kSnapshotAfterHash = 2,   // between the hash pass and the copy pass
  kSnapshotAfterCopy = 3,   // temporary file written, before publishing
  kVerifiedHashChunk = 4,   // after each chunk of a verified read of an occurrence
  kGcBeforeMoving = 10,     // identity and collectability proven, no change made yet
  kGcAfterMovingMark = 11,  // state 'moving' committed, file still at home
  kGcAfterQuarantine = 12,  // file moved into .asset-trash
  kGcAfterAbsentMark = 13,  // is_present = 0 committed
  kGcAfterDelete = 14,      // quarantined file deleted, rows still there
  kGcAfterRestoreMove = 15, // file moved back home, rows not yet updated
};
using AssetStepHook = std::function<void(AssetStep step)>;
// Not synchronised: set it only while no store work runs.
void set_asset_step_hook(AssetStepHook hook);

}  // namespace tessmark::storage
