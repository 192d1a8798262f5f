// A collected or pasted image saved as an OCR record with an empty text.
#include <chrono>

#include "records/record_maintenance.h"
#include "records/record_writers.h"
#include "records/records.h"
#include "settings/settings_store.h"
#include "source_apps/source_apps.h"
#include "storage/assets.h"
#include "storage/record_facets.h"
#include "storage/storage.h"
#include "support/clock.h"
#include "support/hash.h"
#include "support/json.h"
#include "support/text.h"

namespace tessmark::records {

using storage::StorageError;

// Turns the user settings into one rule per record kind. Settings that cannot be read are an
// error, so no retention runs on guessed limits.
StorageResult<storage::RetentionPolicy> load_unified_retention_settings(settings::SettingsStore& settings) {
  auto s = settings.load();
  if (!s) return storage::storage_fail(StorageError::invalid_data("读取统一留存设置失败：" + s.error()));
  storage::RetentionPolicy p;
  p.enabled = s->history_retention_mode != "keep";
  // A stored 0 is raised to 1, here and for the counts below, so no rule gets a limit of zero.
  const std::uint32_t days = std::max<std::uint32_t>(s->history_archive_days, 1);
  // The pointers lead into `p`, so the loop fills the policy in place. Each inner pair is the
  // switch, then the limit. Counts differ by kind, while the age rule is shared by all three.
  const std::pair<storage::RetentionRule*, std::pair<bool, std::uint32_t>> rules[] = {
      {&p.ocr, {s->enable_max_history_count, s->max_history_count}},
      {&p.paste, {s->enable_text_paste_history_limit, s->text_paste_history_limit}},
      {&p.path_ref, {s->enable_path_ref_history_limit, s->path_ref_history_limit}}};
  for (const auto& [rule, count] : rules) {
    rule->count_enabled = count.first;
    rule->max_count = std::max<std::uint32_t>(count.second, 1);
    rule->age_enabled = s->enable_max_history_days;
    rule->age_days = days;
  }
  return p;
}

StorageResult<CollectedImageDedupKeys> collected_image_dedup_keys(settings::SettingsStore& settings, const storage::AssetRegistration& reg,
                                                                  std::string_view bytes) {
  CollectedImageDedupKeys keys;
  keys.content_sha256 = sha256_hex(bytes);
  // The registration was hashed from the file and `bytes` come from memory; a difference, or a
  // missing hash, means they no longer describe the same image.
  if (!reg.content_sha256 || *reg.content_sha256 != keys.content_sha256)
    return storage::storage_fail(StorageError::integrity("新图片在登记前发生变化"));
  // The pixel hash is optional: unreadable settings, another mode or an image that cannot be
  // decoded leave it empty, and the save goes on with the content hash alone.
  auto s = settings.load();
  if (s && s->image_dedup_mode == "pixels")
    if (auto pixel = image_pixel_hash(bytes)) keys.pixel_hash = *pixel;
  return keys;
}

// Takes charge of the file at `image_path`: whichever step fails, the file is removed, so callers
// must not pass one they need to keep.
StorageResult<SavedItemOutcome> clipboard_collection_save_image(storage::StorageState& state,
                                                                settings::SettingsStore& settings,
                                                                const std::string& image_path,
                                                                std::string_view image_bytes,
                                                                const std::string& record_id, const Json& unknown_json,
                                                                const std::optional<SourceAppInfo>& source_app) {
  // The steps run in a lambda so that each early return reaches the single clean-up at the end.
  auto saved = [&]() -> StorageResult<SavedItemOutcome> {
    auto policy = load_unified_retention_settings(settings);
    if (!policy) return std::unexpected(policy.error());
    // Only an OCR record is added here, so the count and age rules of the other two kinds are
    // switched off for this save.
    policy->paste.count_enabled = policy->paste.age_enabled = false;
    policy->path_ref.count_enabled = policy->path_ref.age_enabled = false;
    auto reg = read_asset_file_checked(state, image_path, "ocr_image");
    if (!reg) return std::unexpected(reg.error());
    // front() is valid because read_asset_file_checked adds exactly one file. No managed path
    // means the file really lies outside the data directory.
    if (!reg->files.front().managed_path)
      return storage::storage_fail(StorageError::integrity("自动收集图片逃逸当前数据目录"));
    // Hashing and decoding are done before the write transaction starts, so it is not held open
    // for them.
    auto keys = collected_image_dedup_keys(settings, *reg, image_bytes);
    if (!keys) return std::unexpected(keys.error());
    const std::int64_t now = unix_now_ms();
    // True when no tag was given and nothing archived.
    auto written = record_write_transaction(state, [&](storage::Connection& conn) -> StorageResult<bool> {
      // The order matters: the record needs the file key from registration, the pixel hash needs
      // the asset row, the source app needs the record, and retention comes last so that it sees
      // the new record.
      auto files = storage::register_asset_by_sha256(conn, *reg);
      if (!files) return std::unexpected(files.error());
      if (files->size() != 1)
        return storage::storage_fail(StorageError::invalid_data("期望资源恰好注册一个文件，实际为 " +
                                                                std::to_string(files->size()) + " 个"));
      if (auto p = clipboard_collection_pixel_hash_store(conn, keys->content_sha256, keys->pixel_hash); !p)
        return std::unexpected(p.error());
      OcrRecordInput in;
      in.id = record_id;
      in.timestamp_ms = now;
      in.created_at_ms = now;
      in.updated_at_ms = now;
      in.image_asset_file_pk = files->front();
      in.extra = unknown_json;
      if (auto r = insert_ocr_record(conn, in); !r) return std::unexpected(r.error());
      auto tagged = source_app_attribute_record(conn, storage::RecordKind::kOcr, record_id, source_app);
      if (!tagged) return std::unexpected(tagged.error());
      auto archived = archive_by_retention(conn, *policy, {});
      if (!archived) return std::unexpected(archived.error());
      return !*tagged && archived->none();
    });
    if (!written) return std::unexpected(written.error());
    SavedItemOutcome out = collected_records_of(SavedItemKind::kOcrImage, record_id, utf8_lossy(image_path));
    out.tags_unchanged = *written;
    return out;
  }();
  // Reached only after the transaction call has returned, so the file is still there while its
  // rows are being written.
  if (!saved) return std::unexpected(remove_file_if_exists(image_path, std::move(saved.error())));
  return saved;
}

}  // namespace tessmark::records
