// Timestamped journal names, positive decimals and run milliseconds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include "startup/startup.h"

namespace tessmark::startup {
namespace {

// Checks three helpers with explicit inputs, so the results do not depend on the time of the run.
// Two of them keep state between calls in the process: the name counter and the last run
// millisecond. Their assertions therefore compare successive results instead of expecting fixed
// numbers.
TEST(UniqueTimestampName, LocalTimeCutToMillisecondsWithPidAndRisingCounter) {
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  // 2025-03-03 23:59:59.999 UTC is 2025-03-04 07:59:59.999 at +08:00.
  const std::int64_t instant = 1741046399999;
  const std::string a = unique_timestamp_name_at("application-errors", instant);
  const std::string b = unique_timestamp_name_at("application-errors", instant);
  const std::string prefix = "application-errors-2025-03-04_07-59-59.999-" + std::to_string(::getpid()) + "-";
  EXPECT_TRUE(a.starts_with(prefix)) << a;
  EXPECT_TRUE(b.starts_with(prefix)) << b;
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.ends_with(".jsonl"));
  // stoull stops at the first character that is not a digit, so "12.jsonl" after the prefix reads
  // as 12.
  const auto counter = [&](const std::string& s) { return std::stoull(s.substr(prefix.size())); };
  EXPECT_EQ(counter(b), counter(a) + 1);
  ::unsetenv("TZ");
  ::tzset();
}

TEST(IsPositiveDecimal, OnlyCanonicalValuesInRange) {
  struct Case {
    const char* text;
    std::int64_t limit;
    bool ok;
  };
  // The limit itself is accepted: with 10, "10" passes and "11" fails. 9223372036854775808 is one
  // more than a signed 64-bit integer holds and must be refused, not wrapped round.
  const Case cases[] = {
      {"", 10, false},    {"0", 10, false},   {"007", 10, false},  {"+5", 10, false}, {"-5", 10, false},
      {" 5", 10, false},  {"5 ", 10, false},  {"1e3", 5000, false}, {"1", 10, true},  {"10", 10, true},
      {"11", 10, false},  {"9223372036854775807", 9223372036854775807, true},
      {"9223372036854775808", 9223372036854775807, false},        {"4294967296", 4294967295, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_positive_decimal(c.text, c.limit), c.ok);
  }
}

TEST(RunMilliseconds, NeverGoBackwardsAndDifferWithinOneMillisecond) {
  const std::uint64_t a = next_run_ms_at(5'000'000'000'000);
  const std::uint64_t b = next_run_ms_at(5'000'000'000'000);
  // Compared with a and not with the input, so it holds whatever values this process handed out
  // earlier.
  EXPECT_EQ(b, a + 1);
  // A clock set back (even before 1970) still gives a larger value.
  EXPECT_GT(next_run_ms_at(-5), b);
}

}  // namespace
}  // namespace tessmark::startup
