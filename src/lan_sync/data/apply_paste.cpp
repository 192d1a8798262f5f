// A received paste item (text or image) written into the store in one transaction, three-way
// against the session's ledger; live text arrives the same way as a created text item.
#include "lan_sync/data/apply.h"
#include "lan_sync/wire/failure_code.h"
#include "records/record_maintenance.h"
#include "records/record_writers.h"
#include "storage/assets.h"
#include "support/hash.h"

namespace tessmark::lan_sync {

using storage::RecordKind;
using storage::StorageError;
using storage::StorageResult;

// The prefix keeps live text and synced items apart even for an equal key. The result is the same
// in every launch, which apply_in relies on to recognise an item received before a restart.
std::string lan_paste_local_id(std::string_view sync_key, bool live) {
  return std::string(live ? "lan-live-" : "lan-paste-") + sha256_hex(sync_key);
}

namespace {

// Carries the result out of the transaction. `applied` false means the change was passed over, and
// the ledger then stores no baseline for the key. `baseline` is also set when nothing was altered;
// `result` is set only when something was.
struct PasteOutcome {
  bool applied = false;
  UnsentParts unsent;
  std::optional<RecordSnapshot> baseline;
  std::optional<AppliedPasteChange> result;
};

const char* image_extension(SyncImageFormat f) {
  switch (f) {
    case SyncImageFormat::kPng: return "png";
    case SyncImageFormat::kJpeg: return "jpg";
    case SyncImageFormat::kTiff: return "tiff";
    case SyncImageFormat::kBmp: return "bmp";
  }
  // Reached only by a value outside the listed formats; the media type below falls back to PNG as
  // well, so the two stay in agreement.
  return "png";
}

// Has to be kept in step with image_extension: both describe the same stored file.
const char* image_media_type(SyncImageFormat f) {
  switch (f) {
    case SyncImageFormat::kPng: return "image/png";
    case SyncImageFormat::kJpeg: return "image/jpeg";
    case SyncImageFormat::kTiff: return "image/tiff";
    case SyncImageFormat::kBmp: return "image/bmp";
  }
  return "image/png";
}

// Runs inside the transaction: finds the baseline, merges, writes at most one content part (text
// or image), then favourite, marks, groups and tags, and finally computes the next baseline.
// `image` must already be verified and present whenever the change has one. Errors are returned at
// once; files imported by then stay listed in created_files for the caller to remove.
StorageResult<PasteOutcome> apply_in(storage::Connection& conn, const std::optional<std::string>& data_dir,
                                     const std::string& local_id, const std::optional<RecordSnapshot>& known_baseline,
                                     const SyncChange& change, const std::optional<VerifiedSyncImage>& image,
                                     const ApplyContext& context, bool live, bool own_key, bool held_copy,
                                     std::vector<std::string>& created_files) {
  PasteOutcome out;
  auto row = records::sync_record_row_read(conn, RecordKind::kPaste, local_id);
  if (!row) return std::unexpected(row.error());
  // A copy, since a row found without a ledger entry replaces it below.
  std::optional<RecordSnapshot> baseline = known_baseline;
  PartsMetAway met;
  bool is_new = !baseline;
  bool from_held = held_copy;  // the baseline is a copy held here, not one exchanged in this launch
  if (is_new && *row) {
    // The id is this key's own: the record came here before, in a session whose bookkeeping
    // is gone (a restart). The copy held here counts as the last one synced, so the group's
    // edits since apply and later ones find their baseline.
    if (live || (!own_key && local_id != lan_paste_local_id(change.key, false))) return out;
    // Baseline and local state are now the same, so the merge sees no local edits and takes the
    // change as an update of the item.
    baseline = sync_snapshot_of(**row, context.local_peer_id);
    if (baseline->kind != change.record_kind) return std::unexpected(StorageError::invalid_data("同步记录类型不能改变"));
    is_new = false;
    from_held = true;
  }
  // Covers both sources of a held copy: the flag from the ledger and the row found just above. It
  // has to come before the writes, which would overwrite the local edits it looks for.
  if (from_held && baseline && *row) {
    auto away = lan_parts_edited_away(conn, RecordKind::kPaste, **row, change, context, *baseline);
    if (!away) return std::unexpected(away.error());
    met = std::move(*away);
  }
  if (baseline && !*row) return out;     // deleted here since the baseline
  if (own_key && !*row) return out;      // this device's own record, gone here: not made again
  RecordSnapshot local;
  local.kind = change.record_kind;
  if (*row) {
    local = sync_snapshot_of(**row, context.local_peer_id);
    // Needed a second time because a baseline from the ledger skips the check above. Text and
    // image items use different columns and files, so one can't turn into the other.
    if (local.kind != change.record_kind) return std::unexpected(StorageError::invalid_data("同步记录类型不能改变"));
  }
  out.applied = true;
  MergePlan plan = plan_merge(baseline, local, received_parts(change), context.remote_wins_ties);
  // Text, image and time are one part: an edit of any of them here holds back the others.
  bool local_change = !live && baseline &&
                      (local.text != baseline->text || local.image_sha256 != baseline->image_sha256 ||
                       local.timestamp != baseline->timestamp);
  // Example: only the time was changed here and the peer sends new text. The take becomes a keep,
  // and the time is held back as well through `local_change`. Conflict decisions are not touched,
  // so a text edited on both sides still follows the tie rule.
  if (local_change) {
    if (plan.text == PartDecision::kTakeRemote) plan.text = PartDecision::kKeepLocal;
    if (plan.image == PartDecision::kTakeRemote) plan.image = PartDecision::kKeepLocal;
  }
  // Text goes before image, so at most one of the two is ever written even if a change carries
  // both.
  bool apply_text = change.text && part_decision_writes(plan.text);
  bool apply_image = !apply_text && change.image && part_decision_writes(plan.image);
  // For an existing item the time counts only if it differs, so that a repeated timestamp doesn't
  // mark the item as changed.
  bool apply_time = !local_change && change.timestamp && (is_new || local.timestamp != *change.timestamp);
  bool transfer = live || sync_key_is_transfer(change.key);
  std::int64_t now = lan_apply_now_ms();
  bool changed = false, content = false;

  // A new item always enters this branch, even with no content to apply, and is then refused in
  // the last else instead of being stored empty.
  if (is_new || apply_text || apply_image) {
    if ((apply_text || apply_image) && !data_dir)
      return std::unexpected(StorageError::invalid_data("局域网同步需要磁盘数据目录"));
    records::SyncPasteWrite item;
    item.id = local_id;
    std::string directory = transfer ? "assets/paste/lan-transfer" : "assets/paste/lan-sync";
    // Zero is only a placeholder: each branch either assigns the import's result or returns.
    StorageResult<std::int64_t> pk = 0;
    if (apply_text) {
      const std::string& text = *change.text;
      // The text is stored twice, as a file asset and in the item itself. The asset's digest is
      // computed over the same bytes as the file.
      pk = lan_import_sync_image(conn, *data_dir, change.key,
                                 SyncImageImport{text, sha256_hex(text), "txt", "text/plain", "text", directory,
                                                 "paste_text"},
                                 created_files);
      item.text = text;
      item.filename = local_id + ".txt";
      item.byte_size = static_cast<std::int64_t>(text.size());
      item.line_count = static_cast<std::int64_t>(records::paste_text_line_count(text));
    } else if (apply_image) {
      pk = lan_import_sync_image(conn, *data_dir, change.key,
                                 SyncImageImport{image->bytes, image->sha256, image_extension(image->format),
                                                 image_media_type(image->format), "image", directory, "paste_image"},
                                 created_files);
      item.is_image = true;
      item.filename = local_id + "." + image_extension(image->format);
      item.byte_size = static_cast<std::int64_t>(image->bytes.size());
    } else {
      return std::unexpected(StorageError::invalid_data("首次同步粘贴内容记录缺少内容"));
    }
    if (!pk) return std::unexpected(pk.error());
    item.asset_file_pk = *pk;
    // A received time wins; an update without one keeps the item's present time. Only a new item
    // can lack both, and it is refused.
    if (change.timestamp) item.modified_at_ms = *change.timestamp;
    else if (baseline) item.modified_at_ms = local.timestamp;
    else return std::unexpected(StorageError::invalid_data("粘贴内容记录缺少创建时间"));
    // Compares against the local content, so text that is already here, say "abc" over "abc", is
    // written again without counting as new content and without another privacy check.
    content = is_new || (apply_text ? local.text != change.text : local.image_sha256 != image->sha256);
    if (is_new) {
      if (auto r = records::sync_paste_item_insert(conn, item); !r) return std::unexpected(r.error());
    } else {
      if (auto r = records::sync_paste_item_update(conn, item); !r) return std::unexpected(r.error());
      // The old asset is let go only after the item points at the new one, and not at all if the
      // import came back with the same key.
      if ((*row)->asset_file_pk && *(*row)->asset_file_pk != item.asset_file_pk)
        if (auto r = storage::release_replaced_asset_file(conn, *(*row)->asset_file_pk, now); !r)
          return std::unexpected(r.error());
    }
    changed = true;
  } else if (apply_time) {
    // Reached only when no content was written; a content write already carries the time.
    if (auto r = records::sync_paste_item_time_set(conn, local_id, *change.timestamp); !r)
      return std::unexpected(r.error());
    changed = true;
  }
  // Both devices edited the text: the text that lost stays a version of the item on both.
  if (plan.losing_text && part_decision_is_conflict(plan.text) && !is_new) {
    // Comes after the item has its winning text. The call tells whether a version was really
    // added, so a text already kept doesn't make the item count as changed.
    auto kept = records::sync_paste_text_version_keep(conn, local_id, *plan.losing_text, now);
    if (!kept) return std::unexpected(kept.error());
    changed = changed || *kept;
  }
  if (met.any()) {
    if (auto r = lan_keep_parts_met_away(conn, RecordKind::kPaste, local_id, met); !r)
      return std::unexpected(r.error());
    changed = true;
  }
  if (change.favorite && part_decision_writes(plan.favorite)) {
    if (auto r = records::sync_favorite_write(conn, RecordKind::kPaste, local_id, *change.favorite, now); !r)
      return std::unexpected(r.error());
    changed = true;
  }
  if (plan.collected) {
    if (auto r = records::sync_mark_set(conn, RecordKind::kPaste, local_id, records::SyncMark::kClipboardCollected); !r)
      return std::unexpected(r.error());
    changed = true;
  }
  // The item must exist by now, whether inserted above or present before, because groups and tags
  // refer to it by id.
  auto org = lan_apply_groups_and_tags(conn, RecordKind::kPaste, local_id, change.organization, plan);
  if (!org) return std::unexpected(org.error());
  changed = changed || *org;
  if (content)
    if (auto r = storage::privacy_check_written_record(conn, RecordKind::kPaste, local_id, "clipboard"); !r)
      return std::unexpected(r.error());
  if (is_new) {
    // Set once, on creation. Live text is treated as a transfer whatever its key looks like,
    // matching the directory chosen above.
    auto marked = transfer ? lan_mark_transfer_received(conn, RecordKind::kPaste, local_id)
                           : lan_mark_sync_received(conn, RecordKind::kPaste, local_id);
    if (!marked) return std::unexpected(marked.error());
    if (auto r = lan_apply_transfer_group(conn, change, RecordKind::kPaste, local_id); !r)
      return std::unexpected(r.error());
  }
  // Filled in here but handed out only if something changed; otherwise the caller gets an empty
  // result while the baseline is still updated.
  AppliedPasteChange result{local_id, {}, is_new, content, change.record_kind, plan.conflicts, {}, met};
  result.taken = lan_parts_taken(plan);
  if (changed) {
    auto archived = records::archive_by_retention(conn, lan_apply_retention(context.retention, RecordKind::kPaste, is_new), {});
    if (!archived) return std::unexpected(archived.error());
    result.archived = std::move(*archived);
    records::note_record_change(conn, RecordKind::kPaste, {local_id},
                                is_new ? records::RecordChange::kCreated : records::RecordChange::kUpdated);
    out.result = std::move(result);
  }
  // The baseline is taken from the row as stored, after retention has run, since that step can
  // affect which items remain.
  auto after = records::sync_record_row_read(conn, RecordKind::kPaste, local_id);
  if (!after) return std::unexpected(after.error());
  if (*after) {
    const RecordSnapshot stored = sync_snapshot_of(**after, context.local_peer_id);
    RecordSnapshot next = next_baseline(baseline, local, stored, plan);
    // Example: the baseline has "a", this device has "b". With "a" kept in the baseline, the
    // comparison below still finds "b" unsent. Moving just one of the three fields forward would
    // split a part that is merged as a whole.
    if (local_change) {  // the whole content part stays the baseline's, so it is sent later
      next.text = baseline->text;
      next.image_sha256 = baseline->image_sha256;
      next.timestamp = baseline->timestamp;
    }
    out.unsent = unsent_parts(next, stored);
    out.baseline = std::move(next);
  }
  return out;
}

}  // namespace

// Finds the local id and baseline for the key, verifies the image, applies the change in one
// transaction and then records the new state in the ledger. An empty optional is a success with
// nothing to report: the change was passed over or altered nothing. The ledger is written only
// after a successful transaction, so a failed change can be tried again from the same baseline.
LanResult<std::optional<AppliedPasteChange>> lan_apply_paste_change(PasteLedger& ledger, storage::StorageState& store,
                                                                    const SyncChange& change,
                                                                    const ApplyContext& context, bool live) {
  std::optional<RecordSnapshot> baseline;
  std::string local_id;
  bool own_key = false, held_copy = false;
  // The ledger comes first, as it holds the baseline the two devices last agreed on; the key's
  // form is consulted only for keys it doesn't know.
  if (auto found = ledger.entries.find(change.key); found != ledger.entries.end()) {
    if (found->second.record_kind != change.record_kind) return lan_fail_described("同步记录类型不能改变");
    // An entry without a baseline marks a key that was passed over before, for instance because
    // the item was deleted here. Later changes to it are ignored too.
    if (!found->second.baseline) return std::optional<AppliedPasteChange>();
    baseline = found->second.baseline;
    local_id = found->second.local_id;
    held_copy = found->second.held_copy;
  } else if (const std::string own = context.local_peer_id + ":paste-";
             !live && !context.local_peer_id.empty() && change.key.size() > own.size() && change.key.starts_with(own)) {
    // This device's own record, exchanged in a launch whose bookkeeping is gone: the key names
    // the item here, and the copy held counts as the last one synced.
    local_id = change.key.substr(own.size());
    own_key = true;
  } else {
    // An edit to an item unknown here has nothing to apply to. No ledger entry is made, so the
    // item can still arrive later as a created one.
    if (!change.created) return std::optional<AppliedPasteChange>();
    local_id = lan_paste_local_id(change.key, live);
  }
  std::optional<VerifiedSyncImage> image;
  if (change.image) {
    // Decoding is done before the transaction, so a slow or broken image doesn't hold the write
    // lock.
    auto v = lan_verify_sync_image(*change.image);
    if (!v) return lan_fail_described(v.error().display());
    image = std::move(*v);
  }
  std::optional<std::string> data_dir = store.data_dir();
  std::vector<std::string> created_files;
  auto outcome = records::record_write_transaction(store, context.commit_sync, [&](storage::Connection& conn) {
    return apply_in(conn, data_dir, local_id, baseline, change, image, context, live, own_key, held_copy, created_files);
  });
  if (!outcome) {
    // Undoing the transaction restores rows but not the disk, so files written by the imports are
    // removed by hand.
    lan_remove_created_files(created_files);
    return lan_fail(lan_store_failure(outcome.error()));
  }
  // A change that wasn't applied leaves an entry without a baseline, which silences the key from
  // then on. The new entry doesn't carry held_copy over: after this exchange the baseline is one
  // shared with the peer.
  ledger.entries[change.key] = PasteLedgerEntry{outcome->applied ? outcome->baseline : std::nullopt, local_id,
                                                change.record_kind};
  // The way back from item to key, so a local edit can be sent under the key the peers know.
  ledger.key_by_id[local_id] = change.key;
  if (outcome->result) outcome->result->unsent = outcome->unsent;
  return std::move(outcome->result);
}

}  // namespace tessmark::lan_sync
