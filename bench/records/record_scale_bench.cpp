// The record lists, searches, counts and summaries through the real harness (tessmark-ipc) on
// stores of 100,000 and 1,000,000 records of the record mix (cached between runs, see
// scale_store.h). Each figure is one command's answer time, after one warm-up call.
// TESSMARK_SCALE_RECORDS picks the store sizes (comma-separated, e.g. 100000 for a quick run).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <stdexcept>

#include "testing/ipc_session.h"
#include "records/scale_store.h"
#include "storage/legacy_group_marks.h"
#include "storage/list_key_mirror.h"
#include "storage/list_key_order_times.h"
#include "storage/record_text_index.h"
#include "storage/storage_sql.h"
#include "support/seeded_store.h"

namespace tessmark {
namespace {

// The running harness of each store size (one may hold a store's data folder at a time).
std::map<std::int64_t, std::unique_ptr<testing::IpcSession>>& sessions() {
  static std::map<std::int64_t, std::unique_ptr<testing::IpcSession>> running;
  return running;
}

testing::IpcSession& session(std::int64_t n) {
  auto& s = sessions()[n];
  if (!s) {
    s = std::make_unique<testing::IpcSession>(bench_store::cached_scale_store(n));
    // The application's start-up work shares the store for its first moments: let it pass so
    // the first figure is not of it.
    for (int i = 0; i < 20; ++i)
      s->call("query_content_records", Json{{"query", Json{{"scope", "history"}, {"limit", 50}}}});
    // The first word search starts the build of the words in memory, the searches until it
    // ends read the trigram index: the figures are of the searches after it.
    const Json word{{"query", Json{{"scope", "all"}, {"search", "invoice"}, {"limit", 50}}}};
    const auto timed = [&] {
      const auto start = std::chrono::steady_clock::now();
      s->call("query_content_records", word);
      return std::chrono::steady_clock::now() - start;
    };
    timed();
    const auto by_trigrams = timed();
    for (int i = 0; i < 80 && timed() * 2 > by_trigrams; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return *s;
}

// `next_page`: the figure is of the page after the first one (its cursor asked for once).
void answer(benchmark::State& bench, const std::string& cmd, Json args, bool next_page = false) {
  auto& ipc = session(bench.range(0));
  if (next_page) {
    Json first = bench_store::call(bench, ipc, cmd, args);
    const Json& source = first.contains("nextCursor") ? first["nextCursor"] : Json();
    if (args.contains("query")) args["query"]["cursor"] = source;
    else args["cursor"] = source;
  }
  bench_store::call(bench, ipc, cmd, args);  // warm-up
  for (auto _ : bench) benchmark::DoNotOptimize(bench_store::call(bench, ipc, cmd, args));
}

// A list whose pinned-first order is kept between calls while the store is unchanged: every
// call asks a query not asked before (`variant` gives the i-th), so each figure is of a first
// answer, as when the user types a search or picks a tag.
void first_answers(benchmark::State& bench, const std::string& cmd, const std::function<Json(int)>& variant) {
  auto& ipc = session(bench.range(0));
  int i = 0;
  bench_store::call(bench, ipc, cmd, variant(i++));  // warm-up
  for (auto _ : bench) benchmark::DoNotOptimize(bench_store::call(bench, ipc, cmd, variant(i++)));
}

// The same word in another case: the same matches under another cache key.
std::string cased(std::string word, int i) {
  for (std::size_t c = 0; c < word.size(); ++c)
    if ((i >> c) & 1) word[c] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[c])));
  return word;
}

Json pinned_history(Json extra) {
  Json args{{"limit", 100}, {"pinnedFirst", true}, {"includeVersions", false}, {"includeArchived", false}};
  for (auto& [k, v] : extra.items()) args[k] = v;
  return args;
}

void store_sizes(benchmark::internal::Benchmark* b) {
  const char* env = std::getenv("TESSMARK_SCALE_RECORDS");
  std::stringstream list(env && *env ? env : "100000,1000000");
  for (std::string n; std::getline(list, n, ',');)
    if (std::atoll(n.c_str()) > 0) b->Arg(std::atoll(n.c_str()));
}

Json content(Json query) { return Json{{"query", std::move(query)}}; }

#define SCALE_BENCH(name, ...) \
  void BM_##name(benchmark::State& bench) { answer(bench, __VA_ARGS__); } \
  BENCHMARK(BM_##name)->Apply(store_sizes)->Iterations(3)->Unit(benchmark::kMillisecond)

SCALE_BENCH(ContentFirstPage, "query_content_records", content({{"scope", "history"}, {"limit", 50}}));
SCALE_BENCH(ContentLaterPage, "query_content_records", content({{"scope", "history"}, {"limit", 50}}), true);
SCALE_BENCH(ContentImages, "query_content_records", content({{"scope", "history"}, {"kind", "ocr"}, {"limit", 50}}));
SCALE_BENCH(ContentArchiveMonth, "query_content_records",
            content({{"scope", "archive"}, {"month", "2024-01"}, {"limit", 50}}));
SCALE_BENCH(ContentFavorites, "query_content_records", content({{"scope", "favorites"}, {"limit", 50}}));
SCALE_BENCH(ContentTags, "query_content_records", content({{"scope", "all"}, {"tagIds", {"tag3"}}, {"limit", 50}}));
SCALE_BENCH(SearchRareWord, "query_content_records", content({{"scope", "all"}, {"search", "xylophone"}, {"limit", 50}}));
SCALE_BENCH(SearchCommonWord, "query_content_records", content({{"scope", "all"}, {"search", "invoice"}, {"limit", 50}}));
SCALE_BENCH(SearchTwoChars, "query_content_records", content({{"scope", "all"}, {"search", "ab"}, {"limit", 50}}));
SCALE_BENCH(SearchCjkWord, "query_content_records", content({{"scope", "all"}, {"search", "量子纠缠"}, {"limit", 50}}));
SCALE_BENCH(ActiveFirstPage, "query_active_history", {{"limit", 50}});
SCALE_BENCH(ActiveLaterPage, "query_active_history", {{"limit", 50}}, true);
SCALE_BENCH(ActivePinnedFirst, "query_active_history", {{"limit", 50}, {"pinnedFirst", true}});
SCALE_BENCH(ActivePinnedLaterPage, "query_active_history", {{"limit", 50}, {"pinnedFirst", true}}, true);
SCALE_BENCH(ActiveWithArchived, "query_active_history", {{"limit", 50}, {"includeArchived", true}});
SCALE_BENCH(ActiveRareWord, "query_active_history", {{"limit", 50}, {"search", "xylophone"}});
SCALE_BENCH(ActiveCommonWord, "query_active_history", {{"limit", 50}, {"search", "invoice"}});
SCALE_BENCH(ActiveTwoChars, "query_active_history", {{"limit", 50}, {"search", "ab"}});
SCALE_BENCH(ActiveTags, "query_active_history", {{"limit", 50}, {"tagIds", {"tag3"}}});
SCALE_BENCH(ActiveFavorites, "query_active_history", {{"limit", 50}, {"onlyFavorites", true}});

#define FIRST_ANSWER_BENCH(name, cmd, variant) \
  void BM_##name(benchmark::State& bench) { first_answers(bench, cmd, variant); } \
  BENCHMARK(BM_##name)->Apply(store_sizes)->Iterations(3)->Unit(benchmark::kMillisecond)

// The image list's own queries (pinned first, 100 rows), each a first answer.
FIRST_ANSWER_BENCH(ActivePinnedRareWordFirst, "query_active_history",
                   [](int i) { return pinned_history({{"search", cased("xylophone", i)}}); });
FIRST_ANSWER_BENCH(ActivePinnedCommonWordFirst, "query_active_history",
                   [](int i) { return pinned_history({{"search", cased("invoice", i)}}); });
FIRST_ANSWER_BENCH(ActivePinnedTwoCharsFirst, "query_active_history",
                   [](int i) { return pinned_history({{"search", cased("ab", i)}}); });
FIRST_ANSWER_BENCH(ActivePinnedTagFirst, "query_active_history",
                   [](int i) { return pinned_history({{"tagIds", {"tag" + std::to_string(3 + 10 * (i % 4))}}}); });
SCALE_BENCH(FavoriteFirstPage, "query_favorite_history", {{"limit", 50}});
SCALE_BENCH(FavoriteLaterPage, "query_favorite_history", {{"limit", 50}}, true);
// A first answer of the favourites: each call's start time (before every favourite) is new, so
// the list's numbering is not yet kept.
FIRST_ANSWER_BENCH(FavoriteFirstAnswer, "query_favorite_history",
                   [](int i) { return Json::object({{"limit", 50}, {"startTimestamp", i}}); });
SCALE_BENCH(FavoriteSearch, "query_favorite_history", {{"limit", 50}, {"search", "report"}});
SCALE_BENCH(DisplayIndices50, "query_history_display_indices", [] {
  Json ids = Json::array();
  for (int i = 0; i < 50; ++i) ids.push_back("o" + std::to_string(600000 - i * 1000));
  return Json{{"recordIds", ids}};
}());
SCALE_BENCH(TagUsageSummary, "get_tag_usage_summary", Json::object());
// The tag list with each tag's and each system tag's count, which the window asks at start.
SCALE_BENCH(TagList, "list_tags", Json::object());
SCALE_BENCH(ArchiveMonths, "list_archive_months", Json::object());
SCALE_BENCH(OcrArchiveMonthPage, "query_ocr_archive", {{"month", "2024-01"}, {"limit", 50}});
// The paste-item and file-reference lists, their favourites and the archive pages, plain and
// searched (a common word, two characters, an id-like text).
SCALE_BENCH(PasteFirstPage, "query_active_paste_snippets", {{"limit", 40}});
SCALE_BENCH(PasteCommonWord, "query_active_paste_snippets", {{"limit", 40}, {"search", "invoice"}});
SCALE_BENCH(PasteTwoChars, "query_active_paste_snippets", {{"limit", 40}, {"search", "ab"}});
SCALE_BENCH(PasteIdText, "query_active_paste_snippets", {{"limit", 40}, {"search", "p9999"}});
SCALE_BENCH(PasteWithArchivedCommonWord, "query_active_paste_snippets",
            {{"limit", 40}, {"search", "invoice"}, {"includeArchived", true}});
FIRST_ANSWER_BENCH(PastePinnedCommonWordFirst, "query_active_paste_snippets",
                   [](int i) { return Json::object({{"limit", 40}, {"pinnedFirst", true}, {"search", cased("invoice", i)}}); });
SCALE_BENCH(PasteFavorites, "query_favorite_paste_snippets", {{"limit", 40}});
SCALE_BENCH(PathFirstPage, "query_active_path_references", {{"limit", 40}});
SCALE_BENCH(PathCommonWord, "query_active_path_references", {{"limit", 40}, {"search", "meeting"}});
SCALE_BENCH(PathTwoChars, "query_active_path_references", {{"limit", 40}, {"search", "ab"}});
SCALE_BENCH(PathWithArchivedCommonWord, "query_active_path_references",
            {{"limit", 40}, {"search", "meeting"}, {"includeArchived", true}});
FIRST_ANSWER_BENCH(PathPinnedCommonWordFirst, "query_active_path_references",
                   [](int i) { return Json::object({{"limit", 40}, {"pinnedFirst", true}, {"search", cased("meeting", i)}}); });
SCALE_BENCH(PathFavorites, "query_favorite_path_references", {{"limit", 40}, {"includeArchived", true}});
SCALE_BENCH(OcrArchivePage, "query_ocr_archive", {{"limit", 30}});
SCALE_BENCH(OcrArchiveCommonWord, "query_ocr_archive", {{"limit", 30}, {"search", "invoice"}});
SCALE_BENCH(OcrArchiveTwoChars, "query_ocr_archive", {{"limit", 30}, {"search", "ab"}});
SCALE_BENCH(PasteArchivePage, "query_paste_archive", {{"limit", 30}});
SCALE_BENCH(PasteArchiveCommonWord, "query_paste_archive", {{"limit", 30}, {"search", "invoice"}});
SCALE_BENCH(PasteArchiveTwoChars, "query_paste_archive", {{"limit", 30}, {"search", "ab"}});
SCALE_BENCH(PathArchiveCommonWord, "query_path_ref_archive", {{"limit", 30}, {"search", "meeting"}});
SCALE_BENCH(PathArchiveTwoChars, "query_path_ref_archive", {{"limit", 30}, {"search", "do"}});
SCALE_BENCH(ContentMonthSearch, "query_content_records",
            content({{"scope", "archive"}, {"month", "2024-01"}, {"search", "invoice"}, {"limit", 50}}));
SCALE_BENCH(ContentFavoritesSearch, "query_content_records",
            content({{"scope", "favorites"}, {"search", "report"}, {"limit", 50}}));
SCALE_BENCH(HistoryScopeSummary, "get_history_scope_summary", Json::object());
SCALE_BENCH(FilterTagsActive, "get_available_filter_tags", {{"kind", "ocr"}, {"scope", "active"}});
SCALE_BENCH(FilterTagsArchive, "get_available_filter_tags", {{"kind", "paste"}, {"scope", "archive"}});
SCALE_BENCH(FilterTagsFavorites, "get_available_filter_tags", {{"kind", "ocr"}, {"scope", "favorites"}});
SCALE_BENCH(FilterTagsPasteFavorites, "get_available_filter_tags", {{"kind", "paste"}, {"scope", "favorites"}});
SCALE_BENCH(FilterTagsActiveFavorites, "get_available_filter_tags", {{"kind", "ocr"}, {"scope", "active_favorites"}});
SCALE_BENCH(FilterTagsPasteActiveFavorites, "get_available_filter_tags",
            {{"kind", "paste"}, {"scope", "active_favorites"}});
SCALE_BENCH(OcrArchiveMonthWord, "query_ocr_archive", {{"month", "2024-01"}, {"limit", 30}, {"search", "invoice"}});
SCALE_BENCH(OcrArchiveRareWord, "query_ocr_archive", {{"limit", 30}, {"search", "xylophone"}});
SCALE_BENCH(PasteArchiveTagWord, "query_paste_archive", {{"limit", 30}, {"search", "invoice"}, {"tagIds", {"tag3"}}});
// The active lists with the archive, searched; the archive pages pinned first (each a first
// answer) and searched within a time range (bounds inside the archive's span).
SCALE_BENCH(ActiveWithArchivedCommonWord, "query_active_history",
            {{"limit", 50}, {"search", "invoice"}, {"includeArchived", true}});
SCALE_BENCH(ActiveWithArchivedTwoChars, "query_active_history", {{"limit", 50}, {"search", "ab"}, {"includeArchived", true}});
SCALE_BENCH(PasteWithArchivedTwoChars, "query_active_paste_snippets",
            {{"limit", 40}, {"search", "ab"}, {"includeArchived", true}});
SCALE_BENCH(PathWithArchivedTwoChars, "query_active_path_references",
            {{"limit", 40}, {"search", "do"}, {"includeArchived", true}});
Json pinned_archive(const std::string& search, int i) {
  return Json{{"limit", 30}, {"pinnedFirst", true}, {"search", cased(search, i)}};
}
FIRST_ANSWER_BENCH(OcrArchivePinnedCommonWordFirst, "query_ocr_archive", [](int i) { return pinned_archive("invoice", i); });
FIRST_ANSWER_BENCH(OcrArchivePinnedTwoCharsFirst, "query_ocr_archive", [](int i) { return pinned_archive("ab", i); });
FIRST_ANSWER_BENCH(PasteArchivePinnedCommonWordFirst, "query_paste_archive",
                   [](int i) { return pinned_archive("invoice", i); });
FIRST_ANSWER_BENCH(PasteArchivePinnedTwoCharsFirst, "query_paste_archive", [](int i) { return pinned_archive("ab", i); });
FIRST_ANSWER_BENCH(PathArchivePinnedCommonWordFirst, "query_path_ref_archive",
                   [](int i) { return pinned_archive("meeting", i); });
constexpr std::int64_t kRangeStart = 1704000000000, kRangeEnd = 1709000000000;
SCALE_BENCH(OcrArchiveRangeWord, "query_ocr_archive",
            {{"limit", 30}, {"search", "invoice"}, {"startTimestamp", kRangeStart}, {"endTimestamp", kRangeEnd}});
SCALE_BENCH(OcrArchiveSinceTwoChars, "query_ocr_archive", {{"limit", 30}, {"search", "ab"}, {"startTimestamp", kRangeStart}});
SCALE_BENCH(OcrArchiveUntilRareWord, "query_ocr_archive", {{"limit", 30}, {"search", "xylophone"}, {"endTimestamp", kRangeEnd}});
SCALE_BENCH(PasteArchiveRangeWord, "query_paste_archive",
            {{"limit", 30}, {"search", "invoice"}, {"startTimestamp", kRangeStart}, {"endTimestamp", kRangeEnd}});
SCALE_BENCH(PasteArchiveSinceTwoChars, "query_paste_archive", {{"limit", 30}, {"search", "ab"}, {"startTimestamp", kRangeStart}});
SCALE_BENCH(PathArchiveRangeWord, "query_path_ref_archive",
            {{"limit", 30}, {"search", "meeting"}, {"startTimestamp", kRangeStart}, {"endTimestamp", kRangeEnd}});
SCALE_BENCH(PathArchiveUntilTwoChars, "query_path_ref_archive", {{"limit", 30}, {"search", "do"}, {"endTimestamp", kRangeEnd}});
SCALE_BENCH(ContentGroups, "query_content_groups", Json::object());
SCALE_BENCH(RecordGroupsPaste, "query_record_groups", {{"kind", "paste"}});
SCALE_BENCH(RecordGroupsOcr, "query_record_groups", {{"kind", "ocr"}});

// The first answer after a committed write (an unchanged preferences save, not timed): the
// group lists kept between calls are read again. The save rewrites a row of the store.
void after_write(benchmark::State& bench, const std::string& cmd, const Json& args) {
  auto& ipc = session(bench.range(0));
  bench_store::call(bench, ipc, cmd, args);  // warm-up
  for (auto _ : bench) {
    bench.PauseTiming();
    bench_store::call(bench, ipc, "save_content_preferences", Json::object());
    bench.ResumeTiming();
    benchmark::DoNotOptimize(bench_store::call(bench, ipc, cmd, args));
  }
}
#define AFTER_WRITE_BENCH(name, ...) \
  void BM_##name(benchmark::State& bench) { after_write(bench, __VA_ARGS__); } \
  BENCHMARK(BM_##name)->Apply(store_sizes)->Iterations(3)->Unit(benchmark::kMillisecond)
AFTER_WRITE_BENCH(ContentGroupsAfterWrite, "query_content_groups", Json::object());
AFTER_WRITE_BENCH(RecordGroupsOcrAfterWrite, "query_record_groups", {{"kind", "ocr"}});
AFTER_WRITE_BENCH(TagListAfterWrite, "list_tags", Json::object());

// The group lists timed until their whole reply line has arrived, unparsed: the rows above also
// time the bench's own parse of the answer (~40 ms of a 1.26 MB list), which the harness does
// not spend. `after_write`: each the first answer after a committed write, as above.
void reply_line(benchmark::State& bench, const std::string& cmd, const Json& args, bool after_write) {
  auto& ipc = session(bench.range(0));
  ipc.call_text(cmd, args);  // warm-up
  for (auto _ : bench) {
    if (after_write) {
      bench.PauseTiming();
      bench_store::call(bench, ipc, "save_content_preferences", Json::object());
      bench.ResumeTiming();
    }
    const std::string line = ipc.call_text(cmd, args);
    if (line.find(",\"ok\":") == std::string::npos) bench.SkipWithError(line.substr(0, 300).c_str());
    benchmark::DoNotOptimize(line.size());
  }
}
#define REPLY_LINE_BENCH(name, ...) \
  void BM_##name(benchmark::State& bench) { reply_line(bench, __VA_ARGS__); } \
  BENCHMARK(BM_##name)->Apply(store_sizes)->Iterations(3)->Unit(benchmark::kMillisecond)
REPLY_LINE_BENCH(ContentGroupsLine, "query_content_groups", Json::object(), false);
REPLY_LINE_BENCH(ContentGroupsLineAfterWrite, "query_content_groups", Json::object(), true);
REPLY_LINE_BENCH(RecordGroupsOcrLineAfterWrite, "query_record_groups", {{"kind", "ocr"}}, true);
// The same after a stored group is renamed (not timed): the one group written is read again.
Json stored_group_of(const std::string& line, const Json& id) {
  const Json reply = json_parse(line).value_or(Json());
  for (const auto& g : reply.value("ok", Json::array()))
    if (g["legacyKind"].is_null() && !g["members"].empty() && (id.is_null() || g["id"] == id)) return g;
  return Json();
}
void after_rename(benchmark::State& bench, const std::string& cmd, const Json& args) {
  auto& ipc = session(bench.range(0));
  Json group = stored_group_of(ipc.call_text("query_content_groups"), Json());
  if (group.is_null()) return bench.SkipWithError("no stored group");
  ipc.call_text(cmd, args);  // warm-up
  int i = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    bench_store::call(bench, ipc, "mutate_content_group",
                      {{"mutation", {{"action", "rename"}, {"groupId", group["id"]}, {"name", "bench " + std::to_string(i++)},
                                     {"revision", group["revision"]}}}});
    bench.ResumeTiming();
    const std::string line = ipc.call_text(cmd, args);
    if (line.find(",\"ok\":") == std::string::npos) bench.SkipWithError(line.substr(0, 300).c_str());
    bench.PauseTiming();
    group = stored_group_of(ipc.call_text("query_content_groups"), group["id"]);
    if (group.is_null()) bench.SkipWithError("the renamed group is gone");
    bench.ResumeTiming();
  }
}
#define AFTER_RENAME_BENCH(name, ...) \
  void BM_##name(benchmark::State& bench) { after_rename(bench, __VA_ARGS__); } \
  BENCHMARK(BM_##name)->Apply(store_sizes)->Iterations(3)->Unit(benchmark::kMillisecond)
AFTER_RENAME_BENCH(ContentGroupsLineAfterRename, "query_content_groups", Json::object());
AFTER_RENAME_BENCH(RecordGroupsOcrLineAfterRename, "query_record_groups", {{"kind", "ocr"}});
// The group list after a write to a record that carries a legacy group object (its favourite
// mark set and cleared): the lists' in-memory copies follow that record alone.
void BM_ContentGroupsLineAfterRecordWrite(benchmark::State& bench) {
  auto& ipc = session(bench.range(0));
  ipc.call_text("query_content_groups", Json::object());  // warm-up
  bool favorite = true;
  for (auto _ : bench) {
    bench.PauseTiming();
    bench_store::call(bench, ipc, "set_paste_favorite", {{"recordId", "p17"}, {"favorite", favorite}});
    favorite = !favorite;
    bench.ResumeTiming();
    const std::string line = ipc.call_text("query_content_groups", Json::object());
    if (line.find(",\"ok\":") == std::string::npos) bench.SkipWithError(line.substr(0, 300).c_str());
    benchmark::DoNotOptimize(line.size());
  }
}
BENCHMARK(BM_ContentGroupsLineAfterRecordWrite)->Apply(store_sizes)->Iterations(3)->Unit(benchmark::kMillisecond);
SCALE_BENCH(RecordPinsOcr, "query_record_pins", {{"kind", "ocr"}});
SCALE_BENCH(PinnedFavorites, "query_pinned_favorite_history", Json::object());
SCALE_BENCH(StorageStatsByWeek, "get_storage_stats",
            {{"granularity", "week"}, {"rangeDays", 0}, {"timezoneOffsetMinutes", 0}});

// The records' words held in memory, on the store itself: their build (paid by the first word
// search after a start, counter MiB: what they hold) and one common word's matches.
storage::Connection scale_store_reader(std::int64_t n) {
  bench_store::cached_scale_store(n);
  auto conn = storage::Connection::open(bench_store::scale_store_database(n), storage::OpenMode::kReadOnly);
  if (!conn) throw std::runtime_error(conn.error().display());
  return std::move(*conn);
}

bool built(storage::RecordTextIndex& index, storage::Connection& conn) {
  if (!conn.execute_batch("BEGIN")) return false;
  auto current = index.catch_up(conn, 0);
  return conn.execute_batch("COMMIT") && current && *current;
}

void BM_WordsInMemoryBuild(benchmark::State& bench) {
  auto conn = scale_store_reader(bench.range(0));
  for (auto _ : bench) {
    storage::RecordTextIndex index;
    if (!built(index, conn)) bench.SkipWithError("the words could not be built");
    bench.counters["MiB"] = static_cast<double>(index.memory_bytes()) / 1048576.0;
  }
}
BENCHMARK(BM_WordsInMemoryBuild)->Apply(store_sizes)->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_WordsInMemoryCommonWord(benchmark::State& bench) {
  auto conn = scale_store_reader(bench.range(0));
  storage::RecordTextIndex index;
  if (!built(index, conn)) bench.SkipWithError("the words could not be built");
  for (auto _ : bench) {
    auto found = index.matches(conn, storage::RecordKind::kOcr, "invoice");
    if (!found || !*found) bench.SkipWithError("no answer from the words");
    else benchmark::DoNotOptimize((*found)->size());
  }
}
BENCHMARK(BM_WordsInMemoryCommonWord)->Apply(store_sizes)->Iterations(20)->Unit(benchmark::kMillisecond);

// The key rows' in-memory copy: its build, paid by the first list or search that reads it after
// a start (counter MiB: what it holds).
void BM_KeysInMemoryBuild(benchmark::State& bench) {
  auto conn = scale_store_reader(bench.range(0));
  for (auto _ : bench) {
    storage::ListKeyMirror keys;
    bool held = conn.execute_batch("BEGIN").has_value();
    auto current = keys.catch_up(conn, 0);
    held = conn.execute_batch("COMMIT").has_value() && held && current && *current;
    if (!held) bench.SkipWithError("the keys could not be read");
    bench.counters["MiB"] = static_cast<double>(keys.memory_bytes()) / 1048576.0;
  }
}
BENCHMARK(BM_KeysInMemoryBuild)->Apply(store_sizes)->Iterations(3)->Unit(benchmark::kMillisecond);

// The archived records' order times held in memory: their build, paid by the first pinned-first
// archive search after a start (counter MiB: what they hold).
void BM_ArchiveOrderTimesBuild(benchmark::State& bench) {
  auto conn = scale_store_reader(bench.range(0));
  for (auto _ : bench) {
    storage::ListKeyOrderTimes times;
    bool held = conn.execute_batch("BEGIN").has_value();
    auto current = times.catch_up(conn, 0);
    held = conn.execute_batch("COMMIT").has_value() && held && current && *current;
    if (!held) bench.SkipWithError("the order times could not be built");
    bench.counters["MiB"] = static_cast<double>(times.memory_bytes()) / 1048576.0;
  }
}
BENCHMARK(BM_ArchiveOrderTimesBuild)->Apply(store_sizes)->Iterations(3)->Unit(benchmark::kMillisecond);

// The records' legacy group objects held in memory: their build, paid by the first group list
// after a start (counter: the records held).
void BM_LegacyGroupMarksBuild(benchmark::State& bench) {
  auto conn = scale_store_reader(bench.range(0));
  for (auto _ : bench) {
    storage::LegacyGroupMarks marks;
    bool held = conn.execute_batch("BEGIN").has_value();
    auto current = marks.catch_up(conn, 0);
    held = conn.execute_batch("COMMIT").has_value() && held && current && *current;
    if (!held) bench.SkipWithError("the legacy group marks could not be built");
    bench.counters["records"] = static_cast<double>(marks.rows());
  }
}
BENCHMARK(BM_LegacyGroupMarksBuild)->Apply(store_sizes)->Iterations(3)->Unit(benchmark::kMillisecond);

// What a user waits for the first word searches after a start: the figure is the first content
// search's answer; counters: the slowest answer while the words are built (`during_ms`), when
// the first answer from the words came (`words_in_ms`, from the first search) and how long that
// answer took (`from_words_ms`). Searches follow each other as a user's typing would (every
// 100 ms). The start itself and its first moments are not timed.
void BM_FirstWordSearchAfterStart(benchmark::State& bench) {
  const std::string home = bench_store::cached_scale_store(bench.range(0));
  sessions().erase(bench.range(0));  // the next figure of this size starts its own again
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  for (auto _ : bench) {
    bench.PauseTiming();
    auto ipc = std::make_unique<testing::IpcSession>(home);
    for (int i = 0; i < 20; ++i)
      bench_store::call(bench, *ipc, "query_content_records", content({{"scope", "history"}, {"limit", 50}}));
    const Json word = content({{"scope", "all"}, {"search", "invoice"}, {"limit", 50}});
    bench.ResumeTiming();
    const auto start = Clock::now();
    bench_store::call(bench, *ipc, "query_content_records", word);
    const auto first = Clock::now() - start;
    bench.PauseTiming();
    // The words are in when an answer takes under half the first one (as the bench's session
    // waits for them).
    double during = 0, from_words = 0, words_in = 0;
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const auto at = Clock::now();
      bench_store::call(bench, *ipc, "query_content_records", word);
      const auto took = Clock::now() - at;
      if (took * 2 < first) {
        from_words = ms(took);
        words_in = ms(at - start);
        break;
      }
      during = std::max(during, ms(took));
    }
    bench.counters["during_ms"] = during;
    bench.counters["words_in_ms"] = words_in;
    bench.counters["from_words_ms"] = from_words;
    bench.counters["first_ms"] = ms(first);
    ipc.reset();
    bench.ResumeTiming();
  }
}
BENCHMARK(BM_FirstWordSearchAfterStart)->Apply(store_sizes)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessmark
