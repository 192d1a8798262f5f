// The search rule every record list shares: the trigram indexes match nothing shorter than
// three characters, so shorter search texts are found by substring (instr) in the fields the
// caller names.
#include "records/records.h"
#include "storage/storage.h"

namespace tessmark::records {

bool search_by_substring(std::string_view term) {
  if (term.find('\0') != std::string_view::npos) return true;
  std::size_t chars = 0;
  for (unsigned char c : term) {
    if ((c & 0xC0) != 0x80) ++chars;  // count lead bytes, not continuation bytes
  }
  return chars < kTrigramMinChars;
}

namespace {

// The LIKE pattern of a text anywhere in a value, its pattern characters taken as themselves.
std::string like_pattern(const std::string& term) {
  std::string pattern = "%";
  for (char c : term) {
    if (c == '\\' || c == '%' || c == '_') pattern += '\\';
    pattern += c;
  }
  return pattern + '%';
}

}  // namespace

std::string short_text_candidates_sql(storage::RecordKind kind, const std::string& term, storage::SqlValues& values) {
  const auto& table = storage::record_kind_table(kind);
  if (term.find('\0') != std::string::npos) {
    // The index holds no NUL: the texts it indexes are tested one by one.
    static constexpr std::string_view kTexts[] = {"COALESCE(result, '')",
                                                  "COALESCE(text_content, '') || ' ' || COALESCE(filename, '')",
                                                  "COALESCE(filename, '') || ' ' || COALESCE(original_path, '')"};
    values.emplace_back(term);
    // Only a text holding a NUL can hold the term: the others are not copied to be folded.
    const std::string text(kTexts[static_cast<int>(kind)]);
    return "SELECT " + std::string(table.key_column) + " FROM " + std::string(table.record_table) + " WHERE instr(" + text +
           ", char(0)) > 0 AND instr(lower(" + text + "), lower(?)) > 0";
  }
  std::string index(table.record_table);
  index += "_short_text";
  std::string phrase = "\"";
  for (char c : term) {
    if (c == '"') phrase += '"';
    phrase += c;
  }
  values.emplace_back(phrase + "\"");
  return "SELECT rowid FROM " + index + " WHERE " + index + " MATCH ?";
}

std::string substring_match_sql(std::initializer_list<std::string_view> fields, const std::string& term,
                                storage::SqlValues& values) {
  std::string sql = "(";
  for (std::string_view field : fields) {
    if (sql.size() > 1) sql += " OR ";
    // The exact test copies each text to fold it: only on the texts the cheap test lets by.
    sql += "(" + substring_prefilter_sql({field}, term, values) + " AND instr(lower(" + std::string(field) +
           "), lower(?)) > 0)";
    values.emplace_back(term);
  }
  return sql + ")";
}

std::string substring_prefilter_sql(std::initializer_list<std::string_view> parts, const std::string& term,
                                    storage::SqlValues& values) {
  // LIKE folds case as lower() does (ASCII only) without copying each text, but reads a text
  // only up to its first NUL: a text holding one is left to the exact test.
  const std::string pattern = like_pattern(term);
  std::string sql = "(";
  for (std::string_view part : parts) {
    if (sql.size() > 1) sql += " OR ";
    sql += std::string(part) + " LIKE ? ESCAPE '\\'";
    values.emplace_back(pattern);
  }
  for (std::string_view part : parts) sql += " OR instr(" + std::string(part) + ", char(0)) > 0";
  return sql + ")";
}

}  // namespace tessmark::records
