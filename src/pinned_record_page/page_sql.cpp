// SQL building blocks of the record pages: the pinned-first ordering and group times, and
// the text helpers of the pages.

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "pinned_record_page/pinned_record_page.h"
#include "storage/list_key_mirror.h"
#include "storage/list_key_order_times.h"
#include "records/records.h"
#include "storage/page_cache.h"
#include "storage/record_facets.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/text.h"

namespace tessmark::pinned_record_page {
namespace {

// Length of the UTF-8 sequence starting with `lead`; 1 for stray bytes.
std::size_t seq_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

struct KindSql {
  std::string_view alias, legacy_key;
};
const KindSql& kind_sql(RecordKind kind) {
  static const KindSql k[] = {
      {"r", "imageGroup"},
      {"p", "recordGroup"},
      {"p", "recordGroup"},
  };
  return k[static_cast<int>(kind)];
}

StorageResult<std::optional<std::int64_t>> group_time_of(storage::Statement& stmt, const std::string& group,
                                                        std::string_view kind) {
  stmt.reset();
  if (auto b = stmt.bind_all(group, std::string(kind)); !b) return std::unexpected(b.error());
  auto at = stmt.read_one([](const storage::Row& row) { return row.get_opt_i64(0); });
  if (!at) return std::unexpected(at.error());
  return at->value_or(std::nullopt);
}

// Marks a match whose order time is not held.
constexpr std::int64_t kNoTime = std::numeric_limits<std::int64_t>::min();

// Each key's archive order time, kNoTime where the key is not an archived record; no value when
// the held times cannot answer this snapshot. The lock is held only while they are read.
StorageResult<std::optional<std::vector<std::int64_t>>> archive_order_times(StorageState& store, Connection& conn,
                                                                           RecordKind kind,
                                                                           const std::vector<std::int64_t>& keys) {
  using Times = std::optional<std::vector<std::int64_t>>;
  auto slot = store.list_key_order_times.lock();
  if (!slot) return std::unexpected(slot.error());
  auto& times = **slot;
  if (!times) times = std::make_unique<storage::ListKeyOrderTimes>();
  auto current = times->catch_up(conn, store.revision.load());
  if (!current) return std::unexpected(current.error());
  if (!*current) return Times();
  std::vector<std::int64_t> out;
  out.reserve(keys.size());
  auto walk = times->walk(kind);
  for (std::int64_t pk : keys) out.push_back(walk.find(pk).value_or(kNoTime));
  return Times(std::move(out));
}

}  // namespace

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); i += seq_len(static_cast<unsigned char>(text[i]))) ++n;
  return n;
}

std::string truncate_with_ellipsis(std::string_view text, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    i += seq_len(static_cast<unsigned char>(text[i]));
    ++count;
  }
  if (i >= text.size()) return std::string(text);
  return std::string(text.substr(0, i)) + "…";
}

std::string trim_search(std::string_view text) { return trim_unicode_white_space(text); }

StorageResult<void> read_transaction(Connection& conn, const std::function<StorageResult<void>()>& body) {
  auto tx = storage::Transaction::begin(conn);
  if (!tx) return std::unexpected(tx.error());
  if (auto r = body(); !r) return r;  // the transaction's destructor rolls back
  return tx->commit();
}

// A legacy group's time is the earliest valid creation time its (live, ungrouped) records
// carry, which their list keys hold already: read from the keys' index rather than from every
// record's JSON. Legacy groups without a valid time give no row, as a NULL time changes nothing.
std::string group_times_sql(const std::vector<RecordKind>& kinds) {
  std::string parts = "SELECT id,created_at_ms FROM content_groups";
  for (RecordKind kind : kinds)
    parts += " UNION ALL SELECT group_id AS id, MIN(legacy_created_at) AS created_at_ms FROM record_list_keys INDEXED BY "
             "idx_list_keys_legacy WHERE legacy_created_at IS NOT NULL AND kind='" +
             std::string(storage::record_kind_table(kind).text) + "' GROUP BY group_id";
  return "SELECT id,MIN(created_at_ms) AS created_at_ms FROM (" + parts + ") GROUP BY id";
}

StorageResult<std::string> pinned_order_sql(std::string_view kind_text, std::string_view pin_list,
                                            std::string_view filter_sql, std::string_view stamp_column) {
  auto pins = storage::pin_table_for_kind(kind_text, pin_list);
  if (!pins) return std::unexpected(pins.error());
  const RecordKind kind = *storage::record_kind_from_text(kind_text);
  const KindSql& ks = kind_sql(kind);
  const std::string k(kind_text), alias(ks.alias), prefix = alias + ".", key = pins->key_column;
  const bool history = pin_list == "history";
  // The list's filter picks the records; their pin, group and (in the history list) activity
  // are then read once each, keyed uniquely on the record, instead of one lookup per use.
  // The history list takes the record's time and group from its list key, so it reads only the
  // record's id and key here.
  const std::string select = "SELECT " + prefix + "id AS id, " + prefix + key + " AS pk" +
                             (history ? std::string() : ", " + std::string(stamp_column) + " AS own_stamp, " + prefix +
                                                            "unknown_json AS unknown_json");
  const std::string matched = select + " " + std::string(filter_sql);
  const std::string legacy = "json_type(matched.unknown_json,'$." + std::string(ks.legacy_key) + ".id')='text' THEN 'legacy:" +
                             k + ":' || json_extract(matched.unknown_json,'$." + std::string(ks.legacy_key) + ".id')";
  const std::string times = history ? group_times_sql({kind}) : "SELECT id,created_at_ms FROM content_groups WHERE 0";
  // In the history list a record's time, restore order and group are its list key's, which
  // hold the same expressions: one look-up per record instead of three joins and a JSON read.
  // The other lists have no activity to join, and their records' rows are read already.
  const std::string joined =
      history ? "SELECT matched.id AS id, k.activity_at AS stamp, matched.pk AS pk, k.restoration AS restoration, "
                "COALESCE(-pin.position, 9223372036854775807) AS pin_position, COALESCE(k.group_id, 'record:' || "
                "matched.pk) AS unit_key FROM matched CROSS JOIN record_list_keys k ON k.kind='" + k +
                    "' AND k.id=matched.id LEFT JOIN " + pins->pin_table + " pin ON pin." + key + " = matched.pk"
              : "SELECT matched.id AS id, matched.own_stamp AS stamp, matched.pk AS pk, 0 AS restoration, "
                "COALESCE(-pin.position, 9223372036854775807) AS pin_position, COALESCE(member.group_id, CASE WHEN " +
                    legacy + " END, 'record:' || matched.pk) AS unit_key FROM matched LEFT JOIN " + pins->pin_table +
                    " pin ON pin." + key + " = matched.pk LEFT JOIN content_group_members member ON member.kind='" + k +
                    "' AND member.record_id=matched.id";
  // `numbers` is materialized: a lookup of it per chosen record would otherwise number the
  // whole list again for each one when the planner expects a short list.
  return "WITH matched AS (" + matched + "), units AS (" + joined + "), group_times AS MATERIALIZED (" + times +
         "), filtered AS (SELECT units.id,MAX(units.stamp,COALESCE(group_times.created_at_ms,units.stamp)) AS "
         "stamp, units.pk,units.restoration,units.pin_position,units.unit_key FROM units LEFT JOIN group_times "
         "ON group_times.id=units.unit_key), ordered AS (SELECT *, pin_position < 9223372036854775807 AS is_pinned, "
         "ROW_NUMBER() OVER (ORDER BY pin_position, stamp DESC, restoration DESC, pk DESC) AS row_order FROM filtered), "
         "anchors AS (SELECT is_pinned, unit_key, MIN(row_order) AS first_row FROM ordered GROUP BY is_pinned, "
         "unit_key), numbers AS MATERIALIZED (SELECT is_pinned, unit_key, ROW_NUMBER() OVER (PARTITION BY is_pinned ORDER BY "
         "first_row DESC) AS display_index FROM anchors)";
}

StorageResult<std::vector<PinnedOrderRow>> pinned_order_rows(Connection& conn, std::string_view kind,
                                                             std::string_view pin_list, std::string_view filter_sql,
                                                             std::string_view stamp_column, const SqlValues& values) {
  auto with = pinned_order_sql(kind, pin_list, filter_sql, stamp_column);
  if (!with) return std::unexpected(with.error());
  // The units are numbered here rather than by joining `numbers`: SQLite joins the two window
  // results without an index, comparing every row with every unit (over 30 s at 70,000 rows).
  // The rows are ordered here too: the order is over integers only, where SQLite's sorter
  // compared whole records (most of the time of a long list). pk is unique within the kind, so
  // the order is total and equals `ordered`'s row_order, without the window pass over the list.
  auto stmt = conn.prepare(*with +
                           " SELECT id, stamp, pk, pin_position, restoration, pin_position < 9223372036854775807, "
                           "unit_key FROM filtered");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = storage::bind_sql_values(*stmt, values); !b) return std::unexpected(b.error());
  struct Listed {
    PinnedOrderRow row;
    int part;
    std::string unit;
  };
  std::vector<Listed> listed;
  auto walked = stmt->each_row([&](const storage::Row& row) -> StorageResult<void> {
    auto id = row.get_text(0);
    auto stamp = row.get_i64(1);
    auto pk = row.get_i64(2);
    auto pin = row.get_i64(3);
    auto restoration = row.get_i64(4);
    auto pinned = row.get_i64(5);
    auto unit = row.get_text(6);
    if (!id) return std::unexpected(id.error());
    if (!stamp) return std::unexpected(stamp.error());
    if (!pk) return std::unexpected(pk.error());
    if (!pin) return std::unexpected(pin.error());
    if (!restoration) return std::unexpected(restoration.error());
    if (!pinned) return std::unexpected(pinned.error());
    if (!unit) return std::unexpected(unit.error());
    listed.push_back({{std::move(*id), *stamp, *pk, *pin, 0, *restoration}, *pinned != 0 ? 1 : 0, std::move(*unit)});
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  std::sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
    const PinnedOrderRow &x = a.row, &y = b.row;
    if (x.pin_position != y.pin_position) return x.pin_position < y.pin_position;
    if (x.stamp != y.stamp) return x.stamp > y.stamp;
    if (x.restoration != y.restoration) return x.restoration > y.restoration;
    return x.pk > y.pk;
  });
  // Per row: its partition (pinned or not) and the order in which its unit first appeared there.
  std::vector<std::pair<int, std::int64_t>> unit_of_row;
  unit_of_row.reserve(listed.size());
  // Keyed by views of `listed`'s unit texts, which outlive the maps.
  std::unordered_map<std::string_view, std::int64_t> first_seen[2];
  first_seen[0].reserve(listed.size());
  std::vector<PinnedOrderRow> rows;
  rows.reserve(listed.size());
  for (Listed& l : listed) {
    auto [at, fresh] = first_seen[l.part].try_emplace(std::string_view(l.unit), 0);
    if (fresh) at->second = static_cast<std::int64_t>(first_seen[l.part].size());
    unit_of_row.emplace_back(l.part, at->second);
    rows.push_back(std::move(l.row));
  }
  // The newest unit of a partition carries the highest number, its oldest 1.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto [part, order] = unit_of_row[i];
    rows[i].display_index = static_cast<std::int64_t>(first_seen[part].size()) - order + 1;
  }
  return rows;
}

std::optional<HistoryMatchKeys> searched_list_matches(RecordKind kind, const ActiveQuery& q) {
  if (!records::list_search_served_by_keys(q)) return std::nullopt;
  HistoryMatchKeys out;
  out.with_archived = q.list_name.ends_with("_all");
  out.find = [kind, search = *q.search, tags = q.tag_ids](StorageState& store,
                                                          Connection& conn) -> StorageResult<std::vector<std::int64_t>> {
    auto found = records::list_search_keys(store, conn, kind, search);
    if (!found) return std::unexpected(found.error());
    std::optional<std::vector<std::int64_t>> keys = std::move(*found);
    if (auto r = records::keep_tagged_keys(conn, kind, tags, keys); !r) return std::unexpected(r.error());
    return std::move(*keys);
  };
  return out;
}

StorageResult<std::optional<std::vector<PinnedOrderRow>>> pinned_rows_from_keys(
    StorageState& store, Connection& conn, RecordKind kind, std::string_view pin_list, std::string_view filter_sql,
    const SqlValues& values, const HistoryMatchKeys* matches) {
  using Rows = std::optional<std::vector<PinnedOrderRow>>;
  const auto& table = storage::record_kind_table(kind);
  const std::string alias(kind_sql(kind).alias), key(table.key_column);
  // The favourites list orders by the favourite time its key row holds; the history list by
  // the activity time (and a group's time), with the restore order.
  const bool history = pin_list == "history";
  // The archive orders a search's matches by their own time (no group's), held in memory.
  const bool archive = pin_list == "archive";
  if (!history && !archive && pin_list != "favorites") return Rows();
  if (archive ? !(matches && matches->find) : !history && matches) return Rows();
  if (archive && !matches->narrows_filter) {
    // Every archived key would be read by statement only to be given up: ask the copy first.
    auto ready = records::with_list_key_mirror(store, conn, [](const storage::ListKeyMirror&) {});
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return Rows();
  }
  // The filter alone picks the records (their keys only, or the matches' keys when known, without
  // reading a record row); the rest comes from memory.
  auto keys = matches ? (matches->find ? matches->find(store, conn) : records::statement_keys(store, conn, matches->keys))
                      : records::statement_keys(conn, {"SELECT " + alias + "." + key + " " + std::string(filter_sql), values, {}});
  if (!keys) return std::unexpected(keys.error());
  std::unordered_map<std::int64_t, std::int64_t> pins;
  {
    auto stmt = conn.prepare("SELECT " + key + ", position FROM " +
                             std::string(history   ? table.history_pin_table
                                         : archive ? table.archive_pin_table
                                                   : table.favorites_pin_table));
    if (!stmt) return std::unexpected(stmt.error());
    auto walked = stmt->each_row([&](const storage::Row& r) -> StorageResult<void> {
      auto pk = r.get_i64(0), position = r.get_i64(1);
      if (!pk || !position) return std::unexpected(!pk ? pk.error() : position.error());
      pins[*pk] = -*position;
      return {};
    });
    if (!walked) return std::unexpected(walked.error());
  }
  // A group's time as group_times_sql gives it, read only for the groups that are listed.
  auto group_time = conn.prepare(
      "SELECT MIN(t) FROM (SELECT created_at_ms AS t FROM content_groups WHERE id = ?1 UNION ALL SELECT "
      "legacy_created_at FROM record_list_keys INDEXED BY idx_list_keys_legacy WHERE group_id = ?1 AND "
      "legacy_created_at IS NOT NULL AND kind = ?2)");
  if (!group_time) return std::unexpected(group_time.error());
  std::vector<std::int64_t> own_times;
  if (archive) {
    auto held = archive_order_times(store, conn, kind, *keys);
    if (!held) return std::unexpected(held.error());
    if (!*held) return Rows();
    own_times = std::move(**held);
  }
  std::optional<StorageError> failed;
  constexpr std::int64_t kUnpinned = std::numeric_limits<std::int64_t>::max();
  // Only what orders and numbers a row: sorting many matches moves no text.
  struct Listed {
    std::int64_t pin_position, stamp, restoration, pk;
    std::int64_t group;  // 0 for a record of its own, else the group's number from 1
  };
  std::vector<Listed> listed;
  listed.reserve(keys->size());
  std::size_t group_count = 0;
  bool complete = true;
  auto served = records::with_list_key_mirror(store, conn, [&](const storage::ListKeyMirror& mirror) {
    auto walk = mirror.walk(kind);
    std::unordered_map<const std::string*, std::pair<std::int64_t, std::optional<std::int64_t>>> groups;
    for (std::size_t i = 0; i < keys->size(); ++i) {
      const std::int64_t pk = (*keys)[i];
      auto v = walk.find(pk);
      auto pin = pins.find(pk);
      // A match by key is listed when its record is live (it has a key row) and in scope.
      if (!archive && matches && (!v || (v->archived && !matches->with_archived && pin == pins.end()))) continue;
      // A record the filter gives has its key row; a group named like a record's own unit
      // would share it: the rows answer those. An archive match is archived and has its time.
      if (!v || (v->group_id && v->group_id->starts_with("record:")) ||
          (archive ? !v->archived || own_times[i] == kNoTime : !history && !v->favorite_at)) {
        complete = false;
        return;
      }
      Listed l;
      l.pk = pk;
      l.restoration = history ? v->restoration : 0;
      l.stamp = history ? v->activity_at : archive ? own_times[i] : *v->favorite_at;
      l.pin_position = pin == pins.end() ? kUnpinned : pin->second;
      l.group = 0;
      if (v->group_id) {
        auto [at, fresh] = groups.try_emplace(v->group_id);
        if (fresh && history) {
          at->second.first = static_cast<std::int64_t>(groups.size());
          auto t = group_time_of(*group_time, *v->group_id, storage::record_kind_text(kind));
          if (!t) {
            failed = t.error();
            return;
          }
          at->second.second = *t;
        } else if (fresh) {
          at->second.first = static_cast<std::int64_t>(groups.size());
        }
        l.group = at->second.first;
        if (at->second.second) l.stamp = std::max(l.stamp, *at->second.second);
      }
      listed.push_back(l);
    }
    group_count = groups.size();
  });
  if (!served) return std::unexpected(served.error());
  if (failed) return std::unexpected(*failed);
  if (!*served || !complete) return Rows();
  std::sort(listed.begin(), listed.end(), [](const Listed& x, const Listed& y) {
    if (x.pin_position != y.pin_position) return x.pin_position < y.pin_position;
    if (x.stamp != y.stamp) return x.stamp > y.stamp;
    if (x.restoration != y.restoration) return x.restoration > y.restoration;
    return x.pk > y.pk;
  });
  // Numbered as in pinned_order_rows: per partition, the newest unit highest. A record of its
  // own is always a new unit; only a group's later members repeat one.
  std::int64_t units[2] = {0, 0};
  std::vector<std::int64_t> group_order[2] = {std::vector<std::int64_t>(group_count + 1, 0),
                                              std::vector<std::int64_t>(group_count + 1, 0)};
  std::vector<std::pair<int, std::int64_t>> unit_of_row;
  unit_of_row.reserve(listed.size());
  std::vector<PinnedOrderRow> rows(listed.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const Listed& l = listed[i];
    const int part = l.pin_position < kUnpinned ? 1 : 0;
    std::int64_t order = 0;
    if (l.group == 0) {
      order = ++units[part];
    } else {
      std::int64_t& seen = group_order[part][static_cast<std::size_t>(l.group)];
      if (seen == 0) seen = ++units[part];
      order = seen;
    }
    unit_of_row.emplace_back(part, order);
    PinnedOrderRow& r = rows[i];
    r.stamp = l.stamp, r.pk = l.pk, r.pin_position = l.pin_position, r.restoration = l.restoration;
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto [part, order] = unit_of_row[i];
    rows[i].display_index = units[part] - order + 1;
  }
  return Rows(std::move(rows));
}

StorageResult<std::unordered_map<std::int64_t, std::string>> record_ids_of_keys(Connection& conn, RecordKind kind,
                                                                                const std::vector<std::int64_t>& pks) {
  const auto& table = storage::record_kind_table(kind);
  auto stmt = conn.prepare_cached("SELECT id FROM " + std::string(table.record_table) + " WHERE " +
                                  std::string(table.key_column) + " = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  std::unordered_map<std::int64_t, std::string> out;
  for (std::int64_t pk : pks) {
    stmt->reset();
    if (auto b = stmt->bind_all(pk); !b) return std::unexpected(b.error());
    auto id = stmt->read_one([](const storage::Row& row) { return row.get_text(0); });
    if (!id) return std::unexpected(id.error());
    if (!*id) continue;
    out.emplace(pk, std::move(**id));
  }
  return out;
}

StorageResult<std::unordered_map<std::int64_t, std::string>> record_keys_of_ids(Connection& conn, RecordKind kind,
                                                                                const std::vector<std::string>& ids) {
  const auto& table = storage::record_kind_table(kind);
  auto stmt = conn.prepare_cached("SELECT " + std::string(table.key_column) + " FROM " +
                                  std::string(table.record_table) + " WHERE id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  std::unordered_map<std::int64_t, std::string> out;
  for (const std::string& id : ids) {
    stmt->reset();
    if (auto b = stmt->bind_all(id); !b) return std::unexpected(b.error());
    auto pk = stmt->read_one([](const storage::Row& row) { return row.get_i64(0); });
    if (!pk) return std::unexpected(pk.error());
    if (!*pk) continue;
    out.emplace(**pk, id);
  }
  return out;
}

}  // namespace tessmark::pinned_record_page
