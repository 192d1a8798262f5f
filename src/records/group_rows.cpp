// Group writes: the rows of a content group with its members, and the legacy groups kept in
// each member's extra JSON. A group change is a change of each member record it touches.
#include <map>
#include <set>

#include "records/content_groups.h"
#include "records/record_ai.h"
#include "records/records.h"
#include "storage/local_edits.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"

namespace tessmark::records {

using storage::Connection;
using storage::RecordKind;

namespace {

using MemberRows = std::vector<std::pair<RecordKind, std::string>>;

// The member rows of the group that `condition` (over the row without alias) selects.
StorageResult<MemberRows> member_rows(Connection& conn, const std::string& group_id, const std::string& condition) {
  // `condition` is spliced into the SQL, so it must be fixed text, never user input. The rows come
  // in no set order, and one unknown kind fails the whole read.
  return conn.query_all(
      "SELECT kind, record_id FROM content_group_members WHERE group_id=?1 AND (" + condition + ")",
      [](const storage::Row& r) -> StorageResult<std::pair<RecordKind, std::string>> {
        auto kind = r.get_text(0);
        auto id = r.get_text(1);
        if (!kind) return std::unexpected(kind.error());
        if (!id) return std::unexpected(id.error());
        auto parsed = storage::record_kind_from_text(*kind);
        if (!parsed) return storage::storage_fail(storage::StorageError::integrity("未知的组合成员类型：" + *kind));
        return std::pair{*parsed, std::move(*id)};
      },
      group_id);
}

// Every group write here is this device's own: received groups go through sync_group_write.
StorageResult<void> group_edited_here(Connection& conn, RecordKind kind, const std::vector<std::string>& ids) {
  for (const auto& id : ids)
    if (auto r = storage::local_edit_note(conn, kind, id, storage::EditedPart::kGroup); !r) return r;
  return {};
}

// The list may name a record twice: with A and B dropped and B and C placed, each of A, B and C is
// noted once. Ids are grouped by kind because a change signal carries a single kind.
StorageResult<void> note_members(Connection& conn, const MemberRows& members) {
  std::map<RecordKind, std::vector<std::string>> by_kind;
  std::set<std::pair<RecordKind, std::string>> seen;
  for (const auto& m : members)
    if (seen.insert(m).second) by_kind[m.first].push_back(m.second);
  for (auto& [kind, ids] : by_kind) {
    if (auto r = group_edited_here(conn, kind, ids); !r) return r;
    // The ids are moved away here, so the edit notes, which read them, have to come first.
    note_record_change(conn, kind, std::move(ids), RecordChange::kUpdated);
  }
  return {};
}

}  // namespace

StorageResult<MemberRows> content_group_member_rows(Connection& conn, const std::string& group_id) {
  // The condition "1" selects all rows, including those of OCR records in the recycle bin.
  return member_rows(conn, group_id, "1");
}

// Replaces the group's live members with `members`, in the given order. Rows of OCR records that
// are not live stay, with their positions. The steps are separate statements, so the caller's
// transaction must span them.
StorageResult<void> write_content_group(Connection& conn, const ContentGroupRow& group, const MemberRows& members) {
  const std::string kept = group_member_not_live_ocr_sql();
  // Read before the delete, since records that leave the group must be noted as changed too.
  auto dropped = member_rows(conn, group.id, "NOT (" + kept + ")");
  if (!dropped) return std::unexpected(dropped.error());
  if (auto r = conn.execute("DELETE FROM content_group_members WHERE group_id=?1 AND NOT (" + kept + ")", group.id); !r)
    return std::unexpected(r.error());
  // An existing group takes only the new name; its creation time and legacy columns stay as first
  // written.
  if (auto r = conn.execute(
          "INSERT INTO content_groups(id,name,created_at_ms,legacy_kind,legacy_id) VALUES(?1,?2,?3,?4,?5) "
          "ON CONFLICT(id) DO UPDATE SET name=excluded.name",
          group.id, group.name, group.created_at_ms, group.legacy_kind, group.legacy_id);
      !r)
    return std::unexpected(r.error());
  MemberRows placed = members;
  if (group.legacy_kind && *group.legacy_kind == "ocr" && group.legacy_id) {
    // A legacy OCR group keeps its records in the recycle bin.
    auto deleted = legacy_group_deleted_ocr_ids(conn, *group.legacy_id);
    if (!deleted) return std::unexpected(deleted.error());
    for (auto& id : *deleted) placed.emplace_back(RecordKind::kOcr, std::move(id));
  }
  // Read after the delete, so only the kept rows block a position.
  auto taken_rows = conn.query_all("SELECT position FROM content_group_members WHERE group_id=?1",
                                   [](const storage::Row& r) { return r.get_i64(0); }, group.id);
  if (!taken_rows) return std::unexpected(taken_rows.error());
  std::set<std::int64_t> taken(taken_rows->begin(), taken_rows->end());
  std::int64_t position = 0;
  // New members fill the free positions from 0 upwards: with a kept row at 1, three members get 0,
  // 2 and 3.
  for (const auto& [kind, id] : placed) {
    while (taken.count(position)) ++position;
    if (auto r = conn.execute("INSERT INTO content_group_members(kind,record_id,group_id,position) VALUES(?1,?2,?3,?4)",
                              std::string(storage::record_kind_text(kind)), id, group.id, position);
        !r)
      return std::unexpected(r.error());
    ++position;
    const auto& t = storage::record_kind_table(kind);
    const std::string legacy_key(t.legacy_group_key);
    // Once the member row holds the membership, the copy in the record's JSON is dropped. The
    // json_type test is NULL for an absent key, so records without one are not rewritten.
    if (auto r = conn.execute("UPDATE " + std::string(t.record_table) + " SET unknown_json=json_remove(unknown_json,'$." +
                                  legacy_key + "') WHERE id=?1 AND json_type(unknown_json,'$." + legacy_key +
                                  "') IS NOT NULL",
                              id);
        !r)
      return std::unexpected(r.error());
  }
  dropped->insert(dropped->end(), placed.begin(), placed.end());
  return note_members(conn, *dropped);
}

StorageResult<void> delete_content_group(Connection& conn, const std::string& group_id) {
  // Read first, as the list of records to note once the group is gone. An unknown group gives an
  // empty list and no notes.
  auto members = member_rows(conn, group_id, "1");
  if (!members) return std::unexpected(members.error());
  if (auto r = conn.execute("DELETE FROM content_groups WHERE id=?1", group_id); !r) return std::unexpected(r.error());
  return note_members(conn, *members);
}

StorageResult<void> write_legacy_group(Connection& conn, RecordKind kind, const std::string& group_id,
                                       const std::string& name, std::optional<std::int64_t> created_at_ms,
                                       const std::vector<std::string>& record_ids) {
  const auto& t = storage::record_kind_table(kind);
  // Among the kinds, only OCR has a deleted state to test here; "1" lets the others through.
  const std::string live = kind == RecordKind::kOcr ? "deleted_at_ms IS NULL" : "1";
  // json(?2) makes SQLite store the group as an object; the bare text would be stored as a JSON
  // string.
  const std::string sql = "UPDATE " + std::string(t.record_table) + " SET unknown_json = json_set(unknown_json, '$." +
                          std::string(t.legacy_group_key) + "', json(?2)) WHERE id = ?1 AND " + live;
  std::vector<std::string> written;
  for (std::size_t i = 0; i < record_ids.size(); ++i) {
    // The position is the index in the given list, also when a record is skipped: for A, X, B with
    // X not live, A gets 0 and B gets 2.
    auto text = storage::legacy_group_to_text({group_id, name, i, created_at_ms});
    if (!text) return std::unexpected(text.error());
    auto r = conn.execute(sql, record_ids[i], *text);
    if (!r) return std::unexpected(r.error());
    // Only records that the update reached are noted as edited and signalled.
    if (*r > 0) written.push_back(record_ids[i]);
  }
  if (auto r = group_edited_here(conn, kind, written); !r) return r;
  note_record_change(conn, kind, std::move(written), RecordChange::kUpdated);
  return {};
}

StorageResult<void> clear_legacy_group_member(Connection& conn, RecordKind kind, const std::string& record_id) {
  const auto& t = storage::record_kind_table(kind);
  auto r = conn.execute("UPDATE " + std::string(t.record_table) + " SET unknown_json = json_remove(unknown_json, '$." +
                            std::string(t.legacy_group_key) + "') WHERE id = ?1",
                        record_id);
  if (!r) return std::unexpected(r.error());
  // The update matches by id alone, so a count above 0 means that the record exists, not that it
  // was in a group.
  if (*r > 0) {
    if (auto e = group_edited_here(conn, kind, {record_id}); !e) return e;
    note_record_change(conn, kind, {record_id}, RecordChange::kUpdated);
  }
  return {};
}

StorageResult<void> clear_legacy_group(Connection& conn, RecordKind kind, const std::string& group_id) {
  const auto& t = storage::record_kind_table(kind);
  const std::string key(t.legacy_group_key);
  // Also clears the group from records in the recycle bin.
  auto ids = conn.query_all("UPDATE " + std::string(t.record_table) + " SET unknown_json = json_remove(unknown_json, '$." +
                                key + "') WHERE json_extract(unknown_json, '$." + key + ".id') = ?1 RETURNING id",
                            [](const storage::Row& r) { return r.get_text(0); }, group_id);
  if (!ids) return std::unexpected(ids.error());
  if (auto r = group_edited_here(conn, kind, *ids); !r) return r;
  note_record_change(conn, kind, std::move(*ids), RecordChange::kUpdated);
  return {};
}

}  // namespace tessmark::records
