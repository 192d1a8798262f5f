// The in-memory copy of the key rows: built by one ordered read, then kept to each reader's
// snapshot by re-reading the rows the change log names since the copy was made.
#include "storage/list_key_mirror.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <limits>

#include "storage/key_change_log.h"
#include "storage/storage_sql.h"

namespace tessmark::storage {
namespace {

// read_row takes these by position, 0 to 10, so the two must change together. The full read in
// rebuild has a column list of its own.
constexpr std::string_view kColumns =
    "kind, pk, entered_at, restoration, archived, history_pinned, favorite, favorite_at, group_id, archived_month, "
    "activity_at";
// Past this many changes one ordered read of every row is cheaper than a look-up per change.
constexpr std::int64_t kMaxCatchUp = 50000;

// The archive and group stamps of every copy come from one clock: no two states share a value.
std::uint64_t next_archive_stamp() {
  static std::atomic<std::uint64_t> clock{0};
  return ++clock;
}

}  // namespace

// There are three outcomes: an error, a row, or nothing. Nothing together with `unusable_` set
// means that the copy cannot hold this row, so a caller has to look at `unusable_` before it uses
// the result.
StorageResult<std::optional<ListKeyMirror::Loaded>> ListKeyMirror::read_row(const Row& r) {
  auto kind = r.get_text(0);
  auto pk = r.get_i64(1), entered = r.get_i64(2), restoration = r.get_i64(3);
  auto archived = r.get_i64(4), pinned = r.get_i64(5), favorite = r.get_i64(6);
  auto favorite_at = r.get_opt_i64(7);
  auto group = r.get_opt_text(8), month = r.get_opt_text(9);
  auto activity = r.get_i64(10);
  if (!kind) return std::unexpected(kind.error());
  if (!activity) return std::unexpected(activity.error());
  if (!pk || !entered || !restoration) return std::unexpected(!pk ? pk.error() : !entered ? entered.error() : restoration.error());
  if (!archived || !pinned || !favorite) return std::unexpected(!archived ? archived.error() : !pinned ? pinned.error() : favorite.error());
  if (!favorite_at || !group || !month) return std::unexpected(!favorite_at ? favorite_at.error() : !group ? group.error() : month.error());
  const auto number = logged_kind_number(*kind);
  if (!number) return std::optional<Loaded>();  // a kind no list reads
  auto flag = [](std::int64_t v) { return v == 0 || v == 1; };
  // The three flags are packed into one bit each, so a value other than 0 or 1 could not be given
  // back as it was stored. Such a row makes the copy unusable instead of being rounded to a flag.
  if (*pk < 0 || *pk > std::numeric_limits<std::uint32_t>::max() || !flag(*archived) || !flag(*pinned) || !flag(*favorite)) {
    unusable_ = true;
    return std::optional<Loaded>();
  }
  Loaded out;
  out.kind = *number;
  out.pk = static_cast<std::uint32_t>(*pk);
  out.entered = *entered, out.restoration = *restoration, out.favorite_at = *favorite_at, out.activity = *activity;
  // Only the bits taken straight from columns are set here. Those that say which sparse map has an
  // entry are added by store().
  out.flags = kLive | (*archived == 1 ? kArchived : 0) | (*pinned == 1 ? kHistoryPinned : 0) | (*favorite == 1 ? kFavorite : 0);
  out.group = std::move(*group);
  if (*month) {
    const auto number = month_number(**month);
    if (!number) return std::optional<Loaded>();
    out.month = *number;
  }
  return std::optional<Loaded>(std::move(out));
}

// Numbers each distinct month text from 1, leaving 0 free for "no month". The first text gets 1
// and lies at months_[0]. As the number is kept in 16 bits, 65535 different texts fit and the next
// one makes the copy unusable.
std::optional<std::uint16_t> ListKeyMirror::month_number(std::string_view month) {
  auto [it, added] = month_index_.try_emplace(std::string(month), static_cast<std::uint32_t>(months_.size()));
  if (added) months_.emplace_back(month);
  if (it->second + 1 > std::numeric_limits<std::uint16_t>::max()) {
    unusable_ = true;
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(it->second + 1);
}

// Writes one row into the slot `at`, whose key the caller has already put in `keys.pk`. Values
// that most rows would not need go to maps keyed by primary key and not by slot, so inserting a
// slot elsewhere does not disturb them.
void ListKeyMirror::store(KindKeys& keys, std::size_t at, const Loaded& row, bool fresh) {
  const std::uint16_t month = row.month;
  keys.entered[at] = row.entered;
  // Each of these bits promises an entry in the matching map. values_at trusts the bit and reads
  // with at(), which throws if the entry is missing, so bit and map have to be changed together.
  keys.flags[at] = row.flags | (row.restoration != 0 ? kRestored : 0) | (row.favorite_at ? kFavoriteAt : 0) |
                   (row.group ? kGrouped : 0) | (row.activity != row.entered ? kOwnActivity : 0);
  keys.month[at] = month;
  // A row new to the copy is in none of the sparse maps: nothing to erase (a build's every row).
  if (row.activity != row.entered) keys.activity[row.pk] = row.activity;
  else if (!fresh) keys.activity.erase(row.pk);
  if (row.restoration != 0) keys.restoration[row.pk] = row.restoration;
  else if (!fresh) keys.restoration.erase(row.pk);
  // Presence is tested, not the value: a favorite time of 0 is kept as a time, whereas a
  // restoration of 0 above means there is none.
  if (row.favorite_at) keys.favorite_at[row.pk] = *row.favorite_at;
  else if (!fresh) keys.favorite_at.erase(row.pk);
  // Group ids are stored once and rows keep their index, shared by all kinds. An id that no row
  // uses any longer stays in the list until the next rebuild, so the indexes held by other rows
  // remain valid.
  if (row.group) {
    auto [it, added] = group_index_.try_emplace(*row.group, static_cast<std::uint32_t>(groups_.size()));
    if (added) groups_.push_back(*row.group);
    keys.group[row.pk] = it->second;
  } else if (!fresh) {
    keys.group.erase(row.pk);
  }
}

// A removed record keeps its slot and key, with no flags. Nothing has to be shifted, and if the
// record comes back the same slot is found and filled again. Its old time and month stay in the
// arrays, which is why readers must test kLive first.
void ListKeyMirror::clear_at(KindKeys& keys, std::size_t at) {
  const std::uint32_t pk = keys.pk[at];
  keys.flags[at] = 0;
  keys.restoration.erase(pk);
  keys.favorite_at.erase(pk);
  keys.group.erase(pk);
  keys.activity.erase(pk);
}

StorageResult<bool> ListKeyMirror::rebuild(Connection& conn, std::uint64_t revision, std::int64_t head) {
  // Cleared first and set again only at the end, so a rebuild that stops half way leaves a copy
  // marked as not built.
  built_ = false;
  unusable_ = false;
  revision_ = revision;
  for (KindKeys& k : kinds_) k = KindKeys{};
  // The lists and their indexes are emptied together, since the numbers in the one are positions
  // in the other.
  groups_.clear(), months_.clear(), group_index_.clear(), month_index_.clear();
  // The kept counts size the arrays (a reserve only: the rows decide what is held).
  auto counts = conn.prepare("SELECT kind, sum(n) FROM record_list_counts GROUP BY kind");
  if (!counts) return std::unexpected(counts.error());
  auto walked = counts->each_row([&](const Row& r) -> StorageResult<void> {
    auto kind = r.get_text(0);
    auto n = r.get_i64(1);
    if (!kind || !n) return std::unexpected(!kind ? kind.error() : n.error());
    if (auto number = logged_kind_number(*kind)) {
      KindKeys& k = kinds_[*number];
      // A negative sum is taken as 0, as the cast would otherwise turn it into a huge reserve.
      const auto size = static_cast<std::size_t>(std::max<std::int64_t>(*n, 0));
      k.pk.reserve(size), k.entered.reserve(size), k.flags.reserve(size), k.month.reserve(size);
    }
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  // Each kind in pk order, read column by column: a million rows through the checked row
  // accessors cost a second, mostly copies of the same few month texts.
  auto stmt = conn.prepare("SELECT pk, entered_at, restoration, archived, history_pinned, favorite, favorite_at, "
                           "group_id, archived_month FROM record_list_keys INDEXED BY idx_list_keys_search "
                           "WHERE kind = ?1 ORDER BY pk");
  if (!stmt) return std::unexpected(stmt.error());
  sqlite3_stmt* raw = stmt->handle();
  for (RecordKind kind : kRecordKinds) {
    KindKeys& k = kinds_[static_cast<int>(kind)];
    // One statement serves the kinds in turn, and it has to be reset before a new kind is bound.
    stmt->reset();
    if (auto b = stmt->bind(1, record_kind_text(kind)); !b) return std::unexpected(b.error());
    // The row is reused for the whole kind to save allocations, so each field must be set or
    // cleared for every record; a group id left over would pass to the next one.
    Loaded row;
    row.kind = static_cast<int>(kind);
    std::string last_month;
    std::uint16_t last_month_index = 0;
    bool kept = true;
    auto walked = stmt->each_row([&](const Row&) -> StorageResult<bool> {
      // The types are checked first because sqlite3_column_int64 silently converts other types,
      // and a NULL would read as 0.
      for (int c : {0, 1, 2, 3, 4, 5}) {
        if (sqlite3_column_type(raw, c) != SQLITE_INTEGER) {
          unusable_ = true;  // the table is STRICT: only a damaged store gets here
          return kept = false;
        }
      }
      const std::int64_t pk = sqlite3_column_int64(raw, 0);
      const std::int64_t archived = sqlite3_column_int64(raw, 3), pinned = sqlite3_column_int64(raw, 4),
                         favorite = sqlite3_column_int64(raw, 5);
      auto flag = [](std::int64_t v) { return v == 0 || v == 1; };
      // Keys must rise strictly, since catch_up, each_grouped and the pass over activity times
      // below find slots by binary search. In a read ordered by key, an equal neighbour is a
      // second row for the same record.
      if (pk < 0 || pk > std::numeric_limits<std::uint32_t>::max() || !flag(archived) || !flag(pinned) ||
          !flag(favorite) || (!k.pk.empty() && k.pk.back() >= pk)) {
        // A key past 32 bits, or two key rows of one record: only the rows can answer.
        unusable_ = true;
        return kept = false;
      }
      row.pk = static_cast<std::uint32_t>(pk);
      row.entered = sqlite3_column_int64(raw, 1);
      row.restoration = sqlite3_column_int64(raw, 2);
      row.activity = row.entered;  // the few that differ are read next
      row.flags = kLive | (archived ? kArchived : 0) | (pinned ? kHistoryPinned : 0) | (favorite ? kFavorite : 0);
      row.favorite_at.reset();
      if (sqlite3_column_type(raw, 6) != SQLITE_NULL) row.favorite_at = sqlite3_column_int64(raw, 6);
      row.group.reset();
      if (sqlite3_column_type(raw, 7) != SQLITE_NULL)
        row.group.emplace(reinterpret_cast<const char*>(sqlite3_column_text(raw, 7)),
                          static_cast<std::size_t>(sqlite3_column_bytes(raw, 7)));
      // Neighbouring rows mostly share their month: its number is looked up only when it changes.
      row.month = 0;
      if (sqlite3_column_type(raw, 8) != SQLITE_NULL) {
        const std::string_view text(reinterpret_cast<const char*>(sqlite3_column_text(raw, 8)),
                                    static_cast<std::size_t>(sqlite3_column_bytes(raw, 8)));
        // The view points into SQLite's buffer, so the last text is kept as a copy to compare
        // with. Three rows with months A, A, B cause two look-ups, at the first and the third. A
        // row without a month in between does not disturb the remembered one.
        if (last_month_index == 0 || text != last_month) {
          const auto number = month_number(text);
          if (!number) return kept = false;
          last_month.assign(text);
          last_month_index = *number;
        }
        row.month = last_month_index;
      }
      // The slot is opened in all four arrays before store() fills it, as store() writes by index
      // and does not grow them.
      k.pk.push_back(row.pk);
      k.entered.push_back(0), k.flags.push_back(0), k.month.push_back(0);
      store(k, k.pk.size() - 1, row, true);
      return true;
    });
    if (!walked) return std::unexpected(walked.error());
    if (!kept) return false;
  }
  // The activity time differs from the list time only for records imported after their
  // activity: one pass over the rows finds those, without widening the index read above.
  auto own = conn.prepare("SELECT kind, pk, activity_at FROM record_list_keys WHERE activity_at <> entered_at");
  if (!own) return std::unexpected(own.error());
  bool kept = true;
  auto own_read = own->each_row([&](const Row& r) -> StorageResult<bool> {
    auto kind = r.get_text(0);
    auto pk = r.get_i64(1), activity = r.get_i64(2);
    if (!kind || !pk || !activity) return std::unexpected(!kind ? kind.error() : !pk ? pk.error() : activity.error());
    const auto number = logged_kind_number(*kind);
    if (!number) return true;
    KindKeys& k = kinds_[*number];
    const auto key = static_cast<std::uint32_t>(*pk);  // every pk was checked above
    const auto at = static_cast<std::size_t>(std::lower_bound(k.pk.begin(), k.pk.end(), key) - k.pk.begin());
    if (at >= k.pk.size() || k.pk[at] != key) {
      unusable_ = true;  // a row the ordered read did not give: another snapshot's
      return kept = false;
    }
    // Bit and map entry are added together, just as store() would have done had the first read
    // known the activity time.
    k.flags[at] |= kOwnActivity;
    k.activity[key] = *activity;
    return true;
  });
  if (!own_read) return std::unexpected(own_read.error());
  if (!kept) return false;
  built_ = true;
  applied_ = head;
  // Each kind gets new stamps even if its rows came out the same, so anything remembered under an
  // old stamp no longer matches.
  for (std::uint64_t& stamp : archive_stamp_) stamp = next_archive_stamp();
  for (std::uint64_t& stamp : group_stamp_) stamp = next_archive_stamp();
  return true;
}

StorageResult<bool> ListKeyMirror::catch_up(Connection& conn, std::uint64_t revision) {
  // The plan weighs the state of this copy against the log: it may be current, beyond what the log
  // can answer, due for a full read, or open to the changes being applied one by one below.
  auto step = plan_catch_up(conn, {built_, unusable_, revision == revision_, applied_}, kMaxCatchUp);
  if (!step) return std::unexpected(step.error());
  if (step->kind == CatchUpStep::unanswerable) return false;
  if (step->kind == CatchUpStep::current) return true;
  const std::int64_t head = step->head;
  if (step->kind == CatchUpStep::rebuild) return rebuild(conn, revision, head);
  auto changed = LoggedChanges::since(conn, applied_);
  if (!changed) return std::unexpected(changed.error());
  auto current = conn.prepare("SELECT " + std::string(kColumns) +
                              " FROM record_list_keys INDEXED BY idx_list_keys_pk WHERE kind = ?1 AND pk = ?2");
  if (!current) return std::unexpected(current.error());
  // The log only says which keys changed; what is stored is the row as this snapshot has it. A key
  // named twice is simply read twice with the same result, and the order of the changes does not
  // matter.
  for (;;) {
    auto change = changed->next();
    if (!change) return std::unexpected(change.error());
    if (!*change) break;
    KindKeys& k = kinds_[(*change)->kind];
    const std::uint32_t key = (*change)->key;
    auto at = static_cast<std::size_t>(std::lower_bound(k.pk.begin(), k.pk.end(), key) - k.pk.begin());
    const bool present = at < k.pk.size() && k.pk[at] == key;
    // Noted before the slot is overwritten. A record that leaves the archive or its group changes
    // those lists as much as one that joins, and afterwards the old state is gone.
    const bool was_archived = present && (k.flags[at] & (kLive | kArchived)) == (kLive | kArchived);
    const bool was_grouped = present && (k.flags[at] & (kLive | kGrouped)) == (kLive | kGrouped);
    current->reset();
    if (auto b = current->bind_all(std::string((*change)->kind_text), std::int64_t{key}); !b) return std::unexpected(b.error());
    auto found = current->step();
    if (!found) return std::unexpected(found.error());
    // No key row means the record is gone from this snapshot. A key that was not held either needs
    // no work and moves no stamp.
    if (!*found) {
      if (present) clear_at(k, at);
      if (was_archived) archive_stamp_[(*change)->kind] = next_archive_stamp();
      if (was_grouped) group_stamp_[(*change)->kind] = next_archive_stamp();
      continue;
    }
    auto row = read_row(current->row());
    if (!row) return std::unexpected(row.error());
    // Tested before the row is used, because read_row gives back nothing when the copy cannot hold
    // it.
    if (unusable_) return false;
    // The row was copied out above, since this step moves the statement off it. A further row here
    // means that the key is not unique.
    if (auto again = current->step(); !again || *again) {
      // Two key rows of one record (see rebuild).
      if (!again) return std::unexpected(again.error());
      unusable_ = true;
      return false;
    }
    // `at` is where the lower bound put the key, so inserting there keeps the keys rising. All
    // four arrays get their slot at the same index. Each insert shifts the tail, so a new key near
    // the end is cheap and one near the front is not.
    if (!present) {
      k.pk.insert(k.pk.begin() + static_cast<std::ptrdiff_t>(at), key);
      k.entered.insert(k.entered.begin() + static_cast<std::ptrdiff_t>(at), 0);
      k.flags.insert(k.flags.begin() + static_cast<std::ptrdiff_t>(at), 0);
      k.month.insert(k.month.begin() + static_cast<std::ptrdiff_t>(at), 0);
    }
    store(k, at, **row);
    // The stamp moves if the record was archived before or is now, even when the write touched
    // something else. A record outside the archive both times leaves it alone. The group stamp
    // below follows the same rule.
    if (was_archived || ((*row)->flags & kArchived)) archive_stamp_[(*change)->kind] = next_archive_stamp();
    if (was_grouped || (*row)->group) group_stamp_[(*change)->kind] = next_archive_stamp();
  }
  // Asked after the loop, when all changes have been drawn. The place in the log is then not moved
  // on, and the copy gives up on this store.
  if (changed->out_of_range()) {
    unusable_ = true;
    return false;
  }
  // Moved only when all changes are in; after an error the next call starts again from the old
  // place and re-reads the same keys.
  applied_ = head;
  return true;
}

std::optional<ListKeyValues> ListKeyMirror::Walk::find(std::int64_t pk) {
  const KindKeys& k = mirror_.kinds_[kind_];
  const auto at = gallop_to_key(k.pk, at_, pk);
  // A slot that was cleared gives no values, the same answer as for a key that is not held.
  if (!at || !(k.flags[*at] & kLive)) return std::nullopt;
  return mirror_.values_at(k, *at);
}

// Puts a row together from its slot and, where a bit says so, from the maps. The group id and
// month are given as pointers into the mirror's own lists, not as copies, so they must not be kept
// across a rebuild, which empties those lists.
ListKeyValues ListKeyMirror::values_at(const KindKeys& k, std::size_t at) const {
  const std::uint8_t f = k.flags[at];
  const std::uint32_t key = k.pk[at];
  ListKeyValues v;
  v.entered_at = k.entered[at];
  // The map has an entry only when the two times differ; without the bit the activity time is the
  // list time.
  v.activity_at = (f & kOwnActivity) ? k.activity.at(key) : v.entered_at;
  v.archived = f & kArchived, v.history_pinned = f & kHistoryPinned, v.favorite = f & kFavorite;
  if (f & kRestored) v.restoration = k.restoration.at(key);
  if (f & kFavoriteAt) v.favorite_at = k.favorite_at.at(key);
  if (f & kGrouped) v.group_id = &groups_[k.group.at(key)];
  // Month numbers start at 1, so number 3 is found at months_[2], and 0 leaves the pointer as it
  // was.
  if (k.month[at]) v.archived_month = &months_[k.month[at] - 1];
  return v;
}

void ListKeyMirror::each(RecordKind kind, const std::function<void(std::int64_t, const ListKeyValues&)>& visit) const {
  const KindKeys& k = kinds_[static_cast<int>(kind)];
  // Slots lie in key order, so records are visited by rising primary key.
  for (std::size_t at = 0; at < k.pk.size(); ++at)
    if (k.flags[at] & kLive) visit(k.pk[at], values_at(k, at));
}

void ListKeyMirror::each_favorite(RecordKind kind,
                                  const std::function<void(std::int64_t, const ListKeyValues&)>& visit) const {
  const KindKeys& k = kinds_[static_cast<int>(kind)];
  // Both bits are compared at once: masking alone would also be non-zero for a live record that is
  // no favorite.
  for (std::size_t at = 0; at < k.pk.size(); ++at)
    if ((k.flags[at] & (kLive | kFavorite)) == (kLive | kFavorite)) visit(k.pk[at], values_at(k, at));
}

void ListKeyMirror::each_grouped(RecordKind kind,
                                 const std::function<void(std::int64_t, const ListKeyValues&)>& visit) const {
  const KindKeys& k = kinds_[static_cast<int>(kind)];
  // Walks the map of grouped records instead of all slots, which is quicker when few records are
  // grouped. The map is unordered, so unlike in the other walks the visits come in no set order,
  // and a caller that needs one must sort.
  for (const auto& [key, group] : k.group) {
    // The map knows the key but not the slot, so the slot is looked up for each record.
    const auto at = static_cast<std::size_t>(std::lower_bound(k.pk.begin(), k.pk.end(), key) - k.pk.begin());
    if (at < k.pk.size() && k.pk[at] == key && (k.flags[at] & kLive)) visit(key, values_at(k, at));
  }
}

void ListKeyMirror::each_in_month(RecordKind kind, std::string_view month,
                                  const std::function<void(std::int64_t, const ListKeyValues&)>& visit) const {
  const auto number = month_index_.find(std::string(month));
  // A month the copy has not met since its last rebuild has no number, so no held row can be in
  // it.
  if (number == month_index_.end()) return;
  // The index holds positions from 0 while the slots hold numbers from 1, hence the 1 added before
  // comparing.
  const auto wanted = static_cast<std::uint16_t>(number->second + 1);
  const KindKeys& k = kinds_[static_cast<int>(kind)];
  for (std::size_t at = 0; at < k.pk.size(); ++at)
    if (k.month[at] == wanted && (k.flags[at] & kLive)) visit(k.pk[at], values_at(k, at));
}

std::vector<std::int64_t> ListKeyMirror::archived_keys(RecordKind kind, const std::optional<std::string>& month) const {
  std::vector<std::int64_t> out;
  // Stays 0 when no month is asked for. The loop then does not compare months, so archived records
  // without a month are listed too.
  std::uint16_t wanted = 0;
  if (month) {
    const auto number = month_index_.find(*month);
    if (number == month_index_.end()) return out;
    wanted = static_cast<std::uint16_t>(number->second + 1);
  }
  const KindKeys& k = kinds_[static_cast<int>(kind)];
  for (std::size_t at = 0; at < k.pk.size(); ++at)
    if ((k.flags[at] & (kLive | kArchived)) == (kLive | kArchived) && (!month || k.month[at] == wanted))
      out.push_back(k.pk[at]);
  return out;
}

// An estimate: the arrays are counted by capacity, which is what they occupy, and the map entries
// at a fixed size each.
std::size_t ListKeyMirror::memory_bytes() const {
  std::size_t bytes = 0;
  for (const KindKeys& k : kinds_) {
    bytes += k.pk.capacity() * sizeof(std::uint32_t) + k.entered.capacity() * sizeof(std::int64_t) +
             k.flags.capacity() + k.month.capacity() * sizeof(std::uint16_t);
    // An unordered_map entry: its node (key, value, next pointer, allocator rounding) and bucket.
    bytes += (k.restoration.size() + k.favorite_at.size() + k.activity.size()) * 40 + k.group.size() * 32 +
             (k.restoration.bucket_count() + k.favorite_at.bucket_count() + k.group.bucket_count() +
              k.activity.bucket_count()) * sizeof(void*);
  }
  // Each text is held both in its list and as a key of its index, so two string objects are
  // counted for it.
  for (const auto* strings : {&groups_, &months_})
    for (const std::string& s : *strings) bytes += sizeof(std::string) * 2 + s.capacity() + 48;
  return bytes;
}

// Slots of removed records stay in the arrays, so the live ones are counted instead of taking the
// arrays' size.
std::size_t ListKeyMirror::rows() const {
  std::size_t n = 0;
  for (const KindKeys& k : kinds_)
    for (std::uint8_t f : k.flags) n += (f & kLive) ? 1 : 0;
  return n;
}

}  // namespace tessmark::storage
