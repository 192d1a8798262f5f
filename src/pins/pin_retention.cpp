// History unpins with an undo receipt. A history pin keeps its record (and the record's
// group) out of automatic archiving, so removing pins runs the kind's retention pass at once;
// the receipt remembers the old list, what was unpinned and archived, and a guard per record
// (change heads, group head, group revision, activity) so that an undo can refuse to touch
// records that changed since. Receipts sit in a TEMP table of the write connection: they
// never reach the database file and vanish with the process.
#include <algorithm>
#include <unordered_set>

#include "content_browser/content_browser.h"
#include "pins/pins_internal.h"
#include "storage/local_edits.h"
#include "records/record_edits.h"
#include "records/record_maintenance.h"
#include "records/records.h"
#include "storage/record_facets.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/json.h"

namespace tessmark::pins {

using storage::Connection;
using storage::StorageError;
using storage::StorageResult;

namespace {

// The table is created by whichever of unpin and undo comes first; expired receipts are
// dropped at the start of either, so an expired token is gone before it is looked up.
StorageResult<void> unpin_undo_table_prepare(Connection& conn, std::int64_t now_ms) {
  // A TEMP table belongs to one connection, so unpin and undo must both run on the write
  // connection to see the same receipts.
  if (auto r = conn.execute_batch(
          "CREATE TEMP TABLE IF NOT EXISTS history_unpin_undo (\n        token TEXT PRIMARY KEY, created_at_ms INTEGER "
          "NOT NULL, receipt TEXT NOT NULL\n    )");
      !r)
    return r;
  // The comparison is strict: a receipt exactly as old as the lifetime is still kept, and one a
  // millisecond older is dropped.
  auto r = conn.execute("DELETE FROM history_unpin_undo WHERE created_at_ms < ?1", now_ms - kUnpinReceiptLifetimeMs);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Fetches one value for a pair of text parameters. No row and a NULL column both come back as an
// empty optional; only a failing query is an error.
template <class T>
StorageResult<std::optional<T>> single_value(Connection& conn, const std::string& sql, const std::string& a,
                                             const std::string& b) {
  auto row = conn.query_row(sql, [](const storage::Row& r) { return r.get<std::optional<T>>(0); }, a, b);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<T>();
  return **row;
}

// The state of one record right now: what an undo compares before it acts.
StorageResult<Json> unpin_guard_capture(Connection& conn, std::string_view kind, const std::string& id) {
  auto kind_number = storage::parse_tag_record_kind(kind);
  if (!kind_number) return std::unexpected(kind_number.error());
  auto t = storage::pin_table_for_kind(kind, "history");
  if (!t) return std::unexpected(t.error());
  const bool ocr = *kind_number == storage::RecordKind::kOcr;
  const std::string k(kind);
  // The group id sits in the record's JSON, under imageGroup for OCR and recordGroup for the other
  // kinds. The result has three layers: the query failed, no such record, or a record whose group
  // id may be NULL.
  auto legacy = conn.query_row(
      "SELECT json_extract(unknown_json, '$." + std::string(ocr ? "imageGroup" : "recordGroup") + ".id') FROM " +
          t->record_table + "\n            WHERE id=?1 AND " + (ocr ? "deleted_at_ms IS NULL" : "1"),
      [](const storage::Row& r) { return r.get_opt_text(0); }, id);
  if (!legacy) return std::unexpected(legacy.error());
  // A missing record, or a recycled OCR one, has no state to compare. That fails an undo, and
  // equally an unpin that is just taking its guards.
  if (!*legacy) return storage::storage_fail(StorageError::invalid_data("置顶记录已变化，无法撤销"));
  Json guard = Json::object();
  guard["id"] = id;
  Json group_head = nullptr;
  // The group head is looked up only for a record that names a group; without a group, or without
  // a head for it, the guard holds null.
  if (**legacy) {
    auto token = single_value<std::string>(conn, "SELECT token FROM ai_group_heads WHERE kind=?1 AND group_id=?2", k,
                                           ***legacy);
    if (!token) return std::unexpected(token.error());
    if (*token) group_head = **token;
  }
  // Ordered by field_key because guards are compared whole: the same heads in another row order
  // would look like a change. The last key is built from the pin table's name, so the guard
  // watches this list's pins and not those of another scope.
  auto heads = conn.query_all(
      "SELECT field_key, token FROM ai_field_heads WHERE kind=?1 AND record_id=?2\n        AND field_key IN "
      "('record', 'archive', 'group', ?3) ORDER BY field_key",
      [](const storage::Row& r) -> StorageResult<Json> {
        auto key = r.get_text(0);
        auto token = r.get_text(1);
        if (!key) return std::unexpected(key.error());
        if (!token) return std::unexpected(token.error());
        return Json::array({*key, *token});
      },
      k, id, "pin:" + t->pin_table);
  if (!heads) return std::unexpected(heads.error());
  guard["heads"] = Json(std::move(*heads));
  guard["group_head"] = std::move(group_head);
  // A record belongs to at most one content group.
  Json revision = nullptr;
  auto group = single_value<std::string>(conn, "SELECT group_id FROM content_group_members WHERE kind=?1 AND record_id=?2",
                                         k, id);
  if (!group) return std::unexpected(group.error());
  if (*group) {
    auto fetched = content_browser::content_group_fetch(conn, **group, std::nullopt);
    if (!fetched) return std::unexpected(fetched.error());
    // The revision stays null both for a record outside any group and for a membership whose group
    // can't be found.
    if (*fetched) revision = (*fetched)->revision;
  }
  guard["content_group_revision"] = std::move(revision);
  auto activity = conn.query_row(
      "SELECT restored_at_ms,restore_order FROM record_activity WHERE kind=?1 AND record_id=?2",
      [](const storage::Row& r) -> StorageResult<Json> {
        auto restored = r.get_opt_i64(0);
        auto order = r.get_i64(1);
        if (!restored) return std::unexpected(restored.error());
        if (!order) return std::unexpected(order.error());
        return Json::array({*restored ? Json(**restored) : Json(nullptr), *order});
      },
      k, id);
  if (!activity) return std::unexpected(activity.error());
  // A record without an activity row is guarded with null, so a row that appears later counts as a
  // change.
  guard["activity"] = *activity ? std::move(**activity) : Json(nullptr);
  return guard;
}

std::vector<std::string> pin_ids(const std::vector<RecordPin>& pins) {
  std::vector<std::string> out;
  for (const auto& p : pins) out.push_back(p.id);
  return out;
}

// The current list with the restored ids put back beside the neighbours they had: before
// the next old entry still listed, else after the nearest earlier one, else at their old index.
std::vector<std::string> merge_restored(const std::vector<std::string>& previous, std::vector<std::string> merged,
                                        const std::unordered_set<std::string>& restored) {
  // Searches the list as it grows, so an id put back in an earlier round can serve as neighbour
  // for the next one.
  auto index_of = [&](const std::string& id) -> std::optional<std::size_t> {
    auto it = std::find(merged.begin(), merged.end(), id);
    if (it == merged.end()) return std::nullopt;
    return static_cast<std::size_t>(it - merged.begin());
  };
  for (std::size_t i = 0; i < previous.size(); ++i) {
    const std::string& id = previous[i];
    // An id that is already in the current list keeps the place it has now and is not inserted a
    // second time.
    if (!restored.contains(id) || index_of(id)) continue;
    std::optional<std::size_t> at;
    // Example: the old list is a, b, c, d and a, d are left. For b the next old entry still
    // present is d at index 1, giving a, b, d; then c also goes before d, giving a, b, c, d.
    for (std::size_t j = i + 1; j < previous.size() && !at; ++j) at = index_of(previous[j]);
    // Walks back from the entry just before i to 0; decrementing inside the condition keeps the
    // unsigned index from wrapping at zero.
    for (std::size_t j = i; j-- > 0 && !at;)
      if (auto b = index_of(previous[j])) at = *b + 1;
    // No old neighbour is left, so the old index is used, capped at the list's end: old index 2 in
    // a list of one entry becomes 1, an append.
    if (!at) at = std::min(i, merged.size());
    merged.insert(merged.begin() + static_cast<std::ptrdiff_t>(*at), id);
  }
  return merged;
}

// Accepts an array of strings only, so a receipt field that is missing, and thus null, is an error
// and not an empty list.
StorageResult<std::vector<std::string>> json_strings(const Json& value) {
  if (!value.is_array()) return storage::storage_fail(StorageError::json(std::nullopt, "invalid type: expected a sequence"));
  std::vector<std::string> out;
  for (const Json& v : value) {
    if (!v.is_string()) return storage::storage_fail(StorageError::json(std::nullopt, "invalid type: expected a string"));
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

Json unpin_outcome_to_json(const UnpinOutcome& outcome) {
  Json out = Json::object();
  out["pins"] = record_pins_to_json(outcome.pins);
  out["previousPins"] = record_pins_to_json(outcome.previous_pins);
  out["recordIds"] = outcome.record_ids;
  // The token is null when nothing was unpinned, since no receipt is stored in that case.
  out["undoToken"] = outcome.undo_token ? Json(*outcome.undo_token) : Json(nullptr);
  out["archivedCount"] = outcome.archived_count;
  return out;
}

// Everything from the group check to the stored receipt happens in one write transaction. The
// order matters: old list, unpin, retention pass, guards, receipt, new list.
StorageResult<UnpinOutcome> unpin_history_apply(storage::StorageState& store, const storage::RetentionPolicy& policy,
                                                std::string_view kind, const std::vector<std::string>& record_ids,
                                                const std::optional<std::string>& group_id, std::int64_t now_ms) {
  // The kind is parsed before it is resolved: an unknown kind gives the parse error.
  auto kind_number = storage::parse_tag_record_kind(kind);
  if (!kind_number) return std::unexpected(kind_number.error());
  auto t = storage::pin_table_for_kind(kind, "history");
  if (!t) return std::unexpected(t.error());
  const std::unordered_set<std::string> distinct(record_ids.begin(), record_ids.end());
  if (record_ids.empty() || distinct.size() != record_ids.size())
    return storage::storage_fail(StorageError::invalid_data("content_selection_invalid"));
  // Only this kind may be archived by the pass.
  storage::RetentionPolicy own = policy;
  // The pointers lead into the local copy, so the caller's policy stays untouched. With kind
  // paste, for instance, the OCR and path rules are reset to a default rule and only the paste
  // rule is kept.
  for (auto [k, rule] : {std::pair{storage::RecordKind::kOcr, &own.ocr}, std::pair{storage::RecordKind::kPaste, &own.paste},
                         std::pair{storage::RecordKind::kPathRef, &own.path_ref}})
    if (k != *kind_number) *rule = storage::RetentionRule{};

  return records::record_write_transaction(store, [&](Connection& conn) -> StorageResult<UnpinOutcome> {
    if (auto r = unpin_undo_table_prepare(conn, now_ms); !r) return std::unexpected(r.error());
    if (group_id)
      if (auto r = check_group_members(conn, *kind_number, *group_id, record_ids); !r) return std::unexpected(r.error());
    UnpinOutcome out;
    // Has to come before the first unpin: the receipt stores this list, and an undo uses it to
    // find each record's old neighbours.
    auto previous = record_pins_read(conn, kind, "history");
    if (!previous) return std::unexpected(previous.error());
    out.previous_pins = std::move(*previous);
    std::unordered_set<std::string> pinned;
    for (const auto& p : out.previous_pins) pinned.insert(p.id);
    std::vector<std::string> removed;
    // Keeps the request's order and drops ids that have no history pin, so the receipt will never
    // pin something that was not pinned before.
    for (const auto& id : record_ids)
      if (pinned.contains(id)) removed.push_back(id);
    // Nothing to unpin: no retention pass runs and no undo token is issued. A group request still
    // reports its members, a selection reports no ids.
    if (removed.empty()) {
      out.pins = out.previous_pins;
      if (group_id) out.record_ids = record_ids;
      return out;
    }
    // The user's unpin, run outside a LAN mark scope: it counts as edited here all the same.
    for (const auto& id : removed) {
      if (auto r = storage::record_pin_set(conn, kind, "history", id, false); !r) return std::unexpected(r.error());
      if (auto r = storage::local_edit_note(conn, *kind_number, id, storage::EditedPart::kPins); !r)
        return std::unexpected(r.error());
    }

    std::vector<std::string> archived;
    // The ids travel as one JSON array that json_each unpacks, so a single parameter serves a list
    // of any length. If all the unpinned records are archived already, the retention pass is
    // skipped.
    auto active = conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM " + t->record_table +
                                             " WHERE archived_month IS NULL\n             AND id IN (SELECT value FROM "
                                             "json_each(?1)))",
                                         json_compact(Json(removed)));
    if (!active) return std::unexpected(active.error());
    if (*active) {
      // Runs after the pins are gone, since a pin would still hold its record back. The pass works
      // by the kind's rule and is not given the unpinned ids, so its result is kept apart from the
      // removed list.
      auto moved = records::archive_by_retention(conn, own, {});
      if (!moved) return std::unexpected(moved.error());
      archived = *kind_number == storage::RecordKind::kOcr     ? moved->ocr
                 : *kind_number == storage::RecordKind::kPaste ? moved->paste
                                                               : moved->path_ref;
    }
    // Taken after the unpin and the archiving, so they describe the state this operation leaves
    // behind. Taken earlier, they would differ from the undo's fresh ones because of the
    // operation's own changes.
    Json guards = Json::array();
    std::unordered_set<std::string> guarded;
    for (const auto* ids : {&removed, &archived})
      for (const auto& id : *ids) {
        // A record that was both unpinned and archived is in both lists but needs one guard only.
        if (!guarded.insert(id).second) continue;
        auto g = unpin_guard_capture(conn, kind, id);
        if (!g) return std::unexpected(g.error());
        guards.push_back(std::move(*g));
      }
    // Sixteen random bytes written as 32 lowercase hex digits.
    auto token = conn.query_value<std::string>("SELECT lower(hex(randomblob(16)))");
    if (!token) return std::unexpected(token.error());
    Json previous_json = Json::array();
    for (const auto& p : out.previous_pins) previous_json.push_back(Json{{"id", p.id}, {"position", p.position}});
    Json receipt = Json::object();
    receipt["kind"] = std::string(kind);
    receipt["previous_pins"] = std::move(previous_json);
    // Named from the undo's side: these are the ids just unpinned, which an undo pins again.
    receipt["restored_ids"] = removed;
    receipt["archived_ids"] = archived;
    receipt["guards"] = std::move(guards);
    if (auto r = conn.execute("INSERT INTO history_unpin_undo VALUES (?1, ?2, ?3)", *token, now_ms, json_compact(receipt));
        !r)
      return std::unexpected(r.error());
    // LIMIT -1 means no limit, so the subquery skips the newest kUnpinReceiptLimit receipts and
    // yields the rest for deletion. Were the limit 3, a fourth receipt would push out the oldest.
    // The rowid orders receipts made in the same millisecond.
    if (auto r = conn.execute("DELETE FROM history_unpin_undo WHERE token IN\n            (SELECT token FROM "
                              "history_unpin_undo ORDER BY created_at_ms DESC, rowid DESC LIMIT -1 OFFSET ?1)",
                              kUnpinReceiptLimit);
        !r)
      return std::unexpected(r.error());
    auto after = record_pins_read(conn, kind, "history");
    if (!after) return std::unexpected(after.error());
    out.pins = std::move(*after);
    // A group answers with all its members, a selection only with the ids whose pin was really
    // removed.
    out.record_ids = group_id ? record_ids : removed;
    out.undo_token = std::move(*token);
    // Counts the whole retention pass, so it may be larger than the number of records unpinned.
    out.archived_count = archived.size();
    return out;
  });
}

// Checks first and writes later: the receipt is decoded and every guard compared before a pin, a
// position or an archive state is touched.
StorageResult<void> unpin_undo_apply(storage::StorageState& store, const std::string& token, std::int64_t now_ms) {
  return records::record_write_transaction(store, [&](Connection& conn) -> StorageResult<void> {
    if (auto r = unpin_undo_table_prepare(conn, now_ms); !r) return r;
    auto text = conn.query_row("SELECT receipt FROM history_unpin_undo WHERE token=?1",
                               [](const storage::Row& r) { return r.get_text(0); }, token);
    if (!text) return std::unexpected(text.error());
    // An unknown, an expired and an already used token look the same here, as in each case the row
    // is gone or never existed.
    if (!*text) return storage::storage_fail(StorageError::invalid_data("本次置顶撤销已失效"));
    JsonParseError parse_error;
    auto receipt = json_parse(**text, &parse_error);
    if (!receipt) return storage::storage_fail(StorageError::json(std::nullopt, parse_error.message));
    // The object test has to come first, because indexing by key works only on an object. A
    // missing field reads as null and fails its type test like a wrong value would.
    if (!receipt->is_object() || !(*receipt)["kind"].is_string() || !(*receipt)["previous_pins"].is_array() ||
        !(*receipt)["guards"].is_array())
      return storage::storage_fail(StorageError::json(std::nullopt, "invalid type: expected struct Receipt"));
    const std::string kind = (*receipt)["kind"].get<std::string>();
    auto restored = json_strings((*receipt)["restored_ids"]);
    if (!restored) return std::unexpected(restored.error());
    auto archived = json_strings((*receipt)["archived_ids"]);
    if (!archived) return std::unexpected(archived.error());
    std::vector<std::string> previous;
    // Only the order of the old list is needed: the stored positions are not used, as the merged
    // list is numbered afresh below.
    for (const Json& p : (*receipt)["previous_pins"]) {
      if (!p.is_object() || !p.value("id", Json()).is_string())
        return storage::storage_fail(StorageError::json(std::nullopt, "invalid type: expected struct RecordPin"));
      previous.push_back(p["id"].get<std::string>());
    }
    for (const Json& stored : (*receipt)["guards"]) {
      if (!stored.is_object() || !stored.value("id", Json()).is_string())
        return storage::storage_fail(StorageError::json(std::nullopt, "invalid type: expected struct Guard"));
      auto now = unpin_guard_capture(conn, kind, stored["id"].get<std::string>());
      if (!now) return std::unexpected(now.error());
      // Guards are compared whole, so one new head, another group revision or a changed activity
      // on a single record refuses the entire undo.
      if (*now != stored)
        return storage::storage_fail(StorageError::invalid_data("记录的置顶、归档或组合已变化，无法撤销旧操作"));
    }
    auto t = storage::pin_table_for_kind(kind, "history");
    if (!t) return std::unexpected(t.error());
    // Read before the records are pinned again. Afterwards they would already be in the list, and
    // merge_restored would leave them there instead of moving them to their old neighbours.
    auto current = record_pins_read(conn, kind, "history");
    if (!current) return std::unexpected(current.error());
    std::vector<std::string> merged = pin_ids(*current);
    if (!restored->empty())
      merged = merge_restored(previous, std::move(merged),
                              std::unordered_set<std::string>(restored->begin(), restored->end()));
    // The pin rows must exist before the positions are set, since the UPDATE below creates none.
    // Whatever position record_pin_set gives them is overwritten there.
    for (const auto& id : *restored)
      if (auto r = storage::record_pin_set(conn, kind, "history", id, true); !r) return r;
    const std::string place = "UPDATE " + t->pin_table + " SET position=?2 WHERE " + t->key_column + "=(SELECT " +
                              t->key_column + " FROM " + t->record_table + " WHERE id=?1)";
    // Positions run down from n - 1 to 0, so three merged ids get 2, 1, 0 and the first one is on
    // top. Pins of recycled OCR records are not in the merged list and keep the position they had.
    const auto n = static_cast<std::int64_t>(merged.size());
    for (std::int64_t k = 0; k < n; ++k)
      if (auto r = conn.execute(place, merged[static_cast<std::size_t>(k)], n - 1 - k); !r)
        return std::unexpected(r.error());
    // Back into the history with the activity it had: the restore trigger stamps the record
    // as freshly restored, which an undo must not do.
    for (const auto& id : *archived) {
      // Must be read before the record is unarchived, which overwrites these values.
      auto activity = conn.query_row(
          "SELECT restored_at_ms,restore_order FROM record_activity WHERE kind=?1 AND record_id=?2",
          [](const storage::Row& r) -> StorageResult<std::pair<std::optional<std::int64_t>, std::int64_t>> {
            auto restored_at = r.get_opt_i64(0);
            auto order = r.get_i64(1);
            if (!restored_at) return std::unexpected(restored_at.error());
            if (!order) return std::unexpected(order.error());
            return std::pair{*restored_at, *order};
          },
          kind, id);
      if (!activity) return std::unexpected(activity.error());
      // Without an activity row the values fall back to NULL and 0, so a row that the unarchiving
      // creates is set to those instead of a fresh stamp.
      const auto [restored_at, order] = activity->value_or(std::pair{std::optional<std::int64_t>(), std::int64_t{0}});
      if (auto r = records::unarchive_record_keeping_activity(conn, kind, id, now_ms); !r) return r;
      // Has to follow the unarchiving, or the stamp would replace the values just put back.
      if (auto r = conn.execute("UPDATE record_activity SET restored_at_ms=?3,restore_order=?4 WHERE kind=?1 AND "
                                "record_id=?2",
                                kind, id, restored_at, order);
          !r)
        return std::unexpected(r.error());
    }
    // Deleted in the same transaction as the undo itself, so a token works once and a second try
    // gets the expired answer.
    if (auto r = conn.execute("DELETE FROM history_unpin_undo WHERE token=?1", token); !r)
      return std::unexpected(r.error());
    return {};
  });
}

}  // namespace tessmark::pins
