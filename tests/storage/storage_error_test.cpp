#include <gtest/gtest.h>

#include "storage/storage.h"

namespace tessmark::storage {
namespace {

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

}  // namespace
}  // namespace tessmark::storage
