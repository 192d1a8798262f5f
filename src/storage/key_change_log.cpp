/*
 * Decides from the change log whether an in-memory copy still fits a reader's snapshot, and walks
 * the records that must be read again. plan_catch_up weighs the copy's position against the log's
 * newest and oldest entries; when it answers `apply`, LoggedChanges gives the records logged after
 * that position. Positions are `seq` values, with 0 for an empty log. gallop_to_key serves lookups
 * in a copy's sorted keys.
 */
#include "storage/key_change_log.h"

#include <algorithm>
#include <limits>
#include <string>

namespace tessmark::storage {

std::optional<int> logged_kind_number(std::string_view text) {
  for (RecordKind kind : kRecordKinds)
    if (record_kind_text(kind) == text) return static_cast<int>(kind);
  return std::nullopt;
}

StorageResult<std::optional<std::int64_t>> key_change_log_head(Connection& conn, bool ask_whether_logged) {
  if (ask_whether_logged) {
    auto logged = conn.query_value<std::int64_t>(
        "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'record_list_key_changes'");
    if (!logged) return std::unexpected(logged.error());
    if (*logged == 0) return std::optional<std::int64_t>();
  }
  auto head = conn.query_value<std::int64_t>("SELECT COALESCE(max(seq), 0) FROM record_list_key_changes");
  if (!head) return std::unexpected(head.error());
  return std::optional<std::int64_t>(*head);
}

StorageResult<std::int64_t> key_change_log_oldest(Connection& conn) {
  return conn.query_value<std::int64_t>("SELECT COALESCE(min(seq), 0) FROM record_list_key_changes");
}

StorageResult<CatchUpStep> plan_catch_up(Connection& conn, const CopyPosition& copy, std::int64_t max_catch_up,
                                         bool rebuild_anyway) {
  // A store opened without the open's ensure steps has no change log: its rows answer.
  auto logged_head = key_change_log_head(conn, !copy.built);
  if (!logged_head) return std::unexpected(logged_head.error());
  if (!*logged_head) return CatchUpStep{CatchUpStep::unanswerable};
  const std::int64_t head = **logged_head;
  if (!copy.built || !copy.same_revision) {
    // The rows of this revision were already found impossible to hold, so a rebuild would be
    // wasted; a new revision gets another try.
    if (!copy.built && copy.unusable && copy.same_revision) return CatchUpStep{CatchUpStep::unanswerable};
    return CatchUpStep{CatchUpStep::rebuild, head};
  }
  if (copy.unusable || head < copy.applied) return CatchUpStep{CatchUpStep::unanswerable};  // or an older snapshot
  if (head == copy.applied) return CatchUpStep{CatchUpStep::current};
  auto oldest = key_change_log_oldest(conn);
  if (!oldest) return std::unexpected(oldest.error());
  // With 10 applied, an oldest entry of 11 continues the copy without a gap, while 12 means that
  // entry 11 is gone and the changes can no longer be followed.
  if (*oldest > copy.applied + 1 || head - copy.applied > max_catch_up || rebuild_anyway)
    return CatchUpStep{CatchUpStep::rebuild, head};
  return CatchUpStep{CatchUpStep::apply, head};
}

std::optional<std::size_t> gallop_to_key(const std::vector<std::uint32_t>& keys, std::size_t& at, std::int64_t pk) {
  if (pk < 0 || pk > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  const auto key = static_cast<std::uint32_t>(pk);
  // The kept position helps only while all keys before it are smaller than the wanted one;
  // otherwise the search starts over.
  if (at > keys.size() || (at > 0 && keys[at - 1] >= key)) at = 0;
  std::size_t step = 1, low = at, high = at;
  // For keys 2, 5, 9, 14, 20, 31 and `pk` 20 from 0, `high` goes 0, 1, 3, 7 and `low` ends at 4;
  // the binary search then covers only indexes 4 and 5.
  while (high < keys.size() && keys[high] < key) {
    low = high + 1;
    high += step;
    step *= 2;
  }
  high = std::min(high, keys.size());
  at = static_cast<std::size_t>(std::lower_bound(keys.begin() + static_cast<std::ptrdiff_t>(low),
                                                 keys.begin() + static_cast<std::ptrdiff_t>(high), key) -
                                keys.begin());
  if (at >= keys.size() || keys[at] != key) return std::nullopt;
  return at;
}

StorageResult<LoggedChanges> LoggedChanges::since(Connection& conn, std::int64_t applied) {
  // A record logged many times comes once, and keys rise within a kind, as merge_changed needs
  // them.
  auto log = conn.prepare("SELECT DISTINCT kind, pk FROM record_list_key_changes WHERE seq > ?1 ORDER BY kind, pk");
  if (!log) return std::unexpected(log.error());
  if (auto b = log->bind(1, applied); !b) return std::unexpected(b.error());
  return LoggedChanges(std::move(*log));
}

StorageResult<std::optional<LoggedChanges::Change>> LoggedChanges::next() {
  for (;;) {
    auto has = log_.step();
    if (!has) return std::unexpected(has.error());
    if (!*has) return std::optional<Change>();
    auto kind = log_.row().get_text(0);
    auto pk = log_.row().get_i64(1);
    if (!kind || !pk) return std::unexpected(!kind ? kind.error() : pk.error());
    const auto number = logged_kind_number(*kind);
    if (!number) continue;
    if (*pk < 0 || *pk > std::numeric_limits<std::uint32_t>::max()) {
      out_of_range_ = true;
      // This looks like the normal end of the walk, so callers must ask out_of_range() before they
      // trust the result as complete.
      return std::optional<Change>();
    }
    kind_ = std::move(*kind);
    return std::optional<Change>(Change{*number, kind_, static_cast<std::uint32_t>(*pk)});
  }
}

}  // namespace tessmark::storage
