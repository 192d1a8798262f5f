// The ids in memory: one read of a kind's key rows, then the rows the change log names.
#include "storage/list_key_ids.h"

#include <sqlite3.h>
#include <string.h>

#include <algorithm>
#include <limits>

#include "storage/key_change_log.h"
#include "storage/storage_sql.h"

namespace tessmark::storage {
namespace {

// Past this many changes one read of every row is cheaper than a look-up per change.
constexpr std::int64_t kMaxIdCatchUp = 50000;

// Only A to Z change, as in SQLite's built-in lower(); the bytes of other UTF-8 letters stay as
// they are. A search term must be folded by the same rule or it will miss.
void fold_id_ascii(std::string& s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

}  // namespace

StorageResult<bool> ListKeyIds::rebuild(Connection& conn, std::uint64_t revision, std::int64_t head, RecordKind kind) {
  KindIds& k = kinds_[static_cast<int>(kind)];
  // Resetting the kind also clears `unusable`. The revision is set before anything can fail, so
  // that catch_up can tell a store already found unusable from a new one that deserves another
  // try.
  k = KindIds{};
  k.revision = revision;
  auto stmt = conn.prepare("SELECT pk, id FROM record_list_keys WHERE kind = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, record_kind_text(kind)); !b) return std::unexpected(b.error());
  sqlite3_stmt* raw = stmt->handle();
  std::vector<std::pair<std::uint32_t, std::string>> rows;
  bool readable = true;
  auto walked = stmt->each_row([&](const Row&) -> StorageResult<bool> {
    const std::int64_t pk = sqlite3_column_int64(raw, 0);
    // A key that is not an integer or does not fit 32 bits ends the walk, and the flag keeps the
    // answer of that last row.
    readable = sqlite3_column_type(raw, 0) == SQLITE_INTEGER && pk >= 0 && pk <= std::numeric_limits<std::uint32_t>::max();
    if (!readable) return false;
    // The text is fetched before its length is asked for, since the length then belongs to the
    // UTF-8 form. The bytes belong to SQLite and last only until the next step, hence the copy. A
    // NULL id becomes an empty one.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, 1));
    std::string id(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(raw, 1)));
    fold_id_ascii(id);
    rows.emplace_back(static_cast<std::uint32_t>(pk), std::move(id));
    return true;
  });
  if (!walked) return std::unexpected(walked.error());
  if (!readable) {
    k.unusable = true;
    return false;
  }
  // The query promises no order, while the binary searches and fold_in need rising keys. Sorting
  // also puts equal keys side by side for the check that follows.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 1; i < rows.size(); ++i) {
    if (rows[i].first == rows[i - 1].first) {
      k.unusable = true;  // two key rows of one record: only the rows can answer
      return false;
    }
  }
  // Offsets into the blob are 32-bit, so its full size is checked before it is filled. The ids
  // "ab" and "cde" take 3 + 4 = 7 bytes with their NULs and start at 0 and 3.
  std::size_t bytes = 0;
  for (const auto& row : rows) bytes += row.second.size() + 1;
  if (bytes > std::numeric_limits<std::uint32_t>::max()) {
    k.unusable = true;
    return false;
  }
  k.pk.reserve(rows.size()), k.start.reserve(rows.size()), k.live.assign(rows.size(), 1), k.blob.reserve(bytes);
  for (const auto& [pk, id] : rows) {
    k.pk.push_back(pk);
    k.start.push_back(static_cast<std::uint32_t>(k.blob.size()));
    k.blob.append(id).push_back('\0');
  }
  k.built = true;
  k.applied = head;
  return true;
}

// Merges two rising sequences, the blob's live ids and the changed ones, into a new blob. With
// keys 2, 5, 9 where 5 is no longer live, and changes for 5 and 7, the result holds 2, 5, 7, 9,
// and 5 has its changed id.
void ListKeyIds::fold_in(KindIds& k) {
  KindIds merged;
  merged.built = true, merged.revision = k.revision, merged.applied = k.applied;
  auto next = k.changed.begin();
  auto add = [&](std::uint32_t pk, std::string_view id) {
    merged.pk.push_back(pk);
    merged.start.push_back(static_cast<std::uint32_t>(merged.blob.size()));
    merged.live.push_back(1);
    merged.blob.append(id).push_back('\0');
  };
  for (std::size_t at = 0; at < k.pk.size(); ++at) {
    for (; next != k.changed.end() && next->first < k.pk[at]; ++next) add(next->first, next->second);
    if (next != k.changed.end() && next->first == k.pk[at]) {
      add(next->first, next->second);
      ++next;
    } else if (k.live[at]) {
      // An id ends where the next begins, less its NUL: starts 0 and 3 give the first id 3 - 0 - 1
      // = 2 bytes. The last id is measured to the end of the blob.
      const std::size_t stop = at + 1 < k.start.size() ? k.start[at + 1] : k.blob.size();
      add(k.pk[at], std::string_view(k.blob.data() + k.start[at], stop - k.start[at] - 1));
    }
  }
  for (; next != k.changed.end(); ++next) add(next->first, next->second);
  // Past this size the offsets just written would have wrapped, so the merged blob is dropped and
  // the kind is marked unusable.
  if (merged.blob.size() > std::numeric_limits<std::uint32_t>::max()) {
    k.unusable = true;
    return;
  }
  k = std::move(merged);
}

StorageResult<bool> ListKeyIds::catch_up(Connection& conn, std::uint64_t revision, RecordKind kind) {
  KindIds& k = kinds_[static_cast<int>(kind)];
  // A store opened without the open's ensure steps has no change log: its rows answer.
  auto logged_head = key_change_log_head(conn, !k.built);
  if (!logged_head) return std::unexpected(logged_head.error());
  if (!*logged_head) return false;
  const std::int64_t head = **logged_head;
  // A copy made from another revision of the store cannot be brought forward by the log, so it is
  // read anew. Each kind keeps its own revision and place in the log.
  if (!k.built || revision != k.revision) {
    if (!k.built && k.unusable && revision == k.revision) return false;  // this store cannot be held
    return rebuild(conn, revision, head, kind);
  }
  if (k.unusable) return false;
  if (head < k.applied) return false;  // an older snapshot than the copy's
  if (head == k.applied) return true;
  auto oldest = key_change_log_oldest(conn);
  if (!oldest) return std::unexpected(oldest.error());
  // The log must still hold the change right after the last one applied. With 100 applied, an
  // oldest entry of 101 is enough, but 103 means 101 and 102 are gone and only a full read can
  // make up for them.
  if (*oldest > k.applied + 1 || head - k.applied > kMaxIdCatchUp) return rebuild(conn, revision, head, kind);
  auto changed = LoggedChanges::since(conn, k.applied);
  if (!changed) return std::unexpected(changed.error());
  auto current = conn.prepare_cached("SELECT id FROM record_list_keys INDEXED BY idx_list_keys_pk WHERE kind = ?1 AND pk = ?2");
  if (!current) return std::unexpected(current.error());
  const int wanted = static_cast<int>(kind);
  for (;;) {
    auto change = changed->next();
    if (!change) return std::unexpected(change.error());
    if (!*change) break;
    // The log is shared by the kinds, so the others' changes are passed over here; they are picked
    // up when those kinds catch up.
    if ((*change)->kind != wanted) continue;
    const std::uint32_t key = (*change)->key;
    const auto at = static_cast<std::size_t>(std::lower_bound(k.pk.begin(), k.pk.end(), key) - k.pk.begin());
    const bool present = at < k.pk.size() && k.pk[at] == key;
    current->reset();
    if (auto b = current->bind_all(std::string((*change)->kind_text), std::int64_t{key}); !b) {
      current->reset();
      return std::unexpected(b.error());
    }
    auto found = current->step();
    if (!found) {
      current->reset();
      return std::unexpected(found.error());
    }
    // The record has no key row in this snapshot, so it leaves both places: its blob entry is
    // marked dead and a pending change is dropped.
    if (!*found) {
      if (present) k.live[at] = 0;
      k.changed.erase(key);
      continue;
    }
    sqlite3_stmt* raw = current->handle();
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
    std::string id(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(raw, 0)));
    fold_id_ascii(id);
    // The second step comes after the id is copied, because stepping ends the life of the text
    // pointer.
    auto again = current->step();
    current->reset();
    if (!again || *again) {
      if (!again) return std::unexpected(again.error());
      k.unusable = true;  // two key rows of one record
      return false;
    }
    // A key is live in the blob or present in `changed`, not both. Without this line a record
    // could be matched twice, once by its old id.
    if (present) k.live[at] = 0;
    k.changed[key] = std::move(id);
  }
  current->reset();
  if (changed->out_of_range()) {
    k.unusable = true;
    return false;
  }
  k.applied = head;
  // Changed ids are searched one by one, so they are folded in once they are many for the size of
  // the copy. With 160000 keys that is past 4096 + 10000 = 14096 changes.
  if (k.changed.size() > 4096 + k.pk.size() / 16) fold_in(k);
  return !k.unusable;
}

std::vector<std::int64_t> ListKeyIds::matching(RecordKind kind, std::string_view term) const {
  const KindIds& k = kinds_[static_cast<int>(kind)];
  std::vector<std::int64_t> out;
  const char* begin = k.blob.data();
  const char* end = begin + k.blob.size();
  const char* from = begin;
  while (from < end) {
    // An empty term hits at the start of each id in turn, so all live ids match. `from` stands at
    // the start of an id on each pass.
    const void* hit = term.empty() ? from : memmem(from, static_cast<std::size_t>(end - from), term.data(), term.size());
    if (!hit) break;
    // The offset is turned back into an id by its start: with starts 0 and 3, a hit at 4 gives an
    // upper bound of 2, less one is index 1, the second id.
    const auto pos = static_cast<std::uint32_t>(static_cast<const char*>(hit) - begin);
    // The id holding the hit: the last one starting at or before it.
    const auto at = static_cast<std::size_t>(std::upper_bound(k.start.begin(), k.start.end(), pos) - k.start.begin()) - 1;
    if (k.live[at]) out.push_back(k.pk[at]);
    // The search goes on at the next id and not after the hit, so an id that holds the term twice
    // is listed once.
    from = at + 1 < k.start.size() ? begin + k.start[at + 1] : end;
  }
  std::vector<std::int64_t> later;
  for (const auto& [pk, id] : k.changed)
    if (id.find(term) != std::string::npos) later.push_back(pk);
  if (!later.empty()) {
    std::vector<std::int64_t> both;
    both.reserve(out.size() + later.size());
    // Both lists rise, the map being ordered by key, so one merge gives the rising order callers
    // are promised.
    std::merge(out.begin(), out.end(), later.begin(), later.end(), std::back_inserter(both));
    out = std::move(both);
  }
  return out;
}

std::size_t ListKeyIds::memory_bytes() const {
  std::size_t bytes = 0;
  for (const KindIds& k : kinds_) {
    bytes += k.pk.capacity() * sizeof(std::uint32_t) + k.start.capacity() * sizeof(std::uint32_t) + k.live.capacity() +
             k.blob.capacity();
    // A flat allowance for the map entry beside the id's own buffer; the total is an estimate.
    for (const auto& [pk, id] : k.changed) bytes += 64 + id.capacity();
  }
  return bytes;
}

}  // namespace tessmark::storage
