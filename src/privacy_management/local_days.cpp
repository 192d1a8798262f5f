// Local calendar days of the system time zone as privacy time ranges use them: the start of
// a day (the earlier instant when midnight repeats, none when it is skipped), the date of an
// instant, and the checks of a half-open range of whole days.
#include <ctime>
#include <set>

#include "privacy_management/batch_jobs.h"

namespace tessmark::privacy_management {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (valid far beyond years 1..10000).
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  // January and February count as months 10 and 11 of the previous year, so a leap day falls at
  // the end of the shifted year and needs no special case.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first; year -1 must land in era
  // -1, not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Day of the shifted year, with 1 March as 0.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. 1970-01-01 becomes year 1969, era 4, day 135080 of it:
  // 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// Inverse of days_from_civil, using the same March-based years.
LocalDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

// Rounds toward negative infinity for a positive divisor: -1 / 1000 gives -1, not 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::optional<std::tm> local_tm(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return std::nullopt;
  return tm;
}

bool same_date(const std::tm& tm, const LocalDate& date) {
  return tm.tm_year + 1900LL == date.year && tm.tm_mon + 1 == date.month && tm.tm_mday == date.day;
}

}  // namespace

std::optional<std::int64_t> local_day_start_ms(const LocalDate& date) {
  const std::int64_t utc_midnight = days_from_civil(date.year, date.month, date.day) * 86400;
  // Every offset in force near that day; a midnight that exists is shown at one of them.
  std::set<long> offsets;
  // Two days either side catch the offsets before and after a nearby clock change; a probe that
  // fails to convert is skipped.
  for (std::int64_t probe = -2; probe <= 2; ++probe)
    if (auto tm = local_tm(utc_midnight + probe * 86400)) offsets.insert(tm->tm_gmtoff);
  std::optional<std::int64_t> earliest;
  for (long offset : offsets) {
    const std::int64_t candidate = utc_midnight - offset;
    auto tm = local_tm(candidate);
    // Converting back rejects an offset not in force at that instant. A skipped midnight fails for
    // every offset, leaving nothing.
    if (!tm || !same_date(*tm, date) || tm->tm_hour != 0 || tm->tm_min != 0 || tm->tm_sec != 0) continue;
    // The set yields offsets in ascending order, so a later one gives an earlier instant; the
    // comparison is needed.
    if (!earliest || candidate < *earliest) earliest = candidate;
  }
  if (!earliest) return std::nullopt;
  return *earliest * 1000;
}

std::optional<LocalDate> local_date_of_ms(std::int64_t ms) {
  // Flooring keeps instants before 1970 on the right day: -1 ms belongs to second -1.
  auto tm = local_tm(floor_div(ms, 1000));
  if (!tm) return std::nullopt;
  return LocalDate{tm->tm_year + 1900LL, tm->tm_mon + 1, tm->tm_mday};
}

LocalDate local_date_next(const LocalDate& date) {
  // Goes through the day number, so month ends, year ends and leap days carry over, whatever the
  // time zone.
  return civil_from_days(days_from_civil(date.year, date.month, date.day) + 1);
}

std::string local_date_key(const LocalDate& date) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04lld-%02d-%02d", static_cast<long long>(date.year), date.month, date.day);
  return buffer;
}

std::expected<std::pair<std::int64_t, std::int64_t>, std::string> batch_time_bounds() {
  auto lo = local_day_start_ms({1, 1, 1});
  auto hi = local_day_start_ms({10000, 1, 1});
  if (!lo || !hi) return std::unexpected("privacy_date_unavailable");
  return std::pair{*lo, *hi};
}

// A missing bound leaves that side open; with undated_only neither may be given.
std::expected<void, std::string> batch_time_range_check(std::optional<std::int64_t> start_ms,
                                                        std::optional<std::int64_t> end_ms, bool undated_only,
                                                        std::int64_t lo, std::int64_t hi) {
  const std::unexpected<std::string> invalid("privacy_invalid_time_range");
  if (undated_only) {
    if (start_ms || end_ms) return invalid;
    return {};
  }
  if (start_ms && end_ms && *start_ms >= *end_ms) return invalid;
  for (const auto& bound : {start_ms, end_ms}) {
    if (!bound) continue;
    // hi itself is accepted, since an exclusive end there still covers the last day before it.
    if (*bound < lo || *bound > hi) return invalid;
    auto here = local_date_of_ms(*bound);
    auto before = local_date_of_ms(*bound - 1);
    if (!here || !before) return invalid;
    // A bound must be the first millisecond of a local date. This also accepts a day whose
    // midnight is skipped, where local_day_start_ms returns nothing.
    if (here->year == before->year && here->month == before->month && here->day == before->day) return invalid;
  }
  return {};
}

}  // namespace tessmark::privacy_management
