// Opening the store: directories, connection settings, journal mode by file system,
// migrations, then the read pool.
#include "storage/store_open.h"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <thread>

#include "platform/file_facts.h"
#include "platform/file_systems.h"
#include "platform/folder_entries.h"
#include "storage/schema.h"
#include "storage/storage_sql.h"
#include "support/text.h"

namespace tessmark::storage {
namespace {

constexpr const char* kDatabaseFileName = "pix_hub.sqlite3";

StorageResult<JournalMode> assign_journal_mode(Connection& conn, std::string_view mode) {
  auto answer = conn.query_value<std::string>("PRAGMA journal_mode = " + std::string(mode));
  if (!answer) return std::unexpected(answer.error());
  return parse_journal_mode(*answer);
}

std::optional<unsigned> available_processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  if (hw > 0) return hw;
  return std::nullopt;
}

// Pragma assignments in order; the first failure ends the sequence.
StorageResult<void> set_pragmas(Connection& conn, std::initializer_list<std::pair<const char*, const char*>> pragmas) {
  for (const auto& [name, value] : pragmas) {
    if (auto r = conn.set_pragma(name, value); !r) return r;
  }
  return {};
}

}  // namespace

StorageResult<Connection> open_read_connection(const std::string& path, int busy_timeout_ms) {
  auto conn = Connection::open(path, OpenMode::kReadOnly);
  if (!conn) return conn;
  if (auto r = conn->set_busy_timeout(busy_timeout_ms); !r) return std::unexpected(r.error());
  // Readers map the file (the pool exists only for a store on a local drive): a list or search
  // at a million records touches more pages than a connection's cache holds, and reading each
  // through a system call was a quarter of its time. The first 256 MiB give most of the gain;
  // mapped pages count as the process's resident memory, so the map stops there.
  if (auto r = set_pragmas(*conn, {{"foreign_keys", "ON"}, {"recursive_triggers", "ON"}, {"query_only", "ON"},
                                   {"temp_store", "MEMORY"}, {"mmap_size", "268435456"}});
      !r) {
    return std::unexpected(r.error());
  }
  return conn;
}

StorageResult<JournalMode> parse_journal_mode(std::string_view answer) {
  const std::string lower = ascii_lower(answer);
  if (lower == "wal") return JournalMode::kWal;
  if (lower == "delete" || lower == "persist" || lower == "truncate") return JournalMode::kRollback;
  if (lower == "memory") return JournalMode::kMemory;
  return storage_fail(StorageError::invalid_data("SQLite 返回了未知 journal_mode：" + lower));
}

unsigned read_pool_size(std::optional<unsigned> available) {
  if (!available) return 2;
  return std::clamp(*available, 2u, 4u);
}

bool database_drive_type(const std::string& database_path) {
  std::filesystem::path path(database_path);
  if (!path.is_absolute()) return true;
  // The file may not exist yet: ask for the nearest existing folder above it.
  std::error_code ec;
  while (!path.empty() && !std::filesystem::exists(path, ec)) {
    if (path == path.root_path()) break;
    path = path.parent_path();
  }
  // Unknown counts as remote: the store then takes the cautious settings.
  return platform::system_file_systems().kind_of(path.string()) != platform::FileSystemKind::kLocal;
}

namespace {

// Folders whose files belong to records; a file of ours still being written (a hidden
// ".tmp") is not one.
constexpr const char* kRecordFolders[] = {"assets", "images", "pdf_projects"};

bool holds_record_file(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(folder, std::filesystem::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".") && name.ends_with(".tmp")) continue;
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) return true;
  }
  return false;
}

}  // namespace

StorageResult<void> check_emptied_database(const std::string& data_dir) {
  const std::filesystem::path db_path = std::filesystem::path(data_dir) / kDatabaseFileName;
  auto info = platform::path_facts(db_path.string(), false);
  if (!info || !info->is_regular() || info->size != 0) return {};
  for (const char* folder : kRecordFolders) {
    if (holds_record_file(std::filesystem::path(data_dir) / folder)) {
      return storage_fail(StorageError::invalid_data("数据库文件为空，但数据目录中仍有记录文件，拒绝作为空库启动：" +
                                                     db_path.string()));
    }
  }
  return {};
}

namespace {

StorageResult<std::shared_ptr<StorageState>> open_store_at(const std::string& data_dir, const OpenOptions& options,
                                                           std::shared_ptr<platform::FolderLock> folder_lock);

bool path_exists(const std::string& path) {
  return platform::path_facts(path, false).has_value();
}

}  // namespace

namespace {
// The history is the user's alone: whatever the umask allowed, the group and others lose
// every right on the data directory, its files' folder and on the database with its log and index (set at every
// open, so older stores tighten). The owner's own rights are left as they are: a database
// the user made read-only stays so.
void restrict_to_owner(const std::string& data_dir, const std::string& db_path) {
  namespace fs = std::filesystem;
  constexpr fs::perms kOthers = fs::perms::group_all | fs::perms::others_all;
  std::error_code ec;
  for (const std::string& dir : {data_dir, data_dir + "/assets"})
    if (fs::is_directory(fs::symlink_status(dir, ec))) fs::permissions(dir, kOthers, fs::perm_options::remove, ec);
  for (const std::string& file : {db_path, db_path + "-wal", db_path + "-shm"})
    if (fs::is_regular_file(fs::symlink_status(file, ec))) fs::permissions(file, kOthers, fs::perm_options::remove, ec);
}
}  // namespace

StorageResult<std::shared_ptr<StorageState>> open_record_store(const std::string& data_dir,
                                                               const OpenOptions& options) {
  // A refused open (a read-only database, say) can leave a WAL index and an empty
  // log created with the database's own mode; they would go on refusing the store
  // after the user mends the database. Remove what this open created, and only an
  // empty log: one holding frames may be another writer's data.
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return storage_fail(StorageError::io("创建数据目录", data_dir, ec));
  // Two processes writing one directory replace each other's files: the first keeps it.
  // Refused before anything here touches the directory. A file system without locks
  // leaves the directory unlocked rather than unusable.
  std::shared_ptr<platform::FolderLock> folder_lock;
  if (auto held = platform::lock_folder(data_dir)) {
    folder_lock = std::move(*held);
  } else if (held.error() == std::errc::resource_unavailable_try_again) {
    return storage_fail(StorageError::runtime_already_running(data_dir));
  }
  if (auto checked = check_emptied_database(data_dir); !checked) return std::unexpected(checked.error());

  const std::string db_path = (std::filesystem::path(data_dir) / kDatabaseFileName).string();
  const std::string wal = db_path + "-wal", shm = db_path + "-shm";
  const bool had_wal = path_exists(wal), had_shm = path_exists(shm);
  restrict_to_owner(data_dir, db_path);
  auto opened = open_store_at(data_dir, options, std::move(folder_lock));
  if (opened) restrict_to_owner(data_dir, db_path);
  if (!opened && !had_wal) {
    auto info = platform::path_facts(wal, false);
    const bool empty_wal_made = info && info->is_regular() && info->size == 0;
    // Best effort: what stays behind is only what a failed open leaves today.
    if (empty_wal_made) {
      (void)platform::remove_file(wal);
      if (!had_shm) (void)platform::remove_file(shm);
    } else if (!path_exists(wal) && !had_shm) {
      (void)platform::remove_file(shm);
    }
  }
  return opened;
}

namespace {

StorageResult<std::shared_ptr<StorageState>> open_store_at(const std::string& data_dir, const OpenOptions& options,
                                                           std::shared_ptr<platform::FolderLock> folder_lock) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return storage_fail(StorageError::io("创建数据目录", data_dir, ec));
  const std::filesystem::path db_path = std::filesystem::path(data_dir) / kDatabaseFileName;
  if (db_path.has_parent_path()) {
    std::filesystem::create_directories(db_path.parent_path(), ec);
    if (ec) return storage_fail(StorageError::io("创建数据库目录", db_path.parent_path().string(), ec));
  }

  auto conn = Connection::open(db_path.string(), OpenMode::kReadWriteCreate);
  if (!conn) return std::unexpected(conn.error());
  if (auto r = conn->set_busy_timeout(options.busy_timeout_ms); !r) return std::unexpected(r.error());
  if (auto r = set_pragmas(*conn, {{"foreign_keys", "ON"}, {"recursive_triggers", "ON"}}); !r) {
    return std::unexpected(r.error());
  }

  // Refuse a layout we cannot use before anything writes to the file: switching the
  // journal mode rewrites the header, and a refused database must stay as it was.
  auto version = read_user_version(*conn);
  if (!version) return std::unexpected(version.error());
  if (!is_migratable_version(*version)) return storage_fail(StorageError::unsupported_schema(*version, kSchemaVersion));

  bool ask_wal = true;
  switch (options.journal_preference) {
    case OpenOptions::Journal::kWal: ask_wal = true; break;
    case OpenOptions::Journal::kRollback: ask_wal = false; break;
    case OpenOptions::Journal::kAutomatic: ask_wal = !database_drive_type(db_path.string()); break;
  }
  auto mode = assign_journal_mode(*conn, ask_wal ? "WAL" : "DELETE");
  if (!mode) return std::unexpected(mode.error());
  if (ask_wal && *mode != JournalMode::kWal) {
    mode = assign_journal_mode(*conn, "DELETE");
    if (!mode) return std::unexpected(mode.error());
  }
  const bool wal = *mode == JournalMode::kWal;
  if (auto r = conn->set_pragma("synchronous", options.synchronous_full ? "FULL" : "NORMAL"); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = conn->set_pragma("temp_store", "MEMORY"); !r) return std::unexpected(r.error());
  if (wal) {
    if (auto r = conn->set_pragma("wal_autocheckpoint", "1000"); !r) return std::unexpected(r.error());
    if (auto r = conn->set_pragma("journal_size_limit", "67108864"); !r) return std::unexpected(r.error());
  }

  auto state = std::make_shared<StorageState>();
  state->database_path = db_path.string();
  state->folder_lock = std::move(folder_lock);
  *state->write_connection.lock().value() = std::make_unique<Connection>(std::move(*conn));
  state->rollback_journal_requested = !ask_wal;
  state->journal_not_wal = !wal;
  state->synchronous_full = options.synchronous_full;

  storage_install_generation_hooks(*state);
  if (auto migrated = storage_migrate(*state); !migrated) return std::unexpected(migrated.error());

  if (ask_wal && wal) {
    const unsigned size = read_pool_size(available_processors());
    std::vector<std::unique_ptr<ConnectionSlot>> pool;
    for (unsigned i = 0; i < size; ++i) {
      auto reader = open_read_connection(state->database_path, options.busy_timeout_ms);
      if (!reader) {
        pool.clear();  // any failure: no pool at all, reads share the write connection
        break;
      }
      pool.push_back(std::make_unique<ConnectionSlot>(std::make_unique<Connection>(std::move(*reader))));
    }
    state->read_pool = std::move(pool);
  }
  return state;
}

}  // namespace

}  // namespace tessmark::storage
