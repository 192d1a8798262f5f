// Schema migrations (versions 0, 4, 5, 6 to 7), the schema check against a fresh
// in-memory layout, and the ensure transaction that follows them at every open.
#include <mutex>
#include <vector>

#include "storage/schema.h"

namespace tessmark::storage {
namespace {

constexpr const char* kKeyTables[] = {
    "assets", "asset_files", "asset_gc_queue", "ocr_records", "ocr_versions", "ocr_records_fts", "paste_items",
    "paste_items_fts", "path_references", "path_references_fts", "annotation_documents", "tags",
    "ocr_record_tags", "paste_item_tags", "path_reference_tags", "favorite_pins", "ocr_archive_pins",
    "paste_archive_pins", "path_reference_archive_pins", "history_pins", "paste_favorite_pins",
    "path_reference_favorite_pins", "paste_pins", "path_reference_pins", "pdf_projects", "pdf_project_files",
    "pdf_pages", "pdf_page_versions", "pdf_pages_fts"};

struct ExpectedObject {
  std::string type, name, normalized_sql;
};

StorageResult<std::vector<ExpectedObject>> build_expected_objects() {
  auto mem = Connection::open(":memory:", OpenMode::kMemory);
  if (!mem) return std::unexpected(mem.error());
  for (int i = 1; i <= kSchemaScriptCount; ++i) {
    if (auto r = mem->execute_batch(schema_script(i)); !r) return std::unexpected(r.error());
  }
  std::string names;
  for (const char* t : kKeyTables) names += std::string(names.empty() ? "'" : ", '") + t + "'";
  const std::string sql =
      "SELECT type, name, sql FROM sqlite_schema WHERE sql IS NOT NULL AND (type IN ('index', 'trigger') OR "
      "(type = 'table' AND name IN (" + names + "))) ORDER BY type, name";
  return mem->query_all(sql, [](const Row& row) -> StorageResult<ExpectedObject> {
    auto type = row.get_text(0);
    auto name = row.get_text(1);
    auto text = row.get_text(2);
    if (!type || !name || !text) return std::unexpected(!type ? type.error() : !name ? name.error() : text.error());
    return ExpectedObject{*type, *name, normalize_whitespace(*text)};
  });
}

// The expected layout never changes within a run: build it once.
StorageResult<const std::vector<ExpectedObject>*> expected_objects() {
  static std::mutex mutex;
  static std::optional<std::vector<ExpectedObject>> cached;
  std::lock_guard lock(mutex);
  if (!cached) {
    auto built = build_expected_objects();
    if (!built) return std::unexpected(built.error());
    cached = std::move(*built);
  }
  return &*cached;
}

StorageResult<void> set_user_version(Connection& conn, std::int64_t version) {
  return conn.set_pragma("user_version", std::to_string(version));
}

StorageResult<void> upgrade(Connection& conn) {
  auto tx = Transaction::begin(conn, Transaction::Kind::kImmediate);
  if (!tx) return std::unexpected(tx.error());
  // Another process may have migrated between our first read and the write lock:
  // only the version read under the lock says what is left to do.
  auto version = read_user_version(conn);
  if (!version) return std::unexpected(version.error());
  const std::int64_t from = *version;
  if (from == kSchemaVersion) return tx->commit();
  if (!is_migratable_version(from)) return storage_fail(StorageError::unsupported_schema(from, kSchemaVersion));
  std::vector<int> scripts;
  if (from == 0) scripts = {1, 2, 3, 4, 5, 6, 7};
  if (from == 4) scripts = {5, 6, 7};
  if (from == 5) scripts = {6, 7};
  if (from == 6) scripts = {7};
  for (int n : scripts) {
    if (auto r = conn.execute_batch(schema_script(n)); !r) return r;
  }
  if (auto r = set_user_version(conn, kSchemaVersion); !r) return r;
  // An upgraded layout is checked before it is committed, so a mismatch changes nothing.
  if (from != 0) {
    if (auto r = storage_verify_schema(conn); !r) return r;
  }
  return tx->commit();
}

}  // namespace

StorageResult<std::int64_t> read_user_version(Connection& conn) {
  return conn.query_value<std::int64_t>("PRAGMA user_version");
}

bool is_migratable_version(std::int64_t v) { return v == 0 || v == 4 || v == 5 || v == 6 || v == kSchemaVersion; }

StorageResult<void> storage_verify_schema(Connection& conn) {
  auto version = read_user_version(conn);
  if (!version) return std::unexpected(version.error());
  if (*version != kSchemaVersion) {
    return storage_fail(StorageError::integrity("期望 schema v" + std::to_string(kSchemaVersion) + "，实际为 v" +
                                                std::to_string(*version)));
  }
  auto expected = expected_objects();
  if (!expected) return std::unexpected(expected.error());
  const std::string prefix = "schema v" + std::to_string(kSchemaVersion);
  for (const ExpectedObject& object : **expected) {
    auto found = conn.query_row(
        "SELECT type, sql FROM sqlite_schema WHERE name = ?1",
        [](const Row& row) -> StorageResult<std::pair<std::string, std::string>> {
          auto type = row.get_text(0);
          if (!type) return std::unexpected(type.error());
          auto sql = row.get_opt_text(1);
          if (!sql) return std::unexpected(sql.error());
          return std::pair{*type, sql->value_or("")};
        },
        object.name);
    if (!found) return std::unexpected(found.error());
    if (!*found) return storage_fail(StorageError::integrity(prefix + " 缺少关键对象 " + object.name));
    if ((*found)->first != object.type || normalize_whitespace((*found)->second) != object.normalized_sql) {
      return storage_fail(StorageError::integrity(prefix + " 关键对象定义不匹配：" + object.name));
    }
  }
  return {};
}

StorageResult<void> storage_migrate(StorageState& state) {
  auto guard = storage_lock_write_connection(state);
  if (!guard) return std::unexpected(guard.error());
  Connection& conn = guard->connection();
  auto version = read_user_version(conn);
  if (!version) return std::unexpected(version.error());
  const std::int64_t v = *version;
  if (!is_migratable_version(v)) return storage_fail(StorageError::unsupported_schema(v, kSchemaVersion));
  if (v != kSchemaVersion) {
    if (auto r = upgrade(conn); !r) return r;
  }
  if (auto r = storage_verify_schema(conn); !r) return r;
  auto tx = Transaction::begin(conn, Transaction::Kind::kImmediate);
  if (!tx) return std::unexpected(tx.error());
  if (auto r = run_ensure_sequence(conn); !r) return r;
  return tx->commit();
}

}  // namespace tessmark::storage
