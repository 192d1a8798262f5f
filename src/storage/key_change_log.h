// The key change log as the in-memory copies read it to catch up with a reader's snapshot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/storage.h"
#include "storage/storage_sql.h"

namespace tessmark::storage {

// A record kind's index among `kRecordKinds`; no value for a kind no list reads.
std::optional<int> logged_kind_number(std::string_view text);

// The log's newest entry. With `ask_whether_logged`, no value when the store has no log (a
// store opened without its ensure steps); a built copy knows the log is there.
StorageResult<std::optional<std::int64_t>> key_change_log_head(Connection& conn, bool ask_whether_logged);
StorageResult<std::int64_t> key_change_log_oldest(Connection& conn);

// What an in-memory copy that follows the log does to answer for a reader's snapshot.
struct CatchUpStep {
  enum Kind { unanswerable, current, rebuild, apply } kind;
  std::int64_t head = 0;  // the log's newest entry, for `rebuild` and `apply`
};
struct CopyPosition {
  bool built;
  bool unusable;  // the store's rows cannot be held
  bool same_revision;
  std::int64_t applied;  // the last log entry the copy holds
};
// `max_catch_up`: more entries than this are built afresh, as are all when `rebuild_anyway`.
StorageResult<CatchUpStep> plan_catch_up(Connection& conn, const CopyPosition& copy, std::int64_t max_catch_up,
                                         bool rebuild_anyway = false);

// Where `pk` stands among a copy's rising `keys`, found by galloping from `at` (kept between
// calls: a walk in rising order costs about one step a match); no value when it is not there.
std::optional<std::size_t> gallop_to_key(const std::vector<std::uint32_t>& keys, std::size_t& at, std::int64_t pk);

// Each record logged after a position, once, in kind and key order.
class LoggedChanges {
 public:
  struct Change {
    int kind;
    std::string_view kind_text;  // valid until the next call
    std::uint32_t key;
  };
  static StorageResult<LoggedChanges> since(Connection& conn, std::int64_t applied);
  // The next record; no value at the end. `out_of_range` is set (and the walk ends) at a key
  // no copy can hold.
  StorageResult<std::optional<Change>> next();
  bool out_of_range() const { return out_of_range_; }

 private:
  explicit LoggedChanges(Statement s) : log_(std::move(s)) {}
  Statement log_;
  std::string kind_;
  bool out_of_range_ = false;
};

// Each changed key of one kind, rising, with its value now; none when the copy holds it no more.
template <class V>
using ChangedKeys = std::vector<std::pair<std::uint32_t, std::optional<V>>>;

// Reads again each record logged after `applied`: `query(kind)` is a statement on the key as
// ?1 that gives its row or none, `read` (Row -> StorageResult<V>) the value of that row. False
// when a key is past what a copy can hold.
template <class V, class Query, class Read>
StorageResult<bool> reread_logged(Connection& conn, std::int64_t applied, Query query, Read read, ChangedKeys<V> (&now)[3]) {
  auto changed = LoggedChanges::since(conn, applied);
  if (!changed) return std::unexpected(changed.error());
  std::optional<Statement> current[3];
  for (;;) {
    auto change = changed->next();
    if (!change) return std::unexpected(change.error());
    if (!*change) break;
    const int kind = (*change)->kind;
    auto& stmt = current[kind];
    if (!stmt) {
      auto made = conn.prepare(query(kRecordKinds[static_cast<std::size_t>(kind)]));
      if (!made) return std::unexpected(made.error());
      stmt.emplace(std::move(*made));
    }
    stmt->reset();
    if (auto b = stmt->bind_all(std::int64_t{(*change)->key}); !b) return std::unexpected(b.error());
    auto value = stmt->read_one(read);
    if (!value) return std::unexpected(value.error());
    now[kind].emplace_back((*change)->key, std::move(*value));
  }
  return !changed->out_of_range();
}

// Merges one kind's changed keys into a copy's rising `keys` and their `values`.
template <class V>
void merge_changed(std::vector<std::uint32_t>& keys, std::vector<V>& values, ChangedKeys<V>& now) {
  if (now.empty()) return;
  std::vector<std::uint32_t> merged_keys;
  std::vector<V> merged_values;
  merged_keys.reserve(keys.size() + now.size()), merged_values.reserve(keys.size() + now.size());
  std::size_t i = 0;
  for (auto& [key, value] : now) {
    for (; i < keys.size() && keys[i] < key; ++i) merged_keys.push_back(keys[i]), merged_values.push_back(std::move(values[i]));
    if (i < keys.size() && keys[i] == key) ++i;  // replaced or gone
    if (value) merged_keys.push_back(key), merged_values.push_back(std::move(*value));
  }
  for (; i < keys.size(); ++i) merged_keys.push_back(keys[i]), merged_values.push_back(std::move(values[i]));
  keys = std::move(merged_keys);
  values = std::move(merged_values);
}

}  // namespace tessmark::storage
