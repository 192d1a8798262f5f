// The path-reference shortcut: the files the user selected (copied by a synthetic Ctrl+C) or
// copied become path references, with verified backup copies when the settings ask for them;
// the same clipboard content pressed again answers the same references.
#include <time.h>

#include <ctime>
#include <filesystem>

#include "app/app_context.h"
#include "clipboard_collection/collection_internal.h"
#include "commands/commands.h"
#include "managed_files/managed_files.h"
#include "platform/file_facts.h"
#include "records/record_writers.h"
#include "settings/settings_store.h"
#include "support/clock.h"
#include "support/text.h"

namespace tessmark::clipboard_collection {

namespace {

using commands::CommandResult;
using commands::error_text;
using commands::Invocation;
using storage::Connection;
using storage::StorageError;
namespace fs = std::filesystem;

}  // namespace

namespace {

struct ShortcutRun {
  Json answer;
  std::size_t count = 0;
};

Json shortcut_result(const SavedItemOutcome& set, bool has_backup, bool reused) {
  Json out = Json::object();
  out["kind"] = "path";
  out["paths"] = set.paths;
  out["count"] = set.paths.size();
  out["has_backup"] = has_backup;
  out["reused"] = reused;
  out["record_ids"] = set.record_ids;
  return out;
}

// Promotes what the collection saved of the set, then stamps every reference as imported now.
Text promote_and_touch(app::AppContext& app, storage::StorageState& store, const SavedItemOutcome& set) {
  auto promoted = clipboard_collection_promote_tx(store, set);
  if (!promoted) return std::unexpected(storage::storage_error_into_string(promoted.error()));
  emit_clipboard_collection_promoted(app, set.kind, *promoted);
  auto touched = records::record_write_transaction(store, [&](Connection& conn) -> StorageResult<bool> {
    if (auto r = touch_path_reference_imported(conn, set.record_ids); !r) return std::unexpected(r.error());
    return true;
  });
  if (!touched) return std::unexpected(storage::storage_error_into_string(touched.error()));
  return {};
}

void remove_backups(const std::vector<std::string>& paths, std::vector<std::string>* failures) {
  for (const auto& p : paths) {
    std::error_code ec;
    if (!fs::remove(p, ec) && ec && ec != std::errc::no_such_file_or_directory && failures)
      failures->push_back(p + "：" + ec.message());
  }
}

std::expected<ShortcutRun, std::string> path_reference_shortcut_run(app::AppContext& app, storage::StorageState& store,
                                                                    const std::optional<ShortcutContext>& context) {
  auto selection = selection_lock_try();
  if (!selection.owns_lock()) return std::unexpected(std::string(kSelectionBusy));
  auto registry = clipboard_registry().lock();
  auto write_scope = storage::storage_begin_write(store);
  auto data_dir_opt = store.data_dir();
  if (!data_dir_opt || data_dir_opt->empty()) return std::unexpected(std::string("当前 SQLite 存储缺少数据目录"));
  const std::string data_dir = *data_dir_opt;
  auto settings_state = app.try_state<settings::SettingsState>();
  if (!settings_state) return std::unexpected(std::string("settings are not available"));
  settings::SettingsStore& settings_store = settings_state->store;
  auto settings = settings_store.load();
  if (!settings) return std::unexpected(settings.error());
  const bool backup = settings->path_ref_also_backup;
  const std::uint64_t limit = static_cast<std::uint64_t>(settings->path_ref_max_backup_mb) * 1'048'576ULL;
  auto clipboard = platform::system_clipboard();
  auto keys = platform::system_key_input();

  auto selected = copy_selection_and_read_files(*keys, *clipboard, settings->path_ref_copy_selection, context);
  if (!selected) return std::unexpected(selected.error());
  const std::int64_t seq_now = selected->after;
  if (!selected->files || selected->files->empty()) {
    Json empty = Json::object();
    empty["kind"] = "empty";
    empty["paths"] = Json::array();
    empty["count"] = 0;
    empty["has_backup"] = false;
    empty["reused"] = false;
    empty["record_ids"] = Json::array();
    return ShortcutRun{empty, 0};
  }
  const std::vector<std::string>& files = *selected->files;
  if (auto g = selected_clipboard_unchanged(*keys, *clipboard, *selected); !g) return std::unexpected(g.error());
  const std::string fingerprint = clipboard_files_fingerprint(files);

  auto cached = recent_clipboard_item_reuse(
      registry, store, data_dir, seq_now, fingerprint,
      selected->copy.copied ? std::optional<std::int64_t>(selected->before) : std::nullopt);
  if (!cached) return std::unexpected(cached.error());
  if (*cached) {
    SavedItemOutcome set = std::move(**cached);
    if (backup && set.kind == SavedItemKind::kFiles) {
      auto completed = backup_saved_path_references(store, set, limit);
      if (!completed) return std::unexpected(storage::storage_error_into_string(completed.error()));
      set = std::move(*completed);
      registry.file_cache_insert(data_dir, seq_now, fingerprint, set);
    }
    if (auto done = promote_and_touch(app, store, set); !done) return std::unexpected(done.error());
    return ShortcutRun{shortcut_result(set, backup, true), set.paths.size()};
  }

  // The new import, in clipboard order: each file once, an existing reference reused.
  struct Entry {
    bool reused = false;
    std::size_t index = 0;  // into the reused set or the new files
  };
  std::vector<Entry> order;
  SavedItemOutcome reused_set;
  reused_set.kind = SavedItemKind::kFiles;
  std::vector<std::string> fresh, seen;
  for (const auto& given : files) {
    auto real = platform::canonical_path(given);
    if (!real) return std::unexpected(real.error().message());
    if (std::find(seen.begin(), seen.end(), *real) != seen.end()) continue;
    seen.push_back(*real);
    auto existing = find_existing_reference(store, *real);
    if (!existing) return std::unexpected(storage::storage_error_into_string(existing.error()));
    if (*existing) {
      order.push_back({true, reused_set.record_ids.size()});
      reused_set.record_ids.push_back((*existing)->record_ids.front());
      reused_set.paths.push_back(utf8_lossy(*real));
    } else {
      order.push_back({false, fresh.size()});
      fresh.push_back(*real);
    }
  }
  if (auto g = clipboard_unchanged_check(*clipboard, seq_now); !g) return std::unexpected(g.error());

  std::vector<std::string> copies;
  if (backup) {
    for (const auto& path : fresh) {
      auto facts = platform::path_facts(path, true);
      if (!facts) return std::unexpected("Failed to stat " + path + ": " + facts.error().message());
      if (facts->size > limit) return std::unexpected(std::string("__OVER_SIZE__"));
    }
    if (!reused_set.record_ids.empty()) {
      auto completed = backup_saved_path_references(store, reused_set, limit);
      if (!completed) return std::unexpected(storage::storage_error_into_string(completed.error()));
      reused_set = std::move(*completed);
    }
    if (!fresh.empty()) {
      // The month folder must not lead out of the data directory through a link.
      const std::string month = data_dir + "/assets/path/" + [] {
        const std::time_t t = std::time(nullptr);
        struct tm local {};
        localtime_r(&t, &local);
        char buf[16];
        std::strftime(buf, sizeof buf, "%Y/%m", &local);
        return std::string(buf);
      }();
      if (auto ensured = ensure_collection_asset_dir(data_dir, month); !ensured)
        return std::unexpected(storage::storage_error_into_string(ensured.error()));
      auto made = managed_files::path_reference_backup_copies(fresh, data_dir, limit);
      if (!made) return std::unexpected(made.error());
      if (made->size() == fresh.size()) copies = std::move(*made);
      else remove_backups(*made, nullptr);
    }
  }

  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t created_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  const std::int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  std::vector<PathRefPasteItem> rows;
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    PathRefPasteItem row;
    row.id = "path-" + std::to_string(nanos) + "-" + std::to_string(i);
    row.original_path = utf8_lossy(fresh[i]);
    const std::string name = fs::path(fresh[i]).filename().string();
    row.filename = is_valid_utf8(name) ? name : std::string();
    if (i < copies.size()) row.backup_path = utf8_lossy(copies[i]);
    auto facts = platform::path_facts(fresh[i], true);
    row.byte_size = facts ? facts->size : 0;
    row.created_at_ms = created_ms;
    rows.push_back(std::move(row));
  }
  bool has_backup = std::any_of(rows.begin(), rows.end(), [](const auto& r) { return r.backup_path.has_value(); });
  if (!has_backup) has_backup = backup && !reused_set.record_ids.empty();

  if (auto g = clipboard_unchanged_check(*clipboard, seq_now); !g) {
    remove_backups(copies, nullptr);
    return std::unexpected(g.error());
  }
  auto batch = path_ref_paste_batch(store, settings_store, rows);
  if (!batch) {
    std::vector<std::string> failures;
    remove_backups(copies, &failures);
    std::string text = storage::storage_error_into_string(batch.error());
    if (!failures.empty()) {
      text += "；同时清理未登记的备份文件失败：";
      for (std::size_t i = 0; i < failures.size(); ++i) text += (i ? "；" : "") + failures[i];
    }
    return std::unexpected(text);
  }

  const bool backup_paths = backup && !rows.empty() && copies.size() == rows.size();
  SavedItemOutcome answer;
  answer.kind = SavedItemKind::kFiles;
  for (const auto& e : order) {
    if (e.reused) {
      answer.record_ids.push_back(reused_set.record_ids[e.index]);
      answer.paths.push_back(reused_set.paths[e.index]);
    } else {
      answer.record_ids.push_back(rows[e.index].id);
      answer.paths.push_back(backup_paths ? *rows[e.index].backup_path : rows[e.index].original_path);
    }
  }
  answer.created_count = rows.size();
  if (auto done = promote_and_touch(app, store, answer); !done) return std::unexpected(done.error());
  registry.file_cache_insert(data_dir, seq_now, fingerprint, answer);
  return ShortcutRun{shortcut_result(answer, has_backup, rows.empty()), answer.paths.size()};
}

CommandResult handle_path_reference_shortcut(Invocation& inv) {
  TRY_ARG(context, shortcut_context_arg(inv));
  TRY_ARG(store, inv.state<storage::StorageState>("state"));
  std::expected<ShortcutRun, std::string> result;
  try {
    result = path_reference_shortcut_run(inv.app(), *store, context);
  } catch (const std::exception& e) {
    return error_text(std::string("file reference task failed: ") + e.what());
  }
  if (!result) return error_text(result.error());
  // After every lock of the run is released.
  if (result->count > 0) inv.app().emit("workspace-content-added", Json{{"workspace", "path"}, {"source", "manual"}}, "main");
  return result->answer;
}

}  // namespace

Result<void> register_path_reference_shortcut_command(commands::Dispatcher& dispatcher) {
  return commands::register_command(dispatcher, "handle_path_reference_shortcut", handle_path_reference_shortcut);
}

}  // namespace tessmark::clipboard_collection
