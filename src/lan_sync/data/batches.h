// One sync cycle's changes, each checked on its own: a record whose change cannot be built
// or is refused is left out with a warning, and the others still travel (or apply), so one
// bad record never ends the cycle or the session.
#pragma once
#include <span>
#include <string>
#include <vector>

#include "lan_sync/data/three_way.h"

namespace tessmark::lan_sync {

// A record left out of a cycle and why (the check's code or display text). Keys and
// texts only: no group secret or identity ever reaches a warning.
struct LeftOutRecord {
  std::string key;
  std::string error;
  bool operator==(const LeftOutRecord&) const = default;
};

struct OutgoingRecord {
  std::string key;
  std::optional<RecordSnapshot> baseline;
  RecordSnapshot current;
  ExportPayloads payloads;
};

struct OutgoingBatch {
  std::vector<SyncChange> changes;
  std::vector<std::size_t> sent;  // index into the records of each change, for the baselines
  std::vector<LeftOutRecord> left_out;
};

// The deltas of the records, each through the size and event checks a receiver runs.
OutgoingBatch build_outgoing_batch(std::span<const OutgoingRecord> records);

struct ReceivedBatch {
  std::vector<std::size_t> accepted;  // indexes into the received changes, in order
  std::vector<LeftOutRecord> left_out;
};

// The receiver's checks of each change before anything is written.
ReceivedBatch check_received_batch(std::span<const SyncChange> changes);

}  // namespace tessmark::lan_sync
