// LAN sync's change capture over the session tables of records/record_sync.h: one set of
// temporary tables and triggers, begun and ended in one write transaction each, with the
// group wire keys carried across a pause of the same session.
#include "records/lan_capture.h"

#include "records/record_sync.h"
#include "storage/storage_sql.h"

namespace tessmark::records {

namespace {

using storage::Connection;
using storage::RecordKind;
using storage::StorageResult;

// Copies the whole table into memory, so the result outlives the temporary table it came from.
StorageResult<std::vector<LanGroupKey>> read_group_keys(Connection& conn) {
  std::vector<LanGroupKey> rows;
  auto stmt = conn.prepare("SELECT kind, local_id, wire_key FROM temp.tessmark_lan_group_keys");
  if (!stmt) return std::unexpected(stmt.error());
  auto walked = stmt->each_row([&](const storage::Row& row) -> StorageResult<void> {
    auto a = row.get_text(0), b = row.get_text(1), c = row.get_text(2);
    // Reports the error of the leftmost column that failed.
    if (!a || !b || !c) return std::unexpected(!a ? a.error() : !b ? b.error() : c.error());
    rows.push_back({*a, *b, *c});
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return rows;
}

}  // namespace

StorageResult<void> lan_capture_begin(storage::StorageState& store, const std::vector<LanGroupKey>& saved) {
  return storage::storage_write_transaction(store, [&](Connection& conn) -> StorageResult<void> {
    // Must come before the inserts: it empties the group key table, so saved keys added earlier
    // would be lost.
    if (auto r = create_lan_session_tables(conn); !r) return r;
    for (const auto& row : saved)
      if (auto r = conn.execute("INSERT INTO temp.tessmark_lan_group_keys VALUES (?1, ?2, ?3) ON CONFLICT DO NOTHING",
                                row.kind, row.local_id, row.wire_key);
          !r)
        return std::unexpected(r.error());
    return {};
  });
}

StorageResult<void> lan_capture_own_since(storage::StorageState& store, std::int64_t since_ms) {
  return storage::storage_write_transaction(store, [&](Connection& conn) { return lan_mark_own_records_since(conn, since_ms); });
}

// To walk through all own records, pass the last mark of one slice as `after` for the next,
// keeping before_ms the same.
StorageResult<LanOwnRecordSlice> lan_capture_own_after(storage::StorageState& store, const LanOwnRecordMark& after,
                                                                      std::int64_t before_ms, std::int64_t limit) {
  return storage::storage_write_transaction(
      store, [&](Connection& conn) { return lan_mark_own_records_after(conn, after, before_ms, limit); });
}

// Uses the same filter as lan_capture_own_after, so given the mark of the last slice it returns
// how many records are still to come.
StorageResult<std::int64_t> lan_capture_count_own(storage::StorageState& store, const LanOwnRecordMark& after,
                                                  std::int64_t before_ms) {
  return storage::storage_write_transaction(
      store, [&](Connection& conn) { return lan_count_own_records(conn, after, before_ms); });
}

StorageResult<void> lan_capture_look_again(storage::StorageState& store, RecordKind kind,
                                           const std::vector<std::string>& ids, bool created) {
  // An empty list returns before a write transaction is opened.
  if (ids.empty()) return {};
  return storage::storage_write_transaction(store,
                                            [&](Connection& conn) { return lan_mark_records_changed(conn, kind, ids, created); });
}

// The keys it returns can be given to lan_capture_begin as `saved` to resume the session.
StorageResult<std::vector<LanGroupKey>> lan_capture_end(storage::StorageState& store) {
  return storage::storage_write_transaction(store, [](Connection& conn) -> StorageResult<std::vector<LanGroupKey>> {
    // Reading has to precede the drop, which removes the key table too. If reading fails, the
    // function returns before dropping, so the tables and triggers stay.
    auto rows = read_group_keys(conn);
    if (!rows) return rows;
    if (auto r = drop_lan_session_tables(conn); !r) return std::unexpected(r.error());
    return rows;
  });
}

StorageResult<void> lan_capture_clear_mark_intents(Connection& conn) { return lan_clear_mark_intents(conn); }

// Empties the three change tables and the annotation table, but leaves session records, mark
// intents and group keys. An error stops it midway, so the caller's transaction is what makes the
// clearing all or nothing.
StorageResult<void> lan_capture_clear_changes(Connection& conn) {
  for (RecordKind kind : {RecordKind::kOcr, RecordKind::kPaste, RecordKind::kPathRef})
    if (auto r = lan_clear_change_rows(conn, kind); !r) return r;
  return lan_clear_changed_annotations(conn);
}

}  // namespace tessmark::records
