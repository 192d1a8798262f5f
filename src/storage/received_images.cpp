// Placement of images received from peers: media type, extension, target folder and name
// by role and origin, and the error texts the LAN apply uses around the import.
#include "storage/assets.h"
#include "storage/facet_sql.h"
#include "storage/storage_sql.h"

namespace tessmark::storage {

StorageResult<ReceivedImagePlacement> lan_sync_image_placement(std::string_view record_sync_id,
                                                               ReceivedImageFormat format, ReceivedImageRole role) {
  ReceivedImagePlacement p;
  switch (format) {
    case ReceivedImageFormat::kPng: p.media_type = "image/png", p.extension = "png"; break;
    case ReceivedImageFormat::kJpeg: p.media_type = "image/jpeg", p.extension = "jpg"; break;
    case ReceivedImageFormat::kTiff: p.media_type = "image/tiff", p.extension = "tiff"; break;
    case ReceivedImageFormat::kBmp: p.media_type = "image/bmp", p.extension = "bmp"; break;
    default: return storage_fail(StorageError::invalid_data("同步图片格式不受支持"));
  }
  bool transfer = record_sync_id.find(":transfer-") != std::string_view::npos;
  bool rendered = role == ReceivedImageRole::kRenderedAnnotation;
  p.kind = "image";
  p.folder = rendered ? (transfer ? "assets/annotations/lan-transfer" : "assets/annotations/lan-sync")
                      : (transfer ? "assets/lan-transfer" : "assets/lan-sync");
  p.name = rendered ? "rendered_png" : "ocr_image";
  return p;
}

StorageResult<std::int64_t> annotation_rendered_asset_lookup(Connection& conn, std::int64_t source_asset_file_pk) {
  return facet_sql::query_int(conn, "SELECT rendered_asset_file_pk FROM annotation_documents WHERE source_asset_file_pk = ?1",
                              source_asset_file_pk);
}

StorageError lan_image_inspect_error(const std::string& path, std::error_code cause) {
  return StorageError::io("检查同步图片", path, cause);
}
StorageError lan_image_verify_error(const std::string& path, std::error_code cause) {
  return StorageError::io("校验同步图片", path, cause);
}
StorageError lan_annotation_missing_source_error() { return StorageError::invalid_data("标注缺少原图"); }
StorageError lan_annotation_missing_local_source_error() { return StorageError::invalid_data("标注缺少本地原图"); }
StorageError lan_apply_refusal(std::string text) { return StorageError::invalid_data(std::move(text)); }

StorageResult<void> release_replaced_asset_file(Connection& conn, std::int64_t asset_file_pk, std::int64_t now_ms) {
  auto uses = asset_file_reference_count(conn, asset_file_pk);
  if (!uses) return std::unexpected(uses.error());
  if (*uses != 0) return {};
  auto managed = facet_sql::query_bool(conn, "SELECT managed_path IS NOT NULL FROM asset_files WHERE asset_file_pk = ?1",
                                       asset_file_pk);
  if (!managed) return std::unexpected(managed.error());
  if (!*managed) return {};
  auto queued = asset_gc_enqueue(conn, asset_file_pk, now_ms, now_ms);
  if (!queued) return std::unexpected(queued.error());
  return {};
}

}  // namespace tessmark::storage
