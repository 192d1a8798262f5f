// The retention pass: the records the enabled rules select move into the archive month of
// their creation.
#include <algorithm>

#include "records/record_maintenance.h"
#include "records/record_sync.h"
#include "records/records.h"
#include "storage/record_facets.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/clock.h"

namespace tessmark::records {

using storage::Connection;
using storage::RecordKind;

// Copies the policy's switch and its three rules into the settings that run_retention_archive_pass
// takes, and returns that pass's result or error unchanged.
StorageResult<storage::ArchivedRecords> archive_by_retention(Connection& conn, const storage::RetentionPolicy& policy,
                                                             const std::vector<std::string>& exempt) {
  RetentionArchiveSettings settings;
  settings.archiving_enabled = policy.enabled;
  settings.ocr = policy.ocr;
  settings.paste = policy.paste;
  settings.path_ref = policy.path_ref;
  std::vector<std::pair<RecordKind, std::string>> keep;
  // An exempt id comes without a kind, so it is paired with each kind in kRecordKinds. The pass
  // compares kinds before ids, so a pair for one kind would not protect a record of another.
  for (RecordKind kind : storage::kRecordKinds)
    for (const auto& id : exempt) keep.emplace_back(kind, id);
  return run_retention_archive_pass(conn, settings, keep);
}

}  // namespace tessmark::records
