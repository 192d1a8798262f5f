// Permanent deletion of records of one kind together with the files only they used; the
// rows, annotation documents and queue entries change in one transaction, the files are
// collected right after it.
#include <set>

#include "settings/settings.h"
#include "storage/storage.h"
#include "history_commands/command_support.h"
#include "history_commands/record_commands.h"
#include "support/text.h"

namespace tessmark::history_commands {

using storage::Connection;

namespace {

struct KindRule {
  const char* table;
  const char* file_column;
  const char* live;  // extra row condition
};

std::optional<KindRule> kind_rule(std::string_view kind) {
  if (kind == "ocr") return KindRule{"ocr_records", "image_asset_file_pk", " AND deleted_at_ms IS NULL"};
  if (kind == "paste") return KindRule{"paste_items", "asset_file_pk", ""};
  if (kind == "path") return KindRule{"path_references", "backup_asset_file_pk", ""};
  return std::nullopt;
}

}  // namespace

std::expected<Json, std::string> delete_records_with_files_body(storage::StorageState& state, settings::SettingsStore& settings_store,
                                                                const std::string& kind,
                                                                const std::vector<std::string>& ids) {
  auto rule = kind_rule(kind);
  if (!rule) return std::unexpected("unknown variant `" + kind + "`, expected one of `ocr`, `paste`, `path`");
  auto settings = settings_store.load();
  if (!settings) return std::unexpected(settings.error());
  const bool allowed = kind == "ocr"     ? settings->delete_ocr_files_immediately
                       : kind == "paste" ? settings->delete_paste_files_immediately
                                         : settings->delete_path_files_immediately;
  if (!allowed) return std::unexpected("该分类尚未开启立即删除文件");
  // Sole use of the store until the files are collected: no other request reads rows or
  // files half gone. This thread's own connections pass through the gate.
  auto exclusive = storage::storage_lock_exclusive(state);
  if (!exclusive) return std::unexpected(std::string("存储状态写锁已损坏"));
  if (ids.size() > 10000 || std::any_of(ids.begin(), ids.end(), [](const std::string& id) {
        return trim_unicode_white_space(id).empty();
      }))
    return fail_text(StorageError::invalid_data("删除请求需包含有效 ID，单次最多 10000 条"));
  const std::int64_t now = unix_now_ms();

  struct Work {
    std::vector<std::string> removed;
    std::vector<std::int64_t> queued;
    std::uint64_t kept = 0;
  };
  auto work = storage::storage_write_transaction(state, [&](Connection& conn) -> StorageResult<Work> {
    Work w;
    std::set<std::int64_t> candidates, images;
    const std::set<std::string> ordered(ids.begin(), ids.end());
    const std::string select = std::string("SELECT ") + rule->file_column + " FROM " + rule->table + " WHERE id = ?1" + rule->live;
    const std::string remove = std::string("DELETE FROM ") + rule->table + " WHERE id = ?1" + rule->live;
    for (const auto& id : ordered) {
      auto file = conn.query_row(select, [](const storage::Row& r) { return r.get_opt_i64(0); }, id);
      if (!file) return std::unexpected(file.error());
      if (!*file) continue;
      if (auto d = conn.execute(remove, id); !d) return std::unexpected(d.error());
      w.removed.push_back(id);
      if (**file) {
        candidates.insert(***file);
        if (kind == "ocr") images.insert(***file);
      }
    }
    for (std::int64_t image : images) {
      auto rendered = conn.query_row(
          "SELECT rendered_asset_file_pk FROM annotation_documents WHERE source_asset_file_pk = ?1",
          [](const storage::Row& r) { return r.get_i64(0); }, image);
      if (!rendered) return std::unexpected(rendered.error());
      auto deleted = storage::annotation_documents_delete_for_asset(conn, image, now);
      if (!deleted) return std::unexpected(deleted.error());
      if (*rendered && *deleted) candidates.insert(**rendered);
    }
    for (std::int64_t file : candidates) {
      auto managed = conn.query_row("SELECT managed_path FROM asset_files WHERE asset_file_pk = ?1",
                                    [](const storage::Row& r) { return r.get_opt_text(0); }, file);
      if (!managed) return std::unexpected(managed.error());
      if (!*managed) return storage::storage_fail(StorageError::sqlite("Query returned no rows"));
      if (!**managed) {
        ++w.kept;
        continue;
      }
      auto refs = storage::asset_file_reference_count(conn, file);
      if (!refs) return std::unexpected(refs.error());
      if (*refs > 0) {
        ++w.kept;
        continue;
      }
      auto queued = storage::asset_gc_enqueue(conn, file, now, now);
      if (!queued) return std::unexpected(queued.error());
      if (*queued) w.queued.push_back(file);
      else ++w.kept;
    }
    return w;
  });
  if (!work) return fail_text(work.error());

  std::uint64_t deleted = 0, kept = work->kept;
  Json errors = Json::array();
  if (!work->queued.empty()) {
    storage::AssetGcReport report;
    auto r = storage::asset_gc_run(state, unix_now_ms(), static_cast<std::uint32_t>(work->queued.size()), work->queued, report);
    if (!r) {
      errors.push_back(r.error().display());
    } else {
      deleted = report.files_deleted.size();
      for (const auto& f : report.failures) errors.push_back(f.error);
      const std::int64_t left = static_cast<std::int64_t>(work->queued.size()) -
                                static_cast<std::int64_t>(report.files_deleted.size() + report.failures.size());
      kept += static_cast<std::uint64_t>(std::max<std::int64_t>(left, 0));
    }
  }
  Json out = Json::object();
  out["removedIds"] = work->removed;
  out["deletedFiles"] = deleted;
  out["keptFiles"] = kept;
  out["fileErrors"] = std::move(errors);
  return out;
}

}  // namespace tessmark::history_commands
