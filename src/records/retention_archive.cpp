// The retention pass: the records the enabled rules select move into the archive month of
// their creation.
#include <algorithm>

#include "records/records.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/clock.h"

namespace tessmark::records {

using storage::Connection;
using storage::RecordKind;

StorageResult<storage::ArchivedRecords> archive_by_retention(Connection& conn, const storage::RetentionPolicy& policy,
                                                             const std::vector<std::string>& exempt) {
  storage::ArchivedRecords out;
  if (!policy.enabled) return out;
  const std::int64_t now = unix_now_ms();
  const std::pair<RecordKind, const storage::RetentionRule*> kinds[] = {
      {RecordKind::kOcr, &policy.ocr}, {RecordKind::kPaste, &policy.paste}, {RecordKind::kPathRef, &policy.path_ref}};
  for (const auto& [kind, rule] : kinds) {
    if (!rule->count_enabled && !rule->age_enabled) continue;
    storage::RetentionLimits limits;
    limits.count_limit_enabled = rule->count_enabled;
    limits.max_count = rule->max_count;
    if (rule->age_enabled) limits.max_age_days = std::max<std::uint32_t>(rule->age_days, 1);
    auto selection = storage::retention_candidates_query(conn, kind, limits, now, exempt);
    if (!selection) return std::unexpected(selection.error());
    const auto& k = storage::record_kind_table(kind);
    const std::string sql = "UPDATE " + std::string(k.record_table) + " SET archived_month = ?2" +
                            (kind == RecordKind::kOcr ? ", row_version = row_version + 1, updated_at_ms = ?3" : "") +
                            " WHERE " + std::string(k.key_column) + " = ?1 AND archived_month IS NULL";
    auto& moved = kind == RecordKind::kOcr ? out.ocr : kind == RecordKind::kPaste ? out.paste : out.path_ref;
    for (const auto& c : selection->candidates) {
      const std::string month = storage::archive_month_key(c.created_at_ms, now);
      auto r = kind == RecordKind::kOcr ? conn.execute(sql, c.record_pk, month, now) : conn.execute(sql, c.record_pk, month);
      if (!r) return std::unexpected(r.error());
      if (*r > 0) moved.push_back(c.id);
    }
    note_record_change(conn, kind, moved, RecordChange::kUpdated);
  }
  return out;
}

}  // namespace tessmark::records
