// Registration of assets and their file occurrences (assets / asset_files rows), with the
// checks of a registration record that run before anything touches the database.
#include "storage/asset_internal.h"
#include "storage/facet_sql.h"
#include "storage/storage_sql.h"
#include "support/text.h"

namespace tessmark::storage {

using namespace asset_detail;

namespace {

// Turns a registration record into an assets row and an asset_files row for each listed file,
// reusing rows that already describe the same content or the same file. register_asset_by_sha256
// checks the whole record first, then finds or inserts the asset by its content digest, then
// handles the files in order under that asset's key. A file must name exactly one of a managed and
// an external path, and one marked present must carry digest and size. Reusing a file row also
// cancels its pending deletion. No transaction is opened here, so after a failure the caller must
// roll back the rows already written.
StorageResult<void> validate_file(const AssetFileRegistration& file) {
  if (file.managed_path.has_value() == file.external_path.has_value())
    return storage_fail(StorageError::invalid_data("资源文件必须且只能设置 managed_path 或 external_path 之一"));
  if (file.managed_path) {
    // A path that differs from its normal form is rejected, not corrected, because register_file
    // finds existing rows by comparing this text exactly.
    auto normal = normalize_managed_path(*file.managed_path);
    if (!normal || *normal != *file.managed_path)
      return storage_fail(StorageError::invalid_data("managed_path 必须是使用 / 分隔的数据目录内规范相对路径：" +
                                                     *file.managed_path));
  }
  if (file.is_present && (!file.sha256 || !file.byte_size))
    return storage_fail(StorageError::invalid_data(
        "当前存在的资源文件必须记录 sha256 与 byte_size，不能只依赖可变路径作为身份"));
  // Also applies to an absent file, which may omit the digest but may not give a malformed one.
  if (file.sha256 && !is_sha256_hex(*file.sha256))
    return storage_fail(StorageError::invalid_data("无效的 SHA-256：" + *file.sha256));
  return {};
}

// Content is matched by digest alone. A record without one has nothing to match, so it gets a new
// asset row each time.
StorageResult<std::int64_t> upsert_asset(Connection& conn, const AssetRegistration& reg) {
  sqlite3* db = conn.handle();
  if (reg.content_sha256) {
    auto st = facet_sql::prepare_bound(conn, "SELECT asset_pk FROM assets WHERE content_sha256 = ?1", *reg.content_sha256);
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (*row) {
      auto pk = st->int_at(0);
      if (!pk) return pk;
      // COALESCE keeps a stored media type or size when the record gives none, while status is
      // always overwritten. Kind, creation time and unknown_json stay as first registered.
      auto upd = facet_sql::execute(
          conn,
          "UPDATE assets SET media_type = COALESCE(?2, media_type), byte_size = COALESCE(?3, byte_size), "
          "status = ?4 WHERE asset_pk = ?1",
          *pk, reg.media_type, reg.byte_size, reg.status);
      if (!upd) return std::unexpected(upd.error());
      return *pk;
    }
  }
  auto ins = facet_sql::execute(
      conn,
      "INSERT INTO assets (kind, content_sha256, media_type, byte_size, created_at_ms, status, unknown_json) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      reg.kind, reg.content_sha256, reg.media_type, reg.byte_size, reg.created_at_ms.value_or(now_unix_ms()),
      reg.status, json_compact(reg.unknown_json));
  if (!ins) return std::unexpected(ins.error());
  // Must be read before any other insert on this connection, which would replace the value.
  return sqlite3_last_insert_rowid(db);
}

// A file occurrence is identified by path, digest and size together, so new content at a known
// path gets its own row instead of changing the old one.
StorageResult<std::int64_t> register_file(Connection& conn, std::int64_t asset_pk, const AssetFileRegistration& file) {
  sqlite3* db = conn.handle();
  if (auto v = validate_file(file); !v) return std::unexpected(v.error());
  // IS treats two NULLs as equal, so a file without digest or size can still match its earlier
  // row; with = it never would. The lowest key wins if several rows match.
  const char* lookup = file.managed_path
                           ? "SELECT asset_file_pk, asset_pk FROM asset_files WHERE managed_path = ?1 AND "
                             "sha256 IS ?2 AND byte_size IS ?3 ORDER BY asset_file_pk LIMIT 1"
                           : "SELECT asset_file_pk, asset_pk FROM asset_files WHERE external_path = ?1 AND "
                             "sha256 IS ?2 AND byte_size IS ?3 ORDER BY asset_file_pk LIMIT 1";
  // validate_file has established that exactly one path is set, so the external path is present
  // whenever the managed one is not.
  const std::string& location = file.managed_path ? *file.managed_path : *file.external_path;
  auto st = facet_sql::prepare_bound(conn, lookup, location, file.sha256, file.byte_size);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (*row) {
    auto pk = st->int_at(0);
    auto existing = st->int_at(1);
    if (!pk) return pk;
    if (!existing) return existing;
    // A file row never moves to another asset. A record without a content digest therefore cannot
    // take over a file that is already registered, since it arrives with a new asset key.
    if (*existing != asset_pk)
      return storage_fail(StorageError::integrity("同一文件 occurrence 被关联到不同资源：asset_file_pk=" +
                                                  std::to_string(*pk) + ", existing_asset_pk=" +
                                                  std::to_string(*existing) + ", requested_asset_pk=" +
                                                  std::to_string(asset_pk)));
    auto q = facet_sql::prepare_bound(conn, "SELECT state, quarantine_path FROM asset_gc_queue WHERE asset_file_pk = ?1",
                                      *pk);
    if (!q) return std::unexpected(q.error());
    auto qrow = q->step();
    if (!qrow) return std::unexpected(qrow.error());
    // A queued file that is wanted again must leave the queue, or it would still be listed for
    // deletion. That is possible only while the entry is pending and has no quarantine path; after
    // that the reuse is refused.
    if (*qrow) {
      auto state = q->text_at(0);
      if (!state) return std::unexpected(state.error());
      if (*state != "pending" || !q->is_null(1))
        return storage_fail(StorageError::invalid_data("资源路径正在 GC 隔离或重试，拒绝复用以避免误删：asset_file_pk=" +
                                                       std::to_string(*pk)));
      auto del = facet_sql::execute(conn, "DELETE FROM asset_gc_queue WHERE asset_file_pk = ?1", *pk);
      if (!del) return std::unexpected(del.error());
    }
    // Presence can only be raised here: a stored 0 becomes 1 when the file is present, but a
    // stored 1 stays 1 even if the record says absent.
    auto upd = facet_sql::execute(
        conn, "UPDATE asset_files SET is_present = CASE WHEN ?2 = 1 THEN 1 ELSE is_present END WHERE asset_file_pk = ?1",
        *pk, static_cast<std::int64_t>(file.is_present ? 1 : 0));
    if (!upd) return std::unexpected(upd.error());
    return *pk;
  }
  auto ins = facet_sql::execute(
      conn,
      "INSERT INTO asset_files (asset_pk, managed_path, external_path, role, byte_size, modified_at_ms, sha256, "
      "is_present, unknown_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      asset_pk, file.managed_path, file.external_path, file.role, file.byte_size, file.modified_at_ms, file.sha256,
      static_cast<std::int64_t>(file.is_present ? 1 : 0), json_compact(file.unknown_json));
  if (!ins) return std::unexpected(ins.error());
  return sqlite3_last_insert_rowid(db);
}

}  // namespace

// Needs no connection, so asset_snapshot_create can run it before taking the write lock;
// register_asset_by_sha256 runs it again for its other callers. The first failing file decides the
// error.
StorageResult<void> validate_asset_record(const AssetRegistration& reg) {
  if (trim_ascii_whitespace(reg.kind).empty()) return storage_fail(StorageError::invalid_data("资源 kind 不能为空"));
  if (reg.status != "missing" && reg.status != "available" && reg.status != "pending_delete")
    return storage_fail(StorageError::invalid_data("无效的资源状态：" + reg.status));
  if (reg.content_sha256 && !is_sha256_hex(*reg.content_sha256))
    return storage_fail(StorageError::invalid_data("无效的 SHA-256：" + *reg.content_sha256));
  for (const auto& file : reg.files)
    if (auto v = validate_file(file); !v) return v;
  return {};
}

StorageResult<std::vector<std::int64_t>> register_asset_by_sha256(Connection& conn, const AssetRegistration& reg) {
  if (auto v = validate_asset_record(reg); !v) return std::unexpected(v.error());
  // Sizes are signed and validate_asset_record does not look at their sign, so negatives are
  // stopped here, before the first write. Zero is accepted.
  if (reg.byte_size && *reg.byte_size < 0)
    return storage_fail(StorageError::invalid_data("asset.byte_size 不能为负数"));
  for (const auto& file : reg.files)
    if (file.byte_size && *file.byte_size < 0)
      return storage_fail(StorageError::invalid_data("asset_file.byte_size 不能为负数"));
  auto asset_pk = upsert_asset(conn, reg);
  if (!asset_pk) return std::unexpected(asset_pk.error());
  std::vector<std::int64_t> keys;
  // Keys come back in the order of reg.files. A file listed twice yields the same key twice,
  // because the second lookup finds the row the first one inserted.
  for (const auto& file : reg.files) {
    auto pk = register_file(conn, *asset_pk, file);
    if (!pk) return std::unexpected(pk.error());
    keys.push_back(*pk);
  }
  return keys;
}

// For callers that registered one file and need its key; an empty list fails just as two keys do.
StorageResult<std::int64_t> expect_single_asset_file(const std::vector<std::int64_t>& keys) {
  if (keys.size() != 1)
    return storage_fail(
        StorageError::invalid_data("期望资源恰好注册一个文件，实际为 " + std::to_string(keys.size()) + " 个"));
  return keys.front();
}

}  // namespace tessmark::storage
