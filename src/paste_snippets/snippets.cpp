// Text snippets named by their file path: saved without duplicates, read back whole, and
// paste items deleted for good (their file queued for collection when nothing else uses it).
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "app/app_context.h"
#include "clipboard_collection/clipboard_collection.h"
#include "paste_snippets/paste_snippets_internal.h"
#include "records/record_edits.h"
#include "records/record_writers.h"
#include "records/records.h"
#include "settings/settings_store.h"
#include "storage/assets.h"
#include "storage/record_rows.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/atomic_file.h"
#include "support/clock.h"
#include "support/json.h"
#include "support/text.h"

namespace tessmark::paste_snippets {

using storage::Connection;

namespace {

// The paste item whose file lies at `path` (relative paths are inside the data directory);
// several items sharing the path are told apart by the file's present digest.
StorageResult<storage::PasteItemRow> resolve_paste_item_by_path(StorageState& state, const std::string& path) {
  auto match = storage::resolve_data_dir_file(state, path);
  if (!match) return std::unexpected(match.error());
  auto rows = records::paste_items_at_file(state, match->managed_path, match->path);
  if (!rows) return std::unexpected(rows.error());
  std::string chosen;
  if (rows->empty()) return storage::storage_fail(StorageError::not_found("粘贴内容记录", path));
  if (rows->size() == 1) {
    chosen = rows->front().first;
  } else {
    std::vector<const std::string*> same;
    if (match->sha256)
      for (const auto& [id, sha256] : *rows)
        if (sha256 && *sha256 == *match->sha256) same.push_back(&id);
    if (same.size() != 1)
      return storage::storage_fail(
          StorageError::integrity("同一路径关联了多条粘贴内容记录，且无法按当前内容唯一确定：" + quoted_input(path)));
    chosen = *same.front();
  }
  auto row = storage::storage_get_paste_item(state, chosen);
  if (!row) return std::unexpected(row.error());
  if (!*row) return storage::storage_fail(StorageError::not_found("粘贴内容记录", chosen));
  return std::move(**row);
}

}  // namespace

BodyResult delete_paste_snippet_body(StorageState& state, const std::string& path) {
  auto row = resolve_paste_item_by_path(state, path);
  if (!row) return fail_text(row.error());
  const std::int64_t now = unix_now_ms();
  auto done = records::record_write_transaction(state, [&](Connection& conn) -> StorageResult<bool> {
    auto linked = records::paste_item_asset_key(conn, row->id);
    if (!linked) return std::unexpected(linked.error());
    if (!*linked) return storage::storage_fail(StorageError::not_found("粘贴内容记录", row->id));
    if (**linked != row->asset_file_pk)
      return storage::storage_fail(StorageError::integrity("paste " + row->id + " 的资源关联在删除期间发生变化"));
    auto deleted = records::delete_paste_item_row(conn, row->id);
    if (!deleted) return std::unexpected(deleted.error());
    if (*deleted != 1)
      return storage::storage_fail(
          StorageError::integrity("删除 paste " + row->id + " 时受影响行数为 " + std::to_string(*deleted)));
    auto managed = conn.query_value<std::optional<std::string>>(
        "SELECT managed_path FROM asset_files WHERE asset_file_pk = ?1", row->asset_file_pk);
    if (!managed) return std::unexpected(managed.error());
    if (!*managed) return true;
    auto refs = storage::asset_file_reference_count(conn, row->asset_file_pk);
    if (!refs) return std::unexpected(refs.error());
    if (*refs == 0)
      if (auto q = storage::asset_gc_enqueue(conn, row->asset_file_pk, now, now); !q) return std::unexpected(q.error());
    return true;
  });
  if (!done) return fail_text(done.error());
  return Json(nullptr);
}

BodyResult read_text_snippet_body(StorageState& state, const std::string& path) {
  auto row = resolve_paste_item_by_path(state, path);
  if (!row) return fail_text(row.error());
  if (row->kind != storage::PasteItemKind::kText)
    return fail_text(StorageError::invalid_data("目标不是文字类型的粘贴内容记录：" + quoted_input(path)));
  auto file = paste_item_file_resolve(state, *row);
  if (!file) return fail_text(file.error());
  const std::string& location = file->first;
  // No size limit here; only a regular file is read, so a FIFO put in its place fails at once.
  std::string text;
  if (std::error_code ec = read_file(location, text); ec) {
    if (ec == std::errc::no_such_file_or_directory) {
      if (!row->text_content) return fail_text(StorageError::integrity("文本 paste " + row->id + " 缺少正文"));
      return Json(*row->text_content);
    }
    return fail_text(StorageError::io("读取粘贴内容中的文本文件", location, ec));
  }
  if (!is_valid_utf8(text))
    return fail_text(StorageError::io("读取粘贴内容中的文本文件", location, invalid_utf8_error()));
  return Json(std::move(text));
}

namespace {

// The record the collector filed moments ago from this very clipboard content (the entry
// under the clipboard's current number, with the text's fingerprint), when it is still a
// live text item holding exactly `content`. Entries that fail the checks are dropped.
StorageResult<std::optional<records::SavedItemOutcome>> just_collected_text(
    clipboard_collection::ClipboardCollectionRegistry::Guard& clipboard, StorageState& state, const std::string& key,
    std::int64_t sequence, const std::string& content) {
  namespace cc = clipboard_collection;
  auto entry = clipboard.file_cache_find(key, sequence);
  if (!entry || entry->fingerprint != cc::clipboard_text_fingerprint(content)) return std::nullopt;
  cc::SavedItemOutcome outcome{entry->record_ids, entry->paths, entry->kind, 0};
  bool usable = entry->kind == cc::SavedItemKind::kText;
  if (usable) {
    auto resolved = cc::resolve_record_file(state, outcome);
    if (!resolved) return std::unexpected(resolved.error());
    usable = *resolved && outcome.record_ids.size() == 1;
  }
  if (usable) {
    auto row = storage::storage_get_paste_item(state, outcome.record_ids.front());
    if (!row) return std::unexpected(row.error());
    usable = *row && (*row)->text_content && *(*row)->text_content == content;
  }
  if (!usable) {
    clipboard.file_cache_remove(key, sequence);
    return std::nullopt;
  }
  return outcome;
}

}  // namespace

struct QueuedText {
  std::string content;
  records::PreparedTextFile file;
  std::optional<BodyResult> answer;  // set, under the clipboard lock, by the save that filed it
};

namespace {

namespace cc = clipboard_collection;

// A save's text under the clipboard lock, held as the clipboard collector holds it: a text
// being filed here is never collected a second time meanwhile.
struct LockedFiling {
  app::AppContext& app;
  StorageState& state;
  settings::SettingsStore& settings;
  cc::ClipboardCollectionRegistry::Guard& clipboard_lock;
  platform::Clipboard& clipboard;
  std::string key;  // the data directory

  // Remembered only while the clipboard still holds the content that was checked.
  void remember(const std::optional<cc::ClipboardTextOrigin>& origin, const cc::SavedItemOutcome& outcome) {
    if (!origin) return;
    auto now = cc::clipboard_sequence_number(clipboard);
    if (now && *now == origin->sequence)
      clipboard_lock.file_cache_insert(key, origin->sequence, origin->fingerprint, outcome);
  }

  // The answer when the text is stored already (just collected from the clipboard, or found),
  // promoted as a new save; none for a new text, with the clipboard's hold on it in `origin`.
  std::optional<BodyResult> stored(const std::string& content, std::optional<cc::ClipboardTextOrigin>& origin) {
    if (auto s0 = cc::clipboard_sequence_number(clipboard)) {
      auto collected = just_collected_text(clipboard_lock, state, key, *s0, content);
      if (!collected) return fail_text(collected.error());
      if (*collected) {
        auto promoted = cc::clipboard_collection_promote_tx(state, **collected);
        if (!promoted) return fail_text(promoted.error());
        cc::emit_clipboard_collection_promoted(app, cc::SavedItemKind::kText, *promoted);
        return Json((*collected)->paths.front());
      }
    }
    origin = cc::clipboard_text_origin(app, clipboard, content);
    auto found = cc::find_paste_text_by_content(state, content);
    if (!found) return fail_text(found.error());
    if (!*found) return std::nullopt;
    auto promoted = cc::clipboard_collection_promote_tx(state, **found);
    if (!promoted) return fail_text(promoted.error());
    cc::emit_clipboard_collection_promoted(app, (*found)->kind, *promoted);
    remember(origin, **found);
    return Json((*found)->paths.front());
  }

  BodyResult added(const StorageResult<cc::SavedItemOutcome>& outcome, const std::optional<cc::ClipboardTextOrigin>& origin) {
    if (!outcome) return fail_text(outcome.error());
    remember(origin, *outcome);
    return Json(outcome->paths.front());
  }

  // Every queued text answered, in order: those stored already as one save answers them, the
  // new ones filed in one write transaction (each alone when that fails, for its own answer),
  // and a text given twice filed once.
  void file_all(const std::vector<std::shared_ptr<QueuedText>>& batch) {
    std::vector<QueuedText*> fresh, repeated;
    std::vector<std::optional<cc::ClipboardTextOrigin>> origins;
    std::set<std::string_view> contents;
    for (const auto& q : batch) {
      if (contents.contains(q->content)) {
        repeated.push_back(q.get());
        continue;
      }
      std::optional<cc::ClipboardTextOrigin> origin;
      if (auto answer = stored(q->content, origin)) {
        q->answer = std::move(*answer);
        continue;
      }
      contents.insert(q->content);
      fresh.push_back(q.get());
      origins.push_back(std::move(origin));
    }
    std::vector<records::TextToFile> texts;
    for (QueuedText* q : fresh) texts.push_back({q->content, &q->file});
    auto filed = texts.empty() ? StorageResult<std::vector<cc::SavedItemOutcome>>()
                               : records::add_paste_text_records(state, settings, texts);
    for (std::size_t i = 0; i < fresh.size(); ++i)
      fresh[i]->answer = filed ? added(std::move((*filed)[i]), origins[i])
                               : added(records::add_paste_text_record(state, settings, fresh[i]->content, fresh[i]->file),
                                       origins[i]);
    for (QueuedText* q : repeated) {
      std::optional<cc::ClipboardTextOrigin> origin;
      auto answer = stored(q->content, origin);
      q->answer = answer ? std::move(*answer)
                         : added(records::add_paste_text_record(state, settings, q->content, q->file), origin);
    }
  }
};

}  // namespace

BodyResult save_text_snippet_body(app::AppContext& app, StorageState& state, settings::SettingsStore& settings,
                                  const std::string& content) {
  // A text not stored yet has its file written before the clipboard lock, and waits in the
  // queue: saves coming together write their files side by side and file their rows in one
  // write transaction. A failure here is left to the locked road, which tries again and says it.
  auto snippets = app.try_state<PasteSnippetsState>();
  std::shared_ptr<QueuedText> mine;
  if (auto known = cc::find_paste_text_by_content(state, content); known && !*known)
    if (auto file = records::prepare_paste_text_file(state, content)) {
      mine = std::make_shared<QueuedText>();
      mine->content = content;
      mine->file = std::move(*file);
      if (snippets) {
        std::lock_guard lock(snippets->filing.mutex);
        snippets->filing.waiting.push_back(mine);
      }
    }
  auto clipboard_lock = cc::clipboard_registry().lock();
  auto clipboard = platform::system_clipboard();
  LockedFiling filing{app, state, settings, clipboard_lock, *clipboard, state.data_dir().value_or("")};
  BodyResult answer;
  if (mine) {
    if (!mine->answer) {
      std::vector<std::shared_ptr<QueuedText>> batch;
      if (snippets) {
        std::lock_guard lock(snippets->filing.mutex);
        batch.swap(snippets->filing.waiting);
      } else {
        batch.push_back(mine);
      }
      filing.file_all(batch);
    }
    answer = std::move(*mine->answer);
  } else {
    std::optional<cc::ClipboardTextOrigin> origin;
    auto known = filing.stored(content, origin);
    answer = known ? std::move(*known) : filing.added(cc::add_paste_text_record(state, settings, content), origin);
  }
  if (!answer) return answer;
  app.emit("workspace-content-added", Json{{"workspace", "paste"}, {"source", "manual"}}, "main");
  return answer;
}

}  // namespace tessmark::paste_snippets
