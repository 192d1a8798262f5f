// Reading and reordering one pin list of one record kind.
#include <unordered_set>

#include "pins/pins_internal.h"
#include "storage/storage_sql.h"

namespace tessmark::pins {

using storage::StorageError;

// Reads the id from column 0 and the position from column 1, so each query that uses it must
// select them in that order.
storage::StorageResult<RecordPin> record_pin_from_row(const storage::Row& r) {
  auto id = r.get_text(0);
  auto position = r.get_i64(1);
  if (!id) return std::unexpected(id.error());
  if (!position) return std::unexpected(position.error());
  return RecordPin{std::move(*id), *position};
}

// Keeps the order of the vector, which for lists from record_pins_read means the topmost pin
// first.
Json record_pins_to_json(const std::vector<RecordPin>& pins) {
  Json out = Json::array();
  for (const auto& p : pins) out.push_back(Json{{"id", p.id}, {"position", p.position}});
  return out;
}

storage::StorageResult<std::vector<RecordPin>> record_pins_read(storage::Connection& conn, std::string_view kind,
                                                                std::string_view scope) {
  auto t = storage::pin_table_for_kind(kind, scope);
  if (!t) return std::unexpected(t.error());
  // The highest position comes first, and the key settles ties so that equal positions still give
  // a steady order. The join leaves out pins without a record row, and for OCR also pins of
  // recycled records.
  const std::string sql = "SELECT r.id, p.position FROM " + t->pin_table + " p JOIN " + t->record_table + " r ON r." +
                          t->key_column + " = p." + t->key_column +
                          (kind == "ocr" ? " WHERE r.deleted_at_ms IS NULL" : "") + " ORDER BY p.position DESC, p." +
                          t->key_column + " DESC";
  return conn.query_all(sql, record_pin_from_row);
}

storage::StorageResult<std::vector<RecordPin>> record_pins_load(storage::StorageState& store, std::string_view kind,
                                                                std::string_view scope) {
  // Checked here as well as in record_pins_read, so an unknown kind or scope fails without opening
  // a transaction.
  if (auto t = storage::pin_table_for_kind(kind, scope); !t) return std::unexpected(t.error());
  return storage::storage_read_transaction(
      store, [&](storage::Connection& conn) { return record_pins_read(conn, kind, scope); });
}

storage::StorageResult<void> record_pins_reorder(storage::Connection& conn, std::string_view kind,
                                                 std::string_view scope, const std::vector<std::string>& record_ids) {
  auto t = storage::pin_table_for_kind(kind, scope);
  if (!t) return std::unexpected(t.error());
  // Pins of OCR records in the recycle bin take part: they still hold their positions.
  auto current = conn.query_all("SELECT r.id, pin.position FROM " + t->pin_table + " pin JOIN " + t->record_table +
                                    " r ON r." + t->key_column + " = pin." + t->key_column + " ORDER BY pin.position DESC, pin." +
                                    t->key_column + " DESC",
                                record_pin_from_row);
  if (!current) return std::unexpected(current.error());
  const std::unordered_set<std::string> named(record_ids.begin(), record_ids.end());
  std::vector<std::int64_t> positions;
  // Collects the named pins' positions from high to low. With a, b, c at 7, 4, 1 and a request of
  // c, a this gives 7, 1: c gets 7, a gets 1 and b keeps 4.
  for (const auto& pin : *current)
    if (named.count(pin.id)) positions.push_back(pin.position);
  // An id that is no longer pinned, or one named twice, leaves fewer positions than ids, so the
  // request fails before any update.
  if (positions.size() != record_ids.size())
    return std::unexpected(StorageError::invalid_data("置顶内容已变化，请刷新后重试"));
  const std::string update = "UPDATE " + t->pin_table + " SET position = ?2 WHERE " + t->key_column + " = (SELECT " +
                             t->key_column + " FROM " + t->record_table + " WHERE id = ?1)";
  // Between two updates a pair of pins can hold the same position, so this works only while the
  // position column has no unique constraint.
  for (std::size_t i = 0; i < record_ids.size(); ++i)
    if (auto r = conn.execute(update, record_ids[i], positions[i]); !r) return std::unexpected(r.error());
  return {};
}

}  // namespace tessmark::pins
