// A fresh store in a temporary data directory for the asset store and record facet tests,
// with helpers to add records and files and to run statements.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "storage/assets.h"
#include "storage/facet_sql.h"
#include "storage/storage.h"
#include "storage/store_access.h"
#include "support/hash.h"
#include "testing/temp_dir.h"

namespace tessmark::storage::testing {



// Gives a test its own record store under a temporary directory and reaches it through the store's
// own locks. Reads take the read lock and report trouble as a test failure plus a marker value,
// while inserts are built as SQL text and run under the write lock. Files are written to disk
// first and then registered with the size, hash and time they really have. The free helpers work
// on plain paths, and a guard keeps a step hook set for one scope.
inline void write_file(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string read_file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Looks at the entry itself without following links, so a dangling symlink counts as existing.
// Every lstat failure reads as absent.
inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

class StoreFixture {
 public:
  StoreFixture() : data_dir_(tmp_.path() + "/data") {
    auto opened = open_record_store(data_dir_);
    if (!opened) ADD_FAILURE() << opened.error().display();
    state_ = *opened;
  }

  StorageState& state() { return *state_; }
  const std::shared_ptr<StorageState>& shared_state() { return state_; }
  const std::string& data_dir() const { return data_dir_; }
  const std::string& tmp() const { return tmp_.path(); }

  // Runs `body` inside a write transaction; a failure rolls it back and is returned.
  template <class T>
  StorageResult<T> write(const std::function<StorageResult<T>(Connection&)>& body) {
    return store_access::write_transaction<T>(*state_, body);
  }
  // The same for statements that must succeed.
  void exec(const std::string& sql) {
    // The lease holds the write lock until this function returns. A failed ASSERT leaves only
    // exec, so the calling test runs on with the failure recorded.
    auto lease = store_access::lock_write(*state_);
    ASSERT_TRUE(lease.has_value());
    auto r = facet_sql::exec(lease->conn(), sql.c_str());
    ASSERT_TRUE(r.has_value()) << r.error().display() << "\n" << sql;
  }
  std::int64_t query_int(const std::string& sql) {
    auto lease = store_access::lock_read(*state_);
    EXPECT_TRUE(lease.has_value());
    auto v = facet_sql::query_int(lease->conn(), sql);
    EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().display()) << "\n" << sql;
    // A failed query also yields -1, so the recorded failure tells it apart from a stored -1.
    return v.value_or(-1);
  }
  std::string query_text(const std::string& sql) {
    auto lease = store_access::lock_read(*state_);
    EXPECT_TRUE(lease.has_value());
    auto st = facet_sql::Stmt::prepare(lease->conn(), sql);
    EXPECT_TRUE(st.has_value());
    auto row = st->step();
    // A failed step, no row at all and an SQL NULL in the first column all come back as "<null>".
    if (!row || !*row || st->is_null(0)) return "<null>";
    return st->text_at(0).value_or("<bad>");
  }

  // A managed file registered as an asset occurrence; returns its asset_file_pk.
  std::int64_t add_managed_file(const std::string& managed_path, const std::string& bytes) {
    write_file(data_dir_ + "/" + managed_path, bytes);
    AssetRegistration reg;
    reg.kind = "test";
    reg.byte_size = static_cast<std::int64_t>(bytes.size());
    reg.content_sha256 = sha256_hex(bytes);
    AssetFileRegistration file;
    file.managed_path = managed_path;
    file.byte_size = reg.byte_size;
    file.sha256 = reg.content_sha256;
    struct stat st {};
    ::stat((data_dir_ + "/" + managed_path).c_str(), &st);
    // The time is read back from the file just written, so the registered row agrees with the
    // disk.
    file.modified_at_ms = filetime_to_unix_ms(st.st_mtim);
    reg.files.push_back(file);
    auto keys = write<std::vector<std::int64_t>>([&](Connection& conn) { return register_asset_by_sha256(conn, reg); });
    EXPECT_TRUE(keys.has_value()) << (keys ? "" : keys.error().display());
    return keys ? keys->front() : -1;
  }

  // `extra_columns` and `extra_values` are appended straight after the last item, so each must
  // begin with a comma, as in ", note" with ", 'x'". Texts go in unescaped between single quotes.
  void add_ocr(const std::string& id, std::int64_t time_ms, const std::string& extra_columns = "",
               const std::string& extra_values = "") {
    exec("INSERT INTO ocr_records (id, timestamp_ms, sort_key, created_at_ms, updated_at_ms" + extra_columns +
         ") VALUES ('" + id + "', " + std::to_string(time_ms) + ", " + std::to_string(time_ms) + ", " +
         std::to_string(time_ms) + ", " + std::to_string(time_ms) + extra_values + ")");
  }
  void add_paste_text(const std::string& id, const std::string& text, std::int64_t time_ms) {
    // All text items share one managed file, registered on first use; its content is "text"
    // whatever `text` says. A failed registration leaves -1, so the next call tries again.
    if (text_asset_pk_ < 0) text_asset_pk_ = add_managed_file("assets/paste/text.txt", "text");
    exec("INSERT INTO paste_items (id, kind, text_content, asset_file_pk, filename, modified_at_ms) VALUES ('" + id +
         "', 'text', '" + text + "', " + std::to_string(text_asset_pk_) + ", 'a.txt', " + std::to_string(time_ms) + ")");
  }
  void add_path_ref(const std::string& id, const std::string& original_path, std::int64_t time_ms) {
    exec("INSERT INTO path_references (id, original_path, filename, byte_size, created_at_ms) VALUES ('" + id +
         "', '" + original_path + "', 'f', 0, " + std::to_string(time_ms) + ")");
  }

 private:
  // Declared first because the data directory's path is built from it, and destroyed last, after
  // the fixture has let go of its store.
  tessmark::testing::TempDir tmp_;
  std::string data_dir_;
  std::shared_ptr<StorageState> state_;
  std::int64_t text_asset_pk_ = -1;
};

// Clears the fault-injection hook when a test ends, also on failure.
struct StepHookGuard {
  // The destructor clears the hook and does not put back an earlier one, so an inner guard's end
  // also ends the outer guard's hook.
  explicit StepHookGuard(AssetStepHook hook) { set_asset_step_hook(std::move(hook)); }
  ~StepHookGuard() { set_asset_step_hook(nullptr); }
};

}  // namespace tessmark::storage::testing
