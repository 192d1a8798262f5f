// The content list: one page of display units under a keyset cursor, with totals, excerpts
// and per-kind counts, all read in one transaction on one connection.
#include <unordered_map>

#include "content_browser/content_browser.h"
#include "records/record_lists.h"
#include "storage/record_facets.h"
#include "storage/storage_sql.h"
#include "support/text.h"

namespace tessmark::content_browser {
namespace {

using storage::StorageError;
// The pin rank of a record that is not pinned. As the largest value it sorts after the pinned
// ranks under the ascending order by pin_rank, and the SQL below writes the same number out as
// 9223372036854775807.
constexpr std::int64_t kUnpinned = INT64_MAX;

StorageError invalid_query() { return StorageError::invalid_data("content_query_invalid"); }

struct Unit {
  std::string key;
  std::optional<std::string> group_id;
  std::int64_t entered_at = 0, pin_rank = 0, restoration = 0;
  // Members keep the order in which the reader returned them, and the first one stands for the
  // unit in the list. The pinned list is the part of members whose own rank is not kUnpinned.
  std::vector<RecordRef> members, pinned;
};

StorageResult<ContentCursor> decode_cursor(const std::string& text, const std::string& fingerprint) {
  // The length is checked before decoding, so an oversized text costs no work.
  if (text.size() > 4096) return std::unexpected(invalid_query());
  auto bytes = base64url_decode(text);
  if (!bytes) return std::unexpected(invalid_query());
  // The fields come back in the order of this list, which the indexes below depend on: 1 is the
  // time, 3 the pin, 4 the restoration.
  auto f = pinned_record_page::read_cursor_fields(*bytes, {"query", "time", "key", "pin", "restoration"});
  if (!f) return std::unexpected(invalid_query());
  auto time = pinned_record_page::json_i64((*f)[1]);
  auto pin = pinned_record_page::json_i64((*f)[3]);
  auto restoration = pinned_record_page::json_i64((*f)[4]);
  if (!(*f)[0].is_string() || !(*f)[2].is_string() || !time || !pin || !restoration) return std::unexpected(invalid_query());
  ContentCursor c{(*f)[0].get<std::string>(), *time, (*f)[2].get<std::string>(), *pin, *restoration};
  // A cursor issued for other filters has another fingerprint and is refused. INT64_MIN is refused
  // for time and restoration because units_by_statement negates both, and that value has no
  // positive counterpart; the pin is compared as it is and needs no such test.
  if (c.query != fingerprint || c.time == INT64_MIN || c.restoration == INT64_MIN) return std::unexpected(invalid_query());
  return c;
}

// The page by the list statement over every matching record: for queries with filters.
StorageResult<records::ContentUnitPage> units_by_statement(storage::Connection& conn, const SqlStatement& unit_sql,
                                                           const std::string& times, const ContentQuery& query,
                                                           const std::optional<records::ContentPosition>& after) {
  // The statement uses plain question marks, so values must be added in the order in which they
  // appear in the text: first those of the unit statement, then the keyset, then the limit. The
  // times text brings no values of its own.
  storage::SqlValues values = unit_sql.values;
  std::string keyset;
  if (after) {
    // Negating time and restoration turns the mixed order, pin and key ascending but the other two
    // descending, into one ascending row comparison. After a unit with time 100, an equally pinned
    // unit with time 90 follows, since -90 > -100; at equal time and restoration the key decides.
    keyset = "WHERE (pin_rank,-entered_at,-restoration,unit_key)>(?,?,?,?)";
    values.emplace_back(after->pin);
    values.emplace_back(-after->time);
    values.emplace_back(-after->restoration);
    values.emplace_back(after->key);
  }
  // One unit more than the page holds is requested, so that content_query_run can tell whether
  // another page exists: a limit of 50 asks for 51.
  values.emplace_back(static_cast<std::int64_t>(query.limit) + 1);
  // A record outside any group is a unit of its own: only grouped records are aggregated, and
  // only the page's groups look their members up again, so no step sorts, groups or indexes
  // the whole list beyond the one bounded sort of the page.
  const std::string sql =
      "WITH base AS MATERIALIZED (" + unit_sql.sql + "), group_times AS MATERIALIZED (" + times + "),\n" +
      "grouped AS MATERIALIZED (SELECT * FROM base WHERE group_id IS NOT NULL),\n"
      "units AS MATERIALIZED (\n"
      "SELECT unit_key,entered_at,pin_rank,restoration,1 AS members,kind,id FROM base WHERE group_id IS NULL\n"
      "UNION ALL\n"
      "SELECT unit_key,MAX(MAX(entered_at,COALESCE(group_times.created_at_ms,entered_at))) AS entered_at,MIN(pin_rank) AS "
      "pin_rank,\nMAX(restoration) AS restoration,count(*) AS members,NULL,NULL\n"
      "FROM grouped LEFT JOIN group_times ON group_times.id=grouped.group_id GROUP BY unit_key),\n"
      "totals AS (SELECT count(*) AS total,COALESCE(sum(members),0) AS records,\n"
      "COALESCE(sum(pin_rank<9223372036854775807),0) AS pins FROM units),\n"
      "page AS MATERIALIZED (SELECT * FROM units " + keyset + "\n"
      "ORDER BY pin_rank,entered_at DESC,restoration DESC,unit_key LIMIT ?),\n"
      "members AS (SELECT unit_key,kind,id,NULL AS group_id,pin_rank,entered_at,restoration FROM page WHERE id IS NOT NULL\n"
      "UNION ALL SELECT unit_key,kind,id,group_id,pin_rank,entered_at,restoration FROM grouped\n"
      "WHERE unit_key IN (SELECT unit_key FROM page WHERE id IS NULL))\n"
      "SELECT totals.total,totals.records,totals.pins,\n"
      "page.unit_key,page.entered_at,page.pin_rank,page.restoration,\n"
      "members.kind,members.id,members.group_id,members.pin_rank\n"
      "FROM totals LEFT JOIN page ON 1 LEFT JOIN members ON members.unit_key=page.unit_key\n"
      "ORDER BY page.pin_rank,page.entered_at DESC,page.restoration DESC,page.unit_key,\n"
      "members.entered_at DESC,members.restoration DESC,members.kind,members.id";
  // A group's time is the latest of its members' times, raised to its entry in group_times if that
  // is later: members at 10 and 20 with a group time of 30 give 30. Pin rank takes the smallest
  // value, so one pinned member pins the group. The final order keeps the rows of a unit together,
  // newest member first.
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = storage::bind_sql_values(*stmt, values); !b) return std::unexpected(b.error());
  records::ContentUnitPage page;
  auto walked = stmt->each_row([&](const storage::Row& row) -> StorageResult<void> {
    auto t = row.get_i64(0), r = row.get_i64(1), p = row.get_i64(2);
    if (!t || !r || !p) return std::unexpected(!t ? t.error() : !r ? r.error() : p.error());
    // The totals repeat on each row and cover the whole list, because they are counted from units
    // before the keyset and the limit apply.
    page.total = *t, page.records = *r, page.pins = *p;
    auto key = row.get_opt_text(3);
    if (!key) return std::unexpected(key.error());
    // When the page is empty, the left joins still yield one row that carries the totals and a
    // null key. There is no unit to add, but the totals are kept.
    if (!*key) return {};
    // A change of key starts a new unit. This works only while the statement's ORDER BY keeps the
    // rows of one unit adjacent.
    if (page.units.empty() || page.units.back().key != **key) {
      records::ContentUnit u;
      u.key = **key;
      auto e = row.get_i64(4), pr = row.get_i64(5), rs = row.get_i64(6);
      // The group id comes from the unit's first member row; it is null for a record outside any
      // group.
      auto g = row.get_opt_text(9);
      if (!e || !pr || !rs || !g) return std::unexpected(!e ? e.error() : !pr ? pr.error() : !rs ? rs.error() : g.error());
      u.entered_at = *e, u.pin_rank = *pr, u.restoration = *rs, u.group_id = *g;
      page.units.push_back(std::move(u));
    }
    auto kind_text = row.get_text(7);
    auto id = row.get_text(8);
    auto member_pin = row.get_i64(10);
    if (!kind_text || !id || !member_pin)
      return std::unexpected(!kind_text ? kind_text.error() : !id ? id.error() : member_pin.error());
    auto kind = storage::parse_tag_record_kind(*kind_text);
    if (!kind) return std::unexpected(kind.error());
    page.units.back().members.push_back({*kind, std::move(*id), *member_pin});
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return page;
}

}  // namespace

StorageResult<Json> content_query_run(StorageState& store, const ContentQuery& query) {
  auto unit_sql = content_unit_sql(query);
  if (!unit_sql) return std::unexpected(unit_sql.error());
  // For the other scopes the times query returns no rows, so a group's time falls back to the
  // times of its members.
  const bool grouped_time = query.scope == "all" || query.scope == "history";
  const std::string times =
      grouped_time ? records::group_times_statement() : "SELECT id,created_at_ms FROM content_groups WHERE 0";
  const std::string fingerprint = content_query_fingerprint(query);
  std::optional<ContentCursor> cursor;
  // The cursor is decoded before the connection is locked, so a bad one is refused without waiting
  // for the store.
  if (query.cursor) {
    auto c = decode_cursor(*query.cursor, fingerprint);
    if (!c) return std::unexpected(c.error());
    cursor = *c;
  }
  auto guard = storage::storage_lock_connection(store);
  if (!guard) return std::unexpected(guard.error());
  storage::Connection& conn = guard->connection();
  auto tx = storage::Transaction::begin(conn);
  if (!tx) return std::unexpected(tx.error());

  std::optional<records::ContentPosition> after;
  // ContentPosition takes pin, time, restoration and key, in sort order; ContentCursor holds the
  // time first and the key before the pin, so the fields are placed one by one.
  if (cursor) after = records::ContentPosition{cursor->pin, cursor->time, cursor->restoration, cursor->key};
  // The three readers return the same page type, and the first test that holds decides. The code
  // below takes a unit beyond the limit as the sign of a next page, whichever reader ran.
  auto read = records::content_units_from_keys(query)     ? records::content_unit_page(store, conn, query, after)
              : records::content_search_from_keys(query) ? records::content_search_page(store, conn, query, after)
                                                         : units_by_statement(conn, *unit_sql, times, query, after);
  if (!read) return std::unexpected(read.error());
  const std::int64_t total = read->total, records = read->records, pins = read->pins;
  std::vector<Unit> units;
  for (auto& cu : read->units) {
    Unit u;
    u.key = std::move(cu.key);
    u.group_id = std::move(cu.group_id);
    u.entered_at = cu.entered_at, u.pin_rank = cu.pin_rank, u.restoration = cu.restoration;
    for (auto& m : cu.members) {
      RecordRef ref{m.kind, std::move(m.id)};
      // The pinned list takes a copy first, because the next line moves the reference away.
      if (m.pin_rank != kUnpinned) u.pinned.push_back(ref);
      u.members.push_back(std::move(ref));
    }
    units.push_back(std::move(u));
  }

  Json page = Json::object();
  std::optional<std::string> next;
  // The extra unit is dropped and the cursor names the last one kept. As the keyset comparison is
  // strict, the dropped unit opens the next page: with a limit of 2 and units A, B, C, the cursor
  // names B and the next page starts at C.
  if (units.size() > query.limit) {
    units.resize(query.limit);
    const Unit& last = units.back();
    next = content_cursor_encode({fingerprint, last.entered_at, last.key, last.pin_rank, last.restoration});
  }
  Json items = Json::array();
  if (!units.empty()) {
    // The data directory is needed just for loading records, so an empty page succeeds even in a
    // store that has none.
    auto dir = store.data_dir();
    if (!dir) return std::unexpected(StorageError::invalid_data("当前存储没有磁盘数据目录，无法解析 managed asset"));
    std::vector<RecordRef> firsts;
    // front() needs a member in each unit; units_by_statement ensures this by adding one in the
    // same row step that creates the unit.
    for (const auto& u : units) firsts.push_back(u.members.front());
    auto loaded = content_items_load(conn, *dir, firsts, true);
    if (!loaded) return std::unexpected(loaded.error());
    // Loaded records are looked up by kind and id together, since two kinds may share an id, and
    // the lookup frees the loop below from the order in which they were returned.
    std::unordered_map<std::string, Json> by_ref;
    for (auto& item : *loaded)
      by_ref.emplace(item["reference"]["kind"].get<std::string>() + ":" + item["reference"]["id"].get<std::string>(),
                     std::move(item));
    // A search of nothing but white space trims to empty and gets no excerpts.
    const std::string term = pinned_record_page::trim_search(query.search);
    for (const auto& u : units) {
      const RecordRef& first = u.members.front();
      auto it = by_ref.find(std::string(storage::record_kind_text(first.kind)) + ":" + first.id);
      // A unit whose first record was not loaded is left out, so a page may hold fewer items than
      // the limit. The cursor was set earlier and still moves past it.
      if (it == by_ref.end()) continue;
      Json item = std::move(it->second);
      by_ref.erase(it);
      if (!term.empty()) {
        Json& record = item["record"];
        auto excerpt = pinned_record_page::search_content_excerpt(conn, first.kind, first.id, query.search);
        if (!excerpt) return std::unexpected(excerpt.error());
        if (*excerpt) record["searchExcerpt"] = **excerpt;
        auto pending = record.find("privacyReviewPending");
        // The note excerpt is added only when the record is not marked as awaiting privacy review;
        // the content excerpt above does not depend on that mark.
        if (!(pending != record.end() && pending->is_boolean() && pending->get<bool>())) {
          auto note = pinned_record_page::search_note_excerpt(conn, first.kind, first.id, query.search);
          if (!note) return std::unexpected(note.error());
          if (*note) record["searchNoteExcerpt"] = **note;
        }
      }
      Json entry = Json::object();
      entry["key"] = u.key;
      entry["groupId"] = u.group_id ? Json(*u.group_id) : Json(nullptr);
      entry["record"] = std::move(item);
      entry["matchingMembers"] = Json::array();
      for (const auto& m : u.members) entry["matchingMembers"].push_back(record_ref_to_json(m));
      entry["pinnedMembers"] = Json::array();
      for (const auto& m : u.pinned) entry["pinnedMembers"].push_back(record_ref_to_json(m));
      entry["pinned"] = u.pin_rank < kUnpinned;
      items.push_back(std::move(entry));
    }
  }
  auto counted = records::content_scope_counts(conn, query);
  if (!counted) return std::unexpected(counted.error());
  Json kinds = Json::array();
  for (RecordKind kind : counted->kinds) kinds.push_back(std::string(storage::record_kind_text(kind)));
  const std::int64_t archived = counted->archived, favorites = counted->favorites;
  // The reply is filled in after the commit, so a failed commit returns its error and no page.
  if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  page["items"] = std::move(items);
  page["nextCursor"] = next ? Json(*next) : Json(nullptr);
  page["total"] = total;
  page["recordCount"] = records;
  page["pinnedCount"] = pins;
  page["availableKinds"] = std::move(kinds);
  page["archivedCount"] = archived;
  page["favoriteCount"] = favorites;
  return page;
}

}  // namespace tessmark::content_browser
