// Seeds records straight into a store's tables (the write commands live elsewhere), through
// a connection of the test's own; the harness opens the same file afterwards.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <string>
#include <variant>

#include "storage/schema.h"
#include "storage/storage.h"

namespace tessmark::testing {

class SeedStore {
 public:
  explicit SeedStore(const std::string& home) : data_dir_(home + "/.pix_hub") {
    auto opened = storage::open_record_store(data_dir_);
    if (!opened) throw std::runtime_error(opened.error().display());
    opened->reset();  // created and migrated; seed through a plain connection
    if (sqlite3_open((data_dir_ + "/pix_hub.sqlite3").c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open");
    // The record tables' triggers write the short-text index, which needs its tokenizer.
    if (!storage::register_short_text_tokenizer(db_)) throw std::runtime_error("short-text tokenizer");
    sqlite3_busy_timeout(db_, 5000);
    exec("INSERT INTO assets(asset_pk, kind, created_at_ms) VALUES (1, 'file', 1)");
    exec("INSERT INTO asset_files(asset_file_pk, asset_pk, external_path, is_present) VALUES (1, 1, '/nonexistent/text', 0)");
  }
  ~SeedStore() {
    for (sqlite3_stmt* st : {ocr_, paste_, path_}) sqlite3_finalize(st);
    for (auto& [sql, st] : statements_) sqlite3_finalize(st);
    sqlite3_close(db_);
  }
  SeedStore(const SeedStore&) = delete;
  SeedStore& operator=(const SeedStore&) = delete;

  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string text = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(text + " in " + sql);
    }
  }
  static std::string q(const std::string& text) {
    char* s = sqlite3_mprintf("%Q", text.c_str());
    std::string out = s;
    sqlite3_free(s);
    return out;
  }
  static std::string month_or_null(const std::string& month) { return month.empty() ? "NULL" : q(month); }
  // A bound value: text, integer or NULL.
  using Value = std::variant<std::string, std::int64_t, std::nullptr_t>;
  static Value month_or_null_value(const std::string& month) {
    return month.empty() ? Value(nullptr) : Value(month);
  }

  // The record inserts run as statements compiled once per store: compiling one (with the
  // triggers it fires) took milliseconds, which a thousand-record seed paid a thousand times.
  void ocr(const std::string& id, std::int64_t ts, const std::string& text, const std::string& month = "",
           const std::string& json = "{}") {
    run(ocr_, "INSERT INTO ocr_records(id, timestamp_ms, result, archived_month, sort_key, unknown_json, created_at_ms, "
              "updated_at_ms) VALUES (?1, ?2, ?3, ?4, ?2, ?5, ?2, ?2)",
        {id, ts, text, month_or_null_value(month), json});
  }
  void paste(const std::string& id, std::int64_t ts, const std::string& text, const std::string& month = "",
             const std::string& json = "{}") {
    run(paste_, "INSERT INTO paste_items(id, kind, text_content, asset_file_pk, filename, modified_at_ms, archived_month, "
                "unknown_json) VALUES (?1, 'text', ?2, 1, ?3, ?4, ?5, ?6)",
        {id, text, id + ".txt", ts, month_or_null_value(month), json});
  }
  void path(const std::string& id, std::int64_t ts, const std::string& original, const std::string& month = "",
            const std::string& json = "{}") {
    run(path_, "INSERT INTO path_references(id, original_path, filename, byte_size, created_at_ms, archived_month, "
               "unknown_json) VALUES (?1, ?2, ?3, 0, ?4, ?5, ?6)",
        {id, original, original.substr(original.rfind('/') + 1), ts, month_or_null_value(month), json});
  }
  void group(const std::string& id, const std::string& name, std::optional<std::int64_t> created,
             const std::vector<std::pair<std::string, std::string>>& members) {
    exec("INSERT INTO content_groups(id, name, created_at_ms) VALUES (" + q(id) + "," + q(name) + "," +
         (created ? std::to_string(*created) : std::string("NULL")) + ")");
    int position = 0;
    for (const auto& [kind, record] : members)
      exec("INSERT INTO content_group_members(kind, record_id, group_id, position) VALUES (" + q(kind) + "," + q(record) +
           "," + q(id) + "," + std::to_string(position++) + ")");
  }
  // Pins `id` in a pin table keyed by the kind's integer key.
  void pin(const std::string& pin_table, const std::string& record_table, const std::string& key, const std::string& id,
           int position) {
    exec("INSERT INTO " + pin_table + "(" + key + ", position, pinned_at_ms) SELECT " + key + "," +
         std::to_string(position) + ",1 FROM " + record_table + " WHERE id=" + q(id));
  }
  void tag(const std::string& tag_id, const std::string& link_table, const std::string& record_table,
           const std::string& key, const std::string& record_id) {
    exec("INSERT OR IGNORE INTO tags(id, name, name_key) VALUES (" + q(tag_id) + "," + q(tag_id) + "," + q(tag_id) + ")");
    exec("INSERT INTO " + link_table + "(" + key + ", tag_pk) SELECT r." + key + ", t.tag_pk FROM " + record_table +
         " r, tags t WHERE r.id=" + q(record_id) + " AND t.id=" + q(tag_id));
  }
  void note(const std::string& kind, const std::string& id, const std::string& content) {
    exec("INSERT INTO record_notes(kind, record_id, content, row_version, updated_at_ms) VALUES (" + q(kind) + "," +
         q(id) + "," + q(content) + ",1,1)");
  }
  // One statement with `values` bound to ?1, ?2, ..., compiled once per text as the record
  // inserts above are.
  void exec(const std::string& sql, std::initializer_list<Value> values) { run(statements_[sql], sql.c_str(), values); }
  // Column 0 of the first row as text: "NULL" for null, "no row" without a row.
  std::string value(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::string out = "no row";
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
    if (sqlite3_step(st) == SQLITE_ROW)
      out = sqlite3_column_type(st, 0) == SQLITE_NULL ? "NULL" : reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return out;
  }
  const std::string& data_dir() const { return data_dir_; }

 private:
  // Runs `sql` with `values` bound to ?1, ?2, ..., compiling it into `st` on first use.
  void run(sqlite3_stmt*& st, const char* sql, std::initializer_list<Value> values) {
    if (!st && sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + " in " + sql);
    int index = 1;
    for (const Value& v : values) {
      if (const auto* text = std::get_if<std::string>(&v))
        sqlite3_bind_text(st, index, text->c_str(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
      else if (const auto* number = std::get_if<std::int64_t>(&v))
        sqlite3_bind_int64(st, index, *number);
      else
        sqlite3_bind_null(st, index);
      ++index;
    }
    const int rc = sqlite3_step(st);
    const std::string error = rc == SQLITE_DONE ? "" : sqlite3_errmsg(db_);
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    if (rc != SQLITE_DONE) throw std::runtime_error(error + " in " + sql);
  }

  std::string data_dir_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* ocr_ = nullptr;
  sqlite3_stmt* paste_ = nullptr;
  sqlite3_stmt* path_ = nullptr;
  std::map<std::string, sqlite3_stmt*> statements_;
};

}  // namespace tessmark::testing
