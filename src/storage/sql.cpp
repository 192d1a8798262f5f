// SQLite wrapper: open flags, application functions, statement cache and column reads.
#include "storage/storage_sql.h"
#include "storage/record_text_index.h"

#include <chrono>
#include <cmath>

#include "storage/schema.h"
#include "support/text.h"

namespace tessmark::storage {
namespace {

// Codes follow the current row's value, not the declared column type. SQL NULL and any unlisted
// code both come out as "Null".
const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// Folds only the text, so the word must be passed in lower case. A null pointer, which is what an
// SQL NULL argument gives, matches nothing.
bool equals_ascii_ci(const unsigned char* text, std::string_view word) {
  if (!text) return false;
  std::string_view s(reinterpret_cast<const char*>(text));
  return ascii_lower(s) == word;
}

// unixepoch(time) and unixepoch(time, modifier) as later SQLite gives them: the
// "subsec" modifier (also alone, meaning now) answers real seconds with millisecond
// precision. The system SQLite (3.40) answers NULL for it, which the schema's
// millisecond clocks cannot use. Other forms keep the built-in meaning (whole
// seconds), computed through julianday() on the same connection.
void unixepoch_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  // Registration admits one or two arguments, so argv[0] exists.
  const unsigned char* first = sqlite3_value_text(argv[0]);
  bool subsec = false;
  int time_arg = 0;  // index of the time value, -1 for now
  std::vector<int> modifiers;
  if (equals_ascii_ci(first, "subsec") || equals_ascii_ci(first, "subsecond")) {
    subsec = true;
    time_arg = -1;
    for (int i = 1; i < argc; ++i) modifiers.push_back(i);
  } else {
    // The subsec word only sets the flag and is kept out of the modifiers, since the julianday()
    // call below would answer NULL for it.
    for (int i = 1; i < argc; ++i) {
      const unsigned char* m = sqlite3_value_text(argv[i]);
      if (equals_ascii_ci(m, "subsec") || equals_ascii_ci(m, "subsecond")) {
        subsec = true;
      } else {
        modifiers.push_back(i);
      }
    }
  }
  std::int64_t julian_ms = 0;
  // Plain "now" with nothing to apply reads the clock directly and saves preparing a statement.
  if (time_arg < 0 && modifiers.empty()) {
    using namespace std::chrono;
    const auto unix_ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    // The constant is the Unix epoch as a Julian day, 2440587.5, times 86400000 ms. Both branches
    // leave a Julian millisecond count, so the code after them needs no case split.
    julian_ms = unix_ms + 210866760000000LL;
  } else {
    sqlite3* db = sqlite3_context_db_handle(ctx);
    // Only placeholders enter the SQL text; the values are bound. Modifiers are numbered from ?2
    // even when 'now' replaces ?1, so ('subsec', '+1 day') gives "SELECT julianday('now', ?2)" and
    // the i + 2 in the bind loop fits both forms.
    std::string sql = "SELECT julianday(";
    sql += time_arg < 0 ? "'now'" : "?1";
    for (std::size_t i = 0; i < modifiers.size(); ++i) sql += ", ?" + std::to_string(i + 2);
    sql += ")";
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      sqlite3_result_error(ctx, sqlite3_errmsg(db), -1);
      return;
    }
    if (time_arg >= 0) sqlite3_bind_value(stmt, 1, argv[time_arg]);
    for (std::size_t i = 0; i < modifiers.size(); ++i) sqlite3_bind_value(stmt, static_cast<int>(i + 2), argv[modifiers[i]]);
    const int rc = sqlite3_step(stmt);
    // The type and value are read before the finalize, which ends the row's life. A failed step
    // and a NULL from julianday(), its answer to a time it can't parse, both end as NULL.
    const bool has_value = rc == SQLITE_ROW && sqlite3_column_type(stmt, 0) != SQLITE_NULL;
    const double jd = has_value ? sqlite3_column_double(stmt, 0) : 0.0;
    sqlite3_finalize(stmt);
    if (!has_value) {
      sqlite3_result_null(ctx);
      return;
    }
    // A present-day Julian day held in a double is exact to about 0.04 ms, so rounding restores
    // the whole millisecond where truncating could lose one.
    julian_ms = std::llround(jd * 86400000.0);
  }
  const std::int64_t unix_ms = julian_ms - 210866760000000LL;
  if (subsec) {
    sqlite3_result_double(ctx, static_cast<double>(unix_ms) / 1000.0);
  } else {
    // Built-in: iJD/1000 - 21086676*10000, truncating like C division.
    sqlite3_result_int64(ctx, julian_ms / 1000 - 210866760000LL);
  }
}

// Functions and tokenizers belong to one connection, so open() runs this for each new one.
// Triggers that use them would fail on a connection lacking them.
StorageResult<void> register_functions(sqlite3* db) {
  for (int args : {1, 2}) {
    // Registering the same name and argument count replaces the built-in; the function itself
    // calls julianday(), so it doesn't recurse. Innocuous lets the schema use it even when the
    // schema is not trusted. It isn't marked deterministic because "now" changes between calls.
    const int rc = sqlite3_create_function_v2(db, "unixepoch", args, SQLITE_UTF8 | SQLITE_INNOCUOUS, nullptr,
                                              unixepoch_function, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db, rc));
  }
  if (auto r = register_record_keys_function(db); !r) return r;
  return register_short_text_tokenizer(db);
}

}  // namespace

// The message and code describe the connection's latest call, so build the error before making
// another call on that handle. With a null handle only the plain result code is left to go by.
StorageError sqlite_error(sqlite3* db, int rc) {
  std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  StorageError error = StorageError::sqlite(std::move(text));
  error.sqlite_code = db ? sqlite3_extended_errcode(db) : rc;
  return error;
}

// ---- Row ----

int Row::column_count() const { return sqlite3_column_count(stmt_); }
int Row::type(int index) const { return sqlite3_column_type(stmt_, index); }
std::string Row::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name ? name : "";
}

// The bounds are tested first because the getters also send bad indexes here, and reading a type
// at one is undefined in SQLite.
StorageError Row::type_error(int index) const {
  if (index < 0 || index >= column_count()) {
    return StorageError::sqlite("invalid column index: " + std::to_string(index));
  }
  return StorageError::sqlite("invalid column type " + std::string(storage_class_name(type(index))) + " at index " +
                              std::to_string(index) + ", name: " + column_name(index));
}

StorageError Row::conversion_error(int index, const std::string& cause) const {
  // SQLite gives a declared type only for a plain table column; for an expression it is null and
  // the brackets stay empty.
  const char* decl = sqlite3_column_decltype(stmt_, index);
  return StorageError::sqlite("conversion error at index " + std::to_string(index) + " (" + (decl ? decl : "") +
                              "): " + cause);
}

StorageResult<std::int64_t> Row::get_i64(int index) const {
  // Nothing is coerced: the text '5' or the real 5.0 is an error, though SQLite itself would
  // convert it. The bounds test must stay ahead of type().
  if (index < 0 || index >= column_count() || type(index) != SQLITE_INTEGER) return std::unexpected(type_error(index));
  return sqlite3_column_int64(stmt_, index);
}

StorageResult<std::optional<std::int64_t>> Row::get_opt_i64(int index) const {
  // Only a real NULL becomes an empty optional. A bad index falls through to get_i64, which
  // reports it.
  if (index >= 0 && index < column_count() && type(index) == SQLITE_NULL) return std::optional<std::int64_t>();
  auto v = get_i64(index);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::int64_t>(*v);
}

StorageResult<double> Row::get_f64(int index) const {
  // A bad index is treated as NULL, which the next test refuses. Integers are accepted and
  // widened, as a whole number may be stored as one.
  const int t = index >= 0 && index < column_count() ? type(index) : SQLITE_NULL;
  if (t != SQLITE_INTEGER && t != SQLITE_FLOAT) return std::unexpected(type_error(index));
  return sqlite3_column_double(stmt_, index);
}

StorageResult<std::string> Row::get_text(int index) const {
  if (index < 0 || index >= column_count() || type(index) != SQLITE_TEXT) return std::unexpected(type_error(index));
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  // Asked for after sqlite3_column_text, so it is the UTF-8 size. Building the string from this
  // size keeps any NUL inside the text.
  const int size = sqlite3_column_bytes(stmt_, index);
  std::string value(text ? text : "", static_cast<std::size_t>(size));
  // SQLite stores text bytes without checking them, so the check happens here, before callers rely
  // on the encoding.
  if (!is_valid_utf8(value)) {
    return std::unexpected(StorageError::sqlite("invalid UTF-8 at index " + std::to_string(index) + ", name: " +
                                                column_name(index)));
  }
  return value;
}

StorageResult<std::optional<std::string>> Row::get_opt_text(int index) const {
  if (index >= 0 && index < column_count() && type(index) == SQLITE_NULL) return std::optional<std::string>();
  auto v = get_text(index);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::string>(std::move(*v));
}

StorageResult<bool> Row::get_bool(int index) const {
  auto v = get_i64(index);
  if (!v) return std::unexpected(v.error());
  return *v != 0;
}

StorageResult<std::vector<std::uint8_t>> Row::get_blob(int index) const {
  // Here NULL is a valid answer, an empty vector, so a bad index is mapped to a type that gets
  // refused instead.
  const int t = index >= 0 && index < column_count() ? type(index) : SQLITE_INTEGER;
  if (t == SQLITE_NULL) return std::vector<std::uint8_t>();
  if (t != SQLITE_BLOB) return std::unexpected(type_error(index));
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  return std::vector<std::uint8_t>(data, data + size);
}

// A NULL column is an error, not a JSON null, because get_text refuses it.
StorageResult<Json> Row::get_json(int index) const {
  auto text = get_text(index);
  if (!text) return std::unexpected(text.error());
  return column_json_value(*text, index, sqlite3_column_decltype(stmt_, index));
}

StorageResult<Json> column_json_value(std::string_view text, int index, const char* declared_type) {
  JsonParseError error;
  auto value = json_parse(text, &error);
  if (!value) {
    return std::unexpected(StorageError::sqlite("conversion error at index " + std::to_string(index) + " (" +
                                                (declared_type ? declared_type : "TEXT") + "): " + error.message));
  }
  return std::move(*value);
}

// ---- Statement ----

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far must be finalized or handed back to its cache before its pointers
    // are overwritten.
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    in_use_ = std::exchange(other.in_use_, nullptr);
  }
  return *this;
}

// in_use_ tells who owns the statement. Null means this object does, and it finalizes. Otherwise
// it points into a Connection's cache entry, and the statement goes back reset and unbound for the
// next user. A cached Statement must therefore be released before its Connection closes.
void Statement::release() {
  if (!stmt_) return;
  if (in_use_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *in_use_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  in_use_ = nullptr;
}

namespace {
StorageResult<void> bind_result(sqlite3_stmt* stmt, int rc) {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(sqlite_error(sqlite3_db_handle(stmt), rc));
}
}  // namespace

// Parameter indexes count from 1, unlike the column indexes of Row, which count from 0.
StorageResult<void> Statement::bind(int index, std::int64_t value) {
  return bind_result(stmt_, sqlite3_bind_int64(stmt_, index, value));
}
StorageResult<void> Statement::bind(int index, double value) {
  return bind_result(stmt_, sqlite3_bind_double(stmt_, index, value));
}
StorageResult<void> Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view need not outlive it.
  // The blob overload does the same.
  return bind_result(stmt_, sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
StorageResult<void> Statement::bind(int index, Blob value) {
  return bind_result(stmt_, sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT));
}
StorageResult<void> Statement::bind(int index, Null) { return bind_result(stmt_, sqlite3_bind_null(stmt_, index)); }

// True means a row is ready to read, false that the statement has finished.
StorageResult<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The step's own error; reset keeps the statement usable for the next caller.
  StorageError error = sqlite_error(sqlite3_db_handle(stmt_), rc);
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(error));
}

void Statement::reset() {
  // A reset alone keeps the old bindings, so they are cleared as well and unbound parameters read
  // as NULL. The return code only repeats an earlier step's error and is dropped.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

// Walks through any rows with a callback that ignores them, so a statement that returns rows still
// runs to its end. The count is that of the latest INSERT, UPDATE or DELETE on the connection,
// without rows changed by triggers; other statements leave the earlier count standing.
StorageResult<std::int64_t> Statement::run() {
  if (auto walked = each_row([](const Row&) -> StorageResult<void> { return {}; }); !walked)
    return std::unexpected(walked.error());
  return sqlite3_changes64(sqlite3_db_handle(stmt_));
}

// ---- Connection ----

namespace {
// SQLite counts every allocation under a global mutex unless told otherwise; nothing here
// reads those counts, and parsing the schema at each connection's first use allocates a lot.
// Only possible before SQLite starts: where another user started it, the call is refused.
void configure_sqlite_once() {
  // A static local is initialised once even when threads race to open connections. The result is
  // ignored because a refusal costs only speed.
  static const bool configured = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
}
}  // namespace

StorageResult<Connection> Connection::open(const std::string& path, OpenMode mode) {
  configure_sqlite_once();
  // The connection gets no mutex of its own, so two threads must not use it at the same time.
  int flags = SQLITE_OPEN_NOMUTEX;
  switch (mode) {
    case OpenMode::kReadWriteCreate: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
    case OpenMode::kReadOnly: flags |= SQLITE_OPEN_READONLY; break;
    // No flag here puts the database in memory; the path must name one, and the URI flag lets it
    // be a "file:" URI.
    case OpenMode::kMemory: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI; break;
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the error and must be closed, so
    // the error is copied out first.
    StorageError error = sqlite_error(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  }
  sqlite3_extended_result_codes(db, 1);
  // Wrapped before registration, so that the destructor closes the handle if registering fails.
  Connection conn(db);
  if (auto r = register_functions(db); !r) return std::unexpected(r.error());
  return conn;
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {
  // A moved-from container may still hold entries; clearing it keeps the other object's close()
  // from finalizing the same statements again.
  other.cache_.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    other.cache_.clear();
  }
  return *this;
}

Connection::~Connection() { close(); }

// Cached statements go first, then the handle. sqlite3_close_v2 tolerates statements still held by
// callers and frees the connection after the last is finalized. A second call finds nothing to do.
void Connection::close() {
  for (auto& [sql, cached] : cache_) sqlite3_finalize(cached.stmt);
  cache_.clear();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

StorageResult<void> Connection::execute_batch(std::string_view sql) {
  // sqlite3_exec needs a terminating NUL, which a view does not promise.
  const std::string text(sql);
  char* message = nullptr;
  // Runs the statements in turn and stops at the first error. Without an open transaction, those
  // already run stay in effect.
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  StorageError error = StorageError::sqlite(message ? message : sqlite3_errstr(rc));
  error.sqlite_code = sqlite3_extended_errcode(db_);
  sqlite3_free(message);
  return std::unexpected(std::move(error));
}

namespace {
// Prepares exactly one statement; trailing text would be silently ignored, so it is refused.
StorageResult<sqlite3_stmt*> prepare_one(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db, rc));
  // Text with only blanks or comments prepares without error but yields no statement.
  if (!stmt) return std::unexpected(StorageError::sqlite("empty statement"));
  std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  // Only blanks and semicolons may follow: "SELECT 1; " passes, while "SELECT 1; SELECT 2" is
  // refused, as is a comment after the semicolon.
  if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
    sqlite3_finalize(stmt);
    return std::unexpected(StorageError::sqlite("multiple statements provided"));
  }
  return stmt;
}
}  // namespace

StorageResult<Statement> Connection::prepare(std::string_view sql) {
  auto stmt = prepare_one(db_, sql);
  if (!stmt) return std::unexpected(stmt.error());
  return Statement(*stmt, nullptr);
}

// Looks up the exact SQL text, so a difference in spacing makes a separate entry. The in-use flag
// set here is cleared by Statement::release, which is what makes the entry available again.
StorageResult<Statement> Connection::prepare_cached(std::string_view sql) {
  if (auto it = cache_.find(sql); it != cache_.end()) {
    // Already handed out (nested use of the same text): give this caller its own.
    if (it->second.in_use) return prepare(sql);
    it->second.in_use = true;
    return Statement(it->second.stmt, &it->second.in_use);
  }
  auto stmt = prepare_one(db_, sql);
  if (!stmt) return std::unexpected(stmt.error());
  // Keep the cache bounded; statements built from varying text would grow it forever.
  if (cache_.size() >= 128) return Statement(*stmt, nullptr);
  // The entry starts out in use, as it is handed out at once. Statements keep a pointer to its
  // flag, so entries must keep their address as the cache grows. None is evicted: once 128 are
  // held, new texts get a statement of their own.
  auto [it, inserted] = cache_.emplace(std::string(sql), CachedStatement{*stmt, true});
  (void)inserted;
  return Statement(it->second.stmt, &it->second.in_use);
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
// Autocommit is off exactly while a transaction is open. The null test covers a closed or
// moved-from connection.
bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

StorageResult<void> Connection::set_pragma(std::string_view name, std::string_view value) {
  return execute_batch("PRAGMA " + std::string(name) + " = " + std::string(value));
}

StorageResult<void> Connection::set_busy_timeout(int ms) {
  // Zero or less turns waiting off, so a locked database is reported at once.
  const int rc = sqlite3_busy_timeout(db_, ms);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
  return {};
}

// ---- Transaction ----

StorageResult<Transaction> Transaction::begin(Connection& conn, Kind kind) {
  // IMMEDIATE takes the write lock now, so a busy database shows up here; plain BEGIN takes locks
  // only as statements need them.
  auto r = conn.execute_batch(kind == Kind::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!r) return std::unexpected(r.error());
  // The address is kept, so the Connection must stay in place until the transaction ends.
  return Transaction(&conn);
}

StorageResult<void> Transaction::commit() {
  if (!conn_) return {};
  auto r = conn_->execute_batch("COMMIT");
  if (!r) {
    // A COMMIT refused as busy leaves the transaction open in SQLite, so it is rolled back here
    // and can't be retried. The error was already captured in r. A null conn_ marks a finished
    // transaction, on which a further commit succeeds without doing anything.
    rollback();
    return r;
  }
  conn_ = nullptr;
  return {};
}

void Transaction::rollback() {
  if (!conn_) return;
  // Some errors, such as a full disk, can make SQLite roll back by itself, and a ROLLBACK would
  // then fail.
  if (conn_->in_transaction()) (void)conn_->execute_batch("ROLLBACK");  // a failed rollback leaves SQLite rolling back on close
  conn_ = nullptr;
}

// ---- text ----

std::string normalize_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = c;
    std::size_t len = 1;
    // Decodes just enough to recognise white space: C2 A0 gives (2 << 6) | 0x20 = 0xA0, and E3 80
    // 80 gives 0x3000. The length tests keep a sequence cut off at the end from reading past it;
    // its bytes are then taken singly.
    if (c >= 0xC0 && c < 0xE0 && i + 1 < text.size()) {
      cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
      len = 2;
    } else if (c >= 0xE0 && c < 0xF0 && i + 2 < text.size()) {
      cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
      len = 3;
    } else if (c >= 0xF0 && i + 3 < text.size()) {
      len = 4;
      cp = 0x10000;  // no white space beyond the BMP
    }
    // These are the code points with Unicode's White_Space property; the zero-width space U+200B
    // lacks it and is kept as text.
    const bool space = (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
                       (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
                       cp == 0x205F || cp == 0x3000;
    if (space) {
      // A space is only noted here and written when a later character arrives, so a trailing run
      // is dropped; the empty test drops a leading one.
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      // Copies the original bytes, not cp, so the placeholder value for four-byte characters does
      // not reach the output.
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace tessmark::storage
