// LAN sync's change capture on the store: temporary tables and triggers on the write
// connection (every write goes through it, so the triggers see every writer) that note
// which records changed while a sync session runs, and the session's group wire keys.
// The session (lan_sync/session) reads what they noted through its collector.
#pragma once
#include <string>
#include <vector>

#include "records/record_sync.h"
#include "storage/storage.h"

namespace tessmark::records {

struct LanGroupKey {
  std::string kind, local_id, wire_key;
  bool operator==(const LanGroupKey&) const = default;
};

// One write transaction: drops whatever an earlier session left and creates the session
// tables and their triggers with the group keys empty, then adds `saved` (a resumed
// session's keys; rows whose key or wire key is taken are skipped).
storage::StorageResult<void> lan_capture_begin(storage::StorageState& store, const std::vector<LanGroupKey>& saved);
// One write transaction: the group keys read, then every table and trigger dropped.
storage::StorageResult<std::vector<LanGroupKey>> lan_capture_end(storage::StorageState& store);
// After lan_capture_begin: the records made here since `since_ms` count as made in the session.
storage::StorageResult<void> lan_capture_own_since(storage::StorageState& store, std::int64_t since_ms);
// After lan_capture_begin: the next `limit` own records made before `before_ms` (oldest first).
storage::StorageResult<LanOwnRecordSlice> lan_capture_own_after(storage::StorageState& store,
                                                               const LanOwnRecordMark& after, std::int64_t before_ms,
                                                               std::int64_t limit);
storage::StorageResult<std::int64_t> lan_capture_count_own(storage::StorageState& store, const LanOwnRecordMark& after,
                                                           std::int64_t before_ms);
// After lan_capture_begin: the next cycle looks at these records again, as if they changed
// (`created`: as if they were new, for records the group never took).
storage::StorageResult<void> lan_capture_look_again(storage::StorageState& store, storage::RecordKind kind,
                                                    const std::vector<std::string>& ids, bool created = false);
// Inside the caller's write transaction on the write connection.
storage::StorageResult<void> lan_capture_clear_mark_intents(storage::Connection& conn);
storage::StorageResult<void> lan_capture_clear_changes(storage::Connection& conn);

}  // namespace tessmark::records
