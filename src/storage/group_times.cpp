// The groups' creation times kept between reads: the key and group change logs name the rows
// written since, and only the groups whose time those can move are read again.
#include "storage/group_times.h"

#include <sqlite3.h>

#include <memory>
#include <unordered_set>

#include "storage/key_change_log.h"
#include "storage/storage_sql.h"

namespace tessmark::storage {

namespace {

using LegacyKeys = std::unordered_map<std::uint64_t, std::string>;
// More logged changes than this are read again as a whole.
constexpr std::int64_t kMaxGroupTimesCatchUp = 2000;

std::uint64_t legacy_key(int kind, std::int64_t pk) {
  return (static_cast<std::uint64_t>(kind) << 32) | static_cast<std::uint32_t>(pk);
}

StorageResult<LegacyKeys> legacy_time_keys(Connection& conn) {
  LegacyKeys out;
  auto stmt = conn.prepare("SELECT kind, pk, group_id FROM record_list_keys INDEXED BY idx_list_keys_legacy "
                           "WHERE legacy_created_at IS NOT NULL");
  if (!stmt) return std::unexpected(stmt.error());
  auto walked = stmt->each_row([&](const Row& r) -> StorageResult<void> {
    auto kind = r.get_text(0);
    auto pk = r.get_i64(1);
    auto group = r.get_text(2);
    if (!kind || !pk || !group) return std::unexpected(!kind ? kind.error() : !pk ? pk.error() : group.error());
    if (const auto number = logged_kind_number(*kind)) out.emplace(legacy_key(*number, *pk), std::move(*group));
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return out;
}

struct HeldTimes {
  std::int64_t key_head = 0, group_head = 0;
};

// Both change logs' newest entries; with `ask_whether_logged`, none when the store keeps either
// log no more (opened without its ensure steps). Times kept of the same store know they are there.
StorageResult<std::optional<HeldTimes>> change_heads(Connection& conn, bool ask_whether_logged) {
  if (!ask_whether_logged) {
    auto keys = conn.query_value<std::int64_t>("SELECT COALESCE(max(seq), 0) FROM record_list_key_changes");
    if (!keys) return std::unexpected(keys.error());
    auto groups = conn.query_value<std::int64_t>("SELECT COALESCE(max(seq), 0) FROM content_group_changes");
    if (!groups) return std::unexpected(groups.error());
    return std::optional<HeldTimes>(HeldTimes{*keys, *groups});
  }
  auto logged = conn.query_value<std::int64_t>(
      "SELECT count(*) FROM sqlite_schema WHERE (type = 'table' AND name IN ('record_list_key_changes', "
      "'content_group_changes')) OR (type = 'trigger' AND name IN ('content_group_changes_insert', "
      "'content_group_changes_update', 'content_group_changes_delete'))");
  if (!logged) return std::unexpected(logged.error());
  if (*logged != 5) return std::optional<HeldTimes>();
  return change_heads(conn, false);
}

// The groups whose time may have moved since the held entries, found from both logs, with the
// legacy time keys brought up to date (copied first, only when one moves); none when the logs
// lost entries or hold too many.
StorageResult<std::optional<std::unordered_set<std::string>>> changed_group_times(
    Connection& conn, const StorageState::GroupTimesSlot& held, const HeldTimes& now,
    std::shared_ptr<const LegacyKeys>& legacy) {
  using Changed = std::optional<std::unordered_set<std::string>>;
  std::shared_ptr<LegacyKeys> own;
  auto writable = [&]() -> LegacyKeys& {
    if (!own) legacy = own = std::make_shared<LegacyKeys>(*legacy);
    return *own;
  };
  if (now.key_head - held.key_applied > kMaxGroupTimesCatchUp || now.group_head - held.group_applied > kMaxGroupTimesCatchUp)
    return Changed();
  auto key_oldest = key_change_log_oldest(conn);
  if (!key_oldest) return std::unexpected(key_oldest.error());
  auto group_oldest = conn.query_value<std::int64_t>("SELECT COALESCE(min(seq), 0) FROM content_group_changes");
  if (!group_oldest) return std::unexpected(group_oldest.error());
  if ((now.key_head > held.key_applied && *key_oldest > held.key_applied + 1) ||
      (now.group_head > held.group_applied && *group_oldest > held.group_applied + 1))
    return Changed();
  std::unordered_set<std::string> groups;
  if (now.group_head > held.group_applied) {
    auto ids = conn.query_all("SELECT DISTINCT group_id FROM content_group_changes WHERE seq > ?1",
                              [](const Row& r) { return r.get_text(0); }, held.group_applied);
    if (!ids) return std::unexpected(ids.error());
    for (std::string& id : *ids) groups.insert(std::move(id));
  }
  if (now.key_head > held.key_applied) {
    auto changes = LoggedChanges::since(conn, held.key_applied);
    if (!changes) return std::unexpected(changes.error());
    for (;;) {
      auto change = changes->next();
      if (!change) return std::unexpected(change.error());
      if (!*change) break;
      const std::uint64_t key = legacy_key((*change)->kind, (*change)->key);
      if (auto was = legacy->find(key); was != legacy->end()) {
        groups.insert(was->second);
        writable().erase(key);
      }
      // On the key's own index: the legacy index, which the planner would take, holds every legacy row.
      auto now_group = conn.query_row(
          "SELECT group_id FROM record_list_keys INDEXED BY idx_list_keys_pk WHERE kind = ?1 AND pk = ?2 AND "
          "legacy_created_at IS NOT NULL",
          [](const Row& r) { return r.get_text(0); }, std::string((*change)->kind_text),
          std::int64_t{(*change)->key});
      if (!now_group) return std::unexpected(now_group.error());
      if (*now_group) {
        groups.insert(**now_group);
        writable().emplace(key, std::move(**now_group));
      }
    }
    if (changes->out_of_range()) return Changed();
  }
  return Changed(std::move(groups));
}

}  // namespace

StorageResult<std::shared_ptr<const GroupTimes>> kept_group_times(
    StorageState& store, Connection& conn, const std::function<StorageResult<GroupTimes>(Connection&)>& read_all) {
  // Rows a write on this connection has not committed may yet be rolled back.
  const bool writing = sqlite3_txn_state(conn.handle(), "main") == SQLITE_TXN_WRITE;
  const std::uint64_t revision = store.revision.load();
  StorageState::GroupTimesSlot held;
  {
    auto slot = store.group_times.lock();
    if (!slot) return std::unexpected(slot.error());
    held = **slot;
  }
  auto heads = change_heads(conn, !held.held || held.revision != revision);
  if (!heads) return std::unexpected(heads.error());
  const bool same = held.held && held.revision == revision && *heads;
  if (same && !writing && held.key_applied == (*heads)->key_head && held.group_applied == (*heads)->group_head)
    return held.times;
  // An older snapshot than the held one, or no logs to follow: read afresh, keep nothing.
  const bool keepable = *heads && !writing &&
                        (!same || ((*heads)->key_head >= held.key_applied && (*heads)->group_head >= held.group_applied));
  std::shared_ptr<const GroupTimes> times;
  std::shared_ptr<const LegacyKeys> legacy;
  if (keepable && same) {
    std::shared_ptr<const LegacyKeys> keys = held.legacy;
    auto changed = changed_group_times(conn, held, **heads, keys);
    if (!changed) return std::unexpected(changed.error());
    if (*changed) {
      legacy = std::move(keys);
      if ((*changed)->empty()) {
        times = held.times;
      } else {
        auto patched = std::make_shared<GroupTimes>(*held.times);
        auto stmt = conn.prepare_cached(
            "SELECT min(t) FROM (SELECT created_at_ms AS t FROM content_groups WHERE id = ?1 AND created_at_ms IS NOT "
            "NULL UNION ALL SELECT min(legacy_created_at) FROM record_list_keys INDEXED BY idx_list_keys_legacy WHERE "
            "group_id = ?1 AND legacy_created_at IS NOT NULL)");
        if (!stmt) return std::unexpected(stmt.error());
        for (const std::string& group : **changed) {
          stmt->reset();
          if (auto b = stmt->bind_all(group); !b) return std::unexpected(b.error());
          auto has = stmt->step();
          if (!has) return std::unexpected(has.error());
          auto at = stmt->row().get_opt_i64(0);
          if (!at) return std::unexpected(at.error());
          if (*at) (*patched)[group] = **at;
          else patched->erase(group);
        }
        stmt->reset();
        times = std::move(patched);
      }
    }
  }
  if (!times) {
    auto read = read_all(conn);
    if (!read) return std::unexpected(read.error());
    times = std::make_shared<const GroupTimes>(std::move(*read));
    if (keepable) {
      auto keys = legacy_time_keys(conn);
      if (!keys) return std::unexpected(keys.error());
      legacy = std::make_shared<const LegacyKeys>(std::move(*keys));
    }
  }
  if (keepable) {
    auto slot = store.group_times.lock();
    if (!slot) return std::unexpected(slot.error());
    // Another reader may have kept a newer snapshot meanwhile.
    if (!(*slot)->held || (*slot)->revision != revision || ((*slot)->key_applied <= (*heads)->key_head &&
                                                             (*slot)->group_applied <= (*heads)->group_head))
      **slot = StorageState::GroupTimesSlot{true, revision, (*heads)->key_head, (*heads)->group_head, times, legacy};
  }
  return times;
}

}  // namespace tessmark::storage
