// The records' index of one- and two-character texts: every character and every pair of
// neighbouring characters of a record's searchable texts, ASCII letters folded as lower()
// folds them, kept by triggers in one contentless full-text table per record kind. The trigram
// indexes match nothing shorter than three characters; a short search reads its candidates
// here and still runs its exact test on them.
#include <sqlite3.h>

#include <string>

#include "storage/schema.h"
#include "storage/storage.h"

namespace tessmark::storage {
namespace short_text {
namespace {

// A character is a lead byte and the continuation bytes after it, as the short-search rule
// counts them.
int char_length(const char* text, int at, int size) {
  int end = at + 1;
  while (end < size && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  return end - at;
}

void fold_ascii(std::string& s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

int tokenize(Fts5Tokenizer*, void* ctx, int flags, const char* text, int size,
             int (*token)(void*, int, const char*, int, int, int)) {
  if (size <= 0 || !text) return SQLITE_OK;
  if (flags & FTS5_TOKENIZE_QUERY) {
    // A search term is one token: the document side holds every term of one or two characters.
    std::string term(text, static_cast<std::size_t>(size));
    fold_ascii(term);
    return token(ctx, 0, term.data(), static_cast<int>(term.size()), 0, size);
  }
  // The full-text module keeps its terms NUL-terminated: a term holding a NUL would damage the
  // index, so none is made (a search for a NUL scans the texts instead).
  std::string gram;
  for (int at = 0; at < size;) {
    const int first = char_length(text, at, size);
    const int next = at + first;
    if (text[at] == '\0') {
      at = next;
      continue;
    }
    gram.assign(text + at, static_cast<std::size_t>(first));
    fold_ascii(gram);
    if (int rc = token(ctx, 0, gram.data(), static_cast<int>(gram.size()), at, at + first); rc != SQLITE_OK) return rc;
    if (next < size && text[next] != '\0') {
      const int second = char_length(text, next, size);
      gram.append(text + next, static_cast<std::size_t>(second));
      fold_ascii(gram);
      if (int rc = token(ctx, FTS5_TOKEN_COLOCATED, gram.data(), static_cast<int>(gram.size()), at, next + second);
          rc != SQLITE_OK)
        return rc;
    }
    at = next;
  }
  return SQLITE_OK;
}

int create(void*, const char**, int, Fts5Tokenizer** out) {
  static int instance = 0;  // the tokenizer keeps no state
  *out = reinterpret_cast<Fts5Tokenizer*>(&instance);
  return SQLITE_OK;
}

void destroy(Fts5Tokenizer*) {}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

struct KindTexts {
  std::string_view table, index, pk, columns, body;
};

// The text a content search reads, its parts joined as it joins them: every field searched on
// its own lies inside it too.
constexpr KindTexts kKinds[] = {
    {"ocr_records", "ocr_records_short_text", "record_pk", "record_pk, result", "COALESCE({r}.result, '')"},
    {"paste_items", "paste_items_short_text", "item_pk", "item_pk, text_content, filename",
     "COALESCE({r}.text_content, '') || ' ' || COALESCE({r}.filename, '')"},
    {"path_references", "path_references_short_text", "path_ref_pk", "path_ref_pk, filename, original_path",
     "COALESCE({r}.filename, '') || ' ' || COALESCE({r}.original_path, '')"},
};

constexpr std::string_view kTable = R"sql(
CREATE VIRTUAL TABLE {index} USING fts5(body, content='', columnsize=0, detail=none, tokenize='tessmark_short_text');
)sql";

// A contentless table forgets a row only when given the texts it was indexed with: the
// triggers hand back the old row's texts, computed as they were at insert.
constexpr std::string_view kTriggers = R"sql(
CREATE TRIGGER IF NOT EXISTS {index}_ai AFTER INSERT ON {table} BEGIN
  INSERT INTO {index}(rowid, body) VALUES (new.{pk}, {body:new});
END;
CREATE TRIGGER IF NOT EXISTS {index}_ad AFTER DELETE ON {table} BEGIN
  INSERT INTO {index}({index}, rowid, body) VALUES ('delete', old.{pk}, {body:old});
END;
CREATE TRIGGER IF NOT EXISTS {index}_au AFTER UPDATE OF {columns} ON {table} BEGIN
  INSERT INTO {index}({index}, rowid, body) VALUES ('delete', old.{pk}, {body:old});
  INSERT INTO {index}(rowid, body) VALUES (new.{pk}, {body:new});
END;
)sql";

std::string kind_text(std::string text, const KindTexts& k) {
  for (std::string_view row : {"new", "old", "r"}) {
    text = replace_all(std::move(text), "{body:" + std::string(row) + "}", replace_all(std::string(k.body), "{r}", row));
  }
  text = replace_all(std::move(text), "{index}", k.index);
  text = replace_all(std::move(text), "{table}", k.table);
  text = replace_all(std::move(text), "{pk}", k.pk);
  return replace_all(std::move(text), "{columns}", k.columns);
}

}  // namespace
}  // namespace short_text

using namespace short_text;

StorageResult<void> register_short_text_tokenizer(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_bind_pointer(stmt, 1, &api, "fts5_api_ptr", nullptr);
    sqlite3_step(stmt);
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db, rc));
  if (!api) return std::unexpected(StorageError::sqlite("short text index: no full-text module"));
  fts5_tokenizer tokenizer{create, destroy, tokenize};
  rc = api->xCreateTokenizer(api, "tessmark_short_text", nullptr, &tokenizer, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db, rc));
  return {};
}

// Paste items' file names by trigram, as lower() folds them: a word search tests every paste
// item's file name by substring, which at a million records was most of a search's time. The
// index gives a superset (every file name holding the folded term) for the exact test.
constexpr std::string_view kFileNames = R"sql(
CREATE VIRTUAL TABLE paste_items_filename_fts USING fts5(name, content='', columnsize=0,
  tokenize='trigram case_sensitive 1');
INSERT INTO paste_items_filename_fts(rowid, name) SELECT item_pk, lower(COALESCE(filename, '')) FROM paste_items;
INSERT INTO paste_items_filename_fts(paste_items_filename_fts) VALUES ('optimize');
)sql";
// The full-text tokenizer reads a text only up to a NUL: the few names holding one are kept
// apart for the exact test.
constexpr std::string_view kFileNameTriggers = R"sql(
CREATE INDEX IF NOT EXISTS idx_paste_filename_nul ON paste_items(item_pk) WHERE instr(filename, char(0)) > 0;
CREATE TRIGGER IF NOT EXISTS paste_items_filename_fts_ai AFTER INSERT ON paste_items BEGIN
  INSERT INTO paste_items_filename_fts(rowid, name) VALUES (new.item_pk, lower(COALESCE(new.filename, '')));
END;
CREATE TRIGGER IF NOT EXISTS paste_items_filename_fts_ad AFTER DELETE ON paste_items BEGIN
  INSERT INTO paste_items_filename_fts(paste_items_filename_fts, rowid, name)
    VALUES ('delete', old.item_pk, lower(COALESCE(old.filename, '')));
END;
CREATE TRIGGER IF NOT EXISTS paste_items_filename_fts_au AFTER UPDATE OF item_pk, filename ON paste_items BEGIN
  INSERT INTO paste_items_filename_fts(paste_items_filename_fts, rowid, name)
    VALUES ('delete', old.item_pk, lower(COALESCE(old.filename, '')));
  INSERT INTO paste_items_filename_fts(rowid, name) VALUES (new.item_pk, lower(COALESCE(new.filename, '')));
END;
)sql";

StorageResult<void> ensure_short_text_index(Connection& conn) {
  std::string sql;
  auto names = conn.query_value<std::int64_t>(
      "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'paste_items_filename_fts'");
  if (!names) return std::unexpected(names.error());
  if (*names == 0)
    sql += "DROP TRIGGER IF EXISTS paste_items_filename_fts_ai; DROP TRIGGER IF EXISTS paste_items_filename_fts_ad; "
           "DROP TRIGGER IF EXISTS paste_items_filename_fts_au;" + std::string(kFileNames);
  sql += kFileNameTriggers;
  for (const KindTexts& k : kKinds) {
    auto present = conn.query_value<std::int64_t>("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = ?1",
                                                  std::string(k.index));
    if (!present) return std::unexpected(present.error());
    if (*present == 0) {
      // A store from before the index: the triggers that fed a half-built one go, and the
      // index is filled from the records once.
      sql += kind_text("DROP TRIGGER IF EXISTS {index}_ai; DROP TRIGGER IF EXISTS {index}_ad; "
                       "DROP TRIGGER IF EXISTS {index}_au;",
                       k);
      sql += kind_text(std::string(kTable), k);
      // Merged into one segment once filled: smaller, and each look-up reads one list.
      sql += kind_text("INSERT INTO {index}(rowid, body) SELECT r.{pk}, {body:r} FROM {table} r;"
                       "INSERT INTO {index}({index}) VALUES ('optimize');",
                       k);
    }
    sql += kind_text(std::string(kTriggers), k);
  }
  return execute_ensure_batch(conn, sql);
}

}  // namespace tessmark::storage
