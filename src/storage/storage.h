// The record store: one SQLite database in the data directory behind the
// connections of StorageState, and the one error type of every store operation.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "support/result.h"

namespace tessmark::storage {

// Error cases in their fixed order; display texts are what commands answer.
struct StorageError {
  enum class Kind : int {
    kSqlite = 0,
    kIo = 1,
    kJson = 2,
    kInvalidData = 3,
    kIntegrity = 4,
    kUnsupportedSchema = 5,
    kRuntimeAlreadyRunning = 6,
    kNotFound = 7,
    kConflict = 8,
    kLockPoisoned = 9,
  };
  Kind kind = Kind::kInvalidData;
  std::string message;                 // Sqlite, InvalidData, Integrity texts; Json reader text
  std::string operation;               // Io
  std::optional<std::string> path;     // Io, Json (optional), RuntimeAlreadyRunning
  std::error_code io_error;            // Io
  std::string entity, id;              // NotFound, Conflict
  std::int64_t found = 0, supported = 0;                    // UnsupportedSchema
  std::int64_t expected_version = 0, actual_version = 0;    // Conflict

  static StorageError sqlite(std::string text);
  static StorageError io(std::string operation, std::string path, std::error_code error);
  static StorageError json(std::optional<std::string> path, std::string reader_text);
  static StorageError invalid_data(std::string text);
  static StorageError integrity(std::string text);
  static StorageError unsupported_schema(std::int64_t found, std::int64_t supported);
  static StorageError runtime_already_running(std::string path);
  static StorageError not_found(std::string entity, std::string id);
  static StorageError conflict(std::string entity, std::string id, std::int64_t expected, std::int64_t actual);
  static StorageError lock_poisoned();

  std::string display() const;
  std::string debug() const;
};

std::string storage_error_into_string(const StorageError& error);

template <class T>
using StorageResult = std::expected<T, StorageError>;

inline std::unexpected<StorageError> storage_fail(StorageError e) { return std::unexpected(std::move(e)); }

// Owner of every connection to the database (filled in by the store core).
class StorageState {
 public:
  std::string database_path;
};

struct OpenOptions {
  int busy_timeout_ms = 5000;
  bool synchronous_full = true;
  enum class Journal { kAutomatic, kWal, kRollback } journal_preference = Journal::kAutomatic;
};

// Creates the data directory, opens and migrates "pix_hub.sqlite3" in it.
StorageResult<std::shared_ptr<StorageState>> open_record_store(const std::string& data_dir,
                                                               const OpenOptions& options = {});

}  // namespace tessmark::storage
