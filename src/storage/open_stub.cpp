// Placeholder open: creates the data directory and the database file.
#include <sqlite3.h>

#include <filesystem>

#include "storage/storage.h"

namespace tessmark::storage {

// Creates the data directory, opens the database file once to create it or find it unusable, and
// closes it again; the returned state carries the path, not this connection.
StorageResult<std::shared_ptr<StorageState>> open_record_store(const std::string& data_dir, const OpenOptions&) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return storage_fail(StorageError::io("创建数据目录", data_dir, ec));
  auto state = std::make_shared<StorageState>();
  state->database_path = data_dir + "/pix_hub.sqlite3";
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(state->database_path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // Copied before the close, because the message belongs to the handle.
  std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
  sqlite3_close(db);
  if (rc != SQLITE_OK) return storage_fail(StorageError::sqlite(msg));
  return state;
}

}  // namespace tessmark::storage
