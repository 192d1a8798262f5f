// Schema migrations (versions 0, 4, 5, 6 to 7), the schema check against the layout the
// scripts make, and the ensure transaction that follows them at every open.
#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <tuple>
#include <vector>

#include "storage/schema.h"

namespace tessmark::storage {
namespace {

// Brings a database to kSchemaVersion and proves its layout before use. storage_migrate holds the
// write connection throughout: it reads the version, lets upgrade run the scripts still due,
// compares sqlite_schema with the objects parsed out of those same scripts, and then runs the
// ensure sequence in a transaction of its own. Tables enter the comparison only when named in this
// array, while indexes and triggers from the scripts enter it without being listed.
constexpr const char* kKeyTables[] = {
    "assets", "asset_files", "asset_gc_queue", "ocr_records", "ocr_versions", "ocr_records_fts", "paste_items",
    "paste_items_fts", "path_references", "path_references_fts", "annotation_documents", "tags",
    "ocr_record_tags", "paste_item_tags", "path_reference_tags", "favorite_pins", "ocr_archive_pins",
    "paste_archive_pins", "path_reference_archive_pins", "history_pins", "paste_favorite_pins",
    "path_reference_favorite_pins", "paste_pins", "path_reference_pins", "pdf_projects", "pdf_project_files",
    "pdf_pages", "pdf_page_versions", "pdf_pages_fts"};

// The object a script statement makes: "CREATE [UNIQUE] INDEX", "CREATE [VIRTUAL] TABLE" or
// "CREATE TRIGGER" and its name; nothing for other statements.
std::optional<LayoutObject> created_object(std::string_view statement) {
  std::istringstream words{std::string(statement)};
  std::string word, type, name;
  words >> word;
  if (word != "CREATE") return std::nullopt;
  words >> word;
  // Skipped so that the next word is the type; with another word in this place the type stays
  // empty and the statement yields no object.
  if (word == "UNIQUE" || word == "VIRTUAL") words >> word;
  if (word == "INDEX") type = "index";
  if (word == "TABLE") type = "table";
  if (word == "TRIGGER") type = "trigger";
  if (type.empty()) return std::nullopt;
  words >> name;
  // The stream splits at spaces only, so "CREATE TABLE tags(id" reads "tags(id" and is cut to
  // "tags". Without a parenthesis find gives npos and the whole word stays.
  name = name.substr(0, name.find('('));
  return LayoutObject{type, name, {}};
}

std::vector<LayoutObject> build_layout_objects() {
  std::vector<LayoutObject> out;
  for (int i = 1; i <= kSchemaScriptCount; ++i) {
    const std::string_view script = schema_script(i);
    std::size_t start = 0;
    // The start moves on only after a complete statement, so a piece grows over inner semicolons:
    // a trigger with two statements in its body is tried at each of them and taken at the one
    // after END.
    for (std::size_t end = script.find(';'); end != std::string_view::npos; end = script.find(';', end + 1)) {
      const std::string piece(script.substr(start, end + 1 - start));
      if (!sqlite3_complete(piece.c_str())) continue;  // a semicolon inside a trigger body
      start = end + 1;
      auto object = created_object(piece);
      if (!object) continue;
      const bool key_table = std::find(std::begin(kKeyTables), std::end(kKeyTables), object->name) != std::end(kKeyTables);
      // A table left out here may differ from its script without failing the check.
      if (object->type == "table" && !key_table) continue;
      // SQLite keeps a statement's own text without its semicolon; the check ignores spacing.
      object->normalized_sql = normalize_whitespace(std::string_view(piece).substr(0, piece.size() - 1));
      out.push_back(std::move(*object));
    }
  }
  // Sorted by type, then name, so which mismatch is reported first does not depend on the order of
  // the scripts.
  std::sort(out.begin(), out.end(), [](const LayoutObject& a, const LayoutObject& b) {
    return std::tie(a.type, a.name) < std::tie(b.type, b.name);
  });
  return out;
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
  // The other process has finished the work; the commit just ends an empty transaction.
  if (from == kSchemaVersion) return tx->commit();
  if (!is_migratable_version(from)) return storage_fail(StorageError::unsupported_schema(from, kSchemaVersion));
  std::vector<int> scripts;
  // Each list holds the scripts after the version found, in ascending order: a store at 5 runs 6
  // and 7. A new script must be added to every list.
  if (from == 0) scripts = {1, 2, 3, 4, 5, 6, 7};
  if (from == 4) scripts = {5, 6, 7};
  if (from == 5) scripts = {6, 7};
  if (from == 6) scripts = {7};
  for (int n : scripts) {
    if (auto r = conn.execute_batch(schema_script(n)); !r) return r;
  }
  // SQLite keeps user_version in the database file, so it commits or rolls back together with the
  // scripts. It is set before the check because storage_verify_schema refuses any other version.
  if (auto r = set_user_version(conn, kSchemaVersion); !r) return r;
  // An upgraded layout is checked before it is committed, so a mismatch changes nothing.
  if (from != 0) {
    // A new database, coming from version 0, skips this; storage_migrate checks it after the
    // commit.
    if (auto r = storage_verify_schema(conn); !r) return r;
  }
  return tx->commit();
}

}  // namespace

const std::vector<LayoutObject>& numbered_layout_objects() {
  // Built at the first call; the language makes concurrent first callers wait for that one build,
  // and the reference stays good until the program ends.
  static const std::vector<LayoutObject> objects = build_layout_objects();
  return objects;
}

StorageResult<std::int64_t> read_user_version(Connection& conn) {
  return conn.query_value<std::int64_t>("PRAGMA user_version");
}

// Must agree with the lists in upgrade: a version accepted here without a list there would run no
// script and still be given the new number. The current version counts too, so that
// storage_migrate goes on to the check.
bool is_migratable_version(std::int64_t v) { return v == 0 || v == 4 || v == 5 || v == 6 || v == kSchemaVersion; }

StorageResult<void> storage_verify_schema(Connection& conn) {
  auto version = read_user_version(conn);
  if (!version) return std::unexpected(version.error());
  if (*version != kSchemaVersion) {
    return storage_fail(StorageError::integrity("期望 schema v" + std::to_string(kSchemaVersion) + "，实际为 v" +
                                                std::to_string(*version)));
  }
  // One read of the stored definitions: each look-up by name would scan them all.
  struct Stored {
    std::string name, type, sql;
  };
  auto stored = conn.query_all("SELECT name, type, sql FROM sqlite_schema", [](const Row& row) -> StorageResult<Stored> {
    auto name = row.get_text(0);
    auto type = row.get_text(1);
    // SQLite stores NULL here for the indexes it makes itself for UNIQUE and PRIMARY KEY
    // constraints, so the text is optional.
    auto sql = row.get_opt_text(2);
    if (!name) return std::unexpected(name.error());
    if (!type) return std::unexpected(type.error());
    if (!sql) return std::unexpected(sql.error());
    return Stored{*name, *type, sql->value_or("")};
  });
  if (!stored) return std::unexpected(stored.error());
  // The keys are views of the names inside stored, which must therefore outlive the map unchanged.
  std::map<std::string_view, const Stored*> by_name;
  for (const Stored& object : *stored) by_name.emplace(object.name, &object);
  const std::string prefix = "schema v" + std::to_string(kSchemaVersion);
  // The walk goes over the expected objects, so extra tables, indexes or triggers in the database
  // pass unnoticed.
  for (const LayoutObject& object : numbered_layout_objects()) {
    auto found = by_name.find(object.name);
    if (found == by_name.end()) return storage_fail(StorageError::integrity(prefix + " 缺少关键对象 " + object.name));
    if (found->second->type != object.type || normalize_whitespace(found->second->sql) != object.normalized_sql) {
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
  // A version outside the known ones is refused here, before anything is written.
  if (!is_migratable_version(v)) return storage_fail(StorageError::unsupported_schema(v, kSchemaVersion));
  if (v != kSchemaVersion) {
    if (auto r = upgrade(conn); !r) return r;
  }
  // Runs at every open, so a layout altered since the last one is noticed even when no upgrade was
  // due.
  if (auto r = storage_verify_schema(conn); !r) return r;
  // The upgrade is already committed here: if the ensure sequence fails, the new version stays and
  // the next open tries the sequence again.
  auto tx = Transaction::begin(conn, Transaction::Kind::kImmediate);
  if (!tx) return std::unexpected(tx.error());
  if (auto r = run_ensure_sequence(conn); !r) return r;
  return tx->commit();
}

}  // namespace tessmark::storage
