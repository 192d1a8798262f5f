// The pinned-first engine shared by every record list: one snapshot, the cached ordering of
// the whole filtered list, and a page cut from it after the cursor by binary search.
#include <algorithm>

#include "pinned_record_page/pinned_record_page.h"
#include "records/record_lists.h"
#include "storage/storage_sql.h"

namespace tessmark::pinned_record_page {
namespace {
StorageResult<void> cut_slice(Connection& conn, const PinnedSliceRequest& req, const std::vector<PinnedOrderRow>& list,
                              PinnedSlice& out);
}  // namespace

// Holds the storage lock and one transaction from key to commit, so the ordering and whatever
// `within` reads come from the same snapshot. `within` runs on a cached ordering too, and its
// error leaves before the commit.
StorageResult<storage::PinnedOrderRows> cached_pinned_order(
    StorageState& store, storage::RecordPageCache& cache, RecordKind kind_id, std::string_view pin_list,
    std::string_view stamp_column, const SqlStatement& filter,
    const std::function<StorageResult<void>(Connection&, const std::vector<PinnedOrderRow>&)>& within,
    const HistoryMatchKeys* matches) {
  const std::string kind(storage::record_kind_text(kind_id));
  // Bound values belong in the key because the same SQL text with other values lists other
  // records. `matches` is not in it, so requests whose matches differ must already differ in
  // filter text or values.
  const std::string key = kind + ":" + std::string(pin_list) + ":" + std::string(stamp_column) + ":" + filter.sql +
                          ":" + storage::render_sql_values(filter.values);
  auto guard = storage::storage_lock_connection(store);
  if (!guard) return std::unexpected(guard.error());
  Connection& conn = guard->connection();
  // Taken before the snapshot: an entry made now never claims a newer state than it saw.
  const std::uint64_t generation = read_generation(store);
  auto tx = storage::Transaction::begin(conn);
  if (!tx) return std::unexpected(tx.error());
  // A deferred SQLite transaction takes its snapshot at its first read, not at BEGIN. This read
  // pins it before the stamp and the ordering are made; only its failure matters, not its value.
  if (auto probe = conn.query_value<std::int64_t>("SELECT rootpage FROM sqlite_schema LIMIT 1"); !probe)
    return std::unexpected(probe.error());
  std::optional<std::string> lasting;
  if (matches && matches->lasting_stamp) {
    auto stamp = matches->lasting_stamp(store, conn);
    if (!stamp) return std::unexpected(stamp.error());
    lasting = std::move(*stamp);
  }
  // Tries the in-memory keys first, then the matches' rows by key, and last the full filter
  // statement.
  const auto compute = [&]() -> StorageResult<std::vector<PinnedOrderRow>> {
    // The favourites' time must be the one their key rows hold.
    const std::string alias = kind_id == RecordKind::kOcr ? "r" : "p";
    // The stamp column is compared as text: an equivalent expression spelled differently skips the
    // in-memory path and is answered by SQL.
    if (pin_list == "history" || (pin_list == "archive" && matches && matches->find) ||
        (pin_list == "favorites" && stamp_column == "CAST(json_extract(" + alias + ".unknown_json, '$.favoriteAtMs') AS INTEGER)")) {
      // Each match's keys from memory: no record id is read until a page or index asks.
      auto kept = pinned_rows_from_keys(store, conn, kind_id, pin_list, filter.sql, filter.values, matches);
      if (!kept) return std::unexpected(kept.error());
      // No value means memory could not answer, and the SQL paths below take over. An empty list
      // is a real answer and is returned here.
      if (*kept) return std::move(**kept);
    }
    if (pin_list == "archive" && matches && matches->find && matches->narrows_filter) {
      // The matches' keys from memory: only their rows are read, not every archived record's
      // texts tested.
      auto keys = matches->find(store, conn);
      if (!keys) return std::unexpected(keys.error());
      const auto& table = storage::record_kind_table(kind_id);
      const std::string alias = kind_id == RecordKind::kOcr ? "r" : "p";
      // One bound JSON array carries any number of keys in a single parameter: keys 5 and 9 give
      // "[5,9]", and no keys give "[]", which lists nothing.
      std::string list = "[";
      for (std::int64_t pk : *keys) list += (list.size() > 1 ? "," : "") + std::to_string(pk);
      return pinned_order_rows(conn, kind, pin_list,
                               "FROM " + std::string(table.record_table) + " " + alias + " WHERE " + alias + "." +
                                   std::string(table.key_column) + " IN (SELECT value FROM json_each(?))",
                               stamp_column, {list + "]"});
    }
    return pinned_order_rows(conn, kind, pin_list, filter.sql, stamp_column, filter.values);
  };
  auto got = lasting ? cache.get_or_compute_lasting(store, generation, key, *lasting, compute)
                     : cache.get_or_compute(store, generation, key, compute);
  if (!got) return std::unexpected(got.error());
  if (within)
    if (auto r = within(conn, **got); !r) return std::unexpected(r.error());
  if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  return std::move(*got);
}

// The page is cut inside the callback, so its ids are looked up before the ordering's transaction
// ends.
StorageResult<PinnedSlice> pinned_first_slice(StorageState& store, storage::RecordPageCache& cache,
                                              const PinnedSliceRequest& req) {
  PinnedSlice out;
  auto rows = cached_pinned_order(
      store, cache, req.kind, req.pin_list, req.stamp_column, req.filter,
      [&](Connection& conn, const std::vector<PinnedOrderRow>& list) -> StorageResult<void> {
        return cut_slice(conn, req, list, out);
      },
      req.matches ? &*req.matches : nullptr);
  if (!rows) return std::unexpected(rows.error());
  return out;
}

namespace {
StorageResult<void> cut_slice(Connection& conn, const PinnedSliceRequest& req, const std::vector<PinnedOrderRow>& list,
                              PinnedSlice& out) {
  std::size_t start = 0;
  if (req.cursor) {
    const PinCursor& pc = *req.cursor;
    // Must mirror the sort of the ordering: pin position ascending, then stamp, restoration and pk
    // descending. It is strict: with the other fields equal and a cursor pk of 7, the row with pk
    // 6 follows, while pk 7 itself is not repeated.
    auto after = [&](const storage::PinnedOrderRow& r) {
      if (r.pin_position != pc.position) return r.pin_position > pc.position;
      if (r.stamp != pc.timestamp) return r.stamp < pc.timestamp;
      if (r.restoration != pc.restoration) return r.restoration < pc.restoration;
      return r.pk < pc.pk;
    };
    // Works even when the cursor's row has left the list: the page starts at the next row in
    // order, or is empty when none follows.
    start = static_cast<std::size_t>(
        std::partition_point(list.begin(), list.end(), [&](const storage::PinnedOrderRow& r) { return !after(r); }) -
        list.begin());
  }
  // One row beyond the limit shows whether more follow. With 45 rows and a limit of 20, start 20
  // takes 21, keeps 20 and sets a cursor from row index 39; start 40 takes 5 and sets none.
  const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(req.limit) + 1, list.size() - start);
  std::size_t kept = take;
  if (take > req.limit) {
    kept = req.limit;
    const auto& last = list[start + kept - 1];
    out.next_cursor = pin_cursor_encode({req.pin_query, last.pin_position, last.stamp, last.restoration, last.pk});
  }
  // Orderings built from keys carry no ids, so only this page's are read; those built by SQL have
  // them already.
  std::vector<std::int64_t> unnamed;
  for (std::size_t i = 0; i < kept; ++i)
    if (list[start + i].id.empty()) unnamed.push_back(list[start + i].pk);
  auto names = record_ids_of_keys(conn, req.kind, unnamed);
  if (!names) return std::unexpected(names.error());
  for (std::size_t i = 0; i < kept; ++i) {
    const PinnedOrderRow& r = list[start + i];
    if (!r.id.empty()) {
      out.rows.emplace_back(r.id, r.display_index);
    } else if (auto name = names->find(r.pk); name != names->end()) {
      out.rows.emplace_back(name->second, r.display_index);
    }  // else gone since the ordering was made (as a kept id whose record is gone)
  }
  // Counts the whole filtered list, not just the rows after the cursor.
  out.total = list.size();
  return {};
}
}  // namespace

}  // namespace tessmark::pinned_record_page
