// Storage: a compact in-memory copy of the record lists' key rows, so a search with many
// matches reads each match's list values from memory instead of seeking its key row. It is
// built from the key rows on first use and catches up through the key rows' change log.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "storage/storage.h"

namespace tessmark::storage {

// One key row's list values (see record_list_keys).
struct ListKeyValues {
  std::int64_t entered_at = 0;
  std::int64_t activity_at = 0;  // the history list's time
  std::int64_t restoration = 0;
  std::optional<std::int64_t> favorite_at;
  bool archived = false, history_pinned = false, favorite = false;
  const std::string* group_id = nullptr;        // null when in no group
  const std::string* archived_month = nullptr;  // null when not archived
};

class ListKeyMirror {
 public:
  // Brings the copy to the snapshot of the read transaction open on `conn` (of the store at
  // `revision`). False when the snapshot is older than the copy, or the store holds what the
  // copy cannot (a primary key past 32 bits, too many months): read the key rows instead.
  StorageResult<bool> catch_up(Connection& conn, std::uint64_t revision);

  // Lookups of one kind in rising primary-key order, each starting where the last ended.
  class Walk {
   public:
    std::optional<ListKeyValues> find(std::int64_t pk);

   private:
    friend class ListKeyMirror;
    Walk(const ListKeyMirror& mirror, RecordKind kind) : mirror_(mirror), kind_(static_cast<int>(kind)) {}
    const ListKeyMirror& mirror_;
    int kind_;
    std::size_t at_ = 0;
  };
  Walk walk(RecordKind kind) const { return Walk(*this, kind); }
  // Every held row of one kind, in rising primary-key order.
  void each(RecordKind kind, const std::function<void(std::int64_t pk, const ListKeyValues&)>& visit) const;
  // The same for the favourite rows alone, without making the values of the others.
  void each_favorite(RecordKind kind, const std::function<void(std::int64_t pk, const ListKeyValues&)>& visit) const;
  // Every held row of one kind that is in a group, in no set order: the few a list holds in
  // memory, found without a walk over all of them.
  void each_grouped(RecordKind kind, const std::function<void(std::int64_t pk, const ListKeyValues&)>& visit) const;
  // The same for the rows archived in `month` alone.
  void each_in_month(RecordKind kind, std::string_view month,
                     const std::function<void(std::int64_t pk, const ListKeyValues&)>& visit) const;
  // The keys (rising) of the held rows of one kind that are archived, in `month` when given:
  // an archive page's records before its tags and time bounds, read from the flags alone.
  std::vector<std::int64_t> archived_keys(RecordKind kind, const std::optional<std::string>& month) const;

  // Moves whenever a row of `kind` that is or was archived changes (or the copy is built
  // again): an answer made from the archived rows alone holds while it stays. Unique across
  // copies, so an answer kept from an earlier copy never matches a later one's.
  std::uint64_t archive_stamp(RecordKind kind) const { return archive_stamp_[static_cast<int>(kind)]; }

  // The same for the rows of `kind` that are or were in a group: the grouped rows and their
  // list values stay while it stays.
  std::uint64_t group_stamp(RecordKind kind) const { return group_stamp_[static_cast<int>(kind)]; }

  std::size_t memory_bytes() const;
  std::size_t rows() const;

 private:
  // The last three say which sparse maps hold the row, so most look-ups read no map.
  static constexpr std::uint8_t kLive = 1, kArchived = 2, kHistoryPinned = 4, kFavorite = 8, kRestored = 16,
                                kFavoriteAt = 32, kGrouped = 64, kOwnActivity = 128;
  struct KindKeys {
    std::vector<std::uint32_t> pk;  // rising; a removed row stays as a dead entry
    std::vector<std::int64_t> entered;
    std::vector<std::uint8_t> flags;
    std::vector<std::uint16_t> month;  // 0: none, else months_[month - 1]
    std::unordered_map<std::uint32_t, std::int64_t> restoration, favorite_at;  // only where set
    std::unordered_map<std::uint32_t, std::int64_t> activity;  // only where it is not `entered`
    std::unordered_map<std::uint32_t, std::uint32_t> group;                    // index into groups_
  };
  struct Loaded {
    int kind = 0;
    std::uint32_t pk = 0;
    std::int64_t entered = 0, restoration = 0, activity = 0;
    std::optional<std::int64_t> favorite_at;
    std::uint8_t flags = 0;
    std::optional<std::string> group;
    std::uint16_t month = 0;  // see KindKeys::month
  };
  ListKeyValues values_at(const KindKeys& keys, std::size_t at) const;
  StorageResult<bool> rebuild(Connection& conn, std::uint64_t revision, std::int64_t head);
  StorageResult<std::optional<Loaded>> read_row(const Row& row);
  std::optional<std::uint16_t> month_number(std::string_view month);  // absent past 65,535 months
  void store(KindKeys& keys, std::size_t at, const Loaded& row, bool fresh = false);
  void clear_at(KindKeys& keys, std::size_t at);

  bool built_ = false, unusable_ = false;
  std::uint64_t revision_ = 0;
  std::int64_t applied_ = 0;  // the change log's last sequence number the copy holds
  KindKeys kinds_[3];
  std::uint64_t archive_stamp_[3] = {0, 0, 0};
  std::uint64_t group_stamp_[3] = {0, 0, 0};
  std::vector<std::string> groups_, months_;
  std::unordered_map<std::string, std::uint32_t> group_index_, month_index_;
};

}  // namespace tessmark::storage
