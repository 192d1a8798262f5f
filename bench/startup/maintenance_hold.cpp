// The start's store purge and collection on a copy of a large store, beside a reader that
// reads one record again and again: how long it runs, its longest step, and the longest a
// read waited.
// Usage: startup_maintenance_hold <home of a store copy> (its .pix_hub gets purged: copy the
// store again for each run).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "records/records.h"
#include "startup/startup.h"
#include "storage/storage.h"
#include "storage/storage_sql.h"

using namespace tessmark;
using Clock = std::chrono::steady_clock;

namespace {
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <home of a store copy>\n", argv[0]);
    return 2;
  }
  auto opened = storage::open_record_store(std::string(argv[1]) + "/.pix_hub");
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().display().c_str());
    return 1;
  }
  storage::StorageState& store = **opened;

  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  double longest_read = 0;
  std::thread reader([&] {
    while (!stop.load()) {
      const auto t = Clock::now();
      auto got = records::record_read(store, [](storage::Connection& conn) {
        return conn.query_row("SELECT id FROM ocr_records WHERE deleted_at_ms IS NULL ORDER BY record_pk DESC LIMIT 1",
                              [](const storage::Row& r) { return r.get_text(0); });
      });
      const double waited = ms_since(t);
      if (!got) std::fprintf(stderr, "read: %s\n", got.error().display().c_str());
      if (waited > longest_read) longest_read = waited;
      reads.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double idle_longest = longest_read;
  longest_read = 0;

  const auto t = Clock::now();
  // The purge steps: the time from one pause between them to the next is one step's hold.
  double longest_step = 0;
  auto step_start = t;
  startup::StorageGcOptions options;
  options.between_purge_steps = [&] {
    longest_step = std::max(longest_step, ms_since(step_start));
    step_start = Clock::now();
  };
  auto report = startup::startup_storage_gc(store, options);
  const double total = ms_since(t);
  if (!report) {
    std::fprintf(stderr, "maintenance: %s\n", report.error().display().c_str());
    return 1;
  }
  longest_step = std::max(longest_step, ms_since(step_start));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop.store(true);
  reader.join();
  std::printf("maintenance %.1f ms (purged %zu); longest step, to the end of the collection %.1f ms\n", total,
              report->ocr_purged.size(), longest_step);
  std::printf("reads %ld; longest read while it ran %.1f ms (idle %.1f ms)\n", reads.load(), longest_read,
              idle_longest);
  return 0;
}
