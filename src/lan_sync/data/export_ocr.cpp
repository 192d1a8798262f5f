// An OCR record read into its snapshot and the change that carries what differs from the
// baseline. An unchanged record reads no versions, hashes no image and parses no document.
#include "lan_sync/data/export.h"
#include "lan_sync/wire/change_checks.h"

namespace tessmark::lan_sync {

namespace {

// Takes the row by value so its strings, including those inside the version list, can be moved out
// instead of copied. Versions keep the order in which the row lists them, and the snapshots are
// later compared as whole contents.
SyncContent content_from_row(records::OcrSyncContentRow row) {
  SyncContent c;
  c.timestamp = row.timestamp;
  c.result = std::move(row.result);
  c.ocr_status = std::move(row.ocr_status);
  c.prompt_name = std::move(row.prompt_name);
  c.prompt_text = std::move(row.prompt_text);
  c.engine = std::move(row.engine);
  c.model = std::move(row.model);
  for (auto& v : row.versions)
    c.versions.push_back(SyncVersion{std::move(v.id), std::move(v.result), std::move(v.prompt_name),
                                     std::move(v.prompt_text), v.timestamp, std::move(v.engine), std::move(v.model)});
  return c;
}

// A match lets lan_load_ocr_versions reuse the baseline's annotation without reading or parsing
// the document. If a new row field ever feeds OcrAnnotationPart, it has to be compared here too,
// or a changed annotation would pass as unchanged.
bool same_annotation_source(const OcrSyncSnapshot& a, const OcrSyncSnapshot& b) {
  return a.image == b.image && a.rendered == b.rendered && a.annotation_meta == b.annotation_meta;
}

}  // namespace

// Loads the cheap half of the snapshot: content, image digest and annotation keep their defaults
// until lan_load_ocr_versions fills them, so the result is not yet fit for lan_build_ocr_change. A
// missing record is a success holding an empty optional; an error means that a read failed.
storage::StorageResult<std::optional<OcrSyncSnapshot>> lan_load_ocr_record_for_sync(storage::Connection& conn,
                                                                                    const std::string& id) {
  auto row = records::read_ocr_sync_row(conn, id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<OcrSyncSnapshot>();
  auto org = records::record_organization_read(conn, storage::RecordKind::kOcr, id);
  if (!org) return std::unexpected(org.error());
  OcrSyncSnapshot s;
  s.organisation = std::move(*org);
  s.image = std::move((*row)->image);
  s.rendered = std::move((*row)->rendered);
  s.annotation_meta = (*row)->annotation;
  s.id = std::move((*row)->id);
  s.record_pk = (*row)->record_pk;
  s.row_version = (*row)->row_version;
  s.favorite = (*row)->favorite;
  return std::optional<OcrSyncSnapshot>(std::move(s));
}

// Completes a snapshot by deciding separately for content, image digest and annotation whether the
// baseline's value still holds. If only row_version moved, for instance, the versions are read
// again while digest and annotation are copied.
storage::StorageResult<OcrSyncSnapshot> lan_load_ocr_versions(storage::Connection& conn, storage::StorageState& store,
                                                              OcrSyncSnapshot row,
                                                              const std::optional<OcrSyncSnapshot>& baseline) {
  // Equal row versions stand for equal text and versions, so code that edits either must also
  // change row_version or the edit will not be noticed here.
  if (baseline && baseline->row_version == row.row_version) {
    row.content = baseline->content;
  } else {
    auto content = records::read_ocr_sync_content(conn, row.record_pk);
    if (!content) return std::unexpected(content.error());
    row.content = content_from_row(std::move(*content));
  }
  // Two records without an image also match here. The final branch is therefore reached only when
  // the image is absent and the baseline is missing or had one.
  if (baseline && baseline->image == row.image) {
    row.image_digest = baseline->image_digest;
  } else if (row.image) {
    auto digest = lan_image_digest(store, *row.image);
    if (!digest) return std::unexpected(digest.error());
    row.image_digest = std::move(*digest);
  } else {
    row.image_digest.reset();
  }
  // Cleared first because an annotation needs both the rendered file and the source image. A
  // record that lost one of them leaves with none, which the change builder then sees as a
  // removal.
  row.annotation.reset();
  if (row.rendered && row.image) {
    if (baseline && same_annotation_source(*baseline, row)) {
      row.annotation = baseline->annotation;
    } else {
      auto text = records::read_annotation_document_text(conn, row.image->asset_file_pk);
      if (!text) return std::unexpected(text.error());
      // Exceptions are switched off for this parse, so bad text comes back as a discarded value
      // that must be tested before use.
      Json document = Json::parse(*text, nullptr, false);
      if (document.is_discarded())
        return std::unexpected(storage::StorageError::json(std::nullopt, "annotation document is not JSON"));
      const auto& meta = *row.annotation_meta;
      OcrAnnotationPart part;
      // The recorded digest identifies the rendering when there is one. Otherwise asset 12 updated
      // at 1700 gives "asset:12:1700", so a rendering redone in the same asset row still differs
      // by its time.
      part.rendered_identity = row.rendered->sha256 ? *row.rendered->sha256
                                                    : "asset:" + std::to_string(row.rendered->asset_file_pk) + ":" +
                                                          std::to_string(meta.updated_at_ms);
      part.document = std::move(document);
      part.source_width = meta.source_width;
      part.source_height = meta.source_height;
      part.output_width = meta.output_width;
      part.output_height = meta.output_height;
      row.annotation = std::move(part);
    }
  }
  return row;
}

// Fills in just the parts that are in scope and differ from the baseline; with no baseline, a part
// counts as changed as soon as its switch is on. Expects a snapshot already completed by
// lan_load_ocr_versions. An empty optional means there is nothing to send.
storage::StorageResult<std::optional<SyncChange>> lan_build_ocr_change(
    storage::Connection& conn, std::string_view group_key_prefix, storage::StorageState& store, const std::string& key,
    const OcrSyncSnapshot& current, const std::optional<OcrSyncSnapshot>& baseline, const SyncScope& scope) {
  if (!scope.flag("images")) return std::optional<SyncChange>();
  const bool is_new = !baseline;
  SyncChange c;
  c.key = key;
  c.record_kind = SyncRecordKind::kOcr;
  c.created = is_new;
  if (scope.flag("ocr") && (is_new || !(baseline->content == current.content))) c.content = current.content;
  if (scope.flag("favorites") && (is_new || baseline->favorite != current.favorite)) c.favorite = current.favorite;
  // Compares digests, not asset rows, so the same bytes stored under another row are not sent
  // again.
  const bool image_changed = is_new || baseline->image_digest != current.image_digest;
  if (image_changed && current.image) {
    auto payload = lan_export_image_payload(store, *current.image);
    if (!payload) return std::unexpected(payload.error());
    c.image = std::move(*payload);
  }
  if (scope.flag("annotations")) {
    bool send = false;
    // A changed image takes its annotation along even if the annotation itself is equal.
    if (is_new || image_changed) {
      send = true;
    } else if (baseline->annotation.has_value() != current.annotation.has_value()) {
      send = true;
    } else if (current.annotation) {
      const auto& a = *current.annotation;
      // The presence test above has already shown that both sides agree, so the baseline has an
      // annotation here as well.
      const auto& b = *baseline->annotation;
      send = !(a.source_width == b.source_width && a.source_height == b.source_height &&
               a.output_width == b.output_width && a.output_height == b.output_height &&
               sync_json_value_eq(a.document, b.document) && a.rendered_identity == b.rendered_identity);
    }
    if (send && !current.annotation) {
      // An empty AnnotationChange states that there is no annotation, while an unset c.annotation
      // leaves the subject out. A new record without one gets the former.
      c.annotation = AnnotationChange{};
    } else if (send) {
      const auto& a = *current.annotation;
      // Checked before the export, so a bad document costs no image read.
      if (auto ok = validate_annotation_document(a.document); !ok) return std::unexpected(ok.error());
      auto rendered = lan_export_image_payload(store, *current.rendered);
      if (!rendered) return std::unexpected(rendered.error());
      c.annotation = AnnotationChange{SyncAnnotation{a.document, std::move(*rendered), a.source_width, a.source_height,
                                                     a.output_width, a.output_height}};
    }
  }
  if (c.content)
    if (auto ok = validate_sync_content(*c.content); !ok) return std::unexpected(ok.error());
  auto org = lan_build_organization_change(conn, group_key_prefix, SyncRecordKind::kOcr, current.organisation,
                                           baseline ? std::optional(baseline->organisation) : std::nullopt, scope);
  if (!org) return std::unexpected(org.error());
  c.organization = std::move(*org);
  // Tested before timestamp and collected are set, since those two accompany a change and do not
  // amount to one.
  if (!c.organization && !c.favorite && !c.content && !c.image && !c.annotation) return std::optional<SyncChange>();
  if (is_new) c.timestamp = current.content.timestamp;
  c.collected = current.organisation.clipboard_collected;
  return std::optional<SyncChange>(std::move(c));
}

}  // namespace tessmark::lan_sync
