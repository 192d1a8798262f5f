// A received path reference written into the store in one transaction: a new one takes its
// staged received file as backup; an image a transfer sent alone becomes an OCR record;
// a known one follows the peer's favourite and organisation where this device kept them, and
// one held from before a restart takes the group's state over its copy.
#include "lan_sync/data/apply.h"
#include "lan_sync/wire/failure_code.h"
#include "records/record_maintenance.h"
#include "storage/assets.h"
#include "support/hash.h"

namespace tessmark::lan_sync {

using storage::RecordKind;
using storage::StorageError;
using storage::StorageResult;

// The id depends on the key alone, so a key that arrives again finds the row it made before, even
// with an empty ledger. Path references and OCR records made here share it, which is why both
// kinds are looked up under one id.
std::string lan_path_local_id(std::string_view sync_key) { return "lan-file-" + sha256_hex(sync_key); }

namespace {

// What the transaction hands back. Left at its defaults it means nothing was written and the row
// has no state to compare with later.
struct PathOutcome {
  bool applied = false;
  bool registered = false;  // the staged file is the backup of a committed row
  // Empty when the row is gone or became an OCR record; the ledger stores it as it is, and an
  // entry without a baseline makes later changes of that key do nothing.
  std::optional<RecordSnapshot> baseline;
  std::optional<AppliedPasteChange> result;
};

// Writes one asset with exactly one file at the staged target and returns that file's key. It runs
// inside the caller's transaction and needs `change.file`, which both callers check first.
StorageResult<std::int64_t> register_staged(storage::Connection& conn, const SyncChange& change, const StagedFile& file,
                                            bool as_image) {
  auto managed = storage::normalize_managed_path(file.receive->target());
  if (!managed) return std::unexpected(managed.error());
  storage::AssetRegistration reg;
  reg.kind = as_image ? "image" : "file";
  reg.content_sha256 = change.file->sha256;
  // The media type is dereferenced unchecked: only `image_in` passes `as_image`, and it is chosen
  // only when the staged file has one.
  reg.media_type = as_image ? *file.image_media_type : "application/octet-stream";
  reg.byte_size = static_cast<std::int64_t>(change.file->size);
  storage::AssetFileRegistration occurrence;
  occurrence.role = as_image ? "ocr_image" : "path_backup";
  occurrence.managed_path = *managed;
  occurrence.sha256 = change.file->sha256;
  occurrence.byte_size = reg.byte_size;
  reg.files.push_back(std::move(occurrence));
  auto keys = storage::register_asset_by_sha256(conn, reg);
  if (!keys) return std::unexpected(keys.error());
  return storage::expect_single_asset_file(*keys);
}

StorageError not_ready() { return StorageError::invalid_data("SYNC_FILE_NOT_READY"); }

// Merges a change into the row, or makes the row when there is none. `baseline` is the last agreed
// state; `held` says it is only this device's copy. With neither, and no row, the reference is
// created from the staged file.
StorageResult<PathOutcome> reference_in(storage::Connection& conn, const std::string& data_dir,
                                        const std::string& local_id, std::optional<RecordSnapshot> baseline,
                                        const SyncChange& change, const std::optional<StagedFile>& staged,
                                        const ApplyContext& context, bool held) {
  PathOutcome out;
  auto row = records::sync_record_row_read(conn, RecordKind::kPathRef, local_id);
  if (!row) return std::unexpected(row.error());
  if (!baseline && *row) {
    // The id is this key's own: the reference came here in a session whose bookkeeping is gone
    // (a restart). The copy held counts as the last one synced, so the group's edits apply.
    baseline = sync_snapshot_of(**row, context.local_peer_id);
    held = true;
  }
  // The empty outcome puts a ledger entry without a baseline, so a reference deleted here stays
  // deleted. Past this line `held` implies both a row and a baseline, which the dereferences below
  // rely on.
  if ((baseline || held) && !*row) return out;  // deleted here since the baseline
  PartsMetAway met;
  // Worked out from the row as it stood before the writes below, and stored only after them.
  if (held) {
    auto away = lan_parts_edited_away(conn, RecordKind::kPathRef, **row, change, context, *baseline);
    if (!away) return std::unexpected(away.error());
    met = std::move(*away);
  }
  out.applied = true;
  bool creating = !*row;
  // For a new reference this stays an empty snapshot with just its kind, so the merge sees no
  // local values.
  RecordSnapshot local;
  local.kind = SyncRecordKind::kPathFile;
  if (*row) local = sync_snapshot_of(**row, context.local_peer_id);
  // Planned before any write, because `local` must be the state the change met; the next baseline
  // is computed from the same plan and snapshot.
  MergePlan plan = plan_merge(baseline, local, received_parts(change), context.remote_wins_ties);
  std::int64_t now = lan_apply_now_ms();
  bool changed = false;
  if (creating) {
    // A file can be missing here although the caller looked first: if the row existed at that
    // read, nothing was staged, and a deletion before this transaction leaves nothing to create
    // from.
    if (!change.file || !staged) return std::unexpected(not_ready());
    auto pk = register_staged(conn, change, *staged, false);
    if (!pk) return std::unexpected(pk.error());
    const std::string& managed = staged->receive->target();
    // The full path is the data directory, a slash and the managed path: "/d" and "a/b" give
    // "/d/a/b". The caller has already refused a staged file when there is no data directory.
    records::SyncPathReferenceWrite ref{local_id,        data_dir + "/" + managed,
                                        *pk,             managed,
                                        change.file->name, static_cast<std::int64_t>(change.file->size),
                                        change.timestamp.value_or(now)};
    if (auto r = records::sync_path_reference_insert(conn, ref); !r) return std::unexpected(r.error());
    out.registered = true;
    changed = true;
  }
  // Both tests are needed: the change may carry no favourite, and the plan may keep the local one.
  if (change.favorite && part_decision_writes(plan.favorite)) {
    if (auto r = records::sync_favorite_write(conn, RecordKind::kPathRef, local_id, *change.favorite, now); !r)
      return std::unexpected(r.error());
    changed = true;
  }
  if (plan.collected) {
    if (auto r = records::sync_mark_set(conn, RecordKind::kPathRef, local_id, records::SyncMark::kClipboardCollected);
        !r)
      return std::unexpected(r.error());
    changed = true;
  }
  auto org = lan_apply_groups_and_tags(conn, RecordKind::kPathRef, local_id, change.organization, plan);
  if (!org) return std::unexpected(org.error());
  if (met.any())
    if (auto r = lan_keep_parts_met_away(conn, RecordKind::kPathRef, local_id, met); !r)
      return std::unexpected(r.error());
  // Must come before `met` is moved into the result below.
  changed = changed || *org || met.any();
  // Only a new row is marked as received, as a transfer or as a sync depending on its key; an
  // existing row keeps the marks it has.
  if (creating) {
    auto marked = sync_key_is_transfer(change.key) ? lan_mark_transfer_received(conn, RecordKind::kPathRef, local_id)
                                                   : lan_mark_sync_received(conn, RecordKind::kPathRef, local_id);
    if (!marked) return std::unexpected(marked.error());
    if (auto r = lan_apply_transfer_group(conn, change, RecordKind::kPathRef, local_id); !r)
      return std::unexpected(r.error());
  }
  // When nothing was written there is no result, no retention pass and no change note, but the
  // baseline below is still brought up to date.
  if (changed) {
    auto archived =
        records::archive_by_retention(conn, lan_apply_retention(context.retention, RecordKind::kPathRef, creating), {});
    if (!archived) return std::unexpected(archived.error());
    out.result = AppliedPasteChange{local_id, std::move(*archived), creating, creating, SyncRecordKind::kPathFile,
                                    plan.conflicts, {}, std::move(met)};
    out.result->taken = lan_parts_taken(plan);
    records::note_record_change(conn, RecordKind::kPathRef, {local_id},
                                creating ? records::RecordChange::kCreated : records::RecordChange::kUpdated);
  }
  // Read back after every write, retention included, so the baseline describes what is really
  // stored. If the row is gone, the baseline stays empty.
  auto after = records::sync_record_row_read(conn, RecordKind::kPathRef, local_id);
  if (!after) return std::unexpected(after.error());
  if (*after) {
    const RecordSnapshot stored = sync_snapshot_of(**after, context.local_peer_id);
    out.baseline = next_baseline(baseline, local, stored, plan);
    if (out.result) out.result->unsent = unsent_parts(*out.baseline, stored);
  }
  return out;
}

// Only creates, never merges: its outcome has no baseline, so the ledger ignores later changes of
// the key.
StorageResult<PathOutcome> image_in(storage::Connection& conn, const std::string& local_id, const SyncChange& change,
                                    const StagedFile& staged, const ApplyContext& context) {
  PathOutcome out;
  auto ocr = records::sync_record_id_exists(conn, RecordKind::kOcr, local_id);
  if (!ocr) return std::unexpected(ocr.error());
  auto ref = records::sync_record_id_exists(conn, RecordKind::kPathRef, local_id);
  if (!ref) return std::unexpected(ref.error());
  // Either kind under this id means the file has already been taken. `registered` stays false, so
  // the caller drops the staged file.
  if (*ocr || *ref) return out;
  if (!change.file) return std::unexpected(not_ready());
  auto pk = register_staged(conn, change, staged, true);
  if (!pk) return std::unexpected(pk.error());
  std::int64_t now = lan_apply_now_ms();
  if (auto r = records::sync_ocr_record_insert(conn, local_id, change.timestamp.value_or(now), *pk, now); !r)
    return std::unexpected(r.error());
  if (change.favorite == true)
    if (auto r = records::sync_favorite_write(conn, RecordKind::kOcr, local_id, true, lan_apply_now_ms()); !r)
      return std::unexpected(r.error());
  if (auto r = lan_mark_transfer_received(conn, RecordKind::kOcr, local_id); !r) return std::unexpected(r.error());
  storage::RetentionPolicy retention = context.retention;
  // Count limits are switched off on a copy of the policy for the two kinds this write added
  // nothing to, so an arriving image does not push out their rows by count.
  retention.paste.count_enabled = retention.path_ref.count_enabled = false;
  auto archived = records::archive_by_retention(conn, retention, {});
  if (!archived) return std::unexpected(archived.error());
  records::note_record_change(conn, RecordKind::kOcr, {local_id}, records::RecordChange::kCreated);
  out.applied = out.registered = true;
  out.result = AppliedPasteChange{local_id, std::move(*archived), true, true, SyncRecordKind::kOcr, 0};
  return out;
}

}  // namespace

// Resolves the key to a local id, stages a file if one is needed, writes in one transaction, then
// confirms the file and updates the ledger. Failures return before the ledger is touched.
LanResult<std::optional<AppliedPasteChange>> lan_apply_path_reference_change(PathLedger& ledger,
                                                                             storage::StorageState& store,
                                                                             const StagedFileSource& staged_source,
                                                                             const SyncChange& change,
                                                                             const ApplyContext& context) {
  std::optional<RecordSnapshot> baseline;
  std::string local_id;
  bool known = false;
  bool held = false;  // the baseline is the copy held here, not a state agreed with the group
  if (auto found = ledger.entries.find(change.key); found != ledger.entries.end()) {
    if (!found->second.baseline) return std::optional<AppliedPasteChange>();
    baseline = found->second.baseline;
    local_id = found->second.local_id;
    known = true;
    held = found->second.held_copy;
  } else if (const std::string own = context.local_peer_id + ":path-";
             !context.local_peer_id.empty() && change.key.size() > own.size() && change.key.starts_with(own)) {
    // This device's own reference, exchanged in a launch whose bookkeeping is gone: the key
    // names it here and the copy held counts as the last one synced, so the group's edits
    // apply; its file is here already. One deleted here is not made again.
    local_id = change.key.substr(own.size());
    // For peer "p1" the key "p1:path-42" gives the local id "42". The bare prefix "p1:path-" has
    // no id after it and takes the branch below.
    auto found_here = records::record_read(store, [&](storage::Connection& conn) {
      return records::sync_record_id_exists(conn, RecordKind::kPathRef, local_id);
    });
    if (!found_here) return lan_fail_described(found_here.error().display());
    if (!*found_here) return std::optional<AppliedPasteChange>();
    // No baseline is set here; `reference_in` takes one from the row. `known` also keeps a file
    // from being staged.
    known = held = true;
  } else {
    local_id = lan_path_local_id(change.key);
    if (change.created) {
      auto image_record = records::record_read(store, [&](storage::Connection& conn) {
        return records::sync_record_id_exists(conn, RecordKind::kOcr, local_id);
      });
      if (!image_record) return lan_fail_described(image_record.error().display());
      if (*image_record) return std::optional<AppliedPasteChange>();  // already received as an image
    }
  }
  // This read only decides whether to stage a file; the transaction reads the row again and goes
  // by what it finds then.
  auto current = records::record_read(store, [&](storage::Connection& conn) {
    return records::sync_record_id_exists(conn, RecordKind::kPathRef, local_id);
  });
  if (!current) return lan_fail_described(current.error().display());
  // Another device's state without its file applies only to a copy held here: it has nothing
  // to make a reference from.
  if (!known && !change.created && !*current) return std::optional<AppliedPasteChange>();
  std::optional<StagedFile> staged;
  if (!known && !*current) {
    auto taken = staged_source(change);
    if (!taken) return lan_fail_described(StorageError::invalid_data(taken.error().text()).display());
    if (!*taken) return lan_fail_described(not_ready().display());
    staged = std::move(*taken);
  }
  std::optional<std::string> data_dir = store.data_dir();
  if (staged && !data_dir) return lan_fail_described(StorageError::invalid_data("SYNC_STORAGE_UNAVAILABLE").display());
  // An image that belongs to a transfer group stays a path reference, so that it can join the
  // group.
  bool as_image = staged && staged->image_media_type && !change.group;
  auto outcome = records::record_write_transaction(store, [&](storage::Connection& conn) {
    return as_image ? image_in(conn, local_id, change, *staged, context)
                    : reference_in(conn, data_dir.value_or(""), local_id, baseline, change, staged, context, held);
  });
  // The transaction has ended: a staged file that no committed row took is rolled back now.
  if (!outcome) {
    staged.reset();
    return lan_fail(lan_store_failure(outcome.error()));
  }
  if (staged) {
    // The transaction met a row that the earlier read had not seen, so no row uses this file.
    if (!outcome->registered) {
      staged.reset();
      return lan_fail(LanFailure::kFileNotReady);
    }
    // Confirmed only after the commit, so a file is never kept for rows that were rolled back.
    if (auto c = staged->receive->confirm(); !c) return lan_fail(c.error());
  }
  ledger.entries[change.key] = PathLedgerEntry{as_image ? std::nullopt : outcome->baseline, local_id};
  // OCR records are left out, so this map leads only from path reference ids to their keys.
  if (!as_image) ledger.key_by_id[local_id] = change.key;
  return std::move(outcome->result);
}

}  // namespace tessmark::lan_sync
