// Batch pins: a selection of records, or every member of one group, pinned or unpinned in
// one list in one write transaction. New pins go above the highest position in request
// order; existing positions are never rewritten, so a batch costs O(n) statements.
#include <unordered_set>

#include "content_browser/content_browser.h"
#include "pins/pins_internal.h"
#include "storage/local_edits.h"
#include "storage/storage_sql.h"
#include "support/clock.h"

namespace tessmark::pins {

using storage::StorageError;
using storage::StorageResult;

namespace {

// One record the batch will act on: the id as the caller sent it, and the value of the kind's key
// column, which the pin table's INSERT and DELETE bind instead of the id.
struct WorkRecord {
  std::string id;
  std::int64_t key = 0;
};

}  // namespace

// Runs inside the caller's write transaction, so the membership it confirms is the one the
// following writes act on. An unknown group id and a changed membership give different errors.
StorageResult<void> check_group_members(storage::Connection& conn, storage::RecordKind kind, const std::string& group_id,
                                        const std::vector<std::string>& expected) {
  auto groups = content_browser::record_groups_json(conn, kind);
  if (!groups) return std::unexpected(groups.error());
  for (const Json& g : *groups) {
    if (g.value("id", std::string()) != group_id) continue;
    std::vector<std::string> members;
    for (const Json& id : g["recordIds"]) members.push_back(id.get<std::string>());
    // The vectors are compared element by element, so order counts: members a, b against an
    // expected b, a is refused just like a missing or an extra id.
    if (members != expected) return storage::storage_fail(StorageError::invalid_data("image_group_members_changed"));
    return {};
  }
  return storage::storage_fail(StorageError::invalid_data("image_group_not_found"));
}

Json record_pins_change_to_json(const RecordPinsChange& change) {
  Json out = Json::object();
  out["pins"] = record_pins_to_json(change.pins);
  out["previousPins"] = record_pins_to_json(change.previous_pins);
  out["recordIds"] = change.record_ids;
  return out;
}

// Works in two passes: every id is first resolved and filtered into the work list, then the limit
// is checked against that list, and only then are rows written.
StorageResult<RecordPinsChange> record_pins_batch_apply(storage::StorageState& store, std::string_view kind,
                                                        std::string_view scope,
                                                        const std::optional<std::string>& group_id,
                                                        const std::vector<std::string>& record_ids, bool pinned) {
  auto t = storage::pin_table_for_kind(kind, scope);
  if (!t) return std::unexpected(t.error());
  auto kind_number = storage::parse_tag_record_kind(kind);
  if (!kind_number) return std::unexpected(kind_number.error());
  const std::unordered_set<std::string> distinct(record_ids.begin(), record_ids.end());
  // A repeated id would enter the work list twice and be inserted twice, because the set of pinned
  // ids is not updated while the batch writes.
  if (record_ids.empty() || distinct.size() != record_ids.size())
    return storage::storage_fail(StorageError::invalid_data("content_selection_invalid"));
  const bool group_mode = group_id.has_value();
  const std::string& pins = t->pin_table;
  const std::string& key = t->key_column;
  return storage::storage_write_transaction(store, [&](storage::Connection& conn) -> StorageResult<RecordPinsChange> {
    if (group_mode)
      if (auto r = check_group_members(conn, *kind_number, *group_id, record_ids); !r) return std::unexpected(r.error());
    RecordPinsChange change;
    // Read before the first write: this list is both the answer's previousPins and the test for
    // what is already pinned.
    auto previous = record_pins_read(conn, kind, scope);
    if (!previous) return std::unexpected(previous.error());
    change.previous_pins = std::move(*previous);
    std::unordered_set<std::string> pinned_ids;
    for (const auto& p : change.previous_pins) pinned_ids.insert(p.id);

    // json_type yields NULL for a missing favoriteAtMs, and COALESCE turns that into 0, so only an
    // integer above zero counts as a favorite. Recycled OCR records are not found at all; for the
    // other kinds the condition is the constant 1.
    const std::string lookup =
        "SELECT " + key +
        ", COALESCE(json_type(unknown_json, '$.favoriteAtMs') = 'integer' AND json_extract(unknown_json, "
        "'$.favoriteAtMs') > 0, 0), archived_month IS NOT NULL FROM " + t->record_table + " WHERE id = ?1 AND " +
        (kind == "ocr" ? "deleted_at_ms IS NULL" : "1");
    std::vector<WorkRecord> work;
    for (const std::string& id : record_ids) {
      struct Found {
        std::int64_t key;
        bool favorite, archived;
      };
      auto found = conn.query_row(
          lookup,
          [](const storage::Row& r) -> StorageResult<Found> {
            auto k = r.get_i64(0);
            auto f = r.get_bool(1);
            auto a = r.get_bool(2);
            if (!k) return std::unexpected(k.error());
            if (!f) return std::unexpected(f.error());
            if (!a) return std::unexpected(a.error());
            return Found{*k, *f, *a};
          },
          id);
      if (!found) return std::unexpected(found.error());
      // One id without a matching row fails the whole batch; the filters below merely leave a
      // record out.
      if (!*found) return storage::storage_fail(StorageError::sqlite("Query returned no rows"));
      if (scope == "favorites" && !(*found)->favorite) continue;
      // A selection pins in the archive list only what is archived; a group takes every member.
      if (!group_mode && scope == "archive" && !(*found)->archived) continue;
      // The two flags are equal when there is nothing to do: already pinned and asked to pin, or
      // not pinned and asked to unpin. A group keeps such members in the work list, so they still
      // appear in recordIds.
      if (!group_mode && pinned_ids.contains(id) == pinned) continue;  // its pin would not change
      work.push_back({id, (*found)->key});
    }
    std::int64_t unpinned_count = 0;
    // Counts just the records that need a new row, since a group's work list may hold members that
    // are pinned already.
    for (const auto& w : work) unpinned_count += pinned_ids.contains(w.id) ? 0 : 1;

    // Counts the pin table itself, without the join in record_pins_read, so pins of recycled OCR
    // records use up the limit too. On an empty table the maximum becomes -1 and the first new pin
    // gets position 0.
    auto counted = conn.query_row(
        "SELECT count(*), COALESCE(MAX(position), -1) FROM " + pins,
        [](const storage::Row& r) -> StorageResult<std::pair<std::int64_t, std::int64_t>> {
          auto c = r.get_i64(0);
          auto m = r.get_i64(1);
          if (!c) return std::unexpected(c.error());
          if (!m) return std::unexpected(m.error());
          return std::pair{*c, *m};
        });
    if (!counted) return std::unexpected(counted.error());
    auto [count, highest] = **counted;
    // Checked for the batch as a whole before any insert: with one place left, a batch of two new
    // pins is refused and neither is written.
    if (pinned && count + unpinned_count > storage::kPinListLimit)
      return storage::storage_fail(
          StorageError::invalid_data("每类内容最多置顶 " + std::to_string(storage::kPinListLimit) + " 条"));
    const std::string insert = "INSERT INTO " + pins + " (" + key + ", position, pinned_at_ms) VALUES (?1, ?2, ?3)";
    const std::string remove = "DELETE FROM " + pins + " WHERE " + key + " = ?1";
    // A user's own command, as record_pin_set tells it.
    const auto edited_here = [&](const std::string& id) -> StorageResult<void> {
      if (!storage::lan_edit_here_active()) return {};
      return storage::local_edit_note(conn, *kind_number, id, storage::EditedPart::kPins);
    };
    for (const auto& w : work) {
      if (!pinned) {
        auto r = conn.execute(remove, w.key);
        if (!r) return std::unexpected(r.error());
        // A group member that had no pin deletes zero rows, and then no local edit is noted for
        // it.
        if (*r > 0)
          if (auto e = edited_here(w.id); !e) return std::unexpected(e.error());
        continue;
      }
      if (pinned_ids.contains(w.id)) continue;  // group mode: already pinned, kept as it is
      // With a highest position of 4, new records a, b, c get 5, 6, 7. Lists are read from the
      // highest position down, so c, the last one requested, comes out on top.
      highest += 1;
      if (auto r = conn.execute(insert, w.key, highest, unix_now_ms()); !r) return std::unexpected(r.error());
      if (auto e = edited_here(w.id); !e) return std::unexpected(e.error());
      if (storage::lan_mark_intent_active())
        if (auto r = storage::lan_mark_intent_add(conn, *kind_number, w.id, "pin"); !r) return std::unexpected(r.error());
    }
    auto after = record_pins_read(conn, kind, scope);
    if (!after) return std::unexpected(after.error());
    change.pins = std::move(*after);
    // The ids are moved out of the work list, so this has to stay behind the last use of it.
    for (auto& w : work) change.record_ids.push_back(std::move(w.id));
    return change;
  });
}

}  // namespace tessmark::pins
