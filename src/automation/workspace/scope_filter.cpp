// Which records an AI client may see: the records home's filter predicate under the call's
// grants, shared by the listings, the single-record checks and the write scope.
#include "automation/workspace/workspace_internal.h"
#include "records/record_ai.h"
#include "records/records.h"
#include "storage/storage.h"

namespace tessmark::automation::workspace {

using storage::RecordKind;

std::string workspace_filter_sql(const AiAccess& scope, RecordKind kind, storage::SqlValues& values,
                                 bool exclude_private) {
  records::AiRecordScope filter = automation::ai_record_scope(scope);
  filter.exclude_private = exclude_private;
  return records::automation_record_filter_sql(kind, filter, values);
}

bool kind_granted(const Permissions& p, RecordKind kind) {
  switch (kind) {
    case RecordKind::kOcr: return p.images;
    case RecordKind::kPaste: return p.paste;
    case RecordKind::kPathRef: return p.references;
  }
  return false;
}

storage::StorageResult<bool> workspace_record_visible(storage::Connection& conn, const AiAccess& scope,
                                                      RecordKind kind, const std::string& record_id) {
  if (!kind_granted(scope.permissions, kind)) return false;
  return records::record_visible_to_ai(conn, kind, automation::ai_record_scope(scope), record_id);
}

}  // namespace tessmark::automation::workspace
