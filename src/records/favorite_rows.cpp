// Favourite OCR records: the pinned favourites in the user's order, and the other live
// favourites newest favourite first, keyset-paged on (favourite time, record_pk).
#include <algorithm>
#include <memory>
#include <unordered_set>

#include "records/record_lists.h"
#include "records/records.h"
#include "storage/record_rows.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"

namespace tessmark::records {

using storage::Connection;
using storage::StorageError;

namespace {

// Needs the alias r. A missing mark, or one stored as text or a fraction, fails the json_type
// test, and zero or less fails the last one. SQLite refuses to prepare an INDEXED BY query that
// cannot use the named index, so an edit here that no longer implies the partial index's own
// condition makes the queries below fail, not just run slower.
constexpr std::string_view kLiveFavorite =
    "WHERE r.deleted_at_ms IS NULL AND json_type(r.unknown_json, '$.favoriteAtMs') = 'integer' AND CAST(json_extract("
    "r.unknown_json, '$.favoriteAtMs') AS INTEGER) > 0";
// Favorites are found through the partial index of live marked rows (idx_ocr_favorite_live,
// in favorite-time order); named, since the planner would otherwise walk the live-records
// index and fetch every row through it. Counting needs no row read then.
constexpr std::string_view kFavoriteFrom = "FROM ocr_records r INDEXED BY idx_ocr_favorite_live ";
constexpr std::string_view kVersions =
    "SELECT version_pk, id, ordinal, result, prompt_name, prompt_text, engine, model, timestamp_ms, unknown_json FROM "
    "ocr_versions WHERE record_pk = ?1 ORDER BY ordinal";

// Shared by the pinned list and the reorder, so both see the same pins in the same order: highest
// position first, ties by record_pk. Pins of deleted or unmarked records are left out of both.
std::string pinned_order_sql() {
  return "FROM favorite_pins fp JOIN ocr_records r ON r.record_pk = fp.record_pk " + std::string(kLiveFavorite) +
         " ORDER BY fp.position DESC, fp.record_pk DESC";
}

// Puts the alias before each column, so that joined tables cannot make a name ambiguous: "a, b"
// becomes "r.a, r.b". It splits at every comma, so the column list must hold plain names, not
// expressions with commas inside.
std::string record_columns() {
  std::string out;
  std::string_view cols = storage::kOcrRecordColumns;
  while (!cols.empty()) {
    // At the last column there is no comma: substr(0, npos) takes all that is left, and `cols` is
    // then emptied to end the loop.
    auto comma = cols.find(',');
    std::string_view col = cols.substr(0, comma);
    while (!col.empty() && col.front() == ' ') col.remove_prefix(1);
    out += (out.empty() ? "r." : ", r.") + std::string(col);
    cols = comma == std::string_view::npos ? std::string_view() : cols.substr(comma + 1);
  }
  return out;
}

// Runs one query per row, so the paged callers cut their rows to the limit first and spend no
// query on the extra row.
StorageResult<void> load_versions(Connection& conn, std::vector<storage::OcrRecordRow>& rows) {
  for (auto& row : rows) {
    auto versions = conn.query_all(kVersions, storage::ocr_version_from_row, row.record_pk);
    if (!versions) return std::unexpected(versions.error());
    row.versions = std::move(*versions);
  }
  return {};
}

// The filter after the base conditions: unpinned, time range, search (unless `with_search`
// is false).
void append_filter(const FavoriteQuery& q, std::string& sql, storage::SqlValues& values, bool with_search = true) {
  // The placeholders are plain `?`, bound by position, so each value must be added in the order in
  // which its `?` appears in the text. Both time bounds are inclusive.
  const std::string time(kFavoriteTimeSql);
  sql += " AND NOT EXISTS (SELECT 1 FROM favorite_pins fp WHERE fp.record_pk = r.record_pk)";
  if (q.start_time) {
    sql += " AND " + time + " >= ?";
    values.emplace_back(*q.start_time);
  }
  if (q.end_time) {
    sql += " AND " + time + " <= ?";
    values.emplace_back(*q.end_time);
  }
  if (!q.search || !with_search) return;
  // The records whose note holds the text, found once from the notes (no record read per
  // favourite).
  const std::string note =
      "r.record_pk IN (SELECT x.record_pk FROM record_notes n JOIN ocr_records x ON x.id = n.record_id WHERE "
      "n.kind='ocr' AND instr(lower(n.content), lower(?)) > 0)";
  // The note condition stands last in either form, so its value is added last, after the branches.
  // The index match takes the prepared search_phrase, while the substring and note tests take the
  // search text itself.
  if (search_by_substring(*q.search)) {
    sql += " AND (" + substring_match_sql({"r.result"}, *q.search, values) + " OR " + note + ")";
  } else {
    // The matches are read from the index once, not looked up again for every favorite.
    sql += " AND (r.record_pk IN (SELECT rowid FROM ocr_records_fts WHERE ocr_records_fts MATCH ?) OR " + note + ")";
    values.emplace_back(q.search_phrase);
  }
  values.emplace_back(*q.search);
}

void append_keyset(const FavoriteQuery& q, std::string& sql, storage::SqlValues& values) {
  const std::string time(kFavoriteTimeSql);
  // Keeps the rows strictly after the cursor in descending order. After (500, 7), the rows (500,
  // 6) and (400, 9) pass, while (500, 7), (500, 8) and (600, 1) do not. The record_pk half is what
  // separates records with equal favourite times.
  if (q.after) {
    sql += " AND (" + time + ", r.record_pk) < (?, ?)";
    values.emplace_back(q.after->first);
    values.emplace_back(q.after->second);
  }
  // One row more than the limit is asked for; if it arrives, there is a further page.
  sql += " ORDER BY " + time + " DESC, r.record_pk DESC LIMIT ?";
  values.emplace_back(static_cast<std::int64_t>(q.limit) + 1);
}

}  // namespace

// Replaces `sql` but appends to `values`, so `values` must come in empty for the placeholders to
// line up. Any form other than page and count gets no SELECT, and the text starts at FROM. The
// cursor, order and limit belong to the page form alone, so a count covers the whole filtered
// list.
void favorite_history_statement(const FavoriteQuery& q, ListForm form, std::string& sql, storage::SqlValues& values) {
  sql = form == ListForm::kPage    ? "SELECT r.id, " + std::string(kFavoriteTimeSql) + ", r.record_pk "
        : form == ListForm::kCount ? "SELECT count(*) "
                                   : "";
  sql += kFavoriteFrom;
  sql += kLiveFavorite;
  append_filter(q, sql, values);
  if (auto tags = storage::record_filter_sql(storage::RecordKind::kOcr, "r", q.tag_ids, values)) sql += " AND " + *tags;
  if (form == ListForm::kPage) append_keyset(q, sql, values);
}

namespace {

// A word search's page: the word's matches are read once, for the count and the page alike,
// and tested on each favourite of the list's order (a few percent of the records).
StorageResult<FavoritePageRows> searched_favorite_rows(storage::StorageState& store, Connection& conn,
                                                       const FavoriteQuery& q) {
  // The parameter number is passed in because the same query is used twice: with the text as ?2
  // beside the phrase, and as ?1 where it stands alone.
  auto noted = [](std::string_view at) {
    return "SELECT x.record_pk FROM record_notes n JOIN ocr_records x ON x.id = n.record_id WHERE n.kind='ocr' AND "
           "instr(lower(n.content), lower(" + std::string(at) + ")) > 0";
  };
  SqlStatement hits;
  // UNION ALL can give a record twice, once for its text and once for its note. That does no harm,
  // as the keys serve only as a membership test.
  hits.sql = "SELECT rowid FROM ocr_records_fts WHERE ocr_records_fts MATCH ?1 UNION ALL " + noted("?2");
  hits.values = {q.search_phrase, *q.search};
  // The word's matches from the words in memory where they serve this snapshot.
  auto indexed = std::make_shared<SqlStatement::IndexedText>();
  indexed->kind = storage::RecordKind::kOcr;
  indexed->term = *q.search;
  indexed->rest = {noted("?1"), {*q.search}, nullptr};
  hits.indexed = std::move(indexed);
  auto keys = statement_keys(store, conn, hits);
  if (!keys) return std::unexpected(keys.error());
  const std::string time(kFavoriteTimeSql);
  std::string sql = "SELECT r.record_pk, " + time + " " + std::string(kFavoriteFrom) + std::string(kLiveFavorite);
  storage::SqlValues values;
  append_filter(q, sql, values, false);
  // There is no LIMIT, since the walk must reach every favourite to count the matches.
  sql += " ORDER BY " + time + " DESC, r.record_pk DESC";
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = storage::bind_sql_values(*stmt, values); !b) return std::unexpected(b.error());
  FavoritePageRows out;
  std::vector<std::pair<std::int64_t, std::int64_t>> page;  // (record_pk, favourite time)
  auto walked = stmt->each_row([&](const storage::Row& r) -> StorageResult<void> {
    auto pk = r.get_i64(0);
    if (!pk) return std::unexpected(pk.error());
    // The binary search relies on the keys being in ascending order.
    if (!std::binary_search(keys->begin(), keys->end(), *pk)) return {};
    // Counted before the page and cursor checks, so the total is the same on every page.
    ++out.total;
    // The page stops growing at limit + 1 entries; with a limit of 2 it takes three, and later
    // matches are only counted.
    if (page.size() > q.limit) return {};
    auto at = r.get_i64(1);
    if (!at) return std::unexpected(at.error());
    // The same rule as the row comparison in append_keyset; the two must change together, or word
    // searches would page differently from other lists.
    if (q.after && !(*at < q.after->first || (*at == q.after->first && *pk < q.after->second))) return {};
    page.emplace_back(*pk, *at);
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  auto row_of = conn.prepare_cached("SELECT " + record_columns() + " FROM ocr_records r WHERE r.record_pk = ?1");
  if (!row_of) return std::unexpected(row_of.error());
  for (const auto& [pk, at] : page) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    row_of->reset();
    if (auto b = row_of->bind_all(pk); !b) return std::unexpected(b.error());
    auto row = row_of->read_one(storage::ocr_record_from_row);
    if (!row) return std::unexpected(row.error());
    // The walk and this read share one read transaction, so a key found a moment ago must still
    // have its row.
    if (!*row) return storage::storage_fail(StorageError::integrity("收藏记录在同一快照中消失：" + std::to_string(pk)));
    out.rows.push_back(std::move(**row));
  }
  row_of->reset();
  if (out.rows.size() > q.limit) {
    out.rows.resize(q.limit);
    // Set only when a further page exists, and taken from the last row kept, not from the extra
    // one: with a limit of 2 and times 900, 700, 500 it is 700.
    out.last_sort_value = page[q.limit - 1].second;
  }
  return out;
}

}  // namespace

StorageResult<FavoritePageRows> favorite_history_rows(storage::StorageState& store, const FavoriteQuery& q,
                                                      bool include_versions) {
  // A word search takes its count and page from one walk, other queries from two SQL statements.
  // Either way the count, rows and versions are read in one transaction, so they agree with each
  // other.
  if (q.search && !search_by_substring(*q.search))
    return storage::storage_read_transaction(store, [&](Connection& conn) -> StorageResult<FavoritePageRows> {
      auto out = searched_favorite_rows(store, conn, q);
      if (out && include_versions)
        if (auto r = load_versions(conn, out->rows); !r) return std::unexpected(r.error());
      return out;
    });
  std::string where(kLiveFavorite);
  storage::SqlValues values;
  append_filter(q, where, values);
  return storage::storage_read_transaction(store, [&](Connection& conn) -> StorageResult<FavoritePageRows> {
    FavoritePageRows out;
    auto count = conn.prepare("SELECT count(*) " + std::string(kFavoriteFrom) + where);
    if (!count) return std::unexpected(count.error());
    if (auto b = storage::bind_sql_values(*count, values); !b) return std::unexpected(b.error());
    auto has = count->step();
    if (!has) return std::unexpected(has.error());
    auto total = count->row().get_i64(0);
    if (!total) return std::unexpected(total.error());
    // Checked before the cast, which would turn -1 into a huge unsigned total.
    if (*total < 0)
      return storage::storage_fail(
          StorageError::integrity("favorite filtered count 不是有效的非负计数：" + std::to_string(*total)));
    out.total = static_cast<std::uint64_t>(*total);
    std::string sql = "SELECT " + record_columns() + ", " + std::string(kFavoriteTimeSql) + ", " +
                      std::string(kFavoriteTimeSql) + " " + std::string(kFavoriteFrom) + where;
    // A copy, because the cursor and limit values belong to the page statement and the shared
    // `values` must still match `where`.
    storage::SqlValues page_values = values;
    append_keyset(q, sql, page_values);
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = storage::bind_sql_values(*stmt, page_values); !b) return std::unexpected(b.error());
    std::vector<std::int64_t> sort_values;
    auto walked = stmt->each_row([&](const storage::Row& r) -> StorageResult<void> {
      auto row = storage::ocr_record_from_row(r);
      if (!row) return std::unexpected(row.error());
      // The favourite time is selected twice after the record columns, so index 19 falls on it
      // only while kOcrRecordColumns has 18 or 19 columns. Check this index when that list
      // changes.
      auto sort = r.get_i64(19);
      if (!sort) return std::unexpected(sort.error());
      out.rows.push_back(std::move(*row));
      sort_values.push_back(*sort);
      return {};
    });
    if (!walked) return std::unexpected(walked.error());
    if (out.rows.size() > q.limit) {
      out.rows.resize(q.limit);
      out.last_sort_value = sort_values[q.limit - 1];
    }
    if (include_versions)
      if (auto r = load_versions(conn, out.rows); !r) return std::unexpected(r.error());
    return out;
  });
}

StorageResult<std::vector<storage::OcrRecordRow>> pinned_favorite_rows(storage::StorageState& store) {
  const std::string sql = "SELECT " + record_columns() + ", fp.position " + pinned_order_sql();
  return storage::storage_read_transaction(
      store, [&](Connection& conn) -> StorageResult<std::vector<storage::OcrRecordRow>> {
        auto listed = conn.query_all(sql, storage::ocr_record_from_row);
        if (!listed) return std::unexpected(listed.error());
        if (auto r = load_versions(conn, *listed); !r) return std::unexpected(r.error());
        return listed;
      });
}

// Hands out the existing position values again instead of making new ones. With A=9, B=5, C=2 and
// the request C, A, B, the result is C=9, A=5, B=2. Between updates two pins can share a position:
// after the first one, C and A both hold 9.
StorageResult<void> reorder_favorite_pins(storage::StorageState& store, const std::vector<std::string>& record_ids) {
  const std::unordered_set<std::string> requested(record_ids.begin(), record_ids.end());
  // Pin positions only: no record row changes, so no change signal.
  return storage::storage_write_transaction(store, [&](Connection& conn) -> StorageResult<void> {
    auto current = conn.query_all(
        "SELECT r.id, fp.position " + pinned_order_sql(),
        [](const storage::Row& r) -> StorageResult<std::pair<std::string, std::int64_t>> {
          auto id = r.get_text(0);
          auto position = r.get_i64(1);
          if (!id) return std::unexpected(id.error());
          if (!position) return std::unexpected(position.error());
          return std::pair{std::move(*id), *position};
        });
    if (!current) return std::unexpected(current.error());
    // With equal sizes and distinct current ids, finding each current id in the request proves
    // that it is a permutation, without repeats or strangers. A pin added or removed since the
    // caller's list was read fails here, before any write.
    bool same = current->size() == record_ids.size();
    for (std::size_t i = 0; same && i < current->size(); ++i) same = requested.contains((*current)[i].first);
    if (!same) return storage::storage_fail(StorageError::invalid_data("置顶收藏集合已变化，请刷新后重试"));
    for (std::size_t i = 0; i < record_ids.size(); ++i) {
      auto changed = conn.execute(
          "UPDATE favorite_pins SET position = ?2 WHERE record_pk = (SELECT record_pk FROM ocr_records WHERE id = ?1)",
          record_ids[i], (*current)[i].second);
      if (!changed) return std::unexpected(changed.error());
      if (*changed != 1)
        return storage::storage_fail(StorageError::integrity("更新置顶收藏 " + record_ids[i] + " 的顺序失败"));
    }
    return {};
  });
}

}  // namespace tessmark::records
