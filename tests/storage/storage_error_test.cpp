/*
 * Checks how storage errors are worded and how a full disk is recognised. Errors built by hand are
 * compared with their exact display texts, then passed to the classifier that decides whether they
 * mean "full". Last, a real database is filled to a page limit, which takes an error from a failed
 * insert through the connection to that same classifier.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "testing/temp_dir.h"

namespace tessmark::storage {
namespace {

// The texts are compared whole, so any change of wording or punctuation fails here. A JSON error
// without a path drops the brackets too, and the wording after the colon in the I/O case comes
// from the system's error code.
TEST(StorageError, DisplayTexts) {
  const std::pair<StorageError, std::string> cases[] = {
      {StorageError::sqlite("disk I/O error"), "SQLite 错误：disk I/O error"},
      {StorageError::io("创建数据目录", "/x/y", std::make_error_code(std::errc::permission_denied)),
       "创建数据目录失败（/x/y）：Permission denied"},
      {StorageError::json(std::nullopt, "bad"), "JSON 解析失败：bad"},
      {StorageError::json("/a.json", "bad"), "JSON 解析失败（/a.json）：bad"},
      {StorageError::invalid_data("x"), "数据格式错误：x"},
      {StorageError::integrity("y"), "数据完整性检查失败：y"},
      {StorageError::unsupported_schema(9, 7), "数据库 schema 版本 9 与当前程序要求的版本 7 不匹配"},
      {StorageError::runtime_already_running("/lock"), "Tessmark 已在运行"},
      {StorageError::not_found("记录", "r1"), "未找到记录：r1"},
      {StorageError::conflict("记录", "r1", 2, 3), "记录已被其他操作修改：id=r1, expected=2, actual=3"},
      {StorageError::lock_poisoned(), "数据库连接锁已损坏"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(storage_error_into_string(error), text);
  }
}

// A full disk is told by the error's kind and code, never by its sentence.
TEST(StorageError, FullIsToldByTheKindNotTheText) {
  StorageError full_sqlite = StorageError::sqlite("database or disk is full");
  // The factory takes only a message, so the code is set by hand. The same sentence without a code
  // is expected to be not full.
  full_sqlite.sqlite_code = 13;  // SQLITE_FULL
  StorageError extended_full = StorageError::sqlite("x");
  // This gives 13 + 256 = 269. SQLite keeps the primary code in the low byte, so 269 & 0xff is 13
  // again.
  extended_full.sqlite_code = 13 | (1 << 8);
  StorageError io_sqlite = StorageError::sqlite("disk I/O error");
  io_sqlite.sqlite_code = 10;  // SQLITE_IOERR
  // ENOSPC appears in both the system and the generic category, and a used-up quota (EDQUOT)
  // counts as full too.
  const std::pair<StorageError, bool> cases[] = {
      {full_sqlite, true},
      {extended_full, true},
      {io_sqlite, false},
      {StorageError::sqlite("database or disk is full"), false},
      {StorageError::io("写入", "/a", std::error_code(ENOSPC, std::system_category())), true},
      {StorageError::io("写入", "/a", std::make_error_code(std::errc::no_space_on_device)), true},
      {StorageError::io("写入", "/a", std::error_code(EDQUOT, std::generic_category())), true},
      {StorageError::io("写入", "/a", std::make_error_code(std::errc::permission_denied)), false},
      {StorageError::invalid_data("No space left on device"), false},
  };
  for (const auto& [error, full] : cases) EXPECT_EQ(storage_error_is_full(error), full) << error.debug();
}

// SQLite's own full answer (a database that may not grow) reaches the caller with its code.
TEST(StorageError, AFullDatabaseAnswersFull) {
  tessmark::testing::TempDir dir;
  auto conn = Connection::open(dir / "full.sqlite3", OpenMode::kReadWriteCreate);
  ASSERT_TRUE(conn) << conn.error().debug();
  ASSERT_TRUE(conn->execute_batch("CREATE TABLE t (v BLOB); PRAGMA max_page_count = 8;"));
  // Starts as a success so that the loop runs its first insert; the loop then stops at the first
  // error and keeps it. The 64 blobs come to 262144 bytes, while 8 pages of the usual 4096 bytes
  // hold 32768.
  StorageResult<std::int64_t> wrote = 0;
  for (int i = 0; i < 64 && wrote; ++i) wrote = conn->execute("INSERT INTO t VALUES (randomblob(4096))");
  ASSERT_FALSE(wrote);
  EXPECT_TRUE(storage_error_is_full(wrote.error())) << wrote.error().debug();
  EXPECT_FALSE(storage_error_is_full(conn->execute_batch("SELECT * FROM no_such_table").error()));
}

}  // namespace
}  // namespace tessmark::storage
