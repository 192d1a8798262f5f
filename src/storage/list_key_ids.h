// Storage: the record ids of one list kind held in memory, folded as SQL's lower() folds them,
// so an id substring search (which no index answers) scans memory instead of every id row.
// Built from the key rows by the first search of a kind and kept to each reader's snapshot
// through the key rows' change log, as the key copy is (list_key_mirror.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "storage/storage.h"

namespace tessmark::storage {

class ListKeyIds {
 public:
  // Brings `kind`'s ids to the snapshot of the read transaction open on `conn` (of the store at
  // `revision`). False when the snapshot is older than the copy or the store holds what the
  // copy cannot: read the ids instead.
  StorageResult<bool> catch_up(Connection& conn, std::uint64_t revision, RecordKind kind);
  // The keys, rising, of the held ids of `kind` holding `term` (folded by the caller, no NUL).
  std::vector<std::int64_t> matching(RecordKind kind, std::string_view term) const;

  std::size_t memory_bytes() const;

 private:
  // Ids in one blob, each ended by a NUL (a term without one never matches across two), with
  // the later changes beside it until they are folded in.
  struct KindIds {
    bool built = false, unusable = false;
    std::uint64_t revision = 0;
    std::int64_t applied = 0;
    std::vector<std::uint32_t> pk;     // rising
    std::vector<std::uint32_t> start;  // each id's offset in `blob`
    std::vector<std::uint8_t> live;    // 0: removed or replaced by `changed`
    std::string blob;
    std::map<std::uint32_t, std::string> changed;  // ids written since the blob was made
  };
  StorageResult<bool> rebuild(Connection& conn, std::uint64_t revision, std::int64_t head, RecordKind kind);
  void fold_in(KindIds& k);
  KindIds kinds_[3];
};

}  // namespace tessmark::storage
