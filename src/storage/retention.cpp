// Retention candidates: which active records of a kind fall outside the count and age limits
// (groups stand or fall together under the count limit; history pins protect), and the
// archive month of a record.
#include <ctime>
#include <map>
#include <set>

#include "storage/facet_sql.h"
#include "storage/record_facets.h"
#include "storage/storage_sql.h"

namespace tessmark::storage {

namespace {

// Picks the active records of one kind that the limits no longer keep, and names the archive month
// of a time. The query returns rows latest restored first; rows with one group id are gathered
// into a unit, which stands where its first row stood. Each unit is then judged in that order: a
// pin keeps it whole, age takes single members, and the count limit takes what is left of it.
// Nothing is deleted here, the caller gets the list.
struct ActiveRow {
  std::int64_t key = 0;
  std::string id;
  std::int64_t created = 0;
  std::int64_t restored = 0;
  bool pinned = false;
};

// The column order (key, id, created, group, restored, pinned) is what the reader below takes by
// number, so change both together.
std::string selection_sql(RecordKind kind) {
  const auto& k = record_kind_table(kind);
  std::string kt(k.text), table(k.record_table), key(k.key_column), time(k.time_column), group_key(k.legacy_group_key),
      pins(k.history_pin_table);
  std::string live = k.live_condition.empty() ? "1" : "r." + std::string(k.live_condition);
  std::string activity = "FROM record_activity a WHERE a.kind='" + kt + "' AND a.record_id=r.id)";
  // A record without an activity row falls back to its own time column.
  std::string created = "COALESCE((SELECT a.created_at_ms " + activity + ",r." + time + ")";
  std::string restored = "COALESCE((SELECT COALESCE(a.restored_at_ms,a.created_at_ms) " + activity + ",r." + time + ")";
  std::string restore_order = "COALESCE((SELECT a.restore_order " + activity + ",0)";
  // A membership row wins over the group id in unknown_json; the legacy prefix keeps old ids apart
  // from new ones. NULL means no group.
  std::string group = "COALESCE((SELECT m.group_id FROM content_group_members m WHERE m.kind='" + kt +
                      "' AND m.record_id=r.id), CASE WHEN json_type(r.unknown_json,'$." + group_key +
                      ".id')='text' THEN 'legacy:" + kt + ":' || json_extract(r.unknown_json,'$." + group_key +
                      ".id') END)";
  // The key as last sort term settles ties, so the count limit cuts at the same place on every
  // run.
  return "SELECT r." + key + ",r.id," + created + "," + group + "," + restored + ", EXISTS(SELECT 1 FROM " + pins +
         " pin WHERE pin." + key + "=r." + key + ") FROM " + table + " r WHERE r.archived_month IS NULL AND " + live +
         " ORDER BY " + restored + " DESC," + restore_order + " DESC,r." + key + " DESC";
}

}  // namespace

StorageResult<RetentionSelection> retention_candidates_query(Connection& conn, RecordKind kind,
                                                             const RetentionLimits& limits, std::int64_t now_ms,
                                                             const std::vector<std::string>& protected_ids) {
  auto st = facet_sql::Stmt::prepare(conn, selection_sql(kind));
  if (!st) return std::unexpected(st.error());
  std::vector<std::vector<ActiveRow>> units;
  std::map<std::string, std::size_t> unit_of_group;
  auto walked = st->each_row([&](const facet_sql::Stmt&) -> StorageResult<void> {
    ActiveRow r;
    auto key = st->int_at(0);
    auto id = st->text_at(1);
    auto created = st->int_at(2);
    auto group = st->opt_text_at(3);
    auto restored = st->int_at(4);
    auto pinned = st->int_at(5);
    if (!key) return std::unexpected(key.error());
    if (!id) return std::unexpected(id.error());
    if (!created) return std::unexpected(created.error());
    if (!group) return std::unexpected(group.error());
    if (!restored) return std::unexpected(restored.error());
    if (!pinned) return std::unexpected(pinned.error());
    r.key = *key;
    r.id = std::move(*id);
    r.created = *created;
    r.restored = *restored;
    r.pinned = *pinned != 0;
    if (*group) {
      // Rows g1, none, g1 give two units: the first holds rows one and three, the second row two.
      auto [it, inserted] = unit_of_group.try_emplace(**group, units.size());
      if (inserted) units.emplace_back();
      units[it->second].push_back(std::move(r));
    } else {
      units.push_back({std::move(r)});
    }
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  std::optional<std::int64_t> cutoff;
  if (limits.max_age_days) {
    // Zero or negative days count as one, so the cutoff is never later than a day before now_ms.
    std::int64_t days = std::max<std::int64_t>(*limits.max_age_days, 1);
    std::int64_t span = 0, value = 0;
    if (__builtin_mul_overflow(days, std::int64_t{86400000}, &span) || __builtin_sub_overflow(now_ms, span, &value))
      return storage_fail(StorageError::invalid_data("retention_time_overflow"));
    cutoff = value;
  }
  std::set<std::string> protected_set(protected_ids.begin(), protected_ids.end());
  RetentionSelection out;
  std::uint64_t index = 0;
  for (const auto& unit : units) {
    bool any_pinned = false;
    for (const auto& r : unit) any_pinned = any_pinned || r.pinned;
    // A pinned unit counts as remaining but skips the index step, so it uses up no place under
    // max_count.
    if (any_pinned) {
      out.remaining += 1;
      continue;
    }
    std::vector<const ActiveRow*> pending;
    for (const auto& r : unit) {
      if (protected_set.contains(r.id)) pending.push_back(&r);
      else if (cutoff && r.restored > 0 && r.restored < *cutoff) out.candidates.push_back({r.id, r.key, r.created});
      else pending.push_back(&r);
    }
    if (pending.empty()) continue;
    bool any_protected = false;
    for (const ActiveRow* r : pending) any_protected = any_protected || protected_set.contains(r->id);
    // The index starts at 0: with max_count 3, units 0 to 2 stay. One protected member saves all
    // pending ones, and the unit still takes a place.
    if (!any_protected && limits.count_limit_enabled && index >= limits.max_count) {
      for (const ActiveRow* r : pending) out.candidates.push_back({r->id, r->key, r->created});
    } else {
      out.remaining += 1;
    }
    index += 1;
  }
  return out;
}

std::string archive_month_key(std::int64_t time_ms, std::int64_t fallback_ms) {
  std::int64_t t = time_ms <= 0 ? fallback_ms : time_ms;
  // Rounds down for negative times: -1 ms gives second -1, not 0.
  std::int64_t secs = t / 1000 - ((t % 1000) < 0 ? 1 : 0);
  std::time_t when = static_cast<std::time_t>(secs);
  std::tm local{};
  // A time whose year does not fit in tm falls back to the current month.
  if (!localtime_r(&when, &local)) {
    when = std::time(nullptr);
    localtime_r(&when, &local);
  }
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m", &local);
  return buf;
}

}  // namespace tessmark::storage
