// The PasteSnippetDto and PathReferenceDto forms and the store reads they are built from.
#include <filesystem>

#include "paste_snippets/paste_snippets_internal.h"
#include "pinned_record_page/pinned_record_page.h"
#include "storage/assets.h"
#include "storage/storage_sql.h"
#include "support/text.h"

namespace tessmark::paste_snippets {

using storage::Connection;
using storage::RecordKind;

// Having a value is what makes a record a favourite, both in the DTOs and in the list rechecks.
// Only a positive integer counts: 1700000000000 is returned as it is, while 0, -5, 1.5, a string
// or a missing key give none.
std::optional<std::int64_t> favorite_at(const Json& extra) {
  // The key must be known to exist before the lookup below, because indexing a const JSON object
  // with a missing key is undefined.
  if (!extra.is_object() || !extra.contains("favoriteAtMs")) return std::nullopt;
  const Json& v = extra["favoriteAtMs"];
  // Unsigned numbers are handled first because is_number_integer accepts them too, and reading one
  // above INT64_MAX as signed would yield a wrong value.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > 0 && u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    return std::nullopt;
  }
  if (v.is_number_integer() && v.get<std::int64_t>() > 0) return v.get<std::int64_t>();
  return std::nullopt;
}

namespace {

// Only the JSON boolean true passes; the number 1 and the string "true" do not.
bool json_true(const Json& extra, const char* key) {
  return extra.is_object() && extra.contains(key) && extra[key] == Json(true);
}

// Requires exactly 64 characters of 0-9 and a-f, so upper-case hex is rejected.
bool lower_hex_64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The result reaches the DTO as privacyReviewPending, which attach_excerpts reads to decide
// whether a note may be excerpted.
bool privacy_review_pending(const Json& extra) { return storage::privacy_automatic_reason_of(extra).has_value(); }

}  // namespace

StorageError no_data_dir_error() {
  return StorageError::invalid_data("当前存储没有磁盘数据目录，无法解析 managed asset");
}

// Checks that the record exists before reading its tags, so an unknown id gives not_found and an
// existing record without tags is not mistaken for one.
StorageResult<std::vector<std::string>> record_tag_ids_get(StorageState& state, RecordKind kind, const std::string& id) {
  const char* entity = kind == RecordKind::kPaste ? "粘贴内容记录" : kind == RecordKind::kPathRef ? "文件引用" : "图片处理记录";
  // Trimming serves this test only: an id made of white space is refused, while one with spaces
  // around it is looked up exactly as given.
  if (trim_unicode_white_space(id).empty())
    return storage::storage_fail(StorageError::invalid_data(std::string(entity) + " ID 不能为空"));
  // The guard lives until the function returns, so the existence check and the tag read happen
  // under one hold of the connection.
  auto guard = storage::storage_lock_connection(state);
  if (!guard) return std::unexpected(guard.error());
  // SQL cannot bind a table name, so it is joined into the statement. It comes from the record
  // kind and never from the request; the id is bound as a parameter.
  const std::string table(storage::record_kind_table(kind).record_table);
  auto exists = guard->connection().query_value<std::int64_t>("SELECT EXISTS(SELECT 1 FROM " + table + " WHERE id = ?1)", id);
  if (!exists) return std::unexpected(exists.error());
  if (*exists == 0) return storage::storage_fail(StorageError::not_found(entity, id));
  return storage::record_tag_ids(guard->connection(), kind, id);
}

std::string_view paste_file_status_text(PasteFileStatus status) {
  switch (status) {
    case PasteFileStatus::kChanged: return "changed";
    case PasteFileStatus::kMissing: return "missing";
    default: return "ready";
  }
}

// Images and text treat a bad file differently. An image that fails verification makes the whole
// call fail, whereas text still returns its path with a status, so the record can be shown as
// changed or missing.
StorageResult<std::pair<std::string, PasteFileStatus>> paste_item_file_resolve(StorageState& state,
                                                                                const storage::PasteItemRow& row) {
  if (row.kind == storage::PasteItemKind::kImage) {
    auto path = storage::asset_file_resolve_verified(state, row.asset_file_pk);
    if (!path) return std::unexpected(path.error());
    // For an image an empty verification result is an integrity error; for text, further down, the
    // same result means the file is missing.
    if (!*path) return storage::storage_fail(StorageError::integrity("paste item " + row.id + " 没有关联的文件路径"));
    return std::pair{std::move(**path), PasteFileStatus::kReady};
  }
  auto asset = storage::storage_get_asset_file(state, row.asset_file_pk);
  if (!asset) return std::unexpected(asset.error());
  if (!*asset) return storage::storage_fail(StorageError::integrity("文本 paste " + row.id + " 缺少资源记录"));
  std::string path;
  // A managed path wins over an external one and is resolved against the data directory, so it
  // cannot be used without one. An external path is taken as stored.
  if ((*asset)->managed_path) {
    auto dir = state.data_dir();
    if (!dir) return storage::storage_fail(no_data_dir_error());
    auto resolved = storage::managed_path_resolve(*dir, *(*asset)->managed_path);
    if (!resolved) return std::unexpected(resolved.error());
    path = std::move(*resolved);
  } else if ((*asset)->external_path) {
    path = *(*asset)->external_path;
  } else {
    return storage::storage_fail(StorageError::integrity("文本 paste " + row.id + " 缺少文件路径"));
  }
  // Verification comes after the path is known, so a changed or missing file still has a path to
  // return.
  auto verified = storage::asset_file_resolve_verified(state, row.asset_file_pk);
  PasteFileStatus status = PasteFileStatus::kReady;
  if (verified) {
    if (!*verified) status = PasteFileStatus::kMissing;
  } else if (verified.error().kind == StorageError::Kind::kIntegrity) {
    status = PasteFileStatus::kChanged;
  } else {
    return std::unexpected(verified.error());
  }
  return std::pair{std::move(path), status};
}

// Works purely on the row and the parts given, without reading the store, so whoever calls it must
// have filled the parts for this same row.
Json paste_snippet_dto_assemble(const storage::PasteItemRow& row, const PasteSnippetParts& parts) {
  const Json& extra = row.unknown_json;
  const bool image = row.kind == storage::PasteItemKind::kImage;
  // The prefix has 9 characters, so substr(9) is the rest and a match is 73 characters long in
  // total. The prefix test must come first, because substr throws on an id shorter than 9.
  const bool live_id = row.id.starts_with("lan-live-") && lower_hex_64(std::string_view(row.id).substr(9));
  Json j = Json::object();
  j["createdAt"] = parts.created_at;
  // The key is left out when there was no restore, while lastEditedAt and selectedVersionId are
  // present with null. Readers of the object see that difference.
  if (parts.restored_at) j["restoredAt"] = *parts.restored_at;
  j["lastEditedAt"] = parts.last_edited_at ? Json(*parts.last_edited_at) : Json(nullptr);
  j["versionCount"] = parts.version_count;
  j["selectedVersionId"] = parts.selected_version_id ? Json(*parts.selected_version_id) : Json(nullptr);
  j["id"] = row.id;
  j["clipboardCollected"] = storage::json_clipboard_collection_flag(RecordKind::kPaste, row.id, extra);
  j["lanSyncReceived"] = storage::record_json_lan_received(RecordKind::kPaste, row.id, extra);
  j["lanTransferReceived"] = json_true(extra, "lanTransferReceived") || live_id;
  j["privacyReviewPending"] = privacy_review_pending(extra);
  j["path"] = utf8_lossy(parts.path);
  j["filename"] = row.filename;
  j["kind"] = image ? "image" : "text";
  // Text without stored content gives an empty preview. During a search, attach_excerpts may
  // replace this value with the matching excerpt.
  j["preview"] = image ? std::string("[图片]") : pinned_record_page::truncate_with_ellipsis(row.text_content.value_or(""), 200);
  // Negative values are raised to 0 before the cast, since -1 would otherwise turn into
  // 18446744073709551615. The line count and modified time follow the same rule.
  j["size"] = static_cast<std::uint64_t>(std::max<std::int64_t>(row.byte_size, 0));
  j["line_count"] = static_cast<std::uint64_t>(std::max<std::int64_t>(row.line_count, 0));
  j["modified"] = static_cast<std::uint64_t>(std::max<std::int64_t>(row.modified_at_ms, 0));
  if (auto fav = favorite_at(extra)) j["favoritedAt"] = *fav;
  if (row.archived_month) j["archiveMonth"] = *row.archived_month;
  j["fileStatus"] = paste_file_status_text(parts.file_status);
  j["tagIds"] = parts.tag_ids;
  return j;
}

// Collects the parts in separate reads, not one snapshot, so a change made in between can show in
// the later parts only. The tag read comes first and also turns a vanished record into not_found.
StorageResult<Json> paste_snippet_dto_build(StorageState& state, const storage::PasteItemRow& row) {
  PasteSnippetParts parts;
  auto tags = record_tag_ids_get(state, RecordKind::kPaste, row.id);
  if (!tags) return std::unexpected(tags.error());
  parts.tag_ids = std::move(*tags);
  auto file = paste_item_file_resolve(state, row);
  if (!file) return std::unexpected(file.error());
  parts.path = std::move(file->first);
  parts.file_status = file->second;
  auto times = storage::storage_read_transaction(state, [&](Connection& conn) {
    return conn.query_row(
        "SELECT created_at_ms,restored_at_ms FROM record_activity WHERE kind=?1 AND record_id=?2",
        [](const storage::Row& r) -> StorageResult<std::pair<std::int64_t, std::optional<std::int64_t>>> {
          auto c = r.get_i64(0);
          if (!c) return std::unexpected(c.error());
          auto rs = r.get_opt_i64(1);
          if (!rs) return std::unexpected(rs.error());
          return std::pair{*c, *rs};
        },
        std::string("paste"), row.id);
  });
  if (!times) return std::unexpected(times.error());
  // A record without an activity row takes its modification time as its creation time, and its
  // restore time stays unset.
  parts.created_at = *times ? (*times)->first : row.modified_at_ms;
  if (*times) parts.restored_at = (*times)->second;
  {
    // The guard is confined to this block, so the connection is released before the DTO is put
    // together.
    auto guard = storage::storage_lock_connection(state);
    if (!guard) return std::unexpected(guard.error());
    struct Summary {
      std::optional<std::int64_t> last_edited;
      std::optional<std::string> selected;
      std::int64_t count = 0;
    };
    // The version count is a subquery of the edits row. A text without such a row therefore
    // returns nothing here, and the parts keep their initial values.
    auto summary = guard->connection().query_row(
        "SELECT last_edited_at_ms, selected_version_id,\n          (SELECT count(*) FROM paste_text_versions WHERE "
        "item_pk=?1)\n         FROM paste_text_edits WHERE item_pk=?1",
        [](const storage::Row& r) -> StorageResult<Summary> {
          auto le = r.get_opt_i64(0);
          if (!le) return std::unexpected(le.error());
          auto sv = r.get_opt_text(1);
          if (!sv) return std::unexpected(sv.error());
          auto n = r.get_i64(2);
          if (!n) return std::unexpected(n.error());
          return Summary{*le, *sv, *n};
        },
        row.item_pk);
    if (!summary) return std::unexpected(summary.error());
    if (*summary) {
      parts.last_edited_at = (*summary)->last_edited;
      parts.selected_version_id = (*summary)->selected;
      parts.version_count = static_cast<std::uint64_t>(std::max<std::int64_t>((*summary)->count, 0));
    }
  }
  return paste_snippet_dto_assemble(row, parts);
}

Json path_reference_dto_from_row(const storage::PathReferenceRow& row, const std::vector<std::string>& tag_ids,
                                 const std::optional<std::string>& backup_path) {
  const Json& extra = row.unknown_json;
  Json j = Json::object();
  j["id"] = row.id;
  j["clipboardCollected"] = storage::json_clipboard_collection_flag(RecordKind::kPathRef, row.id, extra);
  j["lanSyncReceived"] = storage::record_json_lan_received(RecordKind::kPathRef, row.id, extra);
  j["lanTransferReceived"] = json_true(extra, "lanTransferReceived");
  j["privacyReviewPending"] = privacy_review_pending(extra);
  j["original_path"] = row.original_path;
  // The key is written even without a backup, as null, so its presence alone does not mean that
  // one exists.
  j["backup_path"] = backup_path ? Json(utf8_lossy(*backup_path)) : Json(nullptr);
  j["filename"] = row.filename;
  j["size"] = static_cast<std::uint64_t>(std::max<std::int64_t>(row.byte_size, 0));
  j["created_at"] = row.created_at_ms;
  j["tagIds"] = tag_ids;
  auto fav = favorite_at(extra);
  // Null when not a favourite, whereas the paste DTO leaves favoritedAt out altogether.
  j["favoritedAt"] = fav ? Json(*fav) : Json(nullptr);
  if (row.archived_month) j["archiveMonth"] = *row.archived_month;
  return j;
}

StorageResult<Json> path_ref_dto_build(StorageState& state, const storage::PathReferenceRow& row) {
  auto tags = record_tag_ids_get(state, RecordKind::kPathRef, row.id);
  if (!tags) return std::unexpected(tags.error());
  auto backup = storage::path_reference_backup_file(state, row);
  if (!backup) return std::unexpected(backup.error());
  auto restored = storage::storage_read_transaction(
      state, [&](Connection& conn) { return storage::record_restored_at(conn, RecordKind::kPathRef, row.id); });
  if (!restored) return std::unexpected(restored.error());
  Json body = path_reference_dto_from_row(row, *tags, *backup);
  // Without a restore time the body is returned unchanged and has no restoredAt key.
  if (!*restored) return body;
  // restoredAt leads the object.
  Json j = Json::object();
  j["restoredAt"] = **restored;
  // The values are moved out of body, which must not be read after this loop.
  for (auto& [k, v] : body.items()) j[k] = std::move(v);
  return j;
}

}  // namespace tessmark::paste_snippets

namespace tessmark::paste_snippets {

namespace {
// There is a single error in this category, so the message ignores the code.
class TextFileErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "text"; }
  std::string message(int) const override { return "stream did not contain valid UTF-8"; }
};
}  // namespace

std::error_code invalid_utf8_error() {
  // An error_code keeps only a pointer to its category, and categories are compared by address, so
  // one instance has to outlive every code made here.
  static const TextFileErrorCategory category;
  // The value is 1 because an error_code of 0 tests as no error.
  return {1, category};
}

// Joins seconds and nanoseconds into milliseconds: 1700000000 s with 250,000,000 ns gives
// 1700000000250. Times before the epoch give none, and the upper bound keeps the product near
// 9e15, far below the 64-bit limit.
std::optional<std::int64_t> facts_modified_ms(const platform::FileFacts& facts) {
  if (facts.modified_sec < 0 || facts.modified_sec > 9'000'000'000'000LL) return std::nullopt;
  return facts.modified_sec * 1000 + facts.modified_nsec / 1'000'000;
}

}  // namespace tessmark::paste_snippets
