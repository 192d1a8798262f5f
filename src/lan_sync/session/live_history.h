// Received live text on its way to the window: each source's texts taken once and in
// rising version order, and, when the user keeps received text, each new text saved as a
// text paste item under the history limits; the same text sent again by the same source
// makes no second item while the first is intact. The book-keeping lives as long as one
// live-text thread.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lan_sync/live/live_text.h"
#include "storage/record_facets.h"
#include "storage/storage.h"

namespace tessmark::settings {
struct AppSettings;
}

namespace tessmark::lan_sync {

struct LiveHistoryRecord {
  std::string paste_id;
  std::string digest;  // SHA-256 hex of the text trimmed for history
  std::string database_path;
};

struct LiveTextBookkeeping {
  std::optional<std::string> nonce;  // drawn with the first item this run makes
  std::map<std::string, std::uint64_t> last_versions;
  std::map<std::string, LiveHistoryRecord> last_records;
};

// One entry's paste item: an earlier identical one or a new one.
struct LiveTextSaved {
  std::string paste_id;
  std::vector<std::string> archived_ids;
  bool newly_saved = false;
};

// What the user chose in the settings: keep received text, and the history limits.
struct LiveTextKeeping {
  bool save_received_text = false;
  storage::RetentionPolicy limits;
};
LiveTextKeeping live_text_keeping(const settings::AppSettings& settings);

// Unicode white space, zero-width space and byte-order mark off both ends.
std::string trim_text_for_history(std::string_view text);

// Nothing to save (stale, blank, no store) or the saved item; "SYNC_INVALID_DATA" for an
// entry that fails the checks, a store error's text otherwise. A failed entry leaves its
// source's last version where it was.
LanResult<std::optional<LiveTextSaved>> lan_apply_live_text(LiveTextBookkeeping& book, const LiveText& entry,
                                                            storage::StorageState* store,
                                                            const storage::RetentionPolicy& limits);

// The entries of one answer in order, with history saving; fills `outcome` for the last
// entry handled. Errors come as data-format texts ("数据格式错误：SYNC_STORAGE_CHANGED").
LanStatus lan_apply_live_texts_with_history(storage::StorageState& store, const std::string& session_database_path,
                                            const storage::RetentionPolicy& limits, const StopFlag& stop,
                                            LiveTextBookkeeping& book, const std::vector<LiveText>& entries,
                                            LiveRecordOutcome& outcome);

// One live-text thread's recorder: the store and database of the session's start, the
// settings read once per answer.
class LiveTextRecorder {
 public:
  // `keeping` answers nothing when the settings cannot be read (then nothing is saved).
  LiveTextRecorder(std::shared_ptr<storage::StorageState> store, std::function<std::optional<LiveTextKeeping>()> keeping);
  LanResult<LiveRecordOutcome> record(const std::vector<LiveText>& entries, const StopFlag& stop);

 private:
  std::shared_ptr<storage::StorageState> store_;
  std::string database_path_;
  std::function<std::optional<LiveTextKeeping>()> keeping_;
  LiveTextBookkeeping book_;
};

}  // namespace tessmark::lan_sync
