// Display and debug forms of StorageError.
#include "storage/storage.h"
#include "support/text.h"

#include <cerrno>

#include <sqlite3.h>

namespace tessmark::storage {

// Builds storage errors by kind and turns them into text or a yes/no answer about free space. Each
// factory starts from a default StorageError, sets the kind and fills only the fields that kind
// uses, so the rest stay empty or zero. The two text forms and the space test switch on the kind
// first and read only its fields. An SQLite error made here carries code 0; unless its maker sets
// sqlite_code afterwards, the space test answers false for it.
StorageError StorageError::sqlite(std::string text) {
  StorageError e;
  e.kind = Kind::kSqlite;
  e.message = std::move(text);
  return e;
}
// Keeps the error code itself, not its text, because storage_error_is_full compares it later.
StorageError StorageError::io(std::string operation, std::string path, std::error_code error) {
  StorageError e;
  e.kind = Kind::kIo;
  e.operation = std::move(operation);
  e.path = std::move(path);
  e.io_error = error;
  return e;
}
StorageError StorageError::json(std::optional<std::string> path, std::string reader_text) {
  StorageError e;
  e.kind = Kind::kJson;
  e.path = std::move(path);
  e.message = std::move(reader_text);
  return e;
}
StorageError StorageError::invalid_data(std::string text) {
  StorageError e;
  e.kind = Kind::kInvalidData;
  e.message = std::move(text);
  return e;
}
StorageError StorageError::integrity(std::string text) {
  StorageError e;
  e.kind = Kind::kIntegrity;
  e.message = std::move(text);
  return e;
}
// Both numbers have the same type, so a swapped call still compiles and only the message would be
// wrong: found comes first, then supported.
StorageError StorageError::unsupported_schema(std::int64_t found, std::int64_t supported) {
  StorageError e;
  e.kind = Kind::kUnsupportedSchema;
  e.found = found;
  e.supported = supported;
  return e;
}
StorageError StorageError::runtime_already_running(std::string path) {
  StorageError e;
  e.kind = Kind::kRuntimeAlreadyRunning;
  e.path = std::move(path);
  return e;
}
StorageError StorageError::not_found(std::string entity, std::string id) {
  StorageError e;
  e.kind = Kind::kNotFound;
  e.entity = std::move(entity);
  e.id = std::move(id);
  return e;
}
// Expected comes before actual; as both are plain integers, the compiler can't catch a swap.
StorageError StorageError::conflict(std::string entity, std::string id, std::int64_t expected, std::int64_t actual) {
  StorageError e;
  e.kind = Kind::kConflict;
  e.entity = std::move(entity);
  e.id = std::move(id);
  e.expected_version = expected;
  e.actual_version = actual;
  return e;
}
StorageError StorageError::lock_poisoned() {
  StorageError e;
  e.kind = Kind::kLockPoisoned;
  return e;
}

// The switch has no default: the return after it is reached only when kind holds a number outside
// the enum.
std::string StorageError::display() const {
  switch (kind) {
    case Kind::kSqlite: return "SQLite 错误：" + message;
    // Paths and ids may come from a caller: quoted short, so an error never grows with its input.
    case Kind::kIo: return operation + "失败（" + quoted_input(utf8_lossy(path.value_or(""))) + "）：" + io_error.message();
    case Kind::kJson:
      if (path) return "JSON 解析失败（" + quoted_input(utf8_lossy(*path)) + "）：" + message;
      return "JSON 解析失败：" + message;
    case Kind::kInvalidData: return "数据格式错误：" + message;
    case Kind::kIntegrity: return "数据完整性检查失败：" + message;
    case Kind::kUnsupportedSchema:
      return "数据库 schema 版本 " + std::to_string(found) + " 与当前程序要求的版本 " + std::to_string(supported) +
             " 不匹配";
    // The path is left out here; only debug() shows which directory is held.
    case Kind::kRuntimeAlreadyRunning: return "Tessmark 已在运行";
    case Kind::kNotFound: return "未找到" + entity + "：" + quoted_input(id);
    case Kind::kConflict:
      return entity + "已被其他操作修改：id=" + quoted_input(id) + ", expected=" + std::to_string(expected_version) +
             ", actual=" + std::to_string(actual_version);
    case Kind::kLockPoisoned: return "数据库连接锁已损坏";
  }
  return message;
}

// Unlike display(), puts paths, ids and messages in whole, with no shortening or escaping, so the
// text grows with its input.
std::string StorageError::debug() const {
  switch (kind) {
    case Kind::kSqlite: return "Sqlite(" + message + ")";
    case Kind::kIo:
      return "Io { operation: \"" + operation + "\", path: \"" + path.value_or("") + "\", source: " +
             io_error.message() + " }";
    case Kind::kJson: return "Json { path: " + (path ? "Some(\"" + *path + "\")" : std::string("None")) + ", source: " + message + " }";
    case Kind::kInvalidData: return "InvalidData(\"" + message + "\")";
    case Kind::kIntegrity: return "Integrity(\"" + message + "\")";
    case Kind::kUnsupportedSchema:
      return "UnsupportedSchema { found: " + std::to_string(found) + ", supported: " + std::to_string(supported) + " }";
    case Kind::kRuntimeAlreadyRunning: return "RuntimeAlreadyRunning(\"" + path.value_or("") + "\")";
    case Kind::kNotFound: return "NotFound { entity: \"" + entity + "\", id: \"" + id + "\" }";
    case Kind::kConflict:
      return "Conflict { entity: \"" + entity + "\", id: \"" + id + "\", expected_version: " +
             std::to_string(expected_version) + ", actual_version: " + std::to_string(actual_version) + " }";
    case Kind::kLockPoisoned: return "LockPoisoned";
  }
  return "StorageError";
}

std::string storage_error_into_string(const StorageError& error) { return error.display(); }

bool storage_error_is_full(const StorageError& error) {
  // Extended codes keep the primary code in their low 8 bits, so the mask drops the detail. A
  // failed write, 778, gives 10 (SQLITE_IOERR), which isn't SQLITE_FULL (13); code 0 doesn't match
  // either.
  if (error.kind == StorageError::Kind::kSqlite) return (error.sqlite_code & 0xff) == SQLITE_FULL;
  if (error.kind != StorageError::Kind::kIo) return false;
  // Comparing with portable conditions lets a system-category code match. std::errc has no name
  // for an exceeded quota, so that condition is built from EDQUOT.
  return error.io_error == std::errc::no_space_on_device ||
         error.io_error == std::error_condition(EDQUOT, std::generic_category());
}

}  // namespace tessmark::storage
