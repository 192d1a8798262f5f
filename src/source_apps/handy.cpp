// Handy, the outside dictation program, as far as source applications see it: where
// its history lives, whether that history can be read the way the import reads it, and
// which installed program it is. Handy's database is only ever opened read-only.
#include <cstdlib>

#include "platform/file_facts.h"
#include "platform/folders.h"
#include "source_apps/source_apps.h"
#include "storage/storage_sql.h"

namespace tessmark::source_apps {

namespace {

// Handy's data folder under the user's data home (its application identifier).
constexpr std::string_view kHandyDataFolder = "com.pais.handy";
constexpr std::string_view kHandyProgram = "handy";
// 8 MiB, or 8,388,608 bytes. A longer text is read as NULL, which the probe accepts.
constexpr std::int64_t kProbeMaxText = 8 * 1024 * 1024;

std::unexpected<std::string> code(std::string_view c) { return std::unexpected(std::string(c)); }

}  // namespace

std::string handy_history_path() {
  // Without a data home the path is empty, which handy_history_read answers as not found.
  const std::string data_home = platform::system_folders().data_home();
  if (data_home.empty()) return {};
  return data_home + "/" + std::string(kHandyDataFolder) + "/history.db";
}

// Walks PATH in order and takes the first usable program. With "/usr/bin:bin:/opt" it tries
// /usr/bin/handy, skips "bin", then tries /opt/handy.
std::expected<SourceAppIdentity, std::string> handy_locate_install() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    // Without a further colon this was the last entry, and the empty rest ends the loop.
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    // Relative entries would depend on our working directory.
    if (!dir.starts_with('/')) continue;
    auto identity = source_app_from_exe_path(std::string(dir) + "/" + std::string(kHandyProgram));
    if (identity) return identity;
  }
  return code(kHandyNotFound);
}

// Returns an open connection with a query that has been checked but not run. Whoever runs it must
// bind :max_text and may append ORDER BY or LIMIT.
std::expected<HandyHistory, std::string> handy_history_read(const std::string& path) {
  if (path.empty()) return code(kHandyNotFound);
  auto facts = platform::path_facts(path, /*follow_links=*/true);
  if (!facts || !facts->is_regular()) return code(kHandyNotFound);
  auto conn = storage::Connection::open(path, storage::OpenMode::kReadOnly);
  if (!conn) return code(kHandyReadFailed);
  if (!conn->set_busy_timeout(30)) return code(kHandyReadFailed);
  if (!conn->execute_batch("PRAGMA query_only=ON; PRAGMA trusted_schema=OFF;")) return code(kHandyReadFailed);
  // A missing table gives no rows here rather than an error; it shows at the prepare below as a
  // changed schema.
  auto columns = conn->query_all("SELECT name FROM pragma_table_info('transcription_history')",
                                 [](const storage::Row& r) { return r.get_text(0); });
  if (!columns) return code(kHandyReadFailed);
  bool post_processed = false;
  for (const auto& c : *columns) {
    std::string lower = c;
    // SQLite compares column names without regard to ASCII case, so this test does too.
    for (char& ch : lower) ch = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    post_processed = post_processed || lower == "post_processed_text";
  }
  // The post-processed text is preferred where a row has one. The column is named only if it
  // exists, as the query would not compile otherwise.
  const std::string text = post_processed ? "COALESCE(post_processed_text,transcription_text)" : "transcription_text";
  HandyHistory out;
  // The cast to BLOB makes length count bytes; on text it would count characters.
  out.row_query = "SELECT id,CASE WHEN length(CAST(" + text + " AS BLOB))<=:max_text THEN " + text +
                  " ELSE NULL END FROM transcription_history";
  // Compiling is enough to show that the table and its columns exist; no row is read.
  if (!conn->prepare(out.row_query + " LIMIT 0")) return code(kHandySchemaChanged);
  out.connection = std::make_unique<storage::Connection>(std::move(*conn));
  return out;
}

std::expected<SourceAppIdentity, std::string> handy_history_probe() {
  auto history = handy_history_read(handy_history_path());
  if (!history) return std::unexpected(history.error());
  {
    // Reads the newest row as a trial. An empty history passes. The inner block ends the statement
    // before the connection is closed.
    auto stmt = history->connection->prepare(history->row_query + " ORDER BY id DESC LIMIT 1");
    if (!stmt) return code(kHandySchemaChanged);
    const int index = sqlite3_bind_parameter_index(stmt->handle(), ":max_text");
    if (index <= 0 || !stmt->bind(index, kProbeMaxText)) return code(kHandyReadFailed);
    auto has_row = stmt->step();
    if (!has_row) return code(kHandyReadFailed);
    if (*has_row) {
      const storage::Row row = stmt->row();
      if (!row.get_i64(0) || !row.get_opt_text(1)) return code(kHandyReadFailed);
    }
  }
  history->connection->close();
  return handy_locate_install();
}

// True only when the integration and source tracking are both on. The revision comes along so that
// callers can match it with an import status.
StorageResult<std::pair<bool, std::int64_t>> handy_integration_enabled(storage::StorageState& state) {
  auto guard = storage::storage_lock_connection(state);
  if (!guard) return std::unexpected(guard.error());
  auto row = guard->connection().query_row(
      "SELECT (i.enabled AND s.enabled),i.revision FROM source_app_integrations i CROSS JOIN source_app_settings s "
      "WHERE i.id='handy' AND s.singleton=1",
      [](const storage::Row& r) -> StorageResult<std::pair<bool, std::int64_t>> {
        auto on = r.get_bool(0); if (!on) return std::unexpected(on.error());
        auto revision = r.get_i64(1); if (!revision) return std::unexpected(revision.error());
        return std::pair{*on, *revision};
      });
  if (!row) return std::unexpected(row.error());
  if (!*row) return storage::storage_fail(storage::StorageError::sqlite("Query returned no rows"));
  return **row;
}

// Returns whether the stored status changed, so repeating the same problem yields true once and
// then false. A pass without a code clears an earlier problem.
bool HandyImportStatusSlot::set(HandyImportStatus status) {
  // A pass without a problem leaves the slot empty: the first such pass changes nothing.
  std::optional<HandyImportStatus> next;
  if (status.code) next = std::move(status);
  std::lock_guard lock(mutex_);
  if (status_ == next) return false;
  status_ = std::move(next);
  return true;
}

std::optional<HandyImportStatus> HandyImportStatusSlot::get() const {
  std::lock_guard lock(mutex_);
  return status_;
}

HandyImportStatusSlot& handy_import_status() {
  static HandyImportStatusSlot slot;
  return slot;
}

}  // namespace tessmark::source_apps
