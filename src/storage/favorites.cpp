// Whether a record's extra JSON holds the favorite mark (`favoriteAtMs`); the mark is written
// by the records' favorite writer.
#include "storage/record_facets.h"
#include "storage/storage_sql.h"

namespace tessmark::storage {

bool json_is_favorite(const Json& extra) {
  if (!extra.is_object()) return false;
  auto it = extra.find("favoriteAtMs");
  if (it == extra.end()) return false;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() >= 1 && it->get<std::uint64_t>() <= INT64_MAX;
  return it->is_number_integer() && it->get<std::int64_t>() > 0;
}

}  // namespace tessmark::storage
