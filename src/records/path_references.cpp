// Path references of files: files kept by their canonical path (one reference per file,
// recognised again by path, size and last-write time), their import stamp, and backup
// copies in the asset store.
#include <time.h>

#include <ctime>
#include <filesystem>

#include "managed_files/managed_files.h"
#include "platform/file_facts.h"
#include "platform/file_systems.h"
#include "records/record_maintenance.h"
#include "records/record_writers.h"
#include "records/records.h"
#include "records/row_support.h"
#include "settings/settings_store.h"
#include "source_apps/source_apps.h"
#include "storage/assets.h"
#include "storage/record_facets.h"
#include "storage/record_rows.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/clock.h"
#include "support/json.h"
#include "support/text.h"

namespace tessmark::records {

using storage::Connection;
using storage::StorageError;
namespace fs = std::filesystem;

namespace {

// Last-write time in whole milliseconds since 1970; none before it.
std::optional<std::int64_t> modified_ms(const platform::FileFacts& f) {
  if (f.modified_sec < 0 || f.modified_sec > 9'000'000'000'000LL) return std::nullopt;
  return f.modified_sec * 1000 + f.modified_nsec / 1'000'000;
}

// The path-reference retention rule alone.
StorageResult<storage::RetentionPolicy> path_only_retention(settings::SettingsStore& settings) {
  auto policy = load_unified_retention_settings(settings);
  if (!policy) return std::unexpected(policy.error());
  policy->ocr.count_enabled = policy->ocr.age_enabled = false;
  policy->paste.count_enabled = policy->paste.age_enabled = false;
  return policy;
}

}  // namespace

StorageResult<std::optional<SavedItemOutcome>> find_existing_reference(storage::StorageState& state,
                                                                       const std::string& path) {
  auto facts = platform::path_facts(path, true);
  if (!facts) return storage::storage_fail(StorageError::io("读取引用文件", path, facts.error()));
  if (facts->size > kMaxSqliteInteger)
    return storage::storage_fail(StorageError::invalid_data("引用文件大小超出 SQLite INTEGER"));
  const std::optional<std::int64_t> modified = modified_ms(*facts);
  auto rows = detail::id_rows_locked<std::string>(
      state,
      "SELECT id, original_path FROM path_references WHERE byte_size = ?1 AND "
      "(json_extract(unknown_json, '$.sourceModifiedAtMs') IS NULL "
      "OR json_extract(unknown_json, '$.sourceModifiedAtMs') = ?2) "
      "ORDER BY created_at_ms DESC, path_ref_pk DESC",
      static_cast<std::int64_t>(facts->size), modified);
  if (!rows) return std::unexpected(rows.error());
  for (const auto& [id, original_path] : *rows) {
    auto real = platform::canonical_path(original_path);
    if (real && *real == path)
      return std::optional<SavedItemOutcome>(collected_records_of(SavedItemKind::kFiles, id, path));
  }
  return std::optional<SavedItemOutcome>();
}

StorageResult<void> insert_path_reference(Connection& conn, const NewPathReference& reference,
                                          std::optional<std::int64_t> backup_asset_file_pk, const Json& extra) {
  if (trim_unicode_white_space(reference.id).empty() || trim_unicode_white_space(reference.original_path).empty())
    return storage::storage_fail(StorageError::invalid_data("文件引用 id/original_path 不能为空"));
  if (reference.byte_size > kMaxSqliteInteger)
    return storage::storage_fail(StorageError::invalid_data("引用文件大小超出 SQLite INTEGER"));
  auto existed = conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM path_references WHERE id = ?1)", reference.id);
  if (!existed) return std::unexpected(existed.error());
  auto r = conn.execute(
      "INSERT INTO path_references (id, original_path, backup_asset_file_pk, backup_path, filename, byte_size, "
      "created_at_ms, archived_month, unknown_json) VALUES (?1, ?2, ?3, NULL, ?4, ?5, ?6, NULL, ?8) "
      "ON CONFLICT(id) DO UPDATE SET original_path = excluded.original_path, "
      "backup_asset_file_pk = excluded.backup_asset_file_pk, backup_path = NULL, filename = excluded.filename, "
      "byte_size = excluded.byte_size, created_at_ms = excluded.created_at_ms, archived_month = NULL, "
      "unknown_json = json_set(path_references.unknown_json, '$.sourceModifiedAtMs', ?7)",
      reference.id, reference.original_path, backup_asset_file_pk, reference.filename,
      static_cast<std::int64_t>(reference.byte_size), reference.created_at_ms, reference.source_modified_at_ms,
      json_compact(extra));
  if (!r) return std::unexpected(r.error());
  note_record_change(conn, storage::RecordKind::kPathRef, {reference.id},
                     *existed ? RecordChange::kUpdated : RecordChange::kCreated);
  return {};
}

StorageResult<void> touch_path_reference_imported(Connection& conn, const std::vector<std::string>& ids) {
  const std::int64_t now = unix_now_ms();
  for (const auto& id : ids) {
    auto r = conn.execute("UPDATE path_references SET unknown_json=json_set(unknown_json,'$.lastImportedAtMs',?2) WHERE id=?1",
                          id, now);
    if (!r) return std::unexpected(r.error());
  }
  note_record_change(conn, storage::RecordKind::kPathRef, ids, RecordChange::kUpdated);
  return {};
}

StorageResult<SavedItemOutcome> clipboard_collection_save_files(storage::StorageState& state,
                                                                settings::SettingsStore& settings,
                                                                const std::vector<std::string>& paths, bool collected,
                                                                const std::optional<SourceAppInfo>& source_app) {
  if (paths.empty()) return storage::storage_fail(StorageError::invalid_data("剪贴板文件清单为空"));
  auto policy = path_only_retention(settings);
  if (!policy) return std::unexpected(policy.error());
  const std::int64_t now = unix_now_ms();
  SavedItemOutcome out;
  out.kind = SavedItemKind::kFiles;
  std::vector<NewPathReference> fresh;
  for (const auto& given : paths) {
    auto real = platform::canonical_path(given);
    if (!real) return storage::storage_fail(StorageError::io("解析自动收集文件路径", given, real.error()));
    if (std::find(out.paths.begin(), out.paths.end(), utf8_lossy(*real)) != out.paths.end()) continue;
    // Asked of the opened file, so what is checked is what the path named at that moment.
    auto opened = platform::open_for_facts(*real, true);
    if (!opened) return storage::storage_fail(StorageError::io("读取自动收集文件信息", *real, opened.error()));
    auto facts = platform::open_file_facts(opened->get());
    if (!facts) return storage::storage_fail(StorageError::io("读取自动收集文件信息", *real, facts.error()));
    // Files the kernel makes up (/proc, /sys, devices) are no user's files: referencing or
    // backing one up would copy the process's own state into the data directory.
    if (!facts->is_regular() || platform::system_file_systems().holds_kernel_files(opened->get()))
      return storage::storage_fail(StorageError::invalid_data("剪贴板引用不是普通文件：" + utf8_lossy(*real)));
    auto existing = find_existing_reference(state, *real);
    if (!existing) return std::unexpected(existing.error());
    if (*existing) {
      out.record_ids.push_back((*existing)->record_ids.front());
      out.paths.push_back(utf8_lossy(*real));
      continue;
    }
    const std::string name = fs::path(*real).filename().string();
    if (name.empty()) return storage::storage_fail(StorageError::invalid_data("剪贴板文件缺少文件名"));
    NewPathReference ref;
    ref.id = clipboard_unique_id("file");
    ref.original_path = utf8_lossy(*real);
    ref.filename = utf8_lossy(name);
    ref.byte_size = facts->size;
    ref.created_at_ms = now;
    ref.source_modified_at_ms = modified_ms(*facts);
    out.record_ids.push_back(ref.id);
    out.paths.push_back(ref.original_path);
    fresh.push_back(std::move(ref));
  }
  // True when no tag was given and nothing archived.
  auto written = record_write_transaction(state, [&](Connection& conn) -> StorageResult<bool> {
    bool tagged = false;
    for (const auto& ref : fresh) {
      Json extra = collected ? clipboard_collection_metadata() : Json::object();
      extra["sourceModifiedAtMs"] = ref.source_modified_at_ms ? Json(*ref.source_modified_at_ms) : Json(nullptr);
      if (auto r = insert_path_reference(conn, ref, std::nullopt, extra); !r) return std::unexpected(r.error());
      auto r = source_app_attribute_record(conn, storage::RecordKind::kPathRef, ref.id, source_app);
      if (!r) return std::unexpected(r.error());
      tagged = tagged || *r;
    }
    if (!collected)
      if (auto r = touch_path_reference_imported(conn, out.record_ids); !r) return std::unexpected(r.error());
    if (fresh.empty()) return !tagged;
    auto archived = archive_by_retention(conn, *policy, {});
    if (!archived) return std::unexpected(archived.error());
    return !tagged && archived->none();
  });
  if (!written) return std::unexpected(written.error());
  out.created_count = fresh.size();
  out.tags_unchanged = *written;
  return out;
}

StorageResult<SavedItemOutcome> backup_saved_path_references(storage::StorageState& state,
                                                             const SavedItemOutcome& outcome, std::uint64_t byte_limit) {
  auto write_scope = storage::storage_begin_write(state);
  auto data_dir = state.data_dir();
  if (!data_dir)
    return storage::storage_fail(StorageError::invalid_data("当前存储没有磁盘数据目录，无法解析 managed asset"));
  SavedItemOutcome out = outcome;
  struct Pending {
    std::size_t index = 0;
    storage::PathReferenceRow row;
    platform::FileFacts source;
  };
  std::vector<Pending> pending;
  for (std::size_t i = 0; i < outcome.record_ids.size(); ++i) {
    auto row = storage::storage_get_path_reference(state, outcome.record_ids[i]);
    if (!row) return std::unexpected(row.error());
    if (!*row) return storage::storage_fail(StorageError::not_found("文件引用", outcome.record_ids[i]));
    // A copy already present stays the reference's backup.
    std::optional<std::string> present;
    if ((*row)->backup_asset_file_pk) {
      auto asset = storage::storage_get_asset_file(state, *(*row)->backup_asset_file_pk);
      if (!asset) return std::unexpected(asset.error());
      if (*asset) {
        auto p = asset_file_path(state, **asset);
        if (!p) return std::unexpected(p.error());
        present = *p;
      }
    } else if ((*row)->backup_path) {
      present = (*row)->backup_path->starts_with('/') ? *(*row)->backup_path : *data_dir + "/" + *(*row)->backup_path;
    }
    if (present) {
      auto facts = platform::path_facts(*present, true);
      if (facts && facts->is_regular()) {
        if (i < out.paths.size()) out.paths[i] = utf8_lossy(*present);
        continue;
      }
    }
    auto facts = platform::path_facts((*row)->original_path, true);
    if (!facts) return storage::storage_fail(StorageError::io("读取待备份文件信息", (*row)->original_path, facts.error()));
    if (!facts->is_regular()) return storage::storage_fail(StorageError::invalid_data("待备份的引用不是普通文件"));
    if (facts->size > byte_limit) return storage::storage_fail(StorageError::invalid_data("__OVER_SIZE__"));
    pending.push_back(Pending{i, std::move(**row), *facts});
  }
  if (pending.empty()) return out;
  std::vector<std::string> sources;
  for (const auto& p : pending) sources.push_back(p.row.original_path);
  // The copies' month folder must not lead out of the data directory through a link.
  const std::string month = *data_dir + "/assets/path/" + [] {
    const std::time_t now = std::time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y/%m", &local);
    return std::string(buf);
  }();
  if (auto ensured = ensure_collection_asset_dir(*data_dir, month); !ensured) return std::unexpected(ensured.error());
  auto copies = managed_files::path_reference_backup_copies(sources, *data_dir, byte_limit);
  if (!copies) {
    return storage::storage_fail(StorageError::invalid_data(copies.error()));
  }
  auto undo = [&](StorageError error) {
    for (const auto& copy : *copies) error = remove_file_if_exists(copy, std::move(error));
    return storage::storage_fail(std::move(error));
  };
  std::vector<storage::AssetRegistration> regs;
  for (const auto& copy : *copies) {
    auto reg = read_asset_file_checked(state, copy, "path_backup");
    if (!reg) return undo(std::move(reg.error()));
    regs.push_back(std::move(*reg));
  }
  auto written = record_write_transaction(state, [&](Connection& conn) -> StorageResult<bool> {
    for (std::size_t k = 0; k < pending.size(); ++k) {
      auto files = storage::register_asset_by_sha256(conn, regs[k]);
      if (!files) return std::unexpected(files.error());
      if (files->size() != 1)
        return storage::storage_fail(StorageError::invalid_data("期望资源恰好注册一个文件，实际为 " +
                                                                std::to_string(files->size()) + " 个"));
      const auto& row = pending[k].row;
      auto changed = conn.execute(
          "UPDATE path_references SET backup_asset_file_pk = ?5, backup_path = NULL, byte_size = ?6, "
          "unknown_json = json_set(unknown_json, '$.sourceModifiedAtMs', ?7) WHERE id = ?1 AND original_path = ?2 "
          "AND backup_asset_file_pk IS ?3 AND backup_path IS ?4",
          row.id, row.original_path, row.backup_asset_file_pk, row.backup_path, files->front(),
          regs[k].byte_size.value_or(0), modified_ms(pending[k].source));
      if (!changed) return std::unexpected(changed.error());
      if (*changed != 1) return storage::storage_fail(StorageError::invalid_data("文件引用在备份期间被删除或修改"));
    }
    return true;
  });
  if (!written) return undo(std::move(written.error()));
  for (std::size_t k = 0; k < pending.size(); ++k) out.paths[pending[k].index] = utf8_lossy((*copies)[k]);
  return out;
}

}  // namespace tessmark::records
