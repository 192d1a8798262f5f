// The read road of the history through the real commands (tessmark-ipc): the content list's
// first page, a later page and searches, and the paste archive, on stores of 10,000 and
// 1,000,000 records mixed over the three kinds that the benchmark seeds itself.
#include <benchmark/benchmark.h>

#include "content_browser/content_browser.h"
#include "mixed_store.h"
#include "pinned_record_page/pinned_record_page.h"
#include "records/record_lists.h"
#include "support/seeded_store.h"

namespace tessmark {
namespace {

using bench_store::call;

// With TESSMARK_BENCH_PLANS set, prints SQLite's plan of the statements behind the commands.
void print_plans(const std::string& home) {
  // Checked before the store is opened, so an ordinary run pays nothing for the plans.
  if (!std::getenv("TESSMARK_BENCH_PLANS")) return;
  auto state = storage::open_record_store(home + "/.pix_hub").value();
  auto guard = storage::storage_lock_connection(*state).value();
  // EXPLAIN QUERY PLAN makes SQLite describe the statement instead of running it, and column 3 of
  // each row holds the readable detail. The title is printed first, so a statement that fails to
  // prepare or bind shows up as a title with no plan under it. Output goes to stderr, apart from
  // the benchmark results on stdout.
  auto plan = [&](const std::string& title, const std::string& sql, const storage::SqlValues& values) {
    std::fprintf(stderr, "== %s\n", title.c_str());
    auto stmt = guard.connection().prepare("EXPLAIN QUERY PLAN " + sql);
    if (!stmt || !storage::bind_sql_values(*stmt, values)) return;
    while (stmt->step().value_or(false))
      std::fprintf(stderr, "  %s\n", stmt->row().get_text(3).value_or("?").c_str());
  };
  // Each statement is planned without and with a search term, because the filter can change which
  // index SQLite picks.
  for (const char* search : {"", "xylophone"}) {
    content_browser::ContentQuery q;
    q.search = search;
    auto units = content_browser::content_unit_sql(q).value();
    plan(std::string("content units, search '") + search + "'", units.sql, units.values);
  }
  for (const char* search : {"", "xylophone"}) {
    // The empty literal is turned into nullopt, so the first pass plans a query with no search at
    // all rather than a search for an empty string. The final 50 is the page size the archive
    // benchmarks ask for.
    auto q = pinned_record_page::archive_cursor_decode("paste", std::nullopt, std::nullopt, std::nullopt,
                                                       *search ? std::optional<std::string>(search) : std::nullopt,
                                                       std::nullopt, std::nullopt, 50)
                 .value();
    // The count and the rows are separate statements built from the same decoded query, and each
    // carries its own bind values.
    auto count = pinned_record_page::archive_page_sql(q, pinned_record_page::ListForm::kCount).value();
    auto rows = pinned_record_page::archive_page_sql(q, pinned_record_page::ListForm::kPage).value();
    plan(std::string("paste archive count, search '") + search + "'", count.sql, count.values);
    plan(std::string("paste archive rows, search '") + search + "'", rows.sql, rows.values);
  }
}

// Does for the pinned-first order of the active history what print_plans does for the content list
// and the paste archive. It opens the store again for itself and needs the seeding to be finished.
void print_active_plans(const std::string& home) {
  if (!std::getenv("TESSMARK_BENCH_PLANS")) return;
  auto state = storage::open_record_store(home + "/.pix_hub").value();
  auto guard = storage::storage_lock_connection(*state).value();
  for (const char* search : {"", "xylophone"}) {
    auto q = pinned_record_page::active_page_prepare("ocr", *search ? std::optional<std::string>(search) : std::nullopt,
                                                     std::nullopt, false, false, std::nullopt, 50)
                 .value();
    auto pinned = pinned_record_page::record_page_sql_ocr(q, pinned_record_page::ListForm::kPinned).value();
    // The pinned-page SQL is wrapped in a prelude that defines ordered and numbers. It is no
    // complete statement by itself, so the next line adds a SELECT that joins the two. Only the
    // values of the inner SQL are bound afterwards.
    auto with = pinned_record_page::pinned_order_sql("ocr", "history", pinned.sql, "r.sort_key").value();
    auto stmt = guard.connection().prepare("EXPLAIN QUERY PLAN " + with + " SELECT id FROM ordered JOIN numbers USING (is_pinned, unit_key)");
    std::fprintf(stderr, "== active history pinned-first ordering, search '%s'\n", search);
    // A failure here skips to the next search term, where the lambda in print_plans gives up only
    // the one statement.
    if (!stmt || !storage::bind_sql_values(*stmt, pinned.values)) continue;
    while (stmt->step().value_or(false))
      std::fprintf(stderr, "  %s\n", stmt->row().get_text(3).value_or("?").c_str());
  }
}

// Gives the store for n records. The callback seeds first and prints the plans afterwards, so
// SQLite plans against the full data and not an empty store.
bench_store::SeededStore& seeded(std::int64_t n) {
  return bench_store::seeded_store(n, [](const std::string& home, std::int64_t count) {
    bench_store::seed_mixed_records(home, count);
    print_plans(home);
    print_active_plans(home);
  });
}

// Times one content query against the store whose size comes from the benchmark argument. Fetching
// the store and making one untimed call come before the loop, so seeding and first-call costs stay
// out of the result.
void run_query(benchmark::State& bench, const Json& query) {
  auto& s = seeded(bench.range(0));
  call(bench, *s.ipc, "query_content_records", {{"query", query}});  // warm-up
  for (auto _ : bench) benchmark::DoNotOptimize(call(bench, *s.ipc, "query_content_records", {{"query", query}}));
}

void BM_ContentFirstPage(benchmark::State& bench) { run_query(bench, {{"limit", 50}}); }
void BM_ContentSearchRare(benchmark::State& bench) { run_query(bench, {{"search", "xylophone"}}); }
void BM_ContentSearchCommon(benchmark::State& bench) { run_query(bench, {{"search", "common"}}); }

// Walks 20 pages of 50 entries before any timing, feeding each nextCursor into the next request,
// so the timed page starts after the first 1,000 entries. The first request has no cursor because
// a default Json is null. If a reply brings no string cursor, the next request starts again from
// the top.
void BM_ContentLaterPage(benchmark::State& bench) {
  auto& s = seeded(bench.range(0));
  Json cursor;
  for (int page = 0; page < 20; ++page) {
    Json query = {{"limit", 50}};
    if (cursor.is_string()) query["cursor"] = cursor;
    cursor = call(bench, *s.ipc, "query_content_records", {{"query", query}})["nextCursor"];
  }
  run_query(bench, {{"limit", 50}, {"cursor", cursor}});
}

// The counterpart of run_query for commands that take their arguments directly, without a "query"
// object around them.
void run_command(benchmark::State& bench, const std::string& cmd, const Json& args) {
  auto& s = seeded(bench.range(0));
  call(bench, *s.ipc, cmd, args);  // warm-up
  for (auto _ : bench) benchmark::DoNotOptimize(call(bench, *s.ipc, cmd, args));
}

void BM_ActiveHistoryFirstPage(benchmark::State& bench) { run_command(bench, "query_active_history", {{"limit", 50}}); }
// The same page size as the plain first page, so the difference between the two results is the
// cost of putting pinned records first. print_active_plans shows the plan for this ordering.
void BM_ActiveHistoryPinnedFirst(benchmark::State& bench) {
  run_command(bench, "query_active_history", {{"limit", 50}, {"pinnedFirst", true}});
}
void BM_ActiveHistorySearchRare(benchmark::State& bench) {
  run_command(bench, "query_active_history", {{"limit", 50}, {"search", "xylophone"}});
}
void BM_ActiveHistorySearchCommon(benchmark::State& bench) {
  run_command(bench, "query_active_history", {{"limit", 50}, {"search", "common"}});
}
// The same walk as BM_ContentLaterPage, but limit and cursor sit at the top level of the
// arguments. The timed call must repeat the limit used while walking, so that it asks for the page
// that would come next.
void BM_ActiveHistoryLaterPage(benchmark::State& bench) {
  auto& s = seeded(bench.range(0));
  Json cursor;
  for (int page = 0; page < 20; ++page) {
    Json args = {{"limit", 50}};
    if (cursor.is_string()) args["cursor"] = cursor;
    cursor = call(bench, *s.ipc, "query_active_history", args)["nextCursor"];
  }
  run_command(bench, "query_active_history", {{"limit", 50}, {"cursor", cursor}});
}

void BM_PasteArchiveFirstPage(benchmark::State& bench) { run_command(bench, "query_paste_archive", {{"limit", 50}}); }
void BM_PasteArchivePinnedFirst(benchmark::State& bench) {
  run_command(bench, "query_paste_archive", {{"limit", 50}, {"pinnedFirst", true}});
}
void BM_PasteArchiveSearchRare(benchmark::State& bench) {
  // This is the term print_plans uses, so its archive plans with a search can be read beside this
  // timing.
  run_command(bench, "query_paste_archive", {{"limit", 50}, {"search", "xylophone"}});
}
void BM_PasteArchiveSearchCommon(benchmark::State& bench) {
  run_command(bench, "query_paste_archive", {{"limit", 50}, {"search", "common"}});
}

// Begins with an arrow because it continues the expression that BENCHMARK leaves open. Each
// benchmark runs for 10,000 and then 1,000,000 records, and the number reaches seeded through
// range(0).
#define SIZES ->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond)->MinTime(0.5)
BENCHMARK(BM_ContentFirstPage) SIZES;
BENCHMARK(BM_ContentLaterPage) SIZES;
BENCHMARK(BM_ContentSearchRare) SIZES;
BENCHMARK(BM_ContentSearchCommon) SIZES;
BENCHMARK(BM_ActiveHistoryFirstPage) SIZES;
BENCHMARK(BM_ActiveHistoryLaterPage) SIZES;
BENCHMARK(BM_ActiveHistorySearchRare) SIZES;
BENCHMARK(BM_ActiveHistorySearchCommon) SIZES;
BENCHMARK(BM_ActiveHistoryPinnedFirst) SIZES;
BENCHMARK(BM_PasteArchiveFirstPage) SIZES;
BENCHMARK(BM_PasteArchivePinnedFirst) SIZES;
BENCHMARK(BM_PasteArchiveSearchRare) SIZES;
BENCHMARK(BM_PasteArchiveSearchCommon) SIZES;

}  // namespace
}  // namespace tessmark
