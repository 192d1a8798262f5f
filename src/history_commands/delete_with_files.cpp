// Permanent deletion of records of one kind together with the files only they used; the
// rows, annotation documents and queue entries change in one transaction, the files are
// collected right after it.
#include "history_commands/command_support.h"
#include "history_commands/record_commands.h"
#include "records/record_edits.h"
#include "settings/settings_store.h"
#include "storage/assets.h"
#include "storage/storage.h"
#include "support/json.h"
#include "support/text.h"

namespace tessmark::history_commands {

using storage::Connection;

constexpr const char* kFileChangedCode = "ASSET_FILE_IDENTITY_CHANGED";

std::expected<Json, std::string> delete_records_with_files_body(storage::StorageState& state, settings::SettingsStore& settings_store,
                                                                const std::string& kind,
                                                                const std::vector<std::string>& ids) {
  if (!records::record_files_kind_known(kind)) return std::unexpected("unknown variant `" + kind + "`, expected one of `ocr`, `paste`, `path`");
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

  auto work = records::record_write_transaction(
      state, [&](Connection& conn) { return records::delete_records_with_files_rows(conn, kind, ids, now); });
  if (!work) return fail_text(work.error());

  std::uint64_t deleted = 0, kept = work->kept;
  // Each file error's code beside its text: the page tells a file changed since it was queued
  // from other failures by the code, never by the text.
  Json errors = Json::array(), codes = Json::array();
  if (!work->queued.empty()) {
    storage::AssetGcReport report;
    auto r = storage::asset_gc_run(state, unix_now_ms(), static_cast<std::uint32_t>(work->queued.size()), work->queued, report);
    if (!r) {
      errors.push_back(r.error().display());
      codes.push_back(Json());
    } else {
      deleted = report.files_deleted.size();
      for (const auto& f : report.failures) {
        errors.push_back(f.error);
        codes.push_back(f.identity_changed ? Json(kFileChangedCode) : Json());
      }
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
  out["fileErrorCodes"] = std::move(codes);
  return out;
}

}  // namespace tessmark::history_commands
