// The records' words in memory: built by one ordered read of each kind's texts, then kept to
// each reader's snapshot by re-reading the texts of the records the change log names.
#include "storage/record_text_index.h"

#include <sqlite3.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <limits>

#include "platform/memory.h"
#include "storage/key_change_log.h"
#include "storage/storage_sql.h"

namespace tessmark::storage {
namespace {

// Past this many changes one read of every text is cheaper than a look-up per change.
constexpr std::int64_t kMaxCatchUp = 50000;
// Past this many changed records held whole, the words are built afresh.
constexpr std::size_t kMaxChanged = 50000;

// The columns each kind's trigram index reads (a path reference's id is not searched).
std::string_view text_columns(RecordKind kind) {
  switch (kind) {
    case RecordKind::kOcr: return "result";
    case RecordKind::kPaste: return "text_content";
    case RecordKind::kPathRef: return "original_path, filename";
  }
  return "NULL";
}
int text_column_count(RecordKind kind) { return kind == RecordKind::kPathRef ? 2 : 1; }
// A file reference's id is read beside its texts: its trigram index holds the id too.
std::string id_column(RecordKind kind) { return kind == RecordKind::kPathRef ? ", id" : ""; }

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::size_t utf8_length(unsigned char lead) {
  return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// Valid UTF-8 (no overlong form, surrogate or code point past U+10FFFF) without a NUL.
bool plain_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == 0) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = 0;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, low = c == 0xE0 ? 0xA0 : 0x80, high = c == 0xED ? 0x9F : 0xBF;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, low = c == 0xF0 ? 0x90 : 0x80, high = c == 0xF4 ? 0x8F : 0xBF;
    else return false;
    if (i + n > s.size()) return false;
    const auto second = static_cast<unsigned char>(s[i + 1]);
    if (second < low || second > high) return false;
    for (std::size_t j = 2; j < n; ++j)
      if ((static_cast<unsigned char>(s[i + j]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// Whether `folded`, the trigram tokenizer's folding of `text`, answers every search of three or
// more characters as instr(lower(text), lower(term)) does: the text is plain UTF-8 (so a match
// starts at a character, as instr's do) and folds as lower() does, or is too short to hold such
// a term (the tokenizer gives it no trigram).
bool folds_as_lower(std::string_view text, std::string_view folded) {
  bool ascii = true;
  for (char c : text) {
    if (c == 0) return false;
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  }
  if (ascii) return true;  // folded as lower() folds it, or under three characters
  if (!plain_utf8(text)) return false;
  if (folded.size() == text.size()) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (folded[i] != ((c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c)) return false;
    }
    return true;
  }
  std::size_t chars = 0;
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
  return folded.empty() && chars < 3;
}

// The trigram tokenizer of the connection's full-text module: a text is folded as that index
// folds it by rejoining the characters of its trigrams.
class Folder {
 public:
  static StorageResult<std::unique_ptr<Folder>> make(Connection& conn) {
    fts5_api* api = nullptr;
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(conn.handle(), "SELECT fts5(?1)", -1, &stmt, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    if (rc == SQLITE_OK && sqlite3_step(stmt) != SQLITE_ROW) rc = SQLITE_ERROR;
    sqlite3_finalize(stmt);
    if (rc != SQLITE_OK || !api) return std::unexpected(StorageError::sqlite("the full-text module is not available"));
    auto folder = std::make_unique<Folder>();
    void* user = nullptr;
    if (api->xFindTokenizer(api, "trigram", &user, &folder->module_) != SQLITE_OK ||
        folder->module_.xCreate(user, nullptr, 0, &folder->tokenizer_) != SQLITE_OK)
      return std::unexpected(StorageError::sqlite("the trigram tokenizer is not available"));
    return folder;
  }
  Folder() = default;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder() {
    if (tokenizer_) module_.xDelete(tokenizer_);
  }

  // Appends the folded text to `out`.
  StorageResult<void> fold(std::string_view text, std::string& out) {
    bool ascii = true;
    std::size_t end = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c == 0) {
        end = i;  // the tokenizer stops at a NUL
        break;
      }
      if (c >= 0x80) ascii = false;
    }
    if (ascii) {
      // ASCII folds A-Z alone, and every character from the first to the third-last starts a trigram.
      if (end < 3) return {};
      for (std::size_t i = 0; i < end; ++i) {
        const char c = text[i];
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
      }
      return {};
    }
    Rejoin state{&out, {}};
    const int rc = module_.xTokenize(tokenizer_, &state, FTS5_TOKENIZE_DOCUMENT, text.data(),
                                     static_cast<int>(std::min<std::size_t>(text.size(), INT32_MAX)), &Folder::token);
    if (rc != SQLITE_OK) return std::unexpected(StorageError::sqlite("the trigram tokenizer failed"));
    if (!state.last.empty()) out.append(state.last, utf8_length(static_cast<unsigned char>(state.last[0])));
    return {};
  }

 private:
  struct Rejoin {
    std::string* out;
    std::string last;
  };
  // Each trigram starts one character further on: its first character, and the last one whole.
  static int token(void* ctx, int, const char* token, int bytes, int, int) {
    auto* state = static_cast<Rejoin*>(ctx);
    if (bytes <= 0) return SQLITE_OK;
    const std::size_t first = std::min<std::size_t>(utf8_length(static_cast<unsigned char>(token[0])), bytes);
    state->out->append(token, first);
    state->last.assign(token, static_cast<std::size_t>(bytes));
    return SQLITE_OK;
  }

  fts5_tokenizer module_{};
  Fts5Tokenizer* tokenizer_ = nullptr;
};

// A legacy group name as lower() folds it; a name that is not valid UTF-8 without a NUL (where
// a byte search and instr() could differ) is marked by an empty text: always a candidate.
std::string legacy_name_key(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 1);
  out += 'n';
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c == 0) return {};
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : static_cast<char>(c);
      ++i;
      continue;
    }
    const std::size_t n = c >= 0xC2 && c < 0xE0 ? 2 : c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xF0 && c < 0xF5 ? 4 : 0;
    if (n == 0 || i + n > name.size()) return {};
    for (std::size_t j = 1; j < n; ++j)
      if ((static_cast<unsigned char>(name[i + j]) & 0xC0) != 0x80) return {};
    out.append(name.substr(i, n));
    i += n;
  }
  return out;
}

std::string legacy_name_sql(RecordKind kind) {
  return "json_extract(unknown_json, '$." + std::string(record_kind_table(kind).legacy_group_key) + ".name')";
}

// One record's folded texts, joined by a white space (no term holds one). `alike` is cleared
// when one of them does not fold as lower() folds it (folds_as_lower).
StorageResult<std::string> folded_texts(Folder& folder, sqlite3_stmt* stmt, int first_column, int columns,
                                        bool* alike = nullptr) {
  std::string out;
  for (int c = first_column; c < first_column + columns; ++c) {
    if (sqlite3_column_type(stmt, c) == SQLITE_NULL) continue;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
    const auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(stmt, c));
    if (!text) continue;
    if (!out.empty()) out += '\n';
    const std::size_t from = out.size();
    if (auto r = folder.fold(std::string_view(text, bytes), out); !r) return std::unexpected(r.error());
    if (alike && *alike && !folds_as_lower(std::string_view(text, bytes), std::string_view(out).substr(from)))
      *alike = false;
  }
  return out;
}

// Where a file reference's texts or its id (column `id_at`) do not all fold as lower() folds
// them, its id as the tokenizer folds it; absent when they do.
StorageResult<std::optional<std::string>> apart_id(Folder& folder, sqlite3_stmt* stmt, int id_at, bool texts_alike) {
  if (texts_alike) {
    // The usual id, plain ASCII, folds as lower() does: no need to fold it.
    const auto* id = reinterpret_cast<const char*>(sqlite3_column_text(stmt, id_at));
    const std::string_view text(id ? id : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, id_at)));
    if (std::all_of(text.begin(), text.end(), [](char c) { return c != 0 && static_cast<unsigned char>(c) < 0x80; }))
      return std::optional<std::string>();
  }
  bool alike = texts_alike;
  auto id = folded_texts(folder, stmt, id_at, 1, &alike);
  if (!id) return std::unexpected(id.error());
  if (alike) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*id));
}

std::size_t varint_size(std::uint32_t v) {
  std::size_t n = 1;
  while (v >= 0x80) v >>= 7, ++n;
  return n;
}

}  // namespace

namespace {

constexpr const char* kRecordKeysType = "tessmark_record_keys";

void record_keys_contain(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const auto* keys = static_cast<const std::vector<std::int64_t>*>(sqlite3_value_pointer(argv[0], kRecordKeysType));
  if (!keys || sqlite3_value_type(argv[1]) != SQLITE_INTEGER) {
    sqlite3_result_null(ctx);
    return;
  }
  sqlite3_result_int(ctx, std::binary_search(keys->begin(), keys->end(), sqlite3_value_int64(argv[1])) ? 1 : 0);
}

}  // namespace

StorageResult<void> register_record_keys_function(sqlite3* db) {
  const int rc = sqlite3_create_function_v2(db, "record_keys_contain", 2, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr,
                                            record_keys_contain, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db, rc));
  return {};
}

StorageResult<void> bind_record_keys(Statement& stmt, int index, const std::vector<std::int64_t>& keys) {
  const int rc = sqlite3_bind_pointer(stmt.handle(), index, const_cast<std::vector<std::int64_t>*>(&keys),
                                      kRecordKeysType, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(nullptr, rc));
  return {};
}

StorageResult<std::string> trigram_folded(Connection& conn, std::string_view text) {
  auto folder = Folder::make(conn);
  if (!folder) return std::unexpected(folder.error());
  std::string out;
  if (auto r = (*folder)->fold(text, out); !r) return std::unexpected(r.error());
  return out;
}

StorageResult<bool> RecordTextIndex::rebuild(Connection& conn, std::uint64_t revision, std::int64_t head) {
  built_ = false;
  unusable_ = false;
  revision_ = revision;
  for (KindWords& k : kinds_) k = KindWords{};
  auto folder = Folder::make(conn);
  if (!folder) return std::unexpected(folder.error());
  for (RecordKind kind : kRecordKinds) {
    const RecordKindTable& t = record_kind_table(kind);
    auto stmt = conn.prepare("SELECT " + std::string(t.key_column) + ", " + std::string(text_columns(kind)) +
                             id_column(kind) + " FROM " + std::string(t.record_table) + " ORDER BY " +
                             std::string(t.key_column));
    if (!stmt) return std::unexpected(stmt.error());
    sqlite3_stmt* raw = stmt->handle();
    KindWords& k = kinds_[static_cast<int>(kind)];
    k.vocabulary.assign(1, '\0');
    // Word ids by open addressing over the vocabulary (id + 1; 0 is empty), dropped once built.
    std::vector<std::uint32_t> slots(1 << 16, 0);
    std::hash<std::string_view> hash;
    auto word_text = [&](std::uint32_t id) {
      const std::size_t from = k.word_at[id];
      const std::size_t to = id + 1 < k.word_at.size() ? k.word_at[id + 1] - 1 : k.vocabulary.size() - 1;
      return std::string_view(k.vocabulary).substr(from, to - from);
    };
    auto word_id = [&](std::string_view word) -> std::uint32_t {
      std::size_t at = hash(word) & (slots.size() - 1);
      for (;; at = (at + 1) & (slots.size() - 1)) {
        if (slots[at] == 0) break;
        if (word_text(slots[at] - 1) == word) return slots[at] - 1;
      }
      const auto id = static_cast<std::uint32_t>(k.word_at.size());
      k.word_at.push_back(static_cast<std::uint32_t>(k.vocabulary.size()));
      k.vocabulary.append(word);
      k.vocabulary += '\0';
      slots[at] = id + 1;
      if (k.word_at.size() * 2 > slots.size()) {
        std::vector<std::uint32_t> grown(slots.size() * 2, 0);
        for (std::uint32_t s : slots) {
          if (s == 0) continue;
          std::size_t a = hash(word_text(s - 1)) & (grown.size() - 1);
          while (grown[a] != 0) a = (a + 1) & (grown.size() - 1);
          grown[a] = s;
        }
        slots.swap(grown);
      }
      return id;
    };
    // Each record's distinct word ids, in record order.
    std::vector<std::uint32_t> record_pk, record_end, words, own;
    std::string folded;
    bool kept = true;
    auto walked = stmt->each_row([&](const Row&) -> StorageResult<bool> {
      const std::int64_t pk = sqlite3_column_int64(raw, 0);
      if (pk < 0 || pk > std::numeric_limits<std::uint32_t>::max() ||
          (!record_pk.empty() && record_pk.back() >= pk)) {
        unusable_ = true;  // a key past 32 bits: only the trigram index can answer
        return kept = false;
      }
      bool alike = true;
      auto text = folded_texts(**folder, raw, 1, text_column_count(kind), &alike);
      if (!text) return std::unexpected(text.error());
      if (kind == RecordKind::kPathRef) {
        auto apart = apart_id(**folder, raw, 1 + text_column_count(kind), alike);
        if (!apart) return std::unexpected(apart.error());
        if (*apart) k.folded_apart.emplace(static_cast<std::uint32_t>(pk), std::move(**apart));
      }
      own.clear();
      const std::string& s = *text;
      for (std::size_t i = 0; i < s.size();) {
        while (i < s.size() && is_space(static_cast<unsigned char>(s[i]))) ++i;
        std::size_t j = i;
        while (j < s.size() && !is_space(static_cast<unsigned char>(s[j]))) ++j;
        if (j > i) own.push_back(word_id(std::string_view(s).substr(i, j - i)));
        i = j;
      }
      if (k.vocabulary.size() > std::numeric_limits<std::uint32_t>::max() / 2) {
        unusable_ = true;
        return kept = false;
      }
      if (own.empty()) return true;
      std::sort(own.begin(), own.end());
      own.erase(std::unique(own.begin(), own.end()), own.end());
      words.insert(words.end(), own.begin(), own.end());
      record_pk.push_back(static_cast<std::uint32_t>(pk));
      record_end.push_back(static_cast<std::uint32_t>(words.size()));
      return true;
    });
    if (!walked) return std::unexpected(walked.error());
    if (!kept) return false;
    slots = {};
    auto legacy = conn.prepare("SELECT " + std::string(t.key_column) + ", " + legacy_name_sql(kind) + " FROM " +
                               std::string(t.record_table) + " INDEXED BY idx_" + std::string(t.text) +
                               "_legacy_group_name WHERE " + legacy_name_sql(kind) + " IS NOT NULL");
    if (!legacy) return std::unexpected(legacy.error());
    auto names_read = legacy->each_row([&](const Row&) -> StorageResult<void> {
      const std::int64_t pk = sqlite3_column_int64(legacy->handle(), 0);
      const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(legacy->handle(), 1));
      if (pk < 0 || pk > std::numeric_limits<std::uint32_t>::max() || !name) return {};
      k.legacy_names[static_cast<std::uint32_t>(pk)] = legacy_name_key(
          std::string_view(name, static_cast<std::size_t>(sqlite3_column_bytes(legacy->handle(), 1))));
      return {};
    });
    if (!names_read) return std::unexpected(names_read.error());
    // Two passes over the words: each word's postings size, then the postings in place. A
    // word's last key is held plus one (0: none yet), its first key written whole.
    const std::size_t n = k.word_at.size();
    std::vector<std::uint64_t> last(n, 0);
    std::vector<std::uint64_t> end(n, 0);
    for (std::size_t r = 0, at = 0; r < record_pk.size(); ++r) {
      const std::uint64_t pk = record_pk[r];
      for (; at < record_end[r]; ++at) {
        const std::uint32_t w = words[at];
        end[w] += varint_size(static_cast<std::uint32_t>(last[w] ? pk - (last[w] - 1) : pk));
        last[w] = pk + 1;
      }
    }
    std::uint64_t total = 0;
    k.posting_at.resize(n);
    for (std::size_t w = 0; w < n; ++w) {
      const std::uint64_t size = end[w];
      end[w] = total;  // now where the word's next posting goes
      total += size;
      k.posting_at[w] = static_cast<std::uint32_t>(total);
    }
    if (total > std::numeric_limits<std::uint32_t>::max()) {
      unusable_ = true;
      return false;
    }
    k.postings.assign(total, 0);
    std::fill(last.begin(), last.end(), 0);
    for (std::size_t r = 0, at = 0; r < record_pk.size(); ++r) {
      const std::uint64_t pk = record_pk[r];
      for (; at < record_end[r]; ++at) {
        const std::uint32_t w = words[at];
        auto v = static_cast<std::uint32_t>(last[w] ? pk - (last[w] - 1) : pk);
        std::uint8_t* out = k.postings.data() + end[w];
        while (v >= 0x80) {
          *out++ = static_cast<std::uint8_t>(v | 0x80);
          v >>= 7;
        }
        *out++ = static_cast<std::uint8_t>(v);
        end[w] = static_cast<std::uint64_t>(out - k.postings.data());
        last[w] = pk + 1;
      }
    }
  }
  built_ = true;
  applied_ = head;
  // The build's working arrays (as large again as the words) go back to the system.
  platform::return_free_heap_memory();
  return true;
}

StorageResult<bool> RecordTextIndex::catch_up(Connection& conn, std::uint64_t revision) {
  // A store opened without the open's ensure steps has no change log: the trigram index answers.
  std::size_t changed = 0;
  for (const KindWords& k : kinds_) changed += k.changed.size();
  auto step = plan_catch_up(conn, {built_, unusable_, revision == revision_, applied_}, kMaxCatchUp, changed > kMaxChanged);
  if (!step) return std::unexpected(step.error());
  if (step->kind == CatchUpStep::unanswerable) return false;
  if (step->kind == CatchUpStep::current) return true;
  const std::int64_t head = step->head;
  if (step->kind == CatchUpStep::rebuild) return rebuild(conn, revision, head);
  auto log = LoggedChanges::since(conn, applied_);
  if (!log) return std::unexpected(log.error());
  auto folder = Folder::make(conn);
  if (!folder) return std::unexpected(folder.error());
  std::optional<Statement> reads[3];
  for (;;) {
    auto change = log->next();
    if (!change) return std::unexpected(change.error());
    if (!*change) break;
    const int number = (*change)->kind;
    const auto kind = static_cast<RecordKind>(number);
    auto& read = reads[number];
    if (!read) {
      const RecordKindTable& t = record_kind_table(kind);
      auto stmt = conn.prepare("SELECT " + std::string(text_columns(kind)) + ", " + legacy_name_sql(kind) +
                               id_column(kind) + " FROM " + std::string(t.record_table) + " WHERE " +
                               std::string(t.key_column) + " = ?1");
      if (!stmt) return std::unexpected(stmt.error());
      read.emplace(std::move(*stmt));
    }
    const std::uint32_t key = (*change)->key;
    read->reset();
    if (auto b = read->bind(1, std::int64_t{key}); !b) return std::unexpected(b.error());
    auto found = read->step();
    if (!found) return std::unexpected(found.error());
    KindWords& k = kinds_[number];
    k.changed.insert(key);
    k.folded_apart.erase(key);
    if (!*found) {
      k.current.erase(key);
      k.legacy_names.erase(key);
      continue;
    }
    bool alike = true;
    auto text = folded_texts(**folder, read->handle(), 0, text_column_count(kind), &alike);
    if (!text) return std::unexpected(text.error());
    k.current[key] = std::move(*text);
    const int name_column = text_column_count(kind);
    if (kind == RecordKind::kPathRef) {
      // The id follows the legacy name.
      auto apart = apart_id(**folder, read->handle(), name_column + 1, alike);
      if (!apart) return std::unexpected(apart.error());
      if (*apart) k.folded_apart.emplace(key, std::move(**apart));
    }
    if (sqlite3_column_type(read->handle(), name_column) == SQLITE_NULL) {
      k.legacy_names.erase(key);
    } else {
      const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(read->handle(), name_column));
      k.legacy_names[key] = legacy_name_key(
          std::string_view(name ? name : "", static_cast<std::size_t>(sqlite3_column_bytes(read->handle(), name_column))));
    }
  }
  if (log->out_of_range()) {
    unusable_ = true;
    return false;
  }
  applied_ = head;
  return true;
}

StorageResult<std::optional<std::vector<std::int64_t>>> RecordTextIndex::matches(Connection& conn, RecordKind kind,
                                                                                  std::string_view term) const {
  using Out = std::optional<std::vector<std::int64_t>>;
  // The tokenizer stops at a NUL: it would answer for the text before it.
  if (!built_ || unusable_ || term.find('\0') != std::string_view::npos) return Out();
  auto folded = trigram_folded(conn, term);
  if (!folded) return std::unexpected(folded.error());
  const std::string& needle = *folded;
  if (needle.empty() || std::any_of(needle.begin(), needle.end(), [](char c) { return is_space(static_cast<unsigned char>(c)); }))
    return Out();
  return Out(word_matches(kinds_[static_cast<int>(kind)], needle));
}

std::vector<std::int64_t> RecordTextIndex::word_matches(const KindWords& k, std::string_view needle) const {
  // The words holding the needle first: their postings' bytes bound the matches (a key takes
  // at least one), so the answer is sized once.
  std::vector<std::uint32_t> found;
  std::size_t bound = k.current.size();
  const char* vocabulary = k.vocabulary.data();
  const std::size_t size = k.vocabulary.size();
  for (std::size_t from = 0; from < size;) {
    const void* hit = memmem(vocabulary + from, size - from, needle.data(), needle.size());
    if (!hit) break;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - vocabulary);
    const auto word = static_cast<std::uint32_t>(std::upper_bound(k.word_at.begin(), k.word_at.end(), at) - k.word_at.begin()) - 1;
    found.push_back(word);
    bound += k.posting_at[word] - (word == 0 ? 0 : k.posting_at[word - 1]);
    from = word + 1 < k.word_at.size() ? k.word_at[word + 1] : size;
  }
  std::vector<std::int64_t> out;
  out.reserve(bound);
  for (const std::uint32_t word : found) {
    const std::uint8_t* p = k.postings.data() + (word == 0 ? 0 : k.posting_at[word - 1]);
    const std::uint8_t* end = k.postings.data() + k.posting_at[word];
    std::uint32_t pk = 0;
    for (bool first = true; p < end; first = false) {
      std::uint32_t v = 0;
      for (int shift = 0;; shift += 7) {
        const std::uint8_t b = *p++;
        v |= static_cast<std::uint32_t>(b & 0x7F) << shift;
        if (!(b & 0x80)) break;
      }
      pk = first ? v : pk + v;
      if (k.changed.empty() || !k.changed.contains(pk)) out.push_back(pk);
    }
  }
  for (const auto& [pk, text] : k.current)
    if (memmem(text.data(), text.size(), needle.data(), needle.size())) out.push_back(pk);
  // One word's postings, the usual answer, come in order already.
  if (!std::is_sorted(out.begin(), out.end())) std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

StorageResult<std::optional<RecordTextIndex::PathReferenceHits>> RecordTextIndex::path_reference_hits(
    Connection& conn, std::string_view term, const std::vector<std::int64_t>& id_matches) const {
  using Out = std::optional<PathReferenceHits>;
  // A term the tokenizer folds otherwise than lower() (or with a NUL, or not plain UTF-8) can
  // match a record there and not here: only the statement answers it. Long terms too, whose
  // LIKE pattern the statement may refuse.
  if (!built_ || unusable_ || term.size() > 1000) return Out();
  auto folded = trigram_folded(conn, term);
  if (!folded) return std::unexpected(folded.error());
  const std::string& needle = *folded;
  if (needle.empty() || needle.size() != term.size() || !folds_as_lower(term, needle) ||
      std::any_of(needle.begin(), needle.end(), [](char c) { return is_space(static_cast<unsigned char>(c)); }))
    return Out();
  const KindWords& k = kinds_[static_cast<int>(RecordKind::kPathRef)];
  const std::vector<std::int64_t> words = word_matches(k, needle);
  PathReferenceHits out;
  out.matched.reserve(words.size() + id_matches.size());
  std::set_union(words.begin(), words.end(), id_matches.begin(), id_matches.end(), std::back_inserter(out.matched));
  if (k.folded_apart.empty()) return Out(std::move(out));
  // Records folded apart: a trigram candidate (by path, file name or id) is tested by the
  // statement's own test; one that is no candidate is no match, whatever its id holds.
  std::erase_if(out.matched, [&](std::int64_t pk) { return k.folded_apart.contains(static_cast<std::uint32_t>(pk)); });
  for (const auto& [pk, id] : k.folded_apart)
    if (std::binary_search(words.begin(), words.end(), std::int64_t{pk}) ||
        memmem(id.data(), id.size(), needle.data(), needle.size()))
      out.to_test.push_back(pk);
  std::sort(out.to_test.begin(), out.to_test.end());
  return Out(std::move(out));
}

std::vector<std::int64_t> RecordTextIndex::legacy_group_candidates(RecordKind kind, std::string_view term) const {
  std::string needle(term);
  for (char& c : needle)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  std::vector<std::int64_t> out;
  for (const auto& [pk, name] : kinds_[static_cast<int>(kind)].legacy_names)
    if (name.empty() || name.find(needle, 1) != std::string::npos) out.push_back(pk);
  std::sort(out.begin(), out.end());
  return out;
}

std::size_t RecordTextIndex::memory_bytes() const {
  std::size_t bytes = 0;
  for (const KindWords& k : kinds_) {
    bytes += k.vocabulary.capacity() + (k.word_at.capacity() + k.posting_at.capacity()) * sizeof(std::uint32_t) +
             k.postings.capacity();
    bytes += k.changed.size() * 16 + k.changed.bucket_count() * sizeof(void*);
    for (const auto& [pk, text] : k.current) bytes += 48 + text.capacity();
    bytes += k.current.bucket_count() * sizeof(void*);
    for (const auto& [pk, name] : k.legacy_names) bytes += 48 + name.capacity();
    bytes += k.legacy_names.bucket_count() * sizeof(void*);
    for (const auto& [pk, id] : k.folded_apart) bytes += 48 + id.capacity();
    bytes += k.folded_apart.bucket_count() * sizeof(void*);
  }
  return bytes;
}

}  // namespace tessmark::storage
