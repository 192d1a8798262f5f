// Read-only views of the archive: the months holding archived records, the per-kind scope
// summary of the archive and favorites, and the record counts per local day, week or month.
#include "archive_retention/archive_retention.h"
#include "storage/storage_sql.h"

namespace tessmark::archive_retention {
namespace {

using storage::RecordKind;

StorageResult<std::uint64_t> non_negative(std::string_view label, std::int64_t value) {
  if (value < 0)
    return storage::storage_fail(
        StorageError::integrity(std::string(label) + " 不是有效的非负计数：" + std::to_string(value)));
  return static_cast<std::uint64_t>(value);
}

StorageResult<std::vector<ArchiveMonthCount>> month_counts(storage::Connection& conn, std::string_view sql) {
  auto rows = conn.query_all(
      sql,
      [](const storage::Row& r) -> StorageResult<ArchiveMonthCount> {
        auto count = r.get_i64(1);
        if (!count) return std::unexpected(count.error());
        auto month = r.get_text(0);
        if (!month) return std::unexpected(month.error());
        auto n = non_negative("archive month count", *count);
        if (!n) return std::unexpected(n.error());
        return ArchiveMonthCount{std::move(*month), *n};
      });
  return rows;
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

StorageResult<KindScopeSummary> scope_summary_for_kind(storage::Connection& conn, RecordKind kind) {
  const auto& k = storage::record_kind_table(kind);
  const std::string table(k.record_table);
  const std::string live = kind == RecordKind::kOcr ? "r.deleted_at_ms IS NULL" : "1";
  const std::string scope = storage::record_scope_sql(kind, "r");
  const std::string favorite =
      "json_type(unknown_json, '$.favoriteAtMs') = 'integer' AND json_extract(unknown_json, '$.favoriteAtMs') > 0";
  const std::string sql = "SELECT (SELECT count(*) FROM " + table + " r WHERE " + live +
                          " AND archived_month IS NOT NULL), EXISTS(SELECT 1 FROM " + table + " r WHERE " + live +
                          " AND " + scope + " AND " + favorite + "), EXISTS(SELECT 1 FROM " + table + " r WHERE " +
                          live + " AND archived_month IS NOT NULL AND " + favorite + ")";
  auto row = conn.query_row(sql, [](const storage::Row& r) -> StorageResult<KindScopeSummary> {
    auto count = r.get_i64(0);
    auto active = r.get_bool(1);
    auto archived = r.get_bool(2);
    if (!count) return std::unexpected(count.error());
    if (!active) return std::unexpected(active.error());
    if (!archived) return std::unexpected(archived.error());
    auto n = non_negative("history archive count", *count);
    if (!n) return std::unexpected(n.error());
    return KindScopeSummary{*n, *active, *archived};
  });
  if (!row) return std::unexpected(row.error());
  if (!*row) return storage::storage_fail(StorageError::sqlite("query returned no rows"));
  return **row;
}

Json kind_summary_json(const KindScopeSummary& s) {
  Json j = Json::object();
  j["archiveCount"] = s.archive_count;
  j["activeFavorites"] = s.active_favorites;
  j["archivedFavorites"] = s.archived_favorites;
  return j;
}

// The period key of a time column in local time. SQLite before 3.46 answers NULL for the
// ISO week conversions (%G, %V), so the week key is built from the Thursday of the week.
std::string bucket_sql(bool iso_week, std::string_view column) {
  const std::string local = "(" + std::string(column) + " - (?2 * 60000)) / 1000.0";
  if (!iso_week) return "strftime( ?1, " + local + ", 'unixepoch' )";
  const std::string thursday = "date(" + local + ", 'unixepoch', '-3 days', 'weekday 4')";
  return "(CASE WHEN ?1 IS NOT NULL THEN strftime('%Y', " + thursday + ") || '-W' || printf('%02d', (CAST(strftime('%j', " +
         thursday + ") AS INTEGER) - 1) / 7 + 1) END)";
}

// The local day number of a time column (floor division, so times before 1970 fall on the
// right day too); NULL outside the dates SQLite can form, as the period key would be.
std::string local_day_sql(std::string_view column) {
  const std::string local = "(" + std::string(column) + " - ?2 * 60000)";
  return "(CASE WHEN " + local + " BETWEEN -210866760000000 AND 253402300799999 THEN (" + local + " - ((" + local +
         " % 86400000) + 86400000) % 86400000) / 86400000 END)";
}

// Records are counted per local day first and each day's key is formed once, from its noon
// (the first representable day starts at noon): every period key depends on the day alone,
// and forming it is most of the cost when done per record.
std::string stats_sql(bool iso_week) {
  return "WITH days(day, kind, n) AS ( SELECT " + local_day_sql("created_at_ms") +
         ", 'ocr', count(*) FROM ocr_records WHERE deleted_at_ms IS NULL AND (result <> '' OR ocr_status = 'no_text') "
         "AND (?3 IS NULL OR created_at_ms >= ?3) GROUP BY 1 UNION ALL SELECT " + local_day_sql("modified_at_ms") +
         ", 'paste', count(*) FROM paste_items WHERE ?3 IS NULL OR modified_at_ms >= ?3 GROUP BY 1 UNION ALL SELECT " +
         local_day_sql("created_at_ms") +
         ", 'path_ref', count(*) FROM path_references WHERE ?3 IS NULL OR created_at_ms >= ?3 GROUP BY 1 ), "
         "events(bucket, kind, n) AS ( SELECT " + bucket_sql(iso_week, "(day * 86400000 + 43200000 + ?2 * 60000)") +
         ", kind, n FROM days ) SELECT bucket, sum(CASE WHEN kind = 'ocr' THEN n ELSE 0 END), sum(CASE WHEN kind = "
         "'paste' THEN n ELSE 0 END), sum(CASE WHEN kind = 'path_ref' THEN n ELSE 0 END) FROM events WHERE bucket IS "
         "NOT NULL GROUP BY bucket ORDER BY bucket";
}

}  // namespace

StorageResult<ArchiveMonthCounts> archive_month_counts(StorageState& store) {
  auto guard = storage::storage_lock_connection(store);
  if (!guard) return std::unexpected(guard.error());
  storage::Connection& conn = guard->connection();
  ArchiveMonthCounts out;
  const std::pair<std::vector<ArchiveMonthCount>*, std::string_view> lists[] = {
      {&out.ocr,
       "SELECT archived_month, count(*) FROM ocr_records WHERE archived_month IS NOT NULL AND deleted_at_ms IS NULL "
       "GROUP BY archived_month ORDER BY archived_month DESC"},
      {&out.paste,
       "SELECT archived_month, count(*) FROM paste_items WHERE archived_month IS NOT NULL GROUP BY archived_month "
       "ORDER BY archived_month DESC"},
      {&out.path_ref,
       "SELECT archived_month, count(*) FROM path_references WHERE archived_month IS NOT NULL GROUP BY "
       "archived_month ORDER BY archived_month DESC"},
  };
  for (const auto& [list, sql] : lists) {
    auto rows = month_counts(conn, sql);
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

StorageResult<HistoryScopeSummary> history_scope_summary(StorageState& store) {
  return storage::storage_read_transaction(store, [](storage::Connection& conn) -> StorageResult<HistoryScopeSummary> {
    HistoryScopeSummary out;
    const std::pair<KindScopeSummary*, RecordKind> kinds[] = {
        {&out.ocr, RecordKind::kOcr}, {&out.paste, RecordKind::kPaste}, {&out.path_ref, RecordKind::kPathRef}};
    for (const auto& [slot, kind] : kinds) {
      auto s = scope_summary_for_kind(conn, kind);
      if (!s) return std::unexpected(s.error());
      *slot = *s;
    }
    return out;
  });
}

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
  const char* format = granularity == "day"     ? "%Y-%m-%d"
                       : granularity == "week"  ? "%G-W%V"
                       : granularity == "month" ? "%Y-%m"
                                                : nullptr;
  if (!format) return std::unexpected("不支持的统计粒度：" + granularity + "（应为 day/week/month）");
  if (timezone_offset_minutes < -1440 || timezone_offset_minutes > 1440)
    return std::unexpected(std::string("timezoneOffsetMinutes 超出有效范围"));
  std::optional<std::int64_t> window_start;
  if (range_days != 0) window_start = now_ms - static_cast<std::int64_t>(range_days) * 86400000;
  auto guard = storage::storage_lock_connection(store);
  if (!guard) return std::unexpected(storage::storage_error_into_string(guard.error()));
  auto rows = guard->connection().query_all(
      stats_sql(granularity == "week"),
      [](const storage::Row& r) -> StorageResult<StatsBucket> {
        auto key = r.get_text(0);
        auto ocr = r.get_i64(1);
        auto paste = r.get_i64(2);
        auto path_ref = r.get_i64(3);
        if (!key) return std::unexpected(key.error());
        if (!ocr) return std::unexpected(ocr.error());
        if (!paste) return std::unexpected(paste.error());
        if (!path_ref) return std::unexpected(path_ref.error());
        StatsBucket b{std::move(*key)};
        const std::tuple<std::string_view, std::int64_t, std::uint64_t*> counts[] = {
            {"stats OCR bucket", *ocr, &b.ocr},
            {"stats paste bucket", *paste, &b.paste},
            {"stats file reference bucket", *path_ref, &b.path_ref}};
        for (const auto& [label, value, slot] : counts) {
          auto n = non_negative(label, value);
          if (!n) return std::unexpected(n.error());
          *slot = *n;
        }
        return b;
      },
      std::string(format), static_cast<std::int64_t>(timezone_offset_minutes), window_start);
  if (!rows) return std::unexpected(storage::storage_error_into_string(rows.error()));
  StorageStats out;
  for (auto& b : *rows) {
    const std::tuple<std::uint64_t*, std::uint64_t, const char*> sums[] = {
        {&out.ocr, b.ocr, "stats OCR total 溢出"},
        {&out.paste, b.paste, "stats paste total 溢出"},
        {&out.path_ref, b.path_ref, "stats file reference total 溢出"}};
    for (const auto& [total, add, overflow] : sums)
      if (__builtin_add_overflow(*total, add, total))
        return std::unexpected(storage::storage_error_into_string(StorageError::integrity(overflow)));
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
