// Paste items: text items (a text file in the month's paste folder plus the text in the row)
// and image items (an image file moved into that folder), each written all or nothing.
#include <time.h>

#include <array>
#include <filesystem>
#include <utility>

#include "platform/file_facts.h"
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
#include "support/atomic_file.h"
#include "support/clock.h"
#include "support/hash.h"
#include "support/json.h"
#include "support/text.h"

namespace tessmark::records {

using storage::Connection;
using storage::StorageError;
namespace fs = std::filesystem;

namespace {

// Upper bound for the name searches below: the plain name first, then suffixes _1 to _9999, after
// which the search gives up with an error.
constexpr int kNameAttempts = 10'000;

// Local time of `ms` formatted by `pattern`, then "_" and the milliseconds when asked.
std::string local_stamp(std::int64_t ms, const char* pattern, bool with_millis) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  struct tm local {};
  localtime_r(&seconds, &local);
  std::array<char, 64> buf{};
  // strftime returns 0 when the result does not fit the buffer, which would make the stamp empty,
  // so patterns must stay well below 64 characters once expanded.
  const std::size_t n = std::strftime(buf.data(), buf.size(), pattern, &local);
  std::string out(buf.data(), n);
  if (with_millis) {
    char millis[8];
    // The remainder of a negative time is negative in C++. Adding 1000 and reducing again keeps it
    // within 0 to 999, so no minus sign gets into a file name. For 1234 ms the suffix is "_234".
    std::snprintf(millis, sizeof millis, "_%03d", static_cast<int>(((ms % 1000) + 1000) % 1000));
    out += millis;
  }
  return out;
}

StorageError no_data_dir() { return StorageError::invalid_data("当前存储没有磁盘数据目录，无法解析 managed asset"); }

// The paste items' retention rule alone: OCR records and path references are left as they are.
StorageResult<storage::RetentionPolicy> paste_only_retention(settings::SettingsStore& settings) {
  auto policy = load_unified_retention_settings(settings);
  if (!policy) return std::unexpected(policy.error());
  // Both the count rule and the age rule have to be switched off, as either could archive rows by
  // itself. The paste settings stay as loaded.
  policy->ocr.count_enabled = policy->ocr.age_enabled = false;
  policy->path_ref.count_enabled = policy->path_ref.age_enabled = false;
  return policy;
}

// A paste row holds one asset_file_pk, so a registration that yields no file or several is an
// error rather than a choice among them. It needs the caller's transaction, since the registration
// is written before the count is checked.
StorageResult<std::int64_t> single_registered_file(Connection& conn, const storage::AssetRegistration& reg) {
  auto files = storage::register_asset_by_sha256(conn, reg);
  if (!files) return std::unexpected(files.error());
  if (files->size() != 1)
    return storage::storage_fail(
        StorageError::invalid_data("期望资源恰好注册一个文件，实际为 " + std::to_string(files->size()) + " 个"));
  return files->front();
}

// The comparison is case-sensitive and expects no dot, so the caller lowers the extension first.
bool is_paste_image_extension(std::string_view ext) {
  for (std::string_view known : {"png", "jpg", "jpeg", "bmp", "tif", "tiff", "webp"})
    if (ext == known) return true;
  return false;
}

// The part of a file name after its last dot; none for no dot, a leading-only dot, or a trailing dot.
std::optional<std::string> name_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  // "a.tar.png" gives "png", while "png", ".png" and "a." give nothing. The check for a trailing
  // dot also keeps an empty extension from being returned.
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  return name.substr(dot + 1);
}

// Returns a free path in the current month's folder, creating the folder first. Nothing is created
// under the returned name, so the caller must move its file there right away.
StorageResult<std::string> allocate_paste_image_name(const std::string& data_dir, const std::string& extension) {
  const std::string dir = paste_asset_month_dir(data_dir);
  std::error_code ec;
  create_owner_directories(dir, ec);
  if (ec) return storage::storage_fail(StorageError::io("创建 paste 分片目录", dir, ec));
  const std::string stamp = local_stamp(unix_now_ms(), "paste_%Y%m%d_%H%M%S", true);
  for (int n = 0; n < kNameAttempts; ++n) {
    const std::string candidate =
        dir + "/" + stamp + (n == 0 ? "" : "_" + std::to_string(n)) + "." + extension;
    auto facts = platform::path_facts(candidate, false);
    // The name counts as free when the lookup says that no such file exists. Success or a
    // different error moves on to the next suffix, for example from
    // "paste_20240501_101500_007.png" to "paste_20240501_101500_007_1.png".
    if (!facts && facts.error() == std::errc::no_such_file_or_directory) return candidate;
  }
  return storage::storage_fail(StorageError::integrity("无法为图片类型的粘贴内容记录分配唯一文件名"));
}

}  // namespace

// The month is that of the call in local time, not of the item being saved, so two calls on either
// side of midnight at a month's end give different folders.
std::string paste_asset_month_dir(const std::string& data_dir) {
  return data_dir + "/assets/paste/" + local_stamp(unix_now_ms(), "%Y/%m", false);
}

// The id comes from the managed path and not from the content. Two files with equal text get
// different ids, while saving the same path again yields the same id and lets upsert_paste_item
// update its row.
std::string paste_file_item_id(std::string_view managed_path) { return "paste-file-" + sha256_hex(managed_path); }

// Counts a last line without a newline as a line, but adds none after a final newline. "a\nb"
// gives 2, "a\n" gives 1, "\n" gives 1 and empty text gives 0.
std::uint64_t paste_text_line_count(std::string_view text) {
  if (text.empty()) return 0;
  std::uint64_t lines = 0;
  for (char c : text)
    if (c == '\n') ++lines;
  if (text.back() != '\n') ++lines;
  return lines;
}

// Writes the text to a new file and returns its path, with no database row made. On success the
// file belongs to the caller, who must file it or remove it.
StorageResult<std::string> write_text_derived_file(const std::string& data_dir, std::string_view text) {
  const std::string dir = paste_asset_month_dir(data_dir);
  if (auto ensured = ensure_collection_asset_dir(data_dir, dir); !ensured) return std::unexpected(ensured.error());
  const std::string stem = local_stamp(unix_now_ms(), "text_%Y%m%d_%H%M%S", true);
  for (int n = 0; n < kNameAttempts; ++n) {
    const std::string path = dir + "/" + stem + (n == 0 ? "" : "_" + std::to_string(n)) + ".txt";
    // Creating the file is also the test for whether the name is taken, so there is no gap between
    // checking and claiming it. A name in use tries the next suffix, and other errors end the
    // search, since another name would not cure them.
    auto file = platform::create_new_file(path);
    if (!file) {
      if (file.error() == std::errc::file_exists) continue;
      return storage::storage_fail(StorageError::io("创建文本派生文件", path, file.error()));
    }
    std::error_code ec = platform::write_all(file->get(), text);
    // The data is synced before the path is returned, so a row is not committed for text that is
    // still waiting to reach the disk.
    if (!ec) ec = platform::sync_file(file->get());
    if (ec) {
      // The handle is closed before the partial file is removed. A failed removal is ignored so
      // that the write error, the actual cause, is the one reported.
      file->reset();
      std::error_code ignored;
      fs::remove(path, ignored);
      return storage::storage_fail(StorageError::io("写入文本派生文件", path, ec));
    }
    return path;
  }
  return storage::storage_fail(StorageError::integrity("无法为文字类型的粘贴内容记录分配唯一文件名"));
}

// Tries the update by id first and inserts when no row matched, noting the change as updated or
// created to match. Both statements belong in the caller's transaction, which write_text_item and
// save_image_paste_file provide.
StorageResult<void> upsert_paste_item(Connection& conn, const PasteItemWrite& item, const Json& metadata) {
  if (trim_unicode_white_space(item.id).empty() || trim_unicode_white_space(item.filename).empty())
    return storage::storage_fail(StorageError::invalid_data("paste id/filename 不能为空"));
  const bool text = item.kind == storage::PasteItemKind::kText;
  if (text && !item.text_content) return storage::storage_fail(StorageError::invalid_data("文本 paste 必须包含数据库正文"));
  // Both counts are unsigned while SQLite integers are signed 64-bit, so they are checked before
  // the casts below, which could otherwise turn a huge value negative.
  if (item.byte_size > kMaxSqliteInteger)
    return storage::storage_fail(StorageError::invalid_data("paste byte_size 超出 SQLite INTEGER"));
  if (item.line_count > kMaxSqliteInteger)
    return storage::storage_fail(StorageError::invalid_data("paste line_count 超出 SQLite INTEGER"));
  const std::string kind = text ? "text" : "image";
  const auto size = static_cast<std::int64_t>(item.byte_size);
  const auto lines = static_cast<std::int64_t>(item.line_count);
  // Clearing archived_month brings an archived item back among the current ones when it is saved
  // again. The stored unknown_json is left alone, so the metadata argument has an effect on insert
  // only.
  auto updated = conn.execute(
      "UPDATE paste_items SET kind=?2,text_content=?3,asset_file_pk=?4,filename=?5,byte_size=?6,line_count=?7,"
      "modified_at_ms=?8,archived_month=NULL WHERE id=?1",
      item.id, kind, item.text_content, item.asset_file_pk, item.filename, size, lines, item.modified_at_ms);
  if (!updated) return std::unexpected(updated.error());
  if (*updated > 0) {
    note_record_change(conn, storage::RecordKind::kPaste, {item.id}, RecordChange::kUpdated);
    return {};
  }
  auto inserted = conn.execute(
      "INSERT INTO paste_items (id, kind, text_content, asset_file_pk, filename, byte_size, line_count, "
      "modified_at_ms, archived_month, unknown_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, NULL, ?9)",
      item.id, kind, item.text_content, item.asset_file_pk, item.filename, size, lines, item.modified_at_ms,
      json_compact(unknown_json_without_privacy(metadata)));
  if (!inserted) return std::unexpected(inserted.error());
  note_record_change(conn, storage::RecordKind::kPaste, {item.id}, RecordChange::kCreated);
  return {};
}

// The source path is emptied explicitly because a moved-from string may keep its text. If it did,
// the source's destructor would delete the file this object now owns.
PreparedTextFile::PreparedTextFile(PreparedTextFile&& other) noexcept
    : data_dir_(std::move(other.data_dir_)), path_(std::exchange(other.path_, {})) {}

PreparedTextFile& PreparedTextFile::operator=(PreparedTextFile&& other) noexcept {
  if (this == &other) return *this;
  // The file held so far passes to a local, whose destructor deletes it on return. Assigning over
  // path_ directly would leave that file on disk with no owner.
  PreparedTextFile dropped(std::move(*this));
  data_dir_ = std::move(other.data_dir_);
  path_ = std::exchange(other.path_, {});
  return *this;
}

// An object that still holds a path owns an unfiled file and deletes it. After a take in the same
// directory or a move, the path is empty and nothing happens.
PreparedTextFile::~PreparedTextFile() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove(path_, ignored);
}

// Hands over the file written ahead, or returns an empty string when there is none to use and the
// caller has to write a new one. In the same directory the path is cleared, which ends this
// object's duty to delete the file.
std::string PreparedTextFile::take_for(const std::string& data_dir, std::string_view text) {
  if (path_.empty()) return {};
  if (data_dir == data_dir_) return std::exchange(path_, {});
  // The directory moved since: the move took this file along under the same name, with no row
  // of its own. That copy is this text's; written anew beside it, it would stay unregistered.
  std::error_code ec;
  // The path below the old data directory is put under the new one:
  // "/old/assets/paste/2024/05/t.txt" becomes "/new/assets/paste/2024/05/t.txt" when the directory
  // moved from "/old" to "/new".
  const fs::path copy = fs::path(data_dir) / fs::path(path_).lexically_relative(data_dir_);
  const auto size = fs::file_size(copy, ec);
  // A copy that is missing or differs in length from the text is not used, and the caller writes a
  // fresh file. On a match path_ keeps the old location, so the destructor still tries to delete
  // what is there and leaves the returned copy alone.
  if (ec || size != text.size()) return {};
  return copy.string();
}

// Does the slow file write ahead of the save. No row exists yet, so the result must be passed to a
// save function to be kept; if it is dropped, its destructor deletes the file.
StorageResult<PreparedTextFile> prepare_paste_text_file(storage::StorageState& state, std::string_view text) {
  auto write_scope = storage::storage_begin_write(state);
  auto data_dir = state.data_dir();
  if (!data_dir || !is_valid_utf8(*data_dir)) return storage::storage_fail(no_data_dir());
  auto path = write_text_derived_file(*data_dir, text);
  if (!path) return std::unexpected(path.error());
  // The directory is stored beside the path so that take_for can later tell whether the data
  // directory has changed in between.
  PreparedTextFile prepared;
  prepared.data_dir_ = *data_dir;
  prepared.path_ = std::move(*path);
  return prepared;
}

namespace {

// A new text item up to its row: its file (the one written ahead when it lies in this data
// directory), the file's registration and the row's values.
struct TextItemDraft {
  // Kept apart from the registration because the failure paths need it to delete the file.
  std::string path;
  storage::AssetRegistration reg;
  // Complete except for asset_file_pk, which is known once write_text_item has registered the
  // file.
  PasteItemWrite item;
};

// Prepares all that can be done before the transaction. On an error it has already removed its own
// file, so callers clean up only drafts they received. A null prepared means the text is written
// to a new file.
StorageResult<TextItemDraft> draft_text_item(storage::StorageState& state, const std::string& data_dir,
                                             std::string_view text, PreparedTextFile* prepared) {
  std::string ahead = prepared ? prepared->take_for(data_dir, text) : std::string();
  auto path = !ahead.empty() ? StorageResult<std::string>(std::move(ahead)) : write_text_derived_file(data_dir, text);
  if (!path) return std::unexpected(path.error());
  // From here on the file is this draft's: removed again when it cannot be filed.
  auto reg = read_asset_file_checked(state, *path, "paste_text");
  if (!reg) return std::unexpected(remove_file_if_exists(*path, std::move(reg.error())));
  // The item id is a hash of the managed path, so a file registered without one cannot become an
  // item.
  if (!reg->files.front().managed_path)
    return std::unexpected(
        remove_file_if_exists(*path, StorageError::integrity("新文本派生文件没有 managed_path")));
  TextItemDraft draft;
  draft.item.id = paste_file_item_id(*reg->files.front().managed_path);
  draft.item.kind = storage::PasteItemKind::kText;
  draft.item.text_content = std::string(text);
  // The file name has to be read here, before path is moved into the draft below; likewise the id
  // is computed before reg is moved.
  draft.item.filename = fs::path(*path).filename().string();
  draft.item.byte_size = text.size();
  draft.item.line_count = paste_text_line_count(text);
  draft.item.modified_at_ms = unix_now_ms();
  draft.path = std::move(*path);
  draft.reg = std::move(*reg);
  return draft;
}

// Inside the caller's record write transaction: the draft's row, its source and the paste
// items' retention rule. True when no tag was given and nothing archived.
StorageResult<bool> write_text_item(Connection& conn, TextItemDraft& draft, const Json& metadata,
                                    const std::optional<SourceAppInfo>& source_app,
                                    const storage::RetentionPolicy& policy) {
  // The order matters: registering gives the key that the row stores, the row exists before a
  // source is attributed to it, and retention runs last so that it counts the new item. An error
  // leaves the earlier steps for the transaction to undo.
  auto file = single_registered_file(conn, draft.reg);
  if (!file) return std::unexpected(file.error());
  draft.item.asset_file_pk = *file;
  if (auto r = upsert_paste_item(conn, draft.item, metadata); !r) return std::unexpected(r.error());
  auto tagged = source_app_attribute_record(conn, storage::RecordKind::kPaste, draft.item.id, source_app);
  if (!tagged) return std::unexpected(tagged.error());
  auto archived = archive_by_retention(conn, policy, {});
  if (!archived) return std::unexpected(archived.error());
  return !*tagged && archived->none();
}

SavedItemOutcome text_outcome(const TextItemDraft& draft) {
  SavedItemOutcome out = collected_records_of(SavedItemKind::kText, draft.item.id, utf8_lossy(draft.path));
  out.created_count = 1;
  return out;
}

}  // namespace

StorageResult<SavedPasteText> save_paste_text_item(storage::StorageState& state, settings::SettingsStore& settings,
                                                   std::string_view text,
                                                   const Json& metadata, const std::optional<SourceAppInfo>& source_app,
                                                   PreparedTextFile* prepared) {
  // The settings are read before a file exists, so a failure here needs no cleanup.
  auto policy = paste_only_retention(settings);
  if (!policy) return std::unexpected(policy.error());
  auto write_scope = storage::storage_begin_write(state);
  auto data_dir = state.data_dir();
  if (!data_dir || !is_valid_utf8(*data_dir)) return storage::storage_fail(no_data_dir());
  auto draft = draft_text_item(state, *data_dir, text, prepared);
  if (!draft) return std::unexpected(draft.error());
  auto written = record_write_transaction(state, [&](Connection& conn) -> StorageResult<bool> {
    return write_text_item(conn, *draft, metadata, source_app, *policy);
  });
  // A rollback undoes the rows but not the file, so the file is deleted here. A file taken from
  // prepared goes the same way, since take_for has handed it over.
  if (!written) return std::unexpected(remove_file_if_exists(draft->path, std::move(written.error())));
  return SavedPasteText{utf8_lossy(draft->path), draft->item.id, *written};
}

StorageResult<SavedItemOutcome> add_paste_text_record(storage::StorageState& state, settings::SettingsStore& settings,
                                                      std::string_view text) {
  // Saves with empty metadata and no source app, then reports the item as newly created.
  auto saved = save_paste_text_item(state, settings, text, Json::object(), std::nullopt);
  if (!saved) return std::unexpected(saved.error());
  SavedItemOutcome out = collected_records_of(SavedItemKind::kText, saved->id, saved->path);
  out.created_count = 1;
  return out;
}

// Sends the single text through the batch function, so both share one path for taking the prepared
// file and cleaning up.
StorageResult<SavedItemOutcome> add_paste_text_record(storage::StorageState& state, settings::SettingsStore& settings,
                                                      std::string_view text, PreparedTextFile& prepared) {
  const TextToFile one{text, &prepared};
  auto saved = add_paste_text_records(state, settings, std::span(&one, 1));
  if (!saved) return std::unexpected(saved.error());
  // A successful batch returns one outcome per text, so front() is valid for this span of one.
  return std::move(saved->front());
}

// Writes all files first and then all rows in one transaction, so one failing text leaves none of
// the batch saved. The outcomes follow the order of the texts, and an empty span gives an empty
// list.
StorageResult<std::vector<SavedItemOutcome>> add_paste_text_records(storage::StorageState& state,
                                                                    settings::SettingsStore& settings,
                                                                    std::span<const TextToFile> texts) {
  auto policy = paste_only_retention(settings);
  if (!policy) return std::unexpected(policy.error());
  auto write_scope = storage::storage_begin_write(state);
  auto data_dir = state.data_dir();
  if (!data_dir || !is_valid_utf8(*data_dir)) return storage::storage_fail(no_data_dir());
  std::vector<TextItemDraft> drafts;
  drafts.reserve(texts.size());
  // Removes the files of the drafts collected so far, passing the error through each removal. A
  // draft that failed is not in the list, because draft_text_item has already removed its file.
  const auto drop_files = [&](StorageError error) {
    for (const TextItemDraft& d : drafts) error = remove_file_if_exists(d.path, std::move(error));
    return std::unexpected(std::move(error));
  };
  for (const TextToFile& t : texts) {
    auto draft = draft_text_item(state, *data_dir, t.text, t.prepared);
    if (!draft) return drop_files(std::move(draft.error()));
    drafts.push_back(std::move(*draft));
  }
  auto written = record_write_transaction(state, [&](Connection& conn) -> StorageResult<bool> {
    // Retention runs after each text, inside the same transaction, so a later text can push out
    // items that were kept a moment before.
    for (TextItemDraft& d : drafts)
      if (auto r = write_text_item(conn, d, Json::object(), std::nullopt, *policy); !r)
        return std::unexpected(r.error());
    return true;
  });
  if (!written) return drop_files(std::move(written.error()));
  std::vector<SavedItemOutcome> out;
  out.reserve(drafts.size());
  for (const TextItemDraft& d : drafts) out.push_back(text_outcome(d));
  return out;
}

// Looks for a saved text whose file is still usable, newest first. The digest selects by the
// registered file content, and comparing text_content as well requires the row's own text to
// match.
StorageResult<std::optional<SavedItemOutcome>> find_paste_text_by_content(storage::StorageState& state,
                                                                          std::string_view text) {
  const std::string digest = sha256_hex(text);
  auto candidates = detail::id_rows_locked<std::int64_t>(
      state,
      "SELECT p.id, p.asset_file_pk FROM paste_items p JOIN asset_files f ON f.asset_file_pk = p.asset_file_pk "
      "JOIN assets a ON a.asset_pk = f.asset_pk WHERE p.kind = 'text' AND a.content_sha256 = ?1 "
      "AND p.text_content = ?2 ORDER BY p.modified_at_ms DESC, p.item_pk DESC",
      digest, text);
  if (!candidates) return std::unexpected(candidates.error());
  for (const auto& [id, asset_file_pk] : *candidates) {
    // A row alone is not enough, since its file may be gone or changed. A candidate without a
    // usable file is passed over for the next older one, while an error ends the search.
    auto path = verify_asset_file_candidate(state, asset_file_pk, digest);
    if (!path) return std::unexpected(path.error());
    if (*path) return std::optional<SavedItemOutcome>(collected_records_of(SavedItemKind::kText, id, **path));
  }
  // Finding nothing is a success with an empty optional, which callers must tell apart from an
  // error.
  return std::optional<SavedItemOutcome>();
}

// Files an image that already lies in the data directory, moving it to the month's paste folder if
// needed. Errors before the move leave the image where it was; once it is in place, a failure
// deletes it.
StorageResult<SavedItemOutcome> save_image_paste_file(storage::StorageState& state, settings::SettingsStore& settings,
                                                      const std::string& path,
                                                      std::optional<std::string_view> bytes) {
  auto policy = paste_only_retention(settings);
  if (!policy) return std::unexpected(policy.error());
  auto data_dir = state.data_dir();
  if (!data_dir) return storage::storage_fail(no_data_dir());
  // Both paths are resolved before the prefix test, because a symbolic link in either one could
  // make a file inside the directory look outside it, or the reverse.
  auto real_dir = platform::canonical_path(*data_dir);
  if (!real_dir) return storage::storage_fail(StorageError::io("解析数据目录", *data_dir, real_dir.error()));
  auto real = platform::canonical_path(path);
  if (!real) return storage::storage_fail(StorageError::io("解析新图片路径", path, real.error()));
  if (!storage::path_strip_prefix(*real_dir, *real))
    return storage::storage_fail(StorageError::invalid_data("图片 paste 必须先写入当前 managed 数据目录：" + path));
  const std::string name = fs::path(*real).filename().string();
  auto extension = name_extension(name);
  if (!extension || !is_valid_utf8(*extension))
    return storage::storage_fail(StorageError::invalid_data("图片 paste 缺少扩展名"));
  // Lowered for the check and for a new name, so "shot.PNG" is moved to a name ending in ".png". A
  // file already in the folder keeps its name as it is.
  const std::string ext = ascii_lower(*extension);
  if (!is_paste_image_extension(ext))
    return storage::storage_fail(StorageError::invalid_data("不支持的图片 paste 扩展名：" + ext));
  const std::string shard = paste_asset_month_dir(*data_dir);
  std::error_code ec;
  create_owner_directories(shard, ec);
  if (ec) return storage::storage_fail(StorageError::io("创建 paste 分片目录", shard, ec));
  auto real_shard = platform::canonical_path(shard);
  if (!real_shard) return storage::storage_fail(StorageError::io("解析 paste 分片目录", shard, real_shard.error()));
  std::string final_path = *real;
  auto rest = storage::path_strip_prefix(*real_shard, *real);
  // The image stays put only if it lies directly in the month's folder. A remainder of "a.png" is
  // kept, while "sub/a.png" or a file in another month's folder is moved.
  if (!rest || rest->empty() || rest->find('/') != std::string::npos) {
    auto target = allocate_paste_image_name(*data_dir, ext);
    if (!target) return std::unexpected(target.error());
    if (auto moved = storage::move_file_write_through(*real, *target); moved)
      return storage::storage_fail(StorageError::io("移动图片到 paste 分片目录", *target, moved));
    final_path = *target;
  }
  // The remaining steps run in a lambda so that all their error returns meet at one place below,
  // where the image file is removed.
  auto saved = [&]() -> StorageResult<SavedItemOutcome> {
    auto reg = read_asset_file_checked(state, final_path, "paste_image");
    if (!reg) return std::unexpected(reg.error());
    std::optional<CollectedImageDedupKeys> keys;
    // The keys are computed before the transaction, which keeps the image work out of it. Without
    // bytes no pixel hash is stored, and the item is saved all the same.
    if (bytes) {
      auto k = collected_image_dedup_keys(settings, *reg, *bytes);
      if (!k) return std::unexpected(k.error());
      keys = std::move(*k);
    }
    if (!reg->files.front().managed_path)
      return storage::storage_fail(StorageError::integrity("新图片 paste 没有 managed_path"));
    auto facts = platform::path_facts(final_path, true);
    if (!facts) return storage::storage_fail(StorageError::io("读取图片 paste 元数据", final_path, facts.error()));
    const std::string file_name = fs::path(final_path).filename().string();
    if (!is_valid_utf8(file_name)) return storage::storage_fail(StorageError::invalid_data("图片文件名不是有效 UTF-8"));
    const std::int64_t now = unix_now_ms();
    const std::int64_t modified =
        facts->modified_sec >= 0 && facts->modified_sec < 9'000'000'000'000LL
            ? facts->modified_sec * 1000 + facts->modified_nsec / 1'000'000
            : now;
    PasteItemWrite item;
    item.id = paste_file_item_id(*reg->files.front().managed_path);
    item.kind = storage::PasteItemKind::kImage;
    item.filename = file_name;
    item.byte_size = facts->size;
    item.modified_at_ms = modified;
    auto written = record_write_transaction(state, [&](Connection& conn) -> StorageResult<bool> {
      auto file = single_registered_file(conn, *reg);
      if (!file) return std::unexpected(file.error());
      item.asset_file_pk = *file;
      // The pixel hash is stored in the same transaction as the row, so a failed save does not
      // leave a hash for an image that was not kept.
      if (keys)
        if (auto r = clipboard_collection_pixel_hash_store(conn, keys->content_sha256, keys->pixel_hash); !r)
          return std::unexpected(r.error());
      if (auto r = upsert_paste_item(conn, item, Json::object()); !r) return std::unexpected(r.error());
      if (auto r = archive_by_retention(conn, *policy, {}); !r) return std::unexpected(r.error());
      return true;
    });
    if (!written) return std::unexpected(written.error());
    SavedItemOutcome out = collected_records_of(SavedItemKind::kPasteImage, item.id, utf8_lossy(final_path));
    out.created_count = 1;
    return out;
  }();
  // This also deletes an image that was in the month's folder before the call, so a caller must
  // not count on the file after an error from this stage.
  if (!saved) return std::unexpected(remove_file_if_exists(final_path, std::move(saved.error())));
  return saved;
}

}  // namespace tessmark::records
