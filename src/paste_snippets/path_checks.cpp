// Whether a path exists, whether the file behind a path reference changed since it was
// recorded, and deleting a path reference with or without its backup copy.
#include "paste_snippets/paste_snippets_internal.h"
#include "records/record_edits.h"
#include "records/records.h"
#include "storage/assets.h"
#include "storage/record_rows.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/clock.h"
#include "support/json.h"
#include "support/text.h"

namespace tessmark::paste_snippets {

using storage::Connection;

namespace {

// Digest of a regular file read with a change check; none when it cannot tell.
std::optional<std::string> stable_digest(const std::string& path) {
  // Anything but a regular file that passes the verified read gives none, and the callers turn
  // that into a null answer instead of claiming a change.
  auto info = storage::asset_file_open_verified(path);
  if (!info || !S_ISREG(info->mode)) return std::nullopt;
  return info->sha256;
}

}  // namespace

// Any error counts as "does not exist" here, so a path that cannot be examined also answers false,
// while the check below tells the two cases apart.
bool check_path_exists_body(const std::string& path) { return platform::path_facts(path, true).has_value(); }

// The answer has three values: true for changed, false for unchanged, null when it cannot tell or
// the reference is unknown. Only storage errors fail the call. The original is judged first; the
// backup copy is compared with its own asset row only when the original is foreign or gone.
BodyResult check_path_reference_modified_body(StorageState& state, const std::string& id) {
  auto row = storage::storage_get_path_reference(state, id);
  if (!row) return fail_text(row.error());
  if (!*row) return Json(nullptr);
  std::optional<storage::AssetFileRow> backup;
  // Loaded ahead of the file checks because both halves need it: the original is compared with its
  // digest, the backup file with its size, digest and time.
  if ((*row)->backup_asset_file_pk) {
    auto asset = storage::storage_get_asset_file(state, *(*row)->backup_asset_file_pk);
    if (!asset) return fail_text(asset.error());
    backup = std::move(*asset);
  }
  // A reference received from another device names a path of that device: it is never
  // looked at here, only the local backup copy is.
  const bool foreign = storage::record_json_lan_received(storage::RecordKind::kPathRef, (*row)->id, (*row)->unknown_json);
  // Staying empty leads to the backup half below. An error other than a missing file ends in null
  // instead, because the original may still be there and the backup would say nothing about it.
  std::optional<platform::FileFacts> original;
  if (!foreign) {
    auto facts = platform::path_facts((*row)->original_path, true);
    if (facts) original = *facts;
    else if (facts.error() != std::errc::no_such_file_or_directory) return Json(nullptr);
  }
  if (original) {
    if (!original->is_regular()) return Json(nullptr);
    // A different size settles the question without reading the file. A negative recorded size is
    // raised to 0 first; cast directly, -1 would become 18446744073709551615.
    if (original->size != static_cast<std::uint64_t>(std::max<std::int64_t>((*row)->byte_size, 0))) return Json(true);
    // With a digest on record the content decides, so a file that was only touched, with a new
    // time but the same bytes, answers false.
    if (backup && backup->sha256) {
      auto digest = stable_digest((*row)->original_path);
      if (!digest) return Json(nullptr);
      return Json(!storage::sha256_text_equal(*digest, *backup->sha256));
    }
    // Without a digest the recorded modification time is the only evidence left, and a record that
    // lacks it gives null.
    const Json& extra = (*row)->unknown_json;
    if (!extra.is_object() || !extra.contains("sourceModifiedAtMs")) return Json(nullptr);
    const Json& recorded = extra["sourceModifiedAtMs"];
    // Fractions are refused, and so are unsigned values above INT64_MAX, which the signed read
    // below could not hold.
    if (!recorded.is_number_integer() || (recorded.is_number_unsigned() && recorded.get<std::uint64_t>() > INT64_MAX))
      return Json(nullptr);
    auto modified = facts_modified_ms(*original);
    if (!modified) return Json(nullptr);
    return Json(*modified != recorded.get<std::int64_t>());
  }
  // Reached only when the original is foreign or does not exist; from here on the backup file is
  // compared with what its asset row recorded.
  auto resolved = storage::path_reference_backup_file(state, **row);
  if (!resolved) return fail_text(resolved.error());
  if (!*resolved) return Json(nullptr);
  auto facts = platform::path_facts(**resolved, true);
  if (!facts || !facts->is_regular()) return Json(nullptr);
  if (!backup) return Json(nullptr);
  // An unrecorded size skips this test instead of counting as a difference.
  if (backup->byte_size && static_cast<std::uint64_t>(std::max<std::int64_t>(*backup->byte_size, 0)) != facts->size)
    return Json(true);
  if (backup->sha256) {
    auto digest = stable_digest(**resolved);
    if (!digest) return Json(nullptr);
    return Json(!storage::sha256_text_equal(*digest, *backup->sha256));
  }
  // The time is consulted only when the asset row has no digest, and both times must be known. Any
  // difference counts, an earlier time included.
  auto modified = facts_modified_ms(*facts);
  if (!backup->modified_at_ms || !modified) return Json(nullptr);
  return Json(*modified != *backup->modified_at_ms);
}

// The id is trimmed only to test for emptiness and is used as given afterwards. Success answers
// null.
BodyResult delete_path_reference_body(StorageState& state, const std::string& id, bool delete_backup) {
  if (trim_unicode_white_space(id).empty()) return fail_text(StorageError::invalid_data("文件引用 id 不能为空"));
  const std::int64_t now = unix_now_ms();
  auto done = records::record_write_transaction(state, [&](Connection& conn) -> StorageResult<bool> {
    // Two levels of optional: an empty outer one means there is no such reference, an empty inner
    // one means a reference without a backup. The key is read before the row is deleted, since it
    // can no longer be looked up by this id afterwards.
    auto backup = records::path_reference_backup_key(conn, id);
    if (!backup) return std::unexpected(backup.error());
    if (!*backup) return storage::storage_fail(StorageError::not_found("文件引用", id));
    const std::optional<std::int64_t> file = **backup;
    if (file && !delete_backup)
      if (auto r = storage::retain_asset_file(conn, *file, "path_reference_delete_without_backup", now); !r)
        return std::unexpected(r.error());
    auto deleted = records::delete_path_reference_row(conn, id);
    if (!deleted) return std::unexpected(deleted.error());
    // Exactly one row must go; any other count returns an integrity error before the backup is
    // touched.
    if (*deleted != 1)
      return storage::storage_fail(
          StorageError::integrity("删除文件引用 " + id + " 时受影响行数为 " + std::to_string(*deleted)));
    if (!file || !delete_backup) return true;
    // Only a backup that should be deleted gets this far. An asset with a null managed_path is
    // left alone.
    auto managed = conn.query_value<std::optional<std::string>>(
        "SELECT managed_path FROM asset_files WHERE asset_file_pk = ?1", *file);
    if (!managed) return std::unexpected(managed.error());
    if (!*managed) return true;
    // Counted after the row was deleted, so the reference just removed cannot keep its own backup
    // alive. Any other remaining reference does.
    auto refs = storage::asset_file_reference_count(conn, *file);
    if (!refs) return std::unexpected(refs.error());
    if (*refs != 0) return true;
    // The backup file is only queued for collection here, not removed by this call.
    if (auto q = storage::asset_gc_enqueue(conn, *file, now, now); !q) return std::unexpected(q.error());
    return true;
  });
  if (!done) return fail_text(done.error());
  return Json(nullptr);
}

}  // namespace tessmark::paste_snippets
