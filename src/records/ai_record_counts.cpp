// The rows behind the AI access view's counts: how many records of a kind the AI record
// filter passes, on which local days, which private ones it could show concealed, and how
// the passing path references spread over their paths. The caller holds one transaction.
#include "records/record_ai.h"
#include "records/records.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"

namespace tessmark::records {

using storage::Connection;
using storage::RecordKind;
using storage::StorageResult;

namespace {

// The calendar day of the kind's time column in the machine's zone, or NULL.
std::string local_day_sql(RecordKind kind) {
  // The column counts milliseconds while 'unixepoch' expects seconds, hence the division. The zone
  // shift comes before the day is cut: 82800000 ms is 82800 s, 23:00 UTC, which already counts as
  // the next day on a machine at UTC+2.
  return "date(r." + std::string(storage::record_kind_table(kind).time_column) + " / 1000.0, 'unixepoch', 'localtime')";
}

std::string table_of(RecordKind kind) { return std::string(storage::record_kind_table(kind).record_table); }

// Runs `sql` with `values` bound in order and hands each row to `read`.
template <class F>
StorageResult<void> each_row(Connection& conn, const std::string& sql, const storage::SqlValues& values, F&& read) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  // Values fill the marks by position, so they must be collected in the order the marks appear in
  // the SQL text.
  if (auto b = storage::bind_sql_values(*stmt, values); !b) return std::unexpected(b.error());
  return stmt->each_row([&](const storage::Row& current) -> StorageResult<void> {
    if (auto r = read(current); !r) return std::unexpected(r.error());
    return {};
  });
}

}  // namespace

// The predicate addresses the record table as `r` and appends its values to the list it is given,
// so both the alias in the FROM clause and an empty list at the start are required.
StorageResult<std::int64_t> ai_filtered_record_count(Connection& conn, RecordKind kind, const AiRecordScope& scope) {
  storage::SqlValues values;
  const std::string predicate = automation_record_filter_sql(kind, scope, values);
  std::int64_t count = 0;
  auto done = each_row(conn, "SELECT count(*) FROM " + table_of(kind) + " r WHERE " + predicate, values,
                       [&](const storage::Row& row) -> StorageResult<void> {
                         auto n = row.get_i64(0);
                         if (!n) return std::unexpected(n.error());
                         count = *n;
                         return {};
                       });
  if (!done) return std::unexpected(done.error());
  return count;
}

StorageResult<std::vector<AiDayCount>> ai_filtered_record_days(Connection& conn, RecordKind kind,
                                                               const AiRecordScope& scope) {
  storage::SqlValues values;
  const std::string predicate = automation_record_filter_sql(kind, scope, values);
  std::vector<AiDayCount> days;
  // Rows without a usable time give a NULL day and fall out in HAVING, so the day counts can add
  // up to less than ai_filtered_record_count for the same scope. The day text runs from year to
  // day, so sorting it as text sorts it by time.
  auto done = each_row(conn,
                       "SELECT " + local_day_sql(kind) + " AS day, count(*)\n                 FROM " + table_of(kind) +
                           " r WHERE " + predicate + " GROUP BY day HAVING day IS NOT NULL ORDER BY day",
                       values, [&](const storage::Row& row) -> StorageResult<void> {
                         auto day = row.get_text(0);
                         auto n = row.get_i64(1);
                         if (!day || !n) return std::unexpected(!day ? day.error() : n.error());
                         days.push_back({std::move(*day), *n});
                         return {};
                       });
  if (!done) return std::unexpected(done.error());
  return days;
}

StorageResult<std::vector<AiPrivateRecordDay>> ai_filtered_private_records(Connection& conn, RecordKind kind,
                                                                           AiRecordScope scope) {
  // The scope is taken by value, so this changes the copy alone. Left on, the predicate would drop
  // the very records wanted here; the scope's other exclusions still apply.
  scope.exclude_private = false;
  storage::SqlValues values;
  const std::string predicate = automation_record_filter_sql(kind, scope, values);
  // Its values go in after the predicate's because its text follows the predicate in the
  // statement. If the tag yields no condition, "0" makes the result empty instead of listing each
  // record as private.
  const std::string tagged = storage::record_filter_sql(kind, "r", {"system:private"}, values).value_or("0");
  std::vector<AiPrivateRecordDay> out;
  auto done = each_row(conn,
                       "SELECT r.id, " + local_day_sql(kind) + " FROM " + table_of(kind) + " r WHERE " + predicate +
                           " AND " + tagged,
                       values, [&](const storage::Row& row) -> StorageResult<void> {
                         auto id = row.get_text(0);
                         // Read as optional because this query has no HAVING: a record whose day
                         // is NULL is still listed, without a day.
                         auto day = row.get_opt_text(1);
                         if (!id || !day) return std::unexpected(!id ? id.error() : day.error());
                         out.push_back({std::move(*id), std::move(*day)});
                         return {};
                       });
  if (!done) return std::unexpected(done.error());
  return out;
}

StorageResult<std::vector<AiReferencePathCount>> ai_filtered_reference_paths(Connection& conn,
                                                                             const AiRecordScope& scope) {
  // The flag stands in the select list, so its values are bound before the filter's. Received
  // by sync or by transfer: the references another device sent.
  storage::SqlValues values;
  const std::string received =
      storage::record_filter_sql(RecordKind::kPathRef, "r", {"system:sync", "system:transfer"}, values).value_or("0");
  const std::string predicate = automation_record_filter_sql(RecordKind::kPathRef, scope, values);
  std::vector<AiReferencePathCount> out;
  // Grouping by path and flag gives a path up to two rows: three own references and two received
  // ones yield a count of 3 with the flag off and 2 with it on. COALESCE turns an undecided
  // condition into 0, so it joins the unreceived group instead of forming a third. No order is
  // asked for, so callers can't rely on one.
  auto done = each_row(conn, "SELECT r.original_path, COALESCE(" + received + ", 0) AS received, count(*)\n         "
                             "FROM path_references r WHERE " + predicate + " GROUP BY r.original_path, received",
                       values, [&](const storage::Row& row) -> StorageResult<void> {
                         auto path = row.get_text(0);
                         auto flag = row.get_bool(1);
                         auto n = row.get_i64(2);
                         if (!path || !flag || !n)
                           return std::unexpected(!path ? path.error() : !flag ? flag.error() : n.error());
                         out.push_back({std::move(*path), *flag, *n});
                         return {};
                       });
  if (!done) return std::unexpected(done.error());
  return out;
}

}  // namespace tessmark::records
