// The record change signal: writers note what they changed inside record_write_transaction;
// the subscribers hear of it once that transaction has committed and the write connection is
// given back, and never of a rolled-back write.
#include <algorithm>
#include <memory>
#include <mutex>

#include "records/records.h"
#include "storage/privacy_marks.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"

namespace tessmark::records {

namespace {

using Subscribers = std::vector<RecordChangeSubscriber>;

struct StoreSubscribers {
  std::weak_ptr<storage::StorageState> store;
  const storage::StorageState* key = nullptr;
  std::shared_ptr<const Subscribers> subscribers;
};

struct Hub {
  std::mutex mutex;
  std::vector<StoreSubscribers> stores;  // a store gone is dropped on the next subscription
  // The notes of the write transaction open on each connection (a write connection runs one at a time).
  std::vector<std::pair<const storage::Connection*, std::vector<RecordChanges>*>> open;
};

Hub& hub() {
  static Hub instance;
  return instance;
}

std::shared_ptr<const Subscribers> subscribers_of(const storage::StorageState& state) {
  Hub& h = hub();
  std::lock_guard lock(h.mutex);
  for (const auto& entry : h.stores) {
    auto held = entry.store.lock();
    if (held && held.get() == &state) return entry.subscribers;
  }
  return nullptr;
}

}  // namespace

void subscribe_record_changes(const std::shared_ptr<storage::StorageState>& state, RecordChangeSubscriber subscriber) {
  Hub& h = hub();
  std::lock_guard lock(h.mutex);
  std::erase_if(h.stores, [](const StoreSubscribers& entry) { return entry.store.expired(); });
  auto found = std::find_if(h.stores.begin(), h.stores.end(),
                            [&](const StoreSubscribers& entry) { return entry.key == state.get(); });
  if (found == h.stores.end()) found = h.stores.insert(h.stores.end(), StoreSubscribers{state, state.get(), nullptr});
  // Replaced whole, so a delivery under way keeps its snapshot.
  auto next = std::make_shared<Subscribers>(found->subscribers ? *found->subscribers : Subscribers{});
  next->push_back(std::move(subscriber));
  found->subscribers = std::move(next);
}

void note_record_change(storage::Connection& conn, storage::RecordKind kind, std::vector<std::string> ids,
                        RecordChange change) {
  if (ids.empty()) return;
  Hub& h = hub();
  std::lock_guard lock(h.mutex);
  for (auto& [open_conn, notes] : h.open) {
    if (open_conn == &conn) {
      notes->push_back(RecordChanges{kind, std::move(ids), change});
      return;
    }
  }
}

namespace detail {

ChangeNotes::ChangeNotes(const storage::Connection& conn, std::vector<RecordChanges>& notes) : conn_(&conn) {
  Hub& h = hub();
  std::lock_guard lock(h.mutex);
  h.open.emplace_back(&conn, &notes);
}

ChangeNotes::~ChangeNotes() {
  Hub& h = hub();
  std::lock_guard lock(h.mutex);
  std::erase_if(h.open, [&](const auto& entry) { return entry.first == conn_; });
}

StorageResult<void> run_record_write(storage::StorageState& state, std::vector<RecordChanges>& notes,
                                     const std::function<bool(storage::Connection&)>& body,
                                     storage::CommitSync sync) {
  return storage::storage_write_transaction(state, sync, [&](storage::Connection& conn) -> StorageResult<void> {
    notes.clear();
    ChangeNotes collecting(conn, notes);
    // The caller keeps the body's own error; this one only makes the transaction roll back.
    if (!body(conn)) return storage::storage_fail(storage::StorageError::invalid_data("record write body failed"));
    // Privacy marks belong to the same commit as the content they judge. A change of a
    // record that was never judged (favorites, archiving, order) is no content write.
    for (std::size_t i = 0; i < notes.size(); ++i) {
      if (notes[i].change == RecordChange::kDeleted) continue;
      for (const auto& id : notes[i].ids) {
        if (notes[i].change == RecordChange::kUpdated) {
          auto mark = storage::record_privacy_mark_read(conn, notes[i].kind, id);
          if (!mark) return std::unexpected(mark.error());
          if (mark->reason.empty()) continue;
        }
        if (auto r = storage::privacy_after_record_write(conn, notes[i].kind, id); !r) return r;
      }
    }
    return {};
  });
}


void deliver_record_changes_after_commit(storage::StorageState& state, std::vector<RecordChanges> notes) {
  if (notes.empty()) return;
  if (storage::StorageWriteBatch* batch = storage::StorageWriteBatch::open_on_this_thread(state)) {
    batch->after_commit([&state, notes = std::move(notes)] { deliver_record_changes(state, notes); });
    return;
  }
  deliver_record_changes(state, notes);
}

void deliver_record_changes(const storage::StorageState& state, const std::vector<RecordChanges>& notes) {
  if (notes.empty()) return;
  auto subscribers = subscribers_of(state);
  if (!subscribers) return;
  for (const auto& changes : notes)
    for (const auto& subscriber : *subscribers) subscriber(changes);
}

}  // namespace detail

RecordWriteBatch::RecordWriteBatch(std::unique_ptr<storage::StorageWriteBatch> batch) : batch_(std::move(batch)) {}
RecordWriteBatch::~RecordWriteBatch() = default;

StorageResult<std::unique_ptr<RecordWriteBatch>> RecordWriteBatch::begin(storage::StorageState& state,
                                                                         storage::CommitSync sync) {
  auto batch = storage::StorageWriteBatch::begin(state, sync);
  if (!batch) return std::unexpected(batch.error());
  if (!*batch) return std::unique_ptr<RecordWriteBatch>();
  return std::unique_ptr<RecordWriteBatch>(new RecordWriteBatch(std::move(*batch)));
}

StorageResult<void> RecordWriteBatch::commit() { return batch_->commit(); }

std::vector<std::string> RecordWriteBatch::published_files() const { return batch_->published_files(); }

StorageResult<void> record_read_transaction(storage::StorageState& state,
                                            const std::function<StorageResult<void>(storage::Connection&)>& body) {
  return storage::storage_read_transaction(state, body);
}

}  // namespace tessmark::records
