// Record pin lists: one ordered list per kind and scope, dense positions, at most 10000 pins.
#include <chrono>

#include "storage/facet_sql.h"
#include "storage/local_edits.h"
#include "storage/record_facets.h"
#include "storage/storage_sql.h"

namespace tessmark::storage {

// Maps a kind and scope to the tables and key column that record_pin_set then builds its SQL from,
// with the record's values bound separately. Pinning renumbers the list from 0 and appends the
// record at the end; unpinning only deletes its row, and the gap closes at the next pin. The
// count, the renumbering and the insert rely on each other, so the caller must hold one write
// transaction around them.
StorageResult<PinTable> pin_table_for_kind(std::string_view kind, std::string_view scope) {
  auto parsed = kind == "ocr" ? std::optional(RecordKind::kOcr)
                : kind == "paste" ? std::optional(RecordKind::kPaste)
                : kind == "path_ref" ? std::optional(RecordKind::kPathRef)
                                     : std::nullopt;
  if (!parsed || (scope != "history" && scope != "archive" && scope != "favorites"))
    return storage_fail(StorageError::invalid_data("未知的置顶类型或范围"));
  const auto& k = record_kind_table(*parsed);
  std::string_view pins = scope == "history" ? k.history_pin_table : scope == "archive" ? k.archive_pin_table : k.favorites_pin_table;
  return PinTable{std::string(k.record_table), std::string(pins), std::string(k.key_column)};
}

StorageResult<void> record_pin_set(Connection& conn, std::string_view kind, std::string_view scope, const std::string& id,
                                   bool pinned) {
  auto t = pin_table_for_kind(kind, scope);
  if (!t) return std::unexpected(t.error());
  const std::string& table = t->record_table;
  const std::string& pins = t->pin_table;
  const std::string& key = t->key_column;
  // Called on the spot, so the lookup statement is gone before any write. An ocr record marked
  // deleted counts as not found, for unpinning as well.
  auto found = [&]() -> StorageResult<std::int64_t> {
    auto st = facet_sql::prepare_bound(conn, "SELECT " + key + " FROM " + table + " WHERE id = ?1" +
                                               (kind == "ocr" ? " AND deleted_at_ms IS NULL" : ""),
                                       id);
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return storage_fail(StorageError::not_found("置顶记录", id));
    return st->int_at(0);
  }();
  if (!found) return std::unexpected(found.error());
  std::int64_t record_key = *found;
  // A user's own command: received pins and retention passes are no edit of this device.
  const auto edited_here = [&]() -> StorageResult<void> {
    if (!lan_edit_here_active()) return {};
    auto parsed = record_kind_from_text(kind);
    if (!parsed) return {};
    return local_edit_note(conn, *parsed, id, EditedPart::kPins);
  };
  if (!pinned) {
    auto r = facet_sql::execute(conn, "DELETE FROM " + pins + " WHERE " + key + " = ?1", record_key);
    if (!r) return std::unexpected(r.error());
    // Removing a pin that was not there is no edit, so it leaves no trace in the local edits.
    if (*r > 0) return edited_here();
    return {};
  }
  if (scope == "favorites") {
    // A missing favoriteAtMs makes json_type NULL, which COALESCE turns into 0. The value must be
    // a JSON integer above zero: 0 or the string "5" does not count as a favorite.
    auto favourite = facet_sql::query_bool(
        conn,
        "SELECT COALESCE(json_type(unknown_json, '$.favoriteAtMs') = 'integer' AND json_extract(unknown_json, "
        "'$.favoriteAtMs') > 0, 0) FROM " + table + " WHERE " + key + " = ?1",
        record_key);
    if (!favourite) return std::unexpected(favourite.error());
    if (!*favourite) return storage_fail(StorageError::invalid_data("只有收藏记录可以在收藏页置顶"));
  }
  auto already = facet_sql::query_bool(conn, "SELECT EXISTS(SELECT 1 FROM " + pins + " WHERE " + key + " = ?1)", record_key);
  if (!already) return std::unexpected(already.error());
  // Pinning again keeps the old position and time, and comes before the limit so that it succeeds
  // on a full list too.
  if (*already) return {};
  auto n = facet_sql::query_int(conn, "SELECT count(*) FROM " + pins);
  if (!n) return std::unexpected(n.error());
  // The count is taken before the insert: with a limit of 10000, a list of 9999 takes one more and
  // a list of 10000 refuses.
  if (*n > kPinListLimit - 1)
    return storage_fail(StorageError::invalid_data("每类内容最多置顶 " + std::to_string(kPinListLimit) + " 条"));
  // The keys are collected first so that the updates do not change the table while a query is
  // still walking it.
  std::vector<std::int64_t> keys;
  {
    // The key settles the order of rows that share a position.
    auto st = facet_sql::Stmt::prepare(conn, "SELECT " + key + " FROM " + pins + " ORDER BY position, " + key);
    if (!st) return std::unexpected(st.error());
    auto walked = st->each_row([&](const facet_sql::Stmt&) -> StorageResult<void> {
      auto k = st->int_at(0);
      if (!k) return std::unexpected(k.error());
      keys.push_back(*k);
      return {};
    });
    if (!walked) return std::unexpected(walked.error());
  }
  auto update = facet_sql::Stmt::prepare(conn, "UPDATE " + pins + " SET position = ?2 WHERE " + key + " = ?1");
  if (!update) return std::unexpected(update.error());
  // Closes the gaps left by unpinning: positions 0, 3, 7 become 0, 1, 2.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // The prepared statement is run once per key and must be reset before it can be bound again.
    update->reset();
    update->bind(1, keys[i]).bind(2, static_cast<std::int64_t>(i));
    if (auto r = update->run(); !r) return r;
  }
  std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // The count taken above is the first free position after renumbering: three pins hold 0 to 2 and
  // the new one gets 3.
  auto ins = facet_sql::execute(conn, "INSERT INTO " + pins + " (" + key + ", position, pinned_at_ms) VALUES (?1, ?2, ?3)",
                                record_key, *n, now);
  if (!ins) return std::unexpected(ins.error());
  auto parsed = parse_tag_record_kind(kind);
  if (!parsed) return std::unexpected(parsed.error());
  // Noted only once the row is in, so a refused or repeated pin does not count as an edit.
  if (auto r = edited_here(); !r) return r;
  if (lan_mark_intent_active()) return lan_mark_intent_add(conn, *parsed, id, "pin");
  return {};
}

}  // namespace tessmark::storage
