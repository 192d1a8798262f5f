// A real record store for the exchange's tests: statements run on the store's write
// connection (where a session's temporary tables and triggers live), with helpers that add
// image files and records.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "image_codec/image_codec.h"
#include "lan_sync/wire/records.h"
#include "records/records.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/hash.h"
#include "testing/temp_dir.h"
#include "helper_namespace.h"

namespace tessmark::lan_sync::testing {

// Makes an SQL string literal by doubling each quote: it's becomes 'it''s'. The helpers below pass
// text values through it, but splice table and column names in as given, so those must be plain
// identifiers.
inline std::string q(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// A small PNG of w x h pixels whose colour depends on `seed`.
inline std::string png_bytes(std::uint32_t w, std::uint32_t h, std::uint8_t seed) {
  // The cast comes before the multiplication, so the size is not computed in 32 bits.
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  // The sum wraps at 256: with seed 250, byte 0 is 250 and byte 1 is 257 - 256 = 1. The next loop
  // overwrites every fourth byte, the alpha, to make the image opaque.
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(seed + i * 7);
  for (std::size_t i = 3; i < px.size(); i += 4) px[i] = 255;
  auto png = image_codec::encode_png_rgba(px.data(), w, h);
  // A failed encoding gives an empty string, not an exception.
  return png ? *png : std::string();
}

// Every category of the scope on, with the default (neutral) selection rule.
inline SyncScope all_on() {
  SyncScope s = default_sync_scope();
  // Needs the reference; a loop over copies would leave the flags as they were.
  for (auto& f : s.flags) f = true;
  s.selection = default_selection_rule();
  return s;
}

// The helpers that add rows build SQL text and hand it to exec, which commits each call on its own
// and throws on failure. A test can therefore chain them without checking results, and rows from
// earlier calls stay if a later one fails.
class SyncStore {
 public:
  SyncStore() : data_dir_(tmp_.path() + "/data") {
    auto opened = storage::open_record_store(data_dir_);
    if (!opened) throw std::runtime_error(opened.error().display());
    store_ = *opened;
  }

  storage::StorageState& store() { return *store_; }
  // For code that shares ownership of the store. A copy kept after the fixture is destroyed keeps
  // the store object alive without its temporary directory.
  const std::shared_ptr<storage::StorageState>& shared() const { return store_; }
  const std::string& data_dir() const { return data_dir_; }
  const std::string& tmp() const { return tmp_.path(); }

  // Statements on the write connection, in one record write transaction.
  void exec(const std::string& sql) {
    auto r = records::record_write_transaction(*store_, [&](storage::Connection& conn) -> storage::StorageResult<void> {
      return conn.execute_batch(sql);
    });
    if (!r) throw std::runtime_error(r.error().display() + " in " + sql);
  }

  // Runs a caller's body with the write connection and hands back the result unchecked. Unlike
  // exec and value it does not throw for an error result, so the caller must look at it.
  template <class F>
  auto write(F&& body) {
    return records::record_write_transaction(*store_, std::forward<F>(body));
  }

  // Reads through the write connection too, because a temporary table is visible only on the
  // connection that created it.
  std::int64_t value(const std::string& sql) {
    auto r = write([&](storage::Connection& conn) { return conn.query_value<std::int64_t>(sql); });
    if (!r) throw std::runtime_error(r.error().display() + " in " + sql);
    return *r;
  }

  // A file under the data directory registered as an asset; answers its asset_file_pk.
  std::int64_t add_file(const std::string& managed_path, const std::string& bytes, bool record_digest = true,
                        std::optional<std::string> digest = std::nullopt) {
    const std::string full = data_dir_ + "/" + managed_path;
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::ofstream(full, std::ios::binary | std::ios::trunc) << bytes;
    // A digest given by the caller is stored even if it does not match the bytes, which lets a
    // test register a file with a wrong digest. With record_digest false the column is NULL and
    // the given digest is ignored.
    const std::string sha = digest ? *digest : sha256_hex(bytes);
    const std::int64_t asset = ++next_asset_;
    exec("INSERT INTO assets(asset_pk, kind, created_at_ms) VALUES (" + std::to_string(asset) + ", 'image', 1);"
         "INSERT INTO asset_files(asset_pk, managed_path, sha256, byte_size, is_present) VALUES (" +
         std::to_string(asset) + "," + q(managed_path) + "," + (record_digest ? q(sha) : "NULL") + "," +
         std::to_string(bytes.size()) + ",1)");
    // The insert does not set asset_file_pk, so the key is read back as the largest in the table.
    // This is a second transaction, so nothing else may add a file in between.
    return value("SELECT MAX(asset_file_pk) FROM asset_files");
  }

  // The one ts fills the timestamp, the sort key and both the created and updated times. Without
  // image_pk the record has no image.
  void ocr(const std::string& id, std::int64_t ts, const std::string& text, std::optional<std::int64_t> image_pk,
           const std::string& json = "{}") {
    exec("INSERT INTO ocr_records(id, timestamp_ms, result, image_asset_file_pk, sort_key, unknown_json, created_at_ms, "
         "updated_at_ms) VALUES (" + q(id) + "," + std::to_string(ts) + "," + q(text) + "," +
         (image_pk ? std::to_string(*image_pk) : "NULL") + "," + std::to_string(ts) + "," + q(json) + "," +
         std::to_string(ts) + "," + std::to_string(ts) + ")");
  }

  // The file is registered first because the row refers to its key. The text is stored twice, in
  // the file and in text_content.
  void paste_text(const std::string& id, std::int64_t ts, const std::string& text, const std::string& json = "{}") {
    const std::int64_t file = add_file("paste/" + id + ".txt", text);
    exec("INSERT INTO paste_items(id, kind, text_content, asset_file_pk, filename, modified_at_ms, unknown_json) VALUES (" +
         q(id) + ",'text'," + q(text) + "," + std::to_string(file) + "," + q(id + ".txt") + "," + std::to_string(ts) +
         "," + q(json) + ")");
  }

  // Takes a key that add_file answered. The filename is made from the id, whatever path the file
  // was stored under.
  void paste_image(const std::string& id, std::int64_t ts, std::int64_t file) {
    exec("INSERT INTO paste_items(id, kind, asset_file_pk, filename, modified_at_ms) VALUES (" + q(id) + ",'image'," +
         std::to_string(file) + "," + q(id + ".png") + "," + std::to_string(ts) + ")");
  }

  // Only records the paths; no file is created and the size is 0. The filename is what follows the
  // last slash: "/x/a.txt" gives "a.txt". Without a slash, rfind gives npos, and npos + 1 wraps to
  // 0, so the whole string is used.
  void path(const std::string& id, std::int64_t ts, const std::string& original,
            std::optional<std::string> backup_path = std::nullopt) {
    exec("INSERT INTO path_references(id, original_path, backup_path, filename, byte_size, created_at_ms) VALUES (" +
         q(id) + "," + q(original) + "," + (backup_path ? q(*backup_path) : "NULL") + "," +
         q(original.substr(original.rfind('/') + 1)) + ",0," + std::to_string(ts) + ")");
  }

  // The tag insert ignores a duplicate, so one tag can be put on several records. The link row
  // comes from a SELECT: if no record has that id, nothing is linked and no error is raised.
  void tag(const std::string& tag_id, const std::string& name, const std::string& link_table, const std::string& table,
           const std::string& key, const std::string& record_id) {
    exec("INSERT OR IGNORE INTO tags(id, name, name_key) VALUES (" + q(tag_id) + "," + q(name) + "," + q(name) + ");"
         "INSERT INTO " + link_table + "(" + key + ", tag_pk) SELECT r." + key + ", t.tag_pk FROM " + table +
         " r, tags t WHERE r.id=" + q(record_id) + " AND t.id=" + q(tag_id));
  }

  // A second note for the same record replaces the content only; row_version and updated_at_ms
  // keep their earlier values.
  void note(const std::string& kind, const std::string& id, const std::string& content) {
    exec("INSERT INTO record_notes(kind, record_id, content, row_version, updated_at_ms) VALUES (" + q(kind) + "," +
         q(id) + "," + q(content) + ",1,1) ON CONFLICT(kind, record_id) DO UPDATE SET content=excluded.content");
  }

  // Every pin gets position 0, so several pins in one table are not ordered by it. An unknown id
  // pins nothing, without an error.
  void pin(const std::string& pin_table, const std::string& table, const std::string& key, const std::string& id) {
    exec("INSERT INTO " + pin_table + "(" + key + ", position, pinned_at_ms) SELECT " + key + ", 0, 1 FROM " + table +
         " WHERE id=" + q(id));
  }

  void group(const std::string& id, const std::string& name, const std::string& kind,
             const std::vector<std::string>& members) {
    exec("INSERT INTO content_groups(id, name, created_at_ms) VALUES (" + q(id) + "," + q(name) + ", 5)");
    // Positions follow the order of the list, from 0. All members share the one kind.
    int position = 0;
    for (const auto& m : members)
      exec("INSERT INTO content_group_members(kind, record_id, group_id, position) VALUES (" + q(kind) + "," + q(m) +
           "," + q(id) + "," + std::to_string(position++) + ")");
  }

 private:
  ::tessmark::testing::TempDir tmp_;
  // Declared after the temporary directory because it is built from that path. The store comes
  // later still, so on destruction its pointer is released before the directory object goes.
  std::string data_dir_;
  std::shared_ptr<storage::StorageState> store_;
  // Holds the last key handed out, not the next: add_file increments first, so the first asset is
  // 101.
  std::int64_t next_asset_ = 100;
};

}  // namespace tessmark::lan_sync::testing
