// A session's store side held in memory, for tests that run a session without the record
// store's readers and appliers. As it starts it has nothing to send and applies nothing: a
// collection resets the selection and empties the change tables, received changes leave no
// trace. A test adjusts it through its members: texts to send, received pastes counted.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lan_sync/session/session.h"
#include "records/lan_capture.h"
#include "helper_namespace.h"

namespace tessmark::lan_sync::testing {

class MemorySessionStore final : public SessionStore {
 public:
  // The next collection sends `count` new text items, keyed "<device id>:local<n>" with the
  // text "local text <n>", n counting on from the texts sent before.
  void add_texts(int count) { unsent_texts_.fetch_add(count); }

  // A received paste change counts as applied (created as it says, nothing stored); off, it
  // is not applied at all.
  std::atomic<bool> apply_pastes{false};

  // The paste changes taken as applied so far.
  std::vector<SyncChange> applied_pastes() const {
    std::lock_guard lock(mutex_);
    return applied_;
  }
  std::size_t applied_paste_count() const {
    std::lock_guard lock(mutex_);
    return applied_.size();
  }

  storage::StorageResult<CollectionResult> prepare_selection(SelectionPart& selection, const SelectionRule& rule,
                                                             const LanSessionData& data,
                                                             storage::Connection& conn) override {
    if (auto r = selection_part_reset(selection, conn, rule); !r) return std::unexpected(r.error());
    if (auto r = records::lan_capture_clear_changes(conn); !r) return std::unexpected(r.error());
    CollectionResult out;
    for (int left = unsent_texts_.exchange(0); left > 0; --left, ++texts_sent_) {
      const std::string n = std::to_string(texts_sent_);
      CollectedItem item;
      item.key = data.device_id + ":local" + n;
      item.local_id = "p" + n;
      SyncChange c;
      c.key = item.key;
      c.record_kind = SyncRecordKind::kPasteText;
      c.created = true;
      c.timestamp = 1'700'000'000'000 + static_cast<std::int64_t>(texts_sent_);
      c.text = "local text " + n;
      item.change = std::move(c);
      out.paste.items.push_back(std::move(item));
    }
    return out;
  }
  storage::StorageResult<std::pair<std::string, bool>> read_path_file(storage::StorageState&,
                                                                      const CollectedItem&) override {
    return std::unexpected(storage::StorageError::invalid_data("SYNC_FILE_UNAVAILABLE"));
  }
  storage::StorageResult<void> check_paste_text_limit(const SyncChange&) override { return {}; }
  storage::StorageResult<OcrApplied> apply_ocr(storage::StorageState&, const std::string&,
                                               const std::optional<RecordSnapshot>&, const SyncChange&,
                                               std::vector<std::string>&) override {
    return OcrApplied{};
  }
  ApplyResult apply_paste(LanSessionData&, storage::StorageState&, const SyncChange& change) override {
    if (!apply_pastes.load()) return {};
    {
      std::lock_guard lock(mutex_);
      applied_.push_back(change);
    }
    LanApplyOutcome o;
    o.record_id = change.key;
    o.kind = 1;
    o.created = change.created;
    return o;
  }
  ApplyResult apply_path(LanSessionData&, storage::StorageState&, const SyncChange&) override { return {}; }
  std::unique_ptr<SavedBookkeeping> remember_bookkeeping() override { return nullptr; }
  LanStatus begin_session(LanSessionData&) override { return {}; }
  void collection_delivered() override {}
  LanStatus sync_applied(storage::StorageState&) override { return {}; }
  storage::StorageResult<std::optional<std::string>> resolve_clipboard_path(storage::StorageState&,
                                                                            const LanApplyOutcome&) override {
    return std::nullopt;
  }

 private:
  std::atomic<int> unsent_texts_{0};
  std::uint64_t texts_sent_ = 0;  // the collecting thread's
  mutable std::mutex mutex_;
  std::vector<SyncChange> applied_;
};

}  // namespace tessmark::lan_sync::testing
