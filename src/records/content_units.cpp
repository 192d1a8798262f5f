// The content list's units read from the list keys: pinned units, then the unpinned ones in
// list order by walking the keys' time index and the group creation times together, so a page
// reads about as many keys as it shows. Totals and scope counts come from the kept counts.
#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/memory.h"
#include "records/list_key_reads.h"
#include "records/record_lists.h"
#include "records/records.h"
#include "storage/list_key_mirror.h"
#include "storage/group_times.h"
#include "storage/list_key_order_times.h"
#include "storage/record_facets.h"
#include "storage/record_text_index.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/text.h"

namespace tessmark::records {
namespace {

using storage::Connection;
using storage::RecordKind;
using storage::StorageError;
constexpr std::int64_t kUnpinned = INT64_MAX;

struct ScopeSql {
  std::string where;        // over the key rows, alias k
  std::string time, rest;   // the record's list time and restore order
  std::string index;        // the time index the walk reads
  std::string pin_list;
  bool grouped_time = false;  // groups sort at least at their creation time
  std::optional<std::string> month;  // bound as ?9 wherever `where` is used

  StorageResult<void> bind_month(storage::Statement& stmt) const {
    if (!month) return {};
    return stmt.bind(kMonthParameter, *month);
  }
  static constexpr int kMonthParameter = 9;
};

ScopeSql scope_sql(const ContentQuery& q) {
  ScopeSql s;
  s.time = "k.entered_at";
  s.rest = "k.restoration";
  s.index = "idx_list_keys_entered";
  s.pin_list = q.scope == "all" ? "history" : q.scope;
  if (q.scope == "history") s.where = "(k.archived = 0 OR k.history_pinned = 1)";
  else if (q.scope == "archive") s.where = "k.archived = 1";
  else if (q.scope == "favorites") {
    s.where = "k.favorite = 1";
    s.time = "k.favorite_at";
    s.rest = "0";
    s.index = "idx_list_keys_favorite";
  } else s.where = "1";
  if (q.kind) s.where += " AND k.kind = '" + std::string(storage::record_kind_text(*q.kind)) + "'";
  if (q.month) {
    // One archive month's keys, walked in list order by their own index.
    s.month = q.month;
    s.where += " AND k.archived_month = ?9";
    s.index = "idx_list_keys_month";
  }
  s.grouped_time = q.scope == "all" || q.scope == "history";
  return s;
}

// The key position of a unit in list order: pinned first (higher position first), then newer,
// then the later restore, then the key's bytes.
bool unit_before(std::int64_t pin_a, std::int64_t time_a, std::int64_t rest_a, const std::string& key_a,
                 std::int64_t pin_b, std::int64_t time_b, std::int64_t rest_b, const std::string& key_b) {
  if (pin_a != pin_b) return pin_a < pin_b;
  if (time_a != time_b) return time_a > time_b;
  if (rest_a != rest_b) return rest_a > rest_b;
  return key_a < key_b;
}

// Whether a key row is one of the scope's rows, as ScopeSql::where tests it (the kind and
// month aside).
bool in_scope(const ContentQuery& q, const storage::ListKeyValues& k) {
  if (q.scope == "history") return !k.archived || k.history_pinned;
  if (q.scope == "archive") return k.archived;
  if (q.scope == "favorites") return k.favorite;
  return true;
}

// A scope's grouped key rows and their groups as the key rows' copy counted them, kept while
// none of the copy's grouped rows changes (its group stamps hold): most writes touch none.
struct KeptGroupCount {
  std::string scope;
  std::optional<RecordKind> kind;
  std::array<std::uint64_t, 3> stamps{};
  std::int64_t rows = 0, groups = 0;
};
using KeptGroupCounts = std::vector<KeptGroupCount>;

// The grouped rows of the query's scope and kind and their distinct groups; false (nothing
// counted) where the copy cannot serve this snapshot.
StorageResult<bool> grouped_in_scope(storage::StorageState& store, Connection& conn, const ContentQuery& q,
                                     std::int64_t& rows, std::int64_t& groups) {
  return with_list_key_mirror(store, conn, [&](const storage::ListKeyMirror& mirror) {
    std::array<std::uint64_t, 3> stamps{};
    for (RecordKind kind : storage::kRecordKinds) stamps[static_cast<int>(kind)] = mirror.group_stamp(kind);
    auto count = [&] {
      rows = 0;
      std::unordered_set<const std::string*> seen;  // the copy holds each group id once
      for (RecordKind kind : storage::kRecordKinds) {
        if (q.kind && *q.kind != kind) continue;
        mirror.each_grouped(kind, [&](std::int64_t, const storage::ListKeyValues& k) {
          if (!in_scope(q, k)) return;
          ++rows;
          seen.insert(k.group_id);
        });
      }
      groups = static_cast<std::int64_t>(seen.size());
    };
    auto slot = store.content_group_counts.lock();
    if (!slot) return count();  // counted, not kept
    auto& held = **slot;
    if (!held) held = std::make_shared<KeptGroupCounts>();
    auto& kept = *std::static_pointer_cast<KeptGroupCounts>(held);
    auto it = std::find_if(kept.begin(), kept.end(), [&](const KeptGroupCount& k) { return k.scope == q.scope && k.kind == q.kind; });
    if (it != kept.end() && it->stamps == stamps) {
      rows = it->rows, groups = it->groups;
      return;
    }
    count();
    KeptGroupCount made{q.scope, q.kind, stamps, rows, groups};
    if (it != kept.end()) *it = std::move(made);
    else kept.push_back(std::move(made));
  });
}

bool after_position(const ContentUnit& u, const std::optional<ContentPosition>& c) {
  return !c || unit_before(c->pin, c->time, c->restoration, c->key, u.pin_rank, u.entered_at, u.restoration, u.key);
}

struct Reader {
  Connection& conn;
  const ScopeSql& s;
  std::unordered_map<std::string, std::int64_t> pin_of;  // "kind:id" -> pin rank
  std::shared_ptr<const std::unordered_map<std::string, std::int64_t>> group_time =
      std::make_shared<const std::unordered_map<std::string, std::int64_t>>();

  std::int64_t pin(std::string_view kind, const std::string& id) const {
    auto it = pin_of.find(std::string(kind) + ":" + id);
    return it == pin_of.end() ? kUnpinned : it->second;
  }

  StorageResult<void> load_pins() {
    for (RecordKind kind : storage::kRecordKinds) {
      const auto& t = storage::record_kind_table(kind);
      auto pins = storage::pin_table_for_kind(t.text, s.pin_list);
      if (!pins) return std::unexpected(pins.error());
      // One look-up per pin: as a join, a store with statistics had SQLite build a Bloom
      // filter over every key first.
      auto stmt = conn.prepare_cached("SELECT id, rank FROM (SELECT (SELECT k.id FROM record_list_keys k INDEXED BY "
                                      "idx_list_keys_pk WHERE k.kind = '" + std::string(t.text) + "' AND k.pk = p." +
                                      pins->key_column + " AND " + s.where + ") AS id, -p.position AS rank FROM " +
                                      pins->pin_table + " p) WHERE id IS NOT NULL");
      if (!stmt) return std::unexpected(stmt.error());
      if (auto b = s.bind_month(*stmt); !b) return std::unexpected(b.error());
      auto walked = stmt->each_row([&](const storage::Row& r) -> StorageResult<void> {
        auto id = r.get_text(0);
        auto rank = r.get_i64(1);
        if (!id || !rank) return std::unexpected(!id ? id.error() : rank.error());
        pin_of[std::string(t.text) + ":" + *id] = *rank;
        return {};
      });
      if (!walked) return std::unexpected(walked.error());
    }
    return {};
  }

  StorageResult<void> load_group_times(storage::StorageState& store) {
    if (!s.grouped_time) return {};
    auto times = kept_group_creation_times(store, conn);
    if (!times) return std::unexpected(times.error());
    group_time = std::move(*times);
    return {};
  }

  // The unit of a record: itself, or its group's matching members with the group's time.
  StorageResult<std::optional<ContentUnit>> unit(const std::optional<std::string>& group, std::string_view kind,
                                                 const std::string& id, std::int64_t time, std::int64_t rest) {
    ContentUnit u;
    u.group_id = group;
    if (!group) {
      u.key = "record:" + std::string(kind) + ":" + id;
      u.entered_at = time;
      u.restoration = rest;
      u.pin_rank = pin(kind, id);
      u.members.push_back({*storage::record_kind_from_text(kind), id, u.pin_rank});
      return u;
    }
    u.key = *group;
    auto stmt = conn.prepare_cached("SELECT k.kind, k.id, " + s.time + ", " + s.rest +
                                    " FROM record_list_keys k INDEXED BY idx_list_keys_group WHERE k.group_id = ?1 AND " +
                                    s.where);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_all(*group); !b) return std::unexpected(b.error());
    if (auto b = s.bind_month(*stmt); !b) return std::unexpected(b.error());
    struct Row {
      std::string kind, id;
      std::int64_t time, rest;
    };
    std::vector<Row> rows;
    auto walked = stmt->each_row([&](const storage::Row& r) -> StorageResult<void> {
      auto k = r.get_text(0), i = r.get_text(1);
      auto t = r.get_i64(2), e = r.get_i64(3);
      if (!k || !i || !t || !e) return std::unexpected(!k ? k.error() : !i ? i.error() : !t ? t.error() : e.error());
      rows.push_back({std::move(*k), std::move(*i), *t, *e});
      return {};
    });
    if (!walked) return std::unexpected(walked.error());
    if (rows.empty()) return std::optional<ContentUnit>();
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
      if (a.time != b.time) return a.time > b.time;
      if (a.rest != b.rest) return a.rest > b.rest;
      if (a.kind != b.kind) return a.kind < b.kind;
      return a.id < b.id;
    });
    const auto gt = group_time->find(*group);
    u.entered_at = INT64_MIN;
    u.restoration = INT64_MIN;
    u.pin_rank = kUnpinned;
    for (const Row& r : rows) {
      u.entered_at = std::max(u.entered_at, gt == group_time->end() ? r.time : std::max(r.time, gt->second));
      u.restoration = std::max(u.restoration, r.rest);
      const std::int64_t p = pin(r.kind, r.id);
      u.pin_rank = std::min(u.pin_rank, p);
      u.members.push_back({*storage::record_kind_from_text(r.kind), r.id, p});
    }
    return u;
  }
};

}  // namespace

std::string group_times_statement() {
  return "SELECT id, MIN(created_at_ms) AS created_at_ms FROM (SELECT id, created_at_ms FROM content_groups WHERE "
         "created_at_ms IS NOT NULL UNION ALL SELECT group_id, MIN(legacy_created_at) FROM record_list_keys INDEXED BY "
         "idx_list_keys_legacy WHERE legacy_created_at IS NOT NULL GROUP BY group_id) GROUP BY id";
}

StorageResult<std::unordered_map<std::string, std::int64_t>> group_creation_times(Connection& conn) {
  std::unordered_map<std::string, std::int64_t> out;
  auto stmt = conn.prepare_cached(group_times_statement());
  if (!stmt) return std::unexpected(stmt.error());
  auto walked = stmt->each_row([&](const storage::Row& r) -> StorageResult<void> {
    auto id = r.get_text(0);
    auto at = r.get_i64(1);
    if (!id || !at) return std::unexpected(!id ? id.error() : at.error());
    auto [it, fresh] = out.try_emplace(*id, *at);
    if (!fresh) it->second = std::min(it->second, *at);
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return out;
}

StorageResult<std::shared_ptr<const std::unordered_map<std::string, std::int64_t>>> kept_group_creation_times(
    storage::StorageState& store, Connection& conn) {
  return storage::kept_group_times(store, conn, group_creation_times);
}

bool content_units_from_keys(const ContentQuery& q) {
  // A month of favorites would read every favorite's key row: the statement serves it.
  return (!q.month || q.scope != "favorites") && !q.start_timestamp && !q.end_timestamp && trim_unicode_white_space(q.search).empty() &&
         q.tag_ids.empty() && !q.groups_only && !q.ungrouped_only && !q.only_favorites;
}

StorageResult<ContentUnitPage> content_unit_page(storage::StorageState& store, Connection& conn, const ContentQuery& q,
                                                 const std::optional<ContentPosition>& after) {
  const ScopeSql s = scope_sql(q);
  const std::size_t wanted = static_cast<std::size_t>(q.limit) + 1;
  Reader reader{conn, s, {}};
  if (auto r = reader.load_pins(); !r) return std::unexpected(r.error());
  if (auto r = reader.load_group_times(store); !r) return std::unexpected(r.error());
  ContentUnitPage page;
  std::unordered_set<std::string> seen;
  std::vector<ContentUnit> pinned;
  for (const auto& [ref, rank] : reader.pin_of) {
    const auto colon = ref.find(':');
    const std::string kind = ref.substr(0, colon), id = ref.substr(colon + 1);
    auto found = conn.query_row(
        "SELECT group_id FROM record_list_keys WHERE kind = ?1 AND id = ?2",
        [](const storage::Row& r) { return r.get_opt_text(0); }, kind, id);
    if (!found) return std::unexpected(found.error());
    if (!*found) continue;
    const std::optional<std::string> group = std::move(**found);
    const std::string key = group ? *group : "record:" + ref;
    if (!seen.insert(key).second) continue;
    auto u = reader.unit(group, kind, id, 0, 0);
    if (!u) return std::unexpected(u.error());
    if (*u) pinned.push_back(std::move(**u));
  }
  // A single pinned record's own time and restore order.
  for (auto& u : pinned) {
    if (u.group_id) continue;
    const auto& m = u.members.front();
    auto row = conn.query_row(
        "SELECT " + s.time + ", " + s.rest + " FROM record_list_keys k WHERE k.kind = ?1 AND k.id = ?2",
        [](const storage::Row& r) -> StorageResult<std::pair<std::int64_t, std::int64_t>> {
          auto t = r.get_i64(0), e = r.get_i64(1);
          if (!t || !e) return std::unexpected(!t ? t.error() : e.error());
          return std::pair{*t, *e};
        },
        std::string(storage::record_kind_text(m.kind)), m.id);
    if (!row) return std::unexpected(row.error());
    if (*row) std::tie(u.entered_at, u.restoration) = **row;
  }
  std::sort(pinned.begin(), pinned.end(), [](const ContentUnit& a, const ContentUnit& b) {
    return unit_before(a.pin_rank, a.entered_at, a.restoration, a.key, b.pin_rank, b.entered_at, b.restoration, b.key);
  });
  page.pins = static_cast<std::int64_t>(pinned.size());
  for (auto& u : pinned)
    if (page.units.size() < wanted && after_position(u, after)) page.units.push_back(std::move(u));

  if (page.units.size() < wanted) {
    // Unpinned units after the position: none of their records is later than its time.
    std::optional<std::int64_t> bound;
    if (after && after->pin == kUnpinned) bound = after->time;
    std::vector<std::pair<std::int64_t, std::string>> groups;
    for (const auto& [id, at] : *reader.group_time)
      if (!bound || at <= *bound) groups.emplace_back(at, id);
    std::sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::size_t next_group = 0;
    auto walk = conn.prepare("SELECT k.kind, k.id, k.group_id, " + s.time + ", " + s.rest +
                             " FROM record_list_keys k INDEXED BY " + s.index + " WHERE " + s.where +
                             (bound ? " AND " + s.time + " <= ?1" : std::string()) + " ORDER BY " + s.time + " DESC" +
                             (s.rest == "0" ? std::string() : ", " + s.rest + " DESC"));
    if (!walk) return std::unexpected(walk.error());
    if (bound)
      if (auto b = walk->bind_all(*bound); !b) return std::unexpected(b.error());
    if (auto b = s.bind_month(*walk); !b) return std::unexpected(b.error());
    struct Head {
      std::string kind, id;
      std::optional<std::string> group;
      std::int64_t time = 0, rest = 0;
    };
    std::optional<Head> record;
    bool records_done = false;
    auto read_record = [&]() -> StorageResult<void> {
      record.reset();
      if (records_done) return {};
      auto has = walk->step();
      if (!has) return std::unexpected(has.error());
      if (!*has) {
        records_done = true;
        return {};
      }
      const storage::Row r = walk->row();
      auto k = r.get_text(0), i = r.get_text(1);
      auto g = r.get_opt_text(2);
      auto t = r.get_i64(3), e = r.get_i64(4);
      if (!k || !i || !g || !t || !e)
        return std::unexpected(!k ? k.error() : !i ? i.error() : !g ? g.error() : !t ? t.error() : e.error());
      record = Head{std::move(*k), std::move(*i), std::move(*g), *t, *e};
      return {};
    };
    if (auto r = read_record(); !r) return std::unexpected(r.error());
    std::vector<ContentUnit> batch;  // units of one time, ordered once the time is complete
    auto flush = [&] {
      std::sort(batch.begin(), batch.end(), [](const ContentUnit& a, const ContentUnit& b) {
        return unit_before(a.pin_rank, a.entered_at, a.restoration, a.key, b.pin_rank, b.entered_at, b.restoration,
                           b.key);
      });
      for (auto& u : batch)
        if (page.units.size() < wanted && after_position(u, after)) page.units.push_back(std::move(u));
      batch.clear();
    };
    for (;;) {
      const bool has_group = next_group < groups.size();
      if (!record && !has_group) break;
      const bool take_group = has_group && (!record || groups[next_group].first >= record->time);
      const std::int64_t head_time = take_group ? groups[next_group].first : record->time;
      if (!batch.empty() && head_time < batch.front().entered_at) {
        flush();
        if (page.units.size() >= wanted) break;
      }
      std::optional<ContentUnit> unit;
      if (take_group) {
        const std::string id = groups[next_group++].second;
        if (seen.insert(id).second) {
          auto u = reader.unit(id, "", "", 0, 0);
          if (!u) return std::unexpected(u.error());
          unit = std::move(*u);
        }
      } else {
        Head h = std::move(*record);
        if (auto r = read_record(); !r) return std::unexpected(r.error());
        if (seen.insert(h.group ? *h.group : "record:" + h.kind + ":" + h.id).second) {
          auto u = reader.unit(h.group, h.kind, h.id, h.time, h.rest);
          if (!u) return std::unexpected(u.error());
          unit = std::move(*u);
        }
      }
      // A unit later than where the walk stands lies before the position it started from.
      if (unit && unit->pin_rank == kUnpinned && unit->entered_at <= head_time) batch.push_back(std::move(*unit));
    }
    flush();
  }

  // Totals: records from the kept counts, units by folding the grouped records into groups. A
  // month has no kept count: its keys are counted by the month's index in one pass.
  if (s.month) {
    // From the key rows' in-memory copy where it serves this snapshot: the month's rows of
    // the scope, as the statement below counts them.
    std::int64_t in_month = 0, grouped_in_month = 0;
    std::unordered_set<const std::string*> month_groups;  // the copy holds each group id once
    auto served = with_list_key_mirror(store, conn, [&](const storage::ListKeyMirror& mirror) {
      for (RecordKind kind : storage::kRecordKinds) {
        if (q.kind && *q.kind != kind) continue;
        mirror.each_in_month(kind, *s.month, [&](std::int64_t, const storage::ListKeyValues& k) {
          if (!in_scope(q, k)) return;
          ++in_month;
          if (k.group_id) ++grouped_in_month, month_groups.insert(k.group_id);
        });
      }
    });
    if (!served) return std::unexpected(served.error());
    if (*served) {
      page.records = in_month;
      page.total = in_month - grouped_in_month + static_cast<std::int64_t>(month_groups.size());
      return page;
    }
    auto stmt = conn.prepare("SELECT count(*), count(k.group_id), count(DISTINCT k.group_id) FROM record_list_keys k "
                             "INDEXED BY idx_list_keys_month WHERE " + s.where);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = s.bind_month(*stmt); !b) return std::unexpected(b.error());
    auto counts = stmt->read_one([](const storage::Row& r) -> StorageResult<std::array<std::int64_t, 3>> {
      auto all = r.get_i64(0), grouped = r.get_i64(1), groups = r.get_i64(2);
      if (!all || !grouped || !groups) return std::unexpected(!all ? all.error() : !grouped ? grouped.error() : groups.error());
      return std::array{*all, *grouped, *groups};
    });
    if (!counts) return std::unexpected(counts.error());
    if (!*counts) return std::unexpected(StorageError::sqlite("Query returned no rows"));
    const auto [all, grouped, groups] = **counts;
    page.records = all;
    page.total = all - grouped + groups;
    return page;
  }
  auto records = conn.query_value<std::int64_t>(
      "SELECT COALESCE(sum(n), 0) FROM record_list_counts k WHERE " + s.where);
  if (!records) return std::unexpected(records.error());
  page.records = *records;
  // The scope's grouped rows and their groups, kept from the key rows' copy where it serves
  // this snapshot: the statement below walks every grouped key row of the scope (3-5 ms at 1M).
  std::int64_t grouped_rows = 0, groups = 0;
  auto served = grouped_in_scope(store, conn, q, grouped_rows, groups);
  if (!served) return std::unexpected(served.error());
  if (*served) {
    page.total = *records - grouped_rows + groups;
    return page;
  }
  auto grouped = conn.query_row(
      "SELECT count(*), count(DISTINCT k.group_id) FROM record_list_keys k INDEXED BY idx_list_keys_group "
      "WHERE k.group_id IS NOT NULL AND " + s.where,
      [](const storage::Row& r) -> StorageResult<std::pair<std::int64_t, std::int64_t>> {
        auto a = r.get_i64(0), b = r.get_i64(1);
        if (!a || !b) return std::unexpected(!a ? a.error() : b.error());
        return std::pair{*a, *b};
      });
  if (!grouped) return std::unexpected(grouped.error());
  page.total = *records - (*grouped)->first + (*grouped)->second;
  return page;
}

// A search or tag filter's page: every match is read once from its key row, counted, and kept
// only while it could still be on the page; groups fold their matching members. No match is
// written to a temporary table or sorted with the rest.
namespace {

// The list's pin ranks of one kind's pinned records, by primary key.
StorageResult<std::unordered_map<std::int64_t, std::int64_t>> pin_ranks(Connection& conn, RecordKind kind,
                                                                         const std::string& pin_list) {
  auto pins = storage::pin_table_for_kind(std::string(storage::record_kind_text(kind)), pin_list);
  if (!pins) return std::unexpected(pins.error());
  std::unordered_map<std::int64_t, std::int64_t> pin_of;
  auto stmt = conn.prepare_cached("SELECT " + pins->key_column + ", -position FROM " + pins->pin_table);
  if (!stmt) return std::unexpected(stmt.error());
  auto walked = stmt->each_row([&](const storage::Row& r) -> StorageResult<void> {
    auto pk = r.get_i64(0), rank = r.get_i64(1);
    if (!pk || !rank) return std::unexpected(!pk ? pk.error() : rank.error());
    pin_of.emplace(*pk, *rank);
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return pin_of;
}

}  // namespace

StorageResult<std::vector<std::int64_t>> statement_keys(Connection& conn, const SqlStatement& hits) {
  auto stmt = conn.prepare(hits.sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = storage::bind_sql_values(*stmt, hits.values); !b) return std::unexpected(b.error());
  std::vector<std::int64_t> keys;
  auto walked = stmt->each_row([&](const storage::Row& r) -> StorageResult<void> {
    if (r.is_null(0)) return {};  // a NULL key joins no key row
    auto pk = r.get_i64(0);
    if (!pk) return std::unexpected(pk.error());
    keys.push_back(*pk);
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

StorageResult<void> keep_tagged_keys(Connection& conn, storage::RecordKind kind, const std::vector<std::string>& tag_ids,
                                     std::optional<std::vector<std::int64_t>>& keys) {
  if (tag_ids.empty()) return {};
  // As record_filter_sql's collected tags: a record with any of them.
  const auto& t = storage::record_kind_table(kind);
  SqlStatement tagged;
  tagged.sql = "SELECT rt." + std::string(t.key_column) + " FROM " + std::string(t.tag_table) +
               " rt JOIN tags tf ON tf.tag_pk = rt.tag_pk WHERE tf.id IN (";
  for (std::size_t i = 0; i < tag_ids.size(); ++i) {
    tagged.sql += i ? ", ?" : "?";
    tagged.values.emplace_back(tag_ids[i]);
  }
  tagged.sql += ")";
  auto found = statement_keys(conn, tagged);
  if (!found) return std::unexpected(found.error());
  if (keys) {
    std::vector<std::int64_t> both;
    std::set_intersection(keys->begin(), keys->end(), found->begin(), found->end(), std::back_inserter(both));
    keys = std::move(both);
  } else {
    keys = std::move(*found);
  }
  return {};
}

namespace {

// A copy of the records in memory built in one read transaction on `conn`; an unbuilt copy
// when it cannot be (it is then built at its first use).
template <class Copy>
std::unique_ptr<Copy> build_on(Connection& conn, std::uint64_t revision) {
  auto fresh = std::make_unique<Copy>();
  try {
    auto tx = storage::Transaction::begin(conn);
    if (tx) {
      auto done = fresh->catch_up(conn, revision);
      if (done && *done && tx->commit()) return fresh;
    }
  } catch (const std::exception&) {
  }
  return std::make_unique<Copy>();
}

// Runs `build` on a reader of its own: the first builds read for a second at a million records,
// and a pooled reader held that long would keep the lists waiting.
void read_aside(storage::StorageState& store, const std::function<void(Connection&, std::uint64_t)>& build) {
  try {
    auto done = storage::storage_read_aside(store, [&](Connection& reader) { build(reader, store.revision.load()); });
    (void)done;  // without a reader the copies are built at their first use
  } catch (const std::exception&) {
  }
}

// A copy of the records in memory once built (`held`); null while its first build, which this
// starts, runs (`building`): the reads meanwhile answer by their statements. A store with one
// connection builds it in place at its first use.
template <class Copy>
Copy* built_in_background(storage::StorageState& store, std::unique_ptr<Copy>& held,
                          std::future<std::unique_ptr<Copy>>& building) {
  if (!held && store.read_pool.empty()) held = std::make_unique<Copy>();
  if (held) return held.get();
  if (!building.valid()) {
    try {
      building = std::async(std::launch::async, [&store] {
        std::unique_ptr<Copy> built;
        read_aside(store, [&](Connection& reader, std::uint64_t revision) { built = build_on<Copy>(reader, revision); });
        return built ? std::move(built) : std::make_unique<Copy>();
      });
    } catch (const std::system_error&) {
      held = std::make_unique<Copy>();
      return held.get();
    }
    return nullptr;
  }
  if (building.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return nullptr;
  held = building.get();
  return held.get();
}

}  // namespace

storage::RecordTextIndex* built_text_index(storage::StorageState& store, storage::StorageState::TextIndexSlot& slot) {
  return built_in_background(store, slot.index, slot.building);
}

storage::ListKeyMirror* built_list_key_mirror(storage::StorageState& store, storage::StorageState::KeyCopySlot& slot) {
  return built_in_background(store, slot.mirror, slot.building);
}

bool wait_for_record_copies(storage::StorageState& store, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  auto running = [](auto& slot) {
    return slot && (*slot)->building.valid() &&
           (*slot)->building.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  };
  for (;;) {
    bool building = false;
    if (auto slot = store.list_key_mirror.lock(); running(slot)) building = true;
    if (auto slot = store.text_index.lock(); running(slot)) building = true;
    if (!building) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    // Not on the future itself: the slot's lock would be held meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void start_record_copies(storage::StorageState& store, std::int64_t from_records,
                         std::function<void(Connection&)> then) {
  if (store.read_pool.empty()) return;  // built in place at their first use
  auto records = storage::storage_read_transaction(store, [](Connection& conn) {
    return conn.query_value<std::int64_t>("SELECT COALESCE(sum(n), 0) FROM record_list_counts");
  });
  if (!records || *records < from_records) return;
  // One after the other on one thread and one reader, the start's other work beside them.
  struct Builds {
    std::promise<std::unique_ptr<storage::ListKeyMirror>> keys;
    std::promise<std::unique_ptr<storage::RecordTextIndex>> words;
    bool build_keys = false, build_words = false;
  };
  auto builds = std::make_shared<Builds>();
  if (auto slot = store.list_key_mirror.lock(); slot && !(*slot)->mirror && !(*slot)->building.valid()) {
    (*slot)->building = builds->keys.get_future();
    builds->build_keys = true;
  }
  if (auto slot = store.text_index.lock(); slot && !(*slot)->index && !(*slot)->building.valid()) {
    (*slot)->building = builds->words.get_future();
    builds->build_words = true;
  }
  if (!builds->build_keys && !builds->build_words) return;
  try {
    // The store waits for both promises before it goes (~StorageState).
    std::thread([&store, builds, then = std::move(then)] {
      bool keys_given = false, words_given = false;
      read_aside(store, [&](Connection& reader, std::uint64_t revision) {
        if (builds->build_keys) {
          builds->keys.set_value(build_on<storage::ListKeyMirror>(reader, revision));
          keys_given = true;
        }
        if (builds->build_words) {
          // The archive's order times too, while the words' promise still holds the store open.
          if (auto times = build_on<storage::ListKeyOrderTimes>(reader, revision); times->rows() > 0)
            if (auto slot = store.list_key_order_times.lock(); slot && !**slot) **slot = std::move(times);
          if (then && keys_given) {
            try {
              then(reader);
            } catch (const std::exception&) {
            }
          }
          builds->words.set_value(build_on<storage::RecordTextIndex>(reader, revision));
          words_given = true;
        }
      });
      if (builds->build_keys && !keys_given) builds->keys.set_value(std::make_unique<storage::ListKeyMirror>());
      if (builds->build_words && !words_given) builds->words.set_value(std::make_unique<storage::RecordTextIndex>());
      // The builds' passing allocations stay in this thread's heap arena unless handed back.
      platform::return_free_heap_memory();
    }).detach();
  } catch (const std::system_error&) {
    if (builds->build_keys) builds->keys.set_value(std::make_unique<storage::ListKeyMirror>());
    if (builds->build_words) builds->words.set_value(std::make_unique<storage::RecordTextIndex>());
  }
}

StorageResult<std::vector<std::int64_t>> statement_keys(storage::StorageState& store, Connection& conn,
                                                        const SqlStatement& hits) {
  if (!hits.indexed) return statement_keys(conn, hits);
  std::optional<std::vector<std::int64_t>> indexed;
  SqlStatement rest_statement;
  {
    auto slot = store.text_index.lock();
    if (!slot) return std::unexpected(slot.error());
    storage::RecordTextIndex* index = built_text_index(store, **slot);
    auto current = index ? index->catch_up(conn, store.revision.load()) : StorageResult<bool>(false);
    if (!current) return std::unexpected(current.error());
    if (*current) {
      auto found = hits.indexed->words ? index->matches(conn, hits.indexed->kind, hits.indexed->term)
                                       : StorageResult<std::optional<std::vector<std::int64_t>>>(std::vector<std::int64_t>{});
      if (!found) return std::unexpected(found.error());
      indexed = std::move(*found);
      if (indexed && hits.indexed->legacy_at) {
        rest_statement = hits.indexed->rest;
        std::string list = "[";
        for (std::int64_t pk : index->legacy_group_candidates(hits.indexed->kind, hits.indexed->term))
          list += (list.size() > 1 ? "," : "") + std::to_string(pk);
        rest_statement.values.at(*hits.indexed->legacy_at) = list + "]";
      }
    }
  }
  if (!indexed) return statement_keys(conn, hits);
  auto rest = statement_keys(conn, hits.indexed->legacy_at ? rest_statement : hits.indexed->rest);
  if (!rest) return std::unexpected(rest.error());
  std::vector<std::int64_t> keys;
  keys.reserve(indexed->size() + rest->size());
  std::set_union(indexed->begin(), indexed->end(), rest->begin(), rest->end(), std::back_inserter(keys));
  return keys;
}

StorageResult<bool> with_list_key_mirror(storage::StorageState& store, Connection& conn,
                                         const std::function<void(const storage::ListKeyMirror&)>& read) {
  auto slot = store.list_key_mirror.lock();
  if (!slot) return std::unexpected(slot.error());
  storage::ListKeyMirror* mirror = built_list_key_mirror(store, **slot);
  if (!mirror) return false;
  auto current = mirror->catch_up(conn, store.revision.load());
  if (!current) return std::unexpected(current.error());
  if (!*current) return false;
  read(*mirror);
  return true;
}

namespace {

// A grouped match's member once its id is read.
struct NamedMember {
  RecordKind kind;
  std::string id;
  std::int64_t time, rest, pin;
};

// A group's unit: its members' latest entry (or the group's own creation, if later), latest
// restoration and best pin.
template <class M>
ContentUnit group_unit(const std::string& group, const std::vector<M>& members,
                       const std::unordered_map<std::string, std::int64_t>& group_time) {
  ContentUnit u;
  u.key = group;
  u.group_id = group;
  u.entered_at = INT64_MIN, u.restoration = INT64_MIN, u.pin_rank = kUnpinned;
  const auto gt = group_time.find(group);
  for (const M& m : members) {
    u.entered_at = std::max(u.entered_at, gt == group_time.end() ? m.time : std::max(m.time, gt->second));
    u.restoration = std::max(u.restoration, m.rest);
    u.pin_rank = std::min(u.pin_rank, m.pin);
  }
  return u;
}

// Members newest first, then by restoration, kind and id.
void add_members_in_order(ContentUnit& u, std::vector<NamedMember>& members) {
  std::sort(members.begin(), members.end(), [](const NamedMember& a, const NamedMember& b) {
    if (a.time != b.time) return a.time > b.time;
    if (a.rest != b.rest) return a.rest > b.rest;
    if (a.kind != b.kind) return storage::record_kind_text(a.kind) < storage::record_kind_text(b.kind);
    return a.id < b.id;
  });
  for (NamedMember& m : members) u.members.push_back({m.kind, std::move(m.id), m.pin});
}

// The same page as search_page_by_rows, with each match's list values read from the key rows'
// in-memory copy: only the records that may reach the page have their ids read. Absent when
// the copy cannot serve this snapshot.
StorageResult<std::optional<ContentUnitPage>> search_page_by_mirror(
    storage::StorageState& store, Connection& conn, const ContentQuery& q, const std::optional<ContentPosition>& after,
    const std::unordered_map<std::string, std::int64_t>& group_time) {
  const std::size_t wanted = static_cast<std::size_t>(q.limit) + 1;
  const std::string pin_list = q.scope == "all" ? "history" : q.scope;
  const bool favorites = q.scope == "favorites";
  struct Hit {
    RecordKind kind;
    std::int64_t pk, time, rest, pin;
  };
  std::map<std::string, std::vector<Hit>> groups;
  ContentUnitPage page;
  std::vector<std::pair<RecordKind, std::vector<std::int64_t>>> hits;
  std::vector<std::unordered_map<std::int64_t, std::int64_t>> pins;
  for (RecordKind kind : storage::kRecordKinds) {
    if (q.kind && *q.kind != kind) continue;
    auto ranks = pin_ranks(conn, kind, pin_list);
    if (!ranks) return std::unexpected(ranks.error());
    auto keys = statement_keys(store, conn, content_search_hits_statement(q, kind));
    if (!keys) return std::unexpected(keys.error());
    pins.push_back(std::move(*ranks));
    hits.emplace_back(kind, std::move(*keys));
  }
  // unit_before without the keys (no text made per comparison: a search may have many matches).
  auto triple_before = [](const Hit& a, const Hit& b) {
    if (a.pin != b.pin) return a.pin < b.pin;
    if (a.time != b.time) return a.time > b.time;
    return a.rest > b.rest;
  };
  // Only records that may reach the page need their ids (the last tie-break): those not
  // before the position and, past the first `wanted` sure to follow it, none after the
  // `wanted`-th of those. A tie with the position on every value is decided by the id.
  // The walk keeps only those: a common word matches far more records than a page holds.
  std::vector<Hit> sure, tied;
  std::optional<Hit> bound;  // the `wanted`-th best of those kept when last pruned
  std::size_t prune_at = std::max<std::size_t>(4 * wanted, 1024);
  auto prune = [&] {
    std::nth_element(sure.begin(), sure.begin() + static_cast<std::ptrdiff_t>(wanted - 1), sure.end(), triple_before);
    bound = sure[wanted - 1];
    std::erase_if(sure, [&](const Hit& h) { return triple_before(*bound, h); });
    prune_at = std::max(prune_at, 2 * sure.size());  // many ties with the bound stay linear
  };
  const std::optional<Hit> at =
      after ? std::optional<Hit>(Hit{RecordKind::kOcr, 0, after->time, after->restoration, after->pin}) : std::nullopt;
  std::optional<ContentUnitPage> unserved;
  auto served = with_list_key_mirror(store, conn, [&](const storage::ListKeyMirror& mirror) {
    for (std::size_t i = 0; i < hits.size(); ++i) {
      const RecordKind kind = hits[i].first;
      auto walk = mirror.walk(kind);
      for (std::int64_t pk : hits[i].second) {
        const auto k = walk.find(pk);
        if (!k) continue;
        if (favorites ? !k->favorite : q.scope == "archive" ? !k->archived
                                       : q.scope == "history" && k->archived && !k->history_pinned)
          continue;
        if ((q.groups_only && !k->group_id) || (q.only_favorites && !k->favorite)) continue;
        if (q.month && (!k->archived_month || *k->archived_month != *q.month)) continue;
        const std::optional<std::int64_t> time = favorites ? k->favorite_at : std::optional<std::int64_t>(k->entered_at);
        // A missing time passes no time bound; with none, the rows' own read decides.
        if ((q.start_timestamp && (!time || *time < *q.start_timestamp)) ||
            (q.end_timestamp && (!time || *time > *q.end_timestamp)))
          continue;
        if (!time) {
          unserved = ContentUnitPage();
          return;
        }
        const auto pinned = pins[i].find(pk);
        const Hit hit{kind, pk, *time, favorites ? 0 : k->restoration, pinned == pins[i].end() ? kUnpinned : pinned->second};
        ++page.records;
        if (k->group_id) {
          groups[*k->group_id].push_back(hit);
          continue;
        }
        ++page.total;
        if (hit.pin != kUnpinned) ++page.pins;
        if (at && !triple_before(*at, hit)) {
          if (!triple_before(hit, *at)) tied.push_back(hit);
          continue;
        }
        if (bound && triple_before(*bound, hit)) continue;
        sure.push_back(hit);
        if (sure.size() >= prune_at) prune();
      }
    }
  });
  if (!served) return std::unexpected(served.error());
  if (!*served || unserved) return std::optional<ContentUnitPage>();
  if (sure.size() > wanted) prune();
  sure.insert(sure.end(), tied.begin(), tied.end());
  auto id_of = conn.prepare_cached("SELECT id FROM record_list_keys INDEXED BY idx_list_keys_pk WHERE kind = ?1 AND pk = ?2");
  if (!id_of) return std::unexpected(id_of.error());
  auto read_id = [&](const Hit& h) -> StorageResult<std::optional<std::string>> {
    id_of->reset();
    if (auto b = id_of->bind_all(std::string(storage::record_kind_text(h.kind)), h.pk); !b) return std::unexpected(b.error());
    auto id = id_of->read_one([](const storage::Row& row) { return row.get_text(0); });
    if (!id) return std::unexpected(id.error());
    if (!*id) return std::optional<std::string>();
    return std::optional<std::string>(std::move(**id));
  };
  std::vector<ContentUnit> best;
  auto before = [](const ContentUnit& a, const ContentUnit& b) {
    return unit_before(a.pin_rank, a.entered_at, a.restoration, a.key, b.pin_rank, b.entered_at, b.restoration, b.key);
  };
  auto keep = [&](ContentUnit u) {
    if (!after_position(u, after)) return;
    if (best.size() >= wanted) {
      if (!before(u, best.front())) return;
      std::pop_heap(best.begin(), best.end(), before);
      best.pop_back();
    }
    best.push_back(std::move(u));
    std::push_heap(best.begin(), best.end(), before);
  };
  for (const Hit& h : sure) {
    auto id = read_id(h);
    if (!id) return std::unexpected(id.error());
    if (!*id) return std::optional<ContentUnitPage>();  // the copy and the rows disagree
    ContentUnit u;
    u.key = "record:" + std::string(storage::record_kind_text(h.kind)) + ":" + **id;
    u.entered_at = h.time, u.restoration = h.rest, u.pin_rank = h.pin;
    u.members.push_back({h.kind, std::move(**id), h.pin});
    keep(std::move(u));
  }
  for (auto& [group, members] : groups) {
    ContentUnit u = group_unit(group, members, group_time);
    ++page.total;
    if (u.pin_rank != kUnpinned) ++page.pins;
    if (!after_position(u, after) || (best.size() >= wanted && !before(u, best.front()))) continue;
    std::vector<NamedMember> named;
    for (const Hit& m : members) {
      auto id = read_id(m);
      if (!id) return std::unexpected(id.error());
      if (!*id) return std::optional<ContentUnitPage>();
      named.push_back({m.kind, std::move(**id), m.time, m.rest, m.pin});
    }
    add_members_in_order(u, named);
    keep(std::move(u));
  }
  std::sort_heap(best.begin(), best.end(), before);
  page.units = std::move(best);
  return std::optional<ContentUnitPage>(std::move(page));
}

// Each match's list values read by joining its key row.
StorageResult<ContentUnitPage> search_page_by_rows(Connection& conn, const ContentQuery& q,
                                                   const std::optional<ContentPosition>& after) {
  const std::size_t wanted = static_cast<std::size_t>(q.limit) + 1;
  const std::string pin_list = q.scope == "all" ? "history" : q.scope;
  std::unordered_map<std::string, std::int64_t> group_time;
  if (q.scope == "all" || q.scope == "history") {
    auto times = group_creation_times(conn);
    if (!times) return std::unexpected(times.error());
    group_time = std::move(*times);
  }
  ContentUnitPage page;
  // The best units after the position so far, at most `wanted`, as a heap whose top is the one
  // latest in list order.
  std::vector<ContentUnit> best;
  auto before = [](const ContentUnit& a, const ContentUnit& b) {
    return unit_before(a.pin_rank, a.entered_at, a.restoration, a.key, b.pin_rank, b.entered_at, b.restoration, b.key);
  };
  // Whether a unit with these values could be kept, before its key is made: only a tie on
  // every value with the position or the last kept unit needs the key.
  auto may_keep = [&](std::int64_t pin, std::int64_t time, std::int64_t rest) {
    if (after && unit_before(pin, time, rest, "", after->pin, after->time, after->restoration, "")) return false;
    if (best.size() < wanted) return true;
    const ContentUnit& last = best.front();
    return !unit_before(last.pin_rank, last.entered_at, last.restoration, "", pin, time, rest, "");
  };
  auto keep = [&](ContentUnit u) {
    if (!after_position(u, after)) return;
    if (best.size() >= wanted) {
      if (!before(u, best.front())) return;
      std::pop_heap(best.begin(), best.end(), before);
      best.pop_back();
    }
    best.push_back(std::move(u));
    std::push_heap(best.begin(), best.end(), before);
  };
  using Member = NamedMember;
  std::map<std::string, std::vector<Member>> groups;
  for (RecordKind kind : storage::kRecordKinds) {
    if (q.kind && *q.kind != kind) continue;
    const std::string k(storage::record_kind_text(kind));
    auto ranks = pin_ranks(conn, kind, pin_list);
    if (!ranks) return std::unexpected(ranks.error());
    const std::unordered_map<std::int64_t, std::int64_t>& pin_of = *ranks;
    const SqlStatement rows = content_search_rows_statement(q, kind);
    auto stmt = conn.prepare(rows.sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = storage::bind_sql_values(*stmt, rows.values); !b) return std::unexpected(b.error());
    auto walked = stmt->each_row([&](const storage::Row& r) -> StorageResult<void> {
      auto time = r.get_i64(2), rest = r.get_i64(3), pk = r.get_i64(4);
      if (!time || !rest || !pk) return std::unexpected(!time ? time.error() : !rest ? rest.error() : pk.error());
      const auto pinned = pin_of.find(*pk);
      const std::int64_t pin = pinned == pin_of.end() ? kUnpinned : pinned->second;
      ++page.records;
      if (!r.is_null(1)) {
        auto group = r.get_text(1), id = r.get_text(0);
        if (!group || !id) return std::unexpected(!group ? group.error() : id.error());
        groups[*group].push_back({kind, std::move(*id), *time, *rest, pin});
        return {};
      }
      ++page.total;
      if (pin != kUnpinned) ++page.pins;
      if (!may_keep(pin, *time, *rest)) return {};
      auto id = r.get_text(0);
      if (!id) return std::unexpected(id.error());
      ContentUnit u;
      u.key = "record:" + k + ":" + *id;
      u.entered_at = *time, u.restoration = *rest, u.pin_rank = pin;
      u.members.push_back({kind, std::move(*id), pin});
      keep(std::move(u));
      return {};
    });
    if (!walked) return std::unexpected(walked.error());
  }
  for (auto& [group, members] : groups) {
    ContentUnit u = group_unit(group, members, group_time);
    ++page.total;
    if (u.pin_rank != kUnpinned) ++page.pins;
    if (!after_position(u, after) || (best.size() >= wanted && !before(u, best.front()))) continue;
    add_members_in_order(u, members);
    keep(std::move(u));
  }
  std::sort_heap(best.begin(), best.end(), before);
  page.units = std::move(best);
  return page;
}

}  // namespace

StorageResult<ContentUnitPage> content_search_page(storage::StorageState& store, Connection& conn, const ContentQuery& q,
                                                   const std::optional<ContentPosition>& after) {
  static const std::unordered_map<std::string, std::int64_t> kNone;
  std::shared_ptr<const std::unordered_map<std::string, std::int64_t>> group_time;
  if (q.scope == "all" || q.scope == "history") {
    auto times = kept_group_creation_times(store, conn);
    if (!times) return std::unexpected(times.error());
    group_time = std::move(*times);
  }
  auto page = search_page_by_mirror(store, conn, q, after, group_time ? *group_time : kNone);
  if (!page) return std::unexpected(page.error());
  if (*page) return std::move(**page);
  return search_page_by_rows(conn, q, after);
}

StorageResult<ContentScopeCounts> content_scope_counts(Connection& conn, const ContentQuery& q) {
  std::string c0 = "1", c1 = "1";
  if (q.scope == "history") c1 = "(archived = 0 OR history_pinned = 1)";
  if (q.scope == "archive") c0 = c1 = "archived = 1";
  if (q.scope == "favorites") c0 = "favorite = 1";
  ContentScopeCounts out;
  auto stmt = conn.prepare_cached("SELECT kind, COALESCE(sum(CASE WHEN " + c0 + " THEN n END), 0), COALESCE(sum(CASE WHEN " +
                                  c0 + " AND archived = 1 THEN n END), 0), COALESCE(sum(CASE WHEN " + c1 +
                                  " AND favorite = 1 THEN n END), 0) FROM record_list_counts GROUP BY kind");
  if (!stmt) return std::unexpected(stmt.error());
  std::map<std::string, std::array<std::int64_t, 3>> by_kind;
  auto walked = stmt->each_row([&](const storage::Row& r) -> StorageResult<void> {
    auto k = r.get_text(0);
    auto a = r.get_i64(1), b = r.get_i64(2), c = r.get_i64(3);
    if (!k || !a || !b || !c) return std::unexpected(!k ? k.error() : !a ? a.error() : !b ? b.error() : c.error());
    by_kind[*k] = {*a, *b, *c};
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  for (RecordKind kind : storage::kRecordKinds) {
    const auto it = by_kind.find(std::string(storage::record_kind_text(kind)));
    if (it == by_kind.end()) continue;
    const auto [a, b, c] = it->second;
    if (a > 0) out.kinds.push_back(kind);
    out.archived += b;
    if (!q.kind || *q.kind == kind) out.favorites += c;
  }
  return out;
}

}  // namespace tessmark::records
