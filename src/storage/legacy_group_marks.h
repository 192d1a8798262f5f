// Storage: the records' legacy group objects (in unknown_json) held in memory, each parsed
// once, so a group list after a write reads no record for them. Built on first use and kept to
// each reader's snapshot through the key rows' change log: every write of a record's
// unknown_json, id or deletion, and of its stored-group membership, rewrites its key row,
// which logs the record.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "storage/storage.h"

namespace tessmark::storage {

// A live record holding a legacy group object while in no stored group.
struct LegacyGroupMark {
  std::string record_id;
  std::optional<std::string> group_id;  // the object's id, when it is text
  std::optional<LegacyGroupRef> group;  // none when the object cannot be read
  std::string unreadable;               // why it cannot
  bool favorite = false;                // a whole positive favoriteAtMs

  bool operator==(const LegacyGroupMark&) const = default;
};

// The marks of one kind as the records give them now, in primary-key order; with `group_id`
// only those whose object's id is that text.
StorageResult<void> read_legacy_group_marks(Connection& conn, RecordKind kind, const std::optional<std::string>& group_id,
                                            const std::function<void(LegacyGroupMark&&)>& add);

class LegacyGroupMarks {
 public:
  // Brings the copy to the snapshot of the read transaction open on `conn` (of the store at
  // `revision`). False when the snapshot is older than the copy, the connection is inside a
  // write that may yet roll back, or the store holds what the copy cannot (a primary key past
  // 32 bits, no change log): read the records instead.
  StorageResult<bool> catch_up(Connection& conn, std::uint64_t revision);

  // The held marks of a kind, in primary-key order.
  const std::vector<LegacyGroupMark>& marks(RecordKind kind) const { return kinds_[static_cast<int>(kind)].marks; }
  std::size_t rows() const;
  // Moves, to a number no other copy gives, whenever a catch-up changes a held mark.
  std::uint64_t generation() const { return generation_; }

 private:
  struct KindMarks {
    std::vector<std::uint32_t> pk;  // rising
    std::vector<LegacyGroupMark> marks;
  };
  StorageResult<bool> rebuild(Connection& conn, std::uint64_t revision, std::int64_t head);

  bool built_ = false, unusable_ = false;
  std::uint64_t revision_ = 0;
  std::int64_t applied_ = 0;  // the change log's last sequence number the copy holds
  std::uint64_t generation_ = 0;
  KindMarks kinds_[3];
};

}  // namespace tessmark::storage
