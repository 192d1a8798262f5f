// Journal names and run identities shared by both journals.
#include "support/run_names.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>

namespace tessmark {
namespace {
// Makes journal file names and run numbers that do not repeat within the process, from the wall
// clock and two atomic counters. The name counter and process id keep names apart even when two
// share a millisecond or local time is set back.
std::atomic<std::uint64_t> g_name_counter{0};
std::atomic<std::uint64_t> g_last_run_ms{0};

std::int64_t now_epoch_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

std::string unique_timestamp_name_at(std::string_view prefix, std::int64_t epoch_ms) {
  // Floor division so instants before the epoch still cut, not round, the milliseconds.
  std::int64_t secs = epoch_ms / 1000;
  std::int64_t millis = epoch_ms % 1000;
  // For -1 ms the division gives 0 s and -1 ms; this turns it into -1 s and 999 ms.
  if (millis < 0) {
    millis += 1000;
    --secs;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm local{};
  localtime_r(&t, &local);
  char when[64];
  std::snprintf(when, sizeof when, "%04d-%02d-%02d_%02d-%02d-%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(millis));
  const std::uint64_t n = g_name_counter.fetch_add(1);
  return std::string(prefix) + "-" + when + "-" + std::to_string(::getpid()) + "-" + std::to_string(n) + ".jsonl";
}

std::string unique_timestamp_name(std::string_view prefix) { return unique_timestamp_name_at(prefix, now_epoch_ms()); }


std::uint64_t next_run_ms_at(std::int64_t now_ms) {
  const std::uint64_t now = now_ms < 0 ? 0 : static_cast<std::uint64_t>(now_ms);
  std::uint64_t last = g_last_run_ms.load();
  for (;;) {
    const std::uint64_t candidate = last == std::numeric_limits<std::uint64_t>::max() ? last : last + 1;
    // Follows the clock but always passes the last value: after 1000, a clock at 900 gives 1001
    // and one at 5000 gives 5000. At the 64-bit maximum it stays there.
    const std::uint64_t next = now > candidate ? now : candidate;
    // On failure the exchange loads the current value into `last`, so the next round starts from
    // what another thread stored.
    if (g_last_run_ms.compare_exchange_weak(last, next)) return next;
  }
}

std::uint64_t next_run_ms() { return next_run_ms_at(now_epoch_ms()); }

}  // namespace tessmark
