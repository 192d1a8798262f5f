// Storage: the archived records' order times in memory (an image's sort key, a paste item's
// modification time, a file reference's creation time), so a pinned-first archive search
// orders its matches without reading each match's row. Built from the archive's time indexes
// on first use and kept to each reader's snapshot through the key rows' change log.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "storage/storage.h"

namespace tessmark::storage {

class ListKeyOrderTimes {
 public:
  // Brings the copy to the snapshot of the read transaction open on `conn` (of the store at
  // `revision`). False when the snapshot is older than the copy or the store holds what the
  // copy cannot (a primary key past 32 bits, no log of order changes): read the rows instead.
  StorageResult<bool> catch_up(Connection& conn, std::uint64_t revision);

  // Look-ups of one kind, cheapest in rising primary-key order.
  class Walk {
   public:
    // The order time of an archived (and, for an image, not deleted) record; none otherwise.
    std::optional<std::int64_t> find(std::int64_t pk);

   private:
    friend class ListKeyOrderTimes;
    Walk(const ListKeyOrderTimes& times, RecordKind kind) : times_(times), kind_(static_cast<int>(kind)) {}
    const ListKeyOrderTimes& times_;
    int kind_;
    std::size_t at_ = 0;
  };
  Walk walk(RecordKind kind) const { return Walk(*this, kind); }

  std::size_t memory_bytes() const;
  std::size_t rows() const;

 private:
  struct KindTimes {
    std::vector<std::uint32_t> pk;  // rising
    std::vector<std::int64_t> at;
  };
  StorageResult<bool> rebuild(Connection& conn, std::uint64_t revision, std::int64_t head);

  bool built_ = false, unusable_ = false;
  std::uint64_t revision_ = 0;
  std::int64_t applied_ = 0;  // the change log's last sequence number the copy holds
  KindTimes kinds_[3];
};

}  // namespace tessmark::storage
