// Per-record checks of a cycle's outgoing and received changes.
#include "lan_sync/data/batches.h"

#include "lan_sync/wire/change_checks.h"

namespace tessmark::lan_sync {

OutgoingBatch build_outgoing_batch(std::span<const OutgoingRecord> records) {
  OutgoingBatch batch;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const OutgoingRecord& r = records[i];
    auto change = sync_change_delta(r.key, r.baseline, r.current, r.payloads);
    if (!change) {
      // Nothing differs, or a payload behind a digest could not be read.
      bool differs = !r.baseline || !(*r.baseline == r.current);
      // A record never exchanged counts as differing, so its failure is reported; one equal to its
      // baseline is skipped without a warning.
      if (differs) batch.left_out.push_back({r.key, "SYNC_FILE_UNAVAILABLE"});
      continue;
    }
    if (auto size = validate_sync_change_size(*change); !size) {
      batch.left_out.push_back({r.key, size.error().text()});
      continue;
    }
    if (auto event = validate_sync_event(*change); !event) {
      batch.left_out.push_back({r.key, event.error().text()});
      continue;
    }
    // The two lists grow together: if the second of three records is refused, `sent` is {0, 2} and
    // `changes[1]` belongs to `records[2]`.
    batch.changes.push_back(std::move(*change));
    batch.sent.push_back(i);
  }
  return batch;
}

ReceivedBatch check_received_batch(std::span<const SyncChange> changes) {
  ReceivedBatch batch;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (auto event = validate_sync_event(changes[i]); !event) {
      batch.left_out.push_back({changes[i].key, event.error().text()});
      continue;
    }
    // Only the position is kept, so the caller must still have the same changes, in the same
    // order, when it applies them.
    batch.accepted.push_back(i);
  }
  return batch;
}

}  // namespace tessmark::lan_sync
