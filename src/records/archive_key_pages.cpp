// The archive pages' searches from the matches' keys: the matches come from the indexes and
// the words and ids in memory, the key rows' copy says which are archived (and in which
// month), so the count reads no record row. The page order is a record column the key rows do
// not hold: a few matches are read by key and sorted, many are met soon along the archive's
// own time index.
#include <algorithm>
#include <iterator>

#include "records/record_lists.h"
#include "records/records.h"
#include "storage/list_key_mirror.h"
#include "storage/record_text_index.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"

namespace tessmark::records {

using storage::Connection;
using storage::RecordKind;

namespace {

// Up to this many matches their order values are read by key; past it the time index is
// walked, which meets a page's rows after about limit × archived / matches entries.
constexpr std::size_t kReadByKey = 2048;

struct ArchiveOrder {
  std::string_view table, key, order, month_index, global_index, base;
  // The column a start or end time bounds, and an index led by it (with its own condition).
  std::string_view range, range_index, range_scope;
};
const ArchiveOrder& archive_order(RecordKind kind) {
  static const ArchiveOrder k[] = {
      {"ocr_records", "record_pk", "sort_key", "idx_ocr_archive_month_time", "idx_ocr_archived_time_global",
       "a.deleted_at_ms IS NULL", "timestamp_ms", "idx_ocr_agent_order", "deleted_at_ms IS NULL"},
      {"paste_items", "item_pk", "modified_at_ms", "idx_paste_archive_month_time", "idx_paste_archived_time_global", "1",
       "modified_at_ms", "idx_paste_archived_time_global", "archived_month IS NOT NULL"},
      {"path_references", "path_ref_pk", "created_at_ms", "idx_path_refs_archive_month_time",
       "idx_path_refs_archived_time_global", "1", "created_at_ms", "idx_path_refs_archived_time_global",
       "archived_month IS NOT NULL"},
  };
  return k[static_cast<int>(kind)];
}

std::vector<std::int64_t> merged(const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b) {
  std::vector<std::int64_t> out;
  out.reserve(a.size() + b.size());
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

bool before_cursor(const KeyPageOrder& o, std::int64_t time, std::int64_t pk) {
  return !o.after || time < o.after->first || (time == o.after->first && pk < o.after->second);
}

// The page of `listed` (rising keys, all in the list's scope) read by key and sorted.
StorageResult<std::vector<KeyedRow>> rows_by_key(Connection& conn, const KeyPageOrder& o,
                                                 const std::vector<std::int64_t>& listed) {
  auto stmt = conn.prepare_cached("SELECT id, " + std::string(o.order) + " FROM " + std::string(o.table) + " WHERE " +
                                  std::string(o.key) + " = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<KeyedRow> rows;
  for (std::int64_t pk : listed) {
    stmt->reset();
    if (auto b = stmt->bind_all(pk); !b) return std::unexpected(b.error());
    auto has = stmt->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) return std::unexpected(storage::StorageError::integrity("列表键行缺少记录"));
    auto time = stmt->row().get_i64(1);
    if (!time) return std::unexpected(time.error());
    if (!before_cursor(o, *time, pk)) continue;
    auto id = stmt->row().get_text(0);
    if (!id) return std::unexpected(id.error());
    rows.push_back({std::move(*id), *time, pk});
  }
  stmt->reset();
  const std::size_t wanted = std::min<std::size_t>(rows.size(), static_cast<std::size_t>(o.limit) + 1);
  std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(wanted), rows.end(),
                    [](const KeyedRow& a, const KeyedRow& b) { return a.time != b.time ? a.time > b.time : a.pk > b.pk; });
  rows.resize(wanted);
  return rows;
}

// The page along the list's time index, each entry tested against `listed`.
StorageResult<std::vector<KeyedRow>> rows_in_order(Connection& conn, const KeyPageOrder& o,
                                                   const std::vector<std::int64_t>& listed) {
  const std::string order = "a." + std::string(o.order), key = "a." + std::string(o.key);
  std::string sql = "SELECT a.id, " + order + ", " + key + " FROM " + std::string(o.table) + " a INDEXED BY " +
                    std::string(o.index) + " WHERE " + o.scope;
  storage::SqlValues values = o.scope_values;
  if (o.after) {
    sql += " AND (" + order + ", " + key + ") < (?, ?)";
    values.emplace_back(o.after->first);
    values.emplace_back(o.after->second);
  }
  sql += " AND record_keys_contain(?, " + key + ") ORDER BY " + order + " DESC, " + key + " DESC LIMIT " +
         std::to_string(static_cast<std::int64_t>(o.limit) + 1);
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = storage::bind_sql_values(*stmt, values); !b) return std::unexpected(b.error());
  if (auto b = storage::bind_record_keys(*stmt, static_cast<int>(values.size()) + 1, listed); !b)
    return std::unexpected(b.error());
  std::vector<KeyedRow> rows;
  auto walked = stmt->each_row([&](const storage::Row& r) -> StorageResult<void> {
    auto id = r.get_text(0);
    auto time = r.get_i64(1);
    auto pk = r.get_i64(2);
    if (!id || !time || !pk) return std::unexpected(!id ? id.error() : !time ? time.error() : pk.error());
    rows.push_back({std::move(*id), *time, *pk});
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return rows;
}

// The keys of `listed` (rising) whose record lies within the query's start and end time. An
// index led by the bounded column is walked over the range (index entries only, ~0.1 µs each)
// while that stays cheaper than reading each match by key (~0.8 µs): a range may hold half a
// million entries where the matches are a few thousand.
StorageResult<std::vector<std::int64_t>> within_times(Connection& conn, const ArchiveOrder& o, const ArchivePageQuery& q,
                                                      std::vector<std::int64_t> listed) {
  if ((!q.start_timestamp && !q.end_timestamp) || listed.empty()) return listed;
  const std::string key(o.key), range(o.range);
  std::string bounds;
  storage::SqlValues values;
  if (q.start_timestamp) {
    bounds += " AND " + range + " >= ?";
    values.emplace_back(*q.start_timestamp);
  }
  if (q.end_timestamp) {
    bounds += " AND " + range + " <= ?";
    values.emplace_back(*q.end_timestamp);
  }
  {
    auto stmt = conn.prepare("SELECT " + key + " FROM " + std::string(o.table) + " INDEXED BY " +
                             std::string(o.range_index) + " WHERE " + std::string(o.range_scope) + bounds);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = storage::bind_sql_values(*stmt, values); !b) return std::unexpected(b.error());
    const std::size_t budget = listed.size() * 8;
    std::vector<std::int64_t> kept;
    std::size_t seen = 0;
    bool within_budget = true;
    auto walked = stmt->each_row([&](const storage::Row& row) -> StorageResult<bool> {
      within_budget = ++seen <= budget;
      if (!within_budget) return false;
      auto pk = row.get_i64(0);
      if (!pk) return std::unexpected(pk.error());
      if (std::binary_search(listed.begin(), listed.end(), *pk)) kept.push_back(*pk);
      return true;
    });
    if (!walked) return std::unexpected(walked.error());
    if (within_budget) {
      std::sort(kept.begin(), kept.end());
      return kept;
    }
  }
  std::string list = "[";
  for (std::int64_t pk : listed) list += (list.size() > 1 ? "," : "") + std::to_string(pk);
  values.insert(values.begin(), list + "]");
  return statement_keys(conn, SqlStatement{"SELECT " + key + " FROM " + std::string(o.table) + " WHERE " + key +
                                               " IN (SELECT value FROM json_each(?))" + bounds,
                                           values, {}});
}

// Whether the key copy lists `pk` in the archive page's scope (its month, if any).
bool in_archive(storage::ListKeyMirror::Walk& walk, std::int64_t pk, const ArchivePageQuery& q) {
  auto v = walk.find(pk);
  // An image has a key row only while not deleted; every archived record's row holds its month.
  return v && v->archived && (!q.month || (v->archived_month && *v->archived_month == *q.month));
}

// The text matches among the archived candidates, tested one by one, with the note matches.
// Absent when the key copy cannot serve the snapshot.
StorageResult<std::optional<std::vector<std::int64_t>>> tested_archive_keys(storage::StorageState& store,
                                                                            Connection& conn, RecordKind kind,
                                                                            const ArchivePageQuery& q,
                                                                            const ArchiveTextTest& tested) {
  using Keys = std::optional<std::vector<std::int64_t>>;
  auto candidates = statement_keys(store, conn, tested.candidates);
  if (!candidates) return std::unexpected(candidates.error());
  std::vector<std::int64_t> archived;
  auto served = with_list_key_mirror(store, conn, [&](const storage::ListKeyMirror& mirror) {
    auto walk = mirror.walk(kind);
    for (std::int64_t pk : *candidates)
      if (in_archive(walk, pk, q)) archived.push_back(pk);
  });
  if (!served) return std::unexpected(served.error());
  if (!*served) return Keys();
  auto notes = statement_keys(conn, tested.notes);
  if (!notes) return std::unexpected(notes.error());
  if (tested.test.sql.empty()) return Keys(merged(archived, *notes));
  // The candidates as one key list: a statement per record would cost its own reset and bind.
  SqlStatement test;
  test.sql = tested.test.sql;
  std::string list = "[";
  for (std::int64_t pk : archived) list += (list.size() > 1 ? "," : "") + std::to_string(pk);
  test.values.emplace_back(list + "]");
  test.values.insert(test.values.end(), tested.test.values.begin(), tested.test.values.end());
  auto matched = statement_keys(conn, test);
  if (!matched) return std::unexpected(matched.error());
  return Keys(merged(*matched, *notes));
}

}  // namespace

StorageResult<std::vector<KeyedRow>> ordered_key_page(Connection& conn, const KeyPageOrder& order,
                                                      const std::vector<std::int64_t>& listed) {
  return listed.size() <= kReadByKey ? rows_by_key(conn, order, listed) : rows_in_order(conn, order, listed);
}

StorageResult<std::optional<std::vector<std::int64_t>>> archive_search_keys(storage::StorageState& store,
                                                                            Connection& conn, const ArchivePageQuery& q) {
  using None = std::optional<std::vector<std::int64_t>>;
  auto kind = storage::record_kind_from_text(q.kind);
  if (!kind || !q.search || q.search->find('\0') != std::string::npos) return None();
  for (const std::string& id : q.tag_ids)
    if (id.starts_with("system:")) return None();  // tests of the record's own columns
  const std::string& s = *q.search;
  const bool short_search = search_by_substring(s);
  std::optional<std::vector<std::int64_t>> keys;
  if (auto tested = archive_text_test(*kind, s)) {
    auto found = tested_archive_keys(store, conn, *kind, q, *tested);
    if (!found) return std::unexpected(found.error());
    if (!*found) return None();
    keys = std::move(**found);
  } else {
    auto found = statement_keys(store, conn, archive_search_keys_sql(*kind, s));
    if (!found) return std::unexpected(found.error());
    keys = std::move(*found);
  }
  // The image archive tests ids in its short search only.
  if (*kind != RecordKind::kOcr || short_search) {
    auto ids = id_search_matches(store, conn, *kind, s);
    if (!ids) return std::unexpected(ids.error());
    keys = merged(*keys, *ids);
  }
  if (auto tagged = keep_tagged_keys(conn, *kind, q.tag_ids, keys); !tagged) return std::unexpected(tagged.error());
  std::vector<std::int64_t> listed;
  auto served = with_list_key_mirror(store, conn, [&](const storage::ListKeyMirror& mirror) {
    auto walk = mirror.walk(*kind);
    for (std::int64_t pk : *keys)
      if (in_archive(walk, pk, q)) listed.push_back(pk);
  });
  if (!served) return std::unexpected(served.error());
  if (!*served) return None();
  const ArchiveOrder& o = archive_order(*kind);
  auto timed = within_times(conn, o, q, std::move(listed));
  if (!timed) return std::unexpected(timed.error());
  listed = std::move(*timed);
  return None(std::move(listed));
}

StorageResult<std::optional<std::vector<std::int64_t>>> archive_listed_keys(storage::StorageState& store,
                                                                            Connection& conn, const ArchivePageQuery& q) {
  using None = std::optional<std::vector<std::int64_t>>;
  if (q.search) return archive_search_keys(store, conn, q);
  auto kind = storage::record_kind_from_text(q.kind);
  if (!kind) return None();
  for (const std::string& id : q.tag_ids)
    if (id.starts_with("system:")) return None();
  std::optional<std::vector<std::int64_t>> keys;
  auto served = with_list_key_mirror(store, conn,
                                     [&](const storage::ListKeyMirror& mirror) { keys = mirror.archived_keys(*kind, q.month); });
  if (!served) return std::unexpected(served.error());
  if (!*served) return None();
  if (auto tagged = keep_tagged_keys(conn, *kind, q.tag_ids, keys); !tagged) return std::unexpected(tagged.error());
  auto timed = within_times(conn, archive_order(*kind), q, std::move(*keys));
  if (!timed) return std::unexpected(timed.error());
  return None(std::move(*timed));
}

StorageResult<std::optional<std::string>> archive_order_stamp(storage::StorageState& store, Connection& conn,
                                                              RecordKind kind) {
  std::uint64_t archived = 0;
  auto served = with_list_key_mirror(store, conn,
                                     [&](const storage::ListKeyMirror& mirror) { archived = mirror.archive_stamp(kind); });
  if (!served) return std::unexpected(served.error());
  if (!*served) return std::optional<std::string>();
  // The pins are few and no key row holds them: they are named whole.
  std::string stamp = "archived:" + std::to_string(archived) + ";pins:";
  const auto& table = storage::record_kind_table(kind);
  auto pins = conn.prepare_cached("SELECT " + std::string(table.key_column) + ", position FROM " +
                                  std::string(table.archive_pin_table) + " ORDER BY 1");
  if (!pins) return std::unexpected(pins.error());
  pins->reset();
  auto walked = pins->each_row([&](const storage::Row& r) -> StorageResult<void> {
    auto pk = r.get_i64(0), position = r.get_i64(1);
    if (!pk || !position) return std::unexpected(!pk ? pk.error() : position.error());
    stamp += std::to_string(*pk) + "@" + std::to_string(*position) + ",";
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  pins->reset();
  return std::optional<std::string>(std::move(stamp));
}

StorageResult<std::optional<KeyedRows>> archive_rows_from_keys(storage::StorageState& store, Connection& conn,
                                                               const ArchivePageQuery& q) {
  using None = std::optional<KeyedRows>;
  auto found = archive_search_keys(store, conn, q);
  if (!found) return std::unexpected(found.error());
  if (!*found) return None();
  std::vector<std::int64_t> listed = std::move(**found);
  const ArchiveOrder& o = archive_order(*storage::record_kind_from_text(q.kind));
  KeyedRows out;
  out.total = listed.size();
  KeyPageOrder page{o.table, o.key, o.order, q.month ? o.month_index : o.global_index,
                    std::string(o.base) + " AND a.archived_month " + (q.month ? "= ?" : "IS NOT NULL"), {}, {}, q.limit};
  if (q.month) page.scope_values.emplace_back(*q.month);
  if (q.cursor) page.after = std::pair{q.cursor->timestamp_ms, q.cursor->primary_key};
  auto rows = ordered_key_page(conn, page, listed);
  if (!rows) return std::unexpected(rows.error());
  out.rows = std::move(*rows);
  return None(std::move(out));
}

}  // namespace tessmark::records
