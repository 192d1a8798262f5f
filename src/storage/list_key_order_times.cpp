// The archived records' order times: one read of each archive time index, then kept to each
// reader's snapshot by re-reading the records the change log names, merged in one pass.
#include "storage/list_key_order_times.h"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "storage/key_change_log.h"
#include "storage/storage_sql.h"

namespace tessmark::storage {
namespace {

// Past this many changes one read of every archived record is cheaper than a look-up each.
constexpr std::int64_t kMaxTimesCatchUp = 50000;

struct OrderSource {
  std::string_view column, index, scope;
};
// The column each archive list orders by, the index that holds it, and the archive's scope.
const OrderSource& order_source(RecordKind kind) {
  static const OrderSource k[] = {
      {"sort_key", "idx_ocr_archived_time_global", "archived_month IS NOT NULL AND deleted_at_ms IS NULL"},
      {"modified_at_ms", "idx_paste_archived_time_global", "archived_month IS NOT NULL"},
      {"created_at_ms", "idx_path_refs_archived_time_global", "archived_month IS NOT NULL"},
  };
  return k[static_cast<int>(kind)];
}

}  // namespace

StorageResult<bool> ListKeyOrderTimes::rebuild(Connection& conn, std::uint64_t revision, std::int64_t head) {
  built_ = false;
  unusable_ = false;
  revision_ = revision;
  for (KindTimes& k : kinds_) k = KindTimes{};
  // An image's sort key is logged by a trigger of its own; a store without it cannot be kept.
  auto logged = conn.query_value<std::int64_t>(
      "SELECT count(*) FROM sqlite_schema WHERE type = 'trigger' AND name = 'order_changes_ocr'");
  if (!logged) return std::unexpected(logged.error());
  if (*logged == 0) {
    unusable_ = true;
    return false;
  }
  for (RecordKind kind : kRecordKinds) {
    const OrderSource& s = order_source(kind);
    const auto& table = record_kind_table(kind);
    auto stmt = conn.prepare("SELECT " + std::string(table.key_column) + ", " + std::string(s.column) + " FROM " +
                             std::string(table.record_table) + " INDEXED BY " + std::string(s.index) + " WHERE " +
                             std::string(s.scope));
    if (!stmt) return std::unexpected(stmt.error());
    sqlite3_stmt* raw = stmt->handle();
    std::vector<std::pair<std::uint32_t, std::int64_t>> rows;
    bool readable = true;
    auto walked = stmt->each_row([&](const Row&) -> StorageResult<bool> {
      const std::int64_t pk = sqlite3_column_int64(raw, 0);
      // The tables are STRICT with these columns NOT NULL: only a damaged store fails here.
      readable = sqlite3_column_type(raw, 1) == SQLITE_INTEGER && pk >= 0 && pk <= std::numeric_limits<std::uint32_t>::max();
      if (readable) rows.emplace_back(static_cast<std::uint32_t>(pk), sqlite3_column_int64(raw, 1));
      return readable;
    });
    if (!walked) return std::unexpected(walked.error());
    if (!readable) {
      unusable_ = true;
      return false;
    }
    std::sort(rows.begin(), rows.end());
    KindTimes& k = kinds_[static_cast<int>(kind)];
    k.pk.reserve(rows.size()), k.at.reserve(rows.size());
    for (const auto& [pk, at] : rows) k.pk.push_back(pk), k.at.push_back(at);
  }
  built_ = true;
  applied_ = head;
  return true;
}

StorageResult<bool> ListKeyOrderTimes::catch_up(Connection& conn, std::uint64_t revision) {
  auto step = plan_catch_up(conn, {built_, unusable_, revision == revision_, applied_}, kMaxTimesCatchUp);
  if (!step) return std::unexpected(step.error());
  if (step->kind == CatchUpStep::unanswerable) return false;
  if (step->kind == CatchUpStep::current) return true;
  const std::int64_t head = step->head;
  if (step->kind == CatchUpStep::rebuild) return rebuild(conn, revision, head);
  // Each changed record's time now, or none when it is out of the archive.
  ChangedKeys<std::int64_t> now[3];
  auto read = reread_logged(
      conn, applied_,
      [](RecordKind kind) {
        const OrderSource& s = order_source(kind);
        const auto& table = record_kind_table(kind);
        return "SELECT " + std::string(s.column) + " FROM " + std::string(table.record_table) + " WHERE " +
               std::string(table.key_column) + " = ?1 AND " + std::string(s.scope);
      },
      [](const Row& row) { return row.get_i64(0); }, now);
  if (!read) return std::unexpected(read.error());
  if (!*read) {
    unusable_ = true;
    return false;
  }
  for (int kind = 0; kind < 3; ++kind) merge_changed(kinds_[kind].pk, kinds_[kind].at, now[kind]);
  applied_ = head;
  return true;
}

std::optional<std::int64_t> ListKeyOrderTimes::Walk::find(std::int64_t pk) {
  const KindTimes& k = times_.kinds_[kind_];
  const auto at = gallop_to_key(k.pk, at_, pk);
  if (!at) return std::nullopt;
  return k.at[*at];
}

std::size_t ListKeyOrderTimes::memory_bytes() const {
  std::size_t bytes = 0;
  for (const KindTimes& k : kinds_) bytes += k.pk.capacity() * sizeof(std::uint32_t) + k.at.capacity() * sizeof(std::int64_t);
  return bytes;
}

std::size_t ListKeyOrderTimes::rows() const {
  std::size_t n = 0;
  for (const KindTimes& k : kinds_) n += k.pk.size();
  return n;
}

}  // namespace tessmark::storage
