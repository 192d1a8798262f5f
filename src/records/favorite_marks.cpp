// The favourite mark of a record: `favoriteAtMs` in its unknown_json, set once (never
// re-stamped, the favourite lists order by it) and removed with the record's favourite pin.
#include "records/record_edits.h"
#include "records/records.h"
#include "storage/local_edits.h"
#include "storage/record_facets.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/clock.h"
#include "support/json.h"

namespace tessmark::records {

using storage::Connection;
using storage::RecordKind;
using storage::StorageError;

namespace {

// Removes `key` as an index map's swap removal does: the last member takes its place.
void swap_remove(Json& object, const std::string& key) {
  // The members are copied out, edited and built into a new object, so `object` is replaced only
  // when the key is found. With members a, b, c, d in iteration order, removing b leaves a, d, c;
  // removing d needs no move.
  Json out = Json::object();
  std::vector<std::pair<std::string, Json>> members;
  for (auto it = object.begin(); it != object.end(); ++it) members.emplace_back(it.key(), it.value());
  std::size_t at = members.size();
  for (std::size_t i = 0; i < members.size(); ++i)
    if (members[i].first == key) at = i;
  if (at == members.size()) return;
  if (at + 1 != members.size()) members[at] = std::move(members.back());
  members.pop_back();
  for (auto& [k, v] : members) out[k] = std::move(v);
  object = std::move(out);
}

}  // namespace

// Returns the record's numeric key on success, also when nothing had to change. It opens no
// transaction of its own: the row update, the pin delete and the edit notes are separate
// statements, so the caller's transaction has to hold them together. An OCR record with
// deleted_at_ms set counts as not found, for setting and for clearing alike.
StorageResult<std::int64_t> set_record_favorite(Connection& conn, RecordKind kind, const std::string& id,
                                                bool favorite) {
  const auto& t = storage::record_kind_table(kind);
  const std::string table(t.record_table), key(t.key_column);
  auto found = conn.query_row(
      "SELECT " + key + ", unknown_json FROM " + table + " WHERE id = ?1" +
          (kind == RecordKind::kOcr ? " AND deleted_at_ms IS NULL" : ""),
      [](const storage::Row& r) -> StorageResult<std::pair<std::int64_t, std::string>> {
        auto k = r.get_i64(0);
        auto j = r.get_text(1);
        if (!k) return std::unexpected(k.error());
        if (!j) return std::unexpected(j.error());
        return std::pair{*k, std::move(*j)};
      },
      id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return storage::storage_fail(StorageError::not_found(std::string(t.label), id));
  const auto [record_key, text] = **found;
  JsonParseError parse_error;
  auto parsed = json_parse(text, &parse_error);
  if (!parsed) return storage::storage_fail(StorageError::json(std::nullopt, parse_error.message));
  Json extra = std::move(*parsed);
  if (!extra.is_object())
    return storage::storage_fail(
        StorageError::invalid_data(std::string(t.label) + " " + id + " 的 unknown_json 必须是对象"));
  const std::string update = "UPDATE " + table + " SET unknown_json = ?2 WHERE " + key + " = ?1";
  if (favorite) {
    // An existing favourite returns before any write, so a repeated call leaves neither an edit
    // note nor a change signal.
    if (storage::json_is_favorite(extra)) return record_key;
    extra["favoriteAtMs"] = unix_now_ms();
    if (auto r = conn.execute(update, record_key, json_compact(extra)); !r) return std::unexpected(r.error());
    if (auto r = storage::local_edit_note(conn, kind, id, storage::EditedPart::kFavorite); !r)
      return std::unexpected(r.error());
    if (storage::lan_mark_intent_active())
      if (auto r = storage::lan_mark_intent_add(conn, kind, id, "favorite"); !r) return std::unexpected(r.error());
    note_record_change(conn, kind, {id}, RecordChange::kUpdated);
    return record_key;
  }
  bool changed = false;
  // Presence alone counts here, not a valid time, so a member that json_is_favorite would refuse
  // is removed as well.
  if (extra.contains("favoriteAtMs")) {
    swap_remove(extra, "favoriteAtMs");
    auto r = conn.execute(update, record_key, json_compact(extra));
    if (!r) return std::unexpected(r.error());
    changed = *r > 0;
  }
  // The pin is deleted even when the record had no mark, so clearing a favourite never leaves its
  // pin behind.
  auto unpinned =
      conn.execute("DELETE FROM " + std::string(t.favorites_pin_table) + " WHERE " + key + " = ?1", record_key);
  if (!unpinned) return std::unexpected(unpinned.error());
  // A marked but unpinned record gives changed = true and *unpinned = 0: a favourite note, no pins
  // note, one change signal. With neither mark nor pin, nothing is noted.
  if (changed || *unpinned > 0) {
    if (auto r = storage::local_edit_note(conn, kind, id, storage::EditedPart::kFavorite); !r)
      return std::unexpected(r.error());
    if (*unpinned > 0)
      if (auto r = storage::local_edit_note(conn, kind, id, storage::EditedPart::kPins); !r)
        return std::unexpected(r.error());
    note_record_change(conn, kind, {id}, RecordChange::kUpdated);
  }
  return record_key;
}

}  // namespace tessmark::records
