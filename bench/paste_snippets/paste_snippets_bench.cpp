// The hot paths of text snippets: filing a text (the duplicate lookup by digest, then the
// file, registration and row), and building the list form of one paste item.
#include <benchmark/benchmark.h>

#include "paste_snippets/paste_snippets.h"
#include "records/record_writers.h"
#include "settings/settings_store.h"
#include "storage/record_rows.h"
#include "storage/storage.h"
#include "testing/temp_dir.h"

namespace tessmark {
namespace {

// Times the record functions in-process against a throwaway store seeded with numbered texts. Each
// benchmark builds its own store before its timed loop, so opening and seeding are not measured.
// The lookups rebuild a seeded text from its number, so the seed format and those strings must
// change together.
struct Store {
  // Declared before the state, so it is destroyed after it and the directory outlives the open
  // store.
  testing::TempDir tmp;
  std::shared_ptr<storage::StorageState> state;
  settings::SettingsStore settings;
  Store(int items) {
    state = *storage::open_record_store(tmp.path() + "/data");
    for (int i = 0; i < items; ++i)
      (void)records::add_paste_text_record(*state, settings, "item " + std::to_string(i) + std::string(200, 'x'));
  }
};

void BM_FindTextByContent(benchmark::State& s) {
  Store store(static_cast<int>(s.range(0)));
  // Equals the eighth seeded text, so the store needs at least 8 items for a hit; the smallest run
  // has 100.
  const std::string known = "item 7" + std::string(200, 'x');
  for (auto _ : s) benchmark::DoNotOptimize(records::find_paste_text_by_content(*store.state, known));
}
BENCHMARK(BM_FindTextByContent)->Arg(100)->Arg(2000)->Unit(benchmark::kMicrosecond);

void BM_SaveNewText(benchmark::State& s) {
  Store store(0);
  int n = 0;
  // The counter makes each text new ("new 0", "new 1"), so no iteration repeats an earlier text;
  // the store grows as the run goes on.
  for (auto _ : s)
    benchmark::DoNotOptimize(records::add_paste_text_record(*store.state, store.settings, "new " + std::to_string(n++)));
}
BENCHMARK(BM_SaveNewText)->Unit(benchmark::kMicrosecond);

void BM_PasteSnippetDto(benchmark::State& s) {
  Store store(1);
  auto found = records::find_paste_text_by_content(*store.state, "item 0" + std::string(200, 'x'));
  // Relies on the single seeded item, number 0, having been found.
  auto row = storage::storage_get_paste_item(*store.state, (*found)->record_ids.front());
  for (auto _ : s) benchmark::DoNotOptimize(paste_snippets::paste_snippet_dto_build(*store.state, **row));
}
BENCHMARK(BM_PasteSnippetDto)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tessmark
