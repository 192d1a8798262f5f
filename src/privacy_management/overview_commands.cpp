// The read commands over private records: the five overview counters, the timeline by local
// day and kind, and the paged list (newest mark first). The SQL is the records folder's;
// here are the local days, the checks and the reply forms.
#include <algorithm>
#include <limits>
#include <map>

#include "privacy_management/batch_jobs.h"
#include "privacy_management/privacy_management.h"
#include "support/clock.h"

namespace tessmark::privacy_management {

namespace {

using commands::CommandResult;
using commands::Invocation;
using storage::StorageError;

// Answers three read commands over private records and registers them with the dispatcher. Each
// handler fetches the store and its arguments, then passes a lambda to answer, which runs it at
// once and turns its JSON, its storage error or an exception into a command result. Inside the
// lambda, local day or time bounds are worked out first, then a records query runs, then its rows
// are checked and shaped into JSON. The handlers share no state of their own, and checks that fail
// here travel as short codes built by code_error.
template <class T>
using Answer = storage::StorageResult<T>;

std::unexpected<StorageError> code_error(const std::string& code) {
  return std::unexpected(StorageError::invalid_data(code));
}

// Runs `work` and answers its JSON or its error's display text; a fault inside answers
// "privacy_read_failed" alone.
CommandResult answer(const std::function<Answer<Json>()>& work) {
  // The optional lets the result be built inside the try block and read after it, so an exception
  // from the work cannot skip the reply.
  std::optional<Answer<Json>> result;
  try {
    result.emplace(work());
  } catch (...) {
    return commands::error_text("privacy_read_failed");
  }
  if (*result) return **result;
  return commands::error_text(storage::storage_error_into_string(result->error()));
}

CommandResult overview(Invocation& inv) {
  TRY_ARG(store, inv.state<storage::StorageState>("storage"));
  return answer([&]() -> Answer<Json> {
    auto today = local_date_of_ms(unix_now_ms());
    if (!today) return code_error("privacy_date_unavailable");
    auto start = local_day_start_ms(*today);
    // The end is the start of the next local date, not the start plus 24 hours, since a day with a
    // clock change can last 23 or 25 hours.
    auto end = local_day_start_ms(local_date_next(*today));
    if (!start || !end) return code_error("privacy_date_unavailable");
    auto counts = records::privacy_overview_counts(*store, *start, *end);
    if (!counts) return std::unexpected(counts.error());
    Json out = Json::object();
    out["today_count"] = counts->today;
    out["total_count"] = counts->total;
    out["automatic_count"] = counts->automatic;
    out["pending_count"] = counts->pending;
    out["model_error_count"] = counts->model_error;
    return out;
  });
}

// Compares against the room left instead of adding first, because an unsigned sum would wrap
// unnoticed. With the sum 2 below the maximum, adding 3 returns false and leaves the sum as it
// was. Callers must reject negative counts beforehand: the cast would turn -1 into a huge number.
bool add_checked(std::uint64_t& sum, std::int64_t n) {
  if (static_cast<std::uint64_t>(n) > std::numeric_limits<std::uint64_t>::max() - sum) return false;
  sum += static_cast<std::uint64_t>(n);
  return true;
}

// Folds the query's counted rows into one bucket per local date. A date without rows gets no
// bucket, and one bad row fails the whole reply instead of giving a partial timeline.
CommandResult timeline(Invocation& inv) {
  TRY_ARG(store, inv.state<storage::StorageState>("storage"));
  return answer([&]() -> Answer<Json> {
    auto bounds = batch_time_bounds();
    if (!bounds) return code_error("privacy_date_unavailable");
    auto rows = records::privacy_timeline_rows(*store, bounds->first, bounds->second);
    if (!rows) return std::unexpected(rows.error());
    std::map<std::string, std::array<std::uint64_t, 3>> buckets;
    std::uint64_t undated = 0;
    for (const auto& row : *rows) {
      if (row.count < 0) return code_error("privacy_count_overflow");
      // Rows without a mark time belong to no day, so they go into a single total and their kind
      // is not looked at.
      if (!row.marked_at_ms) {
        if (!add_checked(undated, row.count)) return code_error("privacy_count_overflow");
        continue;
      }
      auto date = local_date_of_ms(*row.marked_at_ms);
      if (!date) return code_error("privacy_date_unavailable");
      auto kind = storage::record_kind_from_text(row.kind);
      if (!kind) return code_error("privacy_invalid_record_kind");
      auto& counts = buckets[local_date_key(*date)];
      // The kind's numeric value picks the slot, and the reply below reads slots 0, 1 and 2 as
      // ocr, paste and pathRef. Changing the enum's numbering would mislabel counts, and a further
      // kind would need a larger array.
      if (!add_checked(counts[static_cast<std::size_t>(*kind)], row.count)) return code_error("privacy_count_overflow");
    }
    Json list = Json::array();
    // The map iterates in key order, so buckets come out sorted by their date key's text.
    for (const auto& [key, counts] : buckets) {
      Json bucket = Json::object();
      bucket["key"] = key;
      bucket["ocr"] = counts[0];
      bucket["paste"] = counts[1];
      bucket["pathRef"] = counts[2];
      list.push_back(bucket);
    }
    Json out = Json::object();
    out["buckets"] = list;
    out["undated_count"] = undated;
    return out;
  });
}

// A missing or unreadable mark does not fail the row: the default mark stands in and the record is
// still listed. An empty reason is reported as manual.
Json entry_json(const records::PrivacyListRow& row) {
  storage::PrivacyMark mark;
  if (row.mark_json) {
    if (auto read = storage::privacy_mark_deserialize(*row.mark_json)) mark = std::move(*read);
  }
  Json out = Json::object();
  out["kind"] = row.kind;
  out["id"] = row.id;
  out["marked_at_ms"] = row.marked_at_ms ? Json(*row.marked_at_ms) : Json();
  out["reason"] = mark.reason.empty() ? std::string(kReasonManual) : mark.reason;
  out["categories"] = mark.categories;
  if (mark.matches) {
    // Goes through the mark's own JSON writer so that matches have the same shape here as in
    // storage.
    Json stored = storage::privacy_mark_to_json(mark);
    if (stored.contains("matches")) out["matches"] = stored["matches"];
  }
  out["preview"] = Json();
  return out;
}

CommandResult list(Invocation& inv) {
  TRY_ARG(store, inv.state<storage::StorageState>("storage"));
  TRY_ARG(offset, inv.arg<std::uint64_t>("offset"));
  TRY_ARG(limit, inv.arg<std::uint32_t>("limit"));
  TRY_ARG(start_ms, inv.optional_arg<std::int64_t>("startMs"));
  TRY_ARG(end_ms, inv.optional_arg<std::int64_t>("endMs"));
  TRY_ARG(undated_only, inv.optional_arg<bool>("undatedOnly"));
  return answer([&]() -> Answer<Json> {
    // The query takes a signed offset, so a value above the int64 maximum must be refused before
    // the cast below could make it negative.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return code_error("privacy_invalid_offset");
    auto bounds = batch_time_bounds();
    if (!bounds) return code_error("privacy_date_unavailable");
    const bool undated = undated_only.value_or(false);
    if (auto ok = batch_time_range_check(start_ms, end_ms, undated, bounds->first, bounds->second); !ok)
      return code_error(ok.error());
    records::PrivacyListQuery query;
    query.lo = bounds->first;
    query.hi = bounds->second;
    query.undated_only = undated;
    query.start_ms = start_ms;
    query.end_ms = end_ms;
    // Out-of-range page sizes are adjusted, not refused: 0 becomes 1 and 500 becomes 100.
    query.limit = std::clamp<std::int64_t>(limit, 1, 100);
    query.offset = static_cast<std::int64_t>(offset);
    auto page = records::privacy_list_rows(*store, query);
    if (!page) return std::unexpected(page.error());
    if (page->total < 0) return code_error("privacy_count_overflow");
    Json entries = Json::array();
    for (const auto& row : page->rows) entries.push_back(entry_json(row));
    Json out = Json::object();
    out["total"] = page->total;
    out["records"] = entries;
    return out;
  });
}

}  // namespace

// Stops at the first registration that fails and returns its error; nothing here takes back the
// commands registered before it.
Result<void> register_overview_commands(commands::Dispatcher& dispatcher) {
  if (auto r = commands::register_command(dispatcher, "privacy_management_overview", overview); !r) return r;
  if (auto r = commands::register_command(dispatcher, "privacy_management_timeline", timeline); !r) return r;
  return commands::register_command(dispatcher, "privacy_management_records", list);
}

Result<void> register_privacy_batch_commands(commands::Dispatcher& dispatcher) {
  if (auto r = register_batch_commands(dispatcher); !r) return r;
  return register_overview_commands(dispatcher);
}

}  // namespace tessmark::privacy_management
