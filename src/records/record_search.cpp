// The search rule every record list shares: the trigram indexes match nothing shorter than
// three characters, so shorter search texts are found by substring (instr) in the fields the
// caller names.
#include "records/records.h"
#include "storage/storage.h"

namespace tessmark::records {

bool search_by_substring(std::string_view term) {
  std::size_t chars = 0;
  for (unsigned char c : term) {
    if ((c & 0xC0) != 0x80) ++chars;  // count lead bytes, not continuation bytes
  }
  return chars < kTrigramMinChars;
}

std::string substring_match_sql(std::initializer_list<std::string_view> fields, const std::string& term,
                                storage::SqlValues& values) {
  std::string sql = "(";
  for (std::string_view field : fields) {
    if (sql.size() > 1) sql += " OR ";
    sql += "instr(lower(" + std::string(field) + "), lower(?)) > 0";
    values.emplace_back(term);
  }
  return sql + ")";
}

}  // namespace tessmark::records
