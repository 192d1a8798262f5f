// Image duplicate detection over the asset store, and the check that collected records
// still stand for their files before they are reused.
#include <ctime>

#include "platform/file_facts.h"
#include "records/record_writers.h"
#include "records/records.h"
#include "settings/settings_store.h"
#include "storage/assets.h"
#include "storage/record_rows.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/hash.h"
#include "support/text.h"

namespace tessmark::records {

using storage::Connection;
using storage::Row;
using storage::StorageError;

namespace {

// Parameters are ?1 for OCR records only, ?2 the content hash and ?3 the pixel hash, where NULL
// switches the pixel branch off. UNION keeps an asset matching both ways from appearing twice. A
// file qualifies only if it is present, managed, not queued for collection and still used by a
// live OCR record or, when ?1 is 0, by an image paste item. Files with the very same bytes come
// first, then the highest key.
constexpr std::string_view kCandidatesSql =
    "WITH matching_assets AS MATERIALIZED ("
    " SELECT asset_pk FROM assets WHERE content_sha256 = ?2"
    " UNION SELECT asset_pk FROM assets WHERE ?3 IS NOT NULL AND"
    " json_extract(unknown_json, '$.collectionPixelHashV1') = ?3)"
    " SELECT f.asset_file_pk, f.sha256 FROM asset_files f JOIN matching_assets m ON m.asset_pk = f.asset_pk"
    " WHERE f.is_present = 1 AND f.managed_path IS NOT NULL"
    " AND NOT EXISTS (SELECT 1 FROM asset_gc_queue q WHERE q.asset_file_pk = f.asset_file_pk)"
    " AND (EXISTS (SELECT 1 FROM ocr_records r WHERE r.image_asset_file_pk = f.asset_file_pk"
    " AND r.deleted_at_ms IS NULL)"
    " OR (?1 = 0 AND EXISTS (SELECT 1 FROM paste_items p WHERE p.asset_file_pk = f.asset_file_pk"
    " AND p.kind = 'image')))"
    " ORDER BY (f.sha256 = ?2) DESC, f.asset_file_pk DESC";

// The hash is the file's own stored one, which differs from the searched hash when only the pixels
// matched. It is optional because the column may be NULL.
struct Candidate {
  std::int64_t pk = 0;
  std::optional<std::string> sha256;
};

// Same regular file: equal paths, or equal canonical forms.
bool same_file(const std::string& a, const std::string& b) {
  auto sa = platform::path_facts(a, false);
  auto sb = sa ? platform::path_facts(b, false) : sa;
  // Equal text is not enough: both paths must name existing regular files, so a deleted file does
  // not even match itself.
  if (!sa || !sb || !sa->is_regular() || !sb->is_regular()) return false;
  if (a == b) return true;
  // Canonical forms are compared only when the texts differ, to recognise two spellings of one
  // file. If either cannot be resolved the answer is no.
  auto ra = platform::canonical_path(a);
  auto rb = platform::canonical_path(b);
  return ra && rb && *ra == *rb;
}

}  // namespace

// A managed path wins over an external one and is resolved under the data directory, so it needs a
// store on disk with a UTF-8 path. An external path is returned unchanged. A row with neither is
// an integrity error, not an empty result.
StorageResult<std::string> asset_file_path(storage::StorageState& state, const storage::AssetFileRow& row) {
  if (row.managed_path) {
    auto dir = state.data_dir();
    if (!dir || !is_valid_utf8(*dir))
      return storage::storage_fail(StorageError::invalid_data("当前存储没有磁盘数据目录，无法解析 managed asset"));
    return storage::managed_path_resolve(*dir, *row.managed_path);
  }
  if (row.external_path) return *row.external_path;
  return storage::storage_fail(StorageError::integrity("资源文件既没有 managed_path 也没有 external_path：asset_file_pk=" +
                                                       std::to_string(row.asset_file_pk)));
}

// Separates two outcomes: an error when the store cannot be read or the path cannot be worked out,
// and an empty optional when the file no longer fits its row. The caller moves on to another
// candidate only in the second case.
StorageResult<std::optional<std::string>> verify_asset_file_candidate(storage::StorageState& state,
                                                                      std::int64_t asset_file_pk,
                                                                      const std::string& expected_sha256) {
  auto row = storage::storage_get_asset_file(state, asset_file_pk);
  if (!row) return std::unexpected(row.error());
  if (!*row || !(*row)->is_present) return std::optional<std::string>();
  auto path = asset_file_path(state, **row);
  if (!path) return std::unexpected(path.error());
  auto info = storage::asset_file_open_verified(*path);
  if (!info) return std::optional<std::string>();
  // An unrecorded size counts as a mismatch, unlike in resolve_record_file, where the size is
  // compared only if known.
  if (!(*row)->byte_size || static_cast<std::uint64_t>(*(*row)->byte_size) != info->size) return std::optional<std::string>();
  if (!storage::sha256_text_equal(info->sha256, expected_sha256)) return std::optional<std::string>();
  return std::optional<std::string>(*path);
}

StorageResult<std::optional<DuplicateAssetFile>> clipboard_collection_find_duplicate(
    storage::StorageState& state, const std::string& content_sha256, const std::optional<std::string>& pixel_hash,
    bool ocr_records_only) {
  std::vector<Candidate> candidates;
  {
    // The guard lives only in this block. Verification below reaches state.data_dir(), which takes
    // the same gate as the connection, so the candidates are copied out and the lock released
    // first.
    auto guard = storage::storage_lock_connection(state);
    if (!guard) return std::unexpected(guard.error());
    auto rows = guard->connection().query_all(
        kCandidatesSql,
        [](const Row& r) -> StorageResult<Candidate> {
          auto pk = r.get_i64(0);
          if (!pk) return std::unexpected(pk.error());
          auto sha = r.get_opt_text(1);
          if (!sha) return std::unexpected(sha.error());
          return Candidate{*pk, std::move(*sha)};
        },
        std::int64_t{ocr_records_only ? 1 : 0}, content_sha256, pixel_hash);
    if (!rows) return std::unexpected(rows.error());
    candidates = std::move(*rows);
  }
  for (const auto& c : candidates) {
    // Without a stored hash there is nothing to check the bytes against, so the file cannot be
    // offered as a duplicate.
    if (!c.sha256) continue;
    // Compares with the candidate's stored hash, not the searched one; otherwise each match by
    // pixels alone would be rejected.
    auto path = verify_asset_file_candidate(state, c.pk, *c.sha256);
    if (!path) return std::unexpected(path.error());
    if (*path) return std::optional<DuplicateAssetFile>(DuplicateAssetFile{c.pk, std::move(**path)});
  }
  return std::optional<DuplicateAssetFile>();
}

// Searches by exact bytes first and hashes pixels only if that finds nothing and the settings ask
// for it. The content hash is filled in on each successful return; the pixel hash stays empty when
// the exact search succeeds or the pixel stage is not reached.
StorageResult<ImageDedupResult> clipboard_image_dedup_check(storage::StorageState& state,
                                                            settings::SettingsStore& settings_store, std::string_view bytes,
                                                            bool ocr_records_only) {
  ImageDedupResult out;
  out.content_sha256 = sha256_hex(bytes);
  auto found = clipboard_collection_find_duplicate(state, out.content_sha256, std::nullopt, ocr_records_only);
  if (!found) return std::unexpected(found.error());
  if (*found) {
    out.duplicate = std::move(**found);
    return out;
  }
  auto settings = settings_store.load();
  // Settings that cannot be loaded count as pixel matching being off, so the check still succeeds
  // with the exact result.
  if (!settings || settings->image_dedup_mode != "pixels") return out;
  auto pixel = image_pixel_hash(bytes);
  // An image that yields no pixel hash is reported as having no duplicate, not as an error.
  if (!pixel) return out;
  out.pixel_hash = *pixel;
  found = clipboard_collection_find_duplicate(state, out.content_sha256, out.pixel_hash, ocr_records_only);
  if (!found) return std::unexpected(found.error());
  if (*found) out.duplicate = std::move(**found);
  return out;
}

// Turns a file key into the record to reuse. A live OCR record is preferred to a paste item, the
// latest within each kind, with the higher key breaking ties. The path is passed through
// unchecked, so it should come from a verified duplicate.
StorageResult<std::optional<SavedItemOutcome>> find_records_by_asset_file(storage::StorageState& state,
                                                                          std::int64_t asset_file_pk,
                                                                          const std::string& path,
                                                                          bool ocr_records_only) {
  auto guard = storage::storage_lock_connection(state);
  if (!guard) return std::unexpected(guard.error());
  Connection& conn = guard->connection();
  auto text = [](const Row& r) { return r.get_text(0); };
  auto ocr = conn.query_row(
      "SELECT id FROM ocr_records WHERE image_asset_file_pk = ?1 AND deleted_at_ms IS NULL "
      "ORDER BY timestamp_ms DESC, record_pk DESC LIMIT 1",
      text, asset_file_pk);
  if (!ocr) return std::unexpected(ocr.error());
  if (*ocr) return std::optional<SavedItemOutcome>(collected_records_of(SavedItemKind::kOcrImage, **ocr, path));
  if (ocr_records_only) return std::optional<SavedItemOutcome>();
  auto paste = conn.query_row(
      "SELECT id FROM paste_items WHERE asset_file_pk = ?1 AND kind = 'image' "
      "ORDER BY modified_at_ms DESC, item_pk DESC LIMIT 1",
      text, asset_file_pk);
  if (!paste) return std::unexpected(paste.error());
  if (*paste) return std::optional<SavedItemOutcome>(collected_records_of(SavedItemKind::kPasteImage, **paste, path));
  return std::optional<SavedItemOutcome>();
}

StorageResult<std::optional<SavedItemOutcome>> find_duplicate_image_record(storage::StorageState& state,
                                                                           settings::SettingsStore& settings,
                                                                           std::string_view bytes) {
  auto check = clipboard_image_dedup_check(state, settings, bytes, false);
  if (!check) return std::unexpected(check.error());
  if (!check->duplicate) return std::optional<SavedItemOutcome>();
  // The lock was released after the check, so the record may have gone meanwhile; the result is
  // then empty, as if no duplicate had been found.
  return find_records_by_asset_file(state, check->duplicate->asset_file_pk, check->duplicate->path, false);
}

// True only if each record still exists and its file still fits the path paired with it by index.
// The first one that fails ends the loop with false, while errors are kept for the store and for
// path resolution.
StorageResult<bool> resolve_record_file(storage::StorageState& state, const SavedItemOutcome& outcome) {
  // An empty outcome proves nothing and unequal lists cannot be paired, so both are answered with
  // false before the store is touched.
  if (outcome.record_ids.empty() || outcome.record_ids.size() != outcome.paths.size()) return false;
  const auto data_dir = state.data_dir();  // read before the connection: both take the store's gate
  auto guard = storage::storage_lock_connection(state);
  if (!guard) return std::unexpected(guard.error());
  Connection& conn = guard->connection();
  struct Found {
    std::optional<std::string> original, backup;
    std::optional<std::string> managed, external;
    bool present = false;
    std::optional<std::int64_t> byte_size, modified;
    std::optional<std::string> sha256;
  };
  for (std::size_t i = 0; i < outcome.record_ids.size(); ++i) {
    const std::string& id = outcome.record_ids[i];
    const std::string& expected = outcome.paths[i];
    const bool files = outcome.kind == SavedItemKind::kFiles;
    std::string sql;
    if (files) {
      // The LEFT JOIN keeps a reference that has no backup asset: its file columns are NULL, and
      // the original path can still match.
      sql = "SELECT p.original_path, p.backup_path, f.managed_path, f.external_path, f.is_present, f.byte_size, "
            "f.modified_at_ms, f.sha256 FROM path_references p LEFT JOIN asset_files f ON f.asset_file_pk = "
            "p.backup_asset_file_pk WHERE p.id = ?1";
    } else if (outcome.kind == SavedItemKind::kOcrImage) {
      // The condition ?2 = ?2 is true for the bound text and filters nothing. It gives this query
      // the same two parameters as the paste query, so one call serves both.
      sql = "SELECT NULL, NULL, f.managed_path, f.external_path, f.is_present, f.byte_size, f.modified_at_ms, f.sha256 "
            "FROM ocr_records r JOIN asset_files f ON f.asset_file_pk = r.image_asset_file_pk "
            "WHERE r.id = ?1 AND r.deleted_at_ms IS NULL AND ?2 = ?2";
    } else {
      sql = "SELECT NULL, NULL, f.managed_path, f.external_path, f.is_present, f.byte_size, f.modified_at_ms, f.sha256 "
            "FROM paste_items p JOIN asset_files f ON f.asset_file_pk = p.asset_file_pk WHERE p.id = ?1 AND p.kind = ?2";
    }
    const std::string paste_kind = outcome.kind == SavedItemKind::kText ? "text" : "image";
    auto read = [](const Row& r) -> StorageResult<Found> {
      Found f;
      auto a = r.get_opt_text(0); if (!a) return std::unexpected(a.error());
      auto b = r.get_opt_text(1); if (!b) return std::unexpected(b.error());
      auto m = r.get_opt_text(2); if (!m) return std::unexpected(m.error());
      auto e = r.get_opt_text(3); if (!e) return std::unexpected(e.error());
      auto p = r.get_opt_i64(4); if (!p) return std::unexpected(p.error());
      auto s = r.get_opt_i64(5); if (!s) return std::unexpected(s.error());
      auto t = r.get_opt_i64(6); if (!t) return std::unexpected(t.error());
      auto h = r.get_opt_text(7); if (!h) return std::unexpected(h.error());
      // A NULL is_present, as from a join without a match, reads as not present.
      f.original = *a; f.backup = *b; f.managed = *m; f.external = *e; f.present = p->value_or(0) == 1;
      f.byte_size = *s; f.modified = *t; f.sha256 = *h;
      return f;
    };
    auto row = files ? conn.query_row(sql, read, id) : conn.query_row(sql, read, id, paste_kind);
    if (!row) return std::unexpected(row.error());
    if (!*row) return false;
    const Found& f = **row;
    if (files) {
      // For file references a match with the original or the backup path is enough, and content is
      // not compared. Only if both fail is the backup asset's own path tried below.
      if ((f.original && same_file(expected, *f.original)) || (f.backup && same_file(expected, *f.backup))) continue;
    }
    if (!f.present) return false;
    std::string path;
    if (f.managed) {
      // A missing data directory matters only here; records with external files can be checked
      // without one.
      if (!data_dir)
        return storage::storage_fail(StorageError::invalid_data("当前存储没有磁盘数据目录，无法解析 managed asset"));
      auto resolved = storage::managed_path_resolve(*data_dir, *f.managed);
      if (!resolved) return std::unexpected(resolved.error());
      path = *resolved;
    } else if (f.external) {
      path = *f.external;
    } else {
      return false;
    }
    if (!same_file(path, expected)) return false;
    // A file reference needs only the right path. Images go on to the size, time and hash checks.
    if (files) continue;
    auto st = platform::path_facts(path, true);
    if (!st) return false;
    if (f.byte_size && *f.byte_size != static_cast<std::int64_t>(st->size)) return false;
    auto mtime = storage::filetime_to_unix_ms(
        timespec{static_cast<std::time_t>(st->modified_sec), static_cast<long>(st->modified_nsec)});
    // Avoids hashing a managed file whose time is unchanged or was not recorded. With 5000
    // recorded, a file time of 5000 is accepted, while 6000, or a time that cannot be converted,
    // goes on to the hash. External files are hashed in each case.
    if (f.managed && (!f.modified || (mtime && *mtime == *f.modified))) continue;
    if (!f.sha256) return false;
    // The hash decides here, so a file that was merely touched still passes, while one with other
    // bytes of the same length does not.
    auto info = storage::asset_file_open_verified(path);
    if (!info || !storage::sha256_text_equal(info->sha256, *f.sha256)) return false;
  }
  return true;
}

}  // namespace tessmark::records
