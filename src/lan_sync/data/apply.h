// Applying a change received from a peer to the record store: one write transaction per
// change, part by part three-way against the baseline (the state last exchanged), so a part
// edited here since then survives. Received images become content-addressed files that are
// never overwritten. Nothing here starts a thread or keeps state between calls; the session
// keeps the ledgers and stores the new baselines.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lan_sync/data/received_files.h"
#include "lan_sync/data/three_way.h"
#include "lan_sync/wire/change_checks.h"
#include "records/record_sync_apply.h"
#include "storage/record_facets.h"
#include "storage/storage.h"
#include "support/undo_journal.h"

namespace tessmark::lan_sync {

// What the session hands every applier besides the change.
struct ApplyContext {
  // Both devices edited a part since the baseline: true when the sending device's edit
  // wins (its peer id is the greater one, remote_wins_conflicts). Decided the same way on
  // both devices, so they converge.
  bool remote_wins_ties = false;
  storage::RetentionPolicy retention;
  // This device's peer id: a local group the session has no wire key for yet goes under
  // this namespace ("<peer id>:<group id>"), as the sending side mints it.
  std::string local_peer_id;
  // kDeferred for the changes of one received batch: each change stays its own transaction,
  // wholly in or out, with its files synced before its commit; only the commit's own sync
  // is left to lan_apply_sync_batch. Path references always sync: their staged file is
  // settled right after the commit.
  storage::CommitSync commit_sync = storage::CommitSync::kEach;
  // When the group last took a round of this device (its delivered mark) in an earlier
  // launch. A note stored here after it, on a record whose baseline a restart lost, was made
  // here while the group could not have it.
  std::optional<std::int64_t> delivered_before_ms;
};

// Parts edited here since the last send that the apply left as they were: the next send
// still carries them.
struct UnsentParts {
  bool content = false;  // a paste's text or image, with the time
  bool favorite = false, group = false, tags = false, note = false, pins = false;
  bool any() const { return content || favorite || group || tags || note || pins; }
};

// The favourite, group, tags and pins an apply wrote from the received change, and of them
// those edited here since the baseline (a conflict the sending device won).
struct TakenParts {
  UnsentParts taken, over_edit;
};
TakenParts lan_parts_taken(const MergePlan& plan);

// The parts of a record held here that stayed over the group's state, with the group's value
// of each (in `groups`; the text under content), and those edited here that a change
// neither carries nor states whole: the group's value is unknown, so they are sent again.
struct PartsMetAway {
  UnsentParts parts;
  RecordSnapshot groups;
  UnsentParts resend;
  bool any() const { return parts.any() || resend.any(); }
  // The group's note when it yielded: the window is told of it.
  std::optional<std::string> lost_note() const {
    return parts.note ? std::optional(groups.note) : std::nullopt;
  }
};

// A record held here with no agreed baseline (a restart lost it) meets the group's state: each
// part the user edited here after the delivered mark (storage/local_edits.h) that differs from
// the group's is this device's edit the group never had. The group's value becomes the
// baseline's, so the part stays and is sent as the later edit. Without any recorded edit of
// the record, a note stored after the mark counts only when edits were not kept yet then.
storage::StorageResult<PartsMetAway> lan_parts_edited_away(storage::Connection& conn, storage::RecordKind kind,
                                                           const records::SyncRecordRow& row, const SyncChange& change,
                                                           const ApplyContext& context, RecordSnapshot& baseline);
// Keeps the group's note and paste text that lost as versions of the record (an OCR record's
// text is the applier's), and has the record looked at again so the next cycle sends what stayed.
storage::StorageResult<void> lan_keep_parts_met_away(storage::Connection& conn, storage::RecordKind kind,
                                                     const std::string& local_id, const PartsMetAway& met);

// Makes every change applied so far durable with one sync; answers before the batch is
// acknowledged. A power loss before it can drop only whole changes from the batch's end,
// whose published files the start-up sweep removes.
LanResult<void> lan_apply_sync_batch(storage::StorageState& store);

std::int64_t lan_apply_now_ms();
// The retention rules of the archive pass after an apply: age rules as configured; the
// count rule only for the kind of a record just created.
storage::RetentionPolicy lan_apply_retention(const storage::RetentionPolicy& retention, storage::RecordKind kind,
                                             bool created);

// The record as the exchange compares it; the group under the peer's key when the session
// received it under one.
RecordSnapshot sync_snapshot_of(const records::SyncRecordRow& row, std::string_view key_namespace);

// ---- received images (content-addressed files below the data directory) ----

struct SyncImageImport {
  std::string_view bytes;
  std::string sha256;       // lower-case hex of `bytes`; names the file
  std::string extension;    // without the dot
  std::string media_type;
  std::string kind;         // asset kind
  std::string directory;    // "/"-separated, below the data directory
  std::string role;         // role of the file occurrence
};

// Publishes the bytes at <data>/<directory>/<sha256 of the key>/<sha256>.<extension>
// (reusing a file already there only when its size and digest match, never replacing one)
// and registers it. Every file it published is appended to `created_files`, which the
// caller removes when its transaction fails. Inside the caller's write transaction.
storage::StorageResult<std::int64_t> lan_import_sync_image(storage::Connection& conn, const std::string& data_dir,
                                                           const std::string& sync_key, const SyncImageImport& request,
                                                           std::vector<std::string>& created_files);
// The record's image (role "ocr_image") or an annotation's rendering ("rendered_png").
storage::StorageResult<std::int64_t> lan_import_ocr_image(storage::Connection& conn, const std::string& data_dir,
                                                          const std::string& sync_key, const VerifiedSyncImage& image,
                                                          bool rendered, std::vector<std::string>& created_files);
// Best effort: the files of a failed apply go again.
void lan_remove_created_files(const std::vector<std::string>& created_files);

// At start, before any apply runs: files under the received-image folders that no
// asset_files row registers (left by an apply killed between publishing and its commit)
// and stale temporary files are removed. Answers how many files went.
std::size_t lan_sweep_unregistered_images(storage::StorageState& store);

// ---- organisation ----

// Note, group, tags and pins of a received organisation, each only where the plan says the
// received value is taken. Answers whether the record's organisation changed.
storage::StorageResult<bool> lan_apply_groups_and_tags(storage::Connection& conn, storage::RecordKind kind,
                                                       const std::string& local_id,
                                                       const std::optional<SyncOrganization>& organization,
                                                       const MergePlan& plan);
storage::StorageResult<void> lan_mark_sync_received(storage::Connection& conn, storage::RecordKind kind,
                                                    const std::string& local_id);
storage::StorageResult<void> lan_mark_transfer_received(storage::Connection& conn, storage::RecordKind kind,
                                                        const std::string& local_id);
// A created record joins the local group derived from the change's transfer group.
storage::StorageResult<void> lan_apply_transfer_group(storage::Connection& conn, const SyncChange& change,
                                                      storage::RecordKind kind, const std::string& local_id);

// Where the next baseline keeps a part the stored record no longer equals.
UnsentParts unsent_parts(const RecordSnapshot& next, const RecordSnapshot& stored);

// ---- OCR records ----

struct OcrApplyOutcome {
  bool applied = false;  // false: not applied (nothing written; later changes of the key are ignored)
  std::optional<RecordSnapshot> new_baseline;
  storage::ArchivedRecords archived;
  bool changed = false;
  bool image_replaced = false;
  bool record_created = false;
  int conflicts = 0;  // parts both sides edited since the baseline
  UnsentParts unsent;
  PartsMetAway met_away;  // parts kept over the group's state (lan_parts_edited_away)
  TakenParts taken;
};

// The local id of another device's OCR record received under `sync_key`: "lan-" + SHA-256.
std::string lan_ocr_local_id(const std::string& sync_key);

// Takes the store's write connection itself; the caller must not hold it. `held_copy`: the
// baseline is the copy held here, sent again after a restart (PasteLedgerEntry::held_copy).
storage::StorageResult<OcrApplyOutcome> lan_apply_ocr_record_change(storage::StorageState& store,
                                                                    const std::string& local_id,
                                                                    const std::optional<RecordSnapshot>& baseline,
                                                                    const SyncChange& change,
                                                                    std::vector<std::string>& created_files,
                                                                    const ApplyContext& context,
                                                                    bool held_copy = false);

// ---- paste items ----

struct PasteLedgerEntry {
  std::optional<RecordSnapshot> baseline;  // none: known, never applied again this session
  std::string local_id;
  SyncRecordKind record_kind = SyncRecordKind::kPasteText;
  // The baseline is the copy held here, sent again after a restart, not a state agreed with
  // the group: a note written here since the delivered mark still counts as edited here.
  bool held_copy = false;
  bool operator==(const PasteLedgerEntry&) const = default;
};
struct PasteLedger {
  JournaledMap<std::map<std::string, PasteLedgerEntry>> entries;  // by sync key
  JournaledMap<std::map<std::string, std::string>> key_by_id;

  // Opens the undo journal of each part.
  void journal(UndoJournal& j) {
    j.watch(entries);
    j.watch(key_by_id);
  }
};

struct AppliedPasteChange {
  std::string local_id;
  storage::ArchivedRecords archived;
  bool inserted = false;
  bool content_changed = false;
  SyncRecordKind record_kind = SyncRecordKind::kPasteText;
  int conflicts = 0;
  UnsentParts unsent;
  PartsMetAway met_away;  // parts kept over the group's state (lan_parts_edited_away)
  TakenParts taken;
};

// "lan-paste-" (or "lan-live-" for live text) and the SHA-256 of the key.
std::string lan_paste_local_id(std::string_view sync_key, bool live);
// Nothing when the change was not applied or changed nothing; an error text otherwise.
LanResult<std::optional<AppliedPasteChange>> lan_apply_paste_change(PasteLedger& ledger, storage::StorageState& store,
                                                                    const SyncChange& change,
                                                                    const ApplyContext& context, bool live);

// ---- path references ----

struct PathLedgerEntry {
  std::optional<RecordSnapshot> baseline;  // none: known, never applied again this session
  std::string local_id;
  bool held_copy = false;  // as PasteLedgerEntry::held_copy
  bool operator==(const PathLedgerEntry&) const = default;
};
struct PathLedger {
  JournaledMap<std::map<std::string, PathLedgerEntry>> entries;  // by sync key
  JournaledMap<std::map<std::string, std::string>> key_by_id;

  void journal(UndoJournal& j) {
    j.watch(entries);
    j.watch(key_by_id);
  }
};

// A received file published below the data directory and waiting for its registration,
// with the image media type the transfer recognised in it (none: not an image).
struct StagedFile {
  std::unique_ptr<PendingReceive> receive;
  std::optional<std::string> image_media_type;
};
// Hands over the staged file of a change (none when its bytes have not arrived), storing it
// first when the transfer left it in the temporary area; a code text on failure.
using StagedFileSource = std::function<LanResult<std::optional<StagedFile>>(const SyncChange&)>;

// "lan-file-" and the SHA-256 of the key.
std::string lan_path_local_id(std::string_view sync_key);
// A new reference takes the staged file as its backup; an image sent alone by a transfer
// becomes an OCR record instead. The staged file is confirmed after the commit, and rolled
// back (after the transaction has ended) when the apply fails.
LanResult<std::optional<AppliedPasteChange>> lan_apply_path_reference_change(PathLedger& ledger,
                                                                             storage::StorageState& store,
                                                                             const StagedFileSource& staged,
                                                                             const SyncChange& change,
                                                                             const ApplyContext& context);

}  // namespace tessmark::lan_sync
