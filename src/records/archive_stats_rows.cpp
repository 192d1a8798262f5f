// Record counts behind the archive views and the statistics: archived records per month,
// the per-kind archive and favourite facts, and records per local day, week or month.
#include "records/record_lists.h"
#include "records/records.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"

namespace tessmark::records {

using storage::Connection;
using storage::RecordKind;
using storage::StorageError;

namespace {

// The time step of storage's statistics tallies (record_quarter_tallies), a quarter hour.
constexpr std::int64_t kQuarterMs = 900000;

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
std::string column_local_day_sql(std::string_view column) {
  const std::string local = "(" + std::string(column) + " - ?2 * 60000)";
  return "(CASE WHEN " + local + " BETWEEN -210866760000000 AND 253402300799999 THEN (" + local + " - ((" + local +
         " % 86400000) + 86400000) % 86400000) / 86400000 END)";
}

// The periods of the per-day counts (the `days` table), oldest first.
std::string periods_sql(bool iso_week) {
  return "events(bucket, kind, n) AS ( SELECT " + bucket_sql(iso_week, "(day * 86400000 + 43200000 + ?2 * 60000)") +
         ", kind, n FROM days ) SELECT bucket, sum(CASE WHEN kind = 'ocr' THEN n ELSE 0 END), sum(CASE WHEN kind = "
         "'paste' THEN n ELSE 0 END), sum(CASE WHEN kind = 'path_ref' THEN n ELSE 0 END) FROM events WHERE bucket IS "
         "NOT NULL GROUP BY bucket ORDER BY bucket";
}

// Records are counted per local day first and each day's key is formed once, from its noon
// (the first representable day starts at noon): every period key depends on the day alone,
// and forming it is most of the cost when done per record.
// The days are materialized: read as a co-routine, the period keys were formed over and over
// (three quarters of the statement's time at a year of records).
std::string stats_sql(bool iso_week) {
  return "WITH days(day, kind, n) AS MATERIALIZED ( SELECT " + column_local_day_sql("created_at_ms") +
         ", 'ocr', count(*) FROM ocr_records WHERE deleted_at_ms IS NULL AND (result <> '' OR ocr_status = 'no_text') "
         "AND (?3 IS NULL OR created_at_ms >= ?3) GROUP BY 1 UNION ALL SELECT " + column_local_day_sql("modified_at_ms") +
         ", 'paste', count(*) FROM paste_items WHERE ?3 IS NULL OR modified_at_ms >= ?3 GROUP BY 1 UNION ALL SELECT " +
         column_local_day_sql("created_at_ms") +
         ", 'path_ref', count(*) FROM path_references WHERE ?3 IS NULL OR created_at_ms >= ?3 GROUP BY 1 ), " +
         periods_sql(iso_week);
}

// The same per-day counts from the quarter-hour tallies: with an offset of whole quarter
// hours (every zone's), each quarter lies within one local day. The tallies are summed per
// local day here (?6, a JSON list of [day, kind, n]): grouping a year's 100,000 quarters in SQL
// was most of the statement's time. A window start inside a quarter (?3) counts the records of
// that part quarter, up to ?4, directly.
std::string tallied_stats_sql(bool iso_week) {
  auto part_quarter = [](std::string_view column) {
    const std::string c(column);
    return " AND ?3 IS NOT NULL AND " + c + " >= ?3 AND " + c + " < ?4 GROUP BY 1";
  };
  return "WITH days(day, kind, n) AS MATERIALIZED ( SELECT value ->> 0, value ->> 1, value ->> 2 FROM json_each(?6) "
         "UNION ALL SELECT " + column_local_day_sql("created_at_ms") +
         ", 'ocr', count(*) FROM ocr_records WHERE deleted_at_ms IS NULL AND (result <> '' OR ocr_status = 'no_text')" +
         part_quarter("created_at_ms") + " UNION ALL SELECT " + column_local_day_sql("modified_at_ms") +
         ", 'paste', count(*) FROM paste_items WHERE 1" + part_quarter("modified_at_ms") + " UNION ALL SELECT " +
         column_local_day_sql("created_at_ms") + ", 'path_ref', count(*) FROM path_references WHERE 1" +
         part_quarter("created_at_ms") + " ), " + periods_sql(iso_week);
}

// The tallies from quarter `first` on, summed per kind and local day (floor division); days
// outside what SQLite can form as dates are left out, as their period key would be NULL.
StorageResult<std::string> tallied_days_json(Connection& conn, std::int64_t offset_minutes,
                                             std::optional<std::int64_t> first) {
  constexpr std::int64_t kDayMs = 86400000;
  std::string out = "[";
  for (RecordKind kind : storage::kRecordKinds) {
    const std::string_view k = storage::record_kind_text(kind);
    auto stmt = conn.prepare_cached(
        "SELECT quarter, n FROM record_quarter_tallies WHERE kind = ?1 AND quarter >= ?2 AND n > 0 ORDER BY quarter");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_all(k, first.value_or(INT64_MIN)); !b) return std::unexpected(b.error());
    std::optional<std::int64_t> day;
    std::int64_t sum = 0;
    auto flush = [&] {
      if (!day) return;
      if (out.size() > 1) out += ',';
      out += "[" + std::to_string(*day) + ",\"" + std::string(k) + "\"," + std::to_string(sum) + "]";
    };
    auto walked = stmt->each_row([&](const storage::Row& row) -> StorageResult<void> {
      auto quarter = row.get_i64(0);
      auto n = row.get_i64(1);
      if (!quarter) return std::unexpected(quarter.error());
      if (!n) return std::unexpected(n.error());
      const __int128 local =
          static_cast<__int128>(*quarter) * kQuarterMs - static_cast<__int128>(offset_minutes) * 60000;
      if (local < -210866760000000 || local > 253402300799999) return {};
      const std::int64_t l = static_cast<std::int64_t>(local);
      const std::int64_t d = (l - ((l % kDayMs) + kDayMs) % kDayMs) / kDayMs;
      // In quarter order a day's quarters follow one another.
      if (day != d) {
        flush();
        day = d;
        sum = 0;
      }
      if (__builtin_add_overflow(sum, *n, &sum))
        return storage::storage_fail(StorageError::integrity("stats day tally 溢出"));
      return {};
    });
    if (!walked) return std::unexpected(walked.error());
    flush();
  }
  return out + "]";
}

template <class... A>
StorageResult<std::vector<RecordStatsRow>> stats_rows(Connection& conn, const std::string& sql, const A&... args) {
  return conn.query_all(
      sql,
      [](const storage::Row& r) -> StorageResult<RecordStatsRow> {
        auto key = r.get_text(0);
        auto ocr = r.get_i64(1);
        auto paste = r.get_i64(2);
        auto path_ref = r.get_i64(3);
        if (!key) return std::unexpected(key.error());
        if (!ocr) return std::unexpected(ocr.error());
        if (!paste) return std::unexpected(paste.error());
        if (!path_ref) return std::unexpected(path_ref.error());
        return RecordStatsRow{std::move(*key), *ocr, *paste, *path_ref};
      },
      args...);
}

}  // namespace

// The month tallies count the archived live records of each month.
StorageResult<std::vector<ArchivedMonthRow>> archived_month_rows(Connection& conn, RecordKind kind) {
  return conn.query_all(
      "SELECT month, n FROM record_month_tallies WHERE kind = ?1 AND n > 0 ORDER BY month DESC",
      [](const storage::Row& r) -> StorageResult<ArchivedMonthRow> {
        auto count = r.get_i64(1);
        if (!count) return std::unexpected(count.error());
        auto month = r.get_text(0);
        if (!month) return std::unexpected(month.error());
        return ArchivedMonthRow{std::move(*month), *count};
      },
      storage::record_kind_text(kind));
}

StorageResult<std::vector<RecordStatsRow>> record_stats_rows(Connection& conn, const std::string& format,
                                                             bool iso_week, std::int64_t timezone_offset_minutes,
                                                             std::optional<std::int64_t> window_start) {
  // Every zone's offset is whole quarter hours; any other is counted from the records.
  if (timezone_offset_minutes % 15 != 0)
    return stats_rows(conn, stats_sql(iso_week), format, timezone_offset_minutes, window_start);
  const std::int64_t q = kQuarterMs;
  std::int64_t first_whole = 0;
  if (window_start) first_whole = *window_start / q + (*window_start % q > 0 ? 1 : 0);
  // The day sums and the part quarter's records are read in one snapshot, as one statement was.
  std::optional<storage::Transaction> tx;
  if (!conn.in_transaction()) {
    auto begun = storage::Transaction::begin(conn);
    if (!begun) return std::unexpected(begun.error());
    tx.emplace(std::move(*begun));
  }
  auto days = tallied_days_json(conn, timezone_offset_minutes, window_start ? std::optional(first_whole) : std::nullopt);
  if (!days) return std::unexpected(days.error());
  auto rows = stats_rows(conn, tallied_stats_sql(iso_week), format, timezone_offset_minutes, window_start,
                         first_whole * q, first_whole, *days);
  if (!rows) return rows;
  if (tx)
    if (auto done = tx->commit(); !done) return std::unexpected(done.error());
  return rows;
}

}  // namespace tessmark::records
