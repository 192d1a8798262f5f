// Read-only views of the archive: the months holding archived records, the per-kind scope
// summary of the archive and favorites, and the record counts per local day, week or month.
#include "archive_retention/archive_retention.h"
#include "records/record_lists.h"
#include "records/records.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"
#include "support/json.h"

namespace tessmark::archive_retention {
namespace {

using storage::RecordKind;

// Reads counts and flags from the record queries, checks them and shapes them as JSON. Database
// counts arrive signed, so they pass through non_negative, which turns a negative one into an
// integrity error instead of letting the cast make it a huge number. The month list and the
// statistics hold the connection lock while they read, and the scope summary uses a read
// transaction. The first failure ends a call, so partial answers are not returned.
StorageResult<std::uint64_t> non_negative(std::string_view label, std::int64_t value) {
  if (value < 0)
    return storage::storage_fail(
        StorageError::integrity(std::string(label) + " 不是有效的非负计数：" + std::to_string(value)));
  return static_cast<std::uint64_t>(value);
}

// Keeps the order in which archived_month_rows delivers the months; no sorting happens here. A
// single negative count fails the whole list.
StorageResult<std::vector<ArchiveMonthCount>> month_counts(storage::Connection& conn, RecordKind kind) {
  auto rows = records::archived_month_rows(conn, kind);
  if (!rows) return std::unexpected(rows.error());
  std::vector<ArchiveMonthCount> out;
  for (auto& row : *rows) {
    auto n = non_negative("archive month count", row.count);
    if (!n) return std::unexpected(n.error());
    out.push_back(ArchiveMonthCount{std::move(row.month), *n});
  }
  return out;
}

Json month_list_json(const std::vector<ArchiveMonthCount>& list) {
  Json out = Json::array();
  for (const auto& m : list) {
    Json j = Json::object();
    j["month"] = m.month;
    j["count"] = m.count;
    out.push_back(std::move(j));
  }
  return out;
}

StorageResult<KindScopeSummary> scope_summary_for_kind(StorageState& store, storage::Connection& conn, RecordKind kind) {
  auto row = records::archive_scope_row(store, conn, kind);
  if (!row) return std::unexpected(row.error());
  auto n = non_negative("history archive count", row->archive_count);
  if (!n) return std::unexpected(n.error());
  return KindScopeSummary{*n, row->active_favorites, row->archived_favorites};
}

Json kind_summary_json(const KindScopeSummary& s) {
  Json j = Json::object();
  j["archiveCount"] = s.archive_count;
  j["activeFavorites"] = s.active_favorites;
  j["archivedFavorites"] = s.archived_favorites;
  return j;
}

}  // namespace

StorageResult<ArchiveMonthCounts> archive_month_counts(StorageState& store) {
  // The guard must live until the last list is read, because `conn` refers to the connection it
  // holds. One guard also covers all three kinds.
  auto guard = storage::storage_lock_connection(store);
  if (!guard) return std::unexpected(guard.error());
  storage::Connection& conn = guard->connection();
  ArchiveMonthCounts out;
  // Pairs each output list with its record kind, so one loop fills the three members. The pointers
  // refer to `out`, which must stay in place until the loop ends.
  const std::pair<std::vector<ArchiveMonthCount>*, RecordKind> lists[] = {
      {&out.ocr, RecordKind::kOcr}, {&out.paste, RecordKind::kPaste}, {&out.path_ref, RecordKind::kPathRef}};
  for (const auto& [list, kind] : lists) {
    auto rows = month_counts(conn, kind);
    if (!rows) return std::unexpected(rows.error());
    *list = std::move(*rows);
  }
  return out;
}

Json archive_month_counts_to_json(const ArchiveMonthCounts& counts) {
  Json j = Json::object();
  j["ocr"] = month_list_json(counts.ocr);
  j["paste"] = month_list_json(counts.paste);
  j["pathRef"] = month_list_json(counts.path_ref);
  return j;
}

// All three kinds are read inside one read transaction, so their numbers and flags describe the
// same state of the database.
StorageResult<HistoryScopeSummary> history_scope_summary(StorageState& store) {
  return storage::storage_read_transaction(store, [&](storage::Connection& conn) -> StorageResult<HistoryScopeSummary> {
    HistoryScopeSummary out;
    const std::pair<KindScopeSummary*, RecordKind> kinds[] = {
        {&out.ocr, RecordKind::kOcr}, {&out.paste, RecordKind::kPaste}, {&out.path_ref, RecordKind::kPathRef}};
    for (const auto& [slot, kind] : kinds) {
      auto s = scope_summary_for_kind(store, conn, kind);
      if (!s) return std::unexpected(s.error());
      *slot = *s;
    }
    return out;
  });
}

// The path-reference key is "path_ref" here, while the month list and the statistics write
// "pathRef". Readers of the JSON depend on the exact spelling.
Json history_scope_summary_to_json(const HistoryScopeSummary& summary) {
  Json j = Json::object();
  j["ocr"] = kind_summary_json(summary.ocr);
  j["paste"] = kind_summary_json(summary.paste);
  j["path_ref"] = kind_summary_json(summary.path_ref);
  return j;
}

std::expected<StorageStats, std::string> storage_stats(StorageState& store, const std::string& granularity,
                                                       std::uint32_t range_days, std::int32_t timezone_offset_minutes,
                                                       std::int64_t now_ms) {
  // The format produces the bucket key. Weeks pair the ISO year %G with the ISO week %V:
  // 2024-12-30 falls into "2025-W01", whereas the calendar year %Y would label it 2024. An unknown
  // granularity leaves the pointer null and is refused next, before the database is locked.
  const char* format = granularity == "day"     ? "%Y-%m-%d"
                       : granularity == "week"  ? "%G-W%V"
                       : granularity == "month" ? "%Y-%m"
                                                : nullptr;
  if (!format) return std::unexpected("不支持的统计粒度：" + granularity + "（应为 day/week/month）");
  // Allows up to a full day either way, both ends included. An offset of -480 means eight hours
  // ahead of UTC, so 20:00 UTC counts for the next local day at 04:00.
  if (timezone_offset_minutes < -1440 || timezone_offset_minutes > 1440)
    return std::unexpected(std::string("timezoneOffsetMinutes 超出有效范围"));
  std::optional<std::int64_t> window_start;
  // The window reaches back from the current instant, not from a local midnight: 7 days subtract
  // 604800000 ms. Widening before the multiplication is needed, since 50 days already exceed 32
  // bits. A range of 0 leaves the start empty, which means no lower limit.
  if (range_days != 0) window_start = now_ms - static_cast<std::int64_t>(range_days) * 86400000;
  auto guard = storage::storage_lock_connection(store);
  if (!guard) return std::unexpected(storage::storage_error_into_string(guard.error()));
  auto rows = records::record_stats_rows(guard->connection(), format, granularity == "week",
                                        static_cast<std::int64_t>(timezone_offset_minutes), window_start);
  if (!rows) return std::unexpected(storage::storage_error_into_string(rows.error()));
  StorageStats out;
  for (auto& row : *rows) {
    StatsBucket b{std::move(row.key)};
    // Each entry ties an error label and a raw value to the bucket field it fills, so a negative
    // count is reported under its own kind.
    const std::tuple<std::string_view, std::int64_t, std::uint64_t*> counts[] = {
        {"stats OCR bucket", row.ocr, &b.ocr},
        {"stats paste bucket", row.paste, &b.paste},
        {"stats file reference bucket", row.path_ref, &b.path_ref}};
    for (const auto& [label, value, slot] : counts) {
      auto n = non_negative(label, value);
      if (!n) return std::unexpected(storage::storage_error_into_string(n.error()));
      *slot = *n;
    }
    // This array copies the bucket's counts, so it has to be built after the loop above has filled
    // them. Buckets of 3 and 2 OCR records give an OCR total of 5.
    const std::tuple<std::uint64_t*, std::uint64_t, const char*> sums[] = {
        {&out.ocr, b.ocr, "stats OCR total 溢出"},
        {&out.paste, b.paste, "stats paste total 溢出"},
        {&out.path_ref, b.path_ref, "stats file reference total 溢出"}};
    // The builtin stores the sum and returns true when it does not fit. The wrapped total is then
    // never seen, because the function leaves with an error.
    for (const auto& [total, add, overflow] : sums)
      if (__builtin_add_overflow(*total, add, total))
        return std::unexpected(storage::storage_error_into_string(StorageError::integrity(overflow)));
    // The bucket is moved last, once its counts have been added to the totals; buckets keep the
    // order of the rows.
    out.buckets.push_back(std::move(b));
  }
  return out;
}

Json storage_stats_to_json(const StorageStats& stats) {
  Json buckets = Json::array();
  for (const auto& b : stats.buckets) {
    Json j = Json::object();
    j["key"] = b.key;
    j["ocr"] = b.ocr;
    j["paste"] = b.paste;
    j["pathRef"] = b.path_ref;
    buckets.push_back(std::move(j));
  }
  // Totals are taken from the sums made while reading, not added up again from the buckets.
  Json totals = Json::object();
  totals["ocr"] = stats.ocr;
  totals["paste"] = stats.paste;
  totals["pathRef"] = stats.path_ref;
  Json out = Json::object();
  out["buckets"] = std::move(buckets);
  out["totals"] = std::move(totals);
  return out;
}

}  // namespace tessmark::archive_retention
