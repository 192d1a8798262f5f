// Seeds records straight into a store's tables (the write commands live elsewhere), through
// a connection of the test's own; the harness opens the same file afterwards.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "storage/storage.h"

namespace tessmark::testing {

// Fills a store with rows for tests by writing SQL directly. The constructor lets the storage
// layer create the schema, closes that store and opens a plain SQLite connection, which the
// helpers then share. They assemble statements as text, quoting values with q, and hand them to
// exec, which throws on an SQLite error so that a bad seed stops the test at once.
class SeedStore {
 public:
  explicit SeedStore(const std::string& home) : data_dir_(home + "/.pix_hub") {
    auto opened = storage::open_record_store(data_dir_);
    if (!opened) throw std::runtime_error(opened.error().display());
    opened->reset();  // created and migrated; seed through a plain connection
    // The tables must exist before this connection is used, since the inserts below rely on them.
    // The busy timeout makes a locked database wait up to 5 seconds instead of failing
    // immediately.
    if (sqlite3_open((data_dir_ + "/pix_hub.sqlite3").c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open");
    sqlite3_busy_timeout(db_, 5000);
    exec("INSERT INTO assets(asset_pk, kind, created_at_ms) VALUES (1, 'file', 1)");
    // Asset file 1 is the row every seeded paste refers to. It is marked as not present, so no
    // file is needed on disk.
    exec("INSERT INTO asset_files(asset_file_pk, asset_pk, external_path, is_present) VALUES (1, 1, '/nonexistent/text', 0)");
  }
  ~SeedStore() { sqlite3_close(db_); }
  // The destructor closes the raw handle, so a copy would close it a second time.
  SeedStore(const SeedStore&) = delete;
  SeedStore& operator=(const SeedStore&) = delete;

  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      // SQLite allocates the message, so it is copied before being freed and then thrown together
      // with the statement.
      std::string text = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(text + " in " + sql);
    }
  }
  // %Q adds the surrounding single quotes and doubles those inside, so it's becomes 'it''s'.
  // Callers must not add quotes of their own.
  static std::string q(const std::string& text) {
    char* s = sqlite3_mprintf("%Q", text.c_str());
    std::string out = s;
    sqlite3_free(s);
    return out;
  }
  // An empty month becomes the bare keyword NULL; quoting it would store a string instead.
  static std::string month_or_null(const std::string& month) { return month.empty() ? "NULL" : q(month); }

  // `ts` fills the timestamp, sort key, creation and update times alike. No image is linked; a
  // test that needs one sets image_asset_file_pk afterwards.
  void ocr(const std::string& id, std::int64_t ts, const std::string& text, const std::string& month = "",
           const std::string& json = "{}") {
    exec("INSERT INTO ocr_records(id, timestamp_ms, result, archived_month, sort_key, unknown_json, created_at_ms, "
         "updated_at_ms) VALUES (" + q(id) + "," + std::to_string(ts) + "," + q(text) + "," + month_or_null(month) + "," +
         std::to_string(ts) + "," + q(json) + "," + std::to_string(ts) + "," + std::to_string(ts) + ")");
  }
  void paste(const std::string& id, std::int64_t ts, const std::string& text, const std::string& month = "",
             const std::string& json = "{}") {
    exec("INSERT INTO paste_items(id, kind, text_content, asset_file_pk, filename, modified_at_ms, archived_month, "
         "unknown_json) VALUES (" + q(id) + ",'text'," + q(text) + ",1," + q(id + ".txt") + "," + std::to_string(ts) + "," +
         month_or_null(month) + "," + q(json) + ")");
  }
  // The filename is what follows the last slash: "/home/u/a.txt" gives "a.txt". Without a slash,
  // rfind returns npos, adding 1 wraps to 0, and the whole string is used.
  void path(const std::string& id, std::int64_t ts, const std::string& original, const std::string& month = "",
            const std::string& json = "{}") {
    exec("INSERT INTO path_references(id, original_path, filename, byte_size, created_at_ms, archived_month, "
         "unknown_json) VALUES (" + q(id) + "," + q(original) + "," + q(original.substr(original.rfind('/') + 1)) +
         ",0," + std::to_string(ts) + "," + month_or_null(month) + "," + q(json) + ")");
  }
  // Members are pairs of kind and record id, and their order in the vector becomes positions 0, 1,
  // 2 and so on. Passing nullopt for `created` stores NULL.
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
    // The SELECT turns the text id into the integer key. An unknown id selects nothing, so no pin
    // is added and no error is raised. Table and column names go in unquoted.
    exec("INSERT INTO " + pin_table + "(" + key + ", position, pinned_at_ms) SELECT " + key + "," +
         std::to_string(position) + ",1 FROM " + record_table + " WHERE id=" + q(id));
  }
  void tag(const std::string& tag_id, const std::string& link_table, const std::string& record_table,
           const std::string& key, const std::string& record_id) {
    // The tag id doubles as name and name key. OR IGNORE lets the same tag be given to several
    // records, with the row created on first use.
    exec("INSERT OR IGNORE INTO tags(id, name, name_key) VALUES (" + q(tag_id) + "," + q(tag_id) + "," + q(tag_id) + ")");
    // The join finds both integer keys from their text ids; if the record does not exist, no link
    // is written and nothing is thrown.
    exec("INSERT INTO " + link_table + "(" + key + ", tag_pk) SELECT r." + key + ", t.tag_pk FROM " + record_table +
         " r, tags t WHERE r.id=" + q(record_id) + " AND t.id=" + q(tag_id));
  }
  void note(const std::string& kind, const std::string& id, const std::string& content) {
    exec("INSERT INTO record_notes(kind, record_id, content, row_version, updated_at_ms) VALUES (" + q(kind) + "," +
         q(id) + "," + q(content) + ",1,1)");
  }
  // Column 0 of the first row as text: "NULL" for null, "no row" without a row.
  std::string value(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::string out = "no row";
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
    if (sqlite3_step(st) == SQLITE_ROW)
      out = sqlite3_column_type(st, 0) == SQLITE_NULL ? "NULL" : reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    // The text belongs to the statement and dies with it, so it is copied into `out` before this
    // call.
    sqlite3_finalize(st);
    return out;
  }
  const std::string& data_dir() const { return data_dir_; }

 private:
  std::string data_dir_;
  sqlite3* db_ = nullptr;
};

}  // namespace tessmark::testing
