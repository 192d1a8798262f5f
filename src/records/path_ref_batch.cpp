// The batch that stores new path references in one transaction with the retention rules.
#include <algorithm>

#include "platform/file_facts.h"
#include "records/record_maintenance.h"
#include "records/record_writers.h"
#include "records/records.h"
#include "settings/settings_store.h"
#include "storage/assets.h"
#include "storage/record_facets.h"
#include "storage/storage.h"
#include "support/json.h"

namespace tessmark::records {

namespace {

using storage::Connection;
using storage::StorageError;

std::optional<std::int64_t> regular_file_modified_ms(const std::string& path) {
  auto facts = platform::path_facts(path, true);
  if (!facts || !facts->is_regular() || facts->modified_sec < 0) return std::nullopt;
  return facts->modified_sec * 1000 + facts->modified_nsec / 1'000'000;
}

}  // namespace

StorageResult<std::vector<Json>> path_ref_paste_batch(storage::StorageState& state, settings::SettingsStore& settings,
                                                      const std::vector<PathRefPasteItem>& items) {
  if (items.empty()) return std::vector<Json>{};
  auto policy = load_unified_retention_settings(settings);
  if (!policy) return std::unexpected(policy.error());

  // Every check and file read comes before the transaction: a bad batch writes nothing.
  std::vector<std::optional<storage::AssetRegistration>> backups;
  std::vector<std::string> seen;
  for (const auto& item : items) {
    if (std::find(seen.begin(), seen.end(), item.id) != seen.end())
      return storage::storage_fail(StorageError::invalid_data("文件引用批次包含重复 id：" + item.id));
    seen.push_back(item.id);
    if (!item.backup_path) {
      backups.emplace_back();
      continue;
    }
    auto reg = read_asset_file_checked(state, *item.backup_path, "path_reference_backup");
    if (!reg) return std::unexpected(reg.error());
    if (reg->files.empty() || !reg->files.front().managed_path)
      return storage::storage_fail(
          StorageError::invalid_data("文件引用备份必须位于当前 managed 数据目录：" + *item.backup_path));
    backups.emplace_back(std::move(*reg));
  }
  std::vector<std::optional<std::int64_t>> modified;
  for (const auto& item : items) modified.push_back(regular_file_modified_ms(item.original_path));

  std::vector<Json> stored;
  storage::ArchivedRecords archived;
  auto written = record_write_transaction(state, [&](Connection& conn) -> StorageResult<bool> {
    stored.clear();
    for (std::size_t i = 0; i < items.size(); ++i) {
      const auto& item = items[i];
      std::optional<std::int64_t> backup_pk;
      if (backups[i]) {
        auto files = storage::register_asset_by_sha256(conn, *backups[i]);
        if (!files) return std::unexpected(files.error());
        if (files->size() != 1)
          return storage::storage_fail(StorageError::invalid_data("期望资源恰好注册一个文件，实际为 " +
                                                                  std::to_string(files->size()) + " 个"));
        backup_pk = files->front();
      }
      NewPathReference row{item.id, item.original_path, item.filename, item.byte_size, item.created_at_ms, modified[i]};
      Json extra = Json::object();
      extra["sourceModifiedAtMs"] = modified[i] ? Json(*modified[i]) : Json(nullptr);
      if (auto r = insert_path_reference(conn, row, backup_pk, extra); !r) return std::unexpected(r.error());
      Json dto = Json::object();
      dto["id"] = item.id;
      dto["original_path"] = item.original_path;
      dto["backup_path"] = item.backup_path ? Json(*item.backup_path) : Json(nullptr);
      dto["filename"] = item.filename;
      dto["size"] = item.byte_size;
      dto["created_at"] = item.created_at_ms;
      dto["tagIds"] = Json::array();
      stored.push_back(std::move(dto));
    }
    auto moved = archive_by_retention(conn, *policy, {});
    if (!moved) return std::unexpected(moved.error());
    archived = std::move(*moved);
    return true;
  });
  if (!written) return std::unexpected(written.error());
  std::erase_if(stored, [&](const Json& dto) {
    return std::find(archived.path_ref.begin(), archived.path_ref.end(), dto["id"].get<std::string>()) !=
           archived.path_ref.end();
  });
  return stored;
}

}  // namespace tessmark::records
