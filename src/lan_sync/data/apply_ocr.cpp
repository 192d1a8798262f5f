// A received OCR record change written into the store in one transaction: created when the
// peer introduces the record, otherwise part by part where this device kept the baseline.
// Images are decoded and checked before the write lock is taken.
#include <opencv2/core.hpp>

#include "image_codec/image_codec.h"
#include "lan_sync/data/apply.h"
#include "records/record_maintenance.h"
#include "storage/assets.h"
#include "support/atomic_file.h"
#include "support/hash.h"

namespace tessmark::lan_sync {

using storage::RecordKind;
using storage::StorageError;
using storage::StorageResult;

namespace {

// Gives a view, not a copy: the string behind it must stay alive and unchanged for as long as the
// span is used.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The local image's bytes, read through its managed path.
std::optional<std::string> local_image_bytes(const std::string& data_dir, const records::SyncRecordRow& row) {
  // Each way this can fail (no asset on the row, a path that doesn't resolve, an unreadable file)
  // ends in the same nullopt. The pixel comparison takes that as "not the same image", while the
  // annotation step turns it into an error.
  if (!row.asset_managed_path) return std::nullopt;
  auto path = storage::managed_path_resolve(data_dir, *row.asset_managed_path);
  if (!path) return std::nullopt;
  std::string bytes;
  // read_file gives a true value on failure, hence the test without a negation. The cap is four
  // times kSyncImageMaxBytes, so a local image above the sync limit can still be read for
  // comparison.
  if (read_file(*path, bytes, kSyncImageMaxBytes * 4)) return std::nullopt;
  return bytes;
}

// A WebP image travels as PNG, so its own echo carries another digest; the same pixels
// are the same image and nothing is imported.
bool same_pixels_as_local_webp(const std::string& data_dir, const records::SyncRecordRow& row,
                               const VerifiedSyncImage& received) {
  auto local = local_image_bytes(data_dir, row);
  // The header is probed before anything is decoded, so the cost of two full decodes is paid only
  // when the local file really is WebP.
  if (!local || image_codec::probe_image_header(as_bytes(*local)).format != "WebP") return false;
  auto a = image_codec::decode_image(as_bytes(*local));
  auto b = image_codec::decode_image(as_bytes(received.bytes));
  // cv::norm needs both matrices to have the same size and type, so a mismatch has to leave here
  // as "different" before the call.
  if (!a || !b || a->pixels.size() != b->pixels.size() || a->pixels.type() != b->pixels.type()) return false;
  // NORM_INF is the largest absolute difference over all channels. Zero means exact equality; a
  // single channel off by 1 gives 1, and the received image is then imported as a new one.
  return cv::norm(a->pixels, b->pixels, cv::NORM_INF) == 0;
}

// The versions keep the ids they arrived with, which lets keep_losing_text recognise a conflict
// version that came with the change.
std::vector<storage::OcrVersionRow> version_rows(const std::vector<SyncVersion>& versions) {
  std::vector<storage::OcrVersionRow> out;
  for (const auto& v : versions)
    out.push_back(storage::OcrVersionRow{0, v.id, 0, v.result, v.prompt_name, v.prompt_text, v.engine, v.model,
                                         v.timestamp, Json::object()});
  return out;
}

records::SyncOcrContent content_row(const SyncContent& c) {
  return records::SyncOcrContent{c.timestamp, c.result, c.ocr_status, c.prompt_name, c.prompt_text, c.engine,
                                 c.model, version_rows(c.versions)};
}

// The text that lost a conflict stays as a version, with an id both devices derive alike.
void keep_losing_text(records::SyncOcrContent& content, const std::string& text) {
  // The id depends on the text alone: the first 16 hex digits (64 bits) of its digest. The same
  // text losing a second time gives the same id, and the loop below then leaves the list as it is.
  std::string id = "lan-conflict-" + sha256_hex(text).substr(0, 16);
  for (const auto& v : content.versions)
    if (v.id == id) return;
  storage::OcrVersionRow v;
  v.id = id;
  v.result = text;
  // Taken from the content and not from the clock, so the moment at which this device happens to
  // apply the change doesn't enter the version.
  v.timestamp_ms = content.timestamp_ms;
  content.versions.push_back(std::move(v));
}

// What must be ready before the transaction: every received image decoded and checked.
struct Prepared {
  std::optional<VerifiedSyncImage> image;
  std::optional<VerifiedSyncImage> rendered;
};

// Checks everything that can be judged without the database and stops at the first error, before a
// transaction is opened. `image` is filled exactly when the change carries an image, `rendered`
// exactly when it sets an annotation; the transaction dereferences both on that basis.
StorageResult<Prepared> prepare(const SyncChange& change) {
  Prepared p;
  if (change.content)
    if (auto v = validate_sync_content(*change.content); !v) return std::unexpected(v.error());
  if (change.image) {
    auto v = lan_verify_sync_image(*change.image);
    if (!v) return std::unexpected(v.error());
    p.image = std::move(*v);
  }
  // An annotation part without `set` is a request to clear the annotation. It has no document or
  // picture to check.
  if (change.annotation && change.annotation->set) {
    const SyncAnnotation& a = *change.annotation->set;
    if (auto v = validate_annotation_document(a.document); !v) return std::unexpected(v.error());
    auto r = lan_verify_sync_image(a.rendered);
    if (!r) return std::unexpected(r.error());
    // The rendered picture must be a PNG of exactly the output size stated beside the document: a
    // stated 800 by 600 with an 800 by 599 picture refuses the whole change.
    if (r->format != SyncImageFormat::kPng || r->width != a.output_width || r->height != a.output_height)
      return std::unexpected(StorageError::invalid_data("同步标注渲染图的格式或尺寸不匹配"));
    p.rendered = std::move(*r);
  }
  return p;
}

// The key this device minted for its own record `local_id`.
bool own_record(const ApplyContext& context, const std::string& local_id, const std::string& key) {
  // The key has the form peer id, colon, local id. With peer "ab" and record "r1", "ab:r1" has 2 +
  // 1 + 2 = 5 characters and matches. The length test comes first: it keeps the index of the colon
  // in range and stops prefix and suffix from overlapping. An empty peer id matches nothing, or
  // ":r1" would count as this device's own.
  return !context.local_peer_id.empty() && key.size() == context.local_peer_id.size() + 1 + local_id.size() &&
         key.starts_with(context.local_peer_id) && key[context.local_peer_id.size()] == ':' && key.ends_with(local_id);
}

}  // namespace

// The same key gives the same id in every launch. That is how a record received before a restart
// is found again without any bookkeeping.
std::string lan_ocr_local_id(const std::string& sync_key) { return "lan-" + sha256_hex(sync_key); }

// Verifies the images, then in one transaction picks a baseline, plans the merge, writes the parts
// the plan grants and derives the next baseline from the stored row. An outcome with `applied`
// false is no error: the change was passed over and nothing written. Imported files are listed in
// created_files; on failure they are not removed here, so the list is what the caller has to clean
// up with.
StorageResult<OcrApplyOutcome> lan_apply_ocr_record_change(storage::StorageState& store, const std::string& local_id,
                                                           const std::optional<RecordSnapshot>& known_baseline,
                                                           const SyncChange& change,
                                                           std::vector<std::string>& created_files,
                                                           const ApplyContext& context, bool held_copy) {
  auto prepared = prepare(change);
  if (!prepared) return std::unexpected(prepared.error());
  // Taken before the write lock: the data directory is read under the store's access gate.
  std::optional<std::string> data_dir = store.data_dir();
  // Changes to text, favourite, groups or tags alone need no data directory; only imports do.
  bool needs_files = prepared->image || prepared->rendered;
  if (needs_files && !data_dir) return std::unexpected(StorageError::invalid_data("局域网同步需要磁盘数据目录"));

  return records::record_write_transaction(store, context.commit_sync, [&](storage::Connection& conn) -> StorageResult<OcrApplyOutcome> {
    OcrApplyOutcome out;
    auto row = records::sync_record_row_read(conn, RecordKind::kOcr, local_id);
    if (!row) return std::unexpected(row.error());
    bool creating = false;
    std::optional<RecordSnapshot> held;
    if (!known_baseline && own_record(context, local_id, change.key)) {
      // This device's own record, exchanged in a launch whose bookkeeping is gone: the copy
      // held counts as the last one synced. Gone here: not made again.
      if (!*row) return out;
      // Treating the held copy as the baseline makes local and baseline equal in the merge, so the
      // received parts read as the peer's edits and not as conflicts.
      held = sync_snapshot_of(**row, context.local_peer_id);
    } else if (!known_baseline && *row && change.created && local_id == lan_ocr_local_id(change.key)) {
      // Another device's record, come here in a session whose bookkeeping is gone (a
      // restart): the copy held counts as the last one synced, so the group's edits apply.
      held = sync_snapshot_of(**row, context.local_peer_id);
    } else if (held_copy && known_baseline && *row) {
      // The session has a baseline, but it is flagged as a copy held here, so it goes through the
      // same check for parts edited away as the two cases above.
      held = known_baseline;
    }
    // Each road above holds a copy of a row that is here.
    if (held) {
      // Must run before any write, while the row still shows what was edited here. The result is
      // used twice further down: for the losing group text and for lan_keep_parts_met_away.
      auto away = lan_parts_edited_away(conn, RecordKind::kOcr, **row, change, context, *held);
      if (!away) return std::unexpected(away.error());
      out.met_away = std::move(*away);
    }
    const std::optional<RecordSnapshot>& baseline = held ? held : known_baseline;
    if (!baseline) {
      auto exists = records::sync_record_id_exists(conn, RecordKind::kOcr, local_id);
      if (!exists) return std::unexpected(exists.error());
      if (*exists) return out;  // an id already in use (deleted records too) is never taken over
      // With no baseline and a free id the record can only be created, and its row needs both an
      // image and a creation time. Text, favourite and annotation may be absent.
      if (!change.timestamp || !change.image)
        return std::unexpected(StorageError::invalid_data("首次同步记录必须包含图片和创建时间"));
      creating = true;
    } else if (!*row) {
      return out;  // deleted here since the last exchange: never brought back
    }
    // From here the change counts as applied even if the merge ends up writing nothing; `changed`
    // reports separately whether the store was altered.
    out.applied = true;
    out.record_created = creating;
    RecordSnapshot local;
    local.kind = SyncRecordKind::kOcr;
    // When creating, `local` stays empty apart from its kind, so the merge sees a record without
    // any parts.
    if (*row) local = sync_snapshot_of(**row, context.local_peer_id);
    MergePlan plan = plan_merge(baseline, local, received_parts(change), context.remote_wins_ties);
    // An image and its annotation go together: one edited here holds back the other.
    bool image_here = baseline && local.image_sha256 != baseline->image_sha256;
    bool annotation_here = baseline && local.annotation_sha256 != baseline->annotation_sha256;
    // Only a plain take is turned back; conflict decisions stand. If the annotation was redrawn
    // here and the peer sends a new image, taking that image would leave the local drawing on a
    // picture it wasn't made for.
    if (annotation_here && plan.image == PartDecision::kTakeRemote) plan.image = PartDecision::kKeepLocal;
    if (image_here && plan.annotation == PartDecision::kTakeRemote) plan.annotation = PartDecision::kKeepLocal;
    if (part_decision_writes(plan.image) && *row && same_pixels_as_local_webp(*data_dir, **row, *prepared->image))
      plan.image = PartDecision::kAgreed;
    // Read only now, after the adjustments above, so that `taken` doesn't list an image or
    // annotation that was held back or found to be the same.
    out.conflicts = plan.conflicts;
    out.taken = lan_parts_taken(plan);

    bool changed = false;
    std::int64_t now = lan_apply_now_ms();
    std::optional<std::int64_t> old_image = *row ? (*row)->asset_file_pk : std::nullopt;
    std::optional<std::int64_t> image = old_image;
    if (part_decision_writes(plan.image)) {
      auto pk = lan_import_ocr_image(conn, *data_dir, change.key, *prepared->image, false, created_files);
      if (!pk) return std::unexpected(pk.error());
      image = *pk;
      // Compared by asset key: if the import yields the key the record already has, nothing counts
      // as replaced and the old asset is not released below. For a new record old_image is empty,
      // so this comes out true.
      out.image_replaced = image != old_image;
    }
    std::int64_t record_pk = 0;
    if (creating) {
      auto pk = records::sync_ocr_record_insert(conn, local_id, *change.timestamp, image, now);
      if (!pk) return std::unexpected(pk.error());
      record_pk = *pk;
    } else {
      record_pk = (*row)->pk;
    }

    bool content_written = false, text_changed = false;
    // A conflict is written even when the local text wins, because the losing text has to be added
    // as a version. With "A" here and "B" received, a local win stores "A" with "B" as a version;
    // a remote win stores "B" with "A" as a version.
    if (change.content && (part_decision_writes(plan.content) || part_decision_is_conflict(plan.content))) {
      records::SyncOcrContent content =
          plan.content == PartDecision::kConflictLocalWins ? content_row(*local.content) : content_row(*change.content);
      if (plan.losing_text) keep_losing_text(content, *plan.losing_text);
      if (auto r = records::sync_ocr_content_write(conn, record_pk, content); !r) return std::unexpected(r.error());
      content_written = true;
      // Looks at the recognised text alone. A write that merely adds a version or changes the
      // prompt sets content_written but not text_changed, and the choice of privacy check below
      // depends on that difference.
      text_changed = creating || !local.content || content.result != local.content->result;
    } else if (out.met_away.parts.content && out.met_away.groups.content) {
      // The text edited here stays; the group's becomes one of its versions.
      records::SyncOcrContent content = content_row(*local.content);
      keep_losing_text(content, out.met_away.groups.content->result);
      if (auto r = records::sync_ocr_content_write(conn, record_pk, content); !r) return std::unexpected(r.error());
      content_written = true;
    }
    if (change.favorite && part_decision_writes(plan.favorite)) {
      if (auto r = records::sync_favorite_write(conn, RecordKind::kOcr, local_id, *change.favorite, now); !r)
        return std::unexpected(r.error());
      changed = true;
    }
    // A new record already got its image with the insert.
    if (out.image_replaced && !creating) {
      if (auto r = records::sync_ocr_image_set(conn, record_pk, *image); !r) return std::unexpected(r.error());
    }
    // Annotations hang on the image's asset key, not on the record. This step therefore comes
    // after the image is settled and uses `*image`, the new key if there was a replacement.
    if (change.annotation && part_decision_writes(plan.annotation)) {
      if (!image) return std::unexpected(storage::lan_annotation_missing_source_error());
      auto old_rendered = records::sync_annotation_rendered_pk(conn, *image);
      if (!old_rendered) return std::unexpected(old_rendered.error());
      std::int64_t released = old_rendered->value_or(0);  // asset keys start at 1
      if (!change.annotation->set) {
        if (auto r = records::sync_annotation_clear(conn, *image); !r) return std::unexpected(r.error());
      } else {
        const SyncAnnotation& a = *change.annotation->set;
        std::uint32_t width = 0, height = 0;
        // The source size comes from the verified image if it was just put in place; otherwise the
        // local file is read and inspected, since the change may carry an annotation without an
        // image.
        if (out.image_replaced || creating) {
          width = prepared->image->width, height = prepared->image->height;
        } else {
          auto bytes = local_image_bytes(data_dir.value_or(""), **row);
          if (!bytes) return std::unexpected(storage::lan_annotation_missing_local_source_error());
          auto inspected = inspect_sync_image(*bytes);
          if (!inspected) return std::unexpected(inspected.error());
          width = inspected->width, height = inspected->height;
        }
        // Drawing positions refer to the source picture. A document made for 1000 by 800 would
        // land in the wrong places on a 500 by 400 image, so the sizes must match exactly.
        if (width != a.source_width || height != a.source_height)
          return std::unexpected(StorageError::invalid_data("同步标注文档与原图尺寸不匹配"));
        auto rendered = lan_import_ocr_image(conn, *data_dir, change.key, *prepared->rendered, true, created_files);
        if (!rendered) return std::unexpected(rendered.error());
        records::SyncAnnotationRow doc{a.document,       a.source_width,  a.source_height, a.output_width,
                                       a.output_height, *rendered,       std::nullopt};
        if (auto r = records::sync_annotation_write(conn, *image, doc, now); !r) return std::unexpected(r.error());
        // The new rendering can resolve to the asset already in use. Releasing it would then take
        // away the file the row just written points to.
        if (released == *rendered) released = 0;
      }
      // Released last, once the annotation row has been cleared or points at the new rendering.
      if (released > 0)
        if (auto r = storage::release_replaced_asset_file(conn, released, now); !r) return std::unexpected(r.error());
      changed = true;
    }
    // The record points at the new image by now. Documents tied to the old image go first, then
    // the old asset itself.
    if (out.image_replaced && old_image && old_image != image) {
      if (auto r = storage::annotation_documents_delete_for_asset(conn, *old_image, now); !r)
        return std::unexpected(r.error());
      if (auto r = storage::release_replaced_asset_file(conn, *old_image, now); !r) return std::unexpected(r.error());
    }
    if (plan.collected)
      if (auto r = records::sync_mark_set(conn, RecordKind::kOcr, local_id, records::SyncMark::kClipboardCollected); !r)
        return std::unexpected(r.error());
    auto org = lan_apply_groups_and_tags(conn, RecordKind::kOcr, local_id, change.organization, plan);
    if (!org) return std::unexpected(org.error());
    if (auto r = lan_keep_parts_met_away(conn, RecordKind::kOcr, local_id, out.met_away); !r)
      return std::unexpected(r.error());
    changed = changed || *org || content_written || out.image_replaced || plan.collected || out.met_away.any();

    if (content_written || out.image_replaced || creating) {
      // A new picture under unchanged text takes the pending variant; a new record or any other
      // written content gets the full check. Example: the image is replaced and the text stays
      // "abc", so the pending variant runs.
      auto checked = (!creating && out.image_replaced && !text_changed)
                         ? storage::privacy_check_written_record_text_pending(conn, local_id)
                         : storage::privacy_check_written_record(conn, RecordKind::kOcr, local_id, std::nullopt);
      if (!checked) return std::unexpected(checked.error());
    }
    if (creating) {
      auto marked = sync_key_is_transfer(change.key) ? lan_mark_transfer_received(conn, RecordKind::kOcr, local_id)
                                                     : lan_mark_sync_received(conn, RecordKind::kOcr, local_id);
      if (!marked) return std::unexpected(marked.error());
      if (auto r = lan_apply_transfer_group(conn, change, RecordKind::kOcr, local_id); !r)
        return std::unexpected(r.error());
      changed = true;
    } else if (changed) {
      // Only existing rows are bumped, and only if something was written, so a change that agrees
      // with the local state leaves the row version alone.
      if (auto r = records::sync_ocr_row_version_bump(conn, record_pk, now); !r) return std::unexpected(r.error());
    }
    if (changed) {
      // Retention runs within the same transaction, so the ids archived because of this change are
      // reported with it.
      auto archived = records::archive_by_retention(conn, lan_apply_retention(context.retention, RecordKind::kOcr, creating), {});
      if (!archived) return std::unexpected(archived.error());
      out.archived = std::move(*archived);
      records::note_record_change(conn, RecordKind::kOcr, {local_id},
                                  creating ? records::RecordChange::kCreated : records::RecordChange::kUpdated);
    }
    out.changed = changed;
    // Read again instead of assembled from the plan, so the baseline rests on what the store
    // really holds after all the writes. If the row can't be found any more, no baseline is handed
    // back.
    auto after = records::sync_record_row_read(conn, RecordKind::kOcr, local_id);
    if (!after) return std::unexpected(after.error());
    if (*after) {
      const RecordSnapshot stored = sync_snapshot_of(**after, context.local_peer_id);
      out.new_baseline = next_baseline(baseline, local, stored, plan);
      // The parts in which the stored record differs from the new baseline are the ones the peer
      // still has to be sent.
      out.unsent = unsent_parts(*out.new_baseline, stored);
    }
    return out;
  });
}

}  // namespace tessmark::lan_sync
