// The store side of a session as far as the store offers it today: the change tables are
// read and emptied (so they never grow), and nothing is read into or written from
// changes until the store's readers and appliers take these places.
#include "lan_sync/session/session.h"
#include "records/lan_capture.h"

namespace tessmark::lan_sync {

SessionStoreSeams default_session_store_seams() {
  SessionStoreSeams s;
  s.prepare_selection = [](SelectionPart& selection, const SelectionRule& rule, const LanSessionData&,
                           storage::Connection& conn) -> storage::StorageResult<CollectionResult> {
    if (auto r = selection_part_reset(selection, conn, rule); !r) return std::unexpected(r.error());
    if (auto r = records::lan_capture_clear_changes(conn); !r) return std::unexpected(r.error());
    return CollectionResult{};
  };
  s.check_paste_text_limit = [](const SyncChange&) -> storage::StorageResult<void> { return {}; };
  s.apply_ocr = [](storage::StorageState&, const std::string&, const std::optional<RecordSnapshot>&,
                   const SyncChange&, std::vector<std::string>&) -> storage::StorageResult<OcrApplied> {
    return OcrApplied{};
  };
  s.apply_paste = [](LanSessionData&, storage::StorageState&, const SyncChange&) -> ApplyResult { return {}; };
  s.apply_path = [](LanSessionData&, storage::StorageState&, const SyncChange&) -> ApplyResult { return {}; };
  s.resolve_clipboard_path = [](storage::StorageState&,
                                const LanApplyOutcome&) -> storage::StorageResult<std::optional<std::string>> {
    return std::nullopt;
  };
  return s;
}

}  // namespace tessmark::lan_sync
