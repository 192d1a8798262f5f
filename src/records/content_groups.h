// Records: content group members and the writes of groups (stored and legacy ones).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "records/records.h"
#include "storage/storage.h"
#include "support/json.h"

namespace tessmark::records {

// ---- content group members ----

// SQL conditions on a member row `m` (kind, record_id): its record is live; its record is a favourite.
std::string group_member_live_sql();
std::string group_member_favorite_sql();
// The join that keeps only members `m` whose record is live (their list key rows `k`), and the
// favourite test on such a joined member, which reads the record only when its key row says
// it may be one.
std::string group_member_live_join_sql();
std::string group_member_joined_favorite_sql();
// On a member row without alias: an OCR member whose record is not live.
std::string group_member_not_live_ocr_sql();
// Recycle-bin OCR records of the legacy group with that id in no stored group, by position.
StorageResult<std::vector<std::string>> legacy_group_deleted_ocr_ids(storage::Connection& conn,
                                                                     const std::string& legacy_id);

// ---- group writes (inside record_write_transaction; each member record touched is noted) ----


struct ContentGroupRow {
  std::string id, name;
  std::optional<std::int64_t> created_at_ms;
  std::optional<std::string> legacy_kind, legacy_id;
};
// The group row (name updated when it exists) and its member rows: rows of OCR members that
// are not live keep their positions, `members` take the free ones in order and lose any
// legacy group mark; a legacy OCR group also takes its recycle-bin records.
StorageResult<void> write_content_group(storage::Connection& conn, const ContentGroupRow& group,
                                        const std::vector<std::pair<storage::RecordKind, std::string>>& members);
// The group row and, with it, every member row.
StorageResult<void> delete_content_group(storage::Connection& conn, const std::string& group_id);

// Legacy groups live in each member's extra JSON under the kind's legacy group key.
// The group object into each live record of `record_ids`, positions in list order.
StorageResult<void> write_legacy_group(storage::Connection& conn, storage::RecordKind kind, const std::string& group_id,
                                       const std::string& name, std::optional<std::int64_t> created_at_ms,
                                       const std::vector<std::string>& record_ids);
StorageResult<void> clear_legacy_group_member(storage::Connection& conn, storage::RecordKind kind,
                                              const std::string& record_id);
// Every record naming the group, those in the recycle bin too.
StorageResult<void> clear_legacy_group(storage::Connection& conn, storage::RecordKind kind, const std::string& group_id);

}  // namespace tessmark::records
