// Tags, notes, groups and export counts through the real commands (tessmark-ipc) on stores of
// 10,000 and 200,000 records over the three kinds: the tag manager's list and usage summary,
// the filter tags of a list, display indices of a page of records, the history filtered by a
// tag, the export preview, and one record's tag change.
#include <benchmark/benchmark.h>

#include "support/seeded_store.h"

namespace tessmark {
namespace {

using bench_store::call;

// Records i = 1..n round-robin over the kinds, each linked to tag_(i % 20); one in 100 has a
// note, one in 50 is a favourite, one in 9 of the paste items is archived, and OCR records
// 3..300 form groups of three.
void seed(const std::string& home, std::int64_t n) {
  bench_store::seed_with_sql(home, [&](auto run) {
    const std::string series = bench_store::series(n);
    const std::string extra = "CASE WHEN i % 50 = 0 THEN '{\"favoriteAtMs\":5}' ELSE '{}' END";
    run("BEGIN; INSERT INTO assets(asset_pk, kind, created_at_ms) VALUES (1, 'file', 1);"
        "INSERT INTO asset_files(asset_file_pk, asset_pk, external_path, is_present) VALUES (1, 1, '/none', 0);");
    run("WITH RECURSIVE t(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM t WHERE i<19) "
        "INSERT INTO tags(id, name, name_key) SELECT 'tag_' || i, 'Tag ' || i, 'tag ' || i FROM t;");
    run(series + "INSERT INTO ocr_records(id, timestamp_ms, result, sort_key, created_at_ms, updated_at_ms, unknown_json) "
                 "SELECT 'o' || i, i*1000, 'record ' || i, i*1000, i*1000, i*1000, " + extra + " FROM s WHERE i % 3 = 0;");
    run(series + "INSERT INTO paste_items(id, kind, text_content, asset_file_pk, filename, modified_at_ms, archived_month, "
                 "unknown_json) SELECT 'p' || i, 'text', 'paste ' || i, 1, 'p.txt', i*1000, CASE WHEN i % 9 = 1 THEN "
                 "'2024-01' END, " + extra + " FROM s WHERE i % 3 = 1;");
    run(series + "INSERT INTO path_references(id, original_path, filename, byte_size, created_at_ms, unknown_json) "
                 "SELECT 'f' || i, '/home/u/' || i, 'f.txt', 1, i*1000, " + extra + " FROM s WHERE i % 3 = 2;");
    run("INSERT INTO ocr_record_tags(record_pk, tag_pk) SELECT r.record_pk, t.tag_pk FROM ocr_records r JOIN tags t "
        "ON t.id = 'tag_' || (CAST(substr(r.id, 2) AS INTEGER) % 20);"
        "INSERT INTO paste_item_tags(item_pk, tag_pk) SELECT r.item_pk, t.tag_pk FROM paste_items r JOIN tags t "
        "ON t.id = 'tag_' || (CAST(substr(r.id, 2) AS INTEGER) % 20);"
        "INSERT INTO path_reference_tags(path_ref_pk, tag_pk) SELECT r.path_ref_pk, t.tag_pk FROM path_references r "
        "JOIN tags t ON t.id = 'tag_' || (CAST(substr(r.id, 2) AS INTEGER) % 20);");
    run("INSERT INTO record_notes(kind, record_id, content, row_version, updated_at_ms) SELECT 'ocr', id, 'note', 1, 1 "
        "FROM ocr_records WHERE CAST(substr(id, 2) AS INTEGER) % 100 = 0;");
    run("WITH RECURSIVE g(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM g WHERE i<100) "
        "INSERT INTO content_groups(id, name, created_at_ms) SELECT 'content:g' || i, 'G' || i, i FROM g;"
        "WITH RECURSIVE m(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM m WHERE i<300) "
        "INSERT INTO content_group_members(kind, record_id, group_id, position) SELECT 'ocr', 'o' || (i*3), "
        "'content:g' || ((i + 2) / 3), i % 3 FROM m WHERE i*3 <= " + std::to_string(n) + ";");
    run("COMMIT; PRAGMA optimize;");
  });
}

bench_store::SeededStore& seeded(std::int64_t n) { return bench_store::seeded_store(n, seed); }

void run_command(benchmark::State& bench, const std::string& cmd, const Json& args) {
  auto& s = seeded(bench.range(0));
  call(bench, *s.ipc, cmd, args);  // warm-up
  for (auto _ : bench) benchmark::DoNotOptimize(call(bench, *s.ipc, cmd, args));
}

void BM_ListTags(benchmark::State& bench) { run_command(bench, "list_tags", Json::object()); }
void BM_TagUsageSummary(benchmark::State& bench) { run_command(bench, "get_tag_usage_summary", Json::object()); }
void BM_FilterTagsOcrActive(benchmark::State& bench) {
  run_command(bench, "get_available_filter_tags", {{"kind", "ocr"}, {"scope", "active"}});
}
void BM_FilterTagsPasteArchive(benchmark::State& bench) {
  run_command(bench, "get_available_filter_tags", {{"kind", "paste"}, {"scope", "archive"}});
}
void BM_DisplayIndices50(benchmark::State& bench) {
  Json ids = Json::array();
  for (int i = 1; i <= 50; ++i) ids.push_back("o" + std::to_string(i * 3 * 37));
  run_command(bench, "query_history_display_indices", {{"recordIds", ids}});
}
void BM_ActiveHistoryByTag(benchmark::State& bench) {
  run_command(bench, "query_active_history", {{"limit", 50}, {"tagIds", {"tag_7"}}});
}
// The image list's page as the main window asks it: pinned records first, groups as units.
void BM_ActiveHistoryPinnedFirstPage(benchmark::State& bench) {
  run_command(bench, "query_active_history",
              {{"limit", 100}, {"pinnedFirst", true}, {"includeVersions", false}, {"includeArchived", false}});
}
// The same page right after a write, when the cached ordering of the list must be rebuilt.
void BM_ActiveHistoryPinnedFirstAfterWrite(benchmark::State& bench) {
  auto& s = seeded(bench.range(0));
  const Json args = {{"limit", 100}, {"pinnedFirst", true}, {"includeVersions", false}, {"includeArchived", false}};
  bool flip = false;
  for (auto _ : bench) {
    bench.PauseTiming();
    flip = !flip;
    call(bench, *s.ipc, "set_record_tags", {{"kind", "ocr"}, {"recordId", "o9"}, {"tagIds", {flip ? "tag_1" : "tag_2"}}});
    bench.ResumeTiming();
    benchmark::DoNotOptimize(call(bench, *s.ipc, "query_active_history", args));
  }
}
void BM_ExportPreviewByTag(benchmark::State& bench) {
  run_command(bench, "preview_history_export",
              {{"filter", {{"kinds", {"ocr", "paste", "path_ref"}}, {"scopes", {"history", "favorites", "archive"}},
                           {"tagIds", {"tag_7"}}}}});
}
void BM_SetRecordTags(benchmark::State& bench) {
  auto& s = seeded(bench.range(0));
  bool flip = false;
  for (auto _ : bench) {
    flip = !flip;
    benchmark::DoNotOptimize(call(bench, *s.ipc, "set_record_tags",
                                  {{"kind", "paste"}, {"recordId", "p7"}, {"tagIds", {flip ? "tag_1" : "tag_2"}}}));
  }
}

#define SIZES ->Arg(10000)->Arg(200000)->Unit(benchmark::kMillisecond)->MinTime(0.5)
BENCHMARK(BM_ListTags) SIZES;
BENCHMARK(BM_TagUsageSummary) SIZES;
BENCHMARK(BM_FilterTagsOcrActive) SIZES;
BENCHMARK(BM_FilterTagsPasteArchive) SIZES;
BENCHMARK(BM_DisplayIndices50) SIZES;
BENCHMARK(BM_ActiveHistoryByTag) SIZES;
BENCHMARK(BM_ActiveHistoryPinnedFirstPage) SIZES;
BENCHMARK(BM_ActiveHistoryPinnedFirstAfterWrite) SIZES;
BENCHMARK(BM_ExportPreviewByTag) SIZES;
BENCHMARK(BM_SetRecordTags) SIZES;

}  // namespace
}  // namespace tessmark
