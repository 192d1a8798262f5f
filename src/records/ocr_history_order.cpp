// A history list's pinned-first order read from the list keys: pinned records, then the
// others newest first, each unit numbered from the oldest. Pinned and grouped records are
// few and held in memory; the ungrouped rest is walked on the keys' time index, and the
// units before a position are counted there instead of listing them.
#include <algorithm>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "records/list_key_reads.h"
#include "records/record_lists.h"
#include "records/records.h"
#include "storage/group_times.h"
#include "storage/list_key_mirror.h"
#include "storage/storage.h"

namespace tessmark::records {
namespace {

using storage::Connection;
// Pin value of rows that are not pinned. load gives pinned rows the negated position as their pin,
// so this maximum puts every other row behind them in before.
constexpr std::int64_t kUnpinned = INT64_MAX;

// One list row with the unit it is numbered under: its group id, or "record:" and the key for a
// row outside any group, such as "record:42". The walk in rows_after leaves the unit empty, as a
// single row takes a new number there without a lookup.
struct Row {
  // Empty when the row came from the key rows' copy; name_rows then reads it by key.
  std::string id;
  HistoryPosition at;
  std::string unit;
};

// A list's grouped rows in list order, with each group's first row.
struct Grouped {
  std::vector<Row> rows;
  // Group id to the place of its first row in list order; that place decides the number of the
  // whole group.
  std::unordered_map<std::string, HistoryPosition> first;
  // The same first places without their ids, in list order, for counting how many groups begin
  // before a position.
  std::vector<HistoryPosition> firsts;
};

// Grouped rows made from the key rows' copy, kept while neither the copy's grouped rows of the
// kind nor the groups' times change (a write elsewhere leaves them).
struct KeptGrouped {
  storage::RecordKind kind;
  bool include_archived;
  // The copy's group stamp at the time the rows were made; a different stamp means they must be
  // made again.
  std::uint64_t group_stamp;
  std::shared_ptr<const storage::GroupTimes> times;  // held, so that its address names it
  // Shared and const, so an Order that took these rows keeps them intact after the kept entry is
  // replaced.
  std::shared_ptr<const Grouped> grouped;
};
using KeptGroupedList = std::vector<KeptGrouped>;

// Earlier in the list: a higher pin, then a later time, a later restore, a higher key.
bool before(const HistoryPosition& a, const HistoryPosition& b) {
  // Pins compare upwards, unlike the fields below: position 5 is held as -5 and so precedes
  // position 3, held as -3.
  if (a.pin != b.pin) return a.pin < b.pin;
  if (a.stamp != b.stamp) return a.stamp > b.stamp;
  if (a.restoration != b.restoration) return a.restoration > b.restoration;
  return a.pk > b.pk;
}

// Numbers one list by merging two sorted sources: grouped rows in memory and ungrouped rows from
// the time index. load must succeed before any other public call, since it fills the times, the
// rows and the totals they use. Pinned units have a numbering of their own; the unpinned units are
// numbered from units_ at the top down to 1. The rows and counts come from separate statements, so
// the connection must show them one unchanging state for the numbers to agree.
class Order {
 public:
  // With `store`, the grouped rows come from the key rows' copy where it serves, without their
  // ids, which rows_after reads for the rows it gives.
  Order(Connection& conn, storage::RecordKind kind, bool include_archived, storage::StorageState* store = nullptr)
      : conn_(conn),
        store_(store),
        kind_enum_(kind),
        kind_("'" + std::string(storage::record_kind_text(kind)) + "'"),
        scope_("k.kind = " + kind_ + (include_archived ? "" : " AND (k.archived = 0 OR k.history_pinned = 1)")),
        include_archived_(include_archived),
        spans_kept_(kind == storage::RecordKind::kOcr) {
    const auto& table = storage::record_kind_table(kind);
    // SQLite keeps the table order of a CROSS JOIN, so the few pins are read first and each is
    // looked up in the key rows, rather than the key rows being scanned for pins.
    pins_ = std::string(table.history_pin_table) + " p CROSS JOIN record_list_keys k INDEXED BY idx_list_keys_pk ON k.kind = " +
            kind_ + " AND k.pk = p." + std::string(table.key_column);
  }

  StorageResult<void> load() {
    // The times come first because both sources of rows pass through stamp_of, which reads times_.
    if (store_) {
      auto times = kept_group_creation_times(*store_, conn_);
      if (!times) return std::unexpected(times.error());
      times_ = std::move(*times);
    } else {
      auto times = group_creation_times(conn_);
      if (!times) return std::unexpected(times.error());
      times_ = std::make_shared<const std::unordered_map<std::string, std::int64_t>>(std::move(*times));
    }
    // The last column becomes the pin. It is the negated position, so that ascending order puts
    // the highest position at the top.
    auto pinned = rows("SELECT k.id, k.pk, k.group_id, k.activity_at, k.restoration, -p.position FROM " + pins_ +
                       " WHERE " + scope_);
    if (!pinned) return std::unexpected(pinned.error());
    pinned_ = std::move(*pinned);
    auto copied = grouped_from_copy();
    if (!copied) return std::unexpected(copied.error());
    if (!*copied) {
      // The literal in the last column equals kUnpinned. Pinned members of a group are left out
      // here, as they are already in pinned_ and would otherwise be listed twice.
      auto grouped = rows("SELECT k.id, k.pk, k.group_id, k.activity_at, k.restoration, 9223372036854775807 FROM "
                          "record_list_keys k INDEXED BY idx_list_keys_group WHERE k.group_id IS NOT NULL AND "
                          "k.history_pinned = 0 AND " + scope_);
      if (!grouped) return std::unexpected(grouped.error());
      grouped_ = ordered(std::move(*grouped));
    }
    std::sort(pinned_.begin(), pinned_.end(), [](const Row& a, const Row& b) { return before(a.at, b.at); });
    // The size is read before the insertion, so units get 1, 2, 3 in order of first appearance. A
    // second row of the same group inserts nothing and shares the first one's number.
    for (const Row& r : pinned_) pinned_units_.try_emplace(r.unit, static_cast<std::int64_t>(pinned_units_.size()) + 1);
    auto total = conn_.query_value<std::int64_t>("SELECT COALESCE(sum(n), 0) FROM record_list_counts k WHERE " + scope_);
    if (!total) return std::unexpected(total.error());
    total_ = *total;
    // The ungrouped rows are not listed, only derived, so both lists in memory must be complete by
    // now. With a total of 12, 2 pinned rows and 4 grouped rows in 2 groups, 6 rows are ungrouped
    // and there are 8 unpinned units.
    ungrouped_ = total_ - static_cast<std::int64_t>(pinned_.size() + grouped_->rows.size());
    units_ = ungrouped_ + static_cast<std::int64_t>(grouped_->first.size());
    return {};
  }

  std::int64_t total() const { return total_; }

  // Rows after `after` in list order, at most `wanted`, with their display indices.
  StorageResult<std::vector<HistoryRow>> rows_after(const std::optional<HistoryPosition>& after, std::size_t wanted) {
    std::vector<HistoryRow> out;
    // An unpinned `after` lies behind every pinned row, so this adds nothing on later pages.
    for (const Row& r : pinned_)
      if (out.size() < wanted && (!after || before(*after, r.at))) out.push_back({r.id, r.at, pinned_index(r.unit)});
    if (out.size() >= wanted) return out;
    // A pinned `after` gives no start: the unpinned part then begins at its top with ordinal 0.
    const std::optional<HistoryPosition> start = after && after->pin == kUnpinned ? after : std::nullopt;
    // Units numbered so far: those whose first row lies at or before the start.
    std::int64_t ordinal = 0;
    if (start) {
      auto n = ungrouped_at_or_before(*start);
      if (!n) return std::unexpected(n.error());
      // Both counts include the start itself, so the next new unit takes ordinal + 1.
      ordinal = *n + groups_first_at_or_before(*start);
    }
    std::unordered_map<std::string, std::int64_t> seen_groups;
    std::vector<std::size_t> unnamed;  // grouped rows from the copy, given without their ids
    auto walk = conn_.prepare(
        "SELECT k.id, k.pk, k.activity_at, k.restoration FROM record_list_keys k INDEXED BY idx_list_keys_history "
        "WHERE k.kind = " + kind_ + " AND k.group_id IS NULL AND k.history_pinned = 0 AND " + scope_ +
        (start ? " AND (k.activity_at, k.restoration, k.pk) < (?1, ?2, ?3)" : "") +
        " ORDER BY k.activity_at DESC, k.restoration DESC, k.pk DESC");
    if (!walk) return std::unexpected(walk.error());
    if (start)
      if (auto b = walk->bind_all(start->stamp, start->restoration, start->pk); !b) return std::unexpected(b.error());
    const std::vector<Row>& grouped = grouped_->rows;
    // The first grouped row strictly behind the start; the merge goes on from there.
    auto next_group = std::find_if(grouped.begin(), grouped.end(),
                                   [&](const Row& r) { return !start || before(*start, r.at); });
    std::optional<Row> single;
    bool walk_done = false;
    while (out.size() < wanted) {
      // Holds one ungrouped row read ahead. It stays here while grouped rows that precede it are
      // given, and the next step waits until it has been used.
      if (!single && !walk_done) {
        auto has = walk->step();
        if (!has) return std::unexpected(has.error());
        if (!*has) {
          walk_done = true;
        } else {
          const storage::Row r = walk->row();
          auto id = r.get_text(0);
          auto pk = r.get_i64(1), t = r.get_i64(2), e = r.get_i64(3);
          if (!id || !pk || !t || !e) return std::unexpected(!id ? id.error() : !pk ? pk.error() : !t ? t.error() : e.error());
          HistoryPosition at{kUnpinned, *t, *e, *pk};
          at.stamp = stamp_of("record:" + std::to_string(*pk), at.stamp);
          single = Row{std::move(*id), at, ""};
        }
      }
      const bool take_group = next_group != grouped.end() && (!single || before(next_group->at, single->at));
      if (!take_group && !single) break;
      if (!take_group) {
        // Ordinals count from the top and display indices from the oldest. With 8 units, ordinal 1
        // shows 8 and ordinal 8 shows 1.
        out.push_back({single->id, single->at, units_ - ++ordinal + 1});
        single.reset();
        continue;
      }
      const Row& g = *next_group++;
      // A group is numbered once per call, at the first of its rows met here; its later rows reuse
      // the number.
      auto [it, fresh] = seen_groups.try_emplace(g.unit, 0);
      if (fresh) {
        const HistoryPosition& first = grouped_->first.at(g.unit);
        // If this is the group's first row in the whole list, the group is a new unit at this
        // point and takes the next ordinal.
        if (first.stamp == g.at.stamp && first.restoration == g.at.restoration && first.pk == g.at.pk) {
          it->second = ++ordinal;
        } else {
          // The group began at or before the start, so the starting ordinal already includes it.
          // Its number is counted afresh and the running ordinal must stay as it is, or every unit
          // below would be one off.
          auto n = ordinal_of(first);
          if (!n) return std::unexpected(n.error());
          it->second = *n;
        }
      }
      // The size before the push is the index this row is about to get.
      if (g.id.empty()) unnamed.push_back(out.size());
      out.push_back({g.id, g.at, units_ - it->second + 1});
    }
    if (auto named = name_rows(out, unnamed); !named) return std::unexpected(named.error());
    return out;
  }

  // Display indices of the given records that are in the list.
  StorageResult<std::map<std::string, std::int64_t>> indices(const std::vector<std::string>& ids) {
    std::map<std::string, std::int64_t> out;
    // The lookup by id needs grouped rows that carry their ids, so this method works only on an
    // Order made without a store.
    std::unordered_map<std::string, const Row*> pinned_by_id, grouped_by_id;
    for (const Row& r : pinned_) pinned_by_id.emplace(r.id, &r);
    for (const Row& r : grouped_->rows) grouped_by_id.emplace(r.id, &r);
    std::vector<std::pair<HistoryPosition, std::string>> wanted;  // unit's first row, record id
    // The set drops repeated ids, so each is looked up once.
    for (const std::string& id : std::unordered_set<std::string>(ids.begin(), ids.end())) {
      if (auto p = pinned_by_id.find(id); p != pinned_by_id.end()) {
        out[id] = pinned_index(p->second->unit);
      } else if (auto g = grouped_by_id.find(id); g != grouped_by_id.end()) {
        // A grouped record is counted at its group's first row, so all members asked for get the
        // same number.
        wanted.emplace_back(grouped_->first.at(g->second->unit), id);
      } else {
        auto found = conn_.query_row(
            "SELECT k.pk, k.activity_at, k.restoration FROM record_list_keys k WHERE k.id = ?1 AND k.group_id IS NULL "
            "AND k.history_pinned = 0 AND " + scope_,
            [](const storage::Row& r) -> StorageResult<HistoryPosition> {
              auto pk = r.get_i64(0), t = r.get_i64(1), e = r.get_i64(2);
              if (!pk || !t || !e) return std::unexpected(!pk ? pk.error() : !t ? t.error() : e.error());
              return HistoryPosition{kUnpinned, *t, *e, *pk};
            },
            id);
        if (!found) return std::unexpected(found.error());
        // An id with no matching row in the list is left out of the result rather than reported as
        // an error.
        if (!*found) continue;
        HistoryPosition at = **found;
        at.stamp = stamp_of("record:" + std::to_string(at.pk), at.stamp);
        wanted.emplace_back(at, id);
      }
    }
    // List order lets the loop below add up adjoining stretches instead of counting from the top
    // for each record.
    std::sort(wanted.begin(), wanted.end(), [](const auto& a, const auto& b) { return before(a.first, b.first); });
    // One pass down the list: each count starts where the one before ended.
    std::int64_t ungrouped_before = 0;
    std::optional<HistoryPosition> counted_to;
    for (const auto& [at, id] : wanted) {
      // A stretch includes its upper end and excludes its lower one, so the row at counted_to is
      // counted in the next stretch and in no other. Two members of one group share a position,
      // which adds 0.
      auto n = ungrouped_between(counted_to, at);
      if (!n) return std::unexpected(n.error());
      ungrouped_before += *n;
      counted_to = at;
      // The units before this one plus 1 make its ordinal. With 8 units, 4 ungrouped rows and 1
      // group before it, the ordinal is 6 and the index 3.
      out[id] = units_ - (ungrouped_before + groups_first_before(at) + 1) + 1;
    }
    return out;
  }

 private:
  static std::shared_ptr<const Grouped> ordered(std::vector<Row> rows) {
    auto out = std::make_shared<Grouped>();
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return before(a.at, b.at); });
    // Runs after the sort, so the first row met for a group is its first in the list, and firsts
    // comes out in list order.
    for (const Row& r : rows)
      if (out->first.try_emplace(r.unit, r.at).second) out->firsts.push_back(r.at);
    out->rows = std::move(rows);
    return out;
  }

  // The grouped rows from the key rows' copy, as kept while they hold; false (nothing read)
  // where the copy cannot serve.
  StorageResult<bool> grouped_from_copy() {
    if (!store_) return false;
    return with_list_key_mirror(*store_, conn_, [&](const storage::ListKeyMirror& mirror) {
      // Taken from the same copy that make reads, so the stamp and the rows kept under it belong
      // together.
      const std::uint64_t stamp = mirror.group_stamp(kind_enum_);
      auto make = [&] {
        std::vector<Row> rows;
        mirror.each_grouped(kind_enum_, [&](std::int64_t pk, const storage::ListKeyValues& k) {
          // Applies the same choice as the SQL in load, so both ways give the same rows and
          // counts.
          if (k.history_pinned || (!include_archived_ && k.archived)) return;
          rows.push_back({std::string(), {kUnpinned, stamp_of(*k.group_id, k.activity_at), k.restoration, pk}, *k.group_id});
        });
        grouped_ = ordered(std::move(rows));
      };
      auto slot = store_->history_groups.lock();
      if (!slot) return make();  // read, not kept
      auto& held = **slot;
      if (!held) held = std::make_shared<KeptGroupedList>();
      // The slot's type is erased and the cast is unchecked, so the slot must hold nothing but a
      // KeptGroupedList.
      auto& list = *std::static_pointer_cast<KeptGroupedList>(held);
      auto kept = std::find_if(list.begin(), list.end(), [&](const KeptGrouped& k) {
        return k.kind == kind_enum_ && k.include_archived == include_archived_;
      });
      // The times are compared by address, not by content: a new map with equal times still causes
      // the rows to be made again.
      if (kept != list.end() && kept->group_stamp == stamp && kept->times == times_) {
        grouped_ = kept->grouped;
        return;
      }
      make();
      KeptGrouped made{kind_enum_, include_archived_, stamp, times_, grouped_};
      // One entry per kind and archive choice; a stale one is replaced, so the list does not grow
      // with each change.
      if (kept != list.end()) *kept = std::move(made);
      else list.push_back(std::move(made));
    });
  }

  StorageResult<void> name_rows(std::vector<HistoryRow>& out, const std::vector<std::size_t>& unnamed) {
    if (unnamed.empty()) return {};
    auto stmt = conn_.prepare_cached("SELECT id FROM record_list_keys INDEXED BY idx_list_keys_pk WHERE kind = " + kind_ +
                                     " AND pk = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    for (std::size_t at : unnamed) {
      // SQLite refuses to bind to a statement that has been stepped and not reset.
      stmt->reset();
      if (auto b = stmt->bind_all(out[at].at.pk); !b) return std::unexpected(b.error());
      auto id = stmt->read_one([](const storage::Row& row) { return row.get_text(0); });
      if (!id) return std::unexpected(id.error());
      // The key came from the copy, so a key row must exist for it; a miss fails the call instead
      // of giving a row without an id.
      if (!*id) return std::unexpected(StorageError::integrity("列表键行缺少记录 id"));
      out[at].id = std::move(**id);
    }
    stmt->reset();
    return {};
  }

  // Both callers must select the same six columns in this order: id, key, group, time,
  // restoration, pin. A column with a bad value fails the whole read.
  StorageResult<std::vector<Row>> rows(const std::string& sql) {
    std::vector<Row> out;
    auto stmt = conn_.prepare_cached(sql);
    if (!stmt) return std::unexpected(stmt.error());
    auto walked = stmt->each_row([&](const storage::Row& r) -> StorageResult<void> {
      auto id = r.get_text(0);
      auto pk = r.get_i64(1);
      auto group = r.get_opt_text(2);
      auto t = r.get_i64(3), e = r.get_i64(4), pin = r.get_i64(5);
      if (!id || !pk || !group || !t || !e || !pin)
        return std::unexpected(!id ? id.error() : !pk ? pk.error() : !group ? group.error() : !t ? t.error() : !e ? e.error() : pin.error());
      std::string unit = *group ? **group : "record:" + std::to_string(*pk);
      // Needs the unit before it is moved into the row below.
      const std::int64_t stamp = stamp_of(unit, *t);
      out.push_back({std::move(*id), {*pin, stamp, *e, *pk}, std::move(unit)});
      return {};
    });
    if (!walked) return std::unexpected(walked.error());
    return out;
  }

  // The later of the row's own time and the time held for its unit. An own time of 500 with 800
  // held for the unit gives 800; without an entry it stays 500.
  std::int64_t stamp_of(const std::string& unit, std::int64_t own) const {
    auto it = times_->find(unit);
    return it == times_->end() ? own : std::max(own, it->second);
  }

  // Pinned units count from the oldest too: of 3, the one that appears first shows 3. The unit
  // must be that of a pinned row, as at throws for an unknown one.
  std::int64_t pinned_index(const std::string& unit) const {
    return static_cast<std::int64_t>(pinned_units_.size()) - pinned_units_.at(unit) + 1;
  }

  std::int64_t groups_first_at_or_before(const HistoryPosition& at) const {
    // Not being behind `at` means lying before it or exactly on it.
    return std::count_if(grouped_->firsts.begin(), grouped_->firsts.end(),
                         [&](const HistoryPosition& g) { return !before(at, g); });
  }
  std::int64_t groups_first_before(const HistoryPosition& at) const {
    return std::count_if(grouped_->firsts.begin(), grouped_->firsts.end(),
                         [&](const HistoryPosition& g) { return before(g, at); });
  }

  // Ungrouped, unpinned rows at or after `from` (the top when absent) and strictly before `to`:
  // the whole time spans between the two from the kept span counts, the rest of each end's
  // span by a walk of the time index.
  StorageResult<std::int64_t> ungrouped_between(const std::optional<HistoryPosition>& from, const HistoryPosition& to) {
    constexpr int kShift = 26;
    constexpr std::int64_t top = INT64_MAX;
    // The shift cuts time into spans of 67,108,864. With `to` at 100,000,000 and `from` at
    // 300,000,000, these fall in spans 1 and 4: the head walks the rest of span 1, the kept counts
    // give spans 2 and 3, and the tail walks span 4 down to its start. With no whole span in
    // between, or so near the maximum that the shift back could overflow, the walk does it all.
    const std::int64_t first = to.stamp >> kShift;
    // The span counts are kept for the images alone.
    if (!spans_kept_ || (from && (from->stamp >> kShift) <= first + 1) || first >= (top >> kShift) - 1)
      return walked_between(from, to);
    // The bound is the last possible position in the span of `to`, so the walk stops where the
    // kept counts take over.
    auto head = walked_between(HistoryPosition{kUnpinned, ((first + 1) << kShift) - 1, top, top}, to);
    if (!head) return head;
    std::optional<std::int64_t> last;
    if (from) last = from->stamp >> kShift;
    auto spans = conn_.query_value<std::int64_t>(
        std::string("SELECT COALESCE(sum(n), 0) FROM record_history_span_counts WHERE span > ?1 AND span < ?2") +
            (include_archived_ ? "" : " AND archived = 0"),
        first, last ? *last : top);
    if (!spans) return spans;
    std::int64_t tail = 0;
    if (from) {
      // The lower bound is the last possible position of the span below, and it is excluded, so
      // this starts exactly at the span of `from`.
      auto rest = walked_between(from, HistoryPosition{kUnpinned, (*last << kShift) - 1, top, top});
      if (!rest) return rest;
      tail = *rest;
    }
    return *head + *spans + tail;
  }

  StorageResult<std::int64_t> walked_between(const std::optional<HistoryPosition>& from, const HistoryPosition& to) {
    // The list runs downwards in time, so rows before `to` have greater keys and rows from `from`
    // onwards have keys up to and including its own.
    auto stmt = conn_.prepare_cached(
        "SELECT count(*) FROM record_list_keys k INDEXED BY idx_list_keys_history WHERE k.kind = " + kind_ + " AND "
        "k.group_id IS NULL AND k.history_pinned = 0 AND " + scope_ +
        " AND (k.activity_at, k.restoration, k.pk) > (?1, ?2, ?3) AND (k.activity_at, k.restoration, k.pk) <= (?4, ?5, ?6)");
    if (!stmt) return std::unexpected(stmt.error());
    const std::int64_t top = INT64_MAX;
    auto b = from ? stmt->bind_all(to.stamp, to.restoration, to.pk, from->stamp, from->restoration, from->pk)
                  : stmt->bind_all(to.stamp, to.restoration, to.pk, top, top, top);
    if (!b) return std::unexpected(b.error());
    auto n = stmt->read_one([](const storage::Row& r) { return r.get_i64(0); });
    // Reset ahead of the checks, so that a failed read also leaves the cached statement ready for
    // its next use.
    stmt->reset();
    if (!n) return std::unexpected(n.error());
    if (!*n) return std::unexpected(StorageError::sqlite("Query returned no rows"));
    return **n;
  }

  StorageResult<std::int64_t> ungrouped_at_or_before(const HistoryPosition& at) {
    auto strictly = ungrouped_between(std::nullopt, at);
    if (!strictly) return strictly;
    // The count above excludes the position itself. This adds 1 when an ungrouped row stands
    // exactly there, and 0 when the position is that of a grouped row.
    auto self = conn_.query_value<std::int64_t>(
        "SELECT count(*) FROM record_list_keys k WHERE k.kind = " + kind_ + " AND k.pk = ?1 AND k.group_id IS NULL AND "
        "k.history_pinned = 0 AND k.activity_at = ?2 AND k.restoration = ?3 AND " + scope_,
        at.pk, at.stamp, at.restoration);
    if (!self) return self;
    return *strictly + *self;
  }

  // Counts from the top of the list: 5 ungrouped rows and 2 groups ahead give 8.
  StorageResult<std::int64_t> ordinal_of(const HistoryPosition& first) {
    auto n = ungrouped_between(std::nullopt, first);
    if (!n) return n;
    return *n + groups_first_before(first) + 1;
  }

  Connection& conn_;
  storage::StorageState* store_;
  storage::RecordKind kind_enum_;
  std::string kind_;  // the kind's text, quoted
  std::string scope_, pins_;
  bool include_archived_;  // else the unpinned rows counted are the unarchived ones
  bool spans_kept_;
  std::shared_ptr<const storage::GroupTimes> times_;
  std::vector<Row> pinned_;
  std::shared_ptr<const Grouped> grouped_;
  std::unordered_map<std::string, std::int64_t> pinned_units_;  // unit -> order of first appearance
  std::int64_t total_ = 0, ungrouped_ = 0, units_ = 0;
};

}  // namespace

StorageResult<HistorySlice> history_slice(storage::StorageState* store, Connection& conn, storage::RecordKind kind,
                                          bool include_archived, const std::optional<HistoryPosition>& after,
                                          std::uint32_t limit) {
  Order order(conn, kind, include_archived, store);
  if (auto r = order.load(); !r) return std::unexpected(r.error());
  // Asks for one row beyond the limit and hands it on untrimmed, so more than `limit` rows means
  // that the list continues. The cast comes first, since adding 1 to the largest 32-bit limit
  // would wrap to 0.
  auto rows = order.rows_after(after, static_cast<std::size_t>(limit) + 1);
  if (!rows) return std::unexpected(rows.error());
  return HistorySlice{std::move(*rows), static_cast<std::uint64_t>(order.total())};
}

StorageResult<std::map<std::string, std::int64_t>> ocr_history_display_indices(Connection& conn, bool include_archived,
                                                                              const std::vector<std::string>& ids) {
  // No store is passed, so that the grouped rows are read by SQL with the ids that indices
  // searches by.
  Order order(conn, storage::RecordKind::kOcr, include_archived);
  if (auto r = order.load(); !r) return std::unexpected(r.error());
  return order.indices(ids);
}

}  // namespace tessmark::records
