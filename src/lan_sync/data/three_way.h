// One record as the exchange sees it, the change that carries only what differs from the
// baseline (the state both devices last agreed on), and the three-way decision per part
// when such a change arrives. Pure: the store readers and appliers live beside it.
//
// Per part, with B the baseline, L the local value and R the received one:
//
//   R not carried            -> unchanged
//   R == L                   -> agreed, nothing written (an echo of one's own change)
//   no B, or L == B          -> take R
//   L != B, R == B           -> keep L (edited here; the next cycle sends it)
//   L != B, R != B, R != L   -> conflict: both edited. The change carries no edit time,
//                               so the edit of the device with the greater peer id wins
//                               on both sides; the losing text is kept as a version.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lan_sync/wire/records.h"

namespace tessmark::lan_sync {

// The parts of one record. Digests stand for bytes (image, annotation, file); the exporter
// fetches the bytes only for a part it sends.
struct RecordSnapshot {
  SyncRecordKind kind = SyncRecordKind::kOcr;
  std::int64_t timestamp = 0;
  std::optional<SyncContent> content;      // OCR text with its versions
  std::optional<std::string> text;         // paste text
  std::optional<std::string> image_sha256;
  std::optional<std::string> annotation_sha256;  // none: no annotation
  std::optional<SyncFile> file;
  bool favorite = false;
  bool collected = false;
  std::optional<SyncGroup> group;
  std::vector<std::string> tags;
  std::string note;
  SyncPins pins;
  bool operator==(const RecordSnapshot&) const = default;
};

// What the exporter needs besides the snapshot: the bytes behind a digest.
struct ExportPayloads {
  std::function<std::optional<SyncImage>()> image;
  std::function<std::optional<SyncAnnotation>()> annotation;
};

// The change that turns `baseline` into `current` on the receiver; none when nothing
// differs. Without a baseline the change introduces the record (`created`).
std::optional<SyncChange> sync_change_delta(const std::string& key, const std::optional<RecordSnapshot>& baseline,
                                            const RecordSnapshot& current, const ExportPayloads& payloads);

enum class PartDecision : std::uint8_t {
  kUnchanged = 0,
  kTakeRemote = 1,
  kKeepLocal = 2,
  kConflictRemoteWins = 3,
  kConflictLocalWins = 4,
  kAgreed = 5,
};

bool part_decision_writes(PartDecision d);
bool part_decision_is_conflict(PartDecision d);

// The decision for one part. `remote_wins_ties` says whose edit wins a conflict.
template <class T>
PartDecision decide_part(const std::optional<T>& base, const T& local, const std::optional<T>& remote,
                         bool remote_wins_ties) {
  if (!remote) return PartDecision::kUnchanged;
  if (*remote == local) return PartDecision::kAgreed;
  if (!base || local == *base) return PartDecision::kTakeRemote;
  if (*remote == *base) return PartDecision::kKeepLocal;
  return remote_wins_ties ? PartDecision::kConflictRemoteWins : PartDecision::kConflictLocalWins;
}

// The remote device wins a conflict when its peer id is the greater one (bytewise).
bool remote_wins_conflicts(std::string_view local_peer_id, std::string_view remote_peer_id);

// The decisions for one received change against the local record and the baseline.
struct MergePlan {
  PartDecision content = PartDecision::kUnchanged;  // OCR text and versions
  PartDecision text = PartDecision::kUnchanged;     // paste text
  PartDecision image = PartDecision::kUnchanged;
  PartDecision annotation = PartDecision::kUnchanged;
  PartDecision favorite = PartDecision::kUnchanged;
  PartDecision group = PartDecision::kUnchanged;
  PartDecision tags = PartDecision::kUnchanged;
  PartDecision note = PartDecision::kUnchanged;
  PartDecision pin_history = PartDecision::kUnchanged;
  PartDecision pin_favorites = PartDecision::kUnchanged;
  PartDecision pin_archive = PartDecision::kUnchanged;
  bool collected = false;  // set the collected mark (never cleared by a peer)
  // The text that lost a conflict, kept as a version of the record.
  std::optional<std::string> losing_text;
  int conflicts = 0;
  bool writes_anything() const;
};

// The received parts of `change` as the snapshot they would give (absent: not carried).
struct ReceivedParts {
  std::optional<SyncContent> content;
  std::optional<std::string> text;
  std::optional<std::optional<std::string>> image_sha256;
  std::optional<std::optional<std::string>> annotation_sha256;
  std::optional<bool> favorite;
  std::optional<std::optional<SyncGroup>> group;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> note;
  std::optional<SyncPins> pins;
  bool collected = false;
};
// Digest of an annotation as the snapshot keeps it: the rendered image's digest and the
// document's written form.
std::string annotation_digest(const SyncAnnotation& annotation);
ReceivedParts received_parts(const SyncChange& change);

MergePlan plan_merge(const std::optional<RecordSnapshot>& baseline, const RecordSnapshot& local,
                     const ReceivedParts& remote, bool remote_wins_ties);

// The new baseline after an apply: `after` as read back, except that a part this device
// changed since the baseline (`before` differs from it) and did not give up to the received
// value keeps the baseline's value, so the next export still sends it.
RecordSnapshot next_baseline(const std::optional<RecordSnapshot>& baseline, const RecordSnapshot& before,
                             const RecordSnapshot& after, const MergePlan& plan);

}  // namespace tessmark::lan_sync
